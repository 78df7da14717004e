// SPDX-License-Identifier: Apache-2.0
// PKCS#12 through the HSM end to end: files made by `openssl pkcs12 -export`
// imported, the PKCS#11 metadata generated for the key pair and its
// certificate (CKA_ID checked against the SHA-1 of what openssl reports),
// exports opened by `openssl pkcs12 -info`, and the field limits.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "certs/p12_p11_meta.h"
#include "certs/pkcs12.h"
#include "meta_sim_test_support.h"
#include "openssl_cli.h"

namespace {

using namespace meta_e2e;

std::string Le32(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

std::string Sha1UpperHex(const std::string& bytes) {
  BYTE d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), d);
  std::string hex = Hex(std::string(reinterpret_cast<const char*>(d), sizeof(d)));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

struct Pkcs12Hsm : MetaSimTest<Pkcs12Hsm> {
  static const char* Addr() { return "127.0.19.11"; }

  // A key and a self-signed certificate, and a PKCS#12 of both.
  void MakeP12(const std::string& newkey, const std::string& pass, const std::string& out) {
    ASSERT_TRUE(cli.ok());
    ASSERT_TRUE(cli.Run("req -x509 -newkey " + newkey + " -nodes -keyout " + out + ".key -out " + out +
                        ".crt -subj /CN=vorax-p12/O=Meta -days 2"));
    ASSERT_TRUE(cli.Run("pkcs12 -export -inkey " + out + ".key -in " + out + ".crt -passout pass:" + pass +
                        " -out " + out));
  }
  std::string File(const std::string& name) {
    auto b = cli.Read(name);
    return std::string(b.begin(), b.end());
  }
  int Import(const std::string& p12, const char* pass, const char* key, const char* cert, const char* pub = nullptr,
             DWORD attrs = EXPORTABLE_KEY) {
    return DImportPKCS12Buffer(session_, reinterpret_cast<BYTE*>(const_cast<char*>(p12.data())),
                               static_cast<DWORD>(p12.size()), pass, key, attrs, cert, pub, 0);
  }
  static json Stored(const std::string& name) {
    json answer = Control({{"cmd", "keys"}, {"op", "list"}, {"user", kUser}});
    for (const auto& o : answer["objects"])
      if (o["name"] == name) return o;
    return json();
  }

  OpensslCli cli;
};

TEST_F(Pkcs12Hsm, ImportedFromOpensslWithGeneratedMetadataAndExportedBack) {
  MakeP12("rsa:2048", "p12-secret", "in.p12");
  const std::string p12 = File("in.p12");
  Mark();
  ASSERT_EQ(Import(p12, "p12-secret", "p12key", "p12cert"), D_SUCCESS);
  auto req = RequestsOf(VQ_REQ_P12_IMPORT);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["len"], 171 + p12.size());
  EXPECT_EQ(req[0]["payload_hex"], Hex(Le32(EXPORTABLE_KEY) + std::string(50, '\0') + Field("p12key", 50) +
                                       Field("p12cert", 50) + Field("p12-secret", 17) + p12));
  EXPECT_EQ(Stored("p12key")["alg"], ALG_RSA_2048);
  EXPECT_EQ(Stored("p12cert")["alg"], 13);

  // CKA_ID: SHA-1 of the modulus bytes, as openssl prints the modulus.
  ASSERT_TRUE(cli.Run("x509 -in in.p12.crt -noout -modulus -out modulus.txt"));
  std::string modulus = File("modulus.txt");
  modulus = modulus.substr(modulus.find('=') + 1);
  modulus.erase(modulus.find_last_not_of("\r\n") + 1);
  const std::string want_id = Sha1UpperHex(meta_e2e::Unhex(modulus));

