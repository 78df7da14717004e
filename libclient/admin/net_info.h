// SPDX-License-Identifier: Apache-2.0
// net_info.h - the HSM's network configuration (request 510) and the
// statistics item of its information block.
#ifndef VQ_ADMIN_NET_INFO_H
#define VQ_ADMIN_NET_INFO_H

#include <cstddef>

#include "velkor.h"

// Converts a reply of request 510 (the payload) for the given flags:
// *interfaces receives a DAlloc array of *count records; with flags 1 the
// extended record, when the payload holds it, fills *extended. 1006 for a
// payload shorter than its interface count says.
int ParseNetInfo(const BYTE* payload, size_t payload_len, DWORD flags, SYS_NET_INFO** interfaces, DWORD* count,
                 SYS_NET_INFO_1* extended);

int GetNetInfo(HSESSIONCTX session, BYTE** net_info, DWORD* net_info_count, DWORD flags);
int GetStatInfo(HSESSIONCTX session, DWORD* sessions, DWORD* cpu, DWORD* unit, DWORD* mem_total, DWORD* mem_used,
                DWORD* swap_total, DWORD* swap_used);

#endif  // VQ_ADMIN_NET_INFO_H
