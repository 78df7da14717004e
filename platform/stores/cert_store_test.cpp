// SPDX-License-Identifier: Apache-2.0
#include "stores/cert_store.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fifo_watchdog.h"
#include "files/file_reader.h"
#include "test_cert_builder.h"

namespace vq::platform {
namespace {

// Exercises the certificate stores, the texts read from a certificate, the PKCS#12 reader and the
// hexadecimal helpers. Small helpers build certificates and PKCS#12 bytes in memory around one
// shared RSA key. The folder tests let one store go and open a second on the same folder, so that
// what they check has come from the files. Two PKCS#12 tests run the openssl command, and one of
// them Python with its cryptography package too, so both must be installed where these tests run.
std::vector<uint8_t> Cert(const std::string& cn, uint8_t serial) {
  vq_test::CertSpec spec;
  spec.subject = {{"CN", cn}};
  spec.serial = {serial};
  return vq_test::MakeCert(spec, vq_test::TestRsaKey());
}

// Packs one certificate with the test key. The certificate must have been made with that same key,
// as Cert does, because PKCS12_create refuses a key that does not match. The zeros leave
// algorithms and iteration counts to OpenSSL's defaults.
std::vector<uint8_t> Pfx(const std::vector<uint8_t>& der, const std::string& password) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  PKCS12* p12 = PKCS12_create(password.c_str(), "k", vq_test::TestRsaKey(), x, nullptr, 0, 0, 0, 0, 0);
  // The PKCS#12 structure holds the certificate in encoded form, so `x` is no longer needed.
  X509_free(x);
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_PKCS12 allocates the output itself; it is copied and released below.
  int length = i2d_PKCS12(p12, &out);
  std::vector<uint8_t> bytes(out, out + length);
  OPENSSL_free(out);
  PKCS12_free(p12);
  return bytes;
}

// Gives each store test a folder path of its own process, so that two runs at the same time do not
// meet. Tests within one process share the path, hence the removal both before and after each.
class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("cert_store_test_" + std::to_string(getpid()));
    // Only removed, not made again: the store has to create the folder itself.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

// Runs the same steps on both kinds of store, so a difference between them fails under the name
// the trace prints.
TEST_F(CertStoreTest, DispositionsAndPropertiesInBothKinds) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "memory");
    std::unique_ptr<CertStore> store = folder ? OpenFolderCertStore(folder_.string()) : OpenMemoryCertStore();
    ASSERT_TRUE(store);
    std::vector<uint8_t> der = Cert("alpha", 1);
    StoredCertificate stored;
    ASSERT_TRUE(store->Add(der, AddDisposition::kAddNew, &stored));
    EXPECT_EQ(stored.thumbprint.size(), 40u);
    EXPECT_EQ(stored.der, der);
    // The same certificate again: kAddNew refuses it, and null is accepted for the entry that is
    // not wanted.
    EXPECT_FALSE(store->Add(der, AddDisposition::kAddNew, nullptr));
    ASSERT_TRUE(store->SetDescription(stored.thumbprint, "chave"));
    KeyProvInfo info{"ABCDEF0123_x", "Velkor HSM Cryptographic Provider", 1, 0, 2};
    ASSERT_TRUE(store->SetKeyProvInfo(stored.thumbprint, info));
    StoredCertificate existing;
    // Hands back the entry already stored, so the description and key record set above must come
    // with it.
    ASSERT_TRUE(store->Add(der, AddDisposition::kUseExisting, &existing));
    EXPECT_EQ(existing.description, "chave");
    ASSERT_TRUE(existing.key_prov);
    EXPECT_EQ(existing.key_prov->container, "ABCDEF0123_x");
    // A line break would split the property line in the folder store; the memory store refuses it
    // by the same rule.
    EXPECT_FALSE(store->SetDescription(stored.thumbprint, "two\nlines"));
    std::vector<uint8_t> sha1;
    ASSERT_TRUE(ParseHex(stored.thumbprint, &sha1));
    ASSERT_TRUE(store->FindBySha1(sha1));
    // Three bytes that are neither DER nor PEM.
    EXPECT_FALSE(store->Add({1, 2, 3}, AddDisposition::kAddNew, nullptr));
    // An info with all fields at their defaults clears the record; the certificate itself stays.
    ASSERT_TRUE(store->SetKeyProvInfo(stored.thumbprint, KeyProvInfo{}));
    EXPECT_FALSE(store->FindBySha1(sha1)->key_prov);
    ASSERT_TRUE(store->Add(Cert("beta", 2), AddDisposition::kAddNew, nullptr));
    EXPECT_EQ(store->Enumerate().size(), 2u);
    // The first removal succeeds and the second finds nothing; "beta" must be the one left.
    ASSERT_TRUE(store->Delete(stored.thumbprint));
    EXPECT_FALSE(store->Delete(stored.thumbprint));
    EXPECT_FALSE(store->FindBySha1(sha1));
    EXPECT_EQ(store->Enumerate().size(), 1u);
  }
}

