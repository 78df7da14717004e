// SPDX-License-Identifier: Apache-2.0
// spb.h - what the SPB screens share with the other module screens and the
// unit tests: the four-digit check value custodians compare by eye.
#ifndef VKSHELL_SCREENS_SPB_H
#define VKSHELL_SCREENS_SPB_H

#include <cstddef>
#include <string>
#include <vector>

#include "velkor.h"

inline constexpr size_t kCheckValueLen = 5;  // four digits and the terminator

// Four decimal digits ("0000".."9972") of the first four bytes of the
// SHA-256 of data, read big-endian, modulo 9973; out holds kCheckValueLen
// bytes. 0, or the hash's failure code (out is then empty).
int sl_cks_dddd(const BYTE* data, size_t length, char* out);

// The "/"-separated parts of a one-line name ("/C=BR/O=x/CN=y"), empty parts
// left out.
std::vector<std::string> SplitSlashName(const char* name);

// A serial number as the certificate report shows it: leading '0' dropped,
// a single "0" kept for an all-zero value.
std::string TrimSerialZeros(const char* serial);

// How many trailing zero bytes (at most 8) padding removal drops from the
// last decrypted chunk of a message.
size_t TrailingZeroCount(const BYTE* data, size_t length);

#endif  // VKSHELL_SCREENS_SPB_H
