// SPDX-License-Identifier: Apache-2.0
// vkshell.h - start-up, command line and login of the text console, the
// process-wide login state and the flags that decide which menu entries
// exist, and the console services built on the login (second sessions,
// password digests, the Ctrl-C latch).
#ifndef VKSHELL_VKSHELL_H
#define VKSHELL_VKSHELL_H

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "secret_reader.h"
#include "velkor.h"

// ---- login state (set once at start-up) ------------------------------------
extern AUTH_PWD_EX g_hsmAddr;            // szUserId always names the logged-in user
extern DWORD g_dwSessionFlags;           // DOpenSession flags of the console's login
extern AUTH_ATOKEN g_hsmAtoken;
extern AUTH_WIN_CREDENTIAL g_hsmWinCred;
extern BYTE g_pbHashedPwd[20];           // salted digest of the login password
// A second digest that is also the current password's: that of a change
// whose answer was lost (the HSM may or may not have made it).
extern BYTE g_pbSalt[20];
extern uint64_t g_qwServerVersion;
extern DWORD g_dwMode;                   // HSM operation mode (0 NRM .. 3 RM3)
extern bool g_is_ephemeral;

// ---- command-line flags (reset by every Connect) -----------------------------
extern BOOL g_bolExp3;               // "-3"
extern BOOL g_bolLegacy;             // "-l"
extern BOOL g_bolSLP;                // "-sip"
extern BOOL g_bolAccessToken;        // "-ea"
extern BOOL g_bolAccessTokenLogin;   // "-a"
extern bool g_bolWinCredLogin;       // "--cm"
extern BOOL g_bolGetHSMCert;         // "-g"
extern BOOL g_bolIsCertAuth;         // "-pri", "-pri_cer", "-hsm_cer"
extern BOOL g_bolHwLog;              // "-hwlog"

// ---- firmware and environment flags (set after login) -------------------------
extern BOOL g_bolKMIP;
extern BOOL g_bolIsHSMNewerThanV4;
extern BOOL g_bolMetaData;
extern BOOL g_bolNewBackup;
extern BOOL g_bolHasHsmTools;
extern BOOL g_bolHasEFTD;
extern BOOL g_bolHasObjStats;
extern BOOL g_bolIsEFTDUser;
extern BOOL g_bolIsScLibLoaded;

// One command-line option.
typedef struct _OPTION_FLAGS {
  int nOption;
  const char* szOption;
} OPTION_FLAGS;

// ---- start-up and login --------------------------------------------------------
int VkshellMain(int argc, char** argv);
// The process exit status for a result: 0 only for 0. A status holds 8
// bits, so a code that is a multiple of 256 (5120, a blocked user) would
// read as success; it gives kExitWrappedCode instead. Any other code gives
// its low 8 bits, as exit() would (-1 gives 255). README.md has the table.
inline constexpr int kExitWrappedCode = 254;
// The operator left the menus with 0 after an operation failed (the HSM or
// the library refused it): a script learns that not everything it asked
// for was done.
// No result code of the library or the HSM has 100 as its low 8 bits.
inline constexpr int kExitOperationFailed = 100;
int ExitStatusFor(int result);
int Connect(HSESSIONCTX* session, int argc, char** argv, DWORD* flags);
int Disconnect(HSESSIONCTX* session);
void PrintUsage();
bool IsFWSupported(const char* version);
void UpdateEFTDVisibility(DWORD acl);
bool HasAccess2OperationModeInfo(DWORD acl);
int LibVersionCmp(const DWORD a[4], const DWORD b[4]);
// text holds at least size bytes.
void FormatHsmInfoString(char* text, size_t size);
void SetupATokenAuth(const char* token);
void SetupWinCredential(const char* target);
// addr: at least 17 bytes.
int SelectSLPHSM(char* addr, size_t size);
const char* GetUserId();

// ---- console services -------------------------------------------------------------
int GetHashedString(HSESSIONCTX session, int hash_id, DWORD hash_flags, const char* text, BYTE** digest,
                    DWORD* digest_len);
// The salted login-password digest (first 20 bytes of SHA-512 over the
// password, zero-padded to 16 bytes, then the 20-byte salt and a zero byte).
int GetLoginPwdDigest(HSESSIONCTX session, const char* password, const BYTE salt[20], BYTE out[20]);
// A new login password ("New Password: ", at least 6 and at most 16
// characters, confirmed); typed, or cancelled.
SecretAnswer ReadNewUserPwd();
// What the console says when its own password change was sent but its
// answer was lost: the new password may already be in force.
extern const char kOwnPasswordMayHaveChanged[];
// The same when the console was ended (a second signal, a closed terminal)
// before the HSM answered.
extern const char kOwnPasswordMayHaveChangedEnded[];
int ConnectInteract(HSESSIONCTX* session, AUTH_PWD_EX* record, bool ask_addr, bool ask_user, bool ask_pwd,
                    bool ask_otp, int* otp_given, DWORD flags);

// Ctrl-C latch for the screens that loop until Ctrl-C.
void EnableCtrlC();
void DisableCtrlC();
int mykbhit();
volatile sig_atomic_t* GetCtrlCStatus();
void mysleep(unsigned milliseconds);

#endif  // VKSHELL_VKSHELL_H
