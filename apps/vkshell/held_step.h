// SPDX-License-Identifier: Apache-2.0
// held_step.h - the one way the console sends a request that changes the
// HSM, a smart card or a file the HSM keeps: the held-step words.
//
// From the request to the end of the screen's words about its answer, the
// ending signals are held (EndingSignalsHeld): a first Ctrl-C, SIGTERM or
// hang-up waits for the HSM's answer, the screen says what the answer was,
// and only then does the console end, with the signal's status. A second
// signal, or a closed terminal, ends it at once, after the words given
// here, which say what may have happened to the step under way.
//
//   HeldStep step("Key 'k' may have been generated: ... Check the object list.");
//   const int rv = step.Run([&] { return DGenerateKey(...); });
//   ...say the answer...
//   step.End();            // before any further question; or at scope end
//
// A held operation of several steps keeps one HeldStep and gives each step
// its words (Run(words, request)). A HeldStep inside an operation that only
// keeps words for an ending signal (SaidIfEndedBySignal: a card set written
// card by card) says its own words, then the operation's; when a signal
// came while it held, its end says the operation's words (as they stand
// then) before the console ends. Nothing here waits by itself: the wait is
// the request's own, within its time-out.
#ifndef VKSHELL_HELD_STEP_H
#define VKSHELL_HELD_STEP_H

#include <optional>
#include <string>
#include <utility>

#include "console_io.h"

// A step's words ("... the console was ended before the HSM answered ...")
// as said when the console is ended once the answer came but before the
// screen had said it.
std::string SaidAfterTheAnswer(std::string words);

class HeldStep {
 public:
  // may_have: said when the console is ended before the HSM answered; a
  // leading and a trailing new line are added.
  explicit HeldStep(std::string may_have);
  ~HeldStep() { End(); }
  HeldStep(const HeldStep&) = delete;
  HeldStep& operator=(const HeldStep&) = delete;

  // Sends one request with the hold's words. Once answered, the screen
  // says the answer; a second signal before its words are out (a stopped
  // terminal, a pipe nobody reads) says that the HSM answered and that its
  // answer may not have been shown (SaidAfterTheAnswer).
  template <class Request>
  auto Run(Request&& request) {
    Say(may_have_);
    if (held_) held_->AnswerIn(false);
    auto result = std::forward<Request>(request)();
    if (held_) held_->AnswerIn(true);
    Say(SaidAfterTheAnswer(may_have_));
    return result;
  }
  // The same with words of this step's own.
  template <class Request>
  auto Run(const std::string& may_have, Request&& request) {
    may_have_ = may_have;
    return Run(std::forward<Request>(request));
  }

  // The number of a signal that came while held (0 when none): a screen of
  // several steps sends no later step after one.
  int Arrived() const { return held_ ? held_->Arrived() : 0; }

  // Lets a held signal take its course (the console ends with its status):
  // call it once the screen has said the answer, before any question.
  void End();

 private:
  void Say(const std::string& words);

  std::string may_have_;
  std::optional<SaidIfEndedBySignal> words_;
  std::optional<EndingSignalsHeld> held_;
};

// A lost answer's words ("... the connection ended before the HSM
// answered ...") as said when the console is ended before the answer.
std::string EndedInsteadOfLost(std::string words);

#endif  // VKSHELL_HELD_STEP_H
