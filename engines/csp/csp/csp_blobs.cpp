// SPDX-License-Identifier: Apache-2.0
// Key blobs: the CryptoAPI forms (little-endian) to and from the library's
// (PKCS#1 DER, raw or wrapped key bytes, big-endian).
#include <cstring>
#include <vector>

#include "common/capi_map.h"
#include "csp/csp_api.h"
#include "csp/csp_common.h"
#include "csp/csp_key_blob.h"
#include "common/csp_der.h"
#include "common/log_file.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

// Converts keys between CryptoAPI blobs and the forms the HSM layer takes. Export works out the
// blob's size, answers size queries, fetches the key from the CHsm in two calls, then writes
// header and numbers into the caller's buffer. Import runs the other way: the blob is parsed
// first, its body copied, byte order turned, and the result handed to CHsm::ImportKey. A private
// key import also changes lasting state, since the new key is stored under a generated name that
// must then be recorded in the container. Both directions hold the context's lock throughout.
int setup_spb_key(const char* func, CHsm* hsm, HKEYCTX key, bool after_gen);

namespace {

// Blob offsets follow from these: 8 bytes of PUBLICKEYSTRUC, then 12 of RSAPUBKEY, so the RSA
// numbers begin at byte 20.
constexpr DWORD kHdrLen = sizeof(PUBLICKEYSTRUC);
constexpr DWORD kRsaHdrLen = kHdrLen + sizeof(RSAPUBKEY);
constexpr DWORD kLibExportable = 1;

// A buffer that is wiped when it goes: it may hold key material.
struct SecretBuf {
  std::vector<BYTE> b;
  explicit SecretBuf(size_t n) : b(n) {}
  ~SecretBuf() {
    if (!b.empty()) vq::SecureZero(b.data(), b.size());
  }
};

// Writes byte by byte, so neither the alignment of p nor the host's byte order matters. For
// example 65537 becomes 01 00 01 00.
void put_le32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

// A null key means an unwrapped private blob and is accepted. RC2 and RC4 need their own test
// because they carry the same class bits as the block ciphers let through below.
bool is_valid_private_blob_kek(CHsm* hsm, HKEYCTX kek) {
  if (kek == nullptr) return true;
  const ALG_ID alg = hsm->GetCSPKeyType(kek);
  if (alg == 0 || alg == CALG_RC2 || alg == CALG_RC4) return false;
  // The top three bits of an ALG_ID hold its class: CALG_AES_256 (0x6610) gives 0x6000 and passes,
  // CALG_RSA_KEYX (0xA400) gives 0xA000 and is refused.
  return (alg & 0xE000) == 0x6000;  // a block cipher's algorithm class
}

// The CryptoAPI blob type's library type and header length.
bool get_blob_info(const char* func, CHsm* hsm, DWORD type, HCRYPTKEY pub, DWORD* lib_type, DWORD* hdr) {
  switch (type) {
    case SIMPLEBLOB:
      // A session key leaves in this form only under an RSA key, so the wrapping key is required
      // here, while a public key blob below must come without one.
      if (pub == 0) return set_func_err_ret(func, NTE_BAD_PUBLIC_KEY);
      *lib_type = SIMPLE_BLOB_PKCS1;
      *hdr = kHdrLen + sizeof(ALG_ID);
      return true;
    case PUBLICKEYBLOB:
      if (pub != 0) return set_func_err_ret(func, ERROR_INVALID_PARAMETER);
      *lib_type = PUBLICKEY_BLOB;
      *hdr = kRsaHdrLen;
      return true;
    case PRIVATEKEYBLOB:
      if (!is_valid_private_blob_kek(hsm, key_of(pub))) return set_func_err_ret(func, NTE_BAD_KEY);
      *lib_type = PRIVATEKEY_BLOB;
      *hdr = kRsaHdrLen;
      return true;
    case PLAINTEXTKEYBLOB:
      *lib_type = PLAINTEXTKEY_BLOB;
      *hdr = kHdrLen + sizeof(DWORD);
      return true;
    default:
      SetErrorFunc(func, "Return: FALSE. Invalid blob type.", NTE_BAD_TYPE);
      return false;
  }
}

// Big-endian number right-aligned into a slot, then turned little-endian.
bool put_le_number(BYTE* slot, size_t slot_len, const DerSpan& be) {
  const BYTE* p = be.p;
  size_t n = be.len;
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  if (n > slot_len) return false;
  std::memset(slot, 0, slot_len);
  std::memcpy(slot + slot_len - n, p, n);
  reverse_mem(slot, slot_len);
  return true;
}

// The blob header has just one DWORD for the exponent, so more than four significant bytes is a
// failure. 01 00 01 gives 65537; an empty or all-zero number gives 0.
bool exponent_dword(const DerSpan& e, DWORD* out) {
  const BYTE* p = e.p;
  size_t n = e.len;
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  if (n > 4) return false;
  DWORD v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  *out = v;
  return true;
}

}  // namespace

