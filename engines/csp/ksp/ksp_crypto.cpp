// SPDX-License-Identifier: Apache-2.0
// ksp_crypto.cpp - RSA encryption, decryption and signing slots of the key
// storage provider. Each call opens its own HSM session from the key's
// location and closes it for good once the library has answered.
#include <cstring>
#include <string>
#include <unordered_map>

#include "ksp/ksp_helper.h"
#include "ksp/ksp_ops.h"
#include "wrapper/velkor_client.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"

namespace {

// Relies on a string named kFunc in the calling scope, so a function that uses this macro must
// have kFunc as a parameter or a local. At least one argument must follow msg, because the
// expansion puts a comma before __VA_ARGS__ and the format string goes there.
#define KSP_ERR(rv, msg, ...) \
  LogCNG(Logger::kError, kFunc, kKspSource, __LINE__, msg, nullptr, Logger::kEnd, rv, true, __VA_ARGS__)

// OAEP is in this mask although EncDecFlags2HsmPadding has no mapping for it. OAEP alone is turned
// away before the mask test with NTE_NOT_SUPPORTED; OAEP with the silent flag passes the mask and
// is refused by the mapping with NTE_INVALID_PARAMETER.
constexpr DWORD kEncDecFlags = NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG |
                               NCRYPT_SILENT_FLAG;
// A bit outside this mask ends VQCngKspSignHash with NTE_BAD_FLAGS before padding_info is read,
// whose record type depends on the padding bit.
constexpr DWORD kSignFlags = NCRYPT_SILENT_FLAG | BCRYPT_PAD_PSS | BCRYPT_PAD_PKCS1;

// Writes the closing log line of a call and hands rv back, so a caller can end with "return
// done(...)". A zero status is logged at debug level and a nonzero one as an error.
SECURITY_STATUS done(const char* func, SECURITY_STATUS rv) {
  LogCNG(rv == 0 ? Logger::kDebug : Logger::kError, func, kKspSource, __LINE__, nullptr, nullptr, Logger::kEnd, rv,
         true, "%s", "");
  return rv;
}

// The library key handle of one call, closed when the call ends.
class CallKey {
 public:
  // Keeps a reference, not a copy, so the client must outlive this object. EncryptDecrypt gets
  // that by declaring the client first: locals are destroyed in reverse order, and the key handle
  // goes before its session on an early return too.
  explicit CallKey(VelkorClient& client) : client_(client) {}
  ~CallKey() { Reset(nullptr); }
  CallKey(const CallKey&) = delete;
  CallKey& operator=(const CallKey&) = delete;
  HKEYCTX get() const { return handle_; }
  // Destroys the handle held so far before taking the new one, so passing the handle already held
  // would leave a dead one stored. Reset(nullptr) just closes, and a second call then does
  // nothing.
  void Reset(HKEYCTX handle) {
    if (handle_ != nullptr) client_.DestroyKeyHandle(handle_);
    handle_ = handle;
  }

