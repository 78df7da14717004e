// SPDX-License-Identifier: Apache-2.0
// hsm_p11_info.h - the HSM's PKCS#11 information document (request 57).
#ifndef VQ_P11META_HSM_P11_INFO_H
#define VQ_P11META_HSM_P11_INFO_H

#include "velkor.h"

constexpr DWORD kHsmP11InfoMaxLen = 15360;

// The document's text into buffer; *length in: room, out: bytes. A reply
// with a header id other than 0 gives D_ERROR_NOTIFY, a longer one D_MORE_DATA.
int Mod_Core_Hsm_P11_Info(HSESSIONCTX session, BYTE* buffer, DWORD* length);
int GetHsmP11Info(HSESSIONCTX session, HP11ATTRCTX* out);

#endif  // VQ_P11META_HSM_P11_INFO_H
