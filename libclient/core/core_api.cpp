// SPDX-License-Identifier: Apache-2.0
// The core family's exported shells: the library heap and the result-code
// texts.
#include <cstring>

#include "core/error_table.h"
#include "velkor.h"
#include "vq_memory.h"

// Exports thin wrappers over the library heap and the table of result-code texts. Memory from
// DAlloc goes back through DFree. A text lookup either returns a pointer to static text or copies
// both strings into the caller's buffers.
VQ_EXPORT void* DAlloc(DWORD dwSize) { return Malloc(dwSize); }

VQ_EXPORT void DFree(void* pvBuffer) { Free(pvBuffer); }

extern "C" VQ_EXPORT const char* DGetReturnCodeString(int nErrorValue, DWORD eErrorType) {
  const vq::SErrorTable& texts = vq::ErrorTexts(nErrorValue);
  return eErrorType == DESC_MSG ? texts.szErrorDesc : texts.szErrorCode;
}

extern "C" VQ_EXPORT int DGetErrorString(int nErrorValue, char* szErrorCode, char* szErrorDesc) {
  if (szErrorCode == nullptr || szErrorDesc == nullptr) return D_INVALID_PARAM;
  const vq::SErrorTable& texts = vq::ErrorTexts(nErrorValue);
  std::strcpy(szErrorCode, texts.szErrorCode);
  std::strcpy(szErrorDesc, texts.szErrorDesc);
  // The 17 characters are the 16 of NOT_LISTED_ERROR plus its terminator, so only an exact match
  // yields -999999.
  return std::strncmp(szErrorCode, "NOT_LISTED_ERROR", 17) == 0 ? -999999 : D_SUCCESS;
}
