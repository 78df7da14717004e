// SPDX-License-Identifier: Apache-2.0
// The key storage provider's cryptographic slots called as CNG calls them,
// against the simulated HSM. Every signature, ciphertext, exported blob and
// PKCS#8 envelope is checked with the openssl command line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/config_bag.h"
#include "hsm_sim_fixture.h"
#include "ksp/ksp_key.h"
#include "ksp/ksp_ops.h"
#include "ksp/ksp_provider.h"
#include "openssl_cli.h"
#include "provider_sim_test.h"
#include "wrapper/velkor_client.h"
#include "vq_alg_helper.h"
#include "vq_pwd_cipher.h"
#include "vq_refused_passwords.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<BYTE>;

// Passed to StartSim, and also named as owner of the keys the tests put into the HSM directly, so
// that the provider can open and list them.
constexpr const char* kKspOpsUser = "alice";
// The PKCS#8 test also searches the provider's log for this text, so it has to stay distinctive
// enough not to turn up there by chance.
constexpr const char* kKspOpsPassword = "Pw-0f-Alice!";
constexpr const char16_t* kProvName = u"Velkor HSM Cryptographic Provider";

// Two lower-case digits per byte, the third char of the buffer being snprintf's terminator: {0x01,
// 0x00} gives "0100". Tests compare the result as text with the DER hex the HSM reports, so the
// digits' case matters.
std::string KspOpsHex(const Bytes& data) {
  std::string out;
  char byte[3];
  for (BYTE b : data) {
    std::snprintf(byte, sizeof(byte), "%02x", b);
    out += byte;
  }
  return out;
}

// Reads pairs of digits of either case: "010001" gives 01 00 01. A last odd digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit, so line ends must be stripped
// first.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
// the next openssl command opens the file.
void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

std::string KspOpsReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file that cannot be opened gives an empty vector, so an openssl step that wrote nothing shows
// up as a failed comparison.
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies four bytes in the machine's own byte order, with no alignment needed. The offset is not
// checked: at + 4 must not exceed the size, so callers test the blob's length first.
uint32_t U32(const Bytes& data, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, data.data() + at, sizeof(v));
  return v;
}

// Overwrites four bytes in place and never grows the vector, so the blob must have its full size
// beforehand.
void PutU32(Bytes& data, size_t at, uint32_t v) { std::memcpy(data.data() + at, &v, sizeof(v)); }

// An RSA public blob as CNG lays it out, from the numbers openssl prints.
Bytes MakeBlob(uint32_t magic, uint32_t bits, const Bytes& exponent, const Bytes& modulus) {
  // The header is six 32-bit fields, 24 bytes; the last two, the prime lengths, stay zero from the
  // vector's initialisation. A 3-byte exponent and a 256-byte modulus give 24 + 3 + 256 = 283
  // bytes, with the modulus starting at 27.
  Bytes blob(24 + exponent.size() + modulus.size());
  PutU32(blob, 0, magic);
  // The bit length is written as given, not worked out from the modulus, so that a test can state
  // 2050 or 2047 bits over the same 256 bytes.
  PutU32(blob, 4, bits);
  PutU32(blob, 8, static_cast<uint32_t>(exponent.size()));
  PutU32(blob, 12, static_cast<uint32_t>(modulus.size()));
  std::copy(exponent.begin(), exponent.end(), blob.begin() + 24);
  std::copy(modulus.begin(), modulus.end(), blob.begin() + 24 + static_cast<std::ptrdiff_t>(exponent.size()));
  return blob;
}

// Configuration folders are made once for the suite, while the simulated HSM, the function table
// and the provider handle are set up for each test. The helpers go through the slots of table_, as
// CNG would, and use Control only to prepare or inspect the HSM behind the provider's back.
class KspOpsTest : public vq_test::ProviderSimTest {
 protected:
  static void SetUpTestSuite() { MakeConfigFolders("vq-kspops"); }
  static void TearDownTestSuite() { RemoveConfigFolders(); }

  void SetUp() override {
    // The log a test before set up would stay the process's: this test's
    // settings name its own.
    ResetCNGLogForTest();
    StartSim(kKspOpsUser, kKspOpsPassword);
    ASSERT_EQ(GetKeyStorageInterface(kProvName, &table_, 0), 0);
    // Everything is logged, so the tests can show what never reaches the log.
    std::filesystem::create_directories(LogDir());
    // Written before OpenProvider, so that the log settings are in place when the first slot is
    // called.
    WriteConfig(kCurrentUser, "", "debug=2\nlog_path=" + LogDir() + "/voraxcsp.log\n");
    ASSERT_EQ(table_->OpenProvider(&prov_, kProvName, 0), 0);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp ended it early; the handle is then still zero and
    // there is nothing to free.
    if (prov_ != 0) {
      EXPECT_EQ(table_->FreeProvider(prov_), 0);
    }
  }

  // The process id keeps test processes that run side by side out of each other's log folder.
  static std::string LogDir() { return base_ + "/log-" + std::to_string(::getpid()); }
  // The provider's file name differs from the configured one: "_cng_" and the process id go in
  // before the extension. A missing log reads as empty text, so a test that looks for absent words
  // must first show that the log holds something.
  static std::string ProviderLog() {
    return KspOpsReadText(LogDir() + "/voraxcsp_cng_" + std::to_string(::getpid()) + ".log");
  }
  // The containers come first here and the general settings second, the reverse of
  // WriteProviderConfig's order.
  void WriteConfig(ConfigLocation loc, const std::string& containers, const std::string& general = "") {
    WriteProviderConfig(ConfigPath(loc), loc, general, containers);
  }
  // The HSM's mode is fixed for a session's life: a session cached before a
  // mode change would still report the old one.
  void SetMode(const char* mode) {
    // The mode is changed before the sessions are drained. The other way round, a session opened
    // by the loop below would still carry the old mode.
    Control({{"cmd", "auth"}, {"op", "set"}, {"mode", mode}});
    AUTH_PWD_EX rec;
    ASSERT_TRUE(KspAuthRecord(CConfigBag::GetInstance(kCurrentUser), &rec));
    // Each round takes one cached session of this HSM, or opens a fresh one,
    // and closes it for good.
    for (int round = 0; round < 4; ++round) {
      VelkorClient client(AUTH_TYPE_USER_PWD_EX, reinterpret_cast<const BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN);
      ASSERT_EQ(client.Connect(), 0);
      client.Disconnect(true);
    }
  }
  // Tests compare two readings instead of expecting a fixed number, since making a key has already
  // used connections by then.
  int Connections() { return Control({{"cmd", "records"}})["connections"].get<int>(); }

