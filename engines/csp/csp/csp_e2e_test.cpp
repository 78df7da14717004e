// SPDX-License-Identifier: Apache-2.0
// The CryptoAPI entry points as CryptoAPI calls them, against the simulated
// HSM: contexts and containers, provider parameters, keys, blobs, hashes,
// signatures and encryption. Signatures, ciphertexts and exported keys are
// checked with OpenSSL, never with our own code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config_bag.h"
#include "container_name_values.h"
#include "csp/csp_api.h"
#include "file_size_limit.h"
#include "common/log_file.h"
#include "hsm_sim_fixture.h"
#include "openssl_cli.h"
#include "provider_sim_test.h"
#include "stores/credential_store.h"
#include "vs_service_fixture.h"
#include "velkor.h"
#include "vq_pwd_cipher.h"
#include "vq_refused_passwords.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<BYTE>;

// The user the simulated HSM is started with. It is also the first part of the key ids the
// provider makes, in front of the slash.
constexpr const char* kCspUser = "carol";
constexpr const char* kCspPassword = "Pw-0f-Carol!";

DWORD LastError() { return vq::platform::GetLastError(); }

// A file that is missing reads as an empty text, the same as an empty file, so a check that some
// text is absent passes for both.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary and closes at the end of the statement, so the file is complete before
// the openssl tool is started on it.
void WriteBytes(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

// CryptoAPI keeps RSA numbers, signatures and ciphertexts with the lowest byte first, while
// OpenSSL's files have the highest first. RSA data crossing between the two goes through this.
Bytes Reversed(const BYTE* p, size_t n) { return Bytes(std::make_reverse_iterator(p + n), std::make_reverse_iterator(p)); }

// Upper-case digits, because the result is searched for in the text openssl prints for a modulus,
// which is upper-case.
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (BYTE c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Two digits make a byte; a single digit left at the end is dropped, so "ABC" gives just 0xAB.
Bytes Unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads the lowest byte first, as the blobs store their numbers. The caller owns the result and
// frees it.
BIGNUM* LeNumber(const BYTE* p, size_t n) { return BN_lebin2bn(p, static_cast<int>(n), nullptr); }

// A PEM file of the key a PUBLICKEYBLOB or PRIVATEKEYBLOB holds, made with
// OpenSSL from the blob's numbers.
bool BlobToPem(const Bytes& blob, const std::string& path) {
  // The bit length stands at offset 12, the exponent at 16 and the modulus at 20. For 1024 bits, n
  // is 128 bytes and h, the size of the primes and the numbers derived from them, is 64.
  DWORD bitlen = 0, exp = 0;
  std::memcpy(&bitlen, blob.data() + 12, 4);
  std::memcpy(&exp, blob.data() + 16, 4);
  const size_t n = bitlen / 8, h = n / 2;
  const bool priv = blob[0] == PRIVATEKEYBLOB;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Keeps the numbers alive until the end: the builder holds on to them and reads them when the
  // parameter list is made.
  std::vector<BIGNUM*> nums;
  const BYTE* at = blob.data() + 20;
  nums.push_back(LeNumber(at, n));
  nums.push_back(BN_new());
  BN_set_word(nums.back(), exp);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, nums[0]);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, nums[1]);
  if (priv) {
    // In the order the blob stores them, each h bytes long. The private exponent follows these and
    // takes n bytes again.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    at += n;
    for (const char* name : names) {
      nums.push_back(LeNumber(at, h));
      OSSL_PARAM_BLD_push_BN(bld, name, nums.back());
      at += h;
    }
    nums.push_back(LeNumber(at, n));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, nums.back());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // A private blob must be built as a key pair; with the public selection its private numbers
  // would not become part of the key.
  bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
  if (ok) {
    FILE* f = std::fopen(path.c_str(), "w");
    ok = f != nullptr && (priv ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                               : PEM_write_PUBKEY(f, key)) == 1;
    if (f != nullptr) std::fclose(f);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // The numbers are freed on failure as well, since the function has no earlier return.
  for (BIGNUM* b : nums) BN_free(b);
  return ok;
}

// A test drives the provider through its entry points and checks the outcome from outside, in the
// configuration file, in the simulated HSM or with OpenSSL. Contexts got through Acquire are noted
// in open_ and released at the end, so a test may stop at a failed assertion without leaving any
// behind.
class CspTest : public vq_test::ProviderSimTest {
 protected:
  static void SetUpTestSuite() { MakeConfigFolders("vq-csp"); }
  static void TearDownTestSuite() { RemoveConfigFolders(); }

  // Each test starts with a simulator of its own and with both configuration files rewritten
  // without containers, so names can be used again from test to test.
  void SetUp() override {
    StartSim(kCspUser, kCspPassword);
    WriteConfig(kCurrentUser, "", "");
    WriteConfig(kLocalMachine, "", "");
  }
  void TearDown() override {
    // Releases what the test left open. A context released earlier must have been taken out of
    // open_, or it would be freed twice here.
    for (HCRYPTPROV prov : open_) CPReleaseContext(prov, 0);
  }

  // The configuration objects are the process's: their places were fixed by
  // whichever test asked for them first, maybe another suite's.
  static std::string IniPath(ConfigLocation loc) { return ConfigPath(loc); }
  void WriteConfig(ConfigLocation loc, const std::string& general, const std::string& containers, int port = 0) {
    WriteProviderConfig(IniPath(loc), loc, general, containers, port);
  }
  // Asks the simulator over its control channel instead of the provider, so tests see what the HSM
  // really holds.
  json Objects() { return Control({{"cmd", "keys"}, {"op", "list"}, {"user", kCspUser}})["objects"]; }

  // Returns 0 on failure and leaves the last error for the test to read. cloud changes the
  // provider name in the record, which is what makes the provider choose the cloud variant.
  HCRYPTPROV Acquire(const char* name, DWORD flags, bool cloud = false) {
    VTableProvStruc table{};
    table.Version = 3;
    table.dwProvType = PROV_RSA_FULL;
    // A named string, because the record wants a pointer to writable characters that stays good
    // through the call.
    std::string prov_name = cloud ? "Velkor Cloud Cryptographic Provider" : "Velkor HSM Cryptographic Provider";
    table.pszProvName = prov_name.data();
    HCRYPTPROV prov = 0;
    if (!CPAcquireContext(&prov, name, flags, &table)) return 0;
    open_.push_back(prov);
    return prov;
  }
  void Release(HCRYPTPROV prov) {
    // Taken out of the list first, so TearDown does not release the same context again.
    std::erase(open_, prov);
    EXPECT_TRUE(CPReleaseContext(prov, 0));
  }
  // Reads the id from the provider's own configuration object, in the HSM variant's list. The
  // result is empty both for a missing container and for a container without a key of this kind.
  std::string KeyId(ConfigLocation loc, const char* container, DWORD spec) {
    char* id = nullptr;
    CConfigBag::GetInstance(loc).find_container(container, false, &id, nullptr,
                                                spec == AT_SIGNATURE ? CConfigBag::ksig : CConfigBag::kexc);
    return id != nullptr ? id : "";
  }
  // A container of its own with a key pair of this spec and size.
  HCRYPTPROV WithKey(const char* container, DWORD spec, DWORD bits, DWORD flags = CRYPT_EXPORTABLE) {
    HCRYPTPROV prov = Acquire(container, CRYPT_NEWKEYSET);
    EXPECT_NE(prov, 0u);
    HCRYPTKEY key = 0;
    // The high half of the flags carries the size in bits: 2048 with CRYPT_EXPORTABLE is
    // 0x08000001.
    EXPECT_TRUE(CPGenKey(prov, spec, (bits << 16) | flags, &key)) << std::hex << LastError();
    // This closes the handle; the key pair stays in the HSM and in the container, from where tests
    // open it with CPGetUserKey.
    if (key != 0) CPDestroyKey(prov, key);
    return prov;
  }
  // Asks for the size, then for the blob. The size query succeeds and still sets ERROR_MORE_DATA,
  // which the check in the middle holds the provider to.
  Bytes Export(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY wrap, DWORD type) {
    DWORD len = 0;
    EXPECT_TRUE(CPExportKey(prov, key, wrap, type, 0, nullptr, &len)) << std::hex << LastError();
    EXPECT_EQ(LastError(), ERROR_MORE_DATA);
    Bytes blob(len);
    EXPECT_TRUE(CPExportKey(prov, key, wrap, type, 0, blob.data(), &len)) << std::hex << LastError();
    blob.resize(len);
    return blob;
  }
  // Returns a hash that has been fed but whose value has not been asked for; the test destroys it.
  HCRYPTHASH HashOf(HCRYPTPROV prov, ALG_ID alg, const std::string& data) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CPCreateHash(prov, alg, 0, 0, &hash)) << std::hex << LastError();
    EXPECT_TRUE(CPHashData(prov, hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    return hash;
  }
  // The public key the HSM holds for a key id, as PEM for the openssl tool.
  bool HsmPublicPem(const std::string& key_id, OpensslCli& cli, const std::string& file) {
    // The HSM knows the object by the part after the slash. An id without a slash is used whole,
    // since npos + 1 is 0.
    const std::string name = key_id.substr(key_id.find('/') + 1);
    const json obj = Object(name);
    if (obj.is_null()) return false;
    // The simulator gives the key as hexadecimal DER. It goes to openssl without passing through
    // the provider, so a wrong export cannot confirm itself.
    WriteBytes(cli.Path(file + ".der"), Unhex(obj["public_key_der"].get<std::string>()));
    return cli.Run("pkey -pubin -inform DER -in " + file + ".der -out " + file);
  }

  std::vector<HCRYPTPROV> open_;
};

// -- contexts and containers ---------------------------------------------------

TEST_F(CspTest, DefaultContainerIsCreatedOnceAndNeverEnumerated) {
  // Two contexts without a name, to see that the second finds the default container instead of
  // adding another.
  HCRYPTPROV a = Acquire(nullptr, 0);
  ASSERT_NE(a, 0u) << std::hex << LastError();
  HCRYPTPROV b = Acquire(nullptr, 0);
  ASSERT_NE(b, 0u);
  const std::string ini = ReadText(IniPath(kCurrentUser));
  // The first and the last occurrence are at the same place, so the name stands there once. That
  // also holds when the name is absent, which is why the next check is needed.
  EXPECT_EQ(ini.find("default_container"), ini.rfind("default_container")) << ini;
  EXPECT_NE(ini.find("default_container"), std::string::npos) << ini;
  char name[256];
  DWORD len = sizeof(name);
  ASSERT_TRUE(CPGetProvParam(a, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0));
  EXPECT_STREQ(name, "default_container");
  // Without a name, a new key set is always refused.
  EXPECT_EQ(Acquire(nullptr, CRYPT_NEWKEYSET), 0u);
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);
}

// Follows one container through its life: absent, created, refused a second time, opened, given a
// key and deleted with it.
TEST_F(CspTest, NewOpenAndDeleteKeySets) {
  EXPECT_EQ(Acquire("c1", 0), 0u);
  EXPECT_EQ(LastError(), NTE_BAD_KEYSET);
  HCRYPTPROV prov = Acquire("c1", CRYPT_NEWKEYSET);
  ASSERT_NE(prov, 0u);
  EXPECT_EQ(Acquire("c1", CRYPT_NEWKEYSET), 0u);
  EXPECT_EQ(LastError(), NTE_EXISTS);
  EXPECT_NE(Acquire("c1", 0), 0u);
  // The user's container is not the machine's.
  EXPECT_EQ(Acquire("c1", CRYPT_MACHINE_KEYSET), 0u);
  EXPECT_EQ(LastError(), NTE_BAD_KEYSET);
  // New and delete together match neither action and are refused.
  EXPECT_EQ(Acquire("c1", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET), 0u);
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);

  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGenKey(prov, AT_SIGNATURE, 0, &key));
  CPDestroyKey(prov, key);
  const std::string id = KeyId(kCurrentUser, "c1", AT_SIGNATURE);
  // The key is seen in the HSM first; otherwise finding it gone after the delete would prove
  // nothing.
  ASSERT_FALSE(Object(id.substr(id.find('/') + 1)).is_null());

  // Starts at 1, so the 0 checked after the call shows that the provider cleared it.
  HCRYPTPROV none = 1;
  VTableProvStruc table{};
  table.Version = 3;
  // Called directly, because a successful delete gives no handle and Acquire would report that 0
  // as a failure.
  EXPECT_TRUE(CPAcquireContext(&none, "c1", CRYPT_DELETEKEYSET, &table)) << std::hex << LastError();
  EXPECT_EQ(none, 0u);
  EXPECT_TRUE(Object(id.substr(id.find('/') + 1)).is_null()) << "the key pair leaves the HSM with its container";
  EXPECT_EQ(Acquire("c1", 0), 0u);
  EXPECT_EQ(Acquire("c1", CRYPT_DELETEKEYSET), 0u);
  EXPECT_EQ(LastError(), NTE_BAD_KEYSET_PARAM);
}

