// SPDX-License-Identifier: Apache-2.0
// The provider's HSM session wrapper against the simulated HSM: short-lived
// sessions with key handles rebound to each new session, one retry after a
// lost connection and none after a hash-state error, the probe of a reused
// session before a hash, the keep-alive thread, and the key-extension rule
// of key derivation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/chsm.h"
#include "common/config_bag.h"
#include "hsm_sim_fixture.h"
#include "velkor.h"
#include "vq_pwd_cipher.h"

// The wrapper's lock as another thread finds it.
struct CHsmTestPeer {
  static bool LockHeldElsewhere(CHsm& hsm) {
    if (!hsm.m_csHsm.TryEnter()) return true;
    hsm.m_csHsm.Leave();
    return false;
  }
};

namespace {

using nlohmann::json;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Pw-0f-Alice!";

class CHsmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(DInitialize(0), D_SUCCESS); }
  static void TearDownTestSuite() { DFinalize(); }

  void SetUp() override {
    sim_ = std::make_unique<vq_test::HsmSim>();
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", kPassword}});
    Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", "k1"}, {"alg", 6}});
    char templ[] = "/tmp/vq-chsm-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    // No saved credential of the user running the tests.
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  json Control(const json& command) {
    const std::string answer = sim_->Control(command.dump());
    EXPECT_TRUE(vq_test::HsmSim::IsOk(answer)) << answer;
    return json::parse(answer);
  }
  std::unique_ptr<CConfigBag> Config(const std::string& extra) {
    uint8_t key[vq::kPwdKeyLen];
    EXPECT_TRUE(vq::LoadPwdCipherKey(key));
    std::ofstream(dir_ + "/csp.ini") << "[general]\nhost=" << sim_->addr() << "\nport=" << sim_->port()
                                     << "\nuser=" << kUser << "\npassword=" << vq::cipher_usr_pwd(kPassword, key)
                                     << "\n" << extra;
    auto bag = std::make_unique<CConfigBag>(kCurrentUser, dir_ + "/csp.ini");
    bag->disable_autosave();
    return bag;
  }
  int Connections() { return json::parse(sim_->Records())["connections"].get<int>(); }
  int Requests(DWORD code) {
    int n = 0;
    const json records = json::parse(sim_->Records());
    for (const json& rec : records["records"])
      for (const json& req : rec["requests"])
        if (req["code"] == code) ++n;
    return n;
  }
  int Sign(CHsm& hsm, HKEYCTX key) {
    HHASHCTX hash = nullptr;
    int rv = hsm.CreateHash(4, &hash);
    if (rv != 0) return rv;
    const BYTE data[] = "to be signed";
    rv = hsm.HashData(hash, data, sizeof(data));
    BYTE sig[512];
    DWORD sig_len = sizeof(sig);
    if (rv == 0) rv = hsm.SignHash(hash, key, sig, &sig_len, 0);
    hsm.DestroyHash(hash);
    return rv;
  }

  std::unique_ptr<vq_test::HsmSim> sim_;
  std::string dir_;
};

TEST_F(CHsmTest, ShortLivedSessionsRebindTheKeyForEachOperation) {
  auto bag = Config("short_lived_session=1\n");
  CHsm hsm(*bag);
  ASSERT_EQ(hsm.Connect(*bag, false), D_SUCCESS);
  HKEYCTX key = nullptr;
  ASSERT_EQ(hsm.GetUserKey("k1", &key), D_SUCCESS);
  EXPECT_EQ(hsm.session(), nullptr) << "the session ends with the operation";
  EXPECT_EQ(Sign(hsm, key), D_SUCCESS);
  EXPECT_EQ(hsm.session(), nullptr);
  int rv = 0;
  EXPECT_TRUE(hsm.DestroyKey(key, 0, &rv));
}

