// SPDX-License-Identifier: Apache-2.0
// quickstart: the everyday road of an HSM client, end to end.
//
// Starts the library, opens a TLS session with a user and password, reads the
// session's protocol and cipher, generates a temporary RSA-2048 key in the HSM,
// hashes a message and has the HSM sign it, draws random bytes, and closes
// everything again.
//
// The HSM and the credentials come from the environment:
//   HSM_TEST_ADDR, HSM_TEST_PORT       where the HSM listens
//   HSM_TEST_USER, HSM_TEST_PASSWORD   the user to log in as
// (scripts/run sets them for the simulated HSM). Library settings such as
// HSM_LOG_DIR=stdout work as usual.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velkor.h"

namespace {

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

int Fail(const char* what, int rv) {
  char name[64] = {};
  char desc[128] = {};
  DGetErrorString(rv, name, desc);
  std::fprintf(stderr, "%s failed: %d %s (%s)\n", what, rv, name, desc);
  return 1;
}

std::string Hex(const BYTE* data, DWORD len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

int Run(HSESSIONCTX session) {
  char cipher[256] = {};
  DWORD len = sizeof(cipher) - 1;
  if (DGetSessionParam(session, SP_SESSION_CIPHER, reinterpret_cast<BYTE*>(cipher), &len, 0) == D_SUCCESS) {
    std::printf("session cipher: %s\n", cipher);
  }

  HKEYCTX key = nullptr;
  int rv = DGenerateKey(session, nullptr, ALG_RSA_2048, 0x4 /* temporary */, &key);
  if (rv != D_SUCCESS) return Fail("DGenerateKey", rv);
  std::printf("generated a temporary RSA-2048 key\n");

  HHASHCTX hash = nullptr;
  rv = DCreateHash(session, ALG_SHA2_256, nullptr, 0, &hash);
  if (rv == D_SUCCESS) {
    static const char kMessage[] = "hello from the quickstart";
    rv = DHashData(hash, reinterpret_cast<BYTE*>(const_cast<char*>(kMessage)), sizeof(kMessage) - 1, 0);
  }
  BYTE signature[512] = {};
  DWORD sig_len = sizeof(signature);
  if (rv == D_SUCCESS) rv = DSignHash(hash, key, 0, signature, &sig_len);
  DDestroyHash(&hash);
  if (rv != D_SUCCESS) {
    DDestroyKey(&key, 0);
    return Fail("hash and sign", rv);
  }
  std::printf("RSA-2048 SHA-256 signature: %u bytes, begins %s...\n", sig_len, Hex(signature, 16).c_str());

  BYTE random[16] = {};
  rv = DGetRandom(session, random, sizeof(random));
  DDestroyKey(&key, 0);
  if (rv != D_SUCCESS) return Fail("DGetRandom", rv);
  std::printf("16 random bytes from the HSM: %s\n", Hex(random, sizeof(random)).c_str());
  return 0;
}

}  // namespace

int main() {
  int rv = DInitialize(0);
  if (rv != D_SUCCESS) return Fail("DInitialize", rv);
  std::printf("voraxlib initialised\n");

  AUTH_PWD auth;
  std::memset(&auth, 0, sizeof(auth));
  const std::string addr = Env("HSM_TEST_ADDR");
  const std::string user = Env("HSM_TEST_USER");
  const std::string password = Env("HSM_TEST_PASSWORD");
  if (addr.empty() || addr.size() >= sizeof(auth.szAddr) || user.size() > sizeof(auth.szUserId) ||
      password.size() > sizeof(auth.szPassword)) {
    std::fprintf(stderr, "set HSM_TEST_ADDR, HSM_TEST_PORT, HSM_TEST_USER and HSM_TEST_PASSWORD\n");
    DFinalize();
    return 2;
  }
  std::memcpy(auth.szAddr, addr.data(), addr.size());
  auth.nPort = std::atoi(Env("HSM_TEST_PORT"));
  std::memcpy(auth.szUserId, user.data(), user.size());
  std::memcpy(auth.szPassword, password.data(), password.size());

  HSESSIONCTX session = nullptr;
  rv = DOpenSession(&session, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&auth), sizeof(auth), ENCRYPTED_CONN);
  std::memset(&auth, 0, sizeof(auth));
  if (rv != D_SUCCESS) {
    DFinalize();
    return Fail("DOpenSession", rv);
  }
  // Loaded load-balancing lists win over the record's address: the session
  // went to a server of the lists, which the library's log names. The
  // library says whether it loaded any (a list named under either setting,
  // and not refused).
  DWORD lists = 0;
  if (DGetLBList(LB_PARAM_LIST, nullptr, &lists, 0) == D_SUCCESS && lists > 0) {
    std::printf("TLS session opened to a server of the load-balancing lists (the library's log names it) as %s\n",
                user.c_str());
  } else {
    std::printf("TLS session opened to %s:%s as %s\n", addr.c_str(), Env("HSM_TEST_PORT"), user.c_str());
  }

  int status = Run(session);
  DCloseSession(&session, 0);
  std::printf("session closed\n");
  DFinalize();
  std::printf("voraxlib finalised\n");
  return status;
}
