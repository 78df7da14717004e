// SPDX-License-Identifier: Apache-2.0
// spb_protect.h - SPB message protection and opening through the HSM: the
// streamed form (Init, parts of at most 32768 bytes, End) and the
// single-shot form over caller buffers.
#ifndef VQ_LIBCLIENT_SPB_SPB_PROTECT_H
#define VQ_LIBCLIENT_SPB_SPB_PROTECT_H

#include <cstddef>
#include <vector>

#include "velkor.h"

namespace vq::spb {

constexpr DWORD kFlagGen01 = 0x00000001;      // encode: no participants
constexpr DWORD kFlagV3 = 0x00000002;         // encode: V3 security header
constexpr DWORD kFlagUndoPadding = 0x00000001;  // decode
constexpr DWORD kFlagDecodeAlt = 0x00000002;  // decode: accepted by the single-shot form
constexpr DWORD kFamilyMask = 0xE0000000;
constexpr DWORD kHeaderLen = 588;
constexpr DWORD kShortHeaderLen = 332;
constexpr DWORD kPartMax = 32768;
constexpr DWORD kV3ExtraThreshold = 0x7FF0;
constexpr DWORD kV3TagLen = 16;
constexpr size_t kParticipantField = 50;

// Request codes of a flag word's family; 0 for an invalid family.
DWORD GetSpbEncAap(DWORD flags);
DWORD GetSpbDecAap(DWORD flags);
BYTE CalculateSPBEncodeHashMode(DWORD flags);

bool HasSPBEncodeExtraPart(bool v3, DWORD counter, DWORD part_len, DWORD total);
bool IsZippedSPBMessage(BYTE c04);
bool IsPartOnlyV3Tag(bool v3, DWORD counter, DWORD part_len, DWORD total);
// How many trailing zero bytes (at most 8) padding removal drops.
DWORD TrailingZeroPadding(const BYTE* data, DWORD len);

// Bytes of the two requests after their MSG_HEADER (for tests): 0 or the
// refusal. out gets the payload.
int BuildEncodeRequest(DWORD code, const char* src, const char* dst, BYTE hash_mode, BYTE c3, BYTE c4, DWORD msg_len,
                       DWORD flags, std::vector<BYTE>* out);
int BuildDecodeRequest(DWORD code, const char* src, const char* dst, BYTE accept_expired, BYTE auto_update,
                       DWORD msg_len, std::vector<BYTE>* out);

int EncodeInit(HSESSIONCTX session, const char* src, const char* dst, DWORD total_len, BYTE c3, BYTE c4,
               void** ctx, DWORD flags);
int EncodeCont(void* ctx, const BYTE* in, DWORD in_len, BYTE* out, DWORD* out_len);
int EncodeEnd(void** ctx, BYTE* header, DWORD* header_len);
int DecodeInit(HSESSIONCTX session, const char* src, const char* dst, const BYTE* header, DWORD header_len,
               BYTE accept_expired, BYTE auto_update, DWORD body_len, void** ctx, DWORD flags);
int DecodeCont(void* ctx, const BYTE* in, DWORD in_len, BYTE** out, DWORD* out_len);
int DecodeEnd(void** ctx);
int Encode(HSESSIONCTX session, const char* src, const char* dst, const BYTE* in, DWORD in_len, BYTE c3, BYTE c4,
           BYTE* out, DWORD* out_len, DWORD flags);
int Decode(HSESSIONCTX session, const char* src, const char* dst, const BYTE* in, DWORD in_len, BYTE accept_expired,
           BYTE auto_update, BYTE* out, DWORD* out_len, DWORD flags);

}  // namespace vq::spb

#endif  // VQ_LIBCLIENT_SPB_SPB_PROTECT_H