TEST_F(CHsmTest, OneRetryAfterALostConnection) {
  auto bag = Config("short_lived_session=1\n");
  CHsm hsm(*bag);
  BYTE random[16];
  // The first session of this operation is dropped at the random request:
  // the wrapper reconnects once and the request succeeds.
  ASSERT_TRUE(sim_->Script(R"({"kind": "close", "for_code": 15})"));
  EXPECT_EQ(hsm.GetRandom(random, sizeof(random)), D_SUCCESS);
  EXPECT_EQ(Requests(15), 2);
  // Dropped twice: the one retry fails too, and there is no third try.
  ASSERT_TRUE(sim_->Script(R"({"kind": "close", "for_code": 15})"));
  ASSERT_TRUE(sim_->Script(R"({"kind": "close", "for_code": 15})"));
  EXPECT_LT(hsm.GetRandom(random, sizeof(random)), 0);
  EXPECT_EQ(Requests(15), 4);
}

TEST_F(CHsmTest, NoRetryAfterAHashStateError) {
  auto bag = Config("short_lived_session=1\n");
  CHsm hsm(*bag);
  ASSERT_EQ(hsm.Connect(*bag, false), D_SUCCESS);
  HKEYCTX key = nullptr;
  ASSERT_EQ(hsm.GetUserKey("k1", &key), D_SUCCESS);
  HHASHCTX hash = nullptr;
  ASSERT_EQ(hsm.CreateHash(4, &hash), D_SUCCESS);
  const int connections = Connections();
  // A hash that was never fed has no value to sign: refused, and not
  // retried on another session.
  BYTE sig[512];
  DWORD sig_len = sizeof(sig);
  EXPECT_EQ(hsm.SignHash(hash, key, sig, &sig_len, 0), D_INVALID_HASH_STATE);
  EXPECT_EQ(Connections(), connections);
  hsm.DestroyHash(hash);
  int ignored = 0;
  hsm.DestroyKey(key, 0, &ignored);
}

TEST_F(CHsmTest, AHashOnADeadSessionIsMadeAgainAfterTheProbe) {
  auto bag = Config("short_lived_session=1\n");
  CHsm hsm(*bag);
  ASSERT_EQ(hsm.Connect(*bag, false), D_SUCCESS);
  // The probe after the hash is created finds the connection gone.
  ASSERT_TRUE(sim_->Script(R"({"kind": "close", "for_code": 1})"));
  HHASHCTX hash = nullptr;
  ASSERT_EQ(hsm.CreateHash(4, &hash), D_SUCCESS);
  EXPECT_GE(Requests(1), 1);
  const BYTE data[] = "after the probe";
  EXPECT_EQ(hsm.HashData(hash, data, sizeof(data)), D_SUCCESS);
  BYTE value[32];
  DWORD len = sizeof(value);
  EXPECT_EQ(hsm.GetHashParam(hash, DHP_HASH_VALUE, value, &len), D_SUCCESS);
  hsm.DestroyHash(hash);
}

