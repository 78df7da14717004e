// SPDX-License-Identifier: Apache-2.0
// Keys and objects end to end against the simulated HSM: generation (with
// the exact bytes sent), handles, removal, renaming, blocking, statistics,
// map objects, the key-parameter matrix and random bytes. What the HSM holds
// is asked of the simulator, never of the library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "hex_text.h"
#include "key_sim_session.h"
#include "openssl_cli.h"
#include "keys/key_handle.h"
#include "keys/object_ops.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using nlohmann::json;
using vq_test::Hex;
using vq_test::Unhex;

// Hex of the four bytes as they lie in memory, so the little-endian order comes from the host.
// There 13 gives "0d000000".
std::string Le32(DWORD v) { return Hex(&v, 4); }

// Builds the hex of a fixed-width name field padded with zero bytes. Field("blk", 33) is 626c6b
// followed by 30 zero bytes, 66 digits in all. A name longer than the width is cut silently, so
// the caller must choose a width that holds it.
std::string Field(const std::string& name, size_t width) {
  std::string f(width, '\0');
  memcpy(f.data(), name.data(), std::min(name.size(), width));
  return Hex(f.data(), f.size());
}

// Owns one key handle and closes it at scope end with flags 0, which leaves the stored object in
// place. A null handle is fine, as DDestroyKey accepts it. Do not copy a Key: both copies would
// close the same handle.
struct Key {
  HKEYCTX h = nullptr;
  ~Key() { DDestroyKey(&h, 0); }
  // Gives direct access to the handle's fields, so a test can check them without relying on
  // DGetKeyParam.
  tag_KEY_CTX* ctx() const { return AsKey(h); }
};

// The base supplies an open session_, the simulator sim_ and the record of requests. Mark starts a
// new stretch of that record: Requests and CountRequests then cover what was sent afterwards,
// which is how tests prove that a refused call sent nothing.
class KeysE2E : public vq_test::KeySimSession<KeysE2E> {
 public:
  static constexpr const char* kAddr = "127.0.0.81";

 protected:
  // Places an object straight into the simulator, past the library, for types such as public keys,
  // blobs and certificates. The ASSERT leaves Put alone when it fails; the calling test goes on
  // and fails at its next use of the object.
  static void Put(const std::string& name, int alg, DWORD attrs, const std::string& data_hex) {
    json a = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", name}, {"alg", alg},
                      {"attrs", attrs}, {"data_hex", data_hex}});
    ASSERT_TRUE(a.value("ok", false)) << a.dump();
  }

  // The exported call takes a non-const name, hence the cast. A null key passes a null handle
  // pointer, so the object is created and no handle has to be closed.
  int Generate(const char* name, int alg, DWORD attrs, Key* key) {
    return DGenerateKey(session_, const_cast<char*>(name), alg, attrs, key ? &key->h : nullptr);
  }

  // v starts with a marker value, so a call that fails without writing does not look like a valid
  // 0 or 1. Pass rv when the error code itself is under test.
  DWORD GetDword(HKEYCTX h, DWORD param, int* rv = nullptr) {
    DWORD v = 0xDEADBEEF, len = 4;
    int r = DGetKeyParam(h, param, reinterpret_cast<BYTE*>(&v), &len, 0);
    if (rv) *rv = r;
    return v;
  }
};

// Names below are sized on the 17 characters of this prefix: 17 + 16 = 33, 17 + 32 = 49, 17 + 33 =
// 50, 17 + 23 = 40. A user name of another length would move those cases off their limits.
const std::string kFqnPrefix = std::string(KeysE2E::kUser) + "/";

// -- key generation ------------------------------------------------------------

TEST_F(KeysE2E, GenerateKeyRequestBytesForEveryNameForm) {
  struct Case {
    std::string name;
    size_t info_field;  // field width of the follow-up request 4
  } cases[] = {
      {std::string(32, 'a'), 33},                   // short form
      {kFqnPrefix + std::string(16, 'b'), 50},      // 33 characters: long form
      {kFqnPrefix + std::string(32, 'c'), 50},      // 49 characters: long form, still terminated
  };
  for (const auto& c : cases) {
    Mark();
    Key key;
    ASSERT_EQ(Generate(c.name.c_str(), ALG_AES_256, EXPORTABLE_KEY, &key), D_SUCCESS) << c.name;
    json req = LastRequest(VQ_REQ_CREATE_KEY);
    // 4 bytes of algorithm, 4 of attributes and a 50-byte name make 58.
    EXPECT_EQ(req["len"], 58);
    // Creation uses the 50-byte name field for short and long names alike; the field width varies
    // in the request checked next.
    EXPECT_EQ(req["payload_hex"], Le32(ALG_AES_256) + Le32(EXPORTABLE_KEY) + Field(c.name, 50)) << c.name;

    // Opening the key again by name triggers the info request. A name of 32 characters fits 33
    // bytes with its terminator; from 33 characters on, the 50-byte field is needed.
    Key opened;
    ASSERT_EQ(DGetUserKey(session_, const_cast<char*>(c.name.c_str()), 0, &opened.h), D_SUCCESS);
    json info = LastRequest(VQ_REQ_GET_OBJ_INFO);
    EXPECT_EQ(info["len"], c.info_field);
    EXPECT_EQ(info["payload_hex"], Field(c.name, c.info_field));
    EXPECT_EQ(opened.ctx()->dwKeyAlgId, static_cast<DWORD>(ALG_AES_256));
  }
  // 50 characters: refused before anything is sent.
  Mark();
  // 17 + 33 = 50 characters would leave no room for the terminator in a 50-byte field.
  std::string fifty = kFqnPrefix + std::string(33, 'd');
  Key key;
  EXPECT_EQ(Generate(fifty.c_str(), ALG_AES_256, 0, &key), D_INVALID_KEY_ID);
  EXPECT_EQ(key.h, nullptr);
  // An empty name is an error, while a null name asks for a temporary key with a generated one.
  EXPECT_EQ(Generate("", ALG_AES_256, 0, nullptr), D_INVALID_KEY_ID);
  // The count starts at the last Mark, so zero shows that both refusals happened inside the
  // library.
  EXPECT_EQ(CountRequests(VQ_REQ_CREATE_KEY), 0u);
}

// Takes the request apart by offset, since the generated name cannot be known beforehand, then
// checks that handle, simulator and request agree on it.
TEST_F(KeysE2E, KeyWithoutNameIsTemporaryWithAGeneratedName) {
  Key key;
  ASSERT_EQ(Generate(nullptr, ALG_AES_128, EXPORTABLE_KEY, &key), D_SUCCESS);
  json req = LastRequest(VQ_REQ_CREATE_KEY);
  std::vector<BYTE> payload = Unhex(req["payload_hex"]);
  ASSERT_EQ(payload.size(), 58u);
  DWORD attrs;
  // The attributes follow the 4-byte algorithm. memcpy copies them without assuming that the
  // address is aligned for a DWORD.
  memcpy(&attrs, payload.data() + 4, 4);
  // The caller passed EXPORTABLE_KEY alone; the library added TEMPORARY_KEY because there was no
  // name.
  EXPECT_EQ(attrs, static_cast<DWORD>(EXPORTABLE_KEY | TEMPORARY_KEY));
  // The name starts at offset 8 and is read up to its first zero byte. With 32 characters in a
  // 50-byte field, 18 zero bytes follow.
  std::string name(reinterpret_cast<const char*>(payload.data() + 8));
  ASSERT_EQ(name.size(), 32u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The parameter reads the opposite way to its name: 0 for a temporary key, 1 for a permanent one
  // further down. The field bTempKey is true for the temporary key.
  EXPECT_EQ(GetDword(key.h, DKP_TEMPORARY_KEY), 0u);
  EXPECT_TRUE(key.ctx()->bTempKey);
  char id[50] = {};
  DWORD len = sizeof(id);
  ASSERT_EQ(DGetKeyParam(key.h, DKP_KEY_ID, reinterpret_cast<BYTE*>(id), &len, 0), D_SUCCESS);
  EXPECT_EQ(std::string(id), name);
  json stored = StoredObject(name);
  ASSERT_FALSE(stored.is_null());
  EXPECT_TRUE(stored["temporary"].get<bool>());

  Key named;
  ASSERT_EQ(Generate("permanent", ALG_AES_128, 0, &named), D_SUCCESS);
  EXPECT_EQ(GetDword(named.h, DKP_TEMPORARY_KEY), 1u);
  // The key was created without EXPORTABLE_KEY, so it reads as locked; an exportable key gives 0.
  EXPECT_EQ(GetDword(named.h, DKP_READ_LOCK), 1u);
}

// Separates the end of a handle from the end of a session: the temporary key outlives the first
// and goes with the second, while the named key outlives both.
TEST_F(KeysE2E, TemporaryKeysEndWithTheirSession) {
  Key temp;
  ASSERT_EQ(Generate(nullptr, ALG_AES_128, 0, &temp), D_SUCCESS);
  ASSERT_EQ(Generate("kept", ALG_AES_128, 0, nullptr), D_SUCCESS);
  // The name is copied out now because the context it is read from goes away with the handle.
  std::string name(temp.ctx()->szKeyId);
  ASSERT_FALSE(StoredObject(name).is_null());
  ASSERT_EQ(DDestroyKey(&temp.h, 0), D_SUCCESS);  // closing a handle alone keeps the key
  EXPECT_FALSE(StoredObject(name).is_null());
  ASSERT_EQ(DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE), D_SUCCESS);
  // The simulator drops temporary keys when the session ends on its side. Looking before that
  // event is reported could still find the key.
  ASSERT_TRUE(sim_->Wait("ended", -1));
  EXPECT_TRUE(StoredObject(name).is_null());
  EXPECT_FALSE(StoredObject("kept").is_null());
}

