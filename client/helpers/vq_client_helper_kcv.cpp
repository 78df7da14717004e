// SPDX-License-Identifier: Apache-2.0
// Key check values through the library's exported functions only.
#include "helpers/vq_client_helper_kcv.h"

#include <algorithm>
#include <cstring>

#include "vq_client_helper_keys.h"

namespace {

constexpr DWORD kSymModeEcb = 1;
constexpr DWORD kZeroBlockRoom = 2048;

}  // namespace

std::vector<uint8_t> GenKcvOffline(int alg, DWORD type, const std::vector<uint8_t>& key, int& ret) {
  // Never more than the caller gave: a short key then fails the library's
  // key-length check instead of being read past its end.
  const DWORD key_len = std::min<DWORD>(GetKeySize(static_cast<DWORD>(alg)), static_cast<DWORD>(key.size()));
  DWORD len = 0;
  ret = DEFTGenKCVOffline(type, alg, key.data(), key_len, nullptr, &len, 0);
  if (ret != D_SUCCESS) return {};
  std::vector<uint8_t> kcv(len);
  ret = DEFTGenKCVOffline(type, alg, key.data(), key_len, kcv.data(), &len, 0);
  kcv.resize(std::min<size_t>(len, kcv.size()));
  return kcv;
}

bool CheckKcvOffline(int alg, DWORD type, const std::vector<uint8_t>& key, const uint8_t* kcv, int& ret) {
  if (kcv == nullptr) return false;
  const std::vector<uint8_t> computed = GenKcvOffline(alg, type, key, ret);
  if (ret != D_SUCCESS || computed.empty()) return false;
  return std::equal(computed.begin(), computed.end(), kcv);
}

int GenKeyKCV(HKEYCTX hKey, BYTE* pbKcv) {
  if (pbKcv == nullptr) return D_INVALID_PARAM;
  DWORD mode = kSymModeEcb;
  int rv = DSetKeyParam(hKey, DKP_MODE, reinterpret_cast<BYTE*>(&mode), sizeof(mode), 0);
  if (rv != D_SUCCESS) return rv;
  DWORD padding = D_NO_PADDING;
  rv = DSetKeyParam(hKey, DKP_PADDING, reinterpret_cast<BYTE*>(&padding), sizeof(padding), 0);
  if (rv != D_SUCCESS) return rv;
  // One block of zeros: the IV's length is the key's block size.
  DWORD len = 0;
  rv = DGetKeyParam(hKey, DKP_IV, nullptr, &len, 0);
  if (rv != D_SUCCESS) return rv;
  BYTE block[kZeroBlockRoom] = {};
  rv = DEncrypt(hKey, nullptr, TRUE, 0, block, &len, sizeof(block));
  if (rv != D_SUCCESS) return rv;
  // Fewer bytes than a check value would hand out the zeros of the buffer.
  if (len < EFT_KCV_LEN) return D_INVALID_DATA_LENGTH;
  std::memcpy(pbKcv, block, EFT_KCV_LEN);
  return D_SUCCESS;
}

std::vector<uint8_t> GenKeyKCV(HSESSIONCTX session, BYTE kcv_type, const char* id, int& ret) {
  DWORD len = 0;
  ret = DEFTGetKcv(session, kcv_type, id, nullptr, &len, 0);
  if (ret != D_SUCCESS) return {};
  std::vector<uint8_t> kcv(len);
  ret = DEFTGetKcv(session, kcv_type, id, kcv.data(), &len, 0);
  if (ret != D_SUCCESS) return {};
  kcv.resize(std::min<size_t>(len, kcv.size()));
  return kcv;
}
