// SPDX-License-Identifier: Apache-2.0
// permissions.h - object permissions and single-object backup screens.
#ifndef VKSHELL_SCREENS_PERMISSIONS_H
#define VKSHELL_SCREENS_PERMISSIONS_H

#include "screens/keys/object_screen.h"


// The confirmation sentence of a grant.
void PrintGrantedObjPermissions(const char* own_user, const char* other_user, DWORD mask);

#endif  // VKSHELL_SCREENS_PERMISSIONS_H
