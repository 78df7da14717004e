// SPDX-License-Identifier: Apache-2.0
// The connection records and flags VelkorClient builds, and its refusals
// made before any connection is tried.
#include "wrapper/velkor_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Reads the private state the tests check.
class VelkorClientPeer {
 public:
  // The three switches go in the order lb, cache, enc. The tests below pass bare booleans, so
  // swapping two here would change which flag each case checks.
  static DWORD Flags(bool lb, bool cache, bool enc) { return VelkorClient::CalculateSessionFlags(lb, cache, enc); }
  static DWORD ConnType(const VelkorClient& c) { return c.conn_type_; }
  static DWORD SessionFlags(const VelkorClient& c) { return c.session_flags_; }
  static const AUTH_PWD_EX& Pwd(const VelkorClient& c) { return c.auth_pwd_; }
  static const AUTH_ATOKEN& Atoken(const VelkorClient& c) { return c.auth_atoken_; }
  static std::vector<BYTE> AuthData(const VelkorClient& c) {
    // GetAuthData hands back a pointer to the record and writes its byte count into len. The bytes
    // are copied out, so tests can compare whole records by value.
    DWORD len = 0;
    const BYTE* p = c.GetAuthData(len);
    // BYTE cannot be built from a pointer, so these braces pick the vector's iterator-range
    // constructor and not its initializer list.
    return {p, p + len};
  }
};