// Checks the folder's mode, the name of the certificate file, and that a key record survives being
// written and read.
TEST_F(CertStoreTest, FolderKeepsFilesPrivateAndReadsThemBack) {
  std::string thumbprint;
  {
    auto store = OpenFolderCertStore(folder_.string());
    StoredCertificate stored;
    ASSERT_TRUE(store->Add(Cert("gamma", 3), AddDisposition::kAddNew, &stored));
    ASSERT_TRUE(store->SetKeyProvInfo(stored.thumbprint, KeyProvInfo{"C", "P", 1, 0, 1}));
    thumbprint = stored.thumbprint;
  }
  struct stat info = {};
  ASSERT_EQ(stat(folder_.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(folder_ / (thumbprint + ".der")));
  // The first store is gone by now, so this one knows only what the files hold.
  auto again = OpenFolderCertStore(folder_.string());
  auto all = again->Enumerate();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].key_prov);
  EXPECT_EQ(all[0].key_prov->key_spec, 1u);
  EXPECT_EQ(all[0].key_prov->container, "C");
}

// The store's files are read without waiting on anything: a FIFO in the
// place of a certificate or of its properties is passed over.
TEST_F(CertStoreTest, AFifoInThePlaceOfAStoredFileNeverBlocks) {
  // One certificate for each case: `kept` loses its properties to a FIFO, `other` its certificate
  // file.
  std::string kept, other;
  {
    auto store = OpenFolderCertStore(folder_.string());
    StoredCertificate stored;
    ASSERT_TRUE(store->Add(Cert("kept", 4), AddDisposition::kAddNew, &stored));
    ASSERT_TRUE(store->SetKeyProvInfo(stored.thumbprint, KeyProvInfo{"C", "P", 24, 0, 2}));
    kept = stored.thumbprint;
    ASSERT_TRUE(store->Add(Cert("other", 5), AddDisposition::kAddNew, &stored));
    other = stored.thumbprint;
  }
  const std::string props = (folder_ / (kept + ".props")).string();
  ASSERT_EQ(::unlink(props.c_str()), 0);
  // A plain blocking open of a FIFO for reading waits until someone opens it for writing, and
  // nobody does so here; a store that read this way would hang the test.
  ASSERT_EQ(::mkfifo(props.c_str(), 0600), 0);
  const std::string der = (folder_ / (other + ".der")).string();
  ASSERT_EQ(::unlink(der.c_str()), 0);
  ASSERT_EQ(::mkfifo(der.c_str(), 0600), 0);
  // Both watches are set up before the store is opened, because the reads they watch happen inside
  // that opening.
  FifoWatchdog props_watch(props), der_watch(der);
  auto again = OpenFolderCertStore(folder_.string());
  const auto all = again->Enumerate();
  EXPECT_FALSE(props_watch.Finish()) << "a read waited for a writer";
  EXPECT_FALSE(der_watch.Finish()) << "a read waited for a writer";
  // `other` is left out, as its certificate could not be read. `kept` is still listed, only
  // without its key record: missing properties do not cost a certificate its place.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].thumbprint, kept);
  EXPECT_FALSE(all[0].key_prov);
}

// Numbers of the properties file are read whole: text that is not a number
// reads as 0, a number past 32 bits too.
TEST_F(CertStoreTest, PropertyNumbersAreReadWhole) {
  std::string thumbprint;
  {
    auto store = OpenFolderCertStore(folder_.string());
    StoredCertificate stored;
    ASSERT_TRUE(store->Add(Cert("numbers", 6), AddDisposition::kAddNew, &stored));
    thumbprint = stored.thumbprint;
  }
  // Overwrites the file the store wrote. "24x" has a letter behind the number, 4294967296 is one
  // more than 32 bits can hold, and 4294967295 is the largest value that fits.
  std::ofstream(folder_ / (thumbprint + ".props"))
      << "description=d\ncontainer=C\nprovider_type=24x\nflags=4294967296\nkey_spec=4294967295\n";
  auto again = OpenFolderCertStore(folder_.string());
  const auto all = again->Enumerate();
  ASSERT_EQ(all.size(), 1u);
  // There is a record although two of its numbers read as 0: the presence of the lines makes it,
  // not their values.
  ASSERT_TRUE(all[0].key_prov);
  EXPECT_EQ(all[0].key_prov->provider_type, 0u);
  EXPECT_EQ(all[0].key_prov->flags, 0u);
  EXPECT_EQ(all[0].key_prov->key_spec, 4294967295u);
  EXPECT_EQ(all[0].description, "d");
}

