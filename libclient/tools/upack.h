// SPDX-License-Identifier: Apache-2.0
// upack.h - firmware update packs: the upload and the header read here.
#ifndef VQ_TOOLS_UPACK_H
#define VQ_TOOLS_UPACK_H

#include "velkor.h"

int UPackPush(HSESSIONCTX session, DWORD pack_size, const BYTE* pack);
int UPackInfo(DWORD pack_size, const BYTE* pack, DWORD* version, BYTE** description, BYTE** signature);

#endif  // VQ_TOOLS_UPACK_H
