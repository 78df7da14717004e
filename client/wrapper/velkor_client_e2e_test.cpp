// SPDX-License-Identifier: Apache-2.0
// VelkorClient against the simulated HSM on port 4433 at a loopback address
// of the suite's own: connecting by text, refusals that open no connection,
// the session cache behind the destructor, attached sessions, the one-time
// library start, and the output-vector, by-id and user-creation rules.
#include "wrapper/velkor_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hsm_sim_fixture.h"
#include "openssl_cli.h"
#include "result_code.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using json = nlohmann::json;
using vq_test::IsCode;

constexpr const char* kUser = "vc_user";
constexpr const char* kPwd = "Vc-Pass-0001";
constexpr int kVelkorClientHsmError = 5004;
constexpr BYTE kBchainSigDer = 1;
constexpr BYTE kBchainSha256 = 3;

void WriteFile(const std::string& path, const std::vector<BYTE>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}
std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The HSM's public key of `id` as pub.pem in the folder.
bool PublicKeyFile(VelkorClient& c, const char* id, OpensslCli& cli) {
  std::vector<BYTE> pub;
  if (c.ExportPublicKey(id, pub) != D_SUCCESS || pub.empty()) return false;
  if (pub[0] == '-') {
    WriteFile(cli.Path("pub.pem"), pub);
    return true;
  }
  WriteFile(cli.Path("pub.der"), pub);
  return cli.Run("pkey -pubin -inform DER -in pub.der -out pub.pem");
}

class VelkorClientSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    { VelkorClient starts_the_library; }
    sim_ = std::make_unique<vq_test::HsmSim>(
        vq_test::HsmSimOptions{.port = 4433, .extra_args = {"--log-level", "WARNING"}});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    const json added = Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", kPwd}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
  }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override { sim_->Clear(); }
  void TearDown() override {
    // Cached sessions would carry one test's connection count into the next.
    VelkorClient drop;
    for (int i = 0; i < 4; ++i) {
      if (drop.Connect(Addr(), kUser, kPwd, false, false, true) != D_SUCCESS) break;
      drop.Disconnect(true);
    }
    Control({{"cmd", "keys"}, {"op", "clear"}});
  }

  static const char* Addr() { return sim_->addr().c_str(); }
  static json Control(const json& command) { return json::parse(sim_->Control(command.dump())); }
  static size_t CreateRequests() {
    size_t n = 0;
    const json records = json::parse(sim_->Records());
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"]) n += q["code"] == VQ_REQ_CREATE_USR;
    return n;
  }
  static int Connections() { return json::parse(sim_->Records())["connections"]; }
  static void Script(const json& action) { ASSERT_TRUE(sim_->Script(action.dump())) << action.dump(); }

  // A client connected as the suite's user, bypassing the cache so that
  // every object has a connection of its own.
  static std::unique_ptr<VelkorClient> Connected() {
    auto c = std::make_unique<VelkorClient>(Addr(), kUser, kPwd, false, true, true);
    EXPECT_THAT(c->Connect(), IsCode(D_SUCCESS));
    return c;
  }

  inline static std::unique_ptr<vq_test::HsmSim> sim_;
};

// -- connection life cycle ------------------------------------------------------------

TEST_F(VelkorClientSim, ConnectsByTextAsUserAndAnonymously) {
  {
    VelkorClient c(Addr(), kUser, kPwd, false, true, true);
    ASSERT_THAT(c.Connect(), IsCode(D_SUCCESS));
    ASSERT_NE(c.GetSessionHandle(), nullptr);
    std::vector<std::string> objects;
    EXPECT_THAT(c.ListObjects(objects), IsCode(D_SUCCESS));
  }
  {
    VelkorClient c;
    ASSERT_THAT(c.ConnectAnonymous(Addr(), false, true, false), IsCode(D_SUCCESS));
    EXPECT_NE(c.GetSessionHandle(), nullptr);
  }
  {  // the raw form with a whole 180-byte record and its own flags
    AUTH_PWD_EX rec{};
    std::strcpy(rec.szAddr, Addr());
    rec.nPort = 4433;
    std::strcpy(rec.szUserId, kUser);
    std::strcpy(rec.szPassword, kPwd);
    VelkorClient c(AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN | CACHE_BYPASS);
    ASSERT_THAT(c.Connect(), IsCode(D_SUCCESS));
  }
  EXPECT_EQ(Connections(), 3);
}