// The container names two keys the HSM does not have. Deleting treats a missing key as already
// removed; failing on it would leave a container nobody could delete.
TEST_F(CspTest, DeletingAContainerWhoseKeysAreGoneSucceeds) {
  WriteConfig(kCurrentUser, "", "gone=carol/nothing;carol/neither\n");
  HCRYPTPROV none = 0;
  EXPECT_TRUE(CPAcquireContext(&none, "gone", CRYPT_DELETEKEYSET, nullptr)) << std::hex << LastError();
  EXPECT_EQ(ReadText(IniPath(kCurrentUser)).find("gone="), std::string::npos);
}

// Covers the three flags that may go with an action. The order matters for the silent part: a
// silent context is opened while show_dlg is unset, then refused once the file turns the dialog
// on.
TEST_F(CspTest, VerifyMachineAndSilentContexts) {
  EXPECT_EQ(Acquire("named", CRYPT_VERIFYCONTEXT), 0u);
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);
  HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(verify, 0u);
  // A verify context has no access to key pairs, hence NTE_PERM and not NTE_NO_KEY.
  HCRYPTKEY key = 0;
  EXPECT_FALSE(CPGetUserKey(verify, AT_SIGNATURE, &key));
  EXPECT_EQ(LastError(), NTE_PERM);

  HCRYPTPROV machine = Acquire("m1", CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET);
  ASSERT_NE(machine, 0u);
  // The container must be in the machine's file and absent from the user's, so a write to the
  // wrong file or to both is caught.
  EXPECT_NE(ReadText(IniPath(kLocalMachine)).find("m1="), std::string::npos);
  EXPECT_EQ(ReadText(IniPath(kCurrentUser)).find("m1="), std::string::npos);
  DWORD type = 0, len = sizeof(type);
  ASSERT_TRUE(CPGetProvParam(machine, PP_KEYSET_TYPE, reinterpret_cast<BYTE*>(&type), &len, 0));
  EXPECT_EQ(type, CRYPT_MACHINE_KEYSET);
  // len still holds 4 from the call before, the size of type, so it can be used again unchanged.
  ASSERT_TRUE(CPGetProvParam(verify, PP_KEYSET_TYPE, reinterpret_cast<BYTE*>(&type), &len, 0));
  EXPECT_EQ(type, 0u);

  // Silent contexts refuse a protected key, and never ask the credential agent.
  HCRYPTPROV silent = Acquire(nullptr, CRYPT_SILENT);
  ASSERT_NE(silent, 0u);
  EXPECT_FALSE(CPGenKey(silent, CALG_AES_128, CRYPT_USER_PROTECTED, &key));
  EXPECT_EQ(LastError(), NTE_SILENT_CONTEXT);
  WriteConfig(kCurrentUser, "show_dlg=1\n", "");
  EXPECT_EQ(Acquire(nullptr, CRYPT_SILENT), 0u);
  EXPECT_EQ(LastError(), NTE_SILENT_CONTEXT);
}

TEST_F(CspTest, AnUnreachableHsmIsTriedTwice) {
  const std::string log_dir = base_ + "/log-unreachable";
  std::filesystem::create_directories(log_dir);
  // Port 1 instead of the simulator's, where no HSM is expected to answer, so the connection fails
  // on the way and a second try is due.
  WriteConfig(kCurrentUser, "debug=2\nlog_path=" + log_dir + "/csp.log\n", "", 1);
  CLogFile::instance().CloseLog();  // opened again from this configuration
  EXPECT_EQ(Acquire(nullptr, 0), 0u);
  EXPECT_EQ(LastError(), NTE_FAIL);
  CLogFile::instance().Flush();
  std::string log;
  // Joins whatever files the log made in this folder, since the file on disk does not carry the
  // configured name as it stands.
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) log += ReadText(entry.path());
  // The attempt number follows the bracket, so "(1:" and "(2:" show both tries and the missing
  // "(3:" shows that it stopped there.
  EXPECT_NE(log.find("[hsm_connect] hsm connection failed (1:"), std::string::npos) << log;
  EXPECT_NE(log.find("[hsm_connect] hsm connection failed (2:"), std::string::npos) << log;
  EXPECT_EQ(log.find("(3:"), std::string::npos);
  EXPECT_NE(log.find("[CPAcquireContext] Return: FALSE. An internal error occurred."), std::string::npos);
  // Closed so that the next test does not go on writing to this test's log.
  CLogFile::instance().CloseLog();
}

// The two C exports on the user's file. One key id is enough and either may be missing; with
// neither, nothing is written.
TEST_F(CspTest, ContainerExports) {
  EXPECT_EQ(DCSPAddContainer("x", nullptr, nullptr), 0);
  EXPECT_EQ(ReadText(IniPath(kCurrentUser)).find("x="), std::string::npos);
  EXPECT_NE(DCSPAddContainer("x", "a", "b"), 0);
  EXPECT_EQ(KeyId(kCurrentUser, "x", AT_SIGNATURE), "a");
  EXPECT_EQ(KeyId(kCurrentUser, "x", AT_KEYEXCHANGE), "b");
  // The line's form is name, signature id, semicolon, exchange id; swapping the two would go
  // unnoticed without this check on the text.
  EXPECT_NE(ReadText(IniPath(kCurrentUser)).find("x=a;b"), std::string::npos);
  EXPECT_EQ(DCSPAddContainer("x", "a", nullptr), 0) << "already there";
  EXPECT_NE(DCSPAddContainer("y", nullptr, "e"), 0);
  EXPECT_EQ(KeyId(kCurrentUser, "y", AT_KEYEXCHANGE), "e");
  EXPECT_NE(DCSPRemoveContainer("x"), 0);
  // The second removal finds nothing and must say so; it is not treated as done.
  EXPECT_EQ(DCSPRemoveContainer("x"), 0);
  EXPECT_EQ(ReadText(IniPath(kCurrentUser)).find("x="), std::string::npos);
}

// A container the file cannot take is refused with its cause in the log,
// through both ways of adding one.
TEST_F(CspTest, ARefusedContainerSaysWhy) {
  // Seven rows pair a way of adding with a reason for refusal. In each the file must stay byte for
  // byte the same and the log must hold the reason.
  const std::string log_dir = base_ + "/log-refused";
  std::string full;
  // Fills the section to its maximum of 6000, so that one more container is the first that does
  // not fit.
  for (int i = 0; i < 6000; ++i) full += "k" + std::to_string(i) + "=id\n";
  // by_acquire picks between CPAcquireContext and the export. words starts at the container's
  // name: quoted where the check of the line refuses it, unquoted where the add itself fails.
  const struct {
    const char* name;
    std::string containers;
    bool by_acquire;
    const char* container;
    const char* words;
  } rows[] = {
      {"export, at the 6000th", full, false, "one-more", "one-more: the section holds 6000 containers, its most"},
      {"new key set, at the 6000th", full, true, "one-more", "one-more: the section holds 6000 containers, its most"},
      {"export, a key id too long", "", false, "long", "'long': a key id is longer than the file holds (80 bytes)"},
      {"export, a distinguished name", "", false, "CN=John Doe",
       "'CN=John Doe': its name holds '=', which ends a container's name in the file"},
      {"new key set, a distinguished name", "", true, "CN=web01",
       "'CN=web01': its name holds '=', which ends a container's name in the file"},
      {"new key set, a retired name", "", true, "#retired web01",
       "'#retired web01': its name begins with '#', ';' or '[', which the file reads as a comment or a group"},
      {"new key set, a line break and a group", "", true, "web01\n[x]",
       "'web01\\x0A[x]': it holds a line break, which would end its line in the file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder per row, so a message logged for an earlier row cannot satisfy a later one.
    std::filesystem::remove_all(log_dir);
    std::filesystem::create_directories(log_dir);
    WriteConfig(kCurrentUser, "debug=2\nlog_path=" + log_dir + "/csp.log\n", row.containers);
    CLogFile::instance().CloseLog();  // opened again from this configuration
    const std::string before = ReadText(IniPath(kCurrentUser));
    if (row.by_acquire) {
      EXPECT_EQ(Acquire(row.container, CRYPT_NEWKEYSET), 0u);
      // A name the file cannot hold is a bad key set, before the HSM.
      if (row.containers.empty()) {
        // The full section is left out of this check: its name is a good one, so that refusal
        // comes later, from the add after the HSM was reached, with another error.
        EXPECT_EQ(LastError(), NTE_BAD_KEYSET_PARAM);
      }
    } else {
      // As many characters as the key id buffer has bytes, which leaves no room for the
      // terminator.
      const std::string too_long(kContainerKeyIdLen, 'i');
      const bool long_row = std::string(row.container) == "long";
      EXPECT_EQ(DCSPAddContainer(row.container, long_row ? too_long.c_str() : "a", "b"), 0);
    }
    EXPECT_EQ(ReadText(IniPath(kCurrentUser)), before) << "nothing written";
    CLogFile::instance().Flush();
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir)) log += ReadText(entry.path());
    EXPECT_NE(log.find(std::string("Unable to create container ") + row.words), std::string::npos) << log;
    CLogFile::instance().CloseLog();
  }
}

