// SPDX-License-Identifier: Apache-2.0
// clear_transfer.h - keys, certificates, chains and files brought into the HSM
// and taken out in clear, PKCS#8 and PKCS#12 forms; certificate requests and
// PSKC translation.
#ifndef VKSHELL_SCREENS_CLEAR_TRANSFER_H
#define VKSHELL_SCREENS_CLEAR_TRANSFER_H

#include <string>

#include "screens/keys/object_screen.h"


int ExportP10CSR(HSESSIONCTX session, SMenuOption* option, const char* key_id);
int ImportFileScreen(HSESSIONCTX session, SMenuOption* option, int obj_type);
bool IsAlgCorrect(int alg);
int IsObjectInHsm(HSESSIONCTX session, const char* name);
SecretAnswer GetNewPKCS8Pwd();
int GetAssociatedObject(HSESSIONCTX session, const char* name, char* out, DWORD size);
// The PKCS#11 association of a key, a public key made now (pub, may be
// empty) and a certificate; the failed step is named. report: what was done.
int AssociateP11Keys(HSESSIONCTX session, const char* private_key, const char* pub, const char* cert,
                     ASSOCIATE_REPORT* report);

// The default subject of a certificate request for key_id: "/CN=" and the key
// id with its first '/' turned into '_', or the user, '_' and the key id.
std::string DefaultCsrDn(const char* user, const char* key_id);
// A PSKC key id usable as a file name: not empty, no '/', not "." or "..",
// no control characters.
bool IsPlainKeyIdFileName(const char* key_id);
// The output path of one OATH blob: the directory, a '/' unless it already
// ends in one, then the key id.
std::string OathBlobPath(const std::string& dir, const char* key_id);

#endif  // VKSHELL_SCREENS_CLEAR_TRANSFER_H
