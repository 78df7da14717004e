// SPDX-License-Identifier: Apache-2.0
// Container key pairs and session keys: generation, opening, derivation,
// duplication, closing and their parameters.
#include <cstring>

#include "common/capi_map.h"
#include "csp/csp_api.h"
#include "csp/csp_common.h"
#include "common/log_file.h"
#include "vq_secure.h"

namespace {

// Carries out the CryptoAPI provider calls that generate, derive, open, copy, close and tune keys,
// by handing them to the CHsm object of the provider context. Every entry point starts a
// ContextCall, checks its handles and pointers, and only then reaches the HSM. A key handle given
// to the caller is a CHsm key context cast to HCRYPTKEY. Key pairs get a random name that is
// recorded in the container's configuration, where CPGetUserKey finds it again; session keys are
// generated without a name. setup_spb_key and fixed_hash sit outside the unnamed namespace, and
// the hash and signature code uses fixed_hash too.
DWORD flags_2_keysize(DWORD flags, DWORD def) {
  const DWORD size = flags > 0xFFFF ? (flags >> 16) : def;
  CSP_LOG(CLogFile::LDEBUG, "[%s] key size: %d", "flags_2_keysize", static_cast<int>(size));
  return size;
}

// Either flag is enough, so an archivable key is generated as an exportable one.
bool flags_2_exportable(DWORD flags) { return (flags & (CRYPT_EXPORTABLE | CRYPT_ARCHIVABLE)) != 0; }

// The HSM accepts only so many generated names that collide; each retry
// takes a new counter value.
constexpr int kNameAttempts = 4;

}  // namespace

// SPB exchanges: the 3DES key's IV is its own first 8 bytes, no padding.
int setup_spb_key(const char* func, CHsm* hsm, HKEYCTX key, bool after_gen) {
  // Room for the three 8-byte parts of a 3DES key in the clear, which is why each path below wipes
  // it. The export needs an exportable key; CPGenKey sees to that in SPB mode.
  BYTE material[24] = {};
  DWORD len = sizeof(material);
  int rv = hsm->ExportKey(key, nullptr, PLAINTEXTKEY_BLOB, 0, material, &len);
  if (rv != 0) {
    // after_gen changes only the wording of the log messages; the steps are the same for both
    // values.
    CSP_LOG(CLogFile::LERROR,
            after_gen ? "[%s] Error exporting simmetric Key from HSM. Error: %d" : "[%s] Error exporting simmetric key (%d).",
            func, rv);
    // Wiped on failure too, since the export may have written part of the key before it stopped.
    vq::SecureZero(material, sizeof(material));
    return rv;
  }
  rv = hsm->SetKeyParam(key, DKP_IV, material, 8, 0);
  // Done before rv is looked at, so the key bytes are gone whether or not the IV was accepted.
  vq::SecureZero(material, sizeof(material));
  if (rv != 0) {
    CSP_LOG(CLogFile::LERROR,
            after_gen ? "[%s] Error Setting Key DKP_IV param. Error: %d" : "[%s] Error Setting Key DKP_IV param (%d).",
            func, rv);
    return rv;
  }
  DWORD padding = 0;
  rv = hsm->SetKeyParam(key, DKP_PADDING, reinterpret_cast<BYTE*>(&padding), sizeof(padding), 0);
  if (rv != 0)
    CSP_LOG(CLogFile::LERROR,
            after_gen ? "[%s] Error Setting Key DKP_PADDING param. Error: %d" : "[%s] Error Setting Key DKP_PADDING (%d)",
            func, rv);
  return rv;
}

// Feeds zero bytes into a hash that was never fed; true when that worked.
bool fixed_hash(HCRYPTPROV prov, HCRYPTHASH hash) {
  // A real address to pass to CPHashData, which checks its data pointer even when the length is 0.
  // The byte itself is not part of the hash.
  static const BYTE kNothing[1] = {0};
  return CPHashData(prov, hash, kNothing, 0, 0) != FALSE;
}

