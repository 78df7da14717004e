// SPDX-License-Identifier: Apache-2.0
// bchain.h - the blockchain module: key creation and derivation, import and
// export, addresses, signatures, hashes and key information. Each sender
// checks its arguments, builds one request and reads its one reply.
#ifndef VQ_LIBCLIENT_BCHAIN_BCHAIN_H
#define VQ_LIBCLIENT_BCHAIN_BCHAIN_H

#include <cstddef>

#include "velkor.h"
#include "vq_aap.h"

// ---- predicates (one byte in, true when the HSM accepts the value)
bool IsValidXPrvVersion(BYTE ver);       // 1, 2, 3, 0x80, 0xEF
bool IsValidEd25519CkdType(BYTE type);   // 1, 2
bool IsValidP256CkdType(BYTE type);      // 1
bool IsPkExportVer(BYTE ver);            // 0, 0x80, 0xEF, 0xB0
bool IsPkExportFormat(BYTE format);      // 1 to 11
bool IsValidSigType(BYTE type);          // 1 to 5
bool IsValidSigHashMode(BYTE mode);      // 1 to 7
bool IsValidEdDsaSigType(BYTE type);     // 246 to 254
bool IsValidPbkType(BYTE type);          // 1 to 12

// ---- key creation and derivation
BchainCreatePkSeedPartsLen DivideSeed3Parts(DWORD len);
// Takes the same type, data and length as CopyBchainCreatePkData but no output, so it can judge
// the caller's data without a request record at hand.
int CheckCreatePkData(BYTE type, const BYTE* data, DWORD data_len);
// Fills the type-specific start of BchainCreatePk.data (out: 1152 bytes,
// zeroed by the caller) from the caller's data.
int CopyBchainCreatePkData(BYTE type, BYTE* out, const BYTE* data, DWORD data_len);
// The seed is binary and comes with its length, unlike the words and password of SetBip39SeedXprv,
// which end at their terminator.
int SetBip32SeedXprv(BchainCreatePkBip32SeedXprv* out, BYTE ver, const BYTE* seed, DWORD seed_len);
// words: a field of 766 bytes, pwd one of 256; each must hold its terminator.
int SetBip39SeedXprv(BchainCreatePkBip39SeedXprv* out, BYTE ver, const char* words, const char* pwd);
// The key information is passed as const here: the check can look at the pointer but fills nothing
// in.
int CheckBip32XprvCkdParams(BYTE ver, const char* par, const char* dst, const VQ_BCHAIN_KEY_INFO* info);
int CheckBip32Ed25519XprvCkdParams(BYTE ckd_type, BYTE ver, const char* par, const char* dst,
                                   const VQ_BCHAIN_KEY_INFO* info);
int CheckBip32P256XprvCkdParams(BYTE ckd_type, BYTE ver, const char* par, const char* dst,
                                const VQ_BCHAIN_KEY_INFO* info);
int CheckPkImportParams(BYTE format, const BYTE* data, DWORD data_len);
// data is the address of the caller's pointer, and the const in its type keeps this check from
// changing that pointer.
int CheckPkExportParams(BYTE format, BYTE ver, BYTE compressed, const char* id, BYTE* const* data,
                        const DWORD* data_len);
int CheckBchainEd2XParams(const char* pk, const char* to);

// Called by DBchainCreateXPrv with its own arguments in the same order, less the reserved one.
int Mod_Bchain_Create_Pk(HSESSIONCTX session, BYTE type, DWORD attribute, const char* id, const BYTE* data,
                         DWORD data_len);
int Mod_Bchain_Bip32_Xprv_Ckd(HSESSIONCTX session, BYTE ver, DWORD index, DWORD attribute, const char* par,
                              const char* dst, VQ_BCHAIN_KEY_INFO* out_key_info);
// ckd_type and ver are both BYTE, index and attribute both DWORD, par and dst both text, so a
// swapped pair compiles without an error.
int Mod_Bchain_Bip32_Ed25519_Xprv_Ckd(HSESSIONCTX session, BYTE ckd_type, BYTE ver, DWORD index, DWORD attribute,
                                      const char* par, const char* dst, VQ_BCHAIN_KEY_INFO* out_key_info);
int Mod_Bchain_Bip32_P256_Xprv_Ckd(HSESSIONCTX session, BYTE ckd_type, BYTE ver, DWORD index, DWORD attribute,
                                   const char* par, const char* dst, VQ_BCHAIN_KEY_INFO* out_key_info);
// dwOpt of DBchainCreateCkd: reads in as that option's record, writes a
// VQ_BCHAIN_KEY_INFO to out.
int Mod_Bchain_Create_Ckd(HSESSIONCTX session, DWORD opt, const BYTE* in, BYTE* out);
int Mod_Bchain_Pk_Import(HSESSIONCTX session, BYTE format, DWORD attribute, const char* id, const BYTE* data,
                         DWORD data_len);
