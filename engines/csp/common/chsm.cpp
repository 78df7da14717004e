// SPDX-License-Identifier: Apache-2.0
#include "common/chsm.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "agent_socket.h"
#include "common/capi_map.h"
#include "common/csp_text.h"
#include "common/log_file.h"
#include "vq_alg_helper.h"
#include "vq_refused_passwords.h"
#include "vq_secure.h"

namespace {

// Wraps one library session to an HSM and puts the library calls behind a lock, with optional
// reconnecting and optional short-lived sessions. Connect fills m_session from the configuration
// or the agent's dialog and then opens it. Operations such as Encrypt and SignHash run through
// Guarded, which opens a session if needed, makes the call and lets d_retry decide whether to
// reconnect and repeat it. With keep-alive on, a second thread probes the same m_session, so the
// handle is opened, used and closed under Lock. The destructor stops that thread before closing
// the session.
constexpr const char* kAgentPipeName = "\\\\.\\pipe\\vq_cm_37B7C3045D8C_";
constexpr const char* kAgentSocketPrefix = "vq_cm_37B7C3045D8C_";
constexpr size_t kAgentReplyLen = 1024;
// A person answers the dialog: long, but never forever.
constexpr int kAgentTimeoutMs = 120000;

// One whitespace-separated field of at most `width` characters; false when
// the field is missing or longer.
bool NextField(const char*& p, char* out, size_t out_size, size_t width) {
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* start = p;
  while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  const size_t len = static_cast<size_t>(p - start);
  // The out_size test keeps one byte for the NUL: a 32-character field fits a 33-byte buffer. A
  // longer field is refused whole, never cut, though p has already moved past it.
  if (len == 0 || len > width || len >= out_size) return false;
  std::memcpy(out, start, len);
  out[len] = '\0';
  return true;
}

}  // namespace

// Uses the effective user, so a process running under another identity reaches that identity's
// agent. If the lookup fails or finds no entry, the number stands in for the name: user 1000 gives
// the prefix followed by "1000".
std::string AgentSocketName() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  std::string user;
  if (getpwuid_r(::geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr && found->pw_name != nullptr)
    user = found->pw_name;
  else
    user = std::to_string(::geteuid());
  return kAgentSocketPrefix + user;
}

