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
  MakingCall* outer_;
  unsigned drawn_ = 0;  // names this call put in flight
  bool session_object_ = false;
};

// A name drawn for a new object by the calling thread's making call.
void NoteNameDrawn(std::string_view name);

// In a forked child (its C_Initialize): the names being made at the fork
// are its parent's for good.
void KeepParentsMakings();

// Whether a search of this process skips the object of this metadata: a
// session object its parent was making at the fork.
bool ParentsMaking(HOBJMETACTX meta);

}  // namespace vp11

#endif  // VORAXP11_SESSION_MAKING_NAMES_H