// data has one more level of indirection than in Mod_Bchain_Get_Pbk: the caller passes the address
// of a pointer, not a buffer.
int Mod_Bchain_Pk_Export(HSESSIONCTX session, BYTE format, BYTE ver, BYTE compressed, const char* id,
                         BYTE** data, DWORD* data_len);
// The attribute comes last here, whereas Mod_Bchain_Pk_Import takes it before the key id.
int Mod_Bchain_Ed2X(HSESSIONCTX session, const char* pk, const char* to, DWORD attribute);

// ---- addresses
bool CheckGetAddrParamRelations(BYTE type, BYTE ver, const char* hrp);
// Null pointers are refused first, then the combination. A type without a prefix still needs hrp
// to be an empty string, not null: type 5 takes version 0 with "", while type 3 takes version 0
// with "bc" or "tb" and refuses "BC".
int CheckGetAddrParams(BYTE type, BYTE ver, const char* hrp, const char* pk, const BYTE* out,
                       const DWORD* out_len);
// After the session check, a null out with a valid out_len returns VQ_BCHAIN_MAX_ADDR_LEN at once,
// even for an unknown type, and sends nothing. Otherwise the address is received in a local
// buffer, refused if empty, and then handed to the caller.
int Mod_Bchain_Get_Addr(HSESSIONCTX session, BYTE type, BYTE ver, const char* hrp, const char* pk, BYTE* out,
                        DWORD* out_len);

// ---- signatures, hashes and key information
int CheckSigParams(BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len, const char* pk, const BYTE* sig,
                   const DWORD* sig_len);
int CheckEdDsaSigParams(BYTE type, const char* cstr, const BYTE* data, DWORD data_len, const char* pk,
                        const BYTE* sig, const DWORD* sig_len);
// The public key comes before the signature here, while CheckVerifyParams takes the signature
// first; the same difference holds between the two verify senders below.
int CheckEdDsaVerifyParams(BYTE type, const char* cstr, const BYTE* data, DWORD data_len, BYTE pbk_type,
                           const BYTE* pbk, DWORD pbk_len, const BYTE* sig, DWORD sig_len);
int CheckVerifyParams(BYTE sig_type, BYTE hash_mode, const BYTE* hash, DWORD hash_len, const BYTE* sig,
                      DWORD sig_len, BYTE pbk_type, const BYTE* pbk, DWORD pbk_len, const VQ_BCHAIN_PBK* out_pbk);
// The output buffer is not among the parameters, so this check cannot tell a null buffer from a
// real one. The same is true of the two checks that follow.
int CheckHashParams(BYTE mode, const BYTE* data, DWORD data_len, const DWORD* hash_len);
int CheckGetPbkParams(BYTE type, const char* id, const DWORD* data_len);
int CheckGetKeyInfoParams(const char* id, const DWORD* data_len);

int Mod_Bchain_Sign(HSESSIONCTX session, BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len,
                    const char* pk, BYTE* sig, DWORD* sig_len);
// cstr carries no length and ends at its terminator; the message is binary and is measured by
// data_len.
int Mod_Bchain_EdDsa_Sign(HSESSIONCTX session, BYTE type, const char* cstr, const BYTE* data, DWORD data_len,
                          const char* pk, BYTE* sig, DWORD* sig_len);
int Mod_Bchain_EdDsa_Verify(HSESSIONCTX session, BYTE type, const char* cstr, const BYTE* data, DWORD data_len,
                            BYTE pbk_type, const BYTE* pbk, DWORD pbk_len, const BYTE* sig, DWORD sig_len);
// Serves two exported calls. DBchainVerify passes a public key and a null out_pbk;
// DBchainRecoverPbkFromSignature passes the type VQ_BCHAIN_PBK_RECOVER, no key, and the record to
// be filled in out_pbk.
int Mod_Bchain_Verify(HSESSIONCTX session, BYTE sig_type, BYTE hash_mode, const BYTE* hash, DWORD hash_len,
                      const BYTE* sig, DWORD sig_len, BYTE pbk_type, const BYTE* pbk, DWORD pbk_len,
                      VQ_BCHAIN_PBK* out_pbk);
int Mod_Bchain_Hash(HSESSIONCTX session, BYTE mode, const BYTE* data, DWORD data_len, BYTE* hash,
                    DWORD* hash_len);
int Mod_Bchain_Get_Pbk(HSESSIONCTX session, BYTE type, const char* id, BYTE* data, DWORD* data_len);
int Mod_Bchain_Key_Info(HSESSIONCTX session, const char* id, void* data, DWORD* data_len);

#endif  // VQ_LIBCLIENT_BCHAIN_BCHAIN_H