  // A key made through the provider, with its export policy and usage set.
  NCRYPT_KEY_HANDLE Make(const char16_t* name, DWORD export_policy = 0, DWORD usage = 0) {
    // Policy and usage are set between creation and FinalizeKey, while the key is still being
    // defined. A zero argument sets no property at all, which leaves the provider's default in
    // force. The caller owns the handle and must free it.
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(table_->CreatePersistedKey(prov_, &key, u"RSA", name, 0, 0), 0);
    if (export_policy != 0) {
      EXPECT_EQ(SetDword(key, u"Export Policy", export_policy), 0);
    }
    if (usage != 0) {
      EXPECT_EQ(SetDword(key, u"Key Usage", usage), 0);
    }
    EXPECT_EQ(table_->FinalizeKey(prov_, key, 0), 0);
    return key;
  }
  // The property is handed over as the four raw bytes of the by-value parameter, which lives until
  // the call returns.
  SECURITY_STATUS SetDword(NCRYPT_KEY_HANDLE key, const char16_t* property, DWORD value) {
    return table_->SetKeyProperty(prov_, key, property, reinterpret_cast<PBYTE>(&value), sizeof(value), 0);
  }
  // An openssl key stored in the HSM as it keeps RSA keys (public part
  // first), opened through the provider; key.pem and pub.pem in the folder.
  NCRYPT_KEY_HANDLE PutOpensslKey(OpensslCli& cli, const std::string& name, DWORD attrs) {
    // The key pair is made outside the HSM so that openssl holds the private half too and can open
    // what the provider encrypts. The file names are fixed, so a second call with the same cli
    // replaces the first key's files.
    EXPECT_TRUE(cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"));
    EXPECT_TRUE(cli.Run("rsa -in key.pem -pubout -out pub.pem"));
    EXPECT_TRUE(cli.Run("rsa -in key.pem -RSAPublicKey_out -outform DER -out pub1.der"));
    EXPECT_TRUE(cli.Run("rsa -in key.pem -traditional -outform DER -out pri1.der"));
    Bytes data = ReadBytes(cli.Path("pub1.der"));
    const Bytes pri = ReadBytes(cli.Path("pri1.der"));
    data.insert(data.end(), pri.begin(), pri.end());
    Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kKspOpsUser}, {"name", name}, {"alg", ALG_RSA_2048},
             {"attrs", attrs}, {"data_hex", KspOpsHex(data)}});
    NCRYPT_KEY_HANDLE key = 0;
    // Widens char by char, which is right for ASCII names only.
    const std::u16string wide(name.begin(), name.end());
    EXPECT_EQ(table_->OpenKey(prov_, &key, wide.c_str(), 0, 0), 0);
    return key;
  }
  // The RSA public blob of a key as the provider exports it.
  Bytes ExportPublicBlob(NCRYPT_KEY_HANDLE key) {
    // Room for 600 bytes is more than the 536 a size query answers for a 2048-bit key and the 283
    // such a blob really takes. If the export fails and leaves len at zero, the result is empty
    // and BlobToPem turns it down.
    Bytes blob(600, 0xEE);
    DWORD len = 0;
    EXPECT_EQ(table_->ExportKey(prov_, key, 0, u"RSAPUBLICBLOB", nullptr, blob.data(),
                                static_cast<DWORD>(blob.size()), &len, 0),
              0);
    blob.resize(len);
    return blob;
  }
  // The blob as a PEM public key, built by openssl from its two numbers.
  bool BlobToPem(OpensslCli& cli, const Bytes& blob, const std::string& pem) {
    if (blob.size() < 24) return false;
    const uint32_t e_len = U32(blob, 8);
    const uint32_t n_len = U32(blob, 12);
    // The two lengths must account for the blob to the byte: 283 bytes with lengths 3 and 256
    // passes, while one byte more or less is refused. This also keeps the iterators below inside
    // the blob.
    if (blob.size() != 24u + e_len + n_len) return false;
    const Bytes e(blob.begin() + 24, blob.begin() + 24 + e_len);
    const Bytes n(blob.begin() + 24 + e_len, blob.end());
    // openssl encodes the numbers itself and so adds the zero byte a modulus with its top bit set
    // needs to stay positive in DER. The order, n and then e, is that of a PKCS#1 RSAPublicKey.
    std::ofstream(cli.Path("pub.cnf")) << "asn1=SEQUENCE:pubkey\n[pubkey]\nn=INTEGER:0x" << KspOpsHex(n)
                                       << "\ne=INTEGER:0x" << KspOpsHex(e) << "\n";
    // The second command reads the first one's output and rewraps it as the PEM form that -pubin
    // expects; && stops the chain before it could read an old pkcs1.der.
    return cli.Run("asn1parse -genconf pub.cnf -noout -out pkcs1.der") &&
           cli.Run("rsa -RSAPublicKey_in -inform DER -in pkcs1.der -pubout -out " + pem);
  }
  SECURITY_STATUS Sign(NCRYPT_KEY_HANDLE key, void* info, const Bytes& hash, Bytes* sig, DWORD flags) {
    // 512 bytes is twice the signature of a 2048-bit key. On failure the vector ends up empty, so
    // that a later step cannot take zeros or an earlier signature for a result.
    sig->assign(512, 0);
    DWORD len = 0;
    const SECURITY_STATUS rv = table_->SignHash(prov_, key, info, const_cast<BYTE*>(hash.data()),
                                                static_cast<DWORD>(hash.size()), sig->data(),
                                                static_cast<DWORD>(sig->size()), &len, flags);
    sig->resize(rv == 0 ? len : 0);
    return rv;
  }
  // Works as Sign does, with a null padding record, which the two paddings used here do not need.
  // The output is cut to the reported length, so decrypting a 256-byte ciphertext of a 9-byte
  // message gives 9 bytes.
  SECURITY_STATUS Crypt(bool encrypt, NCRYPT_KEY_HANDLE key, const Bytes& in, Bytes* out, DWORD flags) {
    out->assign(512, 0);
    DWORD len = 0;
    auto slot = encrypt ? table_->Encrypt : table_->Decrypt;
    const SECURITY_STATUS rv = slot(prov_, key, const_cast<BYTE*>(in.data()), static_cast<DWORD>(in.size()),
                                    nullptr, out->data(), static_cast<DWORD>(out->size()), &len, flags);
    out->resize(rv == 0 ? len : 0);
    return rv;
  }

  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_ = nullptr;
  NCRYPT_PROV_HANDLE prov_ = 0;
};

const SECURITY_STATUS kBadFlags = kNteStatus(NTE_BAD_FLAGS);
const SECURITY_STATUS kNotSupported = kNteStatus(NTE_NOT_SUPPORTED);
const SECURITY_STATUS kInvalidParameter = kNteStatus(NTE_INVALID_PARAMETER);
const SECURITY_STATUS kTooSmall = kNteStatus(NTE_BUFFER_TOO_SMALL);
const SECURITY_STATUS kBadKeyState = kNteStatus(NTE_BAD_KEY_STATE);

// ---- signing ------------------------------------------------------------------------

