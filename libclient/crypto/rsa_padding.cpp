// SPDX-License-Identifier: Apache-2.0
// The v1.5 and OAEP checks of OpenSSL's RSA layer are the reference
// decoders; OpenSSL 3 marks them deprecated but keeps them unchanged.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/rsa_padding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "ossl_gate.h"

namespace {

// Caps the block length and sizes the stack buffer of both OpenSSL-backed decoders, so the check
// and the buffer must change together. 1024 bytes is an 8192-bit modulus. UndoRSAPkcs1v1_5Padding
// works in place and has its own limit of 2048.
constexpr DWORD kMaxDecodeBlock = 1024;

// Indexed directly by DigestInfo type, so the order of the rows matters. oid_len is needed because
// the shorter prefixes leave the tail of the 19-byte array zero-filled.
const HASH_DIGEST_INFO_DER kDigestInfo[8] = {
    {{0}, 0},
    {{0}, 0},
    {{0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10},
     18},
    {{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}, 15},
    {{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
      0x20},
     19},
    {{0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x30},
     19},
    {{0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
      0x40},
     19},
    {{0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04,
      0x1c},
     19},
};

// Hash length a DigestInfo type announces in its last prefix byte.
DWORD DigestLenOfType(DWORD type) {
  const HASH_DIGEST_INFO_DER& di = GetHashDigestInfo(type);
  // The empty entry has to be caught first, since oid_len - 1 would wrap around on it. For type 4
  // the last prefix byte is 0x20, which gives 32.
  return di.oid_len == 0 ? 0 : di.oid[di.oid_len - 1];
}

}  // namespace

const HASH_DIGEST_INFO_DER& GetHashDigestInfo(DWORD type) {
  // An unknown type yields an entry with oid_len 0 instead of an error, so the encoder adds no
  // prefix and the decoder checks none.
  return (type >= 2 && type <= 7) ? kDigestInfo[type] : kDigestInfo[1];
}

// Hash ids are not DigestInfo types: MD5 and SHA-1 are ids 1 and 2 here but types 2 and 3 in
// kDigestInfo, while 4 to 7 agree. The returned reference points into a static table and stays
// valid after the call.
const std::vector<BYTE>& GetHashOid(DWORD hash_id) {
  static const std::vector<BYTE> kOids[12] = {
      {},
      {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05},
      {0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a},
      {},
      {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01},
      {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02},
      {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03},
      {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04},
      {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x07},
      {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08},
      {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09},
      {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a},
  };
  return (hash_id >= 1 && hash_id <= 11) ? kOids[hash_id] : kOids[0];
}

// Builds the block from its end backwards: data last, prefix before it, then the separator, and
// padding in whatever remains. A 32-byte hash with type 4 in a 256-byte block puts the data at
// 224, the 19-byte prefix at 205 and the separator at 204, leaving 202 padding bytes from offset
// 2.
BOOL DoRSAPadding(HSESSIONCTX hSession, DWORD dwPadding, BYTE* pbBlock, const BYTE* pbData,
                  const DWORD* pdwDataLen, DWORD dwBlockSize, DWORD dwFlag) {
  if (pbBlock == nullptr) {
    VQ_LOG_ERROR(hSession, D_INVALID_PARAM, "Can't allocate memory.", nullptr);
    return FALSE;
  }
  // A null pbData is accepted only together with a length of zero.
  if (pdwDataLen == nullptr || (pbData == nullptr && *pdwDataLen != 0)) {
    VQ_LOG_ERROR(hSession, D_INVALID_PARAM, "Invalid data.", nullptr);
    return FALSE;
  }
  const DWORD data_len = *pdwDataLen;
  const HASH_DIGEST_INFO_DER& prefix = GetHashDigestInfo(dwFlag);
  // The sum is taken in 64 bits so that a huge data_len cannot wrap and pass. This check also
  // keeps the subtractions below from underflowing and leaves at least 8 padding bytes.
  if (static_cast<uint64_t>(data_len) + prefix.oid_len + kPkcs1MinOverhead > dwBlockSize) {
    VQ_LOG_ERROR(hSession, D_INVALID_DATA_LENGTH, "Invalid data length for this operation.",
                 "data_len=%u block_len=%u", data_len, dwBlockSize);
    return FALSE;
  }
  const DWORD data_pos = dwBlockSize - data_len;
  const DWORD prefix_pos = data_pos - prefix.oid_len;
  const DWORD sep = prefix_pos - 1;
  // The data moves before anything else is written, because pbData may lie inside pbBlock and the
  // prefix or padding could overwrite it.
  if (data_len != 0) memmove(pbBlock + data_pos, pbData, data_len);
  memcpy(pbBlock + prefix_pos, prefix.oid, prefix.oid_len);
  pbBlock[sep] = 0x00;
  pbBlock[0] = 0x00;
  pbBlock[1] = static_cast<BYTE>(dwPadding & 0xFF);
  BYTE* ps = pbBlock + 2;
  const DWORD ps_len = sep - 2;
  switch (dwPadding) {
    case kRsaBlockType0:
      memset(ps, 0x00, ps_len);
      VQ_LOG_STEP(hSession, "PKCS#1 v1.5 padding type 0", nullptr);
      break;
    case kRsaBlockType1:
      memset(ps, 0xFF, ps_len);
      VQ_LOG_STEP(hSession, "PKCS#1 v1.5 padding type 1", nullptr);
      break;
    case kRsaBlockType2: {
      vq::platform::OsslCall gate;
      // On failure the block already holds the data and header bytes, so a caller must not use it
      // after FALSE.
      if (RAND_bytes(ps, static_cast<int>(ps_len)) != 1) {
        VQ_LOG_ERROR(hSession, D_INTERNAL_ERROR, "Failed to draw random padding.", nullptr);
        return FALSE;
      }
      // A zero would end the padding string early; draw each again.
      for (DWORD i = 0; i < ps_len; ++i) {
        while (ps[i] == 0) {
          if (RAND_bytes(ps + i, 1) != 1) {
            VQ_LOG_ERROR(hSession, D_INTERNAL_ERROR, "Failed to draw random padding.", nullptr);
            return FALSE;
          }
        }
      }
      VQ_LOG_STEP(hSession, "PKCS#1 v1.5 padding type 2", nullptr);
      break;
    }
    // Other types still get the two leading bytes, separator, prefix and data; the bytes between
    // keep what the caller had there.
    default:
      break;
  }
  return TRUE;
}

