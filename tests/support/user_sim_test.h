// SPDX-License-Identifier: Apache-2.0
// Fixture of the user-administration suites against the simulated HSM: the
// SimSessionTest session (TLS, user "sim_user") plus sessions opened as other
// users, over TLS or in clear, with a password or an access token.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim_login.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace vq_test {

class UserSimTest : public SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void TearDown() override {
    for (HSESSIONCTX& h : extra_) DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
    extra_.clear();
    Control({{"cmd", "user_admin"}, {"op", "reset"}});
    SimSessionTest::TearDown();
  }

  // A session as user/password; flags ENCRYPTED_CONN or CLEAR_CONN. Closed
  // after the test.
  int OpenAs(const std::string& user, const std::string& password, HSESSIONCTX* out,
             DWORD flags = ENCRYPTED_CONN | CACHE_BYPASS) {
    *out = nullptr;
    const int rv = OpenPasswordSession(sim(), user, password, flags, out);
    if (rv == D_SUCCESS) extra_.push_back(*out);
    return rv;
  }
  int OpenWithToken(const VQ_A_TOKEN& token, HSESSIONCTX* out) {
    AUTH_ATOKEN rec{};
    std::strncpy(rec.szAddr, sim().addr().c_str(), sizeof(rec.szAddr) - 1);
    rec.nPort = sim().port();
    rec.stAToken = token;
    *out = nullptr;
    const int rv = DOpenSession(out, AUTH_TYPE_ATOKEN, reinterpret_cast<BYTE*>(&rec), sizeof(rec),
                                ENCRYPTED_CONN | CACHE_BYPASS);
    if (rv == D_SUCCESS) extra_.push_back(*out);
    return rv;
  }
  // Creates a user over the test's TLS session.
  int CreateUser(const std::string& user, const std::string& password, DWORD acl = 0x7F0) {
    USER_INFO info{};
    std::memcpy(info.szUserId, user.data(), std::min(user.size(), sizeof(info.szUserId)));
    std::memcpy(info.szPassword, password.data(), std::min(password.size(), sizeof(info.szPassword)));
    info.dwAuthMask = acl;
    return DCreateUser(session_, info);
  }
  static nlohmann::json UserState(const std::string& user) {
    return Control({{"cmd", "user_admin"}, {"op", "state"}})["users"][user];
  }

  // Strings a listing delivered, and how it ended.
  struct Listed {
    std::vector<std::string> items;
    int finals = 0;
    bool item_after_final = false;
  };
  static int CollectText(char* text, void* param, BOOL final_flag) {
    auto* out = static_cast<Listed*>(param);
    if (final_flag) {
      ++out->finals;
      if (text == nullptr || text[0] != '\0') out->items.push_back("<final with text>");
    } else {
      if (out->finals) out->item_after_final = true;
      out->items.emplace_back(text);
    }
    return 0;
  }

  std::vector<HSESSIONCTX> extra_;
};

}  // namespace vq_test
