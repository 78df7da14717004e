// SPDX-License-Identifier: Apache-2.0
#include "transfer/byok_export.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "core/session_context.h"
#include "keys/key_gen.h"
#include "keys/key_params.h"
#include "keys/object_ops.h"
#include "transfer/key_import.h"
#include "transport/wire.h"
#include "util/encoding.h"
#include "vq_alg_helper.h"
#include "vq_client_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_memory.h"
#include "vq_secure.h"

namespace {

// Offsets of the empty values in the template; filled from the last to the
// first so the earlier offsets stay valid.
constexpr const char kAzureTemplate[] =
    "{\n  \"schema_version\": \"1.0.0\",\n  \"header\":\n  {\n    \"kid\": \"\",\n    \"alg\": \"dir\",\n"
    "    \"enc\": \"CKM_RSA_AES_KEY_WRAP\"\n  },\n  \"ciphertext\":\"\",\n  \"generator\": \"\"\n}";
// sizeof counts the terminator, hence the - 1. The three offsets below hold for this exact text: a
// template of another length stops the build here, and the offsets then have to be counted again.
static_assert(sizeof(kAzureTemplate) - 1 == 157, "the key-transfer template is 157 characters");
// Position of the opening quotation mark of the empty kid. A kid of 10 plain characters is 12 with
// its marks and replaces 2, so filling it first would move both later offsets by 10.
constexpr size_t kKidAt = 58;
constexpr size_t kCiphertextAt = 134;
constexpr size_t kGeneratorAt = 153;

// Exportable because the key has to leave the HSM, wrapped under the vault's key; temporary
// because it serves one export.
constexpr DWORD kEphemeralKekAttrs = EXPORTABLE_KEY | TEMPORARY_KEY;
constexpr DWORD kEphemeralPadding = 0;
constexpr DWORD kEphemeralMode = 4;
// Alternative initial value of AES key wrap with padding.
constexpr BYTE kKwpIv[16] = {0xA6, 0x59, 0x59, 0xA6};
constexpr DWORD kAwsOutRoom = 2048;
constexpr DWORD kOaepSha1 = 3;
constexpr DWORD kOaepSha256 = 8;

constexpr DWORD kObjectIdLen = 50;  // terminator included

// Values of a key handle through the keys family's own readers and setters.
DWORD KeyAlgId(HKEYCTX h, int& rv) {
  // A failure returns 0 and leaves the code in rv, so callers test rv before they use the
  // algorithm.
  DWORD value = 0;
  DWORD len = sizeof(value);
  rv = GetKeyParamValue(AsKey(h), DKP_ALGID, reinterpret_cast<BYTE*>(&value), &len, 0);
  return rv == D_SUCCESS ? value : 0;
}

std::string KeyObjectId(HKEYCTX h, int& rv) {
  char id[kObjectIdLen] = {};
  DWORD len = sizeof(id);
  rv = GetKeyParamValue(AsKey(h), DKP_KEY_ID, reinterpret_cast<BYTE*>(id), &len, 0);
  // An identifier that filled all 50 bytes would have no terminator; at most 49 characters are
  // kept.
  id[sizeof(id) - 1] = '\0';
  return rv == D_SUCCESS ? std::string(id) : std::string();
}

int SetKeyPadding(HKEYCTX h, DWORD padding) {
  return SetKeyParamValue(AsKey(h), DKP_PADDING, reinterpret_cast<const BYTE*>(&padding), sizeof(padding));
}

// Padding, then the mode unless it is 0 or 0xFFFFFFFF, then the IV when the
// mode takes one.
int SetKeyEncParams(HKEYCTX h, DWORD padding, DWORD mode, const BYTE* iv, DWORD iv_len) {
  int rv = SetKeyPadding(h, padding);
  if (rv != D_SUCCESS) return rv;
  if (mode != 0 && mode != 0xFFFFFFFFu) {
    rv = SetKeyParamValue(AsKey(h), DKP_MODE, reinterpret_cast<const BYTE*>(&mode), sizeof(mode));
    if (rv != D_SUCCESS) return rv;
  }
  if (IsIVCipherMode(static_cast<int>(mode)) && iv != nullptr && iv_len != 0)
    rv = SetKeyParamValue(AsKey(h), DKP_IV, iv, iv_len);
  return rv;
}

// The version word of the HSM's information text ("" when it cannot be read).
std::string HsmVersion(HSESSIONCTX session) {
  char version[kServerVersionBufLen];
  return ReadServerVersionWord(AsSession(session), version) == D_SUCCESS ? std::string(version) : std::string();
}

// Closes a key handle on every path.
struct KeyGuard {
  // Null until a key is opened. A copy of the guard would close the same handle twice, so it stays
  // a local of the function that opens the key.
  HKEYCTX h = nullptr;
  ~KeyGuard() { CloseKeyHandle(&h); }
};

// The ephemeral KEK: removed from the HSM and closed on every path once made.
// The export's own temporary key, removed when the export ends. A removal
// the HSM refuses (or a name that cannot be read) leaves the key there until
// the session ends: recorded in the caller's report. A connection gone took
// the key with its session, so nothing is left then.
struct EphemeralKek {
  HSESSIONCTX session;
  BYOK_EXPORT_REPORT* report;
  HKEYCTX h = nullptr;
  // Runs once the export has its result, so a failed removal does not change the code the caller
  // gets; besides the log, only report carries it. The name is read while the handle is still
  // open, because RemoveObj takes the name and not the handle.
  ~EphemeralKek() {
    if (h == nullptr) return;
    int rv = D_SUCCESS;
    std::string id = KeyObjectId(h, rv);
    if (rv == D_SUCCESS && !id.empty()) {
      rv = RemoveObj(session, 0, id.data());
      if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to remove the ephemeral KEK.", "id=\"%.50s\"", id.c_str());
    } else {
      VQ_LOG_ERROR(session, rv, "Failed to get wrapped key id.", nullptr);
      id.clear();
    }
    CloseKeyHandle(&h);
    if (rv > 0 && report != nullptr) {
      report->nLeftRv = rv;
      snprintf(report->szLeftId, sizeof(report->szLeftId), "%s", id.c_str());
    }
  }
};