TEST_F(CertStoreTest, PersonalStoreFollowsXdgDataHome) {
  // The temporary folder is an absolute path, which the variable needs in order to count.
  setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  EXPECT_EQ(PersonalCertStorePath(), folder_.string() + "/velkor/certstore/my");
  // SetUp removed the folder, so opening has to create it and the parents below it as well as the
  // store.
  EXPECT_TRUE(OpenPersonalCertStore());
  // The variable belongs to the whole process and would reach later tests. The checks above are
  // EXPECT and not ASSERT, so this line is reached even when one fails.
  unsetenv("XDG_DATA_HOME");
}

// The subject has no common name and lists the organisation first; the unit must still win, since
// the order of kinds decides and not the order in the subject.
TEST(CertificateInfoTest, NamesDatesUsagesAndHashes) {
  vq_test::CertSpec spec;
  spec.subject = {{"O", "Org"}, {"OU", "Unit"}};
  spec.not_after = {V_ASN1_GENERALIZEDTIME, "20300102030405Z"};
  spec.serial = {0x0a, 0xbc};
  auto info = ReadCertificateInfo(vq_test::MakeCert(spec, vq_test::TestRsaKey()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->display_name, "Unit");
  // The leading zero stays, because the serial is written in whole bytes.
  EXPECT_EQ(info->serial, "0ABC");
  // 2030-01-02 03:04:05 UTC: 1893456000 for the start of 2030, 86400 for one day and 11045 for the
  // time of day. A conversion in local time would be off by the zone.
  EXPECT_EQ(info->not_after, 1893553445);
  EXPECT_EQ(info->sha1.size(), 40u);
  EXPECT_EQ(info->sha256.size(), 64u);
  // With only an e-mail address in the subject, the last of the four kinds is used.
  spec.subject = {{"emailAddress", "a@b.c"}};
  EXPECT_EQ(ReadCertificateInfo(vq_test::MakeCert(spec, vq_test::TestRsaKey()))->display_name, "a@b.c");
  // An empty DER sequence: well formed as DER, but no certificate.
  EXPECT_FALSE(ReadCertificateInfo({0x30, 0x00}));
}

// One file with the right password, then a wrong one, then bytes that are no PKCS#12 at all; each
// must give its own result.
TEST(PfxTest, CertificatesWrongPasswordAndDamage) {
  std::vector<uint8_t> der = Cert("pfx", 9);
  std::vector<uint8_t> pfx = Pfx(der, "segredo");
  std::vector<std::vector<uint8_t>> certificates;
  ASSERT_EQ(ReadPfxCertificates(pfx, "segredo", &certificates), PfxResult::kOk);
  // Pfx adds no further certificates, so the holder's own is the only one.
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates.back(), der);
  EXPECT_EQ(ReadPfxCertificates(pfx, "errado", &certificates), PfxResult::kWrongPassword);
  EXPECT_EQ(ReadPfxCertificates({1, 2, 3}, "x", &certificates), PfxResult::kDamaged);
}

// A PFX as older tools write it (RC2 and 3DES, which only the legacy
// provider has), made by the openssl command: its certificate is read, as
// the library reads the same file when it imports it.
TEST(PfxTest, AFileOlderToolsWroteIsRead) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("pfx_legacy_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string key = (folder / "k.pem").string(), cert = (folder / "c.pem").string(),
                    der = (folder / "c.der").string(), pfx = (folder / "legacy.p12").string();
  // Joined with &&, so the first command that fails ends the chain and gives the non-zero status
  // checked below. The DER copy is what the certificate read from the PKCS#12 file is compared
  // with.
  const std::string commands =
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
      " -subj /CN=legacy -days 1 2>/dev/null && openssl x509 -in " + cert + " -outform DER -out " + der +
      " && openssl pkcs12 -export -legacy -inkey " + key + " -in " + cert + " -out " + pfx +
      " -passout pass:segredo";
  ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
  std::string file_text, own_text;
  ASSERT_EQ(vq::platform::ReadWholeFile(pfx, 1 << 20, &file_text), 0);
  ASSERT_EQ(vq::platform::ReadWholeFile(der, 1 << 20, &own_text), 0);
  // Both files are in memory by now, so the folder can go before the checks that might end the
  // test.
  std::filesystem::remove_all(folder);
  const std::vector<uint8_t> file(file_text.begin(), file_text.end()), own(own_text.begin(), own_text.end());
  std::vector<std::vector<uint8_t>> certificates;
  ASSERT_EQ(ReadPfxCertificates(file, "segredo", &certificates), PfxResult::kOk);
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates.back(), own);
  // An older file's MAC must tell a wrong password just as a newer one's does.
  EXPECT_EQ(ReadPfxCertificates(file, "errado", &certificates), PfxResult::kWrongPassword);
}

