// SPDX-License-Identifier: Apache-2.0
#include "vkshell.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_io.h"
#include "held_step.h"
#include "menu_framework.h"
#include "menus.h"
#include "tls_trust_note.h"
#include "util.h"
#include "vq_client_helper.h"
#include "vq_client_helper_keys.h"
#include "helpers/vq_client_helper_server.h"
#include "vq_credential_helper.h"
#include "reports/vq_report.h"
#include "saved_login.h"
#include "vq_refused_passwords.h"
#include "secret_reader.h"
#include "vq_secure.h"
#include "vq_string_helper.h"

// Runs the console from command line to exit status: Connect resets the login state, parses the
// arguments, gathers secrets, starts the library and opens the session; VkshellMain then reads the
// user's rights, the HSM's information and its firmware version, and hands over to the menus. The
// globals below carry the result: address and user stay in g_hsmAddr whichever login was used, and
// the feature flags are worked out from g_qwServerVersion. Connect may run a second time in the
// same process, so it must set again whatever an earlier run left. The remaining functions are
// services for logins, hashing, Ctrl-C and pauses.
AUTH_PWD_EX g_hsmAddr;
// The flags of the latest login attempt, with the bypass bits that Connect adds to the caller's
// choice of TLS or clear text.
DWORD g_dwSessionFlags = ENCRYPTED_CONN;
AUTH_ATOKEN g_hsmAtoken;
AUTH_WIN_CREDENTIAL g_hsmWinCred;
// The first 20 bytes of the salted password digest, valid only together with the g_pbSalt of the
// same login. A token login has no password and does not write either of them.
BYTE g_pbHashedPwd[20];
const char kOwnPasswordMayHaveChanged[] =
    "Your password may have been changed: the connection ended before the HSM answered. "
    "Log in with the new password to find out.";
const char kOwnPasswordMayHaveChangedEnded[] =
    "Your password may have been changed: the console was ended before the HSM answered. "
    "Log in with the new password to find out.";
BYTE g_pbSalt[20];
uint64_t g_qwServerVersion = 0;
DWORD g_dwMode = 0;
bool g_is_ephemeral = false;

BOOL g_bolExp3 = 0;
BOOL g_bolLegacy = 0;
BOOL g_bolSLP = 0;
BOOL g_bolAccessToken = 0;
BOOL g_bolAccessTokenLogin = 0;
bool g_bolWinCredLogin = false;
BOOL g_bolGetHSMCert = 0;
BOOL g_bolIsCertAuth = 0;
BOOL g_bolHwLog = 0;

BOOL g_bolKMIP = 0;
BOOL g_bolIsHSMNewerThanV4 = 0;
BOOL g_bolMetaData = 0;
BOOL g_bolNewBackup = 0;
BOOL g_bolHasHsmTools = 0;
BOOL g_bolHasEFTD = 0;
BOOL g_bolHasObjStats = 0;
BOOL g_bolIsEFTDUser = 0;
BOOL g_bolIsScLibLoaded = 0;

namespace {

constexpr const char* kProductName = "VEZ Ozirav Ovidezered Overedo";
constexpr int kVersion[4] = {4, 31, 0, 0};
constexpr const char* kNotice = "- HSM management console";
// Being below this version only prints a recommendation; the login goes on. VkshellMain writes the
// same numbers out as literals in that message, so the two must change together.
constexpr DWORD kMinLibVersion[4] = {1, 0, 65, 101};
constexpr int kDefaultPort = 4433;
// The kind passed to DOpenSession must match the record passed with it: 16 goes with g_hsmAddr, 32
// with g_hsmAtoken and 128 with g_hsmWinCred.
constexpr DWORD kAuthPwd = 16;
constexpr DWORD kAuthToken = 32;
constexpr DWORD kAuthWinCred = 128;
// The same number as kAuthPwd but for another call: this one selects what DSetUserParam changes.
constexpr DWORD kOwnPassword = 16;
constexpr int kHashSha512 = 6;
constexpr DWORD kHashOffline = 1;
constexpr DWORD kHashParamSize = 4;
constexpr DWORD kHashParamValue = 2;

constexpr const char* kPromptAddr = "HSM Velkor IP: ";
constexpr const char* kPromptUser = "HSM User ID: ";
constexpr const char* kPromptPwdColon = "HSM User Password:";
constexpr const char* kPromptOtp = "OTP [optional, ENTER for none]: ";
constexpr const char* kPromptToken = "Access Token: ";
// As the token screens read it.
constexpr size_t kTokenChars = 269;

// The numbers are the case labels in ParseCommandLine and are also tested in TokenArgumentIndex,
// so a new option that takes an argument has to be added in both places. The row with -1 ends the
// search and must stay last.
const OPTION_FLAGS kOptions[] = {
    {0, "-p"},    {1, "-o"},   {2, "-c"},       {3, "-e"},       {4, "-h"},      {5, "-3"},
    {6, "-l"},    {7, "-sip"}, {8, "-ea"},      {9, "-a"},       {10, "-g"},     {11, "-pri"},
    {12, "-pri_cer"}, {13, "-hsm_cer"}, {14, "-hwlog"}, {15, "--cm"}, {-1, "No option."},
};

// What the command line asked for beyond the flags.
struct LoginRequest {
  bool ask_otp = false;
  // The paths point into argv and are not owned; they stay null for options that were not given.
  const char* cert_path = nullptr;
  const char* key_path = nullptr;
  const char* client_cert_path = nullptr;
  const char* hsm_cert_path = nullptr;
};

void CopyText(char* out, size_t size, const char* text) {
  if (size == 0) return;
  snprintf(out, size, "%s", text ? text : "");
}

void Cancelled() { fprintf(stderr, "\n%s\n", kOperationCancelled); }

// The lengths are compared first, so "-p" is not taken for the start of "-pri". The result is the
// option's number, or -1 for an argument that is not in the table, such as a user name or a path.
int MatchOption(const char* arg) {
  for (const OPTION_FLAGS& o : kOptions) {
    if (o.nOption < 0) break;
    if (strlen(arg) == strlen(o.szOption) && strncmp(arg, o.szOption, 7) == 0) return o.nOption;
  }
  return -1;
}

// Clears the flags a command line can set, so that a second Connect starts from the same state as
// the first. The flags that follow from the firmware version are left alone.
void ResetFlags() {
  g_bolExp3 = g_bolLegacy = g_bolSLP = g_bolAccessToken = g_bolAccessTokenLogin = 0;
  g_bolGetHSMCert = g_bolIsCertAuth = g_bolHwLog = 0;
  g_bolWinCredLogin = false;
}

// The access token of the command line, kept for the process's life: a second
// login after a failed read at start-up uses it again, and "-a -" reads it once.
vq::SecureString g_token;
// Kept apart from the string itself, so that even an empty token argument counts as given and is
// not asked for again.
bool g_token_kept = false;

// Every local user reads a process's arguments (ps, /proc/PID/cmdline): a
// token given there is copied out and blanked in place at once. The first
// one kept is the one used; any later "-a <token>" is blanked all the same.
void KeepTokenArgument(char* arg) {
  // A lone "-" is the request to read the token, not a token, and must survive for TakeAccessToken
  // to see.
  if (strcmp(arg, "-") == 0) return;
  if (!g_token_kept) {
    g_token.assign(arg);
    g_token_kept = true;
  }
  vq::SecureZero(arg, strlen(arg));
}

// The argument after "-a", as ParseCommandLine finds it; 0 when none.
int TokenArgumentIndex(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[2], "-a") == 0) return 3;
  // An "-a" in the last place has no token after it; the bound leaves it for ParseCommandLine to
  // answer with the usage text.
  for (int i = 3; i + 1 < argc; ++i) {
    const int option = MatchOption(argv[i]);
    if (option == 9) return i + 1;
    if (option == 0 || option == 1 || (option >= 10 && option <= 13) || option == 15) ++i;
  }
  return 0;
}

