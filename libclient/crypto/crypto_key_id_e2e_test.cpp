// SPDX-License-Identifier: Apache-2.0
// One table of key ids run against every cryptographic request sender that
// takes one: an id that fits its field goes out whole and terminated, in the
// short or long field where the request has both; every other id is refused
// before anything is sent, never cut. What went out is read back from the
// simulated HSM's request log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "crypto_e2e_support.h"
#include "crypto/ecc_sig.h"
#include "crypto/hash_ctx.h"
#include "crypto/rsa_ops.h"
#include "crypto/sign.h"
#include "crypto/sym_op.h"
#include "crypto/verify.h"
#include "hsm_sim_fixture.h"
#include "keys/key_handle.h"
#include "vq_aap.h"
#include "velkor.h"

namespace {

using namespace crypto_e2e;

constexpr const char* kCryptoKeyIdUser = "idtable";
constexpr const char* kCryptoKeyIdPassword = "Id-Tab1e-Pass";

// A key id as a caller may hand it over: a terminated text, or a full buffer
// without a terminator (allocated to its exact size, so a read past it shows
// under the sanitizer build).
struct KeyIdCase {
  const char* label;
  size_t len;
  bool terminated;
};
const KeyIdCase kIds[] = {
    {"empty", 0, true}, {"32", 32, true}, {"33", 33, true}, {"49", 49, true}, {"50", 50, true},
    {"unterminated", kKeyIdFieldLen, false},
};

std::unique_ptr<char[]> MakeId(const KeyIdCase& c) {
  const size_t size = c.terminated ? c.len + 1 : c.len;
  std::unique_ptr<char[]> id(new char[size]);
  for (size_t i = 0; i < c.len; ++i) id[i] = static_cast<char>('a' + i % 26);
  if (c.terminated) id[c.len] = '\0';
  return id;
}

// Where a sender puts the id: its field (33, 50, or 0 for the request forms
// that take 33 bytes up to 32 characters and 50 bytes beyond), where the
// field starts in the payload, and the code it answers an id that does not fit.
struct Sender {
  const char* name;
  DWORD code;
  size_t field;
  size_t offset;
  int refusal;
  std::function<int(HSESSIONCTX, const char*)> call;
};

class KeyIdTable : public CryptoSimTest<KeyIdTable> {
 public:
  static constexpr const char* kSuiteUser = kCryptoKeyIdUser;
  static constexpr const char* kSuitePassword = kCryptoKeyIdPassword;

 protected:

  static void ClearLogs() {
    SimControl(*sim_, {{"cmd", "crypto"}, {"op", "clear"}});
    SimControl(*sim_, {{"cmd", "pubkey"}, {"op", "clear"}});
  }
  // Payloads of the requests with this code that reached the simulator.
  static std::vector<json> Logged(DWORD code) {
    std::vector<json> out;
    for (const char* family : {"crypto", "pubkey"}) {
      json log = SimControl(*sim_, {{"cmd", family}, {"op", "log"}, {"code", code}});
      for (const json& r : log["requests"]) out.push_back(r);
    }
    return out;
  }