namespace {

using Peer = VelkorClientPeer;

TEST(VelkorClient, SessionFlags) {
  // The sums show one bit per choice: enc gives 1 and its absence 4, lb adds 8 and cache adds 16.
  EXPECT_EQ(Peer::Flags(false, false, true), 1u);
  EXPECT_EQ(Peer::Flags(false, false, false), 4u);
  // 4 for no encryption, plus 8 and 16 for the two bypasses, makes 28.
  EXPECT_EQ(Peer::Flags(true, true, false), 28u);
  EXPECT_EQ(Peer::Flags(true, false, true), 9u);
}

TEST(VelkorClient, DefaultObjectHasZeroedRecordsAndRefusesToConnect) {
  VelkorClient c;
  EXPECT_EQ(Peer::ConnType(c), 0u);
  const std::vector<BYTE> rec = Peer::AuthData(c);
  // With no connection type set, the 180-byte password record is still what GetAuthData reports,
  // here all zeros.
  EXPECT_EQ(rec.size(), 180u);
  EXPECT_EQ(rec, std::vector<BYTE>(180, 0));
  EXPECT_EQ(c.Connect(), D_INVALID_PARAM);
  EXPECT_EQ(c.GetSessionHandle(), nullptr);
}

TEST(VelkorClient, UserRecordHoldsAddressPortAndFullLengthFieldsUnterminated) {
  // Sixteen characters fill the user id and password fields to the last byte, which leaves no room
  // for a terminator.
  const std::string user(16, 'u');
  const std::string pwd(16, 'p');
  VelkorClient c("10.0.0.7", user.c_str(), pwd.c_str(), false, true, true);
  EXPECT_EQ(Peer::ConnType(c), static_cast<DWORD>(AUTH_TYPE_USER_PWD_EX));
  // The arguments are lb false, cache true and enc true, so the LB_BYPASS bit must be absent.
  EXPECT_EQ(Peer::SessionFlags(c), static_cast<DWORD>(ENCRYPTED_CONN | CACHE_BYPASS));
  const AUTH_PWD_EX& r = Peer::Pwd(c);
  EXPECT_STREQ(r.szAddr, "10.0.0.7");
  // No port was passed in; the text form of setup fills in 4433 itself.
  EXPECT_EQ(r.nPort, 4433);
  // The length is given explicitly because the field has no terminator; a plain string comparison
  // would read on into the next field.
  EXPECT_EQ(std::string(r.szUserId, 16), user);
  EXPECT_EQ(std::string(r.szPassword, 16), pwd);
  EXPECT_EQ(r.dwAuthType, 0u);
  const BYTE* strong = r.pbStrongAuth;  // a copy: the member is packed
  EXPECT_EQ(strong, nullptr);
  EXPECT_EQ(r.nStrongAuthLen, 0);
  EXPECT_EQ(Peer::AuthData(c).size(), 180u);
}

TEST(VelkorClient, AnonymousRecordHoldsOnlyAddressAndPort) {
  VelkorClient c("10.0.0.8", false, false, false);
  EXPECT_EQ(Peer::ConnType(c), static_cast<DWORD>(AUTH_TYPE_ANONYMOUS));
  EXPECT_EQ(Peer::SessionFlags(c), static_cast<DWORD>(CLEAR_CONN));
  const AUTH_PWD_EX& r = Peer::Pwd(c);
  EXPECT_EQ(r.nPort, 4433);
  // A zero first byte means an empty text, so neither credential field carries anything over into
  // an anonymous record.
  EXPECT_EQ(r.szUserId[0], 0);
  EXPECT_EQ(r.szPassword[0], 0);
}

TEST(VelkorClient, OverLongTextsAreRefusedNotCut) {
  // One character more than each field holds: 129 against 128 for the address, 17 against 16 for
  // the user id and password.
  const std::string long_addr(129, 'a');
  const std::string long_id(17, 'u');
  struct Case {
    const char* what;
    std::string addr, user, pwd;
  };
  // Each case has exactly one text that is too long, so a refusal can only come from the field
  // named in it.
  const Case cases[] = {{"address", long_addr, "u", "p"},
                        {"user id", "127.0.0.1", long_id, "p"},
                        {"password", "127.0.0.1", "u", long_id}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VelkorClient c;
    EXPECT_EQ(c.Connect(k.addr.c_str(), k.user.c_str(), k.pwd.c_str(), false, false, true), D_INVALID_PARAM);
    EXPECT_EQ(c.GetSessionHandle(), nullptr);
    // In the address and password cases the user id "u" is itself valid, so finding it here would
    // mean fields were written before all the lengths had been checked.
    EXPECT_EQ(Peer::Pwd(c).szUserId[0], 0) << "nothing of a refused setup is kept";
  }
  // 128 characters of address fill the field exactly.
  VelkorClient fits(std::string(128, 'a').c_str(), "u", "p", false, false, true);
  // The full field has no terminator, so exactly 128 characters are read.
  EXPECT_EQ(std::string(Peer::Pwd(fits).szAddr, 128), std::string(128, 'a'));
}

TEST(VelkorClient, RawRecordsByTypeAndLength) {
  AUTH_PWD_EX pwd{};
  std::strcpy(pwd.szAddr, "10.1.1.1");
  pwd.nPort = 5000;
  AUTH_ATOKEN tok{};
  std::strcpy(tok.szAddr, "10.2.2.2");
  std::memset(tok.stAToken.pbKey, 0x5A, sizeof(tok.stAToken.pbKey));
  AUTH_WIN_CREDENTIAL win{};
  std::strcpy(win.szAddr, "10.3.3.3");

  {  // type 16 with the whole record, and a larger length copies only the record
    // The 0xEE filler behind the record makes any byte copied from beyond it visible in the
    // comparison below.
    std::vector<BYTE> big(300, 0xEE);
    std::memcpy(big.data(), &pwd, sizeof(pwd));
    VelkorClient c(AUTH_TYPE_USER_PWD_EX, big.data(), static_cast<DWORD>(big.size()), ENCRYPTED_CONN | LB_BYPASS);
    EXPECT_EQ(Peer::ConnType(c), static_cast<DWORD>(AUTH_TYPE_USER_PWD_EX));
    EXPECT_EQ(Peer::SessionFlags(c), static_cast<DWORD>(ENCRYPTED_CONN | LB_BYPASS));
    // 300 bytes were offered and 180 are kept: the record's size sets the length, not the caller's
    // count.
    EXPECT_EQ(Peer::AuthData(c), std::vector<BYTE>(big.begin(), big.begin() + 180));
  }
  {  // type 32 sends the 164-byte token record
    VelkorClient c(AUTH_TYPE_ATOKEN, reinterpret_cast<BYTE*>(&tok), sizeof(tok), 0);
    EXPECT_EQ(Peer::AuthData(c).size(), 164u);
    // Each AuthData call returns its own temporary vector, which lives until the end of the full
    // expression, so the pointer passed to memcmp stays valid.
    EXPECT_EQ(std::memcmp(Peer::AuthData(c).data(), &tok, sizeof(tok)), 0);
  }
  {  // type 128 sends only its 132-byte address record
    VelkorClient c(AUTH_TYPE_WIN_CREDENTIAL, reinterpret_cast<BYTE*>(&win), sizeof(win), 0);
    EXPECT_EQ(Peer::AuthData(c).size(), 132u);
  }
  // Too short, null, or an unknown type: nothing set, Connect refuses.
  struct Bad {
    DWORD type;
    const BYTE* data;
    DWORD len;
  };
  // One reason for refusal per row: 100 bytes where 180 are needed, 163 where 164 are needed, a
  // null pointer with a sufficient length, and a type the raw setup does not take even with a
  // full-size record.
  const Bad bad[] = {{AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&pwd), 100},
                     {AUTH_TYPE_ATOKEN, reinterpret_cast<BYTE*>(&tok), 163},
                     {AUTH_TYPE_WIN_CREDENTIAL, nullptr, 132},
                     {AUTH_TYPE_HTTP, reinterpret_cast<BYTE*>(&pwd), sizeof(pwd)}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.type);
    VelkorClient c(b.type, b.data, b.len, 0);
    EXPECT_EQ(Peer::ConnType(c), 0u);
    // The type stays 0, so the zeroed 180-byte record comes back just as for a default object.
    EXPECT_EQ(Peer::AuthData(c), std::vector<BYTE>(180, 0));
    EXPECT_EQ(c.Connect(), D_INVALID_PARAM);
  }
  {  // a bad raw setup after a good one leaves the good one in place
    VelkorClient c(AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&pwd), sizeof(pwd), 0);
    c.SetupConnectionParams(AUTH_TYPE_HTTP, reinterpret_cast<BYTE*>(&pwd), sizeof(pwd), 0);
    EXPECT_EQ(Peer::ConnType(c), static_cast<DWORD>(AUTH_TYPE_USER_PWD_EX));
    // 5000 came from the first setup, so the refused second one touched neither the type nor the
    // record.
    EXPECT_EQ(Peer::Pwd(c).nPort, 5000);
  }
}