// "-a -": the token is read as the console's other secrets are (unechoed on
// a terminal, one line from a pipe), once. 1 when it was not given.
int TakeAccessToken(char* arg) {
  if (!g_token_kept && strcmp(arg, "-") == 0) {
    const SecretAnswer typed = ReadSecret(kPromptToken, kTokenChars);
    if (!typed.typed()) return 1;
    g_token = typed.text();
    g_token_kept = true;
  }
  KeepTokenArgument(arg);
  // Decoded again at each login, because LoginSecrets wipes the key inside g_hsmAtoken when
  // Connect ends. When VkshellMain has already blanked the argument, g_token still holds the text.
  SetupATokenAuth(g_token.c_str());
  return 0;
}

// The port goes into the three login records alike, since the kind of login may not be known yet
// when "-p" is met.
void SetPort(int port) {
  g_hsmAddr.nPort = port;
  g_hsmAtoken.nPort = port;
  g_hsmWinCred.nPort = port;
}

// Parses the command line; 0, -1 after the usage text, or 1 when a token to
// be read was not given.
int ParseCommandLine(int argc, char** argv, DWORD* flags, LoginRequest* req) {
  if (argc == 2 && strcmp(argv[1], "-sip") == 0) {
    g_bolSLP = 1;
  } else if (argc >= 4 && strcmp(argv[2], "-a") == 0) {
    if (TakeAccessToken(argv[3]) != 0) return 1;
    g_bolAccessTokenLogin = 1;
  } else if (argc >= 3 && strcmp(argv[1], "--cm") == 0) {
    SetupWinCredential(argv[2]);
    g_bolWinCredLogin = true;
  } else if (argc >= 4 && strcmp(argv[2], "-g") == 0) {
    req->cert_path = argv[3];
    g_bolGetHSMCert = 1;
  } else if (argc >= 3 && strcmp(argv[2], "-ea") == 0) {
    // "-ea" in the user's place would log in as a user named "-ea".
    PrintUsage();
    return -1;
  } else if (argc == 2) {
    PrintUsage();
    return -1;
  }
  // After "host -a token" or "host -g path" the loop meets the argument at index 3 a second time.
  // It matches no option and falls to the default case, which lets it pass because the login flag
  // is already set.
  for (int i = 3; i < argc; ++i) {
    int option = MatchOption(argv[i]);
    const bool takes_argument = option == 0 || option == 9 || option == 10 || option == 11 || option == 12 ||
                                option == 13 || option == 15;
    // Checked before the switch moves on, so the cases below can read argv[++i] without running
    // past the last argument. "-o" is not in the list: as the last argument it just ends the loop.
    if (takes_argument && i + 1 >= argc) {
      PrintUsage();
      return -1;
    }
    switch (option) {
      case 0: {
        // A port past 65535 would wrap onto another port.
        int port = 0;
        if (!ParseNumberAs<int>(argv[++i], 1, 65535, &port)) {
          PrintUsage();
          return -1;
        }
        SetPort(port);
        break;
      }
      case 1:
        req->ask_otp = true;
        ++i;  // the argument after "-o" is passed over
        break;
      case 2: *flags = CLEAR_CONN; break;
      case 3: *flags = ENCRYPTED_CONN; break;
      case 4: PrintUsage(); return -1;
      case 5: g_bolExp3 = 1; break;
      case 6: g_bolLegacy = 1; break;
      case 7: g_bolSLP = 1; break;
      case 8: g_bolAccessToken = 1; break;
      case 9:
        if (TakeAccessToken(argv[++i]) != 0) return 1;
        g_bolAccessTokenLogin = 1;
        break;
      case 10:
        req->cert_path = argv[++i];
        g_bolGetHSMCert = 1;
        break;
      case 11:
        req->key_path = argv[++i];
        g_bolIsCertAuth = 1;
        break;
      case 12:
        req->client_cert_path = argv[++i];
        g_bolIsCertAuth = 1;
        break;
      case 13:
        req->hsm_cert_path = argv[++i];
        g_bolIsCertAuth = 1;
        break;
      case 14: g_bolHwLog = 1; break;
      case 15:
        SetupWinCredential(argv[++i]);
        g_bolWinCredLogin = true;
        break;
      default:
        // An unknown argument is an error only for a password login. The other forms pass over it,
        // which they need for their own argument at index 3.
        if (!g_bolWinCredLogin && !g_bolAccessTokenLogin && !g_bolGetHSMCert) {
          PrintUsage();
          return -1;
        }
        break;
    }
  }
  // Client-certificate login needs its three files together: "-pri" alone sets g_bolIsCertAuth but
  // leaves two paths null, and ends here before anything is read or sent.
  if (g_bolIsCertAuth && (!req->key_path || !req->client_cert_path || !req->hsm_cert_path)) {
    PrintUsage();
    return -1;
  }
  return 0;
}

// The secrets typed or read during one login, wiped however Connect ends.
struct LoginSecrets {
  // Room for 16 characters and the final zero; the prompts are limited to sizeof - 1 for that
  // reason.
  char password[17] = {0};
  char otp[17] = {0};
  char key_password[129] = {0};
  // Its blobs are owned here once ReadLoginFile has filled them, and g_hsmAddr.pbStrongAuth may
  // point at this member, so the object has to outlive DOpenSession.
  TLS_MUTUAL_AUTH_INFO mtls{};
  ~LoginSecrets() {
    vq::SecureZero(password, sizeof(password));
    vq::SecureZero(otp, sizeof(otp));
    vq::SecureZero(key_password, sizeof(key_password));
    DFree(mtls.dbPrivateKey.pvData);
    DFree(mtls.dbPrivateKeyCert.pvData);
    DFree(mtls.dbHSMCert.pvData);
    // The copies in the global records are wiped as well, since the records live on after the
    // login. A later login has to fill them in again.
    vq::SecureZero(g_hsmAddr.szPassword, sizeof(g_hsmAddr.szPassword));
    vq::SecureZero(g_hsmAtoken.stAToken.pbKey, sizeof(g_hsmAtoken.stAToken.pbKey));
    // The record must not point at buffers that are gone.
    g_hsmAddr.pbStrongAuth = nullptr;
    g_hsmAddr.nStrongAuthLen = 0;
  }
};