extern "C" {

// Generates either a container key pair or a session key. The checks on size, flags, algorithm and
// container all come before the HSM is asked for a key, so a refusal there leaves nothing to clean
// up.
BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  static const char* kFunc = "CPGenKey";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_key_ptr(kFunc, "phKey", phKey)) return FALSE;
  *phKey = 0;
  CSP_CONTEXT_* ctx = ctx_of(hProv);
  CSP_LOG(CLogFile::LDEBUG, "[%s] Algid: %u, CRYPT_EXPORTABLE: %d", kFunc, Algid, (dwFlags & CRYPT_EXPORTABLE) != 0);
  // The upper 16 bits of the flags hold the size in bits: 0x08000001 asks for 2048 bits with
  // CRYPT_EXPORTABLE. With nothing in the upper half the size is 1024.
  const DWORD size = flags_2_keysize(dwFlags, 1024);
  // Callers may name a pair by key spec or by RSA algorithm id. Both end up as AT_KEYEXCHANGE or
  // AT_SIGNATURE here, and other ids pass through unchanged.
  DWORD spec = Algid;
  if (Algid == CALG_RSA_KEYX) spec = AT_KEYEXCHANGE;
  if (Algid == CALG_RSA_SIGN) spec = AT_SIGNATURE;
  const bool pair = spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE;
  // Pairs come in steps of 512 bits from 512 to 4096, so 1536 passes and 1000 does not.
  if (pair && (size % 512 != 0 || size < 512 || size > 4096)) return set_func_err_ret(kFunc, NTE_BAD_LEN);
  DWORD flags = dwFlags;
  if (!clean_gen_key_flags(kFunc, &flags, CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_ARCHIVABLE)) return FALSE;
  // A user-protected key involves asking the user, which a silent or verify-only context rules
  // out.
  if ((flags & CRYPT_USER_PROTECTED) != 0 && (ctx->bSilent || ctx->bVerifyContext))
    return set_func_err_ret(kFunc, NTE_SILENT_CONTEXT);
  const DWORD key_type = algid_2_keytype(pair ? spec : Algid, size);
  // For a pair the algorithm is already known to be RSA, so a missing key type can only be blamed
  // on the size.
  if (key_type == 0) return set_func_err_ret(kFunc, pair ? NTE_BAD_LEN : NTE_BAD_ALGID);
  CHsm* hsm = ctx->pHsm;
  HKEYCTX key = nullptr;
  CConfigBag& config = CConfigBag::GetInstance(ctx->eLocation);

  if (pair) {
    char existing[kContainerKeyIdLen];
    // A container holds one key per spec. An occupied slot is refused here, because
    // update_container below would otherwise replace the name of the existing pair.
    if (container_key_id(ctx, spec, existing, sizeof(existing))) {
      CSP_LOG(CLogFile::LDEBUG, "[%s] key %s --> %s already present.", kFunc, ctx->szContainer, existing);
      return set_func_err_ret(kFunc, NTE_EXISTS);
    }
    if (!container_takes_key_ids(kFunc, ctx)) return set_func_err_ret(kFunc, NTE_BAD_KEYSET_PARAM);
    char name[kContainerKeyIdLen];
    // Starts as the collision code so that the loop runs at least once. It stops at the first
    // success or at any other error; after four collisions the code is still set and is returned
    // as the failure.
    int rv = D_ERR_OBJ_ALREADY_EXISTS;
    for (int attempt = 0; attempt < kNameAttempts && rv == D_ERR_OBJ_ALREADY_EXISTS; ++attempt) {
      if (!get_rnd_fqn(ctx, name, sizeof(name))) return set_func_err_ret(kFunc, NTE_FAIL);
      rv = hsm->GenerateRSAKey(name, size, flags_2_exportable(flags), &key);
    }
    if (rv != 0) return dret_2_capi_ret(kFunc, rv);
    CSP_LOG(CLogFile::LDEBUG, "[%s] Created %s key", kFunc, name);
    const auto slot = spec == AT_SIGNATURE ? CConfigBag::ksig : CConfigBag::kexc;
    // The configuration entry is the only link from the container to the new key. If it cannot be
    // written, the pair is removed from the HSM again, since CPGetUserKey could not find it. The
    // caller gets NTE_FAIL whether or not the removal works.
    if (!config.update_container(ctx->szContainer, ctx->bIsVSProvider, name, slot)) {
      CSP_LOG(CLogFile::LERROR, "[%s] Write key id failed!", kFunc);
      int ignored = 0;
      if (hsm->DestroyKey(key, REMOVE_FROM_HSM, &ignored))
        CSP_LOG(CLogFile::LDEBUG, "[%s] %s key was removed from hsm", kFunc, name);
      else
        CSP_LOG(CLogFile::LERROR, "[%s] Unable to delete %s key from hsm", kFunc, name);
      return set_func_err_ret(kFunc, NTE_FAIL);
    }
    CSP_LOG(CLogFile::LDEBUG, "[%s] KeyId %s saved on %s", kFunc, name, ctx->szContainer);
  } else {
    const bool spb = config.GetSPBMode() != 0;
    // SPB mode forces an exportable key even when the caller did not ask for one, because
    // setup_spb_key has to read the key bytes to set the IV.
    const int rv = hsm->GenerateSymKey(nullptr, key_type, flags_2_exportable(flags) || spb, &key);
    if (rv != 0) return dret_2_capi_ret(kFunc, rv);
    if (spb && Algid == CALG_3DES && setup_spb_key(kFunc, hsm, key, true) != 0) {
      *phKey = reinterpret_cast<HCRYPTKEY>(key);
      return set_func_err_ret(kFunc, NTE_FAIL);
    }
  }
  CSP_LOG(CLogFile::LDEBUG, "[%s] returned hKey = 0x%08lX", kFunc, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(key)));
  *phKey = reinterpret_cast<HCRYPTKEY>(key);
  SetErrorFunc(kFunc, "Return: TRUE. ", 0);
  return TRUE;
}

