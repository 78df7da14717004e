// SPDX-License-Identifier: Apache-2.0
// DImportKey and DExportKey end to end against the simulated HSM: every blob
// type and its refusals, round trips under symmetric and RSA KEKs (request
// 42 as sent), RSA-OAEP exports opened with the key's own private half,
// and the public-key helpers built on them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "key_sim_session.h"
#include "transfer/kek_wrap.h"
#include "keys/key_handle.h"
#include "transfer/key_import.h"
#include "keys/key_params.h"
#include "openssl_cli.h"
#include "velkor.h"
#include "vq_aap.h"
#include "helpers/vq_client_helper_params.h"

namespace {

using vq_test::Hex;
using vq_test::KeyHandle;
using vq_test::Unhex;

constexpr int kAes128 = 7;
constexpr int kAes256 = 9;
constexpr int kRsa1024 = 5;
constexpr int kRsa2048 = 6;
constexpr int kEcP256 = 30;
// Id under which the HSM stores an RSA public key as an object of its own, whatever its size. It
// differs from the ids 5 and 6 of RSA key pairs, so a StoredObject check against it tells a public
// object from a private one.
constexpr int kPubRsaBlob = 351;
// Or-ed into an algorithm id, this bit marks a public key held by the client alone, without an HSM
// object. For RSA-1024 the handle's dwKeyAlgId then reads 5 | 0x80000000 = 0x80000005.
constexpr DWORD kTop = 0x80000000u;

// Lets the tests compare two views of a key: what the client API returns and what the simulator
// has stored or logged. A wrong request that happens to succeed is caught by the second view.
class KeyTransferE2E : public vq_test::KeySimSession<KeyTransferE2E> {
 public:
  static constexpr const char* kAddr = "127.0.17.11";

 protected:
  // A form absent from the simulator's answer reads as an empty string, so the comparison with a
  // real secret fails as a normal expectation instead of throwing.
  std::string SecretHex(const std::string& name) { return KeyForms(name).value("key_hex", ""); }
  std::string SpkiHex(const std::string& name) { return KeyForms(name).value("spki_hex", ""); }

  // The last request 42 as the simulator read it.
  json LastWrap() {
    // back() on an empty log is undefined, so a null json is returned instead. Its fields then
    // compare unequal to the expected numbers and the test fails cleanly.
    auto log = FamilyLog("keyxfer", 42);
    return log.empty() ? json() : log.back();
  }

