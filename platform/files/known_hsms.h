// SPDX-License-Identifier: Apache-2.0
// Per-user file of known HSMs: the SHA-256 fingerprint of the TLS
// certificate each HSM presented the first time it was reached, so a later
// session notices when another certificate answers there (trust on first
// use, as SSH's known hosts). An HSM is known by the name and port the user
// wrote (a host name in any letter case is one name) and, where the file
// holds a line for it, by the address the name resolved to.
//
// The file is "known_hsms" in the folder "velkor" of the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config), or the path a
// caller gives. One line per HSM:
//
//   <address>:<port> <fingerprint>
//
// where the fingerprint is 32 bytes in hexadecimal, with or without colons
// between the bytes (so the output of `openssl x509 -fingerprint -sha256`
// can be pasted). Blank lines and lines starting with '#' are kept as they
// are, and so is a line that repeats an earlier one (same address, port and
// fingerprint): the earlier one is the one reported. A file that is not a
// plain file of the user's, that others may write, that lies in a folder
// others may write (a sticky folder of the user's or root's aside), that
// holds a line of another form, or that gives one address and port two
// fingerprints is refused whole and never rewritten.
#ifndef PLATFORM_KNOWN_HSMS_H
#define PLATFORM_KNOWN_HSMS_H

#include "files/folder_lock.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vq::platform {

enum class KnownHsmStatus {
  kMatch = 0,   // the address and port are known with this fingerprint
  kRecorded,    // they were unknown; the line was added
  kMismatch,    // they are known with another fingerprint
  kUnusable,    // the file cannot be used (see the message)
};

struct KnownHsmResult {
  KnownHsmStatus status = KnownHsmStatus::kUnusable;
  std::string known_fingerprint;  // kMismatch: the recorded one (colon form)
  int line = 0;                   // kMatch, kMismatch: its line number (from 1)
  std::string error;              // kUnusable: what is wrong, naming the file
  std::string warning;            // kRecorded: the file is written, but its folder could not be synced
  std::string peer;               // the line's HSM ("name:port", canonical); kRecorded: the one added
};

// The default path ("" when no configuration folder can be found).
std::string DefaultKnownHsmsPath();
// The file in use: the one the HSM_KNOWN_HSMS setting names, else the
// default path.
std::string KnownHsmsPath();

// Fingerprint text of a certificate's SHA-256 digest: upper-case
// hexadecimal bytes joined by colons ("AB:CD:...").
std::string FingerprintText(const unsigned char* digest, size_t len);

// Looks the HSM up in the file at `path` under each of `peers`
// ("address:port" texts): first the name and port the session was asked
// for, then the address the name resolved to. Every one with a line must
// have `fingerprint` (a FingerprintText text): a line with another one is a
// mismatch, whichever form it is under. When none has a line, the first
// (the name, as the user wrote it) is recorded with `fingerprint`. Several
// processes may do this at once: the file is locked while it is read and
// replaced, and written to a temporary file that is renamed over it. The
// default path's folder is created (0700) when it is missing; the file is
// created 0600.
KnownHsmResult KnownHsmCheckOrRecord(const std::string& path, const std::vector<std::string>& peers,
                                     const std::string& fingerprint);
// What makes the file at `path` unusable now (its owner, mode, folder or
// a line), in the words a refused check gives; empty when it can be used
// (a missing file in a folder that guards it included). For the programs
// that show result code 1099 to a person. Reads only.
std::string KnownHsmsFileFault(const std::string& path);

// The longest a check or a reading waits for the file's folder lock. A
// holder does file work only, so this is reached only when it does not let
// go (a process stopped in the middle of its write, a program of the user
// that is not ours holding a lock on the folder): the check is then
// unusable (the session fails, saying so) rather than waiting for ever; a
// reading reads the file as it is.
inline constexpr int64_t kKnownHsmsLockWaitMs = kFolderLockWaitMs;
// The same for one form of the HSM.
KnownHsmResult KnownHsmCheckOrRecord(const std::string& path, const std::string& peer,
                                     const std::string& fingerprint);

// What the file at `path` records for `peer`, read without changing it (a
// missing file records nothing): when the peer is there, `found` is set
// with its `fingerprint` and the `line` it is on; when the file cannot be
// used, `error` says why and `found` stays false.
struct KnownHsmEntry {
  bool found = false;
  std::string fingerprint;  // colon form
  int line = 0;             // from 1
  std::string error;        // the file cannot be used (empty otherwise)
};
KnownHsmEntry KnownHsmFind(const std::string& path, const std::string& peer);

}  // namespace vq::platform

#endif  // PLATFORM_KNOWN_HSMS_H
