// SPDX-License-Identifier: Apache-2.0
// ksp_transfer.cpp - key import (RSA public blobs, held as local public-key
// handles) and export (RSA public blobs, PKCS#8 envelopes made by the HSM
// under a password) of the key storage provider.
#include <cstring>
#include <string>
#include <vector>

#include "common/csp_der.h"
#include "ksp/ksp_helper.h"
#include "ksp/ksp_ops.h"
#include "wrapper/velkor_client.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

namespace {

// Needs a local kFunc in the calling function and at least a format string after msg. It only
// logs, with the caller's own line number, so each use is followed by the return that ends the
// call.
#define KSP_ERR(rv, msg, ...) \
  LogCNG(Logger::kError, kFunc, kKspSource, __LINE__, msg, nullptr, Logger::kEnd, rv, true, __VA_ARGS__)

// The fixed header is six 32-bit fields, 24 bytes, and the public exponent and then the modulus
// follow it directly.
constexpr DWORD kBlobHeaderLen = sizeof(BCRYPT_RSAKEY_BLOB);
// Keeps the DER lengths within the two-octet form of the shared writer;
// far above any RSA key the HSM makes.
constexpr uint64_t kMaxBlobNumbers = 0xF000;
// Flags that import recognises, not those it carries out. Anything outside the set is
// NTE_BAD_FLAGS, and VQCngKspImportKey then refuses four members of the set in two later steps, so
// only NCRYPT_NO_KEY_VALIDATION and NCRYPT_SILENT_FLAG get through to the import itself.
constexpr DWORD kImportFlags = NCRYPT_NO_KEY_VALIDATION | NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG |
                               NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG |
                               NCRYPT_DO_NOT_FINALIZE_FLAG;
// The legacy flag is listed so that it gets its own answer, NTE_NOT_SUPPORTED, instead of the
// NTE_BAD_FLAGS an unknown bit gets. Only NCRYPT_SILENT_FLAG passes both checks.
constexpr DWORD kExportFlags = NCRYPT_SILENT_FLAG | NCRYPT_EXPORT_LEGACY_FLAG;
// The same id goes with every import; what tells imported keys apart is the HKEYCTX each call gets
// back.
constexpr const char* kImportedPubKeyId = "imported_pub_key";

// Compares case-sensitively up to the terminators. A null matches nothing, not even another null,
// so a missing blob type falls through to the caller's refusal.
bool wide_equal(LPCWSTR a, LPCWSTR b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a != 0 && *a == *b) ++a, ++b;
  // The loop stops at the first difference or at the end of a, so equality here means both texts
  // ended together. For "AB" against "ABC" it compares 0 with 'C' and gives false.
  return *a == *b;
}

// Copies byte by byte because the caller's output buffer need not be aligned for a 32-bit write.
// The value keeps the machine's byte order, as the blob header expects.
void put_u32(BYTE* out, uint32_t value) { std::memcpy(out, &value, sizeof(value)); }

// Works on a copy, since the caller's data is a plain byte pointer with no promised alignment. The
// caller must have checked that at least kBlobHeaderLen bytes are there.
BCRYPT_RSAKEY_BLOB read_header(const BYTE* blob) {
  BCRYPT_RSAKEY_BLOB header;
  std::memcpy(&header, blob, sizeof(header));
  return header;
}

// Both numbers lie within the data that follows the header.
bool numbers_fit(const BCRYPT_RSAKEY_BLOB& header, size_t len) {
  // The sum is made in 64 bits so that large lengths cannot wrap. With cbPublicExp 0xFFFFFFF0 and
  // cbModulus 0x20, a 32-bit sum with the 24 header bytes would come to 40 and seem to fit; here
  // it is 4294967336 and fails.
  return uint64_t{kBlobHeaderLen} + header.cbPublicExp + header.cbModulus <= len;
}

}  // namespace

