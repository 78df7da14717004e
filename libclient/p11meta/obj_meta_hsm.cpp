// SPDX-License-Identifier: Apache-2.0
// obj_meta_hsm.cpp - metadata documents of HSM objects.
#include "p11meta/obj_meta_hsm.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/checks.h"
#include "p11meta/obj_meta_json.h"
#include "p11meta/p11_log.h"
#include "transport/wire.h"
#include "vq_memory.h"

namespace {

// The compact text of a document, owned by the caller's CJsonBuffer.
int DocumentText(const OBJ_META_DATA_CTX* ctx, CJsonBuffer* text, DWORD* len) {
  int rv = CsonObject2JsonString(ctx->pcsoObjectMetaData, &text->csbInJsonString, nullptr);
  // The request length is a DWORD, so a text whose size would not fit is refused here instead of
  // being cut by the cast below.
  if (rv == D_SUCCESS && text->csbInJsonString.used > std::numeric_limits<DWORD>::max()) rv = D_JSON_PARSE_ERROR;
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Failed to recover Json string.", nullptr);
    return rv;
  }
  *len = static_cast<DWORD>(text->csbInJsonString.used);
  return D_SUCCESS;
}

// The pointer refers to memory inside the buffer, so it is good only while that CJsonBuffer lives
// and is not written again. No length travels with it; callers pass text_len alongside.
const char* TextOf(const CJsonBuffer& text) { return reinterpret_cast<const char*>(text.csbInJsonString.mem); }

// The session is tested first, so a call with both arguments bad gets D_INVALID_CONTEXT. The codes
// of the two checks are replaced by the fixed ones returned here.
int CheckSessionAndId(HSESSIONCTX session, const char* id) {
  if (CheckSession(session) != D_SUCCESS) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Invalid session.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (CheckKeyId(id, kMaxFQNKeyIdLen, false) != D_SUCCESS) {
    P11_LOG_ERROR(D_INVALID_KEY_ID, "Invalid id.", nullptr);
    return D_INVALID_KEY_ID;
  }
  return D_SUCCESS;
}

// A library buffer holding text and a NUL.
int HandOut(const char* text, size_t len, char** out, DWORD* out_len) {
  // The length handed out counts the NUL, so len + 1 has to fit a DWORD, and Malloc takes a
  // uint32_t as well.
  if (len + 1 > std::numeric_limits<DWORD>::max()) return D_MEMORY_ALLOC;
  auto* buf = static_cast<char*>(Malloc(static_cast<uint32_t>(len + 1)));
  if (buf == nullptr) {
    P11_LOG_ERROR(D_MEMORY_ALLOC, "Failed to allocate memory.", "out_json_len=%zu", len + 1);
    return D_MEMORY_ALLOC;
  }
  // An empty vector may give a null data pointer, which memcpy must not receive even for 0 bytes.
  // An empty document therefore comes out as a lone NUL with length 1.
  if (len > 0) std::memcpy(buf, text, len);
  // Both outputs are written after the last step that can fail, so an error leaves the caller's
  // variables as they were.
  buf[len] = '\0';
  *out = buf;
  *out_len = static_cast<DWORD>(len + 1);
  return D_SUCCESS;
}

}  // namespace

// The op sets the direction: a read passes a sink and no text, an update passes text and no sink.
// Both meet in one Mod_Core_Manage_P11 call, and a read then turns the reply into a new context.
int ManageObjMetadata(HSESSIONCTX session, BYTE op, const char* name, const OBJ_META_DATA_CTX* in,
                      OBJ_META_DATA_CTX** out) {
  CJsonBuffer text;
  DWORD text_len = 0;
  std::vector<BYTE> reply;
  std::vector<BYTE>* reply_sink = nullptr;
  if (op == MNG_OBJ_META_READ) {
    reply_sink = &reply;
  } else if (op == MNG_OBJ_META_UPDATE || op == 4) {
    // A null context leaves text_len at 0, and the request goes out with a null text pointer. A
    // context without members is different: it serialises to "{}" and sends 2 bytes.
    if (in != nullptr) {
      if (int rv = DocumentText(in, &text, &text_len); rv != D_SUCCESS) return rv;
    }
  } else {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid operation mode.", "mode=%d", static_cast<int>(op));
    return D_INVALID_PARAM;
  }
  int rv = Mod_Core_Manage_P11(session, op, name, text_len > 0 ? TextOf(text) : nullptr, text_len, reply_sink,
                               kMaxMetaDocLen);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Metadata operation failed.", nullptr);
    return rv;
  }
  if (op != MNG_OBJ_META_READ) return D_SUCCESS;
  // This test stands after the exchange on purpose of order: the reply has been taken from the
  // connection by now, so the session can still be used after the error.
  if (out == nullptr) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  // Parsing into a local keeps *out unchanged when the reply is not a JSON object.
  OBJ_META_DATA_CTX* ctx = nullptr;
  VQ_RETURN_IF_ERROR(
      NewMetaCtxFromJsonString(reinterpret_cast<const char*>(reply.data()), static_cast<DWORD>(reply.size()), &ctx));
  *out = ctx;
  return D_SUCCESS;
}

