// SPDX-License-Identifier: Apache-2.0
#include "object/object_access.h"

#include "log/p11_log.h"
#include "module_state.h"
#include "object/attr_map.h"
#include "object/class_attrs.h"
#include "object/computed_attrs.h"
#include "object/hw_clock.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "status.h"

namespace vp11 {
namespace {

// Attributes fixed when the object was made (PKCS#11 modifiability).
bool IsFixedAfterCreation(CK_ATTRIBUTE_TYPE type, int handle_type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_KEY_TYPE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PUBLIC_KEY_INFO:
    case CKA_EC_PARAMS:
      return true;
    // For handle types other than a certificate these four fall through as changeable, so
    // CheckModifiable goes on to its value checks.
    case CKA_SUBJECT:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
    case CKA_CERTIFICATE_TYPE:
      return handle_type == HM_CERTIFICATE;  // they are the stored certificate's
    default:
      return false;
  }
}

// Decides whether one template entry may be changed, before SetP11Attributes adds it to the
// pending metadata. The order of the checks picks the error: a type that is computed or has no HSM
// counterpart answers CKR_ATTRIBUTE_TYPE_INVALID even if it is also listed as fixed, and a fixed
// type answers CKR_ATTRIBUTE_READ_ONLY whatever its value looks like.
CK_RV CheckModifiable(CK_OBJECT_HANDLE object, int handle_type, const CK_ATTRIBUTE& a) {
  if (IsComputedP11Attribute(a.type) || P11Attr2HSMAttr(a.type) == 0) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_TYPE_INVALID, "Attribute type cannot be set. Type: %s (0x%lx)",
                  AttributeTypeName(a.type), a.type);
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (IsFixedAfterCreation(a.type, handle_type)) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_READ_ONLY, "Attribute is read only. Type: %s", AttributeTypeName(a.type));
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  // This must come before the CK_BBOOL read below, which dereferences pValue. A null pointer is
  // refused whatever length goes with it.
  const CK_RV size = CheckAttrValueSize(a);
  if (size != CKR_OK || a.pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (a.type == CKA_SENSITIVE || a.type == CKA_EXTRACTABLE) {
    if (handle_type != HM_SECRET_KEY && handle_type != HM_PRIVATE_KEY) return CKR_ATTRIBUTE_READ_ONLY;
    const bool wanted = *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
    // When the current value cannot be read, known is false and only the tightening direction
    // passes: CKA_SENSITIVE to true, or CKA_EXTRACTABLE to false. Writing the value a key already
    // has also passes. For example, CKA_EXTRACTABLE set to true on an extractable key gives
    // wanted, known and current all true, so it is allowed; on a non-extractable key current is
    // false and it is refused.
    CK_BBOOL current = CK_FALSE;
    const bool known = HM_GetObjBoolAttr(object, a.type, &current);
    // A key may become sensitive and stop being extractable; never the reverse.
    const bool allowed = a.type == CKA_SENSITIVE ? (wanted || (known && !current)) : (!wanted || (known && current));
    if (!allowed) {
      P11_LOG_ERROR(CKR_ATTRIBUTE_READ_ONLY, "Key protection can only grow. Type: %s", AttributeTypeName(a.type));
      return CKR_ATTRIBUTE_READ_ONLY;
    }
  }
  return CKR_OK;
}

}  // namespace