// Turns a BCRYPT public blob into a DER RSAPublicKey. Every failure gives an empty vector, which a
// successful conversion never does because the SEQUENCE header is always present, so callers test
// empty() alone.
std::vector<BYTE> RsaPubKeyBlob2Der(const BYTE* blob, size_t len) {
  static const char* kFunc = "RsaPubKeyBlob2Der";
  if (blob == nullptr || len < kBlobHeaderLen) return {};
  const BCRYPT_RSAKEY_BLOB header = read_header(blob);
  if (header.Magic != BCRYPT_RSAPUBLIC_MAGIC) {
    KSP_ERR(kNteStatus(NTE_BAD_DATA), "Invalid data magic.", "blob=%p magic=%lu", static_cast<const void*>(blob),
            static_cast<unsigned long>(header.Magic));
    return {};
  }
  // Bounds come first, since the pointers below are built from these lengths. Zero lengths are
  // refused because neither number may be missing. The cap of 61440 leaves room below 65535 for
  // the tags, lengths and sign octets that DER adds.
  if (!numbers_fit(header, len) || header.cbPublicExp == 0 || header.cbModulus == 0 ||
      uint64_t{header.cbPublicExp} + header.cbModulus > kMaxBlobNumbers) {
    KSP_ERR(kNteStatus(NTE_BAD_DATA), "Failed to get size of encoded public key.", "blob=%p magic=%lu",
            static_cast<const void*>(blob), static_cast<unsigned long>(header.Magic));
    return {};
  }
  // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
  const BYTE* exponent = blob + kBlobHeaderLen;
  // The blob stores the exponent before the modulus, while the DER sequence wants the modulus
  // first, so the two are written in swapped order. Both formats are big-endian, so the bytes
  // themselves are not reversed.
  const BYTE* modulus = exponent + header.cbPublicExp;
  DerBytes body;
  der_put_int(body, modulus, header.cbModulus);
  der_put_int(body, exponent, header.cbPublicExp);
  return der_sequence(body);
}

