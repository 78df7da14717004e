// SPDX-License-Identifier: Apache-2.0
// Users column: listing, creation, removal, attributes, trust relations,
// password policy and the logged-in user's own password; the user property
// printers that the M-of-N screens share.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_io.h"
#include "held_step.h"
#include "menu_framework.h"
#include "saved_login.h"
#include "screens/screens.h"
#include "screens/users/users.h"
#include "util.h"
#include "velkor.h"
#include "vkshell.h"
#include "vq_alg_helper.h"
#include "reports/vq_report.h"
#include "reports/vq_report_user.h"
#include "vq_secure.h"
#include "vq_string_helper.h"
#include "vq_ossl_helper.h"

namespace {

constexpr DWORD kAclCreateUsers = 0x10;
constexpr DWORD kAclRemoteInfo = 0x20;
constexpr DWORD kAclListUsers = 0x40;
constexpr DWORD kAclOperator = 0x80;
constexpr DWORD kAclBackup = 0x100;
constexpr DWORD kAclFirmware = 0x200;
constexpr DWORD kAclMofN = 0x400;
constexpr DWORD kAclLocalCrypto = 0x800;
constexpr DWORD kAclX509 = 0x10000000;
constexpr DWORD kAclOath = 0x20000000;
constexpr DWORD kAclChangePwd = 0x40000000;

constexpr int kMinPasswordLen = 6;
constexpr int kDefaultSeedChars = 40;
constexpr int kMaxSeedChars = 2 * OATH_MAX_SEED_LEN;

// Compares two digests in a time that does not depend on where they differ.
bool SameDigest(const BYTE* a, const BYTE* b, size_t len) {
  BYTE diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= static_cast<BYTE>(a[i] ^ b[i]);
  return diff == 0;
}

const char* YesNoText(bool value) { return value ? "yes" : "no"; }

void Cancelled() { fprintf(stderr, "\n%s\n", "Operation cancelled!"); }
void CancelledShort() { fprintf(stderr, "%s\n", "Operation cancelled!"); }

// What a listing callback collects; rows are printed by the final call,
// after every user has been reported, because the per-user reads are
// requests of their own on the same session.
struct UserListContext {
  HSESSIONCTX session = nullptr;
  int ret = 0;
  std::vector<std::string> users;
};

void CollectUser(UserListContext* ctx, const char* user_id) {
  char id[VQ_USER_ID_FIELD] = {};
  snprintf(id, sizeof(id), "%s", user_id != nullptr ? user_id : "");
  ctx->users.emplace_back(id);
}

}  // namespace

// ---- printers ----------------------------------------------------------------

const char* GetUserPartitionStateString(DWORD state) {
  if (g_is_ephemeral) return "Session Authorized";
  switch (state) {
    case 0: return "State unknown - Error";
    case 1: return "No M of N enabled";
    case 2: return "Initial";
    case 3: return "Associated";
    case 4: return "Authorized";
    default: return "Invalid state";
  }
}

const char* GetUserPartitionACLString(DWORD acl) {
  static std::string text;
  static const struct {
    DWORD bit;
    const char* name;
  } kBits[] = {{0x2, "Read"}, {0x4, "Export"}, {0x1, "Destroy"}, {0x8, "Block"}, {0x10, "Partition Remove"}};
  text.clear();
  for (const auto& b : kBits) {
    if ((acl & b.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += b.name;
  }
  if (text.empty()) text = "None";
  return text.c_str();
}

std::string FormatMofNAcl(DWORD acl) {
  char line[512];
  const int n = snprintf(line, sizeof(line), "%s: %s\n%s: %s\n%s: %s\n%s: %s\n%s: %s\n", "Key Read", "yes", "Key Export",
                         YesNoText(acl & 0x4), "Key Destroy", YesNoText(acl & 0x1), "Key Block", YesNoText(acl & 0x8),
                         "Partition Remove (destroy all keys)", YesNoText(acl & 0x10));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(line)) return "";
  return line;
}

std::string FormatMofNState(DWORD state) { return std::string("State") + ": " + GetUserPartitionStateString(state) + "\n"; }

std::string FormatUsrMofNProperties(HSESSIONCTX session, const char* user_id, DWORD mask, int* err) {
  char line[512];
  snprintf(line, sizeof(line), "%-*s - %s\n", 21, "Partition M of N auth", YesNoText(mask & kAclMofN));
  std::string text = line;
  if ((mask & kAclMofN) == 0) return text;
  int rv = 0;
  const USER_PA_INFO info = GetUserNsAuthInfo(session, user_id, rv);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    if (err != nullptr) *err = rv;
    return text;
  }
  snprintf(line, sizeof(line), "   %-*s - %s\n", 18, "State", GetUserPartitionStateString(info.dwState));
  text += line;
  snprintf(line, sizeof(line), "   %-*s - %s\n", 18, "Permissions", GetUserPartitionACLString(info.dwACL));
  text += line;
  return text;
}

void PrintUsrMofNProperties(HSESSIONCTX session, const char* user_id, DWORD mask) {
  printf("%s", FormatUsrMofNProperties(session, user_id, mask).c_str());
}

void PrintUsrMofNPropertiesLong(HSESSIONCTX session, const char* user_id, bool show_state) {
  int rv = 0;
  const USER_PA_INFO info = GetUserNsAuthInfo(session, user_id, rv);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return;
  }
  if (show_state) printf("%s", FormatMofNState(info.dwState).c_str());
  printf("%s", FormatMofNAcl(info.dwACL).c_str());
}

int PrintUsrProperties(HSESSIONCTX session, const char* user_id, int blocked, DWORD mask) {
  printf("\n%-21s - %s\n", "Type", (mask & kAclOperator) ? "Operator" : "User");
  printf("%-21s - %s\n", "Blocked", YesNoText(blocked != 0));
  int err = 0;
  printf("%s", FormatUsrMofNProperties(session, user_id, mask, &err).c_str());
  printf("%-21s - %s\n", "Local-crypto", YesNoText(mask & kAclLocalCrypto));
  printf("%-21s - %s\n", "Two Factor Auth", (mask & kAclOath) ? "OATH" : (mask & kAclX509) ? "X.509" : "no");
  return err;
}

void PrintUsrSystemPermissions(DWORD mask) {
  printf("\n%s\n", "System permissions: ");
  printf("%-21s - %s\n", "Create/Remove Users", YesNoText(mask & kAclCreateUsers));
  printf("%-21s - %s\n", "List Users", YesNoText(mask & kAclListUsers));
  printf("%-21s - %s\n", "Remote Info", YesNoText(mask & kAclRemoteInfo));
  printf("%-21s - %s\n", "Backup/Restore", YesNoText(mask & kAclBackup));
  printf("%-21s - %s\n", "Firmware Update", YesNoText(mask & kAclFirmware));
}