  ASSERT_EQ(DAssociatePKCS11Key(session_, const_cast<char*>("p12key"), nullptr, const_cast<char*>("p12cert"), nullptr, 0),
            D_SUCCESS);
  json key_doc = StoredDoc("p12key"), cert_doc = StoredDoc("p12cert");
  EXPECT_EQ(key_doc["CKA_ID"], want_id);
  EXPECT_EQ(cert_doc["CKA_ID"], want_id);
  EXPECT_EQ(key_doc["CKA_LABEL"], "p12cert");
  EXPECT_EQ(cert_doc["CKA_LABEL"], "p12cert");
  EXPECT_EQ(key_doc["CKA_SUBJECT"], cert_doc["CKA_SUBJECT"]);
  EXPECT_EQ(key_doc["CKA_CLASS"], 3);  // the HSM's own members stay

  // Exported by the HSM and opened by openssl with the new password.
  Mark();
  BYTE* out = nullptr;
  DWORD out_len = 0;
  ASSERT_EQ(DExportPKCS12(session_, "out-secret", "p12key", "p12cert", nullptr, &out, &out_len, 0), D_SUCCESS);
  req = RequestsOf(VQ_REQ_P12_EXPORT);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["payload_hex"], Hex(Field("p12key", 50) + Field("p12cert", 50) + Field("out-secret", 17)));
  ASSERT_TRUE(cli.Write("out.p12", std::vector<uint8_t>(out, out + out_len)));
  DFree(out);
  EXPECT_TRUE(cli.Run("pkcs12 -info -in out.p12 -passin pass:out-secret -nodes -out dump.pem"));
  EXPECT_FALSE(cli.Run("pkcs12 -info -in out.p12 -passin pass:wrong -nodes -out bad.pem"));
  ASSERT_TRUE(cli.Run("pkey -in dump.pem -pubout -out pub_exported.pem"));
  ASSERT_TRUE(cli.Run("x509 -in in.p12.crt -pubkey -noout -out pub_original.pem"));
  EXPECT_EQ(File("pub_exported.pem"), File("pub_original.pem"));
}

TEST_F(Pkcs12Hsm, EcKeyIdIsTheSha1OfItsPublicKeyInfo) {
  MakeP12("ec -pkeyopt ec_paramgen_curve:prime256v1", "ec-pass", "ec.p12");
  ASSERT_EQ(Import(File("ec.p12"), "ec-pass", "eckey", "eccert"), D_SUCCESS);
  ASSERT_TRUE(cli.Run("pkey -in ec.p12.key -pubout -outform DER -out ec_spki.der"));
  ASSERT_EQ(GenP12_P11Meta(session_, "eckey", "", "eccert"), D_SUCCESS);
  EXPECT_EQ(StoredDoc("eckey")["CKA_ID"], Sha1UpperHex(File("ec_spki.der")));
  EXPECT_EQ(StoredDoc("eccert")["CKA_ID"], Sha1UpperHex(File("ec_spki.der")));
}