// The buffer passes to the blob only when the read succeeded. On failure the message is already
// printed, the blob is unchanged and the result is the code to return.
int ReadLoginFile(const char* path, DBLOB* blob) {
  BYTE* data = nullptr;
  DWORD len = 0;
  const FileResult read = ReadFileToBuffer(path, &data, &len, kLoginFileLimit);
  if (!read.ok()) {
    read.Report("Error opening the file.");
    return read.HandlerCode();
  }
  blob->pvData = data;
  blob->dwDataLen = len;
  return 0;
}

// Address, user, password and second factors of a password login.
int GatherPasswordLogin(int argc, char** argv, DWORD* flags, const LoginRequest& req, LoginSecrets* s) {
  bool ask_otp = req.ask_otp;
  // With no arguments, or with "-sip", address and user are asked for; otherwise both come from
  // the command line, where ParseCommandLine has made sure that they are there.
  if (argc == 1 || g_bolSLP) {
    printf("\n");
    // A login by prompts offers the OTP question without "-o" having been given.
    ask_otp = true;
    char addr[AUTH_ADDR_LEN] = {0};
    int r;
    if (!g_bolSLP) {
      r = GetStringAnswer(kPromptAddr, addr, sizeof(addr));
      // A result of 1 from the address prompt starts the search for HSMs; other non-zero results
      // end the login below.
      if (r == 1) r = SelectSLPHSM(addr, sizeof(addr));
    } else {
      printf("%s\n", kPromptAddr);
      r = SelectSLPHSM(addr, sizeof(addr));
    }
    if (r != 0 || addr[0] == '\0') {
      Cancelled();
      return 1;
    }
    CopyText(g_hsmAddr.szAddr, sizeof(g_hsmAddr.szAddr), addr);
    char user[AUTH_USER_LEN + 1] = {0};
    if (GetStringAnswer(kPromptUser, user, sizeof(user)) != 0) {
      Cancelled();
      return 1;
    }
    // The user field may be filled to its last byte, with no zero after it. Code that prints it
    // first copies it into a zeroed buffer of AUTH_USER_LEN + 1 bytes.
    memcpy(g_hsmAddr.szUserId, user, sizeof(g_hsmAddr.szUserId));
  } else {
    printf("\n%s%s", kPromptAddr, argv[1]);
    printf("\n%s%s", kPromptUser, argv[2]);
    printf("\n");
    CopyText(g_hsmAddr.szAddr, sizeof(g_hsmAddr.szAddr), argv[1]);
    memset(g_hsmAddr.szUserId, 0, sizeof(g_hsmAddr.szUserId));
    // strnlen stops at the size of the field, so a longer name is cut, and the memset before it
    // leaves no rest of an earlier user behind a shorter one.
    memcpy(g_hsmAddr.szUserId, argv[2], strnlen(argv[2], sizeof(g_hsmAddr.szUserId)));
  }
  if (g_bolIsCertAuth) {
    // The first file that cannot be read stops the chain. Buffers already read belong to the
    // LoginSecrets and are released when Connect returns.
    int r = ReadLoginFile(req.key_path, &s->mtls.dbPrivateKey);
    if (r == 0) r = ReadLoginFile(req.client_cert_path, &s->mtls.dbPrivateKeyCert);
    if (r == 0) r = ReadLoginFile(req.hsm_cert_path, &s->mtls.dbHSMCert);
    if (r != 0) return r;
    // ENTER alone: the key file is not encrypted.
    const SecretAnswer key_pwd = ReadSecret("Private key password:", sizeof(s->key_password) - 1, EnterAlone::kOffered);
    if (key_pwd.cancelled() || !CopySecret(key_pwd, s->key_password, sizeof(s->key_password))) return 1;
    // A null pointer stands for a key file without a password, and otherwise the pointer leads
    // into s itself.
    s->mtls.szPrivateKeyPwd = s->key_password[0] ? s->key_password : nullptr;
    g_hsmAddr.dwAuthType = STRONG_AUTH_MTLS;
    g_hsmAddr.pbStrongAuth = reinterpret_cast<BYTE*>(&s->mtls);
    g_hsmAddr.nStrongAuthLen = static_cast<int32_t>(sizeof(s->mtls));
    *flags = ENCRYPTED_CONN;
  }
  // An empty password is no login: ENTER alone, Ctrl-C, Ctrl-D and the end
  // of piped input cancel, and nothing is sent.
  const SecretAnswer pwd = ReadSecret(kPromptPwdColon, sizeof(s->password) - 1);
  if (!pwd.typed() || !CopySecret(pwd, s->password, sizeof(s->password))) return 1;
  if (ask_otp) {
    const SecretAnswer otp = ReadSecret(kPromptOtp, sizeof(s->otp) - 1, EnterAlone::kOffered);
    if (otp.cancelled() || !CopySecret(otp, s->otp, sizeof(s->otp))) return 1;
    // ENTER alone leaves the record's second factor as it was set before. A typed OTP is passed by
    // pointer, so the buffer in s must last until the session is opened.
    if (otp.typed()) {
      g_hsmAddr.dwAuthType = STRONG_AUTH_OTP;
      g_hsmAddr.pbStrongAuth = reinterpret_cast<BYTE*>(s->otp);
      g_hsmAddr.nStrongAuthLen = static_cast<int32_t>(strlen(s->otp));
    }
  }
  return 0;
}

int ExportHsmCertificate(const char* addr, const char* path) {
  // The target is checked (and an existing file asked about) before the HSM.
  LocalOutput out;
  FileResult local = out.Open(path, Secrecy::kPublic);
  if (!local.ok()) {
    local.Report();
    return local.HandlerCode();
  }
  // The buffer comes from the library and is released with DFree as soon as it is written, before
  // the outcome of the write is looked at, so both outcomes release it.
  BYTE* cert = nullptr;
  DWORD len = 0;
  // The certificate is always fetched from the default service port.
  int r = DGetHSMTLSCert(const_cast<char*>(addr), kDefaultPort, VQ_CERT_FORMAT_PEM, &cert, &len, 0);
  if (r != 0) {
    PrintLibErrorLine("Error exporting certificate.", r);
    return r;
  }
  local = out.Write(cert, len);
  DFree(cert);
  // Commit runs only after a complete Write; an error from either is reported by the same lines
  // below.
  if (local.ok()) local = out.Commit();
  if (!local.ok()) {
    local.Report();
    return local.HandlerCode();
  }
  printf("\n%s\n\n", "Certificate exported successfully.");
  return 0;
}