namespace {

// Reads the per-algorithm object counts of a user; the library's array is
// released here.
int ReadUserObjCounts(HSESSIONCTX session, const char* user_id, std::vector<VQ_OBJ_COUNT>& out) {
  VQ_USER_OBJ_COUNT rec{};
  snprintf(rec.szUserId, sizeof(rec.szUserId), "%s", user_id);
  DWORD len = sizeof(rec);
  const int rv = DGetUserParam(session, UP_USR_OBJ_COUNT, reinterpret_cast<BYTE*>(&rec), &len, 0);
  if (rv == 0 && rec.pstObjCount != nullptr) out.assign(rec.pstObjCount, rec.pstObjCount + rec.dwObjCountCount);
  if (rec.pstObjCount != nullptr) DFree(rec.pstObjCount);
  return rv;
}

}  // namespace

std::string GetUserObjsCount(HSESSIONCTX session, const char* user_id, int& err) {
  std::vector<VQ_OBJ_COUNT> counts;
  err = ReadUserObjCounts(session, user_id, counts);
  if (err != 0) return "-";
  unsigned long long total = 0;
  for (const VQ_OBJ_COUNT& c : counts) total += c.qwCount;
  return std::to_string(total);
}

int PrintUserObjCount(HSESSIONCTX session, const char* user_id) {
  if (!g_bolHasObjStats) return 0;
  std::vector<VQ_OBJ_COUNT> counts;
  const int rv = ReadUserObjCounts(session, user_id, counts);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving the user's object count.", rv);
    return rv;
  }
  printf("\n%s\n\n", "Objects: ");
  unsigned long long total = 0;
  for (const VQ_OBJ_COUNT& c : counts) {
    printf(" %-20s - %llu\n", alg_helper::ObjAlgId2String(c.nAlgId).c_str(), static_cast<unsigned long long>(c.qwCount));
    total += c.qwCount;
  }
  printf("\n %-20s - %llu\n", "TOTAL", total);
  return 0;
}

// ---- listing callbacks -----------------------------------------------------------

namespace {

void PrintUserRow(const char* id, const char* type, const char* crt, const char* lst, const char* log,
                  const char* bkp, const char* frw, const char* objs) {
  printf("%-32s%-11s%-4s%-4s%-4s%-4s%-4s%16s\n", VisibleText(id).c_str(), type, crt, lst, log, bkp, frw, objs);
}

}  // namespace

int ListUsersCallback(char* user_id, void* param, BOOL is_last) {
  auto* ctx = static_cast<UserListContext*>(param);
  if (!is_last) {
    CollectUser(ctx, user_id);
    return 0;
  }
  int count = 0;
  bool acl_failed = false;
  for (const std::string& id : ctx->users) {
    ++count;
    if (acl_failed) continue;
    std::string objs = "-";
    if (g_bolHasObjStats) {
      int err = 0;
      objs = GetUserObjsCount(ctx->session, id.c_str(), err);
    }
    DWORD mask = 0;
    std::vector<char> name(id.begin(), id.end());
    name.push_back('\0');
    const int rv = DGetUserAcl(ctx->session, name.data(), &mask);
    if (rv != 0) {
      ctx->ret = rv;
      acl_failed = true;
      continue;
    }
    if (mask & kAclOperator) {
      PrintUserRow(id.c_str(), "Operator", "", "", "", "", "", objs.c_str());
    } else {
      PrintUserRow(id.c_str(), "User", YesNoText(mask & kAclCreateUsers), YesNoText(mask & kAclListUsers),
                   YesNoText(mask & kAclRemoteInfo), YesNoText(mask & kAclBackup), YesNoText(mask & kAclFirmware),
                   objs.c_str());
    }
  }
  printf("\n%s%d\n ", "Total of users: ", count);
  ctx->users.clear();
  return 0;
}

namespace {

int PrintTrustRow(char* user_id, DWORD acl) {
  printf("%-39s%-10s%-10s%-10s%-10s\n", VisibleText(user_id).c_str(), YesNoText(acl & 0x4), YesNoText(acl & 0x1),
         YesNoText(acl & 0x2), YesNoText(acl & 0x8));
  return 0;
}

int PrintTrustTable(HSESSIONCTX session, char* user_id, const char* head, BYTE type, ListUserTrustCallback_t cb) {
  const int width = printf("%-39s%-10s%-10s%-10s%-10s\n", head, "Create", "Delete", "Read", "Update");
  printf("%s\n", std::string(width > 1 ? width - 1 : 0, '=').c_str());
  return DListUserTrusts(session, user_id, type, cb, session);
}

}  // namespace

int ListUserTrusteesCallback(char* user_id, DWORD acl, void* /*param*/, BOOL is_last) {
  return is_last ? 0 : PrintTrustRow(user_id, acl);
}

int ListUserTrustersCallback(char* user_id, DWORD acl, void* /*param*/, BOOL is_last) {
  return is_last ? 0 : PrintTrustRow(user_id, acl);
}

int PrintUserTrusteeNamespace(HSESSIONCTX session, char* user_id) {
  return PrintTrustTable(session, user_id, "Trustee", 2, ListUserTrusteesCallback);
}

int PrintUserTrusterNamespace(HSESSIONCTX session, char* user_id) {
  return PrintTrustTable(session, user_id, "Truster", 1, ListUserTrustersCallback);
}

int ListUsersNamespacesCallback(char* user_id, void* param, BOOL is_last) {
  auto* ctx = static_cast<UserListContext*>(param);
  if (!is_last) {
    CollectUser(ctx, user_id);
    return 0;
  }
  // The pause lands after the 11th user and then ever more rarely: the
  // counter grows by the number of users already printed.
  int pause = 8;
  int count = 0;
  for (const std::string& id : ctx->users) {
    std::vector<char> name(id.begin(), id.end());
    name.push_back('\0');
    printf("%s\n", std::string(79, '.').c_str());
    printf("%s '%s':\n\n", "User", VisibleText(id).c_str());
    printf("\n");
    int rv = PrintUserTrusteeNamespace(ctx->session, name.data());
    if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
    printf("\n");
    rv = PrintUserTrusterNamespace(ctx->session, name.data());
    if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
    printf("\n");
    if (pause % 21 == 0 && count > 0) {
      FlushConsoleInput();
      printf("\n%s\n\n", "Press ENTER key to continue...");
      fflush(stdout);
      std::string line;
      ReadConsoleLine(line, 4095);
    }
    ++count;
    pause += count;
  }
  printf("\n%s%d\n ", "Total of users: ", count);
  ctx->users.clear();
  return 0;
}

