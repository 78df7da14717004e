// SPDX-License-Identifier: Apache-2.0
// PKCS#8 export and import end to end: envelopes made by the HSM are read by
// the openssl command line, envelopes made by openssl are imported; the
// request records as the simulator framed them; the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "key_sim_session.h"
#include "openssl_cli.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::Hex;
using vq_test::KeyHandle;

// Runs the public PKCS#8 calls against the HSM simulator and uses the openssl command line as an
// independent second party. Export tests write the envelope to a file, let openssl open it and
// compare the public key with the one the simulator holds; import tests go the other way. The
// simulator's request log is then read back to check lengths, field widths and padding. The last
// test covers arguments that must be refused before a request leaves the client.
constexpr int kPkcs8Rsa2048 = 6;
constexpr int kPkcs8EcP256 = 30;
constexpr int kEd25519 = 201;

// Owns one exported buffer and frees it also when a failed ASSERT leaves the test early. It must
// not be copied, since two copies would free the same buffer.
struct Envelope {
  BYTE* data = nullptr;
  DWORD len = 0;
  ~Envelope() { DFree(data); }
};

// The fixture hands itself to its base template, which lets the base reach static members such as
// kAddr at compile time.
class Pkcs8E2E : public vq_test::KeySimSession<Pkcs8E2E> {
 public:
  static constexpr const char* kAddr = "127.0.17.13";

 protected:
  // The stream closes at the end of this method, so the bytes are on disk before openssl is
  // started on the file. Binary mode keeps DER bytes from being changed as line ends.
  void Write(const std::string& name, const BYTE* data, DWORD len) {
    std::ofstream f(cli_.Path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), len);
  }
  // A missing form gives an empty string, which cannot equal the hex of a real public key, so the
  // comparison fails instead of throwing.
  std::string SpkiHex(const std::string& name) { return KeyForms(name).value("spki_hex", ""); }

  OpensslCli cli_;
};

TEST_F(Pkcs8E2E, ExportedEnvelopesOpenWithOpenssl) {
  for (int alg : {kPkcs8Rsa2048, kPkcs8EcP256, kEd25519}) {
    const std::string name = "k" + std::to_string(alg);
    ASSERT_EQ(Generate(name.c_str(), alg, EXPORTABLE_KEY, nullptr), D_SUCCESS);
    // Passwords of 8 and 16 characters are the two ends of the accepted range; empty and NULL both
    // mean no password. The cast gives the list one element type, which a bare nullptr would
    // prevent.
    for (const char* pwd : {"12345678", "0123456789abcdef", "", static_cast<const char*>(nullptr)}) {
      Envelope env;
      ASSERT_EQ(DPKCS8ExportKey(session_, const_cast<char*>(name.c_str()), const_cast<char*>(pwd), &env.data,
                                &env.len),
                D_SUCCESS)
          << alg;
      ASSERT_GT(env.len, 0u);
      Write("env.der", env.data, env.len);
      // With an empty or NULL password openssl gets no -passin, so the envelope has to open
      // without one.
      const std::string pass = pwd != nullptr && *pwd ? std::string(" -passin pass:") + pwd : "";
      // Read as PKCS#8, written again as an unencrypted PKCS#8, then its public key.
      ASSERT_TRUE(cli_.Run("pkcs8 -topk8 -inform DER -in env.der" + pass + " -nocrypt -out p8.pem"))
          << alg << " " << (pwd ? pwd : "NULL");
      // A readable envelope could still hold another key; comparing its public half with the
      // simulator's shows that it is the same one.
      ASSERT_TRUE(cli_.Run("pkey -inform DER -in env.der" + pass + " -pubout -outform DER -out pub.der")) << alg;
      EXPECT_EQ(Hex(cli_.Read("pub.der")), SpkiHex(name)) << alg;
    }
  }
  // The request: the id in its 33-byte field, then the password field.
  json req = LastRequest(VQ_REQ_P8_EXPORT);
  // 33 bytes of id field and 17 of password field make 50. The last export had a NULL password, so
  // the password field keeps its width even when no password is given.
  EXPECT_EQ(req["len"], 50);
}

