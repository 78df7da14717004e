// SPDX-License-Identifier: Apache-2.0
// p11_map.h - PKCS#11 map objects: create (38), update (41), list (40); a
// map is read back with the object export of request 39.
#ifndef VQ_USERS_P11_MAP_H
#define VQ_USERS_P11_MAP_H

#include "velkor.h"

// A null id makes a temporary name. The map data travels as given.
int Mod_Core_Create_P11_Map(HSESSIONCTX session, const char* id, BYTE temporary, const BYTE* data, DWORD data_len);
int Mod_Core_Update_P11_Map(HSESSIONCTX session, const char* id, DWORD update_mask, const BYTE* data,
                            DWORD data_len);
int ListP11Maps(HSESSIONCTX session, ListObjCallback_t callback, void* param);

#endif  // VQ_USERS_P11_MAP_H
