// obj_perm_backup.h - object permissions and single-object backup screens.
#ifndef VKSHELL_OBJ_PERM_BACKUP_H
#define VKSHELL_OBJ_PERM_BACKUP_H

#include "obj_screen.h"

int ObjSubPermissionsOptAdd(HSESSIONCTX session, SMenuOption* option);
int ObjSubPermissionsOptRemove(HSESSIONCTX session, SMenuOption* option);
int ObjSubPermissionsOptListTrustees(HSESSIONCTX session, SMenuOption* option);
int ObjSubPermissionsOptListTrusters(HSESSIONCTX session, SMenuOption* option);
int ObjOptBackup(HSESSIONCTX session, SMenuOption* option);
int ObjOptRestore(HSESSIONCTX session, SMenuOption* option);

// The confirmation sentence of a grant.
void PrintGrantedObjPermissions(const char* own_user, const char* other_user, DWORD mask);

#endif  // VKSHELL_OBJ_PERM_BACKUP_H