TEST_F(Pkcs12Hsm, FieldLimitsRefuseBeforeSending) {
  MakeP12("rsa:2048", "seventeen-chars-1", "p17.p12");
  const std::string p12 = File("p17.p12");
  const std::string name51(51, 'n'), name50(50, 'm');
  BYTE* out = nullptr;
  DWORD out_len = 0;
  Mark();
  // A password longer than its field is refused, never cut.
  EXPECT_EQ(Import(p12, "eighteen-chars-12x", "k", "c"), D_PWD_SIZE_ERROR);
  EXPECT_EQ(DExportPKCS12(session_, "eighteen-chars-12x", "k", "c", nullptr, &out, &out_len, 0), D_PWD_SIZE_ERROR);
  EXPECT_EQ(DExportPKCS12(session_, "eighteen-chars-12x", "k", "c", nullptr, &out, &out_len, PKCS12_EXPORT_LOCAL),
            D_PWD_SIZE_ERROR);
  // Names longer than their field likewise.
  EXPECT_EQ(Import(p12, "x", name51.c_str(), "c"), D_INVALID_KEY_ID);
  EXPECT_EQ(Import(p12, "x", "k", name51.c_str()), D_INVALID_KEY_ID);
  EXPECT_EQ(Import(p12, "x", "k", "c", name51.c_str()), D_INVALID_KEY_ID);
  EXPECT_EQ(DExportPKCS12(session_, "x", name51.c_str(), "c", nullptr, &out, &out_len, 0), D_INVALID_KEY_ID);
  EXPECT_EQ(DExportPKCS12(session_, "x", "k", name51.c_str(), nullptr, &out, &out_len, 0), D_INVALID_KEY_ID);
  // Missing arguments.
  EXPECT_EQ(Import(p12, "x", nullptr, "c"), D_INVALID_PARAM);
  EXPECT_EQ(Import(p12, "x", "k", nullptr), D_INVALID_PARAM);
  EXPECT_EQ(Import(std::string(), "x", "k", "c"), D_INVALID_PARAM);
  EXPECT_EQ(DExportPKCS12(session_, "x", "k", "c", nullptr, nullptr, &out_len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DExportPKCS12(nullptr, "x", "k", "c", nullptr, &out, &out_len, 0), D_INVALID_CONTEXT);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(out, nullptr);

  // 17 characters fill the field; a 50-character name fills its field.
  ASSERT_EQ(Import(p12, "seventeen-chars-1", "p17key", "p17cert", "p17pub"), D_SUCCESS);
  EXPECT_EQ(Stored("p17pub")["alg"], 351);
  EXPECT_EQ(Import(p12, nullptr, name50.c_str(), "c"), 5023);  // the HSM knows no such name
  auto req = RequestsOf(VQ_REQ_P12_IMPORT);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0]["payload_hex"], Hex(Le32(EXPORTABLE_KEY) + Field("p17pub", 50) + Field("p17key", 50) +
                                       Field("p17cert", 50) + "seventeen-chars-1" + p12));
  EXPECT_EQ(req[1]["payload_hex"], Hex(Le32(EXPORTABLE_KEY) + std::string(50, '\0') + name50 + Field("c", 50) +
                                       std::string(17, '\0') + p12));
  // A wrong password is the HSM's refusal; the session goes on.
  EXPECT_EQ(Import(p12, "wrong", "k2", "c2"), 5021);
  ASSERT_EQ(DExportPKCS12(session_, nullptr, "p17key", "p17cert", nullptr, &out, &out_len, 0), D_SUCCESS);
  DFree(out);
  EXPECT_EQ(RequestsOf(VQ_REQ_P12_EXPORT).back()["payload_hex"],
            Hex(Field("p17key", 50) + Field("p17cert", 50) + std::string(17, '\0')));
}

