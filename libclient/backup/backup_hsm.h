// SPDX-License-Identifier: Apache-2.0
// backup_hsm.h - the whole HSM streamed into a local backup file and back.
// Firmware from 3.10.0.1 on is backed up with the extended request (a
// 64-bit length, then the raw stream), older firmware with the legacy one;
// firmware from 3.9.0.2 on is restored with the extended request.
#ifndef VQ_BACKUP_BACKUP_HSM_H
#define VQ_BACKUP_BACKUP_HSM_H

#include "velkor.h"

inline constexpr char kMinBackupExVersion[] = "3.10.0.1";
inline constexpr char kMinRestoreExVersion[] = "3.9.0.2";

int GetHsmBackupEx(HSESSIONCTX session, const char* path, const char* pin);
int GetHsmBackup(HSESSIONCTX session, const char* path, const char* pin);
int RestoreHsmBackupEx(HSESSIONCTX session, int op, const char* path, const char* pin);
int RestoreHsmBackup(HSESSIONCTX session, int op, const char* path, const char* pin);
int BackupHsm(HSESSIONCTX session, const char* path, const char* pin);
int RestoreHsm(HSESSIONCTX session, int op, const char* path, const char* pin);

// pin: 33 bytes, filled with the saved credential's secret (at most 32).
int GetWinCredentialBackupPin(const char* target, char* pin);
int BackupData(HSESSIONCTX session, const char* path, const char* pin, int direction);

#endif  // VQ_BACKUP_BACKUP_HSM_H