// Expects "OK", a first field that is checked but not kept, user, password and perhaps a one-time
// password, parted by whitespace. On failure usr and otp end up empty and the password buffer is
// wiped, so no half-read login remains. The three buffers must hold at least one byte each.
bool ParseAgentReply(const char* reply, char* usr, size_t usr_size, char* pwd, size_t pwd_size, char* otp,
                     size_t otp_size) {
  // Emptied before the first check, so that a reply without "OK" also leaves valid empty strings
  // behind.
  usr[0] = pwd[0] = otp[0] = '\0';
  if (std::strncmp(reply, "OK", 2) != 0) return false;
  const char* p = reply + 2;
  // 32 characters and the NUL; the field is read only to step over it.
  char token[33];
  if (!NextField(p, token, sizeof(token), 32) || !NextField(p, usr, usr_size, 128) ||
      !NextField(p, pwd, pwd_size, 128)) {
    vq::SecureZero(pwd, pwd_size);
    usr[0] = '\0';
    return false;
  }
  // The one-time password may be missing; one that is there must fit.
  const char* rest = p;
  while (*rest != '\0' && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
  if (*rest != '\0' && !NextField(p, otp, otp_size, 64)) {
    vq::SecureZero(pwd, pwd_size);
    usr[0] = otp[0] = '\0';
    return false;
  }
  return true;
}

CHsm::CHsm(ConfigLocation location) : m_config(&CConfigBag::GetInstance(location)) { Init(*m_config); }

// Keeps a pointer and takes no ownership: config must outlive this object, as Reconnect and the
// keep-alive thread read it later.
CHsm::CHsm(CConfigBag& config) : m_config(&config) { Init(config); }

// Sets defaults and starts the keep-alive thread if configured. It opens no session; that waits
// for Connect or for the first short-lived operation.
void CHsm::Init(CConfigBag& config) {
  std::memset(&m_session, 0, sizeof(m_session));
  m_session.encrypted = true;
  m_session.port = 4433;
  m_session.is_short_lived_session = config.GetShortLivedSession() != 0;
  m_session.auto_reconnect = config.GetAutoReconnect() != 0;
  m_session.keep_alive = config.GetKeepAlive() != 0;
  if (!m_session.keep_alive) {
    CSP_LOG(CLogFile::LDEBUG, "[%s] Keep Alive thread disabled.", "CHsm::CHsm");
    return;
  }
  // Must be set before the thread starts, because Lock and Unlock do nothing without it and the
  // thread's probe would run unguarded.
  m_has_event = true;
  CSP_LOG(CLogFile::LDEBUG, "[%s] Keep Alive Event created.", "CHsm::CHsm");
  // A failed start is logged and not passed on: the object works without probes. Locking stays on,
  // and the destructor's joinable test then skips the join.
  try {
    m_thread = std::thread([this] { KeepAliveLoop(); });
  } catch (const std::system_error& e) {
    CSP_LOG(CLogFile::LERROR, "[%s] keep alive thread creation failed (%d)", "CHsm::CHsm", e.code().value());
  }
}

// The thread has to be joined first, since it uses m_session, m_event and the lock. Only then is
// the session closed and the secrets wiped.
CHsm::~CHsm() {
  if (m_session.keep_alive && m_has_event && m_thread.joinable()) {
    CSP_LOG(CLogFile::LDEBUG, "[%s] keep-alive thread will be signaled\n", "CHsm::~CHsm");
    m_event.Set();
    m_thread.join();
  }
  Disconnect();
  vq::SecureZero(m_session.pwd, sizeof(m_session.pwd));
  vq::SecureZero(m_session.otp, sizeof(m_session.otp));
  vq::SecureZero(m_session.vs_auth_info.szAPIToken, sizeof(m_session.vs_auth_info.szAPIToken));
}

// Runs until the event is set or a probe fails. The timeout is read anew on each round, so a
// changed setting takes effect after the current wait.
void CHsm::KeepAliveLoop() {
  CSP_LOG(CLogFile::LDEBUG, "[%s] keep-alive thread running", "CHsm::KeepAliveThread");
  for (;;) {
    const int32_t seconds = m_config->GetSessionTimeout();
    // Seconds times 500 is half the session timeout in milliseconds, so a probe comes well before
    // expiry: 300 s gives 150000 ms. Zero or a negative setting counts as 240 s, giving 120000 ms.
    const DWORD wait_ms = static_cast<DWORD>(seconds > 0 ? seconds : 240) * 500u;
    // Any answer but a timeout ends the loop, so a failed wait stops the thread instead of making
    // it spin.
    if (m_event.Wait(wait_ms) != WAIT_TIMEOUT) break;
    // The session is read under the lock, as it is opened, closed and used
    // under it. None open (short-lived sessions between operations, an
    // acquire between its two attempts) leaves nothing to keep alive, and
    // is no failure that should end the probes for good.
    Lock();
    const bool open = m_session.hctx != nullptr;
    const int rv = open ? DAdmOperation(m_session.hctx, AO_KEEPALIVE, nullptr, 0, 0) : 0;
    Unlock();
    if (!open) continue;
    if (rv != 0) {
      CSP_LOG(CLogFile::LERROR, "[%s] keep-alive msg failure (%d)", "CHsm::KeepAliveThread", rv);
      break;
    }
    CSP_LOG(CLogFile::LDEBUG, "[%s] keep-alive sent", "CHsm::KeepAliveThread");
  }
  CSP_LOG(CLogFile::LDEBUG, "[%s] keep-alive thread exiting", "CHsm::KeepAliveThread");
}

// Guards against the keep-alive thread, and does nothing when keep-alive is off. It must allow
// re-entry by the same thread: Reconnect holds it while calling Disconnect and Connect, which take
// it again.
void CHsm::Lock() {
  if (m_session.keep_alive && m_has_event) m_csHsm.Enter();
}

// Tests the same two flags as Lock. They must not change between the two calls, or the lock would
// be left held or released without being taken.
void CHsm::Unlock() {
  if (m_session.keep_alive && m_has_event) m_csHsm.Leave();
}

// The setup step must come first, because it sets is_vs_provider, by which connect() picks the
// login. A session already open is not closed here; Reconnect calls Disconnect before this.
int CHsm::Connect(CConfigBag& config, bool is_vs) {
  Lock();
  m_session.encrypted = config.GetEncSession() != 0;
  m_session.show_dlg = config.GetShowDlg() != 0;
  int rv = 0;
  if (is_vs)
    SetupVSAuthInfo(config);
  else
    rv = SetupHSMAuthInfo(config);
  if (rv == 0) rv = connect();
  Unlock();
  return rv;
}

// Takes the address and port from the configuration in either case, but the credentials from the
// dialog or the configuration, not from both. A dialog that yields no login gives D_INVALID_STATE,
// and Connect then opens nothing.
int CHsm::SetupHSMAuthInfo(CConfigBag& config) {
  CSP_LOG(CLogFile::LDEBUG, "[%s] attempt on hsm...", "CHsm::SetupHSMAuthInfo");
  m_session.encrypted = config.GetEncSession() != 0;
  m_session.show_dlg = config.GetShowDlg() != 0;
  m_session.is_vs_provider = false;
  m_session.port = config.GetPort();
  CopyText(m_session.hsm, sizeof(m_session.hsm), config.GetHost());
  if (m_session.show_dlg) return ShowDialog() ? 0 : D_INVALID_STATE;
  // A one-time password left over here would make connectHSM ask for STRONG_AUTH_OTP.
  vq::SecureZero(m_session.otp, sizeof(m_session.otp));
  CopyText(m_session.usr, sizeof(m_session.usr), config.GetUserId());
  // The whole field is wiped first, so a shorter new password does not leave the tail of the old
  // one behind its NUL.
  vq::SecureZero(m_session.pwd, sizeof(m_session.pwd));
  CopyText(m_session.pwd, sizeof(m_session.pwd), config.GetPwd());
  return 0;
}

// Fills the record that connectVS hands to the library as it is. The token field is wiped before
// the copy for the same reason as the password above.
int CHsm::SetupVSAuthInfo(CConfigBag& config) {
  CSP_LOG(CLogFile::LDEBUG, "[%s] attempt on hsm...", "CHsm::SetupVSAuthInfo");
  m_session.is_vs_provider = true;
  m_session.show_dlg = config.GetShowDlg() != 0;
  CopyText(m_session.hsm, sizeof(m_session.hsm), config.GetHost());
  vq::SecureZero(m_session.otp, sizeof(m_session.otp));
  CopyText(m_session.vs_auth_info.szAddr, sizeof(m_session.vs_auth_info.szAddr), config.GetVSAddress());
  vq::SecureZero(m_session.vs_auth_info.szAPIToken, sizeof(m_session.vs_auth_info.szAPIToken));
  CopyText(m_session.vs_auth_info.szAPIToken, sizeof(m_session.vs_auth_info.szAPIToken), config.GetVSAPIToken());
  m_session.vs_auth_info.dwTimeout = config.GetVSTimeout();
  return 0;
}

// Relies on is_vs_provider as set by the latest setup step, so it is not to be called before one.
int CHsm::connect() { return m_session.is_vs_provider ? connectVS() : connectHSM(); }

// Builds the login record, checks it against refusals already noted, opens the session and notes
// the answer. The record holds a copy of the password and is wiped on both ways out once filled.
int CHsm::connectHSM() {
  // Never cut: a cut user id may name another user, a cut address another HSM.
  if (std::strlen(m_session.hsm) > AUTH_ADDR_LEN || std::strlen(m_session.usr) > AUTH_USER_LEN ||
      std::strlen(m_session.pwd) > AUTH_PWD_LEN) {
    CSP_LOG(CLogFile::LERROR, "[%s] Address, user or password longer than the login record allows.",
            "CHsm::connectHSM");
    return D_INVALID_PARAM;
  }
  AUTH_PWD_EX rec;
  // Zeroing comes before the copies below, which bring no NUL of their own.
  std::memset(&rec, 0, sizeof(rec));
  std::memcpy(rec.szAddr, m_session.hsm, std::strlen(m_session.hsm));
  rec.nPort = m_session.port;
  std::memcpy(rec.szUserId, m_session.usr, std::strlen(m_session.usr));
  std::memcpy(rec.szPassword, m_session.pwd, std::strlen(m_session.pwd));
  if (m_session.otp[0] != '\0') {
    rec.dwAuthType = STRONG_AUTH_OTP;
    // Points into m_session instead of copying, so otp must stay unchanged until DOpenSession
    // returns.
    rec.pbStrongAuth = reinterpret_cast<BYTE*>(m_session.otp);
    rec.nStrongAuthLen = static_cast<int32_t>(std::strlen(m_session.otp));
  } else {
    rec.dwAuthType = STRONG_AUTH_NONE;
  }
  // A configured password the HSM refused (changed on the HSM since) is not
  // presented again by this process: each context or short-lived session
  // would be one more refused login toward blocking the user.
  int rv = vq::RefusedLoginCode(m_session.hsm, m_session.usr, m_session.pwd);
  if (rv != 0) {
    vq::SecureZero(&rec, sizeof(rec));
    CSP_LOG(CLogFile::LERROR, "[%s] The HSM refused this password before (%d); it is not presented again.",
            "CHsm::connectHSM", rv);
    return rv;
  }
  // No flag meant TLS to the library all along: the session is asked for
  // as what it is, so no setting reads as a clear session.
  rv = DOpenSession(&m_session.hctx, AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&rec), sizeof(rec),
                    ENCRYPTED_CONN);
  vq::SecureZero(&rec, sizeof(rec));
  // A one-time password refused says nothing of the kept password.
  if (m_session.otp[0] == '\0' || rv == 0) vq::NoteLoginAnswer(m_session.hsm, m_session.usr, m_session.pwd, rv);
  CSP_LOG(CLogFile::LDEBUG, "[%s] DOpenSession() Host: %s, User: %s, Port: %d, ret: %d", "CHsm::connectHSM",
          m_session.hsm, m_session.usr, m_session.port, rv);
  return rv;
}

