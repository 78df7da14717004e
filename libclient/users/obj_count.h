// SPDX-License-Identifier: Apache-2.0
// obj_count.h - a user's object counts per algorithm (request 84, a JSON
// reply).
#ifndef VQ_USERS_OBJ_COUNT_H
#define VQ_USERS_OBJ_COUNT_H

#include <vector>

#include "velkor.h"

// True when the record can be filled; else false with the code in ret.
bool CheckGetUserObjCount(HSESSIONCTX session, const VQ_USER_OBJ_COUNT* count, int& ret);

// Fills count from the reply document {"<alg id>": <count>, ...}: one entry
// per member, in the order of the member names compared as text. An empty
// document leaves no array. On a failure no array is left attached.
int Json2UserObjCount(const std::vector<BYTE>& data, VQ_USER_OBJ_COUNT* count);

int Mod_Core_Get_User_Obj_Count(HSESSIONCTX session, VQ_USER_OBJ_COUNT* obj_count);

#endif  // VQ_USERS_OBJ_COUNT_H
