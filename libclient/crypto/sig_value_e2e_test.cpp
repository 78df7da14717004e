// SPDX-License-Identifier: Apache-2.0
// Signature values out of the key's range, on every signing path, through
// the simulated HSM's "alter" action: the HSM signs as usual, then the
// simulator puts one value at its key's bound (the RSA modulus, the curve's
// or the DSA subgroup's order), one above it, at all one bits, or at zero,
// from the key it holds. Each is refused (1006; a zero r or s is no DER
// signature value: 1100), the session stays in step, and the HSM's own
// signature passes as a control.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto_e2e_support.h"
#include "hex_text.h"
#include "vq_aap.h"
#include "velkor.h"

namespace sig_value_e2e {

using namespace crypto_e2e;

constexpr const char* kUser = "sigvalue";
constexpr const char* kPassword = "S1g-Value-Pass";

json Alter(DWORD code, const std::string& key, const char* part, const char* to, int offset = 0) {
  return {{"kind", "alter"}, {"for_code", code}, {"key", key}, {"part", part}, {"to", to}, {"offset", offset}};
}
json Pass(DWORD code) { return {{"kind", "pass"}, {"for_code", code}}; }
json Reply(DWORD code, const std::string& hex) {
  return {{"kind", "reply"}, {"for_code", code}, {"id", 0}, {"payload_hex", hex}, {"read_payload", true}};
}

struct Case {
  std::string what;
  json action;
  int expected;
};

struct Path {
  const char* name;
  DWORD code;  // the request that carries the signature back
  std::function<int()> sign;
  bool padded = false;  // RSA: a block the HSM or the library padded
};

class SigValue : public CryptoSimTest<SigValue> {
 public:
  static constexpr const char* kSuiteUser = kUser;
  static constexpr const char* kSuitePassword = kPassword;

 protected:
  void Run(const Path& path, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + c.what);
      ASSERT_TRUE(sim_->Script(c.action.dump()));
      EXPECT_EQ(path.sign(), c.expected);
      BYTE rnd[8];
      ASSERT_EQ(DGetRandom(session_, rnd, sizeof(rnd)), D_SUCCESS) << "session out of step";
    }
  }

  int SignHashed(HKEYCTX key, const Bytes& hash, DWORD flags) {
    Bytes sig(2048);
    DWORD len = static_cast<DWORD>(sig.size());
    return DSignHashedData(key, const_cast<BYTE*>(hash.data()), static_cast<DWORD>(hash.size()), ALG_SHA2_256, flags,
                           sig.data(), &len);
  }
  int SignHandle(HKEYCTX key, DWORD flags) {
    HHASHCTX h = nullptr;
    EXPECT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h), D_SUCCESS);
    Bytes data = Pattern(77);
    EXPECT_EQ(DHashData(h, data.data(), static_cast<DWORD>(data.size()), 0), D_SUCCESS);
    Bytes sig(2048);
    DWORD len = static_cast<DWORD>(sig.size());
    int rv = DSignHash(h, key, flags, sig.data(), &len);
    DDestroyHash(&h);
    return rv;
  }
  int PowerSign(const char* name) {
    Bytes data = Pattern(100);
    DWORD len = 0;
    BYTE* sig = nullptr;
    int rv = DPowerSignHash(session_, const_cast<char*>(name), ALG_SHA2_256, static_cast<DWORD>(data.size()),
                            data.data(), &len, &sig);
    if (sig) DFree(sig);
    return rv;
  }
  int PrivateEncrypt(HKEYCTX key) {
    Bytes block(256 + 16, 0);
    Bytes digest = Pattern(35);
    std::copy(digest.begin(), digest.end(), block.begin());
    DWORD len = static_cast<DWORD>(digest.size());
    return DEncrypt(key, nullptr, TRUE, RSA_SIGN_OP, block.data(), &len, static_cast<DWORD>(block.size()));
  }
  // The payment family's issuer signatures name the key only.
  int IssuerSign(const char* name, bool dda) {
    const BYTE dac[2] = {0x12, 0x34};
    Bytes data = Pattern(16);
    Bytes sig(2048);
    DWORD len = static_cast<DWORD>(sig.size());
    if (dda) {
      return DGenerateDDA_ICCCert(session_, 1, name, "5555444433332222", static_cast<DWORD>(data.size()), data.data(),
                                  &len, sig.data(), 0);
    }
    return DSignSDA(session_, name, dac, static_cast<DWORD>(data.size()), data.data(), &len, sig.data(), 0);
  }
  int RawPrivate(HKEYCTX key) {
    Bytes block = Pattern(256);
    block[0] = 0;  // below any modulus of its size
    DWORD len = static_cast<DWORD>(block.size());
    return DDecrypt(key, nullptr, TRUE, RAW_RSA, block.data(), &len);
  }
  int Batch(HKEYCTX key) {
    Bytes blocks(DBATCH_SIGN_HEADER_LEN + 2 * 256);
    for (size_t i = DBATCH_SIGN_HEADER_LEN; i < blocks.size(); ++i) blocks[i] = static_cast<BYTE>(i % 100);
    blocks[DBATCH_SIGN_HEADER_LEN] = blocks[DBATCH_SIGN_HEADER_LEN + 256] = 0;  // below any modulus
    return DBatchSign(key, blocks.data(), 2, 0);
  }
};

