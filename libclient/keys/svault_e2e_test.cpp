// SPDX-License-Identifier: Apache-2.0
// Tokenization end to end: tokens made and opened again by the simulated
// HSM, the request records as sent, and the argument and size refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "key_sim_session.h"
#include "keys/svault.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::Hex;

// Drives DSVaultGenToken and DSVaultGetData against the simulated HSM and compares both the
// results and the request bytes that went out. Each fixture test begins by generating the key
// "mk"; In builds the input record, Gen turns it into a token blob, and Get opens that blob again,
// op 1 giving the secret and op 2 the token. The last test needs no session: it calls
// GetSVaultTokenData on plain arrays and pins down the same length rules that Get follows.
constexpr int kSvaultAes256 = 9;

class SvaultE2E : public vq_test::KeySimSession<SvaultE2E> {
 public:
  static constexpr const char* kAddr = "127.0.17.14";

 protected:
  void SetUp() override {
    KeySimSession::SetUp();
    ASSERT_EQ(Generate("mk", kSvaultAes256, 0, nullptr), D_SUCCESS);
    // Comes after the key is made, so that the fixture's own request does not count when
    // RefusalsSendNothing expects an empty Requests().
    Mark();
  }

  // The defaults form a valid base-10 request, so a test names just the field it wants to change.
  // The record starts zeroed, which gives the secret and the key name their terminators.
  static SVAULT_GEN_TOKEN In(const std::string& secret, BYTE flags = 0, BYTE cks = 0, BYTE from = 10, BYTE to = 10,
                             BYTE type = 1) {
    SVAULT_GEN_TOKEN in{};
    in.bFlags = flags;
    in.bCKS = cks;
    in.bType = type;
    in.bFrom = from;
    in.bTo = to;
    memcpy(in.szSecret, secret.data(), std::min(secret.size(), sizeof(in.szSecret)));
    memcpy(in.szMK, "mk", 2);
    return in;
  }

  // Takes the record by value because the call wants a writable pointer. room is both the buffer
  // size and the length passed in; the blob shrinks to the returned length on success and
  // otherwise stays room zero bytes long.
  int Gen(SVAULT_GEN_TOKEN in, std::vector<BYTE>& blob, char* token = nullptr, DWORD room = 805) {
    blob.assign(room, 0);
    DWORD len = room;
    int rv = DSVaultGenToken(session_, 0, reinterpret_cast<BYTE*>(&in), blob.data(), &len, token, 0);
    if (rv == D_SUCCESS) blob.resize(len);
    return rv;
  }

  // Calls twice: a null output asks for the text length, then a buffer one byte larger takes the
  // text and its terminator. For a 16-character secret the length goes 16, 17, 16. out keeps its
  // old value on failure.
  int Get(DWORD op, std::vector<BYTE>& blob, std::string& out, const char* mask = nullptr) {
    DWORD len = 0;
    int rv = DSVaultGetData(session_, op, "mk", mask, blob.data(), static_cast<DWORD>(blob.size()), nullptr, &len, 0);
    if (rv != D_SUCCESS) return rv;
    std::vector<char> buf(len + 1);
    // The second call needs the room here, not the text length: passing 16 for 16 characters would
    // end in D_MORE_DATA.
    len = static_cast<DWORD>(buf.size());
    rv = DSVaultGetData(session_, op, "mk", mask, blob.data(), static_cast<DWORD>(blob.size()), buf.data(), &len, 0);
    if (rv == D_SUCCESS) out.assign(buf.data(), len);
    return rv;
  }
};

