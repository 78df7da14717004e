// SPDX-License-Identifier: Apache-2.0
// payment_screen.h - what the key-transfer, component, working-key and EFT
// screens share: a key handle released on every way out, strict reading of
// typed key material, the choice lists whose "Exit" is a cancel, and the
// "Exportable: " line.
#ifndef VKSHELL_SCREENS_PAYMENT_SCREEN_H
#define VKSHELL_SCREENS_PAYMENT_SCREEN_H

#include <cstddef>
#include <cstdio>

#include "menu_framework.h"
#include "screens/keys/object_screen.h"
#include "util.h"
#include "velkor.h"

// A key handle closed with DDestroyKey when the holder goes.
class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() { Close(); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  HKEYCTX* Out() { return &key_; }
  HKEYCTX Get() const { return key_; }
  void Close() {
    if (key_ != nullptr) DDestroyKey(&key_, 0);
    key_ = nullptr;
  }

 private:
  HKEYCTX key_ = nullptr;
};

// Reads exactly n bytes typed as 2n hexadecimal characters into out. 0 when
// they are; 1 for an empty answer or the end of input (the operator's
// cancel, not said here); 2 for a wrong length or a character that is not
// hexadecimal: the refusal is said with the length the prompt asks for and
// counts as a failed operation. out is zeroed unless 0; the typed line is
// wiped.
int AskHexExact(const char* prompt, BYTE* out, size_t n);
// The same, with the cancel said ("Operation cancelled!"); a refusal is
// said by the reader, never as a cancel.
int AskHexExactOrCancel(const char* prompt, BYTE* out, size_t n);
// The same for a secret (a key's clear part): read without echo.
int AskHexSecretExact(const char* prompt, BYTE* out, size_t n);
int AskHexSecretExactOrCancel(const char* prompt, BYTE* out, size_t n);

// A list with an "Exit" entry: true with *value set; false after "Operation
// cancelled!" (Exit, an invalid or empty answer), *code then 5.
template <class T>
bool ChooseOrExit(const char* title, const OptionList<T>& list, T* value, int* code) {
  int index = -1;
  if (GetListChoiceIndex(title, list, &index, true, "Exit")) {
    *value = list[static_cast<size_t>(index)].second;
    return true;
  }
  if (index == 0) PrintCancelled();  // an invalid answer was reported by the list
  *code = 5;
  return false;
}

// "Exportable: " with "yes" when bit 0 of flags is set, else "no".
void PrintExportableLine(DWORD flags);

#endif  // VKSHELL_SCREENS_PAYMENT_SCREEN_H