  std::vector<Sender> Senders();

};


std::vector<Sender> KeyIdTable::Senders() {
  static BYTE hash[64] = {1, 2, 3};
  static BYTE msg[16] = {4, 5, 6};
  static BYTE sig[2420] = {7, 8, 9};
  auto sig_out = [](auto fn) {
    return [fn](HSESSIONCTX s, const char* id) {
      BYTE out[4096];
      DWORD len = sizeof(out);
      return fn(s, id, out, &len);
    };
  };
  return {
      {"ModCoreRsaSign", VQ_REQ_RSA_SIGN, 50, 0, D_INVALID_KEY_ID, sig_out([](HSESSIONCTX s, const char* id, BYTE* o,
                                                                                DWORD* l) {
         return ModCoreRsaSign(s, id, D_PKCS1_PADDING, ALG_SHA2_256, hash, 32, o, l);
       })},
      {"ModCoreDsaSign", VQ_REQ_DSA_SIGN, 50, 0, D_INVALID_KEY_ID,
       sig_out([](HSESSIONCTX s, const char* id, BYTE* o, DWORD* l) {
         return ModCoreDsaSign(s, id, ALG_SHA2_256, hash, 32, o, l);
       })},
      {"Mod_Core_Eddsa_Sign", VQ_REQ_EDDSA_SIGN, 50, 0, D_INVALID_KEY_ID,
       sig_out([](HSESSIONCTX s, const char* id, BYTE* o, DWORD* l) {
         return Mod_Core_Eddsa_Sign(s, id, msg, sizeof(msg), o, l);
       })},
      {"ModCorePqcSign", VQ_REQ_MLDSA_SIGN, 50, 258, D_INVALID_KEY_ID,
       sig_out([](HSESSIONCTX s, const char* id, BYTE* o, DWORD* l) {
         return ModCorePqcSign(s, VQ_REQ_MLDSA_SIGN, 500, 0, 0, 0, nullptr, id, msg, sizeof(msg), o, l);
       })},
      {"Mod_Core_Ecc_Sign", VQ_REQ_ECC_SIGN, 33, 0, D_INVALID_KEY_ID,
       sig_out([](HSESSIONCTX s, const char* id, BYTE* o, DWORD* l) {
         return Mod_Core_Ecc_Sign(s, id, ALG_ECC_SECP256R1, ALG_SHA2_256, hash, 32, 0, o, l);
       })},
      {"PowerSignHash", VQ_REQ_POWER_SIGN, 33, 0, D_INVALID_KEY_ID,
       [](HSESSIONCTX s, const char* id) {
         DWORD len = 0;
         BYTE* out = nullptr;
         int rv = PowerSignHash(s, id, ALG_SHA2_256, sizeof(msg), msg, &len, &out);
         if (out) DFree(out);
         return rv;
       }},
      {"ModCoreRsaEccVerify", VQ_REQ_RSA_VERIFY, 50, 0, D_INVALID_KEY_ID,
       [](HSESSIONCTX s, const char* id) {
         return ModCoreRsaEccVerify(s, VQ_REQ_RSA_VERIFY, id, D_PKCS1_PADDING, ALG_SHA2_256, hash, 32, sig, 256);
       }},
      {"ModCoreEdDsaVerify", VQ_REQ_EDDSA_VERIFY, 50, 0, D_INVALID_KEY_ID,
       [](HSESSIONCTX s, const char* id) {
         return ModCoreEdDsaVerify(s, id, ALG_IDENTITY_FUNC, sig, 64, msg, sizeof(msg));
       }},
      {"ModCorePqcVerify", VQ_REQ_MLDSA_VERIFY, 50, 258, D_INVALID_KEY_ID,
       [](HSESSIONCTX s, const char* id) {
         return ModCorePqcVerify(s, VQ_REQ_MLDSA_VERIFY, 0, 0, 0, nullptr, id, sizeof(msg), msg, 2420, sig);
       }},
      {"Mod_Core_Asym_Enc", VQ_REQ_ASYM_ENC, 0, 0, D_INVALID_DATA_LENGTH,
       [](HSESSIONCTX s, const char* id) {
         BYTE block[256] = {0, 1};
         return Mod_Core_Asym_Enc(s, id, sizeof(block), 1, block, FALSE);
       }},
      {"Mod_Core_Asym_Enc (attached)", VQ_REQ_ASYM_ENC, 50, 0, D_INVALID_DATA_LENGTH,
       [](HSESSIONCTX s, const char* id) {
         BYTE buf[VQ_ASYM_ENC_ATTACHED_HEADER + 256] = {};
         return Mod_Core_Asym_Enc(s, id, 256, 1, buf, TRUE);
       }},
  };
}

// The field as it must appear on the wire: the id, then zeros to the field's end.
std::string FieldHex(const char* id, size_t len, size_t field) {
  Bytes b(field, 0);
  std::memcpy(b.data(), id, len);
  return Hex(b);
}

TEST_F(KeyIdTable, EverySenderTakesWhatFitsAndRefusesTheRest) {
  for (const Sender& sender : Senders()) {
    for (const KeyIdCase& c : kIds) {
      SCOPED_TRACE(std::string(sender.name) + " id " + c.label);
      ClearLogs();
      std::unique_ptr<char[]> id = MakeId(c);
      const size_t room = sender.field == 0 ? VQ_OBJ_FQN_FIELD : sender.field;
      const bool fits = c.terminated && c.len >= 1 && c.len < room;
      const int rv = sender.call(session_, id.get());
      const std::vector<json> sent = Logged(sender.code);
      if (!fits) {
        EXPECT_EQ(rv, sender.refusal);
        EXPECT_TRUE(sent.empty()) << "nothing may be sent";
        continue;
      }
      // The simulator holds no such key: it answers with its own error.
      EXPECT_NE(rv, sender.refusal);
      ASSERT_EQ(sent.size(), 1u);
      const bool long_form = sender.field == 50 || (sender.field == 0 && c.len > MAX_OBJ_ID_LEN);
      const size_t field = long_form ? VQ_OBJ_FQN_FIELD : VQ_OBJ_ID_FIELD;
      const std::string payload = sent[0]["payload_hex"];
      ASSERT_GE(payload.size(), 2 * (sender.offset + field));
      EXPECT_EQ(payload.substr(2 * sender.offset, 2 * field), FieldHex(id.get(), c.len, field));
      if (sender.field == 0) {
        const DWORD len_word = sent[0]["len"];
        EXPECT_EQ((len_word & VQ_LEN_LONG_FORM_BIT) != 0, long_form);
      }
    }
  }
  // The session is still in step after all of it.
  BYTE rnd[8];
  EXPECT_EQ(DGetRandom(session_, rnd, sizeof(rnd)), D_SUCCESS);
}

// Senders that take the id from a handle: the symmetric driver (requests 5
// and 26) and the HMAC start (request 10).
TEST_F(KeyIdTable, HandleSendersReadTheNameBounded) {
  for (const KeyIdCase& c : kIds) {
    SCOPED_TRACE(std::string("id ") + c.label);
    std::unique_ptr<char[]> id = MakeId(c);

    ClearLogs();
    tag_SYM_KEY_CTX sym{};
    sym.keyCtx.hSession = session_;
    sym.keyCtx.dwKeyAlgId = ALG_AES_128;
    sym.keyCtx.dwPadding = 1;
    sym.byMode = 2;
    sym.nIVlen = 16;
    std::memcpy(sym.keyCtx.szKeyId, id.get(), std::min(c.len, kKeyIdFieldLen));
    sym.keyCtx.nKeyIdLen = static_cast<int>(c.len);
    BYTE data[32] = {1, 2, 3};
    DWORD len = 16;
    int rv = SymmetricOperation(&sym, nullptr, TRUE, kSymEncrypt, data, &len, sizeof(data));
    const bool sym_fits = c.terminated && c.len >= 1 && c.len <= MAX_OBJ_ID_FQN_LEN;
    std::vector<json> sent = Logged(VQ_REQ_FAST_SYM_OP);
    if (sym_fits) {
      EXPECT_NE(rv, D_INVALID_PARAM);
      ASSERT_EQ(sent.size(), 1u);
      const size_t field = c.len > MAX_OBJ_ID_LEN ? VQ_OBJ_FQN_FIELD : VQ_OBJ_ID_FIELD;
      EXPECT_EQ(std::string(sent[0]["payload_hex"]).substr(0, 2 * field), FieldHex(id.get(), c.len, field));
    } else {
      EXPECT_EQ(rv, D_INVALID_PARAM);
      EXPECT_TRUE(sent.empty());
    }

    ClearLogs();
    tag_KEY_CTX mac_key{};
    mac_key.hSession = session_;
    mac_key.dwKeyAlgId = ALG_HMAC_SHA2_256;
    std::memcpy(mac_key.szKeyId, id.get(), std::min(c.len, kKeyIdFieldLen));
    mac_key.nKeyIdLen = static_cast<int>(c.len);
    HASH_CTX mac;
    mac.hSession = session_;
    mac.byAlgId = ALG_HMAC_SHA2_256;
    mac.hKey = &mac_key;
    rv = Mod_Core_Hash_Start(&mac, 0);
    const bool mac_fits = c.terminated && c.len >= 1 && c.len <= MAX_OBJ_ID_LEN;
    sent = Logged(VQ_REQ_HASH_START);
    if (mac_fits) {
      EXPECT_NE(rv, D_INVALID_KEY_ID);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(std::string(sent[0]["payload_hex"]).substr(2, 2 * VQ_OBJ_ID_FIELD),
                FieldHex(id.get(), c.len, VQ_OBJ_ID_FIELD));
    } else {
      EXPECT_EQ(rv, D_INVALID_KEY_ID);
      EXPECT_TRUE(sent.empty());
    }
  }
}

// The dispatchers hand a handle's 50-byte name to the senders as it is: a
// name that fills the field has no terminator and is refused, never cut.
TEST_F(KeyIdTable, AFullHandleNameIsRefusedOnEveryRoad) {
  tag_KEY_CTX key{};
  key.hSession = session_;
  std::memset(key.szKeyId, 'n', kKeyIdFieldLen);
  key.nKeyIdLen = static_cast<int>(kKeyIdFieldLen);
  key.dwKeySize = 256;
  key.dwPadding = 5;  // PSS: request 68
  BYTE hash[32] = {};
  BYTE sig[512];
  struct Road {
    DWORD alg;
    DWORD hash_alg;
    DWORD flags;
  } roads[] = {
      {ALG_RSA_2048, ALG_SHA2_256, DISABLE_LEGACY_SIGN},
      {ALG_ECC_SECP256R1, ALG_SHA2_256, 0},
      {ALG_ECX_ED25519, ALG_IDENTITY_FUNC, 0},
      {500, ALG_IDENTITY_FUNC, 0},
      {ALG_DSA_2048, ALG_SHA2_256, 0},
  };
  ClearLogs();
  for (const Road& r : roads) {
    key.dwKeyAlgId = r.alg;
    DWORD len = sizeof(sig);
    EXPECT_EQ(SignHash(&key, r.hash_alg, hash, sizeof(hash), sig, &len, r.flags), D_INVALID_KEY_ID) << r.alg;
  }
  key.dwKeyAlgId = ALG_RSA_2048 | ALG_PUB_KEY_FLAG;
  key.dwPadding = D_PKCS1_PADDING;
  EXPECT_EQ(VerifyOnlineSignature(&key, ALG_SHA2_256, hash, sizeof(hash), sig, 256, 0), D_INVALID_KEY_ID);
  EXPECT_TRUE(SimControl(*sim_, {{"cmd", "crypto"}, {"op", "log"}})["requests"].empty());
  EXPECT_TRUE(SimControl(*sim_, {{"cmd", "pubkey"}, {"op", "log"}})["requests"].empty());
}

}  // namespace
