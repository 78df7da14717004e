// SPDX-License-Identifier: Apache-2.0
// pkcs12.h - PKCS#12 in and out of the HSM: assembled and unpacked by the
// HSM (requests 66 and 67), or locally from an exported RSA key and
// certificate, and a PKCS#12 file decoded here and stored as a key and a
// certificate object.
#ifndef VQ_CERTS_P12_HSM_H
#define VQ_CERTS_P12_HSM_H

#include "velkor.h"

// Request 66: the PKCS#12 in a new library buffer (release with DFree).
// Names of up to 50 characters (longer: D_INVALID_KEY_ID); a password of up
// to 17 (longer: D_PWD_SIZE_ERROR); both are refused, never cut.
int mod_core_p12_export(HSESSIONCTX session, const char* password, const char* key_name, const char* cert_name,
                        BYTE** out, DWORD* out_len);
// Request 67, the PKCS#12 in the same message. pub_key_name null or empty:
// no public key object.
int mod_core_p12_import(HSESSIONCTX session, const BYTE* pkcs12, DWORD pkcs12_len, const char* password,
                        DWORD key_attributes, const char* key_name, const char* pub_key_name, const char* cert_name);
// The PKCS#12 assembled here from the exported private key and certificate.
int ExportPKCS12Local(HSESSIONCTX session, const char* password, const char* key_id, const char* cert_id,
                      BYTE** out, DWORD* out_len);
// Decodes the file, imports its key and stores its certificate.
// *failed_step (when given): the IMPORT_P12_STEP_* that failed, 0 when none
// did or the arguments were refused before the first.
int ImportPKCS12File(HSESSIONCTX session, const char* path, const char* password, const char* key_id,
                     DWORD key_attributes, const char* cert_id, DWORD* failed_step = nullptr);

#endif  // VQ_CERTS_P12_HSM_H