  OpensslCli cli_;
};

// -- refusals ----------------------------------------------------------------------------------

TEST_F(KeyTransferE2E, ImportRefusalsBeforeAnythingIsSent) {
  KeyHandle aes;
  // A real KEK, so that the PKCS#8 rows are refused for their blob type or algorithm and not for
  // want of a KEK. It is made before Mark() because generating it talks to the HSM.
  ASSERT_EQ(Generate("kek", kAes256, EXPORTABLE_KEY, &aes), D_SUCCESS);
  BYTE data[64] = {1, 2, 3};
  // One byte less than the struct, which has 8256 bytes, to hit the length check at its nearest
  // wrong value.
  std::vector<BYTE> info(sizeof(VQ_RSA_PRIVATE_KEY_INFO) - 1);
  // The rows fall into groups by code: retired forms give D_DEPRECATED, a blob type that cannot be
  // imported or does not fit the algorithm gives D_INVALID_ALG_ID, and a wrapped form without its
  // KEK gives D_INVALID_KEY. The RSA number struct has separate codes for null data and for a
  // wrong length.
  struct Case {
    const char* what;
    DWORD blob;
    int alg;
    HKEYCTX kek;
    BYTE* data;
    DWORD len;
    int rv;
  } cases[] = {
      {"raw blob", RAW_BLOB, kAes128, nullptr, data, 16, D_DEPRECATED},
      {"hotp algorithm", PLAINTEXTKEY_BLOB, 16, nullptr, data, 16, D_DEPRECATED},
      {"hotp blob", HOTP_BLOB, kAes128, nullptr, data, 16, D_INVALID_ALG_ID},
      {"opaque blob", OPAQUE_BLOB, kAes128, nullptr, data, 16, D_INVALID_ALG_ID},
      {"p8 wrapped blob", WRAPPED_KEY_BLOB_P8, kRsa2048, aes.h, data, 16, D_INVALID_ALG_ID},
      {"blob type 0", 0, kAes128, nullptr, data, 16, D_INVALID_ALG_ID},
      {"blob type 20", PUBLICKEY_BLOB_KMIP, kAes128, nullptr, data, 16, D_INVALID_ALG_ID},
      {"blob type 21", 21, kAes128, nullptr, data, 16, D_INVALID_ALG_ID},
      {"private blob, symmetric alg", PRIVATEKEY_BLOB, kAes128, nullptr, data, 16, D_INVALID_ALG_ID},
      {"p8 blob, symmetric alg", PRIVATEKEY_BLOB_P8, kAes128, aes.h, data, 16, D_INVALID_ALG_ID},
      {"strict blob, map alg", PRIVATEKEY_BLOB_STRICT, 90, nullptr, data, 16, D_INVALID_ALG_ID},
      {"rsa parts, no data", PRIVATE_RSA_KEY_INFO, 0, nullptr, nullptr, sizeof(VQ_RSA_PRIVATE_KEY_INFO),
       D_INVALID_PARAM},
      {"rsa parts, 8255 bytes", PRIVATE_RSA_KEY_INFO, 0, nullptr, info.data(), static_cast<DWORD>(info.size()),
       D_INVALID_DATA_LENGTH},
      {"oaep blob without kek", SIMPLE_BLOB_OAEP, kAes128, nullptr, data, 16, D_INVALID_KEY},
      {"wrapped blob without kek", WRAPPED_KEY_BLOB, kAes128, nullptr, data, 16, D_INVALID_KEY},
      {"kmip blob without kek", WRAPPED_KEY_KMIP, kAes128, nullptr, data, 16, D_INVALID_KEY},
      {"offline public key, symmetric alg", PUBLICKEY_BLOB, kAes128, nullptr, data, 16, D_INVALID_ALG_ID},
  };
  // From here on Requests() counts. The key generation above must stay in front of this call, or
  // the check for an empty list at the end would fail.
  Mark();
  for (const auto& c : cases) {
    KeyHandle out;
    out.h = reinterpret_cast<HKEYCTX>(0x1);  // must come back null
    EXPECT_EQ(DImportKey(session_, const_cast<char*>("new"), c.kek, c.blob, c.alg, 0, c.data, c.len, &out.h), c.rv)
        << c.what;
    EXPECT_EQ(out.h, nullptr) << c.what;
  }
  // Tested outside the table because the loop passes a valid out pointer each time. The other
  // arguments form a valid AES-128 import, so the null pointer is the sole reason for the refusal.
  EXPECT_EQ(DImportKey(session_, const_cast<char*>("new"), nullptr, PLAINTEXTKEY_BLOB, kAes128, 0, data, 16, nullptr),
            D_INVALID_PARAM);
  // The codes alone could also have come from the HSM. The empty list shows that the client
  // refused these calls itself, before sending.
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(StoredObject("new").is_null());
}

TEST_F(KeyTransferE2E, ExportRefusals) {
  KeyHandle rsa, aes, kek_rsa, pub_offline;
  ASSERT_EQ(Generate("rsa", kRsa1024, EXPORTABLE_KEY, &rsa), D_SUCCESS);
  ASSERT_EQ(Generate("aes", kAes128, EXPORTABLE_KEY, &aes), D_SUCCESS);
  ASSERT_EQ(Generate("kekrsa", kRsa2048, EXPORTABLE_KEY, &kek_rsa), D_SUCCESS);
  // The public half of kek_rsa goes out and comes back without a name, giving an RSA handle with
  // no HSM object behind it. The row "simple blob under a kek without object" needs it: the HSM
  // can wrap only under a key it holds.
  std::vector<BYTE> pub;
  ASSERT_EQ(Export(kek_rsa.h, nullptr, PUBLICKEY_BLOB, pub), D_SUCCESS);
  ASSERT_EQ(DImportKey(session_, nullptr, nullptr, PUBLICKEY_BLOB, static_cast<int>(kRsa2048 | kTop), 0, pub.data(),
                       static_cast<DWORD>(pub.size()), &pub_offline.h),
            D_SUCCESS);
  Mark();
  // Large enough for these keys, so that no row can end in D_MORE_DATA in place of the refusal it
  // tests.
  BYTE buf[4096];
  // A KEK of the wrong kind gives D_INVALID_KEY_ALG. An absent KEK gives D_INVALID_KEY, except for
  // PRIVATEKEY_BLOB_P8, where it is D_INVALID_PARAM. PRIVATE_RSA_KEY_INFO can be imported but not
  // exported, so here it is refused like the unknown types 0 and 21.
  struct Case {
    const char* what;
    HKEYCTX key;
    HKEYCTX kek;
    DWORD blob;
    int rv;
  } cases[] = {
      {"p8 without kek", rsa.h, nullptr, PRIVATEKEY_BLOB_P8, D_INVALID_PARAM},
      {"private blob under an rsa kek", rsa.h, kek_rsa.h, PRIVATEKEY_BLOB, D_INVALID_KEY_ALG},
      {"simple blob without kek", aes.h, nullptr, SIMPLE_BLOB_OAEP, D_INVALID_KEY},
      {"simple blob under a symmetric kek", aes.h, aes.h, SIMPLE_BLOB_PKCS1, D_INVALID_KEY_ALG},
      {"simple blob under a kek without object", aes.h, pub_offline.h, SIMPLE_BLOB_OAEP, D_INVALID_KEY_ALG},
      {"plain rsa", rsa.h, nullptr, PLAINTEXTKEY_BLOB, D_INVALID_KEY},
      {"raw", aes.h, nullptr, RAW_BLOB, D_DEPRECATED},
      {"rsa parts hsm", rsa.h, nullptr, PUBLICKEY_RSA_PARTS_HSM, D_INVALID_TYPE},
      {"rsa key info", rsa.h, nullptr, PRIVATE_RSA_KEY_INFO, D_INVALID_TYPE},
      {"type 0", rsa.h, nullptr, 0, D_INVALID_TYPE},
      {"type 21", rsa.h, nullptr, 21, D_INVALID_TYPE},
      {"public blob of a symmetric key", aes.h, nullptr, PUBLICKEY_BLOB, D_INVALID_KEY_ALG},
      {"hsm public blob of a private key", rsa.h, nullptr, PUBLICKEY_BLOB_HSM, D_INVALID_KEY},
      {"sym wrapped without kek", aes.h, nullptr, SYM_WRAPPED_KEY_BLOB, D_INVALID_KEY},
      {"wrapped without kek", aes.h, nullptr, WRAPPED_KEY_BLOB, D_INVALID_KEY},
  };
  for (const auto& c : cases) {
    // Reset for each row, since the length is an in-out argument and an earlier call may have
    // changed it.
    DWORD len = sizeof(buf);
    EXPECT_EQ(DExportKey(c.key, c.kek, c.blob, 0, buf, &len), c.rv) << c.what;
  }
  EXPECT_TRUE(Requests().empty());
  DWORD len = sizeof(buf);
  EXPECT_EQ(DExportKey(nullptr, nullptr, PLAINTEXTKEY_BLOB, 0, buf, &len), D_INVALID_KEY);
  EXPECT_EQ(DExportKey(aes.h, nullptr, PLAINTEXTKEY_BLOB, 0, buf, nullptr), D_INVALID_PARAM);
}

// -- plain imports and exports --------------------------------------------------------------------

TEST_F(KeyTransferE2E, PlainKeysInAndOut) {
  std::vector<BYTE> secret(32);
  // Gives 1, 8, 15 up to 218 without wrapping, so the 32 bytes are all different and a shifted,
  // cut or reordered key cannot compare equal.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<BYTE>(i * 7 + 1);
  KeyHandle aes;
  ASSERT_EQ(DImportKey(session_, const_cast<char*>("aes"), nullptr, PLAINTEXTKEY_BLOB, kAes256, EXPORTABLE_KEY,
                       secret.data(), 32, &aes.h),
            D_SUCCESS);
  EXPECT_EQ(SecretHex("aes"), Hex(secret));
  std::vector<BYTE> back;
  ASSERT_EQ(Export(aes.h, nullptr, PLAINTEXTKEY_BLOB, back), D_SUCCESS);
  EXPECT_EQ(back, secret);
  // OPAQUE_BLOB is refused as an import type, yet as an export of a symmetric key it yields the
  // same plain bytes as PLAINTEXTKEY_BLOB.
  ASSERT_EQ(Export(aes.h, nullptr, OPAQUE_BLOB, back), D_SUCCESS);
  EXPECT_EQ(back, secret);
  // A short buffer: 1005 and the needed length.
  BYTE small[8];
  DWORD len = sizeof(small);
  EXPECT_EQ(DExportKey(aes.h, nullptr, OPAQUE_BLOB, 0, small, &len), D_MORE_DATA);
  EXPECT_EQ(len, 32u);

  // RSA private keys: PKCS#1 DER, PKCS#8 DER and the eight numbers.
  ASSERT_TRUE(cli_.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out r.pem"));
  // The same key is written as PKCS#1, as unencrypted PKCS#8 and as its public half. Whichever
  // private form is imported below, the HSM must therefore end up with the one
  // SubjectPublicKeyInfo in spki.
  ASSERT_TRUE(cli_.Run("rsa -in r.pem -traditional -outform DER -out r1.der"));
  ASSERT_TRUE(cli_.Run("pkcs8 -topk8 -nocrypt -in r.pem -outform DER -out r8.der"));
  ASSERT_TRUE(cli_.Run("pkey -in r.pem -pubout -outform DER -out rpub.der"));
  auto der1 = cli_.Read("r1.der");
  auto der8 = cli_.Read("r8.der");
  const std::string spki = Hex(cli_.Read("rpub.der"));
  VQ_RSA_PRIVATE_KEY_INFO info{};
  ASSERT_EQ(DRSAPrivateKey2Info(der1.data(), static_cast<DWORD>(der1.size()), VQ_KEY_IN_DER, &info, 0), D_SUCCESS);
  // The data pointers refer to der1, der8 and info, which must stay alive and unchanged until the
  // loop is done. The info row passes algorithm 0 and leaves the choice to the library, which
  // takes it from the size of the modulus.
  struct Case {
    const char* name;
    DWORD blob;
    int alg;
    BYTE* data;
    DWORD len;
  } cases[] = {
      {"r1", PRIVATEKEY_BLOB, kRsa2048, der1.data(), static_cast<DWORD>(der1.size())},
      {"r8", PRIVATEKEY_BLOB_P8, kRsa2048, der8.data(), static_cast<DWORD>(der8.size())},
      {"rs", PRIVATEKEY_BLOB_STRICT, kRsa2048, der1.data(), static_cast<DWORD>(der1.size())},
      {"ri", PRIVATE_RSA_KEY_INFO, 0, reinterpret_cast<BYTE*>(&info), sizeof(info)},
  };
  for (const auto& c : cases) {
    KeyHandle k;
    ASSERT_EQ(DImportKey(session_, const_cast<char*>(c.name), nullptr, c.blob, c.alg, EXPORTABLE_KEY, c.data, c.len,
                         &k.h),
              D_SUCCESS)
        << c.name;
    EXPECT_EQ(StoredObject(c.name)["alg"], kRsa2048) << c.name;  // the eight numbers: 2048 bits is rsa-2048
    EXPECT_EQ(SpkiHex(c.name), spki) << c.name;
    // The strict export is the PKCS#1 private key alone, whatever the HSM stores in front of it.
    ASSERT_EQ(Export(k.h, nullptr, PRIVATEKEY_BLOB_STRICT, back), D_SUCCESS);
    EXPECT_EQ(Hex(back), Hex(der1)) << c.name;
    // Unlike the strict form, PRIVATEKEY_BLOB hands out the object with what the HSM keeps in
    // front of the PKCS#1 key, hence the longer result.
    std::vector<BYTE> stored;
    ASSERT_EQ(Export(k.h, nullptr, PRIVATEKEY_BLOB, stored), D_SUCCESS);
    EXPECT_GT(stored.size(), back.size());
  }
  // The struct holds the private numbers in clear. OPENSSL_cleanse is used because a plain memset
  // before the end of a variable's life may be optimised away, and it must follow the loop, whose
  // last row imports from this struct.
  OPENSSL_cleanse(&info, sizeof(info));

  // Public keys: offline handles and HSM objects; the public exports of a key pair.
  ASSERT_TRUE(cli_.Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out e.pem"));
  ASSERT_TRUE(cli_.Run("pkey -in e.pem -pubout -outform DER -out epub.der"));
  auto epub = cli_.Read("epub.der");
  KeyHandle offline;
  ASSERT_EQ(DImportKey(session_, nullptr, nullptr, PUBLICKEY_BLOB_X509, static_cast<int>(kEcP256 | kTop), 0,
                       epub.data(), static_cast<DWORD>(epub.size()), &offline.h),
            D_SUCCESS);
  // A key id names an object in the HSM. This handle has none, which the length 0 shows.
  EXPECT_EQ(AsKey(offline.h)->nKeyIdLen, 0);
  auto rpub = cli_.Read("rpub.der");
  KeyHandle pub_obj;
  ASSERT_EQ(DImportKey(session_, const_cast<char*>("pub"), nullptr, PUBLICKEY_BLOB_HSM, kPubRsaBlob, 0, rpub.data(),
                       static_cast<DWORD>(rpub.size()), &pub_obj.h),
            D_SUCCESS);
  EXPECT_EQ(StoredObject("pub")["alg"], kPubRsaBlob);
  KeyHandle pub_opened;
  // Opened without its public part, the handle keeps the blob id the export checks.
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("pub"), USR_KEY_NO_PUBLIC_PART, &pub_opened.h), D_SUCCESS);
  ASSERT_EQ(Export(pub_opened.h, nullptr, PUBLICKEY_BLOB_HSM, back), D_SUCCESS);
  KeyHandle r1;
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("r1"), 0, &r1.h), D_SUCCESS);
  std::vector<BYTE> pkcs1_pub;
  ASSERT_EQ(Export(r1.h, nullptr, PUBLICKEY_BLOB, pkcs1_pub), D_SUCCESS);
  EXPECT_EQ(back, pkcs1_pub);  // the HSM keeps an RSA public key as PKCS#1
  // The public forms ride as flags in the length word of request 9; this HSM has no KMIP form.
  std::vector<BYTE> form;
  EXPECT_EQ(Export(r1.h, nullptr, PUBLICKEY_BLOB_X509, form), D_SUCCESS);
  // The top bit asks for the X.509 form and the next one down for KMIP, while the low bits keep
  // the real payload length of 33 bytes. Code that reads this word as a length has to mask both
  // bits off first.
  EXPECT_EQ(LastRequest(VQ_REQ_ASYM_EXP)["len"], 0x80000000u | 33u);
  // The X.509 form is the key's SubjectPublicKeyInfo, as openssl wrote it.
  EXPECT_EQ(Hex(form.data(), form.size()), spki);
  // The refusal comes from the HSM and not from the client, so the request was sent and its length
  // word can still be checked.
  EXPECT_EQ(Export(r1.h, nullptr, PUBLICKEY_BLOB_KMIP, form), D_ERR_INVALID_OPERATION);
  EXPECT_EQ(LastRequest(VQ_REQ_ASYM_EXP)["len"], 0x40000000u | 33u);
}

