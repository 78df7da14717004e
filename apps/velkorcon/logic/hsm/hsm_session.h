// SPDX-License-Identifier: Apache-2.0
// hsm_session.h - the console's short-lived sessions to an HSM through the
// client library: every operation opens its own session, does its work and
// closes it before it returns. Also the connection test run in a second
// process.
#ifndef VELKORCON_HSM_SESSION_H
#define VELKORCON_HSM_SESSION_H

#include <atomic>
#include <string>
#include <string_view>

#include "velkor.h"

namespace velkorcon {

// Whether the HSM last tried answered (initially true). Every failed open
// clears it; the connection test sets or clears it; pages read it.
extern std::atomic<bool> hsmReachable;

inline constexpr int32_t kHsmServicePort = 4433;
inline constexpr const char* kHsmCallTestArgument = "/hsm_call_test";
inline constexpr int kHsmCallTestPassed = 100;
// How long the console waits for a test it runs in a child process before
// it ends it: the child bounds each of its own waits on an HSM (60 s), and a
// test makes a few of them.
inline constexpr int kCallTestBoundMs = 180000;

// PKCS#11 information attributes the console reads.
inline constexpr DWORD kP11InfoFirmware = 5;
inline constexpr DWORD kP11InfoModel = 7;
inline constexpr DWORD kP11InfoSerial = 8;
inline constexpr DWORD kP11InfoAlias = 36;

// A stored login's user name is user "@" address: split at the first "@"
// (no "@": both empty).
struct StoredLogin {
  std::string user;
  std::string address;
};
StoredLogin SplitStoredUser(const std::string& stored_user);

// Texts are UTF-8. An address over 127 bytes, or a user or password over
// 16 bytes, gives D_INVALID_PARAM before any connection: a cut user name
// would log in as another user. Sessions are TLS; the handle is valid only
// when the result is 0.
// The refusal of a login password longer than the library's login field
// (AUTH_PWD_LEN bytes), in the person's language; "" when it fits. Checked
// before anything is sent or stored: the field would refuse it whole.
std::string LoginPasswordRefusal(std::string_view password);
// The same for a login's user name (AUTH_USER_LEN bytes).
std::string LoginUserRefusal(std::string_view user);

int OpenHsmSession(const std::string& address, const std::string& user, std::string_view password,
                   HSESSIONCTX* session, bool lb_bypass, bool cache_bypass);
int OpenAnonymousSession(const std::string& address, HSESSIONCTX* session);
// The console's own login ("velkor_hsmuser", user@address) or the CSP's
// ("velkor_csphsm" and the CSP configuration's host); -1 when the
// credential store cannot be read.
int OpenStoredSession(bool use_csp_credential, HSESSIONCTX* session);
void CloseHsmSession(HSESSIONCTX* session);

// Owns a session from one of the opens above until it goes out of scope.
class ScopedHsmSession {
 public:
  ScopedHsmSession() = default;
  ~ScopedHsmSession() { CloseHsmSession(&handle_); }
  ScopedHsmSession(const ScopedHsmSession&) = delete;
  ScopedHsmSession& operator=(const ScopedHsmSession&) = delete;
  HSESSIONCTX* out() { return &handle_; }
  HSESSIONCTX get() const { return handle_; }

 private:
  HSESSIONCTX handle_ = nullptr;
};

bool ReadP11InfoAttr(HP11ATTRCTX info, DWORD attribute, void* buffer, DWORD* length);

// The work of "/hsm_call_test": a session with the stored login, through
// the load-balance lists when they are configured.
bool HsmCallTest();
// Runs this program with "/hsm_call_test" in a child process (argument
// vector, no shell), waits for it and reports the result; returns the
// child's code (its exit status 255 is its -1; -1 also when it could not
// be started).
int RunHsmCallTest();
// Runs that program with `argument` alone (another test mode) and waits:
// its code as RunHsmCallTest reads it; shows nothing.
int RunCallTestMode(const char* argument);
// Ends the connection test's child still running (the process is about to
// end during its wait); nothing when none runs.
void EndRunningCallTest();
// The program RunHsmCallTest starts (tests put a stand-in here); empty restores the running program.
void SetHsmCallTestProgram(const std::string& path);

}  // namespace velkorcon

#endif  // VELKORCON_HSM_SESSION_H
