// SPDX-License-Identifier: Apache-2.0
// DDeriveKey and DHashSessionKey end to end: keys made from hash values and
// key bytes fed into hashes, checked against digests computed here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "key_sim_session.h"
#include "velkor.h"

namespace {

using vq_test::Hex;
using vq_test::KeyHandle;

// Checks key derivation and key hashing by comparing two independent results. The library works
// through a session with the simulator, and the expected bytes come from OpenSSL digests and from
// the key values the simulator reports. HashOf prepares a filled hash for the derivation tests,
// while the session-key test creates empty ones and lets the library feed them. Refusals are
// checked for their code and for leaving no key behind or sending no request.
constexpr int kAes128 = 7;
constexpr int kKeyDeriveAes256 = 9;
constexpr int kRsa1024 = 5;
constexpr int kSha1 = 2;
constexpr int kSha256 = 4;
constexpr int kSha512 = 6;

std::vector<BYTE> Digest(const EVP_MD* md, const std::vector<BYTE>& data) {
  // Starts at the largest digest size and is cut to the length OpenSSL reports.
  std::vector<BYTE> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

// Declared inside the loops, so each pass releases its hash before the next one starts.
struct Hash {
  HHASHCTX h = nullptr;
  ~Hash() { DDestroyHash(&h); }
};

class KeyDeriveE2E : public vq_test::KeySimSession<KeyDeriveE2E> {
 public:
  static constexpr const char* kAddr = "127.0.17.15";

 protected:
  // Stops at the first failing call. The handle belongs to the caller's Hash, which releases it
  // even when adding the data failed.
  int HashOf(int alg, const std::vector<BYTE>& data, Hash& hash, DWORD flags = 0) {
    int rv = DCreateHash(session_, alg, nullptr, flags, &hash.h);
    if (rv == D_SUCCESS) rv = DHashData(hash.h, const_cast<BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
    return rv;
  }
  const std::vector<BYTE> data_{'d', 'e', 'r', 'i', 'v', 'e', ' ', 'm', 'e'};
};

TEST_F(KeyDeriveE2E, KeysFromHashValues) {
  struct Case {
    int hash;
    const EVP_MD* md;
    int alg;
    size_t key_len;
  } cases[] = {
      {kSha256, EVP_sha256(), kKeyDeriveAes256, 32},
      {kSha512, EVP_sha512(), kAes128, 16},  // the first 16 of 64 bytes
  };
  int n = 0;
  for (const auto& c : cases) {
    Hash hash;
    ASSERT_EQ(HashOf(c.hash, data_, hash), D_SUCCESS);
    // A new name for each case keeps the second key from meeting the first in the store.
    const std::string name = "derived" + std::to_string(n++);
    KeyHandle key;
    ASSERT_EQ(DDeriveKey(hash.h, const_cast<char*>(name.c_str()), c.alg, EXPORTABLE_KEY, &key.h), D_SUCCESS);
    auto expected = Digest(c.md, data_);
    // A derived key is the front of the hash value: all 32 bytes of SHA-256 for AES-256, the first
    // 16 of 64 for the SHA-512 case.
    expected.resize(c.key_len);
    EXPECT_EQ(KeyForms(name).value("key_hex", ""), Hex(expected)) << name;
    EXPECT_EQ(StoredObject(name)["alg"], c.alg);
  }
  // Without a name: a temporary key under a generated name.
  Hash hash;
  ASSERT_EQ(HashOf(kSha256, data_, hash), D_SUCCESS);
  KeyHandle tmp;
  ASSERT_EQ(DDeriveKey(hash.h, nullptr, kAes128, EXPORTABLE_KEY, &tmp.h), D_SUCCESS);
  auto stored = Store();
  // The generated name is not known here, so the key is found by its temporary mark.
  auto it = std::find_if(stored.begin(), stored.end(), [](const json& o) { return o["temporary"].get<bool>(); });
  ASSERT_NE(it, stored.end());
  auto expected = Digest(EVP_sha256(), data_);
  expected.resize(16);
  EXPECT_EQ(KeyForms((*it)["name"]).value("key_hex", ""), Hex(expected));
}

TEST_F(KeyDeriveE2E, DeriveRefusals) {
  Hash sha1;
  ASSERT_EQ(HashOf(kSha1, data_, sha1), D_SUCCESS);
  KeyHandle key;
  EXPECT_EQ(DDeriveKey(sha1.h, const_cast<char*>("k"), kKeyDeriveAes256, 0, &key.h), D_MORE_DATA);  // 20 bytes for 32
  // The algorithm is checked before the hash length, so this gives the algorithm's code and not
  // D_MORE_DATA.
  EXPECT_EQ(DDeriveKey(sha1.h, const_cast<char*>("k"), kRsa1024, 0, &key.h), D_INVALID_ALG_ID);
  EXPECT_EQ(DDeriveKey(nullptr, const_cast<char*>("k"), kAes128, 0, &key.h), D_INVALID_HASH);
  // SHA-1's 20 bytes are enough for a 16-byte key, so only the missing output pointer can cause
  // this refusal.
  EXPECT_EQ(DDeriveKey(sha1.h, const_cast<char*>("k"), kAes128, 0, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(key.h, nullptr);
  EXPECT_TRUE(StoredObject("k").is_null());
}

TEST_F(KeyDeriveE2E, SessionKeyBytesIntoAHash) {
  KeyHandle aes;
  ASSERT_EQ(Generate("aes", kKeyDeriveAes256, EXPORTABLE_KEY, &aes), D_SUCCESS);
  auto key = vq_test::Unhex(KeyForms("aes").value("key_hex", ""));
  ASSERT_EQ(key.size(), 32u);
  for (DWORD flags : {0u, 1u}) {
    Hash hash;
    // The hash starts empty, so its value covers the key's bytes and nothing else.
    ASSERT_EQ(DCreateHash(session_, kSha256, nullptr, OFFLINE_HASH, &hash.h), D_SUCCESS);
    ASSERT_EQ(DHashSessionKey(aes.h, hash.h, flags), D_SUCCESS);
    BYTE value[32];
    DWORD len = sizeof(value);
    ASSERT_EQ(DGetHashParam(hash.h, DHP_HASH_VALUE, value, &len, 0), D_SUCCESS);
    // A copy, because reversing key itself would spoil the expected value of a later pass.
    auto bytes = key;
    if (flags == 1) std::reverse(bytes.begin(), bytes.end());
    EXPECT_EQ(Hex(value, len), Hex(Digest(EVP_sha256(), bytes))) << flags;
  }
  Hash hash;
  ASSERT_EQ(DCreateHash(session_, kSha256, nullptr, OFFLINE_HASH, &hash.h), D_SUCCESS);
  // Only bit 1 is a known flag. Key and hash are valid here, so the flag alone is at fault.
  EXPECT_EQ(DHashSessionKey(aes.h, hash.h, 2), D_INVALID_FLAG);
  EXPECT_EQ(DHashSessionKey(nullptr, hash.h, 0), D_INVALID_KEY);
  EXPECT_EQ(DHashSessionKey(aes.h, nullptr, 0), D_INVALID_HASH);
  KeyHandle rsa;
  ASSERT_EQ(Generate("rsa", kRsa1024, EXPORTABLE_KEY, &rsa), D_SUCCESS);
  // Set after the RSA key is generated, so that the requests made for it are not counted below.
  Mark();
  EXPECT_EQ(DHashSessionKey(rsa.h, hash.h, 0), D_INVALID_ALG_ID);
  EXPECT_TRUE(Requests().empty());  // nothing exported
}

}  // namespace
