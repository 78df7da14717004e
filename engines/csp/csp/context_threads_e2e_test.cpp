// SPDX-License-Identifier: Apache-2.0
// One provider context shared by two threads, as CryptoAPI callers commonly
// share a provider handle: each thread hashes and signs on it in turn with
// the other, in each session configuration. Every signature is checked with
// OpenSSL against the key the context exported. Run under ThreadSanitizer
// and AddressSanitizer as well.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config_bag.h"
#include "csp/csp_api.h"
#include "hsm_sim_fixture.h"
#include "vq_pwd_cipher.h"

namespace {

using Bytes = std::vector<BYTE>;

constexpr const char* kContextThreadsUser = "tess";
constexpr const char* kContextThreadsPassword = "Pw-0f-Tess!";
constexpr int kCycles = 10;

struct Setting {
  const char* name;
  const char* general;  // lines of [general]
};

// An EVP_PKEY of a PUBLICKEYBLOB, made with OpenSSL from the blob's numbers.
EVP_PKEY* PublicKeyOf(const Bytes& blob) {
  DWORD bitlen = 0, exp = 0;
  std::memcpy(&bitlen, blob.data() + 12, 4);
  std::memcpy(&exp, blob.data() + 16, 4);
  BIGNUM* n = BN_lebin2bn(blob.data() + 20, static_cast<int>(bitlen / 8), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, exp);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return key;
}

// PKCS#1 v1.5 over SHA-256 of the message; the signature in CryptoAPI's
// little-endian order.
bool Verifies(EVP_PKEY* key, const std::string& message, const Bytes& le_signature) {
  const Bytes sig(le_signature.rbegin(), le_signature.rend());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

class CspThreads : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<vq_test::HsmSim>();
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    ASSERT_TRUE(vq_test::HsmSim::IsOk(sim_->Control(std::string(R"({"cmd":"auth","op":"add_user","name":")") +
                                                    kContextThreadsUser + R"(","password":")" + kContextThreadsPassword + "\"}")));
    // The configuration object's place is fixed for the process the first
    // time it is asked for: set it before, and write wherever it is. The
    // user's and the machine's files stay apart, as the tests after these in
    // the same process expect.
    char templ[] = "/tmp/vq-csp-threads-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    ::setenv("XDG_CONFIG_HOME", (base_ + "/user").c_str(), 1);
    ::setenv("HSM_MACHINE_CONFIG_DIR", (base_ + "/machine").c_str(), 1);
    CConfigBag& config = CConfigBag::GetInstance(kCurrentUser);
    std::filesystem::create_directories(std::filesystem::path(config.path()).parent_path());
    uint8_t key[vq::kPwdKeyLen];
    ASSERT_TRUE(vq::LoadPwdCipherKey(key));
    std::ofstream(config.path()) << "[general]\nhost=" << sim_->addr() << "\nport=" << sim_->port()
                                 << "\nuser=" << kContextThreadsUser << "\npassword=" << vq::cipher_usr_pwd(kContextThreadsPassword, key) << "\n"
                                 << GetParam().general << "[containers]\n";
    ASSERT_TRUE(config.refresh());
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::string base_;
  std::unique_ptr<vq_test::HsmSim> sim_;
};

TEST_P(CspThreads, TwoThreadsSignOnOneContext) {
  VTableProvStruc table{};
  table.Version = 3;
  std::string name = "Velkor HSM Cryptographic Provider";
  table.pszProvName = name.data();
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CPAcquireContext(&prov, "shared", CRYPT_NEWKEYSET, &table)) << std::hex << vq::platform::GetLastError();
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGenKey(prov, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &key));
  DWORD len = 0;
  ASSERT_TRUE(CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, nullptr, &len));
  Bytes blob(len);
  ASSERT_TRUE(CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
  CPDestroyKey(prov, key);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(PublicKeyOf(blob), EVP_PKEY_free);
  ASSERT_NE(pub, nullptr);

  std::atomic<int> signed_ok{0};
  auto worker = [&](int id) {
    for (int i = 0; i < kCycles; ++i) {
      const std::string message = "thread " + std::to_string(id) + " cycle " + std::to_string(i);
      HCRYPTHASH hash = 0;
      if (!CPCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) {
        ADD_FAILURE() << "create " << id << "/" << i << ": " << std::hex << vq::platform::GetLastError();
        continue;
      }
      DWORD sig_len = 0;
      Bytes sig;
      if (!CPHashData(prov, hash, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()),
                      0) ||
          !CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, nullptr, &sig_len)) {
        ADD_FAILURE() << "hash or size " << id << "/" << i << ": " << std::hex << vq::platform::GetLastError();
      } else {
        sig.resize(sig_len);
        if (!CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sig_len))
          ADD_FAILURE() << "sign " << id << "/" << i << ": " << std::hex << vq::platform::GetLastError();
        else if (!Verifies(pub.get(), message, Bytes(sig.begin(), sig.begin() + sig_len)))
          ADD_FAILURE() << "signature " << id << "/" << i << " does not verify";
        else
          ++signed_ok;
      }
      if (!CPDestroyHash(prov, hash))
        ADD_FAILURE() << "destroy " << id << "/" << i << ": " << std::hex << vq::platform::GetLastError();
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(signed_ok.load(), 2 * kCycles);

  // The context is still whole: one more signature on it.
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CPCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  ASSERT_TRUE(CPHashData(prov, hash, reinterpret_cast<const BYTE*>("after"), 5, 0));
  Bytes sig(128);
  len = static_cast<DWORD>(sig.size());
  ASSERT_TRUE(CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex
                                                                                  << vq::platform::GetLastError();
  EXPECT_TRUE(Verifies(pub.get(), "after", sig));
  CPDestroyHash(prov, hash);
  EXPECT_TRUE(CPReleaseContext(prov, 0));
}

