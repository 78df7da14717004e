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
// before its metadata says anything: "s", then in digits of 5 bits
// (0-9, a-v) this machine's mark (a hash of its boot id and the process id
// namespace, 5 digits), the maker's process id (5) and the first 5
// hexadecimal digits of the drawn name (20 bits) as 4 digits: 15 characters. Every other process
// skips it while its maker lives; once the maker is gone (the same
// machine's mark, no process of that id), the next process that meets it
// removes it. Names without the
// mark (token objects' 14 hexadecimal digits, objects made before) read as
// ever. Returns the marked name for the drawn one.
std::string SessionObjectName(std::string_view drawn);

// drawn as the name of the object the calling thread's making call makes
// now: marked (SessionObjectName) for a session object, as it is else.
std::string MarkedIfSessionObject(std::string drawn);

// This process's mark, made once at C_Initialize (NoteThisProcess) and
// forgotten in a forked child until its own (ForgetThisProcess).
void NoteThisProcess();
void ForgetThisProcess();

enum class NameMaker {
  kUnmarked,     // no session object's mark: what the metadata says holds
  kThisProcess,  // this process's own session object
  kAlive,        // another process's, alive or on another machine
  kGone,         // another process's on this machine, which has ended
};
NameMaker MakerOfName(std::string_view name);

// In a forked child (its C_Initialize): the names being made at the fork
// are its parent's for good.
void KeepParentsMakings();

// Whether a search of this process skips the object of this metadata: a
// session object its parent was making at the fork.
bool ParentsMaking(HOBJMETACTX meta);

}  // namespace vp11

#endif  // VORAXP11_SESSION_MAKING_NAMES_H