// Another user's file in a folder this user may write: the provider writes
// nothing, and its log names the file and its owner.
TEST_F(CspTest, AnotherUsersFileIsRefusedNamingItsOwner) {
  // Changing owners here and dropping rights in the child both need root.
  ASSERT_EQ(::geteuid(), 0u) << "another user's file is made as root";
  const std::string ini = IniPath(kCurrentUser);
  const std::string folder = ini.substr(0, ini.rfind('/'));
  const std::string log_dir = base_ + "/log-owner";
  std::filesystem::remove_all(log_dir);
  std::filesystem::create_directories(log_dir);
  // The child runs as uid 65534 and has to write its log here; without this the reason it looks
  // for could not be logged.
  ASSERT_EQ(::chown(log_dir.c_str(), 65534, 65534), 0);
  WriteConfig(kCurrentUser, "debug=2\nlog_path=" + log_dir + "/csp.log\n", "");
  CLogFile::instance().CloseLog();  // opened again, by the other user, from this configuration
  const std::string before = ReadText(ini);
  // The file goes to root while its folder goes to the other user below. The folder's rights would
  // then let that user replace the file, so it is the provider's own look at the owner that
  // refuses.
  ASSERT_EQ(::chown(ini.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
  // Opens each folder from the file's up to base_, so the child can reach the file once it is no
  // longer root. The loop ends when the path gets shorter than base_.
  for (std::string up = folder; up.size() >= base_.size(); up = up.substr(0, up.rfind('/')))
    ::chmod(up.c_str(), 0755);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const std::string said = std::string("Unable to create container other-user: ") + ini +
                           ": is owned by another user, root (uid 0); refusing to replace it";
  // Rights dropped with setuid do not come back, so this happens in a child and the test process
  // stays root.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups first and the user last: after setuid the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // The child leaves through _exit, so it does not run the fixture's clean-up or report test
    // results a second time; its exit code names the step that failed.
    if (DCSPAddContainer("other-user", "a", "b") != 0) ::_exit(1);
    CLogFile::instance().Flush();
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir)) log += ReadText(entry.path());
    ::_exit(log.find(said) != std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The folder goes back to root before the outcome is judged, so a failed check below does not
  // leave it with the other user.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written; 2: the rights could not be dropped; 3: the log does not say "
                                    << said;
  EXPECT_EQ(ReadText(ini), before) << "nothing written";
  CLogFile::instance().CloseLog();
}

// The provider's log by default (debug=2, no log_path, no HSM_LOG_DIR) is
// $XDG_STATE_HOME/VelkorNetworks/log/VQ_HsmCsp_<pid>.log: its folders are
// made, owner-only, the state folder too; where they cannot be made, the
// host's standard error says why nothing is logged.
TEST_F(CspTest, TheDefaultLogFolderIsMadeOrWhyNotIsSaid) {
  // The optional keeps a variable that was not set apart from one set to an empty text, so the end
  // of the test can put back exactly what was there.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"XDG_STATE_HOME", "HSM_LOG_DIR", "HSM_LOG_DEBUG", "HSM_LOG_LEVEL", "HSM_CSP_LOGLEVEL"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  // Neither of the two levels exists yet, so the provider has to make the parents too, not just
  // its own folders inside.
  const std::string state = base_ + "/state-made/deeper";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  WriteConfig(kCurrentUser, "debug=2\n", "");
  CLogFile::instance().CloseLog();  // opened again from this configuration
  EXPECT_NE(DCSPAddContainer("logged", "a", "b"), 0);
  CLogFile::instance().Flush();
  // Checks the folders above the provider's own as well, since a state folder made on the way must
  // be as private as the log folder.
  for (const std::string& folder : {base_ + "/state-made", state, state + "/VelkorNetworks", state + "/VelkorNetworks/log"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  const std::string log =
      ReadText(state + "/VelkorNetworks/log/VQ_HsmCsp_" + std::to_string(::getpid()) + ".log");
  EXPECT_NE(log.find("[AddCspContainer] Container:'logged'"), std::string::npos) << log;
  CLogFile::instance().CloseLog();

  // A state folder that is a file: no log, and the reason on standard error.
  const std::string blocked = base_ + "/state-file";
  // A plain file at the place of the state folder, so that no folder can be made beneath it.
  std::ofstream(blocked) << "not a folder";
  ::setenv("XDG_STATE_HOME", blocked.c_str(), 1);
  WriteConfig(kCurrentUser, "debug=2\n", "");
  // Captured around the one call, so the text compared is what the provider wrote there.
  testing::internal::CaptureStderr();
  EXPECT_NE(DCSPAddContainer("unlogged", "a", "b"), 0) << "the provider goes on without its log";
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("voraxcsp: the provider's log " + blocked + "/VelkorNetworks/log/VQ_HsmCsp_" +
                      std::to_string(::getpid()) + ".log cannot be written (" + blocked +
                      " is there but is no folder); nothing is logged."),
            std::string::npos)
      << said;
  EXPECT_FALSE(CLogFile::instance().is_open());

  // A folder that cannot be made (the kernel's own folder takes none, for
  // root too): the reason is mkdir's own, not that the folder is absent.
  const std::string unmade = "/sys/vq-no-state";
  errno = 0;
  // The test tries the same mkdir itself, to learn which error the kernel gives here; it can
  // differ between hosts. ENOENT is ruled out, since that would be the reason "folder absent"
  // which the message must not give.
  ASSERT_NE(::mkdir(unmade.c_str(), 0700), 0);
  const int mkdir_error = errno;
  ASSERT_NE(mkdir_error, ENOENT);
  ::setenv("XDG_STATE_HOME", (unmade + "/state").c_str(), 1);
  WriteConfig(kCurrentUser, "debug=2\n", "");
  testing::internal::CaptureStderr();
  EXPECT_NE(DCSPAddContainer("unlogged2", "a", "b"), 0) << "the provider goes on without its log";
  const std::string told = testing::internal::GetCapturedStderr();
  // The folder named is the first that could not be made, not the deeper one the log wanted.
  EXPECT_NE(told.find("(its folder " + unmade + " could not be made: " + std::strerror(mkdir_error) +
                      "); nothing is logged."),
            std::string::npos)
      << told;
  EXPECT_FALSE(CLogFile::instance().is_open());
  // Put back at the end of the test body; an assertion that stops the test earlier leaves the
  // changed variables in place for the tests after it.
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

// Generated names and key ids through the provider's two writers, the
// container export and a new key set of CryptoAPI: each is read back by
// the provider's reader (a fresh read of the file) as it was given, or is
// refused with the file as it was (a new key set with NTE_BAD_KEYSET_PARAM,
// never a success that a second one repeats).
TEST_F(CspTest, GeneratedNamesAreKeptWholeOrRefusedByBothWriters) {
  // The seed and the row number go into the failure trace, so a failing value can be made again.
  const uint64_t seed = vq_test::ValueSeed() + 10;
  vq_test::ContainerValues values(seed);
  auto reads = [&](const std::string& name, std::string* sig, std::string* exc) {
    // A new object per look, so the answer comes from the file and not from what the provider's
    // own object has in memory.
    auto bag = std::make_unique<CConfigBag>(kCurrentUser, IniPath(kCurrentUser));
    bag->disable_autosave();
    char* id = nullptr;
    if (!bag->find_container(name.c_str(), false, &id, nullptr, CConfigBag::ksig)) return false;
    *sig = id;
    bag->find_container(name.c_str(), false, &id, nullptr, CConfigBag::kexc);
    *exc = id;
    return true;
  };
  int kept = 0, refused = 0;
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(vq_test::SeedNote(seed, i));
    const std::string name = values.Name();
    std::string sig = values.KeyId();
    const std::string exc = values.KeyId();
    if (name.empty() || name == "default_container") continue;  // no name: the default container's rules
    if (sig.empty() && exc.empty()) sig = "k";                 // no key at all: refused for that alone
    SCOPED_TRACE(testing::PrintToString(name) + " " + testing::PrintToString(sig) + " " + testing::PrintToString(exc));
    // Each value starts from a file without containers, so a row's result does not depend on the
    // rows before it.
    WriteConfig(kCurrentUser, "", "");
    const std::string before = ReadText(IniPath(kCurrentUser));
    std::string got_sig, got_exc;
    // The only outcomes allowed are the three texts read back as given, or a file that did not
    // change.
    if (DCSPAddContainer(name.c_str(), sig.c_str(), exc.c_str()) != 0) {
      ASSERT_TRUE(reads(name, &got_sig, &got_exc)) << ReadText(IniPath(kCurrentUser));
      EXPECT_EQ(got_sig, sig);
      EXPECT_EQ(got_exc, exc);
      ++kept;
    } else {
      EXPECT_EQ(ReadText(IniPath(kCurrentUser)), before);
      ++refused;
    }

    WriteConfig(kCurrentUser, "", "");
    const std::string empty = ReadText(IniPath(kCurrentUser));
    // For a name the file can hold, the first attempt succeeds and the second gets NTE_EXISTS. For
    // one it cannot, the first gets NTE_BAD_KEYSET_PARAM and the file is unchanged. A second
    // success would mean the first was stored under another name or not at all.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const HCRYPTPROV prov = Acquire(name.c_str(), CRYPT_NEWKEYSET);
      if (prov == 0) {
        const DWORD error = LastError();
        // Taken by the first attempt, or refused before the file.
        if (attempt == 1 && error == NTE_EXISTS) break;
        EXPECT_EQ(error, NTE_BAD_KEYSET_PARAM);
        EXPECT_EQ(ReadText(IniPath(kCurrentUser)), empty);
        break;
      }
      Release(prov);
      EXPECT_EQ(attempt, 0) << "a second new key set of one name succeeded";
      ASSERT_TRUE(reads(name, &got_sig, &got_exc)) << ReadText(IniPath(kCurrentUser));
      // A new key set has no keys yet, so both ids must read back empty.
      EXPECT_EQ(got_sig, "");
      EXPECT_EQ(got_exc, "");
    }
  }
  // Guards the test itself: if the values were nearly all kept or nearly all refused, one half of
  // the rule would go untested. The counts come from the export alone.
  EXPECT_GT(kept, 10);
  EXPECT_GT(refused, 10);
}

// A container asked with both keys is written whole or not at all: a disk
// that takes the line with one key but not the line with both leaves no
// container behind.
TEST_F(CspTest, AContainerOfTwoKeysIsWrittenWholeOrNotAtAll) {
  ASSERT_NE(DCSPAddContainer("warm", "s", nullptr), 0);  // the provider's set-up writes come first
  const std::string before = ReadText(IniPath(kCurrentUser));
  {
    // Leaves room for 13 bytes, the line with the signature id alone. The whole line,
    // pair=sig-id;exc-id, takes 19, so writing the keys one after the other would get its first
    // step through and be caught. The limit ends with this block.
    vq_test::FileSizeLimit limit(before.size() + std::strlen("pair=sig-id;\n"));
    EXPECT_EQ(DCSPAddContainer("pair", "sig-id", "exc-id"), 0);
  }
  EXPECT_EQ(ReadText(IniPath(kCurrentUser)), before);
  // Asked of the object in memory as well, since a container dropped from the file could still be
  // listed there.
  EXPECT_FALSE(CConfigBag::GetInstance(kCurrentUser).find_container("pair", false, nullptr, nullptr,
                                                                     CConfigBag::ksig));
  // The same add succeeds once there is room, so the failure left nothing that blocks the name.
  EXPECT_NE(DCSPAddContainer("pair", "sig-id", "exc-id"), 0);
  EXPECT_NE(ReadText(IniPath(kCurrentUser)).find("pair=sig-id;exc-id\n"), std::string::npos);
}

// -- provider parameters -------------------------------------------------------

TEST_F(CspTest, AlgorithmsThroughTheTwoCallPattern) {
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u);
  // Both parameters move the same position in the context, so the second round must begin with
  // CRYPT_FIRST or it would find the list already at its end.
  for (DWORD param : {PP_ENUMALGS, PP_ENUMALGS_EX}) {
    std::vector<ALG_ID> algs;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
      DWORD len = 0;
      // This size query ends the loop: after the 16th row it fails with ERROR_NO_MORE_ITEMS. It
      // carries CRYPT_FIRST in the first round, so the fetch below can pass 0.
      if (!CPGetProvParam(prov, param, nullptr, &len, flags)) break;
      // The sizes of the two records: three DWORDs and a 20-byte name make 32; seven DWORDs and
      // names of 20 and 40 bytes make 88.
      EXPECT_EQ(len, param == PP_ENUMALGS ? 32u : 88u);
      Bytes row(len);
      ASSERT_TRUE(CPGetProvParam(prov, param, row.data(), &len, 0));
      ALG_ID alg = 0;
      std::memcpy(&alg, row.data(), 4);
      algs.push_back(alg);
      flags = 0;
      // One row is looked at inside, and RSA is chosen because its default, smallest and largest
      // sizes differ; a mix-up of the fields would show.
      if (param == PP_ENUMALGS_EX && alg == CALG_RSA_SIGN) {
        PROV_ENUMALGS_EX ex;
        std::memcpy(&ex, row.data(), sizeof(ex));
        EXPECT_EQ(ex.dwMinLen, 512u);
        EXPECT_EQ(ex.dwMaxLen, 4096u);
        EXPECT_STREQ(ex.szLongName, "RSA SIGN");
      }
    }
    EXPECT_EQ(LastError(), ERROR_NO_MORE_ITEMS);
    ASSERT_EQ(algs.size(), 16u);
    EXPECT_EQ(algs.front(), CALG_MD5);
    EXPECT_EQ(algs.back(), CALG_RC2);
  }
  DWORD len = 0;
  // CRYPT_FIRST is 1, so 2 is a flag the enumeration does not know.
  EXPECT_FALSE(CPGetProvParam(prov, PP_ENUMALGS, nullptr, &len, 2));
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);
}