TEST_F(KspOpsTest, SignaturesVerifyWithOpensslAgainstTheExportedPublicKey) {
  // The key is made inside the HSM, so openssl knows it only through the exported blob. A
  // signature that verifies therefore vouches for the export as well as for the signing.
  OpensslCli cli;
  NCRYPT_KEY_HANDLE key = Make(u"Sig_1");
  ASSERT_TRUE(BlobToPem(cli, ExportPublicBlob(key), "pub.pem"));
  Bytes digest(32);
  // A made-up digest with 32 different bytes: 5, 18, 31 and so on, wrapping at 256 (index 20 gives
  // 265, stored as 9). Both sides take it as a finished hash, so no message is needed, and swapped
  // or shifted bytes would be noticed.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<BYTE>(i * 13 + 5);
  WriteFile(cli.Path("digest.bin"), digest);
  // Ten bytes, the length of no hash: without a hash name the provider signs the bytes as they are
  // and imposes no digest length.
  const Bytes bare = {'b', 'a', 'r', 'e', ' ', 'b', 'y', 't', 'e', 's'};
  WriteFile(cli.Path("bare.bin"), bare);

  BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
  BCRYPT_PKCS1_PADDING_INFO no_name{nullptr};
  BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
  // The flags decide how info is read, so each row must pair a record with its own padding bit.
  // The options tell openssl the same padding; where they are empty, pkeyutl compares the
  // recovered bytes directly and so expects no DigestInfo around them.
  struct Case {
    const char* what;
    void* info;
    DWORD flags;
    const char* input;
    const char* options;
  } cases[] = {
      {"PKCS#1 SHA256", &sha256, BCRYPT_PAD_PKCS1, "digest.bin", "-pkeyopt digest:sha256"},
      {"PKCS#1 silent", &sha256, BCRYPT_PAD_PKCS1 | NCRYPT_SILENT_FLAG, "digest.bin", "-pkeyopt digest:sha256"},
      {"PKCS#1 without a hash name", &no_name, BCRYPT_PAD_PKCS1, "digest.bin", ""},
      {"PKCS#1 over other bytes", &no_name, BCRYPT_PAD_PKCS1, "bare.bin", ""},
      {"PSS SHA256 salt 32", &pss, BCRYPT_PAD_PSS, "digest.bin",
       "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"},
      // Both padding bits: PKCS#1 wins, reading the record as a PKCS#1 one.
      {"both bits", &sha256, BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS, "digest.bin", "-pkeyopt digest:sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sig;
    // The bytes signed must be the ones in the file named by input, as openssl reads that file in
    // the check below.
    ASSERT_EQ(Sign(key, c.info, std::string(c.input) == "bare.bin" ? bare : digest, &sig, c.flags), 0);
    ASSERT_EQ(sig.size(), 256u);
    WriteFile(cli.Path("sig.bin"), sig);
    EXPECT_TRUE(cli.Run(std::string("pkeyutl -verify -pubin -inkey pub.pem -in ") + c.input +
                        " -sigfile sig.bin " + c.options))
        << KspOpsReadText(cli.Path("openssl.log"));
  }

  // Size query, then a short buffer: the needed length and nothing written.
  DWORD len = 0;
  EXPECT_EQ(table_->SignHash(prov_, key, &sha256, digest.data(), 32, nullptr, 0, &len, BCRYPT_PAD_PKCS1), 0);
  EXPECT_EQ(len, 256u);
  // The fill value shows up any partial write: the buffer must come back with all its bytes still
  // 0xAB.
  Bytes small(100, 0xAB);
  len = 0;
  EXPECT_EQ(table_->SignHash(prov_, key, &sha256, digest.data(), 32, small.data(), 100, &len, BCRYPT_PAD_PKCS1),
            kTooSmall);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(small, Bytes(100, 0xAB));
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// One valid key serves throughout, so a refusal can come only from the padding record, the flags,
// the digest length or the pointers.
TEST_F(KspOpsTest, SigningRefusals) {
  NCRYPT_KEY_HANDLE key = Make(u"Sig_2");
  const Bytes digest(32, 0x11);
  Bytes sig;
  BCRYPT_PKCS1_PADDING_INFO lower{u"sha256"};
  BCRYPT_PKCS1_PADDING_INFO sha224{u"SHA224"};
  BCRYPT_PSS_PADDING_INFO pss20{u"SHA256", 20};
  BCRYPT_PSS_PADDING_INFO pss_unknown{u"SHA3-256", 32};
  BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
  // The expected values keep three kinds of refusal apart: a padding, hash or salt that is not
  // offered is "not supported", a foreign bit beside a valid padding is "bad flags", and a missing
  // record is "invalid parameter".
  struct Case {
    const char* what;
    void* info;
    DWORD flags;
    SECURITY_STATUS rv;
  } cases[] = {
      {"no padding flag", &sha256, 0, kNotSupported},
      {"silent alone", &sha256, NCRYPT_SILENT_FLAG, kNotSupported},
      {"OAEP flag", &sha256, BCRYPT_PAD_PKCS1 | NCRYPT_PAD_OAEP_FLAG, kBadFlags},
      {"lower-case hash name", &lower, BCRYPT_PAD_PKCS1, kNotSupported},
      {"SHA224", &sha224, BCRYPT_PAD_PKCS1, kNotSupported},
      {"PSS salt 20", &pss20, BCRYPT_PAD_PSS, kNotSupported},
      {"PSS unknown hash", &pss_unknown, BCRYPT_PAD_PSS, kNotSupported},
      {"no padding record", nullptr, BCRYPT_PAD_PKCS1, kInvalidParameter},
      {"no PSS record", nullptr, BCRYPT_PAD_PSS, kInvalidParameter},
  };
  for (const Case& c : cases) EXPECT_EQ(Sign(key, c.info, digest, &sig, c.flags), c.rv) << c.what;
  // A named hash fixes the length of what is signed.
  BCRYPT_PKCS1_PADDING_INFO sha1{u"SHA1"};
  BCRYPT_PSS_PADDING_INFO pss32{u"SHA256", 32};
  // SHA256 is tried below and just above its 32 bytes. The SHA1 and PSS rows use lengths that
  // belong to other hashes, 32 and 48, so it is the named hash that counts and not whether the
  // length is a familiar one.
  const struct {
    const char* what;
    void* info;
    DWORD flags;
    size_t hash_len;
  } lengths[] = {
      {"SHA256 with 20 bytes", &sha256, BCRYPT_PAD_PKCS1, 20},
      {"SHA256 with 33 bytes", &sha256, BCRYPT_PAD_PKCS1, 33},
      {"SHA1 with 32 bytes", &sha1, BCRYPT_PAD_PKCS1, 32},
      {"PSS SHA256 with 48 bytes", &pss32, BCRYPT_PAD_PSS, 48},
  };
  for (const auto& c : lengths)
    EXPECT_EQ(Sign(key, c.info, Bytes(c.hash_len, 0x11), &sig, c.flags), kInvalidParameter) << c.what;
  // The counterpart to the table: SHA1 with its proper 20 bytes is signed, so the row above failed
  // for its length and not for its hash.
  EXPECT_EQ(Sign(key, &sha1, Bytes(20, 0x11), &sig, BCRYPT_PAD_PKCS1), 0);
  // The result pointer is required even for a size query, where the length is the only answer
  // there is.
  EXPECT_EQ(table_->SignHash(prov_, key, &sha256, const_cast<BYTE*>(digest.data()), 32, nullptr, 0, nullptr,
                             BCRYPT_PAD_PKCS1),
            kInvalidParameter);
  // The handle and the result pointer are both bad here; the handle's status is the one returned,
  // which fixes the order of the two checks.
  EXPECT_EQ(table_->SignHash(prov_, 0, &sha256, const_cast<BYTE*>(digest.data()), 32, nullptr, 0, nullptr,
                             BCRYPT_PAD_PKCS1),
            kNteStatus(NTE_INVALID_HANDLE));
  BYTE any[4] = {};
  // The slot answers the same for zero handles as for valid ones: it refuses before it looks at
  // its arguments.
  EXPECT_EQ(table_->VerifySignature(0, 0, nullptr, nullptr, 0, nullptr, 0, 0), kNotSupported);
  EXPECT_EQ(table_->VerifySignature(prov_, key, &sha256, any, 4, any, 4, BCRYPT_PAD_PKCS1), kNotSupported);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// An HSM killed and started again on the same address between two
// signatures of one provider handle: the second is made by the new HSM.
TEST_F(KspOpsTest, ASignatureAfterTheHsmRestartedIsMade) {
  OpensslCli cli;
  NCRYPT_KEY_HANDLE key = PutOpensslKey(cli, "Restart_1", 1);
  // The same public-then-private layout that PutOpensslKey stores, rebuilt from its files so that
  // the second HSM gets the identical key and pub.pem still fits its signatures.
  const Bytes key_data = [&] {
    Bytes data = ReadBytes(cli.Path("pub1.der"));
    const Bytes pri = ReadBytes(cli.Path("pri1.der"));
    data.insert(data.end(), pri.begin(), pri.end());
    return data;
  }();
  BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
  Bytes digest(32, 0x3C);
  WriteFile(cli.Path("digest.bin"), digest);
  Bytes sig;
  ASSERT_EQ(Sign(key, &sha256, digest, &sig, BCRYPT_PAD_PKCS1), 0);

  // Address and port are read while the first simulator still exists, and it is stopped before the
  // second one starts, because the port has to be free again.
  const std::string addr = sim_->addr();
  const int port = sim_->port();
  sim_->Stop();
  sim_ = std::make_unique<vq_test::HsmSim>(vq_test::HsmSimOptions{.addr = addr, .port = port});
  ASSERT_TRUE(sim_->Start()) << sim_->error();
  // The new HSM starts without the user and the key, so both are put back, the owner before the
  // key that names it.
  Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", user_}, {"password", password_}});
  Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kKspOpsUser}, {"name", "Restart_1"}, {"alg", ALG_RSA_2048},
           {"attrs", 1}, {"data_hex", KspOpsHex(key_data)}});

  // The first round meets whatever session is left from the stopped HSM; the second shows that the
  // state the first one leaves behind is usable too. The key handle is the one opened before the
  // restart.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Sign(key, &sha256, digest, &sig, BCRYPT_PAD_PKCS1), 0) << i;
    WriteFile(cli.Path("sig.bin"), sig);
    EXPECT_TRUE(cli.Run("pkeyutl -verify -pubin -inkey pub.pem -pkeyopt digest:sha256 -in digest.bin "
                        "-sigfile sig.bin"))
        << i;
  }
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// An ordinary rotation, the HSM first (and restarted, so that no session the
// library keeps from before is of use), under a service that signs with a
// provider handle: the configured password the HSM now refuses costs one
// refused login between three signatures, each answered at once, and the
// user is not blocked.
TEST_F(KspOpsTest, APasswordChangedOnTheHsmCostsOneRefusedLoginAndBlocksNobody) {
  // A destructor and not a last statement, so that the cleanup also happens when an ASSERT leaves
  // the test early.
  struct Forget {
    ~Forget() { vq::ForgetRefusedLogins(); }  // the next test's sim has the old password again
  } forget;
  OpensslCli cli;
  NCRYPT_KEY_HANDLE key = PutOpensslKey(cli, "Rotate_1", 1);
  BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
  const Bytes digest(32, 0x5A);
  Bytes sig;
  ASSERT_EQ(Sign(key, &sha256, digest, &sig, BCRYPT_PAD_PKCS1), 0);

  const std::string addr = sim_->addr();
  const int port = sim_->port();
  sim_->Stop();
  sim_ = std::make_unique<vq_test::HsmSim>(vq_test::HsmSimOptions{.addr = addr, .port = port});
  ASSERT_TRUE(sim_->Start()) << sim_->error();
  // Only the HSM learns the new password; the configuration keeps the old one. The key is not put
  // back, since these signatures are meant to fail at the login.
  Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", kKspOpsUser}, {"password", "Ch4nged-Alice!"}});

  for (int n = 0; n < 3; ++n) EXPECT_NE(Sign(key, &sha256, digest, &sig, BCRYPT_PAD_PKCS1), 0) << n;
  int refused = 0;
  const json logins = Control({{"cmd", "auth"}, {"op", "log"}})["logins"];
  // An entry without an "ok" field counts as accepted, so only logins explicitly marked as
  // refused, and only this user's, add to the number.
  for (const json& login : logins)
    if (login.value("user", "") == kKspOpsUser && !login.value("ok", true)) ++refused;
  EXPECT_EQ(refused, 1) << logins.dump();
  EXPECT_FALSE(Control({{"cmd", "user_admin"}, {"op", "state"}})["users"][kKspOpsUser]["blocked"].get<bool>());
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// ---- encryption and decryption ----------------------------------------------------------

TEST_F(KspOpsTest, EncryptionOpensWithOpensslAndDecryptionOpensOpensslsCiphertexts) {
  OpensslCli cli;
  NCRYPT_KEY_HANDLE key = PutOpensslKey(cli, "Enc_1", 1);
  const Bytes message = {'h', 'e', 'l', 'l', 'o', ' ', 'k', 's', 'p'};
  WriteFile(cli.Path("msg.bin"), message);
  // The silent bit must change nothing. The ciphertexts cannot be compared with each other,
  // because PKCS#1 v1.5 encryption pads with random bytes, so each one is opened by openssl.
  for (DWORD flags : {NCRYPT_PAD_PKCS1_FLAG, NCRYPT_PAD_PKCS1_FLAG | NCRYPT_SILENT_FLAG}) {
    Bytes ct;
    ASSERT_EQ(Crypt(true, key, message, &ct, flags), 0);
    ASSERT_EQ(ct.size(), 256u);
    WriteFile(cli.Path("ct.bin"), ct);
    ASSERT_TRUE(cli.Run("pkeyutl -decrypt -inkey key.pem -in ct.bin -out pt.bin"));
    EXPECT_EQ(ReadBytes(cli.Path("pt.bin")), message);
  }
  ASSERT_TRUE(cli.Run("pkeyutl -encrypt -pubin -inkey pub.pem -in msg.bin -out ct2.bin"));
  Bytes pt;
  ASSERT_EQ(Crypt(false, key, ReadBytes(cli.Path("ct2.bin")), &pt, NCRYPT_PAD_PKCS1_FLAG), 0);
  EXPECT_EQ(pt, message);

  // Raw RSA, both ways.
  Bytes block(256, 0x5C);
  // Raw RSA works on a number that must be smaller than the modulus; a zero top byte guarantees
  // that for a 2048-bit one. It also shows that leading zeros survive, since the whole 256 bytes
  // are compared after each direction.
  block[0] = 0x00;
  WriteFile(cli.Path("block.bin"), block);
  Bytes raw;
  ASSERT_EQ(Crypt(true, key, block, &raw, NCRYPT_NO_PADDING_FLAG), 0);
  WriteFile(cli.Path("raw.bin"), raw);
  ASSERT_TRUE(cli.Run("pkeyutl -decrypt -inkey key.pem -pkeyopt rsa_padding_mode:none -in raw.bin -out raw_pt.bin"));
  EXPECT_EQ(ReadBytes(cli.Path("raw_pt.bin")), block);
  ASSERT_TRUE(cli.Run("pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:none -in block.bin "
                      "-out raw2.bin"));
  ASSERT_EQ(Crypt(false, key, ReadBytes(cli.Path("raw2.bin")), &pt, NCRYPT_NO_PADDING_FLAG), 0);
  EXPECT_EQ(pt, block);

  // Size answers: the modulus for encryption, the input for decryption.
  DWORD len = 0;
  EXPECT_EQ(table_->Encrypt(prov_, key, const_cast<BYTE*>(message.data()), 9, nullptr, nullptr, 0, &len,
                            NCRYPT_PAD_PKCS1_FLAG),
            0);
  EXPECT_EQ(len, 256u);
  Bytes ct2 = ReadBytes(cli.Path("ct2.bin"));
  len = 0;
  // The plaintext's length is not known before decrypting, so the answer is the input's 256 bytes,
  // an upper bound for the 9 that come out in the end.
  EXPECT_EQ(table_->Decrypt(prov_, key, ct2.data(), 256, nullptr, nullptr, 0, &len, NCRYPT_PAD_PKCS1_FLAG), 0);
  EXPECT_EQ(len, 256u);
  // A short buffer: the needed length, nothing written.
  Bytes small(100, 0xAB);
  len = 0;
  EXPECT_EQ(table_->Encrypt(prov_, key, const_cast<BYTE*>(message.data()), 9, nullptr, small.data(), 100, &len,
                            NCRYPT_PAD_PKCS1_FLAG),
            kTooSmall);
  EXPECT_EQ(len, 256u);
  // 100 bytes would hold the 9-byte message, yet the call is refused: the room asked for is
  // measured against the 256-byte input, as in the size query.
  EXPECT_EQ(table_->Decrypt(prov_, key, ct2.data(), 256, nullptr, small.data(), 100, &len, NCRYPT_PAD_PKCS1_FLAG),
            kTooSmall);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(small, Bytes(100, 0xAB));
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// Both directions must refuse alike, so one table of flags runs against the Encrypt and the
// Decrypt slot, followed by a key whose usage forbids it and by missing arguments.
TEST_F(KspOpsTest, EncryptionRefusals) {
  NCRYPT_KEY_HANDLE key = Make(u"Enc_2");
  // The usage property allows signing and nothing else, so a correct call with this key must fail
  // with the permission status and not with a complaint about its flags.
  NCRYPT_KEY_HANDLE sign_only = Make(u"SignOnly_1", 0, NCRYPT_ALLOW_SIGNING_FLAG);
  const Bytes data(16, 0x42);
  Bytes out;
  // No padding bit, or OAEP alone, is "not supported"; an unknown bit is "bad flags"; the silent
  // bit alone or two paddings at once is "invalid parameter". Callers can tell these apart, so a
  // reordering of the checks shows up here.
  struct Case {
    const char* what;
    DWORD flags;
    SECURITY_STATUS rv;
  } cases[] = {
      {"no flag", 0, kNotSupported},
      {"OAEP alone", NCRYPT_PAD_OAEP_FLAG, kNotSupported},
      {"0x101", 0x101, kBadFlags},
      {"silent alone", NCRYPT_SILENT_FLAG, kInvalidParameter},
      {"two paddings", NCRYPT_PAD_PKCS1_FLAG | NCRYPT_NO_PADDING_FLAG, kInvalidParameter},
      {"PKCS#1 and OAEP", NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG, kInvalidParameter},
  };
  for (bool encrypt : {true, false}) {
    for (const Case& c : cases) EXPECT_EQ(Crypt(encrypt, key, data, &out, c.flags), c.rv) << c.what << encrypt;
    EXPECT_EQ(Crypt(encrypt, sign_only, data, &out, NCRYPT_PAD_PKCS1_FLAG), kNteStatus(NTE_PERM)) << encrypt;
    DWORD len = 0;
    auto slot = encrypt ? table_->Encrypt : table_->Decrypt;
    // The data pointer is valid and only the length is zero: an empty input is refused even as a
    // size query.
    EXPECT_EQ(slot(prov_, key, const_cast<BYTE*>(data.data()), 0, nullptr, nullptr, 0, &len, NCRYPT_PAD_PKCS1_FLAG),
              kInvalidParameter);
    EXPECT_EQ(slot(prov_, key, const_cast<BYTE*>(data.data()), 16, nullptr, nullptr, 0, nullptr,
                   NCRYPT_PAD_PKCS1_FLAG),
              kInvalidParameter);
  }
  // An EC key is no key for RSA encryption.
  Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kKspOpsUser}, {"name", "Ec_1"}, {"alg", ALG_ECC_SECP256R1},
           {"attrs", 0}});
  NCRYPT_KEY_HANDLE ec = 0;
  // Opening the EC key works; it is the Encrypt call after it that must notice the algorithm.
  ASSERT_EQ(table_->OpenKey(prov_, &ec, u"Ec_1", 0, 0), 0);
  EXPECT_EQ(Crypt(true, ec, data, &out, NCRYPT_PAD_PKCS1_FLAG), kNotSupported);
  EXPECT_EQ(table_->FreeKey(prov_, ec), 0);
  EXPECT_EQ(table_->FreeKey(prov_, sign_only), 0);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// Raw RSA takes exactly one modulus, both ways, and no size answer asks for
