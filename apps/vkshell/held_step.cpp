// SPDX-License-Identifier: Apache-2.0
#include "held_step.h"

HeldStep::HeldStep(std::string may_have) : may_have_(std::move(may_have)) {
  // The words are in place before the hold begins: a signal that comes
  // the moment it does already finds them.
  words_.emplace();
  held_.emplace();
}

void HeldStep::Say(const std::string& words) {
  if (words_) words_->Set(words.empty() ? std::string() : "\n" + words + "\n");
}

void HeldStep::End() {
  // The hold ends first (a signal that came then ends the console with the
  // screen's words as the last said); the words go with it.
  held_.reset();
  words_.reset();
}
