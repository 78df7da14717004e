// SPDX-License-Identifier: Apache-2.0
// Refusals of the blockchain functions in their check order, with nothing
// sent; size queries without traffic; the address table; the seed split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bchain/bchain.h"
#include "result_code.h"
#include "socket_peer_test.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

// One call that must be refused, with the exact code it must return. The session arrives as a
// parameter so that Run can supply the fixture's; the null-session rows leave it unnamed and pass
// nullptr themselves.
struct Case {
  std::string what;
  std::function<int(HSESSIONCTX)> call;
  int rv;
};

// Runs a table of refusals against one session and its test peer. The cases share that session and
// run in table order, so a call that leaked a request or changed session state would disturb the
// cases after it.
class BchainRefusals : public vq_test::SocketPeerTest {
 protected:
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The cases share the same expectation lines, so the name in the trace is what tells which
      // row failed.
      SCOPED_TRACE(c.what);
      EXPECT_THAT(c.call(ctx_.get()), IsCode(c.rv));
      // Checked after each call rather than once at the end, so that an unwanted request is pinned
      // to the case that sent it.
      EXPECT_TRUE(PeerHasNothing()) << "a refused call sends nothing";
    }
    // The counter must still be zero after the whole table: refusing an argument must not mark the
    // session's stream as faulty.
    EXPECT_EQ(ctx_->nStreamFault, 0);
  }
};

// Both names must be refused with D_INVALID_KEY_ID, not shortened to a name that fits. 50
// characters is the shortest length refused for size in these tables, and 60 is well past it.
const std::string kName50(50, 'n'), kName60(60, 'n');

// Builds the type 2 creation record as raw bytes. The string is only a container: its size is
// passed explicitly, so zero bytes inside the record do not cut it short. The seed itself stays
// zeroed, as the cases look only at the version and the declared length.
std::string Bip32Seed(BYTE ver, DWORD len) {
  VQ_BCHAIN_BIP32_SEED_XPRV_DATA rec{};
  rec.bVer = ver;
  // Stored as given, with no limit here, so a record can declare a seed of 766 bytes while its own
  // size stays unchanged.
  rec.dwSeedLen = len;
  return std::string(reinterpret_cast<const char*>(&rec), sizeof(rec));
}

// Builds the type 3 creation record with the given numbers of filler characters. The record starts
// zeroed, so a shorter text ends in a zero byte, while one that fills its field has no terminator.
// The counts must not exceed the fields, since memset does not check them. Version, words and
// passphrase add up to 1 + 766 + 256 = 1023, the length the cases pass.
std::string Bip39(BYTE ver, size_t words, size_t pwd) {
  VQ_BCHAIN_BIP39_SEED_XPRV_DATA rec{};
  rec.bVer = ver;
  memset(rec.szSeed, 'w', words);
  memset(rec.szPwd, 'p', pwd);
  return std::string(reinterpret_cast<const char*>(&rec), sizeof(rec));
}

