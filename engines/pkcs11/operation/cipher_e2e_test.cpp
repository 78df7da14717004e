// SPDX-License-Identifier: Apache-2.0
// Encryption and decryption through the module's parts against the
// simulated HSM, checked with OpenSSL and the key bytes the simulator
// holds.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "operation/cipher_ops.h"
#include "operation/crypto_common.h"
#include "p11_module_sim.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Runs the module's C_Encrypt and C_Decrypt calls on three simulator keys (AES-128, 3DES,
// RSA-2048) and compares the results with OpenSSL. For symmetric keys, Reference repeats the
// operation in OpenSSL with the simulator's key bytes, while Single and Parts drive the module in
// one call or in pieces. The RSA test relies on round trips and on ciphertexts OpenSSL makes with
// the exported public key. The tests share the fixture's session, so each operation has to end
// before another of the same direction starts. Several tests depend on a failed call having ended
// its operation.
class CipherTest : public vq_test::P11ModuleSimTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it is checked for here
  // before any key is made.
  void SetUp() override {
    P11ModuleSimTest::SetUp();
    if (HasFatalFailure()) return;
    aes_ = MakeKey("p11c_aes", ALG_AES_128, HM_SECRET_KEY);
    des3_ = MakeKey("p11c_3des", ALG_3DES_168, HM_SECRET_KEY);
    rsa_ = MakeKey("p11c_rsa", ALG_RSA_2048, HM_PRIVATE_KEY);
  }

  // OpenSSL's result with the simulator's copy of the key.
  Bytes Reference(const EVP_CIPHER* cipher, const std::string& name, const Bytes& iv, const Bytes& in, bool pad,
                  bool encrypt) {
    const Bytes key = SimKey(name, "key_hex");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An empty IV is passed as null, which is how the ECB case arrives here.
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    // Padding is set after the init, because the context needs its cipher first.
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough even for empty
    // input.
    Bytes out(in.size() + 32);
    int len = 0, fin = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(len + fin);
    return out;
  }

  // Starts the operation, asks for the output length with a null buffer, then makes the real call.
  // With rv_out the caller judges the result of that last call; the init and the length query must
  // succeed in either case.
  Bytes Single(bool encrypt, CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& in, CK_RV* rv_out = nullptr) {
    auto init = encrypt ? vp11::C_EncryptInit : vp11::C_DecryptInit;
    auto run = encrypt ? vp11::C_Encrypt : vp11::C_Decrypt;
    EXPECT_EQ(init(session_, &m, key), CKR_OK);
    CK_ULONG len = 0;
    // A length query must leave the operation open, or the call below would find none. It is also
    // expected to succeed for input that the real call refuses, such as 20 bytes for CBC without
    // padding.
    EXPECT_EQ(run(session_, const_cast<CK_BYTE*>(in.data()), in.size(), nullptr, &len), CKR_OK);
    Bytes out(len);
    const CK_RV rv = run(session_, const_cast<CK_BYTE*>(in.data()), in.size(), out.data(), &len);
    if (rv_out != nullptr) *rv_out = rv;
    else EXPECT_EQ(rv, CKR_OK);
    // A failed call returns an empty result whatever length it wrote, so callers can compare with
    // Bytes{}.
    out.resize(rv == CKR_OK ? len : 0);
    return out;
  }

  // Multi-part with parts of the given sizes; the outputs of every call.
  std::vector<Bytes> Parts(bool encrypt, CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& in,
                           const std::vector<size_t>& sizes, CK_RV* final_rv = nullptr) {
    auto init = encrypt ? vp11::C_EncryptInit : vp11::C_DecryptInit;
    auto update = encrypt ? vp11::C_EncryptUpdate : vp11::C_DecryptUpdate;
    // The word final is special only in class and virtual function declarations, so it is a valid
    // variable name here.
    auto final = encrypt ? vp11::C_EncryptFinal : vp11::C_DecryptFinal;
    EXPECT_EQ(init(session_, &m, key), CKR_OK);
    std::vector<Bytes> outs;
    // The sizes must not add up to more than the input holds, as nothing here checks the offset.
    // The result has one entry more than sizes: the last is the output of the final call.
    size_t at = 0;
    for (size_t n : sizes) {
      // An update can return bytes held from earlier parts as well as its own, so the buffer is
      // larger than the part.
      Bytes out(n + 64);
      CK_ULONG len = out.size();
      EXPECT_EQ(update(session_, const_cast<CK_BYTE*>(in.data() + at), n, out.data(), &len), CKR_OK);
      out.resize(len);
      outs.push_back(out);
      at += n;
    }
    Bytes out(64);
    CK_ULONG len = out.size();
    const CK_RV rv = final(session_, out.data(), &len);
    if (final_rv != nullptr) *final_rv = rv;
    else EXPECT_EQ(rv, CKR_OK);
    out.resize(rv == CKR_OK ? len : 0);
    outs.push_back(out);
    return outs;
  }

  static Bytes Join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  CK_OBJECT_HANDLE aes_ = 0, des3_ = 0, rsa_ = 0;
};

