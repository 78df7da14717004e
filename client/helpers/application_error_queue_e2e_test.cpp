// SPDX-License-Identifier: Apache-2.0
// The calling thread's OpenSSL error queue is the application's: a program
// that queued an error of its own, then calls a function of the library
// that converts or checks something locally with OpenSSL, finds its error
// as it left it, whether the call succeeded or failed, and nothing of the
// library's behind it. One row per family whose conversions use OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "result_code.h"
#include "sim_session_test.h"
#include "vq_public_parts.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

// One entry of the error queue, reduced to what the test compares: the packed code and the
// attached text. Source file and line are left out, so equality does not depend on where an error
// was raised.
struct Queued {
  unsigned long code;
  std::string data;
  bool operator==(const Queued& o) const { return code == o.code && data == o.data; }
};

// Empties the queue, returning what it held, oldest first.
std::vector<Queued> Drain() {
  std::vector<Queued> out;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code;
  // Each call removes the oldest entry and returns 0 once the queue is empty. data points into
  // memory OpenSSL owns, so it is copied into a string at once, and only when the flags say it is
  // text.
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0)
    out.push_back({code, (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : ""});
  return out;
}

// Used only for the failure message: one line per entry, with OpenSSL's rendering of the code and
// the attached text in brackets.
std::string Show(const std::vector<Queued>& queue) {
  std::string out;
  for (const Queued& q : queue) {
    char text[256];
    ERR_error_string_n(q.code, text, sizeof(text));
    out += std::string(text) + " [" + q.data + "]\n";
  }
  return out;
}

// A self-signed RSA certificate and its key, made here with OpenSSL.
struct Material {
  // The same certificate in three shapes: bare DER for the conversion calls, a PKCS#12 path for
  // the imports that open a file, and that file's bytes for the helpers that take memory.
  std::vector<BYTE> cert_der;
  std::string p12_path;
  std::vector<uint8_t> p12;  // the file's bytes
};

// Needs an existing, writable folder, which it leaves row.p12 in. The OpenSSL objects are freed
// before it returns; the result holds plain copies.
Material MakeMaterial(const std::string& folder) {
  Material m;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This points inside the certificate, so the entries added below change its subject directly,
  // and it must not be freed on its own.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("queue-row"), -1, -1,
                             0);
  // A participant's code, so the SPB import takes the file as well.
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("12345678"), -1, -1,
                             0);
  // The issuer equals the subject, which makes the certificate self-signed. It has to be set
  // before X509_sign, since the signature covers every field filled in above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // The first call only returns the length. The second writes the bytes and moves its pointer past
  // them, which is why it gets p, a copy, and not the vector's own pointer.
  const int len = i2d_X509(cert, nullptr);
  m.cert_der.resize(static_cast<size_t>(len));
  unsigned char* p = m.cert_der.data();
  i2d_X509(cert, &p);
  // A MAC iteration count of -1 makes PKCS12_create leave the MAC out; the next call then adds one
  // with SHA-256. Both use the same password, as a reader checks the MAC with the password it
  // opens the file with.
  PKCS12* p12 = PKCS12_create("p12-pass", "row", key, cert, nullptr, NID_aes_256_cbc, NID_aes_256_cbc, 2048, -1, 0);
  PKCS12_set_mac(p12, "p12-pass", -1, nullptr, 0, 2048, EVP_sha256());
  m.p12_path = folder + "/row.p12";
  if (FILE* f = std::fopen(m.p12_path.c_str(), "wb")) {
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
  }
  const int p12_len = i2d_PKCS12(p12, nullptr);
  // A failed encoding gives a length of zero or less; the vector is then empty and the second
  // encoding is skipped.
  m.p12.resize(static_cast<size_t>(p12_len > 0 ? p12_len : 0));
  unsigned char* q = m.p12.data();
  if (p12_len > 0) i2d_PKCS12(p12, &q);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  return m;
}

// One simulator serves the whole suite. The session and the user options the test works with come
// from the base class.
class ApplicationErrorQueue : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
};