// The pointer is valid only while the string lives and is unchanged, so the tests keep their
// inputs in named locals that outlast Run.
const BYTE* B(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// Several rows carry more than one bad argument, and the code returned shows which check ran
// first. With version 9 and a null record, a child name of 50 gives D_INVALID_KEY_ID, while the
// same call with good names gives D_INVALID_PARAM, so names are checked before the record.
// Reordering checks in the library can therefore break rows whose arguments are all still refused.
TEST_F(BchainRefusals, KeyCreationAndDerivation) {
  // 0x80 is an accepted version, so the rows using v80 are refused for their type or length and
  // not for the byte itself. 4 is not an accepted version.
  const BYTE v80 = 0x80, v4 = 4;
  // Each record has one defect. The first has a good version but declares 766 bytes; the second
  // declares an acceptable 32 but has version 4. Passed with the full record length of 770, they
  // get past the outer length check and reach the checks on the content.
  const std::string seed766 = Bip32Seed(0x80, 766), seed_bad_ver = Bip32Seed(4, 32);
  // Again one defect each: words without a terminator, a passphrase without a terminator, and
  // version 0 with otherwise short, terminated text.
  const std::string words_full = Bip39(0x80, 766, 0), pwd_full = Bip39(0x80, 10, 256), bip39_ver = Bip39(0, 10, 0);
  VQ_BCHAIN_KEY_INFO info{};
  // Fills a derivation record that is later passed as raw bytes, for option 3 as well as option 2.
  // Fields not set here stay zero.
  auto ckd_in = [](BYTE ckd_type, BYTE ver, const char* par, const char* dst) {
    VQ_BCHAIN_BIP32_ED25519_CKD_IN_INFO in{};
    in.bCkdType = ckd_type;
    in.stBaseInfo.bVersion = ver;
    // At most 50 bytes are copied and never the terminator. A short name is ended by the zeros
    // already in the record; a name of 50 gets no terminator from this copy.
    memcpy(in.stBaseInfo.szPar, par, strnlen(par, 50));
    memcpy(in.stBaseInfo.szDst, dst, strnlen(dst, 50));
    return in;
  };
  // ed_ok is used with options 0 and 4, so that only the option can be the reason for the refusal.
  // Type 3 is outside the two types accepted for Ed25519.
  const auto ed_ok = ckd_in(2, 0x80, "p", "c"), ed_type3 = ckd_in(3, 0x80, "p", "c");
  // Holds the same values as ed_ok. Type 2 is good for Ed25519 but not for P-256, so the refusal
  // under option 3 shows that the type is judged per curve.
  const auto p256_type2 = ckd_in(2, 0x80, "p", "c");
  // Type 1 is accepted for either curve, which leaves the parent name as the only defect.
  const auto unterminated_par = ckd_in(1, 0x80, kName50.c_str(), "c");
  // 18 bytes is the key information size that the size query test expects.
  BYTE out[18];
  Run({
      {"null session", [&](HSESSIONCTX) { return DBchainCreateXPrv(nullptr, 1, 0, "k", nullptr, 0, 0); },
       D_INVALID_CONTEXT},
      {"null name", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 9, 0, nullptr, nullptr, 0, 0); }, D_INVALID_PARAM},
      {"name of 50, not cut", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 9, 0, kName50.c_str(), nullptr, 0, 0); },
       D_INVALID_KEY_ID},
      {"name of 60, not cut", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 1, 0, kName60.c_str(), nullptr, 0, 0); },
       D_INVALID_KEY_ID},
      {"empty name", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 1, 0, "", nullptr, 0, 0); }, D_INVALID_KEY_ID},
      {"type 0", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 0, 0, "k", nullptr, 5, 0); }, D_INVALID_PARAM},
      {"type 7", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 7, 0, "k", &v80, 1, 0); }, D_INVALID_PARAM},
      {"type 2, null data before length", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 2, 0, "k", nullptr, 5, 0); },
       D_INVALID_PARAM},
      {"type 1, length 1", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 1, 0, "k", &v80, 1, 0); },
       D_INVALID_DATA_LENGTH},
      {"type 2, length 769", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 2, 0, "k", B(seed766), 769, 0); },
       D_INVALID_DATA_LENGTH},
      {"type 3, length 770", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 3, 0, "k", B(words_full), 770, 0); },
       D_INVALID_DATA_LENGTH},
      {"type 4, version 4", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 4, 0, "k", &v4, 1, 0); },
       D_INVALID_PARAM},
      {"type 6, length 2", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 6, 0, "k", &v4, 2, 0); },
       D_INVALID_DATA_LENGTH},
      {"seed record version", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 2, 0, "k", B(seed_bad_ver), 770, 0); },
       D_INVALID_PARAM},
      {"seed of 766", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 2, 0, "k", B(seed766), 770, 0); },
       D_INVALID_DATA_LENGTH},
      {"seed words version", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 3, 0, "k", B(bip39_ver), 1023, 0); },
       D_INVALID_PARAM},
      {"seed words filling their field", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 3, 0, "k", B(words_full), 1023, 0); },
       D_INVALID_DATA_LENGTH},
      {"passphrase filling its field", [&](HSESSIONCTX h) { return DBchainCreateXPrv(h, 3, 0, "k", B(pwd_full), 1023, 0); },
       D_INVALID_DATA_LENGTH},
      {"ckd null in", [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 9, nullptr, out, 0); }, D_INVALID_PARAM},
      {"ckd null out", [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 1, out, nullptr, 0); }, D_INVALID_PARAM},
      {"option 0", [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 0, reinterpret_cast<const BYTE*>(&ed_ok), out, 0); },
       D_INVALID_PARAM},
      {"option 4", [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 4, reinterpret_cast<const BYTE*>(&ed_ok), out, 0); },
       D_INVALID_PARAM},
      {"ed25519 ckd type 3", [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 2, reinterpret_cast<const BYTE*>(&ed_type3), out, 0); },
       D_INVALID_PARAM},
      {"p-256 ckd type 2", [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 3, reinterpret_cast<const BYTE*>(&p256_type2), out, 0); },
       D_INVALID_PARAM},
      {"parent of 50 without terminator",
       [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 2, reinterpret_cast<const BYTE*>(&unterminated_par), out, 0); },
       D_INVALID_KEY_ID},
      {"names before record", [&](HSESSIONCTX h) { return DBchainCreateBip32Ckd(h, 9, 0, 0, "p", kName50.c_str(), nullptr, 0); },
       D_INVALID_KEY_ID},
      {"empty parent", [&](HSESSIONCTX h) { return DBchainCreateBip32Ckd(h, 0x80, 0, 0, "", "c", &info, 0); },
       D_INVALID_KEY_ID},
      {"null record before version", [&](HSESSIONCTX h) { return DBchainCreateBip32Ckd(h, 9, 0, 0, "p", "c", nullptr, 0); },
       D_INVALID_PARAM},
      {"version 0", [&](HSESSIONCTX h) { return DBchainCreateBip32Ckd(h, 0, 0, 0, "p", "c", &info, 0); },
       D_INVALID_PARAM},
      {"ckd type before version",
       [&](HSESSIONCTX h) { return Mod_Bchain_Bip32_P256_Xprv_Ckd(h, 0, 0, 0, 0, "p", "c", &info); }, D_INVALID_PARAM},
      {"ed2x source of 50", [&](HSESSIONCTX h) { return DBchainEd2X(h, kName50.c_str(), "x", 0, 0); }, D_INVALID_KEY_ID},
      {"ed2x target of 50", [&](HSESSIONCTX h) { return DBchainEd2X(h, "e", kName50.c_str(), 0, 0); }, D_INVALID_KEY_ID},
      {"ed2x null target", [&](HSESSIONCTX h) { return DBchainEd2X(h, "e", nullptr, 0, 0); }, D_INVALID_KEY_ID},
  });
}

