// SPDX-License-Identifier: Apache-2.0
// Public keys, verification, encryption and random numbers end to end
// against the simulated HSM. Keys and ciphertexts are cross-checked with the
// openssl command line; request bytes are read back from the simulator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core_test_util.h"
#include "crypto_e2e_support.h"
#include "crypto/verify.h"
#include "hsm_sim_fixture.h"
#include "keys/key_handle.h"
#include "keys/public_key.h"
#include "openssl_cli.h"
#include "velkor.h"

namespace {

using namespace crypto_e2e;

// The name's length enters the id sizes tested below: 8 characters and a slash come before each
// key name, so a 25-character name makes a 34-character qualified id.
constexpr const char* kVerifyEncryptUser = "pubkeyer";
constexpr const char* kVerifyEncryptPassword = "Pub-K3y-Pass";

// The 11 bytes count in the expected request lengths wherever the message itself is sent, as in
// 307 + 11 for EdDSA.
const Bytes kVerifyEncryptMessage = {'t', 'r', 'a', 'n', 's', 'f', 'e', 'r', ' ', '4', '2'};

// Gives the tests two views of the simulator's traffic. Requests returns decoded requests of one
// code and is emptied by ClearLog; Wire returns raw codes and length words for the whole
// recording, which is why Mark exists to set a starting point. The helpers also collect key and
// hash handles, so a test that stops early does not have to release them itself.
class PubKeyE2E : public CryptoSimTest<PubKeyE2E> {
 public:
  static constexpr const char* kSuiteUser = kVerifyEncryptUser;
  static constexpr const char* kSuitePassword = kVerifyEncryptPassword;

 protected:
  void SetUp() override {
    // A fatal assertion inside the base SetUp returns from that function alone. The wrapper stops
    // this one as well, so no control command is sent after a failed start.
    ASSERT_NO_FATAL_FAILURE(CryptoSimTest::SetUp());
    ClearLog();
    ASSERT_TRUE(cli_.ok());
  }

  // Requests draws on what these two commands reset. The raw records read by Wire are not reset
  // here, so a test that counts with WireCodes or WireLens calls Mark instead.
  static void ClearLog() {
    Control({{"cmd", "pubkey"}, {"op", "clear"}});
    Control({{"cmd", "crypto"}, {"op", "clear"}});
  }
  static json Requests(int code) { return Control({{"cmd", "pubkey"}, {"op", "log"}, {"code", code}})["requests"]; }
  // Every request the simulator received, in order: (code, length word).
  static std::vector<std::pair<int, DWORD>> Wire() {
    std::vector<std::pair<int, DWORD>> out;
    // The parsed document needs a name: the loop below walks a reference into it, and a temporary
    // would be gone before the first step.
    const json all = json::parse(sim_->Records());
    // Lengths are read as DWORD because flags share that word; 0x80000000 | 50 would not fit a
    // signed int.
    for (const json& conn : all["records"])
      for (const json& r : conn["requests"]) out.push_back({r["code"].get<int>(), r["len"].get<DWORD>()});
    return out;
  }
  // Marks the point from which WireCodes and WireLens count.
  void Mark() { mark_ = Wire().size(); }
  // Reads the full recording again and skips the entries that were there at the last Mark. If 7
  // requests were recorded then, the result starts with the entry at index 7.
  std::vector<int> WireCodes() const {
    std::vector<int> codes;
    auto all = Wire();
    for (size_t i = mark_; i < all.size(); ++i) codes.push_back(all[i].first);
    return codes;
  }
  std::vector<DWORD> WireLens(int code) const {
    std::vector<DWORD> lens;
    auto all = Wire();
    for (size_t i = mark_; i < all.size(); ++i)
      if (all[i].first == code) lens.push_back(all[i].second);
    return lens;
  }

  // Returns its argument so that it can wrap a call directly. A null handle is passed through
  // without being stored, and the test sees it in its own assertion.
  HKEYCTX Track(HKEYCTX key) {
    if (key) keys_.push_back(key);
    return key;
  }
  HKEYCTX Open(const std::string& name) { return Track(OpenKey(session_, name)); }
  // The SubjectPublicKeyInfo the simulator holds for a key pair.
  Bytes Spki(const std::string& name) {
    return Unhex(SimKeyRecord(*sim_, kVerifyEncryptUser, name)["spki_hex"]);
  }
  Bytes SecretKey(const std::string& name) {
    return Unhex(SimKeyRecord(*sim_, kVerifyEncryptUser, name)["key_hex"]);
  }
  HHASHCTX HashOf(int alg, const Bytes& data, DWORD flags = OFFLINE_HASH) {
    // EXPECT is used rather than ASSERT because the fatal form needs a function returning void.
    // The handle is stored for the destructor, so callers must not destroy it.
    HHASHCTX h = nullptr;
    EXPECT_EQ(DCreateHash(session_, alg, nullptr, flags, &h), D_SUCCESS);
    EXPECT_EQ(DHashData(h, const_cast<BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0), D_SUCCESS);
    hashes_.push_back(h);
    return h;
  }
  Bytes Sign(HHASHCTX h, HKEYCTX key, DWORD flags = 0) {
    // The buffer starts far larger than the signatures made here, since DSignHash takes the
    // capacity in len and returns the real size there. The resize matters: Verify passes
    // sig.size() on as the signature length.
    Bytes sig(8192);
    DWORD len = static_cast<DWORD>(sig.size());
    EXPECT_EQ(DSignHash(h, key, flags, sig.data(), &len), D_SUCCESS);
    sig.resize(len);
    return sig;
  }
  // The last byte is part of the value in every form (in DER, of s). A byte
  // in the middle of a DER signature is now and then the tag or the length
  // of s (a 31-byte r beside a 33-byte s): OpenSSL then fails to decode it
  // (-1) instead of finding it wrong (0), about once in a thousand runs.
  static Bytes Tampered(Bytes sig) {
    sig.back() ^= 0x10;
    return sig;
  }
  static int Verify(HHASHCTX h, const Bytes& sig, HKEYCTX key, DWORD flags) {
    return DVerifySignature(h, const_cast<BYTE*>(sig.data()), static_cast<DWORD>(sig.size()), key, flags);
  }
  // A local public-key handle from the simulator's copy of the key.
  HKEYCTX OfflinePublic(const std::string& name, DWORD pub_alg) {
    const Bytes spki = Spki(name);
    // The null name yields a handle without a key id. That is what makes DVerifySignature choose
    // local verification for it even with flags 0.
    HKEYCTX key = nullptr;
    EXPECT_EQ(DImportKey(session_, nullptr, nullptr, PUBLICKEY_BLOB, static_cast<int>(pub_alg), 0,
                         const_cast<BYTE*>(spki.data()),
                         static_cast<DWORD>(spki.size()), &key),
              D_SUCCESS);
    return Track(key);
  }
  // Runs after TearDown and before the base class is destroyed. DDestroyHash takes the handle's
  // address, hence the non-const reference.
  ~PubKeyE2E() override {
    for (HHASHCTX& h : hashes_) DDestroyHash(&h);
  }