// -- under a symmetric KEK -------------------------------------------------------------------------

TEST_F(KeyTransferE2E, SymmetricKekRoundTripsOfEveryWrappedBlobType) {
  KeyHandle kek, aes, rsa, ec;
  // The KEK needs no EXPORTABLE_KEY, as it never leaves the HSM here. The keys to be wrapped are
  // generated with it.
  ASSERT_EQ(Generate("kek", kAes256, 0, &kek), D_SUCCESS);
  ASSERT_EQ(Generate("aes", kAes128, EXPORTABLE_KEY, &aes), D_SUCCESS);
  ASSERT_EQ(Generate("rsa", kRsa1024, EXPORTABLE_KEY, &rsa), D_SUCCESS);
  ASSERT_EQ(Generate("ec", kEcP256, EXPORTABLE_KEY, &ec), D_SUCCESS);
  BYTE iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<BYTE>(0xA0 + i);
  ASSERT_EQ(SetKeyEncParams(kek.h, 1, 2, iv, sizeof(iv)), D_SUCCESS);  // CBC, PKCS#5
  struct Case {
    const char* what;
    HKEYCTX key;
    std::string source;
    DWORD export_blob;
    // Format id expected in the wrap request: -33 for the two PKCS#8 blob types, 0 for the others
    // in this table.
    int export_fmt;
    // Kept apart from export_blob because the two directions do not accept the same types:
    // WRAPPED_KEY_BLOB_P8 can be exported but is refused on import, so the EC row comes back in as
    // PRIVATEKEY_BLOB.
    DWORD import_blob;
    // Goes out unchanged as the fmt field of the unwrap. It is either an algorithm id such as 7
    // for AES-128, or the format id -33, which says how the key is encoded but not what type it
    // is.
    int import_alg;
    bool secret;  // compare key bytes, else public keys
  } cases[] = {
      {"sym wrapped", aes.h, "aes", SYM_WRAPPED_KEY_BLOB, 0, SYM_WRAPPED_KEY_BLOB, kAes128, true},
      {"sym wrapped p11", aes.h, "aes", SYM_WRAPPED_KEY_BLOB_P11, 0, SYM_WRAPPED_KEY_BLOB_P11, kAes128, true},
      {"wrapped", aes.h, "aes", WRAPPED_KEY_BLOB, 0, WRAPPED_KEY_BLOB, kAes128, true},
      {"private blob", rsa.h, "rsa", PRIVATEKEY_BLOB, 0, PRIVATEKEY_BLOB, kRsa1024, false},
      {"private p8 by format", rsa.h, "rsa", PRIVATEKEY_BLOB_P8, -33, PRIVATEKEY_BLOB_P8, -33, false},
      {"wrapped p8 of ec", ec.h, "ec", WRAPPED_KEY_BLOB_P8, -33, PRIVATEKEY_BLOB, -33, false},
      {"strict private blob", rsa.h, "rsa", PRIVATEKEY_BLOB_STRICT, 0, PRIVATEKEY_BLOB_STRICT, kRsa1024, false},
  };
  // Numbers the copies, so the seven rows import as copy0 to copy6 and do not collide in the HSM.
  int n = 0;
  for (const auto& c : cases) {
    // With the log emptied first, LastWrap() cannot return a request left over from the row
    // before.
    ClearFamilyLog("keyxfer");
    std::vector<BYTE> blob;
    ASSERT_EQ(Export(c.key, kek.h, c.export_blob, blob), D_SUCCESS) << c.what;
    json wrap = LastWrap();
    EXPECT_EQ(wrap["op"], 1) << c.what;
    // 2 stands for CBC. The low bit, which would ask the HSM to make the IV itself, is clear
    // because the KEK carries a fixed IV.
    EXPECT_EQ(wrap["mode"], 2);
    EXPECT_EQ(wrap["pad"], 1);
    // The IV field of the request is 32 bytes wide: the 16 bytes a0 to af come first and 16 zero
    // bytes fill the rest.
    EXPECT_EQ(wrap["iv_hex"], Hex(iv, 16) + std::string(32, '0'));
    EXPECT_EQ(wrap["kek"], "kek");
    EXPECT_EQ(wrap["obj"], c.source);
    EXPECT_EQ(wrap["fmt"], c.export_fmt) << c.what;
    // Attributes matter only when a key is created, so the wrap sends 0 and the unwrap below sends
    // the caller's flags.
    EXPECT_EQ(wrap["attrs"], 0);
    std::string name = "copy" + std::to_string(n++);
    KeyHandle copy;
    // NO_CRYPTO is added to EXPORTABLE_KEY so that the attrs check below sees more than one flag
    // pass through unchanged.
    ASSERT_EQ(DImportKey(session_, name.data(), kek.h, c.import_blob, c.import_alg, EXPORTABLE_KEY | NO_CRYPTO,
                         blob.data(), static_cast<DWORD>(blob.size()), &copy.h),
              D_SUCCESS)
        << c.what;
    wrap = LastWrap();
    // op tells the two directions of request 42 apart: 1 wraps for an export, 2 unwraps for an
    // import.
    EXPECT_EQ(wrap["op"], 2);
    EXPECT_EQ(wrap["fmt"], c.import_alg);
    EXPECT_EQ(wrap["attrs"], EXPORTABLE_KEY | NO_CRYPTO);
    EXPECT_EQ(wrap["data_len"], blob.size());
    if (c.secret) {
      EXPECT_EQ(SecretHex(name), SecretHex(c.source)) << c.what;
    } else {
      EXPECT_EQ(SpkiHex(name), SpkiHex(c.source)) << c.what;
    }
    // The handle carries the type the HSM reports for the new key.
    EXPECT_EQ(AsKey(copy.h)->dwKeyAlgId, static_cast<DWORD>(StoredObject(c.source)["alg"].get<int>())) << c.what;
  }
  // KMIP forms: sent with their format ids, refused by this HSM.
  std::vector<BYTE> blob;
  EXPECT_EQ(Export(aes.h, kek.h, WRAPPED_KEY_KMIP, blob), D_ERR_INVALID_OPERATION);
  // The KMIP format ids depend on the direction: -37 on export, -31 on import. On import the blob
  // type decides the field, and the kAes128 passed by the caller does not appear in it.
  EXPECT_EQ(LastWrap()["fmt"], -37);
  BYTE data[32] = {};
  KeyHandle kmip;
  EXPECT_EQ(DImportKey(session_, const_cast<char*>("kmip"), kek.h, WRAPPED_KEY_KMIP, kAes128, 0, data, 32, &kmip.h),
            D_ERR_INVALID_OPERATION);
  EXPECT_EQ(LastWrap()["fmt"], -31);
  EXPECT_EQ(kmip.h, nullptr);
}