// The code for a bad name depends on the function and on the defect. Import and export answer a
// null name with D_INVALID_PARAM and one that is too long with D_INVALID_KEY_ID. Export also gives
// D_INVALID_PARAM for an empty name, where key creation gives D_INVALID_KEY_ID. Callers can see
// these differences, so keep them when sharing check code.
TEST_F(BchainRefusals, ImportAndExport) {
  const std::string key(32, 'k');
  // Starts as null so that the check after the table can tell whether a refused export stored
  // anything through the pointer.
  BYTE* data = nullptr;
  DWORD len = 0;
  Run({
      {"import null name", [&](HSESSIONCTX h) { return DBchainPkImport(h, 0, 0, nullptr, nullptr, 0, 0); }, D_INVALID_PARAM},
      {"import name of 60", [&](HSESSIONCTX h) { return DBchainPkImport(h, 1, 0, kName60.c_str(), B(key), 32, 0); },
       D_INVALID_KEY_ID},
      {"import name of 50", [&](HSESSIONCTX h) { return DBchainPkImport(h, 1, 0, kName50.c_str(), B(key), 32, 0); },
       D_INVALID_KEY_ID},
      {"import null data before format", [&](HSESSIONCTX h) { return DBchainPkImport(h, 0, 0, "k", nullptr, 32, 0); },
       D_INVALID_PARAM},
      {"import no data", [&](HSESSIONCTX h) { return DBchainPkImport(h, 1, 0, "k", B(key), 0, 0); }, D_INVALID_PARAM},
      {"import format 0", [&](HSESSIONCTX h) { return DBchainPkImport(h, 0, 0, "k", B(key), 32, 0); }, D_INVALID_PARAM},
      {"import format 12", [&](HSESSIONCTX h) { return DBchainPkImport(h, 12, 0, "k", B(key), 32, 0); }, D_INVALID_PARAM},
      {"export null name", [&](HSESSIONCTX h) { return DBchainPkExport(h, 0, 9, 9, nullptr, nullptr, nullptr, 0); },
       D_INVALID_PARAM},
      {"export empty name", [&](HSESSIONCTX h) { return DBchainPkExport(h, 0, 9, 9, "", &data, &len, 0); }, D_INVALID_PARAM},
      {"export null outputs", [&](HSESSIONCTX h) { return DBchainPkExport(h, 0, 9, 9, "k", &data, nullptr, 0); },
       D_INVALID_PARAM},
      {"export version 1", [&](HSESSIONCTX h) { return DBchainPkExport(h, 2, 1, 0, "k", &data, &len, 0); }, D_INVALID_PARAM},
      {"version 0 with format 1 before compression",
       [&](HSESSIONCTX h) { return DBchainPkExport(h, 1, 0, 7, "k", &data, &len, 0); }, D_INVALID_PARAM},
      {"compression 2", [&](HSESSIONCTX h) { return DBchainPkExport(h, 2, 0, 2, "k", &data, &len, 0); }, D_INVALID_PARAM},
      {"export format 12", [&](HSESSIONCTX h) { return DBchainPkExport(h, 12, 0xEF, 0, "k", &data, &len, 0); },
       D_INVALID_PARAM},
      {"export name of 60", [&](HSESSIONCTX h) { return DBchainPkExport(h, 2, 0, 0, kName60.c_str(), &data, &len, 0); },
       D_INVALID_KEY_ID},
  });
  // A refused export must not hand out a buffer, or the caller would be left with a pointer it
  // does not expect after an error.
  EXPECT_EQ(data, nullptr);
}