int CHsm::connectVS() {
  const int rv = DOpenSession(&m_session.hctx, AUTH_TYPE_HTTP, reinterpret_cast<BYTE*>(&m_session.vs_auth_info),
                              sizeof(m_session.vs_auth_info), 0);
  CSP_LOG(CLogFile::LDEBUG, "[%s] DOpenSession() url: %s, timeout: %d ret: %d", "CHsm::connectVS",
          m_session.vs_auth_info.szAddr, static_cast<int>(m_session.vs_auth_info.dwTimeout), rv);
  return rv;
}

// With no session open this succeeds and does nothing, so it may be called repeatedly. The handle
// is cleared even when closing fails, so that a stale one is not used or closed again.
bool CHsm::Disconnect() {
  bool ok = true;
  Lock();
  if (m_session.hctx != nullptr) {
    ok = DCloseSession(&m_session.hctx, 0) == 0;
    m_session.hctx = nullptr;
  }
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] return: %s", "CHsm::Disconnect", ok ? "SUCCESS" : "FAILURE");
  return ok;
}

// Replaces the session, reading the configuration again through Connect and keeping the kind of
// provider. The lock is held throughout, so the probe never sees the gap between closing and
// opening. If the first dialog is cancelled, the old session stays as it was.
int CHsm::Reconnect() {
  CSP_LOG(CLogFile::LDEBUG, "[%s] attempt on hsm...", "CHsm::Reconnect");
  Lock();
  int rv = D_INVALID_STATE;
  if (!m_session.show_dlg || ShowDialog()) {
    Disconnect();
    rv = Connect(*m_config, m_session.is_vs_provider);
  }
  Unlock();
  return rv;
}

