// SPDX-License-Identifier: Apache-2.0
// vq_client_handles.h - release functions of library handles and library
// memory for VQUniquePtr (vq_system_helper.h), through the exported D*
// functions. The handle ones take the address of the caller's handle
// variable, which the D* function sets to null.
#ifndef VQ_CLIENT_VQ_CLIENT_HANDLES_H
#define VQ_CLIENT_VQ_CLIENT_HANDLES_H

#include "velkor.h"
#include "vq_system_helper.h"

inline void DestroyDMemory(void* p) { DFree(p); }
inline void DestroyKeyHandle(HKEYCTX* phKey) { DDestroyKey(phKey, 0); }
inline void DestroyKeyHandleRemove(HKEYCTX* phKey) { DDestroyKey(phKey, REMOVE_FROM_HSM); }
inline void DestroyMetadataHandle(HOBJMETACTX* phMeta) { DDestroyObjMetadata(phMeta, 0); }
inline void DestroyP11AttrHandle(HP11ATTRCTX* phMeta) { DDestroyHSMP11Info(phMeta, 0); }
inline void DestroyHashHandle(HHASHCTX* phHash) { DDestroyHash(phHash); }
inline void DestroySessionHandle(HSESSIONCTX* phSession) { DCloseSession(phSession, 0); }
inline void DestroySessionHandlePhysically(HSESSIONCTX* phSession) {
  DCloseSession(phSession, CLOSE_REMOVE_FROM_CACHE);
}

#endif  // VQ_CLIENT_VQ_CLIENT_HANDLES_H
