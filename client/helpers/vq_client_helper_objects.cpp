// SPDX-License-Identifier: Apache-2.0
// Removing a user's objects and writing a buffer as a file object, through
// the library's exported functions only.
#include "helpers/vq_client_helper_objects.h"

#include <cstring>
#include <string>
#include <vector>

int ListUsersCallback(char* szUserName, void* pParam, BOOL bFinal) {
  if (bFinal || szUserName == nullptr || pParam == nullptr) return 0;
  static_cast<std::vector<std::string>*>(pParam)->emplace_back(szUserName);
  return 0;
}

int RemoveAllUserObjects(HSESSIONCTX hSession) {
  std::vector<std::string> ids;
  // Names the listing delivered before it failed are still removed.
  int first_failure = DListObjs(hSession, ListUsersCallback, &ids);
  if (first_failure < 0) return first_failure;  // the connection is gone
  for (std::string& id : ids) {
    const int rv = DRemoveObj(hSession, id.data());
    if (rv == D_SUCCESS) continue;
    if (first_failure == D_SUCCESS) first_failure = rv;
    // The connection is gone: nothing more can be removed over it.
    if (rv < 0) break;
  }
  return first_failure;
}

int ReadBufferCallback(BYTE* pbBuffer, DWORD* pdwLen, void* pParam, BOOL* pbFinal) {
  if (pbBuffer == nullptr || pdwLen == nullptr || pParam == nullptr || pbFinal == nullptr) return D_INVALID_PARAM;
  const auto* blob = static_cast<const DBLOB*>(pParam);
  if (blob->pvData == nullptr && blob->dwDataLen != 0) return D_INVALID_PARAM;
  // The library offers at most *pdwLen bytes of room.
  if (blob->dwDataLen > *pdwLen) return D_INVALID_DATA_LENGTH;
  if (blob->dwDataLen != 0) std::memcpy(pbBuffer, blob->pvData, blob->dwDataLen);
  *pdwLen = blob->dwDataLen;
  *pbFinal = TRUE;
  return 0;
}

int ImportBlob(HSESSIONCTX hSession, const char* szObjId, const BYTE* pbBlob, DWORD dwBlobLen) {
  // The library only reads the blob and the id through these pointers.
  DBLOB blob{const_cast<BYTE*>(pbBlob), dwBlobLen};
  return DWriteFile(hSession, const_cast<char*>(szObjId), dwBlobLen, ReadBufferCallback, &blob);
}
