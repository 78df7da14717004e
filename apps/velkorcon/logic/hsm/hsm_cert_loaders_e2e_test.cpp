// SPDX-License-Identifier: Apache-2.0
// The certificate loaders, the paging cursor and the HSM object helpers of
// the certificate flows against the simulated HSM.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "stores/cert_store.h"
#include "certificates/cert_store_helpers.h"
#include "console_sim_test.h"
#include "stores/csp_config.h"
#include "hsm/hsm_cert_loaders.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "test_cert_builder.h"

namespace velkorcon {
namespace {

// Runs the loaders against a simulated HSM reached through a real session. The fixture logs in,
// points the provider at the simulator and offers helpers that create keys and objects through its
// control channel. Most tests store a few objects whose names fix their list order, read or rewind
// with a cursor, and check both the lists and the exact position. Others script refused reads, or
// take a certificate from request to installation.
std::string Hex(const std::vector<uint8_t>& bytes) { return vq::platform::HexLower(bytes.data(), bytes.size()); }

// A certificate of the given public key (SubjectPublicKeyInfo DER), issued
// by the test CA.
std::vector<uint8_t> CertForKey(const std::string& cn, const std::vector<uint8_t>& spki, uint8_t serial) {
  vq_test::CertSpec spec;
  spec.subject = {{"CN", cn}};
  spec.serial = {serial};
  std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
  // Without a key the certificate keeps the one the builder gave it, which is enough for tests
  // that need no matching HSM key.
  if (spki.empty()) return der;
  // d2i_X509 moves the pointer it is given, so a separate variable is passed and der keeps its
  // start.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const unsigned char* k = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &k, static_cast<long>(spki.size()));
  X509_set_pubkey(x, key);
  // Replacing the public key changes the signed content, so the certificate has to be signed
  // again, with the same test key as before.
  X509_sign(x, vq_test::TestRsaKey(), EVP_sha256());
  // A null pointer makes i2d_X509 allocate the output itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  const int length = i2d_X509(x, &out);
  std::vector<uint8_t> result(out, out + length);
  OPENSSL_free(out);
  EVP_PKEY_free(key);
  X509_free(x);
  return result;
}

// Each test starts with a stored login and a provider configured for the simulator, which
// OpenStoredSession and the installation code need. The two members are filled by FourObjects
// only.
class CertLoadersSim : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    // The base class goes first: the steps below already use the simulator's address.
    ConsoleSimTest::SetUp();
    StoreLogin();
    ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
    Save("XDG_DATA_HOME", root_ + "/data");
  }
  // Has the simulator make a key and returns its public key as DER, ready for CertForKey. The
  // default algorithm 6 is one the loaders list as an RSA key.
  static std::vector<uint8_t> Generate(const std::string& name, int alg = 6) {
    const nlohmann::json made = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", name},
                                         {"alg", alg}, {"attrs", 0}});
    std::vector<uint8_t> spki;
    vq::platform::ParseHex(made.value("public_key_der", ""), &spki);
    return spki;
  }
  static void Put(const std::string& name, int alg, const std::vector<uint8_t>& data) {
    // An assertion in a helper ends only the helper; the test is marked failed but goes on
    // running.
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", name}, {"alg", alg},
                         {"attrs", 0}, {"data_hex", Hex(data)}})
                    .value("ok", false));
  }
  static std::vector<std::string> Listed() {
    std::vector<std::string> names;
    ScopedHsmSession session;
    // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_EQ(OpenStoredSession(true, session.out()), D_SUCCESS);
    EXPECT_EQ(DListObjs(session.get(), CollectObjectName, &names), D_SUCCESS);
    return names;
  }
  // Key, its certificate, a blob and a second certificate, in list order.
  void FourObjects() {
    // The key must exist first: the first certificate is built around its public key, which later
    // lets the lookup by public key find "a_key".
    spki_ = Generate("a_key");
    cert_b_ = CertForKey("first", spki_, 1);
    Put("b_cert", 13, cert_b_);
    // Three bytes that are no certificate: the loaders have to pass over this blob without
    // counting it as unread.
    Put("c_blob", 12, {1, 2, 3});
    Put("d_cert", 13, CertForKey("second", {}, 2));
  }
  std::vector<uint8_t> spki_, cert_b_;
};