// Copies a result into a buffer from Malloc that then belongs to the caller. room must be at least
// len. Bytes past len stay zero, so the JSON caller, which passes size + 1, hands out a terminated
// text whose reported length leaves the terminator out. On failure the outputs are not written.
int HandOut(HSESSIONCTX session, const void* data, size_t len, size_t room, BYTE** out, DWORD* out_len) {
  BYTE* buf = static_cast<BYTE*>(Malloc(static_cast<DWORD>(room)));
  if (buf == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Failed to allocate memory.", "requested_size=%lu",
                 static_cast<unsigned long>(room));
    return D_MEMORY_ALLOC;
  }
  memset(buf, 0, room);
  memcpy(buf, data, len);
  *out = buf;
  *out_len = static_cast<DWORD>(len);
  return D_SUCCESS;
}

// The pointers are tested before data is read as the parameter record. szGenerator may be null,
// since CalculateByokAzureGenerator then supplies a text.
int CheckByokAzureKeyParams(HSESSIONCTX session, const char* key_id, const char* kek_id, const void* data,
                            BYTE** out_data, DWORD* out_data_len) {
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Invalid session.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (key_id == nullptr || kek_id == nullptr || data == nullptr || out_data == nullptr || out_data_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameters. Cannot be NULL.",
                 "kId=%p kKekId=%p data=%p out_data=%p out_data_len=%p", static_cast<const void*>(key_id),
                 static_cast<const void*>(kek_id), data, static_cast<void*>(out_data),
                 static_cast<void*>(out_data_len));
    return D_INVALID_PARAM;
  }
  const auto* params = static_cast<const VQ_EXPORT_BYOK_AZURE*>(data);
  if (params->szKeKKid == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameters. KeK Kid cannot be NULL.", "szKeKKid=%p",
                 static_cast<void*>(params->szKeKKid));
    return D_INVALID_PARAM;
  }
  if (!IsAESKey(params->nEphemeralKekAlg)) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameters. Ephemeral KEK algorithm must be AES.",
                 "ephemeral_kek_alg=%d", params->nEphemeralKekAlg);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// The ephemeral key wrapped with RSA-OAEP under the vault's public key.
int ExportByokAzureEphemeralKey(HSESSIONCTX session, HKEYCTX ephemeral, const char* kek_id,
                                std::vector<BYTE>& out) {
  KeyGuard kek;
  int rv = OpenUserKey(session, kek_id, 0, &kek.h);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get pub key KEK.", nullptr);
    return rv;
  }
  const DWORD kek_alg = KeyAlgId(kek.h, rv);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get KEK algorithm.", nullptr);
    return rv;
  }
  if (!IsRSAPubKey(kek_alg)) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid KEK algorithm. Must be public RSA.", "kek_alg=%d",
                 static_cast<int>(kek_alg));
    return D_INVALID_PARAM;
  }
  // An RSA-OAEP result is as long as the modulus, so the size of the KEK is the room needed: 256
  // bytes for a 2048-bit key.
  DWORD len = GetKeySize(kek_alg);
  out.assign(len, 0);
  rv = ExportKeyBlob(AsKey(ephemeral), AsKey(kek.h), SIMPLE_BLOB_OAEP, out.data(), &len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to export ephemeral key.", nullptr);
    return rv;
  }
  // Cut to the length the export reported, because the wrapped target key is later appended right
  // behind these bytes.
  out.resize(len);
  return D_SUCCESS;
}

