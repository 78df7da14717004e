// SPDX-License-Identifier: Apache-2.0
// users.h - what the user screens give the smart-card and session screens:
// the user property printers (M-of-N state and permissions among them), the
// listing callbacks given to the library, and the helpers of the user
// screens (password policy, OATH seed entry, permission questions).
#ifndef VKSHELL_SCREENS_USERS_H
#define VKSHELL_SCREENS_USERS_H

#include <ctime>
#include <string>

#include "menu_framework.h"
#include "velkor.h"

// The session monitor's pass over the HSM's session list.
typedef struct tag_UserSessions {
  DWORD dwTotalConnections;
  int nPrintCount;
  // The lines the rows take on the 80-column screen: an escaped name can
  // make a row wrap, and the monitor clears them all before its next pass.
  int nScreenLines;
  time_t ttHSMCurrentTime;
} UserSessions;

// ---- user property printers ------------------------------------------------
// 0, or the error of a read that failed (said and counted).
int PrintUsrProperties(HSESSIONCTX session, const char* user_id, int blocked, DWORD mask);
void PrintUsrSystemPermissions(DWORD mask);
std::string FormatUsrMofNProperties(HSESSIONCTX session, const char* user_id, DWORD mask, int* err = nullptr);
void PrintUsrMofNProperties(HSESSIONCTX session, const char* user_id, DWORD mask);
void PrintUsrMofNPropertiesLong(HSESSIONCTX session, const char* user_id, bool show_state);
std::string FormatMofNAcl(DWORD acl);
std::string FormatMofNState(DWORD state);
// "Session Authorized" while the session authorization is in force.
const char* GetUserPartitionStateString(DWORD state);
// Valid until the next call.
const char* GetUserPartitionACLString(DWORD acl);
int PrintUserObjCount(HSESSIONCTX session, const char* user_id);
std::string GetUserObjsCount(HSESSIONCTX session, const char* user_id, int& err);
int PrintUserTrusteeNamespace(HSESSIONCTX session, char* user_id);
int PrintUserTrusterNamespace(HSESSIONCTX session, char* user_id);

// ---- library callbacks --------------------------------------------------------
// param: a UserListContext (users.cpp) for the two user listings; a
// UserSessions for the session list.
int ListUsersCallback(char* user_id, void* param, BOOL is_last);
int ListUsersNamespacesCallback(char* user_id, void* param, BOOL is_last);
int ListUserTrusteesCallback(char* user_id, DWORD acl, void* param, BOOL is_last);
int ListUserTrustersCallback(char* user_id, DWORD acl, void* param, BOOL is_last);
int ListUserSessionsCallback(DWORD start_time, char* info, void* param, BOOL is_last);

// ---- helpers of the user screens -------------------------------------------------
int SetPwdPolicy(HSESSIONCTX session, PWD_SEC_POLICY* policy);
bool IsPolicyValueReturnInvalid(int ret);
DWORD AskOptionWithStringConfirmation(const char* first_question, const char* confirmation_message,
                                      const char* confirmation_answer, const char* disabled_message,
                                      DWORD enabled_flag);
void AskMofNUserOption(DWORD& mask);
// seed: OATH_MAX_SEED_LEN bytes. 0 when read, 1 when the operator gave
// none (a cancel), 2 when an answer was refused (the operation failed).
int GetOATHSeed(HSESSIONCTX session, BYTE* seed, DWORD* seed_len, const char* message);
// record: an OATH_SA_v1 (AT_OATH_TOKEN) or a MOD_OATH_SA_v2 (AT_OATH_TOKEN_TOTP).
int GetOATHData(HSESSIONCTX session, DWORD type, void* record);
int SelectUsrAdmMaskFiltered(DWORD* mask, DWORD filter);
int SelectUsrAdmMask(DWORD* mask);
// The trust permissions one user grants another (object permission screens).
int SelectAnotherUsrMask(DWORD* mask);
int BlockUnblockUsr(HSESSIONCTX session, SMenuOption* option, USER_BLOCK* block);
int SetResetTFAtoUsr(HSESSIONCTX session, SMenuOption* option, int has_tfa, int is_x509, char* user_id);

#endif  // VKSHELL_SCREENS_USERS_H