bool CHsm::ShouldConnectShortLivedSession() const {
  return m_session.is_short_lived_session && m_session.hctx == nullptr;
}

void CHsm::DisconnectShortLivedSession() {
  if (m_session.is_short_lived_session) Disconnect();
}

// A successful result with an open session needs no retry, except for creating a hash, where
// d_retry still probes the session.
bool CHsm::ShouldIgnoreRetryIfOK(chsm_operation_ op) const {
  return op != OP_CREATE_HASH && m_session.hctx != nullptr;
}

bool CHsm::conn_retry() { return Reconnect() == 0; }

// A key handle stays tied to the session it was obtained on, so after a reconnect it is pointed at
// the new one. *result then holds the answer of that step, and false tells the caller not to
// repeat the operation. If reconnecting fails, *result is left as it was.
bool CHsm::retry_and_refresh_key(int* result, HKEYCTX key) {
  if (!conn_retry()) return false;
  HSESSIONCTX session = m_session.hctx;
  *result = SetKeyParam(key, DKP_SESSION, reinterpret_cast<BYTE*>(&session), sizeof(session), 0);
  return *result == 0;
}

// Decides whether an operation should be run again and does the reconnecting itself; true means
// "call it once more". It serves two moments: before the first call, with *result 0 and no
// session, it opens one; after the call it judges the result. Without auto_reconnect it does
// nothing.
bool CHsm::d_retry(int* result, chsm_operation_ op, HKEYCTX key) {
  if (!m_session.auto_reconnect) return false;
  if (*result == 0 && ShouldIgnoreRetryIfOK(op)) return false;
  const bool open = m_session.hctx != nullptr;
  switch (op) {
    case OP_ENCRYPT:
      // With a session open these codes are taken as answers to the call itself and go back to the
      // caller. With none open, the same codes lead to a reconnect.
      if (open && (*result == D_ERR_INVALID_OPERATION || *result == D_MORE_DATA || *result == D_BAD_DATA)) return false;
      return retry_and_refresh_key(result, key);
    case OP_SIGN_HASH:
    case OP_VERIFY_SIGNATURE:
      // D_MORE_DATA tells the caller that its buffer is too small, which a new session would not
      // change.
      if (open && (*result == D_MORE_DATA || *result == D_INVALID_HASH_STATE)) return false;
      return retry_and_refresh_key(result, key);
    case OP_HASH_SESSION_KEY:
    case OP_EXPORT_KEY:
      return retry_and_refresh_key(result, key);
    case OP_CREATE_HASH:
      // A hash that was just created is kept only if the session also answers a keep-alive. If the
      // probe fails, its code replaces the 0 and a reconnect follows, so a long run of hashing
      // does not start on a dead session.
      if (*result == 0 && open) {
        *result = DAdmOperation(m_session.hctx, AO_KEEPALIVE, nullptr, 0, 0);
        if (*result == 0) return false;
      }
      return conn_retry();
    // These work from a key id or a session and pass no key to refresh, so a new session is
    // enough.
    case OP_GET_USR_KEY:
    case OP_IMPORT_KEY:
    case OP_GET_RND:
    case OP_REMOVE_KEY:
      return conn_retry();
    default:
      return false;
  }
}

template <class Call>
int CHsm::Guarded(chsm_operation_ op, HKEYCTX key, bool short_lived_disconnect, Call call) {
  // Common frame for an operation: open a short-lived session if none is there, call, perhaps
  // reconnect and call again, close. call runs at most twice. It must read m_session.hctx when it
  // runs and not keep a copy, because d_retry may replace the handle between the two runs.
  Lock();
  int result = 0;
  if (ShouldConnectShortLivedSession()) d_retry(&result, op, key);
  if (result == 0) result = call();
  if (d_retry(&result, op, key)) result = call();
  // Passed as false by a caller in the middle of a multi-part operation, which needs the session
  // again for its next part.
  if (short_lived_disconnect) DisconnectShortLivedSession();
  Unlock();
  return result;
}