// Checks everything that can be checked locally, converts the blob to DER, and only then opens a
// session to turn it into a public-key handle. import_key and params are logged but play no part
// in the import. *out is handed on only to CreateKeyHandle, at the very end.
SECURITY_STATUS VQCngKspImportKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE import_key, LPCWSTR blob_type,
                                  NCryptBufferDesc* params, NCRYPT_KEY_HANDLE* out, PBYTE data, DWORD data_len,
                                  DWORD flags) {
  static const char* kFunc = "VQCngKspImportKey";
  KSP_DEBUG(Logger::kInit,
            "provider_handle=%p import_key_handle=%p blob_type=\"%s\" parameter_list=%p key_handle=%p data=%p "
            "data_len=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(import_key), WideForLog(blob_type).c_str(),
            static_cast<void*>(params), static_cast<void*>(out), static_cast<void*>(data),
            static_cast<unsigned long>(data_len), flags);
  const KSP_PROVIDER* provider = CheckKspProvHandle(prov);
  if (provider == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_HANDLE), "Invalid provider handle.", "provider_handle=%p",
            reinterpret_cast<void*>(prov));
    return kNteStatus(NTE_INVALID_HANDLE);
  }
  if (out == nullptr || data == nullptr || data_len == 0) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid parameter values cannot be NULL or 0.",
            "key_handle=%p data=%p data_len=%lu", static_cast<void*>(out), static_cast<void*>(data),
            static_cast<unsigned long>(data_len));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  if ((flags & ~kImportFlags) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  if ((flags & (NCRYPT_MACHINE_KEY_FLAG | NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG)) != 0) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Unsupported flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  if (blob_type == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Blob type cannot be NULL.", "blob_type=%p",
            static_cast<const void*>(blob_type));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  if (!wide_equal(blob_type, BCRYPT_RSAPUBLIC_BLOB)) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Unsupported blob type.", "blob_type=\"%s\"",
            WideForLog(blob_type).c_str());
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  // read_header copies a full header without looking at the length, so this test has to come
  // before it.
  if (data_len < kBlobHeaderLen) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid data length.", "data_len=%lu min_len=%lu",
            static_cast<unsigned long>(data_len), static_cast<unsigned long>(kBlobHeaderLen));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // These flags are known but have no meaning for a public key held only as a local handle. The
  // check sits after the blob type and length checks, so a call with several mistakes reports
  // those first.
  if ((flags & (NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG | NCRYPT_MACHINE_KEY_FLAG |
                NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG)) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  const BCRYPT_RSAKEY_BLOB header = read_header(data);
  // RsaPubKeyBlob2Der repeats this test, but its failure reaches the caller as NTE_INTERNAL_ERROR.
  // Testing here gives lengths that overrun the data the more exact NTE_BAD_DATA.
  if (!numbers_fit(header, data_len)) {
    KSP_ERR(kNteStatus(NTE_BAD_DATA), "Key lengths exceed the data.", "data_len=%lu exp_len=%lu modulus_len=%lu",
            static_cast<unsigned long>(data_len), static_cast<unsigned long>(header.cbPublicExp),
            static_cast<unsigned long>(header.cbModulus));
    return kNteStatus(NTE_BAD_DATA);
  }
  const std::vector<BYTE> der = RsaPubKeyBlob2Der(data, data_len);
  if (der.empty()) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to decode public key.", "data=%p", static_cast<void*>(data));
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  // The algorithm is picked from the header's BitLength, and 0 means no algorithm matches. Doing
  // this before the session is opened means an unsupported size costs no connection.
  const int alg_id = GetRSAKeyAlgByLen(static_cast<int>(header.BitLength));
  if (alg_id == 0) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Invalid key length.", "bit_length=%lu",
            static_cast<unsigned long>(header.BitLength));
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  // No key id is passed because the key does not exist on the HSM; the session serves only to
  // build the local handle.
  auto client = OpenKeySession(KspFlags2ConfigLocation(flags), kFunc, nullptr);
  if (client == nullptr) return kNteStatus(NTE_INTERNAL_ERROR);
  HKEYCTX pub = nullptr;
  const int lib = client->ImportPublicKey(der, kImportedPubKeyId, static_cast<int>(alg_id | 0x80000000u), 1, &pub);
  // Ends the session before the result is looked at, so success and failure both pass through it.
  // pub stays in use afterwards.
  client->Disconnect(true);
  if (lib != D_SUCCESS) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Could not import public key.", "hsm_ret=%d", lib);
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  // The key handle takes over pub only when this succeeds. On failure pub still belongs to this
  // function and has to be destroyed here, or it would leak.
  const SECURITY_STATUS rv = CreateKeyHandle(provider, out, pub, alg_id, nullptr, 0, flags);
  if (rv != 0) {
    DDestroyKey(&pub, 0);
    LogCNG(Logger::kError, kFunc, kKspSource, __LINE__, "Failed to generate key handle.", provider, Logger::kEnd, rv,
           true, "key_handle=%p", static_cast<void*>(out));
    return rv;
  }
  LogCNG(Logger::kDebug, kFunc, kKspSource, __LINE__, nullptr, nullptr, Logger::kEnd, 0, true, "%s", "");
  return 0;
}

// ---- export ------------------------------------------------------------------------

bool IsValidHsmOpModeAndExportAlg(DWORD hsm_op_mode, bool is_aes) {
  // Each algorithm family has its own set of HSM operation modes in which a PKCS#8 export is
  // accepted, so the answer depends on both arguments together.
  return is_aes ? IsAesP8ExportHsmOperationMode(hsm_op_mode) : Is3DesP8ExportHsmOperationMode(hsm_op_mode);
}

