// SPDX-License-Identifier: Apache-2.0
// class_attrs.h - the attributes PKCS#11 gives every object of a class,
// answered for objects whose record does not carry them.
#ifndef VORAXP11_CLASS_ATTRS_H
#define VORAXP11_CLASS_ATTRS_H

#include "p11_types.h"

namespace vp11 {

// When the attribute belongs to the class of the handle type (HM_*), writes
// the value the module knows for it (what it does with the object, or the
// standard's default) with the usual length rules into *rv and answers
// true; false for an attribute the class does not have.
bool GetClassAttributeDefault(CK_OBJECT_HANDLE object, int handle_type, CK_ATTRIBUTE* attribute, CK_RV* rv);

}  // namespace vp11

#endif  // VORAXP11_CLASS_ATTRS_H