// The output buffer is non-null in each row, because a null one with a valid length turns the call
// into a size query that succeeds before these checks.
TEST_F(BchainRefusals, Addresses) {
  BYTE out[128];
  // 128 is the size the address query reports, so buffer space is not the reason for a refusal
  // here.
  DWORD len = sizeof(out);
  Run({
      {"null prefix", [&](HSESSIONCTX h) { return DBchainGetAddress(h, 1, 0, nullptr, "k", out, &len, 0); }, D_INVALID_PARAM},
      {"null key name", [&](HSESSIONCTX h) { return DBchainGetAddress(h, 1, 0, "", nullptr, out, &len, 0); }, D_INVALID_PARAM},
      {"null length", [&](HSESSIONCTX h) { return DBchainGetAddress(h, 1, 0, "", "k", out, nullptr, 0); }, D_INVALID_PARAM},
      {"type 1 with a prefix", [&](HSESSIONCTX h) { return DBchainGetAddress(h, 1, 0, "bc", "k", out, &len, 0); },
       D_INVALID_PARAM},
      {"type 0", [&](HSESSIONCTX h) { return DBchainGetAddress(h, 0, 0, "", "k", out, &len, 0); }, D_INVALID_PARAM},
      {"type 23", [&](HSESSIONCTX h) { return DBchainGetAddress(h, 23, 0, "", "k", out, &len, 0); }, D_INVALID_PARAM},
      {"key name of 60, not cut", [&](HSESSIONCTX h) { return DBchainGetAddress(h, 1, 0, "", kName60.c_str(), out, &len, 0); },
       D_INVALID_KEY_ID},
      {"null session", [&](HSESSIONCTX) { return DBchainGetAddress(nullptr, 1, 0, "", "k", out, &len, 0); },
       D_INVALID_CONTEXT},
  });
}