// Follows the CNG two-call pattern. With a null output it reports an estimate worked out from the
// algorithm id, without contacting the HSM; with a buffer it fetches the key and reports the exact
// size. result must not be null, which VQCngKspExportKey has checked.
SECURITY_STATUS ExportRsaPublicBlob(const KspKey& key, PBYTE output, DWORD output_len, DWORD* result) {
  static const char* kFunc = "ExportRsaPublicBlob";
  if (output == nullptr) {
    *result = kBlobHeaderLen + GetEstimatedFormPubKeySize(static_cast<DWORD>(key.alg_id_));
    KSP_DEBUG(Logger::kEnd, "alg_id=%d result_len=%lu", key.alg_id_, static_cast<unsigned long>(*result));
    return 0;
  }
  auto client = OpenKeySession(key.location_, kFunc, key.key_id_);
  if (client == nullptr) return kNteStatus(NTE_INTERNAL_ERROR);
  std::vector<BYTE> pub;
  int lib = client->ExportPublicKey(key.key_id_, pub);
  if (lib != D_SUCCESS) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Could not export public key.", "hsm_ret=%d", lib);
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  // The rest is local decoding and copying, so the session is not kept open for it.
  client->Disconnect(true);
  VQ_RSA_PUB_KEY_INFO info{};
  lib = DRSAPublicKey2Info(pub.data(), static_cast<DWORD>(pub.size()), VQ_KEY_IN_DER, &info, 0);
  // The decoded lengths are held against the fixed arrays of info before they are used as copy
  // sizes below; without this a larger length would read past the arrays.
  if (lib != D_SUCCESS || info.bnModulus.dwDataLen > sizeof(info.bnModulus.pbData) ||
      info.bnPubExponent.dwDataLen > sizeof(info.bnPubExponent.pbData)) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to decode public key.", "hsm_ret=%d", lib);
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  const DWORD exp_len = info.bnPubExponent.dwDataLen;
  const DWORD mod_len = info.bnModulus.dwDataLen;
  *result = kBlobHeaderLen + exp_len + mod_len;
  // *result already holds the exact size here, so a caller whose buffer is too small learns how
  // much to allocate. A 2048-bit key with a 3-byte exponent needs 24 + 3 + 256 = 283 bytes.
  if (output_len < *result) {
    KSP_ERR(kNteStatus(NTE_BUFFER_TOO_SMALL), "Output buffer too small.", "output_len=%lu result_len=%lu",
            static_cast<unsigned long>(output_len), static_cast<unsigned long>(*result));
    return kNteStatus(NTE_BUFFER_TOO_SMALL);
  }
  // Clears the whole buffer, not just the part used. This also sets the two prime lengths at
  // offsets 16 and 20 to zero, as a public blob requires, since the writes below fill only the
  // first 16 header bytes.
  std::memset(output, 0, output_len);
  put_u32(output, BCRYPT_RSAPUBLIC_MAGIC);
  // The bit length comes from the key's algorithm id, not from counting the modulus bytes.
  put_u32(output + 4, static_cast<uint32_t>(GetKeyBitSize(static_cast<DWORD>(key.alg_id_))));
  put_u32(output + 8, exp_len);
  put_u32(output + 12, mod_len);
  // Exponent first, then modulus, the same layout RsaPubKeyBlob2Der reads. With a 3-byte exponent
  // the modulus starts at offset 27.
  std::memcpy(output + kBlobHeaderLen, info.bnPubExponent.pbData, exp_len);
  std::memcpy(output + kBlobHeaderLen + exp_len, info.bnModulus.pbData, mod_len);
  return 0;
}

