// SPDX-License-Identifier: Apache-2.0
#include "http/vs_engine.h"

#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "core/lib_log.h"
#include "http/vs_request.h"
#include "util/encoding.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"

namespace vq_services {

namespace {

// Asks a remote key service for key information and RSA signatures, and turns its JSON replies
// into library structures and result codes. Each operation builds a URL from the address in the
// session's http_auth_info, sends it through the session's VSCom, then checks the call's result,
// the HTTP status and the JSON, in that order. Both need preparing first: AttachVSCom, then
// SetHTTPSessionParams, because releasing a VSCom wipes the http_auth_info they share.
constexpr const char* kKeyInfoPath = "/api/key/";
constexpr const char* kSignHashRsaPath = "/api/signhashrsa/";
// In a libcurl header list, a name with nothing after the colon removes that header, so "Expect:"
// keeps libcurl from asking for a 100-continue before a body. kCallerHeaderCount must follow the
// length of this array.
const char* const kCallerHeaders[] = {"accept: application/json; charset=utf-8", "Expect:"};
constexpr DWORD kCallerHeaderCount = 2;

using Json = nlohmann::json;

std::string Text(const std::vector<BYTE>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void LogUnexpectedStatus(HSESSIONCTX session, const std::vector<BYTE>& head, const std::vector<BYTE>& body,
                         long status) {
  // Copied into strings because %s needs a terminating NUL, which the reply vectors do not have.
  const std::string head_text = Text(head);
  const std::string body_text = Text(body);
  VQ_LOG_ERROR(session, D_HTTP_UNEXPECTED_STATUS_CODE, "Error in HTTP operation.", "header=\"%s\"",
               head_text.c_str());
  VQ_LOG_ERROR(session, D_HTTP_UNEXPECTED_STATUS_CODE, "Error in HTTP operation.", "body=\"%s\"",
               body_text.c_str());
  VQ_LOG_ERROR(session, D_HTTP_UNEXPECTED_STATUS_CODE, "Error in HTTP operation.", "http_rc=%ld", status);
}

std::string ServiceUrl(const SESSION_CTX* ctx, const char* path, const char* key_id) {
  return std::string(ctx->http_auth_info.szAddr) + path + PercentEncodePathSegment(key_id);
}

// Stored in vs_com next to the pointer, so releasing it runs the wiping destructor.
void DeleteVSCom(VSCom* com) { delete com; }

}  // namespace

// Clears address, key and time-out together. session_ is a plain pointer, so the SESSION_CTX has
// to be alive when its VSCom goes.
VSCom::~VSCom() {
  if (session_ != nullptr) OPENSSL_cleanse(&session_->http_auth_info, sizeof(session_->http_auth_info));
}

// Differs from Post only in the request type. D_SUCCESS does not settle the HTTP status; callers
// test http_status themselves.
int VSCom::Get(bool use_gzip, const char* url, const char* api_key, long timeout_ms, const char* const* headers,
               DWORD header_count, const BYTE* body, DWORD body_len, std::vector<BYTE>& reply_header,
               std::vector<BYTE>& reply_body, long& http_status) {
  return DoRequest(session_, VSHttpRequestType::kGet, use_gzip, url, api_key, timeout_ms, headers, header_count,
                   body, body_len, reply_header, reply_body, http_status);
}

int VSCom::Post(bool use_gzip, const char* url, const char* api_key, long timeout_ms, const char* const* headers,
                DWORD header_count, const BYTE* body, DWORD body_len, std::vector<BYTE>& reply_header,
                std::vector<BYTE>& reply_body, long& http_status) {
  return DoRequest(session_, VSHttpRequestType::kPost, use_gzip, url, api_key, timeout_ms, headers, header_count,
                   body, body_len, reply_header, reply_body, http_status);
}

// If the session already holds a VSCom, the assignment releases it, and its destructor wipes
// http_auth_info. Parameters set before that are lost, so set them afterwards.
void AttachVSCom(SESSION_CTX* ctx) { ctx->vs_com = {new VSCom(ctx), DeleteVSCom}; }

void SanitizeURL(char* url) {
  if (url == nullptr) return;
  size_t n = std::strlen(url);
  while (n > 0 && url[n - 1] == '/') url[--n] = '\0';
}

// Accepts 200 to 299. A redirect such as 302 is refused like any error status, and so is 0.
bool IsHTTPStatusOK(long status) { return status >= 200 && status <= 299; }

// Replaces all earlier settings, so a null address or key leaves that field empty. Neither
// argument may point into this session's http_auth_info, which is wiped before the copying starts.
void SetHTTPSessionParams(SESSION_CTX* ctx, const char* address, const char* api_key, DWORD timeout_ms) {
  AUTH_HTTP& info = ctx->http_auth_info;
  OPENSSL_cleanse(&info, sizeof(info));
  // Copies at most one byte less than the field holds. The last byte keeps the zero from the wipe
  // and terminates even a cut value: a 200-character key is stored as its first 128 characters.
  if (address != nullptr) std::memcpy(info.szAddr, address, strnlen(address, sizeof(info.szAddr) - 1));
  SanitizeURL(info.szAddr);
  if (api_key != nullptr)
    std::memcpy(info.szAPIToken, api_key, strnlen(api_key, sizeof(info.szAPIToken) - 1));
  info.dwTimeout = timeout_ms;
}

// Matches names exactly, including case: "rsa2048" is found, "RSA2048" is not. 0 stands for an
// unknown name, so no entry may map to 0.
DWORD SaaSAlg2LibAlg(const std::string& name) {
  static const std::map<std::string, DWORD> alg_map = {
      {"rsa2048", ALG_RSA_2048}, {"rsa3072", ALG_RSA_3072},   {"secp256r1", ALG_ECC_SECP256R1},
      {"bpp256r1", ALG_ECC_BRAINPOOL_P256R1}, {"aes256", ALG_AES_256}};
  auto it = alg_map.find(name);
  return it == alg_map.end() ? 0 : it->second;
}

// How far it gets decides what info holds after a failure. Unparsable text leaves it untouched; a
// missing or unknown code has already zeroed version and attributes but leaves dwKeyType as it
// was. Use the contents only after D_SUCCESS.
int Json2KeyInfo(const std::vector<BYTE>& body, tag_KEY_INFO* info) {
  // The final false turns parser exceptions off, so bad text yields a discarded value instead of a
  // throw.
  Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) {
    VQ_LOG_ERROR(nullptr, D_JSON_PARSE_ERROR, "Failed to parse key info JSON.", "body_len=%lu",
                 static_cast<unsigned long>(body.size()));
    return D_JSON_PARSE_ERROR;
  }
  info->dwKeyVersion = 0;
  info->dwKeyAttr = 0;
  // Order matters: contains comes before operator[], which would add a missing member, and
  // is_string comes before the get below, which throws on any other type.
  if (!doc.is_object() || !doc.contains("code") || !doc["code"].is_string()) {
    VQ_LOG_ERROR(nullptr, D_JSON_VALUE_NOT_FOUND, "Failed to find code key in JSON.",
                 "body_len=%lu json_error_msg=%s", static_cast<unsigned long>(body.size()),
                 "member \"code\" missing or not a string");
    return D_JSON_VALUE_NOT_FOUND;
  }
  const std::string code = doc["code"].get<std::string>();
  const DWORD alg = SaaSAlg2LibAlg(code);
  if (alg == 0) {
    VQ_LOG_ERROR(nullptr, D_INVALID_ALG_ID, "Invalid alg id received from Velkor Services.",
                 "body_len=%lu alg_id=%u alg_id_str=%s", static_cast<unsigned long>(body.size()), alg, code.c_str());
    return D_INVALID_ALG_ID;
  }
  VQ_LOG_STEP(nullptr, nullptr, "alg_id=%lu alg_id_str=\"%s\"", static_cast<unsigned long>(alg), code.c_str());
  info->dwKeyType = alg;
  return D_SUCCESS;
}

// Returns an empty vector on failure. That cannot be mistaken for a body, since a serialized
// object has at least its braces. Both names must be non-null; VS_ModCoreRsaSign checks them
// first.
std::vector<BYTE> GenRsaSignRequestBody(const BYTE* hash, DWORD hash_len, const char* padding_name,
                                        const char* hash_name) {
  // Large enough for a 64-byte hash, which takes 88 base64 characters plus the NUL. A longer
  // digest would need this size checked again.
  char b64[128] = {};
  DWORD b64_len = sizeof(b64);
  if (Byte2Base64(hash, hash_len, b64, &b64_len, TRUE) == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Failed to convert hash data to base64.",
                 "hash_data=%p hash_data_len=%lu", static_cast<const void*>(hash),
                 static_cast<unsigned long>(hash_len));
    return {};
  }
  try {
    Json doc = Json::object();
    doc["data"] = std::string(b64);
    doc["pad"] = padding_name;
    doc["hash"] = hash_name;
    // -1 gives compact output and true escapes non-ASCII characters. Members come out sorted by
    // name (data, hash, pad), not in the order assigned above.
    const std::string text = doc.dump(-1, ' ', true);
    return std::vector<BYTE>(text.begin(), text.end());
  } catch (const std::exception& e) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Failed to serialize json.", "exception_error_msg=\"%s\"", e.what());
    return {};
  }
}

