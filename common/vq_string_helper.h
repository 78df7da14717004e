// SPDX-License-Identifier: Apache-2.0
// vq_string_helper.h - hexadecimal, formatting, comparing, splitting and
// address checks. Nothing here logs or keeps state; every function may be
// called from any thread.
//
// Every hexadecimal encoder writes upper-case digits, most significant nibble
// first, byte by byte.
#ifndef VQ_STRING_HELPER_H
#define VQ_STRING_HELPER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Decodes hexadecimal text (either case) into buffer (strlen(text) / 2
// bytes). False for null arguments, an odd length or a non-hexadecimal
// character; the buffer may then be partly written.
bool ConvertHexStrToByteVector(const char* text, uint8_t* buffer);

// The same into a new vector; empty for null text or on failure.
std::vector<uint8_t> ConvertHexStrToByteVector(const char* text);

// Value of one hexadecimal digit (upper-cased first); no validation.
int TO_I(char c);

// Writes 2 * count digits and a terminator into out (2 * count + 1 bytes);
// returns out.
char* ConvertByteVectorToHexStr(const uint8_t* bytes, size_t count, char* out);

std::string Buff2HexString(const std::vector<uint8_t>& bytes);
std::string Buff2HexString(const uint8_t* bytes, size_t count);

// Allocates 2 * count + 1 bytes with malloc (release with free), fills them
// with the text and sets *out_len to 2 * count + 1. Null bytes, count 0 or a
// failed allocation give null and *out_len 0.
char* Buff2HexString(const uint8_t* bytes, size_t count, char** out, size_t* out_len);

// Formats into a fixed-width field without terminator: a text of at most
// size characters fills exactly size bytes (text, then zero bytes) and its
// length is returned; a longer text or a formatting error leaves the field
// untouched and returns 0.
int snprintf_nonull(char* field, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// printf-style formatting into a new string; empty on failure.
std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes each byte as a character to standard output; returns count.
int PrintStringBuffer(const uint8_t* bytes, size_t count);

// Bytes before the first zero byte, at most size.
int GetZeroPaddedStringLen(const char* field, size_t size);

// Same length and equal after ASCII lower-casing.
bool StrICompare(std::string_view a, std::string_view b);

std::string ToStringWorkaround(int value);

// True when text is not null, at most max_len characters long and made of
// ASCII letters, digits, '.', '_' and '-' only (the empty text passes).
// Guards host names and addresses handed to the HSM's network tools.
bool IsSafeAddressString(const char* text, size_t max_len);

// How VisibleText treats the line layout of a text: a name or a field is
// one line; a text of lines (a tool's output, a log) keeps its line breaks
// and tabs.
enum class TextLines { kOne, kKept };

// Text that came from outside (an HSM's object names, labels, user names, log
// lines, certificate fields) as a terminal may be given it: every control
// byte (C0, DEL, and the C1 controls as UTF-8 characters U+0080 to U+009F)
// and every byte that is no part of valid UTF-8 (a C1 control on a terminal
// that reads single bytes) is written as \xHH, two upper-case hexadecimal
// digits, so no such text can move the cursor, set the window's title or clear
// the screen. Valid UTF-8 characters are kept as they are; with
// TextLines::kKept so are '\n' and '\t'.
std::string VisibleText(std::string_view text, TextLines lines = TextLines::kOne);

// Splits at every occurrence of delimiter, keeping empty pieces; the rest
// after the last delimiter is always the final piece. An empty delimiter
// gives the whole text as one piece.
std::vector<std::string> StrSplit(std::string_view text, std::string_view delimiter);

#endif  // VQ_STRING_HELPER_H