int ListUserSessionsCallback(DWORD start_time, char* info, void* param, BOOL is_last) {
  if (is_last || info == nullptr) return 0;
  auto* ctx = static_cast<UserSessions*>(param);
  char addr[32] = {};
  char user[17] = {};
  int id = -1;
  char tls = 'z';
  sscanf(info, "%31[^,], id: %d, tls: %c, %16s", addr, &id, &tls, user);
  const double duration = difftime(ctx->ttHSMCurrentTime, static_cast<time_t>(start_time));
  const std::string shown_addr = VisibleText(addr);
  const std::string shown_tls = VisibleText(std::string(1, tls));
  const std::string shown_user = VisibleText(user);
  const int n = printf("%17s  %-3d  %-2s %8.f  %s\n", shown_addr.c_str(), id, shown_tls.c_str(), duration,
                       shown_user.c_str());
  if (n > 0) {
    ctx->nPrintCount += n;
    // The columns the row takes: its bytes less the continuation bytes of
    // its UTF-8 characters (an escaped text is ASCII), 80 to a line.
    int columns = n - 1;
    for (const std::string* text : {&shown_addr, &shown_tls, &shown_user}) {
      for (unsigned char c : *text) {
        if ((c & 0xC0) == 0x80) --columns;
      }
    }
    ctx->nScreenLines += columns > 0 ? (columns + 79) / 80 : 1;
  }
  ctx->dwTotalConnections += 1;
  return 0;
}

// ---- helpers of the user screens ------------------------------------------------------

bool IsPolicyValueReturnInvalid(int ret) { return static_cast<unsigned>(ret) > 1; }