TEST_F(CspTest, ContainersAreEnumeratedWithoutTheDefault) {
  // The default container is the first in the file, so the very first step already has to skip
  // one.
  WriteConfig(kCurrentUser, "", "default_container=;\nalpha=s1;\nbeta=;e2\n");
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u);
  std::vector<std::string> names;
  DWORD flags = CRYPT_FIRST;
  for (;;) {
    DWORD len = 0;
    // Succeeds with 256 even after the last name, so the loop cannot end here; it ends at the
    // fetch with the short buffer.
    ASSERT_TRUE(CPGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &len, flags));
    EXPECT_EQ(len, 256u);
    char name[256];
    len = 3;  // too short for either name: the name stays for the next call
    // First round: CRYPT_FIRST sets the position to 0, the default is skipped, and "alpha" needs 6
    // bytes where 3 are offered, so the position stays on it. The fetch below then delivers that
    // same name.
    if (!CPGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags)) {
      if (LastError() == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(LastError(), ERROR_MORE_DATA);
    }
    len = sizeof(name);
    if (!CPGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags)) break;
    names.push_back(name);
    flags = 0;
  }
  EXPECT_EQ(LastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(CspTest, FixedProviderAnswers) {
  // Reads a parameter whose answer is a DWORD, and checks that the reported length is 4.
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u);
  auto number = [&](DWORD param) {
    DWORD v = 0, len = sizeof(v);
    EXPECT_TRUE(CPGetProvParam(prov, param, reinterpret_cast<BYTE*>(&v), &len, 0)) << param;
    EXPECT_EQ(len, 4u);
    return v;
  };
  EXPECT_EQ(number(PP_VERSION), 0x041F0000u);
  EXPECT_EQ(number(PP_KEYSPEC), 3u);
  EXPECT_EQ(number(PP_PROVTYPE), PROV_RSA_FULL);
  EXPECT_EQ(number(PP_IMPTYPE), 1u);
  EXPECT_EQ(number(PP_SIG_KEYSIZE_INC), 512u);
  char name[64];
  DWORD len = sizeof(name);
  ASSERT_TRUE(CPGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0));
  EXPECT_STREQ(name, "Velkor HSM Cryptographic Provider");
  // 33 characters and the terminator.
  EXPECT_EQ(len, 34u);
  // Too short on purpose: the refusal must still report the 34 bytes needed.
  len = 10;
  EXPECT_FALSE(CPGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0));
  EXPECT_EQ(LastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, 34u);
  EXPECT_FALSE(CPGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 1));
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);
  // 0 and 46 lie just outside the accepted range, while 7 lies inside it without being a known
  // parameter; the three must get the same error.
  for (DWORD bad : {0u, 46u, 7u}) {
    len = sizeof(name);
    EXPECT_FALSE(CPGetProvParam(prov, bad, reinterpret_cast<BYTE*>(name), &len, 0));
    EXPECT_EQ(LastError(), NTE_BAD_TYPE);
  }
  // Filled with 0xAA first, so the zeros found afterwards were written by the call.
  Bytes sd(1024, 0xAA);
  len = 1024;
  ASSERT_TRUE(CPGetProvParam(prov, PP_KEYSET_SEC_DESCR, sd.data(), &len, 0));
  EXPECT_EQ(sd, Bytes(1024, 0));
  len = 0;
  // This parameter has no value; the call succeeding is the answer, and the length comes back as
  // 0.
  EXPECT_TRUE(CPGetProvParam(prov, PP_USE_HARDWARE_RNG, nullptr, &len, 0));
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(CPGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), nullptr, 0));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CPGetProvParam(0, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0));
  EXPECT_EQ(LastError(), NTE_BAD_UID);
}

// Uses two contexts, because what can be set here belongs to the process: it is written through a
// and read through b.
TEST_F(CspTest, SettingProviderParameters) {
  HCRYPTPROV a = Acquire(nullptr, 0);
  HCRYPTPROV b = Acquire(nullptr, 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_TRUE(CPSetProvParam(a, PP_USE_HARDWARE_RNG, nullptr, 0));
  // 16 bytes, because setting the GUID reads that many and the call has no length to say
  // otherwise.
  const BYTE any[16] = {1};
  EXPECT_FALSE(CPSetProvParam(a, PP_USE_HARDWARE_RNG, any, 0));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CPSetProvParam(a, PP_USE_HARDWARE_RNG, nullptr, 1));
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);
  EXPECT_FALSE(CPSetProvParam(a, PP_KEYSET_SEC_DESCR, any, 0));
  EXPECT_EQ(LastError(), NTE_BAD_TYPE);
  EXPECT_FALSE(CPSetProvParam(a, PP_NAME, any, 0));
  EXPECT_EQ(LastError(), NTE_BAD_TYPE);
  EXPECT_FALSE(CPSetProvParam(a, PP_SMARTCARD_READER, nullptr, 0));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  for (DWORD ignored : {1u, 12u, 13u, 14u, 15u, 21u, 24u, 32u, 33u, 42u, 44u, 46u, 47u, 48u})
    EXPECT_TRUE(CPSetProvParam(a, ignored, any, 0)) << ignored;
  // Process-wide: the other context sees the new reader name.
  ASSERT_TRUE(CPSetProvParam(a, PP_SMARTCARD_READER, reinterpret_cast<const BYTE*>("R"), 0));
  char reader[64];
  DWORD len = sizeof(reader);
  ASSERT_TRUE(CPGetProvParam(b, PP_SMARTCARD_READER, reinterpret_cast<BYTE*>(reader), &len, 0));
  EXPECT_STREQ(reader, "R");
  EXPECT_EQ(len, 2u);
  ASSERT_TRUE(CPSetProvParam(a, PP_SMARTCARD_GUID, any, 0));
  BYTE guid[16];
  len = sizeof(guid);
  ASSERT_TRUE(CPGetProvParam(b, PP_SMARTCARD_GUID, guid, &len, 0));
  // b never set a GUID, so these bytes can only have come through the process-wide copy.
  EXPECT_EQ(Bytes(guid, guid + 16), Bytes(any, any + 16));
  // Release with flags: refused, but the context is gone all the same.
  std::erase(open_, b);
  EXPECT_FALSE(CPReleaseContext(b, 1));
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);
}

// -- keys ------------------------------------------------------------------------

TEST_F(CspTest, ContainerKeyPairsAreRecordedOnce) {
  // One container, both kinds of key pair, and what the file, the HSM and the handles say of them.
  HCRYPTPROV prov = Acquire("pairs", CRYPT_NEWKEYSET);
  ASSERT_NE(prov, 0u);
  HCRYPTKEY sig = 0, exc = 0, again = 0;
  ASSERT_TRUE(CPGenKey(prov, AT_SIGNATURE, 0, &sig)) << std::hex << LastError();
  // Made by algorithm instead of by key spec. The later AT_KEYEXCHANGE request finds this pair and
  // gets NTE_EXISTS, so both names lead to the same place in the container.
  ASSERT_TRUE(CPGenKey(prov, CALG_RSA_KEYX, 0, &exc)) << std::hex << LastError();
  const std::string sig_id = KeyId(kCurrentUser, "pairs", AT_SIGNATURE);
  const std::string exc_id = KeyId(kCurrentUser, "pairs", AT_KEYEXCHANGE);
  for (const std::string& id : {sig_id, exc_id}) {
    EXPECT_EQ(id.rfind(std::string(kCspUser) + "/csp", 0), 0u) << id;
    // The user name, the four characters "/csp" and at least 12 more, which keep the ids of
    // different keys apart.
    EXPECT_GE(id.size(), std::string(kCspUser).size() + 4 + 12);
  }
  EXPECT_NE(sig_id, exc_id);
  EXPECT_NE(ReadText(IniPath(kCurrentUser)).find("pairs=" + sig_id + ";" + exc_id), std::string::npos);
  EXPECT_FALSE(CPGenKey(prov, AT_KEYEXCHANGE, 0, &again));
  EXPECT_EQ(LastError(), NTE_EXISTS);
  // No size: 1024 bits. Closing the handle leaves the key in the HSM.
  DWORD bits = 0, len = sizeof(bits);
  ASSERT_TRUE(CPGetKeyParam(prov, sig, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
  EXPECT_EQ(bits, 1024u);
  ALG_ID alg = 0;
  len = sizeof(alg);
  ASSERT_TRUE(CPGetKeyParam(prov, sig, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
  // The signature pair answers CALG_RSA_KEYX too, so a caller cannot tell the two pairs apart by
  // KP_ALGID.
  EXPECT_EQ(alg, CALG_RSA_KEYX);
  EXPECT_TRUE(CPDestroyKey(prov, sig));
  EXPECT_TRUE(CPDestroyKey(prov, exc));
  // The handles were closed above, and the pair still opens through the container: closing a
  // handle does not remove a container's key.
  ASSERT_TRUE(CPGetUserKey(prov, AT_SIGNATURE, &sig));
  EXPECT_TRUE(CPDestroyKey(prov, sig));
  // 3 is neither AT_KEYEXCHANGE (1) nor AT_SIGNATURE (2).
  EXPECT_FALSE(CPGetUserKey(prov, 3, &sig));
  EXPECT_EQ(LastError(), NTE_BAD_KEY);
}

TEST_F(CspTest, KeyPairSizes) {
  HCRYPTPROV prov = Acquire("sizes", CRYPT_NEWKEYSET);
  ASSERT_NE(prov, 0u);
  HCRYPTKEY key = 0;
  // Both sizes are tried on one container: a refused size must leave no key behind, or the second
  // would be stopped by NTE_EXISTS instead of NTE_BAD_LEN.
  for (DWORD bad : {1000u, 8192u}) {
    EXPECT_FALSE(CPGenKey(prov, AT_SIGNATURE, bad << 16, &key));
    EXPECT_EQ(LastError(), NTE_BAD_LEN);
  }
  for (DWORD bits : {1024u, 2048u, 3072u, 4096u}) {
    // A container holds one exchange pair, so each size needs a container of its own.
    HCRYPTPROV p = Acquire(("size" + std::to_string(bits)).c_str(), CRYPT_NEWKEYSET);
    ASSERT_NE(p, 0u);
    ASSERT_TRUE(CPGenKey(p, AT_KEYEXCHANGE, bits << 16, &key)) << bits << " " << std::hex << LastError();
    DWORD got = 0, len = sizeof(got);
    ASSERT_TRUE(CPGetKeyParam(p, key, KP_KEYLEN, reinterpret_cast<BYTE*>(&got), &len, 0));
    EXPECT_EQ(got, bits);
    CPDestroyKey(p, key);
  }
}

TEST_F(CspTest, SessionKeysAndTheirParameters) {
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u);
  HCRYPTKEY aes = 0, des3 = 0, copy = 0;
  ASSERT_TRUE(CPGenKey(prov, CALG_AES_256, CRYPT_EXPORTABLE, &aes)) << std::hex << LastError();
  ASSERT_TRUE(CPGenKey(prov, CALG_3DES, 0, &des3)) << std::hex << LastError();
  DWORD v = 0, len = sizeof(v);
  ASSERT_TRUE(CPGetKeyParam(prov, aes, KP_KEYLEN, reinterpret_cast<BYTE*>(&v), &len, 0));
  EXPECT_EQ(v, 256u);
  ASSERT_TRUE(CPGetKeyParam(prov, aes, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&v), &len, 0));
  // The block length is told in bits, like the key length: 128 for the 16-byte AES block.
  EXPECT_EQ(v, 128u);
  ASSERT_TRUE(CPGetKeyParam(prov, des3, KP_ALGID, reinterpret_cast<BYTE*>(&v), &len, 0));
  EXPECT_EQ(v, CALG_3DES);
  ASSERT_TRUE(CPGetKeyParam(prov, aes, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&v), &len, 0));
  // aes was made with CRYPT_EXPORTABLE and des3 was not; the two answers differ in the bit 0x100.
  EXPECT_EQ(v, 0x13Fu);
  ASSERT_TRUE(CPGetKeyParam(prov, des3, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&v), &len, 0));
  EXPECT_EQ(v, 0x3Fu);

  // A mode the provider cannot work in is refused when it is set, not later when data is
  // encrypted: ECB is taken and read back, CFB gets NTE_BAD_TYPE.
  const DWORD ecb = CRYPT_MODE_ECB, cfb = CRYPT_MODE_CFB, zero = ZERO_PADDING;
  EXPECT_TRUE(CPSetKeyParam(prov, aes, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0));
  ASSERT_TRUE(CPGetKeyParam(prov, aes, KP_MODE, reinterpret_cast<BYTE*>(&v), &len, 0));
  EXPECT_EQ(v, CRYPT_MODE_ECB);
  EXPECT_FALSE(CPSetKeyParam(prov, aes, KP_MODE, reinterpret_cast<const BYTE*>(&cfb), 0));
  EXPECT_EQ(LastError(), NTE_BAD_TYPE);
  EXPECT_TRUE(CPSetKeyParam(prov, aes, KP_PADDING, reinterpret_cast<const BYTE*>(&zero), 0));
  ASSERT_TRUE(CPGetKeyParam(prov, aes, KP_PADDING, reinterpret_cast<BYTE*>(&v), &len, 0));
  EXPECT_EQ(v, ZERO_PADDING);
  // KP_SALT is accepted although nothing here reads it back, while KP_PERMISSIONS cannot be set at
  // all.
  EXPECT_TRUE(CPSetKeyParam(prov, aes, KP_SALT, reinterpret_cast<const BYTE*>(&zero), 0));
  EXPECT_FALSE(CPSetKeyParam(prov, aes, KP_PERMISSIONS, reinterpret_cast<const BYTE*>(&zero), 0));
  EXPECT_EQ(LastError(), NTE_BAD_TYPE);
  const BYTE iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The call carries no length; for an AES key a whole block of 16 bytes is taken from the
  // pointer.
  EXPECT_TRUE(CPSetKeyParam(prov, aes, KP_IV, iv, 0));
  BYTE got_iv[16] = {};
  len = sizeof(got_iv);
  ASSERT_TRUE(CPGetKeyParam(prov, aes, KP_IV, got_iv, &len, 0));
  EXPECT_EQ(Bytes(got_iv, got_iv + len), Bytes(iv, iv + 16));

  // Process-wide, whichever context set it; a short buffer is told the size.
  HCRYPTPROV other = Acquire(nullptr, 0);
  const DWORD forty = 40;
  // Set through another context and on the AES key, then read on the DES key through the first
  // context: the value belongs to neither key nor context.
  ASSERT_TRUE(CPSetKeyParam(other, aes, KP_EFFECTIVE_KEYLEN, reinterpret_cast<const BYTE*>(&forty), 0));
  len = sizeof(v);
  ASSERT_TRUE(CPGetKeyParam(prov, des3, KP_EFFECTIVE_KEYLEN, reinterpret_cast<BYTE*>(&v), &len, 0));
  EXPECT_EQ(v, 40u);
  BYTE small[2];
  // Two bytes for a 4-byte value: refused, with the needed size stored.
  len = sizeof(small);
  EXPECT_FALSE(CPGetKeyParam(prov, des3, KP_MODE_BITS, small, &len, 0));
  EXPECT_EQ(LastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, 4u);
  EXPECT_FALSE(CPGetKeyParam(prov, des3, 99, small, &len, 0));
  EXPECT_EQ(LastError(), NTE_BAD_TYPE);

  // A duplicate has a handle of its own, and destroying it leaves the original usable; aes is
  // destroyed separately at the end.
  ASSERT_TRUE(CPDuplicateKey(prov, aes, nullptr, 0, &copy));
  EXPECT_NE(copy, aes);
  EXPECT_TRUE(CPDestroyKey(prov, copy));
  EXPECT_FALSE(CPDuplicateKey(prov, aes, nullptr, 0, nullptr));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CPDuplicateKey(prov, 0, nullptr, 0, &copy));
  EXPECT_EQ(LastError(), NTE_BAD_KEY);
  // RC2 is listed by the algorithm enumeration, yet no key of it can be made.
  EXPECT_FALSE(CPGenKey(prov, CALG_RC2, 0, &copy));
  EXPECT_EQ(LastError(), NTE_BAD_ALGID);
  EXPECT_FALSE(CPGenKey(prov, CALG_AES_128, 0xC000, &copy));
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);
  EXPECT_TRUE(CPDestroyKey(prov, aes));
  EXPECT_TRUE(CPDestroyKey(prov, des3));
}