// RSA keys take the same path as symmetric ones once the size has become a key type: 2048 bits
// give type 6.
int CHsm::GenerateRSAKey(const char* key_id, DWORD modulus_bits, bool exportable, HKEYCTX* key) {
  const DWORD type = rsa_modlen_2_keytype(modulus_bits);
  // A size the library has no key for is refused, never served with another.
  if (type == 0) {
    CSP_LOG(CLogFile::LERROR, "[%s] Unsupported RSA size: %u", "CHsm::GenerateRSAKey", modulus_bits);
    return D_INVALID_DATA_LENGTH;
  }
  return GenerateSymKey(key_id, type, exportable, key);
}

// Does not use Guarded, so a failed generation is not repeated. In short-lived mode it always
// starts on a fresh session, even if one was still open.
int CHsm::GenerateSymKey(const char* key_id, DWORD key_type, bool exportable, HKEYCTX* key) {
  Lock();
  int rv = 0;
  if (m_session.is_short_lived_session) rv = Reconnect();
  if (rv == 0)
    rv = DGenerateKey(m_session.hctx, const_cast<char*>(key_id), static_cast<int>(key_type), exportable ? 1 : 0, key);
  CSP_LOG(CLogFile::LDEBUG, "[%s] DGenerateKey return: %d", "CHsm::GenerateKey", rv);
  DisconnectShortLivedSession();
  Unlock();
  return rv;
}

// The handle comes by value, so the caller's own copy is not cleared and must not be used after
// success. result may be null.
bool CHsm::DestroyKey(HKEYCTX key, DWORD flags, int* result) {
  Lock();
  const int rv = DDestroyKey(&key, flags);
  Unlock();
  if (result != nullptr) *result = rv;
  CSP_LOG(CLogFile::LDEBUG, "[%s] DDestroyKey return: %d", "CHsm::DestroyKey", rv);
  return rv == 0;
}

// final also decides about the session: in short-lived mode it stays open between the parts of a
// message and closes after the last one.
int CHsm::Encrypt(HKEYCTX key, HHASHCTX hash, BOOL final, DWORD flags, BYTE* data, DWORD* data_len, DWORD buf_len) {
  const int rv = Guarded(OP_ENCRYPT, key, final != 0,
                         [&] { return DEncrypt(key, hash, final, flags, data, data_len, buf_len); });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DEncrypt return: %d", "CHsm::Encrypt", rv);
  return rv;
}

int CHsm::Decrypt(HKEYCTX key, HHASHCTX hash, BOOL final, DWORD flags, BYTE* data, DWORD* data_len) {
  const int rv = Guarded(OP_ENCRYPT, key, final != 0, [&] {
    // The library gets no hash here; the plaintext is hashed in the next step, with the length
    // that stands in *data_len after decryption.
    int r = DDecrypt(key, nullptr, final, flags, data, data_len);
    if (r == 0 && hash != nullptr) r = DHashData(hash, data, *data_len, 0);
    return r;
  });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DDecrypt return: %d", "CHsm::Decrypt", rv);
  return rv;
}

int CHsm::GetKeyParam(HKEYCTX key, DWORD param, BYTE* data, DWORD* data_len) {
  Lock();
  const int rv = DGetKeyParam(key, param, data, data_len, 0);
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] DGetKeyParam(0x%X) return: %d", "CHsm::GetKeyParam", param, rv);
  return rv;
}

// Also used by retry_and_refresh_key while the lock is already held, which is one more reason it
// must allow re-entry.
int CHsm::SetKeyParam(HKEYCTX key, DWORD param, BYTE* data, DWORD data_len, DWORD flags) {
  Lock();
  const int rv = DSetKeyParam(key, param, data, data_len, flags);
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] DSetKeyParam(0x%X) return: %d", "CHsm::SetKeyParam", param, rv);
  return rv;
}

// In short-lived mode the session is closed while the caller keeps the key handle. The next
// guarded call with that key opens a session and ties the handle to it.
int CHsm::GetUserKey(const char* key_id, HKEYCTX* key) {
  const int rv = Guarded(OP_GET_USR_KEY, nullptr, true,
                         [&] { return DGetUserKey(m_session.hctx, const_cast<char*>(key_id), 0, key); });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DGetUserKey return: %d", "CHsm::GetUserKey", rv);
  return rv;
}

int CHsm::SignHash(HHASHCTX hash, HKEYCTX key, BYTE* signature, DWORD* signature_len, DWORD flags) {
  const int rv = Guarded(OP_SIGN_HASH, key, true, [&] { return DSignHash(hash, key, flags, signature, signature_len); });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DSignHash return: %d", "CHsm::SignHash", rv);
  return rv;
}