TEST(VelkorClient, AtokenSetupCopiesTheRecord) {
  AUTH_ATOKEN tok{};
  std::strcpy(tok.szAddr, "10.2.2.2");
  tok.nPort = 4433;
  // Eight characters are copied without a terminator; the rest of the field is zero because tok
  // was value-initialized.
  std::memcpy(tok.stAToken.pcUserName, "tok_user", 8);
  VelkorClient c(&tok, true, false, false);
  EXPECT_EQ(Peer::ConnType(c), static_cast<DWORD>(AUTH_TYPE_ATOKEN));
  // lb is true while cache and enc are false, so the bits are 4 and 8.
  EXPECT_EQ(Peer::SessionFlags(c), static_cast<DWORD>(CLEAR_CONN | LB_BYPASS));
  // Comparing every byte also covers the fields this test never set.
  EXPECT_EQ(std::memcmp(&Peer::Atoken(c), &tok, sizeof(tok)), 0);
  VelkorClient none;
  // A null token record is refused as an invalid parameter, on an object that had no earlier setup
  // to fall back on.
  EXPECT_EQ(none.Connect(nullptr, false, false, true), D_INVALID_PARAM);
}

TEST(VelkorClient, AttachedSessionIsNeverClosed) {
  VelkorClient c;
  // A made-up handle: were it closed, the library would touch it.
  HSESSIONCTX fake = reinterpret_cast<HSESSIONCTX>(0x1);
  c.Attach(fake, true);
  EXPECT_EQ(c.GetSessionHandle(), fake);
  // Disconnect reports success and forgets the handle even though there is nothing of its own to
  // close.
  EXPECT_EQ(c.Disconnect(true), D_SUCCESS);
  EXPECT_EQ(c.GetSessionHandle(), nullptr);
  c.Attach(fake, true);  // the destructor must not close it either
}

