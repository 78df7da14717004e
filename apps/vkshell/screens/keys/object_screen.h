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
// replaced, after the overwrite question) with mode 0600 whatever the umask,
// through LocalOutput.
FileResult WriteSecretFile(const char* path, const BYTE* data, DWORD len);

#endif  // VKSHELL_SCREENS_OBJECT_SCREEN_H
