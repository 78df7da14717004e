// SPDX-License-Identifier: Apache-2.0
// module_init.h - the module's life cycle: C_Initialize (configuration,
// log, credentials, connection record), C_Finalize and C_GetInfo.
#ifndef VORAXP11_MODULE_INIT_H
#define VORAXP11_MODULE_INIT_H

#include "p11_types.h"

namespace vp11 {

CK_RV C_Initialize(CK_VOID_PTR init_args);
CK_RV C_Finalize(CK_VOID_PTR reserved);
CK_RV C_GetInfo(CK_INFO_PTR info);

}  // namespace vp11

#endif  // VORAXP11_MODULE_INIT_H