TEST_F(Pkcs12Hsm, GeneratedMetadataNeedsItsObjects) {
  EXPECT_EQ(GenP12_P11Meta(session_, nullptr, nullptr, "c"), D_INVALID_PARAM);
  EXPECT_EQ(GenP12_P11Meta(session_, "k", nullptr, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(GenP12_P11Meta(session_, "absent", nullptr, "c"), 5004);
}

TEST_F(Pkcs12Hsm, LocalExportAndFileImport) {
  MakeP12("rsa:2048", "file-pass", "file.p12");
  Mark();
  // The file is decoded here: the key goes in through the key import and the
  // certificate as a file object; no PKCS#12 request is sent.
  ASSERT_EQ(DImportPKCS12(session_, cli.Path("file.p12").c_str(), "file-pass", "filekey", EXPORTABLE_KEY, "filecert"),
            D_SUCCESS);
  EXPECT_TRUE(RequestsOf(VQ_REQ_P12_IMPORT).empty());
  EXPECT_EQ(Stored("filekey")["alg"], ALG_RSA_2048);
  ASSERT_FALSE(Stored("filecert").is_null());
  EXPECT_EQ(DImportPKCS12(session_, cli.Path("file.p12").c_str(), "wrong", "k2", EXPORTABLE_KEY, "c2"),
            D_AUTH_FAILED);
  EXPECT_EQ(DImportPKCS12(session_, cli.Path("absent.p12").c_str(), "x", "k2", EXPORTABLE_KEY, "c2"),
            D_FILE_ACCESS_ERROR);

  // Assembled here, with OpenSSL 3's defaults, and opened by openssl.
  Mark();
  BYTE* out = nullptr;
  DWORD out_len = 0;
  ASSERT_EQ(DExportPKCS12(session_, "local-pass", "filekey", "filecert", nullptr, &out, &out_len,
                          PKCS12_EXPORT_LOCAL),
            D_SUCCESS);
  EXPECT_TRUE(RequestsOf(VQ_REQ_P12_EXPORT).empty());
  ASSERT_TRUE(cli.Write("local.p12", std::vector<uint8_t>(out, out + out_len)));
  DFree(out);
  ASSERT_TRUE(cli.Run("pkcs12 -info -in local.p12 -passin pass:local-pass -nodes -out local.pem"));
  const std::string info = File("openssl.log");
  EXPECT_NE(info.find("AES-256-CBC"), std::string::npos) << info;
  ASSERT_TRUE(cli.Run("pkey -in local.pem -pubout -out pub_local.pem"));
  ASSERT_TRUE(cli.Run("x509 -in file.p12.crt -pubkey -noout -out pub_file.pem"));
  EXPECT_EQ(File("pub_local.pem"), File("pub_file.pem"));
}

// The file import's report names the step that failed, each way it can
// fail: the file not opened here, the key import and the certificate write
// each refused, dropped before the HSM took it, or done with the reply lost.
// A key import whose reply was lost leaves what a failed certificate write
// leaves (the key alone): the step alone tells them apart.
TEST_F(Pkcs12Hsm, FileImportReportsTheStepThatFailed) {
  MakeP12("rsa:2048", "file-pass", "file.p12");
  constexpr int kKeyImport = 19;
  constexpr int kBlobWrite = 25;
  struct Row {
    const char* what;
    int code;          // the request made to fail, 0 none
    const char* kind;  // how
    const char* password;
    DWORD step;
    bool key_left, cert_left;
  };
  const Row rows[] = {
      {"whole", 0, "", "file-pass", 0, true, true},
      {"wrong password", 0, "", "wrong", IMPORT_P12_STEP_DECODE, false, false},
      {"key refused", kKeyImport, "error", "file-pass", IMPORT_P12_STEP_KEY, false, false},
      {"key dropped", kKeyImport, "close", "file-pass", IMPORT_P12_STEP_KEY, false, false},
      {"key reply lost", kKeyImport, "acted", "file-pass", IMPORT_P12_STEP_KEY, true, false},
      {"certificate refused", kBlobWrite, "error", "file-pass", IMPORT_P12_STEP_CERT, true, false},
      {"certificate dropped", kBlobWrite, "close", "file-pass", IMPORT_P12_STEP_CERT, true, false},
      {"certificate reply lost", kBlobWrite, "acted", "file-pass", IMPORT_P12_STEP_CERT, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "clear"}}).value("ok", false));
    Control({{"cmd", "clear"}});
    if (row.code != 0) {
      json action = {{"for_code", row.code}, {"kind", row.kind}};
      // A refusal takes the request whole, as the device does.
      if (std::string(row.kind) == "error") {
        action["code"] = 5004;
        action["read_payload"] = true;
      }
      ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", json::array({action})}}).value("ok", false));
    }
    HSESSIONCTX session = nullptr;
    ASSERT_EQ(vq_test::OpenPasswordSession(*sim_, kUser, kPassword, ENCRYPTED_CONN, &session), D_SUCCESS);
    IMPORT_P12_REPORT report{99};
    const int rv = DImportPKCS12Ex(session, cli.Path("file.p12").c_str(), row.password, "stepkey", EXPORTABLE_KEY,
                                   "stepcert", &report);
    DCloseSession(&session, CLOSE_REMOVE_FROM_CACHE);
    EXPECT_EQ(rv == D_SUCCESS, row.step == 0) << rv;
    EXPECT_EQ(report.dwFailedStep, row.step);
    EXPECT_EQ(!Stored("stepkey").is_null(), row.key_left);
    EXPECT_EQ(!Stored("stepcert").is_null(), row.cert_left);
  }
  Control({{"cmd", "clear"}});
  // Without a report it is the plain file import.
  ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "clear"}}).value("ok", false));
  EXPECT_EQ(DImportPKCS12Ex(session_, cli.Path("file.p12").c_str(), "file-pass", "k3", EXPORTABLE_KEY, "c3", nullptr),
            D_SUCCESS);
  EXPECT_FALSE(Stored("c3").is_null());
}