// Deriving a key finishes the hash, and a hash that was given no data must count as the empty
// message and not as an error.
TEST_F(CspTest, DerivedKeyFromAHashNeverFed) {
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u);
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CPCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPDeriveKey(prov, CALG_AES_256, hash, CRYPT_EXPORTABLE, &key)) << std::hex << LastError();
  // The key is the empty message's SHA-256.
  const Bytes blob = Export(prov, key, 0, PLAINTEXTKEYBLOB);
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest("", 0, digest, &dlen, EVP_sha256(), nullptr);
  // 8 bytes of blob header and 4 bytes of key size come before the key. AES-256 takes the whole
  // 32-byte digest, so the two can be compared directly.
  ASSERT_EQ(blob.size(), 12u + 32u);
  EXPECT_EQ(Bytes(blob.begin() + 12, blob.end()), Bytes(digest, digest + 32));
  EXPECT_FALSE(CPDeriveKey(prov, CALG_AES_128, 0, 0, &key));
  EXPECT_EQ(LastError(), NTE_BAD_HASH);
  CPDestroyKey(prov, key);
  CPDestroyHash(prov, hash);
}

// -- blobs -----------------------------------------------------------------------

TEST_F(CspTest, PublicKeyBlobMatchesTheHsmKey) {
  // The blob is checked against two witnesses: the fields read straight from its bytes, and the
  // modulus of the key the HSM itself reports.
  HCRYPTPROV prov = WithKey("pub", AT_SIGNATURE, 2048);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGetUserKey(prov, AT_SIGNATURE, &key));
  const Bytes blob = Export(prov, key, 0, PUBLICKEYBLOB);
  // 20 bytes of headers and a modulus of 256 bytes.
  ASSERT_EQ(blob.size(), 276u);
  DWORD magic = 0, bitlen = 0, exp = 0;
  std::memcpy(&magic, blob.data() + 8, 4);
  std::memcpy(&bitlen, blob.data() + 12, 4);
  std::memcpy(&exp, blob.data() + 16, 4);
  EXPECT_EQ(blob[0], PUBLICKEYBLOB);
  EXPECT_EQ(blob[1], 2);
  EXPECT_EQ(magic, 0x31415352u);
  EXPECT_EQ(bitlen, 2048u);
  EXPECT_EQ(exp, 65537u);
  OpensslCli cli;
  ASSERT_TRUE(BlobToPem(blob, cli.Path("blob.pem")));
  ASSERT_TRUE(HsmPublicPem(KeyId(kCurrentUser, "pub", AT_SIGNATURE), cli, "hsm.pem"));
  ASSERT_TRUE(cli.Run("rsa -pubin -in blob.pem -modulus -noout -out blob.mod"));
  ASSERT_TRUE(cli.Run("rsa -pubin -in hsm.pem -modulus -noout -out hsm.mod"));
  EXPECT_EQ(ReadText(cli.Path("blob.mod")), ReadText(cli.Path("hsm.mod")));
  // Compares the raw bytes of the blob with openssl's text, which proves the byte order in the
  // blob without relying on BlobToPem.
  EXPECT_NE(ReadText(cli.Path("blob.mod")).find(Hex(Reversed(blob.data() + 20, 256))), std::string::npos);

  // Back in: a public key handle. Wrong handles and types are refused.
  HCRYPTKEY pub = 0;
  ASSERT_TRUE(CPImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &pub)) << std::hex << LastError();
  // A public blob is not encrypted, so naming a key to open it with is an error; the export just
  // below refuses a wrapping key for the same reason.
  EXPECT_FALSE(CPImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), key, 0, &pub));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  DWORD len = 0;
  EXPECT_FALSE(CPExportKey(prov, key, key, PUBLICKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CPExportKey(prov, key, 0, OPAQUEKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(LastError(), NTE_BAD_TYPE);
  // A SIMPLEBLOB is wrapped for a receiver's key, and none is given here.
  EXPECT_FALSE(CPExportKey(prov, key, 0, SIMPLEBLOB, 0, nullptr, &len));
  EXPECT_EQ(LastError(), NTE_BAD_PUBLIC_KEY);
  // One byte less than needed: the call must refuse it and report 276, not cut the blob.
  Bytes shorter(275);
  len = 275;
  EXPECT_FALSE(CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, shorter.data(), &len));
  EXPECT_EQ(LastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, 276u);
  CPDestroyKey(prov, pub);
  CPDestroyKey(prov, key);
}

TEST_F(CspTest, PrivateKeyBlobIsAValidKeyAndMovesBetweenContainers) {
  // Exports a container's private key, checks it with openssl and imports it into a second
  // container.
  HCRYPTPROV prov = WithKey("priv", AT_KEYEXCHANGE, 1024);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGetUserKey(prov, AT_KEYEXCHANGE, &key));
  const Bytes blob = Export(prov, key, 0, PRIVATEKEYBLOB);
  // 20 bytes of headers, the modulus of 128, five numbers of 64 and the private exponent of 128.
  ASSERT_EQ(blob.size(), 596u);
  DWORD magic = 0;
  std::memcpy(&magic, blob.data() + 8, 4);
  EXPECT_EQ(magic, 0x32415352u);
  OpensslCli cli;
  ASSERT_TRUE(BlobToPem(blob, cli.Path("priv.pem")));
  // openssl recomputes how the private numbers belong together, so a swapped or wrongly sized
  // field fails here even when the modulus is right.
  EXPECT_TRUE(cli.Run("rsa -check -noout -in priv.pem"));
  ASSERT_TRUE(HsmPublicPem(KeyId(kCurrentUser, "priv", AT_KEYEXCHANGE), cli, "hsm.pem"));
  ASSERT_TRUE(cli.Run("rsa -in priv.pem -modulus -noout -out priv.mod"));
  ASSERT_TRUE(cli.Run("rsa -pubin -in hsm.pem -modulus -noout -out hsm.mod"));
  EXPECT_EQ(ReadText(cli.Path("priv.mod")), ReadText(cli.Path("hsm.mod")));

  HCRYPTKEY imported = 0;
  // The container already has an exchange pair, and an import must not replace it.
  EXPECT_FALSE(CPImportKey(prov, blob.data(), 596, 0, 0, &imported));
  EXPECT_EQ(LastError(), NTE_EXISTS);
  EXPECT_FALSE(CPImportKey(prov, blob.data(), 596, key, 0, &imported));
  EXPECT_EQ(LastError(), NTE_BAD_KEY);
  HCRYPTPROV other = Acquire("priv2", CRYPT_NEWKEYSET);
  ASSERT_NE(other, 0u);
  // Shorter than its header says: refused, nothing read beyond it.
  EXPECT_FALSE(CPImportKey(other, blob.data(), 400, 0, 0, &imported));
  EXPECT_EQ(LastError(), NTE_BAD_LEN);
  Bytes rsa1 = blob;
  // Bytes 8 to 11 hold the magic. With its last character changed to '1' it names a public key,
  // which contradicts the blob's type.
  rsa1[10] = 'A';  // "RSA1"
  rsa1[11] = '1';
  EXPECT_FALSE(CPImportKey(other, rsa1.data(), 596, 0, 0, &imported));
  EXPECT_EQ(LastError(), NTE_BAD_DATA);
  // Works after the two refusals above, so a refused import leaves the container without a key and
  // open to a good one.
  ASSERT_TRUE(CPImportKey(other, blob.data(), 596, 0, CRYPT_EXPORTABLE, &imported)) << std::hex << LastError();
  const std::string id = KeyId(kCurrentUser, "priv2", AT_KEYEXCHANGE);
  EXPECT_EQ(id.rfind("carol/csp", 0), 0u) << id;
  EXPECT_NE(id, KeyId(kCurrentUser, "priv", AT_KEYEXCHANGE));
  // Byte for byte the same blob: the imported key got a new id, but the id is no part of the blob.
  EXPECT_EQ(Export(other, imported, 0, PRIVATEKEYBLOB), blob);
  CPDestroyKey(other, imported);
  CPDestroyKey(prov, key);
}

