// SPDX-License-Identifier: Apache-2.0
// The key storage provider's heap, text and log helpers, its unsupported
// slots and its registration store.
#include "ksp/ksp_helper.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "ksp/ksp_key.h"
#include "ksp/ksp_provider.h"

namespace {

TEST(KspHeap, ReAllocZeroFillsTheGrownTail) {
  auto* block = static_cast<BYTE*>(KSPAlloc(8, false));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 8);
  block = static_cast<BYTE*>(KSPReAlloc(block, 4096, true));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0xAB);
  for (int i = 8; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  KSPSecureFree(block, 4096);
  auto* zeroed = static_cast<BYTE*>(KSPReAlloc(nullptr, 16, true));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % alignof(std::max_align_t), 0u);
  EXPECT_EQ(VQCngKspFreeBuffer(zeroed), 0);
  KSPFree(nullptr);
  KSPZeroMemory(nullptr, 4);
  EXPECT_EQ(VQCngKspFreeBuffer(nullptr), 0);
}

TEST(KspText, WideCharToAscii) {
  char out[17];
  EXPECT_STREQ(WideCharToAscii(u"0123456789abcdef", out, sizeof(out)), "0123456789abcdef");
  EXPECT_EQ(WideCharToAscii(u"0123456789abcdefg", out, sizeof(out)), nullptr);
  EXPECT_EQ(WideCharToAscii(u"caf\u00e9", out, sizeof(out)), nullptr);
  EXPECT_STREQ(WideCharToAscii(u"", out, sizeof(out)), "");
  EXPECT_EQ(WideForLog(nullptr), "NULL");
  EXPECT_EQ(WideForLog(u"cl\u00e9"), "cl\xc3\xa9");
}

TEST(KspText, GenCNGFileName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/var/log/voraxcsp.log", "/var/log/voraxcsp_cng.log"},
               {"/var/log/csplog", "/var/log/csplog_cng"},
               {"/var/my.logs/csplog", "/var/my_cng.logs/csplog"},
               {nullptr, "_cng"}};
  for (const Case& c : cases) EXPECT_EQ(GenCNGFileName(c.in), c.out) << (c.in ? c.in : "null");
}

TEST(KspLog, LevelsAndNames) {
  EXPECT_EQ(CSPLogLevel2LoggerLevel(0), Logger::kError);
  EXPECT_EQ(CSPLogLevel2LoggerLevel(1), Logger::kError);
  EXPECT_EQ(CSPLogLevel2LoggerLevel(2), Logger::kDebug);
  EXPECT_EQ(CSPLogLevel2LoggerLevel(1000), Logger::kDisabled);
  EXPECT_EQ(CSPLogLevel2LoggerLevel(7), Logger::kDisabled);

  char name[kAlgNameLen] = "untouched";
  // Not bound yet: nothing would be logged, so the buffer stays as it is.
  EXPECT_STREQ(GetKeyAlgName(26, name, Logger::kDebug), "untouched");
  char path[] = "/tmp/vq-ksplog-XXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  VQFileLog sink;
  sink.Init((std::string(path) + "/k.log").c_str(), true);
  CNGLogger().Init(&sink, Logger::kDebug);
  EXPECT_STREQ(GetKeyAlgName(26, name, Logger::kDebug), "ecc_secp192r1");
  EXPECT_STREQ(GetKeyAlgName(30, name, Logger::kDebug), "ecc_secp256r1");
  EXPECT_STREQ(GetKeyAlgName(124, name, Logger::kDebug), "rsa8192");
  EXPECT_STREQ(GetKeyAlgName(9999, name, Logger::kDebug), "");
  EXPECT_STREQ(GetHashAlgName(255, name, Logger::kDebug), "identity-func");
  EXPECT_STREQ(GetHashAlgName(11, name, Logger::kDebug), "sha3-512");
  EXPECT_EQ(GetHashAlgName(4, nullptr, Logger::kDebug), nullptr);

  // Every unsupported slot answers the same, whatever it is given.
  const SECURITY_STATUS ns = kNteStatus(NTE_NOT_SUPPORTED);
  DWORD result = 7;
  EXPECT_EQ(VQCngKspPromptUser(0, 0, nullptr, 0), ns);
  EXPECT_EQ(VQCngKspPromptUser(1, 2, u"op", 0xFFFFFFFF), ns);
  EXPECT_EQ(VQCngKspNotifyChangeKey(0, nullptr, 0), ns);
  EXPECT_EQ(VQCngKspSecretAgreement(1, 2, 3, nullptr, 4), ns);
  EXPECT_EQ(VQCngKspDeriveKey(0, 0, u"kdf", nullptr, nullptr, 0, &result, 0), ns);
  EXPECT_EQ(VQCngKspDeriveKey(0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0), ns);
  EXPECT_EQ(VQCngKspFreeSecret(0, 0), ns);
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
  ASSERT_EQ(GetKeyStorageInterface(u"whatever", &table, 0), 0);
  EXPECT_EQ(table->Version.MajorVersion, 1);
  EXPECT_EQ(table->Version.MinorVersion, 0);
  EXPECT_EQ(table->PromptUser(0, 0, nullptr, 0), ns);
  EXPECT_EQ(table->GetProviderProperty(0, u"x", nullptr, 0, nullptr, 0), ns);
  EXPECT_EQ(table->SetProviderProperty(0, u"x", nullptr, 0, 0), ns);
  EXPECT_EQ(table->KeyDerivation, nullptr);
  EXPECT_EQ(GetKeyStorageInterface(nullptr, nullptr, 0), kNteStatus(NTE_INVALID_PARAMETER));

  const std::string file = std::string(path) + "/k_" + std::to_string(::getpid()) + ".log";
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find("VQCngKspDeriveKey fpos=\"i\" provider_handle=(nil) shared_secret_handle=(nil) "
                            "kdf=\"kdf\" parameter_list=(nil) derived_key=(nil) derived_key_len=0 result=7"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("VQCngKspFreeSecret fpos=\"e\" rv=0x80090029"), std::string::npos);

  // At the error level only failures reach the file.
  CNGLogger().Init(&sink, Logger::kError);
  EXPECT_EQ(VQCngKspFreeProvider(0), kNteStatus(NTE_INVALID_HANDLE));
  EXPECT_EQ(VQCngKspFreeSecret(0, 0), ns);
  std::stringstream after;
  after << std::ifstream(file).rdbuf();
  const std::string added = after.str().substr(text.str().size());
  EXPECT_NE(added.find("error VQCngKspFreeProvider"), std::string::npos) << added;
  EXPECT_EQ(added.find("VQCngKspFreeSecret"), std::string::npos) << added;
  CNGLogger().Init(&sink, Logger::kDisabled);
  CNGLogger().Close();
  std::filesystem::remove_all(path);
}