// Reads the caller's parameter list into the password buffer and checks the chosen algorithm
// against the HSM's mode. On entry *pwd must point to a buffer of pwd_size bytes; on return it
// points there still, or is null if the last secret entry was empty. A null params succeeds and
// leaves both untouched. After a failure the buffer may hold a password from an earlier entry, so
// the caller has to wipe it.
SECURITY_STATUS GetExportPkcs8Params(const NCryptBufferDesc* params, char** pwd, size_t pwd_size,
                                     DWORD hsm_op_mode) {
  static const char* kFunc = "GetExportPkcs8Params";
  KSP_DEBUG(Logger::kInit, "param_list=%p pwd=%p pwd_len=%lu hsm_op_mode=%lu", static_cast<const void*>(params),
            static_cast<void*>(pwd), static_cast<unsigned long>(pwd_size), static_cast<unsigned long>(hsm_op_mode));
  if (params == nullptr) return 0;
  if (params->ulVersion != NCRYPTBUFFER_VERSION) {
    KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Invalid parameter list version.", "version=%lu",
            static_cast<unsigned long>(params->ulVersion));
    return kNteStatus(NTE_BAD_KEY_STATE);
  }
  if (pwd == nullptr || *pwd == nullptr) {
    KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Password cannot be NULL.", "%s", "");
    return kNteStatus(NTE_BAD_KEY_STATE);
  }
  if (params->cBuffers != 0 && params->pBuffers == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Parameter buffers cannot be NULL.", "param_list_count=%lu",
            static_cast<unsigned long>(params->cBuffers));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // Keeps the buffer's address, because an empty secret sets *pwd to null and a later secret entry
  // must still find the buffer. When entries repeat, the last one wins.
  char* const pwd_buffer = *pwd;
  KSP_DEBUG(Logger::kMid, "param_list_count=%lu", static_cast<unsigned long>(params->cBuffers));
  bool has_params = false;
  bool is_aes = false;
  for (ULONG i = 0; i < params->cBuffers; ++i) {
    const NCryptBuffer& buffer = params->pBuffers[i];
    switch (buffer.BufferType) {
      // The entry is accepted so that callers who send it do not fail, but its content is not
      // read.
      case NCRYPTBUFFER_PKCS_ALG_PARAM:
        KSP_DEBUG(Logger::kMid, "%s", "NCRYPTBUFFER_PKCS_ALG_PARAM ignored. Using HSM generated salt.");
        has_params = true;
        break;
      case NCRYPTBUFFER_PKCS_SECRET: {
        KSP_DEBUG(Logger::kMid, "%s", "NCRYPTBUFFER_PKCS_SECRET set. ASCII only.");
        if (buffer.pvBuffer == nullptr || buffer.cbBuffer == 0) {
          *pwd = nullptr;
          break;
        }
        // The text ends at its terminator or at the end of the buffer.
        const auto* text = static_cast<const WCHAR*>(buffer.pvBuffer);
        // cbBuffer counts bytes, so it is halved to get characters and an odd last byte is
        // ignored: 17 bytes allow 8 characters.
        const size_t max_chars = buffer.cbBuffer / sizeof(WCHAR);
        size_t chars = 0;
        while (chars < max_chars && text[chars] != 0) ++chars;
        // Besides the password rule, this keeps the copy below inside its array and leaves room
        // for the terminator in the caller's buffer. The log gets the length only, not the text.
        if (chars < kPkcs8PwdMin || chars > kPkcs8PwdMax || chars >= pwd_size) {
          KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Invalid password length for HSM.", "pwd_len=%llu min=%lu max=%lu",
                  static_cast<unsigned long long>(chars), static_cast<unsigned long>(kPkcs8PwdMin),
                  static_cast<unsigned long>(kPkcs8PwdMax));
          return kNteStatus(NTE_BAD_KEY_STATE);
        }
        // The caller's text may fill its buffer without a terminator, but WideCharToAscii gets no
        // length. The zeroed array has one spare element, so the copy always ends in a terminator.
        WCHAR copy[kPkcs8PwdMax + 1] = {};
        std::memcpy(copy, text, chars * sizeof(WCHAR));
        const bool ascii = WideCharToAscii(copy, pwd_buffer, pwd_size) != nullptr;
        // Wiped before the result is tested, so that neither outcome leaves the wide password on
        // the stack.
        vq::SecureZero(copy, sizeof(copy));
        if (!ascii) {
          // A failed conversion may have written part of the password, so the whole buffer is
          // cleared.
          vq::SecureZero(pwd_buffer, pwd_size);
          KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Could not convert password to ASCII.", "pwd_len=%lu",
                  static_cast<unsigned long>(chars));
          return kNteStatus(NTE_BAD_KEY_STATE);
        }
        *pwd = pwd_buffer;
        break;
      }
      case NCRYPTBUFFER_PKCS_ALG_OID: {
        if (buffer.pvBuffer == nullptr || buffer.cbBuffer == 0) {
          KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "PKCS alg OID cannot be NULL.", "len=%lu",
                  static_cast<unsigned long>(buffer.cbBuffer));
          return kNteStatus(NTE_INVALID_PARAMETER);
        }
        // The OID is narrow text, unlike the password. strnlen keeps the read within cbBuffer when
        // there is no terminator, and stops at the terminator when cbBuffer counts one, so both
        // forms compare equal.
        const auto* raw = static_cast<const char*>(buffer.pvBuffer);
        const std::string oid(raw, strnlen(raw, buffer.cbBuffer));
        KSP_DEBUG(Logger::kMid, "NCRYPTBUFFER_PKCS_ALG_OID set. oid=\"%s\"", oid.c_str());
        if (oid != kOidPbeSha1TripleDes && oid != kOidPbes2) {
          KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Unsupported PKCS alg OID.", "oid=\"%s\"", oid.c_str());
          return kNteStatus(NTE_BAD_KEY_STATE);
        }
        // PBES2 is taken to mean AES, and the other accepted OID to mean 3DES. The mode is checked
        // at once, so an unsuitable choice ends the call before any export is asked for.
        is_aes = oid == kOidPbes2;
        if (!IsValidHsmOpModeAndExportAlg(hsm_op_mode, is_aes)) {
          KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Unsupported export algorithm for HSM operation mode.",
                  "hsm_op_mode=%lu oid=\"%s\"", static_cast<unsigned long>(hsm_op_mode), oid.c_str());
          return kNteStatus(NTE_BAD_KEY_STATE);
        }
        break;
      }
      // Unknown entries fail the call instead of being skipped, so a caller is not left thinking
      // that an option took effect.
      default:
        KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Unsupported buffer type.", "type=%lu len=%lu",
                static_cast<unsigned long>(buffer.BufferType), static_cast<unsigned long>(buffer.cbBuffer));
        return kNteStatus(NTE_BAD_KEY_STATE);
    }
  }
  if (is_aes && has_params) KSP_DEBUG(Logger::kMid, "%s", "PKCS5 PBES2 alg params set.\n");
  return 0;
}