// r and s at the curve's order, above it, at all one bits: each path.
std::vector<Case> OrderCases(DWORD code, const std::string& key) {
  return {{"the HSM's own signature", Pass(code), D_SUCCESS},
          {"r = n", Alter(code, key, "r", "order"), D_INVALID_RESPONSE},
          {"r = n + 1", Alter(code, key, "r", "order+1"), D_INVALID_RESPONSE},
          {"r = 2^bits - 1", Alter(code, key, "r", "max"), D_INVALID_RESPONSE},
          {"s = n", Alter(code, key, "s", "order"), D_INVALID_RESPONSE},
          {"s = n + 1", Alter(code, key, "s", "order+1"), D_INVALID_RESPONSE},
          {"s = 2^bits - 1", Alter(code, key, "s", "max"), D_INVALID_RESPONSE},
          {"r = 0", Alter(code, key, "r", "zero"), D_MALFORMED_SIGNATURE},
          {"s = 0", Alter(code, key, "s", "zero"), D_MALFORMED_SIGNATURE}};
}

// padded: the HSM padded the block (a raw block the caller formats may
// sign to zero; a padded one never does).
std::vector<Case> ModulusCases(DWORD code, const std::string& key, int offset = 0, bool padded = false) {
  std::vector<Case> cases = {{"the HSM's own signature", Pass(code), D_SUCCESS},
                             {"value = n", Alter(code, key, "value", "order", offset), D_INVALID_RESPONSE},
                             {"value = n + 1", Alter(code, key, "value", "order+1", offset), D_INVALID_RESPONSE},
                             {"value all 0xFF", Alter(code, key, "value", "max", offset), D_INVALID_RESPONSE}};
  if (padded) cases.push_back({"value = 0", Alter(code, key, "value", "zero", offset), D_INVALID_RESPONSE});
  return cases;
}

TEST_F(SigValue, EcdsaROrSAtOrAboveTheCurvesOrderOnEveryPath) {
  for (auto [alg, name] : {std::pair<int, const char*>{ALG_ECC_SECP256R1, "sv_p256"}, {ALG_ECC_SECP521R1, "sv_p521"}}) {
    SCOPED_TRACE(name);
    HKEYCTX key = Generate(name, alg);
    ASSERT_NE(key, nullptr);
    const Bytes hash = Pattern(32);
    const Path paths[] = {
        {"DSignHash", VQ_REQ_ECC_SIGN, [&] { return SignHandle(key, 0); }},
        {"DSignHash r||s", VQ_REQ_ECC_SIGN, [&] { return SignHandle(key, SIGN_ECC_P11_FORMAT); }},
        {"DSignHashedData", VQ_REQ_ECC_SIGN, [&] { return SignHashed(key, hash, 0); }},
        {"DSignHashedData r||s", VQ_REQ_ECC_SIGN, [&] { return SignHashed(key, hash, SIGN_ECC_P11_FORMAT); }},
        {"DPowerSignHash", VQ_REQ_POWER_SIGN, [&] { return PowerSign(name); }},
    };
    for (const Path& p : paths) Run(p, OrderCases(p.code, name));
  }
}

