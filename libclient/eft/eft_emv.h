// SPDX-License-Identifier: Apache-2.0
// eft_emv.h - EMV issuer-side work of the HSM: authorisation response
// cryptograms (ARPC) by three methods, EMV MACs, the PIN block of a PIN
// change, the ICC dynamic number check, script encryption with an optional
// MAC, and a new HSM key derived from EMV data.
#ifndef VQ_EFT_EFT_EMV_H
#define VQ_EFT_EFT_EMV_H

#include "velkor.h"

constexpr size_t kEmvMacLen = 8;
constexpr DWORD kArpcMaxCsuLen = 4;
constexpr DWORD kArpcMaxPadLen = 8;

// op EFT_ARPC_OP_*: 1 and 2 send the caller's VQ_CALC_ARPC_EMV_METHOD_1
// (70 or 79 bytes, request 30020); 3 MACs ARQC || CSU || PAD of a
// VQ_CALC_ARPC_EMV_METHOD_2 with request 30014. arpc: 8 bytes.
int Mod_Eft_Emv_Calc_Arpc(HSESSIONCTX session, DWORD op, const void* in, BYTE* arpc);
// DCalculateARPC: operation 1 from single arguments.
int CalculateArpc(HSESSIONCTX session, const char* issuer_mk, const char* pan, const BYTE* seq, const BYTE* arqc,
                  const BYTE* arc, BYTE* arpc);
// Request 30014. PAN, sequence number and nonce are optional; the reply (at
// most 8 bytes) fills that many bytes of mac.
int Mod_Eft_Emv_Mac(HSESSIONCTX session, BYTE op, const char* ik, const char* pan, const BYTE* seq,
                    const BYTE* nonce, DWORD data_len, const BYTE* data, BYTE* mac);
int Mod_Eft_Emv_Pin_Block(HSESSIONCTX session, BYTE op, const BYTE* nonce, const char* transport_key,
                          const char* issuer_mk, const char* issuer_smc_mk, const char* pan, const BYTE* seq,
                          const BYTE* old_block, const BYTE* new_block, BYTE* out, DWORD* out_len);
int Mod_Eft_Emv_Check_Idn(HSESSIONCTX session, const char* ik, const char* pan, const BYTE* seq, const BYTE* atc,
                          const BYTE* un, const BYTE* idn);
int Mod_Eft_Emv_Enc(HSESSIONCTX session, BYTE enc_op, const char* enc_ik, const BYTE* enc_nonce, BYTE mac_op,
                    const char* mac_ik, const BYTE* mac_nonce, const char* pan, const BYTE* seq, DWORD data_len,
                    const BYTE* data, DWORD* enc_len, BYTE* enc, BYTE* mac);
// Request 30019; on success the new key is opened into *key.
int Mod_Eft_Emv_Derive_Key(HSESSIONCTX session, const char* src_key, WORD buffer_len, const BYTE* buffer, BYTE op,
                           DWORD attrib, const char* dst_key, HKEYCTX* key);

#endif  // VQ_EFT_EFT_EMV_H
