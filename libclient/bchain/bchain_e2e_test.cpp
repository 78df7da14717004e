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

// The request does not name the key's curve: a value below both orders is
// taken with the signature's one request, and a value between P-256's
// order and secp256k1's has the key's curve asked (request 120506). Each
// ECDSA form, with the simulator putting r or s at P-256's n, n + 1,
// 2^256 - 1 or 0, or at n - 1 (in range), of a P-256 key and a secp256k1
// key.
TEST_F(BchainE2E, SignatureValuesAreJudgedByTheKeysOwnCurve) {
  ASSERT_THAT(DBchainCreateXPrv(session_, VQ_BCHAIN_KEY_BIP32_P256_XPRV, 0, "p256",
                                reinterpret_cast<const BYTE*>("\x01"), 1, 0),
              IsCode(D_SUCCESS));
  ASSERT_THAT(DBchainCreateXPrv(session_, VQ_BCHAIN_KEY_BIP32_XPRV, 0, "k1", reinterpret_cast<const BYTE*>("\x01"), 1,
                                0),
              IsCode(D_SUCCESS));
  struct Form {
    BYTE type;
    const char* layout;
    int offset;  // bytes before r
  };
  const Form forms[] = {{1, "der", 0}, {2, "rs", 1}, {3, "rs", 0}};
  struct Value {
    const char* key;
    const char* part;
    const char* to;  // of P-256's order
    int rv;
    size_t key_info_asked;
  };
  const Value values[] = {
      {"p256", "r", "order", D_INVALID_RESPONSE, 1},  {"p256", "r", "order+1", D_INVALID_RESPONSE, 1},
      {"p256", "s", "order", D_INVALID_RESPONSE, 1},  {"p256", "s", "order+1", D_INVALID_RESPONSE, 1},
      {"p256", "r", "max", D_INVALID_RESPONSE, 0},    {"p256", "s", "zero", D_INVALID_RESPONSE, 0},
      {"p256", "r", "order-1", D_SUCCESS, 0},         {"p256", "s", "order-1", D_SUCCESS, 0},
      // On secp256k1 P-256's order is in range.
      {"k1", "r", "order", D_SUCCESS, 1},             {"k1", "s", "order+1", D_SUCCESS, 1},
  };
  BYTE hash[32];
  memset(hash, 0x3C, sizeof(hash));
  for (const Form& f : forms) {
    for (const Value& v : values) {
      SCOPED_TRACE(std::to_string(f.type) + " " + v.key + " " + v.part + " = " + v.to);
      Control({{"cmd", "script"},
               {"actions", json::array({{{"kind", "alter"}, {"for_code", 120508}, {"curve", "secp256r1"},
                                         {"layout", f.layout}, {"offset", f.offset}, {"part", v.part},
                                         {"to", v.to}}})}});
      const size_t asked = Seen(120506);
      BYTE sig[128];
      memset(sig, 0xAA, sizeof(sig));
      DWORD len = sizeof(sig);
      EXPECT_THAT(DBchainSignHash(session_, f.type, 3, hash, sizeof(hash), v.key, sig, &len, 0), IsCode(v.rv));
      EXPECT_EQ(Seen(120506) - asked, v.key_info_asked);
      if (v.rv != D_SUCCESS) {
        EXPECT_EQ(len, sizeof(sig));
        EXPECT_EQ(sig[0], 0xAA) << "nothing of the reply handed on";
      }
    }
    // The HSM's own signatures cost their one request.
    for (const char* key : {"p256", "k1"}) {
      const size_t asked = Seen(120506);
      BYTE sig[128];
      DWORD len = sizeof(sig);
      EXPECT_THAT(DBchainSignHash(session_, f.type, 3, hash, sizeof(hash), key, sig, &len, 0), IsCode(D_SUCCESS));
      EXPECT_EQ(Seen(120506), asked) << key;
    }
  }
}

