// SPDX-License-Identifier: Apache-2.0
// crl_modules.h - the certificate-against-CRL check made in the HSM and the
// list of modules loaded in it.
#ifndef VQ_TOOLS_CRL_MODULES_H
#define VQ_TOOLS_CRL_MODULES_H

#include "velkor.h"

int CRLCertCheck(HSESSIONCTX session, const char* crl, const char* cert_id, const char* cert_or_chain);
int ListLoadedModules(HSESSIONCTX session, ListLoadedModulesCallback callback, void* param);

#endif  // VQ_TOOLS_CRL_MODULES_H