// A session key leaves and returns in two ways, in the clear and wrapped by an RSA key, and must
// come back with the same value both times.
TEST_F(CspTest, SymmetricBlobsRoundTrip) {
  HCRYPTPROV prov = WithKey("sym", AT_KEYEXCHANGE, 2048);
  HCRYPTKEY aes = 0, kek = 0, back = 0, plain = 0, rc4 = 0;
  ASSERT_TRUE(CPGenKey(prov, CALG_AES_256, CRYPT_EXPORTABLE, &aes));
  const Bytes clear = Export(prov, aes, 0, PLAINTEXTKEYBLOB);
  ASSERT_EQ(clear.size(), 12u + 32u);
  DWORD size = 0;
  std::memcpy(&size, clear.data() + 8, 4);
  EXPECT_EQ(size, 32u);
  ASSERT_TRUE(CPImportKey(prov, clear.data(), 44, 0, CRYPT_EXPORTABLE, &plain)) << std::hex << LastError();
  EXPECT_EQ(Export(prov, plain, 0, PLAINTEXTKEYBLOB), clear);

  ASSERT_TRUE(CPGetUserKey(prov, AT_KEYEXCHANGE, &kek));
  // Wrapped with the container's own exchange pair, so the same container can open it again below.
  const Bytes simple = Export(prov, aes, kek, SIMPLEBLOB);
  // 8 bytes of header, the 4-byte id of the wrapping algorithm, then one RSA block of 256 bytes.
  ASSERT_EQ(simple.size(), 12u + 256u);
  DWORD wrap_alg = 0;
  std::memcpy(&wrap_alg, simple.data() + 8, 4);
  EXPECT_EQ(wrap_alg, CALG_RSA_KEYX);
  // The wrapped key opens with the exported private key (PKCS#1 v1.5).
  OpensslCli cli;
  ASSERT_TRUE(BlobToPem(Export(prov, kek, 0, PRIVATEKEYBLOB), cli.Path("kek.pem")));
  // The RSA block is little-endian in the blob and is turned round for openssl.
  WriteBytes(cli.Path("wrapped.bin"), Reversed(simple.data() + 12, 256));
  ASSERT_TRUE(cli.Run("pkeyutl -decrypt -inkey kek.pem -in wrapped.bin -out key.bin"));
  const std::string unwrapped = ReadText(cli.Path("key.bin"));
  EXPECT_EQ(Bytes(unwrapped.begin(), unwrapped.end()), Bytes(clear.begin() + 12, clear.end()));
  ASSERT_TRUE(CPImportKey(prov, simple.data(), static_cast<DWORD>(simple.size()), kek, CRYPT_EXPORTABLE, &back))
      << std::hex << LastError();
  EXPECT_EQ(Export(prov, back, 0, PLAINTEXTKEYBLOB), clear);

  DWORD len = 0;
  ASSERT_TRUE(CPGenKey(prov, CALG_RC4, 0, &rc4));
  // An RC4 key is not accepted for wrapping a private key.
  EXPECT_FALSE(CPExportKey(prov, kek, rc4, PRIVATEKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(LastError(), NTE_BAD_KEY);
  Bytes bad_ver = clear;
  // Byte 1 is the blob's version, which is 2 in a good blob.
  bad_ver[1] = 3;
  EXPECT_FALSE(CPImportKey(prov, bad_ver.data(), 44, 0, 0, &plain));
  EXPECT_EQ(LastError(), NTE_BAD_VER);
  // A marker value: a blob of length 0 is refused without the last error being touched, so the
  // 12345 must still be there.
  vq::platform::SetLastError(12345);
  EXPECT_FALSE(CPImportKey(prov, clear.data(), 0, 0, 0, &plain));
  EXPECT_EQ(LastError(), 12345u);
  // 6 bytes do not even hold the 8-byte header, so it must be refused before a field is read.
  EXPECT_FALSE(CPImportKey(prov, clear.data(), 6, 0, 0, &plain));
  EXPECT_EQ(LastError(), NTE_BAD_LEN);
  for (HCRYPTKEY k : {aes, kek, back, rc4, plain}) CPDestroyKey(prov, k);
}

// The exponent must be taken from the blob. With the usual 65537 put in its place the import would
// still succeed, so the key is proved by an encryption that openssl opens.
TEST_F(CspTest, PublicBlobWithExponentThreeImports) {
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u);
  OpensslCli cli;
  ASSERT_TRUE(cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 -out k.pem"));
  ASSERT_TRUE(cli.Run("rsa -in k.pem -modulus -noout -out k.mod"));
  std::string mod = ReadText(cli.Path("k.mod"));
  // Cuts out the 256 digits between the equals sign and the line end: 128 bytes for 1024 bits.
  mod = mod.substr(mod.find('=') + 1, 256);
  const Bytes be = Unhex(mod);
  Bytes blob(20);
  blob[0] = PUBLICKEYBLOB;
  blob[1] = 2;
  // Algorithm, magic, bit length and exponent fill bytes 4 to 19; the modulus follows from byte
  // 20.
  const DWORD fields[4] = {CALG_RSA_KEYX, 0x31415352, 1024, 3};
  std::memcpy(blob.data() + 4, fields, sizeof(fields));
  Bytes le(be.rbegin(), be.rend());
  blob.insert(blob.end(), le.begin(), le.end());
  HCRYPTKEY pub = 0;
  ASSERT_TRUE(CPImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &pub)) << std::hex << LastError();
  // An encryption with it opens with the private key.
  BYTE data[128] = "three";
  // 5 bytes go in and a whole block of 128 comes back in the same buffer, which is why data is
  // larger than its text.
  DWORD len = 5;
  ASSERT_TRUE(CPEncrypt(prov, pub, 0, TRUE, 0, data, &len, sizeof(data))) << std::hex << LastError();
  ASSERT_EQ(len, 128u);
  WriteBytes(cli.Path("ct.bin"), Reversed(data, 128));
  ASSERT_TRUE(cli.Run("pkeyutl -decrypt -inkey k.pem -in ct.bin -out pt.bin"));
  EXPECT_EQ(ReadText(cli.Path("pt.bin")), "three");
  len = 128;
  // The handle holds a public key only, so it cannot decrypt.
  EXPECT_FALSE(CPDecrypt(prov, pub, 0, TRUE, 0, data, &len));
  EXPECT_EQ(LastError(), NTE_BAD_KEY);
  CPDestroyKey(prov, pub);
}

// An RSA blob's numbers must have exactly the size its header states: a
// modulus with a short top byte is a shorter key, which would be imported
// and reported under the header's size. Public blobs are built here from an
// OpenSSL key; private ones are an exported blob, altered.
TEST_F(CspTest, RsaBlobsWhoseNumbersDisagreeWithTheHeaderAreRefused) {
  OpensslCli cli;
  ASSERT_TRUE(cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem"));
  ASSERT_TRUE(cli.Run("rsa -in k.pem -modulus -noout -out k.mod"));
  std::string mod = ReadText(cli.Path("k.mod"));
  mod = mod.substr(mod.find('=') + 1, 512);
  const Bytes be = Unhex(mod);
  ASSERT_EQ(be.size(), 256u);
  // Takes the bit length and the modulus separately, so a row can make the header say one thing
  // and the bytes another.
  auto public_blob = [&](DWORD magic, DWORD bitlen, const Bytes& le) {
    Bytes blob(20 + le.size());
    blob[0] = PUBLICKEYBLOB;
    blob[1] = 2;
    const DWORD fields[4] = {CALG_RSA_KEYX, magic, bitlen, 65537};
    std::memcpy(blob.data() + 4, fields, sizeof(fields));
    std::copy(le.begin(), le.end(), blob.begin() + 20);
    return blob;
  };
  const Bytes le(be.rbegin(), be.rend());
  // The modulus is stored lowest byte first, so its last byte is the top one and decides its real
  // length in bits.
  auto with_top = [&](BYTE top) {
    Bytes m = le;
    m.back() = top;
    return m;
  };
  Bytes longer = le;
  longer.push_back(0x80);
  // With a top byte of 0x80 the modulus still has 2048 bits; with 0x7F it has 2047 and is refused.
  // A bit length of 2044 is no whole number of bytes, and 2040 means 255 bytes where 256 follow.
  const struct {
    const char* name;
    Bytes blob;
    DWORD error;  // 0: imported as a 2048-bit public key
  } cases[] = {
      {"the key as it is", public_blob(0x31415352, 2048, le), 0},
      {"top byte 0x80", public_blob(0x31415352, 2048, with_top(0x80)), 0},
      {"top byte 0x7F", public_blob(0x31415352, 2048, with_top(0x7F)), NTE_BAD_DATA},
      {"top byte 0x01", public_blob(0x31415352, 2048, with_top(0x01)), NTE_BAD_DATA},
      {"top byte 0x00", public_blob(0x31415352, 2048, with_top(0x00)), NTE_BAD_DATA},
      {"private-key magic", public_blob(0x32415352, 2048, le), NTE_BAD_DATA},
      {"modulus one byte short", public_blob(0x31415352, 2048, Bytes(le.begin(), le.end() - 1)), NTE_BAD_DATA},
      {"modulus one byte long", public_blob(0x31415352, 2048, longer), NTE_BAD_DATA},
      {"bitlen 2044", public_blob(0x31415352, 2044, le), NTE_BAD_DATA},
      {"bitlen 2040 for 256 bytes", public_blob(0x31415352, 2040, le), NTE_BAD_DATA},
  };
  HCRYPTPROV prov = WithKey("blobs", AT_KEYEXCHANGE, 1024);
  ASSERT_NE(prov, 0u);
  for (const auto& c : cases) {
    HCRYPTKEY pub = 0;
    const BOOL ok = CPImportKey(prov, c.blob.data(), static_cast<DWORD>(c.blob.size()), 0, 0, &pub);
    if (c.error != 0) {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(LastError(), c.error) << c.name << std::hex << ": 0x" << LastError();
      // A refused import must leave the caller's handle at 0, so there is nothing to use or
      // destroy by mistake.
      EXPECT_EQ(pub, 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(ok) << c.name << std::hex << ": 0x" << LastError();
    DWORD bits = 0, len = sizeof(bits);
    EXPECT_TRUE(CPGetKeyParam(prov, pub, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0)) << c.name;
    EXPECT_EQ(bits, 2048u) << c.name;
    CPDestroyKey(prov, pub);
  }

  // The private blob of the container's 1024-bit key, into a container with
  // no key: every altered form is refused and leaves nothing behind.
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGetUserKey(prov, AT_KEYEXCHANGE, &key));
  const Bytes priv = Export(prov, key, 0, PRIVATEKEYBLOB);
  CPDestroyKey(prov, key);
  ASSERT_EQ(priv.size(), 596u);
  HCRYPTPROV empty = Acquire("blobs-empty", CRYPT_NEWKEYSET);
  ASSERT_NE(empty, 0u);
  // Counted before the imports, to show afterwards that no refused blob left a key object in the
  // HSM.
  const size_t objects = Objects().size();
  auto altered = [&](size_t at, BYTE value) {
    Bytes b = priv;
    b[at] = value;
    return b;
  };
  Bytes priv_long = priv;
  priv_long.push_back(0);
  const struct {
    const char* name;
    Bytes blob;
    DWORD error;
  } bad[] = {
      {"modulus top byte 0x7F", altered(20 + 127, 0x7F), NTE_BAD_DATA},
      {"modulus top byte 0x00", altered(20 + 127, 0x00), NTE_BAD_DATA},
      {"public-key magic", altered(11, '1'), NTE_BAD_DATA},
      {"one byte short", Bytes(priv.begin(), priv.end() - 1), NTE_BAD_LEN},
      {"one byte long", priv_long, NTE_BAD_LEN},
      {"bitlen 1032", altered(12, 0x08), NTE_BAD_DATA},  // 0x408: whole bytes, no whole halves
  };
  // The rows use one container in turn, which works because a refusal records no key; otherwise
  // the second row would meet NTE_EXISTS.
  for (const auto& c : bad) {
    HCRYPTKEY imported = 0;
    EXPECT_FALSE(CPImportKey(empty, c.blob.data(), static_cast<DWORD>(c.blob.size()), 0, 0, &imported)) << c.name;
    EXPECT_EQ(LastError(), c.error) << c.name << std::hex << ": 0x" << LastError();
  }
  EXPECT_EQ(Objects().size(), objects);
  // The container's exchange id is still empty, so nothing was recorded in the file's list either.
  EXPECT_EQ(KeyId(kCurrentUser, "blobs-empty", AT_KEYEXCHANGE), "");
}

// -- hashing, signing, encryption ------------------------------------------------

TEST_F(CspTest, HashesAndTheirParameters) {
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u);
  HCRYPTHASH hash = 0, copy = 0;
  ASSERT_TRUE(CPCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  DWORD v = 0, len = sizeof(v);
  ASSERT_TRUE(CPGetHashParam(prov, hash, HP_ALGID, reinterpret_cast<BYTE*>(&v), &len, 0));
  EXPECT_EQ(v, CALG_SHA_256);
  ASSERT_TRUE(CPGetHashParam(prov, hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&v), &len, 0));
  // The size is in bytes here, unlike the key lengths, which are in bits.
  EXPECT_EQ(v, 32u);
  // Never fed: the empty message's digest.
  BYTE value[32];
  len = sizeof(value);
  ASSERT_TRUE(CPGetHashParam(prov, hash, HP_HASHVAL, value, &len, 0)) << std::hex << LastError();
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest("", 0, digest, &dlen, EVP_sha256(), nullptr);
  // Asking for the value finishes the hash, and OpenSSL's digest of no data is what it has to
  // equal.
  EXPECT_EQ(Bytes(value, value + len), Bytes(digest, digest + 32));
  CPDestroyHash(prov, hash);

  // The library copies a hash once its value is known.
  hash = HashOf(prov, CALG_SHA1, "abc");
  len = sizeof(value);
  ASSERT_TRUE(CPGetHashParam(prov, hash, HP_HASHVAL, value, &len, 0));
  ASSERT_TRUE(CPDuplicateHash(prov, hash, nullptr, 0, &copy)) << std::hex << LastError();
  EXPECT_FALSE(CPDuplicateHash(prov, hash, nullptr, 0, nullptr));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  len = 0;
  // Without a buffer the call succeeds, sets ERROR_MORE_DATA and tells 20, the length of a SHA-1
  // value.
  EXPECT_TRUE(CPGetHashParam(prov, copy, HP_HASHVAL, nullptr, &len, 0));
  EXPECT_EQ(LastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, 20u);
  len = sizeof(value);
  ASSERT_TRUE(CPGetHashParam(prov, copy, HP_HASHVAL, value, &len, 0));
  EVP_Digest("abc", 3, digest, &dlen, EVP_sha1(), nullptr);
  EXPECT_EQ(Bytes(value, value + 20), Bytes(digest, digest + 20));

  HCRYPTHASH set = 0;
  ASSERT_TRUE(CPCreateHash(prov, CALG_SHA1, 0, 0, &set));
  // digest still holds the SHA-1 of "abc". No length is passed; the hash's algorithm decides that
  // 20 bytes are read.
  ASSERT_TRUE(CPSetHashParam(prov, set, HP_HASHVAL, digest, 0)) << std::hex << LastError();
  EXPECT_FALSE(CPSetHashParam(prov, set, HP_ALGID, digest, 0));
  EXPECT_EQ(LastError(), NTE_BAD_TYPE);

  HCRYPTHASH none = 0;
  EXPECT_FALSE(CPCreateHash(prov, CALG_MD4, 0, 0, &none));
  EXPECT_EQ(LastError(), NTE_BAD_ALGID);
  // An HMAC needs a key, and the 0 given here is none.
  EXPECT_FALSE(CPCreateHash(prov, CALG_HMAC, 0, 0, &none));
  EXPECT_EQ(LastError(), NTE_BAD_KEY);
  // CRYPT_USERDATA goes with a length of 0; with 5 bytes it is refused, and with none it succeeds
  // on the fresh hash below.
  EXPECT_FALSE(CPHashData(prov, hash, value, 5, CRYPT_USERDATA));
  EXPECT_EQ(LastError(), NTE_BAD_LEN);
  HCRYPTHASH fresh = 0;
  ASSERT_TRUE(CPCreateHash(prov, CALG_SHA1, 0, 0, &fresh));
  EXPECT_TRUE(CPHashData(prov, fresh, value, 0, CRYPT_USERDATA)) << std::hex << LastError();
  EXPECT_TRUE(CPDestroyHash(prov, fresh));
  EXPECT_FALSE(CPHashData(prov, 0, value, 1, 0));
  EXPECT_EQ(LastError(), NTE_BAD_HASH);
  EXPECT_FALSE(CPGetHashParam(prov, hash, 3, value, &len, 0));
  EXPECT_EQ(LastError(), NTE_BAD_TYPE);
  EXPECT_FALSE(CPGetHashParam(prov, hash, HP_HASHVAL, value, &len, 1));
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);

  // A session key's value hashed in: the digest of its bytes.
  HCRYPTKEY aes = 0;
  ASSERT_TRUE(CPGenKey(prov, CALG_AES_128, CRYPT_EXPORTABLE, &aes));
  const Bytes clear = Export(prov, aes, 0, PLAINTEXTKEYBLOB);
  HCRYPTHASH keyed = 0;
  ASSERT_TRUE(CPCreateHash(prov, CALG_SHA_256, 0, 0, &keyed));
  ASSERT_TRUE(CPHashSessionKey(prov, keyed, aes, 0)) << std::hex << LastError();
  // The digest compared below is that of the key hashed once, so it also shows that this refused
  // call added nothing.
  EXPECT_FALSE(CPHashSessionKey(prov, keyed, aes, 2));
  EXPECT_EQ(LastError(), NTE_BAD_FLAGS);
  len = sizeof(value);
  ASSERT_TRUE(CPGetHashParam(prov, keyed, HP_HASHVAL, value, &len, 0));
  // The 16 bytes after the 12-byte head of the blob are the AES-128 key itself.
  EVP_Digest(clear.data() + 12, 16, digest, &dlen, EVP_sha256(), nullptr);
  EXPECT_EQ(Bytes(value, value + 32), Bytes(digest, digest + 32));

  for (HCRYPTHASH h : {hash, copy, set, keyed}) EXPECT_TRUE(CPDestroyHash(prov, h));
  CPDestroyKey(prov, aes);
}

// Signs through the provider, verifies with openssl against the HSM's public key, then checks the
// provider's own verification both ways.
TEST_F(CspTest, SignaturesVerifyWithOpenssl) {
  HCRYPTPROV prov = WithKey("signer", AT_SIGNATURE, 2048);
  const std::string message = "signed through the provider";
  HCRYPTHASH hash = HashOf(prov, CALG_SHA_256, message);
  DWORD len = 0;
  // The size query does not use up the hash: the same handle signs in the next call.
  ASSERT_TRUE(CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, nullptr, &len)) << std::hex << LastError();
  EXPECT_EQ(LastError(), ERROR_MORE_DATA);
  ASSERT_EQ(len, 256u);
  Bytes sig(len);
  ASSERT_TRUE(CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex << LastError();
  OpensslCli cli;
  ASSERT_TRUE(HsmPublicPem(KeyId(kCurrentUser, "signer", AT_SIGNATURE), cli, "pub.pem"));
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest(message.data(), message.size(), digest, &dlen, EVP_sha256(), nullptr);
  WriteBytes(cli.Path("digest.bin"), Bytes(digest, digest + 32));
  // The signature comes out lowest byte first and is reversed for openssl.
  WriteBytes(cli.Path("sig.bin"), Reversed(sig.data(), sig.size()));
  EXPECT_TRUE(cli.Run("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin -pkeyopt digest:sha256"));

  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGetUserKey(prov, AT_SIGNATURE, &key));
  EXPECT_TRUE(CPVerifySignature(prov, hash, sig.data(), len, key, nullptr, 0)) << std::hex << LastError();
  Bytes changed = sig;
  changed[5] ^= 0x01;
  // The provider needs the signature in the other byte order. This copy shows whether it reversed
  // the caller's buffer to get it.
  const Bytes before = changed;
  EXPECT_FALSE(CPVerifySignature(prov, hash, changed.data(), len, key, nullptr, 0));
  EXPECT_EQ(LastError(), NTE_BAD_SIGNATURE);
  EXPECT_EQ(changed, before) << "the caller's signature is never changed";
  // A length of 0 is a wrong argument, not a bad signature, and the two have different errors.
  EXPECT_FALSE(CPVerifySignature(prov, hash, sig.data(), 0, key, nullptr, 0));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);

  // No exchange key in this container; bad key spec.
  EXPECT_FALSE(CPSignHash(prov, hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &len));
  EXPECT_EQ(LastError(), NTE_NO_KEY);
  EXPECT_FALSE(CPSignHash(prov, hash, 3, nullptr, 0, sig.data(), &len));
  EXPECT_EQ(LastError(), NTE_BAD_ALGID);
  CPDestroyKey(prov, key);
  CPDestroyHash(prov, hash);

  // A hash never fed signs the empty message; under the process lock too.
  WriteConfig(kCurrentUser, "thread_safe=1\n", "signer=" + KeyId(kCurrentUser, "signer", AT_SIGNATURE) + ";\n");
  // The rewritten file above carries the signer's line again with its key id; a file without it
  // would leave the container with no key to sign with.
  ASSERT_TRUE(CPCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  len = 256;
  ASSERT_TRUE(CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex << LastError();
  // Worked out by OpenSSL from no data at all, so the signature is checked against the real empty
  // message and not against a value the provider reported.
  EVP_Digest("", 0, digest, &dlen, EVP_sha256(), nullptr);
  WriteBytes(cli.Path("digest.bin"), Bytes(digest, digest + 32));
  WriteBytes(cli.Path("sig.bin"), Reversed(sig.data(), sig.size()));
  EXPECT_TRUE(cli.Run("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin -pkeyopt digest:sha256"));
  CPDestroyHash(prov, hash);
}

// The HSM closes the connection an operation's first request arrives on (as
// after a restart, or when it sheds sessions): with short-lived sessions,
// whose reconnection is on, the provider opens again and the signature is
// made, every time.
TEST_F(CspTest, ASignatureWhoseConnectionTheHsmClosedIsMadeOnANewOne) {
  WriteConfig(kCurrentUser, "short_lived_session=1\n", "");
  HCRYPTPROV prov = WithKey("reopener", AT_SIGNATURE, 2048);
  OpensslCli cli;
  ASSERT_TRUE(HsmPublicPem(KeyId(kCurrentUser, "reopener", AT_SIGNATURE), cli, "pub.pem"));
  // Four ways in turn on one context. "close" comes twice, the second time after a reset, to see
  // that an earlier recovery does not spoil the next.
  for (const char* ending : {"close", "reset", "close", "tls_close"}) {
    SCOPED_TRACE(ending);
    // The message differs from round to round, so a signature left over from an earlier round
    // would not verify.
    const std::string message = std::string("signed after a ") + ending;
    // Scripted before the hash and the signature, so the connection ends under the first request
    // that follows.
    ASSERT_TRUE(sim_->Script(std::string(R"({"kind": ")") + ending + R"("})"));
    HCRYPTHASH hash = HashOf(prov, CALG_SHA_256, message);
    DWORD len = 256;
    Bytes sig(len);
    ASSERT_TRUE(CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex << LastError();
    unsigned char digest[32];
    unsigned int dlen = 0;
    EVP_Digest(message.data(), message.size(), digest, &dlen, EVP_sha256(), nullptr);
    WriteBytes(cli.Path("digest.bin"), Bytes(digest, digest + 32));
    WriteBytes(cli.Path("sig.bin"), Reversed(sig.data(), len));
    EXPECT_TRUE(
        cli.Run("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin -pkeyopt digest:sha256"));
    CPDestroyHash(prov, hash);
  }
}

// An ordinary rotation, the HSM first (and restarted), under a service whose
// contexts open a session per operation: the configured password the HSM now refuses costs
// one refused login between three operations and the service's second
// start, each answered at once, and the user is not blocked.
TEST_F(CspTest, APasswordChangedOnTheHsmCostsOneRefusedLoginAndBlocksNobody) {
  // The memory of refused logins belongs to the process. A destructor clears it on each way out of
  // the test, failed assertions included.
  struct Forget {
    ~Forget() { vq::ForgetRefusedLogins(); }  // the next test's sim has the old password again
  } forget;
  WriteConfig(kCurrentUser, "short_lived_session=1\n", "");
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u) << std::hex << LastError();
  BYTE random[16];
  // One operation with the good password first, so the refusals below come from the change and not
  // from a broken set-up.
  ASSERT_TRUE(CPGenRandom(prov, sizeof(random), random)) << std::hex << LastError();
  // The HSM restarted with the changed password: no session the library
  // keeps from before is of use, so each operation logs in again.
  const std::string addr = sim_->addr();
  // The new simulator takes the same address and port, so the provider's configuration still leads
  // to it. The old one is stopped first to free the port.
  const int port = sim_->port();
  sim_->Stop();
  sim_ = std::make_unique<vq_test::HsmSim>(vq_test::HsmSimOptions{.addr = addr, .port = port});
  ASSERT_TRUE(sim_->Start()) << sim_->error();
  // The same user with another password, while the configuration keeps the old one.
  Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", kCspUser}, {"password", "Ch4nged-Carol!"}});
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(CPGenRandom(prov, sizeof(random), random)) << n;
  // Stands for the service's second start: a new context that would log in with the refused
  // password once more.
  EXPECT_EQ(Acquire(nullptr, 0), 0u);
  int refused = 0;
  const json logins = Control({{"cmd", "auth"}, {"op", "log"}})["logins"];
  for (const json& login : logins)
    if (login.value("user", "") == kCspUser && !login.value("ok", true)) ++refused;
  // Three operations and one acquire were refused, but the HSM saw a single failed login: the
  // later ones were answered without asking it.
  EXPECT_EQ(refused, 1) << logins.dump();
  EXPECT_FALSE(Control({{"cmd", "user_admin"}, {"op", "state"}})["users"][kCspUser]["blocked"].get<bool>());
}

// The ciphertext must open with openssl and with the provider itself, so a mistake made the same
// way in both directions is caught.
TEST_F(CspTest, RsaEncryptionRoundTripsThroughOpenssl) {
  HCRYPTPROV prov = WithKey("crypt", AT_KEYEXCHANGE, 2048);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGetUserKey(prov, AT_KEYEXCHANGE, &key));
  const std::string secret = "sixteen byte msg";
  DWORD len = static_cast<DWORD>(secret.size());
  // A size query: 16 bytes of text need one block of 256.
  ASSERT_TRUE(CPEncrypt(prov, key, 0, TRUE, 0, nullptr, &len, 0)) << std::hex << LastError();
  ASSERT_EQ(len, 256u);
  // Encryption works in place, so the buffer has the size of the result, with the text at its
  // front.
  Bytes data(256);
  std::memcpy(data.data(), secret.data(), secret.size());
  len = static_cast<DWORD>(secret.size());
  ASSERT_TRUE(CPEncrypt(prov, key, 0, TRUE, 0, data.data(), &len, 256)) << std::hex << LastError();
  ASSERT_EQ(len, 256u);
  OpensslCli cli;
  ASSERT_TRUE(BlobToPem(Export(prov, key, 0, PRIVATEKEYBLOB), cli.Path("priv.pem")));
  WriteBytes(cli.Path("ct.bin"), Reversed(data.data(), 256));
  ASSERT_TRUE(cli.Run("pkeyutl -decrypt -inkey priv.pem -in ct.bin -out pt.bin"));
  EXPECT_EQ(ReadText(cli.Path("pt.bin")), secret);
  // len goes in as 256 and comes back as the text's length, which the comparison below uses.
  ASSERT_TRUE(CPDecrypt(prov, key, 0, TRUE, 0, data.data(), &len)) << std::hex << LastError();
  EXPECT_EQ(std::string(data.begin(), data.begin() + len), secret);
  len = 0;
  // An empty ciphertext is a wrong length, not an empty text.
  EXPECT_FALSE(CPDecrypt(prov, key, 0, TRUE, 0, data.data(), &len));
  EXPECT_EQ(LastError(), NTE_BAD_LEN);
  CPDestroyKey(prov, key);
}

TEST_F(CspTest, SymmetricEncryptionMatchesOpenssl) {
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u);
  HCRYPTKEY aes = 0;
  ASSERT_TRUE(CPGenKey(prov, CALG_AES_128, CRYPT_EXPORTABLE, &aes));
  const BYTE iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(CPSetKeyParam(prov, aes, KP_IV, iv, 0));
  const Bytes clear = Export(prov, aes, 0, PLAINTEXTKEYBLOB);
  // 21 characters are padded to two blocks of 16, so the buffer needs 32 bytes.
  Bytes data(32, 0);
  const std::string text = "twenty-one characters";
  std::memcpy(data.data(), text.data(), text.size());
  DWORD len = static_cast<DWORD>(text.size());
  ASSERT_TRUE(CPEncrypt(prov, aes, 0, TRUE, 0, data.data(), &len, 32)) << std::hex << LastError();
  ASSERT_EQ(len, 32u);
  // One block more than the result needs, since OpenSSL asks for that much room beyond the input.
  unsigned char expected[48];
  int l1 = 0, l2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The key is read from the exported blob, past its 12 bytes of headers, so OpenSSL encrypts with
  // exactly the key the provider used.
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, clear.data() + 12, iv);
  EVP_EncryptUpdate(c, expected, &l1, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(c, expected + l1, &l2);
  EVP_CIPHER_CTX_free(c);
  // Unlike RSA data, a symmetric ciphertext is in the same byte order on both sides, so nothing is
  // reversed here.
  EXPECT_EQ(Bytes(data.begin(), data.begin() + len), Bytes(expected, expected + l1 + l2)) << "not reversed";
  // The IV is not set again: the TRUE for a final block ended the encryption, and decryption
  // starts from KP_IV anew.
  ASSERT_TRUE(CPDecrypt(prov, aes, 0, TRUE, 0, data.data(), &len)) << std::hex << LastError();
  EXPECT_EQ(std::string(data.begin(), data.begin() + len), text);
  CPDestroyKey(prov, aes);
}