  // Filled by HashOf and emptied by the destructor.
  std::vector<HHASHCTX> hashes_;
  OpensslCli cli_;
  // Index into the list returned by Wire. With 0, the whole recording counts.
  size_t mark_ = 0;
};

// ---------------------------------------------------------------- export and import

TEST_F(PubKeyE2E, ExportedRsaPublicKeyIsOpensslsPkcs1) {
  HKEYCTX key = Generate("rsa_export", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(cli_.Write("spki.der", Spki("rsa_export")));
  // Converts the SubjectPublicKeyInfo into the bare PKCS#1 structure, the form GetPubKey is
  // expected to return for an RSA key. The comparison is therefore byte for byte and independent
  // of the library's own converter.
  ASSERT_TRUE(cli_.Run("rsa -pubin -inform DER -in spki.der -RSAPublicKey_out -outform DER -out pkcs1.der"));
  const Bytes expected = cli_.Read("pkcs1.der");

  ClearLog();
  BYTE* out = nullptr;
  DWORD len = 0;
  // GetPubKey allocates the result, so it is released with DFree once it has been compared.
  ASSERT_EQ(GetPubKey(key, &out, &len), D_SUCCESS);
  EXPECT_EQ(Bytes(out, out + len), expected);
  DFree(out);
  json reqs = Requests(9);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["len"], 33);  // short id form, no flags

  // A fully qualified id of 33 characters takes the 50-byte form; flags ride in the length word.
  const std::string fqn = std::string(kVerifyEncryptUser) + "/rsa_export";
  const std::string long_name = "rsa_export_long_name_0000";
  Generate(long_name, ALG_RSA_1024);
  const std::string long_fqn = std::string(kVerifyEncryptUser) + "/" + long_name;
  // Guards the premise of the next check: 8 + 1 + 25 = 34 characters, too long for the short id
  // form. Shortening the name would silently test the wrong form.
  ASSERT_EQ(long_fqn.size(), 34u);
  ClearLog();
  Mark();
  Bytes buf(2048);
  len = static_cast<DWORD>(buf.size());
  // The flag is expected in the top bit of the length word, above the 50 bytes of payload, and it
  // is checked in both the decoded log and the raw recording.
  ASSERT_EQ(ModCoreAsymExp(session_, long_fqn.c_str(), buf.data(), &len, 0x80000000u), D_SUCCESS);
  reqs = Requests(9);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["len"].get<DWORD>(), 0x80000000u | 50u);
  EXPECT_EQ(WireLens(9), std::vector<DWORD>{0x80000000u | 50u});
  // A short buffer: 1005 and the needed length.
  DWORD small = 10;
  EXPECT_EQ(ModCoreAsymExp(session_, fqn.c_str(), buf.data(), &small, 0), D_MORE_DATA);
  EXPECT_EQ(small, expected.size());
  // 50 characters never reach the wire.
  len = 2048;
  // An id of 50 characters leaves no place for a terminator in the 50-byte field; 49 is the
  // longest that fits.
  EXPECT_EQ(ModCoreAsymExp(session_, std::string(50, 'x').c_str(), buf.data(), &len, 0), D_INVALID_KEY_ID);
}