CK_RV GetP11Attributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int handle_type, CK_ATTRIBUTE* attributes,
                       CK_ULONG count) {
  // The clock is answered from the session, so this branch has to come before the metadata check.
  if (handle_type == HM_HW_FEATURE) return GetHwClockAttributes(FindSession(session), attributes, count);
  if (!HM_HasObjectMeta(object)) {
    P11_LOG_ERROR(CKR_OBJECT_HANDLE_INVALID, "Could not retrieve object metadata.");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  // Every entry is answered; the call reports the first failure.
  CK_RV result = CKR_OK;
  // Sources are tried in order for each entry: the class default for types that are neither mapped
  // to the HSM nor computed, then the computed attributes, then the handle's metadata record. The
  // class default is asked once more if the answer so far is CKR_ATTRIBUTE_TYPE_INVALID.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE* a = &attributes[i];
    P11_LOG_DEBUG("Template type: %s (0x%x)  len: %lu  pointer: %p", AttributeTypeName(a->type),
                  static_cast<unsigned>(a->type), a->ulValueLen, a->pValue);
    CK_RV rv = CKR_OK;
    if (P11Attr2HSMAttr(a->type) == 0 && !IsComputedP11Attribute(a->type) &&
        GetClassAttributeDefault(object, handle_type, a, &rv)) {
      // Never stored: what the class gives every object.
    } else if (!GetNonNativeP11Attributes(session, object, handle_type, a, &rv)) {
      // False means the handle went away during the loop, not that the attribute is absent;
      // absence arrives through rv. The call ends at once and later entries stay unanswered.
      if (!HM_GetP11AttrFromObjMeta(object, a, &rv)) {
        P11_LOG_ERROR(CKR_OBJECT_HANDLE_INVALID, "Object handle released while reading attributes. Handle: %lu", object);
        return CKR_OBJECT_HANDLE_INVALID;
      }
      if (rv == CKR_OK)
        P11_LOG_DEBUG("Found Attribute (metadata). Template type: %s (0x%x)  len: %lu  pointer: %p",
                      AttributeTypeName(a->type), static_cast<unsigned>(a->type), a->ulValueLen, a->pValue);
    }
    // Not in the record and not computed for this object: the class's answer.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) GetClassAttributeDefault(object, handle_type, a, &rv);
    // Entries that give CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID and CKR_BUFFER_TOO_SMALL in that order
    // make the call return CKR_ATTRIBUTE_TYPE_INVALID, with the third entry still processed.
    if (rv != CKR_OK && result == CKR_OK) result = rv;
  }
  return result;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
  P11_LOG_ENTRY("hSession: %lu hObject: %lu pTemplate: %p Attribute count: %lu", session, object,
                static_cast<void*>(attributes), count);
  P11Session* s = nullptr;
  CK_RV rv = CheckInitAndSession(session, &s);
  // A null template is accepted when count is 0, since the loop in GetP11Attributes then never
  // touches it.
  if (rv == CKR_OK && attributes == nullptr && count != 0) rv = CKR_ARGUMENTS_BAD;
  int type = 0;
  if (rv == CKR_OK) {
    type = HM_GetKeyType(object);
    if (type == 0) {
      rv = CKR_OBJECT_HANDLE_INVALID;
      P11_LOG_ERROR(rv, "Could not retrieve object metadata.");
    }
  }
  if (rv == CKR_OK) rv = GetP11Attributes(session, object, type, attributes, count);
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

// Applies a template as a whole: entries are gathered in a temporary metadata object, sent to the
// HSM in one update, and only then put into the handle's record. An entry refused on the way
// therefore leaves both the HSM and the record as they were.
CK_RV SetP11Attributes(P11Session* s, CK_OBJECT_HANDLE object, int handle_type, const CK_ATTRIBUTE* attributes,
                       CK_ULONG count) {
  if (handle_type == HM_HW_FEATURE) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_READ_ONLY, "Hardware feature object is read only. Handle: %lu", object);
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  if (handle_type == 0 || !HM_HasObjectMeta(object)) {
    P11_LOG_ERROR(CKR_OBJECT_HANDLE_INVALID, "Could not retrieve object metadata.");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  // An object whose record gives no answer for CKA_MODIFIABLE counts as modifiable; only a stored
  // false blocks the change.
  CK_BBOOL modifiable = CK_TRUE;
  if (HM_GetObjBoolAttr(object, CKA_MODIFIABLE, &modifiable) && !modifiable) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_READ_ONLY, "Object is not modifiable. Handle: %lu", object);
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  HOBJMETACTX meta = nullptr;
  if (DCreateObjMetadata(&meta, 0) != 0) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to create temp object metadata handle.");
    return CKR_GENERAL_ERROR;
  }
  CK_RV rv = CKR_OK;
  // Unlike the read path, this stops at the first bad entry, because nothing may be sent once one
  // is refused.
  for (CK_ULONG i = 0; i < count && rv == CKR_OK; ++i) {
    const CK_ATTRIBUTE& a = attributes[i];
    P11_LOG_DEBUG("Attribute [type: 0x%x  len: %lu  pointer: %p] ", static_cast<unsigned>(a.type), a.ulValueLen,
                  a.pValue);
    rv = CheckModifiable(object, handle_type, a);
    if (rv == CKR_OK) rv = SetP11Attr2HSMObjMetadata(a, meta);
    if (rv != CKR_OK)
      P11_LOG_ERROR(rv, "Native PKCS#11 attributes failed. Template type: %s (0x%x)  len: %lu  pointer: %p error: %lu",
                    AttributeTypeName(a.type), static_cast<unsigned>(a.type), a.ulValueLen, a.pValue, rv);
  }
  std::string name;
  if (rv == CKR_OK) {
    name = HM_GetHSMObjId(object);
    // The handle can be released after the check at the top, so the name is tested again before it
    // is used to address the HSM object.
    if (name.empty()) {
      rv = CKR_OBJECT_HANDLE_INVALID;
      P11_LOG_ERROR(rv, "Could not retrieve object name. Handle: %lu", object);
    }
  }
  // Filled by UpdateKeyMetadata and handed on with the record to HM_ReplaceHsmP11ObjectMeta, so
  // the two calls must share the same value. The search tests expect that a record read before
  // this write does not replace it later.
  uint64_t stamp = 0;
  if (rv == CKR_OK) {
    const int code = UpdateKeyMetadata(s, name.c_str(), &meta, &stamp);
    if (code != 0) {
      rv = LibRv(code, {{kLibMetaReadOnly, CKR_ATTRIBUTE_READ_ONLY}});
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to define key metadata.");
    }
  }
  // The HSM has already accepted the change here. The local record follows it, never the other way
  // round, so a failed update cannot leave the handle showing values the HSM does not have.
  if (rv == CKR_OK && !HM_ReplaceHsmP11ObjectMeta(object, &meta, stamp)) {
    rv = CKR_OBJECT_HANDLE_INVALID;
    P11_LOG_ERROR(rv, "Failed to set meta object into object handle. Meta: %p Handle: %lu", meta, object);
  }
  // Both calls above take the address of meta and could clear it, hence the null test. Every path
  // after the creation reaches this point, which is why the steps test rv instead of returning
  // early.
  if (meta != nullptr) DDestroyObjMetadata(&meta, 0);
  return rv;
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
  P11_LOG_ENTRY("hObject: %lu   pTemplate: %p   Attribute count: %lu", object, static_cast<void*>(attributes), count);
  P11Session* s = nullptr;
  CK_RV rv = CheckInitAndSession(session, &s);
  if (rv == CKR_OK && attributes == nullptr && count != 0) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    // Type 0 stands for an unknown handle. The type is looked up once here and passed down, as the
    // fixed-attribute and key-protection rules depend on it.
    const int type = HM_GetKeyType(object);
    if (type == 0) {
      rv = CKR_OBJECT_HANDLE_INVALID;
      P11_LOG_ERROR(rv, "Could not retrieve object metadata.");
    } else {
      rv = SetP11Attributes(s, object, type, attributes, count);
      if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to set PKCS#11 metadata attributes.");
    }
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