// Walks i over the padding to the first payload byte, then shifts the payload down. Bytes and
// length change only at the very end, so a refused block is left as it came.
BOOL UndoRSAPkcs1v1_5Padding(HSESSIONCTX hSession, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen,
                             DWORD dwFlag) {
  if (pbData == nullptr || pdwDataLen == nullptr) return FALSE;
  const DWORD len = *pdwDataLen;
  if (len < 64 || len > 2048) {
    VQ_LOG_ERROR(hSession, D_BAD_DATA, "Invalid block length.", "data_len=%u", len);
    return FALSE;
  }
  if (pbData[0] != 0x00) {
    VQ_LOG_ERROR(hSession, D_BAD_DATA, "Invalid first byte.", nullptr);
    return FALSE;
  }
  if (pbData[1] != dwPadding) {
    VQ_LOG_ERROR(hSession, D_BAD_DATA, "Invalid padding type.", nullptr);
    return FALSE;
  }
  DWORD i = 2;
  switch (dwPadding) {
    // The payload begins at the first non-zero byte, so zeros leading the payload itself are
    // dropped with the padding. A block of zeros only runs to the end and is refused below.
    case kRsaBlockType0:
      while (i < len && pbData[i] == 0x00) ++i;
      break;
    case kRsaBlockType1: {
      while (i < len && pbData[i] == 0xFF) ++i;
      // Must come before pbData[i] is read, as a block filled with FF leaves i equal to len.
      if (i >= len) {
        VQ_LOG_ERROR(hSession, D_BAD_DATA, "Failed to undo PKCS1_v15_TYPE_1 padding.", "data_len=%u counter=%d",
                     len, static_cast<int>(i));
        return FALSE;
      }
      // i started at 2, so i - 2 is the number of FF bytes.
      if (i - 2 < 8) {
        VQ_LOG_ERROR(hSession, D_BAD_DATA, "Failed to undo PKCS1_v15_TYPE_1 padding. Too few padding bytes.",
                     "data_len=%u counter=%d", len, static_cast<int>(i - 2));
        return FALSE;
      }
      if (pbData[i] != 0x00) {
        VQ_LOG_ERROR(hSession, D_BAD_DATA, "Failed to undo PKCS1_v15_TYPE_1 padding. Byte must be zero.",
                     "data_len=%02x counter=%d", len, static_cast<int>(i));
        return FALSE;
      }
      ++i;
      const HASH_DIGEST_INFO_DER& prefix = GetHashDigestInfo(dwFlag);
      if (prefix.oid_len != 0) {
        // The remaining length must match exactly, so nothing can trail the hash. For type 4 that
        // is 19 + 32 = 51 bytes, which puts i at 205 in a 256-byte block; skipping the prefix then
        // returns the bare 32-byte hash.
        if (len - i != prefix.oid_len + DigestLenOfType(dwFlag) ||
            memcmp(pbData + i, prefix.oid, prefix.oid_len) != 0) {
          VQ_LOG_ERROR(hSession, D_BAD_DATA, "DigestInfo does not match.", "data_len=%u flag=%u", len, dwFlag);
          return FALSE;
        }
        i += prefix.oid_len;
      }
      break;
    }
    case kRsaBlockType2: {
      while (i < len && pbData[i] != 0x00) ++i;
      // With eight padding bytes at least, the separator is at index 10 or later and the payload
      // at 11 or later, matching kPkcs1MinOverhead.
      if (i >= len || i - 2 < 8) {
        VQ_LOG_ERROR(hSession, D_BAD_DATA, "Failed to undo PKCS1_v15_TYPE_2 padding.", "data_len=%u counter=%d",
                     len, static_cast<int>(i));
        return FALSE;
      }
      ++i;
      break;
    }
    default:
      return FALSE;
  }
  // An empty payload is refused here, unlike in UndoRsaPkcs1v15Type2Padding.
  if (i >= len) return FALSE;
  memmove(pbData, pbData + i, len - i);
  *pdwDataLen = len - i;
  return TRUE;
}

