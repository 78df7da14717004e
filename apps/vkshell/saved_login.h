// SPDX-License-Identifier: Apache-2.0
// saved_login.h - a --cm login whose expired password was changed: the
// credential saved for the HSM follows the new password, or the console
// says plainly that it still holds the old one.
#ifndef VKSHELL_SAVED_LOGIN_H
#define VKSHELL_SAVED_LOGIN_H

#include <string>

// After the HSM took new_password as user's password: the credential saved
// for target gets it. When the store refuses the write, the screen says the
// saved credential still holds the old password, which the HSM now refuses,
// so that the next --cm login is not tried with it. True when it was saved.
bool FollowSavedCredential(const char* target, const char* user, const char* new_password);

// After a change whose answer was lost: the saved credential is left as it
// was, and the screen says so.
void SaySavedCredentialKept(const char* target);
// Its words, also said when the console is ended before the answer came.
std::string SavedCredentialKeptWords(const char* target);

#endif  // VKSHELL_SAVED_LOGIN_H