TEST_F(Pkcs8E2E, EnvelopesMadeByOpensslAreImported) {
  // The EC envelope is encrypted and the RSA one plain, so the import is tried with and without a
  // password.
  ASSERT_TRUE(cli_.Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"));
  ASSERT_TRUE(cli_.Run("pkcs8 -topk8 -in ec.pem -v2 aes-256-cbc -passout pass:s3cret-pw -outform DER -out ec.p8"));
  ASSERT_TRUE(cli_.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"));
  ASSERT_TRUE(cli_.Run("pkcs8 -topk8 -in rsa.pem -nocrypt -outform DER -out rsa.p8"));
  ASSERT_TRUE(cli_.Run("pkey -in ec.pem -pubout -outform DER -out ec.pub"));
  ASSERT_TRUE(cli_.Run("pkey -in rsa.pem -pubout -outform DER -out rsa.pub"));
  auto ec = cli_.Read("ec.p8");
  auto rsa = cli_.Read("rsa.p8");
  // 33 characters is the first length that no longer fits the 33-byte field with its terminator,
  // so this id takes the 50-byte form.
  const std::string long_id = std::string(kUser) + "/" + std::string(33 - strlen(kUser) - 1, 'l');  // 33 characters
  ASSERT_EQ(long_id.size(), 33u);
  ASSERT_EQ(DPKCS8ImportKey(session_, const_cast<char*>(long_id.c_str()), const_cast<char*>("s3cret-pw"), kPkcs8EcP256,
                            EXPORTABLE_KEY, ec.data(), static_cast<DWORD>(ec.size())),
            D_SUCCESS);
  // The record as the simulator read it (the length word carries the long-form bit).
  json req = FamilyLog("keyxfer", 48).back();
  // 75 is 4 for the algorithm, 4 for the attributes, 50 for the id and 17 for the password. The
  // top bit is a mark and not part of the length.
  EXPECT_EQ(req["len_word"].get<DWORD>(), 0x80000000u | (75u + static_cast<DWORD>(ec.size())));
  EXPECT_EQ(req["alg"], kPkcs8EcP256);
  EXPECT_EQ(req["attrs"], EXPORTABLE_KEY);
  EXPECT_EQ(req["name"], long_id);
  EXPECT_EQ(req["id_field"], 50);
  EXPECT_EQ(req["secret"], true);
  EXPECT_EQ(req["envelope_len"], ec.size());
  // The simulator helpers look the key up by its name without the user and slash.
  const std::string short_name = long_id.substr(strlen(kUser) + 1);
  EXPECT_EQ(SpkiHex(short_name), Hex(cli_.Read("ec.pub")));
  EXPECT_EQ(StoredObject(short_name)["attrs"], EXPORTABLE_KEY);

  ASSERT_EQ(DPKCS8ImportKey(session_, const_cast<char*>("rsa"), nullptr, kPkcs8Rsa2048, 0, rsa.data(),
                            static_cast<DWORD>(rsa.size())),
            D_SUCCESS);
  req = FamilyLog("keyxfer", 48).back();
  // The short id form: 4 + 4 + 33 + 17 = 58, with the top bit clear.
  EXPECT_EQ(req["len_word"].get<DWORD>(), 58u + static_cast<DWORD>(rsa.size()));
  EXPECT_EQ(req["id_field"], 33);
  EXPECT_EQ(req["secret"], false);
  EXPECT_EQ(SpkiHex("rsa"), Hex(cli_.Read("rsa.pub")));

  // The HSM's refusals come back as its codes: a wrong password, an existing id.
  EXPECT_EQ(DPKCS8ImportKey(session_, const_cast<char*>("ec2"), const_cast<char*>("wrong-pw"), kPkcs8EcP256, 0, ec.data(),
                            static_cast<DWORD>(ec.size())),
            D_ERR_CANNOT_PARSE_DER_PRIV_KEY);
  // This relies on the import of "rsa" earlier in the test; the same data under the same id must
  // now be refused.
  EXPECT_EQ(DPKCS8ImportKey(session_, const_cast<char*>("rsa"), nullptr, kPkcs8Rsa2048, 0, rsa.data(),
                            static_cast<DWORD>(rsa.size())),
            D_ERR_OBJ_ALREADY_EXISTS);
}

TEST_F(Pkcs8E2E, RequestForms) {
  const std::string id32(32, 'a');
  // The lengths sit on the limits: 32 is the longest short id, 33 the shortest long one, and 49
  // the longest that is accepted.
  const std::string id33 = std::string(kUser) + "/" + std::string(33 - strlen(kUser) - 1, 'b');
  const std::string id49 = std::string(kUser) + "/" + std::string(49 - strlen(kUser) - 1, 'c');
  for (const auto& id : {id32, id33, id49}) {
    const std::string short_name = id.find('/') == std::string::npos ? id : id.substr(id.find('/') + 1);
    ASSERT_EQ(Generate(id.c_str(), kPkcs8EcP256, EXPORTABLE_KEY, nullptr), D_SUCCESS) << id;
    Envelope env;
    ASSERT_EQ(DPKCS8ExportKey(session_, const_cast<char*>(id.c_str()), const_cast<char*>("12345678"), &env.data,
                              &env.len),
              D_SUCCESS);
    json req = LastRequest(VQ_REQ_P8_EXPORT);
    const size_t field = id.size() <= 32 ? 33 : 50;
    // The record is 33 + 17 = 50 bytes for the 32-character id and 50 + 17 = 67 for the other two.
    EXPECT_EQ(req["len"], field + 17) << id;
    // Two hex digits stand for one byte. The 33-character id is followed by 50 - 33 = 17 zero
    // bytes, so 34 zeros; the 8-character password by 9 zero bytes, which fills its 17-byte field.
    std::string expect_hex = Hex(id.data(), id.size()) + std::string(2 * (field - id.size()), '0') +
                             Hex("12345678", 8) + std::string(2 * 9, '0');
    EXPECT_EQ(req["payload_hex"], expect_hex) << id;
  }
}

TEST_F(Pkcs8E2E, RefusalsSendNothing) {
  // The content does not matter, because each import given this buffer is refused before the
  // envelope would be sent.
  BYTE env[16] = {0x30};
  BYTE* out = nullptr;
  DWORD out_len = 0;
  const std::string fifty(50, 'x');
  // Each row has one bad argument. A NULL password is valid, so the id rows can fail on the id
  // alone, and export and import must give the same code.
  struct Case {
    const char* what;
    HSESSIONCTX session;
    const char* id;
    const char* pwd;
    int rv;
  } cases[] = {
      {"no session", nullptr, "k", nullptr, D_INVALID_CONTEXT},
      {"no id", session_, nullptr, nullptr, D_INVALID_KEY_ID},
      {"empty id", session_, "", nullptr, D_INVALID_KEY_ID},
      {"50-character id", session_, fifty.c_str(), nullptr, D_INVALID_KEY_ID},
      {"7-character password", session_, "k", "1234567", D_PWD_SIZE_ERROR},
      {"17-character password", session_, "k", "0123456789abcdefg", D_PWD_SIZE_ERROR},
  };
  // Set before the first refused call, so that the empty request list checked below speaks for
  // these calls.
  Mark();
  for (const auto& c : cases) {
    EXPECT_EQ(DPKCS8ExportKey(c.session, const_cast<char*>(c.id), const_cast<char*>(c.pwd), &out, &out_len), c.rv)
        << c.what;
    EXPECT_EQ(DPKCS8ImportKey(c.session, const_cast<char*>(c.id), const_cast<char*>(c.pwd), kPkcs8EcP256, 0, env,
                              sizeof(env)),
              c.rv)
        << c.what;
  }
  EXPECT_EQ(DPKCS8ExportKey(session_, const_cast<char*>("k"), nullptr, nullptr, &out_len), D_INVALID_PARAM);
  EXPECT_EQ(DPKCS8ExportKey(session_, const_cast<char*>("k"), nullptr, &out, nullptr), D_INVALID_PARAM);
  // The two imports test each half of the envelope check alone: no pointer with a length, then a
  // pointer with length 0.
  EXPECT_EQ(DPKCS8ImportKey(session_, const_cast<char*>("k"), nullptr, kPkcs8EcP256, 0, nullptr, 16), D_INVALID_PARAM);
  EXPECT_EQ(DPKCS8ImportKey(session_, const_cast<char*>("k"), nullptr, kPkcs8EcP256, 0, env, 0), D_INVALID_PARAM);
  EXPECT_EQ(out, nullptr);
  // This has to be checked before the AES key is generated, since from there on requests are meant
  // to reach the simulator.
  EXPECT_TRUE(Requests().empty());
  // The HSM's refusal of a key it will not put in an envelope: no buffer handed out.
  ASSERT_EQ(Generate("aes", 9, EXPORTABLE_KEY, nullptr), D_SUCCESS);
  EXPECT_EQ(DPKCS8ExportKey(session_, const_cast<char*>("aes"), nullptr, &out, &out_len), D_ERR_INVALID_OPERATION);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
