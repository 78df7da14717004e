// SPDX-License-Identifier: Apache-2.0
#include "eft/eft_iso9797.h"

#include <cstring>

#include "core/lib_log.h"
#include "eft/eft_kcv.h"
#include "eft/eft_request.h"
#include "vq_secure.h"

namespace {

constexpr size_t kBlock = 8;
constexpr DWORD kMaxMsgLen = 0x7FFFFFF0u;

// Wipes a cipher result: it holds the chaining values of the message.
struct WipedBytes {
  std::vector<BYTE> v;
  ~WipedBytes() {
    if (!v.empty()) vq::SecureZero(v.data(), v.size());
  }
};

}  // namespace

int MacIso9797_1Met2(DWORD type, const BYTE* key, DWORD alg, const BYTE* msg, DWORD msg_len, BYTE* mac) {
  if (alg != ALG_3DES_112) {
    VQ_LOG_ERROR(nullptr, D_INVALID_KEY_ALG, "Invalid algorithm.", "alg=%u expected=%d", alg, ALG_3DES_112);
    return D_INVALID_KEY_ALG;
  }
  if (type != EFT_ISO9797_1_ALG1 && type != EFT_ISO9797_1_ALG3) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid MAC type.", "type=%u", type);
    return D_INVALID_PARAM;
  }
  VQ_RETURN_IF_ERROR(eft::Require(nullptr, key, "key"));
  VQ_RETURN_IF_ERROR(eft::Require(nullptr, mac, "mac"));
  if (msg_len != 0) VQ_RETURN_IF_ERROR(eft::Require(nullptr, msg, "msg"));
  // The cipher takes its length as an int.
  if (msg_len > kMaxMsgLen) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid message length.", "msg_len=%u max=%u", msg_len, kMaxMsgLen);
    return D_INVALID_DATA_LENGTH;
  }
  const BYTE* k1 = key;
  const BYTE* k2 = key + kBlock;

  // Padding method 2: 0x80, then zeros to the block; a whole block when the
  // message already ends on one (the empty message included).
  vq::SecureVector padded((msg_len / kBlock + 1) * kBlock);
  if (msg_len != 0) std::memcpy(padded.data(), msg, msg_len);
  padded[msg_len] = 0x80;

  const BYTE zero_iv[kBlock] = {};
  int rv = D_SUCCESS;
  WipedBytes cbc{OfflineCbcEncrypt(ALG_DES, k1, zero_iv, padded.data(), padded.size(), rv)};
  if (rv != D_SUCCESS) return rv;
  BYTE block[kBlock];
  std::memcpy(block, cbc.v.data() + cbc.v.size() - kBlock, kBlock);
  if (type == EFT_ISO9797_1_ALG3) {
    WipedBytes step{OfflineEcbDecrypt(ALG_DES, k2, block, kBlock, rv)};
    if (rv != D_SUCCESS) return rv;
    WipedBytes last{OfflineEcbEncrypt(ALG_DES, k1, step.v.data(), kBlock, rv)};
    if (rv != D_SUCCESS) return rv;
    std::memcpy(block, last.v.data(), kBlock);
  }
  std::memcpy(mac, block, kBlock);
  vq::SecureZero(block, sizeof(block));
  return D_SUCCESS;
}