int SetPwdPolicy(HSESSIONCTX session, PWD_SEC_POLICY* policy) {
  const struct {
    const char* prompt;
    BYTE* field;
    BYTE min;
    BYTE max;
  } questions[] = {
      {"Minimal length (8-16): ", &policy->bMinLength, 8, 16},
      {"Number of special characters: ", &policy->bMinSpecial, 0, 16},
      {"Number of uppercase characters: ", &policy->bUpper, 0, 16},
      {"Number of lowercase characters: ", &policy->bLower, 0, 16},
      {"Number of invalid logins before block (0 for disabled): ", &policy->bMaxInvalidLogins, 0, 255},
      {"Number of days for expiration (0 for disabled): ", &policy->bExpiration, 0, 255},
  };
  for (const auto& q : questions) {
    const int ret = GetByteNumAnswer(q.prompt, q.field, q.min, q.max);
    if (IsPolicyValueReturnInvalid(ret)) {
      fprintf(stderr, "\n%s\n", "The password policy was not changed.");
      return ret;
    }
    // ENTER keeps a value; the end of input is the operator's cancel, and
    // nothing is sent.
    if (ret == 1 && ConsoleInputEnded()) {
      fprintf(stderr, "\n%s\n", kOperationCancelled);
      return ret;
    }
  }
  // The history is sent as it was read: this screen does not edit it, and
  // a zero would switch it off. The step is held until the answer is said,
  // so a first signal while the HSM answers ends the console after it.
  HeldStep step("The password policy may have been set: the console was ended before the HSM answered. Check the "
                "policy before setting it again.");
  const int rv = step.Run(
      [&] { return DAdmOperation(session, AO_SET_PWD_SEC_POLICY, reinterpret_cast<BYTE*>(policy), sizeof(*policy), 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error defining Password Policy.", rv);
    PrintMayHaveLine(rv, "The password policy may have been set: the connection ended before the HSM answered. "
                         "Check the policy before setting it again.");
    return rv;
  }
  printf("\n%s\n", "Policy changed successfully.");
  return 0;
}

DWORD AskOptionWithStringConfirmation(const char* first_question, const char* confirmation_message,
                                      const char* confirmation_answer, const char* disabled_message,
                                      DWORD enabled_flag) {
  if (YesNoPostfixed(first_question, 0) == 1) {
    char answer[128] = {};
    if (GetStringAnswer(confirmation_message, answer, sizeof(answer)) == 0 &&
        strncmp(answer, confirmation_answer, strlen(confirmation_answer)) == 0) {
      printf("\n");
      return enabled_flag;
    }
  }
  printf("\n%s\n\n", disabled_message);
  return 0;
}

void AskMofNUserOption(DWORD& mask) {
  mask |= AskOptionWithStringConfirmation(
      "Require Authorization on Local Console with M of N Scheme",
      "Please note: M of N Authorization requires access to HSM Local Console and the\n"
      "custodians Smart Cards in order to operate the states transitions\n"
      "Type the text \"M of N\" if you are sure to enable this flag for the user being\n"
      "created: ",
      "M of N", "Authorization on Local Console with M of N Scheme disabled.", kAclMofN);
}

int GetOATHSeed(HSESSIONCTX session, BYTE* seed, DWORD* seed_len, const char* message) {
  ProbeHSMConnection(session);
  printf("%s\n", message);
  int chars = kDefaultSeedChars;
  const int ret = GetIntAnswer("Seed Length (characters) [40]:", &chars, 2, kMaxSeedChars, false);
  if (ret == 1) {
    chars = kDefaultSeedChars;
  } else if (ret != 0) {
    return 2;  // refused: the operation ends, and so failed
  } else if (chars % 2 != 0) {
    // Two hexadecimal characters make each byte: no seed of an odd length
    // could ever be typed.
    fprintf(stderr, "\n%s %s%d %s%d.\n", "Invalid number value.", "Enter an even number from ", 2, "to ",
            kMaxSeedChars);
    NoteOperationFailed();
    return 2;
  }
  // The seed is the token's whole secret: read unechoed, like a password.
  const SecretAnswer typed = ReadSecret("Seed Data: ", kMaxSeedChars);
  if (!typed.typed()) return 1;
  const size_t digits = typed.size();
  if (digits != static_cast<size_t>(chars)) {
    fprintf(stderr, "\nError! the Seed Data informed has %zu characters, %d are expected.\n", digits, chars);
    return 2;
  }
  if (digits % 2 != 0 || !ConvertHexStrToByteVector(typed.c_str(), seed)) {
    vq::SecureZero(seed, OATH_MAX_SEED_LEN);
    fprintf(stderr, "\n%s\n", "Invalid hexadecimal value.");
    return 2;
  }
  *seed_len = static_cast<DWORD>(digits / 2);
  return 0;
}

int GetOATHData(HSESSIONCTX session, DWORD type, void* record) {
  if (type == AT_OATH_TOKEN) {
    auto* sa = static_cast<OATH_SA_v1*>(record);
    DWORD len = OATH_MAX_SEED_LEN;
    const int ret = GetOATHSeed(session, sa->key, &len, "Enter OATH HOTP Seed (hexadecimal characters) ");
    sa->type = 1;
    sa->key_len = static_cast<BYTE>(len);
    sa->truncation_offset = 16;
    return ret;
  }
  if (type == AT_OATH_TOKEN_TOTP) {
    auto* sa = static_cast<MOD_OATH_SA_v2*>(record);
    DWORD len = OATH_MAX_SEED_LEN;
    const int ret = GetOATHSeed(session, sa->sa_v1.key, &len, "Enter OATH TOTP Seed (hexadecimal characters) ");
    // A refused answer ends the questions at once: nothing after it is used.
    if (ret != 0) return ret;
    sa->sa_v1.type = 1;
    sa->sa_v1.key_len = static_cast<BYTE>(len);
    sa->sa_v1.truncation_offset = 16;
    // Every answer is checked here, before the user is created: a refused
    // answer is no default, and a step the token cannot hold (0, or past its
    // 16 bits) would leave the user created without the second factor asked.
    // The start is Unix seconds: before 1970 it would wrap to a start the
    // token never reaches.
    int64_t t0 = 0;
    const int t0_answer = GetInt64Answer("Initial Time (seconds) [0]: ", &t0, 0, INT64_MAX);
    if (t0_answer > 1) return t0_answer;
    sa->T0 = t0_answer == 0 ? static_cast<uint64_t>(t0) : 0;
    int value = 0;
    const int step_answer = GetIntAnswer("Time Step (seconds) [30]: ", &value, 1, 0xFFFF, false);
    if (step_answer > 1) return step_answer;
    sa->time_step = step_answer == 0 ? static_cast<WORD>(value) : 30;
    return 0;
  }
  return 0;
}

int SelectUsrAdmMaskFiltered(DWORD* mask, DWORD filter) {
  MakeMaskEx("Create/Remove Users", mask, kAclCreateUsers, filter);
  MakeMaskEx("List Users", mask, kAclListUsers, filter);
  MakeMaskEx("Remote Info", mask, kAclRemoteInfo, filter);
  MakeMaskEx("Backup/Restore", mask, kAclBackup, filter);
  MakeMaskEx("Firmware Update", mask, kAclFirmware, filter);
  return 0;
}

int SelectUsrAdmMask(DWORD* mask) { return SelectUsrAdmMaskFiltered(mask, 0xFFFFFFFF); }

int SelectAnotherUsrMask(DWORD* mask) {
  *mask = 0;
  printf("\n\n%s: \n\n", "Permissions");
  MakeMask("Create/Read", mask, 0x4);
  MakeMask("Delete/Read", mask, 0x1);
  if ((*mask & (0x1 | 0x4)) == 0) MakeMask("Read", mask, 0x2);
  MakeMask("Update", mask, 0x8);
  return 0;
}

// ---- handlers ---------------------------------------------------------------------------

int UsrsOptList(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("%-32s%-11s%-4s%-4s%-4s%-4s%-4s%16s\n", "User", "Type", "Crt", "Lst", "Log", "Bkp", "Frw", "Objs");
  printf("%s\n", std::string(79, '=').c_str());
  UserListContext ctx;
  ctx.session = session;
  int rv = DListUsers(session, ListUsersCallback, &ctx);
  if (rv == 0 && ctx.ret != 0) rv = ctx.ret;
  if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
  return rv;
}

namespace {

// The second factor chosen at creation or in the attributes screen.
struct SecondFactor {
  DWORD token_type = 0;  // AT_OATH_TOKEN, AT_OATH_TOKEN_TOTP, or 0 for a certificate
  OATH_SA_v1 hotp{};
  MOD_OATH_SA_v2 totp{};
  BYTE* cert = nullptr;
  DWORD cert_len = 0;
  ~SecondFactor() {
    vq::SecureZero(&hotp, sizeof(hotp));
    vq::SecureZero(&totp, sizeof(totp));
    if (cert != nullptr) DFree(cert);
  }
  BYTE* token_data() { return token_type == AT_OATH_TOKEN ? reinterpret_cast<BYTE*>(&hotp) : reinterpret_cast<BYTE*>(&totp); }
  DWORD token_len() const { return token_type == AT_OATH_TOKEN ? sizeof(hotp) : sizeof(totp); }
};

void PrintTfaChoices() {
  printf(" 1 - %s\n 2 - %s\n 3 - %s\n", "OATH OTP Event", "OATH OTP Time", "X.509");
  printf("%s: ", "Option");
}

// Asks the token data or the certificate file of a chosen method; 0 when
// the factor is ready.
int ReadSecondFactor(HSESSIONCTX session, int choice, SecondFactor& f) {
  if (choice == 1 || choice == 2) {
    f.token_type = choice == 1 ? AT_OATH_TOKEN : AT_OATH_TOKEN_TOTP;
    const int ret = GetOATHData(session, f.token_type, choice == 1 ? static_cast<void*>(&f.hotp) : &f.totp);
    // 1 comes only from the seed's reader, which said its cancel itself.
    if (ret > 1) {
      // An answer the token cannot take ends the creation: no user was
      // made. The reader said why; the operator cancelled nothing.
      NoteOperationFailed();
      fprintf(stderr, "\n%s\n", "The user was not created.");
    }
    return ret;
  }
  const int rv = GetFileContent("X.509 input file (local): ", &f.cert, &f.cert_len);
  if (rv != 0) return rv;
  // Checked before the user is made: a file the HSM would refuse would
  // otherwise leave a user with a password only.
  if (Convert2Pem(f.cert, static_cast<int>(f.cert_len)).empty()) {
    PrintLibErrorLine("The file is not an X.509 certificate. No user was created.");
    return 1;
  }
  return 0;
}

int AttachSecondFactor(HSESSIONCTX session, const char* user_id, SecondFactor& f, const char* token_error) {
  if (f.token_type != 0) {
    const int rv = DAssignToken(session, user_id, f.token_type, f.token_data(), f.token_len());
    if (rv != 0) PrintLibErrorLine(token_error, rv);
    return rv;
  }
  USER_INFO_CERT cert{};
  snprintf(cert.szUserId, sizeof(cert.szUserId), "%s", user_id);
  cert.bOP = 1;
  cert.dbCert.pvData = f.cert;
  cert.dbCert.dwDataLen = f.cert_len;
  const int rv = DSetUserParam(session, UP_CERTIFICATE, reinterpret_cast<BYTE*>(&cert), sizeof(cert), 0);
  if (rv != 0) PrintLibErrorLine("Error assigning X.509 certificate to user.", rv);
  return rv;
}

// Reads the new user's password twice; 0 when both agree.
int ReadNewUserPassword(char* password) {
  NewSecretPrompt ask{"Password: ", "Confirm password: ", VQ_USER_ID_FIELD - 1};
  ask.min_chars = kMinPasswordLen;
  ask.too_short = "Password must be at least 6 characters long.";
  const SecretAnswer answer = ReadNewSecret(ask);
  if (!answer.typed() || !CopySecret(answer, password, VQ_USER_ID_FIELD)) return 1;
  printf("\n");
  return 0;
}

// What a user made here is now, told by a login as it with the password it
// was given, in a session of its own: another session may have removed it,
// and made one of the same name, since.
enum class MadeUser { kOurs, kGone, kOther, kUnknown };

MadeUser CheckMadeUser(const char* user_id, const char* password, int* code) {
  constexpr DWORD kPasswordAuth = 16;
  AUTH_PWD_EX record{};
  memcpy(record.szAddr, g_hsmAddr.szAddr, sizeof(record.szAddr));
  record.nPort = g_hsmAddr.nPort;
  memcpy(record.szUserId, user_id, strnlen(user_id, sizeof(record.szUserId)));
  memcpy(record.szPassword, password, strnlen(password, sizeof(record.szPassword)));
  record.dwAuthType = STRONG_AUTH_NONE;
  HSESSIONCTX check = nullptr;
  const int rv = DOpenSession(&check, kPasswordAuth, reinterpret_cast<BYTE*>(&record), sizeof(record),
                              g_dwSessionFlags | CACHE_BYPASS);
  vq::SecureZero(record.szPassword, sizeof(record.szPassword));
  if (check != nullptr) DCloseSession(&check, 0);
  *code = rv;
  // An expired password is said only once the password matched.
  if (rv == 0 || rv == D_ERR_PWD_EXPIRED) return MadeUser::kOurs;
  if (rv == D_ERR_USR_NOT_FOUND) return MadeUser::kGone;
  if (rv == D_ERR_ACCESS_DENIED) return MadeUser::kOther;
  // A blocked user is refused before its password is looked at; a
  // connection that ended tells nothing.
  return MadeUser::kUnknown;
}

}  // namespace

int UsrsOptCreate(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  DWORD own_mask = 0;
  int rv = DGetUserAcl(session, g_hsmAddr.szUserId, &own_mask);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return rv;
  }
  bool operator_type = false;
  if (own_mask & kAclOperator) {
    printf("%s\n", "Type: ");
    printf(" 1 - %s\n 2 - %s\n", "User", "Operator (all permissions enabled)");
    printf("%s: ", "Option");
    int choice = 0;
    rv = ChooseOption(1, 2, &choice);
    if (rv != 0) {
      return rv;
    }
    operator_type = choice == 2;
  } else {
    printf("%s%s\n", "Type: ", "User");
  }
  printf("\n");

  USER_INFO info{};
  rv = GetStringAnswerLimited("User ID: ", info.szUserId, VQ_USER_ID_FIELD - 1, 0, false);
  if (rv == 1) {
    // Nothing is sent for an empty id.
    Cancelled();
    return 1;
  }
  if (rv != 0) return 1;  // refused with its limit, and counted, by the reader
  struct Wipe {
    USER_INFO* p;
    ~Wipe() { vq::SecureZero(p->szPassword, sizeof(p->szPassword)); }
  } wipe{&info};
  if (ReadNewUserPassword(info.szPassword) != 0) return 1;

  DWORD mask = 0;
  AskMofNUserOption(mask);
  SecondFactor factor;
  bool has_factor = false;
  if (YesNoPostfixed("Require Two Factor Authentication", 0) == 1) {
    printf("\n%s:\n", "Type");
    PrintTfaChoices();
    int choice = 0;
    rv = ChooseOption(1, 3, &choice);
    if (rv != 0) {
      return rv;
    }
    printf("\n");
    rv = ReadSecondFactor(session, choice, factor);
    if (rv != 0) return rv;
    has_factor = true;
  }
  printf("\n");
  MakeMask("Require User to Change Password at Next LogOn", &mask, kAclChangePwd);
  if (operator_type) {
    info.dwAuthMask = mask | kAclOperator;
  } else {
    printf("\n%s\n", "System permissions: ");
    SelectUsrAdmMaskFiltered(&mask, own_mask);
    info.dwAuthMask = mask;
  }
  if (CancelledAtEndOfInput()) return 1;
  // From the creation to the last answer, an ending signal waits: the user
  // is left whole or taken back, and said, before the console ends.
  // A second signal ends the console at once, whatever the HSM does: it
  // says first what may exist at that step.
  SaidIfEndedBySignal words;
  const std::string who = std::string("\nUser '") + info.szUserId + "' ";
  words.Set(who + "may have been created: the console was ended before the HSM answered. Check the user list.\n");
  EndingSignalsHeld held;
  rv = DCreateUser(session, info);
  if (rv != 0) {
    PrintLibErrorLine("Error creating user.", rv);
    // A transport failure leaves the HSM's answer unknown: it may have
    // made the user before the connection went.
    PrintMayHaveLine(rv, "User", info.szUserId,
        "may have been created: the connection ended before the HSM answered. Check the user list.");
    return rv;
  }
  int failed = 0;
  words.Set(has_factor ? who +
                              "now exists; the console was ended before the HSM answered whether its second factor "
                              "was set. Check the user's attributes.\n"
                        : std::string());
  if (has_factor && held.Arrived() == 0) {
    failed = AttachSecondFactor(session, info.szUserId, factor, "Error assigning token to user.");
  } else if (has_factor) {
    PrintLibErrorLine("The console was interrupted before the second factor was set.");
    failed = 1;
  }
  if (failed > 0) {
    words.Set(who +
              "may still exist with a password only and no second factor: the console was ended before the HSM "
              "answered its removal. Check the user list.\n");
    // Only the user made here is taken back: one another session made in
    // its place meanwhile is not this console's to remove.
    int code = 0;
    switch (CheckMadeUser(info.szUserId, info.szPassword, &code)) {
      case MadeUser::kOurs:
        break;
      case MadeUser::kGone:
        fprintf(stderr, "\n%s '%s' %s\n", "User", info.szUserId, "was not created.");
        return failed;
      case MadeUser::kOther:
        // A refused login proves only that the password given does not log
        // in now: the user may be the one made here, or another's.
        fprintf(stderr, "\n%s '%s' %s %s (%d)\n", "User", info.szUserId,
                "exists and was left as it is: a login with the password given was refused, so whether it is the "
                "one made here (with a password only and no second factor) or was changed by someone else "
                "meanwhile could not be told:",
                GetErrorString(code), code);
        return failed;
      case MadeUser::kUnknown:
        fprintf(stderr, "\n%s '%s' %s %s (%d)\n", "User", info.szUserId,
                "was left as it is: whether it is still the one made here (with a password only and no second "
                "factor) or was changed by someone else meanwhile could not be told:",
                GetErrorString(code), code);
        return failed;
    }
  }
  if (failed != 0) {
    // The user was asked for with its second factor: without it, it is
    // taken back, and when that fails the operator is told what is left.
    const int undo = failed < 0 ? failed : DRemoveUser(session, info.szUserId);
    if (undo == 0) {
      fprintf(stderr, "\n%s '%s' %s\n", "User", info.szUserId, "was not created.");
    } else if (failed < 0) {
      fprintf(stderr, "\n%s '%s' %s\n", "User", info.szUserId,
              "now exists; the connection ended before the HSM answered whether its second factor was set. "
              "Check the user's attributes.");
    } else if (undo < 0) {
      // The removal may have happened with only its answer lost.
      fprintf(stderr, "\n%s '%s' %s %s (%d)\n", "User", info.szUserId,
              "may still exist with a password only and no second factor: the connection ended before the HSM "
              "answered its removal. Check the user list.",
              GetErrorString(undo), undo);
      // The session is gone: the console ends as after any lost answer.
      return undo;
    } else {
      fprintf(stderr, "\n%s '%s' %s %s (%d)\n", "User", info.szUserId,
              "now exists with a password only and no second factor; removing it failed:", GetErrorString(undo),
              undo);
    }
    return failed;
  }
  if (has_factor) {
    words.Set(who + "now exists with its second factor: the console was ended before the HSM answered a last "
                    "check. Check the user list.\n");
    // The factor went to the user of that name as it is now: when a login
    // shows another session removed it meanwhile, nothing made here is
    // left. A refused login tells nothing more: a user with a second
    // factor may not log in with its password alone.
    int code = 0;
    if (CheckMadeUser(info.szUserId, info.szPassword, &code) == MadeUser::kGone) {
      fprintf(stderr, "\n%s '%s' %s\n", "User", info.szUserId,
              "was removed by someone else meanwhile: it does not exist now.");
      NoteOperationFailed();
      return 1;
    }
  }
  // Answered: a second signal while the words below cannot get out (a
  // stopped terminal, a pipe nobody reads) says what the HSM holds.
  words.Set(who + (has_factor ? "was created with its second factor" : "was created") +
            ": the console was ended after the HSM answered, before this was shown.\n");
  printf("\n\n%s '%s' %s\n", "User", info.szUserId, "successfully created.");
  return 0;
}

int UsrsOptRemove(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char id[VQ_USER_ID_FIELD] = {};
  if (const int answered = GetStringAnswer("User ID: ", id, sizeof(id)); answered != 0) return EndUnanswered(answered);
  printf("\n");
  const char* lines[] = {"Warning",
                         "\n",
                         "Removing the user partition implies the removal of all cryptographic keys",
                         "that may exist in the partition. Information encrypted with these keys",
                         "will not be able to be decrypted later.",
                         ""};
  PrintFrameMsg('*', lines);
  printf("\n");
  const std::string question = std::string("Confirm removing permanently user '") + id + "'. (y/[n]): ";
  if (YesNo(question.c_str(), 0) != 1) {
    CancelledShort();
    return 0;
  }
  HeldStep step(std::string("User '") + id +
                "' may have been removed: the console was ended before the HSM answered. Check the user list.");
  const int rv = step.Run([&] { return DRemoveUser(session, id); });
  if (rv != 0) {
    PrintLibErrorLine("Error removing user.", rv);
    PrintMayHaveLine(rv, "User", id,
        "may have been removed: the connection ended before the HSM answered. Check the user list.");
    return rv;
  }
  printf("\n\n%s '%s' %s\n", "User", id, "successfully removed.");
  return 0;
}

int BlockUnblockUsr(HSESSIONCTX session, SMenuOption* option, USER_BLOCK* block) {
  PrintNewScreenWithSubTitle(option);
  const bool blocked = block->nBlocked != 0;
  printf("%s '%s' %s %s.\n\n", "User", block->szUserId, "is currently", blocked ? "blocked" : "unblocked");
  char question[128];
  snprintf(question, sizeof(question), "%s '%s' %s", blocked ? "Confirm unblocking user" : "Confirm blocking user",
           block->szUserId, "(y/[n]): ");
  if (YesNo(question, 0) != 1) {
    CancelledShort();
    return 0;
  }
  HeldStep step(std::string("User '") + block->szUserId +
                (blocked ? "' may have been unblocked" : "' may have been blocked") +
                ": the console was ended before the HSM answered. Check the user's attributes.");
  const int rv = step.Run([&] {
    return DSetUserParam(session, blocked ? UP_UNBLOCK_USR : UP_BLOCK_USR, reinterpret_cast<BYTE*>(block->szUserId),
                         static_cast<DWORD>(strlen(block->szUserId)), 0);
  });
  if (rv != 0) {
    PrintLibErrorLine(blocked ? "Error unblocking user." : "Error blocking user.", rv);
    if (rv < 0) {
      fprintf(stderr, "\n%s '%s' %s%s\n", "User", block->szUserId,
              blocked ? "may have been unblocked" : "may have been blocked",
              ": the connection ended before the HSM answered. Check the user's attributes.");
    }
    return rv;
  }
  printf("\n\n%s '%s' %s\n", "User", block->szUserId, blocked ? "successfully unblocked." : "successfully blocked.");
  return 0;
}

int SetResetTFAtoUsr(HSESSIONCTX session, SMenuOption* option, int has_tfa, int is_x509, char* user_id) {
  PrintNewScreenWithSubTitle(option);
  printf("%s%s\n\n", "User ID: ", user_id);
  int rv = 0;
  if (has_tfa) {
    printf("%-20s - %s\n\n", "Two Factor Auth", is_x509 ? "X.509" : "OATH");
    if (YesNo("Reset Two Factor Authentication (y/[n]): ", 0) == 1) {
      HeldStep step(std::string("The second factor of user '") + user_id +
                    "' may have been reset: the console was ended before the HSM answered. Check the user's "
                    "attributes.");
      if (is_x509) {
        USER_INFO_CERT cert{};
        snprintf(cert.szUserId, sizeof(cert.szUserId), "%s", user_id);
        cert.bOP = 2;
        rv = step.Run(
            [&] { return DSetUserParam(session, UP_CERTIFICATE, reinterpret_cast<BYTE*>(&cert), sizeof(cert), 0); });
      } else {
        rv = step.Run([&] { return DUnassignToken(session, AT_OATH_TOKEN, user_id); });
      }
      if (rv != 0) {
        PrintLibErrorLine("Error resetting user Two Factor Authentication.", rv);
        PrintMayHaveLine(rv, "The second factor of user", user_id,
            "may have been reset: the connection ended before the HSM answered. Check the user's attributes.");
        return rv;
      }
      printf("\n\n%s '%s' %s\n", "User", user_id, "successfully reset.");
      return 0;
    }
    // A certificate's second factor can only be reset: its "no" ends the
    // screen, and is said as every declined change is.
    if (is_x509) {
      Cancelled();
      return 0;
    }
    if (YesNo("Synchronize OTP authentication (y/[n]): ", 0) != 1) {
      Cancelled();
      return 0;
    }
    const SecretAnswer first = ReadSecret("Enter OTP: ", VQ_USER_ID_FIELD - 1);
    if (!first.typed()) return 1;
    const SecretAnswer next = ReadSecret("Enter Next OTP: ", VQ_USER_ID_FIELD - 1);
    if (!next.typed()) return 1;
    HeldStep step(std::string("The one-time passwords of user '") + user_id +
                  "' may have been synchronized: the console was ended before the HSM answered. Log in with the "
                  "next one-time password to find out.");
    rv = step.Run([&] { return DOATHResync(session, user_id, first.c_str(), next.c_str(), 0); });
    if (rv != 0) {
      PrintLibErrorLine("Error resetting user Two Factor Authentication.", rv);
      PrintMayHaveLine(rv, "The one-time passwords of user", user_id,
          "may have been synchronized: the connection ended before the HSM answered. Log in with the next "
          "one-time password to find out.");
      return rv;
    }
    printf("\n\n%s '%s' %s\n", "User", user_id, "successfully synchronized.");
    return 0;
  }
  if (YesNo("Set Two Factor Authentication (y/[n]): ", 0) != 1) {
    CancelledShort();
    return 0;
  }
  printf("\n%s:\n", "Type");
  PrintTfaChoices();
  int choice = 0;
  rv = ChooseOption(1, 3, &choice);
  if (rv != 0) {
    return rv;
  }
  printf("\n");
  SecondFactor factor;
  rv = ReadSecondFactor(session, choice, factor);
  if (rv != 0) return rv;
  HeldStep step(std::string("The second factor of user '") + user_id +
                "' may have been set: the console was ended before the HSM answered. Check the user's attributes.");
  rv = step.Run(
      [&] { return AttachSecondFactor(session, user_id, factor, "Error setting user Two Factor Authentication."); });
  PrintMayHaveLine(rv, "The second factor of user", user_id,
      "may have been set: the connection ended before the HSM answered. Check the user's attributes.");
  if (rv != 0) return rv;
  printf("\n\n%s '%s' %s\n", "Two Factor Authentication for user", user_id, "successfully set.");
  return 0;
}

namespace {

// Sends the new permissions in the caller's step: the caller says the
// answer before its step ends, so a first signal ends the console after it.
int SendUserMask(HeldStep& step, HSESSIONCTX session, const char* user_id, DWORD mask) {
  USER_INFO info{};
  snprintf(info.szUserId, sizeof(info.szUserId), "%s", user_id);
  info.dwAuthMask = mask;
  const std::string ended = std::string("The permissions of user '") + info.szUserId +
                            "' may have been changed: the console was ended before the HSM answered. Check the "
                            "user's attributes.";
  const int rv = step.Run(
      ended, [&] { return DSetUserParam(session, UP_AUTH_MASK, reinterpret_cast<BYTE*>(&info), sizeof(info), 0); });
  if (rv != 0) PrintLibErrorLine("Error adding permission.", rv);
  PrintMayHaveLine(rv, "The permissions of user", info.szUserId,
      "may have been changed: the connection ended before the HSM answered. Check the user's attributes.");
  return rv;
}

int ReadChangeChoice(int max, int* choice) {
  printf("%s: ", "Option");
  const int rv = ChooseOption(0, max, choice);
  return rv;
}

}  // namespace

int UsrsOptAttributes(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  DWORD mask = 0;
  int rv = DGetUserAcl(session, g_hsmAddr.szUserId, &mask);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return rv;
  }
  if ((mask & kAclOperator) == 0) {
    rv = PrintUsrProperties(session, g_hsmAddr.szUserId, 0, mask);
    PrintUsrSystemPermissions(mask);
    const int counted = PrintUserObjCount(session, g_hsmAddr.szUserId);
    return rv != 0 ? rv : counted;
  }
  char id[VQ_USER_ID_FIELD] = {};
  if (const int answered = GetStringAnswer("User ID: ", id, sizeof(id)); answered != 0) return EndUnanswered(answered);
  rv = DGetUserAcl(session, id, &mask);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return rv;
  }
  USER_BLOCK block{};
  // The reader's longest answer fits the field whole.
  static_assert(sizeof(block.szUserId) >= sizeof(id));
  snprintf(block.szUserId, sizeof(block.szUserId), "%s", id);
  DWORD len = sizeof(block);
  // Block and unblock are offered on the state the HSM said: a guessed one
  // would ask to block a user that may already be blocked.
  rv = DGetUserParam(session, UP_BLOCK_USR, reinterpret_cast<BYTE*>(&block), &len, 0);
  if (rv != 0) {
    const std::string line = std::string("Error retrieving the block state of user '") + id + "'.";
    PrintLibErrorLine(line.c_str(), rv);
    return rv;
  }
  const int has_tfa = (mask & (kAclX509 | kAclOath)) != 0;
  const int is_x509 = (mask & kAclX509) != 0;
  const char* block_text = block.nBlocked ? "Unblock" : "Block";
  int choice = 0;

  if (mask & kAclOperator) {
    // A screen that could not read all it shows offers no change.
    rv = PrintUsrProperties(session, id, block.nBlocked, mask);
    if (rv != 0) return rv;
    rv = PrintUserObjCount(session, id);
    if (rv != 0) return rv;
    printf("\n%s\n", "Change: ");
    printf(" 1 - %s\n 2 - %s\n 3 - %s\n 0 - %s\n", "Type", block_text, "Two Factor Authentication", "Main Menu");
    rv = ReadChangeChoice(3, &choice);
    if (rv != 0) return rv;
    switch (choice) {
      case 1: {
        PrintNewScreenWithSubTitle(option);
        printf("%s\n", "Changing user type to 'user'.");
        if (YesNo("Continue (y/[n]): ", 0) != 1) {
          Cancelled();
          return 0;
        }
        printf("\n");
        printf("%s\n", "System permissions: ");
        DWORD new_mask = 0;
        SelectUsrAdmMask(&new_mask);
        if (CancelledAtEndOfInput()) return 1;
        HeldStep step("");
        rv = SendUserMask(step, session, id, new_mask);
        if (rv != 0) return rv;
        printf("\n%s '%s' %s '%s' %s\n\n", "User", id, "changed type to", "User", "successfully.");
        return 0;
      }
      // A session that is gone ends the console, as from every screen.
      case 2:
        return BlockUnblockUsr(session, option, &block);
      case 3:
        return SetResetTFAtoUsr(session, option, has_tfa, is_x509, id);
      default:
        return 0;
    }
  }

  rv = PrintUsrProperties(session, id, block.nBlocked, mask);
  if (rv != 0) return rv;
  PrintUsrSystemPermissions(mask);
  rv = PrintUserObjCount(session, id);
  if (rv != 0) return rv;
  printf("\n%s\n", "Change: ");
  printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n 0 - %s\n", "System permissions", "Type", block_text,
         "Two Factor Authentication", "Main Menu");
  rv = ReadChangeChoice(4, &choice);
  if (rv != 0) return rv;
  switch (choice) {
    case 1: {
      PrintNewScreenWithSubTitle(option);
      printf("%s%s\n\n", "User ID: ", id);
      DWORD new_mask = mask;
      SelectUsrAdmMask(&new_mask);
      if (CancelledAtEndOfInput()) return 1;
      // The second-factor and password-change bits stay; M of N and local
      // crypto are not set from here.
      new_mask &= ~(kAclMofN | kAclLocalCrypto);
      HeldStep step("");
      rv = SendUserMask(step, session, id, new_mask);
      if (rv != 0) return rv;
      printf("\n%s '%s' %s\n\n", "System permissions of user", id, "successfully changed.");
      rv = DGetUserAcl(session, id, &mask);
      if (rv != 0) {
        PrintLibErrorLine("Error retrieving user acl.", rv);
        return rv;
      }
      PrintUsrSystemPermissions(mask);
      return 0;
    }
    case 2: {
      PrintNewScreenWithSubTitle(option);
      printf("%s\n", "Changing user type to 'operator'.");
      if (YesNo("Continue (y/[n]): ", 0) != 1) {
        Cancelled();
        return 0;
      }
      printf("\n");
      HeldStep step("");
      rv = SendUserMask(step, session, id, kAclOperator);
      if (rv != 0) return rv;
      printf("\n%s '%s' %s '%s' %s\n\n", "User", id, "changed type to", "Operator", "successfully.");
      return 0;
    }
    case 3:
      return BlockUnblockUsr(session, option, &block);
    case 4:
      return SetResetTFAtoUsr(session, option, has_tfa, is_x509, id);
    default:
      return 0;
  }
}

