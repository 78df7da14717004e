// SPDX-License-Identifier: Apache-2.0
// The details that only one kind of HSM object has, printed after its
// common attributes; the post-quantum parameter sets, the kept-secret names
// and fixed lists of algorithm identifiers.
#ifndef VQ_CLIENT_VQ_REPORT_OBJ_H
#define VQ_CLIENT_VQ_REPORT_OBJ_H

#include <string>
#include <vector>

#include "velkor.h"

struct PrintSpecificObjInfoFormatTable {
  char str[64];
  char bit[64];
  char unsig[64];
  char hex[64];
  char offset[64];
};

struct PqcAlgInfo {
  const char* alg;
  const char* hash_type;  // null when the set has none
  const char* mode;       // null when the set has none
  int sec_level;
};

PrintSpecificObjInfoFormatTable GetPrintSpecificObjInfoFormatTable(const char* out_format);
int PrintSpecificObjInfo(HSESSIONCTX session, const char* id, const char* out_format, DWORD get_user_key_flags);

int PrintRsaSpecificInfo(HKEYCTX key, const char* format_str, const char* format_bit);
int PrintSymKeySpecificInfo(HSESSIONCTX session, const char* id, HKEYCTX key, const char* format_str);
int PrintECKeyInfo(HKEYCTX key, const char* format_bit);
int PrintCertInfo(HKEYCTX key, int left_spacing);
int PrintMapObjInfo(HKEYCTX key, const char* format_offset, const char* format_str);
int PrintExtMapObjInfo(HSESSIONCTX session, const char* id, const char* format_str);
int PrintP11MapInfo(HSESSIONCTX session, const char* id, const char* format_str, const char* format_hex,
                    const char* format_offset, const char* format_unsigned);
int PrintCspObjInfo(HSESSIONCTX session, const char* id, const char* format_str);
int PrintPqcKeyInfo(DWORD alg, const char* format_str, const char* format_unsig);

const PqcAlgInfo& GetSlhDsaPrintInfo(DWORD alg);
DWORD RemovePubKeyFlag(DWORD alg);
std::string GetSKeepSecLevelString(BYTE level);
std::string GetSKeepAuthType(WORD type);
void PrintBchainKeyInfo(const VQ_BCHAIN_KEY_INFO& info);

// The certificate lines over a decoded record (the tail of PrintCertInfo).
void PrintCertBasicInfo(const CERT_X509_BASIC_INFO& info, int left_spacing);
// The PKCS#11 map lines over a record (the tail of PrintP11MapInfo).
void PrintP11MapRecord(const PKCS11_OBJ_MAP& map, const char* format_str, const char* format_hex,
                       const char* format_offset, const char* format_unsigned);

const std::vector<int>& GetHashAlgIdList();
const std::vector<int>& GetSymAlgIdList();
const std::vector<int>& GetAsymECDHAlgIdList();
const std::vector<int>& GetAsymDHAlgIdList();
const std::vector<int>& GetAsymAlgIdList();

#endif  // VQ_CLIENT_VQ_REPORT_OBJ_H