 private:
  VelkorClient& client_;
  HKEYCTX handle_ = nullptr;
};

// Shared body of the encrypt and decrypt slots. Arguments, flags, key usage and lengths are
// checked first, so a refused call costs no HSM session; then it opens the session, gets the key
// handle, lets the library work in the output buffer and closes everything before the result is
// mapped to a status. padding_info is logged and otherwise unused. A null output skips the buffer
// check and the copy, and the library is then called with a null buffer.
SECURITY_STATUS EncryptDecrypt(const char* kFunc, bool encrypt, NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle,
                               PBYTE input, DWORD input_len, void* padding_info, PBYTE output, DWORD output_len,
                               DWORD* result, DWORD flags) {
  KSP_DEBUG(Logger::kInit,
            "provider_handle=%p key_handle=%p input=%p input_len=%lu padding_info=%p output=%p output_len=%lu "
            "result_len=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(key_handle), static_cast<void*>(input),
            static_cast<unsigned long>(input_len), padding_info, static_cast<void*>(output),
            static_cast<unsigned long>(output_len), static_cast<unsigned long>(result != nullptr ? *result : 0),
            flags);
  KspKey* key = nullptr;
  // key is set through the last argument and must not be used before rv has been tested.
  SECURITY_STATUS rv = CheckKspHandles(kFunc, prov, key_handle, &key);
  if (rv != 0) return rv;
  if (input == nullptr || input_len == 0 || result == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid input params or result len.",
            "input=%p input_len=%lu result_len=%p", static_cast<void*>(input), static_cast<unsigned long>(input_len),
            static_cast<void*>(result));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  if (!IsRSAKey(static_cast<DWORD>(key->alg_id_))) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Invalid key algorithm.", "key_alg=%d", key->alg_id_);
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  // Catches flags of 0 and OAEP on its own, the two values left with nothing once the OAEP bit is
  // cleared. Zero would otherwise pass the mask test below and be reported as a padding error
  // instead.
  if ((flags & ~NCRYPT_PAD_OAEP_FLAG) == 0) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Flags not supported.", "flags=0x%08x", flags);
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  if ((flags & ~kEncDecFlags) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  // Raw RSA only when asked for by its own flag, never as a fallback.
  const int padding = EncDecFlags2HsmPadding(flags);
  // A negative value means that no padding flag, an unmapped one or several at once were given. It
  // has to be caught here because padding is later cast to DWORD, where -1 would become a large
  // number.
  if (padding < 0) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Exactly one padding flag is accepted.", "flags=0x%08x", flags);
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // A key with no usage bits set is unrestricted. Once some are set, the decrypt bit must be among
  // them, and that holds for encryption as well as decryption.
  if ((key->key_flags_ & kKeyUsageMask) != 0 && (key->key_flags_ & kKeyUsageDecrypt) == 0) {
    KSP_ERR(kNteStatus(NTE_PERM), "Key is not allowed for this operation.", "key_flags=0x%08x", key->key_flags_);
    return kNteStatus(NTE_PERM);
  }
  // Raw RSA is one modulus in, one out; no padding makes more than a modulus
  // of input fit either. Past the modulus the bytes would come back unchanged.
  const DWORD modulus = GetKeySize(static_cast<DWORD>(key->alg_id_));
  // With a 2048-bit key the modulus is 256 bytes: 257 bytes are refused under either padding, and
  // raw RSA accepts exactly 256. PKCS#1 encryption has less room, since its padding takes at least
  // 11 bytes; an input of 250 bytes passes this test and is left to the library.
  if (input_len > modulus || (padding == D_NO_PADDING && input_len != modulus)) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Input length does not suit the key.",
            "input_len=%lu modulus_len=%lu flags=0x%08x", static_cast<unsigned long>(input_len),
            static_cast<unsigned long>(modulus), flags);
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // The library works in place in the output buffer: it must hold the input
  // and the result (the modulus for encryption; decryption only shrinks).
  const DWORD needed = encrypt ? modulus : input_len;
  if (output != nullptr && output_len < needed) {
    *result = needed;
    // The needed size is already in *result at this point, so the caller can allocate that much
    // and call again.
    KSP_ERR(kNteStatus(NTE_BUFFER_TOO_SMALL), "Output buffer too small.", "output_len=%lu result_len=%lu",
            static_cast<unsigned long>(output_len), static_cast<unsigned long>(needed));
    return kNteStatus(NTE_BUFFER_TOO_SMALL);
  }
  auto client = OpenKeySession(key->location_, kFunc, key->key_id_);
  if (client == nullptr) return kNteStatus(NTE_INTERNAL_ERROR);
  CallKey handle(*client);
  handle.Reset(key->GetKeyHandle(client->GetSessionHandle()));
  // Returning here is enough to clean up: handle holds null, so its destructor destroys nothing.
  if (handle.get() == nullptr) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to get key handle.", "key_id=\"%s\" flags=0x%08x padding_alg=%lu ",
            key->key_id_, flags, static_cast<unsigned long>(padding));
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  // Encryption needs only the public part, which the library applies itself;
  // a key that holds an imported public key already is that part.
  if (encrypt && key->pub_key_ == nullptr && IsRSAPrivKey(static_cast<DWORD>(key->alg_id_))) {
    HKEYCTX pub = nullptr;
    const int lib = client->GetPublicKey(handle.get(), &pub);
    // On failure the handle from GetKeyHandle is still held by the CallKey and is destroyed on
    // return.
    if (lib != D_SUCCESS) {
      KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to get public key handle.",
              "key_id=\"%s\" flags=0x%08x padding_alg=%lu hsm_ret=%d", key->key_id_, flags,
              static_cast<unsigned long>(padding), lib);
      return kNteStatus(NTE_INTERNAL_ERROR);
    }
    // Destroys the handle from GetKeyHandle and takes over the public one, so a single later Reset
    // closes whichever is in use.
    handle.Reset(pub);
  }
  // Goes in as the input length and comes back as the result length, or as the size wanted when
  // the library answers D_MORE_DATA.
  DWORD work = input_len;
  // memmove rather than memcpy, because a caller may pass the same or overlapping buffers for
  // input and output. The copy fits: output_len was checked against needed, which is at least
  // input_len.
  if (output != nullptr) std::memmove(output, input, input_len);
  // Encryption can grow the data, so it is also told the buffer's capacity. Decryption gets no
  // capacity and depends on the earlier check that output holds at least input_len bytes.
  const int lib = encrypt ? client->EncryptRSA(handle.get(), static_cast<DWORD>(padding), output, &work, output_len)
                          : client->DecryptRSA(handle.get(), static_cast<DWORD>(padding), output, &work);
  // Must come before Disconnect, since the handle belongs to the session. The destructor later
  // finds null and does not destroy it twice.
  handle.Reset(nullptr);
  *result = work;
  // Placed before the tests of lib, so the session is closed on success and failure alike.
  client->Disconnect(true);
  // Kept apart from the other library errors so that the caller learns a larger buffer would help;
  // *result already holds the size the library reported.
  if (lib == D_MORE_DATA) {
    KSP_ERR(kNteStatus(NTE_BUFFER_TOO_SMALL), "Output buffer too small.", "output_len=%lu result_len=%lu",
            static_cast<unsigned long>(output_len), static_cast<unsigned long>(work));
    return kNteStatus(NTE_BUFFER_TOO_SMALL);
  }
  if (lib != D_SUCCESS) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), encrypt ? "Failed to encrypt data." : "Failed to decrypt data.",
            "key_id=\"%s\" flags=0x%08x padding_alg=%lu hsm_ret=%d", key->key_id_, flags,
            static_cast<unsigned long>(padding), lib);
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  return done(kFunc, 0);
}

