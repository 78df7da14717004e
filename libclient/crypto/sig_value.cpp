// SPDX-License-Identifier: Apache-2.0
#include "crypto/sig_value.h"

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fork_locks.h"
#include "core/lib_log.h"
#include "core/session_context.h"
#include "crypto/curve_orders.h"
#include "crypto/ecc_sig.h"
#include "keys/public_key.h"
#include "transport/wire.h"
#include "vq_alg_helper.h"

// ---- SigNumber ----------------------------------------------------------------------------

SigNumber::SigNumber(std::vector<BYTE> own) : own_(std::move(own)) {
  size_t skip = 0;
  while (skip < own_.size() && own_[skip] == 0) ++skip;
  own_.erase(own_.begin(), own_.begin() + static_cast<std::ptrdiff_t>(skip));
  data_ = own_.data();
  size_ = own_.size();
}

void SigNumber::Adopt(const SigNumber& other) {
  if (other.data_ == other.own_.data() && !other.own_.empty()) {
    own_ = other.own_;
    data_ = own_.data();
  } else {
    own_.clear();
    data_ = other.data_;
  }
  size_ = other.size_;
}

SigNumber::SigNumber(const SigNumber& other) { Adopt(other); }

SigNumber& SigNumber::operator=(const SigNumber& other) {
  if (this != &other) Adopt(other);
  return *this;
}

// A vector's move keeps its buffer, so a view of its own stays right.
SigNumber::SigNumber(SigNumber&& other) noexcept
    : own_(std::move(other.own_)), data_(other.data_), size_(other.size_) {
  other.own_.clear();
  other.data_ = nullptr;
  other.size_ = 0;
}

SigNumber& SigNumber::operator=(SigNumber&& other) noexcept {
  if (this == &other) return *this;
  own_ = std::move(other.own_);
  data_ = other.data_;
  size_ = other.size_;
  other.own_.clear();
  other.data_ = nullptr;
  other.size_ = 0;
  return *this;
}

SigNumber SigNumber::Lasting(const BYTE* bytes, size_t len) {
  SigNumber n;
  while (len > 0 && *bytes == 0) ++bytes, --len;
  n.data_ = len != 0 ? bytes : nullptr;
  n.size_ = len;
  return n;
}

