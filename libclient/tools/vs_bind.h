// SPDX-License-Identifier: Apache-2.0
// vs_bind.h - binding the HSM to the remote key service from the bind
// string the service hands out, and removing the binding. The bind string
// carries a pre-shared key: it never reaches a log line and every copy of
// it is wiped.
#ifndef VQ_TOOLS_VS_BIND_H
#define VQ_TOOLS_VS_BIND_H

#include <cstddef>

#include "velkor.h"
#include "vq_aap.h"

// Room of the decoded bind string.
constexpr size_t kVsBindStringBuf = 340;

// The plain bind string in buffer (zeroed, buffer_size bytes): the string
// itself when it holds a '|', else its Base64 decoding. Null when it cannot
// be decoded or is kVsBindStringBuf - 1 characters or longer.
const char* GetDecodedVSBindString(const char* bind_string, char* buffer, size_t buffer_size);
int VSBindString2BindInfo(const char* bind_string, VS_BIND_INFO* info);
int CheckVsBindInfoV1Struct(const VS_BIND_INFO* info);
bool IsValidBindInfoId(const char* id);
// Binds with info; unbinds with null.
int Mod_Stat_Vs_Bind(HSESSIONCTX session, const VS_BIND_INFO* info);
int VSBindHSM(HSESSIONCTX session, const char* bind_string);

#endif  // VQ_TOOLS_VS_BIND_H
