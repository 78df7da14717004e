// SPDX-License-Identifier: Apache-2.0
// The personal-store links: container names from the thumbprint, linking
// twice, hand-made containers, key specifications, clearing and removing.
#include "certificates/cert_store_helpers.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "stores/csp_config.h"
#include "hsm/hsm_cert_loaders.h"
#include "scripted_interaction.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "test_cert_builder.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

std::vector<std::string> g_associations;

int RecordAssociation(const std::string& key, const std::string& public_key, const std::string& certificate) {
  g_associations.push_back(key + "|" + public_key + "|" + certificate);
  return 0;
}

std::vector<uint8_t> Cert(const std::string& cn, uint8_t serial, const char* extended_usage = nullptr) {
  vq_test::CertSpec spec;
  spec.subject = {{"C", "BR"}, {"O", "Org"}, {"CN", cn}};
  spec.serial = {serial};
  std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
  if (extended_usage == nullptr) return der;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, extended_usage);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, vq_test::TestRsaKey(), EVP_sha256());
  unsigned char* out = nullptr;
  const int length = i2d_X509(x, &out);
  std::vector<uint8_t> signed_der(out, out + length);
  OPENSSL_free(out);
  X509_free(x);
  return signed_der;
}

class CertStoreHelpersTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    ConsoleEnvTest::SetUp();
    Save("XDG_DATA_HOME", root_ + "/data");
    previous_ = SetKeyCertificateAssociator(RecordAssociation);
    g_associations.clear();
    page_ = vq::platform::OpenMemoryCertStore();
  }
  void TearDown() override {
    SetKeyCertificateAssociator(previous_);
    ConsoleEnvTest::TearDown();
  }
  CertRef Add(CertStore* store, const std::vector<uint8_t>& der) {
    StoredCertificate stored;
    EXPECT_TRUE(store->Add(der, vq::platform::AddDisposition::kUseExisting, &stored));
    return CertRef{store, stored};
  }
  std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  KeyCertificateAssociator previous_ = nullptr;
  std::unique_ptr<CertStore> page_;
};

TEST_F(CertStoreHelpersTest, PrefixHexAndHashBlob) {
  const uint8_t hash[20] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60};
  EXPECT_EQ(ContainerPrefixFromHash(hash, 20), "0A1B2C3D4E");
  EXPECT_EQ(ContainerPrefixFromHash(hash, 3), "0A1B2C");
  EXPECT_EQ(HashBytesToHex(hash, 5), "0a1b2c3d4e");
  std::vector<uint8_t> blob;
  ASSERT_TRUE(HexToHashBlob(HashBytesToHex(hash, 20), &blob));
  EXPECT_EQ(blob.size(), 20u);
  EXPECT_TRUE(HexToHashBlob(std::string(128, 'a'), &blob));
  EXPECT_EQ(blob.size(), 64u);
  EXPECT_FALSE(HexToHashBlob(std::string(130, 'a'), &blob));
  EXPECT_FALSE(HexToHashBlob("abc", &blob));
  EXPECT_FALSE(HexToHashBlob("zz", &blob));
}

