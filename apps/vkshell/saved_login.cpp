// SPDX-License-Identifier: Apache-2.0
#include "saved_login.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "files/atomic_file.h"
#include "menu_framework.h"
#include "vq_credential_helper.h"

// Brings the credential saved for a target into line with a changed password, or tells the
// operator on standard error that it is out of date. FollowSavedCredential rewrites it and reports
// both a refused write and a folder that could not be synced. SaySavedCredentialKept writes
// nothing to the store; it prints the text built by SavedCredentialKeptWords.
bool FollowSavedCredential(const char* target, const char* user, const char* new_password) {
  // The result is dropped on purpose: a sync failure left from earlier work must not be blamed on
  // the write below.
  vq::platform::TakeFolderSyncFailure();
  if (!write_windows_credential(target, user, new_password)) {
    fprintf(stderr,
            "\nThe credential saved for '%s' could not be updated: it still holds the old password, which the HSM "
            "no longer takes. Save the new password for it before the next --cm login; each refused login counts "
            "toward blocking the user.\n",
            target);
    NoteSessionFailed();
    return false;
  }
  const vq::platform::FolderSyncFailure sync = vq::platform::TakeFolderSyncFailure();
  if (sync.error != 0) {
    fprintf(stderr,
            "\nThe credential saved for '%s' holds the new password, but its folder could not be synced, so the "
            "old one may be back after a crash. %s: %s\n",
            target, sync.path.c_str(), strerror(sync.error));
    // The session counts as failed, yet the function still returns true, because the new password
    // was written.
    NoteSessionFailed();
  } else {
    printf("%s '%s' %s\n\n", "The credential saved for", target, "now holds the new password.");
  }
  return true;
}

std::string SavedCredentialKeptWords(const char* target) {
  return std::string("The credential saved for '") + target +
         "' was left with the old password: log in with the new one to find out which is in force, and save it "
         "for the next --cm login.";
}

void SaySavedCredentialKept(const char* target) { fprintf(stderr, "\n%s\n", SavedCredentialKeptWords(target).c_str()); }
