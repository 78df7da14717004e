// SPDX-License-Identifier: Apache-2.0
// error_table.h - the symbolic name and description of every result code.
//
// The texts are constant and live as long as the process. Lookups need no
// initialisation, so they work from any thread, before DInitialize and after
// DFinalize.
#ifndef VQ_CORE_ERROR_TABLE_H
#define VQ_CORE_ERROR_TABLE_H

#include <span>

namespace vq {

struct SErrorTable {
  const char* szErrorCode;  // symbolic name, e.g. "D_MORE_DATA"
  const char* szErrorDesc;  // one-sentence description
};

struct ErrorRow {
  int code;
  SErrorTable texts;
};

// Every row in list order (a repeated code appears once per row).
std::span<const ErrorRow> ErrorTableRows() noexcept;

// Texts of the code's first row; null when the code is not listed.
const SErrorTable* FindErrorTexts(int code) noexcept;

// Texts of the code, or {"NOT_LISTED_ERROR", "Error is not listed."}.
const SErrorTable& ErrorTexts(int code) noexcept;

}  // namespace vq

#endif  // VQ_CORE_ERROR_TABLE_H