TEST(VelkorClient, ErrorTextsAndListCallbacks) {
  EXPECT_FALSE(VelkorClient::GetErrorDesc(D_INVALID_PARAM).empty());
  std::vector<std::string> ids;
  char a[] = "a";
  char b[] = "b";
  EXPECT_EQ(VelkorClient::ListObjectsCallback(a, &ids, FALSE), 0);
  EXPECT_EQ(VelkorClient::ListUsersCallback(b, &ids, FALSE), 0);
  // A call with TRUE as the last argument appends nothing, which is why "a" appears only once in
  // the list below.
  EXPECT_EQ(VelkorClient::ListObjectsCallback(a, &ids, TRUE), 0);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST(VelkorClient, CreateUserRefusesOverLongTextsWithoutACall) {
  VelkorClient c;  // no session: a call would fail with the library's own code
  // Seventeen characters is one over the limit, once for the user id and once for the password.
  EXPECT_EQ(c.CreateUser(std::string(17, 'u').c_str(), "p", 0), D_INVALID_PARAM);
  EXPECT_EQ(c.CreateUser("u", std::string(17, 'p').c_str(), 0), D_INVALID_PARAM);
}

TEST(VelkorClient, DestroyHashAlwaysNullsTheHandle) {
  VelkorClient c;
  HHASHCTX none = nullptr;
  // A null handle is accepted as input and is still null afterwards.
  c.DestroyHash(&none);
  EXPECT_EQ(none, nullptr);
}

}  // namespace

namespace {

// Methods on an object with no session: the checks made before any call and
// the value results of a refused call.
TEST(VelkorClientNoSession, RefusalsAndValueResults) {
  VelkorClient c;
  EXPECT_EQ(c.SetReplDomain(nullptr), D_INVALID_PARAM);
  std::vector<BYTE> key;
  EXPECT_EQ(c.RecoverSvmk(std::vector<VQ_SC_M_OF_N_SHADOW>{}, key), D_INVALID_PARAM);
  VQ_BCHAIN_KEY_INFO info{};
  // An id of 50 characters is already refused. It is tried as the first id in one call and as the
  // second in the other, so both positions are checked.
  const std::string id50(50, 'k');
  EXPECT_EQ(c.BchainCreateCkdBip32(id50.c_str(), "child", 0x80, 0, 0, &info), D_INVALID_PARAM);
  EXPECT_EQ(c.BchainCreateCkdBip32Ed25519("parent", id50.c_str(), 0, 0x80, 0, 0, &info), D_INVALID_PARAM);
  EXPECT_EQ(c.SetUserAcl(std::string(17, 'u').c_str(), 0), D_INVALID_PARAM);

  int ret = 0;
  const std::vector<SKeepShare> shares = c.SKeepSplitSecret("s", 1, 1, 2, 3, ret);
  EXPECT_NE(ret, D_SUCCESS);
  // The 3 is the n passed above. A caller must look at ret, since the size of the vector does not
  // tell success from failure.
  EXPECT_EQ(shares.size(), 3u) << "n entries whatever the result";
  // Resetting ret keeps the failure left by the previous call from satisfying the next check.
  ret = 0;
  const SKeepProbeInfo probe = c.SKeepProbeSecret("s", ret);
  EXPECT_NE(ret, D_SUCCESS);
  EXPECT_EQ(probe.wAuthType, 0);
  EXPECT_EQ(probe.bSecLevel, 0);
  ret = 0;
  VQ_KEM_INFO kem{};
  const VQ_KEM_DECAPS_RESULT dec = c.KemDecaps(&kem, "k", reinterpret_cast<const BYTE*>("c"), 1, ret);
  EXPECT_NE(ret, D_SUCCESS);
  EXPECT_EQ(dec.dwSharedSecretLen, 0u);
  ret = 0;
  // An empty vector comes back instead of 16 unset bytes when the call is refused.
  EXPECT_TRUE(c.GenRandomData(16, ret).empty());
  EXPECT_NE(ret, D_SUCCESS);
}

TEST(VelkorClientNoSession, ShareChecksumIsFourCharactersOrEmptyOnRefusal) {
  int ret = 0;
  EXPECT_EQ(VelkorClient::SKeepCalcShareCks(nullptr, ret), "");
  EXPECT_EQ(ret, D_INVALID_PARAM);
  // ret still holds the refusal from the null case, so the check after this call also proves that
  // success is written to it.
  EXPECT_EQ(VelkorClient::SKeepCalcShareCks("any share text", ret).size(), 4u);
  EXPECT_EQ(ret, D_SUCCESS);
}

}  // namespace