// Decodes into a scratch buffer and copies back only on success, so data and data_len are
// unchanged on failure.
bool UndoRsaPkcs1v15Type2Padding(BYTE* data, DWORD* data_len) {
  if (data == nullptr || data_len == nullptr) return false;
  const DWORD len = *data_len;
  if (len < 64 || len > kMaxDecodeBlock) {
    VQ_LOG_FN(Logger::kError, __func__, nullptr, Logger::kMid, D_BAD_DATA, true, "Invalid block length.",
              "data_len=%u", len);
    return false;
  }
  BYTE work[kMaxDecodeBlock];
  vq::platform::OsslCall gate;
  // len is passed as both input and modulus length, so the block must be full size with its
  // leading 00 still in place.
  int n = RSA_padding_check_PKCS1_type_2(work, sizeof(work), data, static_cast<int>(len), static_cast<int>(len));
  // Only a negative result is a failure; zero is a valid empty message and sets the length to 0.
  if (n < 0) {
    OPENSSL_cleanse(work, sizeof(work));
    VQ_LOG_FN(Logger::kError, __func__, nullptr, Logger::kMid, D_BAD_DATA, true, "Invalid PKCS#1 v1.5 block.",
              nullptr);
    return false;
  }
  memcpy(data, work, static_cast<size_t>(n));
  *data_len = static_cast<DWORD>(n);
  // The scratch copy holds the plaintext. OPENSSL_cleanse is used because a plain memset before
  // return may be optimised away.
  OPENSSL_cleanse(work, sizeof(work));
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kMid, 0, false, "Successfully removed PKCS#1 v1.5 padding",
            nullptr);
  return true;
}

bool UndoRsaPkcs2OaepPadding(DWORD padding, BYTE* data, DWORD* data_len) {
  if (data == nullptr || data_len == nullptr) return false;
  vq::platform::OsslCall gate;
  const EVP_MD* md = nullptr;
  if (padding == kRsaRaw) {
    md = EVP_sha1();
    VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kMid, 0, false, "Using SHA-1 for OAEP padding", nullptr);
  } else if (padding == kRsaOaepSha256) {
    md = EVP_sha256();
    VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kMid, 0, false, "Using SHA-256 for OAEP padding",
              nullptr);
  } else {
    VQ_LOG_FN(Logger::kError, __func__, nullptr, Logger::kMid, D_INVALID_PADDING, true,
              "Invalid OAEP padding type.", "padding=%u", padding);
    return false;
  }
  const DWORD len = *data_len;
  // Only a coarse bound: OAEP itself needs two hash lengths plus 2 bytes, 66 for SHA-256, and the
  // decoder rejects shorter blocks.
  if (len < 2 || len > kMaxDecodeBlock) {
    VQ_LOG_FN(Logger::kError, __func__, nullptr, Logger::kMid, D_BAD_DATA, true, "Failed to remove OAEP padding.",
              "data_len=%u padding=%u", len, padding);
    return false;
  }
  BYTE work[kMaxDecodeBlock];
  // md is given twice, for the label hash and for MGF1, so a sender that used different hashes for
  // the two fails here.
  int n = RSA_padding_check_PKCS1_OAEP_mgf1(work, sizeof(work), data, static_cast<int>(len), static_cast<int>(len),
                                            nullptr, 0, md, md);
  if (n < 0) {
    OPENSSL_cleanse(work, sizeof(work));
    VQ_LOG_FN(Logger::kError, __func__, nullptr, Logger::kMid, D_BAD_DATA, true, "Failed to remove OAEP padding.",
              "data_len=%u padding=%u", len, padding);
    return false;
  }
  // The message is always shorter than the block, so it fits back into data; a 256-byte block with
  // SHA-256 carries at most 256 - 66 = 190 bytes.
  memcpy(data, work, static_cast<size_t>(n));
  *data_len = static_cast<DWORD>(n);
  OPENSSL_cleanse(work, sizeof(work));
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kMid, 0, false, "Successfully removed OAEP padding",
            nullptr);
  return true;
}
