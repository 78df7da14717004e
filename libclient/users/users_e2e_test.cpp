// SPDX-License-Identifier: Apache-2.0
// User administration against the simulated HSM: create (TLS only), list,
// remove, access masks, passwords, block state, second factor, trust
// relations and object counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hsm_sim_fixture.h"
#include "user_sim_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::IsCode;

// Drives the exported user calls through sessions on a simulated HSM and compares their result
// codes. The fixture supplies the main session, logins under other names and a control channel
// that sets or reads the simulator's state directly. Tests of refused input also compare the
// number of requests seen before and after, which shows that the library itself turned the call
// down. Steps within a test build on each other, so users, failed logins and passwords left by one
// step matter to the next.
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Relies on the zeroed record for the terminators, since only the characters are copied. Text as
// long as its field or longer is cut to the field and leaves no terminator, which lets tests build
// such records without writing past the end.
USER_INFO Info(const std::string& user, const std::string& password, DWORD acl = 0) {
  USER_INFO info{};
  std::memcpy(info.szUserId, user.data(), std::min(user.size(), sizeof(info.szUserId)));
  std::memcpy(info.szPassword, password.data(), std::min(password.size(), sizeof(info.szPassword)));
  info.dwAuthMask = acl;
  return info;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class UsersE2E : public vq_test::UserSimTest {};

TEST_F(UsersE2E, CreateListLoginAndRemove) {
  ASSERT_THAT(CreateUser("alice", "Alice-Pass-01"), IsCode(D_SUCCESS));
  Listed listed;
  ASSERT_THAT(DListUsers(session_, CollectText, &listed), IsCode(D_SUCCESS));
  EXPECT_TRUE(Contains(listed.items, "alice"));
  EXPECT_TRUE(Contains(listed.items, "sim_user"));
  // The listing ends with exactly one final call, and no item may come after it.
  EXPECT_EQ(listed.finals, 1);
  EXPECT_FALSE(listed.item_after_final);

  HSESSIONCTX alice = nullptr;
  EXPECT_THAT(OpenAs("alice", "Alice-Pass-01", &alice), IsCode(D_SUCCESS));
  // The name alone decides: a different password does not make it a new user.
  EXPECT_THAT(CreateUser("alice", "Other-Pass-01"), IsCode(D_ERR_USR_ALREADY_EXISTS));

  ASSERT_THAT(DRemoveUser(session_, const_cast<char*>("alice")), IsCode(D_SUCCESS));
  // Clear the earlier result first, or the "alice" collected before the removal could still be
  // found.
  listed = {};
  ASSERT_THAT(DListUsers(session_, CollectText, &listed), IsCode(D_SUCCESS));
  EXPECT_FALSE(Contains(listed.items, "alice"));
  HSESSIONCTX gone = nullptr;
  EXPECT_THAT(OpenAs("alice", "Alice-Pass-01", &gone), IsCode(D_ERR_USR_NOT_FOUND));
  EXPECT_THAT(DRemoveUser(session_, const_cast<char*>("alice")), IsCode(D_ERR_USR_NOT_FOUND));
}

TEST_F(UsersE2E, CreateIsRefusedOnAClearSessionBeforeAnythingElse) {
  // The user has to be created over the main session, because the clear session opened next is not
  // allowed to create one.
  ASSERT_THAT(CreateUser("clear_op", "Clear-Pass-01"), IsCode(D_SUCCESS));
  HSESSIONCTX clear = nullptr;
  ASSERT_THAT(OpenAs("clear_op", "Clear-Pass-01", &clear, CLEAR_CONN | CACHE_BYPASS), IsCode(D_SUCCESS));
  // Taken after the setup, whose own create request would otherwise be counted.
  const size_t before = Seen(VQ_REQ_CREATE_USR);
  // Refused for the session whatever the record holds, even a deprecated mask.
  EXPECT_THAT(DCreateUser(clear, Info("bob", "Bob-Pass-0001")), IsCode(D_INVALID_CLEAR_OP));
  // On the main session a mask with this bit gives D_DEPRECATED, so getting the session's code
  // here shows which check comes first.
  EXPECT_THAT(DCreateUser(clear, Info("bob", "Bob-Pass-0001", ACL_LOCAL_CRYPTO)), IsCode(D_INVALID_CLEAR_OP));
  EXPECT_EQ(Seen(VQ_REQ_CREATE_USR), before);
}

// Each bad row differs from a valid record in one respect, so its code can be traced to that one
// cause. The last call then shows the limit from the other side: 17 characters are refused, 16 are
// accepted.
TEST_F(UsersE2E, CreateRefusesBadRecordsWithoutSending) {
  const std::string id17(17, 'u'), pwd17(17, 'p');
  struct Case {
    const char* what;
    USER_INFO info;
    int expected;
  };
  USER_INFO unterminated = Info("x", "Some-Pass-0001");
  // Overwrites the whole id field, terminator included, so the library must find the end of the
  // field by its size and not by a zero byte.
  std::memset(unterminated.szUserId, 'x', sizeof(unterminated.szUserId));
  const Case cases[] = {
      {"17-character id", Info(id17, "Some-Pass-0001"), D_INVALID_PARAM},
      {"id filling the field", unterminated, D_INVALID_PARAM},
      {"17-character password", Info("carol", pwd17), D_INVALID_PARAM},
      {"empty id", Info("", "Some-Pass-0001"), D_INVALID_PARAM},
      {"empty password", Info("carol", ""), D_INVALID_PARAM},
      {"deprecated mask bit", Info("carol", "Some-Pass-0001", ACL_LOCAL_CRYPTO | 0x10), D_DEPRECATED},
  };
  const size_t before = Seen(VQ_REQ_CREATE_USR);
  for (const Case& c : cases) EXPECT_THAT(DCreateUser(session_, c.info), IsCode(c.expected)) << c.what;
  EXPECT_EQ(Seen(VQ_REQ_CREATE_USR), before);
  // 16 characters each fit.
  EXPECT_THAT(DCreateUser(session_, Info(std::string(16, 'd'), std::string(16, 'P'))), IsCode(D_SUCCESS));
}

TEST_F(UsersE2E, AccessMaskSetAndRead) {
  ASSERT_THAT(CreateUser("acl_user", "Acl-Pass-0001", 0x40), IsCode(D_SUCCESS));
  // A marker value, so the mask read back cannot be mistaken for one left in the variable.
  DWORD acl = 0xDEAD;
  ASSERT_THAT(DGetUserAcl(session_, const_cast<char*>("acl_user"), &acl), IsCode(D_SUCCESS));
  EXPECT_EQ(acl, 0x40u);

  // The password is empty on purpose: changing the mask needs only the user id and the new mask.
  USER_INFO info = Info("acl_user", "", 0x40000150);
  ASSERT_THAT(DSetUserParam(session_, UP_AUTH_MASK, reinterpret_cast<BYTE*>(&info), sizeof(info), 0),
              IsCode(D_SUCCESS));
  USER_INFO read = Info("acl_user", "");
  DWORD len = sizeof(read);
  ASSERT_THAT(DGetUserParam(session_, UP_AUTH_MASK, reinterpret_cast<BYTE*>(&read), &len, 0), IsCode(D_SUCCESS));
  // The unary plus gives the macro a plain value instead of a reference to the record's field.
  EXPECT_EQ(+read.dwAuthMask, 0x40000150u);
  // Asks the simulator directly, so a setter and getter that agree on a wrong value would not
  // pass.
  EXPECT_EQ(UserState("acl_user")["acl"], 0x40000150u);

  // Unknown user: the HSM's code, and the mask is left cleared.
  acl = 0xDEAD;
  EXPECT_THAT(DGetUserAcl(session_, const_cast<char*>("nobody"), &acl), IsCode(D_ERR_USR_NOT_FOUND));
  EXPECT_EQ(acl, 0u);
  // An id longer than its field is refused, never cut to one that exists.
  ASSERT_THAT(CreateUser(std::string(16, 'a'), "Long-Pass-0001"), IsCode(D_SUCCESS));
  // The temporary string lives until the end of the full expression, so its pointer stays valid
  // during the call.
  EXPECT_THAT(DGetUserAcl(session_, const_cast<char*>(std::string(17, 'a').c_str()), &acl), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DRemoveUser(session_, const_cast<char*>(std::string(17, 'a').c_str())), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DRemoveUser(session_, const_cast<char*>("")), IsCode(D_INVALID_PARAM));
  // The record sizes of the selectors.
  len = sizeof(USER_INFO) - 1;
  EXPECT_THAT(DGetUserParam(session_, UP_AUTH_MASK, reinterpret_cast<BYTE*>(&read), &len, 0),
              IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DSetUserParam(session_, UP_AUTH_MASK, reinterpret_cast<BYTE*>(&info), sizeof(info) - 1, 0),
              IsCode(D_INVALID_DATA_LENGTH));
  // A selector that is not known is refused even though the record and its size are fine for
  // another one.
  EXPECT_THAT(DSetUserParam(session_, 0x1000, reinterpret_cast<BYTE*>(&info), sizeof(info), 0),
              IsCode(D_INVALID_PARAM));
}

TEST_F(UsersE2E, PasswordsChangeOverTlsOnly) {
  ASSERT_THAT(CreateUser("pwd_user", "Old-Pass-00001"), IsCode(D_SUCCESS));
  // UP_USR_PASSWORD changes the password of the user named in the record, here from the main
  // session. UP_PASSWORD below carries no name and acts on the session's own user.
  USER_INFO info = Info("pwd_user", "New-Pass-00001");
  ASSERT_THAT(DSetUserParam(session_, UP_USR_PASSWORD, reinterpret_cast<BYTE*>(&info), sizeof(info), 0),
              IsCode(D_SUCCESS));
  HSESSIONCTX h = nullptr;
  // Both logins are needed: the old password must stop working as well as the new one start.
  EXPECT_THAT(OpenAs("pwd_user", "Old-Pass-00001", &h), IsCode(D_ERR_ACCESS_DENIED));
  ASSERT_THAT(OpenAs("pwd_user", "New-Pass-00001", &h), IsCode(D_SUCCESS));

  // The user changes its own password (16 characters fill the field).
  const std::string own(16, 'Q');
  // The data is a terminated string and the length is passed as 0; the call succeeds, so the
  // text's own end decides its size.
  ASSERT_THAT(DSetUserParam(h, UP_PASSWORD, reinterpret_cast<BYTE*>(const_cast<char*>(own.c_str())), 0, 0),
              IsCode(D_SUCCESS));
  HSESSIONCTX again = nullptr;
  EXPECT_THAT(OpenAs("pwd_user", own, &again), IsCode(D_SUCCESS));

  const std::string too_long(17, 'Q');
  // One character past the limit has its own code, D_PWD_SIZE_ERROR, while empty and null
  // passwords give D_INVALID_PARAM.
  EXPECT_THAT(DSetUserParam(h, UP_PASSWORD, reinterpret_cast<BYTE*>(const_cast<char*>(too_long.c_str())), 0, 0),
              IsCode(D_PWD_SIZE_ERROR));
  EXPECT_THAT(DSetUserParam(h, UP_PASSWORD, reinterpret_cast<BYTE*>(const_cast<char*>("")), 0, 0),
              IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DSetUserParam(h, UP_PASSWORD, nullptr, 0, 0), IsCode(D_INVALID_PARAM));
  // Null record before its size; the size before the contents.
  EXPECT_THAT(DSetUserParam(session_, UP_USR_PASSWORD, nullptr, 3, 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DSetUserParam(session_, UP_USR_PASSWORD, reinterpret_cast<BYTE*>(&info), 3, 0),
              IsCode(D_INVALID_DATA_LENGTH));
  USER_INFO empty_pwd = Info("pwd_user", "");
  EXPECT_THAT(DSetUserParam(session_, UP_USR_PASSWORD, reinterpret_cast<BYTE*>(&empty_pwd), sizeof(empty_pwd), 0),
              IsCode(D_INVALID_PARAM));

  HSESSIONCTX clear = nullptr;
  // Logs in with the password set by the user above, so this step depends on that change having
  // worked.
  ASSERT_THAT(OpenAs("pwd_user", own, &clear, CLEAR_CONN | CACHE_BYPASS), IsCode(D_SUCCESS));
  const size_t sent18 = Seen(VQ_REQ_CHANGE_PWD), sent37 = Seen(VQ_REQ_CHANGE_USR_PWD);
  // The data is null, which gives D_INVALID_PARAM on the other sessions. The clear-session code
  // shows that the connection is judged before the data.
  EXPECT_THAT(DSetUserParam(clear, UP_PASSWORD, nullptr, 0, 0), IsCode(D_INVALID_CLEAR_OP));
  EXPECT_THAT(DSetUserParam(clear, UP_USR_PASSWORD, nullptr, 0, 0), IsCode(D_INVALID_CLEAR_OP));
  EXPECT_EQ(Seen(VQ_REQ_CHANGE_PWD), sent18);
  EXPECT_EQ(Seen(VQ_REQ_CHANGE_USR_PWD), sent37);
}

TEST_F(UsersE2E, BlockUnblockAndFailedLogins) {
  ASSERT_THAT(CreateUser("blk_user", "Blk-Pass-00001"), IsCode(D_SUCCESS));
  HSESSIONCTX h = nullptr;
  // Two failures are enough to see the counter move without reaching a block.
  for (int i = 0; i < 2; ++i) EXPECT_THAT(OpenAs("blk_user", "wrong", &h), IsCode(D_ERR_ACCESS_DENIED));
  USER_BLOCK rec{};
  std::strcpy(rec.szUserId, "blk_user");
  DWORD len = sizeof(rec);
  ASSERT_THAT(DGetUserParam(session_, UP_INVALID_LOGIN_ATTEMPTS, reinterpret_cast<BYTE*>(&rec), &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(+rec.dwAttempts, 2u);

  char user[] = "blk_user";
  // The odd length shows that this selector reads the user id as a terminated string and ignores
  // dwDataLen.
  ASSERT_THAT(DSetUserParam(session_, UP_BLOCK_USR, reinterpret_cast<BYTE*>(user), 12345, 0), IsCode(D_SUCCESS));
  EXPECT_TRUE(UserState("blk_user")["blocked"].get<bool>());
  // The right password is used, so only the block can be the reason for the refusal.
  EXPECT_THAT(OpenAs("blk_user", "Blk-Pass-00001", &h), IsCode(D_ERR_ACCESS_DENIED_USR_BLOCKED));
  ASSERT_THAT(DSetUserParam(session_, UP_UNBLOCK_USR, reinterpret_cast<BYTE*>(user), 0, 0), IsCode(D_SUCCESS));
  // This login also matters for the count below. The two failures from the start must be gone by
  // then: 2 + 6 would be 8, past the maximum of 7, yet the user is expected not to be blocked.
  EXPECT_THAT(OpenAs("blk_user", "Blk-Pass-00001", &h), IsCode(D_SUCCESS));

  // UP_BLOCK_USR read: blocked once the failed logins reach the maximum
  // (firmware without a password policy: 7).
  Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", "1.3.0.18"}});
  for (int i = 0; i < 6; ++i) EXPECT_THAT(OpenAs("blk_user", "wrong", &h), IsCode(D_ERR_ACCESS_DENIED));
  // Set to -1 so that the expected 0 has to be written by the call.
  rec.nBlocked = -1;
  ASSERT_THAT(DGetUserParam(session_, UP_BLOCK_USR, reinterpret_cast<BYTE*>(&rec), &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(+rec.nBlocked, 0);
  // The seventh failure reaches the maximum, and the same read now reports 1.
  EXPECT_THAT(OpenAs("blk_user", "wrong", &h), IsCode(D_ERR_ACCESS_DENIED));
  ASSERT_THAT(DGetUserParam(session_, UP_BLOCK_USR, reinterpret_cast<BYTE*>(&rec), &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(+rec.nBlocked, 1);
  // Leave the old firmware again, so that the reads below are judged by the password policy.
  Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", "6.10.0.0"}});

  // Firmware with a password policy: its count decides, 0 turns blocking off.
  ASSERT_THAT(DSetUserParam(session_, UP_UNBLOCK_USR, reinterpret_cast<BYTE*>(user), 0, 0), IsCode(D_SUCCESS));
  // The unblock before this cleared the seven failures; otherwise the policy of 3 below would
  // report a block.
  for (int i = 0; i < 2; ++i) EXPECT_THAT(OpenAs("blk_user", "wrong", &h), IsCode(D_ERR_ACCESS_DENIED));
  // The same two failures are judged under three policies: 2 is reached and blocks, 3 is not
  // reached, and 0 never blocks. No login happens inside the loop, so the count stays at 2.
  for (const auto& [max_invalid, blocked] : {std::pair<BYTE, int>{2, 1}, {3, 0}, {0, 0}}) {
    PWD_SEC_POLICY policy{};
    policy.bMaxInvalidLogins = max_invalid;
    ASSERT_THAT(DAdmOperation(session_, AO_SET_PWD_SEC_POLICY, reinterpret_cast<BYTE*>(&policy), sizeof(policy), 0),
                IsCode(D_SUCCESS));
    rec.nBlocked = -1;
    ASSERT_THAT(DGetUserParam(session_, UP_BLOCK_USR, reinterpret_cast<BYTE*>(&rec), &len, 0), IsCode(D_SUCCESS));
    EXPECT_EQ(+rec.nBlocked, blocked) << int(max_invalid);
  }

  // One byte too many is refused as well, so the size must match exactly and not merely be large
  // enough.
  len = sizeof(rec) + 1;
  EXPECT_THAT(DGetUserParam(session_, UP_BLOCK_USR, reinterpret_cast<BYTE*>(&rec), &len, 0),
              IsCode(D_INVALID_DATA_LENGTH));
}

TEST_F(UsersE2E, CertificateSecondFactorAddedAndRemoved) {
  ASSERT_THAT(CreateUser("cert_user", "Cert-Pass-0001"), IsCode(D_SUCCESS));
  // The record stores only a pointer into this string, so the string must stay alive and unchanged
  // until the call that adds it has returned.
  std::string pem = vq_test::ReadFileBytes(vq_test::TestPki().client_cert);
  USER_INFO_CERT rec{};
  std::strcpy(rec.szUserId, "cert_user");
  rec.bOP = USER_CERT_ADD;
  rec.dbCert.pvData = pem.data();
  rec.dbCert.dwDataLen = static_cast<DWORD>(pem.size());
  ASSERT_THAT(DSetUserParam(session_, UP_CERTIFICATE, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0),
              IsCode(D_SUCCESS));
  EXPECT_TRUE(UserState("cert_user")["cert"].get<bool>());

  rec.bOP = USER_CERT_REMOVE;
  ASSERT_THAT(DSetUserParam(session_, UP_CERTIFICATE, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0),
              IsCode(D_SUCCESS));
  EXPECT_FALSE(UserState("cert_user")["cert"].get<bool>());

  // The record still holds the valid certificate, so the operation is the only thing that can be
  // refused.
  rec.bOP = 3;
  EXPECT_THAT(DSetUserParam(session_, UP_CERTIFICATE, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0),
              IsCode(D_INVALID_PARAM));
  rec.bOP = USER_CERT_ADD;
  std::string junk = "not a certificate";
  rec.dbCert.pvData = junk.data();
  rec.dbCert.dwDataLen = static_cast<DWORD>(junk.size());
  // The count must not move: text that is no certificate is turned down before a request is sent.
  // Which error code it gives is left open.
  const size_t before = Seen(VQ_REQ_NEW_AUTH_SA);
  EXPECT_THAT(DSetUserParam(session_, UP_CERTIFICATE, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0),
              ::testing::Not(IsCode(D_SUCCESS)));
  EXPECT_EQ(Seen(VQ_REQ_NEW_AUTH_SA), before);
}

TEST_F(UsersE2E, TrustRelationsBothWays) {
  for (const char* u : {"tr_a", "tr_b", "tr_c"}) ASSERT_THAT(CreateUser(u, "Trust-Pass-001"), IsCode(D_SUCCESS));
  // The relations are put straight into the simulator. tr_b is trusted by two users with different
  // permissions, which shows that each entry carries its own mask.
  Control({{"cmd", "user_admin"}, {"op", "trust"}, {"truster", "tr_a"}, {"trustee", "tr_b"}, {"perm", 0x3}});
  Control({{"cmd", "user_admin"}, {"op", "trust"}, {"truster", "tr_c"}, {"trustee", "tr_b"}, {"perm", 0x8}});
  struct Got {
    std::vector<std::pair<std::string, DWORD>> items;
    int finals = 0;
  };
  // Captures nothing, so it converts to the plain function pointer the API takes; the results
  // travel through the user pointer instead. The final call is counted and its other arguments are
  // ignored.
  auto cb = [](char* user, DWORD perm, void* p, BOOL final_flag) -> int {
    auto* g = static_cast<Got*>(p);
    if (final_flag)
      ++g->finals;
    else
      g->items.emplace_back(user, perm);
    return 0;
  };
  Got trusters;
  ASSERT_THAT(DListUserTrusts(session_, const_cast<char*>("tr_b"), USER_TRUST_TRUSTERS, cb, &trusters),
              IsCode(D_SUCCESS));
  EXPECT_EQ(trusters.items, (std::vector<std::pair<std::string, DWORD>>{{"tr_a", 0x3}, {"tr_c", 0x8}}));
  EXPECT_EQ(trusters.finals, 1);
  Got trustees;
  // Seen from tr_a only its own trustee appears; the relation made by tr_c must not leak in.
  ASSERT_THAT(DListUserTrusts(session_, const_cast<char*>("tr_a"), USER_TRUST_TRUSTEES, cb, &trustees),
              IsCode(D_SUCCESS));
  EXPECT_EQ(trustees.items, (std::vector<std::pair<std::string, DWORD>>{{"tr_b", 0x3}}));
  EXPECT_THAT(DListUserTrusts(session_, const_cast<char*>("tr_a"), USER_TRUST_TRUSTEES, nullptr, nullptr),
              IsCode(D_INVALID_CALLBACK));
  // The callback is valid here, so the null session alone causes the code.
  EXPECT_THAT(DListUserTrusts(nullptr, const_cast<char*>("tr_a"), USER_TRUST_TRUSTEES, cb, &trustees),
              IsCode(D_INVALID_CONTEXT));
}

TEST_F(UsersE2E, ObjectCountsPerAlgorithm) {
  // Two keys of algorithm 7 and one of 30 give two entries, with counts 2 and 1.
  Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", "sim_user"}, {"name", "k1"}, {"alg", 7}});
  Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", "sim_user"}, {"name", "k2"}, {"alg", 7}});
  Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", "sim_user"}, {"name", "k3"}, {"alg", 30}});
  VQ_USER_OBJ_COUNT rec{};
  std::strcpy(rec.szUserId, "sim_user");
  DWORD len = sizeof(rec);
  ASSERT_THAT(DGetUserParam(session_, UP_USR_OBJ_COUNT, reinterpret_cast<BYTE*>(&rec), &len, 0), IsCode(D_SUCCESS));
  ASSERT_EQ(+rec.dwObjCountCount, 2u);
  ASSERT_NE(rec.pstObjCount, nullptr);
  // Member names in text order: "30" before "7".
  EXPECT_EQ(rec.pstObjCount[0].nAlgId, 30);
  EXPECT_EQ(rec.pstObjCount[0].qwCount, 1u);
  EXPECT_EQ(rec.pstObjCount[1].nAlgId, 7);
  EXPECT_EQ(rec.pstObjCount[1].qwCount, 2u);
  // The array was allocated by the library and belongs to the caller, who releases it with DFree.
  DFree(rec.pstObjCount);

  ASSERT_THAT(CreateUser("cnt_empty", "Count-Pass-001"), IsCode(D_SUCCESS));
  // A user without objects is a success with a null array and a count of 0, so there is nothing to
  // free.
  VQ_USER_OBJ_COUNT none{};
  std::strcpy(none.szUserId, "cnt_empty");
  ASSERT_THAT(DGetUserParam(session_, UP_USR_OBJ_COUNT, reinterpret_cast<BYTE*>(&none), &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(none.pstObjCount, nullptr);
  EXPECT_EQ(+none.dwObjCountCount, 0u);
  // Zeroed throughout, so the user id is empty, which is refused.
  VQ_USER_OBJ_COUNT unnamed{};
  EXPECT_THAT(DGetUserParam(session_, UP_USR_OBJ_COUNT, reinterpret_cast<BYTE*>(&unnamed), &len, 0),
              IsCode(D_INVALID_PARAM));
}

TEST_F(UsersE2E, PartitionStateReadsWhatTheHsmHolds) {
  USER_PA_INFO rec{};
  std::strcpy(rec.szUserId, "sim_user");
  // Both fields start nonzero, so the zeros expected below must come from the call.
  rec.dwState = rec.dwACL = 0xEEEE;
  DWORD len = sizeof(rec);
  ASSERT_THAT(DGetUserParam(session_, UP_USR_PA_STATE, reinterpret_cast<BYTE*>(&rec), &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(+rec.dwState, 0u);
  EXPECT_EQ(+rec.dwACL, 0u);
  // Fills the id to its last byte with no terminator. The request count shows that such an id is
  // refused before anything is sent.
  std::memset(rec.szUserId, 'z', sizeof(rec.szUserId));
  const size_t before = Seen(VQ_REQ_GET_NSAUTH_STATE);
  EXPECT_THAT(DGetUserParam(session_, UP_USR_PA_STATE, reinterpret_cast<BYTE*>(&rec), &len, 0),
              IsCode(D_INVALID_PARAM));
  EXPECT_EQ(Seen(VQ_REQ_GET_NSAUTH_STATE), before);
}

}  // namespace
