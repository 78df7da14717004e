// SPDX-License-Identifier: Apache-2.0
// object_screen.cpp - the shared pieces of the "Keys/Objects" screens.
#include "screens/keys/object_screen.h"

#include <cstdio>
#include <cstring>
#include <string>

void PrintCancelled() { fprintf(stderr, "\n%s\n", "Operation cancelled!"); }

void PrintDone(const char* text) { printf("\n%s\n\n", text); }

int AskName(const char* prompt, char* out, size_t size) {
  // Read into room for any line, so that an answer too long for the field
  // is seen and refused instead of being cut.
  char answer[kLocalPathField] = {};
  const int answered = GetStringAnswer(prompt, answer, sizeof(answer));
  // A refused answer ends the operation undone: a failure, unlike a cancel.
  if (answered == 2) {
    NoteOperationFailed();
    return 1;
  }
  if (answered != 0 || answer[0] == '\0') {
    PrintCancelled();
    return 1;
  }
  const size_t len = strlen(answer);
  if (len >= size) {
    RefuseTooLong(size - 1);
    return 1;
  }
  memcpy(out, answer, len + 1);
  return 0;
}

FileResult WriteSecretFile(const char* path, const BYTE* data, DWORD len) {
  return WriteLocalFile(path != nullptr ? path : "", data, len, Secrecy::kOwnerOnly);
}