TEST_F(KeyTransferE2E, WrappedImportWithoutNameIsTemporary) {
  KeyHandle kek, aes;
  ASSERT_EQ(Generate("kek", kAes256, 0, &kek), D_SUCCESS);
  ASSERT_EQ(Generate("aes", kAes128, EXPORTABLE_KEY, &aes), D_SUCCESS);
  std::vector<BYTE> blob;
  ASSERT_EQ(Export(aes.h, kek.h, WRAPPED_KEY_BLOB, blob), D_SUCCESS);
  KeyHandle tmp;
  ASSERT_EQ(DImportKey(session_, nullptr, kek.h, WRAPPED_KEY_BLOB, kAes128, EXPORTABLE_KEY, blob.data(),
                       static_cast<DWORD>(blob.size()), &tmp.h),
            D_SUCCESS);
  json wrap = LastWrap();
  // Without a name the client adds TEMPORARY_KEY by itself; the caller passed EXPORTABLE_KEY
  // alone.
  EXPECT_EQ(wrap["attrs"], EXPORTABLE_KEY | TEMPORARY_KEY);
  // The unwrap needs an object name in any case, so the client makes one up: 32 lowercase hex
  // digits. The request log is where the test learns it.
  const std::string name = wrap["obj"];
  EXPECT_EQ(name.size(), 32u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(StoredObject(name)["temporary"].get<bool>());
  EXPECT_EQ(AsKey(tmp.h)->bTempKey, TRUE);
  EXPECT_EQ(SecretHex(name), SecretHex("aes"));
  // A name that does not fit its 50-byte field is refused, never cut.
  std::string fifty(50, 'n');
  KeyHandle none;
  EXPECT_EQ(DImportKey(session_, fifty.data(), kek.h, WRAPPED_KEY_BLOB, kAes128, 0, blob.data(),
                       static_cast<DWORD>(blob.size()), &none.h),
            D_INVALID_KEY_ID);
}

TEST_F(KeyTransferE2E, HsmMadeIvIsKeptInTheKekForTheUnwrap) {
  KeyHandle kek, aes;
  ASSERT_EQ(Generate("kek", kAes256, 0, &kek), D_SUCCESS);
  ASSERT_EQ(Generate("aes", kAes256, EXPORTABLE_KEY, &aes), D_SUCCESS);
  BYTE on = 1;
  // Hands the choice of IV to the HSM. The client then has to store the IV that comes back, since
  // the blob cannot be opened without it.
  ASSERT_EQ(DSetKeyParam(kek.h, DKP_IV_AUTO_GEN, &on, 1, 0), D_SUCCESS);
  std::vector<BYTE> first, blob;
  ASSERT_EQ(Export(aes.h, kek.h, SYM_WRAPPED_KEY_BLOB, blob), D_SUCCESS);
  json wrap = LastWrap();
  EXPECT_EQ(wrap["mode"], 2 | 1);  // CBC, IV made by the HSM
  const auto* sym = reinterpret_cast<const tag_SYM_KEY_CTX*>(kek.h);
  EXPECT_EQ(blob.size(), 48u);  // 32 key bytes and a padding block; the IV field is not part of the blob
  // Copied before the import, so the comparison further down uses the IV as the export left it,
  // even if the handle's buffer changes later.
  std::vector<BYTE> kept(sym->pbIV, sym->pbIV + 16);
  EXPECT_NE(Hex(kept), std::string(32, '0'));
  // The wrap ran twice (size query, then the real call): the IV of the last run is kept.
  KeyHandle copy;
  // Because each wrap run gets a new IV, the blob and the kept IV must come from the same run.
  // Keeping the IV of the size query instead would make this unwrap fail or give a wrong key.
  ASSERT_EQ(DImportKey(session_, const_cast<char*>("copy"), kek.h, SYM_WRAPPED_KEY_BLOB, kAes256, EXPORTABLE_KEY,
                       blob.data(), static_cast<DWORD>(blob.size()), &copy.h),
            D_SUCCESS);
  // The auto-IV setting is still on in the KEK, yet the mode is 2 and not 3: an unwrap has to send
  // the kept IV and must not ask for a new one.
  EXPECT_EQ(LastWrap()["mode"], 2);
  EXPECT_EQ(LastWrap()["iv_hex"], Hex(kept) + std::string(32, '0'));
  EXPECT_EQ(SecretHex("copy"), SecretHex("aes"));
}

// -- under an RSA KEK ------------------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// RSA decryption with the PKCS#1 private key the HSM exported.
std::vector<BYTE> RsaDecrypt(const std::vector<BYTE>& pkcs1, const std::vector<BYTE>& in, int padding,
                             const EVP_MD* md) {
  // d2i_PrivateKey moves the pointer it is given past the parsed bytes, so it gets a local copy.
  const unsigned char* p = pkcs1.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size())));
  // Failures in this function end in an empty vector, which the callers notice when the result
  // does not match the 32-byte secret.
  if (!key) return {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The padding mode has to be set before the OAEP digests below, because OpenSSL refuses those on
  // a context that is not in OAEP mode.
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return {};
  // OAEP uses one digest for the label and one inside MGF1, and both are set to md. A null md
  // means PKCS#1 v1.5, which has neither.
  if (md != nullptr &&
      (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1))
    return {};
  // The first call reports an upper bound, 256 bytes for a 2048-bit key, and the second the true
  // length, 32 for an AES-256 key. Without the resize at the end the result would keep trailing
  // bytes.
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1) return {};
  std::vector<BYTE> out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) return {};
  out.resize(len);
  return out;
}