INSTANTIATE_TEST_SUITE_P(Sessions, CspThreads,
                         ::testing::Values(Setting{"default", ""}, Setting{"short_lived", "short_lived_session=1\n"},
                                           Setting{"thread_safe", "thread_safe=1\n"},
                                           Setting{"short_lived_thread_safe",
                                                   "short_lived_session=1\nthread_safe=1\n"},
                                           // A probe every half second from the keep-alive thread.
                                           Setting{"keep_alive", "keep_alive=1\nsess_timeout=1\n"},
                                           Setting{"short_lived_keep_alive",
                                                   "short_lived_session=1\nkeep_alive=1\nsess_timeout=1\n"}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

// An acquire whose connection takes longer than the keep-alive interval: the
// keep-alive thread wakes while the context is still opening (and, with
// short-lived sessions, closing) its session. It must wait for the acquire,
// never read the session handle midway, and go on keeping the context's
// sessions alive after it. Run under ThreadSanitizer as well, which reports
// any read of the session handle that is not ordered with the acquire's.
class CspKeepAlive : public CspThreads {
 protected:
  int Probes() {
    int n = 0;
    const nlohmann::json records = nlohmann::json::parse(sim_->Records());
    for (const nlohmann::json& rec : records["records"])
      for (const nlohmann::json& req : rec["requests"])
        if (req["code"] == 1) ++n;
    return n;
  }
  // Waits (bounded) for the keep-alive thread to send more probes than `than`.
  bool ProbesBeyond(int than) {
    for (int i = 0; i < 150; ++i) {
      if (Probes() > than) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_P(CspKeepAlive, AcquireSlowerThanTheKeepAliveInterval) {
  // The opening handshake answered after three keep-alive intervals.
  ASSERT_TRUE(sim_->ConnectFault(R"({"kind": "stall", "ms": 1500})"));
  VTableProvStruc table{};
  table.Version = 3;
  std::string name = "Velkor HSM Cryptographic Provider";
  table.pszProvName = name.data();
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CPAcquireContext(&prov, "slow", CRYPT_NEWKEYSET, &table)) << std::hex << vq::platform::GetLastError();
  const bool short_lived = std::string(GetParam().general).find("short_lived_session=1") != std::string::npos;
  if (!short_lived) {
    // The context's one session is probed from now on.
    EXPECT_TRUE(ProbesBeyond(Probes()));
  } else {
    // No session between operations: the keep-alive thread wakes twice to
    // find none. A hash then keeps one open until it is destroyed, and that
    // one is probed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CPCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) << std::hex << vq::platform::GetLastError();
    EXPECT_TRUE(ProbesBeyond(Probes())) << "keep-alive stopped";
    EXPECT_TRUE(CPDestroyHash(prov, hash));
  }
  EXPECT_TRUE(CPReleaseContext(prov, 0));
}

INSTANTIATE_TEST_SUITE_P(Sessions, CspKeepAlive,
                         ::testing::Values(Setting{"keep_alive", "keep_alive=1\nsess_timeout=1\n"},
                                           Setting{"short_lived_keep_alive",
                                                   "short_lived_session=1\nkeep_alive=1\nsess_timeout=1\n"}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

}  // namespace
