// SPDX-License-Identifier: Apache-2.0
#include "secret_reader.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_io.h"
#include "menu_framework.h"
#include "util.h"

namespace {

// Keys beyond this are counted but not kept: the entry is refused anyway.
constexpr size_t kMaxKept = 4095;

enum class Ending { kEnter, kCancel, kTooLong, kControl };

SecretAnswer Refuse(Ending why, size_t max_chars) {
  printf("\n");
  fflush(stdout);
  if (why == Ending::kTooLong) {
    fprintf(stderr, "\n%s%zu%s%s.\n", "Too many bytes! At most ", max_chars, " may be typed ", kBytesNote);
  } else if (why == Ending::kControl) {
    fprintf(stderr, "\n%s\n", kControlInSecret);
  } else {
    fprintf(stderr, "\n%s\n", kOperationCancelled);
    return SecretAnswer::Cancelled();
  }
  return SecretAnswer::Refused();
}

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool IsKey(int key, unsigned char control, unsigned char fallback) {
  if (control != 0 && control != _POSIX_VDISABLE && key == control) return true;
  return key == fallback;
}

// What a key is to the reader. The terminal's own keys come first (its
// settings may put erase or kill on a printable key, as it would then edit
// with it); the usual control codes stand in for keys the terminal leaves
// unset, so they are edits rather than text either way.
enum class Key { kCancel, kSuspend, kEnter, kErase, kKill, kWordErase, kLiteralNext, kEscape, kControl, kText };

struct TerminalKeys {
  explicit TerminalKeys(const ConsoleKeyMode& mode)
      : intr(mode.Control(VINTR)),
        eof(mode.Control(VEOF)),
        quit(mode.Control(VQUIT)),
        susp(mode.Control(VSUSP)),
        erase(mode.Control(VERASE)),
        kill(mode.Control(VKILL)),
        werase(mode.Control(VWERASE)),
        lnext(mode.Control(VLNEXT)) {}

  Key Classify(int key) const {
    if (key < 0 || IsKey(key, intr, 3) || IsKey(key, eof, 4) || IsKey(key, quit, 0x1c)) return Key::kCancel;
    if (IsKey(key, susp, 0x1a)) return Key::kSuspend;
    if (key == '\r' || key == '\n') return Key::kEnter;
    if (IsKey(key, erase, 127) || key == 8) return Key::kErase;
    if (IsKey(key, kill, 0x15)) return Key::kKill;
    if (IsKey(key, werase, 0x17)) return Key::kWordErase;
    if (IsKey(key, lnext, 0x16)) return Key::kLiteralNext;
    if (key == 0x1b) return Key::kEscape;
    if (key < 0x20) return Key::kControl;
    return Key::kText;
  }

  unsigned char intr, eof, quit, susp, erase, kill, werase, lnext;
};

// Where the reader stands inside an escape sequence: ESC, then CSI
// (ESC [ parameters final) or SS3 (ESC O key). The bytes of a sequence are
// never text; ENTER and the cancel keys still act inside one, so a broken
// sequence cannot swallow them.
enum class Escape { kNone, kStart, kCsi, kSs3 };

using KeptKeys = std::vector<char, vq::ZeroingAllocator<char>>;

void TakeBack(size_t stars) {
  for (size_t i = 0; i < stars; ++i) printf("\b \b");
  fflush(stdout);
}

// Removes the last character (all bytes of a UTF-8 one); the stars to take
// back from the screen.
size_t EraseCharacter(KeptKeys& typed) {
  if (typed.empty()) return 0;
  while (!typed.empty() && IsUtf8Continuation(typed.back())) {
    typed.back() = 0;
    typed.pop_back();
  }
  if (!typed.empty()) {
    typed.back() = 0;
    typed.pop_back();
  }
  return 1;
}

// Letters of other scripts are word characters too, as for the terminal.
bool IsWordCharacter(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x80 || isalnum(u) != 0 || c == '_';
}

// The word the terminal's own word-erase takes: the characters after the
// last word, then the letters, digits and underscores of the word.
size_t EraseWord(KeptKeys& typed) {
  size_t stars = 0;
  bool seen_word = false;
  while (!typed.empty()) {
    size_t start = typed.size() - 1;
    while (start > 0 && IsUtf8Continuation(typed[start])) --start;
    const bool word = IsWordCharacter(typed[start]);
    if (word) {
      seen_word = true;
    } else if (seen_word) {
      break;
    }
    stars += EraseCharacter(typed);
  }
  return stars;
}

size_t Stars(const KeptKeys& typed) {
  size_t n = 0;
  for (char c : typed) {
    if (!IsUtf8Continuation(c)) ++n;
  }
  return n;
}

// Keys up to ENTER, unechoed (the caller holds the key mode). typed holds
// what was kept.
Ending ReadKeys(ConsoleKeyMode& key_mode, KeptKeys& typed, size_t max_chars) {
  bool overflow = false;
  // A control key or escape sequence was typed: the entry is refused at
  // ENTER (kill-line starts it afresh), nothing of it is kept.
  bool refused = false;
  bool literal = false;
  Escape escape = Escape::kNone;
  for (;;) {
    const int key = ReadConsoleKey();
    // Taken after each key: a stop and continue (or a start in the
    // background) reads the terminal's keys again.
    const TerminalKeys keys(key_mode);
    const Key kind = keys.Classify(key);
    // After literal-next the cancel keys are quoted keys as on the terminal's
    // own line, and so control characters: refused at ENTER, never kept.
    if (key < 0 || (kind == Key::kCancel && !literal)) return Ending::kCancel;
    if (kind == Key::kEnter && !literal) {
      if (refused) return Ending::kControl;
      return overflow || typed.size() > max_chars ? Ending::kTooLong : Ending::kEnter;
    }
    if (escape != Escape::kNone) {
      const Escape at = escape;
      escape = Escape::kNone;
      if (at == Escape::kStart && key == '[') {
        escape = Escape::kCsi;
      } else if (at == Escape::kStart && key == 'O') {
        escape = Escape::kSs3;
      } else if (at == Escape::kCsi && !(key >= 0x40 && key <= 0x7e)) {
        escape = Escape::kCsi;
      }
      continue;
    }
    if (literal) {
      // The next key as it is: text is text, anything else is a control
      // character in the secret.
      literal = false;
      if (key < 0x20 || key == 127) {
        refused = true;
        continue;
      }
    } else {
      switch (kind) {
        case Key::kSuspend:
          key_mode.Suspend();
          continue;
        case Key::kErase:
          TakeBack(EraseCharacter(typed));
          continue;
        case Key::kKill:
          TakeBack(Stars(typed));
          vq::SecureZero(typed.data(), typed.size());
          typed.clear();
          overflow = false;
          refused = false;
          continue;
        case Key::kWordErase:
          TakeBack(EraseWord(typed));
          continue;
        case Key::kLiteralNext:
          literal = true;
          continue;
        case Key::kEscape:
          refused = true;
          escape = Escape::kStart;
          continue;
        case Key::kControl:
          refused = true;
          continue;
        default:
          break;
      }
    }
    const char c = static_cast<char>(key);
    if (typed.size() < kMaxKept) {
      typed.push_back(c);
    } else {
      overflow = true;
    }
    if (!IsUtf8Continuation(c)) {
      printf("*");
      fflush(stdout);
    }
  }
}

}  // namespace

