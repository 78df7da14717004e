// SPDX-License-Identifier: Apache-2.0
// csp_helpers.h - single actions other pages call: the HSM backup or
// restore into a local file, the binding to the maker's remote key service
// and its removal, and the CryptoAPI provider's test in a process of its own.
#ifndef VELKORCON_CSP_HELPERS_H
#define VELKORCON_CSP_HELPERS_H

#include <cstddef>
#include <string>

namespace velkorcon {

inline constexpr size_t kBackupPasswordMinChars = 8;
inline constexpr size_t kBackupPasswordMaxChars = 32;
inline constexpr int kCspCallTestPassed = 100;
inline constexpr const char* kCspCallTestArgument = "/csp_call_test";
inline constexpr const char* kCloudCallTestArgument = "/cloud_call_test";

// Asks the backup file's password (fewer than 8 or more than 32 characters
// is refused with a message, never cut) and has the HSM write its backup into `path`
// (direction 0) or restore one from it (1 with the network settings, 2
// without). -1 when cancelled or refused, else the session opener's or the
// library's code. The password is wiped once used and never logged.
// No page of the console offers backup or restore yet.
int BackupHsmData(const std::string& path, int direction);

// Binds the HSM of the console's login to the remote key service with the
// bind string the service handed out, or removes that binding: the session
// opener's code (nothing sent) or the library's.
int BindHsm(const std::string& bind_string);
int UnbindHsm();

// Runs the console itself with "/csp_call_test" (or "/cloud_call_test"),
// waits for it and shows "Connection OK!" for its status 100, else the error
// dialog with its code (-1 when it could not be started). Returns the code.
int TestCspConnection(bool cloud);

}  // namespace velkorcon

#endif  // VELKORCON_CSP_HELPERS_H
