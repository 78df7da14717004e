// SPDX-License-Identifier: Apache-2.0
// shared_utils.cpp - small helpers several families share.
#include "util/shared_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

// Independent helpers without shared state: in-place upper-casing, IPv4 formatting, XOR, version
// comparison, file size and a TOTP counter. Most return early or refuse on null pointers, while
// LibVersionCmp needs two arrays of four elements.
void ArrayToUpper(BYTE* data, DWORD len) {
  if (data == nullptr) return;
  for (DWORD i = 0; i < len; ++i) data[i] = static_cast<BYTE>(toupper(data[i]));
}

char* ServerIPToLocalStr(DWORD ip_network_order, char* out, size_t out_size, int flag) {
  if (out == nullptr || out_size == 0) return out;
  // Set first, so that each early return below leaves an empty text.
  out[0] = '\0';
  // Both values read the same in either byte order, so no conversion is needed.
  if (flag == 1 && (ip_network_order == 0 || ip_network_order == 0xFFFFFFFFu)) return out;
  in_addr addr{};
  addr.s_addr = ip_network_order;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) return out;
  const size_t len = strnlen(text, out_size - 1);
  memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

void XOR_BUFFERS(const BYTE* a, const BYTE* b, BYTE* out, DWORD len) {
  if (a == nullptr || b == nullptr || out == nullptr) return;
  for (DWORD i = 0; i < len; ++i) out[i] = static_cast<BYTE>(a[i] ^ b[i]);
}

int LibVersionCmp(const DWORD* a, const DWORD* b) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

uint64_t VQ_GetFileSize(FILE* file) {
  if (file == nullptr) return 0;
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int TotpInfo2Mf(uint64_t now, uint64_t start, uint64_t step, uint64_t* moving_factor) {
  if (step == 0 || moving_factor == nullptr) return D_INVALID_PARAM;
  // The OATH window starts five steps back; before that there is no
  // negative counter to wrap into.
  constexpr uint64_t kStepsBack = 5;
  // The comparison keeps the unsigned subtraction from wrapping. With start 0 and step 30, now 330
  // gives 11 steps and a factor of 6.
  const uint64_t steps = now > start ? (now - start) / step : 0;
  *moving_factor = steps > kStepsBack ? steps - kStepsBack : 0;
  return D_SUCCESS;
}
