// SPDX-License-Identifier: Apache-2.0
// kek_wrap.h - request 42: a key of the HSM wrapped under a key-encryption
// key (KEK) of the HSM, or wrapped bytes unwrapped into a new key; and the
// wrapped export that DExportKey builds on it.
#ifndef VQ_TRANSFER_KEK_WRAP_H
#define VQ_TRANSFER_KEK_WRAP_H

#include "velkor.h"

// Request 42. bOP 1 wraps szObjId under szKekId, 2 unwraps pbData into a
// new object szObjId with nAlgId and dwAttrib. Library paddings 0 to 4 are
// sent as they are, 8 as 5; others give 1013. An IV of more than 32 bytes
// gives 1011; names that do not fit their 50-byte fields give 1035. With
// ppbExport the reply (the wrapped key) comes in a new DAlloc buffer
// (release with DFree). With bUseHsmIvAutoGen on a wrap the HSM makes the
// IV: the reply ends with a 32-byte field whose first dwIVLen bytes are that
// IV, copied to pbOutIV (dwIVLen bytes written to *pdwOutIVLen).
int Mod_Core_Kek_Wrap_Obj(HSESSIONCTX hSession, BYTE bOP, BYTE bMode, DWORD dwPadding, const BYTE* pbIV,
                          DWORD dwIVLen, const char* szKekId, const char* szObjId, int nAlgId, DWORD dwAttrib,
                          const BYTE* pbData, DWORD dwDataLen, BYTE** ppbExport, DWORD* pdwExportLen,
                          bool bUseHsmIvAutoGen, BYTE* pbOutIV, DWORD* pdwOutIVLen);

// The wrap reply carries an HSM-made IV: asked for, somewhere to put it, an
// IV length, and a mode other than the key-wrap modes 4 and 64.
bool HasWrapAutoIV(bool is_auto_iv, const BYTE* out_iv, const DWORD* out_iv_len, DWORD iv_len, BYTE mode);

// Format selector of the wrapped-key blob types: 18 gives -33 (PKCS#8),
// 19 gives -37 (KMIP), every other type 0 (the key as the HSM keeps it).
int WrappedKeyBlobType2AlgId(DWORD blob_type);

// key_id wrapped under kek (a symmetric key with its mode, padding and IV,
// or an RSA key with its padding) into the caller's buffer. Null data is a
// size query (the wrap runs all the same); a short buffer gives 1005 with
// the needed length. An IV made by the HSM is kept in the KEK handle so a
// later decryption with it uses that IV.
int ExportWrappedKeyBlob(HSESSIONCTX session, const char* key_id, int key_alg, HKEYCTX kek, BYTE* data,
                         DWORD* data_len);

#endif  // VQ_TRANSFER_KEK_WRAP_H