void PrintConnectedAs(const char* addr, const char* user, const char* how) {
  printf("\n%s%s", kPromptAddr, addr);
  printf("\n%s%s", kPromptUser, user);
  printf("\n\n%s", how);
}

// The salt and the salted digest of the password the session was opened with.
int KeepPasswordDigest(HSESSIONCTX session, const char* password) {
  // The salt comes from the HSM, so this needs an open session. Each login draws a new one, and a
  // digest made with an earlier salt no longer matches.
  int r = DGetRandom(session, g_pbSalt, sizeof(g_pbSalt));
  if (r == 0) r = GetLoginPwdDigest(session, password, g_pbSalt, g_pbHashedPwd);
  return r;
}

// Runs on the way out of the menus: the session is closed and the library
// finalised before the process ends.
void EndFromMenus(HSESSIONCTX session, int /*exit_code*/) {
  HSESSIONCTX s = session;
  Disconnect(&s);
}

// The banner first, then the connection line once the HSM's information is known. The menus are
// given a pointer into this string, so nothing is appended after they start.
std::string g_header;

// After a failed read at start-up (failure, its code): a fresh login with the
// same arguments. One that asks for the password again does so only on a
// terminal: a script's next line is an answer to the menus, and would reach
// the HSM as the password (refused, counted toward blocking the user).
int Reconnect(HSESSIONCTX* session, int argc, char** argv, DWORD* flags, int failure) {
  DCloseSession(session, 0);
  // Token and credential logins can be repeated without a question. A password login with piped
  // input returns the first failure's code instead, with the library finalised.
  if (!g_bolAccessTokenLogin && !g_bolWinCredLogin && !ConsoleIsTerminal()) {
    DFinalize();
    return failure;
  }
  return Connect(session, argc, argv, flags);
}

}  // namespace

// ---- login ------------------------------------------------------------------
int Connect(HSESSIONCTX* session, int argc, char** argv, DWORD* flags) {
  // From here to ResetFlags the state of an earlier login is undone. The order matters: defaults
  // first, so that the parser's "-p", "-c" and other options override them.
  SetPort(kDefaultPort);
  g_hsmAddr.dwAuthType = STRONG_AUTH_NONE;
  g_hsmAddr.pbStrongAuth = nullptr;
  g_hsmAddr.nStrongAuthLen = 0;
  *flags = ENCRYPTED_CONN;
  ResetFlags();

  // Declared first: the token key decoded from the command line is wiped too.
  LoginSecrets secrets;
  LoginRequest req;
  int r = ParseCommandLine(argc, argv, flags, &req);
  if (r != 0) return r;

  if (!g_bolWinCredLogin && !g_bolAccessTokenLogin && !g_bolGetHSMCert) {
    // Runs before DInitialize below, because the search for HSMs starts and finalises the library
    // on its own. A cancelled prompt also returns with the library not started.
    r = GatherPasswordLogin(argc, argv, flags, req, &secrets);
    if (r != 0) return r;
  }

  r = DInitialize(128);
  if (r != 0) {
    PrintLibErrorLine("Error initializing library.", r);
    return r;
  }
  // Fetching the certificate needs the library but no login, so this returns before a session is
  // opened and leaves *session as the caller set it.
  if (g_bolGetHSMCert) return ExportHsmCertificate(argv[1], req.cert_path);

  // The password login is the default; the token and credential branches replace kind, record and
  // length together.
  DWORD auth_type = kAuthPwd;
  BYTE* record = reinterpret_cast<BYTE*>(&g_hsmAddr);
  DWORD record_len = sizeof(g_hsmAddr);
  if (g_bolAccessTokenLogin) {
    CopyText(g_hsmAtoken.szAddr, sizeof(g_hsmAtoken.szAddr), argv[1]);
    CopyText(g_hsmAddr.szAddr, sizeof(g_hsmAddr.szAddr), argv[1]);
    // The name inside the token is copied to g_hsmAddr, because VkshellMain takes the user for the
    // rights query and the header from there.
    memcpy(g_hsmAddr.szUserId, g_hsmAtoken.stAToken.pcUserName, sizeof(g_hsmAddr.szUserId));
    char user[AUTH_USER_LEN + 1] = {0};
    memcpy(user, g_hsmAddr.szUserId, AUTH_USER_LEN);
    PrintConnectedAs(g_hsmAddr.szAddr, user, "Using access token authentication.");
    auth_type = kAuthToken;
    record = reinterpret_cast<BYTE*>(&g_hsmAtoken);
    record_len = sizeof(g_hsmAtoken);
  } else if (g_bolWinCredLogin) {
    char user[AUTH_USER_LEN + 1] = {0};
    std::string refusal;
    // The password goes into secrets.password for the refusal check and the digest; it is wiped
    // with the other secrets. The record handed to DOpenSession is g_hsmWinCred.
    if (!read_windows_credential(g_hsmWinCred.szAddr, user, AUTH_USER_LEN, secrets.password, AUTH_PWD_LEN,
                                 &refusal)) {
      printf("\n\n");
      PrintLibErrorLine("Error reading windows credential.");
      // A saved credential behind a refused store is not "missing": say why.
      if (!refusal.empty()) fprintf(stderr, "Credential store not read: %s\n", refusal.c_str());
      DFinalize();
      return 1;
    }
    memcpy(g_hsmAddr.szUserId, user, sizeof(g_hsmAddr.szUserId));
    CopyText(g_hsmAddr.szAddr, sizeof(g_hsmAddr.szAddr), g_hsmWinCred.szAddr);
    PrintConnectedAs(g_hsmAddr.szAddr, user, "Using windows credential authentication.");
    auth_type = kAuthWinCred;
    record = reinterpret_cast<BYTE*>(&g_hsmWinCred);
    record_len = sizeof(g_hsmWinCred);
  } else {
    memcpy(g_hsmAddr.szPassword, secrets.password, sizeof(g_hsmAddr.szPassword));
  }

  printf("\n\n%s\n\n", "Connecting...");
  // A client-certificate login names the HSM's certificate itself.
  const TlsTrustNote trust(g_hsmAddr.szAddr, g_hsmAddr.nPort, (*flags & CLEAR_CONN) == 0 && !g_bolIsCertAuth);
  g_dwSessionFlags = *flags | LB_BYPASS | VS_BYPASS;
  // The saved credential's password is presented again at a reconnect: once
  // the HSM refused it, this console does not present it again (each would
  // be one more refused login toward blocking the user) and answers the
  // refusal at once.
  const std::string_view kept_user(g_hsmAddr.szUserId, strnlen(g_hsmAddr.szUserId, sizeof(g_hsmAddr.szUserId)));
  const std::string_view kept_password(secrets.password, strnlen(secrets.password, sizeof(secrets.password)));
  // Until this line r is 0. A remembered refusal makes it non-zero, which skips DOpenSession and
  // goes on to the error handling with the same code.
  if (g_bolWinCredLogin) r = vq::RefusedLoginCode(g_hsmAddr.szAddr, kept_user, kept_password);
  if (r == 0) {
    r = DOpenSession(session, auth_type, record, record_len, g_dwSessionFlags);
    if (g_bolWinCredLogin) vq::NoteLoginAnswer(g_hsmAddr.szAddr, kept_user, kept_password, r);
    // An untrusted certificate is reported further down, after the error line, so that the
    // explanation follows the message it belongs to.
    if (r != D_HSM_CERT_NOT_TRUSTED) trust.Report(r);
  }
  // The session is still used after this answer: the new password is set through it, and a
  // successful change continues with the same session instead of a new login.
  if (r == D_ERR_PWD_EXPIRED) {
    if (YesNo("Your password is expired. Do you want to change your password now ([y]/n)?", 1) == 1) {
      printf("\n");
      char new_pwd[AUTH_PWD_LEN + 1] = {0};
      const SecretAnswer answer = ReadNewUserPwd();
      // A cancelled prompt, or an answer that does not fit, becomes 1 and takes the same way out
      // as a failed change.
      int c = answer.typed() && CopySecret(answer, new_pwd, sizeof(new_pwd)) ? 0 : 1;
      if (c == 0) {
        // A signal while the HSM answers waits for the answer, which is then
        // said (and followed by the saved credential): the console ends
        // after it. A second one, or a closed terminal, ends it at once with
        // what may have happened, the saved credential included.
        std::string may_have = kOwnPasswordMayHaveChangedEnded;
        if (g_bolWinCredLogin) may_have += "\n" + SavedCredentialKeptWords(g_hsmWinCred.szAddr);
        HeldStep step(may_have);
        c = step.Run([&] {
          return DSetUserParam(*session, kOwnPassword, reinterpret_cast<BYTE*>(new_pwd),
                               static_cast<DWORD>(strlen(new_pwd)), 0);
        });
        if (c != 0) {
          printf("\n\n");
          PrintLibErrorLine("Error changing user password.", c);
          PrintMayHaveLine(c, kOwnPasswordMayHaveChanged);
          if (c < 0 && g_bolWinCredLogin) SaySavedCredentialKept(g_hsmWinCred.szAddr);
        } else {
          printf("\n\n%s\n\n", "Password changed successfully.");
          // KeepPasswordDigest below must work on the password now in force; with the old one left
          // here, the kept digest would not match what the user types from now on.
          memcpy(secrets.password, new_pwd, sizeof(new_pwd));
          // The next --cm login must not be refused with the old password.
          if (g_bolWinCredLogin) {
            char user[AUTH_USER_LEN + 1] = {0};
            memcpy(user, g_hsmAddr.szUserId, AUTH_USER_LEN);
            FollowSavedCredential(g_hsmWinCred.szAddr, user, new_pwd);
          }
        }
      }
      // Wiped before the result is looked at, so that the return below cannot skip it.
      vq::SecureZero(new_pwd, sizeof(new_pwd));
      if (c != 0) {
        DCloseSession(session, 0);
        DFinalize();
        return c;
      }
      // Clears the expired code, so that the login carries on as if it had been accepted at once.
      r = 0;
    } else {
      // r keeps the expired code, and the block below finalises the library and reports it.
      DCloseSession(session, 0);
    }
  }
  if (r != 0) {
    DFinalize();
    PrintLibErrorLine("Error opening session.", r);
    if (r == D_HSM_CERT_NOT_TRUSTED) trust.Report(r);
    return r;
  }
  // A token login brings no password to digest.
  if (!g_bolAccessTokenLogin) {
    r = KeepPasswordDigest(*session, secrets.password);
    if (r != 0) {
      DFinalize();
      PrintLibErrorLine("Error opening session.", r);
      return r;
    }
  }
  return 0;
}

