// SPDX-License-Identifier: Apache-2.0
// Whether an object still holds what was put there, read back through the
// library's exported functions against the simulated HSM. The expected
// values come from the simulator (the public key it made, the bytes it was
// given), never from the code under test.
#include "helpers/vq_client_helper_holds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim_session_test.h"
#include "velkor.h"

namespace {

using json = nlohmann::json;
using vq_test::IsCode;

constexpr int kObjectExport = 20;
constexpr int kPublicKeyExport = 9;
constexpr int kObjBlocked = 5124;

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class HoldsSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    Control({{"cmd", "keys"}, {"op", "clear"}});
  }
  // A key made by the simulator; its DER SubjectPublicKeyInfo.
  static std::vector<uint8_t> Generate(const std::string& name, int alg, DWORD attrs = 0) {
    const json answer = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", "sim_user"}, {"name", name},
                                 {"alg", alg}, {"attrs", attrs}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return FromHex(answer.value("public_key_der", ""));
  }
  static void Put(const std::string& name, int alg, const std::vector<uint8_t>& data, DWORD attrs = 0) {
    const json answer = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", name},
                                 {"alg", alg}, {"attrs", attrs}, {"data_hex", ToHex(data)}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  // The PKCS#1 form of a stored RSA key's public half, as the simulator writes it.
  static std::vector<uint8_t> Pkcs1Of(const std::string& name) {
    return FromHex(Control({{"cmd", "crypto"}, {"op", "pubkey"}, {"owner", "sim_user"}, {"name", name}})
                       .value("pkcs1_hex", ""));
  }
};

TEST_F(HoldsSim, APublicHalfIsComparedWhateverFormTheHsmGivesItIn) {
  const std::vector<uint8_t> rsa = Generate("rsa", ALG_RSA_2048);
  const std::vector<uint8_t> ec = Generate("ec", ALG_ECC_SECP256R1);
  const std::vector<uint8_t> other = Generate("other", ALG_ECC_SECP256R1);
  Put("rsa_pub_pkcs1", ALG_OBJ_PUBKEY_RSA, Pkcs1Of("rsa"), EXPORTABLE_KEY);
  Put("ec_pub", ALG_OBJ_PUBKEY_ECC, ec, EXPORTABLE_KEY);
  constexpr KeyObjectKind kPri = KeyObjectKind::kPrivateKey;
  constexpr KeyObjectKind kPub = KeyObjectKind::kPublicKey;
  struct Row {
    const char* name;
    KeyObjectKind kind;
    std::vector<uint8_t> expected;
    bool same;
  };
  const Row rows[] = {
      {"rsa", kPri, rsa, true},                  // request 9 answers PKCS#1
      {"ec", kPri, ec, true},                    // request 9 answers the SubjectPublicKeyInfo
      {"ec", kPri, other, false},                // another key of the same curve
      {"rsa", kPri, ec, false},                  // another kind of key
      {"rsa_pub_pkcs1", kPub, rsa, true},        // a public-key object holding PKCS#1
      {"ec_pub", kPub, ec, true},
      {"ec_pub", kPub, other, false},
      {"ec", kPri, {}, false},                   // nothing known to compare with
      // The same key pair in an object of the other kind: a private key
      // where a public key was made is someone's key, and a public key
      // where a private key was made is not that key.
      {"ec", kPub, ec, false},
      {"rsa", kPub, rsa, false},
      {"ec_pub", kPri, ec, false},
      {"rsa_pub_pkcs1", kPri, rsa, false},
  };
  for (const Row& row : rows) {
    bool same = !row.same;
    EXPECT_THAT(HoldsPublicKey(session_, row.name, row.kind, row.expected, &same), IsCode(D_SUCCESS))
        << row.name << " " << static_cast<int>(row.kind);
    EXPECT_EQ(same, row.same) << row.name << " " << static_cast<int>(row.kind);
  }
}

TEST_F(HoldsSim, BytesAreReadOnlyFromDataObjects) {
  const std::vector<uint8_t> cert = {0x30, 0x03, 0x02, 0x01, 0x07};
  const std::vector<uint8_t> file = {'h', 'e', 'l', 'l', 'o'};
  Put("cert", ALG_OBJ_X509, cert);
  Put("file", ALG_OBJ_BLOB, file);
  Generate("aes", ALG_AES_256, EXPORTABLE_KEY);
  struct Row {
    const char* name;
    std::vector<uint8_t> expected;
    bool same;
    bool read;
  };
  const Row rows[] = {
      {"cert", cert, true, true},
      {"cert", file, false, true},
      {"file", file, true, true},
      {"file", {'h', 'e', 'l', 'l'}, false, true},
      {"aes", file, false, false},   // a key: its bytes are never fetched
  };
  for (const Row& row : rows) {
    const size_t before = Seen(kObjectExport);
    bool same = !row.same;
    EXPECT_THAT(HoldsObjectBytes(session_, row.name, row.expected, &same), IsCode(D_SUCCESS)) << row.name;
    EXPECT_EQ(same, row.same) << row.name;
    EXPECT_EQ(Seen(kObjectExport) - before, row.read ? 1u : 0u) << row.name;
  }
  // A key asked for as a public key is no key pair either.
  bool same = true;
  EXPECT_THAT(HoldsPublicKey(session_, "aes", KeyObjectKind::kPublicKey, file, &same), IsCode(D_SUCCESS));
  EXPECT_FALSE(same);
}

TEST_F(HoldsSim, NothingUnderTheNameAndARefusedReadAreSaid) {
  const std::vector<uint8_t> ec = Generate("ec", ALG_ECC_SECP256R1);
  Put("file", ALG_OBJ_BLOB, {1, 2, 3});
  bool same = true;
  EXPECT_THAT(HoldsPublicKey(session_, "missing", KeyObjectKind::kPrivateKey, ec, &same), IsCode(D_ERR_CANNOT_OPEN_OBJ));
  EXPECT_FALSE(same);
  same = true;
  EXPECT_THAT(HoldsObjectBytes(session_, "missing", {1, 2, 3}, &same), IsCode(D_ERR_CANNOT_OPEN_OBJ));
  EXPECT_FALSE(same);

  Script({{"kind", "error"}, {"code", kObjBlocked}, {"for_code", kPublicKeyExport}, {"read_payload", true}});
  same = true;
  EXPECT_THAT(HoldsPublicKey(session_, "ec", KeyObjectKind::kPrivateKey, ec, &same), IsCode(kObjBlocked));
  EXPECT_FALSE(same);
  Script({{"kind", "error"}, {"code", kObjBlocked}, {"for_code", kObjectExport}});
  same = true;
  EXPECT_THAT(HoldsObjectBytes(session_, "file", {1, 2, 3}, &same), IsCode(kObjBlocked));
  EXPECT_FALSE(same);
}

}  // namespace