// Covers signing, EdDSA, verification, recovery, hashing and key queries in one table. The rows
// with two defects are the ones that fix the order. An EdDSA message one byte too long, sent with
// type 0 and a context of 256, must give D_INVALID_DATA_LENGTH; with a message of one byte the
// same call gives D_INVALID_PARAM. The message length is therefore checked before the context and
// the type.
TEST_F(BchainRefusals, SignaturesHashesAndKeyInformation) {
  // Hash inputs come in the three lengths the modes use: 20, 28 and 32 bytes. The signature of 129
  // is refused for its length, and the 200 bytes of big serve for keys of both 129 and 200.
  std::string h20(20, 'h'), h28(28, 'h'), h32(32, 'h'), sig129(129, 's'), sig(64, 's'), pbk(33, 'p'), big(200, 'p');
  // Gives a writable pointer, unlike B, which is why the strings above are not const.
  auto M = [](std::string& s) { return reinterpret_cast<BYTE*>(s.data()); };
  // One byte over each limit: 4 * 1048576 + 1 = 4194305 for messages and 2 * 1048576 + 1 = 2097153
  // for hash data. The memory really is that long, so a call that failed to refuse would still
  // read within the buffer.
  std::vector<BYTE> msg(4194305, 1), hashdata(2097153, 1);
  BYTE out[128];
  DWORD len = sizeof(out);
  // A valid place for the recovered key, so that the recover rows get past the null output check
  // and reach the one they name.
  VQ_BCHAIN_PBK rec{};
  // Passed as the EdDSA context, which is refused at 256 characters.
  const std::string cstr256(256, 'c');
  Run({
      // signing a hash
      {"sign null hash", [&](HSESSIONCTX h) { return DBchainSignHash(h, 0, 0, nullptr, 1, "k", out, &len, 0); }, D_INVALID_PARAM},
      {"sign null key", [&](HSESSIONCTX h) { return DBchainSignHash(h, 1, 3, M(h32), 32, nullptr, out, &len, 0); },
       D_INVALID_PARAM},
      {"sign null length", [&](HSESSIONCTX h) { return DBchainSignHash(h, 1, 3, M(h32), 32, "k", out, nullptr, 0); },
       D_INVALID_PARAM},
      {"sign type 0 before mode", [&](HSESSIONCTX h) { return DBchainSignHash(h, 0, 9, M(h32), 32, "k", out, &len, 0); },
       D_INVALID_PARAM},
      {"sign type 6", [&](HSESSIONCTX h) { return DBchainSignHash(h, 6, 3, M(h32), 32, "k", out, &len, 0); }, D_INVALID_PARAM},
      {"sign mode 8 before length", [&](HSESSIONCTX h) { return DBchainSignHash(h, 1, 8, M(h32), 1, "k", out, &len, 0); },
       D_INVALID_PARAM},
      {"sign mode 6 with 32 bytes", [&](HSESSIONCTX h) { return DBchainSignHash(h, 1, 6, M(h32), 32, "k", out, &len, 0); },
       D_INVALID_DATA_LENGTH},
      {"sign mode 1 with 28 bytes", [&](HSESSIONCTX h) { return DBchainSignHash(h, 1, 1, M(h28), 28, "k", out, &len, 0); },
       D_INVALID_DATA_LENGTH},
      {"sign key name of 60", [&](HSESSIONCTX h) { return DBchainSignHash(h, 1, 6, M(h28), 28, kName60.c_str(), out, &len, 0); },
       D_INVALID_KEY_ID},
      // EdDSA
      {"eddsa null context", [&](HSESSIONCTX h) { return DBchainEdDsaSign(h, 246, nullptr, M(h32), 1, "k", out, &len, 0); },
       D_INVALID_PARAM},
      {"eddsa message of 4 MiB + 1 before context",
       [&](HSESSIONCTX h) { return DBchainEdDsaSign(h, 0, cstr256.c_str(), msg.data(), 4194305, "k", out, &len, 0); },
       D_INVALID_DATA_LENGTH},
      {"eddsa context of 256 before type",
       [&](HSESSIONCTX h) { return DBchainEdDsaSign(h, 0, cstr256.c_str(), msg.data(), 1, "k", out, &len, 0); }, D_INVALID_PARAM},
      {"eddsa type 245", [&](HSESSIONCTX h) { return DBchainEdDsaSign(h, 245, "", msg.data(), 0, "k", out, &len, 0); },
       D_INVALID_PARAM},
      {"eddsa type 255", [&](HSESSIONCTX h) { return DBchainEdDsaSign(h, 255, "", msg.data(), 0, "k", out, &len, 0); },
       D_INVALID_PARAM},
      {"eddsa key name of 50", [&](HSESSIONCTX h) { return DBchainEdDsaSign(h, 246, "", msg.data(), 0, kName50.c_str(), out, &len, 0); },
       D_INVALID_KEY_ID},
      {"eddsa verify null key",
       [&](HSESSIONCTX h) { return DBchainEdDsaVerify(h, 246, "", msg.data(), 1, 4, nullptr, 0, M(sig), 64, 0); }, D_INVALID_PARAM},
      {"eddsa verify message of 4 MiB + 1",
       [&](HSESSIONCTX h) { return DBchainEdDsaVerify(h, 0, "", msg.data(), 4194305, 0, M(big), 200, M(sig129), 129, 0); },
       D_INVALID_DATA_LENGTH},
      {"eddsa verify key of 129 before signature",
       [&](HSESSIONCTX h) { return DBchainEdDsaVerify(h, 0, "", msg.data(), 1, 0, M(big), 129, M(sig129), 129, 0); },
       D_INVALID_DATA_LENGTH},
      {"eddsa verify signature of 129",
       [&](HSESSIONCTX h) { return DBchainEdDsaVerify(h, 0, "", msg.data(), 1, 0, M(pbk), 32, M(sig129), 129, 0); },
       D_INVALID_DATA_LENGTH},
      {"eddsa verify context of 256",
       [&](HSESSIONCTX h) { return DBchainEdDsaVerify(h, 0, cstr256.c_str(), msg.data(), 1, 0, M(pbk), 32, M(sig), 64, 0); },
       D_INVALID_PARAM},
      {"eddsa verify type before key type",
       [&](HSESSIONCTX h) { return DBchainEdDsaVerify(h, 0, "", msg.data(), 1, 3, M(pbk), 32, M(sig), 64, 0); }, D_INVALID_PARAM},
      {"eddsa verify key type 6",
       [&](HSESSIONCTX h) { return DBchainEdDsaVerify(h, 246, "", msg.data(), 1, 6, M(pbk), 32, M(sig), 64, 0); }, D_INVALID_PARAM},
      {"eddsa verify key type 3",
       [&](HSESSIONCTX h) { return DBchainEdDsaVerify(h, 254, "", msg.data(), 1, 3, M(pbk), 32, M(sig), 64, 0); }, D_INVALID_PARAM},
      // verify and recover
      {"verify mode 0 before type",
       [&](HSESSIONCTX h) { return DBchainVerify(h, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0, 0); }, D_INVALID_PARAM},
      {"verify type 6", [&](HSESSIONCTX h) { return DBchainVerify(h, 6, 3, nullptr, 0, nullptr, 0, 0, nullptr, 0, 0); },
       D_INVALID_PARAM},
      {"verify key type 13", [&](HSESSIONCTX h) { return DBchainVerify(h, 1, 3, nullptr, 0, nullptr, 0, 13, nullptr, 0, 0); },
       D_INVALID_PARAM},
      {"verify null key", [&](HSESSIONCTX h) { return DBchainVerify(h, 1, 3, nullptr, 0, nullptr, 0, 2, nullptr, 0, 0); },
       D_INVALID_PARAM},
      {"verify with key type 255 has no record",
       [&](HSESSIONCTX h) { return DBchainVerify(h, 1, 3, nullptr, 0, nullptr, 0, 255, nullptr, 0, 0); }, D_INVALID_PARAM},
      {"recover into null", [&](HSESSIONCTX h) { return DBchainRecoverPbkFromSignature(h, 1, 3, nullptr, 0, nullptr, 0, nullptr, 0); },
       D_INVALID_PARAM},
      {"verify hash length before null hash",
       [&](HSESSIONCTX h) { return DBchainVerify(h, 1, 3, nullptr, 20, nullptr, 0, 2, M(pbk), 33, 0); }, D_INVALID_DATA_LENGTH},
      {"recover null signature", [&](HSESSIONCTX h) { return DBchainRecoverPbkFromSignature(h, 1, 1, M(h20), 20, nullptr, 0, &rec, 0); },
       D_INVALID_PARAM},
      {"verify signature of 0", [&](HSESSIONCTX h) { return DBchainVerify(h, 1, 3, M(h32), 32, M(sig), 0, 2, M(pbk), 33, 0); },
       D_INVALID_DATA_LENGTH},
      {"recover signature of 129",
       [&](HSESSIONCTX h) { return DBchainRecoverPbkFromSignature(h, 1, 3, M(h32), 32, M(sig129), 129, &rec, 0); },
       D_INVALID_DATA_LENGTH},
      {"verify key of 200, not sent zeroed",
       [&](HSESSIONCTX h) { return DBchainVerify(h, 1, 3, M(h32), 32, M(sig), 64, 1, M(big), 200, 0); }, D_INVALID_DATA_LENGTH},
      // hashes
      {"hash mode 8 first", [&](HSESSIONCTX h) { return DBchainHashData(h, 8, nullptr, 0, nullptr, nullptr, 0); }, D_INVALID_PARAM},
      {"hash null data", [&](HSESSIONCTX h) { return DBchainHashData(h, 3, nullptr, 1, out, &len, 0); }, D_INVALID_PARAM},
      {"hash null length before size query", [&](HSESSIONCTX h) { return DBchainHashData(h, 3, hashdata.data(), 1, nullptr, nullptr, 0); },
       D_INVALID_PARAM},
      {"hash of nothing", [&](HSESSIONCTX h) { return DBchainHashData(h, 3, hashdata.data(), 0, out, &len, 0); },
       D_INVALID_DATA_LENGTH},
      {"hash of 2 MiB + 1", [&](HSESSIONCTX h) { return DBchainHashData(h, 3, hashdata.data(), 2097153, out, &len, 0); },
       D_INVALID_DATA_LENGTH},
      {"hash buffer of 16 for mode 3",
       [&](HSESSIONCTX h) {
         // Mode 3 yields 32 bytes, so 16 is too small. The refusal comes before anything is sent
         // and uses D_INVALID_DATA_LENGTH, not D_MORE_DATA. A separate variable keeps the shared
         // len at 128 for the rows that follow.
         DWORD small = 16;
         return DBchainHashData(h, 3, hashdata.data(), 1, out, &small, 0);
       },
       D_INVALID_DATA_LENGTH},
      // public keys and key information
      {"public key null name", [&](HSESSIONCTX h) { return DBchainGetPubKey(h, 13, nullptr, nullptr, nullptr, 0); }, D_INVALID_PARAM},
      {"public key empty name", [&](HSESSIONCTX h) { return DBchainGetPubKey(h, 1, "", out, &len, 0); }, D_INVALID_PARAM},
      {"public key null length", [&](HSESSIONCTX h) { return DBchainGetPubKey(h, 13, "k", out, nullptr, 0); }, D_INVALID_PARAM},
      {"public key type 13, even a size query",
       [&](HSESSIONCTX h) { return DBchainGetPubKey(h, 13, "k", nullptr, &len, 0); }, D_INVALID_PARAM},
      {"public key name of 60", [&](HSESSIONCTX h) { return DBchainGetPubKey(h, 2, kName60.c_str(), out, &len, 0); },
       D_INVALID_KEY_ID},
      {"key info empty name", [&](HSESSIONCTX h) { return DBchainGetKeyInfo(h, 0, "", out, &len); }, D_INVALID_PARAM},
      {"key info null length", [&](HSESSIONCTX h) { return DBchainGetKeyInfo(h, 0, "k", out, nullptr); }, D_INVALID_PARAM},
      {"key info name of 50", [&](HSESSIONCTX h) { return DBchainGetKeyInfo(h, 0, kName50.c_str(), out, &len); },
       D_INVALID_KEY_ID},
  });
}

