// SPDX-License-Identifier: Apache-2.0
#include "auth/credential_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Digest = std::vector<BYTE>;

// These tests check which inputs change the cache key from UserPassHashing and which do not.
// MakePwd and MakeEx build login records, and Key hashes one and fails the test unless hashing
// succeeds. Keys are compared only with each other, never with fixed bytes, because the salt
// differs from process to process. Refused input and the bare part hashing are tested by calling
// the functions directly.
AUTH_PWD MakePwd(const char* addr, int port, const char* user, const char* pwd) {
  AUTH_PWD rec{};
  std::strncpy(rec.szAddr, addr, sizeof(rec.szAddr) - 1);
  rec.nPort = port;
  std::memcpy(rec.szUserId, user, std::min<size_t>(16, std::strlen(user)));
  std::memcpy(rec.szPassword, pwd, std::min<size_t>(16, std::strlen(pwd)));
  return rec;
}

// The plain record is copied over the front of the extended one, so this relies on AUTH_PWD_EX
// starting with the layout of AUTH_PWD. Only the pointer to the second-factor data is stored, so
// the caller's buffer must outlive each use of the record.
AUTH_PWD_EX MakeEx(DWORD second_factor, BYTE* data, int len) {
  AUTH_PWD_EX ex{};
  AUTH_PWD base = MakePwd("10.0.0.1", 4433, "alice", "secret");
  std::memcpy(&ex, &base, sizeof(base));
  ex.dwAuthType = second_factor;
  ex.pbStrongAuth = data;
  ex.nStrongAuthLen = len;
  return ex;
}

// The last two parameters stand in the opposite order to those of UserPassHashing, so take care
// when passing both. The service engine's key is not exercised, as http_engine is fixed to false.
Digest Key(DWORD type, const void* rec, DWORD len, bool use_address = true, bool client_cert = false) {
  Digest out(32, 0xEE);
  EXPECT_EQ(UserPassHashing(type, static_cast<const BYTE*>(rec), len, out.data(), client_cert, use_address, false),
            D_SUCCESS);
  return out;
}

TEST(CredentialDigest, SameCredentialsSameKeyWithinTheProcess) {
  AUTH_PWD a = MakePwd("10.0.0.1", 4433, "alice", "secret");
  AUTH_PWD b = a;
  EXPECT_EQ(Key(2, &a, sizeof(a)), Key(2, &b, sizeof(b)));
  // Bytes after the terminator are not part of the credential.
  std::memcpy(b.szPassword + 7, "junk", 4);
  // "secret" ends with its terminator at index 6, so the junk written at 7 to 10 lies behind it
  // and must leave the key as it was.
  EXPECT_EQ(Key(2, &a, sizeof(a)), Key(2, &b, sizeof(b)));
}

// Every input that makes two sessions differ changes the key.
TEST(CredentialDigest, EveryDistinguishingInputChangesTheKey) {
  AUTH_PWD base = MakePwd("10.0.0.1", 4433, "alice", "secret");
  const Digest k = Key(2, &base, sizeof(base));
  // Each case changes one thing against the base record and runs only when the loop below calls
  // it.
  std::vector<std::pair<const char*, std::function<Digest()>>> cases = {
      {"password byte", [&] { AUTH_PWD r = base; r.szPassword[0] = 'S'; return Key(2, &r, sizeof(r)); }},
      {"user", [&] { AUTH_PWD r = MakePwd("10.0.0.1", 4433, "bob", "secret"); return Key(2, &r, sizeof(r)); }},
      {"address", [&] { AUTH_PWD r = MakePwd("10.0.0.2", 4433, "alice", "secret"); return Key(2, &r, sizeof(r)); }},
      {"port", [&] { AUTH_PWD r = MakePwd("10.0.0.1", 4434, "alice", "secret"); return Key(2, &r, sizeof(r)); }},
      {"auth type", [&] { return Key(1, &base, sizeof(base)); }},
      {"no second factor vs type 16", [&] { AUTH_PWD_EX ex = MakeEx(0, nullptr, 0); return Key(16, &ex, sizeof(ex)); }},
  };
  for (auto& [name, make] : cases) EXPECT_NE(make(), k) << name;

  // User and password swapping bytes across the field boundary must not collide.
  AUTH_PWD x = MakePwd("10.0.0.1", 4433, "ab", "c");
  // Both pairs join to "abc", so only the length prefixes keep these two keys apart.
  AUTH_PWD y = MakePwd("10.0.0.1", 4433, "a", "bc");
  EXPECT_NE(Key(2, &x, sizeof(x)), Key(2, &y, sizeof(y)));
}

