// SPDX-License-Identifier: Apache-2.0
#include "held_step.h"

#include <cstdio>
#include <cstring>

HeldStep::HeldStep(std::string may_have) : may_have_(std::move(may_have)) {
  // The words are in place before the hold begins: a signal that comes
  // the moment it does already finds them.
  words_.emplace();
  held_.emplace();
}

void HeldStep::Say(const std::string& words) {
  if (!words_) return;
  words_->Set(words.empty() ? std::string() : "\n" + words + "\n");
}

void HeldStep::End() {
  if (held_ && words_ && EndingSignalsHeld::Depth() == 1 && held_->Arrived() != 0) {
    // The signal ends the console once the hold ends, and the operation
    // around this step has said nothing yet of what it leaves: its words,
    // as they stand now, are the last said.
    const std::string outer = words_->outer();
    if (!outer.empty()) {
      fflush(stdout);
      fputs(outer.c_str(), stderr);
      fflush(stderr);
    }
  }
  // The hold ends first (a signal that came then ends the console with the
  // screen's words as the last said); the words go with it.
  held_.reset();
  words_.reset();
}

std::string EndedInsteadOfLost(std::string words) {
  static const std::string kLost = "the connection ended";
  static const std::string kEnded = "the console was ended";
  for (size_t at = words.find(kLost); at != std::string::npos; at = words.find(kLost, at + kEnded.size())) {
    words.replace(at, kLost.size(), kEnded);
  }
  return words;
}

std::string SaidAfterTheAnswer(std::string words) {
  static const char* const kBefore[][2] = {
      {"before the HSM answered", "after the HSM answered, before its answer was shown"},
      {"before the card answered", "after the card answered, before its answer was shown"}};
  bool replaced = false;
  for (const auto& pair : kBefore) {
    const size_t from = strlen(pair[0]);
    const size_t to = strlen(pair[1]);
    for (size_t at = words.find(pair[0]); at != std::string::npos; at = words.find(pair[0], at + to)) {
      words.replace(at, from, pair[1]);
      replaced = true;
    }
  }
  if (!replaced && !words.empty()) {
    words += "\nThe HSM had answered when the console was ended; its answer may not have been shown.";
  }
  return words;
}
