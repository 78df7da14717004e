// SPDX-License-Identifier: Apache-2.0
// payment_screen.cpp - the pieces the payment-key screens share.
#include "screens/payment_screen.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "vq_secure.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return toupper(static_cast<unsigned char>(c)) - 'A' + 10;
}

}  // namespace

int AskHexExact(const char* prompt, BYTE* out, size_t n) {
  std::vector<char> line(4096, '\0');
  memset(out, 0, n);
  const int answered = GetStringAnswer(prompt, line.data(), line.size());
  int rv = answered == 0 ? 0 : answered == 2 ? 2 : 1;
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

int AskHexExactOrCancel(const char* prompt, BYTE* out, size_t n) {
  const int rv = AskHexExact(prompt, out, n);
  if (rv == 1) PrintCancelled();
  return rv;
}

void PrintExportableLine(DWORD flags) { printf("%-25s%s\n", "Exportable: ", (flags & 0x1) ? "yes" : "no"); }
