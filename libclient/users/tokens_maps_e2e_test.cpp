// SPDX-License-Identifier: Apache-2.0
// Access tokens and PKCS#11 maps against the simulated HSM: a token issued
// over TLS opens a new session; maps are created, read, updated and listed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "user_sim_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::IsCode;

// End-to-end tests that drive the public API against a simulated HSM. One group issues an access
// token, opens a second session with it, then lists and revokes it; the other stores a map object,
// reads it back, updates one field and lists the names. Several refusal tests compare the
// simulator's request counter before and after a call, which separates an argument refused in the
// library from one refused by the HSM. Listings go through callbacks that gather the items and
// count the final calls.
struct Tokens {
  std::vector<VQ_A_TOKEN_FULL> items;
  int finals = 0;
  bool null_final = false;
};
// Entries arrive with final_flag clear and are copied by value, so the list does not depend on the
// callback's pointer afterwards. The closing call adds no entry; it is counted, and whether its
// token was null is recorded.
int CollectTokens(VQ_A_TOKEN_FULL* token, void* param, BOOL final_flag) {
  auto* t = static_cast<Tokens*>(param);
  if (final_flag) {
    ++t->finals;
    t->null_final = token == nullptr;
  } else {
    t->items.push_back(*token);
  }
  return 0;
}

class TokensE2E : public vq_test::UserSimTest {};