// room beyond it; a padded input longer than the modulus fits no padding.
TEST_F(KspOpsTest, RawRsaTakesExactlyTheModulusLength) {
  NCRYPT_KEY_HANDLE key = Make(u"Enc_raw_len");
  // 2048 bits in bytes.
  const DWORD modulus = 256;
  // One byte either side of the modulus, then lengths well beyond it, 5000 being far larger than
  // any buffer a single RSA block needs.
  for (const DWORD length : {modulus - 1, modulus, modulus + 1, DWORD{300}, DWORD{1000}, DWORD{5000}}) {
    for (const bool encrypt : {true, false}) {
      Bytes in(length, 0x5C);
      in[0] = 0x00;  // below the modulus
      auto slot = encrypt ? table_->Encrypt : table_->Decrypt;
      // Only a length of 256 is accepted. A wrong length must be refused in the same way by each
      // of the three calls below: with no buffer, with a short one and with an ample one.
      const SECURITY_STATUS want = length == modulus ? 0 : kInvalidParameter;
      DWORD len = 0;
      EXPECT_EQ(slot(prov_, key, in.data(), length, nullptr, nullptr, 0, &len, NCRYPT_NO_PADDING_FLAG), want)
          << "size query " << length << " " << encrypt;
      if (want == 0) {
        EXPECT_EQ(len, modulus) << encrypt;
      }
      Bytes small(16, 0xAB);
      len = 0;
      // For a wrong length the input error wins over the short buffer. A caller is therefore not
      // told to come back with more room for a call that could never succeed.
      EXPECT_EQ(slot(prov_, key, in.data(), length, nullptr, small.data(), 16, &len, NCRYPT_NO_PADDING_FLAG),
                want == 0 ? kTooSmall : want)
          << "short buffer " << length << " " << encrypt;
      if (want == 0) {
        EXPECT_EQ(len, modulus) << encrypt;
      }
      // At least as large as the input and never below 512, so a lack of room cannot be the reason
      // for a refusal: 300 bytes of input get 512, 5000 get 5000.
      Bytes out(std::max<size_t>(length, 512), 0);
      len = 0;
      EXPECT_EQ(slot(prov_, key, in.data(), length, nullptr, out.data(), static_cast<DWORD>(out.size()), &len,
                     NCRYPT_NO_PADDING_FLAG),
                want)
          << length << " " << encrypt;
      if (want == 0) {
        EXPECT_EQ(len, modulus) << encrypt;
      }
      // The modulus length itself is left out here because 256 bytes is the proper size of a
      // PKCS#1 ciphertext to decrypt; only longer inputs are wrong in both directions.
      if (length > modulus) {
        EXPECT_EQ(slot(prov_, key, in.data(), length, nullptr, out.data(), static_cast<DWORD>(out.size()), &len,
                       NCRYPT_PAD_PKCS1_FLAG),
                  kInvalidParameter)
            << "PKCS#1 " << length << " " << encrypt;
      }
    }
  }
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// ---- import ------------------------------------------------------------------------------

TEST_F(KspOpsTest, ImportedPublicBlobEncryptsForTheOpensslKey) {
  OpensslCli cli;
  ASSERT_TRUE(cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"));
  ASSERT_TRUE(cli.Run("rsa -in key.pem -pubout -out pub.pem"));
  // Run through the shell for the redirection. The output is one line, "Modulus=" followed by hex
  // digits; the 8 characters of the prefix and the line end are cut off before the digits are
  // decoded.
  ASSERT_TRUE(cli.Shell("openssl rsa -pubin -in pub.pem -noout -modulus > modulus.txt"));
  std::string text = KspOpsReadText(cli.Path("modulus.txt"));
  ASSERT_EQ(text.rfind("Modulus=", 0), 0u) << text;
  text = text.substr(8);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const Bytes modulus = FromHex(text);
  ASSERT_EQ(modulus.size(), 256u);
  // 65537 with the most significant byte first, the order the blob uses for its numbers.
  const Bytes exponent = {0x01, 0x00, 0x01};
  const Bytes blob = MakeBlob(BCRYPT_RSAPUBLIC_MAGIC, 2048, exponent, modulus);

  // Switching validation off and asking for silence are both accepted and must give the same
  // usable key as no flags.
  for (DWORD flags : {DWORD{0}, NCRYPT_NO_KEY_VALIDATION | NCRYPT_SILENT_FLAG}) {
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(table_->ImportKey(prov_, 0, u"RSAPUBLICBLOB", nullptr, &key, const_cast<BYTE*>(blob.data()),
                                static_cast<DWORD>(blob.size()), flags),
              0);
    // Looks behind the handle: the identifier must follow from the blob's bit length, and the
    // public key must be held in the record, as the HSM has no object to ask for it.
    KspKey* record = CheckKspKeyHandle(key);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->alg_id_, ALG_RSA_2048);
    EXPECT_NE(record->pub_key_, nullptr);
    const Bytes message = {'t', 'o', ' ', 'o', 'p', 'e', 'n', 's', 's', 'l'};
    Bytes ct;
    ASSERT_EQ(Crypt(true, key, message, &ct, NCRYPT_PAD_PKCS1_FLAG), 0);
    WriteFile(cli.Path("ct.bin"), ct);
    ASSERT_TRUE(cli.Run("pkeyutl -decrypt -inkey key.pem -in ct.bin -out pt.bin"));
    EXPECT_EQ(ReadBytes(cli.Path("pt.bin")), message);
    EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  }
  // Nothing was stored in the HSM.
  EXPECT_TRUE(Control({{"cmd", "keys"}, {"op", "list"}, {"user", kKspOpsUser}})["objects"].empty());

  // Bit lengths: 2050 reads as 2048 bits, 2047 has no RSA identifier.
  NCRYPT_KEY_HANDLE key = 0;
  Bytes odd = MakeBlob(BCRYPT_RSAPUBLIC_MAGIC, 2050, exponent, modulus);
  ASSERT_EQ(table_->ImportKey(prov_, 0, u"RSAPUBLICBLOB", nullptr, &key, odd.data(), static_cast<DWORD>(odd.size()),
                              0),
            0);
  EXPECT_EQ(CheckKspKeyHandle(key)->alg_id_, ALG_RSA_2048);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  odd = MakeBlob(BCRYPT_RSAPUBLIC_MAGIC, 2047, exponent, modulus);

  Bytes b = blob;
  Bytes private_magic = MakeBlob(BCRYPT_RSAPRIVATE_MAGIC, 2048, exponent, modulus);
  Bytes long_modulus = blob;
  // The field at offset 12 claims 300 modulus bytes where 256 follow.
  PutU32(long_modulus, 12, 300);
  Bytes long_exponent = blob;
  // A length close to the 32-bit limit: adding the 24-byte header in 32 bits would wrap round to 8
  // and seem to fit. The refusal shows that the bounds check is not fooled by that.
  PutU32(long_exponent, 8, 0xFFFFFFF0u);
  // The length is kept apart from the data, so that the "23 bytes" and "no data" rows can hand
  // over a good blob and declare too little of it; 23 is one byte short of the header.
  struct Case {
    const char* what;
    const char16_t* type;
    Bytes* data;
    DWORD len;
    DWORD flags;
    SECURITY_STATUS rv;
  } cases[] = {
      {"bit length 2047", u"RSAPUBLICBLOB", &odd, static_cast<DWORD>(odd.size()), 0, kNotSupported},
      {"overwrite", u"RSAPUBLICBLOB", &b, static_cast<DWORD>(b.size()), NCRYPT_OVERWRITE_KEY_FLAG, kBadFlags},
      {"do not finalize", u"RSAPUBLICBLOB", &b, static_cast<DWORD>(b.size()), NCRYPT_DO_NOT_FINALIZE_FLAG, kBadFlags},
      {"machine key", u"RSAPUBLICBLOB", &b, static_cast<DWORD>(b.size()), NCRYPT_MACHINE_KEY_FLAG, kNotSupported},
      {"legacy store", u"RSAPUBLICBLOB", &b, static_cast<DWORD>(b.size()), NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG,
       kNotSupported},
      {"unknown flag", u"RSAPUBLICBLOB", &b, static_cast<DWORD>(b.size()), 0x1, kBadFlags},
      {"full private blob type", u"RSAFULLPRIVATEBLOB", &b, static_cast<DWORD>(b.size()), 0, kNotSupported},
      {"PKCS#8 blob type", u"PKCS8_PRIVATEKEY", &b, static_cast<DWORD>(b.size()), 0, kNotSupported},
      {"no blob type", nullptr, &b, static_cast<DWORD>(b.size()), 0, kInvalidParameter},
      {"23 bytes", u"RSAPUBLICBLOB", &b, 23, 0, kInvalidParameter},
      {"no data", u"RSAPUBLICBLOB", &b, 0, 0, kInvalidParameter},
      {"private magic", u"RSAPUBLICBLOB", &private_magic, static_cast<DWORD>(private_magic.size()), 0,
       kNteStatus(NTE_INTERNAL_ERROR)},
      {"modulus beyond the data", u"RSAPUBLICBLOB", &long_modulus, static_cast<DWORD>(long_modulus.size()), 0,
       kNteStatus(NTE_BAD_DATA)},
      {"exponent beyond the data", u"RSAPUBLICBLOB", &long_exponent, static_cast<DWORD>(long_exponent.size()), 0,
       kNteStatus(NTE_BAD_DATA)},
  };
  for (const Case& c : cases) {
    // A marker value: a refused import must leave the caller's handle variable as it was, neither
    // cleared nor set.
    NCRYPT_KEY_HANDLE untouched = 0x1234;
    EXPECT_EQ(table_->ImportKey(prov_, 0, c.type, nullptr, &untouched, c.data->data(), c.len, c.flags), c.rv)
        << c.what;
    EXPECT_EQ(untouched, 0x1234u) << c.what;
  }
  EXPECT_EQ(table_->ImportKey(prov_, 0, u"RSAPUBLICBLOB", nullptr, nullptr, b.data(), static_cast<DWORD>(b.size()), 0),
            kInvalidParameter);
  EXPECT_EQ(table_->ImportKey(0, 0, u"RSAPUBLICBLOB", nullptr, &key, b.data(), static_cast<DWORD>(b.size()), 0),
            kNteStatus(NTE_INVALID_HANDLE));
}

// ---- export ------------------------------------------------------------------------------

TEST_F(KspOpsTest, PublicBlobExportMatchesTheHsmKey) {
  OpensslCli cli;
  NCRYPT_KEY_HANDLE key = Make(u"Pub_1");
  DWORD len = 0;
  const int before = Connections();
  EXPECT_EQ(table_->ExportKey(prov_, key, 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &len, 0), 0);
  // Without asking the HSM the provider can only give an upper bound. The export below takes 24 +
  // 3 + 256 = 283 bytes.
  EXPECT_EQ(len, 536u);
  EXPECT_EQ(Connections(), before) << "a size query contacts no HSM";
  const Bytes blob = ExportPublicBlob(key);
  ASSERT_EQ(blob.size(), 283u);
  EXPECT_EQ(U32(blob, 0), BCRYPT_RSAPUBLIC_MAGIC);
  EXPECT_EQ(U32(blob, 4), 2048u);
  EXPECT_EQ(U32(blob, 8), 3u);
  EXPECT_EQ(U32(blob, 12), 256u);
  // The two prime lengths, which a public blob leaves at zero.
  EXPECT_EQ(U32(blob, 16), 0u);
  EXPECT_EQ(U32(blob, 20), 0u);
  ASSERT_TRUE(BlobToPem(cli, blob, "pub.pem"));
  ASSERT_TRUE(cli.Run("rsa -pubin -in pub.pem -pubout -outform DER -out spki.der"));
  // The blob's numbers go through openssl into a SubjectPublicKeyInfo and must equal the HSM's own
  // encoding byte for byte, so a wrong byte order or a swapped field cannot pass.
  EXPECT_EQ(KspOpsHex(ReadBytes(cli.Path("spki.der"))), Object("Pub_1")["public_key_der"].get<std::string>());

  Bytes small(200, 0xAB);
  EXPECT_EQ(table_->ExportKey(prov_, key, 0, u"RSAPUBLICBLOB", nullptr, small.data(), 200, &len, 0), kTooSmall);
  // With a real buffer, even a short one, the key has been read, so the length is now the exact
  // 283 and no longer the estimate of 536.
  EXPECT_EQ(len, 283u);
  EXPECT_EQ(small, Bytes(200, 0xAB));
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// Builds the parameter list for a PKCS#8 export and owns the text it refers to. The buffers point
// into the two strings and desc points into the vector, so an object must stay where it was built:
// a copy's pointers would still lead to the original.
struct Pkcs8Params {
  std::u16string secret;
  std::string oid;
  std::vector<NCryptBuffer> buffers;
  NCryptBufferDesc desc{0, 0, nullptr};

  // An empty OID adds no buffer. With one given it is buffers[0] and the secret buffers[1], an
  // order the refusal tests rely on when they damage the OID entry.
  Pkcs8Params(std::u16string s, std::string o, ULONG version = 0) : secret(std::move(s)), oid(std::move(o)) {
    if (!oid.empty())
      buffers.push_back({static_cast<ULONG>(oid.size() + 1), NCRYPTBUFFER_PKCS_ALG_OID, oid.data()});
    // Sizes are in bytes and include the terminator: a secret of 8 UTF-16 characters gives (8 + 1)
    // * 2 = 18, an OID of 21 characters gives 22.
    buffers.push_back({static_cast<ULONG>((secret.size() + 1) * 2), NCRYPTBUFFER_PKCS_SECRET, secret.data()});
    // Filled in last, because each push_back may move the vector's storage and leave an earlier
    // pointer dangling.
    desc = {version, static_cast<ULONG>(buffers.size()), buffers.data()};
  }
};

// Tries each operation mode with both envelope schemes and both password lengths, 16 rounds in
// all. In each mode just one scheme is allowed, so 8 rounds export and 8 are refused.
TEST_F(KspOpsTest, Pkcs8ExportFollowsTheHsmOperationMode) {
  OpensslCli cli;
  // The plaintext bit is there for the export without a parameter list further down; the encrypted
  // rounds need a key that may be exported.
  NCRYPT_KEY_HANDLE key = Make(u"P8_1", NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  // The reference for the whole test: whatever envelope comes out, the public half of the private
  // key inside must match this.
  const std::string spki = Object("P8_1")["public_key_der"];
  DWORD len = 0;
  const int before = Connections();
  EXPECT_EQ(table_->ExportKey(prov_, key, 0, u"PKCS8_PRIVATEKEY", nullptr, nullptr, 0, &len, 0), 0);
  // The fixed kPkcs8SizeEstimate, given without a connection; real envelopes are cut to the length
  // the export reports.
  EXPECT_EQ(len, 5120u);
  EXPECT_EQ(Connections(), before);

  const struct Mode {
    const char* name;
    bool aes;
  } modes[] = {{"NRM", false}, {"RM1", false}, {"RM2", true}, {"RM3", false}};
  const struct Oid {
    const char* oid;
    bool aes;
    const char* shown;  // how openssl names the envelope's scheme
  } oids[] = {{kOidPbeSha1TripleDes, false, "pbeWithSHA1And3-KeyTripleDES-CBC"}, {kOidPbes2, true, "PBES2"}};
  // The shortest and the longest password allowed, 8 and 16 characters, so an error at either
  // limit would show.
  const std::u16string passwords[] = {u"8chars!!", u"sixteen-chars-16"};
  for (const Mode& m : modes) {
    SetMode(m.name);
    for (const Oid& o : oids) {
      for (const std::u16string& pwd : passwords) {
        SCOPED_TRACE(std::string(m.name) + " " + o.oid + " " + std::to_string(pwd.size()));
        Pkcs8Params params(pwd, o.oid);
        Bytes env(5120, 0);
        len = 0;
        const SECURITY_STATUS rv = table_->ExportKey(prov_, key, 0, u"PKCS8_PRIVATEKEY", &params.desc, env.data(),
                                                     static_cast<DWORD>(env.size()), &len, 0);
        if (m.aes != o.aes) {
          EXPECT_EQ(rv, kBadKeyState);
          continue;
        }
        ASSERT_EQ(rv, 0);
        env.resize(len);
        WriteFile(cli.Path("env.der"), env);
        const std::string pass(pwd.begin(), pwd.end());
        ASSERT_TRUE(cli.Shell("openssl asn1parse -inform DER -in env.der > env.txt"));
        // Decrypting alone would not show which scheme was used, because openssl reads it from the
        // envelope; the name in the parsed structure does.
        EXPECT_NE(KspOpsReadText(cli.Path("env.txt")).find(o.shown), std::string::npos) << KspOpsReadText(cli.Path("env.txt"));
        ASSERT_TRUE(cli.Run("pkcs8 -inform DER -in env.der -passin pass:" + pass + " -out key.pem"));
        ASSERT_TRUE(cli.Run("pkey -in key.pem -pubout -outform DER -out pub.der"));
        EXPECT_EQ(KspOpsHex(ReadBytes(cli.Path("pub.der"))), spki);
        // A wrong password has to fail, otherwise the success above could come from an envelope
        // that is not encrypted at all.
        EXPECT_FALSE(cli.Run("pkcs8 -inform DER -in env.der -passin pass:wrong-password -out bad.pem"));
      }
    }
  }
  // No parameter list: the envelope is not encrypted.
  Bytes env(5120, 0);
  // Still in the last mode of the loop. The envelope must open in openssl without a password.
  ASSERT_EQ(table_->ExportKey(prov_, key, 0, u"PKCS8_PRIVATEKEY", nullptr, env.data(), 5120, &len, 0), 0);
  env.resize(len);
  WriteFile(cli.Path("plain.der"), env);
  ASSERT_TRUE(cli.Run("pkey -inform DER -in plain.der -pubout -outform DER -out pub2.der"));
  EXPECT_EQ(KspOpsHex(ReadBytes(cli.Path("pub2.der"))), spki);
  // A buffer shorter than the envelope: its length, nothing written.
  SetMode("NRM");
  Pkcs8Params params(u"8chars!!", kOidPbeSha1TripleDes);
  Bytes small(300, 0xAB);
  len = 0;
  EXPECT_EQ(table_->ExportKey(prov_, key, 0, u"PKCS8_PRIVATEKEY", &params.desc, small.data(), 300, &len, 0),
            kTooSmall);
  // The exact size is not pinned down; the point is that the answer is the envelope's own length
  // and not the 300 bytes that were offered.
  EXPECT_GT(len, 1000u);
  EXPECT_EQ(small, Bytes(300, 0xAB));
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
  // The passwords never reach the provider's log, which saw every call.
  const std::string log = ProviderLog();
  // A log that was never written would read as empty and pass the searches below, so a slot's name
  // must be found in it first.
  EXPECT_NE(log.find("VQCngKspExportKey"), std::string::npos);
  for (const char* secret : {"8chars!!", "sixteen-chars-16", kKspOpsPassword}) EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(KspOpsTest, ExportRefusals) {
  // Export is allowed for this key, so the refusals that follow come from the parameter list and
  // the flags. The locked key near the end covers the policy itself.
  NCRYPT_KEY_HANDLE key = Make(u"P8_2", NCRYPT_ALLOW_EXPORT_FLAG);
  Bytes out(5120);
  DWORD len = 0;
  auto export_p8 = [&](NCryptBufferDesc* desc) {
    return table_->ExportKey(prov_, key, 0, u"PKCS8_PRIVATEKEY", desc, out.data(), static_cast<DWORD>(out.size()),
                             &len, 0);
  };
  // One character below the minimum of 8; the next one is one above the maximum of 16.
  Pkcs8Params seven(u"7chars!", kOidPbeSha1TripleDes);
  Pkcs8Params seventeen(u"seventeen-chars17", kOidPbeSha1TripleDes);
  // Eight UTF-16 characters, so the length is acceptable and only the letter outside ASCII can be
  // the reason for the refusal.
  Pkcs8Params non_ascii(u"p\u00e4sswort", kOidPbeSha1TripleDes);
  Pkcs8Params rc2(u"8chars!!", "1.2.840.113549.1.12.1.6");
  // A scheme the export knows, but not the one for the mode this test's HSM starts in, which no
  // SetMode call has changed.
  Pkcs8Params aes_in_nrm(u"8chars!!", kOidPbes2);
  Pkcs8Params version1(u"8chars!!", kOidPbeSha1TripleDes, 1);
  for (auto* p : {&seven, &seventeen, &non_ascii, &rc2, &aes_in_nrm, &version1})
    EXPECT_EQ(export_p8(&p->desc), kBadKeyState) << std::string(p->oid);
  // A buffer type the export does not know; an OID buffer without its text.
  Pkcs8Params other(u"8chars!!", kOidPbeSha1TripleDes);
  // Entry 0 is the OID, so the list now holds a secret and a buffer of a type the export has no
  // use for.
  other.buffers[0].BufferType = NCRYPTBUFFER_PKCS_KEY_NAME;
  EXPECT_EQ(export_p8(&other.desc), kBadKeyState);
  Pkcs8Params no_oid_text(u"8chars!!", kOidPbeSha1TripleDes);
  no_oid_text.buffers[0].pvBuffer = nullptr;
  EXPECT_EQ(export_p8(&no_oid_text.desc), kInvalidParameter);
  // The pointer is put back before the size is zeroed, so that each of the two halves is tested as
  // the only thing wrong.
  no_oid_text.buffers[0].pvBuffer = no_oid_text.oid.data();
  no_oid_text.buffers[0].cbBuffer = 0;
  EXPECT_EQ(export_p8(&no_oid_text.desc), kInvalidParameter);

  // Flags and blob types are checked on size queries too, so a caller learns of a mistake before
  // allocating anything.
  EXPECT_EQ(table_->ExportKey(prov_, key, 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &len, NCRYPT_EXPORT_LEGACY_FLAG),
            kNotSupported);
  EXPECT_EQ(table_->ExportKey(prov_, key, 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &len, 0x1), kBadFlags);
  EXPECT_EQ(table_->ExportKey(prov_, key, 0, u"RSAPRIVATEBLOB", nullptr, nullptr, 0, &len, 0), kInvalidParameter);
  EXPECT_EQ(table_->ExportKey(prov_, key, 0, nullptr, nullptr, nullptr, 0, &len, 0), kInvalidParameter);
  EXPECT_EQ(table_->ExportKey(prov_, key, 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, nullptr, 0), kInvalidParameter);
  EXPECT_EQ(table_->ExportKey(prov_, 0, 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &len, 0),
            kNteStatus(NTE_INVALID_HANDLE));
  // A key the HSM will not let out.
  NCRYPT_KEY_HANDLE locked = Make(u"P8_3");
  Pkcs8Params ok(u"8chars!!", kOidPbeSha1TripleDes);
  // The same parameters would be accepted for an exportable key; here the key was made without an
  // export policy.
  EXPECT_EQ(table_->ExportKey(prov_, locked, 0, u"PKCS8_PRIVATEKEY", &ok.desc, out.data(), 5120, &len, 0),
            kBadKeyState);
  EXPECT_EQ(table_->FreeKey(prov_, locked), 0);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// Each bad handle is a copy of a genuine record with one bit of its magic flipped. The other
// fields are valid, so the magic is all that can give it away, and the remaining arguments are
// good as well.
TEST_F(KspOpsTest, BadHandlesAreRefusedByEverySlot) {
  NCRYPT_KEY_HANDLE key = Make(u"Handles_1");
  KSP_PROVIDER bad_prov = *CheckKspProvHandle(prov_);
  bad_prov.dwMagic ^= 1;
  KspKey bad_key = *CheckKspKeyHandle(key);
  bad_key.magic_ ^= 1;
  const SECURITY_STATUS inv = kNteStatus(NTE_INVALID_HANDLE);
  BYTE data[32] = {1};
  BYTE out[512];
  DWORD len = 0;
  BCRYPT_PKCS1_PADDING_INFO info{u"SHA256"};
  // A bad provider with a good key, a good provider with a bad key, and no key: each position must
  // be checked by itself.
  const std::vector<std::pair<NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE>> pairs = {
      {reinterpret_cast<NCRYPT_PROV_HANDLE>(&bad_prov), key},
      {prov_, reinterpret_cast<NCRYPT_KEY_HANDLE>(&bad_key)},
      {prov_, 0}};
  for (const auto& [p, k] : pairs) {
    EXPECT_EQ(table_->Encrypt(p, k, data, 32, nullptr, out, 512, &len, NCRYPT_PAD_PKCS1_FLAG), inv);
    EXPECT_EQ(table_->Decrypt(p, k, data, 32, nullptr, out, 512, &len, NCRYPT_PAD_PKCS1_FLAG), inv);
    EXPECT_EQ(table_->SignHash(p, k, &info, data, 32, out, 512, &len, BCRYPT_PAD_PKCS1), inv);
    EXPECT_EQ(table_->ExportKey(p, k, 0, u"RSAPUBLICBLOB", nullptr, out, 512, &len, 0), inv);
  }
  NCryptKeyName* name = nullptr;
  void* state = nullptr;
  DWORD count = 0;
  NCryptAlgorithmName* list = nullptr;
  const auto bad = reinterpret_cast<NCRYPT_PROV_HANDLE>(&bad_prov);
  EXPECT_EQ(table_->EnumKeys(bad, nullptr, &name, &state, 0), inv);
  EXPECT_EQ(table_->EnumAlgorithms(bad, 0, &count, &list, 0), inv);
  NCRYPT_KEY_HANDLE imported = 0;
  EXPECT_EQ(table_->ImportKey(bad, 0, u"RSAPUBLICBLOB", nullptr, &imported, out, 512, 0), inv);
  EXPECT_EQ(table_->FreeKey(prov_, key), 0);
}

// ---- enumeration -------------------------------------------------------------------------

struct Listed {
  // The fields of a listed key, copied out so that they can still be compared after the provider's
  // buffer is freed.
  std::u16string name;
  DWORD legacy_spec;
  DWORD flags;
  // Lets whole vectors be compared with EXPECT_EQ, which makes the order of the enumeration part
  // of what is tested.
  bool operator==(const Listed& o) const {
    return name == o.name && legacy_spec == o.legacy_spec && flags == o.flags;
  }
};

// Used by the test framework to print a mismatch. The stream is set back to decimal, since it is
// shared with whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  std::string name;
  vq::platform::Utf16ToUtf8(l.name, &name);
  return os << "{" << name << ", " << l.legacy_spec << ", 0x" << std::hex << l.flags << std::dec << "}";
}

// The walk hands back one name per call and keeps its place in the state block. The caller frees
// each name, and frees the state once at the end, also when no name ever came out.
TEST_F(KspOpsTest, EnumKeysListsRsaPrivateKeysThenContainerKeys) {
  NCRYPT_KEY_HANDLE made = 0;
  void* state = nullptr;
  NCryptKeyName* name = nullptr;
  // Nothing in the HSM and no containers: no state is handed out.
  EXPECT_EQ(table_->EnumKeys(prov_, nullptr, &name, &state, 0), kNteStatus(NTE_NO_MORE_ITEMS));
  EXPECT_EQ(state, nullptr);
  // Only a secret key: the walk ends without a name, with a state to free.
  Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kKspOpsUser}, {"name", "Aes_1"}, {"alg", 9}, {"attrs", 0}});
  EXPECT_EQ(table_->EnumKeys(prov_, nullptr, &name, &state, 0), kNteStatus(NTE_NO_MORE_ITEMS));
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(table_->FreeBuffer(state), 0);
  state = nullptr;

  made = Make(u"Plain_1");
  EXPECT_EQ(table_->FreeKey(prov_, made), 0);
  // The accents make the provider store the key under an id that starts with "CNG_" and not under
  // its name, so the listing has to bring the original name back.
  made = Make(u"Clé énumérée");
  EXPECT_EQ(table_->FreeKey(prov_, made), 0);
  for (const char* id : {"SigKey_1", "ExcKey_1"})
    Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kKspOpsUser}, {"name", id}, {"alg", ALG_RSA_2048},
             {"attrs", 0}});
  Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kKspOpsUser}, {"name", "Ec_2"}, {"alg", ALG_ECC_SECP256R1},
           {"attrs", 0}});
  // A container's value is the signature key's id, a semicolon, then the exchange key's id. "Half"
  // leaves the first part empty and must therefore yield one entry, where "Box" yields two.
  WriteConfig(kCurrentUser, "Box=SigKey_1;ExcKey_1\nHalf=;ExcKey_1\n");

  // Starts with a null state, which the first call fills in, and passes it back unchanged each
  // time. The limit of 50 keeps a walk that never reports its end from hanging the test.
  auto walk = [&](DWORD flags) {
    std::vector<Listed> listed;
    void* st = nullptr;
    for (int guard = 0; guard < 50; ++guard) {
      NCryptKeyName* n = nullptr;
      const SECURITY_STATUS rv = table_->EnumKeys(prov_, u"scope", &n, &st, flags);
      if (rv == kNteStatus(NTE_NO_MORE_ITEMS)) break;
      EXPECT_EQ(rv, 0);
      if (rv != 0) break;
      EXPECT_EQ(std::u16string(n->pszAlgid), u"RSA");
      // The text is copied into the list here, before the buffer it lies in is released on the
      // next line.
      listed.push_back({n->pszName, n->dwLegacyKeySpec, n->dwFlags});
      EXPECT_EQ(table_->FreeBuffer(n), 0);
    }
    EXPECT_EQ(table_->FreeBuffer(st), 0);
    return listed;
  };
  // The HSM's RSA private keys in the order it lists them (by id), under
  // their CNG names; then the containers, each signature key before its
  // exchange key.
  std::vector<std::string> ids;
  const json objects = Control({{"cmd", "keys"}, {"op", "list"}, {"user", kKspOpsUser}});
  for (const json& o : objects["objects"])
    if (IsRSAPrivKey(o["alg"].get<DWORD>())) ids.push_back(o["name"]);
  // The expected order is built from the HSM's own list, because the id of the accented key is not
  // known in advance and its place in the sorted order depends on it.
  std::sort(ids.begin(), ids.end());
  std::vector<Listed> expected;
  for (const std::string& id : ids) {
    if (id.rfind("CNG_", 0) == 0)
      expected.push_back({u"Clé énumérée", 0, 0});
    else
      expected.push_back({std::u16string(id.begin(), id.end()), 0, 0});
  }
  // Plain_1, the accented key, SigKey_1 and ExcKey_1; the AES and EC keys are left out. The two
  // keys used by containers appear here under their ids and again below under the container names,
  // which makes seven entries.
  ASSERT_EQ(expected.size(), 4u);
  expected.push_back({u"Box", AT_SIGNATURE, 0});
  expected.push_back({u"Box", AT_KEYEXCHANGE, 0});
  expected.push_back({u"Half", AT_KEYEXCHANGE, 0});
  EXPECT_EQ(walk(0), expected);
  EXPECT_EQ(walk(NCRYPT_SILENT_FLAG), expected);

  // The machine's configuration: its containers, every name marked.
  WriteConfig(kLocalMachine, "MBox=SigKey_1;\n");
  std::vector<Listed> machine;
  // The HSM's keys are the same for the machine, only marked with the flag, while the user's
  // containers drop out: four keys and one container entry remain.
  for (Listed l : expected) {
    if (l.legacy_spec != 0) continue;
    l.flags = NCRYPT_MACHINE_KEY_FLAG;
    machine.push_back(l);
  }
  machine.push_back({u"MBox", AT_SIGNATURE, NCRYPT_MACHINE_KEY_FLAG});
  EXPECT_EQ(walk(NCRYPT_MACHINE_KEY_FLAG), machine);

  // Refusals: flags, arguments, a state this provider did not make.
  EXPECT_EQ(table_->EnumKeys(prov_, nullptr, &name, &state, 0x80), kBadFlags);
  EXPECT_EQ(table_->EnumKeys(prov_, nullptr, nullptr, &state, 0), kInvalidParameter);
  EXPECT_EQ(table_->EnumKeys(prov_, nullptr, &name, nullptr, 0), kInvalidParameter);
  EXPECT_EQ(table_->EnumKeys(0, nullptr, &name, &state, 0), kNteStatus(NTE_INVALID_HANDLE));
  // 64 bytes is more than the 24-byte header, so the block can be read as a state, but its magic
  // is wrong.
  std::vector<BYTE> foreign(64, 0x5A);
  void* bogus = foreign.data();
  EXPECT_EQ(table_->EnumKeys(prov_, nullptr, &name, &bogus, 0), kInvalidParameter);
  // A state with our magic but a count its block cannot hold.
  ASSERT_EQ(table_->EnumKeys(prov_, nullptr, &name, &state, 0), 0);
  EXPECT_EQ(table_->FreeBuffer(name), 0);
  // The magic is still right; only the block's size no longer matches its count. The field is
  // restored before the index is changed, so that each call has a single thing wrong.
  static_cast<EnumKeysStateHeader*>(state)->max_count += 1;
  EXPECT_EQ(table_->EnumKeys(prov_, nullptr, &name, &state, 0), kInvalidParameter);
  static_cast<EnumKeysStateHeader*>(state)->max_count -= 1;
  // Far past the few entries of this walk; accepting it would read beyond the block.
  static_cast<EnumKeysStateHeader*>(state)->index = 100;
  EXPECT_EQ(table_->EnumKeys(prov_, nullptr, &name, &state, 0), kInvalidParameter);
  EXPECT_EQ(table_->FreeBuffer(state), 0);
  // The folders are shared by the suite and SetUp rewrites only the user's configuration, so the
  // machine's containers would otherwise still be there for the next test.
  WriteConfig(kLocalMachine, "");
}

