// SPDX-License-Identifier: Apache-2.0
// object_access.h - reading, changing, measuring, copying and destroying
// existing objects, and finding them.
#ifndef VORAXP11_OBJECT_ACCESS_H
#define VORAXP11_OBJECT_ACCESS_H

#include <cstdint>

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

struct P11Session;

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count);
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count);
CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR new_object);
CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

CK_RV GetP11Attributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int handle_type, CK_ATTRIBUTE* attributes,
                       CK_ULONG count);
CK_RV SetP11Attributes(P11Session* session, CK_OBJECT_HANDLE object, int handle_type, const CK_ATTRIBUTE* attributes,
                       CK_ULONG count);

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max_count, CK_ULONG_PTR count);
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session);
// One found record into an object handle; takes the record on success. stamp
// is the search's HM_NextMetaStamp(): an object that already has a handle
// takes the record unless it holds one read later. Another application's
// session object is no match: CKR_OK with *handle 0, the record dropped.
CK_RV ObjMetadata2P11Handle(CK_OBJECT_HANDLE* handle, HOBJMETACTX* meta, uint64_t stamp);

}  // namespace vp11

#endif  // VORAXP11_OBJECT_ACCESS_H