bool operator==(const SigNumber& a, const SigNumber& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

// What the process keeps of a key's public half: the bound, with a number
// of its own. Entries are never freed, so a handle may point at one for as
// long as it lives.
struct KeptSigBound {
  SigBound bound;
};

namespace {

// ---- public keys read in place ----------------------------------------------------------

// A DER element: tag and contents, read from a bounded cursor.
struct Der {
  const BYTE* p;
  size_t left;

  // The next element's contents if its tag is `tag`; DER lengths only (the
  // long form from 0x80 on, in as few octets as hold it; three at most).
  bool Next(BYTE tag, const BYTE** body, size_t* body_len) {
    if (left < 2 || p[0] != tag) return false;
    size_t len = p[1];
    size_t head = 2;
    if (len >= 0x80) {
      const size_t octets = len & 0x7F;
      if (octets == 0 || octets > 3 || left < 2 + octets || p[2] == 0) return false;
      len = 0;
      for (size_t i = 0; i < octets; ++i) len = len << 8 | p[2 + i];
      if (len < 0x80) return false;
      head += octets;
    }
    if (left - head < len) return false;
    *body = p + head;
    *body_len = len;
    p += head + len;
    left -= head + len;
    return true;
  }
  bool Done() const { return left == 0; }
};

// A positive INTEGER as a magnitude (leading zeros dropped).
bool NextUnsigned(Der& d, const BYTE** v, size_t* len) {
  if (!d.Next(0x02, v, len) || *len == 0 || ((*v)[0] & 0x80) != 0) return false;
  while (*len > 0 && **v == 0) ++*v, --*len;
  return *len != 0;
}

constexpr BYTE kRsaOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr BYTE kEcOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr BYTE kDsaOid[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};

template <size_t N>
bool IsOid(const BYTE* oid, size_t len, const BYTE (&want)[N]) {
  return len == N && std::memcmp(oid, want, N) == 0;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }, whole.
SigBound RsaPublicKeyBound(const BYTE* der, size_t len) {
  Der outer{der, len};
  const BYTE* body = nullptr;
  size_t body_len = 0;
  if (!outer.Next(0x30, &body, &body_len) || !outer.Done()) return {};
  Der in{body, body_len};
  const BYTE *n = nullptr, *e = nullptr;
  size_t n_len = 0, e_len = 0;
  if (!NextUnsigned(in, &n, &n_len) || !NextUnsigned(in, &e, &e_len) || !in.Done()) return {};
  return {SigBound::kRsa, std::vector<BYTE>(n, n + n_len)};
}

// SubjectPublicKeyInfo of RSA, EC on a named curve, or DSA, whole.
SigBound SpkiBound(const BYTE* der, size_t len) {
  Der outer{der, len};
  const BYTE* spki = nullptr;
  size_t spki_len = 0;
  if (!outer.Next(0x30, &spki, &spki_len) || !outer.Done()) return {};
  Der in{spki, spki_len};
  const BYTE *alg = nullptr, *bits = nullptr;
  size_t alg_len = 0, bits_len = 0;
  if (!in.Next(0x30, &alg, &alg_len) || !in.Next(0x03, &bits, &bits_len) || !in.Done()) return {};
  if (bits_len < 1 || bits[0] != 0) return {};
  Der a{alg, alg_len};
  const BYTE* oid = nullptr;
  size_t oid_len = 0;
  if (!a.Next(0x06, &oid, &oid_len)) return {};
  if (IsOid(oid, oid_len, kRsaOid)) return RsaPublicKeyBound(bits + 1, bits_len - 1);
  if (IsOid(oid, oid_len, kEcOid)) {
    const BYTE* curve_oid = nullptr;
    size_t curve_len = 0;
    // A point of some length must follow; the curve gives the order.
    if (!a.Next(0x06, &curve_oid, &curve_len) || !a.Done() || bits_len < 2) return {};
    const CurveOrder* curve = CurveOfOid(curve_oid, curve_len);
    if (curve == nullptr) return {};
    return {SigBound::kOrder, SigNumber::Lasting(curve->order, curve->order_len)};
  }
  if (IsOid(oid, oid_len, kDsaOid)) {
    const BYTE* params = nullptr;
    size_t params_len = 0;
    if (!a.Next(0x30, &params, &params_len) || !a.Done()) return {};
    Der pq{params, params_len};
    const BYTE *p = nullptr, *q = nullptr, *g = nullptr;
    size_t p_len = 0, q_len = 0, g_len = 0;
    if (!NextUnsigned(pq, &p, &p_len) || !NextUnsigned(pq, &q, &q_len) || !NextUnsigned(pq, &g, &g_len) ||
        !pq.Done())
      return {};
    return {SigBound::kOrder, std::vector<BYTE>(q, q + q_len)};
  }
  return {};
}

// ---- the process's table of bounds --------------------------------------------------------

vq::platform::ListedMutex g_kept_lock("signature bounds by key name", vq::platform::fork_order::kLibSigBounds);
// By HSM (address and port), user and key name. An entry is replaced, never
// freed: handles may still point at the one it replaced.
std::map<std::string, const KeptSigBound*>& KeptByName() {
  static auto* m = new std::map<std::string, const KeptSigBound*>();  // lives to the end of the process
  return *m;
}
std::vector<std::unique_ptr<KeptSigBound>>& AllKept() {
  static auto* v = new std::vector<std::unique_ptr<KeptSigBound>>();
  return *v;
}

std::string TableKey(HSESSIONCTX session, const char* key_id) {
  const SESSION_CTX* ctx = AsSession(session);
  std::string k;
  k.reserve(96);
  k.append(ctx->szDstAddress, strnlen(ctx->szDstAddress, sizeof(ctx->szDstAddress)));
  k.push_back('\0');
  k.append(std::to_string(ctx->nDstPort));
  k.push_back('\0');
  k.append(ctx->szUserName, strnlen(ctx->szUserName, sizeof(ctx->szUserName)));
  k.push_back('\0');
  k.append(key_id);
  return k;
}

const KeptSigBound* FindKept(const std::string& key) {
  std::lock_guard lock(g_kept_lock);
  const auto& m = KeptByName();
  const auto it = m.find(key);
  return it != m.end() ? it->second : nullptr;
}

// The entry for `key` holding `bound` (the one there if it holds the same).
const KeptSigBound* Keep(const std::string& key, SigBound bound) {
  std::lock_guard lock(g_kept_lock);
  auto& slot = KeptByName()[key];
  if (slot != nullptr && slot->bound.kind == bound.kind && slot->bound.number == bound.number) return slot;
  auto entry = std::make_unique<KeptSigBound>();
  // The number becomes the entry's own, whatever it was a view of.
  entry->bound.kind = bound.kind;
  entry->bound.number = std::vector<BYTE>(bound.number.data(), bound.number.data() + bound.number.size());
  AllKept().push_back(std::move(entry));
  slot = AllKept().back().get();
  return slot;
}

SigBound ViewOf(const KeptSigBound* kept) {
  return {kept->bound.kind, SigNumber::Lasting(kept->bound.number.data(), kept->bound.number.size())};
}

// Reads the public half of key_id now and keeps its bound; nullptr (logged)
// when it cannot be read or bounds nothing.
const KeptSigBound* ReadAndKeep(HSESSIONCTX session, const char* key_id, int* rv) {
  BYTE pub[kPubKeyWorkLen];
  DWORD pub_len = sizeof(pub);
  *rv = ModCoreAsymExp(session, key_id, pub, &pub_len, 0);
  if (*rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, *rv, "Can't read the public key the signature is checked with.", nullptr);
    return nullptr;
  }
  SigBound read = SigBoundOfPublicKey(pub, pub_len);
  if (read.kind == SigBound::kNone) {
    *rv = D_INVALID_RESPONSE;
    VQ_LOG_ERROR(session, *rv, "The key's public half bounds no signature.", "pub_key_len=%u", pub_len);
    return nullptr;
  }
  return Keep(TableKey(session, key_id), std::move(read));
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
bool InOrderRange(const BYTE* v, size_t len, const SigNumber& order) {
  return !IsZero(v, len) && CompareMagnitude(v, len, order.data(), order.size()) < 0;
}

int OutOfRange(HSESSIONCTX session, const char* what, size_t sig_len, const SigBound& bound) {
  VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Signature value out of the key's range.",
               "%s sig_len=%zu expected=%s bound_bits=%d", what, sig_len,
               bound.kind == SigBound::kRsa ? "value_below_modulus" : "r_and_s_in_1_to_order_minus_1",
               static_cast<int>(bound.number.size() * 8));
  return D_INVALID_RESPONSE;
}

}  // namespace

