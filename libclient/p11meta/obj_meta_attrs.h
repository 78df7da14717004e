// SPDX-License-Identifier: Apache-2.0
// obj_meta_attrs.h - the two fixed attribute tables of PKCS#11 metadata
// documents: object metadata and the HSM's PKCS#11 information. They have one
// row type but separate id spaces.
#ifndef VQ_P11META_OBJ_META_ATTRS_H
#define VQ_P11META_OBJ_META_ATTRS_H

#include "velkor.h"

constexpr int kObjMetaAttrCount = 46;
constexpr int kP11InfoAttrCount = 36;

// Object-table id of HSM_OBJ_LEN, the object's length as the HSM keeps it.
constexpr DWORD kHsmObjLenAttr = 505;

extern const OBJ_MET_ATTR kObjMetaAttrs[kObjMetaAttrCount];
extern const OBJ_MET_ATTR kP11InfoAttrs[kP11InfoAttrCount];

// Row finder: the row with that id, or null.
using AttrRowFinder = const OBJ_MET_ATTR* (*)(DWORD dwId);

const OBJ_MET_ATTR* GetObjMetaOptionAttrs(DWORD dwId);
const OBJ_MET_ATTR* GetP11InfoAttrs(DWORD dwId);

#endif  // VQ_P11META_OBJ_META_ATTRS_H
