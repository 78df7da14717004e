// SPDX-License-Identifier: Apache-2.0
#include "vq_client_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
  uint64_t result = 0;
  size_t position = 0;
  for (size_t i = std::strlen(szVersion); i-- > 0;) {
    char c = szVersion[i];
    if (c >= '0' && c <= '9') {
      // Digits beyond the table cannot be represented; they are dropped
      // rather than read past the table.
      if (position < sizeof(kPowers) / sizeof(kPowers[0]))
        result += static_cast<uint64_t>(c - '0') * kPowers[position];
      ++position;
    } else if (position % 3 != 0) {
      position += 3 - position % 3;
    }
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
