// SPDX-License-Identifier: Apache-2.0
// eft_pin.h - PIN blocks, card verification values, PIN offsets, DAC and
// PVV done by the HSM: each checks its arguments in a fixed order (the
// first failure wins and nothing is sent), builds one request and reads its
// reply. The exported shells are in eft_api.cpp.
#ifndef VQ_EFT_EFT_PIN_H
#define VQ_EFT_EFT_PIN_H

#include "velkor.h"

// CVV operations of request 30002.
constexpr BYTE kCvvGenerate = 1;
constexpr BYTE kCvvVerify = 2;

int Mod_Pin_Translate(HSESSIONCTX session, const char* src_pek, const char* dst_pek, BYTE block_type,
                      const char* pan, const BYTE* in_block, BYTE* out_block);
// op kCvvGenerate writes the 4-byte reply to cvv; kCvvVerify sends cvv.
int Mod_Eft_Cvv(HSESSIONCTX session, BYTE op, const char* cvk, const char* pan, const char* exp_date,
                const char* service_code, char* cvv);
int Mod_Eft_Pin(HSESSIONCTX session, const char* pgk, const char* pan, DWORD operation, int pin_len,
                const char* in_pin, char* offset, char* out_pin);
int Mod_Eft_Emv_Dac(HSESSIONCTX session, const char* imk_dac, const char* pan, const BYTE* seq, BYTE* dac);
// Generates the DAC and compares it: 0, or 1055 (D_VERIFY_DAC_FAILED).
int VerifyDac(HSESSIONCTX session, const char* imk_dac, const char* pan, const BYTE* seq, const BYTE* dac);
int Mod_Pin_Block_Check(HSESSIONCTX session, const char* ptk, const char* pgk, const char* pan, const char* offset,
                        const BYTE* in_block);
int Mod_Eft_Pvv(HSESSIONCTX session, const char* pgk, BYTE pvki, const char* pan, const char* pin, char* pvv);

#endif  // VQ_EFT_EFT_PIN_H
