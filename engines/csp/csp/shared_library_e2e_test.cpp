// SPDX-License-Identifier: Apache-2.0
// The provider as a host meets it: libvoraxcsp.so loaded with dlopen and
// entered through the resolved entry points, the thread's last error read
// by the host after each call (and through the platform's CryptoAPI front),
// against the simulated HSM. Signatures are checked with OpenSSL.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stores/crypt_api.h"
#include "csp/csp_api.h"
#include "hsm_sim_fixture.h"
#include "vq_pwd_cipher.h"

namespace {

using Bytes = std::vector<BYTE>;
using vq::platform::GetLastError;
using vq::platform::SetLastError;

constexpr const char* kSharedLibraryUser = "uma";
constexpr const char* kSharedLibraryPassword = "Pw-0f-Uma!";
constexpr const char* kProvider = "Velkor HSM Cryptographic Provider";
// Never a code any call below sets: shows that a call wrote the value.
constexpr DWORD kUntouched = 0x1234;

struct Provider {
  void* lib = nullptr;
#define VQ_ENTRY(name) decltype(&::name) name = nullptr;
  VQ_ENTRY(CPAcquireContext)
  VQ_ENTRY(CPReleaseContext)
  VQ_ENTRY(CPGetProvParam)
  VQ_ENTRY(CPSetProvParam)
  VQ_ENTRY(CPGenKey)
  VQ_ENTRY(CPDestroyKey)
  VQ_ENTRY(CPGetUserKey)
  VQ_ENTRY(CPExportKey)
  VQ_ENTRY(CPImportKey)
  VQ_ENTRY(CPCreateHash)
  VQ_ENTRY(CPHashData)
  VQ_ENTRY(CPGetHashParam)
  VQ_ENTRY(CPDuplicateHash)
  VQ_ENTRY(CPDestroyHash)
  VQ_ENTRY(CPSignHash)
  VQ_ENTRY(CPVerifySignature)
  VQ_ENTRY(CPGenRandom)
#undef VQ_ENTRY
};

class CspLibrary : public ::testing::Test {
 protected:
  // The loaded provider reads its configuration once for the process, so the
  // simulator and the configuration serve the whole suite; each test uses
  // containers of its own.
  static void SetUpTestSuite() {
    char templ[] = "/tmp/vq-csp-lib-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    std::filesystem::create_directories(base_ + "/VelkorNetworks");
    ::setenv("XDG_CONFIG_HOME", base_.c_str(), 1);
    ::setenv("HSM_MACHINE_CONFIG_DIR", base_.c_str(), 1);
    sim_ = new vq_test::HsmSim();
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    ASSERT_TRUE(vq_test::HsmSim::IsOk(sim_->Control(std::string(R"({"cmd":"auth","op":"add_user","name":")") +
                                                    kSharedLibraryUser + R"(","password":")" + kSharedLibraryPassword + "\"}")));
    uint8_t key[vq::kPwdKeyLen];
    ASSERT_TRUE(vq::LoadPwdCipherKey(key));
    std::ofstream(base_ + "/VelkorNetworks/velkor_hsm_csp.ini")
        << "[general]\nhost=" << sim_->addr() << "\nport=" << sim_->port() << "\nuser=" << kSharedLibraryUser
        << "\npassword=" << vq::cipher_usr_pwd(kSharedLibraryPassword, key) << "\n[containers]\n";

    p_.lib = dlopen(VORAXCSP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(p_.lib, nullptr) << dlerror();
#define VQ_RESOLVE(name)                                                 \
  p_.name = reinterpret_cast<decltype(p_.name)>(dlsym(p_.lib, #name)); \
  ASSERT_NE(p_.name, nullptr) << #name;
    VQ_RESOLVE(CPAcquireContext)
    VQ_RESOLVE(CPReleaseContext)
    VQ_RESOLVE(CPGetProvParam)
    VQ_RESOLVE(CPSetProvParam)
    VQ_RESOLVE(CPGenKey)
    VQ_RESOLVE(CPDestroyKey)
    VQ_RESOLVE(CPGetUserKey)
    VQ_RESOLVE(CPExportKey)
    VQ_RESOLVE(CPImportKey)
    VQ_RESOLVE(CPCreateHash)
    VQ_RESOLVE(CPHashData)
    VQ_RESOLVE(CPGetHashParam)
    VQ_RESOLVE(CPDuplicateHash)
    VQ_RESOLVE(CPDestroyHash)
    VQ_RESOLVE(CPSignHash)
    VQ_RESOLVE(CPVerifySignature)
    VQ_RESOLVE(CPGenRandom)
#undef VQ_RESOLVE
  }
  // The library stays loaded, as CryptoAPI leaves a provider: its
  // configuration objects live as long as the process.
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    std::filesystem::remove_all(base_);
  }

  void TearDown() override {
    for (HCRYPTPROV prov : open_) p_.CPReleaseContext(prov, 0);
  }

  // A context, and the last error the call left.
  HCRYPTPROV Acquire(const char* container, DWORD flags, DWORD* error = nullptr) {
    VTableProvStruc table{};
    table.Version = 3;
    table.dwProvType = PROV_RSA_FULL;
    std::string name = kProvider;
    table.pszProvName = name.data();
    HCRYPTPROV prov = 0;
    SetLastError(kUntouched);
    const BOOL ok = p_.CPAcquireContext(&prov, container, flags, &table);
    if (error != nullptr) *error = GetLastError();
    if (!ok) return 0;
    if (prov != 0) open_.push_back(prov);
    return prov;
  }
  HCRYPTHASH HashOf(HCRYPTPROV prov, const std::string& data) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(p_.CPCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    EXPECT_TRUE(p_.CPHashData(prov, hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()),
                              0));
    return hash;
  }

  static std::string base_;
  static vq_test::HsmSim* sim_;
  static Provider p_;
  std::vector<HCRYPTPROV> open_;
};

std::string CspLibrary::base_;
vq_test::HsmSim* CspLibrary::sim_ = nullptr;
Provider CspLibrary::p_;

TEST_F(CspLibrary, ErrorCodesReachTheHost) {
  DWORD error = 0;
  EXPECT_EQ(Acquire("codes_missing", 0, &error), 0u);
  EXPECT_EQ(error, NTE_BAD_KEYSET);
  ASSERT_NE(Acquire("codes", CRYPT_NEWKEYSET), 0u);
  EXPECT_EQ(Acquire("codes", CRYPT_NEWKEYSET, &error), 0u);
  EXPECT_EQ(error, NTE_EXISTS);

  HCRYPTPROV prov = Acquire("codes", 0);
  ASSERT_NE(prov, 0u);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(p_.CPGenKey(prov, AT_SIGNATURE, 1024u << 16, &key)) << std::hex << GetLastError();

  // A size query succeeds and says more data; a short buffer fails with it.
  BYTE name[4];
  DWORD len = sizeof(name);
  SetLastError(kUntouched);
  EXPECT_FALSE(p_.CPGetProvParam(prov, PP_NAME, name, &len, 0));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, 34u);

