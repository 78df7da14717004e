// SPDX-License-Identifier: Apache-2.0
// listings.h - object, blob and session listings and the IP filter.
#ifndef VQ_USERS_LISTINGS_H
#define VQ_USERS_LISTINGS_H

#include "velkor.h"

// Requests 16 (objects), 40 (PKCS#11 maps) and 87 (blobs).
int ListObjs(DWORD aap, HSESSIONCTX session, ListObjCallback_t callback, void* param);
// Request 515.
int Mod_Stat_Get_Usr_Sessions(HSESSIONCTX session, ListUserSessionsCallback_t callback, void* param);

// A dotted IPv4 address in network byte order (0 for no text). Text that is
// not an IPv4 address gives D_INVALID_PARAM.
int ParseIpFilterAddress(const char* text, DWORD* address);
// Request 519. A callback that returns non-zero stops with D_CALLBACK_ERROR.
int Mod_Stat_Ip_Filter(HSESSIONCTX session, BYTE op, const char* user, DWORD address,
                       ListIpFilterCallback_t callback, void* param, DWORD* status);

#endif  // VQ_USERS_LISTINGS_H
