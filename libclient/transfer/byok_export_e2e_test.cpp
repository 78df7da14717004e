// SPDX-License-Identifier: Apache-2.0
// DByokExport end to end: the key-transfer document is read back by Python's
// json module and opened with the vault's private key as a vault would; the
// RSA-wrapped form is opened with the openssl command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "key_sim_session.h"
#include "transfer/byok_export.h"
#include "openssl_cli.h"
#include "velkor.h"
#include "vq_aap.h"
#include "test_paths.h"

namespace {

using vq_test::Hex;
using vq_test::KeyHandle;

constexpr int kAes256 = 9;
constexpr int kRsa2048 = 6;
constexpr int kEcP256 = 30;
constexpr int kDes = 1;
constexpr int kPubRsaBlob = 351;

struct OutBuffer {
  BYTE* data = nullptr;
  DWORD len = 0;
  ~OutBuffer() { DFree(data); }
  std::string text() const { return std::string(reinterpret_cast<const char*>(data), len); }
};

class ByokExportE2E : public vq_test::KeySimSession<ByokExportE2E> {
 public:
  static constexpr const char* kAddr = "127.0.17.12";

 protected:
  void SetUp() override {
    KeySimSession::SetUp();
    ASSERT_TRUE(cli_.ok());
    ASSERT_TRUE(cli_.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out vault.pem"));
    ASSERT_TRUE(cli_.Run("pkey -in vault.pem -pubout -outform DER -out vault.der"));
    auto pub = cli_.Read("vault.der");
    KeyHandle h;
    ASSERT_EQ(DImportKey(session_, const_cast<char*>("vault"), nullptr, PUBLICKEY_BLOB_HSM, kPubRsaBlob, 0,
                         pub.data(), static_cast<DWORD>(pub.size()), &h.h),
              D_SUCCESS);
  }

  // The names of the objects the simulator holds, sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& o : Store()) out.push_back(o["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the vault-side reader on the document; true when it says OK.
  bool VaultReads(const std::string& doc, const std::string& kid, const std::string& expected,
                  const std::string* generator = nullptr) {
    {
      std::ofstream f(cli_.Path("doc.json"), std::ios::binary);
      f << doc;
    }
    std::ofstream(cli_.Path("kid.txt")) << kid;
    std::string script = std::string(vq_test::SourceDir()) + "/tests/support/byok_check.py";
    std::string cmd = "/usr/bin/python3 '" + script + "' doc.json vault.pem \"$(cat kid.txt)\" " + expected;
    if (generator != nullptr) {
      std::ofstream(cli_.Path("gen.txt")) << *generator;
      cmd += " \"$(cat gen.txt)\"";
    }
    return cli_.Shell(cmd + " > check.log 2>&1");
  }

  OpensslCli cli_;
};

TEST_F(ByokExportE2E, KeyTransferDocumentOpensAtTheVault) {
  KeyHandle rsa, aes, ec;
  ASSERT_EQ(Generate("rsa", kRsa2048, EXPORTABLE_KEY, &rsa), D_SUCCESS);
  ASSERT_EQ(Generate("aes", kAes256, EXPORTABLE_KEY, &aes), D_SUCCESS);
  ASSERT_EQ(Generate("ec", kEcP256, EXPORTABLE_KEY, &ec), D_SUCCESS);
  const std::vector<std::string> before = Names();
  // A kid with characters JSON must escape reaches the vault unchanged.
  std::string kid = "https://vault.example/keys/kek \"one\" \\two";
  struct Case {
    const char* target;
    std::string expected;
  } cases[] = {
      {"rsa", "spki:" + KeyForms("rsa").value("spki_hex", "")},
      {"aes", "key:" + KeyForms("aes").value("key_hex", "")},
      {"ec", "spki:" + KeyForms("ec").value("spki_hex", "")},
  };
  for (const auto& c : cases) {
    VQ_EXPORT_BYOK_AZURE params{kid.data(), kAes256, nullptr};
    OutBuffer out;
    ASSERT_EQ(DByokExport(session_, c.target, "vault", 1, &params, &out.data, &out.len, 0), D_SUCCESS) << c.target;
    EXPECT_EQ(strlen(reinterpret_cast<const char*>(out.data)), out.len);
    const std::string generator = "Libclient version: 4.31.0.0; Firmware version: 6.10.0.0";
    EXPECT_TRUE(VaultReads(out.text(), kid, c.expected, &generator))
        << c.target << ": " << vq_test::Hex(cli_.Read("check.log"));
    // The ephemeral AES key is gone from the HSM.
    EXPECT_EQ(Names(), before);
  }
}

TEST_F(ByokExportE2E, DocumentIsTheTemplateWithTheThreeValues) {
  KeyHandle aes;
  ASSERT_EQ(Generate("aes", kAes256, EXPORTABLE_KEY, &aes), D_SUCCESS);
  VQ_EXPORT_BYOK_AZURE params{const_cast<char*>("kid-1"), 7, const_cast<char*>("abc")};
  OutBuffer out;
  ASSERT_EQ(DByokExport(session_, "aes", "vault", 1, &params, &out.data, &out.len, 0), D_SUCCESS);
  const std::string doc = out.text();
  const std::string ciphertext = nlohmann::json::parse(doc)["ciphertext"];
  // 256 bytes under the vault key and 40 (32 key bytes, 8 of wrap) under the AES key: 296 bytes.
  EXPECT_EQ(ciphertext.size(), 395u);
  const std::string expected = std::string("{\n  \"schema_version\": \"1.0.0\",\n  \"header\":\n  {\n    \"kid\": \"") +
                               "kid-1" + "\",\n    \"alg\": \"dir\",\n    \"enc\": \"CKM_RSA_AES_KEY_WRAP\"\n  },\n" +
                               "  \"ciphertext\":\"" + ciphertext + "\",\n  \"generator\": \"abc\"\n}";
  EXPECT_EQ(doc, expected);
  EXPECT_EQ(doc.size(), 157u + 5 + ciphertext.size() + 3);
  EXPECT_TRUE(VaultReads(doc, "kid-1", "key:" + KeyForms("aes").value("key_hex", "")));
}

TEST_F(ByokExportE2E, RefusalsAndFailuresLeaveNothingBehind) {
  KeyHandle rsa, aes;
  ASSERT_EQ(Generate("rsa", kRsa2048, EXPORTABLE_KEY, &rsa), D_SUCCESS);
  ASSERT_EQ(Generate("aes", kAes256, EXPORTABLE_KEY, &aes), D_SUCCESS);
  const std::vector<std::string> before = Names();
  VQ_EXPORT_BYOK_AZURE params{const_cast<char*>("kid"), kAes256, nullptr};
  VQ_EXPORT_BYOK_AZURE des{const_cast<char*>("kid"), kDes, nullptr};
  VQ_EXPORT_BYOK_AZURE no_kid{nullptr, kAes256, nullptr};
  DWORD aws_pad4 = 4;
  DWORD aws_pad8 = 8;
  struct Case {
    const char* what;
    HSESSIONCTX session;
    const char* key;
    const char* kek;
    DWORD type;
    const void* data;
    int rv;
    bool sends;  // whether anything reaches the HSM
  } cases[] = {
      {"type 3", session_, "aes", "vault", 3, &params, D_INVALID_PARAM, false},
      {"des ephemeral kek", session_, "aes", "vault", 1, &des, D_INVALID_PARAM, false},
      {"no kid", session_, "aes", "vault", 1, &no_kid, D_INVALID_PARAM, false},
      {"no session", nullptr, "aes", "vault", 1, &params, D_INVALID_CONTEXT, false},
      {"no key id", session_, nullptr, "vault", 1, &params, D_INVALID_PARAM, false},
      {"aws padding 4", session_, "aes", "rsa", 2, &aws_pad4, D_INVALID_PARAM, false},
      {"aws without padding", session_, "aes", "rsa", 2, nullptr, D_INVALID_PARAM, false},
      {"missing target", session_, "none", "vault", 1, &params, D_ERR_CANNOT_OPEN_OBJ, true},
      {"private kek", session_, "aes", "rsa", 1, &params, D_INVALID_PARAM, true},
      {"aws symmetric kek", session_, "rsa", "aes", 2, &aws_pad8, D_INVALID_PARAM, true},
  };
  for (const auto& c : cases) {
    Mark();
    BYTE* out = nullptr;
    DWORD out_len = 77;
    EXPECT_EQ(DByokExport(c.session, c.key, c.kek, c.type, c.data, &out, &out_len, 0), c.rv) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;  // handed out only on success
    if (!c.sends) {
      EXPECT_TRUE(Requests().empty()) << c.what;
    }
    EXPECT_EQ(Names(), before) << c.what;
  }
}

// The key-transfer export's own temporary AES key is removed at its end. A
// removal the HSM refuses leaves it on the HSM until the session ends: the
// document is whole, the call answers D_SUCCESS, and the report names the
// key and the refusal's code. A removal whose connection ends (the answer
// lost after the HSM removed it, or the request never arriving) took the key
// with its session: nothing is reported. Row: the removal's fault, what the
// report holds, whether the key is on the HSM afterwards.
TEST_F(ByokExportE2E, ExportExReportsTheTemporaryKeyARefusedRemovalLeft) {
  constexpr int kRemoveObj = 3;  // the request that removes an object
  constexpr int kRefused = 5004;
  struct Row {
    const char* name;
    nlohmann::json fault;
    int left_rv;
    bool left;
  } rows[] = {
      {"refused", {{"kind", "error"}, {"code", kRefused}, {"read_payload", true}}, kRefused, true},
      {"answer lost", {{"kind", "acted"}}, 0, false},
      {"dropped", {{"kind", "close"}}, 0, false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (session_ == nullptr) {
      ASSERT_EQ(Open(&session_), D_SUCCESS);
    }
    KeyHandle aes;
    ASSERT_EQ(Generate("aes", kAes256, EXPORTABLE_KEY, &aes), D_SUCCESS);
    const std::vector<std::string> before = Names();
    row.fault["for_code"] = kRemoveObj;
    ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", nlohmann::json::array({row.fault})}}).value("ok", false));
    VQ_EXPORT_BYOK_AZURE params{const_cast<char*>("kid-1"), kAes256, nullptr};
    OutBuffer out;
    BYOK_EXPORT_REPORT report;
    memset(&report, 0x7F, sizeof(report));  // filled by the call whatever happens
    ASSERT_EQ(DByokExportEx(session_, "aes", "vault", 1, &params, &out.data, &out.len, &report), D_SUCCESS);
    EXPECT_TRUE(VaultReads(out.text(), "kid-1", "key:" + KeyForms("aes").value("key_hex", "")));
    EXPECT_EQ(report.nLeftRv, row.left_rv);
    if (row.left) {
      // the one object the export made and could not remove
      std::vector<std::string> now = Names();
      std::vector<std::string> made;
      std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(made));
      ASSERT_EQ(made.size(), 1u);
      EXPECT_TRUE(StoredObject(made[0]).value("temporary", false));
      EXPECT_EQ(std::string(report.szLeftId), made[0]);
    } else {
      EXPECT_EQ(std::string(report.szLeftId, strnlen(report.szLeftId, sizeof(report.szLeftId))), "");
      // the session is gone, and with it anything temporary of it
      DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);
      session_ = nullptr;
      ASSERT_EQ(Control({{"cmd", "sessions"}, {"at_most", 0}, {"timeout_ms", 20000}}).value("open", -1), 0);
      EXPECT_EQ(Names(), before);
    }
    // the refused removal's key goes with its session
    if (session_ != nullptr) {
      DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);
      session_ = nullptr;
    }
    ASSERT_EQ(Control({{"cmd", "sessions"}, {"at_most", 0}, {"timeout_ms", 20000}}).value("open", -1), 0);
    EXPECT_EQ(Names(), before);
    Control({{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", "aes"}});
  }
}

TEST_F(ByokExportE2E, RsaWrappedFormOpensWithOaep) {
  KeyHandle aes;
  ASSERT_EQ(Generate("aes", kAes256, EXPORTABLE_KEY, &aes), D_SUCCESS);
  const std::string secret = KeyForms("aes").value("key_hex", "");
  for (DWORD padding : {8u, 3u}) {
    OutBuffer out;
    ASSERT_EQ(DByokExport(session_, "aes", "vault", 2, &padding, &out.data, &out.len, 0), D_SUCCESS);
    ASSERT_EQ(out.len, 256u);
    {
      std::ofstream f(cli_.Path("wrapped.bin"), std::ios::binary);
      f.write(reinterpret_cast<const char*>(out.data), out.len);
    }
    const std::string md = padding == 8 ? "sha256" : "sha1";
    ASSERT_TRUE(cli_.Run("pkeyutl -decrypt -inkey vault.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" +
                         md + " -pkeyopt rsa_mgf1_md:" + md + " -in wrapped.bin -out clear.bin"))
        << padding;
    EXPECT_EQ(Hex(cli_.Read("clear.bin")), secret) << padding;
  }
}

}  // namespace