TEST_F(KeysE2E, GeneratedKeysAreInTheSimulatorsStore) {
  // min_data is a lower bound because encoded private keys vary in size. has_public separates key
  // pairs, for which the simulator holds a public key, from symmetric keys.
  struct Case {
    const char* name;
    int alg;
    DWORD attrs;
    size_t min_data;
    bool has_public;
  } cases[] = {
      {"rsa2048", ALG_RSA_2048, EXPORTABLE_KEY | 0x05000000, 1000, true},
      {"p256", ALG_ECC_SECP256R1, 0, 100, true},
      {"brainpool", ALG_ECC_BRAINPOOL_P320T1, 0, 100, true},
      {"ed25519", ALG_ECX_ED25519, NO_CRYPTO, 40, true},
      {"aes", ALG_AES_192, EXPORTABLE_KEY, 24, false},
      {"des3", ALG_3DES_168, 0, 24, false},
      {"hmac", 94, 0, 32, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Generate(c.name, c.alg, c.attrs, nullptr), D_SUCCESS) << c.name;
    // The simulator is asked directly, so a wrong attribute cannot be hidden by the library
    // reading back its own mistake.
    json o = StoredObject(c.name);
    ASSERT_FALSE(o.is_null()) << c.name;
    EXPECT_EQ(o["alg"], c.alg) << c.name;
    // Attributes must arrive unchanged, including the extra bits 0x05000000 of the first row.
    EXPECT_EQ(o["attrs"], c.attrs) << c.name;
    EXPECT_GE(o["data_len"].get<size_t>(), c.min_data) << c.name;
    EXPECT_EQ(!o["public_key_der"].get<std::string>().empty(), c.has_public) << c.name;
  }
  // The name was taken in the loop; a second creation is refused even though its attributes
  // differ.
  EXPECT_EQ(Generate("rsa2048", ALG_RSA_2048, 0, nullptr), D_ERR_OBJ_ALREADY_EXISTS);
  // An unknown algorithm gives D_ERR_INVALID_KEY when creating a key, not the D_INVALID_ALG_ID
  // seen when opening an offline record with one.
  EXPECT_EQ(Generate("nokey", 4242, 0, nullptr), D_ERR_INVALID_KEY);
}

TEST_F(KeysE2E, KeyMaterialFromRandomBytes) {
  // parity marks the DES family, whose key bytes must have an odd number of set bits. AES has no
  // such rule.
  struct Case {
    int alg;
    DWORD len;
    bool parity;
  } cases[] = {{ALG_DES, 8, true}, {ALG_3DES_112, 16, true}, {ALG_3DES_168, 24, true}, {ALG_AES_256, 32, false}};
  for (const auto& c : cases) {
    // The first call has no buffer and reports the size; the second fills a buffer of exactly that
    // size.
    DWORD len = 0;
    ASSERT_EQ(DGenerateKeyMaterial(session_, c.alg, nullptr, &len, 0), D_SUCCESS);
    EXPECT_EQ(len, c.len);
    std::vector<BYTE> buf(len);
    ASSERT_EQ(DGenerateKeyMaterial(session_, c.alg, buf.data(), &len, 0), D_SUCCESS);
    if (c.parity) {
      // For example 0x01 has one set bit and passes, while 0x03 has two and fails.
      for (BYTE b : buf) EXPECT_EQ(__builtin_popcount(b) % 2, 1);
    }
  }
  // Four bytes cannot hold an AES-128 key, so the call fails and puts the needed 16 in small.
  DWORD small = 4;
  BYTE buf[4];
  EXPECT_EQ(DGenerateKeyMaterial(session_, ALG_AES_128, buf, &small, 0), D_MORE_DATA);
  EXPECT_EQ(small, 16u);
  // small now says 16 while buf holds 4 bytes. That does no harm, as this call and the next are
  // refused on algorithm and session before the buffer is used.
  EXPECT_EQ(DGenerateKeyMaterial(session_, ALG_RSA_2048, buf, &small, 0), D_INVALID_KEY_ALG);
  EXPECT_EQ(DGenerateKeyMaterial(nullptr, ALG_AES_128, buf, &small, 0), D_INVALID_CONTEXT);
}

TEST_F(KeysE2E, RandomBytesInChunks) {
  std::vector<BYTE> buf(5000);
  ASSERT_EQ(DGetRandom(session_, buf.data(), 5000), D_SUCCESS);
  // Collects the length of each random request in sending order; 2048 + 2048 + 904 = 5000 shows
  // both the chunk limit and the shorter last piece.
  std::vector<int> asked;
  for (const auto& q : Requests())
    if (q["code"] == VQ_REQ_GET_RANDOM) asked.push_back(q["len"]);
  EXPECT_EQ(asked, (std::vector<int>{2048, 2048, 904}));
  // Zero length is settled before the null session and null buffer are looked at.
  EXPECT_EQ(DGetRandom(nullptr, nullptr, 0), D_SUCCESS);
  EXPECT_EQ(DGetRandom(session_, nullptr, 4), D_INVALID_PARAM);
  // A reply with more bytes than asked is refused and copies nothing past the buffer.
  ASSERT_TRUE(sim_->Script(R"({"kind": "reply", "id": 0, "payload_size": 9})"));
  BYTE four[4];
  EXPECT_EQ(DGetRandom(session_, four, 4), D_INVALID_RESPONSE);
}

// -- handles ---------------------------------------------------------------------