TEST_F(PubKeyE2E, ImportSpkiPkcs1PemAndPartsStorePkcs1) {
  ASSERT_TRUE(cli_.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem"));
  ASSERT_TRUE(cli_.Run("pkey -in k.pem -pubout -outform DER -out spki.der"));
  ASSERT_TRUE(cli_.Run("pkey -in k.pem -pubout -out spki.pem"));
  ASSERT_TRUE(cli_.Run("rsa -in k.pem -RSAPublicKey_out -outform DER -out pkcs1.der"));
  ASSERT_TRUE(cli_.Run("rsa -in k.pem -modulus -noout -out mod.txt"));
  const Bytes pkcs1 = cli_.Read("pkcs1.der");
  Bytes mod_text = cli_.Read("mod.txt");
  // The tool prints "Modulus=" before the digits, which is the 8 characters skipped here. The line
  // ending is stripped below because Unhex should see digits alone.
  std::string hex(mod_text.begin() + 8, mod_text.end());
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  Bytes modulus = Unhex(hex);
  Bytes exponent = {1, 0, 1};
  // The structure holds pointers into modulus and exponent rather than the numbers, so both
  // vectors must stay alive and unresized until the imports are done. The imp_parts case copies
  // these pointers along with the lengths.
  RSA_PUB_KEY_PARTS parts{{modulus.data(), static_cast<DWORD>(modulus.size())}, {exponent.data(), 3}};

  struct Case {
    const char* name;
    Bytes data;
    DWORD blob;
  } cases[] = {
      {"imp_spki", cli_.Read("spki.der"), PUBLICKEY_BLOB_HSM},
      {"imp_pem", cli_.Read("spki.pem"), PUBLICKEY_BLOB_HSM},
      {"imp_pkcs1", pkcs1, PUBLICKEY_BLOB_HSM},
      {"imp_parts", Bytes(reinterpret_cast<BYTE*>(&parts), reinterpret_cast<BYTE*>(&parts) + sizeof(parts)),
       PUBLICKEY_RSA_PARTS_HSM},
  };
  // Four encodings of one key go in, and the stored bytes must be the same PKCS#1 form for all of
  // them.
  for (const auto& c : cases) {
    ClearLog();
    HKEYCTX key = nullptr;
    ASSERT_EQ(DImportKey(session_, const_cast<char*>(c.name), nullptr, c.blob, ALG_OBJ_PUBKEY_RSA, 0,
                         const_cast<BYTE*>(c.data.data()),
                         static_cast<DWORD>(c.data.size()), &key),
              D_SUCCESS)
        << c.name;
    Track(key);
    // The import was asked for the general RSA public-key object; the handle must come back with
    // the id for the actual key size.
    EXPECT_EQ(AsKey(key)->dwKeyAlgId, ALG_RSA_2048_PUB) << c.name;
    json reqs = Requests(19);
    ASSERT_EQ(reqs.size(), 1u);
    // The same length is expected for all four cases, since conversion happens before sending. A
    // 2048-bit key with exponent 65537 takes 270 bytes in PKCS#1, so the length is 41 + 270 = 311.
    EXPECT_EQ(reqs[0]["len"].get<DWORD>(), 41u + pkcs1.size()) << c.name;
    EXPECT_EQ(reqs[0]["alg"], ALG_OBJ_PUBKEY_RSA);
    // The call passed 0 as attributes, so both bits were added by the library.
    EXPECT_EQ(reqs[0]["attrs"], EXPORTABLE_KEY | NO_CRYPTO);
    // What the HSM stores is the PKCS#1 form: read it back through the object export.
    BYTE* out = nullptr;
    DWORD len = 0;
    ASSERT_EQ(GetPubKey(key, &out, &len), D_SUCCESS) << c.name;
    EXPECT_EQ(Bytes(out, out + len), pkcs1) << c.name;
    DFree(out);
  }
  // An EC SubjectPublicKeyInfo is stored as given.
  ASSERT_TRUE(cli_.Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"));
  ASSERT_TRUE(cli_.Run("pkey -in ec.pem -pubout -outform DER -out ec.der"));
  const Bytes ec = cli_.Read("ec.der");
  HKEYCTX eckey = nullptr;
  ASSERT_EQ(DImportKey(session_, const_cast<char*>("imp_ec"), nullptr, PUBLICKEY_BLOB_HSM, ALG_OBJ_PUBKEY_ECC, 0,
                       const_cast<BYTE*>(ec.data()), static_cast<DWORD>(ec.size()), &eckey),
            D_SUCCESS);
  Track(eckey);
  EXPECT_EQ(AsKey(eckey)->dwKeyAlgId, ALG_ECC_SECP256R1_PUB);
  // Compares the bytes kept in the local handle with the imported file, showing that EC keys skip
  // the PKCS#1 conversion applied to RSA.
  EXPECT_EQ(Bytes(AsKey(eckey)->KeyData.pbData, AsKey(eckey)->KeyData.pbData + AsKey(eckey)->KeyData.dwLength), ec);
}

TEST_F(PubKeyE2E, UnnamedImportIsTemporaryInTheLongForm) {
  const Bytes aes = Pattern(16);
  ClearLog();
  HKEYCTX key = nullptr;
  // With a null name the library has to make up an id itself. The checks below read it from the
  // request and then find the key in the simulator under it.
  ASSERT_EQ(DImportKey(session_, nullptr, nullptr, PLAINTEXTKEY_BLOB, ALG_AES_128, EXPORTABLE_KEY,
                       const_cast<BYTE*>(aes.data()), 16, &key),
            D_SUCCESS);
  Track(key);
  json reqs = Requests(19);
  ASSERT_EQ(reqs.size(), 1u);
  // The long form has 58 bytes before the key, so a 16-byte AES key makes 74, with the top bit set
  // to mark the form.
  EXPECT_EQ(reqs[0]["len"].get<DWORD>(), 0x80000000u | (58u + 16u));
  EXPECT_EQ(reqs[0]["attrs"], EXPORTABLE_KEY | TEMPORARY_KEY);
  const std::string name = reqs[0]["name"];
  EXPECT_EQ(name.size(), 32u);
  // The generated name must consist of lower-case hex digits, 32 of them by the check above.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The temporary bit went over the wire but must not show in the handle's attributes; the handle
  // records it in bTempKey instead.
  EXPECT_EQ(AsKey(key)->dwKeyAttr, static_cast<DWORD>(EXPORTABLE_KEY));
  EXPECT_EQ(AsKey(key)->bTempKey, TRUE);
  EXPECT_EQ(std::string(AsKey(key)->szKeyId), name);
  EXPECT_EQ(SecretKey(name), aes);

  // Names: 33 characters take the long form, 49 are accepted (fully qualified), 3DES gets its parity.
  const std::string n33 = std::string(kVerifyEncryptUser) + "/" + std::string(24, 'a');
  ClearLog();
  Bytes tdes(24, 0x00);
  ASSERT_EQ(DImportKey(session_, const_cast<char*>(n33.c_str()), nullptr, PLAINTEXTKEY_BLOB, ALG_3DES_168,
                       EXPORTABLE_KEY, tdes.data(), 24, &key),
            D_SUCCESS);
  Track(key);
  reqs = Requests(19);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["len"].get<DWORD>(), 0x80000000u | (58u + 24u));
  // The simulator files the key under its bare name, so the lookup leaves out the user prefix that
  // was sent. Each zero byte had an even number of set bits, and setting its lowest bit gives
  // 0x01.
  EXPECT_EQ(SecretKey(std::string(24, 'a')), Bytes(24, 0x01));  // odd parity of zero bytes
}

// ---------------------------------------------------------------- verification

TEST_F(PubKeyE2E, RsaVerificationOnEveryRoad) {
  HKEYCTX key = Generate("rsa_verify", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  HHASHCTX h = HashOf(ALG_SHA2_256, kVerifyEncryptMessage);
  const Bytes sig = Sign(h, key);
  HKEYCTX pub = OfflinePublic("rsa_verify", ALG_RSA_2048_PUB);
  ASSERT_NE(pub, nullptr);

  // HSM road: request 69 with the wire padding code and the hash.
  ClearLog();
  EXPECT_EQ(Verify(h, sig, key, 0), D_SUCCESS);
  // The error code shows who refused the signature: D_ERR_INVALID_SIGNATURE comes from the HSM's
  // reply, D_INVALID_SIGNATURE from the local check further down.
  EXPECT_EQ(Verify(h, Tampered(sig), key, 0), D_ERR_INVALID_SIGNATURE);
  json reqs = Requests(69);
  ASSERT_EQ(reqs.size(), 2u);
  // 116 bytes of fixed fields and a 256-byte signature, 372 in all.
  EXPECT_EQ(reqs[0]["len"].get<DWORD>(), 116u + 256u);
  Bytes p = Unhex(reqs[0]["payload_hex"]);
  // Building the string from a plain char pointer stops at the first zero byte, so this also
  // checks that the id is followed by zero fill.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data())), "rsa_verify");
  EXPECT_EQ(p[50], 2);  // PKCS#1 v1.5
  EXPECT_EQ(p[51], ALG_SHA2_256);

  // Local road with the key fetched from the HSM (request 9), and with an unnamed handle.
  Mark();
  EXPECT_EQ(Verify(h, sig, key, OFFLINE_VERIFY), D_SUCCESS);
  EXPECT_EQ(Verify(h, Tampered(sig), key, OFFLINE_VERIFY), D_INVALID_SIGNATURE);
  // One export per call: the fetched public key is not kept in the handle, and no request 69
  // appears although the key has a name.
  EXPECT_EQ(WireCodes(), (std::vector<int>{9, 9}));
  Mark();
  EXPECT_EQ(Verify(h, sig, pub, 0), D_SUCCESS);
  EXPECT_EQ(Verify(h, Tampered(sig), pub, 0), D_INVALID_SIGNATURE);
  // The unnamed handle carries its own key bytes, so neither an export nor a verification request
  // may be seen.
  EXPECT_TRUE(WireCodes().empty());

  // PSS through the HSM road.
  DWORD pss = D_PSS_PADDING;
  // The padding belongs to the key handle and affects signing and verifying alike, so the PSS
  // signature has to be made after this call.
  ASSERT_EQ(DSetKeyParam(key, DKP_PADDING, reinterpret_cast<BYTE*>(&pss), 4, 0), D_SUCCESS);
  const Bytes pss_sig = Sign(h, key);
  EXPECT_EQ(Verify(h, pss_sig, key, 0), D_SUCCESS);
  EXPECT_EQ(Verify(h, Tampered(pss_sig), key, 0), D_ERR_INVALID_SIGNATURE);
}

TEST_F(PubKeyE2E, RsaBareHashCheck) {
  HKEYCTX key = Generate("rsa_bare", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  HHASHCTX h = HashOf(ALG_SHA2_256, kVerifyEncryptMessage);
  const Bytes sig = Sign(h, key, NO_HASH_OID);
  HKEYCTX pub = OfflinePublic("rsa_bare", ALG_RSA_2048_PUB);
  // The second round adds OFFLINE_VERIFY to show that NO_HASH_OID wins: both rounds must give the
  // same results by the same bare-hash check.
  for (DWORD extra : {0u, static_cast<DWORD>(OFFLINE_VERIFY)}) {
    Mark();
    EXPECT_EQ(Verify(h, sig, key, NO_HASH_OID | extra), D_SUCCESS) << extra;
    const int bad = Verify(h, Tampered(sig), key, NO_HASH_OID | extra);
    // Changing one bit of the signature scrambles the whole recovered block. Usually its padding
    // is broken and the result is D_BAD_DATA; by chance the padding may still parse, and then the
    // length or content comparison fails. Expecting one code alone would make the test depend on
    // the key.
    EXPECT_TRUE(bad == D_INVALID_SIGNATURE || bad == D_BAD_DATA) << bad;
    for (int code : WireCodes()) EXPECT_NE(code, 69);  // never the HSM's verification
  }
  // An unnamed key is accepted with this flag because the check is local. The ECDSA test below
  // shows the opposite for an EC key.
  EXPECT_EQ(Verify(h, sig, pub, NO_HASH_OID), D_SUCCESS);
  // A DigestInfo signature decrypts to more than the hash: 1037.
  const Bytes full = Sign(h, key);
  // For SHA-256 the recovered DigestInfo has 51 bytes against a hash of 32, so the length
  // comparison already refuses it.
  EXPECT_EQ(Verify(h, full, key, NO_HASH_OID), D_INVALID_SIGNATURE);
  // Refusals before any decryption.
  DWORD pss = D_PSS_PADDING;
  ASSERT_EQ(DSetKeyParam(key, DKP_PADDING, reinterpret_cast<BYTE*>(&pss), 4, 0), D_SUCCESS);
  EXPECT_EQ(Verify(h, sig, key, NO_HASH_OID), D_INVALID_PADDING);
  DWORD pkcs1 = D_PKCS1_PADDING;
  // Restores the padding, because otherwise the next call would stop at the padding check and not
  // reach the length check.
  ASSERT_EQ(DSetKeyParam(key, DKP_PADDING, reinterpret_cast<BYTE*>(&pkcs1), 4, 0), D_SUCCESS);
  // One byte over the 1024 limit, tried on both paths: with the flag the copy buffer sets the
  // limit, without it the signature field of request 69 does.
  EXPECT_EQ(Verify(h, Bytes(1025, 1), key, NO_HASH_OID), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(Verify(h, Bytes(1025, 1), key, 0), D_INVALID_DATA_LENGTH);
}

TEST_F(PubKeyE2E, EcdsaVerification) {
  HKEYCTX key = Generate("ec_verify", ALG_ECC_SECP256R1);
  ASSERT_NE(key, nullptr);
  HHASHCTX h = HashOf(ALG_SHA2_256, kVerifyEncryptMessage);
  const Bytes sig = Sign(h, key);
  ClearLog();
  EXPECT_EQ(Verify(h, sig, key, 0), D_SUCCESS);
  EXPECT_EQ(Verify(h, Tampered(sig), key, 0), D_ERR_INVALID_SIGNATURE);
  EXPECT_EQ(Verify(h, sig, key, NO_HASH_OID), D_SUCCESS);  // an ordinary request 70
  // The valid, the tampered and the NO_HASH_OID call. For an EC key that flag changes nothing
  // about the request.
  ASSERT_EQ(Requests(70).size(), 3u);
  EXPECT_EQ(Unhex(Requests(70)[0]["payload_hex"])[50], 1);  // wire padding of 0
  EXPECT_EQ(Verify(h, sig, key, OFFLINE_VERIFY), D_SUCCESS);
  EXPECT_EQ(Verify(h, Tampered(sig), key, OFFLINE_VERIFY), D_INVALID_SIGNATURE);
  HKEYCTX pub = OfflinePublic("ec_verify", ALG_ECC_SECP256R1_PUB);
  EXPECT_EQ(Verify(h, sig, pub, 0), D_SUCCESS);
  EXPECT_EQ(Verify(h, Tampered(sig), pub, 0), D_INVALID_SIGNATURE);
  // The flag rules out the offline path and the missing id rules out the HSM, so nothing is left
  // for this combination.
  EXPECT_EQ(Verify(h, sig, pub, NO_HASH_OID), D_INVALID_KEY);
  // ECDSA signatures stop at 320 bytes, well below the RSA limit, so 321 is the first length
  // refused.
  EXPECT_EQ(Verify(h, Bytes(321, 1), key, 0), D_INVALID_DATA_LENGTH);
}

TEST_F(PubKeyE2E, EdDsaVerifiesTheCollectedMessage) {
  HKEYCTX key = Generate("ed_verify", ALG_ECX_ED25519);
  ASSERT_NE(key, nullptr);
  // An identity handle collects the message instead of digesting it, which EdDSA needs because it
  // signs the message itself. The flags are 0 here in place of the helper's default OFFLINE_HASH.
  HHASHCTX h = HashOf(ALG_IDENTITY_FUNC, kVerifyEncryptMessage, 0);
  const Bytes sig = Sign(h, key);
  ASSERT_EQ(sig.size(), 64u);
  ClearLog();
  EXPECT_EQ(Verify(h, sig, key, 0), D_SUCCESS);
  EXPECT_EQ(Verify(h, Tampered(sig), key, 0), D_ERR_INVALID_SIGNATURE);
  json reqs = Requests(72);
  ASSERT_EQ(reqs.size(), 2u);
  // 50 bytes of id, one constant byte and a 256-byte signature field make 307, and the 11-byte
  // message brings the length to 318. The 64-byte signature does not change this, since its field
  // is filled with zeros.
  EXPECT_EQ(reqs[0]["len"].get<DWORD>(), 307u + kVerifyEncryptMessage.size());
  Bytes p = Unhex(reqs[0]["payload_hex"]);
  // The message is the last part of the request, so it is compared from the end.
  EXPECT_EQ(Bytes(p.end() - kVerifyEncryptMessage.size(), p.end()), kVerifyEncryptMessage);
  EXPECT_EQ(Verify(h, sig, key, OFFLINE_VERIFY), D_SUCCESS);
  EXPECT_EQ(Verify(h, Tampered(sig), key, OFFLINE_VERIFY), D_INVALID_SIGNATURE);
  HHASHCTX sha = HashOf(ALG_SHA2_256, kVerifyEncryptMessage);
  // The digest handle gives an empty message for this key. The mode is checked before the message,
  // so the refusal is about the mode.
  EXPECT_EQ(Verify(sha, sig, key, 0), D_INVALID_PARAM);  // "Invalid mode."
}

TEST_F(PubKeyE2E, DsaAndPostQuantumRequests) {
  // The DSA key is created inside the simulator by a control command and then opened by name like
  // any other HSM key.
  Control({{"cmd", "crypto"}, {"op", "gen_dsa"}, {"owner", kVerifyEncryptUser}, {"name", "dsa_verify"}, {"alg", 150}});
  HKEYCTX dsa = Open("dsa_verify");
  ASSERT_NE(dsa, nullptr);
  HHASHCTX h = HashOf(ALG_SHA2_256, kVerifyEncryptMessage);
  const Bytes sig = Sign(h, dsa);
  EXPECT_EQ(Verify(h, sig, dsa, 0), D_SUCCESS);
  EXPECT_EQ(Verify(h, Tampered(sig), dsa, 0), D_ERR_INVALID_SIGNATURE);
  EXPECT_EQ(Requests(81).size(), 2u);

  // ML-DSA: only the public-key id is verified in the HSM.
  Control({{"cmd", "crypto"}, {"op", "put"}, {"owner", kVerifyEncryptUser}, {"name", "mldsa_pub"}, {"alg", 0x80000000u | 500u},
           {"data_hex", "00"}});
  HKEYCTX ml = Open("mldsa_pub");
  ASSERT_NE(ml, nullptr);
  HHASHCTX id = HashOf(ALG_IDENTITY_FUNC, kVerifyEncryptMessage, 0);
  ClearLog();
  EXPECT_EQ(Verify(id, Bytes(2420, 7), ml, 0), D_SUCCESS);
  // One byte short of the 2420 accepted above. The filler bytes are the same, so the differing
  // length is what brings the refusal back as an HSM error.
  EXPECT_EQ(Verify(id, Bytes(2419, 7), ml, 0), D_ERR_INVALID_SIGNATURE);
  json reqs = Requests(92);
  ASSERT_EQ(reqs.size(), 2u);
  // The fixed part of 314 bytes, the 11-byte message and the 2420-byte signature add up to 2745.
  EXPECT_EQ(reqs[0]["len"].get<DWORD>(), 314u + kVerifyEncryptMessage.size() + 2420u);
  EXPECT_EQ(Unhex(reqs[0]["message_hex"]), kVerifyEncryptMessage);
  EXPECT_EQ(reqs[0]["key"], "mldsa_pub");
  // Overwrites the id in the open handle. Nothing is sent for the next call, because
  // VerifyOnlineSignature finds no request for a private id.
  AsKey(ml)->dwKeyAlgId = 500;  // the private id has no verification request
  EXPECT_EQ(Verify(id, Bytes(2420, 7), ml, 0), D_INVALID_KEY_ALG);
}

// ---------------------------------------------------------------- encryption

class EncryptE2E : public PubKeyE2E {
 protected:
  // An RSA key made by openssl (k.pem) and imported into the HSM.
  HKEYCTX ImportRsa(const std::string& name) {
    // Leaves k.pem, k.der and pub.pem in the tool's working directory, where the tests use them as
    // the reference key. A second call would overwrite them, so a test should import one key this
    // way.
    EXPECT_TRUE(cli_.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem"));
    // Asks for the traditional PKCS#1 private-key encoding, which is what is handed to DImportKey
    // below.
    EXPECT_TRUE(cli_.Run("rsa -in k.pem -traditional -outform DER -out k.der"));
    EXPECT_TRUE(cli_.Run("pkey -in k.pem -pubout -out pub.pem"));
    const Bytes der = cli_.Read("k.der");
    HKEYCTX key = nullptr;
    EXPECT_EQ(DImportKey(session_, const_cast<char*>(name.c_str()), nullptr, PRIVATEKEY_BLOB, ALG_RSA_2048,
                         EXPORTABLE_KEY, const_cast<BYTE*>(der.data()), static_cast<DWORD>(der.size()), &key),
              D_SUCCESS);
    return Track(key);
  }
  static void SetDword(HKEYCTX key, DWORD param, DWORD value) {
    // A failed assertion here returns from this helper alone; the calling test goes on and reports
    // its own failure later.
    ASSERT_EQ(DSetKeyParam(key, param, reinterpret_cast<BYTE*>(&value), sizeof(value), 0), D_SUCCESS) << param;
  }
};

TEST_F(EncryptE2E, RsaBothWaysWithOpenssl) {
  HKEYCTX key = ImportRsa("rsa_enc");
  ASSERT_NE(key, nullptr);
  const Bytes plain = Pattern(40);

  // DEncrypt with the public half: openssl decrypts it.
  Bytes buf = plain;
  // Encryption happens in place and the output is a full modulus of 256 bytes, so the 40-byte
  // input needs the room before the call. len says how much of it is input.
  buf.resize(256);
  DWORD len = static_cast<DWORD>(plain.size());
  ASSERT_EQ(DEncrypt(key, nullptr, TRUE, 0, buf.data(), &len, 256), D_SUCCESS);
  ASSERT_EQ(len, 256u);
  ASSERT_TRUE(cli_.Write("c.bin", buf));
  ASSERT_TRUE(cli_.Run("pkeyutl -decrypt -inkey k.pem -in c.bin -out p.bin"));
  EXPECT_EQ(cli_.Read("p.bin"), plain);
  // With a null buffer the call writes no data and reports through len the size a real call would
  // need.
  len = 0;
  EXPECT_EQ(DEncrypt(key, nullptr, TRUE, 0, nullptr, &len, 0), D_SUCCESS);  // size query
  EXPECT_EQ(len, 256u);

  // openssl encrypts (PKCS#1 v1.5, OAEP with SHA-1, OAEP with SHA-256): DDecrypt recovers.
  ASSERT_TRUE(cli_.Write("plain.bin", plain));
  struct Case {
    DWORD padding;
    const char* opts;
  } cases[] = {
      {D_PKCS1_PADDING, ""},
      {3, "-pkeyopt rsa_padding_mode:oaep"},
      {8, "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
  };
  for (const auto& c : cases) {
    // The padding is set on the key before each decryption and must match the tool's options on
    // the next line. The last round leaves the SHA-256 OAEP setting on the key, which the DEncrypt
    // check after the loop relies on.
    SetDword(key, DKP_PADDING, c.padding);
    ASSERT_TRUE(cli_.Run(std::string("pkeyutl -encrypt -pubin -inkey pub.pem -in plain.bin -out e.bin ") + c.opts));
    Bytes enc = cli_.Read("e.bin");
    DWORD n = static_cast<DWORD>(enc.size());
    ASSERT_EQ(DDecrypt(key, nullptr, TRUE, 0, enc.data(), &n), D_SUCCESS) << c.padding;
    // DDecrypt shortens n to the recovered 40 bytes; the rest of the 256-byte buffer is not part
    // of the result.
    enc.resize(n);
    EXPECT_EQ(enc, plain) << c.padding;
  }
  // The key's OAEP padding plays no part in DEncrypt: it stays PKCS#1 v1.5.
  buf = plain;
  buf.resize(256);
  len = static_cast<DWORD>(plain.size());
  ASSERT_EQ(DEncrypt(key, nullptr, TRUE, 0, buf.data(), &len, 256), D_SUCCESS);
  ASSERT_TRUE(cli_.Write("c2.bin", buf));
  ASSERT_TRUE(cli_.Run("pkeyutl -decrypt -inkey k.pem -in c2.bin -out p2.bin"));
  EXPECT_EQ(cli_.Read("p2.bin"), plain);

  // Raw: DDecrypt with RAW_RSA hands back the whole block.
  Bytes raw_in = cli_.Read("e.bin");
  DWORD n = static_cast<DWORD>(raw_in.size());
  ASSERT_EQ(DDecrypt(key, nullptr, TRUE, 0x1, raw_in.data(), &n), D_SUCCESS);
  EXPECT_EQ(n, 256u);
  ASSERT_TRUE(cli_.Run("pkeyutl -decrypt -inkey k.pem -in e.bin -out raw.bin -pkeyopt rsa_padding_mode:none"));
  EXPECT_EQ(raw_in, cli_.Read("raw.bin"));
}

TEST_F(EncryptE2E, RsaSignOpTypeOneBlocks) {
  HKEYCTX key = ImportRsa("rsa_signop");
  ASSERT_NE(key, nullptr);
  const Bytes plain = Pattern(20);
  Bytes buf = plain;
  buf.resize(256);
  DWORD len = static_cast<DWORD>(plain.size());
  ASSERT_EQ(DEncrypt(key, nullptr, TRUE, RSA_SIGN_OP, buf.data(), &len, 256), D_SUCCESS);
  ASSERT_TRUE(cli_.Write("s.bin", buf));
  // Recovers the data from a type 1 block with the public key, proving that the block was made by
  // the private-key operation and not by ordinary encryption.
  ASSERT_TRUE(cli_.Run("pkeyutl -verifyrecover -pubin -inkey pub.pem -in s.bin -out r.bin"));
  EXPECT_EQ(cli_.Read("r.bin"), plain);

  // The public key decrypts it locally, only when asked to.
  ASSERT_TRUE(cli_.Run("pkey -pubin -in pub.pem -outform DER -out pub.der"));
  const Bytes spki = cli_.Read("pub.der");
  HKEYCTX pub = nullptr;
  ASSERT_EQ(DImportKey(session_, nullptr, nullptr, PUBLICKEY_BLOB, static_cast<int>(ALG_RSA_2048_PUB), 0,
                       const_cast<BYTE*>(spki.data()),
                       static_cast<DWORD>(spki.size()), &pub),
            D_SUCCESS);
  Track(pub);
  Bytes back = buf;
  DWORD n = 256;
  // The refused call must leave back and n alone, since the next line uses both again as its
  // input.
  EXPECT_EQ(DDecrypt(pub, nullptr, TRUE, 0, back.data(), &n), D_INVALID_KEY_ALG);
  ASSERT_EQ(DDecrypt(pub, nullptr, TRUE, RSA_SIGN_OP, back.data(), &n), D_SUCCESS);
  back.resize(n);
  EXPECT_EQ(back, plain);

  // RSA_SIGN_OP with RAW_RSA: the data must already be key-size long.
  Bytes block = Pattern(256, 0);
  // A leading zero byte keeps the number below any 2048-bit modulus, which the raw operation
  // requires of its input.
  block[0] = 0;
  len = 256;
  ASSERT_EQ(DEncrypt(key, nullptr, TRUE, RSA_SIGN_OP | 0x2, block.data(), &len, 256), D_SUCCESS);
  len = 255;
  // The buffer really has 256 bytes while len says 255, so the refusal can only come from the
  // stated length.
  Bytes short_block = Pattern(256);
  EXPECT_EQ(DEncrypt(key, nullptr, TRUE, RSA_SIGN_OP | 0x2, short_block.data(), &len, 256), D_INVALID_DATA_LENGTH);

  // A public handle encrypts too; openssl decrypts it.
  buf = plain;
  buf.resize(256);
  len = static_cast<DWORD>(plain.size());
  ASSERT_EQ(DEncrypt(pub, nullptr, TRUE, 0, buf.data(), &len, 256), D_SUCCESS);
  ASSERT_TRUE(cli_.Write("c.bin", buf));
  ASSERT_TRUE(cli_.Run("pkeyutl -decrypt -inkey k.pem -in c.bin -out p.bin"));
  EXPECT_EQ(cli_.Read("p.bin"), plain);
}

// RSA without padding takes exactly one modulus of input, on every road: a
// longer input must not come back with its tail unchanged beside the result.
TEST_F(EncryptE2E, RawRsaTakesExactlyTheModulusLength) {
  HKEYCTX key = ImportRsa("rsa_raw_len");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(cli_.Run("pkey -pubin -in pub.pem -outform DER -out pub.der"));
  const Bytes spki = cli_.Read("pub.der");
  HKEYCTX pub = nullptr;
  ASSERT_EQ(DImportKey(session_, nullptr, nullptr, PUBLICKEY_BLOB, static_cast<int>(ALG_RSA_2048_PUB), 0,
                       const_cast<BYTE*>(spki.data()), static_cast<DWORD>(spki.size()), &pub),
            D_SUCCESS);
  Track(pub);
  // Covers both calls and both directions of the key, so that the length rule is tested wherever
  // unpadded RSA can be reached.
  struct Road {
    const char* name;
    HKEYCTX key;
    bool encrypt;
    DWORD flags;
  } roads[] = {
      {"DEncrypt RAW_RSA", key, true, RAW_RSA},
      {"DEncrypt RSA_SIGN_OP|RAW_RSA", key, true, RSA_SIGN_OP | RAW_RSA},
      {"DDecrypt RAW_RSA", key, false, RAW_RSA},
      {"DDecrypt public RSA_SIGN_OP|RAW_RSA", pub, false, RSA_SIGN_OP | RAW_RSA},
  };
  const DWORD modulus = 256;
  // The neighbours 255 and 257 catch an off-by-one limit. 512 is a whole multiple of the modulus
  // and would reveal code that works block by block.
  for (const DWORD length : {modulus - 1, modulus, modulus + 1, DWORD{300}, DWORD{512}, DWORD{1000}, DWORD{5000}}) {
    for (const auto& road : roads) {
      // The buffer is made at least one modulus long, so a result written for the 255-byte case
      // would still land inside it.
      Bytes data = Pattern(std::max(length, modulus), 0);
      data[0] = 0;  // below the modulus whatever the key
      DWORD len = length;
      const int rv = road.encrypt
                         ? DEncrypt(road.key, nullptr, TRUE, road.flags, data.data(), &len,
                                    static_cast<DWORD>(data.size()))
                         : DDecrypt(road.key, nullptr, TRUE, road.flags, data.data(), &len);
      if (length == modulus) {
        EXPECT_EQ(rv, D_SUCCESS) << road.name << " " << length;
        EXPECT_EQ(len, modulus) << road.name;
      } else {
        EXPECT_EQ(rv, D_INVALID_DATA_LENGTH) << road.name << " " << length;
      }
    }
  }
  // The one accepted length is the textbook operation, as openssl does it.
  Bytes block = Pattern(modulus, 0);
  block[0] = 0;
  ASSERT_TRUE(cli_.Write("block.bin", block));
  DWORD len = modulus;
  ASSERT_EQ(DEncrypt(key, nullptr, TRUE, RAW_RSA, block.data(), &len, modulus), D_SUCCESS);
  ASSERT_TRUE(cli_.Run("pkeyutl -encrypt -pubin -inkey pub.pem -in block.bin -out ref.bin "
                       "-pkeyopt rsa_padding_mode:none"));
  EXPECT_EQ(block, cli_.Read("ref.bin"));
}

TEST_F(EncryptE2E, SymmetricModesRoundTripAndMatchOpensslEnc) {
  HKEYCTX key = Generate("aes_enc", ALG_AES_128, EXPORTABLE_KEY);
  ASSERT_NE(key, nullptr);
  const Bytes secret = SecretKey("aes_enc");
  const Bytes iv = Pattern(16, 9);
  ASSERT_EQ(DSetKeyParam(key, DKP_IV, const_cast<BYTE*>(iv.data()), 16, 0), D_SUCCESS);
  struct Case {
    DWORD mode;
    DWORD padding;
    size_t len;
    // Where this is null the case is checked by a round trip through the library alone.
    const char* enc;  // openssl enc cipher, or null where openssl enc has none
  } cases[] = {
      {1, 1, 37, "aes-128-ecb"}, {2, 1, 37, "aes-128-cbc"}, {2, 1, 32, "aes-128-cbc"},
      {16, 0, 37, "aes-128-ofb"}, {32, 0, 37, nullptr},     {4, 1, 32, nullptr},
      {64, 1, 21, nullptr},
  };
  const Bytes plain_all = Pattern(64, 1);
  for (const auto& c : cases) {
    SetDword(key, DKP_MODE, c.mode);
    SetDword(key, DKP_PADDING, c.padding);
    // The IV is set anew for each case so that no state from the previous one can carry over. Mode
    // 32 gets the first 12 bytes, the others all 16.
    ASSERT_EQ(DSetKeyParam(key, DKP_IV, const_cast<BYTE*>(iv.data()), c.mode == 32 ? 12 : 16, 0), D_SUCCESS);
    const Bytes plain(plain_all.begin(), plain_all.begin() + static_cast<long>(c.len));
    Bytes buf = plain;
    // Padding can lengthen the data: 37 bytes become 48, and 32 also become 48 because a full
    // block is added. The 128 bytes leave room for that.
    buf.resize(128);
    DWORD len = static_cast<DWORD>(plain.size());
    ASSERT_EQ(DEncrypt(key, nullptr, TRUE, 0, buf.data(), &len, 128), D_SUCCESS) << c.mode << " " << c.len;
    buf.resize(len);
    if (c.enc != nullptr) {
      ASSERT_TRUE(cli_.Write("plain.bin", plain));
      std::string cmd = std::string("enc -") + c.enc + " -K " + Hex(secret) + " -in plain.bin -out ref.bin";
      // ECB takes no IV, so the option is left out for mode 1.
      if (c.mode != 1) cmd += " -iv " + Hex(iv);
      // The tool pads by default; this has to be switched off where the key's padding is 0, or it
      // would treat the data differently.
      if (c.padding == 0) cmd += " -nopad";
      ASSERT_TRUE(cli_.Run(cmd)) << cmd;
      EXPECT_EQ(buf, cli_.Read("ref.bin")) << c.mode;
      ASSERT_TRUE(cli_.Write("ct.bin", buf));
      std::string dec = std::string("enc -d -") + c.enc + " -K " + Hex(secret) + " -in ct.bin -out back.bin";
      if (c.mode != 1) dec += " -iv " + Hex(iv);
      if (c.padding == 0) dec += " -nopad";
      ASSERT_TRUE(cli_.Run(dec)) << dec;
      EXPECT_EQ(cli_.Read("back.bin"), plain) << c.mode;
    }
    DWORD n = len;
    ASSERT_EQ(DDecrypt(key, nullptr, TRUE, 0, buf.data(), &n), D_SUCCESS) << c.mode;
    buf.resize(n);
    EXPECT_EQ(buf, plain) << c.mode;
  }
  // 3DES CBC as well.
  HKEYCTX tdes = Generate("tdes_enc", ALG_3DES_168, EXPORTABLE_KEY);
  ASSERT_NE(tdes, nullptr);
  const Bytes tkey = SecretKey("tdes_enc");
  const Bytes tiv = Pattern(8, 5);
  ASSERT_EQ(DSetKeyParam(tdes, DKP_IV, const_cast<BYTE*>(tiv.data()), 8, 0), D_SUCCESS);
  const Bytes plain = Pattern(29);
  Bytes buf = plain;
  buf.resize(64);
  DWORD len = static_cast<DWORD>(plain.size());
  ASSERT_EQ(DEncrypt(tdes, nullptr, TRUE, 0, buf.data(), &len, 64), D_SUCCESS);
  buf.resize(len);
  ASSERT_TRUE(cli_.Write("p3.bin", plain));
  ASSERT_TRUE(cli_.Run("enc -des-ede3-cbc -K " + Hex(tkey) + " -iv " + Hex(tiv) + " -in p3.bin -out r3.bin"));
  EXPECT_EQ(buf, cli_.Read("r3.bin"));
  DWORD n = len;
  ASSERT_EQ(DDecrypt(tdes, nullptr, TRUE, 0, buf.data(), &n), D_SUCCESS);
  buf.resize(n);
  EXPECT_EQ(buf, plain);
}

// ---------------------------------------------------------------- random numbers

TEST_F(PubKeyE2E, RandomChunksAndTheZeroLengthCase) {
  struct Case {
    DWORD len;
    // Expected sizes of the single requests: 5000 is split into 2048 + 2048 + 904, and 2049 leaves
    // a last request for one byte.
    std::vector<DWORD> chunks;
  } cases[] = {{2048, {2048}}, {2049, {2048, 1}}, {5000, {2048, 2048, 904}}, {1, {1}}};
  for (const auto& c : cases) {
    Mark();
    // Eight marker bytes follow the requested range; the check below fails if the last chunk is
    // copied too long.
    Bytes buf(c.len + 8, 0xEE);
    ASSERT_EQ(DGetRandom(session_, buf.data(), c.len), D_SUCCESS) << c.len;
    EXPECT_EQ(WireLens(15), c.chunks) << c.len;
    EXPECT_EQ(Bytes(buf.end() - 8, buf.end()), Bytes(8, 0xEE)) << c.len;  // nothing past the length
  }
  Mark();
  // A length of 0 succeeds before the session or buffer is looked at, so both may be null and no
  // request is sent. With length 4 the same nulls are errors, the session being reported first.
  EXPECT_EQ(DGetRandom(nullptr, nullptr, 0), D_SUCCESS);
  EXPECT_EQ(DGetRandom(session_, nullptr, 0), D_SUCCESS);
  EXPECT_TRUE(WireLens(15).empty());
  EXPECT_EQ(DGetRandom(nullptr, nullptr, 4), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetRandom(session_, nullptr, 4), D_INVALID_PARAM);

  // A reply of another size than asked: 1006, nothing copied past the buffer.
  for (int size : {5, 17}) {
    ASSERT_TRUE(sim_->Script(R"({"kind": "reply", "for_code": 15, "id": 0, "payload_size": )" +
                             std::to_string(size) + "}"));
    Bytes buf(16, 0xEE);
    EXPECT_EQ(DGetRandom(session_, buf.data(), 10), D_INVALID_RESPONSE) << size;
    // The 6 bytes behind the requested 10 must still hold the marker. The first 10 are not
    // checked, as their content after a failed call is not promised.
    EXPECT_EQ(Bytes(buf.begin() + 10, buf.end()), Bytes(6, 0xEE));
  }
}

}  // namespace
