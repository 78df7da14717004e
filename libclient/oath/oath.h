// SPDX-License-Identifier: Apache-2.0
// oath.h - OATH one-time passwords: blobs (a token's state encrypted under
// an HSM master key and kept by the application), OTP checks and
// resynchronisation in the HSM, the next OTP of a blob, PSKC translation,
// HOTP computed locally, OCRA responses and the OATH tokens of HSM users.
//
// OTPs, seeds and decrypted blobs are secrets: they live in zeroing
// buffers and never reach a log line.
#ifndef VQ_OATH_OATH_H
#define VQ_OATH_OATH_H

#include <cstddef>
#include <cstdint>

#include "velkor.h"

// ---- blobs (requests 70001, 70002, 70005, 70006, 70007) ----

// Types 1 and 2 are issued by the HSM (request 70001), types 3 and 4 built
// here from the caller's seed. A null blob buffer asks for the length.
int IssueOATHBlob(HSESSIONCTX session, const char* master_key, DWORD type, const ISSUE_OTP_BLOB* param, BYTE* blob,
                  DWORD* blob_len);
// Builds and encrypts a first-layout blob under the master key (types 3, 4);
// `now` is the current Unix time for a TOTP token's default moving factor.
int GenerateOATHBlobOffline(HSESSIONCTX session, const char* master_key, DWORD type, const ISSUE_OTP_BLOB& param,
                            uint64_t now, BYTE* blob, DWORD* blob_len);
// Decrypts a 160- or 180-byte blob into the output type's arrangement.
int DecodeOATHBlob(HSESSIONCTX session, const char* master_key, const BYTE* in, DWORD in_len, DWORD out_type, BYTE* out,
                   DWORD* out_len);
// True when the three tag words of a decrypted first-layout blob are "OAT1".
bool CheckOATHBlobTag(const BYTE* decrypted, size_t len);

// Request 70002 (otp2 null) or 70005: the updated blob replaces the
// caller's when it fits the capacity *blob_len.
int Mod_Oath_Check_Otp(HSESSIONCTX session, const char* master_key, const char* otp, BYTE* blob, DWORD* blob_len,
                       DWORD flags);
int Mod_Oath_Otp_Blob_Resync(HSESSIONCTX session, const char* master_key, const char* otp1, const char* otp2,
                             BYTE* blob, DWORD* blob_len, DWORD flags);
// Request 70007: otp_len (at most 16) characters and a terminator.
int Mod_Oath_Get_Next_Otp(HSESSIONCTX session, const char* master_key, BYTE otp_len, const BYTE* blob, DWORD blob_len,
                          char* otp);
// Request 70006: *out is a library buffer of *count 416-byte entries (null
// and 0 when there are none or on failure).
int Mod_Oath_Pskc_Translate(HSESSIONCTX session, const char* master_key, const BYTE* psk, BYTE psk_len,
                            const BYTE* pskc, DWORD pskc_len, void** out, DWORD* count);

// ---- HOTP without an HSM ----

// RFC 4226 with the digits clamped to 8; result needs 10 bytes. Leaves an
// empty text when the HMAC fails or the digit count is negative.
void GenerateHOTP(const BYTE* secret, DWORD secret_len, uint64_t moving_factor, int code_digits, BOOL add_checksum,
                  int trunc_offset, char* result);
// The Luhn digit of the `digits` lowest decimal digits of number.
int CalcHotpChecksum(uint64_t number, int digits);

// ---- OCRA (request 70008) ----

// PIN-hash length the setup word names (20, 32, 64 or 0).
DWORD OcraGenPinHashLen(DWORD setup);
int check_ocra_gen_params(DWORD setup, BYTE otp_len, const char* sk, const char* suite, const BYTE* question,
                          BYTE question_len, const char* otp);
int Mod_Oath_Ocra_Gen(HSESSIONCTX session, DWORD setup, BYTE otp_len, const char* sk, const char* suite,
                      const BYTE* counter, const BYTE* question, BYTE question_len, const BYTE* pin_hash,
                      const char* session_info, const BYTE* timestamp, char* otp);

// ---- tokens of HSM users (requests 70003, 70004, 51) ----

int AssignToken(HSESSIONCTX session, const char* user, DWORD type, const BYTE* data, DWORD data_len);
int UnassignToken(HSESSIONCTX session, DWORD type, const char* user);
int Mod_Oath_Auth_Sa_Resync(HSESSIONCTX session, const char* user, const char* otp1, const char* otp2);

#endif  // VQ_OATH_OATH_H
