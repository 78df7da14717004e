// SPDX-License-Identifier: Apache-2.0
// spb_certs.h - SPB participant keys, certificate requests, certificate and
// PKCS#12 import and export, certificate maps and their activation.
#ifndef VQ_LIBCLIENT_SPB_SPB_CERTS_H
#define VQ_LIBCLIENT_SPB_SPB_CERTS_H

#include "velkor.h"

namespace vq::spb {

constexpr DWORD kSpbKeyAttrBit = 0x1000;

// Request codes of the caller's parameter word (bit 31 first, then bit 30).
DWORD ImportCertCode(DWORD param);
DWORD NewSearchMapCode(DWORD param);

int GenerateKey(HSESSIONCTX session, const char* id, char* key_name, DWORD key_param);
int ImportCertificate(HSESSIONCTX session, BYTE activate, const char* user, const BYTE* cert, DWORD cert_len,
                      const char* domain, DWORD param);
int ImportPkcs12(HSESSIONCTX session, BYTE activate, const char* user, const char* path, const char* password,
                 const char* domain, DWORD key_attr);
int ExportPkcs12(HSESSIONCTX session, const char* password, const char* id, const char* reserved, BYTE** out,
                 DWORD* out_len, DWORD reserved_flags);
int GetCertificate(HSESSIONCTX session, const char* id, BYTE** out, DWORD* out_len);
int MapInfo(HSESSIONCTX session, const char* id, EXT_MAP_2_OBJ_INFO* map);
int ActivateCertificate(HSESSIONCTX session, const char* id, const char* domain, DWORD param);
int SetIspbMap(HSESSIONCTX session, const char* map_name, const char* key_id, const char* cert_id, DWORD param);
int DeactivateCertificate(HSESSIONCTX session, const char* id);

}  // namespace vq::spb

#endif  // VQ_LIBCLIENT_SPB_SPB_CERTS_H