// RSA is the single entry offered. It is listed once, under the encryption interface, with both
// operations in its mask, and the caller frees the list after each successful call.
TEST_F(KspOpsTest, EnumAlgorithmsOffersRsa) {
  DWORD count = 0;
  NCryptAlgorithmName* list = nullptr;
  // Zero asks for any operation. The last mask has one bit RSA serves and one it does not: a
  // single match is enough, whereas the cipher operation alone is refused below.
  for (DWORD ops : {DWORD{0}, NCRYPT_SIGNATURE_OPERATION, NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | 0x1}) {
    ASSERT_EQ(table_->EnumAlgorithms(prov_, ops, &count, &list, 0), 0) << ops;
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::u16string(list->pszName), u"RSA");
    EXPECT_EQ(list->dwClass, NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE);
    EXPECT_EQ(list->dwAlgOperations, NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION);
    EXPECT_EQ(list->dwFlags, 0u);
    EXPECT_EQ(table_->FreeBuffer(list), 0);
  }
  EXPECT_EQ(table_->EnumAlgorithms(prov_, NCRYPT_CIPHER_OPERATION, &count, &list, 0), kNotSupported);
  EXPECT_EQ(table_->EnumAlgorithms(prov_, 0, &count, &list, 0x80), kBadFlags);
  EXPECT_EQ(table_->EnumAlgorithms(prov_, 0, &count, &list, NCRYPT_SILENT_FLAG), 0);
  EXPECT_EQ(table_->FreeBuffer(list), 0);
  EXPECT_EQ(table_->EnumAlgorithms(prov_, 0, nullptr, &list, 0), kInvalidParameter);
  EXPECT_EQ(table_->EnumAlgorithms(0, 0, &count, &list, 0), kNteStatus(NTE_INVALID_HANDLE));
  EXPECT_EQ(table_->IsAlgSupported(prov_, u"RSA", 0), 0);
  // The name is compared exactly, case included, and a null name gets the same "not supported"
  // answer as an unknown one.
  EXPECT_EQ(table_->IsAlgSupported(prov_, u"rsa", 0), kNotSupported);
  EXPECT_EQ(table_->IsAlgSupported(prov_, u"AES", 0), kNotSupported);
  EXPECT_EQ(table_->IsAlgSupported(prov_, nullptr, 0), kNotSupported);
}

}  // namespace