TEST_F(SvaultE2E, TokenAndSecretComeBack) {
  const std::string pan = "4111111111111111";
  std::vector<BYTE> blob;
  char token[257];
  // Filled with a non-zero byte so that a strlen of 16 proves the terminator was written by the
  // call.
  memset(token, 'x', sizeof(token));
  ASSERT_EQ(Gen(In(pan, 0, 3), blob, token), D_SUCCESS);
  ASSERT_EQ(blob.size(), 805u);
  EXPECT_EQ(strlen(token), 16u);
  EXPECT_NE(std::string(token), pan);
  EXPECT_EQ(std::string(token), std::string(reinterpret_cast<char*>(blob.data()) + 549, 16));
  // The request as framed: options, the secret zero-filled in 256 bytes, the 50-byte name.
  json req = LastRequest(VQ_REQ_SVAULT_TOKEN);
  // 5 option bytes + 256 for the secret + 50 for the key name = 311.
  EXPECT_EQ(req["len"], 311);
  EXPECT_EQ(req["payload_hex"], Hex("\0\x03\x01\x0a\x0a", 5) + Hex(pan.data(), pan.size()) +
                                    std::string(2 * (256 - pan.size()), '0') + Hex("mk", 2) + std::string(96, '0'));

  std::string secret, again;
  ASSERT_EQ(Get(1, blob, secret), D_SUCCESS);
  EXPECT_EQ(secret, pan);
  ASSERT_EQ(Get(2, blob, again), D_SUCCESS);
  EXPECT_EQ(again, token);
  req = LastRequest(VQ_REQ_SVAULT_SECRET);
  // 306 is the 50-byte name plus a 256-byte mask field, which is sent even though no mask was
  // given; the blob follows.
  EXPECT_EQ(req["len"], 306 + 805);

  // Size query: the text length; the room must also take the terminator.
  DWORD len = 0;
  ASSERT_EQ(DSVaultGetData(session_, 1, "mk", nullptr, blob.data(), 805, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 16u);
  char exact[16];
  // len still holds 16 from the size query, which matches the array but leaves no byte for the
  // terminator.
  ASSERT_EQ(DSVaultGetData(session_, 1, "mk", nullptr, blob.data(), 805, exact, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 17u);
}

TEST_F(SvaultE2E, MaskAndLongestSecret) {
  std::vector<BYTE> blob;
  ASSERT_EQ(Gen(In("abcDEF123", 2, 0, 62, 62), blob), D_SUCCESS);
  // A non-zero mask byte replaces the character at its place and a zero byte keeps it: five stars
  // turn abcDEF123 into *****F123.
  std::vector<char> mask(256, 0);
  memset(mask.data(), '*', 5);
  std::string secret;
  ASSERT_EQ(Get(1, blob, secret, mask.data()), D_SUCCESS);
  EXPECT_EQ(secret, "*****F123");
  json req = LastRequest(VQ_REQ_SVAULT_SECRET);
  // The mask follows the 50-byte name, so it starts at hex digit 100; 2a is the star.
  EXPECT_EQ(req["payload_hex"].get<std::string>().substr(100, 10), "2a2a2a2a2a");

  // A secret of 256 characters fills its field whole; the token comes in 256 bytes.
  const std::string longest(256, '7');
  char token[257];
  ASSERT_EQ(Gen(In(longest), blob, token), D_SUCCESS);
  EXPECT_EQ(strlen(token), 256u);
  EXPECT_EQ(LastRequest(VQ_REQ_SVAULT_TOKEN)["payload_hex"].get<std::string>().substr(10, 512),
            Hex(longest.data(), 256));
  ASSERT_EQ(Get(1, blob, secret), D_SUCCESS);
  EXPECT_EQ(secret, longest);
}

TEST_F(SvaultE2E, RefusalsSendNothing) {
  std::vector<BYTE> blob;
  struct Case {
    const char* what;
    SVAULT_GEN_TOKEN in;
    DWORD room;
    int rv;
  } cases[] = {
      {"5-character secret", In("12345"), 805, D_INVALID_DATA_LENGTH},
      {"type 2", In("123456", 0, 0, 10, 10, 2), 805, D_INVALID_PARAM},
      {"flags 3", In("123456", 3), 805, D_INVALID_PARAM},
      {"cks 5", In("123456", 0, 5), 805, D_INVALID_PARAM},
      {"base 16", In("123456", 0, 0, 16), 805, D_INVALID_PARAM},
      {"804-byte blob buffer", In("123456"), 804, D_INVALID_DATA_LENGTH},
  };
  for (const auto& c : cases) EXPECT_EQ(Gen(c.in, blob, nullptr, c.room), c.rv) << c.what;
  SVAULT_GEN_TOKEN in = In("123456");
  DWORD len = 805;
  // The last case left blob at 804 bytes, while the calls below state a length of 805.
  blob.assign(805, 0);
  EXPECT_EQ(DSVaultGenToken(session_, 1, reinterpret_cast<BYTE*>(&in), blob.data(), &len, nullptr, 0),
            D_INVALID_PARAM);
  EXPECT_EQ(DSVaultGenToken(session_, 0, nullptr, blob.data(), &len, nullptr, 0), D_INVALID_PARAM);
  // A secret or name with no terminator inside its field is refused, never read past.
  memset(in.szSecret, '1', sizeof(in.szSecret));
  EXPECT_EQ(DSVaultGenToken(session_, 0, reinterpret_cast<BYTE*>(&in), blob.data(), &len, nullptr, 0),
            D_INVALID_DATA_LENGTH);
  in = In("123456");
  memset(in.szMK, 'm', sizeof(in.szMK));
  EXPECT_EQ(DSVaultGenToken(session_, 0, reinterpret_cast<BYTE*>(&in), blob.data(), &len, nullptr, 0),
            D_INVALID_DATA_LENGTH);

  char out[300];
  len = sizeof(out);
  for (DWORD op : {0u, 3u})
    EXPECT_EQ(DSVaultGetData(session_, op, "mk", nullptr, blob.data(), 805, out, &len, 0), D_INVALID_PARAM) << op;
  EXPECT_EQ(DSVaultGetData(session_, 1, "mk", nullptr, blob.data(), 805, out, nullptr, 0), D_INVALID_PARAM);
  std::vector<BYTE> too_long(806);
  EXPECT_EQ(DSVaultGetData(session_, 1, "mk", nullptr, too_long.data(), 806, out, &len, 0), D_INVALID_DATA_LENGTH);
  // Fifty characters fill the 50-byte name field and leave no place for the terminator.
  const std::string fifty(50, 'm');
  EXPECT_EQ(DSVaultGetData(session_, 1, fifty.c_str(), nullptr, blob.data(), 805, out, &len, 0),
            D_INVALID_DATA_LENGTH);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SvaultE2E, HsmRefusalsAndShortReplies) {
  std::vector<BYTE> blob;
  // Doubling every second digit from the right gives a Luhn sum of 31, where 30 would pass. The
  // 12345678 below fails that rule too, yet is accepted because its cks is 0.
  EXPECT_EQ(Gen(In("4111111111111112", 0, 3), blob), D_ERR_INVALID_PAYLOAD);  // breaks the Luhn rule
  ASSERT_EQ(Gen(In("12345678"), blob), D_SUCCESS);
  // One flipped bit is enough for the HSM to refuse the blob.
  blob[100] ^= 1;
  std::string secret;
  EXPECT_EQ(Get(1, blob, secret), D_ERR_SVMK_MISMATCH);
  // A reply too short to hold a token blob is refused, whatever the HSM says.
  ASSERT_TRUE(sim_->Script(R"({"kind": "reply", "id": 0, "payload_hex": "00"})"));
  char token[257];
  EXPECT_EQ(Gen(In("12345678"), blob, token), D_INVALID_RESPONSE);
}

TEST(SvaultData, TerminatorMustFit) {
  char field[256] = "abc";
  char out[8];
  DWORD len = 0;
  EXPECT_EQ(GetSVaultTokenData(field, 256, nullptr, &len), D_SUCCESS);
  EXPECT_EQ(len, 3u);
  len = 3;
  EXPECT_EQ(GetSVaultTokenData(field, 256, out, &len), D_MORE_DATA);
  EXPECT_EQ(len, 4u);
  // Uses the length 4 that the refused call stored, so a caller can retry without computing the
  // room itself.
  EXPECT_EQ(GetSVaultTokenData(field, 256, out, &len), D_SUCCESS);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(len, 3u);
  char full[256];
  memset(full, 'z', sizeof(full));  // no zero byte: the whole field is the text
  len = 0;
  EXPECT_EQ(GetSVaultTokenData(full, 256, nullptr, &len), D_SUCCESS);
  EXPECT_EQ(len, 256u);
}

}  // namespace