// An Ed25519 signature is 64 bytes; 114 (Ed448's) only from an Ed448 key,
// whose curve is then asked. Replies of other lengths made by the
// simulator are refused (1006) with the caller's buffer untouched.
TEST_F(BchainE2E, EdDsaSignaturesHaveTheirCurvesLength) {
  ASSERT_THAT(DBchainCreateXPrv(session_, VQ_BCHAIN_KEY_BIP32_ED25519_XPRV, 0, "ed",
                                reinterpret_cast<const BYTE*>("\x01"), 1, 0),
              IsCode(D_SUCCESS));
  ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", options_.user}, {"name", "ed448"},
                       {"alg", ALG_ECX_ED448}})
                  .value("ok", false));
  const struct {
    const char* key;
    int reply_len;  // -1: the HSM's own signature
    int rv;
  } rows[] = {
      {"ed", 63, D_INVALID_RESPONSE},   {"ed", 65, D_INVALID_RESPONSE},    {"ed", 0, D_INVALID_RESPONSE},
      {"ed", 128, D_INVALID_RESPONSE},  {"ed", 114, D_INVALID_RESPONSE},   {"ed", -1, D_SUCCESS},
      {"ed448", 114, D_SUCCESS},        {"ed448", 113, D_INVALID_RESPONSE}, {"ed448", 115, D_INVALID_RESPONSE},
  };
  BYTE msg[5] = {'h', 'e', 'l', 'l', 'o'};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " " + std::to_string(row.reply_len));
    if (row.reply_len >= 0) {
      Script({{"kind", "reply"}, {"for_code", 120511}, {"id", 0},
              {"payload_hex", std::string(2 * static_cast<size_t>(row.reply_len), 'f')}});
    }
    BYTE sig[128];
    memset(sig, 0xAA, sizeof(sig));
    DWORD len = sizeof(sig);
    EXPECT_THAT(DBchainEdDsaSign(session_, 246, "", msg, sizeof(msg), row.key, sig, &len, 0), IsCode(row.rv));
    if (row.rv == D_SUCCESS) {
      EXPECT_EQ(len, row.reply_len < 0 ? 64u : static_cast<DWORD>(row.reply_len));
    } else {
      EXPECT_EQ(len, sizeof(sig));
      EXPECT_EQ(sig[0], 0xAA);
    }
  }
}

// An address is 1 to 128 bytes: an empty reply, or one past 128 into a
// larger buffer, is no address.
TEST_F(BchainE2E, AnAddressIsOneTo128Bytes) {
  ASSERT_THAT(DBchainCreateXPrv(session_, VQ_BCHAIN_KEY_BIP32_XPRV, 0, "ak", reinterpret_cast<const BYTE*>("\x01"), 1,
                                0),
              IsCode(D_SUCCESS));
  const struct {
    int reply_len;  // -1: the HSM's own address
    int rv;
  } rows[] = {{0, D_INVALID_RESPONSE}, {129, D_INVALID_RESPONSE}, {200, D_INVALID_RESPONSE}, {1, D_SUCCESS},
              {128, D_SUCCESS}, {-1, D_SUCCESS}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply_len);
    if (row.reply_len >= 0) {
      Script({{"kind", "reply"}, {"for_code", 120502}, {"id", 0},
              {"payload_hex", std::string(2 * static_cast<size_t>(row.reply_len), 'e')}});
    }
    BYTE addr[256];
    memset(addr, 0xAA, sizeof(addr));
    DWORD len = sizeof(addr);
    EXPECT_THAT(DBchainGetAddress(session_, 1, 0, "", "ak", addr, &len, 0), IsCode(row.rv));
    if (row.rv == D_SUCCESS) {
      EXPECT_GT(len, 0u);
      if (row.reply_len < 0) {
        EXPECT_EQ(addr[0], '1') << "a P2PKH address";
      }
    } else {
      EXPECT_EQ(len, sizeof(addr));
      EXPECT_EQ(addr[0], 0xAA);
    }
  }
}

}  // namespace