TEST_F(VelkorClientSim, WrongPasswordIsTheLibrarysCode) {
  VelkorClient c(Addr(), kUser, "wrong", false, true, true);
  EXPECT_NE(c.Connect(), D_SUCCESS);
  EXPECT_EQ(c.GetSessionHandle(), nullptr);
}

TEST_F(VelkorClientSim, RefusalsOpenNoConnection) {
  const std::string long_addr(129, '1');
  const std::string long_text(17, 'x');
  EXPECT_EQ(VelkorClient().Connect(long_addr.c_str(), kUser, kPwd, false, true, true), D_INVALID_PARAM);
  EXPECT_EQ(VelkorClient().Connect(Addr(), long_text.c_str(), kPwd, false, true, true), D_INVALID_PARAM);
  EXPECT_EQ(VelkorClient().Connect(Addr(), kUser, long_text.c_str(), false, true, true), D_INVALID_PARAM);
  AUTH_PWD_EX rec{};
  std::strcpy(rec.szAddr, Addr());
  rec.nPort = 4433;
  EXPECT_EQ(VelkorClient(AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&rec), 179, 0).Connect(), D_INVALID_PARAM);
  EXPECT_EQ(VelkorClient(AUTH_TYPE_HTTP, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0).Connect(), D_INVALID_PARAM);
  EXPECT_EQ(VelkorClient().Connect(), D_INVALID_PARAM);
  EXPECT_EQ(Connections(), 0);
}

TEST_F(VelkorClientSim, DestructorHandsTheSessionToTheCache) {
  { VelkorClient c(Addr(), kUser, kPwd, false, false, true); ASSERT_THAT(c.Connect(), IsCode(D_SUCCESS)); }
  ASSERT_EQ(Connections(), 1);
  {
    VelkorClient c(Addr(), kUser, kPwd, false, false, true);
    ASSERT_THAT(c.Connect(), IsCode(D_SUCCESS));
    EXPECT_EQ(Connections(), 1) << "the cached session was reused";
    BYTE r[8];
    EXPECT_THAT(c.GenRandomData(r, sizeof(r)), IsCode(D_SUCCESS));
    EXPECT_THAT(c.Disconnect(true), IsCode(D_SUCCESS));
    EXPECT_EQ(c.GetSessionHandle(), nullptr);
  }
  ASSERT_TRUE(sim_->Wait("close_seen", 1)) << "closed with flags 8: the HSM is told";
  {
    VelkorClient c(Addr(), kUser, kPwd, false, false, true);
    ASSERT_THAT(c.Connect(), IsCode(D_SUCCESS));
    EXPECT_EQ(Connections(), 2) << "the removed session is not reused";
  }
}

TEST_F(VelkorClientSim, AttachedSessionOutlivesTheObject) {
  AUTH_PWD_EX rec{};
  std::strcpy(rec.szAddr, Addr());
  rec.nPort = 4433;
  std::strcpy(rec.szUserId, kUser);
  std::strcpy(rec.szPassword, kPwd);
  HSESSIONCTX owned = nullptr;
  ASSERT_THAT(DOpenSession(&owned, AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&rec), sizeof(rec),
                           ENCRYPTED_CONN | CACHE_BYPASS),
              IsCode(D_SUCCESS));
  {
    VelkorClient c;
    c.Attach(owned, true);
    BYTE r[8];
    EXPECT_THAT(c.GenRandomData(r, sizeof(r)), IsCode(D_SUCCESS));
    EXPECT_EQ(c.Disconnect(true), D_SUCCESS);
    c.Attach(owned, true);
  }
  BYTE r[8];
  EXPECT_THAT(DGetRandom(owned, r, sizeof(r)), IsCode(D_SUCCESS));
  EXPECT_THAT(DCloseSession(&owned, CLOSE_REMOVE_FROM_CACHE), IsCode(D_SUCCESS));
}