int CHsm::VerifySignature(HHASHCTX hash, HKEYCTX key, BYTE* signature, DWORD signature_len, DWORD flags) {
  const int rv = Guarded(OP_VERIFY_SIGNATURE, key, true,
                         [&] { return DVerifySignature(hash, signature, signature_len, key, flags); });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DVerifySignature return: %d", "CHsm::VerifySignature", rv);
  return rv;
}

// Unlike signing, d_retry makes no exception for D_MORE_DATA here, so a buffer that is too small
// also leads to a reconnect when auto_reconnect is on.
int CHsm::ExportKey(HKEYCTX key, HKEYCTX export_key, DWORD blob_type, DWORD flags, BYTE* data, DWORD* data_len) {
  const int rv = Guarded(OP_EXPORT_KEY, key, true,
                         [&] { return DExportKey(key, export_key, blob_type, flags, data, data_len); });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DExportKey return: %d", "CHsm::ExportKey", rv);
  return rv;
}

// The log line names the blob type and algorithm only; the key blob itself must stay out of it.
int CHsm::ImportKey(HKEYCTX import_key, DWORD alg_id, DWORD blob_type, DWORD flags, BYTE* data, DWORD data_len,
                    HKEYCTX* key, const char* key_id) {
  const int rv = Guarded(OP_IMPORT_KEY, nullptr, true, [&] {
    return DImportKey(m_session.hctx, const_cast<char*>(key_id), import_key, blob_type, static_cast<int>(alg_id),
                      flags, data, data_len, key);
  });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DImportKey return: %d [dwBlobType: %u, nAlgId: %08X]", "CHsm::ImportKey", rv,
          blob_type, alg_id);
  return rv;
}

// *hash must be null on entry, as derive_key sets it: after a failed create it is tested to see
// whether there is a hash to destroy.
int CHsm::CreateHash(DWORD hash_alg, HHASHCTX* hash) {
  // No short-lived disconnect: the session stays for the hash. The lock
  // keeps the keep-alive probe off the session while it may be reopened.
  Lock();
  int result = 0;
  if (ShouldConnectShortLivedSession()) d_retry(&result, OP_CREATE_HASH, nullptr);
  if (result == 0) result = DCreateHash(m_session.hctx, static_cast<int>(hash_alg), nullptr, 0, hash);
  if (d_retry(&result, OP_CREATE_HASH, nullptr)) {
    // The hash belongs to the session that was just replaced, so it is released before its handle
    // is overwritten by the new one.
    if (*hash != nullptr) DDestroyHash(hash);
    result = DCreateHash(m_session.hctx, static_cast<int>(hash_alg), nullptr, 0, hash);
  }
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] AlgId: %d Return: %d", "CHsm::CreateHash", static_cast<int>(hash_alg), result);
  return result;
}

// Null data is refused even with length 0. There is no reconnect, as a new session would not hold
// the data hashed so far.
int CHsm::HashData(HHASHCTX hash, const BYTE* data, DWORD data_len) {
  if (data == nullptr) {
    CSP_LOG(CLogFile::LERROR, "[%s] pbData == NULL", "CHsm::HashData");
    return D_INVALID_PARAM;
  }
  Lock();
  const int rv = DHashData(hash, const_cast<BYTE*>(data), data_len, 0);
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] DHashData return: %d", "CHsm::HashData", rv);
  return rv;
}

int CHsm::GetHashParam(HHASHCTX hash, DWORD param, BYTE* data, DWORD* data_len) {
  Lock();
  const int rv = DGetHashParam(hash, param, data, data_len, 0);
  // Reading the value ends the work on a hash, so the short-lived session can go. A size query
  // with null data keeps it, since the caller still has to come back for the value.
  if (rv == 0 && param == DHP_HASH_VALUE && data != nullptr) DisconnectShortLivedSession();
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] DGetHashParam return: %d", "CHsm::GetHashParam", rv);
  return rv;
}

int CHsm::SetHashParam(HHASHCTX hash, DWORD param, BYTE* data, DWORD data_len, DWORD flags) {
  Lock();
  const int rv = DSetHashParam(hash, param, data, data_len, flags);
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] DSetHashParam return: %d", "CHsm::SetHashParam", rv);
  return rv;
}

// Failure shows as a null return, with the code in *result if the caller passed a pointer for it.
HHASHCTX CHsm::DuplicateHash(HHASHCTX hash, int* result) {
  HHASHCTX copy = nullptr;
  Lock();
  const int rv = DDuplicateHash(hash, 0, &copy);
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] DDuplicateHash return: %d", "CHsm::DuplicateHash", rv);
  if (result != nullptr) *result = rv;
  return rv == 0 ? copy : nullptr;
}

// The hash is destroyed before its short-lived session closes, and the session closes even if
// destroying fails. As with DestroyKey, the caller's handle is not cleared.
int CHsm::DestroyHash(HHASHCTX hash) {
  Lock();
  const int rv = DDestroyHash(&hash);
  DisconnectShortLivedSession();
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] DDestroyHash return: %d", "CHsm::DestroyHash", rv);
  return rv;
}