// The target key as PKCS#8 (or its bytes) under AES key wrap with padding.
int ExportByokAzureKeyWithEphemeralKek(HSESSIONCTX session, HKEYCTX ephemeral, const char* key_id,
                                       std::vector<BYTE>& out) {
  KeyGuard target;
  int rv = OpenUserKey(session, key_id, 0, &target.h);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get key.", "key_id=\"%.50s\"", key_id);
    return rv;
  }
  // The wrapping settings belong to the handle, so they have to be in place before ExportKeyBlob
  // wraps with it.
  rv = SetKeyEncParams(ephemeral, kEphemeralPadding, kEphemeralMode, kKwpIv, sizeof(kKwpIv));
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set key encryption params.", nullptr);
    return rv;
  }
  const DWORD key_alg = KeyAlgId(target.h, rv);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get key algorithm.", nullptr);
    return rv;
  }
  // Has to come before the size estimate, which would apply the EC formula to any algorithm that
  // is neither private RSA nor AES.
  if (!IsRSAPrivKey(key_alg) && !IsAESKey(static_cast<int>(key_alg)) && !IsECCPrivKey(key_alg)) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid key algorithm. Must be private RSA, EC or AES.", "key_alg=%d",
                 static_cast<int>(key_alg));
    return D_INVALID_PARAM;
  }
  DWORD len = GetEstimatedKwpWrappedKeySize(key_alg);
  out.assign(len, 0);
  rv = ExportKeyBlob(AsKey(target.h), AsKey(ephemeral), WRAPPED_KEY_BLOB_P8, out.data(), &len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to export wrapped key.", nullptr);
    return rv;
  }
  out.resize(len);
  return D_SUCCESS;
}

// Only null asks for the default; an empty text is used as given. When the HSM's version cannot be
// read, the default ends after "Firmware version: " and the export goes on.
std::string CalculateByokAzureGenerator(HSESSIONCTX session, const char* given) {
  if (given != nullptr) return given;
  return std::string("Libclient version: ") + kLibraryVersion + "; Firmware version: " + HsmVersion(session);
}

}  // namespace

// Fills the template with the three values, quoted and escaped. After a refusal out may hold the
// bare template or only some of the values, so it may be used only with D_SUCCESS.
int MakeByokAzureJson(const std::string& kid, const std::string& ciphertext, const std::string& generator,
                      std::string& out) {
  // Gives the text as a JSON string with its quotation marks: a"b becomes "a\"b". Characters
  // outside ASCII are not escaped.
  auto quoted = [](const std::string& text) {
    // Strict: text that is not UTF-8 throws, and is refused below.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  };
  try {
    out = kAzureTemplate;
    // Each value replaces the two quotation marks of its empty string.
    out.replace(kGeneratorAt, 2, quoted(generator));
    out.replace(kCiphertextAt, 2, quoted(ciphertext));
    out.replace(kKidAt, 2, quoted(kid));
  } catch (const nlohmann::json::exception& e) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid text for the JSON document.", "what=\"%s\"", e.what());
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// Room for the wrapped key, not its exact size. Key wrap with padding rounds up to a multiple of 8
// and adds 8, so a 32-byte AES key needs 40 bytes and gets 48. An EC key is wrapped as PKCS#8 and
// needs more: a size of 32 gives 2 * 32 + 128 = 192.
DWORD GetEstimatedKwpWrappedKeySize(DWORD alg_id) {
  if (IsRSAPrivKey(alg_id)) return GetEstimatedRsaP8PrivKeySize(alg_id);
  const DWORD k = GetKeySize(alg_id);
  if (k == 0) return 0;
  return IsAESKey(static_cast<int>(alg_id)) ? k + 16 : 2 * k + 128;
}

// Generates a temporary AES key in the HSM, wraps it under the vault's RSA key, wraps the target
// key under the AES key and hands out both results in one JSON document.
int ExportByokAzureKey(HSESSIONCTX session, const char* key_id, const char* kek_id, const void* data,
                       BYTE** out_data, DWORD* out_data_len, BYOK_EXPORT_REPORT* report) {
  int rv = CheckByokAzureKeyParams(session, key_id, kek_id, data, out_data, out_data_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid parameters.", nullptr);
    return rv;
  }
  const auto* params = static_cast<const VQ_EXPORT_BYOK_AZURE*>(data);
  // Has to stand before the generation: once the handle is set, every return below, those inside
  // VQ_RETURN_IF_ERROR included, goes through its destructor.
  EphemeralKek ephemeral{session, report};
  rv = GenerateKeyInHsm(session, nullptr, params->nEphemeralKekAlg, kEphemeralKekAttrs, &ephemeral.h);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to generate ephemeral KEK.", nullptr);
    return rv;
  }
  std::vector<BYTE> wrapped_kek;
  VQ_RETURN_IF_ERROR(ExportByokAzureEphemeralKey(session, ephemeral.h, kek_id, wrapped_kek));
  std::vector<BYTE> wrapped_key;
  VQ_RETURN_IF_ERROR(ExportByokAzureKeyWithEphemeralKek(session, ephemeral.h, key_id, wrapped_key));
  // The wrapped AES key comes first and no length is stored with it; the receiver finds the border
  // from the size of its RSA key.
  std::vector<BYTE> ciphertext = wrapped_kek;
  ciphertext.insert(ciphertext.end(), wrapped_key.begin(), wrapped_key.end());
  std::string json;
  VQ_RETURN_IF_ERROR(MakeByokAzureJson(params->szKeKKid, Byte2Base64UrlString(ciphertext),
                                       CalculateByokAzureGenerator(session, params->szGenerator), json));
  return HandOut(session, json.data(), json.size(), json.size() + 1, out_data, out_data_len);
}