// On entry *out_len is the capacity of out, on success the number of bytes written. Every error
// return comes before the copy and leaves both untouched.
int GetByteArrayFromJson(const std::vector<BYTE>& body, const char* member, BYTE* out, DWORD* out_len) {
  Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) {
    VQ_LOG_ERROR(nullptr, D_JSON_PARSE_ERROR, "Failed to parse JSON.", "json_data_len=%lu",
                 static_cast<unsigned long>(body.size()));
    return D_JSON_PARSE_ERROR;
  }
  if (!doc.is_object() || !doc.contains(member) || !doc[member].is_string()) {
    VQ_LOG_ERROR(nullptr, D_JSON_VALUE_NOT_FOUND, "Failed to find key in JSON.",
                 "body_len=%lu json_key=\"%s\" json_error_msg=%s", static_cast<unsigned long>(body.size()), member,
                 "member missing or not a string");
    return D_JSON_VALUE_NOT_FOUND;
  }
  const std::string text = doc[member].get<std::string>();
  // Decoded whole first: a value longer than the caller's buffer is a wrong
  // reply, never a cut one (a cut signature of the right size would pass).
  std::vector<BYTE> decoded(text.size() + 1);
  // The cast could wrap for a huge text, but the size test in the next condition stops that case
  // before the decoder sees len. Base64 shrinks by a quarter, so the buffer suffices: "aGVsbG8="
  // has 8 characters, gets 9 bytes and decodes to 5.
  DWORD len = static_cast<DWORD>(decoded.size());
  if (text.size() > 0xFFFFFFF0u ||
      Base642Byte(text.c_str(), static_cast<DWORD>(text.size()), decoded.data(), &len) == nullptr) {
    VQ_LOG_ERROR(nullptr, D_BASE64_ERROR, "Failed to find decode base64.", "data_b64_len=%u",
                 static_cast<unsigned>(text.size()));
    return D_BASE64_ERROR;
  }
  // Equal length is accepted: 5 decoded bytes fit a capacity of 5, and a capacity of 4 gives
  // D_INVALID_RESPONSE.
  if (len > *out_len) {
    VQ_LOG_ERROR(nullptr, D_INVALID_RESPONSE, "Decoded data longer than the output buffer.",
                 "data_len=%u output_len=%u", len, *out_len);
    return D_INVALID_RESPONSE;
  }
  std::memcpy(out, decoded.data(), len);
  *out_len = len;
  VQ_LOG_STEP(nullptr, nullptr, "data=%p data_len=%lu", static_cast<void*>(out), static_cast<unsigned long>(len));
  return D_SUCCESS;
}