// Reports a size for keys only, taken from their CKA_VALUE_LEN. Other known objects return CKR_OK
// with CK_UNAVAILABLE_INFORMATION in size, and an unknown handle gets that same value along with
// its error.
CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  P11_LOG_ENTRY("Session: %lu Object: %lu Size: %p", session, object, static_cast<void*>(size));
  P11Session* s = nullptr;
  CK_RV rv = CheckInitAndSession(session, &s);
  if (rv == CKR_OK && size == nullptr) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    const int type = HM_GetKeyType(object);
    *size = CK_UNAVAILABLE_INFORMATION;
    if (type == 0) {
      rv = CKR_OBJECT_HANDLE_INVALID;
    } else if (type == HM_SECRET_KEY || type == HM_PRIVATE_KEY || type == HM_PUBLIC_KEY) {
      CK_ULONG value = 0;
      CK_ATTRIBUTE a{CKA_VALUE_LEN, &value, sizeof(value)};
      CK_RV got = CKR_OK;
      GetNonNativeP11Attributes(session, object, type, &a, &got);
      // A key whose length cannot be had still succeeds, keeping the CK_UNAVAILABLE_INFORMATION
      // set above. Only CKR_DEVICE_REMOVED is passed on to the caller.
      if (got == CKR_OK)
        *size = value;
      else if (got == CKR_DEVICE_REMOVED)
        rv = got;
    }
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, "Size: %lu", size != nullptr ? *size : 0UL);
  return rv;
}

CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR new_object) {
  P11_LOG_ENTRY("Session: %lu Object: %lu Template: %p Count: %lu NewObject: %p", session, object,
                static_cast<void*>(attributes), count, static_cast<void*>(new_object));
  // Answered without checking the session or the arguments; new_object is not written.
  P11_LOG_RETURN(kLogDebug, CKR_FUNCTION_NOT_SUPPORTED, nullptr);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  P11_LOG_ENTRY("hSession: %lu  hObject: %lu", session, object);
  P11Session* s = nullptr;
  CK_RV rv = CheckInitAndSession(session, &s);
  // Tested before the name lookup so that the clock object answers CKR_ACTION_PROHIBITED and not
  // an invalid handle.
  if (rv == CKR_OK && HM_IsHwFeature(object)) {
    rv = CKR_ACTION_PROHIBITED;
    P11_LOG_ERROR(rv, "Hardware feature objects cannot be destroyed. Handle: %lu", object);
  }
  std::string name;
  if (rv == CKR_OK) {
    // An unknown handle and one without a stored name both end up as an empty name, and so share
    // one error.
    name = HM_GetKeyType(object) != 0 ? HM_GetHSMObjId(object) : std::string();
    if (name.empty()) {
      P11_LOG_DEBUG("Key not found!");
      rv = CKR_OBJECT_HANDLE_INVALID;
    }
  }
  if (rv == CKR_OK) {
    int code = 0;
    AutoReconnect(&code, s, nullptr, "Failed to remove key.",
                  [&] { return DRemoveObj(s->ctx, const_cast<char*>(name.c_str())); });
    // An object the HSM can no longer open counts as already removed, so the call succeeds and the
    // stale handle is dropped. On other failures the handle is kept and the caller can try again
    // with it.
    if (code == 0 || code == D_ERR_CANNOT_OPEN_OBJ) {
      HM_FreeKeyHandle(s->ctx, object);
    } else if (code < 0) {
      // Negative codes are treated as a lost connection, positive ones as a refusal by the library
      // or the HSM.
      rv = CKR_DEVICE_REMOVED;
      P11_LOG_ERROR(rv, "Failed to remove key. Network error.");
    } else {
      rv = CKR_GENERAL_ERROR;
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to remove key.");
    }
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

}  // namespace vp11