// Wraps the target key directly under the RSA KEK, with no ephemeral key between them, and hands
// out the raw bytes. data points to a DWORD holding the padding, for which two values are
// accepted.
int ExportByokAwsKey(HSESSIONCTX session, const char* key_id, const char* kek_id, const void* data, BYTE** out_data,
                     DWORD* out_data_len) {
  int rv = D_SUCCESS;
  if (session == nullptr) {
    rv = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(session, rv, "Invalid session.", nullptr);
  } else if (key_id == nullptr || kek_id == nullptr || data == nullptr || out_data == nullptr ||
             out_data_len == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(session, rv, "Invalid parameters. Cannot be NULL.",
                 "kId=%p kKekId=%p data=%p out_data=%p out_data_len=%p", static_cast<const void*>(key_id),
                 static_cast<const void*>(kek_id), data, static_cast<void*>(out_data),
                 static_cast<void*>(out_data_len));
  } else {
    DWORD padding = 0;
    // Copied rather than read through a cast, so data needs no DWORD alignment.
    memcpy(&padding, data, sizeof(padding));
    if (padding != kOaepSha1 && padding != kOaepSha256) {
      rv = D_INVALID_PARAM;
      VQ_LOG_ERROR(session, rv, "Invalid AWS padding.", "padding=%lu", static_cast<unsigned long>(padding));
    }
  }
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid parameters.", nullptr);
    return rv;
  }
  DWORD padding = 0;
  memcpy(&padding, data, sizeof(padding));
  KeyGuard kek;
  rv = OpenUserKey(session, kek_id, 0, &kek.h);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get KEK.", nullptr);
    return rv;
  }
  const DWORD kek_alg = KeyAlgId(kek.h, rv);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get KEK algorithm.", "kek_id=\"%.50s\"", kek_id);
    return rv;
  }
  // Unlike the Azure path, this one also takes a private RSA key as the KEK.
  if (!IsRSAKey(kek_alg)) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid KEK algorithm. Must be RSA (public or private).",
                 "kek_id=\"%.50s\" kek_alg=%d", kek_id, static_cast<int>(kek_alg));
    return D_INVALID_PARAM;
  }
  // Set on the KEK's handle before the export, which wraps with that handle.
  rv = SetKeyPadding(kek.h, padding);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set key padding.", "padding=%lu", static_cast<unsigned long>(padding));
    return rv;
  }
  KeyGuard target;
  rv = OpenUserKey(session, key_id, 0, &target.h);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get key.", "key_id=\"%.50s\"", key_id);
    return rv;
  }
  vq::SecureVector wrapped(kAwsOutRoom);
  DWORD len = kAwsOutRoom;
  rv = ExportKeyBlob(AsKey(target.h), AsKey(kek.h), WRAPPED_KEY_BLOB, wrapped.data(), &len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to export key.", nullptr);
    return rv;
  }
  // At least one byte is requested, since an allocation of 0 bytes may give null, which HandOut
  // would report as a lack of memory; the length handed out is still 0.
  return HandOut(session, wrapped.data(), len, len == 0 ? 1 : len, out_data, out_data_len);
}