TEST_F(VelkorClientSim, MethodsOfADetachedObjectGetTheLibrarysRefusal) {
  auto c = Connected();
  HSESSIONCTX kept = c->GetSessionHandle();
  c->Detach();
  BYTE r[8];
  EXPECT_NE(c->GenRandomData(r, sizeof(r)), D_SUCCESS);
  c.reset();
  // Detaching closes nothing: the session is still the caller's to close.
  EXPECT_THAT(DGetRandom(kept, r, sizeof(r)), IsCode(D_SUCCESS));
  EXPECT_THAT(DCloseSession(&kept, CLOSE_REMOVE_FROM_CACHE), IsCode(D_SUCCESS));
}

TEST_F(VelkorClientSim, OperationModeOfTheSession) {
  for (const auto& [mode, id] : {std::pair<const char*, DWORD>{"RM2", 2}, {"NRM", 0}}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Control({{"cmd", "auth"}, {"op", "set"}, {"mode", mode}}).value("ok", false));
    auto c = Connected();
    DWORD op_mode = 0xFF;
    EXPECT_THAT(c->GetHsmOpMode(op_mode), IsCode(D_SUCCESS));
    EXPECT_EQ(op_mode, id);
  }
}

// -- output vectors, by-id overloads --------------------------------------------------

TEST_F(VelkorClientSim, OutputVectorRules) {
  auto c = Connected();
  ASSERT_THAT(c->GenerateKey("aes", ALG_AES_256, true, false), IsCode(D_SUCCESS));
  HKEYCTX aes = nullptr;
  ASSERT_THAT(c->GetKeyHandle("aes", &aes), IsCode(D_SUCCESS));

  // Size query going on after D_MORE_DATA, from the vector's current size.
  for (size_t preset : {0, 5, 300}) {
    std::vector<BYTE> key(preset, 0xAA);
    EXPECT_THAT(c->ExportPlaintextKey(aes, key), IsCode(D_SUCCESS)) << preset;
    EXPECT_EQ(key.size(), 32u) << preset;
  }
  std::vector<BYTE> by_id;
  EXPECT_THAT(c->ExportKey("aes", nullptr, PLAINTEXTKEY_BLOB, by_id), IsCode(D_SUCCESS));
  EXPECT_EQ(by_id.size(), 32u);

  // A failing second call clears the vector.
  Script({{"kind", "error"}, {"code", kVelkorClientHsmError}, {"for_code", VQ_REQ_EXPORT_OBJ}});
  std::vector<BYTE> cleared(7, 1);
  EXPECT_THAT(c->ExportPlaintextKey(aes, cleared), IsCode(kVelkorClientHsmError));
  EXPECT_TRUE(cleared.empty());

  // Size query stopping on anything but 0: the vector stays as it was.
  std::vector<BYTE> untouched(3, 0x55);
  EXPECT_NE(c->GetHash(nullptr, untouched), D_SUCCESS);
  EXPECT_EQ(untouched, std::vector<BYTE>(3, 0x55));
  HHASHCTX hash = nullptr;
  ASSERT_THAT(c->CreateHash(ALG_SHA2_256, &hash), IsCode(D_SUCCESS));
  ASSERT_THAT(c->HashData(hash, std::vector<BYTE>{'a', 'b', 'c'}), IsCode(D_SUCCESS));
  std::vector<BYTE> digest;
  EXPECT_THAT(c->GetHash(hash, digest), IsCode(D_SUCCESS));
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest[0], 0xBA);  // SHA-256("abc")
  EXPECT_THAT(c->DestroyHash(&hash), IsCode(D_SUCCESS));
  EXPECT_EQ(hash, nullptr);

  // Random bytes by value; empty on failure.
  int ret = -1;
  EXPECT_EQ(c->GenRandomData(16, ret).size(), 16u);
  EXPECT_EQ(ret, D_SUCCESS);
  c->DestroyKeyHandle(aes);
}