TEST_F(Pkcs12Hsm, AssociationMakesThePublicKeyObject) {
  MakeP12("rsa:2048", "assoc", "assoc.p12");
  ASSERT_EQ(Import(File("assoc.p12"), "assoc", "akey", "acert"), D_SUCCESS);
  ASSERT_EQ(DAssociatePKCS11Key(session_, const_cast<char*>("akey"), const_cast<char*>("apub"),
                                const_cast<char*>("acert"), nullptr, 0),
            D_SUCCESS);
  EXPECT_EQ(Stored("apub")["alg"], 351);
  const json key_doc = StoredDoc("akey");
  EXPECT_EQ(StoredDoc("apub")["CKA_ID"], key_doc["CKA_ID"]);
  EXPECT_EQ(StoredDoc("acert")["CKA_ID"], key_doc["CKA_ID"]);
  EXPECT_FALSE(StoredDoc("apub").contains("CKA_SUBJECT") && StoredDoc("apub")["CKA_LABEL"] == "acert");
  // Again: the public key is there already, which is no error.
  EXPECT_EQ(DAssociatePKCS11Key(session_, const_cast<char*>("akey"), const_cast<char*>("apub"),
                                const_cast<char*>("acert"), nullptr, 0),
            D_SUCCESS);
}

TEST_F(Pkcs12Hsm, AssociationThatMustMakeThePublicKeyLeavesOneThereAlone) {
  MakeP12("rsa:2048", "assoc", "assoc.p12");
  ASSERT_EQ(Import(File("assoc.p12"), "assoc", "akey", "acert"), D_SUCCESS);
  ASSOCIATE_REPORT report{};
  ASSERT_EQ(DAssociatePKCS11Key(session_, const_cast<char*>("akey"), const_cast<char*>("apub"),
                                const_cast<char*>("acert"), &report, ASSOCIATE_NEW_PUBKEY),
            D_SUCCESS);
  EXPECT_EQ(report.dwFailedStep, 0u);
  EXPECT_EQ(report.dwPubKeyMade, 1u);
  // Now the name is taken: refused at the public key's import, the object
  // and its metadata as they were, nothing written to the others either.
  ASSERT_EQ(Import(File("assoc.p12"), "assoc", "bkey", "bcert"), D_SUCCESS);
  const json pub_doc = StoredDoc("apub");
  report = {};
  EXPECT_EQ(DAssociatePKCS11Key(session_, const_cast<char*>("bkey"), const_cast<char*>("apub"),
                                const_cast<char*>("bcert"), &report, ASSOCIATE_NEW_PUBKEY),
            D_ERR_OBJ_ALREADY_EXISTS);
  EXPECT_EQ(report.dwFailedStep, static_cast<DWORD>(ASSOCIATE_STEP_PUB_IMPORT));
  EXPECT_EQ(report.dwPubKeyMade, 0u);
  EXPECT_EQ(StoredDoc("apub"), pub_doc);
  EXPECT_FALSE(StoredDoc("bcert").contains("CKA_ID"));
  // A private key that is not there: the first step.
  report = {};
  EXPECT_EQ(DAssociatePKCS11Key(session_, const_cast<char*>("nokey"), const_cast<char*>("npub"),
                                const_cast<char*>("bcert"), &report, ASSOCIATE_NEW_PUBKEY),
            5004);
  EXPECT_EQ(report.dwFailedStep, static_cast<DWORD>(ASSOCIATE_STEP_KEY));
}

}  // namespace
