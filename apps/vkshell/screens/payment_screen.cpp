// SPDX-License-Identifier: Apache-2.0
// payment_screen.cpp - the pieces the payment-key screens share.
#include "screens/payment_screen.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "secret_reader.h"
#include "vq_secure.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return toupper(static_cast<unsigned char>(c)) - 'A' + 10;
}

}  // namespace

namespace {

// Reads the answer as text (echoed) or as a secret (unechoed, a key's
// clear part); a longer answer than the reader's field is refused whole.
int ReadHexLine(const char* prompt, std::vector<char>& line, bool secret) {
  if (!secret) {
    const int answered = GetStringAnswer(prompt, line.data(), line.size());
    return answered == 0 ? 0 : answered == 2 ? 2 : 1;
  }
  const SecretAnswer answer = ReadSecret(prompt, line.size() - 1);
  if (!answer.typed()) return 1;
  return CopySecret(answer, line.data(), line.size()) ? 0 : 1;
}

int AskHex(const char* prompt, BYTE* out, size_t n, bool secret) {
  std::vector<char> line(4096, '\0');
  memset(out, 0, n);
  int rv = ReadHexLine(prompt, line, secret);
  const size_t len = strlen(line.data());
  const char* why = nullptr;
  if (rv == 0 && len != 2 * n) why = "Invalid length.";
  for (size_t i = 0; rv == 0 && why == nullptr && i < len; ++i) {
    if (!isxdigit(static_cast<unsigned char>(line[i]))) why = "Invalid hexadecimal value.";
  }
  if (why != nullptr) {
    // Taken for "none" or for the operator's cancel, a mistyped value would
    // let the operation go on without it or end it as if nothing was wrong.
    fprintf(stderr, "\n%s Type exactly %zu hexadecimal characters.\n", why, 2 * n);
    rv = 2;
  }
  if (rv == 2) NoteOperationFailed();
  if (rv == 0) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(HexValue(line[2 * i]) << 4 | HexValue(line[2 * i + 1]));
  }
  vq::SecureZero(line.data(), line.size());
  return rv;
}

}  // namespace

int AskHexExact(const char* prompt, BYTE* out, size_t n) { return AskHex(prompt, out, n, false); }

int AskHexSecretExact(const char* prompt, BYTE* out, size_t n) { return AskHex(prompt, out, n, true); }

int AskHexExactOrCancel(const char* prompt, BYTE* out, size_t n) {
  const int rv = AskHexExact(prompt, out, n);
  if (rv == 1) PrintCancelled();
  return rv;
}

int AskHexSecretExactOrCancel(const char* prompt, BYTE* out, size_t n) {
  const int rv = AskHexSecretExact(prompt, out, n);
  if (rv == 1) PrintCancelled();
  return rv;
}

void PrintExportableLine(DWORD flags) { printf("%-25s%s\n", "Exportable: ", (flags & 0x1) ? "yes" : "no"); }
