// SPDX-License-Identifier: Apache-2.0
// vq_client_helper.h - firmware version numbers and the validators of ids,
// passwords and short decimal texts, shared by the library and the programs.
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

// len 0 means the text's own length. A user id is 1 to 16 ASCII letters or
// digits.
bool IsValidUserId(const char* user, int len);
// An object name of 1 to 32 ASCII letters, digits or "_", optionally after a
// valid user id and "/", at most 49 characters in all.
bool IsValidObjectId(const char* object_id, int len);

inline constexpr size_t kPkcs8PwdMinLen = 8;
inline constexpr size_t kPkcs8PwdMaxLen = 16;
// No password (null), the empty text, or kPkcs8PwdMinLen to kPkcs8PwdMaxLen
// characters.
bool IsValidPkcs8Pwd(const char* pwd);

// A text of at most 4 characters right-aligned over "0000" and read as four
// decimal digits (each character minus '0', unchecked); 5 or more give 0.
int DigitStr2Int(const char* szYear);

// The largest dwCount of a replication cross-check list; 0 when it is empty.
DWORD GetMaxNodeCount(const CROSS_CHECK_NODE* peers, DWORD peers_count);

#endif  // VQ_CLIENT_HELPER_H