// CNG hash names and the HSM's hash ids; built once, on first use.
const std::unordered_map<std::u16string, int>& cng_hsm_padding_map() {
  // Keys are matched exactly, including case: "SHA256" is found and "sha256" is not. No id in here
  // may be 0, because GetPaddingAlgId returns 0 for an unknown name.
  static const std::unordered_map<std::u16string, int> map = {
      {u"MD5", ALG_MD5}, {u"SHA1", ALG_SHA1}, {u"SHA256", ALG_SHA2_256}, {u"SHA384", ALG_SHA2_384},
      {u"SHA512", ALG_SHA2_512}};
  return map;
}

}  // namespace

// Compares the whole value after dropping the silent flag instead of testing single bits, so
// combinations fall to the default. PKCS1 with silent maps to D_PKCS1_PADDING; PKCS1 together with
// no-padding gives -1, as do 0 and OAEP.
int EncDecFlags2HsmPadding(DWORD flags) {
  switch (flags & ~NCRYPT_SILENT_FLAG) {
    case NCRYPT_PAD_PKCS1_FLAG:
      return D_PKCS1_PADDING;
    case NCRYPT_NO_PADDING_FLAG:
      return D_NO_PADDING;
    default:
      return -1;
  }
}

SECURITY_STATUS VQCngKspEncrypt(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_len,
                                void* padding_info, PBYTE output, DWORD output_len, DWORD* result, DWORD flags) {
  return EncryptDecrypt("VQCngKspEncrypt", true, prov, key, input, input_len, padding_info, output, output_len, result,
                        flags);
}

SECURITY_STATUS VQCngKspDecrypt(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_len,
                                void* padding_info, PBYTE output, DWORD output_len, DWORD* result, DWORD flags) {
  return EncryptDecrypt("VQCngKspDecrypt", false, prov, key, input, input_len, padding_info, output, output_len,
                        result, flags);
}

// ---- signing ---------------------------------------------------------------------

int GetPaddingAlgId(LPCWSTR name) {
  // A null name and an unknown name both give 0. A caller for which null has its own meaning, as
  // in GetPkcs1PaddingParams, must test for it before calling.
  if (name == nullptr) return 0;
  const auto& map = cng_hsm_padding_map();
  const auto it = map.find(std::u16string(name, WideLen(name)));
  return it == map.end() ? 0 : it->second;
}