TEST_F(KeyTransferE2E, RsaOaepAndPkcs1ExportsOpenWithTheRsaPrivateKey) {
  KeyHandle rsa, aes;
  ASSERT_EQ(Generate("rsa", kRsa2048, EXPORTABLE_KEY, &rsa), D_SUCCESS);
  ASSERT_EQ(Generate("aes", kAes256, EXPORTABLE_KEY, &aes), D_SUCCESS);
  std::vector<BYTE> pkcs1, secret;
  ASSERT_EQ(Export(rsa.h, nullptr, PRIVATEKEY_BLOB_STRICT, pkcs1), D_SUCCESS);
  ASSERT_EQ(Export(aes.h, nullptr, PLAINTEXTKEY_BLOB, secret), D_SUCCESS);

  // Size query: the KEK's modulus length; a short buffer: 1005 and that length.
  DWORD len = 0;
  // An RSA ciphertext is as long as the modulus, 2048 / 8 = 256 bytes, whatever the size of the
  // wrapped key.
  ASSERT_EQ(DExportKey(aes.h, rsa.h, SIMPLE_BLOB_OAEP, 0, nullptr, &len), D_SUCCESS);
  EXPECT_EQ(len, 256u);
  std::vector<BYTE> blob(100);
  len = 100;
  EXPECT_EQ(DExportKey(aes.h, rsa.h, SIMPLE_BLOB_OAEP, 0, blob.data(), &len), D_MORE_DATA);
  EXPECT_EQ(len, 256u);

  // In the request, padding code 3 is OAEP with SHA-1 and code 4 is PKCS#1 v1.5. Opening the blob
  // with OpenSSL proves that the HSM really applied the padding that the code names, which a round
  // trip through the HSM alone would not show.
  for (DWORD type : {SIMPLE_BLOB_OAEP, SIMPLE_BLOB_PKCS1}) {
    ClearFamilyLog("keyxfer");
    ASSERT_EQ(Export(aes.h, rsa.h, type, blob), D_SUCCESS) << type;
    json wrap = LastWrap();
    EXPECT_EQ(wrap["pad"], type == SIMPLE_BLOB_OAEP ? 3 : 4);
    EXPECT_EQ(wrap["mode"], 0);
    EXPECT_EQ(wrap["kek"], "rsa");
    ASSERT_EQ(blob.size(), 256u);
    auto clear = type == SIMPLE_BLOB_OAEP ? RsaDecrypt(pkcs1, blob, RSA_PKCS1_OAEP_PADDING, EVP_sha1())
                                          : RsaDecrypt(pkcs1, blob, RSA_PKCS1_PADDING, nullptr);
    EXPECT_EQ(Hex(clear), Hex(secret)) << type;
    // And back in under the same RSA key.
    std::string name = "back" + std::to_string(type);
    KeyHandle back;
    ASSERT_EQ(DImportKey(session_, name.data(), rsa.h, type, kAes256, EXPORTABLE_KEY, blob.data(),
                         static_cast<DWORD>(blob.size()), &back.h),
              D_SUCCESS);
    EXPECT_EQ(LastWrap()["pad"], type == SIMPLE_BLOB_OAEP ? 3 : 4);
    EXPECT_EQ(SecretHex(name), Hex(secret));
  }

  // Padding 8 of an RSA KEK goes out as code 5 (OAEP with SHA-256); the OAEP
  // blob forces code 3 whatever the KEK says.
  ASSERT_EQ(SetKeyPadding(rsa.h, 8), D_SUCCESS);
  ClearFamilyLog("keyxfer");
  ASSERT_EQ(Export(aes.h, rsa.h, WRAPPED_KEY_BLOB, blob), D_SUCCESS);
  EXPECT_EQ(LastWrap()["pad"], 5);
  EXPECT_EQ(Hex(RsaDecrypt(pkcs1, blob, RSA_PKCS1_OAEP_PADDING, EVP_sha256())), Hex(secret));
  KeyHandle forced;
  ASSERT_EQ(Export(aes.h, rsa.h, SIMPLE_BLOB_OAEP, blob), D_SUCCESS);
  ASSERT_EQ(DImportKey(session_, const_cast<char*>("forced"), rsa.h, SIMPLE_BLOB_OAEP, kAes256, 0, blob.data(),
                       static_cast<DWORD>(blob.size()), &forced.h),
            D_SUCCESS);
  // The last request is the unwrap, so this shows the import replacing the KEK's padding 8 with
  // code 3.
  EXPECT_EQ(LastWrap()["pad"], 3);
  // A padding the request cannot carry.
  ASSERT_EQ(SetKeyPadding(rsa.h, 5), D_SUCCESS);
  EXPECT_EQ(Export(aes.h, rsa.h, WRAPPED_KEY_BLOB, blob), D_INVALID_PADDING);
}