int UsrsOptTrustRelations(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char id[VQ_USER_ID_FIELD] = {};
  const int answered = GetStringAnswer("User ID (Enter to list all): ", id, sizeof(id));
  // Only ENTER lists every user: a refused name is no request for all.
  if (answered == 2) return EndUnanswered(answered);
  if (answered != 0) {
    printf("\n");
    UserListContext ctx;
    ctx.session = session;
    const int rv = DListUsers(session, ListUsersNamespacesCallback, &ctx);
    if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
    return 0;
  }
  printf("\n");
  DWORD mask = 0;
  int rv = DGetUserAcl(session, id, &mask);
  if (rv != 0) {
    PrintLibErrorLine("Error listing users.", rv);
    return rv;
  }
  rv = PrintUserTrusteeNamespace(session, id);
  if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
  printf("\n");
  rv = PrintUserTrusterNamespace(session, id);
  if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
  return 0;
}

int UsrsOptPasswordPolicy(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  PWD_SEC_POLICY policy{};
  int rv = ShowPwdPolicy(session, &policy, 0, 23);
  if (rv != 0) return rv;
  printf("\n");
  if (YesNo("Do you want to edit it (y/[n]): ", 0) != 1) return 0;
  printf("\n");
  return SetPwdPolicy(session, &policy);
}