// Fills the signing parameters from a PKCS#1 record. info is dereferenced at once, so it must not
// be null; VQCngKspSignHash sees to that. A record with a hash name signs with that hash's id, and
// one with a null name signs the bytes as a bare hash.
SECURITY_STATUS GetPkcs1PaddingParams(const BCRYPT_PKCS1_PADDING_INFO* info, int* hash_id, DWORD* padding,
                                      DWORD* sign_flags) {
  static const char* kFunc = "GetPkcs1PaddingParams";
  *padding = D_PKCS1_PADDING;
  KSP_DEBUG(Logger::kMid, "padding_name=\"PKCS1\" padding_alg=%d hash_alg_name=\"%s\", flags=0x%08x",
            static_cast<int>(*padding), WideForLog(info->pszAlgId).c_str(), *sign_flags);
  if (info->pszAlgId != nullptr) {
    *sign_flags |= kSignWithHashId;
    *hash_id = GetPaddingAlgId(info->pszAlgId);
    // Without this test an unknown name would go on with id 0, which later switches off the length
    // check as if no hash had been named.
    if (*hash_id == 0) {
      KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Invalid PKCS#1 hash algorithm.", "hash_alg_name=%s",
              WideForLog(info->pszAlgId).c_str());
      return kNteStatus(NTE_NOT_SUPPORTED);
    }
    return 0;
  }
  *hash_id = 0;
  *sign_flags = (*sign_flags & ~kSignWithHashId) | kSignBareHash;
  // The caller starts with kSignWithHashId set, so the bare case has to clear that bit as well as
  // set its own.
  KSP_DEBUG(Logger::kMid, "hash_alg_name=%s flags=0x%08x", "NULL", *sign_flags);
  return 0;
}

// Fills the signing parameters from a PSS record, which must not be null. Unlike PKCS#1, a missing
// hash name is an error here, because GetPaddingAlgId turns it into 0.
SECURITY_STATUS GetPssPaddingParams(const BCRYPT_PSS_PADDING_INFO* info, int* hash_id, DWORD* padding) {
  static const char* kFunc = "GetPssPaddingParams";
  *padding = D_PSS_SALTLEN_MD_PADDING;
  KSP_DEBUG(Logger::kMid, "padding_name=\"PSS\" padding_alg=%d hash_alg_name=\"%s\" pss_salt_len=%lu",
            static_cast<int>(*padding), WideForLog(info->pszAlgId).c_str(),
            static_cast<unsigned long>(info->cbSalt));
  *hash_id = GetPaddingAlgId(info->pszAlgId);
  if (*hash_id == 0) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Invalid hash algorithm.", "padding_alg=%d hash_alg_name=%s",
            static_cast<int>(*padding), WideForLog(info->pszAlgId).c_str());
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  // The padding mode chosen above ties the salt to the digest length, so another cbSalt could not
  // be honoured. For SHA256 it must be 32; a salt of 20 is refused.
  if (info->cbSalt != GetHashLen(*hash_id)) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "PSS salt len must be equal to hash size.",
            "padding_alg=%d hash_alg_name=%s", static_cast<int>(*padding), WideForLog(info->pszAlgId).c_str());
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  return 0;
}

// Picks the record type from the padding bit and casts padding_info to it, so flag and record must
// belong together. Flags with neither bit, such as 0 or silent alone, end in NTE_BAD_FLAGS.
SECURITY_STATUS GetPaddingParams(DWORD flags, const void* padding_info, int* hash_id, DWORD* padding,
                                 DWORD* sign_flags) {
  static const char* kFunc = "GetPaddingParams";
  if ((flags & BCRYPT_PAD_PKCS1) != 0)
    return GetPkcs1PaddingParams(static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(padding_info), hash_id, padding,
                                 sign_flags);
  if ((flags & BCRYPT_PAD_PSS) != 0) {
    *sign_flags |= kSignWithHashId;
    return GetPssPaddingParams(static_cast<const BCRYPT_PSS_PADDING_INFO*>(padding_info), hash_id, padding);
  }
  KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags. Not accepted flag.", "flags=0x%08x", flags);
  return kNteStatus(NTE_BAD_FLAGS);
}

