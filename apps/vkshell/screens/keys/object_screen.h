// SPDX-License-Identifier: Apache-2.0
// object_screen.h - what the "Keys/Objects" screens share beyond the console's
// toolkit: the cancel and success lines, the name prompt and the writer of
// local files that receive key material.
#ifndef VKSHELL_SCREENS_OBJECT_SCREEN_H
#define VKSHELL_SCREENS_OBJECT_SCREEN_H

#include <cstddef>
#include <cstdio>

#include "velkor.h"
#include "menu_framework.h"
#include "screens/screens.h"
#include "util.h"
#include "vkshell.h"

// "Operation cancelled!" on the error stream.
void PrintCancelled();
// A success line on standard output ("\n%s\n\n" or "\n%s\n").
void PrintDone(const char* text);

// Asks a name with GetStringAnswer into a buffer of size bytes. An empty
// answer prints the cancel line and gives 1. A name that does not fit is
// refused (a cut name could address another object): the error line and 1.
int AskName(const char* prompt, char* out, size_t size);

// Writes bytes to a local file that will hold key material: created (or
// replaced) with mode 0600 whatever the umask. 0 or 1.
int WriteSecretFile(const char* path, const BYTE* data, DWORD len);
// Opens a local file for writing, created or truncated; with owner_only it
// is readable by its owner only (0600, also when it already existed).
// Null when it cannot be opened.
FILE* OpenLocalOutput(const char* path, bool owner_only);

// True when a local file exists at path.
bool LocalFileExists(const char* path);

#endif  // VKSHELL_SCREENS_OBJECT_SCREEN_H