TEST_F(VelkorClientSim, SignHashQueriesTheSizeAndSignDataSigns) {
  auto c = Connected();
  HKEYCTX rsa = nullptr;
  ASSERT_THAT(c->GenerateKey("rsa", ALG_RSA_2048, true, false, &rsa), IsCode(D_SUCCESS));
  HHASHCTX hash = nullptr;
  ASSERT_THAT(c->CreateHash(ALG_SHA2_256, &hash), IsCode(D_SUCCESS));
  ASSERT_THAT(c->HashData(hash, std::vector<BYTE>{'m'}), IsCode(D_SUCCESS));
  std::vector<BYTE> sig;
  EXPECT_THAT(c->SignHash(rsa, hash, 0, sig), IsCode(D_SUCCESS));
  EXPECT_EQ(sig.size(), 256u);
  c->DestroyHash(&hash);

  std::vector<BYTE> sig2;
  EXPECT_THAT(c->SignData(rsa, ALG_SHA2_256, {'m'}, sig2, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(sig2, sig) << "PKCS#1 v1.5 signatures are deterministic";

  HKEYCTX pub = nullptr;
  ASSERT_THAT(c->GetPublicKey(rsa, &pub), IsCode(D_SUCCESS));
  DWORD alg = 0;
  EXPECT_THAT(c->GetObjType(pub, alg), IsCode(D_SUCCESS));
  EXPECT_EQ(alg, static_cast<DWORD>(ALG_RSA_2048) | 0x80000000u);
  ASSERT_THAT(c->CreateHash(ALG_SHA2_256, &hash), IsCode(D_SUCCESS));
  ASSERT_THAT(c->HashData(hash, std::vector<BYTE>{'m'}), IsCode(D_SUCCESS));
  EXPECT_THAT(c->VerifySignature(hash, sig, pub, 0), IsCode(D_SUCCESS));
  c->DestroyHash(&hash);
  c->DestroyKeyHandle(pub);
  c->DestroyKeyHandle(rsa);
}

TEST_F(VelkorClientSim, ByIdOverloadsReturnTheOpenFailureAndCloseOnEveryPath) {
  auto c = Connected();
  EXPECT_NE(c->HasKey("missing"), D_SUCCESS);
  DWORD value = 0;
  EXPECT_NE(c->GetObjType("missing", value), D_SUCCESS);
  std::vector<BYTE> data;
  EXPECT_NE(c->ExportKey("missing", nullptr, PLAINTEXTKEY_BLOB, data), D_SUCCESS);

  ASSERT_THAT(c->GenerateKey("k", ALG_AES_128, true, false), IsCode(D_SUCCESS));
  ASSERT_THAT(c->GenerateKey("kek", ALG_AES_256, false, false), IsCode(D_SUCCESS));
  EXPECT_THAT(c->HasKey("k"), IsCode(D_SUCCESS));
  EXPECT_THAT(c->GetObjType("k", value), IsCode(D_SUCCESS));
  EXPECT_EQ(value, static_cast<DWORD>(ALG_AES_128));
  // The KEK open fails after the key opened: both paths close (the leak
  // checker of the sanitizer build holds it).
  EXPECT_NE(c->ExportKey("k", "missing_kek", PLAINTEXTKEY_BLOB, data), D_SUCCESS);
  // An HSM error after the open.
  Script({{"kind", "error"}, {"code", kVelkorClientHsmError}, {"for_code", VQ_REQ_EXPORT_OBJ}});
  EXPECT_THAT(c->ExportPlaintextKey("k", data), IsCode(kVelkorClientHsmError));
  Script({{"kind", "error"}, {"code", kVelkorClientHsmError}, {"for_code", VQ_REQ_EXPORT_OBJ}});
  EXPECT_THAT(c->ExportKey("k", "kek", PLAINTEXTKEY_BLOB, data), IsCode(kVelkorClientHsmError));
}

// -- users ------------------------------------------------------------------------------------

TEST_F(VelkorClientSim, CreateUserWithAndWithoutForce) {
  auto c = Connected();
  ASSERT_THAT(c->CreateUser("vc_new", "Pwd-0001", 0), IsCode(D_SUCCESS));
  const size_t before = CreateRequests();
  EXPECT_THAT(c->CreateUser("vc_new", "Pwd-0001", 0, false), IsCode(D_ERR_USR_ALREADY_EXISTS));
  EXPECT_EQ(CreateRequests() - before, 2u) << "a failed first try is tried once more";
  EXPECT_THAT(c->CreateUser("vc_new", "Pwd-0002", 0, true), IsCode(D_SUCCESS));
  {  // the user was made again with the new password
    VelkorClient as_new(Addr(), "vc_new", "Pwd-0002", false, true, true);
    EXPECT_THAT(as_new.Connect(), IsCode(D_SUCCESS));
  }
  std::vector<std::string> users;
  EXPECT_THAT(c->ListUsers(users), IsCode(D_SUCCESS));
  EXPECT_NE(std::find(users.begin(), users.end(), "vc_new"), users.end());
  EXPECT_THAT(c->RemoveUser("vc_new"), IsCode(D_SUCCESS));
}

// -- object metadata ----------------------------------------------------------------------------

TEST_F(VelkorClientSim, ObjMetadataRoundTrip) {
  auto c = Connected();
  ASSERT_THAT(c->GenerateKey("meta_obj", ALG_AES_128, true, false), IsCode(D_SUCCESS));
  constexpr DWORD kLabel = 27;  // the label option
  {
    ObjMetadata empty;  // never initialised: released once, as null
    EXPECT_EQ(*empty.GetCtx(), nullptr);
  }
  ObjMetadata update;
  ASSERT_THAT(update.Init(), IsCode(D_SUCCESS));
  ASSERT_THAT(update.Set(kLabel, "a label", 7), IsCode(D_SUCCESS));
  ASSERT_THAT(c->UpdateObjMetadata("meta_obj", &update, 0), IsCode(D_SUCCESS));
  ObjMetadata read;
  ASSERT_THAT(c->ManageObjMetadata(MNG_OBJ_META_READ, "meta_obj", nullptr, &read, 0), IsCode(D_SUCCESS));
  char label[64] = {};
  DWORD len = sizeof(label);
  ASSERT_THAT(read.Get(kLabel, label, &len), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(label, len), "a label");
  std::string doc;
  EXPECT_THAT(c->GetObjMetadataJson("meta_obj", 2, doc), IsCode(D_SUCCESS));
  EXPECT_NE(doc.find("a label"), std::string::npos);
}

// -- blockchain --------------------------------------------------------------------------------

TEST_F(VelkorClientSim, BlockchainFixedBuffers) {
  auto c = Connected();
  HSESSIONCTX s = c->GetSessionHandle();
  ASSERT_THAT(DBchainCreateXPrv(s, VQ_BCHAIN_KEY_BIP32_XPRV, 0, "bk", reinterpret_cast<const BYTE*>("\x01"), 1, 0),
              IsCode(D_SUCCESS));
  std::vector<BYTE> hash;
  ASSERT_THAT(c->BchainHashData(kBchainSha256, {'x'}, hash), IsCode(D_SUCCESS));
  EXPECT_EQ(hash.size(), 32u);
  std::vector<BYTE> sig;
  EXPECT_THAT(c->BchainSignHash("bk", kBchainSigDer, kBchainSha256, hash, sig),
              IsCode(D_SUCCESS));
  EXPECT_GT(sig.size(), 0u);
  EXPECT_LT(sig.size(), 128u) << "cut to the signature's length";
  std::vector<BYTE> sig2;
  EXPECT_THAT(c->BchainSignData("bk", kBchainSigDer, kBchainSha256, {'x'}, sig2),
              IsCode(D_SUCCESS));
  EXPECT_GT(sig2.size(), 0u);
  std::vector<BYTE> address;
  EXPECT_THAT(c->BchainGetAddress("bk", 1, 0, "", address), IsCode(D_SUCCESS));
  EXPECT_GT(address.size(), 20u);
  EXPECT_LT(address.size(), 128u) << "cut to the address's length";
  std::vector<BYTE> refused(5, 1);
  EXPECT_NE(c->BchainSignHash("no_key", kBchainSigDer, kBchainSha256, hash, refused),
            D_SUCCESS);
  EXPECT_TRUE(refused.empty());
}

TEST_F(VelkorClientSim, GenDhKeyFixedBuffer) {
  auto c = Connected();
  ASSERT_TRUE(Control({{"cmd", "agree"}, {"op", "gen_dh"}, {"owner", kUser}, {"name", "dh"},
                       {"alg", ALG_DH_RFC7919_2048}})
                  .value("ok", false));
  OpensslCli cli;
  ASSERT_TRUE(cli.Run("genpkey -algorithm DH -pkeyopt group:ffdhe2048 -out peer.pem"));
  ASSERT_TRUE(cli.Run("pkey -in peer.pem -pubout -outform DER -out peer.der"));
  std::vector<BYTE> peer = ReadFile(cli.Path("peer.der"));
  std::vector<BYTE> out;
  EXPECT_THAT(c->GenDhKey(DH_GEN_KEY_RAW_SECRET, "dh", peer.data(), static_cast<DWORD>(peer.size()), out),
              IsCode(D_SUCCESS));
  EXPECT_EQ(out.size(), 256u) << "cut from the fixed room to the secret's length";
  Script({{"kind", "error"}, {"code", kVelkorClientHsmError}, {"for_code", VQ_REQ_DH_GEN_KEY}});
  EXPECT_THAT(c->GenDhKey(DH_GEN_KEY_RAW_SECRET, "dh", peer.data(), static_cast<DWORD>(peer.size()), out),
              IsCode(kVelkorClientHsmError));
  EXPECT_TRUE(out.empty());
}

TEST_F(VelkorClientSim, ByIdParameterReadFailureStillCloses) {
  auto c = Connected();
  ASSERT_THAT(c->GenerateKey("p", ALG_AES_128, false, false), IsCode(D_SUCCESS));
  DWORD value = 0;
  // An option no key has: the read fails after the open (the sanitizer
  // build's leak checker sees the handle closed).
  EXPECT_NE(c->GetObjDwordParam("p", 0xFFFF, value), D_SUCCESS);
  VQ_OBJ_STATS stats{};
  EXPECT_NE(c->GetObjStats("missing", stats), D_SUCCESS);
}

// -- checked by the openssl command line ---------------------------------------------------


TEST_F(VelkorClientSim, SignHashByNameVerifiesWithOpenssl) {
  auto c = Connected();
  ASSERT_THAT(c->GenerateKey("rsa_sig", ALG_RSA_2048, false, false), IsCode(D_SUCCESS));
  OpensslCli cli;
  ASSERT_TRUE(PublicKeyFile(*c, "rsa_sig", cli));
  std::vector<BYTE> digest(32);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<BYTE>(i * 7 + 1);
  WriteFile(cli.Path("digest.bin"), digest);
  struct Row {
    DWORD padding;
    const char* options;
  };
  const Row rows[] = {{D_PKCS1_PADDING, "-pkeyopt digest:sha256"},
                      {D_PSS_PADDING, "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss "
                                      "-pkeyopt rsa_pss_saltlen:auto"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.padding);
    BYTE sig[512];
    DWORD len = sizeof(sig);
    ASSERT_THAT(c->SignHash("rsa_sig", r.padding, digest.data(), 32, ALG_SHA2_256, sig, &len), IsCode(D_SUCCESS));
    ASSERT_EQ(len, 256u);
    WriteFile(cli.Path("sig.bin"), std::vector<BYTE>(sig, sig + len));
    EXPECT_TRUE(cli.Run(std::string("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin ") +
                        r.options));
  }
}

TEST_F(VelkorClientSim, EncryptRsaIsThePrivateKeyOperation) {
  auto c = Connected();
  ASSERT_THAT(c->GenerateKey("rsa_enc", ALG_RSA_2048, false, false), IsCode(D_SUCCESS));
  OpensslCli cli;
  ASSERT_TRUE(PublicKeyFile(*c, "rsa_enc", cli));
  // Padding set: flags 4, the library pads; the public key recovers the data.
  std::vector<BYTE> data(256, 0);
  std::memcpy(data.data(), "three", 5);
  DWORD len = 5;
  ASSERT_THAT(c->EncryptRSA("rsa_enc", D_PKCS1_PADDING, data.data(), &len, 256), IsCode(D_SUCCESS));
  ASSERT_EQ(len, 256u);
  WriteFile(cli.Path("c4.bin"), data);
  ASSERT_TRUE(cli.Run("pkeyutl -verifyrecover -pubin -inkey pub.pem -in c4.bin -out p4.bin"));
  EXPECT_EQ(ReadFile(cli.Path("p4.bin")), (std::vector<BYTE>{'t', 'h', 'r', 'e', 'e'}));
  // No padding: flags 7, a raw block of the key's size.
  std::vector<BYTE> block(256, 0x11);
  block[0] = 0x00;
  std::vector<BYTE> raw = block;
  len = 256;
  ASSERT_THAT(c->EncryptRSA("rsa_enc", D_NO_PADDING, raw.data(), &len, 256), IsCode(D_SUCCESS));
  ASSERT_EQ(len, 256u);
  WriteFile(cli.Path("c7.bin"), raw);
  ASSERT_TRUE(cli.Run("pkeyutl -verifyrecover -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:none -in c7.bin "
                      "-out p7.bin"));
  EXPECT_EQ(ReadFile(cli.Path("p7.bin")), block);
}

TEST_F(VelkorClientSim, BchainSignDataVerifiesWithOpenssl) {
  auto c = Connected();
  ASSERT_THAT(c->BchainCreateXPrvBip32("bk_sig", 0x80, false, false), IsCode(D_SUCCESS));
  std::vector<BYTE> point;
  ASSERT_THAT(c->BchainGetPubKey("bk_sig", 2, point), IsCode(D_SUCCESS));
  ASSERT_EQ(point.size(), 33u) << "a compressed secp256k1 point";
  // SubjectPublicKeyInfo of a compressed secp256k1 point.
  std::vector<BYTE> spki = {0x30, 0x36, 0x30, 0x10, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                            0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a, 0x03, 0x22, 0x00};
  spki.insert(spki.end(), point.begin(), point.end());
  const std::vector<BYTE> data = {'p', 'a', 'y', ' ', '1'};
  std::vector<BYTE> sig;
  ASSERT_THAT(c->BchainSignData("bk_sig", kBchainSigDer, kBchainSha256, data, sig), IsCode(D_SUCCESS));
  OpensslCli cli;
  WriteFile(cli.Path("pub.der"), spki);
  WriteFile(cli.Path("data.bin"), data);
  WriteFile(cli.Path("sig.der"), sig);
  ASSERT_TRUE(cli.Run("dgst -sha256 -binary -out hash.bin data.bin"));
  EXPECT_TRUE(cli.Run("pkeyutl -verify -pubin -keyform DER -inkey pub.der -in hash.bin -sigfile sig.der"));
}

// -- one-time start ---------------------------------------------------------------------------

// Runs in a process of its own, so these are its first objects; ends it with
// 0 when the library was started once, else with a line saying what was seen.
// The library's own log says each start: a second one is logged as a count
// bumped, whatever a session open after the stop answers.
void TwoFirstObjectsThenOneStop(const std::string& log_dir) {
  ::setenv("HSM_LOG_PATH", (log_dir + "/start.log").c_str(), 1);
  ::setenv("HSM_LOG_LEVEL", "4", 1);
  ::setenv("HSM_LOG_FLUSH", "1", 1);
  std::thread a([] { VelkorClient c; });
  std::thread b([] { VelkorClient c; });
  a.join();
  b.join();
  // One start means one stop ends the library, after which it refuses work.
  const int stopped = DFinalize();
  if (stopped != D_SUCCESS) {
    std::fprintf(stderr, "the first stop answered %d\n", stopped);
    std::_Exit(1);
  }
  HSESSIONCTX s = nullptr;
  AUTH_PWD_EX rec{};
  const int opened = DOpenSession(&s, AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0);
  if (opened == D_SUCCESS || s != nullptr) {
    std::fprintf(stderr, "a session opened after the stop (%d)\n", opened);
    std::_Exit(2);
  }
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (log.find("DInitialize") == std::string::npos) {
    std::fprintf(stderr, "the library logged no start:\n%s\n", log.c_str());
    std::_Exit(3);
  }
  if (log.find("reference count bumped") != std::string::npos) {
    std::fprintf(stderr, "the library was started twice:\n%s\n", log.c_str());
    std::_Exit(4);
  }
  std::_Exit(0);
}

TEST(VelkorClientStart, TwoFirstObjectsStartTheLibraryOnce) {
  // The objects of the tests before have started the library of this
  // process; a new one (the binary run again for this test) has none.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char tmpl[] = "/tmp/vq_client_start_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string log_dir = tmpl;
  EXPECT_EXIT(TwoFirstObjectsThenOneStop(log_dir), ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(log_dir);
}

}  // namespace