// The session is closed before the library is finalised. The result is that of the close, and
// finalising happens whatever it was.
int Disconnect(HSESSIONCTX* session) {
  int r = DCloseSession(session, 0);
  DFinalize();
  return r;
}

void PrintUsage() {
  printf("%s\n", "Usage: vkshell [<hsm_ip_address> <id_user> | --cm <hsm_ip_address/target>] [-e/-c] [-p <port>] [-o]");
  static const char* const lines[] = {
      "<hsm_ip_address>       ip address of the HSM",
      "<id_user>              name of the user to open a session to the HSM",
      "-e                     open session encrypted (use TLS) - default option",
      "-c                     open session in clear text (do not use TLS)",
      "-p <port>              service port of the HSM to open a session - default 4433",
      "-o                     authentication with an OTP value (2nd factor)",
      "-3                     enable option to use exponent 3 for RSA keys",
      "-l                     enable legacy options",
      "-sip                   search for the nearby HSMs to connect",
      "-g <cert path>         get the HSM's TLS cert and write it to <cert_path>\n                         in PEM format",
      "-pri <key path>        private key used in mutual authentication (PEM).\n"
      "                         -pri_cer and -hsm_cer must also be given",
      "-pri_cer <cert path>   certificate of the private key (PEM or DER).\n"
      "                         -pri and -hsm_cer must also be given",
      "-hsm_cer <hsm path>    the HSM's certificate (PEM or DER).\n"
      "                         -pri and -pri_cer must also be given",
      "--cm <ip/target>       connect to the HSM using the credential store\n"
      "                         target name. Target name must be the address of the HSM",
  };
  for (const char* line : lines) printf("  %s\n", line);
  printf("  %s\n\n", "-h                     display this help and exit");
  printf("%s\n", "Example:");
  printf("       %s\n", "vkshell 10.10.1.1 master -c");
  printf("       %s\n", "vkshell 10.10.1.1 master -e -p 4433");
  printf("       %s\n", "vkshell --cm 10.10.1.1");
  printf("       %s\n\n", "vkshell 10.10.1.1 master -o");
}

// Compares with g_qwServerVersion, so the answer means something only after VkshellMain has read
// the server's version.
bool IsFWSupported(const char* version) { return IsSupportedServerVersion(version, g_qwServerVersion); }

// Can only switch the feature off. It stays on for an EFTD user or for rights containing 0x80;
// with rights 0x20 and an ordinary user it is cleared.
void UpdateEFTDVisibility(DWORD acl) {
  if (g_bolHasEFTD && !g_bolIsEFTDUser && (acl & 0x80) == 0) g_bolHasEFTD = 0;
}

bool HasAccess2OperationModeInfo(DWORD acl) { return (acl & 0x20) || (acl & 0x80); }

int LibVersionCmp(const DWORD a[4], const DWORD b[4]) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

