// SPDX-License-Identifier: Apache-2.0
// login_digest.h - the challenge-response computations of the HSM login.
//
// The password (or an access token's key) never travels: the client answers
// the HSM's 16-byte challenge with a 16-byte digest computed with the
// algorithm of the HSM's operation mode, followed by the user name.
#ifndef VQ_AUTH_LOGIN_DIGEST_H
#define VQ_AUTH_LOGIN_DIGEST_H

#include <cstddef>
#include <cstdint>

#include "velkor.h"

// Operation-mode ids of the challenge reply's header.
inline constexpr DWORD kAuthIdNrm = 0;
inline constexpr DWORD kAuthIdRm1 = 0xFFFFFFFB;
inline constexpr DWORD kAuthIdRm2 = 0xFFFFFFF1;
inline constexpr DWORD kAuthIdRm3 = 0xFFFFFFF0;

inline constexpr size_t kLoginFieldLen = 16;        // user name and password on the wire
inline constexpr size_t kLoginChallengeLen = 16;    // the only challenge length accepted
inline constexpr size_t kLoginDigestInputLen = 132; // password digest, challenge, OTP
inline constexpr size_t kLoginMaxOtpLen = kLoginDigestInputLen - 32;
inline constexpr size_t kLoginResponseLen = 32;     // digest and user name

bool IsSupportedOpMode(DWORD id);
DWORD AuthId2HsmOpMode(DWORD id);
// "NRM", "RM1", "RM2", "RM3", or "unknown".
const char* OpModeName(DWORD id);

// Copies a user name or password into a 17-byte zeroed field: as text when
// it has a terminator within the first 16 bytes, else as exactly 16 raw
// bytes (a value of 16 characters needs no terminator). A null source
// leaves the field empty. Byte 16 is always 0.
void CopyLoginField(const char* src, BYTE out[kLoginFieldLen + 1]);

// One digest pass of the named message digest. Without an output only the
// digest size is stored. False for an unknown name or a failing step.
bool OfflineDigest(const char* name, const BYTE* input, unsigned length, BYTE* output, unsigned& output_len);

// Trunc16(H(Trunc16(H(password16)) || input[16..length))) into output16;
// bytes 0..15 of input receive Trunc16(H(password16)).
bool CoreAuthOsslDigest(const char* name, const BYTE* password16, BYTE* input, DWORD length, BYTE* output16);

// The response digest of a password login for the given mode id; input
// holds the challenge at 16 (and a one-time password at 32) and its first
// 16 bytes are overwritten. False for an unknown mode id or a failing step.
bool ModCoreAuthDigest(DWORD mode_id, const BYTE* password16, BYTE* input, DWORD length, BYTE* output16);

// Builds the 32-byte login response of a password login: the digest over
// the challenge (and OTP), then the 16-byte user field. Returns 0,
// D_INVALID_RESPONSE for a challenge that is not exactly 16 bytes or an
// unknown mode id (nothing written), D_INVALID_DATA_LENGTH for an OTP over
// 100 bytes, D_INVALID_PARAM for a missing OTP, D_INTERNAL_ERROR when the
// digest fails. Intermediate buffers are wiped.
int BuildPasswordResponse(DWORD mode_id, const BYTE password16[kLoginFieldLen], const BYTE* challenge,
                          size_t challenge_len, const BYTE* otp, size_t otp_len,
                          const BYTE user16[kLoginFieldLen], BYTE response[kLoginResponseLen]);

// Builds the 32-byte response of an access-token login: AES-CMAC under the
// token key of user || key || challenge, then the token's user field. The
// mode id does not change it. Same challenge rule as above.
int BuildAccessTokenResponse(const VQ_A_TOKEN& token, const BYTE* challenge, size_t challenge_len,
                             BYTE response[kLoginResponseLen]);

#endif  // VQ_AUTH_LOGIN_DIGEST_H