// Derives a session key from a hash. The derivation is tried a second time only if the hash was in
// the wrong state and fixed_hash could complete it; otherwise the first error code goes back to
// the caller.
BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
  static const char* kFunc = "CPDeriveKey";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_key_ptr(kFunc, "phKey", phKey) ||
      !is_valid_hash_ptr(kFunc, "hBaseData", hBaseData))
    return FALSE;
  *phKey = 0;
  CSP_LOG(CLogFile::LDEBUG, "[%s] Algid:%u", kFunc, Algid);
  const DWORD size = flags_2_keysize(dwFlags, 1);
  DWORD flags = dwFlags;
  if (!clean_deriv_key_flags(kFunc, &flags, CRYPT_EXPORTABLE)) return FALSE;
  const DWORD key_type = algid_2_keytype(Algid, size);
  if (key_type == 0) return set_func_err_ret(kFunc, NTE_BAD_ALGID);
  CHsm* hsm = ctx_of(hProv)->pHsm;
  HKEYCTX key = nullptr;
  int rv = hsm->DeriveKey(hash_of(hBaseData), key_type, flags & CRYPT_EXPORTABLE, &key);
  // A hash never fed is completed once with zero bytes.
  if (rv == D_INVALID_HASH_STATE && fixed_hash(hProv, hBaseData))
    rv = hsm->DeriveKey(hash_of(hBaseData), key_type, flags & CRYPT_EXPORTABLE, &key);
  CSP_LOG(CLogFile::LDEBUG, "[%s] new key ptr:0x%016lX", kFunc, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(key)));
  // On failure *phKey keeps the 0 stored at the start, so the caller cannot mistake it for a
  // handle.
  if (rv == 0) *phKey = reinterpret_cast<HCRYPTKEY>(key);
  return dret_2_capi_ret(kFunc, rv);
}

