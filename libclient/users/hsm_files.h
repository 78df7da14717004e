// SPDX-License-Identifier: Apache-2.0
// hsm_files.h - local files kept as HSM blob objects: stored with the blob
// creation (request 25), read back with the object export (request 20).
#ifndef VQ_USERS_HSM_FILES_H
#define VQ_USERS_HSM_FILES_H

#include "velkor.h"

// Collects size bytes through the callback (input that ends early is
// padded with zeros) and stores them unchanged. A failing callback gives
// D_CALLBACK_ERROR and creates nothing.
int WriteFileFromCallback(HSESSIONCTX session, const char* id, DWORD size, ReadLocalFileCallback_t callback,
                          void* param);
int WriteFileBuffer(HSESSIONCTX session, const char* id, const BYTE* data, DWORD size, DWORD options);
// Hands the whole object to the callback once; a failing callback gives
// D_CALLBACK_ERROR.
int ReadFileToCallback(HSESSIONCTX session, const char* id, WriteLocalFileCallback_t callback, void* param);
int ReadFileBuffer(HSESSIONCTX session, const char* id, BYTE** data, DWORD* size);

#endif  // VQ_USERS_HSM_FILES_H
