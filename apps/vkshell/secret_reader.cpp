// SPDX-License-Identifier: Apache-2.0
#include "secret_reader.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_io.h"
#include "util.h"

namespace {

// Keys beyond this are counted but not kept: the entry is refused anyway.
constexpr size_t kMaxKept = 4095;

enum class Ending { kEnter, kCancel, kTooLong };

SecretAnswer Refuse(Ending why, size_t max_chars) {
  printf("\n");
  fflush(stdout);
  if (why == Ending::kTooLong) {
    fprintf(stderr, "\n%s%zu%s\n", "Too many characters! At most ", max_chars, " may be typed.");
  } else {
    fprintf(stderr, "\n%s\n", kOperationCancelled);
  }
  return SecretAnswer::Cancelled();
}

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool IsKey(int key, unsigned char control, unsigned char fallback) {
  if (control != 0 && control != _POSIX_VDISABLE && key == control) return true;
  return key == fallback;
}

// Keys up to ENTER, unechoed. typed holds what was kept.
Ending ReadKeys(std::vector<char, vq::ZeroingAllocator<char>>& typed, size_t max_chars) {
  ConsoleKeyMode key_mode;
  const unsigned char intr = key_mode.Control(VINTR);
  const unsigned char eof = key_mode.Control(VEOF);
  const unsigned char quit = key_mode.Control(VQUIT);
  const unsigned char susp = key_mode.Control(VSUSP);
  bool overflow = false;
  for (;;) {
    const int key = ReadConsoleKey();
    if (key < 0 || IsKey(key, intr, 3) || IsKey(key, eof, 4) || IsKey(key, quit, 0x1c)) return Ending::kCancel;
    if (IsKey(key, susp, 0x1a)) {
      key_mode.Suspend();
      continue;
    }
    if (key == '\r' || key == '\n') return overflow || typed.size() > max_chars ? Ending::kTooLong : Ending::kEnter;
    if (key == 8 || key == 127) {
      if (!typed.empty()) {
        while (!typed.empty() && IsUtf8Continuation(typed.back())) typed.pop_back();
        if (!typed.empty()) typed.pop_back();
        printf("\b \b");
        fflush(stdout);
      }
      continue;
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
  if (prompt != nullptr) printf("%s", prompt);
  fflush(stdout);
  if (!ConsoleIsTerminal()) {
    // A script's answers: the end of input and an empty line are no answer.
    std::string line;
    bool too_long = false;
    const bool got = ReadConsoleLine(line, max_chars, &too_long);
    vq::SecureString text(std::string_view(line.data(), line.size()));
    vq::SecureZero(line.data(), line.size());
    if (too_long) return Refuse(Ending::kTooLong, max_chars);
    if (!got || text.empty()) return Refuse(Ending::kCancel, max_chars);
    printf("\n");
    return SecretAnswer::Typed(std::move(text));
  }
  std::vector<char, vq::ZeroingAllocator<char>> typed;
  typed.reserve(kMaxKept);
  const Ending ending = ReadKeys(typed, max_chars);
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
    SecretAnswer first = ReadSecret(p.prompt, p.max_chars, p.enter);
    if (!first.typed()) return first;
    if (first.size() < p.min_chars) {
      if (p.too_short != nullptr) fprintf(stderr, "\n%s\n", p.too_short);
      continue;
    }
    if (p.acceptable != nullptr && !p.acceptable(first.c_str())) continue;
    SecretAnswer second = ReadSecret(p.confirm_prompt, p.max_chars, EnterAlone::kCancels);
    if (!second.typed()) return second;
    if (first.text().view() != second.text().view()) {
      fprintf(stderr, "\n%s\n\n", "Password differs from confirmation!");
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