// Has the HSM wrap the private key under the caller's password and copies the envelope out. The
// session opens before the parameters are read, because the mode they are checked against comes
// from the HSM. The size query returns a fixed estimate and looks at neither the key nor params.
SECURITY_STATUS ExportPkcs8PrivateKeyBlob(const KspKey& key, PBYTE output, DWORD output_len, DWORD* result,
                                          const NCryptBufferDesc* params) {
  static const char* kFunc = "ExportPkcs8PrivateKeyBlob";
  if (output == nullptr) {
    *result = kPkcs8SizeEstimate;
    KSP_DEBUG(Logger::kEnd, "alg_id=%d result_len=%lu", key.alg_id_, static_cast<unsigned long>(*result));
    return 0;
  }
  auto client = OpenKeySession(key.location_, kFunc, key.key_id_);
  if (client == nullptr) return kNteStatus(NTE_INTERNAL_ERROR);
  DWORD mode = 0;
  int lib = client->GetHsmOpMode(mode);
  if (lib != D_SUCCESS) {
    KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Could not retrieve hsm operation mode.", "hsm_ret=%d", lib);
    return kNteStatus(NTE_BAD_KEY_STATE);
  }
  char pwd_buffer[kPkcs8PwdMax + 1] = {};
  char* pwd = pwd_buffer;
  const SECURITY_STATUS rv = GetExportPkcs8Params(params, &pwd, sizeof(pwd_buffer), mode);
  if (rv != 0) {
    // Needed on this path too: a secret entry may have been stored before a later entry was
    // refused.
    vq::SecureZero(pwd_buffer, sizeof(pwd_buffer));
    KSP_ERR(rv, "Could not get pkcs8 export params.", "param_list=%p", static_cast<const void*>(params));
    return rv;
  }
  BYTE* envelope = nullptr;
  DWORD envelope_len = 0;
  lib = client->ExportPkcs8(key.key_id_, pwd, &envelope, &envelope_len);
  // The password is not needed once the call returns, so it is wiped before the result is tested
  // and both outcomes are covered.
  vq::SecureZero(pwd_buffer, sizeof(pwd_buffer));
  if (lib != D_SUCCESS) {
    DFree(envelope);
    KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Could not export pkcs8 key.", "hsm_ret=%d", lib);
    return kNteStatus(NTE_BAD_KEY_STATE);
  }
  client->Disconnect(true);
  *result = envelope_len;
  // The status is held rather than returned at once, so that a short buffer and a successful copy
  // both reach the single DFree below. *result is set either way and tells the caller the size
  // needed.
  SECURITY_STATUS status = 0;
  if (output_len < envelope_len) {
    status = kNteStatus(NTE_BUFFER_TOO_SMALL);
    KSP_ERR(status, "Output buffer too small.", "output_len=%lu result_len=%lu",
            static_cast<unsigned long>(output_len), static_cast<unsigned long>(envelope_len));
  } else {
    std::memcpy(output, envelope, envelope_len);
  }
  DFree(envelope);
  return status;
}