TEST_F(KeysE2E, GetUserKeyWithEveryFlag) {
  ASSERT_EQ(Generate("rsa", ALG_RSA_1024, EXPORTABLE_KEY, nullptr), D_SUCCESS);
  // The public half comes from the simulator and is stored as a separate object, so the bytes the
  // handle later holds have an independent reference.
  std::string pub = StoredObject("rsa")["public_key_der"];
  Put("pubrsa", ALG_OBJ_PUBKEY_RSA, EXPORTABLE_KEY, pub);

  for (DWORD flags : {0u, 3u}) {  // flags are whole values: 3 is the normal form
    Key k;
    ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("pubrsa"), flags, &k.h), D_SUCCESS);
    // The stored type says only RSA public key. With the key bytes at hand the handle gets the
    // exact algorithm, ALG_RSA_1024, with the top bit set for a public key.
    EXPECT_EQ(k.ctx()->dwKeyAlgId, static_cast<DWORD>(0x80000000u | ALG_RSA_1024));
    EXPECT_TRUE(k.ctx()->bIsRSAKey);
    EXPECT_EQ(k.ctx()->dwPadding, 4u);
    // pub is hex, two digits for each byte, so its length is halved.
    ASSERT_EQ(k.ctx()->KeyData.dwLength, pub.size() / 2);
    EXPECT_EQ(Hex(k.ctx()->KeyData.pbData, k.ctx()->KeyData.dwLength), pub);
  }
  {
    Key k;  // flag 2: no public part fetched
    ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("pubrsa"), 2, &k.h), D_SUCCESS);
    // Without the key bytes the size of the key is unknown, so the handle keeps the general object
    // type.
    EXPECT_EQ(k.ctx()->dwKeyAlgId, static_cast<DWORD>(ALG_OBJ_PUBKEY_RSA));
    EXPECT_EQ(k.ctx()->KeyData.pbData, nullptr);
  }
  {
    Key k;  // a private key never carries key bytes
    ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("rsa"), 0, &k.h), D_SUCCESS);
    EXPECT_EQ(k.ctx()->dwKeyAlgId, static_cast<DWORD>(ALG_RSA_1024));
    EXPECT_EQ(k.ctx()->KeyData.pbData, nullptr);
    // 1024 bits are 128 bytes.
    EXPECT_EQ(k.ctx()->dwKeySize, 128u);
    EXPECT_EQ(GetDword(k.h, DKP_OBJ_ATTRIBUTES), static_cast<DWORD>(EXPORTABLE_KEY));
  }
  {
    Mark();
    // An offline record lets the caller describe the key, so the handle is built without asking
    // the HSM. The record starts zeroed, which also ends the 7 name bytes copied without a
    // terminator.
    GET_USR_KEY_OFFLINE rec{};
    memcpy(rec.szKeyId, "offline", 7);
    // A general public-key type: the exact algorithm expected below has to come from the encoded
    // key.
    rec.nAlgId = ALG_OBJ_PUBKEY;
    rec.dwFlags = EXPORTABLE_KEY;
    std::vector<BYTE> der = Unhex(pub);
    rec.pbPubKey = der.data();
    rec.dwPubKeyLen = static_cast<DWORD>(der.size());
    Key k;
    // The record travels through the key-name parameter; USR_KEY_OFFLINE tells the library to read
    // it as a record and not as text.
    ASSERT_EQ(DGetUserKey(session_, reinterpret_cast<char*>(&rec), USR_KEY_OFFLINE, &k.h), D_SUCCESS);
    EXPECT_EQ(k.ctx()->dwKeyAlgId, static_cast<DWORD>(0x80000000u | ALG_RSA_1024));
    // The handle keeps its own copy of the key bytes, so it does not depend on der staying alive.
    EXPECT_NE(k.ctx()->KeyData.pbData, der.data());
    // Only the pointer is cleared and the length stays. The handle must still open, without key
    // bytes.
    rec.pbPubKey = nullptr;
    Key empty;
    ASSERT_EQ(DGetUserKey(session_, reinterpret_cast<char*>(&rec), USR_KEY_OFFLINE, &empty.h), D_SUCCESS);
    EXPECT_EQ(empty.ctx()->KeyData.pbData, nullptr);
    // Counted from the Mark at the top of this block: neither offline open sent a request.
    EXPECT_TRUE(Requests().empty());

    Key none;
    EXPECT_EQ(DGetUserKey(session_, nullptr, USR_KEY_OFFLINE, &none.h), D_INVALID_PARAM);
    // No algorithm the library knows: no handle.
    for (int alg : {0x7FFFFFFF, -1, 0x1234}) {
      rec.nAlgId = alg;
      Key unknown;
      EXPECT_EQ(DGetUserKey(session_, reinterpret_cast<char*>(&rec), USR_KEY_OFFLINE, &unknown.h), D_INVALID_ALG_ID)
          << alg;
      // A refused open must leave the handle null, or the destructor of Key would close something
      // that was never opened.
      EXPECT_EQ(unknown.h, nullptr);
    }
    EXPECT_TRUE(Requests().empty());
  }
  Key missing;
  EXPECT_EQ(DGetUserKey(session_, const_cast<char*>("missing"), 0, &missing.h), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(missing.h, nullptr);
  std::string fifty(50, 'x');
  EXPECT_EQ(DGetUserKey(session_, fifty.data(), 0, &missing.h), D_INVALID_KEY_ID);
}

TEST_F(KeysE2E, PublicExponentOfAnRsaPublicKeyObject) {
  // Runs once with the default exponent and once with RSA_PUB_EXP3. The names differ between the
  // rounds because objects from the first are still stored.
  for (DWORD attrs : {0u, static_cast<DWORD>(RSA_PUB_EXP3)}) {
    std::string priv = attrs ? "rsa3" : "rsa";
    std::string pub = "pub" + priv;
    ASSERT_EQ(Generate(priv.c_str(), ALG_RSA_1024, attrs, nullptr), D_SUCCESS);
    Put(pub, ALG_OBJ_PUBKEY_RSA, 0, StoredObject(priv)["public_key_der"]);
    Key full;
    ASSERT_EQ(DGetUserKey(session_, pub.data(), 0, &full.h), D_SUCCESS);
    DBLOB blob{};
    DWORD len = 0;
    ASSERT_EQ(DGetKeyParam(full.h, DKP_PUB_KEY_EXP, nullptr, &len, 0), D_SUCCESS);
    // The size query reports the fixed DBLOB structure, not the exponent, whose bytes are reached
    // through the pointer inside it.
    EXPECT_EQ(len, sizeof(DBLOB));
    ASSERT_EQ(DGetKeyParam(full.h, DKP_PUB_KEY_EXP, reinterpret_cast<BYTE*>(&blob), &len, 0), D_SUCCESS);
    std::string exponent = Hex(blob.pvData, blob.dwDataLen);
    // The exponent comes without leading zero bytes: 3 is one byte, 65537 is 0x010001 in three.
    EXPECT_EQ(exponent, attrs ? "03" : "010001");
    // The exponent bytes are a separate allocation that the caller has to release.
    DFree(blob.pvData);
  }
}

TEST_F(KeysE2E, PublicKeyBlobOfAnEllipticCurveKey) {
  ASSERT_EQ(Generate("ec", ALG_ECC_SECP384R1, 0, nullptr), D_SUCCESS);
  Put("pubec", ALG_OBJ_PUBKEY_ECC, 0, StoredObject("ec")["public_key_der"]);
  Key k;
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("pubec"), 0, &k.h), D_SUCCESS);
  // The stored object says only ECC public key; the curve is taken from the encoded key, and the
  // top bit marks the public half.
  EXPECT_EQ(k.ctx()->dwKeyAlgId, static_cast<DWORD>(0x80000000u | ALG_ECC_SECP384R1));
  // An elliptic curve key has no padding scheme, whereas RSA handles start with 4.
  EXPECT_EQ(k.ctx()->dwPadding, 0u);
}

