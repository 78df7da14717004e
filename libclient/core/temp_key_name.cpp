// SPDX-License-Identifier: Apache-2.0
#include "temp_key_name.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>

#include "lib_log.h"
#include "ossl_gate.h"

namespace {

// Least significant byte first whatever the host's byte order, so 0x0102 becomes 02 01 and six
// zero bytes.
void PutLe64(unsigned char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t HighResolutionCounter() {
  timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

int GetTempKeyName(char* szKeyName, uint8_t& key_count, uint64_t session_ident,
                   const void* log_session) {
  // Dropping 255 here keeps the increment below from wrapping: a call entering with 254 leaves
  // 255, and the next one hashes 0 and leaves 1.
  if (key_count == 255) key_count = 0;

  // Eight bytes of identity, one of counter and eight of clock, packed without gaps.
  unsigned char material[17];
  PutLe64(material, session_ident);
  material[8] = key_count;
  PutLe64(material + 9, HighResolutionCounter());

  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digest_len = 0;
  // MD5 names the key; where a restricted provider refuses MD5 the first
  // half of SHA-256 over the same bytes keeps names unique and well formed.
  {
    vq::platform::OsslCall gate;
    if (EVP_Digest(material, sizeof(material), digest, &digest_len, EVP_md5(), nullptr) != 1 || digest_len < 16)
      EVP_Digest(material, sizeof(material), digest, &digest_len, EVP_sha256(), nullptr);
  }
  // snprintf writes two digits and a terminator, which the next pair overwrites; the last one
  // lands on index 32, hence the 33-byte buffer.
  for (int i = 0; i < 16; ++i) std::snprintf(szKeyName + 2 * i, 3, "%02x", digest[i]);
  szKeyName[32] = '\0';

  ++key_count;
  VQ_LOG_FN(Logger::kDebug, "GetTempKeyName", log_session, Logger::kMid, 0, false, nullptr,
            "key_id=\"%s\" key_count=%u", szKeyName, static_cast<unsigned>(key_count));
  return 1;
}
