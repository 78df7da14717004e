// SPDX-License-Identifier: Apache-2.0
// Blockchain keys through the simulated HSM from C++: the published BIP32
// test vector 1 from seed to grandchild, the blockchain attribute bit,
// library buffers released with DFree, and key-information replies of a
// wrong length leaving the session in step. (tests/e2e/test_bchain_library.py
// checks signatures, addresses and hashes with outside tools.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;
using json = nlohmann::json;

constexpr DWORD kExportable = 0x1;

class BchainE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  std::string ExportText(BYTE format, const char* name) {
    BYTE* data = nullptr;
    DWORD len = 0;
    EXPECT_THAT(DBchainPkExport(session_, format, 0, 0, name, &data, &len, 0), IsCode(D_SUCCESS));
    std::string text(reinterpret_cast<const char*>(data), len);
    DFree(data);
    return text;
  }
  static DWORD Attrs(const std::string& name) {
    const json listed = Control({{"cmd", "keys"}, {"op", "list"}});
    for (const auto& o : listed["objects"])
      if (o["name"] == name) return o["attrs"];
    ADD_FAILURE() << name << " not stored";
    return 0;
  }
};

TEST_F(BchainE2E, PublishedVectorOneFromSeedToGrandchild) {
  VQ_BCHAIN_BIP32_SEED_XPRV_DATA seed{};
  seed.bVer = 0x80;
  seed.dwSeedLen = 16;
  for (BYTE i = 0; i < 16; ++i) seed.pbSeed[i] = i;
  ASSERT_THAT(DBchainCreateXPrv(session_, VQ_BCHAIN_KEY_BIP32_SEED_XPRV, kExportable, "m",
                                reinterpret_cast<const BYTE*>(&seed), sizeof(seed), 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(ExportText(4, "m"),
            "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8");

  VQ_BCHAIN_KEY_INFO info{};
  ASSERT_THAT(DBchainCreateBip32Ckd(session_, 0x80, 0x80000000, kExportable, "m", "m0h", &info, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(info.bStorageType, 1);
  EXPECT_EQ(static_cast<DWORD>(info.dwType), 4u);  // a copy: the member is packed
  EXPECT_EQ(info.bBip32Depth, 1);
  EXPECT_EQ(memcmp(info.pbBip32Ver, "\x04\x88\xAD\xE4", 4), 0);
  EXPECT_EQ(memcmp(info.pbParentFingerprint, "\x34\x42\x19\x3E", 4), 0);
  EXPECT_EQ(memcmp(info.pbChildNumber, "\x80\x00\x00\x00", 4), 0);

  VQ_BCHAIN_BIP32_CKD_IN_INFO in{};
  in.bVersion = 0x80;
  in.dwIndex = 1;
  in.dwAttributes = kExportable;
  strcpy(in.szPar, "m0h");
  strcpy(in.szDst, "m0h1");
  VQ_BCHAIN_KEY_INFO child{};
  ASSERT_THAT(DBchainCreateCkd(session_, VQ_BCHAIN_CKD_OPT_BIP32, reinterpret_cast<const BYTE*>(&in),
                               reinterpret_cast<BYTE*>(&child), 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(ExportText(4, "m0h1"),
            "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2AxYysAA7xmALppuCkwQ");
  VQ_BCHAIN_KEY_INFO read{};
  DWORD len = sizeof(read);
  ASSERT_THAT(DBchainGetKeyInfo(session_, 0, "m0h1", &read, &len), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 18u);
  EXPECT_EQ(memcmp(&read, &child, sizeof(read)), 0);
  for (const char* name : {"m", "m0h", "m0h1"}) EXPECT_EQ(Attrs(name), kExportable | BLOCKCHAIN_KEY) << name;

  ASSERT_THAT(DBchainCreateXPrv(session_, VQ_BCHAIN_KEY_BIP32_ED25519_XPRV, 0, "ed",
                                reinterpret_cast<const BYTE*>("\x80"), 1, 0),
              IsCode(D_SUCCESS));
  ASSERT_THAT(DBchainEd2X(session_, "ed", "x", 0x20, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Attrs("x"), 0x20u) << "exactly the caller's attributes";
}

TEST_F(BchainE2E, KeyInformationOfAWrongLengthLeavesTheSessionInStep) {
  ASSERT_THAT(DBchainCreateXPrv(session_, VQ_BCHAIN_KEY_BIP32_XPRV, 0, "k", reinterpret_cast<const BYTE*>("\x01"), 1, 0),
              IsCode(D_SUCCESS));
  struct Row {
    int reply_len;
    DWORD buffer;
    int rv;
  };
  const Row rows[] = {{17, 18, D_INVALID_RESPONSE}, {20, 18, D_MORE_DATA}, {20, 64, D_INVALID_RESPONSE},
                      {18, 10, D_MORE_DATA}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply_len);
    if (r.reply_len != 18) Control({{"cmd", "bchain"}, {"op", "key_info_len"}, {"len", r.reply_len}});
    BYTE buf[64];
    memset(buf, 0xAA, sizeof(buf));
    DWORD len = r.buffer;
    EXPECT_THAT(DBchainGetKeyInfo(session_, 0, "k", buf, &len), IsCode(r.rv));
    EXPECT_EQ(buf[0], 0xAA) << "the record is written only from a whole reply";
    if (r.rv == D_MORE_DATA) {
      EXPECT_EQ(len, static_cast<DWORD>(r.reply_len));
    }
    BYTE pub[128];
    DWORD pub_len = sizeof(pub);
    EXPECT_THAT(DBchainGetPubKey(session_, 2, "k", pub, &pub_len, 0), IsCode(D_SUCCESS)) << "next request in step";
    EXPECT_EQ(pub_len, 33u);
  }
  Control({{"cmd", "bchain"}, {"op", "key_info_len"}, {"len", 30}});
  VQ_BCHAIN_KEY_INFO info{};
  EXPECT_THAT(DBchainCreateBip32Ckd(session_, 0x80, 3, 0, "k", "c", &info, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(Attrs("c"), BLOCKCHAIN_KEY) << "the child was made all the same";
}

// r or s at or past the curve's order in each ECDSA form: the simulator
// signs, then puts the value at secp256k1's n, n + 1 or 2^256 - 1. Each is
// refused (1006), the session stays in step, and the HSM's own passes.
TEST_F(BchainE2E, SignatureValuesOutOfTheCurvesRange) {
  ASSERT_THAT(DBchainCreateXPrv(session_, VQ_BCHAIN_KEY_BIP32_XPRV, 0, "sk", reinterpret_cast<const BYTE*>("\x02"), 1,
                                0),
              IsCode(D_SUCCESS));
  struct Form {
    BYTE type;
    const char* layout;
    int offset;  // bytes before r
  };
  const Form forms[] = {{1, "der", 0}, {2, "rs", 1}, {3, "rs", 0}};
  const struct {
    const char* part;
    const char* to;
  } values[] = {{"r", "order"}, {"r", "order+1"}, {"r", "max"}, {"s", "order"}, {"s", "max"}};
  BYTE hash[32];
  memset(hash, 0x5A, sizeof(hash));
  auto sign = [&](BYTE type) {
    BYTE sig[128];
    DWORD len = sizeof(sig);
    return DBchainSignHash(session_, type, 3, hash, sizeof(hash), "sk", sig, &len, 0);
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(static_cast<int>(f.type));
    EXPECT_THAT(sign(f.type), IsCode(D_SUCCESS));
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(v.part) + " = " + v.to);
      Control({{"cmd", "script"},
               {"actions", json::array({{{"kind", "alter"}, {"for_code", 120508}, {"curve", "secp256k1"},
                                         {"layout", f.layout}, {"offset", f.offset}, {"part", v.part},
                                         {"to", v.to}}})}});
      EXPECT_THAT(sign(f.type), IsCode(D_INVALID_RESPONSE));
      BYTE pub[128];
      DWORD pub_len = sizeof(pub);
      EXPECT_THAT(DBchainGetPubKey(session_, 2, "sk", pub, &pub_len, 0), IsCode(D_SUCCESS)) << "next request in step";
    }
  }
}

}  // namespace