TEST_F(CertLoadersSim, PagesOfOneAdvanceThePosition) {
  FourObjects();
  const std::vector<std::string> names = Listed();
  // The positions checked below are indexes into this order, so it is asserted before anything is
  // read.
  ASSERT_EQ(names, (std::vector<std::string>{"a_key", "b_cert", "c_blob", "d_cert"}));
  HsmCertList list;
  uint64_t position = 0;
  ASSERT_EQ(ReadHsmCertificates(&list, false, 1, names, &position), CertLoadResult::kLoaded);
  ASSERT_EQ(list.certificates.size(), 1u);
  EXPECT_EQ(list.certificates[0].object_name, "b_cert");
  EXPECT_EQ(list.certificates[0].bytes, cert_b_);
  // The loader's thumbprint comes from its in-memory store and is compared with the SHA-1 computed
  // straight from the certificate.
  EXPECT_EQ(list.certificates[0].thumbprint, vq::platform::ReadCertificateInfo(cert_b_)->sha1);
  ASSERT_EQ(list.keys.size(), 1u);
  EXPECT_EQ(list.keys[0].name, "a_key");
  // Index 0 is the key and index 1 fills the page of one, so the position moves on to 2.
  EXPECT_EQ(position, 2u);
  // The key's exported public part is the certificate's public-key bits.
  EXPECT_EQ(FindKeyByPublicKey(list, vq::platform::SubjectPublicKeyBits(cert_b_)), "a_key");
  EXPECT_EQ(FindCertificateObjectByEncoding(list, cert_b_), "b_cert");

  ASSERT_EQ(ReadHsmCertificates(&list, false, 1, names, &position), CertLoadResult::kLoaded);
  // One again and not two: each call clears the list before it reads.
  ASSERT_EQ(list.certificates.size(), 1u);
  EXPECT_EQ(list.certificates[0].object_name, "d_cert");
  // The read starts at the blob, index 2, passes over it and takes index 3, leaving the position
  // at 4.
  EXPECT_EQ(position, 4u);
  ASSERT_EQ(ReadHsmCertificates(&list, false, 1, names, &position), CertLoadResult::kLoaded);
  EXPECT_TRUE(list.certificates.empty());
  // No name was left, so the loop did not run and only the final increment applied: 4 becomes 5.
  EXPECT_EQ(position, 5u);
  // A page size of 0 still brings one certificate.
  position = 0;
  ASSERT_EQ(ReadHsmCertificates(&list, false, 0, names, &position), CertLoadResult::kLoaded);
  EXPECT_EQ(list.certificates.size(), 1u);
  // The session of each read must have been closed by the time the loader returned.
  EXPECT_EQ(OpenSessions(0), 0);
}

TEST_F(CertLoadersSim, AssociatedKeyIsListedAgainWithTheCertificateAlgorithm) {
  FourObjects();
  // Only b_cert names a key. d_cert has none to name, which must not count as a failed read, as
  // the kLoaded result below confirms.
  ASSERT_EQ(Control({{"cmd", "meta"}, {"op", "set"}, {"user", kUser}, {"name", "b_cert"},
                     {"doc", {{"HSM_ASSOCIATE", "a_key"}, {"CKA_LABEL", "b_cert"}}}})
                .count("error"),
            0u);
  HsmCertList list;
  uint64_t position = 0;
  ASSERT_EQ(ReadHsmCertificates(&list, true, 10, Listed(), &position), CertLoadResult::kLoaded);
  // The key is met twice: first as a listed object with its own algorithm 6, then through b_cert,
  // where it is recorded with 13.
  ASSERT_EQ(list.keys.size(), 2u);
  EXPECT_EQ(list.keys[0].name, "a_key");
  EXPECT_EQ(list.keys[0].algorithm, 6u);
  EXPECT_EQ(list.keys[1].name, "a_key");
  EXPECT_EQ(list.keys[1].algorithm, 13u);
  EXPECT_EQ(list.certificates.size(), 2u);
  // Two certificates do not fill a page of 10, so all 4 names are read and the position ends at 5.
  EXPECT_EQ(position, 5u);
}

TEST_F(CertLoadersSim, BlobHoldingACertificateCountsAsOne) {
  const std::vector<uint8_t> cert = CertForKey("blob held", {}, 3);
  Put("a_blob_cert", 12, cert);
  Put("b_blob", 12, {1, 2, 3});
  HsmCertList list;
  uint64_t position = 0;
  const std::vector<std::string> names = Listed();
  ASSERT_EQ(ReadHsmCertificates(&list, false, 5, names, &position), CertLoadResult::kLoaded);
  // b_blob does not parse as a certificate, so it is left out and the result is still kLoaded.
  ASSERT_EQ(list.certificates.size(), 1u);
  EXPECT_EQ(list.certificates[0].object_name, "a_blob_cert");
  EXPECT_EQ(list.certificates[0].bytes, cert);
  // From index 1 the rewind passes b_blob, then counts a_blob_cert at index 0 and stays there, so
  // a blob holding a certificate counts in both directions.
  position = 1;
  ASSERT_TRUE(RewindCertificateIndex(1, names, &position));
  EXPECT_EQ(position, 0u);
}

