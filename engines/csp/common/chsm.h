// SPDX-License-Identifier: Apache-2.0
// chsm.h - the CryptoAPI provider's handle on one library session to the
// HSM (or to the cloud signing service): connection data from the
// configuration, credentials from the credential agent when the
// configuration asks for a dialog, the library calls the provider makes, and
// one reconnection policy over them (short-lived sessions, one retry after a
// reconnection with key handles rebound to the new session, an optional
// keep-alive thread).
#ifndef VORAXCSP_CHSM_H
#define VORAXCSP_CHSM_H

#include <cstdint>
#include <thread>

#include "common/config_bag.h"
#include "velkor.h"
#include "win_sync.h"

class CHsm {
 public:
  struct session_info_ {
    char usr[129];
    char pwd[129];
    char otp[65];
    char hsm[129];
    bool encrypted;
    int32_t port;
    bool auto_reconnect, keep_alive, show_dlg, is_short_lived_session, is_vs_provider;
    AUTH_HTTP vs_auth_info;
    HSESSIONCTX hctx;
  };
  enum chsm_operation_ {
    OP_ENCRYPT = 1,
    OP_GET_USR_KEY = 2,
    OP_SIGN_HASH = 3,
    OP_VERIFY_SIGNATURE = 4,
    OP_HASH_SESSION_KEY = 5,
    OP_EXPORT_KEY = 6,
    OP_IMPORT_KEY = 7,
    OP_CREATE_HASH = 8,
    OP_GET_RND = 9,
    OP_REMOVE_KEY = 10,
  };
  enum KEYTYPE { NORSAKEY = 0, PRIVATEKEY = 1, PUBLICKEY = 2 };

  explicit CHsm(ConfigLocation location);
  // Follows the given configuration object instead of the location's own.
  explicit CHsm(CConfigBag& config);
  ~CHsm();
  CHsm(const CHsm&) = delete;
  CHsm& operator=(const CHsm&) = delete;

  int Connect(CConfigBag& config, bool is_vs);
  int SetupHSMAuthInfo(CConfigBag& config);
  int SetupVSAuthInfo(CConfigBag& config);
  bool Disconnect();
  int Reconnect();
  HSESSIONCTX session() const { return m_session.hctx; }
  const session_info_& info() const { return m_session; }

  int GenerateRSAKey(const char* key_id, DWORD modulus_bits, bool exportable, HKEYCTX* key);
  int GenerateSymKey(const char* key_id, DWORD key_type, bool exportable, HKEYCTX* key);
  bool DestroyKey(HKEYCTX key, DWORD flags, int* result);
  int Encrypt(HKEYCTX key, HHASHCTX hash, BOOL final, DWORD flags, BYTE* data, DWORD* data_len, DWORD buf_len);
  int Decrypt(HKEYCTX key, HHASHCTX hash, BOOL final, DWORD flags, BYTE* data, DWORD* data_len);
  int GetKeyParam(HKEYCTX key, DWORD param, BYTE* data, DWORD* data_len);
  int SetKeyParam(HKEYCTX key, DWORD param, BYTE* data, DWORD data_len, DWORD flags);
  int GetUserKey(const char* key_id, HKEYCTX* key);
  int SignHash(HHASHCTX hash, HKEYCTX key, BYTE* signature, DWORD* signature_len, DWORD flags);
  int VerifySignature(HHASHCTX hash, HKEYCTX key, BYTE* signature, DWORD signature_len, DWORD flags);
  int ExportKey(HKEYCTX key, HKEYCTX export_key, DWORD blob_type, DWORD flags, BYTE* data, DWORD* data_len);
  int ImportKey(HKEYCTX import_key, DWORD alg_id, DWORD blob_type, DWORD flags, BYTE* data, DWORD data_len,
                HKEYCTX* key, const char* key_id);
  int CreateHash(DWORD hash_alg, HHASHCTX* hash);
  int HashData(HHASHCTX hash, const BYTE* data, DWORD data_len);
  int GetHashParam(HHASHCTX hash, DWORD param, BYTE* data, DWORD* data_len);
  int SetHashParam(HHASHCTX hash, DWORD param, BYTE* data, DWORD data_len, DWORD flags);
  // The copy, or null with the library's code in *result when given.
  HHASHCTX DuplicateHash(HHASHCTX hash, int* result = nullptr);
  int DestroyHash(HHASHCTX hash);
  int GetRandom(BYTE* buffer, DWORD len);
  HKEYCTX DuplicateKey(HKEYCTX key);
  int DeriveKey(HHASHCTX hash, DWORD key_type, DWORD flags, HKEYCTX* key);
  int HashSessionKey(HKEYCTX key, HHASHCTX hash, DWORD flags);
  int RemoveKey(const char* key_id);
  KEYTYPE IsRsaKey(HKEYCTX key);
  ALG_ID GetCSPKeyType(HKEYCTX key);

  // The credential-agent exchange: user, password and one-time password.
  bool ShowDialog();

 private:
  void Init(CConfigBag& config);
  int connect();
  int connectHSM();
  int connectVS();
  bool ShouldConnectShortLivedSession() const;
  void DisconnectShortLivedSession();
  bool ShouldIgnoreRetryIfOK(chsm_operation_ op) const;
  bool d_retry(int* result, chsm_operation_ op, HKEYCTX key);
  bool conn_retry();
  bool retry_and_refresh_key(int* result, HKEYCTX key);
  // With keep-alive, every library call of this object holds m_csHsm, and so
  // does every opening and closing of its session (Connect, Disconnect,
  // Reconnect, from the provider's acquire as from a retry): the probe of the
  // keep-alive thread never runs inside one, nor on a session being opened
  // or freed. Without keep-alive they do nothing.
  void Lock();
  void Unlock();
  template <class Call>
  int Guarded(chsm_operation_ op, HKEYCTX key, bool short_lived_disconnect, Call call);
  int derive_key(HHASHCTX hash, DWORD key_type, DWORD flags, HKEYCTX* key);
  void KeepAliveLoop();

  session_info_ m_session{};
  CConfigBag* m_config;
  bool m_has_event = false;
  vq::platform::AutoResetEvent m_event;
  std::thread m_thread;
  vq::platform::CriticalSection m_csHsm;

  // Lets the tests see whether m_csHsm is held while a library call runs.
  friend struct CHsmTestPeer;
};

// Parses a credential agent's reply ("OK <token> <user> <password> [<otp>]",
// fields of at most 32, 128, 128 and 64 characters). False for any other
// reply, a longer field, or an empty user or password.
bool ParseAgentReply(const char* reply, char* usr, size_t usr_size, char* pwd, size_t pwd_size, char* otp,
                     size_t otp_size);
// The agent's socket name for the current user.
std::string AgentSocketName();

#endif  // VORAXCSP_CHSM_H