SigNumber EcdsaOrderOfAlg(DWORD key_alg) {
  const CurveOrder* curve = CurveOfAlg(key_alg);
  return curve != nullptr ? SigNumber::Lasting(curve->order, curve->order_len) : SigNumber();
}

SigBound SigBoundOfPublicKey(const BYTE* der, size_t der_len) {
  if (der == nullptr || der_len == 0) return {};
  // PKCS#1 RSAPublicKey first (what the HSM exports for an RSA key), else a
  // SubjectPublicKeyInfo; either must be the whole of the bytes.
  SigBound b = RsaPublicKeyBound(der, der_len);
  return b.kind != SigBound::kNone ? b : SpkiBound(der, der_len);
}

void KeepPublicHalfBound(HSESSIONCTX session, const char* key_id, const BYTE* der, size_t der_len) {
  if (session == nullptr || key_id == nullptr || IsHttpEngine(AsSession(session))) return;
  SigBound b = SigBoundOfPublicKey(der, der_len);
  if (b.kind != SigBound::kNone) Keep(TableKey(session, key_id), std::move(b));
}

int SigBoundOfKeyName(HSESSIONCTX session, const char* key_id, SigBound* bound, bool fresh) {
  *bound = {};
  const KeptSigBound* kept = fresh ? nullptr : FindKept(TableKey(session, key_id));
  int rv = D_SUCCESS;
  if (kept == nullptr) kept = ReadAndKeep(session, key_id, &rv);
  if (kept == nullptr) return rv;
  *bound = ViewOf(kept);
  return D_SUCCESS;
}