// -- public halves ---------------------------------------------------------------------------------------

TEST_F(KeyTransferE2E, PublicHalvesOfPrivateKeys) {
  KeyHandle rsa;
  // The key is generated without EXPORTABLE_KEY, which shows that the public half can be had from
  // a private key that may not leave the HSM.
  ASSERT_EQ(Generate("rsa", kRsa1024, RSA_PUB_EXP3, &rsa), D_SUCCESS);
  const std::string spki = SpkiHex("rsa");

  // The exponent through the public-key export of the private key.
  DBLOB e{};
  // The length is that of the DBLOB struct and not of the exponent. The exponent's bytes sit in a
  // buffer the library allocates, which the caller releases with DFree.
  DWORD len = sizeof(e);
  ASSERT_EQ(DGetKeyParam(rsa.h, DKP_PUB_KEY_EXP, reinterpret_cast<BYTE*>(&e), &len, 0), D_SUCCESS);
  EXPECT_EQ(Hex(e.pvData, e.dwDataLen), "03");
  DFree(e.pvData);
  // The payload is the name with its terminating zero, 4 bytes, followed by 29 zero bytes. That
  // makes 33, the length seen in the low bits of the export requests in PlainKeysInAndOut.
  EXPECT_EQ(FamilyLog("pubkey", VQ_REQ_ASYM_EXP).back()["payload_hex"], Hex("rsa\0", 4) + std::string(58, '0'));

  // Twice under the same name: the second finds the object there and succeeds too.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ImportHSMPublicKeyFromPrivateKey(session_, rsa.h, "rsapub", kPubRsaBlob), D_SUCCESS) << i;
  EXPECT_EQ(StoredObject("rsapub")["alg"], kPubRsaBlob);
  EXPECT_EQ(SpkiHex("rsapub"), spki);
  // The helper takes no attribute argument; the public object is made exportable by the library
  // itself.
  EXPECT_EQ(StoredObject("rsapub")["attrs"].get<int>() & EXPORTABLE_KEY, EXPORTABLE_KEY);

  KeyHandle in_hsm, offline;
  // The blob type decides where the public half ends up: PUBLICKEY_BLOB_HSM creates a named object
  // in the HSM, PUBLICKEY_BLOB with no name gives a handle the client holds alone.
  ASSERT_EQ(GetPubKeyHandle(session_, rsa.h, "rsapub2", EXPORTABLE_KEY, &in_hsm.h, PUBLICKEY_BLOB_HSM), D_SUCCESS);
  EXPECT_EQ(StoredObject("rsapub2")["alg"], kPubRsaBlob);
  ASSERT_EQ(GetPubKeyHandle(session_, rsa.h, nullptr, 0, &offline.h, PUBLICKEY_BLOB), D_SUCCESS);
  EXPECT_EQ(AsKey(offline.h)->dwKeyAlgId, kRsa1024 | kTop);
  EXPECT_EQ(AsKey(offline.h)->nKeyIdLen, 0);
  KeyHandle none;
  EXPECT_EQ(GetPubKeyHandle(session_, nullptr, nullptr, 0, &none.h, PUBLICKEY_BLOB), D_INVALID_KEY);
}

}  // namespace