int CHsm::GetRandom(BYTE* buffer, DWORD len) {
  const int rv = Guarded(OP_GET_RND, nullptr, true, [&] { return DGetRandom(m_session.hctx, buffer, len); });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DGetRandom return: %d.", "CHsm::GetRandom", rv);
  return rv;
}

// Null on failure; the library's code goes to the log only.
HKEYCTX CHsm::DuplicateKey(HKEYCTX key) {
  HKEYCTX copy = nullptr;
  Lock();
  const int rv = DDuplicateKey(key, 0, &copy);
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] DDuplicateKey return: %d", "CHsm::DuplicateKey", rv);
  return rv == 0 ? copy : nullptr;
}

// Holds the lock over the whole derivation, so its many library calls run on one session without a
// probe in between. The short-lived session is closed only after the last of them.
int CHsm::DeriveKey(HHASHCTX hash, DWORD key_type, DWORD flags, HKEYCTX* key) {
  Lock();
  const int rv = derive_key(hash, key_type, flags, key);
  DisconnectShortLivedSession();
  Unlock();
  CSP_LOG(CLogFile::LDEBUG, "[%s] derive_key() return: %d", "CHsm::DeriveKey", rv);
  return rv;
}

// Lets the library derive the key directly when the digest is long enough, and otherwise stretches
// the digest with two more hashes and imports the outcome as a plaintext key. Types 7 and 2 always
// take the longer way when the digest size can be read.
int CHsm::derive_key(HHASHCTX hash, DWORD key_type, DWORD flags, HKEYCTX* key) {
  // Counted with parity, because the key is imported with its parity bytes: 8 bytes for DES, not
  // 7.
  const DWORD bits = symtype_2_keylen(key_type, true);
  auto plain = [&] { return DDeriveKey(hash, nullptr, static_cast<int>(key_type), flags, key); };
  if (bits == 0) return plain();
  const DWORD bytes = bits / 8;
  CSP_LOG(CLogFile::LDEBUG, "[%s] KEY_LEN: %d:%u", "CHsm::derive_key", static_cast<int>(bits), bytes);
  DWORD hash_size = 0, len = sizeof(hash_size);
  if (DGetHashParam(hash, DHP_HASH_SIZE, reinterpret_cast<BYTE*>(&hash_size), &len, 0) != 0) return plain();
  // SHA-256 gives 32 bytes, enough for three-key 3DES with 24, so the library does it alone. SHA-1
  // gives 20 and AES-256 needs 32, so the digest must be stretched.
  if (hash_size >= bytes && key_type != 7 && key_type != 2) return plain();

  DWORD alg = 0;
  len = sizeof(alg);
  int rv = DGetHashParam(hash, DHP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  if (rv != 0) return rv;
  // Only the digests the key-extension rule is defined for.
  if (alg < 1 || alg > 6) return D_INVALID_HASH;
  CSP_LOG(CLogFile::LDEBUG, "[%s] hash len: %u", "CHsm::derive_key", hash_size);
  // 64 bytes hold the longest digest accepted above, that of SHA-512.
  BYTE value[64] = {};
  DWORD value_len = sizeof(value);
  BYTE ipad[64], opad[64], first[64] = {}, second[64] = {}, material[128] = {};
  HHASHCTX h1 = nullptr, h2 = nullptr;
  rv = DGetHashParam(hash, DHP_HASH_VALUE, value, &value_len, 0);
  if (rv == 0) {
    std::memset(ipad, 0x36, sizeof(ipad));
    std::memset(opad, 0x5C, sizeof(opad));
    // The digest is mixed into the front of both blocks. With SHA-1, bytes 0 to 19 change and
    // bytes 20 to 63 keep the plain fill value.
    for (DWORD i = 0; i < value_len && i < 64; ++i) {
      ipad[i] ^= value[i];
      opad[i] ^= value[i];
    }
    DWORD l1 = sizeof(first), l2 = sizeof(second);
    rv = CreateHash(alg, &h1);
    if (rv == 0) rv = CreateHash(alg, &h2);
    if (rv == 0) rv = DHashData(h1, ipad, sizeof(ipad), 0);
    if (rv == 0) rv = DHashData(h2, opad, sizeof(opad), 0);
    if (rv == 0) rv = DGetHashParam(h1, DHP_HASH_VALUE, first, &l1, 0);
    if (rv == 0) rv = DGetHashParam(h2, DHP_HASH_VALUE, second, &l2, 0);
    if (rv == 0) {
      // Joins both digests and imports the first `bytes` of them: two SHA-1 digests give 40, of
      // which AES-256 takes 32. MD5 gives 16 + 16 = 32, just enough for the longest key. SHA-512
      // fills all 128 bytes of material.
      std::memcpy(material, first, l1);
      std::memcpy(material + l1, second, l2);
      rv = DImportKey(m_session.hctx, nullptr, nullptr, PLAINTEXTKEY_BLOB, static_cast<int>(key_type), flags,
                      material, bytes, key);
    }
  }
  // Reached on failure as well, so either hash may still be null. The buffers below hold the key
  // or values leading to it and are wiped whatever rv says.
  if (h1 != nullptr) DDestroyHash(&h1);
  if (h2 != nullptr) DDestroyHash(&h2);
  vq::SecureZero(ipad, sizeof(ipad));
  vq::SecureZero(opad, sizeof(opad));
  vq::SecureZero(value, sizeof(value));
  vq::SecureZero(first, sizeof(first));
  vq::SecureZero(second, sizeof(second));
  vq::SecureZero(material, sizeof(material));
  return rv;
}

int CHsm::HashSessionKey(HKEYCTX key, HHASHCTX hash, DWORD flags) {
  const int rv = Guarded(OP_HASH_SESSION_KEY, key, true, [&] { return DHashSessionKey(key, hash, flags != 0); });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DHashSessionKey return: %d", "CHsm::HashSessionKey", rv);
  return rv;
}

int CHsm::RemoveKey(const char* key_id) {
  const int rv = Guarded(OP_REMOVE_KEY, nullptr, true,
                         [&] { return DRemoveKey(m_session.hctx, const_cast<char*>(key_id)); });
  CSP_LOG(CLogFile::LDEBUG, "[%s] DRemoveKey Keyid: %s, return: %d", "CHsm::RemoveKey", key_id ? key_id : "", rv);
  return rv;
}

// The top bit marks a public key and is masked off for the RSA test: 0x80000006 is PUBLICKEY, 6 is
// PRIVATEKEY. A failed query also answers NORSAKEY.
CHsm::KEYTYPE CHsm::IsRsaKey(HKEYCTX key) {
  DWORD alg = 0, len = sizeof(alg);
  Lock();
  const int rv = DGetKeyParam(key, DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  Unlock();
  if (rv != 0) return NORSAKEY;
  if (IsRSAPrivKey(alg & 0x7FFFFFFFu) == 0) return NORSAKEY;
  return (alg & 0x80000000u) != 0 ? PUBLICKEY : PRIVATEKEY;
}

// A private RSA key is reported as CALG_RSA_KEYX, because the key spec is fixed here. 0 stands
// both for a failed query and for a type without an ALG_ID; the log tells them apart.
ALG_ID CHsm::GetCSPKeyType(HKEYCTX key) {
  DWORD alg = 0, len = sizeof(alg);
  Lock();
  const int rv = DGetKeyParam(key, DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  Unlock();
  if (rv != 0) {
    CSP_LOG(CLogFile::LERROR, "[%s] DGetKeyParam failed! Return: %d", "CHsm::GetCSPKeyType", rv);
    return 0;
  }
  const ALG_ID id = keytype_2_algid(alg, AT_KEYEXCHANGE);
  if (id == 0) CSP_LOG(CLogFile::LERROR, "[%s] Unexpected key type: %u", "CHsm::GetCSPKeyType", alg);
  return id;
}

// Old credentials are cleared before asking, so a cancelled or failed dialog leaves none that a
// later login could use by mistake.
bool CHsm::ShowDialog() {
  vq::SecureZero(m_session.otp, sizeof(m_session.otp));
  vq::SecureZero(m_session.pwd, sizeof(m_session.pwd));
  std::memset(m_session.usr, 0, sizeof(m_session.usr));
  CSP_LOG(CLogFile::LDEBUG, "[%s] pwd dl required", "CHsm::ShowDialog");
  // The request names the agent's channel as the Windows pipe did, NUL included.
  std::string request = std::string("USR ") + kAgentPipeName;
  // One byte more than the agent may fill, for the NUL that ends the reply before it is parsed.
  char reply[kAgentReplyLen + 1] = {};
  std::string error;
  const long got = vq::platform::AgentTransact(AgentSocketName(), request.c_str(), request.size() + 1, reply,
                                               kAgentReplyLen, kAgentTimeoutMs, &error);
  bool ok = got > 0;
  if (ok) {
    reply[got] = '\0';
    ok = ParseAgentReply(reply, m_session.usr, sizeof(m_session.usr), m_session.pwd, sizeof(m_session.pwd),
                         m_session.otp, sizeof(m_session.otp));
  } else {
    CSP_LOG(CLogFile::LERROR, "[%s] credential agent: %s", "CHsm::ShowDialog", error.c_str());
  }
  // The raw reply still contains the password, so it is wiped whether or not parsing succeeded.
  vq::SecureZero(reply, sizeof(reply));
  if (ok) {
    // The user name is logged as it is, while fixed asterisks stand for both passwords and do not
    // reveal their lengths.
    CSP_LOG(CLogFile::LDEBUG, "[%s] usr: '%s', pwd: '%s', otp: '%s'", "CHsm::ShowDialog", m_session.usr, "********",
            "******");
  } else {
    CSP_LOG(CLogFile::LINFO, "[%s] pop-up canceled by user", "CHsm::ShowDialog");
  }
  return ok;
}