int UsrsOptMyPassword(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  if (g_bolAccessTokenLogin) {
    const char* lines[] = {"Warning",
                           "\n",
                           "This option is disabled when using access token authentication.",
                           "Please, connect using a non access token authentication to change",
                           "your own password.",
                           ""};
    PrintFrameMsg('*', lines);
    return 1;
  }
  char old_pwd[VQ_USER_ID_FIELD] = {};
  struct Wipe {
    char* p;
    ~Wipe() { vq::SecureZero(p, VQ_USER_ID_FIELD); }
  } wipe_old{old_pwd};
  for (;;) {
    const SecretAnswer answer = ReadSecret("Old Password: ", sizeof(old_pwd) - 1);
    if (!answer.typed() || !CopySecret(answer, old_pwd, sizeof(old_pwd))) return 1;
    if (strlen(old_pwd) >= kMinPasswordLen) break;
  }
  // A digest that cannot be computed is reported and nothing changes; the
  // comparison needs a filled digest.
  BYTE digest[20] = {};
  int rv = GetLoginPwdDigest(session, old_pwd, g_pbSalt, digest);
  if (rv != 0) {
    PrintLibErrorLine("Error changing user password.", rv);
    return rv;
  }
  const bool same = SameDigest(digest, g_pbHashedPwd, sizeof(digest));
  vq::SecureZero(digest, sizeof(digest));
  if (!same) {
    // A refusal, not a cancel: a script rotating a password with a stale old
    // one must not read success from the exit status.
    NoteOperationFailed();
    fprintf(stderr, "\n%s\n", "Invalid password!");
    return 1;
  }
  printf("\n");
  char new_pwd[VQ_USER_ID_FIELD] = {};
  struct Wipe wipe_new{new_pwd};
  const SecretAnswer answer = ReadNewUserPwd();
  if (!answer.typed() || !CopySecret(answer, new_pwd, sizeof(new_pwd))) return 1;
  // The new password's digest is made before the change, while the session
  // surely works: the comparison above must follow the password in force.
  BYTE new_digest[20] = {};
  rv = GetLoginPwdDigest(session, new_pwd, g_pbSalt, new_digest);
  if (rv != 0) {
    PrintLibErrorLine("Error changing user password.", rv);
    return rv;
  }
  // A --cm login's saved credential follows the password in force: the next
  // --cm login would be refused with the old one, and each refusal counts
  // toward blocking the user.
  std::string may_have = kOwnPasswordMayHaveChangedEnded;
  if (g_bolWinCredLogin) may_have += "\n" + SavedCredentialKeptWords(g_hsmWinCred.szAddr);
  HeldStep step(may_have);
  rv = step.Run([&] {
    return DSetUserParam(session, UP_PASSWORD, reinterpret_cast<BYTE*>(new_pwd), static_cast<DWORD>(strlen(new_pwd)),
                         0);
  });
  if (rv != 0) {
    PrintLibErrorLine("Error changing user password.", rv);
    // A lost answer (rv < 0) leaves the password in force unknown; the
    // session is gone with it, so the console ends there (255).
    PrintMayHaveLine(rv, kOwnPasswordMayHaveChanged);
    if (rv < 0 && g_bolWinCredLogin) SaySavedCredentialKept(g_hsmWinCred.szAddr);
    vq::SecureZero(new_digest, sizeof(new_digest));
    return rv;
  }
  memcpy(g_pbHashedPwd, new_digest, sizeof(new_digest));
  vq::SecureZero(new_digest, sizeof(new_digest));
  printf("\n\n%s\n\n", "Password changed successfully.");
  if (g_bolWinCredLogin) {
    char user[AUTH_USER_LEN + 1] = {0};
    memcpy(user, g_hsmAddr.szUserId, AUTH_USER_LEN);
    FollowSavedCredential(g_hsmWinCred.szAddr, user, new_pwd);
  }
  return 0;
}