// PKCS#12 files as people meet them, made by the openssl command and by
// Python's cryptography (the HSM's own export without a password writes its
// MAC with no password at all). The expected result is what the library's
// import does with the same file: what it takes opens here, and what it
// refuses is refused here with its cause.
TEST(PfxTest, FilesOtherToolsWriteAreReadOrRefusedWithTheirCause) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("pfx_forms_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string dir = folder.string();
  // Put before each row's command: every std::system call starts its own shell, so a change of
  // folder does not last to the next.
  const std::string base = "cd " + dir + " && ";
  ASSERT_EQ(std::system(("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=forms "
                                "-days 1 2>/dev/null && openssl x509 -in c.pem -outform DER -out c.der")
                            .c_str()),
            0);
  // One file to make, the password to open it with and the result expected. The name has to match
  // the file its command writes, because the loop builds the path from it.
  struct Row {
    const char* name;
    const char* make;  // writes <name>.p12 in the folder
    const char* password;
    PfxResult expected;
  };
  // The order matters: "nullmac_wrong" copies the file that "nullmac" made just before.
  const Row rows[] = {
      {"aes", "openssl pkcs12 -export -inkey k.pem -in c.pem -passout pass:pw -out aes.p12", "pw", PfxResult::kOk},
      {"legacy", "openssl pkcs12 -export -legacy -inkey k.pem -in c.pem -passout pass:pw -out legacy.p12", "pw",
       PfxResult::kOk},
      {"empty", "openssl pkcs12 -export -inkey k.pem -in c.pem -passout pass: -out empty.p12", "", PfxResult::kOk},
      {"nullmac",
       "/usr/bin/python3 -c \"from cryptography.hazmat.primitives import serialization as s; "
       "from cryptography.hazmat.primitives.serialization import pkcs12; from cryptography import x509; "
       "k = s.load_pem_private_key(open('k.pem', 'rb').read(), None); "
       "c = x509.load_pem_x509_certificate(open('c.pem', 'rb').read()); "
       "open('nullmac.p12', 'wb').write(pkcs12.serialize_key_and_certificates(b'k', k, c, None, "
       "s.NoEncryption()))\"",
       "", PfxResult::kOk},
      {"nullmac_wrong", "cp nullmac.p12 nullmac_wrong.p12", "x", PfxResult::kWrongPassword},
      {"nomac", "openssl pkcs12 -export -nomac -inkey k.pem -in c.pem -passout pass:pw -out nomac.p12", "pw",
       PfxResult::kNoMac},
      {"keyonly", "openssl pkcs12 -export -nocerts -inkey k.pem -passout pass:pw -out keyonly.p12 2>/dev/null", "pw",
       PfxResult::kNoKeyOrCertificate},
      {"certonly", "openssl pkcs12 -export -nokeys -in c.pem -passout pass:pw -out certonly.p12", "pw",
       PfxResult::kNoKeyOrCertificate},
      {"pem", "cp c.pem pem.p12", "pw", PfxResult::kDamaged},
  };
  std::string own_text;
  ASSERT_EQ(vq::platform::ReadWholeFile(dir + "/c.der", 1 << 20, &own_text), 0);
  // The holder's certificate in DER, against which each file that opens is compared.
  const std::vector<uint8_t> own(own_text.begin(), own_text.end());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string command = base + row.make;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string text;
    ASSERT_EQ(vq::platform::ReadWholeFile(dir + "/" + row.name + ".p12", 1 << 20, &text), 0);
    std::vector<std::vector<uint8_t>> certificates;
    // Passed as a temporary made from the text; the password "" stands for a person who typed
    // nothing.
    EXPECT_EQ(ReadPfxCertificates(std::vector<uint8_t>(text.begin(), text.end()), row.password, &certificates),
              row.expected);
    if (row.expected == PfxResult::kOk) {
      ASSERT_FALSE(certificates.empty());
      // Taken from the back, where the reader puts the holder's own certificate.
      EXPECT_EQ(certificates.back(), own);
    } else {
      // A refused file must leave nothing behind, even where, as in "certonly", it did hold a
      // certificate.
      EXPECT_TRUE(certificates.empty());
    }
  }
  std::filesystem::remove_all(folder);
}

// Writing gives lower case, reading takes both.
TEST(HexTest, RoundTripAndRefusals) {
  const uint8_t bytes[] = {0x0a, 0x1b, 0xff};
  EXPECT_EQ(HexLower(bytes, 3), "0a1bff");
  std::vector<uint8_t> parsed;
  ASSERT_TRUE(ParseHex("0A1bFF", &parsed));
  EXPECT_EQ(parsed, std::vector<uint8_t>(bytes, bytes + 3));
  // An odd number of digits, then letters that are no digits.
  EXPECT_FALSE(ParseHex("abc", &parsed));
  EXPECT_FALSE(ParseHex("zz", &parsed));
}

}  // namespace
}  // namespace vq::platform