TEST(CredentialDigest, SecondFactorsAreCovered) {
  // The two certificates have equal length and differ in the last letter, so the keys can differ
  // only if the content itself is hashed.
  BYTE cert_a[] = "-----BEGIN CERTIFICATE-----A";
  BYTE cert_b[] = "-----BEGIN CERTIFICATE-----B";
  AUTH_PWD_EX pin_a = MakeEx(STRONG_AUTH_HSM_CERT, cert_a, sizeof(cert_a));
  AUTH_PWD_EX pin_b = MakeEx(STRONG_AUTH_HSM_CERT, cert_b, sizeof(cert_b));
  AUTH_PWD_EX plain = MakeEx(STRONG_AUTH_NONE, nullptr, 0);
  EXPECT_NE(Key(16, &pin_a, sizeof(pin_a)), Key(16, &pin_b, sizeof(pin_b)));
  EXPECT_NE(Key(16, &pin_a, sizeof(pin_a)), Key(16, &plain, sizeof(plain)));

  char key_pem[] = "KEY", cert_pem[] = "CERT", hsm_pem[] = "HSM", pass1[] = "p1", pass2[] = "p2";
  TLS_MUTUAL_AUTH_INFO info{};
  info.dbPrivateKey = {key_pem, 3};
  info.dbPrivateKeyCert = {cert_pem, 4};
  info.dbHSMCert = {hsm_pem, 3};
  info.szPrivateKeyPwd = pass1;
  // The record points at info, so later changes to info or the buffers behind it reach the next
  // Key call without rebuilding the record.
  AUTH_PWD_EX mtls = MakeEx(STRONG_AUTH_MTLS, reinterpret_cast<BYTE*>(&info), sizeof(info));
  Digest m1 = Key(16, &mtls, sizeof(mtls), true, true);
  info.szPrivateKeyPwd = pass2;
  EXPECT_NE(Key(16, &mtls, sizeof(mtls), true, true), m1);
  // The first pass phrase is put back so that the certificate byte is the only difference from m1.
  info.szPrivateKeyPwd = pass1;
  cert_pem[0] = 'X';
  EXPECT_NE(Key(16, &mtls, sizeof(mtls), true, true), m1);
  cert_pem[0] = 'C';
  // A missing HSM certificate is accepted, but must not share the key of a session that pins one.
  info.dbHSMCert = {nullptr, 0};
  EXPECT_NE(Key(16, &mtls, sizeof(mtls), true, true), m1);
}

TEST(CredentialDigest, AccessTokenKeyAndLoadBalancing) {
  AUTH_ATOKEN t{};
  std::strcpy(t.szAddr, "10.0.0.1");
  t.nPort = 4433;
  std::memcpy(t.stAToken.pcUserName, "tok", 3);
  Digest k = Key(32, &t, sizeof(t));
  // Flipping one bit in the last of the 16 key bytes shows that the token key is hashed to its
  // end.
  t.stAToken.pbKey[15] ^= 1;
  EXPECT_NE(Key(32, &t, sizeof(t)), k);

  AUTH_PWD a = MakePwd("10.0.0.1", 4433, "alice", "secret");
  AUTH_PWD b = MakePwd("10.0.0.9", 4433, "alice", "secret");
  EXPECT_EQ(Key(2, &a, sizeof(a), false), Key(2, &b, sizeof(b), false));
}

TEST(CredentialDigest, Refusals) {
  AUTH_PWD a = MakePwd("10.0.0.1", 4433, "alice", "secret");
  BYTE out[32];
  // The 0xEE fill makes the zeroing of the output on refusal visible.
  std::memset(out, 0xEE, sizeof(out));
  // A plain record is too short for type 16, which also needs the second-factor fields.
  EXPECT_EQ(UserPassHashing(16, reinterpret_cast<BYTE*>(&a), sizeof(a), out, false, true, false), D_INVALID_PARAM);
  EXPECT_EQ(Digest(out, out + 32), Digest(32, 0));
  AUTH_PWD_EX mtls = MakeEx(STRONG_AUTH_MTLS, nullptr, 0);
  EXPECT_EQ(UserPassHashing(16, reinterpret_cast<BYTE*>(&mtls), sizeof(mtls), out, true, true, false), D_INVALID_PARAM);
  // A length of 6 with a null pointer is malformed and must be refused, not treated as no
  // password.
  AUTH_PWD_EX bad_len = MakeEx(STRONG_AUTH_OTP, nullptr, 6);
  EXPECT_EQ(UserPassHashing(16, reinterpret_cast<BYTE*>(&bad_len), sizeof(bad_len), out, false, true, false),
            D_INVALID_PARAM);
  EXPECT_EQ(UserPassHashing(7, reinterpret_cast<BYTE*>(&a), sizeof(a), out, false, true, false), D_INVALID_PARAM);
}

TEST(CredentialDigest, HashCacheConnectionDataSkipsEmptyParts) {
  BYTE a[32], b[32];
  const BYTE user[] = {'u'};
  // A null pointer with length 5 and a valid pointer with length 0 both count as absent, so each
  // call hashes just the salt and "u".
  HashCacheConnectionData(user, 1, nullptr, 5, nullptr, 0, a);
  HashCacheConnectionData(user, 1, nullptr, 0, user, 0, b);
  EXPECT_EQ(Digest(a, a + 32), Digest(b, b + 32));
}

}  // namespace