extern "C" {

BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                 DWORD* pcbDataLen) {
  static const char* kFunc = "CPExportKey";
  // Taken before the checks, which is fine for a null handle as ContextCall then locks nothing. It
  // is released on each return path by its destructor.
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_key_ptr(kFunc, "hKey", hKey) ||
      !is_valid_data_ptr(kFunc, "pcbDataLen", pcbDataLen))
    return FALSE;
  DWORD flags = dwFlags;
  if (!clean_exp_key_flags(kFunc, &flags, CRYPT_DESTROYKEY)) return FALSE;
  CSP_LOG(CLogFile::LDEBUG, "[%s] Wrapping Key:0x%016lX  Blob Type:%u pbData:0x%016lX *cbData:%u", kFunc,
          static_cast<unsigned long>(hPubKey), dwBlobType, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pbData)),
          *pcbDataLen);
  CHsm* hsm = ctx_of(hProv)->pHsm;
  DWORD lib_type = 0, hdr = 0;
  if (!get_blob_info(kFunc, hsm, dwBlobType, hPubKey, &lib_type, &hdr)) return FALSE;

  DWORD key_bytes = 0, len = sizeof(key_bytes);
  // A wrapped session key is as long as the modulus of the RSA key that wraps it, not as the
  // session key itself, so for SIMPLEBLOB the length is asked of hPubKey.
  int rv = hsm->GetKeyParam(key_of(dwBlobType == SIMPLEBLOB ? hPubKey : hKey), DKP_KEYLEN,
                            reinterpret_cast<BYTE*>(&key_bytes), &len);
  if (rv != 0) return dret_2_capi_ret(kFunc, rv);
  // For a 2048-bit RSA key key_bytes is 256: a public blob needs 20 + 256 = 276 bytes. The private
  // form holds seven numbers instead of one and has its own formula.
  const DWORD needed = dwBlobType == PRIVATEKEYBLOB ? capi_private_blob_len(key_bytes) : hdr + key_bytes;
  const DWORD have = *pcbDataLen;
  *pcbDataLen = needed;
  // The size is stored before this test, so both outcomes report it. A null buffer is a size query
  // and succeeds; a short one fails, and nothing is written to it.
  if (pbData == nullptr || have < needed) {
    CSP_LOG(CLogFile::LDEBUG, "[%s] More data needed. Should be: %u", kFunc, needed);
    SetErrorFunc(kFunc, "Return: TRUE || FALSE. ", ERROR_MORE_DATA);
    return pbData == nullptr ? TRUE : FALSE;
  }

  DWORD lib_len = 0;
  // First call with no buffer, to learn the library's length; D_MORE_DATA is an expected answer
  // here. That length differs from needed, because DER framing and CryptoAPI framing are not the
  // same size.
  rv = hsm->ExportKey(key_of(hKey), key_of(hPubKey), lib_type, flags, nullptr, &lib_len);
  if (rv != 0 && rv != D_MORE_DATA) return set_func_err_ret(kFunc, NTE_BAD_KEY_STATE);
  SecretBuf lib(lib_len);
  rv = hsm->ExportKey(key_of(hKey), key_of(hPubKey), lib_type, flags, lib.b.data(), &lib_len);
  if (rv != 0) return set_func_err_ret(kFunc, NTE_BAD_KEY_STATE);
  // The second call may report fewer bytes than the first; from here the buffer and lib_len agree.
  lib.b.resize(lib_len);

  DWORD alg = 0;
  len = sizeof(alg);
  // A nested entry point on the same context, which works only because the context's lock is
  // re-entrant.
  if (!CPGetKeyParam(hProv, hKey, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0))
    return set_func_err_ret(kFunc, NTE_FAIL);
  // Clears the whole blob, so the reserved bytes 2 and 3 of the header, which nothing below
  // writes, are zero.
  std::memset(pbData, 0, needed);
  pbData[0] = static_cast<BYTE>(dwBlobType);
  pbData[1] = CUR_BLOB_VERSION;
  put_le32(pbData + 4, alg);

  switch (dwBlobType) {
    case SIMPLEBLOB:
      // The room after the header is all the caller promised, so a longer answer is refused before
      // the copy rather than running past pbData.
      if (lib_len == 0 || lib_len > needed - hdr) return set_func_err_ret(kFunc, NTE_FAIL);
      // A SIMPLEBLOB names two algorithms: the session key's at offset 4 and, here, that of the
      // key wrapping it.
      put_le32(pbData + 8, CALG_RSA_KEYX);
      std::memcpy(pbData + hdr, lib.b.data(), lib_len);
      // The RSA ciphertext is one big number and changes byte order; the plain key bytes of the
      // next case are a string and are copied as they are.
      reverse_mem(pbData + hdr, lib_len);
      *pcbDataLen = hdr + lib_len;
      break;
    case PLAINTEXTKEYBLOB:
      if (lib_len == 0 || lib_len > needed - hdr) return set_func_err_ret(kFunc, NTE_FAIL);
      put_le32(pbData + 8, lib_len);
      std::memcpy(pbData + hdr, lib.b.data(), lib_len);
      *pcbDataLen = hdr + lib_len;
      break;
    case PUBLICKEYBLOB: {
      DerSpan m, e;
      if (!decode_pub_key(lib.b.data(), lib_len, true, &m, &e, nullptr)) {
        CSP_LOG(CLogFile::LDEBUG, "[%s] Invalid public key DER", kFunc);
        return set_func_err_ret(kFunc, NTE_FAIL);
      }
      DWORD exp = 0;
      if (!exponent_dword(e, &exp)) {
        CSP_LOG(CLogFile::LDEBUG, "[%s] Invalid exponent size! Imported size(%u) Max(%u)", kFunc,
                static_cast<unsigned>(e.len), 4u);
        return set_func_err_ret(kFunc, NTE_FAIL);
      }
      put_le32(pbData + 8, RSA1_MAGIC);
      // The header counts bits, so 256 bytes are written as 2048. A reader finds the modulus
      // length from this field.
      put_le32(pbData + 12, key_bytes * 8);
      put_le32(pbData + 16, exp);
      if (!put_le_number(pbData + kRsaHdrLen, key_bytes, m)) return set_func_err_ret(kFunc, NTE_FAIL);
      break;
    }
    case PRIVATEKEYBLOB: {
      size_t pub_len = 0;
      // The library's private blob is two DER structures in a row, the public key first; its size
      // is needed to find where the private one begins.
      if (!get_pub_key_der_size(lib.b.data(), lib_len, &pub_len)) {
        CSP_LOG(CLogFile::LDEBUG, "[%s] Invalid private key DER", kFunc);
        return set_func_err_ret(kFunc, NTE_BAD_KEY_STATE);
      }
      // Indices follow the PKCS#1 private key sequence: 0 version, 1 n, 2 e, 3 d, 4 p, 5 q, 6 dp,
      // 7 dq, 8 qinv. The order table below relies on this.
      DerSpan num[9];
      if (!decode_priv_key(lib.b.data() + pub_len, lib_len - pub_len, num)) {
        CSP_LOG(CLogFile::LDEBUG, "[%s] Failed to decode private key DER", kFunc);
        return set_func_err_ret(kFunc, NTE_BAD_KEY_STATE);
      }
      DWORD exp = 0;
      if (!exponent_dword(num[2], &exp)) return set_func_err_ret(kFunc, NTE_BAD_KEY_STATE);
      put_le32(pbData + 8, RSA2_MAGIC);
      put_le32(pbData + 12, key_bytes * 8);
      put_le32(pbData + 16, exp);
      // Published order: n, p, q, dp, dq, qinv, d.
      const DWORD n = key_bytes, half = key_bytes / 2;
      const int order[7] = {1, 4, 5, 6, 7, 8, 3};
      BYTE* at = pbData + kRsaHdrLen;
      for (int i = 0; i < 7; ++i) {
        // n and d take a full modulus length, the five CRT numbers half of it. With 2048 bits that
        // is 256 + 5 * 128 + 256 = 1152 bytes after the header.
        const DWORD slot = (i == 0 || i == 6) ? n : half;
        if (!put_le_number(at, slot, num[order[i]])) {
          // Earlier rounds may already have put primes into the caller's buffer, so a failure must
          // not leave them there.
          vq::SecureZero(pbData, needed);
          return set_func_err_ret(kFunc, NTE_BAD_KEY_STATE);
        }
        at += slot;
      }
      break;
    }
    default: break;
  }
  CSP_LOG(CLogFile::LDEBUG, "[%s] key len: %u", kFunc, key_bytes);
  SetErrorFunc(kFunc, "Return: TRUE. ", 0);
  return TRUE;
}

BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                 HCRYPTKEY* phKey) {
  static const char* kFunc = "CPImportKey";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_data_ptr(kFunc, "pbData", pbData)) return FALSE;
  if (cbDataLen == 0) return FALSE;
  if (!is_valid_key_ptr(kFunc, "phKey", phKey)) return FALSE;
  DWORD flags = dwFlags;
  if (!clean_imp_key_flags(kFunc, &flags, CRYPT_EXPORTABLE)) return FALSE;
  CSP_LOG(CLogFile::LDEBUG, "[%s] cbData:%u Unwrapping key:0x%016lX", kFunc, cbDataLen, static_cast<unsigned long>(hPubKey));
  // Nothing is taken from a blob before its layout is checked, once, here.
  CapiKeyBlob in;
  // Returns 0 or the error code to report. The slicing further down does no bounds checks of its
  // own and depends on this call having matched body length and bit length.
  const DWORD malformed = parse_capi_key_blob(pbData, cbDataLen, &in);
  if (malformed != 0) return set_func_err_ret(kFunc, malformed);
  CSP_CONTEXT_* ctx = ctx_of(hProv);
  CHsm* hsm = ctx->pHsm;
  const BYTE type = in.type;
  const ALG_ID alg = in.alg;
  DWORD key_type = in.rsa ? algid_2_keytype(alg, in.bitlen) : algid_2_keytype(alg, 1);
  if (key_type == 0) {
    if (in.rsa) return set_func_err_ret(kFunc, NTE_BAD_DATA);
    SetErrorFunc(kFunc, "Return: FALSE. ", NTE_BAD_TYPE);
    return FALSE;
  }
  if (in.rsa && type != PRIVATEKEYBLOB) key_type = keytype_2_pub_dtype(key_type);
  CSP_LOG(CLogFile::LDEBUG, "[%s] Blob type: %u", kFunc, type);
  CConfigBag& config = CConfigBag::GetInstance(ctx->eLocation);
  const bool spb = config.GetSPBMode() != 0;
  // In SPB mode an imported key is made exportable even when the caller did not ask for it.
  const DWORD exportable = ((flags & CRYPT_EXPORTABLE) != 0 || spb) ? kLibExportable : 0;
  // The body, in a copy that is wiped when it goes.
  SecretBuf body(in.body_len);
  std::memcpy(body.b.data(), in.body, in.body_len);
  HKEYCTX key = nullptr;
  int rv = 0;

  switch (type) {
    case SIMPLEBLOB: {
      HCRYPTKEY unwrap = hPubKey;
      if (spb) {
        // SPB exchanges always unwrap with the container's exchange key.
        if (!CPGetUserKey(hProv, AT_KEYEXCHANGE, &unwrap)) return set_func_err_ret(kFunc, NTE_FAIL);
      }
      reverse_mem(body.b.data(), body.b.size());
      rv = hsm->ImportKey(key_of(unwrap), key_type, SIMPLE_BLOB_PKCS1, exportable, body.b.data(), in.body_len, &key,
                          nullptr);
      if (spb) {
        // Runs only on a key that was really imported; its failure takes over rv and so fails the
        // whole call.
        if (rv == 0) rv = setup_spb_key(kFunc, hsm, key, false);
        // Whatever error this leaves on the thread is overwritten by dret_2_capi_ret at the end,
        // which reports rv.
        CPDestroyKey(hProv, unwrap);
      }
      break;
    }
    case PLAINTEXTKEYBLOB:
      rv = hsm->ImportKey(nullptr, key_type, PLAINTEXTKEY_BLOB, exportable, body.b.data(), in.body_len, &key, nullptr);
      break;
    case PUBLICKEYBLOB: {
      if (hPubKey != 0) return set_func_err_ret(kFunc, ERROR_INVALID_PARAMETER);
      reverse_mem(body.b.data(), body.b.size());
      const DerBytes der = encode_pub_key(body.b.data(), body.b.size(), in.pubexp);
      const int lib_alg = GetRSAKeyAlgByLen(static_cast<int>(in.bitlen));
      if (lib_alg <= 0) return set_func_err_ret(kFunc, NTE_BAD_DATA);
      std::vector<BYTE> copy(der);
      rv = hsm->ImportKey(nullptr, static_cast<DWORD>(lib_alg) | 0x80000000u, PUBLICKEY_BLOB, 0, copy.data(),
                          static_cast<DWORD>(copy.size()), &key, nullptr);
      break;
    }
    case PRIVATEKEYBLOB: {
      // Export can take a wrapping key for this type, import cannot.
      if (hPubKey != 0) {
        CSP_LOG(CLogFile::LDEBUG, "[%s] only clear-text key importing supported.", kFunc);
        return set_func_err_ret(kFunc, NTE_BAD_KEY);
      }
      const DWORD spec = alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
      char existing[kContainerKeyIdLen];
      // A container names one key per key spec. An existing one is not replaced, so the caller has
      // to remove it before importing another.
      if (container_key_id(ctx, spec, existing, sizeof(existing))) {
        CSP_LOG(CLogFile::LDEBUG, "[%s] key %s already present.", kFunc, existing);
        return set_func_err_ret(kFunc, NTE_EXISTS);
      }
      // Must come before the import: after it, a refusal would mean a key already made on the HSM.
      if (!container_takes_key_ids(kFunc, ctx)) return set_func_err_ret(kFunc, NTE_BAD_KEYSET_PARAM);
      const DWORD n = in.bitlen / 8;
      const DWORD half = n / 2;
      BYTE* at = body.b.data();
      // Published order n, p, q, dp, dq, qinv, d; DER order n, e, d, p, q, dp, dq, qinv.
      DerSpan pieces[7];
      // Walks the body in place, so pieces point into body and are valid only while it lives. For
      // 1024 bits n starts at 0, p at 128, q at 192, dp at 256, dq at 320, qinv at 384 and d at
      // 448, ending at 576.
      for (int i = 0; i < 7; ++i) {
        const DWORD slot = (i == 0 || i == 6) ? n : half;
        reverse_mem(at, slot);
        pieces[i] = DerSpan{at, slot};
        at += slot;
      }
      const DWORD exp = in.pubexp;
      // The exponent in big-endian form, as the DER encoder's other inputs are: 65537 becomes 00
      // 01 00 01.
      const BYTE e[4] = {static_cast<BYTE>(exp >> 24), static_cast<BYTE>(exp >> 16), static_cast<BYTE>(exp >> 8),
                         static_cast<BYTE>(exp)};
      const DerSpan numbers[8] = {pieces[0], DerSpan{e, 4}, pieces[6], pieces[1],
                                  pieces[2], pieces[3],     pieces[4], pieces[5]};
      DerBytes der = encode_priv_key(numbers);
      char name[kContainerKeyIdLen];
      // Starting from this value lets the loop run at all. It also makes the call fail if no name
      // can be built on the first attempt, since rv then stays nonzero. Only a name clash is
      // retried, at most four times.
      rv = D_ERR_OBJ_ALREADY_EXISTS;
      for (int attempt = 0; attempt < 4 && rv == D_ERR_OBJ_ALREADY_EXISTS; ++attempt) {
        if (!get_rnd_fqn(ctx, name, sizeof(name))) break;
        rv = hsm->ImportKey(nullptr, key_type, PRIVATEKEY_BLOB, exportable, der.data(), static_cast<DWORD>(der.size()),
                            &key, name);
      }
      // Wiped before rv is looked at, so the encoded private key is cleared after a failed import
      // too.
      vq::SecureZero(der.data(), der.size());
      if (rv != 0) break;
      const auto slot = spec == AT_SIGNATURE ? CConfigBag::ksig : CConfigBag::kexc;
      // A key the container does not name would stay in the HSM unseen.
      if (!config.update_container(ctx->szContainer, ctx->bIsVSProvider, name, slot)) {
        CSP_LOG(CLogFile::LERROR, "[%s] Write key id failed!", kFunc);
        int ignored = 0;
        // The outcome is not used: the call fails with NTE_FAIL either way.
        hsm->DestroyKey(key, REMOVE_FROM_HSM, &ignored);
        return set_func_err_ret(kFunc, NTE_FAIL);
      }
      break;
    }
    default: return set_func_err_ret(kFunc, NTE_BAD_TYPE);
  }
  // On failure *phKey keeps the caller's value.
  if (rv == 0) {
    *phKey = reinterpret_cast<HCRYPTKEY>(key);
    CSP_LOG(CLogFile::LDEBUG, "[%s] hKey: %016lX", kFunc, static_cast<unsigned long>(*phKey));
  }
  return dret_2_capi_ret(kFunc, rv);
}

}  // extern "C"