TEST_F(CertStoreHelpersTest, LinkingTwiceMakesOneContainerAndAssociatesBothTimes) {
  auto personal = vq::platform::OpenPersonalCertStore();
  ASSERT_TRUE(personal);
  CertRef page_copy = Add(page_.get(), Cert("alpha", 1));
  ASSERT_EQ(AddCertificateToStore(page_copy, "rsa_key", personal.get(), false), kStoreLinked);
  auto linked = FindCertificateBySha1Text(personal.get(), page_copy.cert.thumbprint);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->cert.description, kHsmCertificateDescription);
  std::string container, provider;
  ASSERT_TRUE(GetCertKeyContainer(*linked, &container, &provider));
  EXPECT_EQ(provider, kHsmProviderName);
  const std::string prefix = Upper(page_copy.cert.thumbprint.substr(0, 10));
  EXPECT_TRUE(std::regex_match(container, std::regex(prefix + "_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                              "[0-9a-f]{12}")))
      << container;
  EXPECT_EQ(GetCspContainer(container, false), "rsa_key;rsa_key");
  EXPECT_EQ(GetCertKeyProvInfo(*linked)->key_spec, kAtSignature);
  // Linked already, to a container of its key: nothing written again.
  EXPECT_EQ(LinkCertificateToContainer(*linked, "rsa_key", false), kStoreLinked);
  EXPECT_EQ(GetCertKeyProvInfo(*linked)->container, container);
  EXPECT_EQ(ListCspContainerNames(false).size(), 1u);
  EXPECT_EQ(g_associations, (std::vector<std::string>{"rsa_key||rsa_key_cert", "rsa_key||rsa_key_cert"}));
  // Already in the store: refused, nothing linked.
  EXPECT_EQ(AddCertificateToStore(page_copy, "rsa_key", personal.get(), false), kStoreAddFailed);
  EXPECT_EQ(AddCertificateToStore(page_copy, "rsa_key", nullptr, false), 0);
}

TEST_F(CertStoreHelpersTest, HandMadeContainersCountOnlyInUpperCase) {
  // The key is made afresh in every run, so the thumbprint is too; about one
  // in a hundred starts with ten digits, where lower and upper case are the
  // same text and the test could not tell them apart. Take the first serial
  // whose thumbprint starts with a letter among its ten first characters.
  CertRef certificate;
  std::string cut;
  for (uint8_t serial = 2; cut == Upper(cut); ++serial) {
    ASSERT_LT(serial, 100);
    certificate = Add(page_.get(), Cert("beta", serial));
    cut = certificate.cert.thumbprint.substr(0, 10);
  }
  EXPECT_TRUE(HasContainerWithPrefix({"other", Upper(cut) + "_mine"}, cut, Upper(cut)));
  EXPECT_FALSE(HasContainerWithPrefix({cut + "_mine"}, cut, Upper(cut)));
  ASSERT_TRUE(SetCspContainer(cut + "_lower", "k;k", false));
  EXPECT_EQ(LinkCertificateToContainer(certificate, "k", false), kStoreLinked);
  EXPECT_TRUE(ClearCertificateKeyLink(certificate) == kStoreLinked);
  // A container of the certificate from before, naming another key, blocks
  // the link before anything is sent or written.
  for (const std::string& name : ListCspContainerNames(false)) DeleteCspContainer(name, false);
  ASSERT_TRUE(SetCspContainer(Upper(cut) + "_hand", "other;other", false));
  g_associations.clear();
  EXPECT_EQ(LinkCertificateToContainer(certificate, "k", false), kStoreContainerBlocked);
  EXPECT_EQ(LastBlockingContainer(), Upper(cut) + "_hand");
  EXPECT_TRUE(g_associations.empty());
  EXPECT_EQ(GetCertKeyProvInfo(certificate)->container, "");
  // One naming this key is the link.
  ASSERT_TRUE(SetCspContainer(Upper(cut) + "_hand", "k;k", false));
  EXPECT_EQ(LinkCertificateToContainer(certificate, "k", false), kStoreLinked);
  EXPECT_EQ(GetCertKeyProvInfo(certificate)->container, Upper(cut) + "_hand");
  EXPECT_EQ(ListCspContainerNames(false), std::vector<std::string>{Upper(cut) + "_hand"});
  EXPECT_TRUE(ClearCertificateKeyLink(certificate) == kStoreLinked);
  // The cloud group is its own and is not associated in the HSM.
  g_associations.clear();
  EXPECT_EQ(LinkCertificateToContainer(certificate, "k", true), kStoreLinked);
  EXPECT_EQ(GetCertKeyProvInfo(certificate)->provider, kCloudProviderName);
  EXPECT_TRUE(g_associations.empty());
}

// An issued certificate's copy: a container the provider's file holds for
// it from before decides before the copy is made. One naming the key is the
// link; one naming another key leaves the store without a copy and sends
// no association.
TEST_F(CertStoreHelpersTest, IssuedCopyOverALeftoverContainer) {
  const std::vector<uint8_t> der = Cert("issued", 7);
  const std::string prefix = Upper(Add(page_.get(), der).cert.thumbprint.substr(0, 10));
  auto copies = [] { return vq::platform::OpenPersonalCertStore()->Enumerate().size(); };
  ASSERT_TRUE(SetCspContainer(prefix + "_left", "other;other", false));
  EXPECT_EQ(AddIssuedCertificateToMyStore(der, "k"), kStoreContainerBlocked);
  EXPECT_EQ(LastBlockingContainer(), prefix + "_left");
  EXPECT_EQ(copies(), 0u);
  EXPECT_TRUE(g_associations.empty());
  EXPECT_EQ(GetCspContainer(prefix + "_left", false), "other;other");
  ASSERT_TRUE(SetCspContainer(prefix + "_left", "k;k", false));
  EXPECT_EQ(AddIssuedCertificateToMyStore(der, "k"), kStoreLinked);
  EXPECT_EQ(copies(), 1u);
  EXPECT_EQ(g_associations, std::vector<std::string>{"k||k_cert"});
  const std::vector<StoredCertificate> held = vq::platform::OpenPersonalCertStore()->Enumerate();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(held[0].key_prov.has_value());
  EXPECT_EQ(held[0].key_prov->container, prefix + "_left");
  EXPECT_EQ(held[0].key_prov->provider, kHsmProviderName);
  EXPECT_EQ(ListCspContainerNames(false), std::vector<std::string>{prefix + "_left"});
}

// A leftover container written twice by hand is the one its last line
// says, as the provider and the rest of the console read it: a last line
// naming this key is the link, a last line naming another key blocks it.
TEST_F(CertStoreHelpersTest, ALeftoverContainerWrittenTwiceIsItsLastLine) {
  const std::vector<uint8_t> der = Cert("twice", 8);
  CertRef certificate = Add(page_.get(), der);
  const std::string name = Upper(certificate.cert.thumbprint.substr(0, 10)) + "_hand";
  const struct {
    const char* row;
    const char* lines;
    int linked;
  } rows[] = {
      {"another key first, this key last", "=other;other\n%=k;k\n", kStoreLinked},
      {"this key first, another key last", "=k;k\n%=other;other\n", kStoreContainerBlocked},
  };
  ASSERT_TRUE(MakeFolderPath(GetCspConfigDir()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::string lines = name + row.lines;
    lines.replace(lines.find('%'), 1, name);
    vq_test::WriteWholeFile(GetCspIniPath(), "[general]\nhost=h\n[containers]\n" + lines);
    g_associations.clear();
    auto personal = vq::platform::OpenPersonalCertStore();
    EXPECT_EQ(AddCertificateToStore(certificate, "k", personal.get(), false), row.linked);
    if (row.linked == kStoreLinked) {
      auto linked = FindCertificateBySha1Text(personal.get(), certificate.cert.thumbprint);
      ASSERT_TRUE(linked);
      EXPECT_EQ(GetCertKeyProvInfo(*linked)->container, name);
      EXPECT_TRUE(personal->Delete(certificate.cert.thumbprint));
    } else {
      EXPECT_EQ(LastBlockingContainer(), name);
      EXPECT_TRUE(g_associations.empty());
    }
  }
}

// A key name the provider's file cannot hold as a container's key id (a
// ';' would part it) is refused, said, before the HSM is asked to
// associate anything and before the store or the file changes.
TEST_F(CertStoreHelpersTest, AKeyNameTheFileCannotHoldIsRefusedFirst) {
  std::vector<std::string> said;
  SetFileWriteFailureHandler([&](const std::string& text, const std::string&) { said.push_back(text); });
  auto personal = vq::platform::OpenPersonalCertStore();
  CertRef certificate = Add(page_.get(), Cert("semicolon", 9));
  EXPECT_EQ(AddCertificateToStore(certificate, "a;b", personal.get(), false), kStoreContainerFailed);
  EXPECT_EQ(LinkCertificateToContainer(certificate, "a;b", false), kStoreContainerFailed);
  SetFileWriteFailureHandler(nullptr);
  EXPECT_TRUE(g_associations.empty());
  EXPECT_TRUE(personal->Enumerate().empty());
  EXPECT_TRUE(ListCspContainerNames(false).empty());
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[0].find("its signature key id holds ';'"), std::string::npos) << said[0];
}

TEST_F(CertStoreHelpersTest, KeySpecificationAndPatternCert) {
  CertRef efs = Add(page_.get(), Cert("efs", 3, "1.3.6.1.4.1.311.10.3.4"));
  CertRef recovery = Add(page_.get(), Cert("rec", 4, "1.3.6.1.4.1.311.10.3.4.1"));
  CertRef server = Add(page_.get(), Cert("srv", 5, "serverAuth"));
  EXPECT_TRUE(IsEfsCertificate(efs.cert.der));
  EXPECT_TRUE(IsEfsCertificate(recovery.cert.der));
  EXPECT_FALSE(IsEfsCertificate(server.cert.der));
  ASSERT_TRUE(WriteSetting("pattern_cert", "/general", "1"));
  ASSERT_EQ(LinkCertificateToContainer(efs, "efs_key", false), kStoreLinked);
  EXPECT_EQ(GetCertKeyProvInfo(efs)->key_spec, kAtKeyExchange);
  EXPECT_EQ(g_associations.back(), "efs_key||efs_key_cer");
  for (const char* value : {"", "0", "2"}) {
    ASSERT_TRUE(WriteSetting("pattern_cert", "/general", value));
    for (const std::string& name : ListCspContainerNames(false)) DeleteCspContainer(name, false);
    ASSERT_EQ(LinkCertificateToContainer(server, "srv_key", false), kStoreLinked);
    EXPECT_EQ(g_associations.back(), "srv_key||srv_key_cert") << value;
    EXPECT_EQ(GetCertKeyProvInfo(server)->key_spec, kAtSignature);
  }
}

TEST_F(CertStoreHelpersTest, FindContainerByKeyInFileOrderAndClearKeepsUuidEntry) {
  ASSERT_TRUE(SetCspContainer("second", "shared;x", false));
  ASSERT_TRUE(SetCspContainer("first", "shared;y", false));
  EXPECT_EQ(FindContainerByKey("shared", false), "second");
  EXPECT_EQ(FindContainerByKey("nobody", false), "");
  CertRef certificate = Add(page_.get(), Cert("gamma", 6));
  ASSERT_EQ(LinkCertificateToContainer(certificate, "gk", false), kStoreLinked);
  const std::string container = GetCertKeyProvInfo(certificate)->container;
  EXPECT_EQ(ClearCertificateKeyLink(certificate), kStoreLinked);
  KeyProvInfo cleared = *GetCertKeyProvInfo(certificate);
  EXPECT_EQ(cleared.container, "");
  EXPECT_EQ(cleared.provider, "");
  EXPECT_EQ(cleared.key_spec, 0u);
  EXPECT_EQ(GetCspContainer(container, false), "gk;gk");
}

TEST_F(CertStoreHelpersTest, RemoveCertificatesFromMyStore) {
  auto personal = vq::platform::OpenPersonalCertStore();
  std::vector<uint8_t> der = Cert("delta", 7);
  CertRef certificate = Add(personal.get(), der);
  ASSERT_EQ(LinkCertificateToContainer(certificate, "dk", false), kStoreLinked);
  // A container named exactly the prefix, as older versions made them.
  const std::string prefix = ContainerPrefixOf(certificate);
  ASSERT_TRUE(SetCspContainer(prefix, "dk;dk", false));
  HsmCertRecord record;
  record.object_name = "dk_cert";
  record.bytes = der;
  record.count = static_cast<uint32_t>(der.size());
  EXPECT_EQ(RemoveCertificatesFromMyStore("unknown", {record}), 1);
  EXPECT_EQ(vq::platform::OpenPersonalCertStore()->Enumerate().size(), 1u);
  EXPECT_EQ(RemoveCertificatesFromMyStore("dk_cert", {record}), 0);
  EXPECT_TRUE(vq::platform::OpenPersonalCertStore()->Enumerate().empty());
  EXPECT_EQ(GetCspContainer(prefix, false), "");
  EXPECT_EQ(RemoveCertificatesFromMyStore("dk_cert", {record}), 1);
}

TEST_F(CertStoreHelpersTest, PfxFiles) {
  auto write = [this](const std::string& name, X509* cert, const char* password) {
    PKCS12* p12 = PKCS12_create(password, "k", vq_test::TestRsaKey(), cert, nullptr, 0, 0, 0, 0, 0);
    unsigned char* out = nullptr;
    const int length = i2d_PKCS12(p12, &out);
    std::ofstream(root_ + "/" + name, std::ios::binary).write(reinterpret_cast<char*>(out), length);
    OPENSSL_free(out);
    PKCS12_free(p12);
    return root_ + "/" + name;
  };
  std::vector<uint8_t> der = Cert("pfx", 8);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const std::string with_cert = write("a.pfx", x, "pw");
  const std::string key_only = write("b.pfx", nullptr, "pw");
  X509_free(x);
  std::unique_ptr<CertStore> store;
  std::optional<CertRef> last;
  EXPECT_EQ(OpenPfxFile(root_ + "/missing.pfx", "pw", &store, &last), kPfxUnreadable);
  EXPECT_FALSE(store);
  EXPECT_EQ(OpenPfxFile(with_cert, "wrong", &store, &last), kPfxWrongPassword);
  EXPECT_FALSE(store);
  // No PKCS#12 file at all is no wrong password.
  std::ofstream(root_ + "/empty.pfx").close();
  std::ofstream(root_ + "/text.pfx") << "not a pfx\n";
  EXPECT_EQ(OpenPfxFile(root_ + "/empty.pfx", "pw", &store, &last), kPfxDamaged);
  EXPECT_EQ(OpenPfxFile(root_ + "/text.pfx", "pw", &store, &last), kPfxDamaged);
  EXPECT_FALSE(store);
  ASSERT_EQ(OpenPfxFile(with_cert, "pw", &store, &last), 0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->cert.der, der);
  last.reset();
  // The import needs the key and its certificate: a file with the key alone
  // is refused before anything is sent (the library's import refuses it too).
  EXPECT_EQ(OpenPfxFile(key_only, "pw", &store, &last), kPfxNoKeyOrCertificate);
  EXPECT_FALSE(store);
  EXPECT_FALSE(last);
}

// A file that cannot be read stops the import before the HSM is asked
// anything, and says why: the errno values are the reader's documented ones.
TEST_F(CertStoreHelpersTest, PfxFileThatCannotBeReadIsRefusedWithItsCause) {
  const std::string dir = root_ + "/pfx";
  ASSERT_TRUE(std::filesystem::create_directories(dir + "/folder.pfx"));
  ASSERT_EQ(mkfifo((dir + "/fifo.pfx").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir + "/nowhere", dir + "/dangling.pfx");
  // One byte past the 16 MiB the page reads.
  std::ofstream(dir + "/big.pfx").close();
  std::filesystem::resize_file(dir + "/big.pfx", (size_t{16} << 20) + 1);
  const struct {
    std::string path;
    int error;
  } rows[] = {
      {dir + "/missing.pfx", ENOENT}, {dir + "/folder.pfx", EISDIR}, {dir + "/fifo.pfx", EINVAL},
      {dir + "/dangling.pfx", ENOENT}, {"/dev/zero", EINVAL},        {dir + "/big.pfx", EFBIG},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::unique_ptr<CertStore> store = vq::platform::OpenMemoryCertStore();
    std::optional<CertRef> last;
    int error = 0;
    EXPECT_EQ(OpenPfxFile(row.path, "pw", &store, &last, &error), kPfxUnreadable);
    EXPECT_EQ(error, row.error);
    EXPECT_FALSE(store);
    EXPECT_FALSE(last);
  }
}

TEST(CsrTextTest, FinalLineFeedBecomesNulAtTheSameLength) {
  std::string request = "-----END CERTIFICATE REQUEST-----\n";
  DropFinalLineFeed(reinterpret_cast<BYTE*>(request.data()), static_cast<DWORD>(request.size()));
  EXPECT_EQ(request.size(), 34u);
  EXPECT_EQ(request.back(), '\0');
  std::string plain = "ab";
  DropFinalLineFeed(reinterpret_cast<BYTE*>(plain.data()), 2);
  EXPECT_EQ(plain, "ab");
  DropFinalLineFeed(nullptr, 0);
}

TEST_F(CertStoreHelpersTest, EfsKeyHashUnreadLeavesTheOutputAlone) {
  std::string efs = "kept";
  EXPECT_FALSE(ReadEfsCurrentKeyHash(&efs));
  EXPECT_EQ(efs, "kept");
}

}  // namespace
}  // namespace velkorcon
