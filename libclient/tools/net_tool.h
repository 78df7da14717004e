// SPDX-License-Identifier: Apache-2.0
// net_tool.h - the HSM's network tools (ping, trace route) and the
// replication cross-check.
#ifndef VQ_TOOLS_NET_TOOL_H
#define VQ_TOOLS_NET_TOOL_H

#include "velkor.h"

// 0, or 1001 / 1015 with the reason logged.
int CheckStaticNetToolParams(BYTE tool, const char* target, char** result, DWORD* result_len);
// *result: a DAlloc buffer holding the tool's output as a text.
int Mod_Stat_Net_Tool(HSESSIONCTX session, BYTE tool, const char* target, char** result, DWORD* result_len);
// *result: a DAlloc buffer holding the CROSS_CHECK_NODE records as sent.
int Mod_Stat_Repl_Cross_Check(HSESSIONCTX session, BYTE** result, DWORD* result_len);
int VIRIToolRun(HSESSIONCTX session, DWORD option, const char* target, void** result, DWORD* result_len);

#endif  // VQ_TOOLS_NET_TOOL_H
