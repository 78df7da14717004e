// SPDX-License-Identifier: Apache-2.0
// adm_operation.h - the numbered administration operations of DAdmOperation.
#ifndef VQ_ADMIN_ADM_OPERATION_H
#define VQ_ADMIN_ADM_OPERATION_H

#include "velkor.h"

int AdmOperation(HSESSIONCTX session, DWORD param, BYTE* data, DWORD data_len, DWORD flags);

#endif  // VQ_ADMIN_ADM_OPERATION_H