// Prepares local files and HSM objects first, then runs a table of calls. Before each call two
// errors are queued as an application would, and afterwards the queue must hold exactly those two.
// Rows cover success and failure, since error paths are where OpenSSL leaves entries behind.
TEST_F(ApplicationErrorQueue, ALocalConversionLeavesTheApplicationsErrorsAsTheyWere) {
  // mkdtemp writes the final name into this array, so it must be writable and not a string
  // literal.
  char folder_template[] = "/tmp/vq_err_queue_XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  const Material m = MakeMaterial(folder);
  ASSERT_FALSE(m.cert_der.empty());
  const std::string garbage_p12 = folder + "/garbage.p12";
  if (FILE* f = std::fopen(garbage_p12.c_str(), "wb")) {
    std::fputs("no PKCS#12 file at all", f);
    std::fclose(f);
  }
  // The certificate request row signs with this key, so it must exist under the session's user
  // before the table runs.
  const nlohmann::json made = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", options_.user}, {"name", "csr_key"},
                             {"alg", ALG_RSA_2048}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  std::vector<BYTE> cert = m.cert_der;
  std::vector<BYTE> garbage = {0x30, 0x82, 0x01, 0x00, 0x02, 0x01};
  // An SPB certificate whose bytes on the HSM no longer decode: imported
  // whole, then its object replaced behind the library's back.
  ASSERT_THAT(DSPBImportPKCS12(session_, 0, nullptr, m.p12_path.c_str(), "p12-pass", nullptr, EXPORTABLE_KEY),
              IsCode(D_SUCCESS));
  // The map yields the name of the certificate object, which is how it is picked out of the HSM's
  // listing below.
  EXT_MAP_2_OBJ_INFO map{};
  ASSERT_THAT(DSPBMapInfo(session_, "17@07", &map, 0), IsCode(D_SUCCESS));
  // Stays null unless the listing holds the mapped name, which the assertion after the loop relies
  // on.
  nlohmann::json spb_cert;
  const nlohmann::json listed = Control({{"cmd", "keys"}, {"op", "list"}});
  for (const auto& o : listed["objects"])
    if (o["name"] == std::string(map.szObjId2)) spb_cert = o;
  ASSERT_FALSE(spb_cert.is_null()) << map.szObjId2;
  // Only the data changes: the object is put back with its owner, name, algorithm and attributes,
  // so the library still finds it through the map and fails at decoding, not at the look-up.
  ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "remove"}, {"owner", spb_cert["owner"]}, {"name", spb_cert["name"]}})
                  .value("ok", false));
  ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", spb_cert["owner"]}, {"name", spb_cert["name"]},
                       {"alg", spb_cert["alg"]}, {"attrs", spb_cert["attrs"]}, {"data_hex", "3082010002"}})
                  .value("ok", false));

  // family and call only label a failure; run makes the call and returns its result code, and
  // expected is the code it must give.
  struct Row {
    const char* family;
    const char* call;
    std::function<int()> run;
    int expected;
  };
  const BYTE aes_key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                            0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  // The lambdas capture by reference, so the certificate, the garbage bytes and the paths must
  // outlive the loop. The PKCS#12 rows use different key and certificate names, so no row depends
  // on what an earlier one stored.
  const Row rows[] = {
      {"certificate conversion", "a certificate to PEM",
       [&] {
         BYTE* out = nullptr;
         DWORD out_len = 0;
         // The code is kept while the output is released, so DFree also runs before the queue is
         // looked at and is held to the same rule.
         const int rv = DCertEncodingConvert(cert.data(), static_cast<DWORD>(cert.size()), CERT_OUT_PEM, &out,
                                             &out_len, 0);
         DFree(out);
         return rv;
       },
       D_SUCCESS},
      {"certificate conversion", "bytes that are no certificate",
       [&] {
         BYTE* out = nullptr;
         DWORD out_len = 0;
         const int rv = DCertEncodingConvert(garbage.data(), static_cast<DWORD>(garbage.size()), CERT_OUT_PEM, &out,
                                             &out_len, 0);
         DFree(out);
         return rv;
       },
       D_INVALID_PARAM},
      {"certificate summary", "a certificate",
       [&] {
         CERT_X509_BASIC_INFO info{};
         const int rv = DCert2CertInfo(cert.data(), static_cast<DWORD>(cert.size()), P2C_CERT_BASIC_INFO, &info, 0);
         DFree(info.dbPublicKey.pvData);
         return rv;
       },
       D_SUCCESS},
      {"certificate summary", "bytes that are no certificate",
       [&] {
         CERT_X509_BASIC_INFO info{};
         return DCert2CertInfo(garbage.data(), static_cast<DWORD>(garbage.size()), P2C_CERT_BASIC_INFO, &info, 0);
       },
       D_INVALID_PARAM},  // refused by the decoding the summary starts with
      {"certificate request", "a request the HSM signed",
       [&] {
         BYTE* csr = nullptr;
         DWORD csr_len = 0;
         const int rv = DGeneratePKCS10CSR(session_, "csr_key", 0, "/CN=queue-row", CERT_OUT_PEM, &csr_len, &csr, 0);
         DFree(csr);
         return rv;
       },
       D_SUCCESS},
      {"PKCS#12 file", "a file that opens",
       [&] { return DImportPKCS12(session_, m.p12_path.c_str(), "p12-pass", "p12_key", EXPORTABLE_KEY, "p12_cert"); },
       D_SUCCESS},
      {"PKCS#12 file", "a wrong password",
       [&] { return DImportPKCS12(session_, m.p12_path.c_str(), "wrong", "p12_key2", EXPORTABLE_KEY, "p12_cert2"); },
       D_AUTH_FAILED},
      {"PKCS#12 file", "a file that is no PKCS#12",
       [&] { return DImportPKCS12(session_, garbage_p12.c_str(), "x", "p12_key3", EXPORTABLE_KEY, "p12_cert3"); },
       D_BAD_DATA},
      {"SPB PKCS#12 import", "a file that is no PKCS#12",
       [&] { return DSPBImportPKCS12(session_, 0, nullptr, garbage_p12.c_str(), "x", nullptr, EXPORTABLE_KEY); },
       D_BAD_DATA},
      {"SPB activation", "a certificate on the HSM that does not decode",
       [&] { return DSPBActivateCertificate(session_, "17@07", nullptr, 0); }, D_INVALID_PARAM},
      // The public parts the consoles and the client helpers read from a
      // file or a certificate (no HSM, no exported function of their own).
      {"public parts", "a certificate's key",
       [&] { return CertPublicKeyInfo(cert.data(), cert.size()).empty() ? D_BAD_DATA : D_SUCCESS; }, D_SUCCESS},
      {"public parts", "bytes that are no certificate",
       [&] { return CertPublicKeyInfo(garbage.data(), garbage.size()).empty() ? D_BAD_DATA : D_SUCCESS; },
       D_BAD_DATA},
      {"public parts", "a PKCS#12 file that opens",
       [&] {
         // These helpers return no result code, so their outcome is mapped to D_SUCCESS or
         // D_BAD_DATA to fit the table.
         std::vector<uint8_t> spki, der;
         return Pkcs12PublicParts(m.p12.data(), m.p12.size(), "p12-pass", &spki, &der) ? D_SUCCESS : D_BAD_DATA;
       },
       D_SUCCESS},
      {"public parts", "a PKCS#12 file with a wrong password",
       [&] {
         std::vector<uint8_t> spki, der;
         return Pkcs12PublicParts(m.p12.data(), m.p12.size(), "wrong", &spki, &der) ? D_SUCCESS : D_BAD_DATA;
       },
       D_BAD_DATA},
      {"public parts", "a key against bytes that are no key",
       [&] { return SamePublicKey(cert.data(), cert.size(), garbage.data(), garbage.size()) ? D_SUCCESS : D_BAD_DATA; },
       D_BAD_DATA},
      {"check value", "an AES key",
       [&] {
         BYTE kcv[EFT_KCV_LEN] = {};
         DWORD kcv_len = sizeof(kcv);
         return DEFTGenKCVOffline(EFT_KCV_TYPE_CMAC, ALG_AES_128, aes_key, sizeof(aes_key), kcv, &kcv_len, 0);
       },
       D_SUCCESS},
      {"check value", "a key of the wrong length",
       [&] {
         BYTE kcv[EFT_KCV_LEN] = {};
         DWORD kcv_len = sizeof(kcv);
         // The length passed is 5 although the array holds 16 bytes; the call must refuse it for
         // AES-128.
         return DEFTGenKCVOffline(EFT_KCV_TYPE_ECB, ALG_AES_128, aes_key, 5, kcv, &kcv_len, 0);
       },
       D_INVALID_PARAM},
  };
  // Whatever the preparation above left in the queue is dropped here, or the first row would be
  // blamed for it.
  Drain();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.family) + ": " + row.call);
    // Raised anew for each row, because the Drain after the previous call emptied the queue. Two
    // entries, not one, also show a call that drops or reorders only part of the queue.
    ERR_raise_data(ERR_LIB_USER, 42, "the application's own error");
    ERR_raise_data(ERR_LIB_USER, 43, "and a second one");
    // Oldest first, the order Drain returns. ERR_raise_data packs the library and reason with a
    // function part of 0, hence the middle argument.
    const std::vector<Queued> before = {{ERR_PACK(ERR_LIB_USER, 0, 42), "the application's own error"},
                                        {ERR_PACK(ERR_LIB_USER, 0, 43), "and a second one"}};
    // EXPECT and not ASSERT, so a wrong code still lets the queue be drained and checked, and the
    // remaining rows run.
    EXPECT_THAT(row.run(), IsCode(row.expected));
    const std::vector<Queued> after = Drain();
    // Comparing whole vectors catches each way to disturb the queue: cleared gives an empty list,
    // a leftover of the library gives a third entry, and a changed code or text differs in place.
    EXPECT_EQ(after, before) << "the queue after the call:\n" << Show(after);
  }
  const std::string rm = "rm -rf '" + folder + "'";
  // The result is kept only to satisfy the compiler; a folder that could not be removed does not
  // fail the test.
  [[maybe_unused]] const int rc = std::system(rm.c_str());
}

}  // namespace