TEST_F(CertLoadersSim, RewindCountsCertificatesBackwards) {
  FourObjects();
  const std::vector<std::string> names = Listed();
  // As after a full read: 4 is past the end and is first pulled back to index 3, which is d_cert.
  uint64_t position = 4;
  ASSERT_TRUE(RewindCertificateIndex(1, names, &position));
  EXPECT_EQ(position, 2u);  // one before d_cert
  // Index 3 counts one, the blob at 2 none, and b_cert at 1 is the second, so the position ends
  // one before it.
  position = 3;
  ASSERT_TRUE(RewindCertificateIndex(2, names, &position));
  EXPECT_EQ(position, 0u);  // one before b_cert
  // Only two certificates exist, so five cannot be reached and the walk ends at index 0 without an
  // error.
  position = 3;
  ASSERT_TRUE(RewindCertificateIndex(5, names, &position));
  EXPECT_EQ(position, 0u);  // ran out at the first name
}

// The objects a read could not read are counted once each, however many
// of their reads failed: a key met as a listed object and again through
// each certificate whose metadata names it, its public part refused every
// time, is one object; objects that differ still count apart.
TEST_F(CertLoadersSim, UnreadObjectsCountsObjectsNotFailedReads) {
  FourObjects();
  // With both certificates naming a_key, one read of the full list exports that key three times:
  // once as a listed object and once for each certificate.
  for (const char* certificate : {"b_cert", "d_cert"}) {
    ASSERT_EQ(Control({{"cmd", "meta"}, {"op", "set"}, {"user", kUser}, {"name", certificate},
                       {"doc", {{"HSM_ASSOCIATE", "a_key"}, {"CKA_LABEL", certificate}}}})
                  .count("error"),
              0u);
  }
  // The blob listing leaves out the key itself, so in that row a_key is met only through the two
  // certificates.
  std::vector<std::string> blobs;
  {
    ScopedHsmSession session;
    ASSERT_EQ(OpenStoredSession(true, session.out()), D_SUCCESS);
    ASSERT_EQ(DListBlobs(session.get(), CollectObjectName, &blobs), D_SUCCESS);
  }
  const std::vector<std::string> objects = Listed();
  constexpr int kPublicExport = 9;
  constexpr int kObjectRead = 20;
  struct Row {
    const char* what;
    const std::vector<std::string>* names;
    int refused_reads;  // of b_cert's bytes, the first object read
    int count;
    const char* first;
    size_t certificates;
  };
  const Row rows[] = {
      {"the key listed and named by two certificates", &objects, 0, 1, "a_key", 2},
      {"the key named by two certificates", &blobs, 0, 1, "a_key", 2},
      {"the key, and a certificate whose bytes were refused", &objects, 1, 2, "a_key", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Rows do not use up all scripted refusals: the blob row exports the key twice and three are
    // scripted. The rest must not reach the next row.
    Control({{"cmd", "clear"}});
    nlohmann::json actions = nlohmann::json::array();
    // Every export of the key's public part is refused.
    for (int i = 0; i < 3; ++i)
      actions.push_back({{"for_code", kPublicExport}, {"kind", "error"}, {"code", 5004}, {"read_payload", true}});
    // The reads go in list order and the key's bytes are not read as a file, so the refusal falls
    // on b_cert. It then counts as unread and is missing from the certificates.
    for (int i = 0; i < row.refused_reads; ++i)
      actions.push_back({{"for_code", kObjectRead}, {"kind", "error"}, {"code", 5004}, {"read_payload", true}});
    ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", actions}}).value("ok", false));
    HsmCertList list;
    uint64_t position = 0;
    UnreadObjects unread;
    // The refusals carry a positive code, which is an answer of the HSM and not a lost connection,
    // so the read goes on to the last name.
    EXPECT_EQ(ReadHsmCertificates(&list, true, 10, *row.names, &position, nullptr, &unread),
              CertLoadResult::kObjectsUnread);
    EXPECT_EQ(unread.count, row.count);
    EXPECT_EQ(unread.first_name, row.first);
    // The key fails before b_cert does, so its name and code stay the first ones in each row.
    EXPECT_EQ(unread.first_error, 5004);
    EXPECT_EQ(list.certificates.size(), row.certificates);
  }
  Control({{"cmd", "clear"}});
}

TEST_F(CertLoadersSim, BlobListingHoldsCertificatesAndReadBacks) {
  FourObjects();
  std::vector<std::string> blobs;
  {
    ScopedHsmSession session;
    ASSERT_EQ(OpenStoredSession(true, session.out()), D_SUCCESS);
    ASSERT_EQ(DListBlobs(session.get(), CollectObjectName, &blobs), D_SUCCESS);
  }
  EXPECT_EQ(blobs, (std::vector<std::string>{"b_cert", "c_blob", "d_cert"}));
  HsmCertList list;
  EXPECT_EQ(ReadHsmKeyPublicInfo(&list, "a_key"), D_SUCCESS);
  EXPECT_EQ(ReadHsmCertificate(&list.certificates, "b_cert"), D_SUCCESS);
  // The failed read appends nothing, which is why one certificate is expected below after two
  // calls.
  EXPECT_NE(ReadHsmCertificate(&list.certificates, "missing"), D_SUCCESS);
  ASSERT_EQ(list.certificates.size(), 1u);
  EXPECT_EQ(FindKeyByPublicKey(list, vq::platform::SubjectPublicKeyBits(list.certificates[0].bytes)), "a_key");
}

TEST_F(CertLoadersSim, CsrRenameAndIssuedCertificate) {
  Generate("csr_key");
  // The request names no subject: the HSM signs one with an empty subject.
  BYTE* request = nullptr;
  DWORD length = 0;
  ASSERT_EQ(GenerateKeyCsr(&request, &length, "csr_key"), D_SUCCESS);
  ASSERT_NE(request, nullptr);
  // The header line is exactly 35 characters long, so only that part of the text is compared.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(request), 35), "-----BEGIN CERTIFICATE REQUEST-----");
  // The reported length includes the closing NUL, so the text itself is one byte shorter.
  EXPECT_EQ(request[length - 1], '\0');
  DFree(request);
  EXPECT_EQ(RenameHsmObject("csr_key", "renamed_key"), D_SUCCESS);
  EXPECT_TRUE(HsmObjectExists("renamed_key"));

  // The key has to exist in the HSM and the certificate has to carry its public key, so that the
  // installation can tie the two together.
  const std::vector<uint8_t> spki = Generate("issued");
  const std::vector<uint8_t> der = CertForKey("issued", spki, 9);
  BIO* bio = BIO_new(BIO_s_mem());
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  PEM_write_bio_X509(bio, x);
  X509_free(x);
  char* pem_data = nullptr;
  const long pem_length = BIO_get_mem_data(bio, &pem_data);
  // Copied before BIO_free, because pem_data points into memory that the BIO owns.
  const std::string pem(pem_data, static_cast<size_t>(pem_length));
  BIO_free(bio);
  EXPECT_EQ(InstallIssuedCertificate(pem, "issued"), D_SUCCESS);
  HsmCertList list;
  // The object name is the key name with the suffix "_cert", as CertificateObjectName builds it.
  ASSERT_EQ(ReadHsmCertificate(&list.certificates, "issued_cert"), D_SUCCESS);
  EXPECT_EQ(list.certificates[0].bytes, der);
  auto personal = vq::platform::OpenPersonalCertStore();
  ASSERT_EQ(personal->Enumerate().size(), 1u);
  EXPECT_EQ(personal->Enumerate()[0].key_prov->provider, kHsmProviderName);
  std::string status;
  // "Enabled" needs both results of the installation: the same bytes in the personal store, and a
  // container for the key "issued" derived from the object name.
  GetStoreCertificateStatus("issued_cert", &status, list.certificates[0]);
  EXPECT_EQ(status, "Enabled");
  // Text that is no certificate is a failed installation: nothing more is written.
  Control({{"cmd", "clear"}});
  EXPECT_NE(InstallIssuedCertificate("not a certificate", "other"), D_SUCCESS);
  EXPECT_NE(ReadHsmCertificate(&list.certificates, "other_cert"), D_SUCCESS);
  // The personal store still holds only the certificate installed before.
  EXPECT_EQ(personal->Enumerate().size(), 1u);
  EXPECT_EQ(OpenSessions(0), 0);
}

TEST_F(CertLoadersSim, NoSessionIsToldOnce) {
  // No simulator answers at this address, so opening the stored session fails before any object is
  // read.
  ASSERT_EQ(ConfigureCspForHsm("127.0.0.254", kUser, kPassword), 0);
  vq_test::ScriptedInteraction ui;
  // The scripted interaction records messages instead of showing them, and the one in place before
  // is kept for putting back.
  UserInteraction* previous = SetUserInteraction(&ui);
  HsmCertList list;
  uint64_t position = 0;
  EXPECT_FALSE(LoadHsmCertificates(&list, false, 10, {"x"}, &position));
  // Without a session the read returns before its loop, so the cursor does not move.
  EXPECT_EQ(position, 0u);
  // Put back before the fatal assertion below: ui is a local object and must not stay registered
  // once the test returns.
  SetUserInteraction(previous);
  ASSERT_EQ(ui.messages.size(), 1u);
}

}  // namespace
}  // namespace velkorcon
