// SPDX-License-Identifier: Apache-2.0
// pix_request.h - the two roads of a PIX request: through a caller's HSM
// session (DPIXPost and its siblings) and through a PIX handle.
#ifndef VQ_PIX_PIX_REQUEST_H
#define VQ_PIX_PIX_REQUEST_H

#include "pix/pix_transfer.h"
#include "velkor.h"

// Leaves the HTTP status and the transfer details in the session, a failed
// transfer included; a request that never got a serving handle leaves them.
int DoPIXRequest(HSESSIONCTX session, const char* key_id, const char* cert_id, const char* chain_id,
                 const PixRequestArgs& req, const PixResponseOut& out);
int DoPIXRequestEx(void* pix_handle, const PixRequestArgs& req, const PixResponseOut& out);
bool PixMethodToRequestType(DWORD method, PIXHttpRequestType* type);
void PixResponseClear(PIX_RESPONSE* response);
// 1001 when a header line is null (checked before any transfer).
int PixCheckHeaderLines(const char* const* headers, DWORD count);

#endif  // VQ_PIX_PIX_REQUEST_H
