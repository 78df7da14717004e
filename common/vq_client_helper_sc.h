// vq_client_helper_sc.h - sizes of the server-master-key shadows kept on
// smart cards, by shadow version.
#ifndef VQ_CLIENT_HELPER_SC_H
#define VQ_CLIENT_HELPER_SC_H

#include "velkor.h"

// Key material of one shadow: 24 bytes (version 1), 56 (version 2), else 0.
DWORD GetScMofNShadowMaterialLen(int version);
// Wire length of one shadow: the material plus position, M and N.
DWORD GetScMofNShadowLen(int version);

#endif  // VQ_CLIENT_HELPER_SC_H