// A null output with a valid length pointer asks for the size. The answer must come from the
// library alone, with success and no request to the peer.
TEST_F(BchainRefusals, SizeQueriesAnswerWithoutTraffic) {
  std::string data(10, 'd');
  BYTE* d = reinterpret_cast<BYTE*>(data.data());
  // Like Case, but the call also receives the length pointer, and the expected result is a size
  // instead of an error code.
  struct Query {
    std::string what;
    std::function<int(HSESSIONCTX, DWORD*)> call;
    DWORD size;
  };
  // How much is checked before answering differs. Address and signature queries succeed even with
  // type 0 and null names, and key information ignores a name of 60. The public key query does
  // look at its type: 12 is answered here, while 13 is refused in the table of the previous test.
  const std::vector<Query> queries = {
      {"address, before any check", [&](HSESSIONCTX h, DWORD* n) { return DBchainGetAddress(h, 0, 9, nullptr, nullptr, nullptr, n, 0); },
       128},
      {"signature, before any check", [&](HSESSIONCTX h, DWORD* n) { return DBchainSignHash(h, 0, 9, nullptr, 0, nullptr, nullptr, n, 0); },
       128},
      {"eddsa signature", [&](HSESSIONCTX h, DWORD* n) { return DBchainEdDsaSign(h, 0, nullptr, nullptr, 0, nullptr, nullptr, n, 0); },
       128},
      {"public key", [&](HSESSIONCTX h, DWORD* n) { return DBchainGetPubKey(h, 12, "k", nullptr, n, 0); }, 128},
      {"key information", [&](HSESSIONCTX h, DWORD* n) { return DBchainGetKeyInfo(h, 0, "k", nullptr, n); }, 18},
      {"key information, long name", [&](HSESSIONCTX h, DWORD* n) { return DBchainGetKeyInfo(h, 0, kName60.c_str(), nullptr, n); }, 18},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.what);
    // 7 is none of the expected sizes, so a call that returns success without writing the length
    // fails the comparison.
    DWORD n = 7;
    EXPECT_THAT(q.call(ctx_.get(), &n), IsCode(D_SUCCESS));
    EXPECT_EQ(n, q.size);
    EXPECT_TRUE(PeerHasNothing());
  }
  // Indexed by hash mode. Entry 0 is only a filler, since modes start at 1; mode 6, for example,
  // must report 28.
  const DWORD lengths[] = {0, 20, 20, 32, 32, 32, 28, 32};
  // Modes 1 to 7 are the whole accepted range: mode 8 is refused in the previous test.
  for (BYTE mode = 1; mode <= 7; ++mode) {
    DWORD n = 0;
    EXPECT_THAT(DBchainHashData(ctx_.get(), mode, d, 10, nullptr, &n, 0), IsCode(D_SUCCESS));
    EXPECT_EQ(n, lengths[mode]) << int(mode);
  }
  EXPECT_TRUE(PeerHasNothing());
  DWORD n = 0;
  // The session check comes before the size query, so a null session gives D_INVALID_CONTEXT even
  // though the output is null and the length pointer is good.
  EXPECT_THAT(DBchainSignHash(nullptr, 1, 3, d, 32, "k", nullptr, &n, 0), IsCode(D_INVALID_CONTEXT));
}

