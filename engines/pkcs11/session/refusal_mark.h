// SPDX-License-Identifier: Apache-2.0
// refusal_mark.h - the refusals of a user's remembered password shared by
// every process of that user on this machine, so that several processes
// (a service's workers) that meet a changed password cost one refused login
// between them, not one each.
//
// A record per HSM user, in a file of the user's runtime folder: how often
// each password of that user was refused, each password named by a keyed
// digest (HMAC-SHA256 keyed with a random salt drawn when the record is
// first written and kept in it), never by the password. The record lies in
// the user's own folder (0700), so no slow digest is needed against its
// readers; the digest costs microseconds, is made with the folder's lock
// let go, and is made once per process for the remembered password. A process notes the count of its
// own password when the HSM accepts it; when that count has grown since,
// another process had this password refused, and it is not presented
// again. Another process's refusal of another password (an old one, a
// typo) counts against nobody else's.
//
// The folder's lock covers the file work only, never a login: a process
// whose HSM does not answer must not stop the user's other processes, each
// with its own HSM and its own time-outs. What the lock held across the
// login gave (one presentation at a time of one user's password to one HSM)
// is kept by a turn instead: a record beside the count naming the process
// that presents now. Another process waits for that presentation's outcome
// while the presenter lives, at most kPresentationTurnMs from its start,
// and then reads the count again; after that it presents too. Each wait
// for the folder's lock is bounded by the turn as well: a holder that does
// not let go (a stopped process, a program that is not ours) leaves the
// count unused (refusals counted per process) rather than hold up a login;
// after one wait ran out, the process's later ones try the lock once, not
// for the whole bound again, until it has the lock again.
#ifndef VORAXP11_SESSION_REFUSAL_MARK_H
#define VORAXP11_SESSION_REFUSAL_MARK_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vq_secure.h"

namespace vp11 {

// How long a presentation in flight keeps the user's other processes from
// presenting the same password to the same HSM: a login the HSM answers
// takes a fraction of it; one that takes longer is at an HSM that is slow
// or silent, and is not waited for any longer.
inline constexpr int64_t kPresentationTurnMs = 5000;

class SharedRefusals {
 public:
  // user and address name the HSM user the mark belongs to; password is
  // the one about to be presented (kept for the digest only, wiped with
  // the object). Reads the record under the folder's lock and lets the
  // lock go; the password's digest is made after, once per process.
  SharedRefusals(const std::string& user, const std::string& address, std::string_view password);
  // Ends the turn taken, if any.
  ~SharedRefusals();
  SharedRefusals(const SharedRefusals&) = delete;
  SharedRefusals& operator=(const SharedRefusals&) = delete;

  // False when the runtime folder cannot hold the mark (missing, not the
  // user's own with mode 0700): the module then counts refusals per
  // process only.
  bool usable() const { return usable_; }
  // The refusals of this password as last read (0 when none was ever
  // recorded; a damaged record counts as a refusal of every password).
  uint64_t Count() const { return count_; }
  // True when the record could not be read as one: its count names no
  // password, and a count noted from it would read as changed once any
  // sound record is written over it.
  bool damaged() const { return damaged_; }
  // Before a presentation: waits while another live process presents (its
  // turn younger than kPresentationTurnMs), then records this process's
  // turn and reads the count again, so that a refusal the other one met is
  // seen. No lock is held on return.
  void TakeTurn();
  // Records one more refusal of this password than the file holds now
  // (under the folder's lock, taken again for the write only); false when
  // it could not be written.
  bool AddRefusal();

 private:
 public:
  // The record file's identity when read: a write replaces the file.
  struct FileState {
    bool there = false;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t changed_s = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileState&) const = default;
  };
 private:
  FileState StateNow() const;
  // Under the folder's lock: the record the file holds now (with
  // may_use_last, what the process read of the same file before, for the
  // same password).
  void ReadCountLocked(bool may_use_last);
  // This password's count in the record as last read (its digest made at
  // most once per salt and password).
  void ResolveCount();
  const std::string& MyDigest();
  void EndTurn();

  bool usable_ = false;
  bool turn_taken_ = false;
  uint64_t count_ = 0;
  uint64_t total_ = 0;
  // The record as last read: its salt (empty before the first refusal
  // writes one, or when damaged), and per digest (hex) its count, the
  // password refused last at the end.
  bool damaged_ = false;
  FileState read_state_;
  bool resolved_ = false;
  uint64_t Fingerprint();
  bool fingerprint_made_ = false;
  uint64_t fingerprint_ = 0;
  std::string salt_;
  std::vector<std::pair<std::string, uint64_t>> entries_;
  vq::SecureString password_;
  std::string mine_salt_;
  std::string mine_;
  std::string path_;
  std::string turn_path_;
};

// Where the marks live: <runtime folder>/velkor.
std::string RefusalMarkFolder();

// How many passwords' counts a record keeps: past that, the password
// refused longest ago is dropped (a process that had noted a count of it
// then reads 0, a change, and takes it as a refusal: the safe side).
inline constexpr size_t kRefusedPasswordsKept = 32;

// The digest that names a password in the record (hex), from the record's
// salt (hex): HMAC-SHA256 keyed with the salt. Empty when it cannot be made.
std::string RefusedPasswordDigest(std::string_view salt_hex, std::string_view password);

}  // namespace vp11

#endif  // VORAXP11_SESSION_REFUSAL_MARK_H
