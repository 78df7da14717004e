// SPDX-License-Identifier: Apache-2.0
// vq_win_helper.h - text encoding conversions and the last system error as
// text, with the interface the Windows-born callers expect.
//
// Linux: wide text is wchar_t (UTF-32). The "ANSI" and "OEM" code pages
// (0 and 1) are UTF-8, the system encoding; other code page numbers are
// converted through iconv ("CP<n>"). Invalid sequences become U+FFFD, as the
// Windows converters do without strict flags.
#ifndef VQ_WIN_HELPER_H
#define VQ_WIN_HELPER_H

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t VQ_CP_ACP = 0;
inline constexpr uint32_t VQ_CP_OEMCP = 1;
inline constexpr uint32_t VQ_CP_UTF8 = 65001;

// Text in the system code page to wide text; empty on failure or for "".
std::wstring Ansi2Wide(std::string_view text);

// Wide text to UTF-8; empty on failure (or for a null pointer).
std::string WString2Utf8String(const wchar_t* text);
std::string WString2Utf8String(const std::wstring& text);

// Terminated text in the given code page to a new wide array (terminated),
// released by the caller with delete[]; null on failure.
wchar_t* Multi2Wide(const char* text, uint32_t code_page);

// The same as a wide string; empty on failure.
std::wstring Multi2WideString(const char* text, uint32_t code_page);

// Multi2WideString with UTF-8.
std::wstring Utf82WString(const char* text);

// The system's message for the calling thread's last error (errno); empty
// when it is 0.
std::string GetLastErrorString();

#endif  // VQ_WIN_HELPER_H