// Compares the function with a table over every type and version byte and 13 prefixes: 256 * 256 *
// 13 = 851968 combinations. Checking the refused ones too means that a combination accepted by
// mistake fails the test. A new address type needs a new row and a new row count.
TEST(BchainAddressTable, AcceptsExactlyTheKnownCombinations) {
  // A type together with its accepted versions and prefixes. Any listed version goes with any
  // listed prefix of the same row.
  struct Row {
    int type;
    std::vector<int> vers;
    std::vector<std::string> hrps;
  };
  // The versions shared by types 1 and 2. Other types have their own short lists, such as 0 and 42
  // for type 17.
  const std::vector<int> b58 = {0, 5, 111, 40, 73, 100, 135};
  const std::vector<std::string> none = {""}, segwit = {"bc", "tb"}, bounce = {"bounceable", "non-bounceable"};
  const std::vector<Row> table = {
      {1, b58, none},       {2, b58, none},       {3, {0}, segwit},     {4, {0}, segwit},     {5, {0}, none},
      {6, {0}, none},       {7, {0}, none},       {8, {0}, none},       {9, {0}, none},       {10, {0}, none},
      {11, {0}, none},      {12, {0}, none},      {13, {0}, none},      {14, {0, 1}, none},   {15, {0, 1}, none},
      {16, {0}, none},      {17, {0, 42}, none},  {18, {0}, none},      {19, {1, 2, 3, 4}, bounce},
      {20, {1, 2, 3, 4}, bounce},                 {21, {0}, none},      {22, {1}, {"bc", "tb", "ltc", "tltc"}},
  };
  // Guards the table itself: a lost row would make the loop expect its type to be refused.
  ASSERT_EQ(table.size(), 22u);
  // The first seven strings occur in the table; the others are near misses in letter case, spaces
  // or length. They show that a prefix must match exactly, so neither "b" nor "bcx" passes for
  // "bc".
  const std::vector<std::string> probes = {"", "bc", "tb", "ltc", "tltc", "bounceable", "non-bounceable",
                                           "BC", "bc ", " bc", "Bounceable", "b", "bcx"};
  // The counters are int because a BYTE can never exceed 255, and the loop would not end.
  for (int type = 0; type <= 255; ++type) {
    // Stays null for type 0 and for types from 23 up, and then every version and prefix is
    // expected to be refused.
    const Row* row = nullptr;
    for (const Row& r : table)
      if (r.type == type) row = &r;
    for (int ver = 0; ver <= 255; ++ver) {
      for (const std::string& hrp : probes) {
        bool want = row != nullptr;
        if (want) {
          // Version and prefix must both be in the row. Type 22 with version 1 and "ltc" is
          // expected to pass; type 3 with version 0 and "ltc" is not, as its row lists only "bc"
          // and "tb".
          want = std::find(row->vers.begin(), row->vers.end(), ver) != row->vers.end() &&
                 std::find(row->hrps.begin(), row->hrps.end(), hrp) != row->hrps.end();
        }
        // ASSERT stops at the first mismatch, since one wrong rule could otherwise print thousands
        // of failures.
        ASSERT_EQ(CheckGetAddrParamRelations(static_cast<BYTE>(type), static_cast<BYTE>(ver), hrp.c_str()), want)
            << "type " << type << " ver " << ver << " hrp \"" << hrp << "\"";
      }
    }
  }
  // The Part's own cases.
  EXPECT_TRUE(CheckGetAddrParamRelations(1, 111, ""));
  EXPECT_FALSE(CheckGetAddrParamRelations(1, 111, "bc"));
  EXPECT_TRUE(CheckGetAddrParamRelations(3, 0, "tb"));
  // An upper-case form of a prefix that passes in lower case just above.
  EXPECT_FALSE(CheckGetAddrParamRelations(3, 0, "TB"));
  // Type 22 takes version 1 only, so the same prefix fails here and passes on the next line.
  EXPECT_FALSE(CheckGetAddrParamRelations(22, 0, "tltc"));
  EXPECT_TRUE(CheckGetAddrParamRelations(22, 1, "tltc"));
  EXPECT_TRUE(CheckGetAddrParamRelations(19, 4, "non-bounceable"));
  EXPECT_FALSE(CheckGetAddrParamRelations(19, 0, "non-bounceable"));
  // A null prefix must give false instead of being read, even with a type and version that are
  // otherwise accepted.
  EXPECT_FALSE(CheckGetAddrParamRelations(1, 0, nullptr));
}