// Tidies the text in place. "V 5|Engine  1.2   A" first has the spaces in its engine part reduced
// to "Engine 1.2 A", and then the bar replaced, giving "V 5 - Engine 1.2 A". At most four words
// from "Engine" on are kept, and a text with neither mark is unchanged.
void FormatHsmInfoString(char* text, size_t size) {
  char* engine = strstr(text, "Engine");
  if (engine != nullptr) {
    char w[4][33] = {{0}};
    int n = sscanf(engine, "%32s %32s %32s %32s", w[0], w[1], w[2], w[3]);
    std::string joined;
    for (int i = 0; i < n; ++i) {
      if (i > 0) joined += " ";
      joined += w[i];
    }
    // The field holds 80 bytes: four long words are cut at 79 characters.
    if (joined.size() > 79) joined.resize(79);
    // The space left from "Engine" to the end of the buffer, since the words are written back
    // where they were found.
    size_t room = size - static_cast<size_t>(engine - text);
    snprintf(engine, room, "%s", joined.c_str());
  }
  char* bar = strchr(text, '|');
  if (bar != nullptr) {
    // The tail is copied before the text is rewritten, because the result is built from the same
    // buffer and is two characters longer than the original. What does not fit is cut.
    std::string rest = bar + 1;
    *bar = '\0';
    std::string out = std::string(text) + " - " + rest;
    snprintf(text, size, "%s", out.c_str());
  }
}

void SetupATokenAuth(const char* token) {
  BYTE raw[64] = {0};
  DWORD len = sizeof(raw);
  // Cleared first, so a null token or one that does not decode leaves a zeroed record and not the
  // token of an earlier login. No error is returned from here.
  memset(&g_hsmAtoken.stAToken, 0, sizeof(g_hsmAtoken.stAToken));
  if (token != nullptr &&
      DBase642ByteArray(const_cast<char*>(token), static_cast<DWORD>(strlen(token)), raw, &len) != nullptr) {
    // The smaller of the two sizes is copied: a short token leaves the rest of the record zero, a
    // long one is cut.
    memcpy(&g_hsmAtoken.stAToken, raw, len < sizeof(g_hsmAtoken.stAToken) ? len : sizeof(g_hsmAtoken.stAToken));
  }
  vq::SecureZero(raw, sizeof(raw));
}

// A null target leaves the address already in the record.
void SetupWinCredential(const char* target) {
  if (target != nullptr) CopyText(g_hsmWinCred.szAddr, sizeof(g_hsmWinCred.szAddr), target);
}

// Returns 0 with the chosen address in addr. Otherwise addr is not written, and the result is 1
// when nothing was found, or the code of the step that failed.
int SelectSLPHSM(char* addr, size_t size) {
  // Discovery comes before the login's own start of the library; the
  // library's settings (the SLP destination among them) are read at start.
  int r = DInitialize(128);
  if (r != 0) {
    PrintLibErrorLine("Error initializing library.", r);
    return r;
  }
  // Declared only after DInitialize succeeded, so that each later return finalises the library
  // exactly once. The list is freed before that happens.
  struct Finalize {
    ~Finalize() { DFinalize(); }
  } finalize;
  void* list = nullptr;
  DWORD count = 0;
  r = DFindHSM(VQ_FIND_SRVC_TYPE_AAP, VQ_FIND_FILTER_TYPE_ALL, &list, &count, 0);
  if (r != 0) {
    DFree(list);
    return r;
  }
  if (list == nullptr || count == 0) {
    printf("\n%s\n", "No HSMs were found.");
    DFree(list);
    return 1;
  }
  const SLP_SRVR_INFO* hsms = static_cast<const SLP_SRVR_INFO*>(list);
  printf("\n");
  for (DWORD i = 0; i < count; ++i) {
    // One byte longer than the field and zeroed, so the address prints correctly even if it fills
    // the field.
    char ip[sizeof(hsms[i].szIP) + 1] = {0};
    memcpy(ip, hsms[i].szIP, sizeof(hsms[i].szIP));
    printf(" %lu - %s\n", static_cast<unsigned long>(i + 1), ip);
  }
  // Keys pressed while the search was running must not be taken as the choice.
  FlushConsoleInput();
  printf("\n%s: ", "Select a HSM to connect");
  int choice = 0;
  r = GetUserOption(1, static_cast<int>(count), &choice);
  if (r == 0) {
    char ip[sizeof(hsms[0].szIP) + 1] = {0};
    // The list is shown from 1 but stored from 0: choice 2 takes hsms[1].
    memcpy(ip, hsms[choice - 1].szIP, sizeof(hsms[0].szIP));
    CopyText(addr, size, ip);
  }
  DFree(list);
  return r;
}

// Returns a static buffer that the next call overwrites, so a caller that keeps the name has to
// copy it. With a token login the name comes from the token's own record.
const char* GetUserId() {
  static char user[AUTH_USER_LEN + 1];
  memcpy(user, g_bolAccessTokenLogin ? g_hsmAtoken.stAToken.pcUserName : g_hsmAddr.szUserId, AUTH_USER_LEN);
  user[AUTH_USER_LEN] = '\0';
  return user;
}

// ---- console services -----------------------------------------------------------
int GetHashedString(HSESSIONCTX session, int hash_id, DWORD hash_flags, const char* text, BYTE** digest,
                    DWORD* digest_len) {
  HKEYCTX key = nullptr;
  HHASHCTX hash = nullptr;
  int r = 0;
  // These hash ids need a key, and get a temporary one made of the fixed byte 0x0B. Being
  // constant, it makes equal texts give equal digests; it adds no secrecy.
  if (hash_id >= 92 && hash_id <= 101) {
    BYTE key_bytes[512];
    memset(key_bytes, 0x0B, sizeof(key_bytes));
    r = DImportKey(session, nullptr, nullptr, PLAINTEXTKEY_BLOB, hash_id, 0, key_bytes,
                   GetHMACKeySize(static_cast<DWORD>(hash_id)), &key);
    if (r != 0) return r;
  }
  BYTE* out = nullptr;
  DWORD size = 0;
  r = DCreateHash(session, hash_id, key, hash_flags, &hash);
  // The final zero byte is hashed too: "abc" goes in as 4 bytes, so the digest differs from that
  // of the three letters alone.
  if (r == 0) r = DHashData(hash, reinterpret_cast<BYTE*>(const_cast<char*>(text)),
                            static_cast<DWORD>(strlen(text) + 1), 0);
  if (r == 0) {
    DWORD field = sizeof(size);
    // The size is asked for first because it depends on the hash; the same variable then tells the
    // next query how much room there is.
    r = DGetHashParam(hash, kHashParamSize, reinterpret_cast<BYTE*>(&size), &field, 0);
  }
  if (r == 0) {
    out = static_cast<BYTE*>(DAlloc(size));
    if (out == nullptr) r = 1;
  }
  if (r == 0) r = DGetHashParam(hash, kHashParamValue, out, &size, 0);
  if (key != nullptr) DDestroyKey(&key, 32);
  if (hash != nullptr) {
    int d = DDestroyHash(&hash);
    // An error while destroying the hash counts only if nothing failed earlier, so the first cause
    // is the one returned.
    if (r == 0) r = d;
  }
  if (r != 0) {
    DFree(out);
    return r;
  }
  *digest = out;
  *digest_len = size;
  return 0;
}

