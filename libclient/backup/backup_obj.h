// SPDX-License-Identifier: Apache-2.0
// backup_obj.h - one object out of the HSM as a PIN-protected backup blob,
// and such a blob back in under a given name.
#ifndef VQ_BACKUP_BACKUP_OBJ_H
#define VQ_BACKUP_BACKUP_OBJ_H

#include <cstddef>

#include "velkor.h"

constexpr size_t kBackupPinMin = 8;
constexpr size_t kBackupPinMax = 32;

int Mod_Core_Backup_Obj(HSESSIONCTX session, const char* id, const char* pin, BYTE* data, DWORD* data_len);
int Mod_Core_Restore_Obj(HSESSIONCTX session, const char* id, const char* pin, const BYTE* data, DWORD data_len);
int BackupObject(HSESSIONCTX session, DWORD op, const char* id, const char* pin, BYTE* data, DWORD* data_len);

#endif  // VQ_BACKUP_BACKUP_OBJ_H