SecretAnswer ReadSecret(const char* prompt, size_t max_chars, EnterAlone enter) {
  if (!ConsoleIsTerminal()) {
    if (prompt != nullptr) printf("%s", prompt);
    fflush(stdout);
    // A script's answers: the end of input and an empty line are no answer.
    std::string line;
    bool too_long = false;
    const bool got = ReadConsoleLine(line, max_chars, &too_long);
    vq::SecureString text(std::string_view(line.data(), line.size()));
    vq::SecureZero(line.data(), line.size());
    if (too_long) return Refuse(Ending::kTooLong, max_chars);
    if (!got || text.empty()) return Refuse(Ending::kCancel, max_chars);
    // As on a terminal, where Ctrl-@ is a control key: a NUL would end the
    // secret where the HSM reads it.
    if (text.view().find('\0') != std::string_view::npos) return Refuse(Ending::kControl, max_chars);
    printf("\n");
    return SecretAnswer::Typed(std::move(text));
  }
  // Echo is off before the prompt shows: keys typed the moment it shows
  // are never echoed by the terminal.
  ConsoleKeyMode key_mode;
  if (prompt != nullptr) printf("%s", prompt);
  fflush(stdout);
  KeptKeys typed;
  typed.reserve(kMaxKept);
  const Ending ending = ReadKeys(key_mode, typed, max_chars);
  vq::SecureString text(std::string_view(typed.data(), typed.size()));
  vq::SecureZero(typed.data(), typed.size());
  if (ending != Ending::kEnter) return Refuse(ending, max_chars);
  if (text.empty()) {
    if (enter == EnterAlone::kCancels) return Refuse(Ending::kCancel, max_chars);
    printf("\n");
    return SecretAnswer::Empty();
  }
  printf("\n");
  return SecretAnswer::Typed(std::move(text));
}

SecretAnswer ReadNewSecret(const NewSecretPrompt& p) {
  for (;;) {
    // A new secret the reader refused is a change asked for and not made,
    // as one that differs from its confirmation.
    SecretAnswer first = ReadSecret(p.prompt, p.max_chars, p.enter);
    if (first.refused()) NoteNewSecretUnconfirmed();
    if (!first.typed()) return first;
    if (first.size() < p.min_chars) {
      if (p.too_short != nullptr) fprintf(stderr, "\n%s\n", p.too_short);
      continue;
    }
    if (p.acceptable != nullptr && !p.acceptable(first.c_str())) continue;
    SecretAnswer second = ReadSecret(p.confirm_prompt, p.max_chars, EnterAlone::kCancels);
    if (second.refused()) NoteNewSecretUnconfirmed();
    if (!second.typed()) return second;
    if (first.text().view() != second.text().view()) {
      fprintf(stderr, "\n%s\n\n", "Password differs from confirmation!");
      NoteNewSecretUnconfirmed();
      return SecretAnswer::Cancelled();
    }
    return first;
  }
}

bool CopySecret(const SecretAnswer& answer, char* field, size_t size) {
  if (size == 0) return false;
  vq::SecureZero(field, size);
  if (!answer.typed()) return true;
  if (answer.size() >= size) return false;
  memcpy(field, answer.c_str(), answer.size());
  return true;
}