TEST(KspNaming, KeyIdsAndKeyNames) {
  char id[kKspKeyIdLen];
  std::string utf8;
  EXPECT_STREQ(ConvertKeyId(u"MyKey_01", id, &utf8), "MyKey_01");
  EXPECT_TRUE(utf8.empty());
  EXPECT_STREQ(ConvertKeyId(u"alice/Key1", id, &utf8), "alice/Key1");
  // The SHA-256 of "abc" begins ba7816bf8f01cfea414140de5dae2223b00361a3...
  ASSERT_NE(ConvertKeyId(u"abc def", id, &utf8), nullptr);
  EXPECT_EQ(utf8, "abc def");
  CalculateCNGKeyId("abc", id);
  EXPECT_STREQ(id, "CNG_BA7816BF8F01CFEA414140DE5DAE");
  // A name that already reads as a hashed id is a valid id of its own.
  EXPECT_STREQ(ConvertKeyId(u"CNG_BA7816BF8F01CFEA414140DE5DAE", id, &utf8), "CNG_BA7816BF8F01CFEA414140DE5DAE");
  EXPECT_TRUE(utf8.empty());
  EXPECT_EQ(ConvertKeyId(u"", id, &utf8), nullptr);
  EXPECT_EQ(ConvertKeyId(nullptr, id, &utf8), nullptr);
  // MD5 of "a" as UTF-16LE (61 00).
  CalculateKeyId(u"a", id);
  EXPECT_STREQ(id, "4144E195F46DE78A3623DA7364D04F11");

  NCryptKeyName* name = NewNcryptKeyName(u"Key", u"RSA", AT_SIGNATURE, 0x20);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name->pszName), u"Key");
  EXPECT_EQ(std::u16string(name->pszAlgid), u"RSA");
  EXPECT_EQ(name->pszAlgid, name->pszName + 5);
  EXPECT_EQ(name->dwLegacyKeySpec, AT_SIGNATURE);
  EXPECT_EQ(name->dwFlags, 0x20u);
  EXPECT_EQ(VQCngKspFreeBuffer(name), 0);

  KspKey* key = nullptr;
  EXPECT_EQ(GenerateKeyHandle(std::string(50, 'k').c_str(), nullptr, "", kCurrentUser, &key, true),
            kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(GenerateKeyHandle("k", std::string(256, 'c').c_str(), "", kCurrentUser, &key, true),
            kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(GenerateKeyHandle("k", nullptr, std::string(257, 'u'), kCurrentUser, &key, true),
            kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(GenerateKeyHandle(std::string(49, 'k').c_str(), nullptr, std::string(256, 'u'), kLocalMachine, &key,
                              false),
            0);
  EXPECT_EQ(CheckKspKeyHandle(reinterpret_cast<NCRYPT_KEY_HANDLE>(key)), key);
  EXPECT_EQ(key->location_, kLocalMachine);
  KSPFree(key);

  EXPECT_EQ(KeyFlags2KeyUsageFlags(0x1), 0x00FFFFFFu);
  EXPECT_EQ(KeyFlags2KeyUsageFlags(0x05000000), 6u);
  EXPECT_EQ(KeyFlags2KeyUsageFlags(0x02000000), 1u);
  EXPECT_TRUE(ShouldAddContainer(true, 0, 0));
  EXPECT_TRUE(ShouldAddContainer(false, AT_SIGNATURE, NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG));
  EXPECT_FALSE(ShouldAddContainer(false, AT_SIGNATURE, 0));
  EXPECT_FALSE(ShouldAddContainer(false, 4, NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG));
  EXPECT_EQ(GetDefaultGenKeyAlgId(u"RSA"), 6);
  EXPECT_EQ(GetDefaultGenKeyAlgId(u"rsa"), 0);
  EXPECT_EQ(GetDefaultGenKeyAlgId(nullptr), 0);
}

class CngRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vq-cngreg-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    ::setenv("HSM_CNG_REGISTRY_DIR", (dir_ + "/reg").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HSM_CNG_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string FunctionFile() { return dir_ + "/reg/contexts/Default/00010001/KEY_STORAGE"; }
  std::string Read(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }
  std::string dir_;
};

TEST_F(CngRegistration, RegisterUnregisterAndTest) {
  EXPECT_EQ(CngRegistryDir(), dir_ + "/reg");
  EXPECT_FALSE(DIsRegisteredCNGProvider());
  EXPECT_FALSE(DUnregisterCNGProvider());
  ASSERT_TRUE(DRegisterCNGProvider(false));
  EXPECT_TRUE(DIsRegisteredCNGProvider());
  const std::string record = Read(dir_ + "/reg/providers/Velkor HSM Cryptographic Provider");
  EXPECT_NE(record.find("image=voraxcsp.dll"), std::string::npos) << record;
  EXPECT_NE(record.find("interface=0x00010001"), std::string::npos);
  EXPECT_NE(record.find("function=KEY_STORAGE"), std::string::npos);
  EXPECT_EQ(Read(FunctionFile()), "priority=0xffffffff\nprovider=Velkor HSM Cryptographic Provider\n");

  // An existing registration without overwrite fails and changes nothing.
  EXPECT_FALSE(DRegisterCNGProvider(false));
  EXPECT_TRUE(DRegisterCNGProviderOverwrite());
  EXPECT_TRUE(DRegisterCNGProvider(true));
  EXPECT_EQ(Read(FunctionFile()), "priority=0xffffffff\nprovider=Velkor HSM Cryptographic Provider\n");

  EXPECT_TRUE(DUnregisterCNGProvider());
  EXPECT_FALSE(DIsRegisteredCNGProvider());
  // The context function itself stays.
  EXPECT_EQ(Read(FunctionFile()), "priority=0xffffffff\n");
  EXPECT_FALSE(DUnregisterCNGProvider());
  EXPECT_TRUE(DRegisterCNGProviderOverwrite());
  EXPECT_TRUE(DIsRegisteredCNGProvider());
}

TEST_F(CngRegistration, DefaultFolderIsUnderTheMachineConfiguration) {
  ::unsetenv("HSM_CNG_REGISTRY_DIR");
  ::setenv("HSM_MACHINE_CONFIG_DIR", (dir_ + "/machine").c_str(), 1);
  EXPECT_EQ(CngRegistryDir(), dir_ + "/machine/VelkorNetworks/cng");
  ::unsetenv("HSM_MACHINE_CONFIG_DIR");
}

// A registration file put in place in a folder that cannot be synced (one
// its owner may write in but not open) is made: the call succeeds, and the
// log, the only one there to hear it, names the file and why.
TEST_F(CngRegistration, ARegistrationWhoseFolderCannotBeSyncedIsMadeAndLogged) {
  const std::string provider_file = dir_ + "/reg/providers/Velkor HSM Cryptographic Provider";
  struct Row {
    const char* name;
    std::function<void()> before;  // as root, after a first registration
    std::string folder;            // closed to reading
    std::string file;              // the file whose folder is not synced
    bool overwrite;
  };
  const Row rows[] = {
      {"the provider's record replaced", [] {}, dir_ + "/reg/providers", provider_file, true},
      {"the provider listed again for its function", [] { ASSERT_TRUE(DUnregisterCNGProvider()); },
       dir_ + "/reg/contexts/Default/00010001", FunctionFile(), false},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);  // the writer reaches the store through it
  const std::string log_dir = dir_ + "/log";
  ASSERT_EQ(::mkdir(log_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(log_dir.c_str(), 65534, 65534), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_ + "/reg");
    ASSERT_TRUE(DRegisterCNGProvider(true));
    row.before();
    const std::string own = "chown -R 65534:65534 '" + dir_ + "/reg'";
    ASSERT_EQ(std::system(own.c_str()), 0);
    ASSERT_EQ(::chmod(row.folder.c_str(), 0300), 0);
    const std::string log = log_dir + "/" + std::to_string(&row - rows) + ".log";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      VQFileLog sink;
      sink.Init(log.c_str(), true);
      CNGLogger().Init(&sink, Logger::kError);
      const bool made = DRegisterCNGProvider(row.overwrite);
      CNGLogger().Init(&sink, Logger::kDisabled);
      CNGLogger().Close();
      ::_exit(made ? 0 : 101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the registration was not made";
    ::chmod(row.folder.c_str(), 0700);
    EXPECT_TRUE(DIsRegisteredCNGProvider());
    std::string said;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
      if (entry.path().filename().string().rfind(std::to_string(&row - rows) + "_", 0) == 0) said += Read(entry.path());
    }
    EXPECT_NE(said.find("Registration written, but its folder could not be synced."), std::string::npos) << said;
    EXPECT_NE(said.find("path='" + row.file + "' cause='Permission denied'"), std::string::npos) << said;
  }
}

bool CallAsAHost(const std::function<bool()>& call) noexcept { return call(); }

// A store the calls cannot use (a looping link, a folder its user may not
// read or search) is an answer of false from every registration call, never
// the end of the host: each call runs in a child as an unprivileged user,
// and must end by returning.
TEST_F(CngRegistration, AStoreThatCannotBeUsedFailsEveryCallAndEndsNoHost) {
  const std::string reg = dir_ + "/reg";
  const std::string record = reg + "/providers/Velkor HSM Cryptographic Provider";
  const std::string function_folder = reg + "/contexts/Default/00010001";
  auto loop = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(std::filesystem::path(path).filename(), path);
  };
  auto closed = [](const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
  };
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string closed_folder;  // mode 0 once made, if any
  };
  const Row rows[] = {
      {"the store is a looping link", [&] { loop(reg); }, ""},
      {"the providers folder is a looping link", [&] { loop(reg + "/providers"); }, ""},
      {"the provider's record is a looping link", [&] { loop(record); }, ""},
      {"the function file is a looping link", [&] { loop(function_folder + "/KEY_STORAGE"); }, ""},
      {"the function folder is a looping link", [&] { loop(function_folder); }, ""},
      {"the providers folder cannot be read", [&] { closed(reg + "/providers"); }, reg + "/providers"},
      {"the function folder cannot be read", [&] { closed(function_folder); }, function_folder},
      {"the contexts folder cannot be read", [&] { closed(reg + "/contexts"); }, reg + "/contexts"},
  };
  const struct {
    const char* name;
    std::function<bool()> call;
  } calls[] = {
      {"DRegisterCNGProvider", [] { return DRegisterCNGProvider(false); }},
      {"DRegisterCNGProviderOverwrite", [] { return DRegisterCNGProviderOverwrite(); }},
      {"DUnregisterCNGProvider", [] { return DUnregisterCNGProvider(); }},
      {"DIsRegisteredCNGProvider", [] { return DIsRegisteredCNGProvider(); }},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  for (const Row& row : rows) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(row.name) + ", " + call.name);
      std::error_code ec;
      if (std::filesystem::is_symlink(reg, ec)) std::filesystem::remove(reg);
      std::filesystem::remove_all(reg, ec);
      row.make();
      std::filesystem::create_directories(dir_ + "/reg", ec);  // no-op over the looping store
      const std::string own = "chown -R -h 65534:65534 '" + reg + "'";
      ASSERT_EQ(std::system(own.c_str()), 0);
      if (!row.closed_folder.empty()) {
        ASSERT_EQ(::chmod(row.closed_folder.c_str(), 0), 0);
      }
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
          ::_exit(100);
        }
        // As a C host calls it: an exception leaving the call ends the process.
        ::_exit(CallAsAHost(call.call) ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "answered true";
      if (!row.closed_folder.empty()) ::chmod(row.closed_folder.c_str(), 0700);
    }
  }
}

TEST_F(CngRegistration, AnUnwritableStoreFails) {
  ::setenv("HSM_CNG_REGISTRY_DIR", "/proc/no-such-store", 1);
  EXPECT_FALSE(DRegisterCNGProviderOverwrite());
  EXPECT_FALSE(DIsRegisteredCNGProvider());
}

}  // namespace
