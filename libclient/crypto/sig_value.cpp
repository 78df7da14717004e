// SPDX-License-Identifier: Apache-2.0
#include "crypto/sig_value.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/lib_log.h"
#include "core/session_context.h"
#include "crypto/ecc_sig.h"
#include "keys/public_key.h"
#include "transport/wire.h"
#include "vq_alg_helper.h"
#include "vq_memory.h"
#include "vq_ossl_helper.h"

namespace {

// Guards the number a handle keeps (tag_KEY_CTX::SigLimit).
std::mutex g_limit_lock;

std::vector<BYTE> BnBytes(const BIGNUM* bn) {
  std::vector<BYTE> out(static_cast<size_t>(BN_num_bytes(bn)));
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

std::vector<BYTE> OrderOfCurve(int nid) {
  std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  if (!group) return {};
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  return order != nullptr ? BnBytes(order) : std::vector<BYTE>{};
}

// Each curve OpenSSL knows, by the algorithm id the HSM gives it.
const std::map<DWORD, std::vector<BYTE>>& CurveOrders() {
  static const std::map<DWORD, std::vector<BYTE>> orders = [] {
    std::map<DWORD, std::vector<BYTE>> m;
    const size_t count = EC_get_builtin_curves(nullptr, 0);
    std::vector<EC_builtin_curve> curves(count);
    EC_get_builtin_curves(curves.data(), count);
    for (const EC_builtin_curve& c : curves) {
      const int alg = ECCNid2AlgId(c.nid);
      if (alg != 0) m.emplace(static_cast<DWORD>(alg), OrderOfCurve(c.nid));
    }
    return m;
  }();
  return orders;
}

// Big-endian magnitudes compared as numbers (leading zero bytes ignored).
int CompareMagnitude(const BYTE* a, size_t a_len, const BYTE* b, size_t b_len) {
  while (a_len > 0 && *a == 0) ++a, --a_len;
  while (b_len > 0 && *b == 0) ++b, --b_len;
  if (a_len != b_len) return a_len < b_len ? -1 : 1;
  const int c = a_len == 0 ? 0 : std::memcmp(a, b, a_len);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool IsZero(const BYTE* p, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (p[i] != 0) return false;
  return true;
}

// 1 <= v < order.
bool InOrderRange(const BYTE* v, size_t len, const std::vector<BYTE>& order) {
  return !IsZero(v, len) && CompareMagnitude(v, len, order.data(), order.size()) < 0;
}

int OutOfRange(HSESSIONCTX session, const char* what, size_t sig_len, const SigBound& bound) {
  VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Signature value out of the key's range.",
               "%s sig_len=%zu expected=%s bound_bits=%d", what, sig_len,
               bound.kind == SigBound::kRsa ? "value_below_modulus" : "r_and_s_in_1_to_order_minus_1",
               static_cast<int>(bound.number.size() * 8));
  return D_INVALID_RESPONSE;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

SigBound RsaBound(const EVP_PKEY* pkey) {
  BIGNUM* n = nullptr;
  SigBound b;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 && n != nullptr && !BN_is_zero(n)) {
    b.kind = SigBound::kRsa;
    b.number = BnBytes(n);
  }
  BN_free(n);
  return b;
}

}  // namespace

std::vector<BYTE> EcdsaOrderOfAlg(DWORD key_alg) {
  const auto& orders = CurveOrders();
  const auto it = orders.find(key_alg & ~static_cast<DWORD>(ALG_PUB_KEY_FLAG));
  return it != orders.end() ? it->second : std::vector<BYTE>{};
}

SigBound SigBoundOfPublicKey(const BYTE* der, size_t der_len) {
  if (der == nullptr || der_len == 0 || der_len > static_cast<size_t>(LONG_MAX)) return {};
  // PKCS#1 RSAPublicKey first (what the HSM exports for an RSA key), else a
  // SubjectPublicKeyInfo; either must be the whole of the bytes.
  const unsigned char* p = der;
  PkeyPtr rsa(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der_len)), EVP_PKEY_free);
  if (rsa && p == der + der_len) return RsaBound(rsa.get());
  p = der;
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der_len)), EVP_PKEY_free);
  if (!pkey || p != der + der_len) return {};
  if (EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_RSA) return RsaBound(pkey.get());
  if (EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_DSA) {
    BIGNUM* q = nullptr;
    SigBound b;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_FFC_Q, &q) == 1 && q != nullptr && !BN_is_zero(q)) {
      b.kind = SigBound::kOrder;
      b.number = BnBytes(q);
    }
    BN_free(q);
    return b;
  }
  if (EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_EC) {
    char curve[80] = {};
    size_t curve_len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof(curve), &curve_len) !=
        1)
      return {};
    SigBound b;
    b.number = OrderOfCurve(OBJ_sn2nid(curve));
    if (!b.number.empty()) b.kind = SigBound::kOrder;
    return b;
  }
  return {};
}