// Opens a container key in two steps: the configuration gives the name stored for the key spec,
// then the HSM opens the key of that name. The handle belongs to the caller, who ends it with
// CPDestroyKey as CPSignHash does.
BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  static const char* kFunc = "CPGetUserKey";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, 0) || !is_valid_key_ptr(kFunc, "phUserKey", phUserKey)) return FALSE;
  CSP_LOG(CLogFile::LDEBUG, "[%s] KeySpec:%u", kFunc, dwKeySpec);
  *phUserKey = 0;
  CSP_CONTEXT_* ctx = ctx_of(hProv);
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return set_func_err_ret(kFunc, NTE_BAD_KEY);
  // A verify-only context works without the container's private keys, so it is turned away before
  // the lookup.
  if (ctx->bVerifyContext) return set_func_err_ret(kFunc, NTE_PERM);
  char key_id[kContainerKeyIdLen];
  if (!container_key_id(ctx, dwKeySpec, key_id, sizeof(key_id))) {
    CSP_LOG(CLogFile::LDEBUG, "[%s] KeyId not found.", kFunc);
    // No name is stored for this spec. A name that is stored but cannot be opened gives the
    // translated HSM error below instead, so the two cases can be told apart.
    return set_func_err_ret(kFunc, NTE_NO_KEY);
  }
  CSP_LOG(CLogFile::LDEBUG, "[%s] KeyId: %s", kFunc, key_id);
  HKEYCTX key = nullptr;
  const int rv = ctx->pHsm->GetUserKey(key_id, &key);
  if (rv != 0) {
    CSP_LOG(CLogFile::LERROR, "[%s] Key %s not found!", kFunc, key_id);
    return set_func_err_ret(kFunc, derr_2_capi_err(rv));
  }
  *phUserKey = reinterpret_cast<HCRYPTKEY>(key);
  CSP_LOG(CLogFile::LDEBUG, "[%s] Return:%s  hKey:%016lX", kFunc, key != nullptr ? "TRUE" : "FALSE",
          static_cast<unsigned long>(*phUserKey));
  return key != nullptr ? TRUE : FALSE;
}

BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  static const char* kFunc = "CPDestroyKey";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, 0) || !is_valid_key_ptr(kFunc, "hKey", hKey)) return FALSE;
  // CPSignHash calls this on the container's own key after every signature, so closing a handle
  // must leave the stored pair in the HSM. Removal takes REMOVE_FROM_HSM, as in the rollback of
  // CPGenKey.
  if (!destroy_key(kFunc, ctx_of(hProv)->pHsm, 0, nullptr, key_of(hKey))) return set_func_err_ret(kFunc, NTE_FAIL);
  SetErrorFunc(kFunc, "Return: TRUE. ", 0);
  return TRUE;
}

// Cases that concern the HSM fill param, value and len and share the one SetKeyParam call at the
// end. The others return from inside the switch.
BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  static const char* kFunc = "CPSetKeyParam";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_key_ptr(kFunc, "hKey", hKey) ||
      !is_valid_data_ptr(kFunc, "pbData", pbData))
    return FALSE;
  DWORD flags = dwFlags;
  if (!clean_gen_key_flags(kFunc, &flags, 0)) return FALSE;
  CSP_LOG(CLogFile::LDEBUG, "[%s] dwParam:%u", kFunc, dwParam);
  CHsm* hsm = ctx_of(hProv)->pHsm;
  const ALG_ID alg = hsm->GetCSPKeyType(key_of(hKey));
  // Must hold the longest value sent on, which is the IV, so get_algid_IV_len may not give more
  // than 16 for any key.
  BYTE value[16];
  DWORD param = 0, len = 0;
  switch (dwParam) {
    case KP_IV:
      CSP_LOG(CLogFile::LDEBUG, "[%s] Param: DKP_IV", kFunc);
      param = DKP_IV;
      len = get_algid_IV_len(alg);
      // The call carries no length, so the key's algorithm decides how much is read; pbData must
      // hold at least that many bytes.
      std::memcpy(value, pbData, len);
      break;
    case KP_SALT:
    case KP_SALT_EX:
      CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_SALT", kFunc);
      // A salt is accepted and dropped, and CPGetKeyParam reports it as empty.
      SetErrorFunc(kFunc, "Return: TRUE. ", 0);
      return TRUE;
    case KP_PADDING:
    case KP_MODE: {
      DWORD capi = 0, lib = 0;
      // Copied instead of read through a DWORD pointer, since pbData need not be aligned.
      std::memcpy(&capi, pbData, sizeof(capi));
      const bool padding = dwParam == KP_PADDING;
      CSP_LOG(CLogFile::LDEBUG, padding ? "[%s] Param: KP_PADDING" : "[%s] Param: DKP_MODE", kFunc);
      if (!(padding ? capi_pad_2_dpad(capi, &lib) : capi_mode_2_dmode(capi, &lib))) {
        CSP_LOG(CLogFile::LDEBUG, padding ? "[%s] Invalid padding" : "[%s] Invalid operation mode (only implemented CBC and ECB)",
                kFunc);
        // A value with no library counterpart is refused before the HSM sees it, so the key keeps
        // its current setting.
        return set_func_err_ret(kFunc, NTE_BAD_TYPE);
      }
      param = padding ? DKP_PADDING : DKP_MODE;
      len = sizeof(lib);
      std::memcpy(value, &lib, sizeof(lib));
      break;
    }
    // These two are stored on this side and not sent to the HSM; CPGetKeyParam reads them back
    // from the same variables.
    case KP_MODE_BITS:
    case KP_EFFECTIVE_KEYLEN: {
      DWORD v = 0;
      std::memcpy(&v, pbData, sizeof(v));
      if (dwParam == KP_MODE_BITS) {
        CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_MODE_BITS %u", kFunc, v);
        g_kp_mode_bits = v;
      } else {
        CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_EFFECTIVE_KEYLEN %u", kFunc, v);
        g_kp_effective_keylen = v;
      }
      SetErrorFunc(kFunc, "Return: TRUE. ", 0);
      return TRUE;
    }
    default: return set_func_err_ret(kFunc, NTE_BAD_TYPE);
  }
  if (hsm->SetKeyParam(key_of(hKey), param, value, len, 0) != 0) return set_func_err_ret(kFunc, NTE_FAIL);
  SetErrorFunc(kFunc, "Return: TRUE. ", 0);
  return TRUE;
}

