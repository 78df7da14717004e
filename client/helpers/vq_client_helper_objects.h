// SPDX-License-Identifier: Apache-2.0
// vq_client_helper_objects.h - removing every object of the session's user
// and storing a memory buffer as an HSM file object, through the library's
// exported D* functions.
#ifndef VQ_CLIENT_HELPER_OBJECTS_H
#define VQ_CLIENT_HELPER_OBJECTS_H

#include "velkor.h"

// Listing callback: appends each name to the std::vector<std::string> that
// pParam points to and ignores the final call. Always 0.
int ListUsersCallback(char* szUserName, void* pParam, BOOL bFinal);

// Lists the session user's objects and removes each one, in the order
// listed. An error the HSM reports for one object does not keep the others
// from going; a transport failure (a negative code) stops at once. Returns
// the first failure (the listing's, then the removals'), else 0.
int RemoveAllUserObjects(HSESSIONCTX hSession);

// Read callback of DWriteFile over a DBLOB (pParam): the whole blob in one
// call, final. Refuses (D_INVALID_DATA_LENGTH) a buffer smaller than the blob.
int ReadBufferCallback(BYTE* pbBuffer, DWORD* pdwLen, void* pParam, BOOL* pbFinal);

// Writes dwBlobLen bytes as the file object szObjId; DWriteFile's result.
int ImportBlob(HSESSIONCTX hSession, const char* szObjId, const BYTE* pbBlob, DWORD dwBlobLen);

#endif  // VQ_CLIENT_HELPER_OBJECTS_H
