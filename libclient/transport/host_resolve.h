// SPDX-License-Identifier: Apache-2.0
// host_resolve.h - host name or dotted IPv4 address to an IPv4 address.
#ifndef VQ_TRANSPORT_HOST_RESOLVE_H
#define VQ_TRANSPORT_HOST_RESOLVE_H

#include <netinet/in.h>

// True when the name resolves; the first IPv4 address goes to *saddr when
// saddr is given.
bool VQ_GetHostByName(const char* szHostName, in_addr* saddr);

#endif  // VQ_TRANSPORT_HOST_RESOLVE_H
