// SPDX-License-Identifier: Apache-2.0
// secret_reader.h - the one reader of every secret the console asks for:
// login, key and backup passwords, new passwords, PINs, one-time passwords,
// secret shares.
//
// Its answer is typed text, empty, or cancelled, never a number a caller
// could read as another. Cancelled is Ctrl-C, the terminal's end-of-file
// key (Ctrl-D) or Ctrl-\, the end of input on a pipe, an entry longer than
// the field, or ENTER at a prompt that does not offer it; the reader prints
// why on standard error, and the caller ends its operation: nothing is sent,
// nothing is written. Empty is only ENTER typed on a terminal at a prompt
// that offers it (a clear-text export, "ENTER for none").
//
// On a terminal keys are read unechoed ("*" per character) and the
// terminal's own editing keys edit, as they would on a shell's line: erase
// (and Backspace) takes back a whole UTF-8 character, kill-line clears what
// was typed, word-erase takes back the last word, literal-next takes the key
// after it as text (a control key after it, a cancel key included, is a
// control character in the secret). A control character or an escape sequence (an arrow or
// function key) is never part of a secret: the entry is read up to ENTER and
// refused (kControlInSecret), unless kill-line started it afresh. The
// suspend key stops the console with the terminal given back. Off a
// terminal one line is read.
#ifndef VKSHELL_SECRET_READER_H
#define VKSHELL_SECRET_READER_H

#include <cstddef>
#include <utility>

#include "vq_secure.h"

inline constexpr const char* kControlInSecret =
    "Control keys and arrow or function keys cannot be part of a secret.";

enum class SecretStatus { kTyped, kEmpty, kCancelled };

// Whether ENTER alone is an answer at the prompt.
enum class EnterAlone { kCancels, kOffered };

class SecretAnswer {
 public:
  static SecretAnswer Cancelled() { return SecretAnswer(SecretStatus::kCancelled); }
  static SecretAnswer Empty() { return SecretAnswer(SecretStatus::kEmpty); }
  // A cancel the reader made: the typed entry was refused (too long, or it
  // held a control key), not left by the operator.
  static SecretAnswer Refused() {
    SecretAnswer a(SecretStatus::kCancelled);
    a.refused_ = true;
    return a;
  }
  static SecretAnswer Typed(vq::SecureString text) {
    SecretAnswer a(SecretStatus::kTyped);
    a.text_ = std::move(text);
    return a;
  }

  SecretStatus status() const { return status_; }
  bool typed() const { return status_ == SecretStatus::kTyped; }
  bool empty() const { return status_ == SecretStatus::kEmpty; }
  bool cancelled() const { return status_ == SecretStatus::kCancelled; }
  bool refused() const { return refused_; }
  // The typed text; empty unless typed().
  const vq::SecureString& text() const { return text_; }
  size_t size() const { return text_.size(); }
  const char* c_str() const { return text_.c_str(); }

 private:
  explicit SecretAnswer(SecretStatus status) : status_(status) {}
  SecretStatus status_;
  bool refused_ = false;
  vq::SecureString text_;
};

// Prints prompt (when not null) and reads one secret of at most max_chars
// characters, then ends the line on standard output.
SecretAnswer ReadSecret(const char* prompt, size_t max_chars, EnterAlone enter = EnterAlone::kCancels);

// A new secret typed twice.
struct NewSecretPrompt {
  const char* prompt;
  const char* confirm_prompt;
  size_t max_chars;
  // Shorter entries are asked again, after too_short when it is not null.
  size_t min_chars = 0;
  const char* too_short = nullptr;
  // When given, entries it refuses are asked again too (without a message).
  bool (*acceptable)(const char* text) = nullptr;
  // At the first prompt; the confirmation never takes ENTER alone.
  EnterAlone enter = EnterAlone::kCancels;
};

// Typed, empty (ENTER where offered) or cancelled; a confirmation that
// differs prints "Password differs from confirmation!" and is a cancel.
SecretAnswer ReadNewSecret(const NewSecretPrompt& p);

// Copies a typed answer into a fixed field of size bytes (terminated).
// False, with the field wiped, when it does not fit (the reader's limit is
// the field's, so this does not happen with a matching max_chars).
bool CopySecret(const SecretAnswer& answer, char* field, size_t size);

#endif  // VKSHELL_SECRET_READER_H
