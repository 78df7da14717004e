// SPDX-License-Identifier: Apache-2.0
// byok_export.h - DByokExport: a key of the HSM prepared for import into a
// cloud key vault. Type 1 builds the key-transfer JSON document (an
// ephemeral AES key of the HSM wrapped under the vault's RSA key, the target
// key wrapped under that AES key); type 2 gives the target key wrapped
// directly under an RSA key with OAEP.
#ifndef VQ_TRANSFER_BYOK_EXPORT_H
#define VQ_TRANSFER_BYOK_EXPORT_H

#include <string>

#include "velkor.h"

constexpr DWORD kByokTypeAzure = 1;
constexpr DWORD kByokTypeAws = 2;

// The key-transfer document: the fixed template with the three values
// written as JSON strings (quoted and escaped) in their places. 1001 for a
// text that is not valid UTF-8.
int MakeByokAzureJson(const std::string& kid, const std::string& ciphertext, const std::string& generator,
                      std::string& out);

// Room for a key of this algorithm wrapped with AES key wrap with padding.
DWORD GetEstimatedKwpWrappedKeySize(DWORD alg_id);


// report (may be null): the ephemeral key left on the HSM, if any.
int ExportByokAzureKey(HSESSIONCTX session, const char* key_id, const char* kek_id, const void* data,
                       BYTE** out_data, DWORD* out_data_len, BYOK_EXPORT_REPORT* report);
int ExportByokAwsKey(HSESSIONCTX session, const char* key_id, const char* kek_id, const void* data, BYTE** out_data,
                     DWORD* out_data_len);

#endif  // VQ_TRANSFER_BYOK_EXPORT_H