TEST_F(TokensE2E, IssuedTokenOpensASessionUntilRevoked) {
  VQ_A_TOKEN_FULL token{};
  token.qwExpiration = VQ_ATOKEN_NO_EXPIRATION;
  ASSERT_THAT(DManageAToken(session_, VQ_ATOKEN_ISSUE, &token, nullptr, nullptr, 0), IsCode(D_SUCCESS));
  // The user comes from the session, not from the reply.
  EXPECT_EQ(std::string(token.stAToken.pcUserName, strnlen(token.stAToken.pcUserName, 16)), "sim_user");
  EXPECT_EQ(+token.qwExpiration, VQ_ATOKEN_NO_EXPIRATION);
  const BYTE zeros[16] = {};
  EXPECT_NE(std::memcmp(token.stAToken.pbKey, zeros, 16), 0);

  HSESSIONCTX by_token = nullptr;
  ASSERT_THAT(OpenWithToken(token.stAToken, &by_token), IsCode(D_SUCCESS));
  BYTE random[8];
  EXPECT_THAT(DGetRandom(by_token, random, sizeof(random)), IsCode(D_SUCCESS));

  Tokens listed;
  ASSERT_THAT(DManageAToken(session_, VQ_ATOKEN_LIST, nullptr, CollectTokens, &listed, 0), IsCode(D_SUCCESS));
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(std::memcmp(listed.items[0].stAToken.pbKey, token.stAToken.pbKey, 16), 0);
  EXPECT_EQ(listed.finals, 1);
  EXPECT_TRUE(listed.null_final);

  DWORD count = 0;
  ASSERT_THAT(DManageATokenCache(session_, VQ_ATOKEN_CACHE_GET_COUNT, &count, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(count, 1u);
  EXPECT_THAT(DManageATokenCache(session_, VQ_ATOKEN_CACHE_GC, nullptr, 0), IsCode(D_SUCCESS));

  ASSERT_THAT(DManageAToken(session_, VQ_ATOKEN_REVOKE, &token, nullptr, nullptr, 0), IsCode(D_SUCCESS));
  HSESSIONCTX refused = nullptr;
  EXPECT_THAT(OpenWithToken(token.stAToken, &refused), IsCode(D_ERR_ACCESS_DENIED));
  // CollectTokens appends and counts up, so without this reset the revoked token's old entry and
  // the first final call would still be there and both checks below would fail.
  listed = {};
  ASSERT_THAT(DManageAToken(session_, VQ_ATOKEN_LIST, nullptr, CollectTokens, &listed, 0), IsCode(D_SUCCESS));
  EXPECT_TRUE(listed.items.empty());
  EXPECT_EQ(listed.finals, 1);
}

TEST_F(TokensE2E, IssueIsRefusedWithoutTls) {
  HSESSIONCTX clear = nullptr;
  ASSERT_THAT(OpenAs("sim_user", "Sim-Pass-0001", &clear, CLEAR_CONN | CACHE_BYPASS), IsCode(D_SUCCESS));
  VQ_A_TOKEN_FULL token{};
  // The counter is read after the clear session is open. If it is unchanged at the end, both
  // operations were refused in the library and no token request went out over the unencrypted
  // connection.
  const size_t before = Seen(VQ_REQ_A_TOKEN);
  EXPECT_THAT(DManageAToken(clear, VQ_ATOKEN_ISSUE, &token, nullptr, nullptr, 0), IsCode(D_INVALID_CLEAR_OP));
  EXPECT_THAT(DManageAToken(clear, 4, &token, nullptr, nullptr, 0), IsCode(D_INVALID_CLEAR_OP));
  EXPECT_EQ(Seen(VQ_REQ_A_TOKEN), before);
}

TEST_F(TokensE2E, ArgumentsCheckedBeforeSending) {
  VQ_A_TOKEN_FULL token{};
  struct Case {
    BYTE op;
    VQ_A_TOKEN_FULL* token;
    funcListAKeysCallback cb;
  };
  // Issue and revoke lack their token, and list has a token but lacks its callback. The last two
  // rows supply both pointers, so the operation numbers 0 and 6 are the only possible cause of
  // their refusal.
  const Case cases[] = {{VQ_ATOKEN_ISSUE, nullptr, nullptr}, {VQ_ATOKEN_REVOKE, nullptr, CollectTokens},
                        {5, nullptr, nullptr},                {VQ_ATOKEN_LIST, &token, nullptr},
                        {0, &token, CollectTokens},           {6, &token, CollectTokens}};
  const size_t before = Seen(VQ_REQ_A_TOKEN);
  for (const Case& c : cases)
    EXPECT_THAT(DManageAToken(session_, c.op, c.token, c.cb, nullptr, 0), IsCode(D_INVALID_PARAM)) << int(c.op);
  EXPECT_EQ(Seen(VQ_REQ_A_TOKEN), before);
  EXPECT_THAT(DManageATokenCache(session_, VQ_ATOKEN_CACHE_GET_COUNT, nullptr, 0), IsCode(D_INVALID_PARAM));
  DWORD count = 0;
  EXPECT_THAT(DManageATokenCache(session_, 2, &count, 0), IsCode(D_INVALID_PARAM));
}

TEST_F(TokensE2E, ShortTokenReplyIsInvalidAndLeavesTheRecord) {
  VQ_A_TOKEN_FULL token{};
  // A marker value: had the failed call overwritten or cleared the expiration, 77 would not
  // survive to the check below.
  token.qwExpiration = 77;
  // The scripted payload is 20 hex digits, that is 10 bytes, less than the 16-byte key alone, so
  // it cannot fill a token record.
  Script({{"for_code", VQ_REQ_A_TOKEN}, {"kind", "reply"}, {"id", 0}, {"payload_hex", "00112233445566778899"}});
  EXPECT_THAT(DManageAToken(session_, VQ_ATOKEN_ISSUE, &token, nullptr, nullptr, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(+token.qwExpiration, 77u);
  EXPECT_EQ(token.stAToken.pcUserName[0], '\0');
  // The session stays in step.
  BYTE random[4];
  EXPECT_THAT(DGetRandom(session_, random, sizeof(random)), IsCode(D_SUCCESS));
}

// Starts from a zeroed record, so that the whole struct can be compared byte for byte after a
// round trip. The texts are copied without a length check, so target and label must fit their
// fields with a terminator.
PKCS11_OBJ_MAP SampleMap(const char* target, const char* label) {
  PKCS11_OBJ_MAP map{};
  std::strcpy(reinterpret_cast<char*>(map.target), target);
  map.Class = 3;
  std::strcpy(reinterpret_cast<char*>(map.Label), label);
  map.Id[0] = 3;
  map.Id[1] = 0xA1;
  map.Id[2] = 0xB2;
  map.Id[3] = 0xC3;
  map.Trusted = 1;
  map.KeyGenMechanism = 0x1040;
  return map;
}

class MapsE2E : public vq_test::UserSimTest {};

TEST_F(MapsE2E, CreateReadUpdateList) {
  PKCS11_OBJ_MAP map = SampleMap("rsa_key", "first label");
  char id[] = "p11map1";
  ASSERT_THAT(DGeneratePkcs11Map(session_, id, 0, P11_BLOB, 0, reinterpret_cast<BYTE*>(&map), sizeof(map)),
              IsCode(D_SUCCESS));
  BYTE* data = nullptr;
  DWORD len = 0;
  ASSERT_THAT(DGetPkcs11Map(session_, id, P11_BLOB, 0, &data, &len), IsCode(D_SUCCESS));
  ASSERT_EQ(len, sizeof(map));
  EXPECT_EQ(std::memcmp(data, &map, sizeof(map)), 0);
  DFree(data);

  // Only the selected field changes.
  PKCS11_OBJ_MAP update = SampleMap("other_key", "second label");
  // Class and target differ from the stored map while the mask names the label alone. The read
  // below must therefore give the new label with the old target, and class 3 rather than 99.
  update.Class = 99;
  ASSERT_THAT(DUpdatePkcs11Map(session_, id, P11_BLOB, 0, P11_MAP_LABEL, reinterpret_cast<BYTE*>(&update),
                               sizeof(update)),
              IsCode(D_SUCCESS));
  ASSERT_THAT(DGetPkcs11Map(session_, id, P11_BLOB, 0, &data, &len), IsCode(D_SUCCESS));
  ASSERT_EQ(len, sizeof(map));
  PKCS11_OBJ_MAP read{};
  std::memcpy(&read, data, sizeof(read));
  DFree(data);
  EXPECT_STREQ(reinterpret_cast<char*>(read.Label), "second label");
  EXPECT_STREQ(reinterpret_cast<char*>(read.target), "rsa_key");
  EXPECT_EQ(read.Class, 3u);

  // A null id makes a temporary name of 32 hexadecimal characters.
  ASSERT_THAT(DGeneratePkcs11Map(session_, nullptr, 1, P11_BLOB, 0, reinterpret_cast<BYTE*>(&map), sizeof(map)),
              IsCode(D_SUCCESS));
  Listed listed;
  ASSERT_THAT(DListPkcs11Maps(session_, CollectText, &listed), IsCode(D_SUCCESS));
  ASSERT_EQ(listed.items.size(), 2u);
  EXPECT_EQ(listed.finals, 1);
  // The order of the list is not assumed: whichever of the two entries is not the named map is
  // taken as the temporary one.
  const std::string& temp = listed.items[0] == "p11map1" ? listed.items[1] : listed.items[0];
  EXPECT_EQ(temp.size(), 32u);
  // isxdigit needs a value in the unsigned char range, hence the cast. It accepts both cases, so
  // the second test leaves only digits and a to f.
  for (char c : temp) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)) << temp;
}

TEST_F(MapsE2E, BlobTypesAndIdsRefusedBeforeSending) {
  PKCS11_OBJ_MAP map = SampleMap("k", "l");
  BYTE* data = nullptr;
  DWORD len = 0;
  char id[] = "p11map2";
  const size_t created = Seen(VQ_REQ_CREATE_P11_MAP), updated = Seen(VQ_REQ_UPDATE_P11_MAP);
  EXPECT_THAT(DGeneratePkcs11Map(session_, id, 0, 2, 0, reinterpret_cast<BYTE*>(&map), sizeof(map)),
              IsCode(D_INVALID_ALG_ID));
  EXPECT_THAT(DUpdatePkcs11Map(session_, id, 2, 0, P11_MAP_LABEL, reinterpret_cast<BYTE*>(&map), sizeof(map)),
              IsCode(D_INVALID_ALG_ID));
  EXPECT_THAT(DGetPkcs11Map(session_, id, 2, 0, &data, &len), IsCode(D_INVALID_TYPE));
  EXPECT_THAT(DUpdatePkcs11Map(session_, nullptr, P11_BLOB, 0, 1, reinterpret_cast<BYTE*>(&map), sizeof(map)),
              IsCode(D_INVALID_KEY_ID));
  // One character more than the 33 that fill the name field, so the library refuses it and the
  // create counter stays as it was.
  std::string too_long(34, 'm');
  EXPECT_THAT(DGeneratePkcs11Map(session_, too_long.data(), 0, P11_BLOB, 0, reinterpret_cast<BYTE*>(&map),
                                 sizeof(map)),
              IsCode(D_INVALID_KEY_ID));
  EXPECT_EQ(Seen(VQ_REQ_CREATE_P11_MAP), created);
  EXPECT_EQ(Seen(VQ_REQ_UPDATE_P11_MAP), updated);
  EXPECT_THAT(DListPkcs11Maps(session_, nullptr, nullptr), IsCode(D_INVALID_CALLBACK));
  EXPECT_THAT(DListPkcs11Maps(nullptr, CollectText, nullptr), IsCode(D_INVALID_CONTEXT));

  // 33 characters fill the field without a terminator (the HSM then judges the name).
  std::string full(33, 'n');
  const int rv = DGeneratePkcs11Map(session_, full.data(), 0, P11_BLOB, 0, reinterpret_cast<BYTE*>(&map),
                                    sizeof(map));
  EXPECT_THAT(rv, IsCode(D_ERR_INVALID_OBJ_NAME));
  EXPECT_EQ(Seen(VQ_REQ_CREATE_P11_MAP), created + 1);
}

}  // namespace