// The split fills each part up to 255 before using the next, so that each fits in one byte: 300
// becomes 255, 45 and 0.
TEST(BchainSeedSplit, ThreeBytesThatAddUpToTheLength) {
  struct Row {
    DWORD n;
    int l1, l2, l3;
  };
  // The rows sit on both sides of each point where a part becomes full: 255 and 256, 510 and 511,
  // 764 and 765. The last is the maximum, 3 * 255 = 765; key creation refuses a declared seed of
  // 766.
  const Row rows[] = {{0, 0, 0, 0},       {1, 1, 0, 0},       {255, 255, 0, 0},     {256, 255, 1, 0},
                      {300, 255, 45, 0},  {510, 255, 255, 0}, {511, 255, 255, 1},   {764, 255, 255, 254},
                      {765, 255, 255, 255}};
  for (const Row& r : rows) {
    const BchainCreatePkSeedPartsLen p = DivideSeed3Parts(r.n);
    EXPECT_EQ(p.len1, r.l1) << r.n;
    EXPECT_EQ(p.len2, r.l2) << r.n;
    EXPECT_EQ(p.len3, r.l3) << r.n;
  }
}

// Tries all 256 byte values, so widening or narrowing any of these sets shows up here.
TEST(BchainPredicates, VersionsAndTypes) {
  for (int v = 0; v <= 255; ++v) {
    const BYTE b = static_cast<BYTE>(v);
    // The two version sets differ: 1, 2 and 3 are good for extended private keys only, 0 and 0xB0
    // for export only, and 0x80 and 0xEF for both.
    EXPECT_EQ(IsValidXPrvVersion(b), v == 1 || v == 2 || v == 3 || v == 0x80 || v == 0xEF) << v;
    EXPECT_EQ(IsPkExportVer(b), v == 0 || v == 0x80 || v == 0xEF || v == 0xB0) << v;
    // The ends of this range match the refusals of types 245 and 255 in the signature table.
    EXPECT_EQ(IsValidEdDsaSigType(b), v >= 246 && v <= 254) << v;
    EXPECT_EQ(IsValidEd25519CkdType(b), v == 1 || v == 2) << v;
    EXPECT_EQ(IsValidP256CkdType(b), v == 1) << v;
  }
}

}  // namespace