  const std::string message = "read by the host";
  HCRYPTHASH hash = HashOf(prov, message);
  DWORD sig_len = 0;
  SetLastError(kUntouched);
  ASSERT_TRUE(p_.CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, nullptr, &sig_len));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  Bytes sig(sig_len);
  ASSERT_TRUE(p_.CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sig_len));
  EXPECT_EQ(GetLastError(), 0u);
  SetLastError(kUntouched);
  EXPECT_TRUE(p_.CPVerifySignature(prov, hash, sig.data(), sig_len, key, nullptr, 0));
  EXPECT_EQ(GetLastError(), 0u);
  sig[7] ^= 0x40;
  SetLastError(kUntouched);
  EXPECT_FALSE(p_.CPVerifySignature(prov, hash, sig.data(), sig_len, key, nullptr, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  p_.CPDestroyHash(prov, hash);
  p_.CPDestroyKey(prov, key);

  // Each thread keeps its own value.
  std::thread([] { EXPECT_EQ(GetLastError(), 0u); }).join();
}

TEST_F(CspLibrary, CryptoApiFrontReturnsWhatTheProviderSet) {
  // The front finds the provider by its name, loads the same library, and
  // leaves the provider's own code for the caller.
  HCRYPTPROV prov = 0;
  SetLastError(kUntouched);
  EXPECT_FALSE(vq::platform::CryptAcquireContextA(&prov, "front_missing", kProvider, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  ASSERT_TRUE(vq::platform::CryptAcquireContextA(&prov, "front", kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  SetLastError(kUntouched);
  HCRYPTPROV again = 0;
  EXPECT_FALSE(vq::platform::CryptAcquireContextA(&again, "front", kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  EXPECT_TRUE(vq::platform::CryptReleaseContext(prov, 0));
}

TEST_F(CspLibrary, MalformedInputsAreRefused) {
  HCRYPTPROV prov = Acquire("inputs", CRYPT_NEWKEYSET);
  ASSERT_NE(prov, 0u);

  // A reader name that does not fit is refused, never cut.
  const std::string long_name(1024, 'r');
  SetLastError(kUntouched);
  EXPECT_FALSE(p_.CPSetProvParam(prov, PP_SMARTCARD_READER, reinterpret_cast<const BYTE*>(long_name.c_str()), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  const std::string longest(1023, 'r');
  EXPECT_TRUE(p_.CPSetProvParam(prov, PP_SMARTCARD_READER, reinterpret_cast<const BYTE*>(longest.c_str()), 0));
  EXPECT_TRUE(p_.CPSetProvParam(prov, PP_SMARTCARD_READER, reinterpret_cast<const BYTE*>("VQ_f_sc_reader"), 0));

  // A PUBLICKEYBLOB whose modulus is not bitlen long.
  HCRYPTKEY key = 0;
  ASSERT_TRUE(p_.CPGenKey(prov, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &key));
  DWORD len = 0;
  ASSERT_TRUE(p_.CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, nullptr, &len));
  Bytes blob(len + 1);
  ASSERT_TRUE(p_.CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
  ASSERT_EQ(len, 276u);
  p_.CPDestroyKey(prov, key);
  for (DWORD cut : {75u, 142u, 209u, 275u, 277u}) {
    HCRYPTKEY imported = 0;
    SetLastError(kUntouched);
    EXPECT_FALSE(p_.CPImportKey(prov, blob.data(), cut, 0, 0, &imported)) << cut;
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA) << cut;
    EXPECT_EQ(imported, 0u);
  }
  HCRYPTKEY whole = 0;
  ASSERT_TRUE(p_.CPImportKey(prov, blob.data(), 276, 0, 0, &whole)) << std::hex << GetLastError();
  p_.CPDestroyKey(prov, whole);
}

TEST_F(CspLibrary, RunningHashIsNotDuplicated) {
  HCRYPTPROV prov = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(prov, 0u);
  const std::string message = "abc";
  HCRYPTHASH hash = HashOf(prov, message);
  HCRYPTHASH copy = 0;
  // The HSM keeps one context per running hash and cannot copy it.
  SetLastError(kUntouched);
  EXPECT_FALSE(p_.CPDuplicateHash(prov, hash, nullptr, 0, &copy));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  EXPECT_EQ(copy, 0u);
  // The original goes on; once its value is known it may be copied.
  BYTE value[32];
  DWORD len = sizeof(value);
  ASSERT_TRUE(p_.CPGetHashParam(prov, hash, HP_HASHVAL, value, &len, 0));
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest(message.data(), message.size(), digest, &dlen, EVP_sha256(), nullptr);
  EXPECT_EQ(Bytes(value, value + len), Bytes(digest, digest + 32));
  ASSERT_TRUE(p_.CPDuplicateHash(prov, hash, nullptr, 0, &copy)) << std::hex << GetLastError();
  BYTE copied[32];
  len = sizeof(copied);
  ASSERT_TRUE(p_.CPGetHashParam(prov, copy, HP_HASHVAL, copied, &len, 0));
  EXPECT_EQ(Bytes(copied, copied + len), Bytes(digest, digest + 32));
  p_.CPDestroyHash(prov, copy);
  p_.CPDestroyHash(prov, hash);
}

TEST_F(CspLibrary, EveryEntryPointIsExported) {
  for (const char* name : {"CPAcquireContext", "CPReleaseContext", "CPGetProvParam", "CPSetProvParam", "CPGenKey",
                           "CPDeriveKey", "CPGetUserKey", "CPDestroyKey", "CPSetKeyParam", "CPGetKeyParam",
                           "CPDuplicateKey", "CPExportKey", "CPImportKey", "CPCreateHash", "CPHashData",
                           "CPHashSessionKey", "CPGetHashParam", "CPSetHashParam", "CPDuplicateHash", "CPDestroyHash",
                           "CPSignHash", "CPVerifySignature", "CPEncrypt", "CPDecrypt", "CPGenRandom",
                           "DCSPAddContainer", "DCSPRemoveContainer"})
    EXPECT_NE(dlsym(p_.lib, name), nullptr) << name;
  HCRYPTPROV prov = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(prov, 0u);
  BYTE bytes[16] = {};
  EXPECT_TRUE(p_.CPGenRandom(prov, sizeof(bytes), bytes));
  EXPECT_NE(Bytes(bytes, bytes + 16), Bytes(16, 0));
}

}  // namespace
