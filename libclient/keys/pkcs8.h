// SPDX-License-Identifier: Apache-2.0
// pkcs8.h - requests 45 and 48: a key of the HSM exported as a PKCS#8
// envelope made by the HSM under a password, and an envelope handed to the
// HSM to be stored as a new key. The envelope travels as opaque bytes; the
// password only inside the request record, never in a log line.
#ifndef VQ_KEYS_PKCS8_H
#define VQ_KEYS_PKCS8_H

#include "velkor.h"

int CheckCoreP8ExportParams(HSESSIONCTX sessionCtx, const char* szKeyId, const char* szSecret,
                            BYTE* const* ppbKeyEnvelope, const DWORD* pdwKeyEnvelopeLen);
int CheckCoreP8ImportParams(HSESSIONCTX sessionCtx, const char* szKeyId, const char* szSecret, DWORD dwKeyAlg,
                            DWORD dwAttrib, const BYTE* pbKeyEnvelope, DWORD dwKeyEnvelopeLen);

// *ppbKeyEnvelope: a new DAlloc buffer (release with DFree), handed out only
// on success; an empty reply gives length 0 and no buffer.
int Mod_Core_P8_Export(HSESSIONCTX sessionCtx, const char* szKeyId, const char* szSecret, BYTE** ppbKeyEnvelope,
                       DWORD* pdwKeyEnvelopeLen);
int Mod_Core_P8_Import(HSESSIONCTX sessionCtx, const char* szKeyId, const char* szSecret, DWORD dwKeyAlg,
                       DWORD dwAttrib, const BYTE* pbKeyEnvelope, DWORD dwKeyEnvelopeLen);

#endif  // VQ_KEYS_PKCS8_H