int PrettyNLohmannJson(const char* text, size_t len, int indent, std::string* out) {
  // With exceptions switched off, bad text yields a discarded value, tested below. The default
  // nlohmann object is an ordered map, which is what sorts the members by key.
  const nlohmann::json doc = nlohmann::json::parse(text, text + len, nullptr, false);
  if (doc.is_discarded()) {
    P11_LOG_ERROR(D_JSON_PARSE_ERROR, "Failed to parse key info JSON.", "json_len=%zu", len);
    return D_JSON_PARSE_ERROR;
  }
  // The last dump argument turns ASCII escaping off, so UTF-8 bytes stay as they are. Negative
  // indents are mapped to -1, which writes one line without spaces.
  try {
    *out = doc.dump(indent < 0 ? -1 : indent, ' ', false);
  } catch (const nlohmann::json::type_error&) {  // text that is not UTF-8
    P11_LOG_ERROR(D_JSON_PARSE_ERROR, "Failed to parse key info JSON.", "json_len=%zu", len);
    return D_JSON_PARSE_ERROR;
  }
  return D_SUCCESS;
}

int GetJsonObjMetadata(HSESSIONCTX session, const char* id, DWORD form, char** out, DWORD* out_len) {
  if (int rv = CheckSessionAndId(session, id); rv != D_SUCCESS) return rv;
  if (out == nullptr || out_len == nullptr) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter.", nullptr);
    return D_INVALID_PARAM;
  }
  // DWORD is unsigned and the forms run from 0 to 2, so one upper bound is enough; 3 is the first
  // value refused.
  if (form > kMetaJsonCompact) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid out type.", "out_type=%u", form);
    return D_INVALID_PARAM;
  }
  std::vector<BYTE> doc;
  int rv = Mod_Core_Manage_P11(session, MNG_OBJ_META_READ, id, nullptr, 0, &doc, kMaxMetaDocLen);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Failed to recover object metadata.", "id=\"%s\"", id);
    return rv;
  }
  const char* text = reinterpret_cast<const char*>(doc.data());
  // The stored bytes go out unparsed, keeping their member order and spacing.
  if (form == kMetaJsonAsStored) return HandOut(text, doc.size(), out, out_len);
  std::string formatted;
  rv = PrettyNLohmannJson(text, doc.size(), form == kMetaJsonPretty ? 2 : -1, &formatted);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Failed to convert object metadata to pretty json.", nullptr);
    return rv;
  }
  // The length again includes the NUL: {"a":"x","b":1} has 15 characters and gives 16.
  return HandOut(formatted.data(), formatted.size(), out, out_len);
}

int SetJsonObjMetadata(HSESSIONCTX session, const char* id, const char* json, DWORD len) {
  if (int rv = CheckSessionAndId(session, id); rv != D_SUCCESS) return rv;
  if (json == nullptr) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter.", nullptr);
    return D_INVALID_PARAM;
  }
  // The cap keeps the count within a DWORD. An empty string still has length 0 afterwards and is
  // refused by the next test.
  if (len == 0) len = static_cast<DWORD>(strnlen(json, std::numeric_limits<DWORD>::max()));
  if (len == 0) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter.", nullptr);
    return D_INVALID_PARAM;
  }
  // len is at least 1 here, so the index is valid.
  if (json[len - 1] == '\0') --len;

  // Going through a context does two jobs: text that is not an object fails before anything is
  // sent, and ManageObjMetadata writes the members out again without the caller's spacing.
  OBJ_META_DATA_CTX* parsed = nullptr;
  VQ_RETURN_IF_ERROR(NewMetaCtxFromJsonString(json, len, &parsed));
  int rv = ManageObjMetadata(session, MNG_OBJ_META_UPDATE, id, parsed, nullptr);
  // The context is released before rv is looked at, so success and failure both free it.
  DestroyObjMetaCtx(parsed);
  if (rv != D_SUCCESS) P11_LOG_ERROR(rv, "Failed to set object metadata.", "id=\"%s\"", id);
  return rv;
}

int FindObjMetadataInit(HSESSIONCTX session, const OBJ_META_DATA_CTX* tmpl, OBJ_META_SEARCH_CTX** out) {
  CJsonBuffer text;
  DWORD text_len = 0;
  // Without a template the payload stays empty, while a template without members sends "{}".
  if (tmpl != nullptr) {
    if (int rv = DocumentText(tmpl, &text, &text_len); rv != D_SUCCESS) return rv;
  }
  const int rv = Mod_Core_Find_P11_Init(session, text_len > 0 ? TextOf(text) : nullptr, text_len, out);
  if (rv != D_SUCCESS) P11_LOG_ERROR(rv, "Failed initalize object metadata search.", nullptr);
  return rv;
}
