// SPDX-License-Identifier: Apache-2.0
// PKCS#12 files written from HSM key blobs and read back, checked with the
// openssl command line in both directions.
#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "certs/pkcs12.h"
#include "openssl_cli.h"
#include "velkor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the PKCS#12 writer and reader against the openssl command line: files we write must open
// there, and files made there must read back byte for byte. The helpers pass data through fixed
// file names, so MakeKeyAndCert, or another step that makes key.pem, has to come before RsaForms,
// and a later key replaces the earlier one. Export and Outputs wrap the two library calls and
// release their buffers. The last tests cover the in-memory read callback and a row for the shared
// reader check.
constexpr const char* kPassword = "P12-Pass-0001";

// Order matters to the callers: an HSM blob is the public key followed by the private key, so they
// pass pub.der as a.
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// key.pem (RSA of the given size or the given genpkey arguments), its
// PKCS#1 forms (pri.der, pub.der) and a self-signed certificate c.der.
bool MakeKeyAndCert(OpensslCli& cli, const std::string& genpkey_args, const std::string& subject = "/CN=p12 test") {
  // Each command reads what the one before it wrote, and && stops at the first failure. The quotes
  // keep a subject with spaces, such as the default one, a single argument.
  return cli.Run("genpkey " + genpkey_args + " -out key.pem") &&
         cli.Run("req -x509 -key key.pem -out c.pem -days 10 -subj '" + subject + "'") &&
         cli.Run("x509 -in c.pem -outform DER -out c.der");
}
// Needs key.pem. Both outputs are bare PKCS#1, the form the HSM blob uses, so pri.der can be
// compared directly with the key that Pkcs12ToHSM returns.
bool RsaForms(OpensslCli& cli) {
  return cli.Run("rsa -in key.pem -traditional -outform DER -out pri.der") &&
         cli.Run("rsa -in key.pem -RSAPublicKey_out -outform DER -out pub.der");
}

// Results of one Pkcs12ToHSM call, freed on destruction. Use a new object for each read: a second
// Read would overwrite the pointers and lose the first buffers.
struct Outputs {
  BYTE* key = nullptr;
  DWORD key_len = 0;
  // Starts away from 0, so ExpectEmpty can tell that a failed call really set it to 0.
  int alg = -1;
  BYTE* cert = nullptr;
  DWORD cert_len = 0;
  char ispb[8] = {};
  // Starts at a mode other than the one the import test expects, so a match there has to come from
  // the call.
  spb_pmode_t mode = SPB_MODE_RAW;
  ~Outputs() {
    DFree(key);
    DFree(cert);
  }
  int Read(const std::string& path, const char* password, bool with_ispb = false) {
    // The participant code and the mode are asked for together or not at all. With both null, a
    // certificate without a code is still accepted.
    return Pkcs12ToHSM(path.c_str(), password, &key, &key_len, &alg, &cert, &cert_len, with_ispb ? ispb : nullptr,
                       with_ispb ? &mode : nullptr);
  }
  // After a failed read this is null plus 0, an empty range, so it gives an empty vector.
  Bytes Key() const { return Bytes(key, key + key_len); }
  Bytes Cert() const { return Bytes(cert, cert + cert_len); }
  void ExpectEmpty(const char* what) const {
    EXPECT_EQ(key, nullptr) << what;
    EXPECT_EQ(key_len, 0u) << what;
    EXPECT_EQ(cert, nullptr) << what;
    EXPECT_EQ(cert_len, 0u) << what;
    EXPECT_EQ(alg, 0) << what;
  }
};

// Writes blob + cert as a PKCS#12 to out.p12; true on success.
bool Export(OpensslCli& cli, const Bytes& blob, const Bytes& cert, const char* password, const char* file) {
  BYTE* p12 = nullptr;
  DWORD len = 0;
  const int rv = HSMToPkcs12(password, blob.data(), static_cast<DWORD>(blob.size()), cert.data(),
                             static_cast<DWORD>(cert.size()), &p12, &len);
  // EXPECT only records the failure, and ASSERT cannot be used in a function that returns bool, so
  // the next line has to leave before the null p12 is read.
  EXPECT_EQ(rv, D_SUCCESS);
  if (rv != D_SUCCESS) return false;
  // The outcome is kept so that the buffer is freed whether or not the write worked.
  const bool ok = cli.Write(file, Bytes(p12, p12 + len));
  DFree(p12);
  return ok;
}