// Hashes a fixed 37-byte layout: the password padded with zeros to 16 bytes, the salt at 16 to 35,
// and a zero at 36. A 6-character password leaves bytes 6 to 15 zero. Digests can be compared only
// if they are made with this same layout.
int GetLoginPwdDigest(HSESSIONCTX session, const char* password, const BYTE salt[20], BYTE out[20]) {
  BYTE buf[37] = {0};
  memcpy(buf, password, strnlen(password, AUTH_PWD_LEN));
  memcpy(buf + 16, salt, 20);
  HHASHCTX hash = nullptr;
  BYTE digest[64] = {0};
  DWORD len = sizeof(digest);
  int r = DCreateHash(session, kHashSha512, nullptr, kHashOffline, &hash);
  if (r == 0) r = DHashData(hash, buf, sizeof(buf), 0);
  if (r == 0) r = DGetHashParam(hash, kHashParamValue, digest, &len, 0);
  if (hash != nullptr) {
    int d = DDestroyHash(&hash);
    if (r == 0) r = d;
  }
  // Only the first 20 of the 64 digest bytes are kept, and out is untouched when a step failed.
  if (r == 0) memcpy(out, digest, 20);
  vq::SecureZero(buf, sizeof(buf));
  vq::SecureZero(digest, sizeof(digest));
  return r;
}

SecretAnswer ReadNewUserPwd() {
  NewSecretPrompt p{"New Password: ", "Confirm new password: ", AUTH_PWD_LEN};
  // Six characters is the shortest new password accepted, AUTH_PWD_LEN the longest.
  p.min_chars = 6;
  return ReadNewSecret(p);
}

// Opens a further session with a record of the caller's, asking only for the parts requested; the
// rest must already be in the record. The library must have been started. A cancelled prompt gives
// 1 and nothing is sent. The password in the record is wiped after the attempt, so the caller has
// to fill it in again for another one.
int ConnectInteract(HSESSIONCTX* session, AUTH_PWD_EX* record, bool ask_addr, bool ask_user, bool ask_pwd,
                    bool ask_otp, int* otp_given, DWORD flags) {
  if (ask_addr && GetStringAnswer(kPromptAddr, record->szAddr, sizeof(record->szAddr)) != 0) {
    Cancelled();
    return 1;
  }
  if (ask_user) {
    char user[AUTH_USER_LEN + 1] = {0};
    if (GetStringAnswer(kPromptUser, user, sizeof(user)) != 0) {
      Cancelled();
      return 1;
    }
    memcpy(record->szUserId, user, sizeof(record->szUserId));
  }
  char pwd[AUTH_PWD_LEN + 1] = {0};
  if (ask_pwd) {
    const SecretAnswer answer = ReadSecret(kPromptPwdColon, AUTH_PWD_LEN);
    if (!answer.typed() || !CopySecret(answer, pwd, sizeof(pwd))) return 1;
    memcpy(record->szPassword, pwd, sizeof(record->szPassword));
  }
  char otp[AUTH_PWD_LEN + 1] = {0};
  if (otp_given != nullptr) *otp_given = 0;
  // When no OTP is asked for, an empty answer takes the same path as ENTER alone: neither
  // cancelled nor typed.
  const SecretAnswer otp_answer = ask_otp ? ReadSecret(kPromptOtp, AUTH_PWD_LEN, EnterAlone::kOffered)
                                          : SecretAnswer::Empty();
  if (otp_answer.cancelled() || !CopySecret(otp_answer, otp, sizeof(otp))) {
    // The password was already copied into the record by this point, so cancelling at the OTP has
    // to wipe it there too.
    vq::SecureZero(record->szPassword, sizeof(record->szPassword));
    vq::SecureZero(pwd, sizeof(pwd));
    return 1;
  }
  if (otp_answer.typed()) {
    record->dwAuthType = STRONG_AUTH_OTP;
    record->pbStrongAuth = reinterpret_cast<BYTE*>(otp);
    record->nStrongAuthLen = static_cast<int32_t>(strlen(otp));
    if (otp_given != nullptr) *otp_given = 1;
  }
  const TlsTrustNote trust(record->szAddr, record->nPort, (flags & CLEAR_CONN) == 0);
  int r = DOpenSession(session, kAuthPwd, reinterpret_cast<BYTE*>(record), sizeof(*record), flags);
  trust.Report(r);
  // Nothing typed stays behind: the record's copies and the local buffers.
  vq::SecureZero(pwd, sizeof(pwd));
  vq::SecureZero(otp, sizeof(otp));
  vq::SecureZero(record->szPassword, sizeof(record->szPassword));
  // The OTP buffer ends with this function, so the record must not go on pointing at it. The
  // comparison leaves a second factor that the caller supplied in place.
  if (record->pbStrongAuth == reinterpret_cast<BYTE*>(otp)) {
    record->pbStrongAuth = nullptr;
    record->nStrongAuthLen = 0;
    record->dwAuthType = STRONG_AUTH_NONE;
  }
  return r;
}

// ---- Ctrl-C latch -------------------------------------------------------------------
namespace {
// Written by the signal handler and read by ordinary code; volatile sig_atomic_t is the type the
// language allows for that.
volatile sig_atomic_t g_ctrl_c = 0;
struct sigaction g_prev_sigint;
bool g_ctrl_c_installed = false;
extern "C" void MyCtrlHandler(int) { g_ctrl_c = 1; }
}  // namespace

void EnableCtrlC() {
  // A second call must not save again: it would store MyCtrlHandler as the previous handler, and
  // DisableCtrlC would then restore the latch instead of the original action.
  if (g_ctrl_c_installed) return;
  // The flags stay zero, without SA_RESTART, so a blocking read interrupted by Ctrl-C can return
  // with EINTR instead of being resumed.
  struct sigaction sa {};
  sa.sa_handler = MyCtrlHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_prev_sigint);
  g_ctrl_c_installed = true;
}

void DisableCtrlC() {
  if (!g_ctrl_c_installed) return;
  // The old handler comes back before the latch is cleared. In the other order, a Ctrl-C between
  // the two steps would leave the latch set for the next screen.
  sigaction(SIGINT, &g_prev_sigint, nullptr);
  g_ctrl_c_installed = false;
  // A Ctrl-C that came after the screen's own is not the next screen's.
  g_ctrl_c = 0;
}