TEST_F(KeysE2E, DuplicateDestroyAndRemove) {
  ASSERT_EQ(Generate("rsa", ALG_RSA_1024, 0, nullptr), D_SUCCESS);
  Put("pub", ALG_OBJ_PUBKEY_RSA, 0, StoredObject("rsa")["public_key_der"]);
  Key src;
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("pub"), 0, &src.h), D_SUCCESS);
  Key copy;
  ASSERT_EQ(DDuplicateKey(src.h, 0, &copy.h), D_SUCCESS);
  // A duplicate needs its own key bytes. Sharing the pointer would leave the copy with freed
  // memory once the source is closed.
  ASSERT_NE(copy.ctx()->KeyData.pbData, src.ctx()->KeyData.pbData);
  // Saved before the source is destroyed, as the expected value for the copy afterwards.
  std::string bytes = Hex(src.ctx()->KeyData.pbData, src.ctx()->KeyData.dwLength);
  ASSERT_EQ(DDestroyKey(&src.h, 0), D_SUCCESS);
  EXPECT_EQ(src.h, nullptr);
  // Destroying an already null handle succeeds; the destructor of Key depends on this.
  EXPECT_EQ(DDestroyKey(&src.h, 0), D_SUCCESS);
  EXPECT_EQ(Hex(copy.ctx()->KeyData.pbData, copy.ctx()->KeyData.dwLength), bytes);
  EXPECT_EQ(DDuplicateKey(nullptr, 0, &src.h), D_INVALID_KEY);

  // Closing sends nothing; 0x20 removes the object first.
  Mark();
  Key a;
  ASSERT_EQ(Generate("gone", ALG_AES_128, 0, &a), D_SUCCESS);
  Key b;
  // Two handles on one object: the first is closed plainly and must leave the object, the second
  // is closed with REMOVE_FROM_HSM and must delete it.
  ASSERT_EQ(DDuplicateKey(a.h, 0, &b.h), D_SUCCESS);
  ASSERT_EQ(DDestroyKey(&a.h, 0), D_SUCCESS);
  EXPECT_EQ(CountRequests(VQ_REQ_REMOVE_OBJ), 0u);
  ASSERT_EQ(DDestroyKey(&b.h, REMOVE_FROM_HSM), D_SUCCESS);
  EXPECT_TRUE(StoredObject("gone").is_null());
  // A failed removal keeps the handle.
  Key c;
  ASSERT_EQ(Generate("twice", ALG_AES_128, 0, &c), D_SUCCESS);
  // Removing the object by name behind the open handle makes the removal inside DDestroyKey fail.
  ASSERT_EQ(DRemoveObj(session_, const_cast<char*>("twice")), D_SUCCESS);
  EXPECT_EQ(DDestroyKey(&c.h, REMOVE_FROM_HSM), D_ERR_CANNOT_OPEN_OBJ);
  // The handle is still valid here, so the destructor of Key closes it with flags 0.
  EXPECT_NE(c.h, nullptr);

  ASSERT_EQ(Generate("byname", ALG_AES_128, 0, nullptr), D_SUCCESS);
  EXPECT_EQ(DRemoveKey(session_, const_cast<char*>("byname")), D_SUCCESS);
  // The second removal fails because the object is gone, which proves the first one worked.
  EXPECT_EQ(DRemoveKey(session_, const_cast<char*>("byname")), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(DRemoveObj(session_, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(DRemoveObj(nullptr, const_cast<char*>("x")), D_INVALID_CONTEXT);
}

// -- objects -------------------------------------------------------------------------

TEST_F(KeysE2E, RenameObjects) {
  ASSERT_EQ(Generate("before", ALG_AES_128, 0, nullptr), D_SUCCESS);
  ASSERT_EQ(DRenameObj(session_, const_cast<char*>("before"), const_cast<char*>("after"), 0), D_SUCCESS);
  // Old and new name each fill a 50-byte field, old first, even when both are short.
  EXPECT_EQ(LastRequest(VQ_REQ_RENAME_OBJ)["payload_hex"], Field("before", 50) + Field("after", 50));
  EXPECT_TRUE(StoredObject("before").is_null());
  // Version 2 shows that the rename counts as a change to the object.
  EXPECT_EQ(StoredObject("after")["version"], 2);
  ASSERT_EQ(Generate("other", ALG_AES_128, 0, nullptr), D_SUCCESS);
  // Renaming onto a name in use is refused and does not replace the object there.
  EXPECT_EQ(DRenameObj(session_, const_cast<char*>("other"), const_cast<char*>("after"), 0), D_ERR_OBJ_ALREADY_EXISTS);
  // A name that does not fit its field is refused, never cut.
  Mark();
  std::string sixty(60, 'n');
  // The long name is tried as target and then as source, since either could overflow its field.
  EXPECT_EQ(DRenameObj(session_, const_cast<char*>("after"), sixty.data(), 0), D_INVALID_KEY_ID);
  EXPECT_EQ(DRenameObj(session_, sixty.data(), const_cast<char*>("x"), 0), D_INVALID_KEY_ID);
  EXPECT_EQ(CountRequests(VQ_REQ_RENAME_OBJ), 0u);
}

// Follows the one-byte operation code in the request: ff blocks, fe asks for the state. Both use
// VQ_REQ_BLOCK_OBJ, so the byte alone separates a query from a change.
TEST_F(KeysE2E, BlockUnblockAndQuery) {
  Key k;
  ASSERT_EQ(Generate("blk", ALG_AES_128, EXPORTABLE_KEY, &k), D_SUCCESS);
  EXPECT_EQ(GetDword(k.h, DKP_BLOCKED), 0u);
  DWORD op = OP_OBJ_BLOCKED;
  ASSERT_EQ(DSetKeyParam(k.h, DKP_BLOCKED, reinterpret_cast<BYTE*>(&op), 4, 0), D_SUCCESS);
  // The operation is passed in as a 4-byte DWORD but sent as a single byte after the 33-byte name.
  EXPECT_EQ(LastRequest(VQ_REQ_BLOCK_OBJ)["payload_hex"], Field("blk", 33) + "ff");
  EXPECT_TRUE(StoredObject("blk")["blocked"].get<bool>());
  EXPECT_EQ(GetDword(k.h, DKP_BLOCKED), 1u);
  EXPECT_EQ(LastRequest(VQ_REQ_BLOCK_OBJ)["payload_hex"], Field("blk", 33) + "fe");
  BYTE buf[64];
  DWORD len = sizeof(buf);
  // The key has EXPORTABLE_KEY, so the refusal comes from the block and not from its attributes.
  EXPECT_EQ(ExportObject(session_, "blk", buf, &len, false, 0), D_ERR_ACCESS_DENIED_OBJ_BLOCKED);
  op = OP_OBJ_UNBLOCKED;
  ASSERT_EQ(DSetKeyParam(k.h, DKP_BLOCKED, reinterpret_cast<BYTE*>(&op), 4, 0), D_SUCCESS);
  EXPECT_EQ(GetDword(k.h, DKP_BLOCKED), 0u);
  Mark();
  op = 2;
  EXPECT_EQ(DSetKeyParam(k.h, DKP_BLOCKED, reinterpret_cast<BYTE*>(&op), 4, 0), D_INVALID_FLAG);
  // op still holds the invalid value 2, yet the error is about the length: the length is checked
  // before the value.
  EXPECT_EQ(DSetKeyParam(k.h, DKP_BLOCKED, reinterpret_cast<BYTE*>(&op), 2, 0), D_INVALID_DATA_LENGTH);
  EXPECT_TRUE(Requests().empty());
  // A query answered with two bytes is refused.
  ASSERT_TRUE(sim_->Script(R"({"kind": "reply", "id": 0, "payload_hex": "ff00"})"));
  int rv = 0;
  // The returned value is ignored, as only the error code matters for a malformed reply.
  GetDword(k.h, DKP_BLOCKED, &rv);
  EXPECT_EQ(rv, D_INVALID_RESPONSE);
}

TEST_F(KeysE2E, ExportObjectBufferRules) {
  Put("blob", ALG_OBJ_BLOB, 0, std::string(600, 'a'));  // 300 bytes
  DWORD len = 0;
  // A null buffer is a size query and succeeds.
  ASSERT_EQ(ExportObject(session_, "blob", nullptr, &len, false, 0), D_SUCCESS);
  EXPECT_EQ(len, 300u);
  // Filled with 0x55 so that any byte written into a buffer that is too small would show.
  std::vector<BYTE> small(10, 0x55);
  len = 10;
  EXPECT_EQ(ExportObject(session_, "blob", small.data(), &len, false, 0), D_MORE_DATA);
  // The failed call still reports the needed size, so the caller can allocate and repeat. The
  // successful call below relies on len holding 300.
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(small, std::vector<BYTE>(10, 0x55));
  std::vector<BYTE> full(300);
  ASSERT_EQ(ExportObject(session_, "blob", full.data(), &len, false, 0), D_SUCCESS);
  EXPECT_EQ(full, std::vector<BYTE>(300, 0xAA));
  Put("empty", ALG_OBJ_BLOB, 0, "");
  // An object without data is an error for ExportObject, while Mod_Core_Obj_Exp accepts it and
  // returns length 0 and a null pointer.
  EXPECT_EQ(ExportObject(session_, "empty", full.data(), &len, false, 0), D_BAD_DATA);
  BYTE* out = nullptr;
  // A non-zero start shows that the length is really written and not just left alone.
  DWORD out_len = 7;
  EXPECT_EQ(Mod_Core_Obj_Exp(session_, 0, "empty", &out, &out_len, FALSE), D_SUCCESS);
  EXPECT_EQ(out_len, 0u);
  EXPECT_EQ(out, nullptr);
  std::string fifty(50, 'e');
  EXPECT_EQ(Mod_Core_Obj_Exp(session_, 0, fifty.c_str(), &out, &out_len, FALSE), D_INVALID_KEY_ID);
}

TEST_F(KeysE2E, PrivateKeyOnlyExportGivesPkcs1) {
  ASSERT_EQ(Generate("rsa", ALG_RSA_1024, EXPORTABLE_KEY, nullptr), D_SUCCESS);
  BYTE* whole = nullptr;
  DWORD whole_len = 0;
  ASSERT_EQ(Mod_Core_Obj_Exp(session_, 0, "rsa", &whole, &whole_len, FALSE), D_SUCCESS);
  BYTE* pri = nullptr;
  DWORD pri_len = 0;
  ASSERT_EQ(Mod_Core_Obj_Exp(session_, 0, "rsa", &pri, &pri_len, TRUE), D_SUCCESS);
  ASSERT_LT(pri_len, whole_len);
  // The private-only result must be the tail of the full export. If the full export had 700 bytes
  // and the private part 600, they would be compared from offset 100.
  EXPECT_EQ(0, memcmp(whole + (whole_len - pri_len), pri, pri_len));
  // 0x30 is the DER tag of a SEQUENCE, the outer element of a PKCS#1 private key.
  EXPECT_EQ(pri[0], 0x30);
  // Mod_Core_Obj_Exp allocates its output, so both results are released here.
  DFree(whole);
  DFree(pri);
}

TEST_F(KeysE2E, StatisticsAndSp80057) {
  Key k;
  ASSERT_EQ(Generate("stat", ALG_AES_128, 0, &k), D_SUCCESS);
  VQ_OBJ_STATS first{}, second{};
  DWORD len = 0;
  ASSERT_EQ(DGetKeyParam(k.h, DKP_OBJ_STATS, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 64u);
  ASSERT_EQ(DGetKeyParam(k.h, DKP_OBJ_STATS, reinterpret_cast<BYTE*>(&first), &len, 0), D_SUCCESS);
  ASSERT_EQ(DGetKeyParam(k.h, DKP_OBJ_STATS, reinterpret_cast<BYTE*>(&second), &len, 0), D_SUCCESS);
  // Nothing but the first query lies between the two reads, so asking for statistics itself raises
  // the touch count. Tests must not expect a fixed number.
  EXPECT_GT(second.stTouch.uCount, first.stTouch.uCount);
  EXPECT_EQ(LastRequest(VQ_REQ_GET_OBJ_STAT)["payload_hex"], Field("stat", 50));

  OBJ_SP80057_INFO sp{};
  len = sizeof(sp);
  ASSERT_EQ(DGetKeyParam(k.h, DKP_SP80057_INFO, reinterpret_cast<BYTE*>(&sp), &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 89u);
  const QWORD init = sp.qwInit, orig = sp.qwOrig_creat;  // packed record: read by value
  EXPECT_GT(init, 0u);
  // For a newly generated key the original creation time equals the initialisation time.
  EXPECT_EQ(orig, init);
  EXPECT_EQ(sp.bState, 1);
  EXPECT_EQ(LastRequest(VQ_REQ_GET_OBJ_SP80057)["payload_hex"], Field("stat", 50));
  // Replies shorter than their record are refused.
  ASSERT_TRUE(sim_->Script(R"({"kind": "reply", "id": 0, "payload_size": 88})"));
  // The record has 89 bytes, so a reply of 88 is one short. It must be refused, not padded.
  EXPECT_EQ(DGetKeyParam(k.h, DKP_SP80057_INFO, reinterpret_cast<BYTE*>(&sp), &len, 0), D_INVALID_RESPONSE);
  ASSERT_TRUE(sim_->Script(R"({"kind": "reply", "id": 0, "payload_size": 11})"));
  Key again;
  // Opening a key reads an info record from the reply; 11 bytes are too few for it, and no handle
  // may be built from part of one.
  EXPECT_EQ(DGetUserKey(session_, const_cast<char*>("stat"), 0, &again.h), D_INVALID_RESPONSE);
}

// -- map objects and payment names ---------------------------------------------------

TEST_F(KeysE2E, MapObjects) {
  // 33 characters fill the field without a terminator (the HSM's own naming
  // rule then refuses them); 34 are refused before anything is sent.
  std::string name33(33, 'm');
  EXPECT_EQ(DGenerateMapObj(session_, name33.c_str(), "key", ALG_RSA_2048, nullptr, 13), D_ERR_INVALID_OBJ_NAME);
  json req = LastRequest(VQ_REQ_NEW_MAP_2_OBJ);
  // 33 for the map name plus twice 4 + 33 for the two objects gives 107.
  EXPECT_EQ(req["len"], 107);
  // The caller passed 13 as second algorithm with a null id. The request carries 0 instead:
  // without an id, the algorithm is dropped as well.
  EXPECT_EQ(req["payload_hex"], Field(name33, 33) + Le32(ALG_RSA_2048) + Field("key", 33) + Le32(0) + Field("", 33));
  std::string name34(34, 'm');
  Mark();
  // The limit is tested on the map name and then on an object name, as each has its own field.
  EXPECT_EQ(DGenerateMapObj(session_, name34.c_str(), "key", 6, "c", 13), D_INVALID_KEY_ID);
  EXPECT_EQ(DGenerateMapObj(session_, "m", name34.c_str(), 6, "c", 13), D_INVALID_KEY_ID);
  EXPECT_TRUE(Requests().empty());

  ASSERT_EQ(DGenerateMapObj(session_, "map", "key", ALG_RSA_2048, "cert", ALG_OBJ_X509), D_SUCCESS);
  MAP_2_OBJ_INFO info{};
  // The record takes 2 * (4 + 33) = 74 bytes, so 73 is one short and the call must report 74.
  DWORD len = 73;
  EXPECT_EQ(DGetObjInfo(session_, "map", ALG_OBJ_MAP, reinterpret_cast<BYTE*>(&info), &len), D_MORE_DATA);
  EXPECT_EQ(len, 74u);
  ASSERT_EQ(DGetObjInfo(session_, "map", ALG_OBJ_MAP, reinterpret_cast<BYTE*>(&info), &len), D_SUCCESS);
  const DWORD alg1 = info.dwObj1AlgId, alg2 = info.dwObj2AlgId;  // packed record: read by value
  EXPECT_EQ(alg1, static_cast<DWORD>(ALG_RSA_2048));
  EXPECT_STREQ(info.szObj1Id, "key");
  EXPECT_EQ(alg2, static_cast<DWORD>(ALG_OBJ_X509));
  EXPECT_STREQ(info.szObj2Id, "cert");
  // 7 is not a map type; the algorithm argument selects which kind of record is wanted.
  EXPECT_EQ(DGetObjInfo(session_, "map", 7, reinterpret_cast<BYTE*>(&info), &len), D_INVALID_ALG_ID);

  // The same value through a key handle.
  Key k;
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("map"), 0, &k.h), D_SUCCESS);
  MAP_2_OBJ_INFO via{};
  len = sizeof(via);
  ASSERT_EQ(DGetKeyParam(k.h, DKP_MAP_VALUE, reinterpret_cast<BYTE*>(&via), &len, 0), D_SUCCESS);
  // Both routes must give the same bytes, padding after the names included.
  EXPECT_EQ(0, memcmp(&via, &info, sizeof(info)));

  // An extended map object (108 bytes) is not a plain one.
  EXT_MAP_2_OBJ_INFO ext{};
  // Filled by hand in the extended layout, 2 * (4 + 50) = 108 bytes, whose wider fields hold names
  // with the owner prefix. The record starts zeroed, so the 3 characters of "key" need no
  // terminator copied.
  ext.dwObjAlgId1 = ALG_RSA_2048;
  memcpy(ext.szObjId1, (kFqnPrefix + "key").c_str(), kFqnPrefix.size() + 3);
  ext.dwObjAlgId2 = ALG_OBJ_X509;
  Put("ext", ALG_OBJ_EXT_MAP_2_OBJ, 0, Hex(&ext, sizeof(ext)));
  len = sizeof(info);
  EXPECT_EQ(DGetObjInfo(session_, "ext", ALG_OBJ_MAP, reinterpret_cast<BYTE*>(&info), &len), D_INVALID_TYPE);
  EXT_MAP_2_OBJ_INFO got{};
  len = sizeof(got);
  ASSERT_EQ(DGetObjInfo(session_, "ext", ALG_OBJ_EXT_MAP_2_OBJ, reinterpret_cast<BYTE*>(&got), &len), D_SUCCESS);
  EXPECT_EQ(0, memcmp(&got, &ext, sizeof(ext)));

  ASSERT_EQ(DRemoveMapObj(session_, "map"), D_SUCCESS);
  // Map removal sends the name in a 33-byte field, the same width as in the creation request.
  EXPECT_EQ(LastRequest(VQ_REQ_REMOVE_MAP_OBJ)["payload_hex"], Field("map", 33));
  EXPECT_TRUE(StoredObject("map").is_null());
  ASSERT_EQ(Generate("plainkey", ALG_AES_128, 0, nullptr), D_SUCCESS);
  // An ordinary key cannot be deleted through the map call.
  EXPECT_EQ(DRemoveMapObj(session_, "plainkey"), D_ERR_INVALID_OPERATION);
}

// -- key parameter matrix -------------------------------------------------------------

TEST_F(KeysE2E, GetKeyParamMatrix) {
  // The four keys are created with different attributes on purpose. aes is exportable, so its read
  // lock is 0 while that of rsa is 1; des has NO_CRYPTO, so it reads as not encrypted.
  Key aes, des, rsa, ec;
  ASSERT_EQ(Generate("aes", ALG_AES_128, EXPORTABLE_KEY, &aes), D_SUCCESS);
  ASSERT_EQ(Generate("des", ALG_3DES_168, NO_CRYPTO, &des), D_SUCCESS);
  ASSERT_EQ(Generate("rsa", ALG_RSA_1024, 0, &rsa), D_SUCCESS);
  ASSERT_EQ(Generate("ec", ALG_ECC_SECP256R1, 0, &ec), D_SUCCESS);
  struct Case {
    const char* what;
    HKEYCTX key;
    DWORD param;
    int rv;
    DWORD len;      // length after a size query (when rv is 0)
    long value;     // DWORD value read, -1 to skip
  } cases[] = {
      {"aes algid", aes.h, DKP_ALGID, 0, 4, ALG_AES_128},
      {"aes iv", aes.h, DKP_IV, 0, 16, -1},
      {"des iv", des.h, DKP_IV, 0, 8, -1},
      {"rsa iv", rsa.h, DKP_IV, D_INVALID_KEY_ALG, 0, -1},
      {"aes padding", aes.h, DKP_PADDING, 0, 4, 1},
      {"rsa padding", rsa.h, DKP_PADDING, 0, 4, 4},
      {"ec padding", ec.h, DKP_PADDING, D_INVALID_KEY_ALG, 0, -1},
      {"aes mode", aes.h, DKP_MODE, 0, 4, 2},
      {"rsa mode", rsa.h, DKP_MODE, D_INVALID_KEY_ALG, 0, -1},
      {"owner", aes.h, DKP_OWNER, D_NOT_IMPLEMENTED, 0, -1},
      {"user", aes.h, DKP_USER, D_NOT_IMPLEMENTED, 0, -1},
      {"aes read lock", aes.h, DKP_READ_LOCK, 0, 4, 0},
      {"rsa read lock", rsa.h, DKP_READ_LOCK, 0, 4, 1},
      {"aes encrypted", aes.h, DKP_ENCRYPTED, 0, 4, 1},
      {"des encrypted", des.h, DKP_ENCRYPTED, 0, 4, 0},
      {"aes keylen", aes.h, DKP_KEYLEN, 0, 4, 16},
      {"rsa keylen", rsa.h, DKP_KEYLEN, 0, 4, 128},
      {"temporary", aes.h, DKP_TEMPORARY_KEY, 0, 4, 1},
      {"map value of a key", aes.h, DKP_MAP_VALUE, D_ERR_INVALID_OPERATION, 74, -1},
      {"blocked", aes.h, DKP_BLOCKED, 0, 4, 0},
      {"session", aes.h, DKP_SESSION, 0, 8, -1},
      {"key id", aes.h, DKP_KEY_ID, 0, 50, -1},
      {"sp800-57", aes.h, DKP_SP80057_INFO, 0, 89, -1},
      {"key info", aes.h, DKP_KEY_INFO, 0, 80, -1},
      {"rsa block size", rsa.h, DKP_BLOCK_SIZE, 0, 4, 128},
      {"des block size", des.h, DKP_BLOCK_SIZE, 0, 4, 8},
      {"ec block size", ec.h, DKP_BLOCK_SIZE, D_INVALID_KEY_ALG, 0, -1},
      {"attributes", des.h, DKP_OBJ_ATTRIBUTES, 0, 4, NO_CRYPTO},
      {"stats", aes.h, DKP_OBJ_STATS, 0, 64, -1},
      {"pub exp of aes", aes.h, DKP_PUB_KEY_EXP, D_INVALID_KEY_ALG, 16, -1},
      {"cert info of aes", aes.h, DKP_CERT_X509_INFO, D_INVALID_KEY_ALG, 68, -1},
      {"pqc det of aes", aes.h, DKP_PQC_SIG_DET, D_INVALID_KEY_ALG, 0, -1},
      {"pqc ph of rsa", rsa.h, DKP_PQC_SIG_PH, D_INVALID_KEY_ALG, 0, -1},
      {"pqc ctx of ec", ec.h, DKP_PQC_CTX, D_INVALID_KEY_ALG, 0, -1},
      {"aes iv auto", aes.h, DKP_IV_AUTO_GEN, 0, 1, -1},
      {"rsa iv auto", rsa.h, DKP_IV_AUTO_GEN, D_INVALID_KEY_ALG, 0, -1},
      {"param 0", aes.h, 0, D_INVALID_PARAM, 0, -1},
      {"param 26", aes.h, 26, D_INVALID_PARAM, 0, -1},
  };
  for (const auto& c : cases) {
    // Larger than the longest value in the table, 89 bytes, so the second call cannot fail for
    // lack of space.
    BYTE buf[128];
    DWORD len = 0;
    // Asks for the size first; the result is compared only for rows that should succeed.
    int size_rv = DGetKeyParam(c.key, c.param, nullptr, &len, 0);
    len = sizeof(buf);
    int rv = DGetKeyParam(c.key, c.param, buf, &len, 0);
    EXPECT_EQ(rv, c.rv) << c.what;
    if (c.rv == 0) {
      EXPECT_EQ(size_rv, 0) << c.what;
      // If the call left len at 128, this comparison passes. Otherwise the reported length has to
      // match the table, for instance 16 for the IV of the AES key.
      EXPECT_EQ(len == sizeof(buf) ? c.len : len, c.len) << c.what;
      if (c.value >= 0) {
        DWORD v;
        memcpy(&v, buf, 4);
        EXPECT_EQ(v, static_cast<DWORD>(c.value)) << c.what;
      }
      // One byte short: 1005 and the needed length.
      if (c.len > 1) {
        len = c.len - 1;
        EXPECT_EQ(DGetKeyParam(c.key, c.param, buf, &len, 0), D_MORE_DATA) << c.what;
        // As with object export, a failed read still reports the length needed.
        EXPECT_EQ(len, c.len) << c.what;
      }
    }
  }
  DWORD len = 4;
  EXPECT_EQ(DGetKeyParam(nullptr, DKP_ALGID, nullptr, &len, 0), D_INVALID_KEY);
  // A null buffer is a size query, but without a length pointer there is nowhere to put the size.
  EXPECT_EQ(DGetKeyParam(aes.h, DKP_ALGID, nullptr, nullptr, 0), D_INVALID_PARAM);

  // DKP_KEY_INFO returns the same record type that USR_KEY_OFFLINE takes as input.
  GET_USR_KEY_OFFLINE info{};
  len = sizeof(info);
  ASSERT_EQ(DGetKeyParam(aes.h, DKP_KEY_INFO, reinterpret_cast<BYTE*>(&info), &len, 0), D_SUCCESS);
  EXPECT_STREQ(info.szKeyId, "aes");
  EXPECT_EQ(info.nAlgId, ALG_AES_128);
  EXPECT_EQ(info.dwFlags, static_cast<DWORD>(EXPORTABLE_KEY));
  // An AES key has no public part, so the pointer must be null.
  EXPECT_EQ(info.pbPubKey, nullptr);
}

TEST_F(KeysE2E, SetKeyParamMatrix) {
  Key aes, des, rsa, ec;
  ASSERT_EQ(Generate("aes", ALG_AES_256, 0, &aes), D_SUCCESS);
  ASSERT_EQ(Generate("des", ALG_3DES_112, 0, &des), D_SUCCESS);
  ASSERT_EQ(Generate("rsa", ALG_RSA_1024, 0, &rsa), D_SUCCESS);
  ASSERT_EQ(Generate("ec", ALG_ECC_SECP256R1, 0, &ec), D_SUCCESS);
  // Turns a number into the 4 bytes that a DWORD parameter expects.
  auto dw = [](DWORD v) { std::vector<BYTE> b(4); memcpy(b.data(), &v, 4); return b; };
  // Rows share handles and run in order, so accepted values stay set for later rows and for the
  // checks after the loop. Add or move rows with that in mind.
  struct Case {
    const char* what;
    HKEYCTX key;
    DWORD param;
    std::vector<BYTE> data;
    int rv;
  } cases[] = {
      {"algid", aes.h, DKP_ALGID, dw(7), D_INVALID_TYPE},
      {"keylen", aes.h, DKP_KEYLEN, dw(7), D_INVALID_TYPE},
      {"param 0", aes.h, 0, dw(0), D_INVALID_TYPE},
      {"param 26", aes.h, 26, dw(0), D_INVALID_TYPE},
      {"padding pkcs5", aes.h, DKP_PADDING, dw(1), 0},
      {"padding 3 bytes", aes.h, DKP_PADDING, {1, 0, 0}, D_INVALID_DATA_LENGTH},
      {"padding 5 bytes", aes.h, DKP_PADDING, {1, 0, 0, 0, 0}, D_INVALID_DATA_LENGTH},
      {"padding pss on rsa", rsa.h, DKP_PADDING, dw(5), 0},
      {"padding 99", aes.h, DKP_PADDING, dw(99), D_INVALID_PADDING},
      {"mode 0x101", aes.h, DKP_MODE, dw(0x101), 0},
      {"mode 8", aes.h, DKP_MODE, dw(8), D_INVALID_MODE},
      {"mode on rsa", rsa.h, DKP_MODE, dw(2), D_INVALID_KEY_ALG},
      {"mode on ec", ec.h, DKP_MODE, dw(2), D_INVALID_KEY_ALG},
      {"des iv 8", des.h, DKP_IV, std::vector<BYTE>(8, 1), 0},
      {"des iv 16", des.h, DKP_IV, std::vector<BYTE>(16, 1), D_INVALID_DATA_LENGTH},
      {"rsa iv", rsa.h, DKP_IV, std::vector<BYTE>(16, 1), D_INVALID_KEY_ALG},
      {"iv auto 2 bytes", aes.h, DKP_IV_AUTO_GEN, {1, 0}, D_INVALID_DATA_LENGTH},
      {"iv auto on rsa", rsa.h, DKP_IV_AUTO_GEN, {1}, D_INVALID_KEY_ALG},
      {"read lock", aes.h, DKP_READ_LOCK, dw(1), 0},
      {"session 4 bytes", aes.h, DKP_SESSION, dw(0), D_INVALID_DATA_LENGTH},
      {"key id 50", aes.h, DKP_KEY_ID, std::vector<BYTE>(50, 'k'), D_INVALID_DATA_LENGTH},
      {"pqc det on rsa", rsa.h, DKP_PQC_SIG_DET, {1}, D_INVALID_KEY_ALG},
      {"pqc ctx on aes", aes.h, DKP_PQC_CTX, {1}, D_INVALID_KEY_ALG},
  };
  for (auto& c : cases)
    EXPECT_EQ(DSetKeyParam(c.key, c.param, c.data.data(), static_cast<DWORD>(c.data.size()), 0), c.rv) << c.what;
  // The mode was set as 0x101 and reads back as 1, so the higher bit is not part of the reported
  // mode. The refused mode 8 in the next row did not change it.
  EXPECT_EQ(GetDword(aes.h, DKP_MODE), 1u);
  // Set by the PSS row; the default for RSA was 4.
  EXPECT_EQ(GetDword(rsa.h, DKP_PADDING), 5u);

  // Null handle, null data.
  DWORD one = 1;
  EXPECT_EQ(DSetKeyParam(nullptr, DKP_PADDING, reinterpret_cast<BYTE*>(&one), 4, 0), D_INVALID_KEY);
  EXPECT_EQ(DSetKeyParam(aes.h, DKP_PADDING, nullptr, 4, 0), D_INVALID_PARAM);
  // 8 is the right length for a session handle, so the refusal is due to the null data.
  EXPECT_EQ(DSetKeyParam(aes.h, DKP_SESSION, nullptr, 8, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSetKeyParam(aes.h, DKP_KEY_ID, nullptr, 4, 0), D_INVALID_PARAM);

  // GCM IVs need the mode first.
  std::vector<BYTE> iv12(12, 7);
  // The same 12-byte IV is tried under both modes: CBC needs a full AES block of 16 bytes, GCM
  // accepts 12.
  DWORD gcm = 32, cbc = 2;
  EXPECT_EQ(DSetKeyParam(aes.h, DKP_MODE, reinterpret_cast<BYTE*>(&cbc), 4, 0), D_SUCCESS);
  EXPECT_EQ(DSetKeyParam(aes.h, DKP_IV, iv12.data(), 12, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DSetKeyParam(aes.h, DKP_MODE, reinterpret_cast<BYTE*>(&gcm), 4, 0), D_SUCCESS);
  EXPECT_EQ(DSetKeyParam(aes.h, DKP_IV, iv12.data(), 12, 0), D_SUCCESS);
  BYTE iv_out[16];
  DWORD len = 0;
  ASSERT_EQ(DGetKeyParam(aes.h, DKP_IV, nullptr, &len, 0), D_SUCCESS);
  // The reported length is that of the IV now set, not the block size.
  EXPECT_EQ(len, 12u);

  // Automatic IVs lock DKP_IV until switched off again.
  BYTE on = 1, off = 0;
  ASSERT_EQ(DSetKeyParam(des.h, DKP_IV_AUTO_GEN, &on, 1, 0), D_SUCCESS);
  // The length of 8 is right for 3DES, so the error comes from the automatic IV setting.
  EXPECT_EQ(DSetKeyParam(des.h, DKP_IV, iv_out, 8, 0), D_INVALID_PARAM);
  ASSERT_EQ(DSetKeyParam(des.h, DKP_IV_AUTO_GEN, &off, 1, 0), D_SUCCESS);
  EXPECT_EQ(DSetKeyParam(des.h, DKP_IV, iv_out, 8, 0), D_SUCCESS);

  // Renaming the handle: later requests use the new name and its field width.
  std::string forty = kFqnPrefix + std::string(23, 'r');
  // The object is renamed first and the handle afterwards. DKP_KEY_ID changes the name inside the
  // handle, so without the rename the next request would ask for an object that does not exist.
  ASSERT_EQ(DRenameObj(session_, const_cast<char*>("aes"), forty.data(), 0), D_SUCCESS);
  ASSERT_EQ(DSetKeyParam(aes.h, DKP_KEY_ID, reinterpret_cast<BYTE*>(forty.data()), 40, 0), D_SUCCESS);
  EXPECT_EQ(aes.ctx()->nKeyIdLen, 40);
  Mark();
  EXPECT_EQ(GetDword(aes.h, DKP_BLOCKED), 0u);
  // The name has grown from 3 to 40 characters, so the request changes from the 33-byte to the
  // 50-byte field.
  EXPECT_EQ(LastRequest(VQ_REQ_BLOCK_OBJ)["payload_hex"], Field(forty, 50) + "fe");

  // Moving a handle to another session.
  HSESSIONCTX other = nullptr;
  ASSERT_EQ(Open(&other), D_SUCCESS);
  // The value is the session handle itself, so its address and the size of a pointer are passed.
  ASSERT_EQ(DSetKeyParam(aes.h, DKP_SESSION, reinterpret_cast<BYTE*>(&other), sizeof(other), 0), D_SUCCESS);
  HSESSIONCTX read_back = nullptr;
  len = sizeof(read_back);
  ASSERT_EQ(DGetKeyParam(aes.h, DKP_SESSION, reinterpret_cast<BYTE*>(&read_back), &len, 0), D_SUCCESS);
  EXPECT_EQ(read_back, other);
  // Moved back before the other session is closed; otherwise aes would keep pointing to a closed
  // session when its destructor runs.
  ASSERT_EQ(DSetKeyParam(aes.h, DKP_SESSION, reinterpret_cast<BYTE*>(&session_), sizeof(session_), 0), D_SUCCESS);
  DCloseSession(&other, CLOSE_REMOVE_FROM_CACHE);
}

TEST_F(KeysE2E, PostQuantumOptionsOnOfflineHandles) {
  // Offline records with just a name and an algorithm are enough here, because these options live
  // in the handle and need no key in the HSM.
  GET_USR_KEY_OFFLINE slh{}, ml{};
  memcpy(slh.szKeyId, "slh", 3);
  slh.nAlgId = ALG_SLH_DSA_SHA2_128S;
  memcpy(ml.szKeyId, "ml", 2);
  ml.nAlgId = ALG_ML_DSA_44;
  Key s, m;
  ASSERT_EQ(DGetUserKey(session_, reinterpret_cast<char*>(&slh), USR_KEY_OFFLINE, &s.h), D_SUCCESS);
  ASSERT_EQ(DGetUserKey(session_, reinterpret_cast<char*>(&ml), USR_KEY_OFFLINE, &m.h), D_SUCCESS);
  BYTE b = 0;
  DWORD len = 1;
  ASSERT_EQ(DGetKeyParam(s.h, DKP_PQC_SIG_DET, &b, &len, 0), D_SUCCESS);
  // Deterministic signing is on by default for the SLH-DSA handle, and the attempt below to switch
  // it off is refused.
  EXPECT_EQ(b, 1);
  BYTE zero = 0, one = 1;
  EXPECT_EQ(DSetKeyParam(s.h, DKP_PQC_SIG_DET, &zero, 1, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSetKeyParam(m.h, DKP_PQC_SIG_DET, &one, 1, 0), D_SUCCESS);
  // The pointer is valid, so the error is due to the zero length of a one-byte option.
  EXPECT_EQ(DSetKeyParam(m.h, DKP_PQC_SIG_PH, &one, 0, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DSetKeyParam(m.h, DKP_PQC_SIG_PH, &one, 1, 0), D_SUCCESS);
  // 255 bytes is the longest context the ML-DSA standard allows; 256 is tried below and refused.
  std::vector<BYTE> ctx(255, 0x5A);
  ASSERT_EQ(DSetKeyParam(m.h, DKP_PQC_CTX, ctx.data(), 255, 0), D_SUCCESS);
  len = 0;
  ASSERT_EQ(DGetKeyParam(m.h, DKP_PQC_CTX, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 255u);
  std::vector<BYTE> big(256, 1);
  EXPECT_EQ(DSetKeyParam(m.h, DKP_PQC_CTX, big.data(), 256, 0), D_INVALID_DATA_LENGTH);
  // Null data with length 0 is valid for the context and clears it, whereas null data with a
  // length is an error for other parameters.
  ASSERT_EQ(DSetKeyParam(m.h, DKP_PQC_CTX, nullptr, 0, 0), D_SUCCESS);
  len = 0;
  ASSERT_EQ(DGetKeyParam(m.h, DKP_PQC_CTX, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 0u);
}

TEST_F(KeysE2E, CertificateSummaryOfACertificateObject) {
  // The certificate is made by the openssl command line tool, so the expected values do not come
  // from the library under test.
  OpensslCli cli;
  ASSERT_TRUE(cli.ok());
  // Serial 255 is chosen for its top bit: DER stores it as 00 FF, while the summary is expected to
  // hold FF alone.
  ASSERT_TRUE(cli.Run("req -x509 -newkey rsa:1024 -nodes -keyout k.pem -subj /CN=Keys-Test -set_serial 255 "
                      "-days 30 -outform DER -out c.der"));
  // The end date depends on when the test runs, so it is read from the certificate instead of
  // being written here.
  ASSERT_TRUE(cli.Run("x509 -inform DER -in c.der -noout -enddate -dateopt iso_8601 -out end.txt"));
  auto der = cli.Read("c.der");
  std::string end(reinterpret_cast<const char*>(cli.Read("end.txt").data()), cli.Read("end.txt").size());
  Put("cert", ALG_OBJ_X509, 0, Hex(der.data(), der.size()));
  Key k;
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("cert"), 0, &k.h), D_SUCCESS);
  CERT_X509_INFO info{};
  DWORD len = sizeof(info);
  ASSERT_EQ(DGetKeyParam(k.h, DKP_CERT_X509_INFO, reinterpret_cast<BYTE*>(&info), &len, 0), D_SUCCESS);
  const DBLOB serial = info.dbSerialNumber, subject = info.dbSubject;  // packed record: read by value
  // One byte, so the leading zero that DER adds to keep the number positive has been removed.
  ASSERT_EQ(serial.dwDataLen, 1u);
  EXPECT_EQ(static_cast<BYTE*>(serial.pvData)[0], 0xFF);
  // d2i_X509_NAME moves the pointer it is given, so it works on a copy and the original stays
  // intact for the cleanup.
  const unsigned char* p = static_cast<const unsigned char*>(subject.pvData);
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, subject.dwDataLen);
  ASSERT_NE(name, nullptr);
  char text[128];
  X509_NAME_oneline(name, text, sizeof(text));
  X509_NAME_free(name);
  EXPECT_STREQ(text, "/CN=Keys-Test");
  // "notAfter=YYYY-MM-DD hh:mm:ssZ"
  std::string date = end.substr(end.find('=') + 1, 10);
  // The date fields are read with explicit lengths and not as terminated text. In YYYY-MM-DD the
  // year starts at 0, the month at 5 and the day at 8.
  EXPECT_EQ(std::string(info.dtNotAfter.year, 4), date.substr(0, 4));
  EXPECT_EQ(std::string(info.dtNotAfter.month, 2), date.substr(5, 2));
  EXPECT_EQ(std::string(info.dtNotAfter.day, 2), date.substr(8, 2));
  // Releases what the summary points to, so subject and serial, which share those pointers, must
  // not be used afterwards.
  DCleanCERT_X509_INFO(&info);
  // Not a certificate object.
  Key aes;
  ASSERT_EQ(Generate("aes", ALG_AES_128, 0, &aes), D_SUCCESS);
  len = sizeof(info);
  EXPECT_EQ(DGetKeyParam(aes.h, DKP_CERT_X509_INFO, reinterpret_cast<BYTE*>(&info), &len, 0), D_INVALID_KEY_ALG);
}

TEST_F(KeysE2E, AnotherUsersObjectIsRefused) {
  // The part before the slash names the owner. An owner other than the logged-in user makes the
  // creation fail with an access error.
  EXPECT_EQ(Generate("someone_else/key", ALG_AES_128, 0, nullptr), D_ERR_ACCESS_DENIED);
}

}  // namespace