int VS_Mod_Core_Get_Obj_Info(HSESSIONCTX session, const char* key_id, tag_KEY_INFO* info) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr || ctx->vs_com == nullptr || key_id == nullptr || info == nullptr) return D_INVALID_PARAM;
  const std::string url = ServiceUrl(ctx, kKeyInfoPath, key_id);
  std::vector<BYTE> head, body;
  long status = 0;
  // Sends no body and no gzip. The time-out is the one stored by SetHTTPSessionParams, in
  // milliseconds.
  int rv = ctx->vs_com->Get(false, url.c_str(), ctx->http_auth_info.szAPIToken,
                            static_cast<long>(ctx->http_auth_info.dwTimeout), kCallerHeaders, kCallerHeaderCount,
                            nullptr, 0, head, body, status);
  // Checked before the status, which starts at 0 and would otherwise turn a failed transfer into
  // an unexpected-status error and hide rv.
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to execute get key info on Velkor Services.", nullptr);
    return rv;
  }
  if (!IsHTTPStatusOK(status)) {
    LogUnexpectedStatus(session, head, body, status);
    return D_HTTP_UNEXPECTED_STATUS_CODE;
  }
  rv = Json2KeyInfo(body, info);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to parse key info data.", nullptr);
  return rv;
}

int VS_Mod_Core_Probe(HSESSIONCTX session, DWORD) {
  VQ_LOG_STEP(session, "HTTP probe not implemented.", nullptr);
  return D_SUCCESS;
}