int SigBoundOfKey(tag_KEY_CTX* key, SigBound* bound) {
  *bound = {};
  const DWORD alg = key->dwKeyAlgId;
  if (IsECCPrivKey(alg)) {
    bound->number = EcdsaOrderOfAlg(alg);
    if (bound->number.empty()) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_KEY, "No curve order for the key.", "key_alg=%u", alg);
      return D_INVALID_KEY;
    }
    bound->kind = SigBound::kOrder;
    return D_SUCCESS;
  }
  const bool rsa = IsRSAPrivKey(alg) != 0;
  if (!rsa && !IsDSAPrivKey(alg)) return D_SUCCESS;
  // The remote key service signs but exports no public key: its RSA
  // signatures are checked for their size only.
  if (IsHttpEngine(AsSession(key->hSession))) return D_SUCCESS;
  const SigBound::Kind kind = rsa ? SigBound::kRsa : SigBound::kOrder;
  {
    std::lock_guard<std::mutex> lock(g_limit_lock);
    if (key->SigLimit.pbData != nullptr) {
      bound->kind = kind;
      bound->number.assign(key->SigLimit.pbData, key->SigLimit.pbData + key->SigLimit.dwLength);
      return D_SUCCESS;
    }
  }
  BYTE pub[kPubKeyWorkLen];
  DWORD pub_len = sizeof(pub);
  int rv = ExportPlainTextKey(key, pub, &pub_len, FALSE, 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, rv, "Can't read the public key the signature is checked with.", nullptr);
    return rv;
  }
  SigBound read = SigBoundOfPublicKey(pub, pub_len);
  // An RSA modulus has the key's size exactly.
  if (read.kind != kind || (rsa && read.number.size() != key->dwKeySize)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_RESPONSE, "The HSM's public key is not one of the key's kind.",
                 "key_alg=%u pub_key_len=%u number_len=%zu key_size=%u", alg, pub_len, read.number.size(),
                 key->dwKeySize);
    return D_INVALID_RESPONSE;
  }
  std::lock_guard<std::mutex> lock(g_limit_lock);
  if (key->SigLimit.pbData == nullptr) {
    auto* copy = static_cast<BYTE*>(Malloc(static_cast<DWORD>(read.number.size())));
    // Without memory the number is read again next time.
    if (copy != nullptr) {
      memcpy(copy, read.number.data(), read.number.size());
      key->SigLimit.pbData = copy;
      key->SigLimit.dwLength = static_cast<DWORD>(read.number.size());
    }
  }
  *bound = std::move(read);
  return D_SUCCESS;
}

namespace {

// Which part of the signature lies outside the bound (nullptr: none).
const char* OutOfRangePart(const SigBound& bound, const BYTE* sig, size_t sig_len, bool raw_rs) {
  if (bound.kind == SigBound::kNone) return nullptr;
  if (sig == nullptr || sig_len == 0) return "empty";
  if (bound.kind == SigBound::kRsa) {
    // A signature no longer than the modulus and a number below it.
    if (sig_len > bound.number.size() || CompareMagnitude(sig, sig_len, bound.number.data(), bound.number.size()) >= 0)
      return "rsa";
    return nullptr;
  }
  const BYTE* r = nullptr;
  const BYTE* s = nullptr;
  size_t r_len = 0, s_len = 0;
  if (raw_rs) {
    if (sig_len % 2 != 0) return "rs_odd_length";
    r = sig;
    s = sig + sig_len / 2;
    r_len = s_len = sig_len / 2;
  } else if (!ReadEcdsaDerValues(sig, sig_len, &r, &r_len, &s, &s_len)) {
    return "not_whole_der";
  }
  if (!InOrderRange(r, r_len, bound.number)) return "r";
  if (!InOrderRange(s, s_len, bound.number)) return "s";
  return nullptr;
}

}  // namespace

int CheckSignatureValue(HSESSIONCTX session, const SigBound& bound, const BYTE* sig, size_t sig_len, bool raw_rs) {
  const char* what = OutOfRangePart(bound, sig, sig_len, raw_rs);
  return what == nullptr ? D_SUCCESS : OutOfRange(session, what, sig_len, bound);
}

int CheckSignatureOfKey(tag_KEY_CTX* key, SigBound* bound, const BYTE* sig, size_t sig_len, bool raw_rs) {
  const char* what = OutOfRangePart(*bound, sig, sig_len, raw_rs);
  if (what == nullptr) return D_SUCCESS;
  // The number kept on the handle was read from the key the name held
  // then; another program may have put a new key under the name since,
  // whose right signatures lie above the old number. Read it once more
  // before refusing (a curve's order comes from the handle alone).
  if (bound->kind != SigBound::kNone && !IsECCPrivKey(key->dwKeyAlgId)) {
    {
      std::lock_guard<std::mutex> lock(g_limit_lock);
      Free(key->SigLimit.pbData);
      key->SigLimit.pbData = nullptr;
      key->SigLimit.dwLength = 0;
    }
    SigBound fresh;
    if (SigBoundOfKey(key, &fresh) == D_SUCCESS && fresh.kind == bound->kind && fresh.number != bound->number) {
      *bound = std::move(fresh);
      what = OutOfRangePart(*bound, sig, sig_len, raw_rs);
      if (what == nullptr) return D_SUCCESS;
    }
  }
  return OutOfRange(key->hSession, what, sig_len, *bound);
}

int CheckPaddedRsaValue(HSESSIONCTX session, const BYTE* sig, size_t sig_len) {
  if (sig != nullptr && !IsZero(sig, sig_len)) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Signature value out of the key's range.",
               "rsa_zero sig_len=%zu expected=value_of_a_padded_block_not_zero", sig_len);
  return D_INVALID_RESPONSE;
}

int CheckKeySignature(tag_KEY_CTX* key, const BYTE* sig, size_t sig_len, bool raw_rs) {
  SigBound bound;
  VQ_RETURN_IF_ERROR(SigBoundOfKey(key, &bound));
  return CheckSignatureOfKey(key, &bound, sig, sig_len, raw_rs);
}
