// SPDX-License-Identifier: Apache-2.0
// making_names.h - the names under which this process is making HSM objects
// now, from the drawing of the name (before the HSM is asked) to the end of
// the making call, and what a forked child makes of them.
//
// A child of fork() is another application: the session objects its
// parent's threads were making at the fork are the parent's, whose threads
// go on there. Between the HSM's making and the metadata write an object
// says nothing of what it is (the HSM's own document calls it a token
// object), so a child's search would list it, and a child that removes what
// it does not know would remove it under its maker. The child therefore
// keeps the names of the session objects that were being made at the fork,
// and its searches never list those objects. Token objects are every
// application's: they are not kept.
#ifndef VORAXP11_SESSION_MAKING_NAMES_H
#define VORAXP11_SESSION_MAKING_NAMES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "velkor.h"

namespace vp11 {

// Held by each object-making entry point for its whole call: the names the
// call draws (NoteNameDrawn) for a session object are this process's
// makings until it returns.
class MakingCall {
 public:
  MakingCall();
  ~MakingCall();
  MakingCall(const MakingCall&) = delete;
  MakingCall& operator=(const MakingCall&) = delete;

  // The object the names drawn from now on are for: whether its template
  // makes it a session object (the CKA_TOKEN false the template wrote into
  // its metadata, KeyTemplateInfo::token_false).
  void For(bool session_object) { session_object_ = session_object; }

 private:
  friend void NoteNameDrawn(std::string_view name);
  friend std::string MarkedIfSessionObject(std::string drawn);
  MakingCall* outer_;
  unsigned drawn_ = 0;  // names this call put in flight
  bool session_object_ = false;
};

// A name drawn for a new object by the calling thread's making call.
void NoteNameDrawn(std::string_view name);

// A session object's name says whose it is from the HSM's first request on,
// before its metadata says anything: "vqs-", then in digits of 5 bits
// (0-9, a-v) this machine's mark (a hash of its boot id and the process id
// namespace, 8 digits; all zeros where they cannot be read), the maker's
// user id (7), its process id (5), the first 5 hexadecimal digits of the
// drawn name (20 bits) as 4 digits and a check value of all that (4): the
// HSM's 32 characters. Every other process skips it; only one whose
// metadata says it is a session object and whose maker is known to have
// ended (this machine's known mark, this user, no process of that id) is
// removed. Names without the whole mark (token objects' 14 hexadecimal
// digits, other clients' names of any shape, session objects of earlier
// versions) read as ever: what their metadata says holds. Returns the
// marked name for the drawn one.
std::string SessionObjectName(std::string_view drawn);

// drawn as the name of the object the calling thread's making call makes
// now: marked (SessionObjectName) for a session object, as it is else.
std::string MarkedIfSessionObject(std::string drawn);

// This process's mark, made once at C_Initialize (NoteThisProcess) and
// forgotten in a forked child until its own (ForgetThisProcess).
void NoteThisProcess();
void ForgetThisProcess();

enum class NameMaker {
  kUnmarked,     // no session object's whole mark: what the metadata says holds
  kThisProcess,  // this process's own session object
  kAlive,        // another process's, alive or not known to have ended
  kGone,         // another process's of this user on this known machine, ended
};
NameMaker MakerOfName(std::string_view name);

// Whether no process has this id (kill answers ESRCH; EPERM is a live
// process of another user).
bool ProcessEnded(int64_t pid);

// In a forked child (its C_Initialize): the names being made at the fork
// are its parent's for good.
void KeepParentsMakings();

// Whether a search of this process skips the object of this metadata: a
// session object its parent was making at the fork.
bool ParentsMaking(HOBJMETACTX meta);

}  // namespace vp11

#endif  // VORAXP11_SESSION_MAKING_NAMES_H