// Refuses bad arguments before anything is sent, then posts the hash and decodes the "sign" member
// into the caller's buffer. *signature_len is the capacity on entry and the signature's length on
// success; an RSA-2048 signature needs 256 bytes, and a smaller buffer ends in D_INVALID_RESPONSE.
int VS_ModCoreRsaSign(HSESSIONCTX session, const char* key_id, DWORD padding, BYTE hash_id, BYTE* hash,
                      DWORD hash_len, BYTE* signature, DWORD* signature_len) {
  // Runs before the argument checks, so it has to cope with a null key_id and signature_len by
  // itself.
  VQ_LOG_ENTRY(session,
               "session_ptr=%p key_id=\"%s\" padding_alg=%lu hash_alg=%d hash_data_ptr=%p hash_data_len=%lu "
               "signature_ptr=%p signature_len=%lu",
               session, key_id != nullptr ? key_id : "NULL", static_cast<unsigned long>(padding), hash_id,
               static_cast<void*>(hash), static_cast<unsigned long>(hash_len), static_cast<void*>(signature),
               static_cast<unsigned long>(signature_len != nullptr ? *signature_len : 0));
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr || ctx->vs_com == nullptr || key_id == nullptr || signature == nullptr ||
      signature_len == nullptr || (hash == nullptr && hash_len != 0))
    return D_INVALID_PARAM;
  if (!IsHash(hash_id)) {
    VQ_LOG_ERROR(session, D_INVALID_HASH, "Invalid hash alg for RSA signature.", "hash_alg=%u", hash_id);
    return D_INVALID_HASH;
  }
  const char* pad_name = LibAsymPadAlg2VSAlg(padding);
  if (pad_name == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PADDING, "Invalid padding alg for RSA signature in Velkor Services.",
                 "padding_alg=%u", padding);
    return D_INVALID_PADDING;
  }
  // Second filter after IsHash: an id may be a hash to the library and still have no name at the
  // service.
  const char* hash_name = LibHashAlg2VSAlg(hash_id);
  if (hash_name == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_HASH, "Invalid hash alg for RSA signature in Velkor Services.", "hash_alg=%u",
                 hash_id);
    return D_INVALID_HASH;
  }
  const DWORD expected = GetHashLen(hash_id);
  // The limit follows the algorithm: 33 bytes offered as SHA-256, whose digest has 32, are
  // refused. It also keeps the data within the base64 buffer of GenRsaSignRequestBody.
  if (hash_len > expected) {
    VQ_LOG_ERROR(session, D_INVALID_HASH, "Invalid hash data len.",
                 "hash_data_len=%u expected_hash_data_len=%u hash_alg=%u", hash_len, expected, hash_id);
    return D_INVALID_HASH;
  }
  std::vector<BYTE> request = GenRsaSignRequestBody(hash, hash_len, pad_name, hash_name);
  if (request.empty()) {
    VQ_LOG_ERROR(session, D_INTERNAL_ERROR, "Failed to generate RSA sign request data for VS.",
                 "padding_alg_str=\"%s\" hash_alg_str=\"%s\"", pad_name, hash_name);
    return D_INTERNAL_ERROR;
  }
  const std::string url = ServiceUrl(ctx, kSignHashRsaPath, key_id);
  std::vector<BYTE> head, body;
  long status = 0;
  int rv = ctx->vs_com->Post(false, url.c_str(), ctx->http_auth_info.szAPIToken,
                             static_cast<long>(ctx->http_auth_info.dwTimeout), kCallerHeaders, kCallerHeaderCount,
                             request.data(), static_cast<DWORD>(request.size()), head, body, status);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to execute sign hash RSA on Velkor Services.", nullptr);
    return rv;
  }
  if (!IsHTTPStatusOK(status)) {
    LogUnexpectedStatus(session, head, body, status);
    return D_HTTP_UNEXPECTED_STATUS_CODE;
  }
  // The capacity check happens in this call, after the service has already signed; a buffer that
  // is too small still costs a full request.
  rv = GetByteArrayFromJson(body, "sign", signature, signature_len);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to parse signature data.", nullptr);
  return rv;
}

}  // namespace vq_services