TEST_F(CHsmTest, KeepAliveProbesUntilTheWrapperGoes) {
  auto bag = Config("keep_alive=1\nsess_timeout=1\n");
  auto hsm = std::make_unique<CHsm>(*bag);
  ASSERT_EQ(hsm->Connect(*bag, false), D_SUCCESS);
  const int before = Requests(1);
  // Every half second (sess_timeout x 500 ms) one probe.
  for (int i = 0; i < 60 && Requests(1) < before + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(Requests(1), before + 2);
  hsm.reset();  // signals the thread and waits for it
  const int after = Requests(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(Requests(1), after);
}

// With keep-alive, the lock that keeps the probe off the session is held
// through the library calls themselves: the simulator holds back one answer
// and the test looks at the lock while the call waits for it. (The keep-alive
// thread's own probes are far off: the lock is the call's. A hash probes its
// session only with short-lived sessions, which reconnect.)
TEST_F(CHsmTest, TheLockIsHeldWhileTheSessionIsOpenedAndProbedForAHash) {
  auto bag = Config("short_lived_session=1\nkeep_alive=1\nsess_timeout=100000\n");
  CHsm hsm(*bag);
  auto held = [&](const char* name) {
    return Control({{"cmd", "held"}, {"name", name}, {"timeout_ms", 10000}}).value("held", false);
  };

  // Opening the session: the first request after the opening handshake.
  ASSERT_TRUE(sim_->Script(R"({"kind": "pass", "hold": "login"})"));
  int rv = -1;
  std::thread opener([&] { rv = hsm.Connect(*bag, false); });
  EXPECT_TRUE(held("login"));
  EXPECT_TRUE(CHsmTestPeer::LockHeldElsewhere(hsm)) << "the session is opened outside the lock";
  Control({{"cmd", "release"}, {"name", "login"}});
  opener.join();
  ASSERT_EQ(rv, D_SUCCESS);
  EXPECT_FALSE(CHsmTestPeer::LockHeldElsewhere(hsm));

  // A hash on the open session: the probe that checks the session first.
  ASSERT_TRUE(sim_->Script(R"({"kind": "pass", "for_code": 1, "hold": "probe"})"));
  HHASHCTX hash = nullptr;
  rv = -1;
  std::thread creator([&] { rv = hsm.CreateHash(4, &hash); });
  EXPECT_TRUE(held("probe"));
  EXPECT_TRUE(CHsmTestPeer::LockHeldElsewhere(hsm)) << "the hash's probe runs outside the lock";
  Control({{"cmd", "release"}, {"name", "probe"}});
  creator.join();
  ASSERT_EQ(rv, D_SUCCESS);
  EXPECT_FALSE(CHsmTestPeer::LockHeldElsewhere(hsm));
  EXPECT_EQ(hsm.DestroyHash(hash), D_SUCCESS);
}

// The key-extension rule of CryptDeriveKey, computed here with OpenSSL.
std::vector<unsigned char> ExtendedKey(const std::vector<unsigned char>& digest, size_t key_len) {
  unsigned char ipad[64], opad[64];
  std::memset(ipad, 0x36, sizeof(ipad));
  std::memset(opad, 0x5C, sizeof(opad));
  for (size_t i = 0; i < digest.size(); ++i) {
    ipad[i] ^= digest[i];
    opad[i] ^= digest[i];
  }
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  EVP_Digest(ipad, sizeof(ipad), a, &la, EVP_sha1(), nullptr);
  EVP_Digest(opad, sizeof(opad), b, &lb, EVP_sha1(), nullptr);
  std::vector<unsigned char> material(a, a + la);
  material.insert(material.end(), b, b + lb);
  material.resize(key_len);
  return material;
}

TEST_F(CHsmTest, DerivedKeyLongerThanTheHashFollowsTheExtensionRule) {
  auto bag = Config("");
  CHsm hsm(*bag);
  ASSERT_EQ(hsm.Connect(*bag, false), D_SUCCESS);
  HHASHCTX hash = nullptr;
  ASSERT_EQ(hsm.CreateHash(2, &hash), D_SUCCESS);  // SHA-1: 20 bytes
  const BYTE secret[] = "derivation input";
  ASSERT_EQ(hsm.HashData(hash, secret, sizeof(secret)), D_SUCCESS);
  unsigned char digest[20];
  unsigned int dlen = 0;
  EVP_Digest(secret, sizeof(secret), digest, &dlen, EVP_sha1(), nullptr);
  HKEYCTX key = nullptr;
  ASSERT_EQ(hsm.DeriveKey(hash, 9, 1, &key), D_SUCCESS);  // AES-256: 32 bytes
  // The HSM encrypts a zero block with the derived key in ECB without
  // padding; the same block under the key computed here must match.
  DWORD mode = 1, padding = 0;
  ASSERT_EQ(hsm.SetKeyParam(key, DKP_MODE, reinterpret_cast<BYTE*>(&mode), sizeof(mode), 0), D_SUCCESS);
  ASSERT_EQ(hsm.SetKeyParam(key, DKP_PADDING, reinterpret_cast<BYTE*>(&padding), sizeof(padding), 0), D_SUCCESS);
  BYTE block[16] = {};
  DWORD len = sizeof(block);
  ASSERT_EQ(hsm.Encrypt(key, nullptr, TRUE, 0, block, &len, sizeof(block)), D_SUCCESS);
  const auto expected_key = ExtendedKey(std::vector<unsigned char>(digest, digest + dlen), 32);
  unsigned char expected[32];
  int out_len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, expected_key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const unsigned char zero[16] = {};
  EVP_EncryptUpdate(ctx, expected, &out_len, zero, sizeof(zero));
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(std::vector<unsigned char>(block, block + 16), std::vector<unsigned char>(expected, expected + 16));
  hsm.DestroyHash(hash);
  int ignored = 0;
  hsm.DestroyKey(key, 0, &ignored);
}

}  // namespace