// Reports the latch and clears it in one call, so one press is seen once. Several presses before
// the call count as one.
int mykbhit() {
  if (g_ctrl_c) {
    g_ctrl_c = 0;
    return 1;
  }
  return 0;
}

// Gives the live latch: reading through the pointer does not clear it, unlike mykbhit.
volatile sig_atomic_t* GetCtrlCStatus() { return &g_ctrl_c; }

void mysleep(unsigned milliseconds) {
  struct timespec ts;
  // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // Another signal resumes the pause for what is left of it; the Ctrl-C
  // latch ends it, as the screens that pause ask Ctrl-C to end them.
  if (g_ctrl_c) return;
  // nanosleep writes the time left into the same structure, so the next round sleeps only for the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_ctrl_c) {
  }
}

// ---- main ------------------------------------------------------------------------------
int ExitStatusFor(int result) {
  if (result == 0) return 0;
  const int low = static_cast<int>(static_cast<unsigned>(result) & 0xFFu);
  return low != 0 ? low : kExitWrappedCode;
}

int VkshellMain(int argc, char** argv) {
  // Comes before any output or library call, to keep the time the token is visible in the argument
  // list short.
  if (const int token = TokenArgumentIndex(argc, argv)) KeepTokenArgument(argv[token]);
  // Without buffering, prompts that do not end in a newline appear at once and keep their order
  // with the messages on stderr.
  setvbuf(stdout, nullptr, _IONBF, 0);
  char banner[256];
  snprintf(banner, sizeof(banner), "%s v. %d.%d.%d.%d %s\n\n", kProductName, kVersion[0], kVersion[1],
           kVersion[2], kVersion[3], kNotice);
  printf("%s", banner);
  g_header = banner;

  DWORD lib[4] = {0, 0, 0, 0};
  DVersion(0, &lib[0], &lib[1], &lib[2], &lib[3]);
  printf("%s  %lu.%lu.%lu.%lu.", "Library voraxlib version", static_cast<unsigned long>(lib[0]),
         static_cast<unsigned long>(lib[1]), static_cast<unsigned long>(lib[2]), static_cast<unsigned long>(lib[3]));
  if (LibVersionCmp(lib, kMinLibVersion) < 0) {
    printf(" %s %lu.%lu.%lu.%lu %s", "Version", 1ul, 0ul, 65ul, 101ul, "or above is recommended.");
  }
  printf("\n");

  HSESSIONCTX session = nullptr;
  DWORD flags = 0;
  int r = Connect(&session, argc, argv, &flags);
  // After "-g" the work is done and no session exists, so the result is returned here even when it
  // is 0.
  if (r != 0 || g_bolGetHSMCert) return r;

  char user[AUTH_USER_LEN + 1] = {0};
  DWORD acl = 0;
  memcpy(user, g_hsmAddr.szUserId, AUTH_USER_LEN);
  r = DGetUserAcl(session, user, &acl);
  if (r != 0) {
    PrintLibErrorLine("Error retrieving user acl.", r);
    // One new login is tried; a second failure of the rights query ends the program. The user is
    // read again afterwards, since a login by prompts may have been made under another name.
    r = Reconnect(&session, argc, argv, &flags, r);
    if (r != 0) return r;
    // The menus follow the mask the user really holds, never a guess.
    memcpy(user, g_hsmAddr.szUserId, AUTH_USER_LEN);
    r = DGetUserAcl(session, user, &acl);
    if (r != 0) {
      PrintLibErrorLine("Error retrieving user acl.", r);
      Disconnect(&session);
      return r;
    }
  }

  char info[1025] = {0};
  BOOL final_read = FALSE;
  // One byte less than the buffer, so that the text still ends with a zero if the HSM fills all of
  // it.
  DWORD info_len = 1024;
  r = DGetHsmInfo(session, &final_read, HI_HSM_INFO, reinterpret_cast<BYTE*>(info), &info_len, 0);
  if (r != 0) {
    PrintLibErrorLine("Error recovering HSM info.", r);
    r = Reconnect(&session, argc, argv, &flags, r);
    if (r != 0) return r;
    // The information is not asked for again after the new login; the header shows this text
    // instead and the start goes on.
    CopyText(info, sizeof(info), "Version not available.");
  } else {
    info[sizeof(info) - 1] = '\0';
    FormatHsmInfoString(info, sizeof(info));
    // Shown in every screen's header: the HSM's text, escaped as all of it is.
    CopyText(info, sizeof(info), VisibleText(info).c_str());
  }

  char line[1400];
  snprintf(line, sizeof(line), "%s %s %s - %s - %s %s", "Addr", g_hsmAddr.szAddr, flags == ENCRYPTED_CONN ? "e" : "c",
           info, g_bolAccessTokenLogin ? "AT" : "ID", user);
  g_header += line;

  // Has to come before the IsFWSupported calls below, which compare with this value.
  g_qwServerVersion = GetServerVersion(session, r);
  if (r != 0) {
    PrintLibErrorLine("Error recovering HSM info.", r);
    return r;
  }
  g_bolKMIP = IsFWSupported("3.10.0.0");
  g_bolIsHSMNewerThanV4 = IsFWSupported("4.0.0.0");
  g_bolMetaData = IsFWSupported("3.9.0.0");
  g_bolNewBackup = IsFWSupported("3.9.0.2");
  g_bolHasHsmTools = IsFWSupported("5.0.11.0");
  g_bolHasEFTD = IsFWSupported("6.13.0.0");
  g_bolHasObjStats = IsFWSupported("5.0.32.0");
  g_bolIsEFTDUser = IsEftdUser(user);
  g_bolIsScLibLoaded = DSCIsLibLoaded();
  // Needs both g_bolHasEFTD and g_bolIsEFTDUser, so it follows the lines that set them.
  UpdateEFTDVisibility(acl);

  // Stays 0 for a user whose rights do not allow the query.
  g_dwMode = 0;
  if (HasAccess2OperationModeInfo(acl)) {
    DWORD mode_len = sizeof(g_dwMode);
    r = DGetHsmInfo(session, &final_read, HI_FIPS_MODE, reinterpret_cast<BYTE*>(&g_dwMode), &mode_len, 0);
    if (r != 0) {
      PrintLibErrorLine("Error recovering HSM info.", r);
      return r;
    }
  }

  // Set before the first menu opens, so that ending the console from inside a menu still closes
  // the session.
  SetConsoleEndHandler(EndFromMenus);
  StScrn3Cols menu;
  CreateMainMenu(&menu, acl, g_header.c_str());
  CreateMenuScreen(session, &menu, "Main Menu", g_header.c_str(), kMainMenu);
  Disconnect(&session);
  // A failed operation outranks an unconfirmed secret: when both happened, the status is
  // kExitOperationFailed.
  if (AnOperationFailed()) return kExitOperationFailed;
  return ANewSecretWasUnconfirmed() ? 1 : 0;
}
