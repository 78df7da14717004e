// SPDX-License-Identifier: Apache-2.0
// eftd_conf.h - the payment daemon's settings in the HSM: switching it on and
// off, resetting, reading (a JSON document, as a list of partition records
// or as the text itself) and setting header length, PIN length, restrict-KCV
// and key aliases.
#ifndef VQ_ADMIN_EFTD_CONF_H
#define VQ_ADMIN_EFTD_CONF_H

#include <cstddef>
#include <vector>

#include "velkor.h"

// Longest key name or alias: one field less its terminator.
constexpr size_t kEftdNameMax = EFTD_KEY_NAME_FIELD - 1;

int Mod_Eftd_Activate(HSESSIONCTX session, BYTE status);
int Mod_Eftd_Reset_Conf(HSESSIONCTX session);
int Mod_Eftd_Get_Conf_Raw(HSESSIONCTX session, std::vector<BYTE>* document);
// *list is {0, null} on every failure.
int Mod_Eftd_Get_Conf(HSESSIONCTX session, VQ_EFTD_CONF_LIST* list);
// *json: the document and a NUL in a library buffer (DFree); null on failure.
int Mod_Eftd_Get_Conf_Json(HSESSIONCTX session, char** json);
int Mod_Eftd_Set_Byte_Len(HSESSIONCTX session, DWORD aap, BYTE len);
int Mod_Eftd_Set_Msg_Hdr_Len(HSESSIONCTX session, BYTE len);
int Mod_Eftd_Set_Pin_Len(HSESSIONCTX session, BYTE len);
int Mod_Eftd_Set_Restrict_Kcv(HSESSIONCTX session, BYTE restrict_kcv);
// A null or empty alias removes the key's mapping.
int Mod_Eftd_Set_Alias(HSESSIONCTX session, const char* key, const char* alias);

bool CheckEftdAliasParams(HSESSIONCTX session, const char* key, const char* alias, int& ret);
// The document's bytes into *list (library arrays; {0, null} on failure).
int Json2EftConfList(const BYTE* data, size_t data_len, VQ_EFTD_CONF_LIST* list);

void FreeEftdConfList(VQ_EFTD_CONF_LIST* list);

#endif  // VQ_ADMIN_EFTD_CONF_H