TEST_F(CspTest, RandomBytes) {
  HCRYPTPROV prov = Acquire(nullptr, 0);
  ASSERT_NE(prov, 0u);
  Bytes a(32, 0), b(32, 0);
  ASSERT_TRUE(CPGenRandom(prov, 32, a.data()));
  ASSERT_TRUE(CPGenRandom(prov, 32, b.data()));
  // Two draws must differ, and the first must differ from the zeros it started as, which would
  // show a buffer that was not written.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_FALSE(CPGenRandom(prov, 32, nullptr));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CPGenRandom(0, 32, a.data()));
  EXPECT_EQ(LastError(), NTE_BAD_UID);
}

// Whether this process has `path` open.
bool HoldsOpen(const std::string& path) {
  // Linux lists a process's open files as links under /proc/self/fd. The error codes replace
  // exceptions, since a descriptor may close between the listing and the look at its link.
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == path) return true;
  }
  return false;
}

// A provider's log already at the file-size limit (a shell's `ulimit -f`),
// SIGXFSZ at its default and another thread about that does not block it:
// the log loses its lines, the process lives and the calls answer as
// without a log. The limit is far above every other file the calls write.
TEST_F(CspTest, ALogPastTheFileSizeLimitEndsNoCall) {
  constexpr rlim_t kLimit = 1 << 20;
  const std::string log_dir = base_ + "/log-limit";
  std::filesystem::create_directories(log_dir);
  WriteConfig(kCurrentUser, "debug=2\nlog_path=" + log_dir + "/csp.log\n", "");
  CLogFile::instance().CloseLog();  // opened again from this configuration
  // The file-size limit and the signal's default action would last for the rest of the process, so
  // they are set in a child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // The log's name holds the process id, so the child works out its own name, and the parent
    // does the same below with the child's id.
    const std::string log = CLogFile::ProcessLogName(log_dir + "/csp.log", static_cast<unsigned long>(::getpid()));
    { std::ofstream(log) << std::string(kLimit, 'x'); }
    int stop[2];
    if (::pipe(stop) != 0) ::_exit(10);
    // Waits in read until the end. Its signal mask does not block SIGXFSZ, so blocking the signal
    // in the logging thread alone could still let it end the process.
    std::thread other([&] {
      char c;
      [[maybe_unused]] ssize_t n = ::read(stop[0], &c, 1);
    });
    struct rlimit rl {kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    // Each bit marks one failure, so several can be told from one exit code: 3 means no context
    // and no random bytes.
    int result = 0;
    HCRYPTPROV prov = Acquire(nullptr, 0);
    Bytes a(32, 0), b(32, 0);
    if (prov == 0) result |= 1;
    if (prov != 0 && (!CPGenRandom(prov, 32, a.data()) || !CPGenRandom(prov, 32, b.data()))) result |= 2;
    if (a == b || a == Bytes(32, 0)) result |= 4;
    // Without this the test would also pass with no log opened at all, and would then say nothing
    // about the limit.
    if (!HoldsOpen(log)) result |= 8;  // the lines went to the log that cannot take them
    if (prov != 0) CPReleaseContext(prov, 0);
    open_.clear();
    CLogFile::instance().CloseLog();
    // One byte lets the waiting thread finish, so that it can be joined.
    [[maybe_unused]] ssize_t said = ::write(stop[1], "s", 1);
    other.join();
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no context; 2: no random bytes; 4: the same or zero bytes; 8: no log";
  const std::string log = CLogFile::ProcessLogName(log_dir + "/csp.log", static_cast<unsigned long>(pid));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) files.push_back(entry.path());
  // One file with the child's name: the provider did not get round the limit by starting another
  // log.
  EXPECT_EQ(files, std::vector<std::string>{log});
  // Still the size it was filled to, so no part of a line was added and nothing was cut off.
  EXPECT_EQ(std::filesystem::file_size(log), kLimit);
}

}  // namespace