TEST_F(SigValue, RsaValuesNotBelowTheModulusOnEveryPath) {
  HKEYCTX key = Generate("sv_rsa", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  const Bytes hash = Pattern(32);
  const Path paths[] = {
      {"DSignHashedData (request 68)", VQ_REQ_RSA_SIGN, [&] { return SignHashed(key, hash, DISABLE_LEGACY_SIGN); },
       true},
      {"DSignHash (request 68)", VQ_REQ_RSA_SIGN, [&] { return SignHandle(key, DISABLE_LEGACY_SIGN); }, true},
      {"DSignHashedData (legacy, request 7)", VQ_REQ_ASYM_ENC, [&] { return SignHashed(key, hash, 0); }, true},
      {"DEncrypt with the private key", VQ_REQ_ASYM_ENC, [&] { return PrivateEncrypt(key); }, true},
      {"DDecrypt raw with the private key (the module's raw signatures)", VQ_REQ_ASYM_ENC,
       [&] { return RawPrivate(key); }},
      {"DPowerSignHash", VQ_REQ_POWER_SIGN, [&] { return PowerSign("sv_rsa"); }, true},
      {"DSignSDA", VQ_REQ_EFT_EMV_SDA, [&] { return IssuerSign("sv_rsa", false); }, true},
      {"DGenerateDDA_ICCCert", VQ_REQ_EFT_EMV_DDA_CERT, [&] { return IssuerSign("sv_rsa", true); }, true},
  };
  for (const Path& p : paths) Run(p, ModulusCases(p.code, "sv_rsa", 0, p.padded));
  // Each block of a batch: the second one here.
  Run({"DBatchSign", VQ_REQ_ASYM_ENC, [&] { return Batch(key); }}, ModulusCases(VQ_REQ_ASYM_ENC, "sv_rsa", 256));
}

TEST_F(SigValue, DsaROrSAtOrAboveTheSubgroupOrder) {
  Control({{"cmd", "crypto"}, {"op", "gen_dsa"}, {"owner", kUser}, {"name", "sv_dsa"}, {"alg", 150}});
  HKEYCTX key = OpenKey(session_, "sv_dsa");
  ASSERT_NE(key, nullptr);
  keys_.push_back(key);
  const Bytes hash = Pattern(32);
  Run({"DSignHashedData (request 80)", VQ_REQ_DSA_SIGN, [&] { return SignHashed(key, hash, 0); }},
      {{"the HSM's own signature", Pass(VQ_REQ_DSA_SIGN), D_SUCCESS},
       {"r = q", Alter(VQ_REQ_DSA_SIGN, "sv_dsa", "r", "order"), D_INVALID_RESPONSE},
       {"s = q + 1", Alter(VQ_REQ_DSA_SIGN, "sv_dsa", "s", "order+1"), D_INVALID_RESPONSE},
       {"r = 0", Alter(VQ_REQ_DSA_SIGN, "sv_dsa", "r", "zero"), D_INVALID_RESPONSE}});
}

// Another program puts a new key under the name while a handle stays open:
// the number the process keeps is the old key's. A right signature of the
// new key above it is taken (the number is read again), a value at the new
// key's modulus is still refused. Each pair has a name of its own, so the
// number kept is the one its first key's signature read.
TEST_F(SigValue, AKeyReplacedUnderItsNameIsCheckedAgainstTheNewKey) {
  std::string name;
  int names = 0;
  // The modulus of an RSA-2048 RSAPublicKey: after 30 82 01 0A 02 82 01 01 00.
  const auto modulus = [&] {
    return SimKeyRecord(*sim_, kUser, name)["pkcs1_hex"].get<std::string>().substr(18, 512);
  };
  const Bytes hash = Pattern(32);
  HKEYCTX key = nullptr;
  const Path paths[] = {
      {"DSignHashedData (request 68)", VQ_REQ_RSA_SIGN, [&] { return SignHashed(key, hash, DISABLE_LEGACY_SIGN); }},
      {"DSignHashedData (legacy, request 7)", VQ_REQ_ASYM_ENC, [&] { return SignHashed(key, hash, 0); }},
      {"DEncrypt with the private key", VQ_REQ_ASYM_ENC, [&] { return PrivateEncrypt(key); }},
      {"DDecrypt raw with the private key", VQ_REQ_ASYM_ENC, [&] { return RawPrivate(key); }},
      {"DBatchSign", VQ_REQ_ASYM_ENC, [&] { return Batch(key); }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    // A handle that keeps the modulus of one key, then a larger one under
    // the name (a fresh pair each time: keys drawn from a pool of primes
    // have a largest modulus).
    for (int pairs = 0;; ++pairs) {
      ASSERT_LT(pairs, 64) << "no larger modulus in 64 pairs of keys";
      name = "sv_swap" + std::to_string(names++);
      Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", name}, {"alg", ALG_RSA_2048}});
      key = OpenKey(session_, name.c_str());
      ASSERT_NE(key, nullptr);
      keys_.push_back(key);
      ASSERT_EQ(p.sign(), D_SUCCESS);  // the first signature reads the modulus, kept from then on
      const std::string kept = modulus();
      Control({{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", name}});
      Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", name}, {"alg", ALG_RSA_2048}});
      if (modulus() > kept) break;  // same width and case: the text orders as the number
    }
    Run(p, {{"n - 1 of the new key", Alter(p.code, name, "value", "order-1"), D_SUCCESS},
            {"n of the new key", Alter(p.code, name, "value", "order"), D_INVALID_RESPONSE}});
  }
}

// By name, an ECDSA value is judged by the curve of the key the name holds
// now: the process kept the order of a P-384 key, another program put a
// P-256 key under the name, and values at or above the new key's order
// (far below the kept one) are refused; a right signature of the new key
// passes.
TEST_F(SigValue, ByNameAnEcdsaValueIsJudgedByTheCurveTheNameHoldsNow) {
  const struct {
    const char* what;
    json action;
    int expected;
  } rows[] = {
      {"a right signature of the new key", Pass(VQ_REQ_POWER_SIGN), D_SUCCESS},
      {"r = n of the new key", Alter(VQ_REQ_POWER_SIGN, "", "r", "order"), D_INVALID_RESPONSE},
      {"s = n + 1 of the new key", Alter(VQ_REQ_POWER_SIGN, "", "s", "order+1"), D_INVALID_RESPONSE},
      {"r = 2^256 - 1", Alter(VQ_REQ_POWER_SIGN, "", "r", "max"), D_INVALID_RESPONSE},
  };
  int names = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "sv_curve" + std::to_string(names++);
    ASSERT_NE(Generate(name.c_str(), ALG_ECC_SECP384R1), nullptr);
    ASSERT_EQ(PowerSign(name.c_str()), D_SUCCESS);  // the P-384 order is kept from here
    Control({{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", name}});
    Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", name}, {"alg", ALG_ECC_SECP256R1}});
    json action = row.action;
    if (action["kind"] == "alter") action["key"] = name;
    ASSERT_TRUE(sim_->Script(action.dump()));
    EXPECT_EQ(PowerSign(name.c_str()), row.expected);
  }
}

// Requests of one code in the simulator's records (a clear would lose the
// open connection's record: the counts are taken before and after).
size_t RequestsOf(vq_test::HsmSim& sim, DWORD code) {
  const json r = json::parse(sim.Records());
  size_t n = 0;
  for (const auto& conn : r["records"])
    for (const auto& req : conn["requests"]) n += req["code"].get<DWORD>() == code;
  return n;
}

// What a signature is checked against costs no request of its own: the
// public half of a key is read once by the process, whether the caller opens
// a handle for each signature or names the key only; a curve's order is read
// from no one.
TEST_F(SigValue, TheBoundIsReadOncePerKeyNotPerSignatureOrHandle) {
  ASSERT_NE(Generate("sv_once_rsa", ALG_RSA_2048), nullptr);
  Control({{"cmd", "crypto"}, {"op", "gen_dsa"}, {"owner", kUser}, {"name", "sv_once_dsa"}, {"alg", ALG_DSA_2048}});
  ASSERT_NE(Generate("sv_once_ec", ALG_ECC_SECP256R1), nullptr);
  ASSERT_NE(Generate("sv_once_pw_rsa", ALG_RSA_2048), nullptr);
  const Bytes hash = Pattern(32);
  const auto handle_per_signature = [&](const char* name, DWORD flags) {
    return [this, name, flags, &hash] {
      HKEYCTX key = OpenKey(session_, name);
      if (key == nullptr) return -1;
      const int rv = SignHashed(key, hash, flags);
      DDestroyKey(&key, 0);
      return rv;
    };
  };
  struct Row {
    const char* what;
    std::function<int()> sign;
    size_t exports;  // request 9 over the three signatures
  } rows[] = {
      {"RSA, a handle per signature (legacy road)", handle_per_signature("sv_once_rsa", 0), 1},
      {"RSA, a handle per signature (request 68)", handle_per_signature("sv_once_rsa", DISABLE_LEGACY_SIGN), 0},
      {"DSA, a handle per signature", handle_per_signature("sv_once_dsa", 0), 1},
      {"P-256, a handle per signature", handle_per_signature("sv_once_ec", 0), 0},
      {"DPowerSignHash, RSA key", [&] { return PowerSign("sv_once_pw_rsa"); }, 1},
      {"DPowerSignHash, P-256 key", [&] { return PowerSign("sv_once_ec"); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t before = RequestsOf(*sim_, VQ_REQ_ASYM_EXP);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(row.sign(), D_SUCCESS);
    EXPECT_EQ(RequestsOf(*sim_, VQ_REQ_ASYM_EXP) - before, row.exports);
  }
  // A value out of the number kept (the name may hold another key now) has
  // the public half read once more, and once only.
  const size_t before = RequestsOf(*sim_, VQ_REQ_ASYM_EXP);
  ASSERT_TRUE(sim_->Script(Alter(VQ_REQ_POWER_SIGN, "sv_once_pw_rsa", "value", "order").dump()));
  EXPECT_EQ(PowerSign("sv_once_pw_rsa"), D_INVALID_RESPONSE);
  EXPECT_EQ(RequestsOf(*sim_, VQ_REQ_ASYM_EXP) - before, 1u);
  ASSERT_EQ(PowerSign("sv_once_pw_rsa"), D_SUCCESS);
  EXPECT_EQ(RequestsOf(*sim_, VQ_REQ_ASYM_EXP) - before, 1u);
}

// The power signature is checked against the key the call names, read
// before signing: what another key could make is no signature of this one.
TEST_F(SigValue, PowerSignatureOfTheFormTheNamedKeyMakes) {
  ASSERT_NE(Generate("sv_pw_ec", ALG_ECC_SECP256R1), nullptr);
  ASSERT_NE(Generate("sv_pw_rsa", ALG_RSA_2048), nullptr);
  const std::string r = vq_test::CountingHex(32, 0x01), s = vq_test::CountingHex(32, 0x21);
  Run({"DPowerSignHash, EC key", VQ_REQ_POWER_SIGN, [&] { return PowerSign("sv_pw_ec"); }},
      {{"64 bytes of no DER", Reply(VQ_REQ_POWER_SIGN, vq_test::CountingHex(64, 0x31)), D_MALFORMED_SIGNATURE},
       {"256 bytes (an RSA-2048 size)", Reply(VQ_REQ_POWER_SIGN, std::string(512, '1')), D_MALFORMED_SIGNATURE},
       {"SEQUENCE length in long form", Reply(VQ_REQ_POWER_SIGN, "308144" + std::string("0220") + r + "0220" + s),
        D_MALFORMED_SIGNATURE},
       {"r zero", Reply(VQ_REQ_POWER_SIGN, "3025020100" + std::string("0220") + s), D_MALFORMED_SIGNATURE},
       {"whole DER, r and s below n", Reply(VQ_REQ_POWER_SIGN, "30440220" + r + "0220" + s), D_SUCCESS}});
  Run({"DPowerSignHash, RSA key", VQ_REQ_POWER_SIGN, [&] { return PowerSign("sv_pw_rsa"); }},
      {{"half the modulus's length", Reply(VQ_REQ_POWER_SIGN, std::string(256, '1')), D_MALFORMED_SIGNATURE},
       {"512 bytes (an RSA-4096 size)", Reply(VQ_REQ_POWER_SIGN, std::string(1024, '1')), D_MALFORMED_SIGNATURE},
       {"a whole DER ECDSA signature", Reply(VQ_REQ_POWER_SIGN, "30440220" + r + "0220" + s),
        D_MALFORMED_SIGNATURE}});
}

// RFC 4648 section 5, without padding.
std::string Base64Url(const Bytes& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (i + 1 < data.size() ? uint32_t{data[i + 1]} << 8 : 0) |
                       (i + 2 < data.size() ? data[i + 2] : 0);
    const size_t chars = std::min<size_t>(4, data.size() - i + 1);
    for (size_t c = 0; c < chars; ++c) out += kAlphabet[(n >> (18 - 6 * c)) & 0x3F];
  }
  return out;
}

std::string TextHex(const std::string& text) {
  return vq_test::Hex(std::string(text.begin(), text.end()));
}

// The PIX JWS names its key only: the signature in the compact JWS is
// checked against that key's public half.
TEST_F(SigValue, PixJwsSignatureOfTheNamedKey) {
  constexpr DWORD kJwsGen = 90003;
  ASSERT_NE(Generate("sv_jws_rsa", ALG_RSA_2048), nullptr);
  ASSERT_NE(Generate("sv_jws_ec", ALG_ECC_SECP256R1), nullptr);
  const std::string header = R"({"alg":"RS256"})", payload = R"({"txid":"1"})";
  const std::string signed_part = Base64Url(Bytes(header.begin(), header.end())) + "." +
                                  Base64Url(Bytes(payload.begin(), payload.end())) + ".";
  const auto jws = [&](const Bytes& sig) { return TextHex(signed_part + Base64Url(sig)); };
  const auto sign = [&](const char* name) {
    Bytes out(PIX_JWS_MAX_LEN);
    DWORD len = static_cast<DWORD>(out.size());
    return DPIXJWSSign(session_, name, 0, static_cast<DWORD>(header.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(header.data())), static_cast<DWORD>(payload.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(payload.data())), &len, out.data());
  };
  const Bytes n = vq_test::Unhex(SimKeyRecord(*sim_, kUser, "sv_jws_rsa")["pkcs1_hex"].get<std::string>().substr(18, 512));
  const Bytes below(256, 0x01);
  Run({"DPIXJWSSign, RSA key", kJwsGen, [&] { return sign("sv_jws_rsa"); }},
      {{"the HSM's own JWS", Pass(kJwsGen), D_SUCCESS},
       {"a value below the modulus", Reply(kJwsGen, jws(below)), D_SUCCESS},
       {"value = n", Reply(kJwsGen, jws(n)), D_INVALID_RESPONSE},
       {"value all 0xFF", Reply(kJwsGen, jws(Bytes(256, 0xFF))), D_INVALID_RESPONSE},
       {"value = 0", Reply(kJwsGen, jws(Bytes(256, 0))), D_INVALID_RESPONSE},
       {"one byte short of the modulus", Reply(kJwsGen, jws(Bytes(255, 0x01))), D_INVALID_RESPONSE},
       {"two parts", Reply(kJwsGen, TextHex(Base64Url(Bytes(header.begin(), header.end())) + "." + Base64Url(below))),
        D_INVALID_RESPONSE}});
  const Bytes order = vq_test::Unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  const Bytes mid(32, 0x42);
  const auto rs = [](const Bytes& r, const Bytes& s) {
    Bytes out(r);
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  Run({"DPIXJWSSign, P-256 key", kJwsGen, [&] { return sign("sv_jws_ec"); }},
      {{"the HSM's own JWS", Pass(kJwsGen), D_SUCCESS},
       {"r and s mid-range", Reply(kJwsGen, jws(rs(mid, mid))), D_SUCCESS},
       {"r = n", Reply(kJwsGen, jws(rs(order, mid))), D_INVALID_RESPONSE},
       {"s = 0", Reply(kJwsGen, jws(rs(mid, Bytes(32, 0)))), D_INVALID_RESPONSE},
       {"r || s all 0xFF", Reply(kJwsGen, jws(Bytes(64, 0xFF))), D_INVALID_RESPONSE},
       {"63 bytes", Reply(kJwsGen, jws(Bytes(63, 0x42))), D_INVALID_RESPONSE}});
}

}  // namespace sig_value_e2e
