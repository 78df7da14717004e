// SPDX-License-Identifier: Apache-2.0
// vq_client_helper.h - firmware version numbers shared by the library and
// the programs.
//
// A version number packs a dotted version text into 64 bits with three
// decimal digits per component, the last component lowest: "5.0.32.0" is
// 5000032000. Numbers compare as plain integers.
#ifndef VQ_CLIENT_HELPER_H
#define VQ_CLIENT_HELPER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "velkor.h"

// The phrase that starts the HSM's information text; the version word
// follows it.
inline constexpr const char* kServerInfoPrefix = "Dori Vovuda Davoze ";
inline constexpr size_t kServerVersionBufLen = 256;

uint64_t Version2Qword(const char* szVersion);

// Copies the version word that follows kServerInfoPrefix in szServer into
// szVersion (a zeroed buffer of kServerVersionBufLen bytes), cut at its first
// "-". A text without the phrase leaves the buffer empty. Returns szVersion.
char* ParseServerVersion(const char* szServer, char* szVersion);

// 0 when equal, 1 when qwVersion is lower than qwServerVersion, -1 when higher.
int CompServerVersion(uint64_t qwVersion, uint64_t qwServerVersion);

// True when the server version is at least the required one.
bool IsSupportedServerVersion(uint64_t qwVersion, uint64_t qwServerVersion);
bool IsSupportedServerVersion(const char* version, uint64_t qwServerVersion);

// Dotted-decimal text of an IPv4 address given in network byte order, in a
// buffer of the calling thread that the next call overwrites.
const char* DwordIp2String(DWORD ip);

#endif  // VQ_CLIENT_HELPER_H
