// SPDX-License-Identifier: Apache-2.0
// object_screen.cpp - the shared pieces of the "Keys/Objects" screens.
#include "screens/keys/object_screen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "atomic_file.h"

void PrintCancelled() { fprintf(stderr, "\n%s\n", "Operation cancelled!"); }

void PrintDone(const char* text) { printf("\n%s\n\n", text); }

int AskName(const char* prompt, char* out, size_t size) {
  // Read into room for any line, so that an answer too long for the field
  // is seen and refused instead of being cut.
  char answer[4096] = {};
  if (GetStringAnswer(prompt, answer, sizeof(answer)) != 0 || answer[0] == '\0') {
    PrintCancelled();
    return 1;
  }
  const size_t len = strlen(answer);
  if (len >= size) {
    fprintf(stderr, "\n%s\n", "Invalid string length.");
    return 1;
  }
  memcpy(out, answer, len + 1);
  return 0;
}

int WriteSecretFile(const char* path, const BYTE* data, DWORD len) {
  if (path == nullptr || path[0] == '\0' || (data == nullptr && len != 0)) return 1;
  const std::string_view content(reinterpret_cast<const char*>(data), len);
  return vq::platform::WriteFileAtomically(path, content, 0600) ? 0 : 1;
}

FILE* OpenLocalOutput(const char* path, bool owner_only) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) return nullptr;
  // An existing file keeps its mode through O_CREAT.
  if (owner_only && fchmod(fd, 0600) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

bool LocalFileExists(const char* path) {
  struct stat st = {};
  return stat(path, &st) == 0;
}