namespace {

// The entry a handle points at, else the table's for its name, else the
// public half read now; the handle points at what it got. An entry of
// another kind, or a modulus of another size than the key's, is no bound of
// this key and is read again.
int KeptOfKey(tag_KEY_CTX* key, bool fresh, const KeptSigBound** out) {
  const bool rsa = IsRSAPrivKey(key->dwKeyAlgId) != 0;
  const SigBound::Kind kind = rsa ? SigBound::kRsa : SigBound::kOrder;
  const auto fits = [&](const KeptSigBound* k) {
    return k != nullptr && k->bound.kind == kind && (!rsa || k->bound.number.size() == key->dwKeySize);
  };
  const KeptSigBound* kept = fresh ? nullptr : __atomic_load_n(&key->pSigLimit, __ATOMIC_ACQUIRE);
  if (fits(kept)) {
    *out = kept;
    return D_SUCCESS;
  }
  HandleKeyId id(key);
  if (!fresh) kept = FindKept(TableKey(key->hSession, id.c_str()));
  if (!fits(kept)) {
    int rv = D_SUCCESS;
    kept = ReadAndKeep(key->hSession, id.c_str(), &rv);
    if (kept == nullptr) return rv;
    if (!fits(kept)) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_RESPONSE, "The HSM's public key is not one of the key's kind.",
                   "key_alg=%u number_len=%zu key_size=%u", key->dwKeyAlgId, kept->bound.number.size(),
                   key->dwKeySize);
      return D_INVALID_RESPONSE;
    }
  }
  __atomic_store_n(&key->pSigLimit, kept, __ATOMIC_RELEASE);
  *out = kept;
  return D_SUCCESS;
}

}  // namespace

int SigBoundOfKey(tag_KEY_CTX* key, SigBound* bound) {
  *bound = {};
  const DWORD alg = key->dwKeyAlgId;
  if (IsECCPrivKey(alg)) {
    const CurveOrder* curve = CurveOfAlg(alg);
    if (curve == nullptr) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_KEY, "No curve order for the key.", "key_alg=%u", alg);
      return D_INVALID_KEY;
    }
    bound->kind = SigBound::kOrder;
    bound->number = SigNumber::Lasting(curve->order, curve->order_len);
    return D_SUCCESS;
  }
  if (!IsRSAPrivKey(alg) && !IsDSAPrivKey(alg)) return D_SUCCESS;
  // The remote key service signs but exports no public key: its RSA
  // signatures are checked for their size only.
  if (IsHttpEngine(AsSession(key->hSession))) return D_SUCCESS;
  const KeptSigBound* kept = nullptr;
  VQ_RETURN_IF_ERROR(KeptOfKey(key, false, &kept));
  *bound = ViewOf(kept);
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

bool IsSignatureValueInRange(const SigBound& bound, const BYTE* sig, size_t sig_len, bool raw_rs) {
  return OutOfRangePart(bound, sig, sig_len, raw_rs) == nullptr;
}

bool AreRsInRange(const SigBound& bound, const BYTE* r, size_t r_len, const BYTE* s, size_t s_len) {
  return InOrderRange(r, r_len, bound.number) && InOrderRange(s, s_len, bound.number);
}

int CheckSignatureRs(HSESSIONCTX session, const SigBound& bound, const BYTE* r, size_t r_len, const BYTE* s,
                     size_t s_len) {
  const char* what = !InOrderRange(r, r_len, bound.number) ? "r" : !InOrderRange(s, s_len, bound.number) ? "s"
                                                                                                         : nullptr;
  return what == nullptr ? D_SUCCESS : OutOfRange(session, what, r_len + s_len, bound);
}

int CheckSignatureOfKey(tag_KEY_CTX* key, SigBound* bound, const BYTE* sig, size_t sig_len, bool raw_rs) {
  const char* what = OutOfRangePart(*bound, sig, sig_len, raw_rs);
  if (what == nullptr) return D_SUCCESS;
  // The number kept was read from the key the name held then; another
  // program may have put a new key under the name since, whose right
  // signatures lie above the old number. Read it once more before refusing
  // (a curve's order comes from the handle alone).
  if (bound->kind != SigBound::kNone && !IsECCPrivKey(key->dwKeyAlgId)) {
    const KeptSigBound* fresh = nullptr;
    if (KeptOfKey(key, true, &fresh) == D_SUCCESS && !(fresh->bound.number == bound->number)) {
      *bound = ViewOf(fresh);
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
