// SPDX-License-Identifier: Apache-2.0
#include "transport/host_resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "transport/tlog.h"

// Looks a host up with getaddrinfo, which may block on name service, and reports whether it has an
// IPv4 address. A null saddr turns the call into a plain check, and on failure *saddr is left
// untouched. A null or empty name fails without a lookup.
bool VQ_GetHostByName(const char* szHostName, in_addr* saddr) {
  TLOG_D(nullptr, nullptr, "host_address=\"%s\" saddr=%p", szHostName ? szHostName : "NULL",
         static_cast<void*>(saddr));
  bool ok = false;
  if (szHostName != nullptr && szHostName[0] != '\0') {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(szHostName, nullptr, &hints, &result);
    if (rc == 0 && result != nullptr) {
      for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
          // The address is copied by value because the list it sits in is freed below.
          if (saddr != nullptr) *saddr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
          ok = true;
          break;
        }
      }
    }
    if (result != nullptr) ::freeaddrinfo(result);
    if (!ok)
      TLOG_E(nullptr, "Can't resolve HSM address(reentrant win).",
             "host_name=\"%s\" host_ptr=%p h_sockerr=%d error_str=\"%s\"", szHostName,
             static_cast<const void*>(nullptr), rc, rc != 0 ? gai_strerror(rc) : "no IPv4 address");
  } else {
    TLOG_E(nullptr, "Can't resolve HSM address(reentrant win).",
           "host_name=\"%s\" host_ptr=%p h_sockerr=%d error_str=\"%s\"", szHostName ? szHostName : "NULL",
           static_cast<const void*>(nullptr), 0, "empty host name");
  }
  TLOG_D(nullptr, nullptr, "bool_rv=%s", ok ? "TRUE" : "FALSE");
  return ok;
}
