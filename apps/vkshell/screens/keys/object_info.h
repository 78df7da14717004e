// SPDX-License-Identifier: Apache-2.0
// object_info.h - listings, the information and actions screen, removal, and
// the object reads the other "Keys/Objects" screens share.
#ifndef VKSHELL_SCREENS_OBJECT_INFO_H
#define VKSHELL_SCREENS_OBJECT_INFO_H

#include "screens/keys/object_screen.h"

enum ObjAttributeChangeOption { kExit = 0, kEditMetadata = 1, kBlockUnblock = 2, kGenerateP10CSR = 3 };

struct MenuOption {
  const char* label;
  ObjAttributeChangeOption id;
};


int PrintCommonObjInfo(HSESSIONCTX session, const char* name, const char* width, DWORD flags);
int PrintSP80057ObjInfo(HSESSIONCTX session, const char* name, const char* width, DWORD flags);
int PrintCommonMetadataObjInfo(HSESSIONCTX session, const char* name, const char* width);
int GetCommonMetadataObjInfo(HSESSIONCTX session, const char* name, const char* width);
int GetObjAttributeChangeOption(bool not_blocked, bool asym_private, ObjAttributeChangeOption* option);
int BlockUnblockObj(HKEYCTX key, SMenuOption* option, const char* name, bool blocked);

const char* KMIPDateTime2STring(QWORD seconds);
const char* QWDateTime2String(QWORD seconds);
const char* KMIPState2String(BYTE state);
const char* KMIPMask2String(QWORD mask);

// Whether the logged-in user may export keys: decides the key-open flags
// (0 when yes, 2 when no).
bool CanNSUserExportKey(HSESSIONCTX session);
bool CanUserExport(const USER_PA_INFO& info);

// Opens the object and reads the properties asked for (null outputs are
// skipped); a failure is reported ("Error accessing key.") and returned.
int GetObjectProperties(HSESSIONCTX session, const char* name, DWORD* alg, DWORD* temporary, DWORD* read_lock,
                        DWORD* encrypted, DWORD* blocked, DWORD flags);

#endif  // VKSHELL_SCREENS_OBJECT_INFO_H
