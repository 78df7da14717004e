// SPDX-License-Identifier: Apache-2.0
// lib_version.h - the library's own version and the firmware-version gate
// other requests use to choose their form.
#ifndef VQ_TOOLS_LIB_VERSION_H
#define VQ_TOOLS_LIB_VERSION_H

#include <cstdint>

#include "velkor.h"

inline constexpr char kLibVersionText[] = "4.31.0.0";

int GetLibVersion(char* version, DWORD* version_len);
void LibVersion(DWORD* major, DWORD* minor, DWORD* revision, DWORD* build);

// Whether the HSM's firmware is at least min_version (a dotted version
// text), read from its information text; "supported" is false and the
// reading's code returned when the firmware version cannot be read.
int IsServerVerSupported(HSESSIONCTX session, const char* min_version, bool& supported);

#endif  // VQ_TOOLS_LIB_VERSION_H
