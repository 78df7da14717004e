// SPDX-License-Identifier: Apache-2.0
// The CNG key storage provider driven as CNG drives it, through the function
// table from GetKeyStorageInterface, against the simulated HSM. Keys made by
// the provider are checked independently: their public part with OpenSSL,
// hashed names with Python's hashlib.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/config_bag.h"
#include "hsm_sim_fixture.h"
#include "provider_sim_test.h"
#include "ksp/ksp_key.h"
#include "ksp/ksp_provider.h"
#include "wrapper/velkor_client.h"
#include "vq_pwd_cipher.h"

namespace {

using nlohmann::json;

// The simulator is started with this pair. The user name is also the prefix in "alice/Key1", and
// the password is searched for in the log to show that it was not written there.
constexpr const char* kKspUser = "alice";
constexpr const char* kKspPassword = "Pw-0f-Alice!";

// A file that cannot be opened gives an empty string and no error. A test that some text is absent
// would pass on such a file, so it needs a check for text that must be present beside it.
std::string KspReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The hashed id of a CNG name, computed outside the provider.
std::string PythonCngId(const std::string& utf8_name) {
  // The name travels as hex digits, so spaces and non-ASCII bytes need no shell quoting: "My Key"
  // becomes 4d79204b6579. The loop variable is unsigned because a negative char would print as
  // eight digits and be cut short.
  std::string hex;
  for (unsigned char c : utf8_name) {
    char byte[3];
    std::snprintf(byte, sizeof(byte), "%02x", c);
    hex += byte;
  }
  // Four characters of "CNG_" plus the first 28 of the 64 hex digits of SHA-256 make an id of 32
  // characters.
  const std::string cmd = "/usr/bin/python3 -c \"import hashlib,sys; print('CNG_' + hashlib.sha256(bytes.fromhex('" +
                          hex + "')).hexdigest().upper()[:28])\"";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  char out[128] = "";
  // If Python prints nothing the result is an empty string, which the caller's check for 32
  // characters turns into a clear failure.
  if (std::fgets(out, sizeof(out), pipe) == nullptr) out[0] = '\0';
  ::pclose(pipe);
  std::string id = out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

// MD5 over the UTF-16LE bytes of the name, without a terminator, as 32 upper-case hex digits. The
// name is pasted straight into the quoted command, so pass plain ASCII without quotes, backslashes
// or dollar signs.
std::string PythonMd5Utf16(const std::string& ascii_name) {
  const std::string cmd = "/usr/bin/python3 -c \"import hashlib; print(hashlib.md5('" + ascii_name +
                          "'.encode('utf-16-le')).hexdigest().upper())\"";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  char out[128] = "";
  if (std::fgets(out, sizeof(out), pipe) == nullptr) out[0] = '\0';
  ::pclose(pipe);
  std::string id = out;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Returns the modulus size of a hex-coded public key, 0 if OpenSSL cannot parse it and -1 if it is
// not RSA, so a comparison with a real size fails in both cases.
int PublicKeyBits(const std::string& der_hex) {
  std::vector<unsigned char> der;
  // Takes two digits per byte, "3082" giving 0x30 and 0x82; the bound i + 1 leaves out an odd last
  // digit.
  for (size_t i = 0; i + 1 < der_hex.size(); i += 2) der.push_back(std::stoi(der_hex.substr(i, 2), nullptr, 16));
  // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a copy and not the
  // vector's own pointer.
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return 0;
  const int bits = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA ? EVP_PKEY_get_bits(pkey) : -1;
  EVP_PKEY_free(pkey);
  return bits;
}

// Gives each test a simulated HSM and the provider's function table. A test then writes its
// configuration with WriteConfig and calls Open, in that order, because the provider will not open
// without one. Key handles are the test's own to free; the provider handle in prov_ is freed by
// TearDown.
class KspTest : public vq_test::ProviderSimTest {
 protected:
  static void SetUpTestSuite() { MakeConfigFolders("vq-ksp"); }
  static void TearDownTestSuite() { RemoveConfigFolders(); }

  void SetUp() override {
    // The provider sets its log up once per process; each test starts, as in
    // a process of its own, before that set-up.
    ResetCNGLogForTest();
    // Runs for each test, so a test may stop the simulator without affecting the next one.
    StartSim(kKspUser, kKspPassword);
    ASSERT_EQ(GetKeyStorageInterface(u"Velkor HSM Cryptographic Provider", &table_, 0), 0);
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    // prov_ stays 0 in a test that did not call Open, and there is then nothing to free.
    if (prov_ != 0) {
      EXPECT_EQ(table_->FreeProvider(prov_), 0);
    }
  }

  // The configuration objects are the process's: their places were fixed by
  // whichever test built them first, so the file goes where they look.
  static std::string IniPath(ConfigLocation loc) { return ConfigPath(loc); }
  // Port 1 is used by the tests for an HSM that cannot be reached; the default of 0 leads to the
  // running simulator.
  void WriteConfig(const std::string& general, const std::string& containers = "", int port = 0) {
    WriteProviderConfig(IniPath(kCurrentUser), kCurrentUser, general, containers, port);
  }
  // A failed ASSERT leaves this helper and not the test that called it, so the test would go on
  // with prov_ unset.
  void Open() {
    ASSERT_EQ(table_->OpenProvider(&prov_, u"Velkor HSM Cryptographic Provider", 0), 0);
    ASSERT_NE(prov_, 0u);
  }
  // Create, optionally set properties, finalise.
  SECURITY_STATUS Make(const char16_t* name, NCRYPT_KEY_HANDLE* key, DWORD legacy = 0, DWORD create_flags = 0,
                       DWORD finalize_flags = 0) {
    // A refused creation returns here without finalising. After success the caller holds an open,
    // finished key and has to free or delete it.
    SECURITY_STATUS rv = table_->CreatePersistedKey(prov_, key, u"RSA", name, legacy, create_flags);
    if (rv != 0) return rv;
    return table_->FinalizeKey(prov_, *key, finalize_flags);
  }
  DWORD GetDword(NCRYPT_KEY_HANDLE key, const char16_t* property) {
    // The odd start value shows up in a failed comparison if the provider reports success without
    // writing the property.
    DWORD value = 0xDEAD, len = 0;
    EXPECT_EQ(table_->GetKeyProperty(prov_, key, property, reinterpret_cast<PBYTE>(&value), sizeof(value), &len, 0),
              0);
    EXPECT_EQ(len, 4u);
    return value;
  }
  // Passes the address of its own by-value parameter, so callers can give literals. The status is
  // returned unchecked because many tests expect a refusal.
  SECURITY_STATUS SetDword(NCRYPT_KEY_HANDLE key, const char16_t* property, DWORD value, DWORD flags = 0) {
    return table_->SetKeyProperty(prov_, key, property, reinterpret_cast<PBYTE>(&value), sizeof(value), flags);
  }
  std::u16string GetName(NCRYPT_KEY_HANDLE key, DWORD* len) {
    // Zero-filled, so the returned string ends properly even if the provider wrote nothing. len
    // receives the size in bytes, terminator included.
    char16_t name[80] = {};
    EXPECT_EQ(table_->GetKeyProperty(prov_, key, u"Name", reinterpret_cast<PBYTE>(name), sizeof(name), len, 0), 0);
    return name;
  }

  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_ = nullptr;
  NCRYPT_PROV_HANDLE prov_ = 0;
};

// Walks through opening in the order a machine might meet it: no configuration, an unreachable
// HSM, bad arguments, then success at the longest accepted name.
TEST_F(KspTest, OpenProviderNeedsConfigurationAndReachableHsm) {
  std::filesystem::remove(IniPath(kCurrentUser));
  // The configuration object lives as long as the process and may still hold what an earlier test
  // wrote, so removing the file is not enough without a refresh.
  CConfigBag::GetInstance(kCurrentUser).refresh();
  NCRYPT_PROV_HANDLE prov = 0;
  // Cleared first, so the NTE_FAIL read afterwards must come from this call.
  vq::platform::SetLastError(0);
  EXPECT_EQ(table_->OpenProvider(&prov, u"any", 0), kNteStatus(NTE_INTERNAL_ERROR));
  EXPECT_EQ(vq::platform::GetLastError(), NTE_FAIL);
  // The file appears: the next open starts the provider.
  WriteConfig("", "", 1);
  EXPECT_EQ(table_->OpenProvider(&prov, u"any", 0), kNteStatus(NTE_INTERNAL_ERROR)) << "HSM unreachable";
  WriteConfig("");
  EXPECT_EQ(table_->OpenProvider(nullptr, u"any", 0), kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(table_->OpenProvider(&prov, nullptr, 0), kNteStatus(NTE_INVALID_PARAMETER));
  // Pins the length limit from both sides: 32767 characters are refused, and after pop_back 32766
  // are accepted.
  std::u16string long_name(32767, u'a');
  EXPECT_EQ(table_->OpenProvider(&prov, long_name.c_str(), 0), kNteStatus(NTE_INVALID_PARAMETER));
  long_name.pop_back();
  ASSERT_EQ(table_->OpenProvider(&prov, long_name.c_str(), 0), 0);
  KSP_PROVIDER* record = CheckKspProvHandle(prov);
  ASSERT_NE(record, nullptr);
  // The record's length counts the name and its terminator: 32766 + 1 characters of two bytes,
  // 65534 bytes on top of the structure.
  EXPECT_EQ(record->cbLength, sizeof(KSP_PROVIDER) + 32767 * 2);
  EXPECT_EQ(std::u16string(record->pszName), long_name);
  // This handle is a local and not prov_, so TearDown would not free it.
  EXPECT_EQ(table_->FreeProvider(prov), 0);
}

// The log is set up once per process, at the first open that finds a
// configuration (the fixture forgets the set-up of the tests before).
TEST_F(KspTest, ProviderLogGoesToItsOwnFileAtTheConfiguredLevel) {
  // The process id in the folder name keeps runs apart, so an old log cannot satisfy the searches
  // below.
  const std::string dir = base_ + "/log-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  WriteConfig("debug=2\nlog_path=" + dir + "/voraxcsp.log\n");
  Open();
  NCRYPT_KEY_HANDLE key = 0;
  // Opening a missing key is an easy way to produce both error messages examined below, one with
  // source context and one without.
  EXPECT_EQ(table_->OpenKey(prov_, &key, u"Missing_1", 0, 0), kNteStatus(NTE_NO_KEY));
  // The provider does not use the configured name as it stands: "voraxcsp.log" becomes
  // "voraxcsp_cng_" plus the process id, with the extension kept.
  const std::string log = KspReadText(dir + "/voraxcsp_cng_" + std::to_string(::getpid()) + ".log");
  EXPECT_NE(log.find("VQCngKspOpenProvider fpos=\"i\""), std::string::npos) << log;
  EXPECT_NE(log.find("library_version=4.31.0.0"), std::string::npos);
  EXPECT_NE(log.find("hsm_user=\"alice\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"Key does not exist.\""), std::string::npos);
  // An error logged with the provider record carries its source context;
  // one logged without it carries none.
  const size_t with = log.find("msg=\"Failed to get key and container name.\"");
  ASSERT_NE(with, std::string::npos);
  // The search is cut off at the end of the line, so context belonging to a neighbouring entry
  // cannot count for this message.
  EXPECT_NE(log.substr(with, log.find('\n', with) - with).find("file=\"vq_cng_ksp\" line="), std::string::npos);
  const size_t without = log.find("msg=\"Key does not exist.\"");
  EXPECT_EQ(log.substr(without, log.find('\n', without) - without).find("file="), std::string::npos);
  // Checked at debug level 2, where the user name is logged, so a leaked password would have its
  // best chance to show.
  EXPECT_EQ(log.find(kKspPassword), std::string::npos);
}

// The same failing call as in the test above, at level 1: the error line must be there and the
// debug line for the same function must not.
TEST_F(KspTest, InfoLevelKeepsOnlyErrorLines) {
  const std::string dir = base_ + "/log-info-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  WriteConfig("debug=1\nlog_path=" + dir + "/csp.log\n");
  Open();
  NCRYPT_KEY_HANDLE key = 0;
  EXPECT_EQ(table_->OpenKey(prov_, &key, u"Missing_1", 0, 0), kNteStatus(NTE_NO_KEY));
  const std::string log = KspReadText(dir + "/csp_cng_" + std::to_string(::getpid()) + ".log");
  // Comes first for a reason: it proves the log was written, without which the absence tested next
  // would mean nothing.
  EXPECT_NE(log.find("error VQCngKspOpenKey"), std::string::npos) << log;
  EXPECT_EQ(log.find("debug VQCngKspOpenKey"), std::string::npos) << log;
}

TEST_F(KspTest, KeyLifeCycleWithPlainNames) {
  WriteConfig("");
  Open();
  // Pairs the name given to CNG with the object name expected in the HSM. The prefix "alice/"
  // names the logged-in user and is dropped, so "alice/Key1" is stored as "Key1".
  struct Case {
    const char16_t* name;
    const char* hsm_name;
  };
  for (const Case& c : {Case{u"MyKey_01", "MyKey_01"}, Case{u"alice/Key1", "Key1"}}) {
    const char16_t* name = c.name;
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(Make(name, &key), 0);
    // The handle is still good for other calls, but finalising it a second time is answered as an
    // invalid handle.
    EXPECT_EQ(table_->FinalizeKey(prov_, key, 0), kNteStatus(NTE_INVALID_HANDLE)) << "finished once";
    EXPECT_EQ(SetDword(key, u"Length", 4096), kNteStatus(NTE_BAD_KEY_STATE));
    EXPECT_EQ(table_->FreeKey(prov_, key), 0);
    // Reads the object from the simulator itself, so the result does not depend on the provider's
    // own account of it.
    const json obj = Object(c.hsm_name);
    ASSERT_FALSE(obj.is_null()) << c.hsm_name;
    EXPECT_EQ(obj["alg"], 6);
    EXPECT_EQ(PublicKeyBits(obj["public_key_der"]), 2048);
    // A name the HSM can store as it is needs no copy of the CNG name in the metadata.
    EXPECT_TRUE(obj["metadata"].find("HSM_OBJ_CNG_UTF8_ID") == obj["metadata"].end());

    ASSERT_EQ(table_->OpenKey(prov_, &key, name, 0, 0), 0);
    EXPECT_EQ(GetDword(key, u"Length"), 2048u);
    DWORD len = 0;
    EXPECT_EQ(GetName(key, &len), std::u16string(name));
    // The length is in bytes with the terminator: "MyKey_01" has 8 characters, so (8 + 1) * 2 =
    // 18.
    EXPECT_EQ(len, (std::char_traits<char16_t>::length(name) + 1) * 2);
    NCRYPT_KEY_HANDLE again = 0;
    EXPECT_EQ(table_->CreatePersistedKey(prov_, &again, u"RSA", name, 0, 0), kNteStatus(NTE_EXISTS));
    // A successful delete also ends the handle, so no FreeKey follows and the variable is reused
    // for the next open.
    EXPECT_EQ(table_->DeleteKey(prov_, key, 0), 0);
    EXPECT_EQ(table_->OpenKey(prov_, &key, name, 0, 0), kNteStatus(NTE_NO_KEY));
  }
  EXPECT_TRUE(Object("MyKey_01").is_null());
  EXPECT_TRUE(Object("Key1").is_null());
}

// Uses names that are not stored as they stand: one with a space, one with a non-ASCII letter, one
// of 33 characters and one with a long prefix before the slash. Each must become the hashed id
// computed by Python, with the original kept as metadata.
TEST_F(KspTest, HashedNamesKeepTheCngNameAsMetadata) {
  WriteConfig("");
  Open();
  for (const std::u16string name : {u"My Key", u"clé de test", u"abcdefghijklmnopqrstuvwxyz0123456",
                                    u"aaaaaaaaaaaaaaaaa/Key1"}) {
    std::string utf8;
    ASSERT_TRUE(vq::platform::Utf16ToUtf8(name, &utf8));
    const std::string id = PythonCngId(utf8);
    // Stops the test if Python gave no usable id, before an empty string is compared with the
    // provider's.
    ASSERT_EQ(id.size(), 32u);
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(Make(name.c_str(), &key), 0) << utf8;
    DWORD len = 0;
    std::string name_prop;
    ASSERT_TRUE(vq::platform::Utf16ToUtf8(GetName(key, &len), &name_prop));
    EXPECT_EQ(name_prop, id);
    // An id of 32 characters plus its terminator, at two bytes each, is 66 bytes.
    EXPECT_EQ(len, 66u);
    const json obj = Object(id);
    ASSERT_FALSE(obj.is_null()) << id;
    EXPECT_EQ(obj["metadata"]["HSM_OBJ_CNG_UTF8_ID"], utf8);
    EXPECT_EQ(table_->FreeKey(prov_, key), 0);
    // Read back through the provider's own path as enumeration will.
    AUTH_PWD_EX rec;
    ASSERT_TRUE(KspAuthRecord(CConfigBag::GetInstance(kCurrentUser), &rec));
    // A session of the test's own, separate from the provider handle; it ends with each pass of
    // the loop.
    VelkorClient client(AUTH_TYPE_USER_PWD_EX, reinterpret_cast<const BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN);
    ASSERT_EQ(client.Connect(), 0);
    char stored[kKspCngUtf8Len] = "";
    EXPECT_EQ(GetCngUtf8Metadata(client, id.c_str(), stored), 0);
    EXPECT_EQ(std::string(stored), utf8);
    // Opens by the original name, not the id, which shows that the provider derives the same id
    // again when looking a key up.
    ASSERT_EQ(table_->OpenKey(prov_, &key, name.c_str(), 0, 0), 0);
    EXPECT_EQ(table_->DeleteKey(prov_, key, 0), 0);
    EXPECT_TRUE(Object(id).is_null());
  }
  NCRYPT_KEY_HANDLE key = 0;
  // An empty name is refused as a parameter error and not hashed like the other unusual names.
  EXPECT_EQ(table_->OpenKey(prov_, &key, u"", 0, 0), kNteStatus(NTE_INVALID_PARAMETER));
}

TEST_F(KspTest, OverwriteReplacesTheKey) {
  WriteConfig("");
  Open();
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(Make(u"Over_1", &key), 0);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  // Kept to compare with the key made later: the object name stays the same, so the public key is
  // what tells the two apart.
  const std::string first = Object("Over_1")["public_key_der"];
  EXPECT_EQ(table_->CreatePersistedKey(prov_, &key, u"RSA", u"Over_1", 0, 0), kNteStatus(NTE_EXISTS));
  ASSERT_EQ(table_->CreatePersistedKey(prov_, &key, u"RSA", u"Over_1", 0, NCRYPT_OVERWRITE_KEY_FLAG), 0);
  // A size other than the first key's 2048 bits gives a second sign that the object was really
  // replaced.
  ASSERT_EQ(SetDword(key, u"Length", 1024), 0);
  ASSERT_EQ(table_->FinalizeKey(prov_, key, 0), 0);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  const json obj = Object("Over_1");
  EXPECT_NE(obj["public_key_der"], first);
  EXPECT_EQ(PublicKeyBits(obj["public_key_der"]), 1024);
  // Nothing to remove first: the missing key is not an error.
  ASSERT_EQ(Make(u"Fresh_1", &key, 0, NCRYPT_OVERWRITE_KEY_FLAG), 0);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  EXPECT_FALSE(Object("Fresh_1").is_null());
}

// Follows a key made with a legacy key spec, which is named by the MD5 of its container name and
// listed in the configuration file. The test covers creating, opening, overwriting and deleting
// it, then a key made without an entry.
TEST_F(KspTest, LegacyContainers) {
  WriteConfig("");
  Open();
  const std::string md5 = PythonMd5Utf16("Legacy Box");
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(Make(u"Legacy Box", &key, AT_SIGNATURE, 0, NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG), 0);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  EXPECT_FALSE(Object(md5).is_null()) << md5;
  // An entry has the form name=signature;exchange. AT_SIGNATURE puts the key before the semicolon.
  EXPECT_NE(KspReadText(IniPath(kCurrentUser)).find("Legacy Box=" + md5 + ";"), std::string::npos)
      << KspReadText(IniPath(kCurrentUser));
  ASSERT_EQ(table_->OpenKey(prov_, &key, u"Legacy Box", AT_SIGNATURE, 0), 0);
  DWORD len = 0;
  std::string name;
  vq::platform::Utf16ToUtf8(GetName(key, &len), &name);
  EXPECT_EQ(name, md5);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  // The exchange slot is empty; other key specs select nothing.
  EXPECT_EQ(table_->OpenKey(prov_, &key, u"Legacy Box", AT_KEYEXCHANGE, 0), kNteStatus(NTE_BAD_KEYSET));
  // 3 is neither AT_KEYEXCHANGE (1) nor AT_SIGNATURE (2), so it fails as a parameter and no slot
  // is looked at.
  EXPECT_EQ(table_->OpenKey(prov_, &key, u"Legacy Box", 3, 0), kNteStatus(NTE_INVALID_PARAMETER));
  // Overwrite: the stale entry is replaced by one naming the new key.
  ASSERT_EQ(Make(u"Legacy Box", &key, AT_SIGNATURE, NCRYPT_OVERWRITE_KEY_FLAG, NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG),
            0);
  EXPECT_EQ(table_->DeleteKey(prov_, key, 0), 0);
  EXPECT_TRUE(Object(md5).is_null());
  // Deleting through the provider must clear the entry along with the HSM object; one left behind
  // would name a key that is gone.
  EXPECT_EQ(KspReadText(IniPath(kCurrentUser)).find("Legacy Box="), std::string::npos);

  // Without the legacy-store flag no entry is written.
  ASSERT_EQ(Make(u"NoEntry", &key, AT_SIGNATURE), 0);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  // With no entry at all the answer is NTE_NO_KEY, while an entry with an empty slot gave
  // NTE_BAD_KEYSET above. The next check shows that the HSM object does exist, so a legacy open
  // finds keys through the entry.
  EXPECT_EQ(table_->OpenKey(prov_, &key, u"NoEntry", AT_SIGNATURE, 0), kNteStatus(NTE_NO_KEY));
  EXPECT_FALSE(Object(PythonMd5Utf16("NoEntry")).is_null());
}

// With this setting on, a key made without a key spec or the legacy-store flag still gets an
// entry, and the same id stands in both slots. Opening it with key spec 0 has to work as well.
TEST_F(KspTest, ForcedLegacyKeySpecFillsBothSlots) {
  WriteConfig("force_legacy_key_spec=1\n");
  Open();
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(Make(u"Forced", &key), 0);
  EXPECT_EQ(CheckKspKeyHandle(key)->gen_legacy_flags_, 0u);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  const std::string md5 = PythonMd5Utf16("Forced");
  EXPECT_NE(KspReadText(IniPath(kCurrentUser)).find("Forced=" + md5 + ";" + md5), std::string::npos)
      << KspReadText(IniPath(kCurrentUser));
  ASSERT_EQ(table_->OpenKey(prov_, &key, u"Forced", 0, 0), 0);
  EXPECT_EQ(table_->DeleteKey(prov_, key, 0), 0);
}

TEST_F(KspTest, KeyProperties) {
  WriteConfig("");
  Open();
  NCRYPT_KEY_HANDLE key = 0;
  // Left unfinished on purpose: Length and the other key settings can be changed only until
  // FinalizeKey.
  ASSERT_EQ(table_->CreatePersistedKey(prov_, &key, u"RSA", u"Props_1", 0, 0), 0);
  DWORD len = 0;
  // Size queries and short buffers.
  EXPECT_EQ(table_->GetKeyProperty(prov_, key, u"Length", nullptr, 0, &len, 0), 0);
  EXPECT_EQ(len, 4u);
  BYTE small[2];
  // Reset so that the 4 expected below must come from the short-buffer call and not from the size
  // query before it.
  len = 0;
  EXPECT_EQ(table_->GetKeyProperty(prov_, key, u"Length", small, sizeof(small), &len, 0),
            kNteStatus(NTE_BUFFER_TOO_SMALL));
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(table_->GetKeyProperty(prov_, key, u"Length", small, sizeof(small), nullptr, 0),
            kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(table_->GetKeyProperty(prov_, key, u"Length", nullptr, 0, &len, 0x1), kNteStatus(NTE_BAD_FLAGS));
  EXPECT_EQ(table_->GetKeyProperty(prov_, key, u"Nope", nullptr, 0, &len, 0), kNteStatus(NTE_NOT_SUPPORTED));
  // One character over the accepted length for a property name. It gives NTE_INVALID_PARAMETER,
  // whereas a short unknown name such as "Nope" gives NTE_NOT_SUPPORTED.
  const std::u16string long_name(65, u'x');
  EXPECT_EQ(table_->GetKeyProperty(prov_, key, long_name.c_str(), nullptr, 0, &len, 0),
            kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(SetDword(key, long_name.c_str(), 1), kNteStatus(NTE_INVALID_PARAMETER));

  // rv is the status expected from setting bits, and reads is the length reported afterwards.
  struct LengthCase {
    DWORD bits;
    SECURITY_STATUS rv;
    DWORD reads;
  };
  // The order matters. 2050 is accepted and reads back as 2048; 3000 is refused and must leave
  // that 2048 in place. 4096 comes last because the checks further down, up to the finished key,
  // expect it.
  for (const LengthCase& c : {LengthCase{512, 0, 512}, LengthCase{8192, 0, 8192}, LengthCase{2050, 0, 2048},
                              LengthCase{3000, kNteStatus(NTE_NOT_SUPPORTED), 2048}, LengthCase{4096, 0, 4096}}) {
    EXPECT_EQ(SetDword(key, u"Length", c.bits), c.rv) << c.bits;
    EXPECT_EQ(GetDword(key, u"Length"), c.reads) << c.bits;
  }
  // Only two bytes are passed for a property that takes four, so the size and not the value is
  // what gets refused.
  WORD two = 1;
  EXPECT_EQ(table_->SetKeyProperty(prov_, key, u"Length", reinterpret_cast<PBYTE>(&two), 2, 0),
            kNteStatus(NTE_BAD_DATA));
  // A refused flag changes nothing.
  EXPECT_EQ(SetDword(key, u"Length", 1024, 0x1), kNteStatus(NTE_BAD_FLAGS));
  EXPECT_EQ(GetDword(key, u"Length"), 4096u);

  EXPECT_EQ(GetDword(key, u"Export Policy"), 0u);
  // Tried before a valid value is set, and the later reading of 3 shows that the refused bit left
  // no trace.
  EXPECT_EQ(SetDword(key, u"Export Policy", 0x4), kNteStatus(NTE_NOT_SUPPORTED));
  EXPECT_EQ(SetDword(key, u"Export Policy", 0x3), 0);
  EXPECT_EQ(GetDword(key, u"Export Policy"), 3u);

  EXPECT_EQ(GetDword(key, u"Key Usage"), 0x00FFFFFFu);
  EXPECT_EQ(SetDword(key, u"Key Usage", 0x01000000), kNteStatus(NTE_BAD_FLAGS));
  EXPECT_EQ(SetDword(key, u"Key Usage", 4), 0);
  // The value read back is not the one set: 4 comes back as 6, with bit 2 added.
  EXPECT_EQ(GetDword(key, u"Key Usage"), 6u);
  EXPECT_EQ(SetDword(key, u"HWND Handle", 0), 0);
  char16_t algo[8] = {};
  EXPECT_EQ(table_->GetKeyProperty(prov_, key, u"Algorithm Name", reinterpret_cast<PBYTE>(algo), sizeof(algo), &len,
                                   0),
            0);
  // The size below is again in bytes: three letters and the terminator make 8.
  EXPECT_EQ(std::u16string(algo), u"RSA");
  EXPECT_EQ(len, 8u);

  ASSERT_EQ(table_->FinalizeKey(prov_, key, 0), 0);
  // After FinalizeKey the length is fixed, yet "HWND Handle" is still accepted, so the lock
  // applies to particular properties and not to SetKeyProperty as a whole.
  EXPECT_EQ(SetDword(key, u"Length", 2048), kNteStatus(NTE_BAD_KEY_STATE));
  EXPECT_EQ(SetDword(key, u"HWND Handle", 0), 0);
  EXPECT_EQ(GetDword(key, u"Length"), 4096u);
  EXPECT_EQ(GetDword(key, u"Export Policy"), 3u);
  EXPECT_EQ(GetDword(key, u"Key Usage"), 6u);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  const json obj = Object("Props_1");
  ASSERT_FALSE(obj.is_null());
  EXPECT_EQ(PublicKeyBits(obj["public_key_der"]), 4096);
  // Compares just the top byte and the lowest bit of the attributes; the mask leaves the bits
  // between them untested.
  EXPECT_EQ(obj["attrs"].get<DWORD>() & 0xFF000001u, 0x05000001u);
}

// With a null name the key has no id until FinalizeKey. Before that the name property is an empty
// string of 2 bytes, the terminator alone; afterwards key_id_ has been filled in.
TEST_F(KspTest, UnnamedKeyGetsTheLibrarysId) {
  WriteConfig("");
  Open();
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(table_->CreatePersistedKey(prov_, &key, u"RSA", nullptr, 0, 0), 0);
  DWORD len = 0;
  EXPECT_EQ(GetName(key, &len), u"");
  EXPECT_EQ(len, 2u);
  ASSERT_EQ(table_->FinalizeKey(prov_, key, 0), 0);
  EXPECT_NE(CheckKspKeyHandle(key)->key_id_[0], '\0');
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

TEST_F(KspTest, CreationRefusals) {
  WriteConfig("");
  Open();
  NCRYPT_KEY_HANDLE key = 0;
  // The algorithm name is compared with its case, so "rsa" is not taken for "RSA".
  EXPECT_EQ(table_->CreatePersistedKey(prov_, &key, u"rsa", u"K_1", 0, 0), kNteStatus(NTE_NOT_SUPPORTED));
  EXPECT_EQ(table_->CreatePersistedKey(prov_, &key, u"ECDSA_P256", u"K_1", 0, 0), kNteStatus(NTE_NOT_SUPPORTED));
  EXPECT_EQ(table_->CreatePersistedKey(prov_, &key, u"RSA", u"K_1", 0, 0x100), kNteStatus(NTE_BAD_FLAGS));
  EXPECT_EQ(table_->CreatePersistedKey(prov_, nullptr, u"RSA", u"K_1", 0, 0), kNteStatus(NTE_INVALID_PARAMETER));
  // An unfinished key: delete frees it and touches nothing.
  ASSERT_EQ(table_->CreatePersistedKey(prov_, &key, u"RSA", u"K_1", 0, 0), 0);
  // Neither this refusal nor the next one uses up the handle, since the plain DeleteKey after them
  // must still succeed.
  EXPECT_EQ(table_->FinalizeKey(prov_, key, 0x1), kNteStatus(NTE_BAD_FLAGS));
  EXPECT_EQ(table_->DeleteKey(prov_, key, 0x1), kNteStatus(NTE_BAD_FLAGS));
  EXPECT_EQ(table_->DeleteKey(prov_, key, 0), 0);
  EXPECT_TRUE(Object("K_1").is_null());
  EXPECT_EQ(table_->FreeBuffer(nullptr), 0);
}

// If the HSM object cannot be removed, the handle must survive so that the caller can try again or
// free it.
TEST_F(KspTest, DeleteWithTheHsmUnreachableKeepsTheHandle) {
  WriteConfig("");
  Open();
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(Make(u"Stay_1", &key), 0);
  // Stops the simulator while the key is open. The provider handle is still freed in TearDown, so
  // that must work without an HSM too.
  sim_.reset();
  EXPECT_EQ(table_->DeleteKey(prov_, key, 0), kNteStatus(NTE_INTERNAL_ERROR));
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// Calls the table's functions with handles that are null, have a wrong magic or claim too short a
// length, and expects NTE_INVALID_HANDLE from each.
TEST_F(KspTest, BadHandlesAreRefusedEverywhere) {
  WriteConfig("");
  Open();
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(table_->CreatePersistedKey(prov_, &key, u"RSA", u"H_1", 0, 0), 0);
  // The bad records are copies of real ones with a single field changed, so a refusal can be
  // traced to that field. They live on the stack, and a free call that accepted one would release
  // memory that is not on the heap.
  KSP_PROVIDER bad_prov = *CheckKspProvHandle(prov_);
  bad_prov.dwMagic ^= 1;
  KSP_PROVIDER short_prov = *CheckKspProvHandle(prov_);
  short_prov.cbLength = sizeof(KSP_PROVIDER) - 1;
  KspKey bad_key = *CheckKspKeyHandle(key);
  bad_key.magic_ ^= 1;
  KspKey short_key = *CheckKspKeyHandle(key);
  short_key.length_ = sizeof(KspKey) - 1;
  const SECURITY_STATUS inv = kNteStatus(NTE_INVALID_HANDLE);
  DWORD len = 0, value = 4096;
  // Here the key is valid and the provider handle is not, so the refusal must come from the
  // provider check; the next loop turns this round.
  for (NCRYPT_PROV_HANDLE p : {NCRYPT_PROV_HANDLE{0}, reinterpret_cast<NCRYPT_PROV_HANDLE>(&bad_prov),
                               reinterpret_cast<NCRYPT_PROV_HANDLE>(&short_prov)}) {
    NCRYPT_KEY_HANDLE k = 0;
    EXPECT_EQ(table_->FreeProvider(p), inv);
    EXPECT_EQ(table_->OpenKey(p, &k, u"H_1", 0, 0), inv);
    EXPECT_EQ(table_->CreatePersistedKey(p, &k, u"RSA", u"H_2", 0, 0), inv);
    EXPECT_EQ(table_->FinalizeKey(p, key, 0), inv);
    EXPECT_EQ(table_->DeleteKey(p, key, 0), inv);
    EXPECT_EQ(table_->FreeKey(p, key), inv);
    EXPECT_EQ(table_->GetKeyProperty(p, key, u"Length", nullptr, 0, &len, 0), inv);
    EXPECT_EQ(table_->SetKeyProperty(p, key, u"Length", reinterpret_cast<PBYTE>(&value), 4, 0), inv);
  }
  for (NCRYPT_KEY_HANDLE k : {NCRYPT_KEY_HANDLE{0}, reinterpret_cast<NCRYPT_KEY_HANDLE>(&bad_key),
                              reinterpret_cast<NCRYPT_KEY_HANDLE>(&short_key)}) {
    EXPECT_EQ(table_->FinalizeKey(prov_, k, 0), inv);
    EXPECT_EQ(table_->DeleteKey(prov_, k, 0), inv);
    EXPECT_EQ(table_->FreeKey(prov_, k), inv);
    EXPECT_EQ(table_->GetKeyProperty(prov_, k, u"Length", nullptr, 0, &len, 0), inv);
    EXPECT_EQ(table_->SetKeyProperty(prov_, k, u"Length", reinterpret_cast<PBYTE>(&value), 4, 0), inv);
  }
  // Succeeds only if the refused delete and free calls above really left the genuine key alone.
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

}  // namespace