namespace {

// Checks what spb_mode changes: session keys that can be exported without being asked to, an IV
// taken from the key, padding 0, and unwrapping with the container's own key.
TEST_F(CspTest, SpbModeKeys) {
  HCRYPTPROV prov = WithKey("spb", AT_KEYEXCHANGE, 2048);
  // The file is replaced as a whole, so the container's line is written again with its key id;
  // otherwise the exchange pair would not be found below.
  WriteConfig(kCurrentUser, "spb_mode=1\n", "spb=;" + KeyId(kCurrentUser, "spb", AT_KEYEXCHANGE) + "\n");
  // Not asked to be exportable, and still exported: SPB session keys always are.
  HCRYPTKEY des3 = 0;
  ASSERT_TRUE(CPGenKey(prov, CALG_3DES, 0, &des3)) << std::hex << LastError();
  const Bytes clear = Export(prov, des3, 0, PLAINTEXTKEYBLOB);
  ASSERT_EQ(clear.size(), 12u + 24u);
  BYTE iv[8];
  DWORD len = sizeof(iv);
  ASSERT_TRUE(CPGetKeyParam(prov, des3, KP_IV, iv, &len, 0));
  // The IV was never set; it equals the first 8 of the key's 24 bytes.
  EXPECT_EQ(Bytes(iv, iv + 8), Bytes(clear.begin() + 12, clear.begin() + 20));
  // Starts at 99, so the 0 compared below was written by the call.
  DWORD padding = 99;
  len = sizeof(padding);
  ASSERT_TRUE(CPGetKeyParam(prov, des3, KP_PADDING, reinterpret_cast<BYTE*>(&padding), &len, 0));
  EXPECT_EQ(padding, 0u);

  // A SIMPLEBLOB opens with the container's exchange key whatever key is given.
  HCRYPTKEY kek = 0, other = 0, back = 0;
  ASSERT_TRUE(CPGetUserKey(prov, AT_KEYEXCHANGE, &kek));
  const Bytes simple = Export(prov, des3, kek, SIMPLEBLOB);
  // An AES key that had no part in the wrapping. Importing with it works because the key handle
  // given is not the one used.
  ASSERT_TRUE(CPGenKey(prov, CALG_AES_128, 0, &other));
  ASSERT_TRUE(CPImportKey(prov, simple.data(), static_cast<DWORD>(simple.size()), other, 0, &back))
      << std::hex << LastError();
  EXPECT_EQ(Export(prov, back, 0, PLAINTEXTKEYBLOB), clear);
  len = sizeof(iv);
  // An imported key gets its IV the same way as a generated one, from its own first 8 bytes.
  ASSERT_TRUE(CPGetKeyParam(prov, back, KP_IV, iv, &len, 0));
  EXPECT_EQ(Bytes(iv, iv + 8), Bytes(clear.begin() + 12, clear.begin() + 20));
  for (HCRYPTKEY k : {des3, kek, other, back}) CPDestroyKey(prov, k);
}

TEST_F(CspTest, CloudVariantUsesItsOwnListAndTheSameName) {
  // Stands in for the cloud service; it is a local object and stops when the test body ends.
  vq_test::VsService vs({.api_key = "cloud-token"});
  ASSERT_TRUE(vs.Start()) << vs.error();
  ::setenv("CURL_CA_BUNDLE", vs.ca_path().c_str(), 1);
  // 11 is the length of the token, which must be the one the service was started with.
  ASSERT_EQ(vq::platform::CredStoreWrite("velkor_cspcloud", "", "cloud-token", 11), vq::platform::CredStatus::kOk);
  WriteConfig(kCurrentUser, "vs_url=" + vs.base_url() + "\n", "");
  // The last argument puts the cloud provider's name in the record, which sends the new container
  // to the [vs_containers] section.
  HCRYPTPROV cloud = Acquire("shared", CRYPT_NEWKEYSET, true);
  ASSERT_NE(cloud, 0u) << std::hex << LastError();
  EXPECT_NE(ReadText(IniPath(kCurrentUser)).find("[vs_containers]\nshared="), std::string::npos)
      << ReadText(IniPath(kCurrentUser));
  EXPECT_EQ(Acquire("shared", 0), 0u) << "the HSM variant's list does not have it";
  EXPECT_EQ(LastError(), NTE_BAD_KEYSET);
  char name[64];
  DWORD len = sizeof(name);
  ASSERT_TRUE(CPGetProvParam(cloud, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0));
  // The cloud variant gives the HSM variant's name as well, so a caller cannot tell them apart by
  // PP_NAME.
  EXPECT_STREQ(name, "Velkor HSM Cryptographic Provider");
  // A record of version 2 never names the cloud variant.
  VTableProvStruc old{};
  // The name is the cloud provider's, but at version 2 it is not looked at, so the search goes to
  // the HSM variant's list, where "shared" does not exist.
  old.Version = 2;
  std::string cloud_name = "Velkor Cloud Cryptographic Provider";
  old.pszProvName = cloud_name.data();
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CPAcquireContext(&prov, "shared", 0, &old));
  EXPECT_EQ(LastError(), NTE_BAD_KEYSET);
  // Released here and not left to TearDown, which runs after the service of this test has stopped.
  Release(cloud);
  ::unsetenv("CURL_CA_BUNDLE");
}

}  // namespace