// A fixed pattern, so failures repeat exactly: Seq(4) is 5, 18, 31, 44, and index 20 wraps from
// 265 to 9. A shorter sequence is the beginning of a longer one.
Bytes Seq(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<CK_BYTE>(i * 13 + 5);
  return b;
}

TEST_F(CipherTest, SinglePartSymmetricMatchesOpenSsl) {
  Bytes iv16 = Seq(16), iv8 = Seq(8);
  // A null iv stands for a mechanism without a parameter. pad only tells OpenSSL what to do; the
  // module takes its padding from the mechanism.
  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE* key;
    const char* name;
    const EVP_CIPHER* cipher;
    Bytes* iv;
    bool pad;
    size_t len;
  };
  // The lengths cover both sides of a block boundary. With padding, 37 bytes become 48, 32 also
  // become 48 because a whole padding block is added, and 13 bytes of 3DES become 16. Without
  // padding, 48, 32 and 24 keep their length.
  for (const Case& c : {Case{CKM_AES_CBC_PAD, &aes_, "p11c_aes", EVP_aes_128_cbc(), &iv16, true, 37},
                        Case{CKM_AES_CBC_PAD, &aes_, "p11c_aes", EVP_aes_128_cbc(), &iv16, true, 32},
                        Case{CKM_AES_CBC, &aes_, "p11c_aes", EVP_aes_128_cbc(), &iv16, false, 48},
                        Case{CKM_AES_ECB, &aes_, "p11c_aes", EVP_aes_128_ecb(), nullptr, false, 32},
                        Case{CKM_DES3_CBC, &des3_, "p11c_3des", EVP_des_ede3_cbc(), &iv8, false, 24},
                        Case{CKM_DES3_CBC_PAD, &des3_, "p11c_3des", EVP_des_ede3_cbc(), &iv8, true, 13}}) {
    SCOPED_TRACE(std::to_string(c.mech) + "/" + std::to_string(c.len));
    CK_MECHANISM m{c.mech, c.iv ? c.iv->data() : nullptr, c.iv ? c.iv->size() : 0};
    const Bytes plain = Seq(c.len);
    const Bytes enc = Single(true, m, *c.key, plain);
    // The comparison with OpenSSL comes before the round trip, since two directions wrong in the
    // same way would still restore the plaintext.
    EXPECT_EQ(enc, Reference(c.cipher, c.name, c.iv ? *c.iv : Bytes{}, plain, c.pad, true));
    EXPECT_EQ(Single(false, m, *c.key, enc), plain);
  }
  // Not whole blocks without padding.
  CK_MECHANISM cbc{CKM_AES_CBC, iv16.data(), 16};
  CK_RV rv = 0;
  Single(true, cbc, aes_, Seq(20), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  // An IV that is not one block long.
  CK_MECHANISM short_iv{CKM_AES_CBC_PAD, iv16.data(), 8};
  // The AES block is 16 bytes, so the 8-byte length is refused at the init, before any data is
  // given.
  EXPECT_EQ(vp11::C_EncryptInit(session_, &short_iv, aes_), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM rc4{CKM_RC4, nullptr, 0};
  EXPECT_EQ(vp11::C_EncryptInit(session_, &rc4, aes_), CKR_MECHANISM_INVALID);
}

TEST_F(CipherTest, MultiPartBufferCases) {
  Bytes iv = Seq(16);
  CK_MECHANISM pad{CKM_AES_CBC_PAD, iv.data(), 16};
  CK_MECHANISM nopad{CKM_AES_CBC, iv.data(), 16};
  // 5 + 5 bytes: nothing out until the final, which gives one block.
  auto out = Parts(true, pad, aes_, Seq(10), {5, 5});
  EXPECT_EQ(out[0].size(), 0u);
  EXPECT_EQ(out[1].size(), 0u);
  // The 10 bytes get 6 bytes of padding and make a single block.
  EXPECT_EQ(out[2], Reference(EVP_aes_128_cbc(), "p11c_aes", iv, Seq(10), true, true));
  // 32 bytes in one update: 16 out, the final gives the held block and a padding block.
  out = Parts(true, pad, aes_, Seq(32), {32});
  // The second block is complete but held back, as an update cannot know whether more data
  // follows.
  EXPECT_EQ(out[0].size(), 16u);
  EXPECT_EQ(out[1].size(), 32u);
  const Bytes cipher32 = Join(out);
  EXPECT_EQ(cipher32, Reference(EVP_aes_128_cbc(), "p11c_aes", iv, Seq(32), true, true));
  // No padding: 16 and 16.
  out = Parts(true, nopad, aes_, Seq(32), {32});
  // The last whole block waits for the final without padding too, so the split is the same as
  // above minus the padding block.
  EXPECT_EQ(out[0].size(), 16u);
  EXPECT_EQ(out[1].size(), 16u);
  // No data at all with padding: one padding block.
  out = Parts(true, pad, aes_, {}, {});
  // With no parts the loop in Parts does not run, so out[0] is the output of the final.
  EXPECT_EQ(out[0], Reference(EVP_aes_128_cbc(), "p11c_aes", iv, {}, true, true));
  // 20 bytes without padding: the final is refused and the operation ends.
  ASSERT_EQ(vp11::C_EncryptInit(session_, &nopad, aes_), CKR_OK);
  Bytes buf(64);
  CK_ULONG len = buf.size();
  Bytes twenty = Seq(20);
  ASSERT_EQ(vp11::C_EncryptUpdate(session_, twenty.data(), 20, buf.data(), &len), CKR_OK);
  // Every call overwrites len with its output length, so the capacity is set again before the next
  // one.
  len = buf.size();
  // 20 bytes are one block and 4 bytes over, which only the final can recognise as an incomplete
  // block.
  EXPECT_EQ(vp11::C_EncryptFinal(session_, buf.data(), &len), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(vp11::C_EncryptFinal(session_, buf.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  // A final into 16 bytes when 32 are due: too small, length 32, then the retry.
  ASSERT_EQ(vp11::C_EncryptInit(session_, &pad, aes_), CKR_OK);
  Bytes sixteen = Seq(16);
  len = buf.size();
  ASSERT_EQ(vp11::C_EncryptUpdate(session_, sixteen.data(), 16, buf.data(), &len), CKR_OK);
  EXPECT_EQ(len, 0u);
  // The call knows only the capacity it is told, so 16 makes the 64-byte buffer count as too
  // small.
  len = 16;
  EXPECT_EQ(vp11::C_EncryptFinal(session_, buf.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u);
  len = 32;
  // The retry gives the full 32 bytes, so the refused call must neither have used up the held
  // block nor ended the operation.
  ASSERT_EQ(vp11::C_EncryptFinal(session_, buf.data(), &len), CKR_OK);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32), Reference(EVP_aes_128_cbc(), "p11c_aes", iv, sixteen, true, true));

  // Decrypting in 16-byte updates: each update gives the previous block; the
  // final strips the padding.
  out = Parts(false, pad, aes_, cipher32, {16, 16, 16});
  EXPECT_EQ(out[0].size(), 0u);
  EXPECT_EQ(out[1].size(), 16u);
  EXPECT_EQ(out[2].size(), 16u);
  // The third block held 16 bytes of padding and no data, so the final returns nothing.
  EXPECT_EQ(out[3].size(), 0u);
  EXPECT_EQ(Join(out), Seq(32));
  // Bad padding, the operation ends. The last byte of the block before the
  // padding block is changed, which changes the last padding byte exactly
  // (0x10 becomes 0x45); changing the last block itself would decrypt to
  // random bytes, which now and then end in valid padding.
  ASSERT_EQ(cipher32.size(), 48u);
  Bytes corrupt = cipher32;
  // In CBC, byte 31 of the ciphertext is XORed into byte 47 of the plaintext. The resulting 0x45
  // is 69, more than a block of 16, so it cannot be a padding length.
  corrupt[31] ^= 0x55;
  CK_RV rv = 0;
  // The single update still has to succeed: the last block is held back, so the padding is judged
  // in the final.
  Parts(false, pad, aes_, corrupt, {48}, &rv);
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
  EXPECT_EQ(vp11::C_DecryptFinal(session_, buf.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Single(false, pad, aes_, corrupt, &rv), Bytes{});
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
}

// Interleaves both directions on one session. 40 plaintext bytes go in as four parts of 10, and
// the matching 48 ciphertext bytes as four parts of 12. Neither size divides a block of 16, so
// both directions carry partial blocks from call to call, and a shared buffer would mix them.
TEST_F(CipherTest, EncryptionAndDecryptionOnOneSessionKeepTheirOwnBuffers) {
  Bytes iv = Seq(16);
  CK_MECHANISM pad{CKM_AES_CBC_PAD, iv.data(), 16};
  const Bytes plain = Seq(40);
  const Bytes cipher = Reference(EVP_aes_128_cbc(), "p11c_aes", iv, plain, true, true);
  ASSERT_EQ(vp11::C_EncryptInit(session_, &pad, aes_), CKR_OK);
  ASSERT_EQ(vp11::C_DecryptInit(session_, &pad, aes_), CKR_OK);
  Bytes enc, dec, buf(64);
  for (size_t at = 0; at < 40; at += 10) {
    CK_ULONG len = buf.size();
    ASSERT_EQ(vp11::C_EncryptUpdate(session_, const_cast<CK_BYTE*>(plain.data() + at), 10, buf.data(), &len), CKR_OK);
    // Both directions write into buf, so each output is saved before the next call replaces it.
    enc.insert(enc.end(), buf.begin(), buf.begin() + len);
    len = buf.size();
    // Evaluated from left to right, at / 10 * 12 gives the ciphertext offsets 0, 12, 24 and 36.
    ASSERT_EQ(vp11::C_DecryptUpdate(session_, const_cast<CK_BYTE*>(cipher.data() + at / 10 * 12), 12, buf.data(),
                                    &len),
              CKR_OK);
    dec.insert(dec.end(), buf.begin(), buf.begin() + len);
  }
  CK_ULONG len = buf.size();
  ASSERT_EQ(vp11::C_EncryptFinal(session_, buf.data(), &len), CKR_OK);
  enc.insert(enc.end(), buf.begin(), buf.begin() + len);
  len = buf.size();
  ASSERT_EQ(vp11::C_DecryptFinal(session_, buf.data(), &len), CKR_OK);
  dec.insert(dec.end(), buf.begin(), buf.begin() + len);
  EXPECT_EQ(enc, cipher);
  EXPECT_EQ(dec, plain);
}

TEST_F(CipherTest, RsaEncryptionAndDecryption) {
  const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes spki = SimKey("p11c_rsa", "spki_hex");
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and not the vector's own.
  const unsigned char* p = spki.data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(pub, nullptr);
  // PKCS#1 v1.5 both ways, through the private key's public half.
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  const Bytes enc = Single(true, pkcs, rsa_, secret);
  // A 2048-bit modulus is 256 bytes. The padding of PKCS#1 v1.5 encryption is random, so the
  // ciphertext has no fixed reference and is checked by decrypting it.
  ASSERT_EQ(enc.size(), 256u);
  EXPECT_EQ(Single(false, pkcs, rsa_, enc), secret);
  // OAEP (SHA-1 and SHA-256) is decryption only; made by OpenSSL here.
  for (CK_MECHANISM_TYPE hash : {CKM_SHA_1, CKM_SHA256}) {
    SCOPED_TRACE(hash);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    const EVP_MD* md = hash == CKM_SHA256 ? EVP_sha256() : EVP_sha1();
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md);
    // OpenSSL gets the same hash for OAEP and MGF1, matching the pair in the mechanism parameters
    // below. With a different pair the decryption would fail.
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
    Bytes oaep(256);
    size_t olen = oaep.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, oaep.data(), &olen, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    CK_RSA_PKCS_OAEP_PARAMS params{hash, hash == CKM_SHA256 ? CKG_MGF1_SHA256 : CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED,
                                   nullptr, 0};
    CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &params, sizeof(params)};
    EXPECT_EQ(Single(false, m, rsa_, oaep), secret);
    // The same mechanism that has just decrypted is refused for encryption, as a mechanism and not
    // as a bad parameter.
    EXPECT_EQ(vp11::C_EncryptInit(session_, &m, rsa_), CKR_MECHANISM_INVALID);
  }
  CK_RSA_PKCS_OAEP_PARAMS sha384{CKM_SHA384, CKG_MGF1_SHA384, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM bad{CKM_RSA_PKCS_OAEP, &sha384, sizeof(sha384)};
  // The structure has the right size, so this reaches the check of the hash and MGF pair and not
  // the one on the parameter length.
  EXPECT_EQ(vp11::C_DecryptInit(session_, &bad, rsa_), CKR_MECHANISM_PARAM_INVALID);
  // A label the library cannot put into the padding is refused, not dropped.
  CK_BYTE label[3] = {'a', 'b', 'c'};
  CK_RSA_PKCS_OAEP_PARAMS labelled{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, sizeof(label)};
  CK_MECHANISM with_label{CKM_RSA_PKCS_OAEP, &labelled, sizeof(labelled)};
  EXPECT_EQ(vp11::C_DecryptInit(session_, &with_label, rsa_), CKR_MECHANISM_PARAM_INVALID);
  // Raw RSA: the block comes back whole.
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  Bytes block = Seq(256);
  // A leading zero byte keeps the number below any 2048-bit modulus, as raw RSA requires. It also
  // shows that the result is not shortened by its leading zeros.
  block[0] = 0;
  const Bytes raw_enc = Single(true, raw, rsa_, block);
  EXPECT_EQ(Single(false, raw, rsa_, raw_enc), block);
  // Raw RSA past the modulus: refused both ways, before the HSM. (Shorter
  // input encrypts as the same number; a ciphertext is one modulus long.)
  for (const CK_ULONG length : {CK_ULONG{255}, CK_ULONG{257}, CK_ULONG{300}, CK_ULONG{1000}, CK_ULONG{5000}}) {
    SCOPED_TRACE(length);
    Bytes in(length, 0);
    Bytes out(length + 256);
    CK_ULONG out_len = out.size();
    // 255 bytes are tried for decryption only, because raw encryption accepts shorter input.
    if (length > 256) {
      ASSERT_EQ(vp11::C_EncryptInit(session_, &raw, rsa_), CKR_OK);
      EXPECT_EQ(vp11::C_Encrypt(session_, in.data(), length, out.data(), &out_len), CKR_DATA_LEN_RANGE);
    }
    // The next round starts again without any cleanup, so each refused call must have ended its
    // operation.
    ASSERT_EQ(vp11::C_DecryptInit(session_, &raw, rsa_), CKR_OK);
    out_len = out.size();
    EXPECT_EQ(vp11::C_Decrypt(session_, in.data(), length, out.data(), &out_len), CKR_ENCRYPTED_DATA_LEN_RANGE);
  }
  // A ciphertext of the wrong length; multi-part calls on an RSA key.
  ASSERT_EQ(vp11::C_DecryptInit(session_, &pkcs, rsa_), CKR_OK);
  Bytes short_cipher(255, 1);
  CK_ULONG out_len = 0;
  // The ciphertext length is checked even when only the output length is asked for.
  EXPECT_EQ(vp11::C_Decrypt(session_, short_cipher.data(), 255, nullptr, &out_len), CKR_ENCRYPTED_DATA_LEN_RANGE);
  // Clears the decryption slot directly and does not rely on the refused query to have done so.
  EndOperation(FindSession(session_), OpKind::kDecrypt);
  ASSERT_EQ(vp11::C_EncryptInit(session_, &pkcs, rsa_), CKR_OK);
  Bytes buf(256);
  CK_ULONG len = buf.size();
  EXPECT_EQ(vp11::C_EncryptUpdate(session_, const_cast<CK_BYTE*>(secret.data()), 6, buf.data(), &len),
            CKR_FUNCTION_NOT_SUPPORTED);
  // This init succeeds only if the refused update ended the operation; the encryption after it
  // shows that the session is still usable.
  ASSERT_EQ(vp11::C_EncryptInit(session_, &pkcs, rsa_), CKR_OK);
  len = buf.size();
  EXPECT_EQ(vp11::C_Encrypt(session_, const_cast<CK_BYTE*>(secret.data()), 6, buf.data(), &len), CKR_OK);
  EVP_PKEY_free(pub);
}

TEST_F(CipherTest, StateCodesAndUsage) {
  Bytes iv = Seq(16), buf(64);
  CK_MECHANISM pad{CKM_AES_CBC_PAD, iv.data(), 16};
  CK_ULONG len = buf.size();
  // Input and output may be the same buffer here, as the call is refused for want of an operation.
  EXPECT_EQ(vp11::C_EncryptUpdate(session_, buf.data(), 1, buf.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_EncryptFinal(session_, buf.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_Encrypt(session_, buf.data(), 1, buf.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_DecryptUpdate(session_, buf.data(), 1, buf.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_DecryptFinal(session_, buf.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_Decrypt(session_, buf.data(), 16, buf.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(vp11::C_DecryptInit(session_, &pad, aes_), CKR_OK);
  EXPECT_EQ(vp11::C_DecryptInit(session_, &pad, aes_), CKR_OPERATION_ACTIVE);
  // Frees the slot for the decryption start further down, which would otherwise answer
  // CKR_OPERATION_ACTIVE.
  EndOperation(FindSession(session_), OpKind::kDecrypt);
  EXPECT_EQ(vp11::C_EncryptInit(session_, &pad, 9999), CKR_KEY_HANDLE_INVALID);
  // Enters the same AES key under a second handle with its own usage attributes. Encryption is
  // refused and decryption still starts, so each direction must read its own attribute.
  const CK_OBJECT_HANDLE limited =
      Enter("p11c_aes", HM_SECRET_KEY, {{kMetaEncrypt, false}, {kMetaDecrypt, true}});
  EXPECT_EQ(vp11::C_EncryptInit(session_, &pad, limited), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(vp11::C_DecryptInit(session_, &pad, limited), CKR_OK);
  EndOperation(FindSession(session_), OpKind::kDecrypt);
}

}  // namespace
}  // namespace vp11