TEST(Pkcs12Write, OpensWithOpensslCurrentAlgorithmsAndTheKeyMatches) {
  OpensslCli cli;
  ASSERT_TRUE(MakeKeyAndCert(cli, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
  ASSERT_TRUE(RsaForms(cli));
  const Bytes pri = cli.Read("pri.der");
  const Bytes cert = cli.Read("c.der");
  // The HSM blob with and without its leading public key gives the same file
  // content.
  ASSERT_TRUE(Export(cli, Cat(cli.Read("pub.der"), pri), cert, kPassword, "with_pub.p12"));
  ASSERT_TRUE(Export(cli, pri, cert, kPassword, "bare.p12"));
  for (const char* file : {"with_pub.p12", "bare.p12"}) {
    const std::string f = file;
    // No -legacy: the file must open with OpenSSL's current algorithms only.
    ASSERT_TRUE(cli.Shell("openssl pkcs12 -in " + f + " -info -nodes -passin pass:" + kPassword + " -out " + f +
                          ".pem 2>" + f + ".info"))
        << f;
    // The PEM output went to the .pem file, while the algorithm lines of -info come on stderr and
    // were sent to .info.
    const std::string info = cli.ReadText(f + ".info");
    EXPECT_NE(info.find("MAC: sha256, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"), std::string::npos) << info;
    EXPECT_EQ(info.find("RC2"), std::string::npos) << info;
    EXPECT_EQ(info.find("3DES"), std::string::npos) << info;
    const std::string pem = cli.ReadText(f + ".pem");
    EXPECT_NE(pem.find("friendlyName: Velkor hsm"), std::string::npos) << pem;
    // The local key id is what lets a reader pair the key bag with its certificate bag.
    EXPECT_NE(pem.find("localKeyID:"), std::string::npos) << pem;
    ASSERT_TRUE(cli.Run("rsa -in " + f + ".pem -traditional -outform DER -out " + f + ".key.der"));
    // Compared with pri for both files, so a leading public key must be skipped and not end up in
    // the key bag.
    EXPECT_EQ(cli.Read(f + ".key.der"), pri) << f;
    ASSERT_TRUE(cli.Run("x509 -in " + f + ".pem -outform DER -out " + f + ".cert.der"));
    EXPECT_EQ(cli.Read(f + ".cert.der"), cert) << f;
  }
  // Shows that the successful opens above depended on the password.
  EXPECT_FALSE(cli.Run("pkcs12 -in bare.p12 -info -nodes -passin pass:wrong -out /dev/null"));
}

TEST(Pkcs12Write, RefusesWhatItCannotBuild) {
  OpensslCli cli;
  ASSERT_TRUE(MakeKeyAndCert(cli, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
  ASSERT_TRUE(cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem"));
  ASSERT_TRUE(cli.Run("rsa -in rsa.pem -traditional -outform DER -out rsa.der"));
  ASSERT_TRUE(cli.Run("pkey -in key.pem -outform DER -out ec.der"));
  const Bytes rsa = cli.Read("rsa.der");
  const Bytes cert = cli.Read("c.der");
  // Each row spoils one input, and the expected code names which. cut_key lacks its last byte, so
  // its outer DER length promises one byte more than is there; bad_cert keeps only the first 40
  // bytes beside a whole key.
  struct Case {
    const char* name;
    Bytes key;
    Bytes cert;
    int rv;
  } cases[] = {
      {"ec_key", cli.Read("ec.der"), cert, D_INVALID_KEY},
      {"cut_key", Bytes(rsa.begin(), rsa.end() - 1), cert, D_INVALID_KEY},
      {"bad_cert", rsa, Bytes(cert.begin(), cert.begin() + 40), D_CERTIFICATE_PARSE_FAILED},
  };
  for (const Case& c : cases) {
    // Both outputs start non-empty, so the checks for null and 0 prove that the failing call
    // cleared them. The pointer value is only compared, never read or freed.
    BYTE* out = reinterpret_cast<BYTE*>(1);
    DWORD len = 7;
    EXPECT_EQ(HSMToPkcs12(kPassword, c.key.data(), static_cast<DWORD>(c.key.size()), c.cert.data(),
                          static_cast<DWORD>(c.cert.size()), &out, &len),
              c.rv)
        << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_EQ(len, 0u) << c.name;
  }
}

// One openssl-made file: genpkey holds the key arguments, export_args the extra encryption options
// (empty for openssl's defaults), and alg the algorithm id expected back. The id follows the key
// size and not the encryption: the three 2048-bit rows all expect 6, the 3072-bit row 129.
struct ImportCase {
  const char* name;
  const char* genpkey;
  const char* export_args;
  int alg;
};

class Pkcs12Import : public ::testing::TestWithParam<ImportCase> {};

TEST_P(Pkcs12Import, ReadsFilesMadeByOpenssl) {
  const ImportCase& c = GetParam();
  OpensslCli cli;
  // The OU carries the participant code: from ISPB-12345678 the reader must return 12345678.
  ASSERT_TRUE(MakeKeyAndCert(cli, c.genpkey, "/C=BR/OU=ISPB-12345678/CN=spb participant"));
  ASSERT_TRUE(RsaForms(cli));
  ASSERT_TRUE(cli.Run(std::string("pkcs12 -export ") + c.export_args + " -inkey key.pem -in c.pem -out in.p12 " +
                      "-passout pass:" + kPassword));
  Outputs out;
  ASSERT_EQ(out.Read(cli.Path("in.p12"), kPassword, true), D_SUCCESS);
  EXPECT_EQ(out.Key(), cli.Read("pri.der"));
  EXPECT_EQ(out.Cert(), cli.Read("c.der"));
  EXPECT_EQ(out.alg, c.alg);
  // ispb has no terminator, so the length is given explicitly.
  EXPECT_EQ(std::string(out.ispb, 8), "12345678");
  EXPECT_EQ(out.mode, SPB_MODE_RSFN);
  // Old algorithms are read in a context of our own, never the process one.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
  // A second object, because out still owns the buffers of the good read.
  Outputs wrong;
  EXPECT_EQ(wrong.Read(cli.Path("in.p12"), "wrong password"), D_AUTH_FAILED);
  wrong.ExpectEmpty("wrong password");
}

// The rows vary the file's encryption and MAC, then the key size. The lambda turns each name into
// the test's suffix, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, Pkcs12Import,
    ::testing::Values(ImportCase{"current_rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "", 6},
                      ImportCase{"legacy_rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-legacy", 6},
                      ImportCase{"des3_sha1_mac", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
                                 "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1", 6},
                      ImportCase{"current_rsa3072", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072", "", 129}),
    [](const auto& info) { return info.param.name; });

TEST(Pkcs12Import, FailuresLeaveNothingBehind) {
  OpensslCli cli;
  ASSERT_TRUE(MakeKeyAndCert(cli, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/CN=ec"));
  ASSERT_TRUE(cli.Run(std::string("pkcs12 -export -inkey key.pem -in c.pem -out ec.p12 -passout pass:") + kPassword));
  // A well-formed RSA key of a size that has no algorithm id, so the file decrypts and the read
  // fails only at the key's size.
  ASSERT_TRUE(cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1000 -out k1000.pem"));
  ASSERT_TRUE(cli.Run("req -x509 -key k1000.pem -out c1000.pem -days 10 -subj /CN=odd"));
  ASSERT_TRUE(cli.Run(std::string("pkcs12 -export -inkey k1000.pem -in c1000.pem -out odd.p12 -passout pass:") +
                      kPassword));
  ASSERT_TRUE(cli.Run(std::string("pkcs12 -export -nocerts -inkey k1000.pem -out nocert.p12 -passout pass:") +
                      kPassword));
  ASSERT_TRUE(cli.Write("junk.p12", Bytes(100, 0x30)));
  // Two codes need care. no_certificate has the right password and still gives D_AUTH_FAILED, so
  // that code does not always mean a wrong password. no_ispb asks for a participant code that the
  // certificate lacks, yet the key size is what gets reported.
  struct Case {
    const char* name;
    std::string path;
    bool ispb;
    int rv;
  } cases[] = {
      {"ec_key", cli.Path("ec.p12"), false, D_INTERNAL_ERROR},
      {"rsa_1000", cli.Path("odd.p12"), false, D_INVALID_KEY_ALG},
      {"no_certificate", cli.Path("nocert.p12"), false, D_AUTH_FAILED},
      {"no_ispb", cli.Path("odd.p12"), true, D_INVALID_KEY_ALG},
      {"junk", cli.Path("junk.p12"), false, D_BAD_DATA},
      {"missing", cli.Path("missing.p12"), false, D_FILE_ACCESS_ERROR},
  };
  for (const Case& c : cases) {
    Outputs out;
    EXPECT_EQ(out.Read(c.path, kPassword, c.ispb), c.rv) << c.name;
    // Checked for each failure, including those where the file had already been decrypted and a
    // key was at hand.
    out.ExpectEmpty(c.name);
  }
}

TEST(Pkcs12Import, CertificateWithoutParticipantCode) {
  OpensslCli cli;
  ASSERT_TRUE(MakeKeyAndCert(cli, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "/CN=no code"));
  ASSERT_TRUE(cli.Run(std::string("pkcs12 -export -inkey key.pem -in c.pem -out in.p12 -passout pass:") + kPassword));
  // The same file is read twice. Asking for the participant code makes its absence fail the whole
  // read, with neither key nor certificate returned; without the request the file is good.
  Outputs with_ispb;
  EXPECT_EQ(with_ispb.Read(cli.Path("in.p12"), kPassword, true), D_CERTIFICATE_PARSE_FAILED);
  with_ispb.ExpectEmpty("no ispb");
  Outputs without;
  EXPECT_EQ(without.Read(cli.Path("in.p12"), kPassword, false), D_SUCCESS);
}

// The largest key size the HSM holds: the conversion buffers follow the key.
TEST(Pkcs12RoundTrip, Rsa8192) {
  OpensslCli cli;
  // A key kept in the tree (made once by openssl genpkey): generating one
  // this size takes from seconds to minutes, by luck and machine load.
  const char* source = std::getenv("VQ_SOURCE_DIR");
  // Must stop here when unset: building a std::string from a null pointer is undefined.
  ASSERT_NE(source, nullptr) << "VQ_SOURCE_DIR is not set";
  // Copied under the name key.pem because RsaForms reads that name. MakeKeyAndCert is not used, as
  // it would generate a key.
  ASSERT_TRUE(cli.Shell(std::string("cp '") + source + "/libclient/certs/testdata/rsa8192.pem' key.pem"));
  ASSERT_TRUE(cli.Run("rsa -in key.pem -check -noout"));
  ASSERT_TRUE(cli.Run("req -x509 -key key.pem -out c.pem -days 10 -subj /CN=big"));
  ASSERT_TRUE(cli.Run("x509 -in c.pem -outform DER -out c.der"));
  ASSERT_TRUE(RsaForms(cli));
  const Bytes pri = cli.Read("pri.der");
  // Makes sure the key is big enough to be a real test of the buffers. Modulus and private
  // exponent take about 1024 bytes each and the five CRT values about 512 each, some 4608 bytes
  // before DER headers, so a fixed 4096-byte buffer could not hold it.
  ASSERT_GT(pri.size(), 4096u);
  ASSERT_TRUE(Export(cli, Cat(cli.Read("pub.der"), pri), cli.Read("c.der"), kPassword, "big.p12"));
  ASSERT_TRUE(cli.Run(std::string("pkcs12 -in big.p12 -nodes -passin pass:") + kPassword + " -out big.pem"));
  ASSERT_TRUE(cli.Run("rsa -in big.pem -traditional -outform DER -out big.der"));
  EXPECT_EQ(cli.Read("big.der"), pri);
  Outputs out;
  ASSERT_EQ(out.Read(cli.Path("big.p12"), kPassword), D_SUCCESS);
  EXPECT_EQ(out.Key(), pri);
  EXPECT_EQ(out.Cert(), cli.Read("c.der"));
  EXPECT_EQ(out.alg, 124);
}

TEST(Pkcs12, LocalFileCallbackDeliversWhatFits) {
  const BYTE data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  PfxLocalFileRecord rec{data, sizeof(data)};
  BYTE buf[16] = {};
  // On input len is the room in buf, on output the bytes delivered: 16 goes in and 10 comes out,
  // which empties the record and sets final.
  DWORD len = sizeof(buf);
  BOOL final = FALSE;
  ASSERT_EQ(ReadPFXLocalFileCallback(buf, &len, &rec, &final), 0);
  EXPECT_EQ(len, 10u);
  EXPECT_TRUE(final);
  EXPECT_EQ(Bytes(buf, buf + 10), Bytes(data, data + 10));
  PfxLocalFileRecord part{data, sizeof(data)};
  // Room for 4 of the 10 bytes leaves 6 in the record. final is still TRUE from the first call, so
  // the check below proves that the callback clears it when data remains.
  len = 4;
  ASSERT_EQ(ReadPFXLocalFileCallback(buf, &len, &part, &final), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_FALSE(final);
  EXPECT_EQ(part.len, 6u);
}

}  // namespace

#include "writer_rows.h"

namespace {

TEST(ReaderRows, Pkcs12Input) {
  OpensslCli cli;
  ASSERT_TRUE(MakeKeyAndCert(cli, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
  ASSERT_TRUE(cli.Run("pkcs12 -export -inkey key.pem -in c.pem -passout pass:" + std::string(kPassword) +
                      " -out in.p12"));
  const Bytes p12 = cli.Read("in.p12");
  ASSERT_FALSE(p12.empty());
  // The lambdas capture p12 by reference, which holds because it outlives this call.
  vq::test::CheckReaderRow({READER_ROW("libclient/certs/pkcs12.cpp"),
                            [](const std::string& folder) { return folder + "/in.p12"; },
                            [&] { return std::string(p12.begin(), p12.end()); },
                            [](const std::string& path) {
                              // A new Outputs for each call, so every read starts empty and frees
                              // its own buffers. Success also requires a non-empty key and
                              // certificate.
                              Outputs out;
                              return out.Read(path, kPassword) == D_SUCCESS && out.key_len > 0 && out.cert_len > 0;
                            }});
}

}  // namespace
