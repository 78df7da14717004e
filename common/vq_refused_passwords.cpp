// SPDX-License-Identifier: Apache-2.0
#include "vq_refused_passwords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fork_locks.h"
#include "made_once.h"
#include "ossl_gate.h"
#include "velkor.h"

namespace vq {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kDigestBytes = 32;

using ProcessKey = std::array<unsigned char, kKeyBytes>;

// Drawn on first use; a forked child keeps its parent's, as it keeps the
// parent's refusals.
std::atomic<ProcessKey*> g_key{nullptr};

const ProcessKey* Key() {
  return vq::platform::MadeOnce(
      g_key,
      []() -> ProcessKey* {
        auto* key = new ProcessKey();
        int drawn;
        {
          vq::platform::OsslCall gate;
          drawn = RAND_bytes(key->data(), static_cast<int>(key->size()));
        }
        if (drawn == 1) return key;
        OPENSSL_cleanse(key->data(), key->size());
        delete key;
        return nullptr;
      },
      [](ProcessKey* key) {
        OPENSSL_cleanse(key->data(), key->size());
        delete key;
      });
}

struct Refusal {
  std::string address;
  std::string user;
  std::string digest;
  int code = 0;
};

// Guards the entries only: no OpenSSL call and no wait is made under it.
vq::platform::ListedMutex g_mutex("refused passwords of the process", vq::platform::fork_order::kRefusedPasswords);
std::vector<Refusal> g_refusals;
// How many entries g_refusals holds: a process without a refusal answers
// without the lock and without a digest.
std::atomic<size_t> g_count{0};

// In time that does not depend on where the digests differ.
bool SameDigest(const std::string& a, const std::string& b) {
  if (a.size() != kDigestBytes || b.size() != kDigestBytes) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < kDigestBytes; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Digest(std::string_view password) {
  const ProcessKey* key = Key();
  if (key == nullptr) return {};
  return KeyedPasswordDigest(key->data(), key->size(), password);
}

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t LoadLe64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t SipHash24(const unsigned char key[16], const unsigned char* data, size_t len) {
  const uint64_t k0 = LoadLe64(key), k1 = LoadLe64(key + 8);
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  size_t at = 0;
  for (; at + 8 <= len; at += 8) {
    const uint64_t m = LoadLe64(data + at);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(len & 0xFF) << 56;
  for (size_t i = 0; at + i < len; ++i) last |= static_cast<uint64_t>(data[at + i]) << (8 * i);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t PasswordFingerprint(std::string_view password) {
  const ProcessKey* key = Key();
  if (key == nullptr) return 0;
  // The second half of the key: the digests use the whole of it.
  return SipHash24(key->data() + 16, reinterpret_cast<const unsigned char*>(password.data()), password.size());
}

bool IsPasswordRefusal(int code) {
  // D_AUTH_FAILED is the library's own word for a login answer it could not
  // read: the HSM may well have accepted the password.
  return code == D_ERR_ACCESS_DENIED || code == D_ERR_USR_NOT_FOUND || code == D_ERR_INVALID_USR_NAME;
}

std::string KeyedPasswordDigest(const unsigned char* key, size_t key_len, std::string_view password) {
  unsigned char out[kDigestBytes];
  unsigned int out_len = 0;
  bool made;
  {
    vq::platform::OsslCall gate;
    // An empty password is a valid message: HMAC is given a non-null pointer.
    static const unsigned char kNothing = 0;
    const auto* data = password.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(password.data());
    made = HMAC(EVP_sha256(), key, static_cast<int>(key_len), data, password.size(), out, &out_len) != nullptr &&
           out_len == sizeof(out);
  }
  std::string digest = made ? std::string(reinterpret_cast<const char*>(out), sizeof(out)) : std::string();
  OPENSSL_cleanse(out, sizeof(out));
  return digest;
}

int RefusedLoginCode(std::string_view address, std::string_view user, std::string_view password) {
  if (g_count.load(std::memory_order_acquire) == 0) return 0;
  const std::string digest = Digest(password);
  std::lock_guard hold(g_mutex);
  for (const Refusal& r : g_refusals) {
    if (r.address != address || r.user != user) continue;
    // Without a digest (no random key), any refusal of this user stands
    // for this password: presenting nothing is the safe side.
    if (digest.empty() || SameDigest(r.digest, digest)) return r.code;
  }
  return 0;
}

void NoteLoginAnswer(std::string_view address, std::string_view user, std::string_view password, int code) {
  if (code == 0) {
    if (g_count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard hold(g_mutex);
    std::erase_if(g_refusals, [&](const Refusal& r) { return r.address == address && r.user == user; });
    g_count.store(g_refusals.size(), std::memory_order_release);
    return;
  }
  if (!IsPasswordRefusal(code)) return;
  std::string digest = Digest(password);
  if (digest.empty()) digest.assign(kDigestBytes, '\0');
  std::lock_guard hold(g_mutex);
  std::erase_if(g_refusals, [&](const Refusal& r) {
    return r.address == address && r.user == user && r.digest == digest;
  });
  if (g_refusals.size() >= kRefusedPasswordsKeptPerProcess) g_refusals.erase(g_refusals.begin());
  g_refusals.push_back(Refusal{std::string(address), std::string(user), std::move(digest), code});
  g_count.store(g_refusals.size(), std::memory_order_release);
}

void ForgetRefusedLogins() {
  std::lock_guard hold(g_mutex);
  g_refusals.clear();
  g_count.store(0, std::memory_order_release);
}

}  // namespace vq
