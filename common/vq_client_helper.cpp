// SPDX-License-Identifier: Apache-2.0
#include "vq_client_helper.h"

#include "vq_number.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kPowers[19] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
};

}  // namespace

uint64_t Version2Qword(const char* szVersion) {
  if (szVersion == nullptr) return 0;
  constexpr size_t kPlaces = sizeof(kPowers) / sizeof(kPowers[0]);
  const std::string_view text(szVersion);
  uint64_t result = 0;
  size_t position = 0;
  size_t end = text.size();
  while (end > 0) {
    if (text[end - 1] < '0' || text[end - 1] > '9') {
      if (position % 3 != 0) position += 3 - position % 3;
      --end;
      continue;
    }
    size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    // Digits beyond the table cannot be represented; they are dropped
    // rather than read past the table.
    const size_t room = position < kPlaces ? kPlaces - position : 0;
    const size_t kept = std::min(end - begin, room);
    uint64_t run = 0;
    if (kept > 0 && vq::ParseNumberAs<uint64_t>(text.substr(end - kept, kept), 0, UINT64_MAX, &run))
      result += run * kPowers[position];
    position += end - begin;
    end = begin;
  }
  return result;
}

char* ParseServerVersion(const char* szServer, char* szVersion) {
  if (szServer == nullptr || szVersion == nullptr) return szVersion;
  size_t prefix_len = std::strlen(kServerInfoPrefix);
  if (std::strncmp(szServer, kServerInfoPrefix, prefix_len) != 0) return szVersion;
  // The word after the phrase, as a scanf "%s" would take it: leading blanks
  // skipped, up to the next blank.
  const char* p = szServer + prefix_len;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  size_t n = 0;
  while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\n' && p[n] != '\r' && p[n] != '\v' &&
         p[n] != '\f')
    ++n;
  // A word longer than the caller's buffer is not a version the HSM sends;
  // keep what fits instead of writing past the buffer.
  if (n > kServerVersionBufLen - 1) n = kServerVersionBufLen - 1;
  std::memcpy(szVersion, p, n);
  szVersion[n] = '\0';
  char* dash = std::strchr(szVersion, '-');
  if (dash) *dash = '\0';
  return szVersion;
}

int CompServerVersion(uint64_t qwVersion, uint64_t qwServerVersion) {
  if (qwVersion == qwServerVersion) return 0;
  return qwVersion < qwServerVersion ? 1 : -1;
}

bool IsSupportedServerVersion(uint64_t qwVersion, uint64_t qwServerVersion) {
  return CompServerVersion(qwVersion, qwServerVersion) >= 0;
}

bool IsSupportedServerVersion(const char* version, uint64_t qwServerVersion) {
  return IsSupportedServerVersion(Version2Qword(version), qwServerVersion);
}

const char* DwordIp2String(DWORD ip) {
  thread_local char text[INET_ADDRSTRLEN];
  in_addr addr{};
  addr.s_addr = ip;
  if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) text[0] = '\0';
  return text;
}

namespace {

constexpr int kMaxUserIdLen = 16;
constexpr int kMaxObjectNameLen = 32;
constexpr int kMaxObjectIdLen = 49;

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length to check: len, or the text's own length (counted no further
// than limit + 1, which is already too long) when len is 0.
int LengthToCheck(const char* text, int len, int limit) {
  if (len != 0) return len;
  return static_cast<int>(strnlen(text, static_cast<size_t>(limit) + 1));
}

// Every one of the len characters passes; a NUL fails, so a len beyond the
// text's end never reads past its terminator.
template <typename Pred>
bool AllOf(const char* text, int len, Pred ok) {
  for (int i = 0; i < len; ++i) {
    if (!ok(text[i])) return false;
  }
  return true;
}

}  // namespace

bool IsValidUserId(const char* user, int len) {
  if (user == nullptr) return false;
  len = LengthToCheck(user, len, kMaxUserIdLen);
  if (len < 1 || len > kMaxUserIdLen) return false;
  return AllOf(user, len, IsAsciiAlnum);
}

bool IsValidObjectId(const char* object_id, int len) {
  if (object_id == nullptr) return false;
  len = LengthToCheck(object_id, len, kMaxObjectIdLen);
  if (len < 1 || len > kMaxObjectIdLen) return false;
  int slash = -1;
  for (int i = 0; i < len && object_id[i] != '\0'; ++i) {
    if (object_id[i] == '/') {
      slash = i;
      break;
    }
  }
  const char* name = object_id;
  int name_len = len;
  if (slash >= 0) {
    // An empty owner is no user id (and IsValidUserId would read 0 as "the
    // whole text").
    if (slash == 0 || !IsValidUserId(object_id, slash)) return false;
    name = object_id + slash + 1;
    name_len = len - slash - 1;
  }
  if (name_len < 1 || name_len > kMaxObjectNameLen) return false;
  return AllOf(name, name_len, [](char c) { return IsAsciiAlnum(c) || c == '_'; });
}

bool IsValidPkcs8Pwd(const char* pwd) {
  if (pwd == nullptr) return true;
  const size_t len = strnlen(pwd, kPkcs8PwdMaxLen + 1);
  return len == 0 || (len >= kPkcs8PwdMinLen && len <= kPkcs8PwdMaxLen);
}

int DigitStr2Int(const char* szYear) {
  if (szYear == nullptr) return 0;
  const size_t len = strnlen(szYear, 5);
  if (len > 4) return 0;
  int value = 0;
  return vq::ParseNumberAs<int>(std::string_view(szYear, len), 0, 9999, &value) ? value : 0;
}

DWORD GetMaxNodeCount(const CROSS_CHECK_NODE* peers, DWORD peers_count) {
  if (peers == nullptr) return 0;
  DWORD max_count = 0;
  for (DWORD i = 0; i < peers_count; ++i) max_count = std::max(max_count, peers[i].dwCount);
  return max_count;
}
