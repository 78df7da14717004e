// SPDX-License-Identifier: Apache-2.0
// vs_engine.h - the operations of the remote key service engine (sessions
// served over HTTPS JSON instead of the HSM protocol): key information,
// probe, RSA signature of a hash, and the JSON and URL helpers they use.
// The open operation and the engine table live with the sessions
// (session/vs_session.h).
//
//   GET  <base>/api/key/<key id>           -> {"code": "rsa2048"}
//   POST <base>/api/signhashrsa/<key id>   {"data": b64, "hash": name, "pad": name} -> {"sign": b64}
#ifndef VQ_HTTP_VS_ENGINE_H
#define VQ_HTTP_VS_ENGINE_H

#include <string>
#include <vector>

#include "core/session_context.h"

struct tag_KEY_INFO;

namespace vq_services {

// One per service session, owned by SESSION_CTX::vs_com. Its transfers use
// the session's HTTP client handle.
class VSCom {
 public:
  explicit VSCom(SESSION_CTX* session) : session_(session) {}
  ~VSCom();  // wipes the session's copy of the API key
  VSCom(const VSCom&) = delete;
  VSCom& operator=(const VSCom&) = delete;

  int Get(bool use_gzip, const char* url, const char* api_key, long timeout_ms, const char* const* headers,
          DWORD header_count, const BYTE* body, DWORD body_len, std::vector<BYTE>& reply_header,
          std::vector<BYTE>& reply_body, long& http_status);
  int Post(bool use_gzip, const char* url, const char* api_key, long timeout_ms, const char* const* headers,
           DWORD header_count, const BYTE* body, DWORD body_len, std::vector<BYTE>& reply_header,
           std::vector<BYTE>& reply_body, long& http_status);

 private:
  SESSION_CTX* session_;
};

// Gives the session a new VSCom.
void AttachVSCom(SESSION_CTX* ctx);

int VS_Mod_Core_Get_Obj_Info(HSESSIONCTX session, const char* key_id, struct tag_KEY_INFO* info);
int VS_Mod_Core_Probe(HSESSIONCTX session, DWORD flags);
int VS_ModCoreRsaSign(HSESSIONCTX session, const char* key_id, DWORD padding, BYTE hash_id, BYTE* hash,
                      DWORD hash_len, BYTE* signature, DWORD* signature_len);

// Address (at most 2048 characters, trailing "/" removed), API key (at most
// 128 characters) and time-out into the session's http_auth_info.
void SetHTTPSessionParams(SESSION_CTX* ctx, const char* address, const char* api_key, DWORD timeout_ms);
void SanitizeURL(char* url);
bool IsHTTPStatusOK(long status);

DWORD SaaSAlg2LibAlg(const std::string& name);
int Json2KeyInfo(const std::vector<BYTE>& body, struct tag_KEY_INFO* info);
std::vector<BYTE> GenRsaSignRequestBody(const BYTE* hash, DWORD hash_len, const char* padding_name,
                                        const char* hash_name);
int GetByteArrayFromJson(const std::vector<BYTE>& body, const char* member, BYTE* out, DWORD* out_len);

}  // namespace vq_services

#endif  // VQ_HTTP_VS_ENGINE_H