// Checks the handles, result pointer and flags, then hands over to the exporter for the blob type.
// Those exporters rely on result being non-null and on the key checked here. export_key is only
// logged.
SECURITY_STATUS VQCngKspExportKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle, NCRYPT_KEY_HANDLE export_key,
                                  LPCWSTR blob_type, NCryptBufferDesc* params, PBYTE output, DWORD output_len,
                                  DWORD* result, DWORD flags) {
  static const char* kFunc = "VQCngKspExportKey";
  KSP_DEBUG(Logger::kInit,
            "provider_handle=%p key_handle=%p export_key=%p blob_type=\"%s\" parameter_list=%p output=%p "
            "output_len=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(key_handle), reinterpret_cast<void*>(export_key),
            WideForLog(blob_type).c_str(), static_cast<void*>(params), static_cast<void*>(output),
            static_cast<unsigned long>(output_len), flags);
  KspKey* key = nullptr;
  // Validates both handles and fills key in one step; key may be used only after this returned 0.
  SECURITY_STATUS rv = CheckKspHandles(kFunc, prov, key_handle, &key);
  if (rv != 0) return rv;
  if (result == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Result len cannot be null.", "result_len=%p blob_type=\"%s\"",
            static_cast<void*>(result), WideForLog(blob_type).c_str());
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  if ((flags & ~kExportFlags) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x blob_type=\"%s\"", flags,
            WideForLog(blob_type).c_str());
    return kNteStatus(NTE_BAD_FLAGS);
  }
  if ((flags & NCRYPT_EXPORT_LEGACY_FLAG) != 0) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Export legacy flags not supported.", "flags=0x%08x blob_type=\"%s\"",
            flags, WideForLog(blob_type).c_str());
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  // params matter only to the PKCS#8 branch; a public blob ignores them. A null blob type matches
  // neither branch and ends as NTE_INVALID_PARAMETER.
  if (wide_equal(blob_type, BCRYPT_RSAPUBLIC_BLOB)) {
    rv = ExportRsaPublicBlob(*key, output, output_len, result);
  } else if (wide_equal(blob_type, NCRYPT_PKCS8_PRIVATE_KEY_BLOB)) {
    rv = ExportPkcs8PrivateKeyBlob(*key, output, output_len, result, params);
  } else {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid blob type.", "blob_type=\"%s\"",
            WideForLog(blob_type).c_str());
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // A size query ends here with the estimate already in *result, so a later call with a real
  // buffer may report a different length.
  if (output == nullptr) {
    KSP_DEBUG(Logger::kEnd, "alg_id=%d blob_type=\"%s\" result_len=%lu", key->alg_id_, WideForLog(blob_type).c_str(),
              static_cast<unsigned long>(*result));
    return rv;
  }
  // SECURITY_STATUS is signed and error codes have the top bit set, so a negative value means
  // failure. The exporter has logged the cause already; this entry adds the key handle and blob
  // type.
  if (rv < 0)
    KSP_ERR(rv, "Failed to export key.", "key_handle=%p blob_type=\"%s\"", reinterpret_cast<void*>(key_handle),
            WideForLog(blob_type).c_str());
  return rv;
}
