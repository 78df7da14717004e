// mechanisms.h - the fixed mechanism list of the slot and the size range and
// capability flags of each mechanism in it.
#ifndef VORAXP11_MECHANISMS_H
#define VORAXP11_MECHANISMS_H

#include <cstddef>

#include "p11_types.h"

#ifndef CKF_EC_F_2M
#define CKF_EC_F_2M (1UL << 21)
#endif

namespace vp11 {

inline constexpr size_t kMechanismCount = 57;
extern const CK_MECHANISM_TYPE kMechanismList[kMechanismCount];

struct MechanismInfoRow {
  CK_MECHANISM_TYPE type;
  const char* names;  // the table row's name or names, for the log
  CK_ULONG min_key_size;
  CK_ULONG max_key_size;
  CK_FLAGS flags;
};

// The row of a listed mechanism, or null.
const MechanismInfoRow* FindMechanismInfo(CK_MECHANISM_TYPE type);

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);

}  // namespace vp11

#endif  // VORAXP11_MECHANISMS_H
