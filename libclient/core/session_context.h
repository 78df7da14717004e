// SPDX-License-Identifier: Apache-2.0
// session_context.h - the library's session context behind HSESSIONCTX and
// the engine table that serves it. A bottom header: every family reaches a
// session through it; what is done with sessions lives in session/.
#ifndef VQ_CORE_SESSION_CONTEXT_H
#define VQ_CORE_SESSION_CONTEXT_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "fork_guard.h"
#include "velkor.h"
#include "vq_client_helper.h"

struct tag_KEY_INFO;
struct tag_HSM_ADDR;
namespace vq_services {
class VSCom;
}

// The four operations of a session engine, in table order, and whether it
// serves its sessions over HTTP (the remote-key service) rather than the
// HSM's own protocol.
struct LibEngine {
  int (*OpenSession)(HSESSIONCTX* out, DWORD auth_type, BYTE* record, DWORD record_len, DWORD flags);
  int (*Mod_Core_Get_Obj_Info)(HSESSIONCTX session, const char* key_id, struct tag_KEY_INFO* info);
  int (*Mod_Core_Probe)(HSESSIONCTX session, DWORD flags);
  int (*ModCoreRsaSign)(HSESSIONCTX session, const char* key_id, DWORD padding, BYTE hash_id,
                        BYTE* hash, DWORD hash_len, BYTE* signature, DWORD* signature_len);
  bool over_http;
};

constexpr int kSessionRecvBufferSize = 8192;
constexpr DWORD kServerNotLoadBalanced = 9999;
constexpr size_t kSessionAddrLen = 128;

// Session-type word sent in the opening handshake.
constexpr uint16_t kSessionTypeTls = 0x0001;
constexpr uint16_t kSessionTypeClientCert = 0x0002;
constexpr uint16_t kSessionTypeAccessToken = 0x4000;
constexpr uint16_t kSessionTypeOtp = 0x8000;

// One per open session. Created value-initialised (every field zero, the
// descriptor -1). Socket, TLS object and certificate are released by the
// connection layer (FinalizeConnection), never by the destructor.
struct SESSION_CTX {
  int32_t sdClient = -1;
  SSL* ssl = nullptr;
  X509* x509Server = nullptr;
  uint8_t fSessionEncrypted = 0;
  // TLS: whether bytes were left in the TLS object (the record being read or
  // records read ahead) after its last successful read; noted inside that
  // read's OpenSSL call, so a look after a reply costs no second call.
  uint8_t fTlsUnreadAfterRead = 0;
  uint8_t fAuthenticated = 0;
  uint8_t bKeyCount = 0;
  uint16_t usSessionType = 0;
  char szCipherName[128] = {};
  DWORD HsmOpMode = 0;
  QWORD qwFirmwareVersion = 0;
  char szSrcAddress[kSessionAddrLen] = {};
  char szDstAddress[kSessionAddrLen] = {};
  char szDstHostName[kSessionAddrLen] = {};
  DWORD dwServerSessionCID = 0;
  char szServerSessionCID[9] = {};
  int32_t nState = 0;
  int32_t nBusy = 0;
  int32_t nDirty = 0;
  int32_t nRemovePhysically = 0;
  SESSION_CTX* next = nullptr;
  // The session-cache stripe that took the session in; -1 until then.
  int32_t nCacheStripe = -1;
  // When a cached session was given back, in MonotonicSeconds(): its idle
  // time runs from there (only a session given back is looked at).
  time_t tmNow = 0;
  DWORD dwServer = 0;
  DWORD dwList = 0;
  bool bCacheBypass = false;
  char szAddr[kSessionAddrLen] = {};
  int32_t nPort = 0;
  struct tag_HSM_ADDR* pstLBHSM = nullptr;
  BYTE pbLBListHash[16] = {};
  BYTE cbUserPassHash[32] = {};
  bool bUserPassHashValid = false;
  char szUserName[17] = {};
  char* i_buff_ptr = nullptr;
  int32_t i_buff_len = 0;
  char i_buff[kSessionRecvBufferSize] = {};
  double dSessionCacheTimeout = 0;
  DWORD nSendTimeoutMs = 0;
  DWORD nRecvTimeoutMs = 0;
  QWORD qwChallenge = 0;
  const LibEngine* engine = nullptr;
  AUTH_HTTP http_auth_info = {};
  time_t curl_handle_start = 0;
  void* curl_handle = nullptr;  // the HTTP client's easy handle
  PIX_HTTP_REQUEST_DETAILS pix_last_details = {};
  int32_t pix_last_http_ret = 0;
  BYTE pix_has_request = 0;
  time_t pix_last_touch = 0;
  std::unique_ptr<vq_services::VSCom, void (*)(vq_services::VSCom*)> vs_com{nullptr, nullptr};
  // TCP port the connection was made to; with szDstAddress it names the peer
  // whose cached sessions a transport failure marks for removal.
  int32_t nDstPort = 0;
  // Non-zero once the byte stream can no longer be trusted (a transport
  // failure, an unread payload, an error after which the HSM closes the
  // connection): the code that broke it. Every later request fails at once
  // with it, so no reply meant for an earlier request is ever taken.
  int32_t nStreamFault = 0;
  // The process generation the session was made in (fork_guard.h): in a
  // child of a fork the session is gone and never touches its connection.
  uint32_t nForkGeneration = ForkGeneration();

  // Firmware version, asked of the HSM once per session
  // (ReadFirmwareVersion).
  QWORD GetFirmwareVersion(int& result);
};

// 164 for types 1, 2 and 32; 180 for 16; 2182 for 64; 132 for 128; else 0.
DWORD AuthDataSize(DWORD auth_type);
// Both remote-key-service settings are present (empty values count).
bool IsHTTPAuthEnvVarDefined();

inline SESSION_CTX* AsSession(HSESSIONCTX h) { return static_cast<SESSION_CTX*>(h); }

// A session served by an engine over HTTP (not the HSM's own protocol).
inline bool IsHttpEngine(const SESSION_CTX* ctx) {
  return ctx != nullptr && ctx->engine != nullptr && ctx->engine->over_http;
}

// What the families below the one that reads the HSM's information text ask
// of it, through a record the start-up list installs (DInitialize). A member
// left null answers D_NOT_IMPLEMENTED.
struct SessionHooks {
  // The HSM's information text (HI_HSM_INFO) into text, *text_len bytes at
  // most; *text_len out: its length.
  int (*read_hsm_info_text)(SESSION_CTX* ctx, char* text, DWORD* text_len);
};
void SetSessionHooks(const SessionHooks& hooks);

// The version word of the HSM's information text, read now, without its "-"
// suffix (empty when the text has none).
int ReadServerVersionWord(SESSION_CTX* ctx, char (&version)[kServerVersionBufLen]);
// The same as a version number (0 with result set when it could not be read).
QWORD ReadFirmwareVersion(SESSION_CTX* ctx, int& result);
// Made before this process was forked from its parent: the connection
// belongs to the parent.
inline bool IsInheritedSession(const SESSION_CTX* ctx) {
  return ctx != nullptr && ctx->nForkGeneration != ForkGeneration();
}


#endif  // VQ_CORE_SESSION_CONTEXT_H
