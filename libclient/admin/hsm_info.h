// SPDX-License-Identifier: Apache-2.0
// hsm_info.h - what the HSM reports about itself: the information block of
// request 503 cut into its items, the system health of request 509 and the
// information text of the keep-alive information probe.
#ifndef VQ_ADMIN_HSM_INFO_H
#define VQ_ADMIN_HSM_INFO_H

#include <cstddef>

#include "core/session_context.h"
#include "velkor.h"

constexpr DWORD kStatItemCount = 10;
constexpr DWORD kStatItemAll = 9;
constexpr DWORD kHsmInfoTextMin = 1024;

// One item of the information block: where it lies in the reply and how
// large it is once delivered.
struct StatItem {
  DWORD reply_offset;
  DWORD reply_size;
  DWORD out_size;
};
extern const StatItem kStatItems[kStatItemCount];

// Request 503 for one item (or, with get_all, every item into a SYS_ALL_INFO).
int Mod_Stat_Get_Info(HSESSIONCTX session, DWORD item, BYTE* data, DWORD* data_len, BOOL get_all);
// Cuts the item(s) out of a reply payload; D_NOT_IMPLEMENTED for an item the
// payload does not hold.
int Parse_Mod_Stat_Get_Info(const BYTE* payload, size_t payload_len, DWORD item, BYTE* out, DWORD* out_len,
                            BOOL get_all);
int GetSysHealth(HSESSIONCTX session, SYS_HEALTH* health);
// The information text, NUL-terminated and cut to the buffer.
int GetHCMInfo(HSESSIONCTX session, BYTE* data, DWORD* data_len);

int GetHsmInfo(HSESSIONCTX session, BOOL* final_flag, DWORD param, BYTE* data, DWORD* data_len);
// The information text (HI_HSM_INFO) for the families below: the member of
// the session hooks record (core/session_context.h) the start-up list installs.
int ReadHsmInfoText(SESSION_CTX* ctx, char* text, DWORD* text_len);

#endif  // VQ_ADMIN_HSM_INFO_H