// Signs a ready-made hash. It validates the flags, turns the padding record into library
// parameters, checks the hash length, then opens a session for this one signature. The key is
// passed to the library by its id, so no CallKey is needed.
SECURITY_STATUS VQCngKspSignHash(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle, void* padding_info,
                                 PBYTE hash, DWORD hash_len, PBYTE signature, DWORD signature_len, DWORD* result,
                                 DWORD flags) {
  static const char* kFunc = "VQCngKspSignHash";
  KSP_DEBUG(Logger::kInit,
            "provider_handle=%p key_handle=%p padding_info=%p hash=%p hash_size=%lu signature=%p "
            "signature_buffer_size=%lu result_size=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(key_handle), padding_info,
            static_cast<void*>(hash), static_cast<unsigned long>(hash_len), static_cast<void*>(signature),
            static_cast<unsigned long>(signature_len), static_cast<unsigned long>(result != nullptr ? *result : 0),
            flags);
  KspKey* key = nullptr;
  SECURITY_STATUS rv = CheckKspHandles(kFunc, prov, key_handle, &key);
  if (rv != 0) return rv;
  if (result == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Result size cannot be NULL.", "result_size=%p",
            static_cast<void*>(result));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  if ((flags & ~kSignFlags) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags. Not accepted flag.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  // A padding flag names the record that must come with it.
  if ((flags & (BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS)) != 0 && padding_info == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Padding info cannot be NULL.", "flags=0x%08x", flags);
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  int hash_id = 0;
  DWORD padding = 0;
  DWORD sign_flags = kSignWithHashId;
  // The error codes have the top bit set and are negative as a SECURITY_STATUS. The caller gets
  // NTE_NOT_SUPPORTED whatever the inner reason was, so flags of 0 are reported that way and not
  // as NTE_BAD_FLAGS.
  if (GetPaddingParams(flags, padding_info, &hash_id, &padding, &sign_flags) < 0) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Failed to get padding params.", "flags=0x%08x", flags);
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  // A named hash fixes the length: anything else would be signed as if it
  // were a digest of that algorithm.
  if (hash_id != 0 && (hash == nullptr || hash_len != GetHashLen(hash_id))) {
    // For SHA256 hash_len must be 32. The check also applies when signature is null, so a size
    // query needs a proper hash too. A bare hash has id 0, and its length is left to the library.
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Hash length does not match the hash algorithm.",
            "hash_size=%lu hash_alg=%d", static_cast<unsigned long>(hash_len), hash_id);
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  auto client = OpenKeySession(key->location_, kFunc, key->key_id_);
  if (client == nullptr) return kNteStatus(NTE_INTERNAL_ERROR);
  // Holds the capacity of the signature buffer on the way in and the size the library reports on
  // the way out.
  DWORD work = signature_len;
  const int lib =
      client->SignHash(key->key_id_, padding, hash, hash_len, hash_id, signature, &work, sign_flags);
  *result = work;
  // Closed before lib is examined, so the error returns below leave no session open.
  client->Disconnect(true);
  // The library checks the length before it writes anything.
  if (lib == D_MORE_DATA) {
    KSP_ERR(kNteStatus(NTE_BUFFER_TOO_SMALL), "Output buffer too small.", "output_len=%lu result_len=%lu",
            static_cast<unsigned long>(signature_len), static_cast<unsigned long>(work));
    return kNteStatus(NTE_BUFFER_TOO_SMALL);
  }
  if (lib != D_SUCCESS) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to sign hash.",
            "key_id=\"%s\" padding_alg=%lu hash_size=%lu hash_alg=%lu flags=0x%08x sign_flags=0x%08x hsm_ret=%d",
            key->key_id_, static_cast<unsigned long>(padding), static_cast<unsigned long>(hash_len),
            static_cast<unsigned long>(hash_id), flags, sign_flags, lib);
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  KSP_DEBUG(Logger::kEnd, "result_size=%lu", static_cast<unsigned long>(work));
  return 0;
}

// Answers NTE_NOT_SUPPORTED without looking at the handles or opening a session. It logs the
// status at debug level directly, since done() would write an error line for a nonzero status.
SECURITY_STATUS VQCngKspVerifySignature(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, void* padding_info,
                                        PBYTE hash, DWORD hash_len, PBYTE signature, DWORD signature_len,
                                        DWORD flags) {
  static const char* kFunc = "VQCngKspVerifySignature";
  KSP_DEBUG(Logger::kInit,
            "provider_handle=%p key_handle=%p padding_info=%p hash_value=%p hash_value_len=%lu signature=%p "
            "signature_len=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(key), padding_info, static_cast<void*>(hash),
            static_cast<unsigned long>(hash_len), static_cast<void*>(signature),
            static_cast<unsigned long>(signature_len), flags);
  // Verification is the caller's, with the exported public key.
  LogCNG(Logger::kDebug, kFunc, kKspSource, __LINE__, nullptr, nullptr, Logger::kEnd, kNteStatus(NTE_NOT_SUPPORTED),
         true, "%s", "");
  return kNteStatus(NTE_NOT_SUPPORTED);
}