// Most answers are read from the HSM into a local DWORD, translated to the CryptoAPI value and
// then handed over by answer_dword. The shared return at the end turns rv into the caller's
// result.
BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  static const char* kFunc = "CPGetKeyParam";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_key_ptr(kFunc, "hKey", hKey) ||
      !is_valid_data_ptr(kFunc, "pcbDataLen", pcbDataLen))
    return FALSE;
  DWORD flags = dwFlags;
  if (!clean_gen_key_flags(kFunc, &flags, 0)) return FALSE;
  CSP_LOG(CLogFile::LDEBUG, "[%s] dwParam:%u pbData:0x%016lX, *pcbData: %u", kFunc, dwParam,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pbData)), *pcbDataLen);
  CHsm* hsm = ctx_of(hProv)->pHsm;
  HKEYCTX key = key_of(hKey);
  // Answers of one DWORD: a short buffer is told the length it needs.
  auto answer_dword = [&](DWORD v) -> int {
    // Taken before the next line overwrites it. A null pbData then succeeds as a length query,
    // while a 2-byte buffer gets D_MORE_DATA and a length of 4.
    const DWORD have = *pcbDataLen;
    *pcbDataLen = sizeof(DWORD);
    if (pbData == nullptr) return 0;
    if (have < sizeof(DWORD)) return D_MORE_DATA;
    std::memcpy(pbData, &v, sizeof(v));
    return 0;
  };
  auto read_dword = [&](DWORD lib_param, DWORD* out) -> int {
    DWORD len = sizeof(*out);
    return hsm->GetKeyParam(key, lib_param, reinterpret_cast<BYTE*>(out), &len);
  };
  int rv = 0;
  switch (dwParam) {
    case KP_IV:
      CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_IV", kFunc);
      // The IV has no fixed length here, so the caller's buffer and length go straight to the HSM,
      // which also answers length queries.
      rv = hsm->GetKeyParam(key, DKP_IV, pbData, pcbDataLen);
      break;
    case KP_SALT:
    case KP_SALT_EX:
      CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_SALT", kFunc);
      *pcbDataLen = 0;
      break;
    case KP_PADDING:
    case KP_MODE: {
      const bool padding = dwParam == KP_PADDING;
      CSP_LOG(CLogFile::LDEBUG, padding ? "[%s] Param: KP_PADDING" : "[%s] Param: KP_MODE", kFunc);
      DWORD lib = 0, capi = 0;
      rv = read_dword(padding ? DKP_PADDING : DKP_MODE, &lib);
      if (rv != 0) break;
      if (padding) {
        // An unknown padding is reported as 0 and an unknown mode as the library's own number;
        // neither makes the call fail.
        if (!dpad_2_capi_pad(lib, &capi)) {
          capi = 0;
          CSP_LOG(CLogFile::LDEBUG, "[%s] Unknown padding returned!", kFunc);
        }
      } else if (!dmode_2_capi_mode(lib, &capi)) {
        capi = lib;
        CSP_LOG(CLogFile::LDEBUG, "[%s] Invalid operation mode returned!(Different of CBC and ECB)", kFunc);
      }
      rv = answer_dword(capi);
      break;
    }
    case KP_MODE_BITS:
      CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_MODE_BITS", kFunc);
      rv = answer_dword(g_kp_mode_bits);
      break;
    case KP_EFFECTIVE_KEYLEN:
      CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_EFFECTIVE_KEYLEN", kFunc);
      rv = answer_dword(g_kp_effective_keylen);
      break;
    case KP_PERMISSIONS: {
      CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_PERMISSIONS", kFunc);
      DWORD locked = 0;
      rv = read_dword(DKP_READ_LOCK, &locked);
      if (rv != 0) break;
      // The two answers differ only in bit 0x100, which a read-locked key lacks.
      const DWORD perms = locked != 0 ? 0x3F : 0x13F;
      CSP_LOG(CLogFile::LDEBUG, "[%s] Permisssions: 0x%016x", kFunc, perms);
      rv = answer_dword(perms);
      break;
    }
    case KP_ALGID:
    case KP_BLOCKLEN: {
      DWORD type = 0;
      rv = read_dword(DKP_ALGID, &type);
      if (rv != 0) break;
      if (dwParam == KP_ALGID) {
        CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_ALGID", kFunc);
        ALG_ID alg = keytype_2_algid(type & 0x7FFFFFFFu, AT_KEYEXCHANGE);
        if (alg == 0) CSP_LOG(CLogFile::LDEBUG, "[%s] Invalid algorithm returned!", kFunc);
        rv = answer_dword(alg);
      } else {
        CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_BLOCKLEN", kFunc);
        const int32_t block = keytype_2_blocklen(type);
        DWORD bits = 0;
        // A negative length means the key type is unknown and is answered as 0 bits. Otherwise
        // bytes become bits: 16 gives 128.
        if (block < 0)
          CSP_LOG(CLogFile::LDEBUG, "[%s] Unknown block len returned!", kFunc);
        else
          bits = static_cast<DWORD>(block) * 8;
        CSP_LOG(CLogFile::LDEBUG, "[%s] Block len: %d", kFunc, static_cast<int>(bits));
        rv = answer_dword(bits);
      }
      break;
    }
    case KP_KEYLEN: {
      CSP_LOG(CLogFile::LDEBUG, "[%s] Param: KP_KEYLEN", kFunc);
      DWORD bytes = 0;
      rv = read_dword(DKP_KEYLEN, &bytes);
      // The library counts bytes and CryptoAPI bits, so 32 becomes 256.
      if (rv == 0) rv = answer_dword(bytes * 8);
      break;
    }
    default: return set_func_err_ret(kFunc, NTE_BAD_TYPE);
  }
  return dret_2_capi_ret(kFunc, rv);
}

BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
  static const char* kFunc = "CPDuplicateKey";
  ContextCall call(hProv);
  (void)pdwReserved;
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_key_ptr(kFunc, "hKey", hKey) ||
      !is_valid_key_ptr(kFunc, "phKey", phKey))
    return FALSE;
  DWORD flags = dwFlags;
  if (!clean_gen_key_flags(kFunc, &flags, 0)) return FALSE;
  // A failed copy is a null context, so *phKey becomes 0 and the check below reports NTE_FAIL.
  HKEYCTX copy = ctx_of(hProv)->pHsm->DuplicateKey(key_of(hKey));
  CSP_LOG(CLogFile::LDEBUG, "[%s] new key ctx:0x%016lX", kFunc, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(copy)));
  *phKey = reinterpret_cast<HCRYPTKEY>(copy);
  if (copy == nullptr) return set_func_err_ret(kFunc, NTE_FAIL);
  SetErrorFunc(kFunc, "Return: TRUE. ", 0);
  return TRUE;
}

}  // extern "C"
