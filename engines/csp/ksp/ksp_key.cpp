// SPDX-License-Identifier: Apache-2.0
// ksp_key.cpp - key handles, CNG names and the key slots of the key storage
// provider. Every HSM access opens a session of its own on the configured
// HSM, so concurrent calls on different keys never share one.
#include "ksp/ksp_key.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "common/csp_text.h"
#include "ksp/ksp_helper.h"
#include "ksp/ksp_provider.h"
#include "wrapper/velkor_client.h"
#include "vq_alg_helper.h"
#include "helpers/vq_client_crypto_helper.h"
#include "vq_client_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

// Implements the key half of the provider: it opens, creates, finalises, deletes and frees keys
// and reads or sets their properties. A CNG name becomes an HSM key id, or a container entry when
// a legacy key spec applies, and both travel in a KspKey record whose address is the CNG handle.
// Creating a key fills in just the record; properties adjust it, and finalising generates the key
// on the HSM and sets is_finished_. That flag then decides which calls are allowed and whether a
// delete has to reach the HSM.
bool AddCspContainer(const char* name, const char* sig_id, const char* exc_id, ConfigLocation location);
bool RemoveCspContainer(const char* name, ConfigLocation location);

namespace {

// Logs a failure as the closing entry of a call. It uses the local kFunc, so the enclosing
// function must define it, and it needs at least a format argument; that is why calls without
// details pass "%s" and an empty string.
#define KSP_ERR(rv, msg, ...) \
  LogCNG(Logger::kError, kFunc, kKspSource, __LINE__, msg, nullptr, Logger::kEnd, rv, true, __VA_ARGS__)
// Same as KSP_ERR but hands the provider to LogCNG, which then adds the source name and line to
// the entry.
#define KSP_ERR_P(prov, rv, msg, ...) \
  LogCNG(Logger::kError, kFunc, kKspSource, __LINE__, msg, prov, Logger::kEnd, rv, true, __VA_ARGS__)

const char* text_or_null(const char* s) { return s != nullptr && s[0] != '\0' ? s : "NULL"; }

// Closes a call in the log and returns its status, so a return statement can do both. The level
// follows the status: 0 goes out as debug, anything else as an error.
SECURITY_STATUS done(const char* func, SECURITY_STATUS rv) {
  LogCNG(rv == 0 ? Logger::kDebug : Logger::kError, func, kKspSource, __LINE__, nullptr, nullptr, Logger::kEnd, rv,
         true, "%s", "");
  return rv;
}

}  // namespace

// Returns a connected client or null, and null has already been logged under the caller's name.
// The client belongs to the caller, and the session is given up when the pointer goes out of
// scope, so handles taken from it have to be released before that.
std::unique_ptr<VelkorClient> OpenKeySession(ConfigLocation location, const char* func, const char* key_id) {
  const CConfigBag& config = CConfigBag::GetInstance(location);
  AUTH_PWD_EX record;
  std::unique_ptr<VelkorClient> client;
  if (KspAuthRecord(config, &record)) {
    client = std::make_unique<VelkorClient>(AUTH_TYPE_USER_PWD_EX, reinterpret_cast<const BYTE*>(&record),
                                            sizeof(record), ENCRYPTED_CONN);
    // A client that failed to connect is dropped here, so callers need to test for null only.
    if (ConnectWithRecord(client.get(), record) != D_SUCCESS) client.reset();
  }
  // The record holds the credentials from the configuration. It is wiped on both paths, after its
  // last use by ConnectWithRecord.
  vq::SecureZero(&record, sizeof(record));
  if (client == nullptr)
    LogCNG(Logger::kError, func, kKspSource, __LINE__, "Failed to connect o HSM.", nullptr, Logger::kMid,
           kNteStatus(NTE_INTERNAL_ERROR), true, "key_id=\"%s\" hsm_address=\"%s\" user_id=\"%s\"",
           text_or_null(key_id), text_or_null(config.GetHost()), text_or_null(config.GetUserId()));
  return client;
}

namespace {

void to_hex_upper(const uint8_t* data, size_t len, std::string* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  out->clear();
  for (size_t i = 0; i < len; ++i) {
    out->push_back(kDigits[data[i] >> 4]);
    out->push_back(kDigits[data[i] & 0xF]);
  }
}

// Exact, case-sensitive comparison. Null equals nothing, not even another null, so a missing
// property name cannot match a table row.
bool wide_equal(LPCWSTR a, LPCWSTR b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a != 0 && *a == *b) ++a, ++b;
  // The loop stops at the first difference or at the end of a; equality here means that both texts
  // ended together.
  return *a == *b;
}

// A container's key slot for a legacy key spec (1 exchange, 2 signature).
CConfigBag::key_pair_ slot_of(DWORD spec) { return spec == AT_SIGNATURE ? CConfigBag::ksig : CConfigBag::kexc; }

}  // namespace

// Accepts exactly one of the two specs. The value 3, both bits at once, is refused although
// ShouldAddContainer would let it through.
bool IsLegacyKeySpec(DWORD spec) { return spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE; }

// The handle is the record's address. Null is tested before any field is read, then the length and
// the magic that GenerateKeyHandle stored; a mismatch gives null. The returned pointer is borrowed
// and remains owned by whoever holds the handle.
KspKey* CheckKspKeyHandle(NCRYPT_KEY_HANDLE key) {
  auto* record = reinterpret_cast<KspKey*>(key);
  if (record == nullptr || record->length_ < sizeof(KspKey) || record->magic_ != kKspKeyMagic) return nullptr;
  return record;
}

// ---- naming -----------------------------------------------------------------

void CalculateCNGKeyId(const std::string& utf8_name, char* key_id) {
  uint8_t digest[32];
  VQSha256(reinterpret_cast<const uint8_t*>(utf8_name.data()), utf8_name.size(), digest);
  std::string hex;
  to_hex_upper(digest, sizeof(digest), &hex);
  // Takes the first 28 of 64 hex digits, which with the prefix makes 32 characters and stays below
  // the 49 allowed. The name abc gives CNG_BA7816BF8F01CFEA414140DE5DAE.
  std::snprintf(key_id, kKspKeyIdLen, "CNG_%.28s", hex.c_str());
}

// Id of a key that lives behind a container: the MD5 of the name as 32 upper-case digits. It is
// used when creating; opening reads the id from the container entry instead.
void CalculateKeyId(LPCWSTR name, char* key_id) {
  std::string bytes;
  // Writes each character low byte first, so the digest is that of UTF-16LE whatever the host's
  // byte order. The name a is hashed as 61 00, and the terminator is left out.
  for (size_t i = 0, n = WideLen(name); i < n; ++i) {
    bytes.push_back(static_cast<char>(name[i] & 0xFF));
    bytes.push_back(static_cast<char>(name[i] >> 8));
  }
  uint8_t digest[16];
  VQMd5(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  to_hex_upper(digest, sizeof(digest), &hex);
  CopyText(key_id, kKspKeyIdLen, hex.c_str());
}

// Picks the HSM id for a CNG name. utf8_name is the second result: empty when the name itself
// serves as the id, otherwise the original text, which is stored later as metadata because the
// hash cannot be turned back.
char* ConvertKeyId(LPCWSTR name, char* key_id, std::string* utf8_name) {
  static const char* kFunc = "ConvertKeyId";
  if (name == nullptr || key_id == nullptr || utf8_name == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Key name and out name cannot be NULL.", "%s", "");
    return nullptr;
  }
  utf8_name->clear();
  // Two conditions must hold: the name fits as US-ASCII and the HSM accepts it as an object id.
  // MyKey_01 passes unchanged, while abc def is plain ASCII but goes on to be hashed.
  if (WideCharToAscii(name, key_id, kKspKeyIdLen) != nullptr && IsValidObjectId(key_id, 0)) return key_id;
  // An empty name ends here as an error, since it is no valid id and leaves nothing to hash.
  if (!vq::platform::Utf16ToUtf8(std::u16string_view(name, WideLen(name)), utf8_name) || utf8_name->empty()) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Failed to convert key name to UTF-8.", "%s", "");
    utf8_name->clear();
    return nullptr;
  }
  CalculateCNGKeyId(*utf8_name, key_id);
  KSP_DEBUG(Logger::kMid, "key_id=\"%s\" cng_utf_8_id=\"%s\"", key_id, utf8_name->c_str());
  return key_id;
}

// Keeps three outcomes apart: 0 for present, NTE_NO_KEY for absent, NTE_INTERNAL_ERROR for no
// answer. CalculateKeyAndContainerId depends on it, as only a definite absence may count as a free
// name.
SECURITY_STATUS HasHSMKey(const char* key_id, ConfigLocation location) {
  static const char* kFunc = "HasHSMKey";
  auto client = OpenKeySession(location, kFunc, key_id);
  if (client == nullptr) return kNteStatus(NTE_INTERNAL_ERROR);
  const int rv = client->HasKey(key_id);
  if (rv == D_SUCCESS) return 0;
  if (rv == D_ERR_CANNOT_OPEN_OBJ) {
    KSP_ERR(kNteStatus(NTE_NO_KEY), "Key does not exist.", "key_id=\"%s\"", key_id);
    return kNteStatus(NTE_NO_KEY);
  }
  KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to get key.", "key_id=\"%s\" lib_err=%d", key_id, rv);
  return kNteStatus(NTE_INTERNAL_ERROR);
}

// Looks in the configuration alone and does not ask the HSM whether the key behind the entry
// exists.
SECURITY_STATUS HasContainer(const char* container, bool is_vs, DWORD legacy_spec, ConfigLocation location) {
  static const char* kFunc = "HasContainer";
  char* entry = nullptr;
  if (CConfigBag::GetInstance(location).find_container(container, is_vs, &entry, nullptr, slot_of(legacy_spec)))
    return 0;
  KSP_ERR(kNteStatus(NTE_NO_KEY), "Container does not exist.", "container=\"%s\" location=%d", container,
          static_cast<int>(location));
  return kNteStatus(NTE_NO_KEY);
}

// Resolves the name of an existing key for VQCngKspOpenKey. Without a legacy spec the name leads
// to an HSM id that must exist there; with one, it names a container whose slot supplies the id.
// Only the buffers of the path taken are filled, so the caller must start with empty ones.
SECURITY_STATUS GetKeyAndContainerId(const KSP_PROVIDER* provider, LPCWSTR name, DWORD legacy_spec,
                                     ConfigLocation location, char* key_id, char* container, std::string* utf8_name) {
  static const char* kFunc = "GetKeyAndContainerId";
  if (legacy_spec == 0) {
    if (ConvertKeyId(name, key_id, utf8_name) == nullptr) {
      KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid key name.", "%s", "");
      return kNteStatus(NTE_INVALID_PARAMETER);
    }
    const SECURITY_STATUS rv = HasHSMKey(key_id, location);
    if (rv != 0) KSP_ERR(rv, "Failed to check key existance.", "key_id=\"%s\"", key_id);
    return rv;
  }
  // A container has only the exchange and the signature slot.
  if (!IsLegacyKeySpec(legacy_spec)) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid legacy key spec.", "legacy_key_spec=%lu",
            static_cast<unsigned long>(legacy_spec));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  if (WideCharToAscii(name, container, kContainerNameLen) == nullptr) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Could not convert key name from Wide char to ASCII.", "%s", "");
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  char* entry = nullptr;
  // The entry can be found and yet be empty when the container has no key in this slot. That still
  // returns 0 here, and VQCngKspOpenKey turns the empty id into NTE_BAD_KEYSET.
  if (!CConfigBag::GetInstance(location).find_container(container, provider->bIsVSProvider, &entry, nullptr,
                                                        slot_of(legacy_spec))) {
    KSP_ERR(kNteStatus(NTE_NO_KEY), "Could not find container.", "container=\"%s\"", container);
    return kNteStatus(NTE_NO_KEY);
  }
  // An id too long for a key record is handed on whole, so the record refuses it.
  const size_t len = strnlen(entry, kContainerKeyIdLen);
  // Cutting the id to fit would name a different key, so a longer one is refused.
  if (len >= kKspKeyIdLen) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid key name. Too big.",
            "key_name_size=%lu max_key_id_size=%lu", static_cast<unsigned long>(len), 49ul);
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  CopyText(key_id, kKspKeyIdLen, entry);
  return 0;
}

// Counterpart of GetKeyAndContainerId for a key about to be created: it works out the ids and
// makes sure the name is free, or that the caller allowed overwriting. Nothing is changed on the
// HSM or in the configuration here; the old key goes when the new one is finalised.
SECURITY_STATUS CalculateKeyAndContainerId(const KSP_PROVIDER* provider, LPCWSTR name, DWORD legacy_spec, DWORD flags,
                                           char* key_id, char* container, std::string* utf8_name) {
  static const char* kFunc = "CalculateKeyAndContainerId";
  const ConfigLocation location = KspFlags2ConfigLocation(flags);
  // The configured setting overrides the caller's spec and sends the name down the container path.
  // Just the local copy changes, which is why FinalizeGenerateKey reads the setting again.
  if (CConfigBag::GetInstance(location).GetForceLegacyKeySpec()) {
    KSP_DEBUG(Logger::kMid, "%s", "Using forced legacy key spec (AT_SIGNATURE).");
    legacy_spec = AT_SIGNATURE;
  }
  SECURITY_STATUS exists;
  if (legacy_spec == 0) {
    if (ConvertKeyId(name, key_id, utf8_name) == nullptr) {
      KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Failed to convert key id.", "%s", "");
      return kNteStatus(NTE_INVALID_PARAMETER);
    }
    exists = HasHSMKey(key_id, location);
  } else {
    if (WideCharToAscii(name, container, kContainerNameLen) == nullptr) {
      KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Could not convert key name from Wide char to ASCII.", "%s", "");
      return kNteStatus(NTE_INTERNAL_ERROR);
    }
    // The container keeps the readable name and the key gets the hashed one. Whether the name is
    // taken is therefore decided by the container.
    CalculateKeyId(name, key_id);
    exists = HasContainer(container, provider->bIsVSProvider, legacy_spec, location);
  }
  // Without the overwrite flag an existing key ends the call. With it, the same result falls
  // through to success below.
  if (exists == 0 && (flags & NCRYPT_OVERWRITE_KEY_FLAG) == 0) {
    KSP_ERR(kNteStatus(NTE_EXISTS), "Key already exists.", "key_id=\"%s\"", key_id);
    return kNteStatus(NTE_EXISTS);
  }
  // Anything other than present or absent means that the check itself failed, and creating a key
  // on that basis could collide with one that exists.
  if (exists == 0 || exists == kNteStatus(NTE_NO_KEY)) return 0;
  KSP_ERR(exists, "Failed to check if key exists.", "key_id=\"%s\"", key_id);
  return exists;
}

// Allocates and fills the record behind a key handle. Nothing is cut to fit: an over-long text
// fails the call, as a shortened id would point to another key. On failure the block is freed and
// *out is left alone. The caller owns the result, and is_finished tells whether the key already
// exists on the HSM.
SECURITY_STATUS GenerateKeyHandle(const char* key_id, const char* container, const std::string& utf8_name,
                                  ConfigLocation location, KspKey** out, bool is_finished) {
  static const char* kFunc = "GenerateKeyHandle";
  KSP_DEBUG(Logger::kInit, "key_id=\"%s\" container=\"%s\" cng_utf_8_id=\"%s\" location=%d key=%p is_finished=%d",
            text_or_null(key_id), text_or_null(container), text_or_null(utf8_name.c_str()),
            static_cast<int>(location), static_cast<void*>(out), is_finished ? 1 : 0);
  if (out == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Key pointer cannot be NULL.", "%s", "");
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // Zero-filled, so fields not set below, pub_key_ among them, start as null or 0. release_key
  // relies on that to know whether there is a handle to destroy.
  auto* key = static_cast<KspKey*>(KSPAlloc(sizeof(KspKey), true));
  if (key == nullptr) {
    KSP_ERR(kNteStatus(NTE_NO_MEMORY), "Failed to allocate key data.", "%s", "");
    return kNteStatus(NTE_NO_MEMORY);
  }
  // Length and magic are what CheckKspKeyHandle tests, so a record without them would be refused
  // by each later call.
  key->length_ = sizeof(KspKey);
  key->magic_ = kKspKeyMagic;
  key->is_finished_ = is_finished;
  key->key_flags_ = 0;
  key->location_ = location;
  SECURITY_STATUS rv = 0;
  const size_t id_len = key_id != nullptr ? std::strlen(key_id) : 0;
  const size_t container_len = container != nullptr ? std::strlen(container) : 0;
  // kKspKeyIdLen counts the terminator, so 49 characters pass and 50 do not. The container and
  // UTF-8 limits below work the same way, with 255 and 256.
  if (id_len > kKspKeyIdLen - 1) {
    rv = kNteStatus(NTE_INVALID_PARAMETER);
    KSP_ERR(rv, "Invalid key name. Too big.", "key_name_size=%lu max_key_id_size=%lu",
            static_cast<unsigned long>(id_len), 49ul);
  } else if (container_len > kContainerNameLen - 1) {
    rv = kNteStatus(NTE_INVALID_PARAMETER);
    KSP_ERR(rv, "Invalid container id. Too big.", "container_size=%lu max_container_size=%lu",
            static_cast<unsigned long>(container_len), 255ul);
  } else if (utf8_name.size() > kKspCngUtf8Len - 1) {
    rv = kNteStatus(NTE_INVALID_PARAMETER);
    KSP_ERR(rv, "Invalid CNG UTF-8 name. Too big.", "cng_utf_8_id_size=%lu max_cng_utf_8_id_size=%lu",
            static_cast<unsigned long>(utf8_name.size()), 256ul);
  } else {
    CopyText(key->key_id_, sizeof(key->key_id_), key_id);
    CopyText(key->container_id_, sizeof(key->container_id_), container);
    CopyText(key->cng_utf_8_id_, sizeof(key->cng_utf_8_id_), utf8_name.c_str());
  }
  if (rv != 0) {
    KSPFree(key);
    key = nullptr;
  } else {
    *out = key;
  }
  KSP_DEBUG(Logger::kEnd, "rv=%lu key=%p", static_cast<unsigned long>(static_cast<DWORD>(rv)),
            static_cast<void*>(key));
  return rv;
}

// Builds the record of a key that is not finished yet. After success the record owns pub_key, and
// release_key destroys it; when the call fails, pub_key has not been taken over and remains with
// the caller.
SECURITY_STATUS CreateKeyHandle(const KSP_PROVIDER* provider, NCRYPT_KEY_HANDLE* out, HKEYCTX pub_key, int alg_id,
                                LPCWSTR name, DWORD legacy_spec, DWORD flags) {
  static const char* kFunc = "CreateKeyHandle";
  char key_id[kKspKeyIdLen] = "";
  char container[kContainerNameLen] = "";
  std::string utf8_name;
  // A supplied key handle or a missing name skips the name lookup, so both ids stay empty.
  if (pub_key == nullptr && name != nullptr) {
    const SECURITY_STATUS rv =
        CalculateKeyAndContainerId(provider, name, legacy_spec, flags, key_id, container, &utf8_name);
    if (rv != 0) {
      KSP_ERR(rv, "Failed to get key/container info.", "key_name=\"%s\"", WideForLog(name).c_str());
      return rv;
    }
  }
  KspKey* key = nullptr;
  const SECURITY_STATUS rv =
      GenerateKeyHandle(key_id, container, utf8_name, KspFlags2ConfigLocation(flags), &key, false);
  if (rv != 0) {
    KSP_ERR(rv, "Failed to generate key handle.", "%s", "");
    return rv;
  }
  // A key without a name is temporary: FinalizeGenerateKey then passes no id to the HSM and asks
  // it afterwards which one it chose.
  if (name == nullptr) key->key_flags_ |= kKeyAttrTemporary;
  key->alg_id_ = alg_id;
  // Keeps the spec the caller gave, not the forced one, so it can be 0 even though a container is
  // going to be written.
  key->gen_legacy_flags_ = legacy_spec;
  // The overwrite is just noted here. The removal waits for finalising, so a key that is created
  // and then abandoned leaves the old one in place.
  key->remove_before_create_ = (flags & NCRYPT_OVERWRITE_KEY_FLAG) != 0;
  key->pub_key_ = pub_key;
  *out = reinterpret_cast<NCRYPT_KEY_HANDLE>(key);
  return 0;
}

// Brings the record in line with the HSM: algorithm and attributes are read through a session of
// its own. Both fields are replaced together or not at all, so a false result leaves the previous
// values in the record.
bool KspKey::FillKeyProperties() {
  static const char* kFunc = "KspKey::FillKeyProperties";
  auto client = OpenKeySession(location_, kFunc, key_id_);
  if (client == nullptr) return false;
  HKEYCTX handle = nullptr;
  // A record with a supplied handle works on a copy bound to this session; otherwise the object is
  // looked up by its id.
  if (pub_key_ != nullptr) {
    handle = GetKeyHandle(client->GetSessionHandle());
    if (handle == nullptr) return false;
  } else if (client->GetObjectHandle(key_id_, &handle) != D_SUCCESS) {
    return false;
  }
  DWORD alg = 0;
  DWORD attributes = 0;
  const bool ok = client->GetObjType(handle, alg) == D_SUCCESS && client->GetObjFlags(handle, attributes) == D_SUCCESS;
  // Released before the result is examined, so the handle does not leak when one of the two reads
  // failed.
  client->DestroyKeyHandle(handle);
  if (!ok) return false;
  alg_id_ = static_cast<int>(alg);
  key_flags_ = attributes;
  KSP_DEBUG(Logger::kEnd, "key_id=\"%s\" alg_id=%d key_flags=0x%08x exportable=%d temporary=%d", key_id_, alg_id_,
            key_flags_, IsExportable(), IsTemporary() ? 1 : 0);
  return true;
}

// Gives a handle usable in the session passed in, or null after logging. The caller owns it and
// must destroy it while that session is still open, as FillKeyProperties does.
HKEYCTX KspKey::GetKeyHandle(HSESSIONCTX session) {
  static const char* kFunc = "KspKey::GetKeyHandle";
  HKEYCTX handle = nullptr;
  if (pub_key_ != nullptr) {
    int rv = DDuplicateKey(pub_key_, 0, &handle);
    if (rv != D_SUCCESS) {
      KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to duplicate key handle.", "lib_err=%d", rv);
      return nullptr;
    }
    // The copy is tied to the session given here, so the supplied original stays as it was and can
    // be copied again for another session.
    rv = DSetKeyParam(handle, DKP_SESSION, reinterpret_cast<BYTE*>(&session), sizeof(session), 0);
    if (rv != D_SUCCESS) {
      // The copy is ours until handed out: release it rather than leak it.
      DDestroyKey(&handle, 0);
      KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to set session into key handle.", "lib_err=%d", rv);
      return nullptr;
    }
    return handle;
  }
  // Built from the id, algorithm and attributes kept in the record and not looked up by name
  // first, so those fields must already be right. VQCngKspOpenKey sees to that by calling
  // FillKeyProperties before it hands out the handle.
  GET_USR_KEY_OFFLINE offline;
  std::memset(&offline, 0, sizeof(offline));
  CopyText(offline.szKeyId, sizeof(offline.szKeyId), key_id_);
  offline.nAlgId = alg_id_;
  offline.dwFlags = key_flags_;
  offline.bTempKey = IsTemporary() ? TRUE : FALSE;
  const int rv = DGetUserKey(session, reinterpret_cast<char*>(&offline), USR_KEY_OFFLINE, &handle);
  if (rv != D_SUCCESS) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to get offline key handle.", "lib_err=%d", rv);
    return nullptr;
  }
  return handle;
}

// Stores the original CNG name beside the hashed id. The length leaves out the terminator, which
// GetCngUtf8Metadata puts back when reading.
int SetCngUtf8Metadata(VelkorClient& client, const char* key_id, const char* utf8_name) {
  ObjMetadata meta;
  meta.Init();
  meta.Set(kHsmObjCngUtf8Id, utf8_name, static_cast<DWORD>(std::strlen(utf8_name)));
  return client.ManageObjMetadata(MNG_OBJ_META_UPDATE, key_id, &meta, nullptr, 0);
}

// out must hold kKspCngUtf8Len bytes. A failed read returns the library's code and leaves the text
// without a terminator, so out may be used only after D_SUCCESS.
int GetCngUtf8Metadata(VelkorClient& client, const char* key_id, char* out) {
  ObjMetadata in;
  ObjMetadata read;
  in.Init();
  int rv = client.ManageObjMetadata(MNG_OBJ_META_READ, key_id, &in, &read, 0);
  if (rv != D_SUCCESS) return rv;
  // One byte is kept for the terminator the stored text does not carry.
  DWORD len = kKspCngUtf8Len - 1;
  rv = read.Get(kHsmObjCngUtf8Id, out, &len, 0);
  // The index is bounded, so the terminator lands inside the buffer even if the reported length
  // were larger than the room offered.
  if (rv == D_SUCCESS) out[len < kKspCngUtf8Len ? len : kKspCngUtf8Len - 1] = '\0';
  return rv;
}

// Puts the structure and both texts in one block, so the caller releases everything with a single
// VQCngKspFreeBuffer and must not free the texts one by one. A null name is stored as an empty
// text.
NCryptKeyName* NewNcryptKeyName(LPCWSTR name, LPCWSTR alg_name, DWORD legacy_spec, DWORD flags) {
  static const char* kFunc = "NewNcryptKeyName";
  const size_t name_len = WideLen(name);
  const size_t alg_len = WideLen(alg_name);
  // Each text gets two spare characters. For Key and RSA that is 3 + 2 + 3 + 2 = 10 characters, or
  // 20 bytes behind the structure. The block is zero-filled, so the spare characters serve as
  // terminators.
  const size_t size = sizeof(NCryptKeyName) + (name_len + 2 + alg_len + 2) * sizeof(WCHAR);
  auto* block = static_cast<NCryptKeyName*>(KSPAlloc(size, true));
  if (block == nullptr) {
    KSP_ERR(kNteStatus(NTE_NO_MEMORY), "Could not allocate key name memory.", "buffer_len=%lu",
            static_cast<unsigned long>(size));
    return nullptr;
  }
  auto* texts = reinterpret_cast<WCHAR*>(block + 1);
  block->pszName = texts;
  if (name_len != 0) std::memcpy(texts, name, name_len * sizeof(WCHAR));
  // Skips the name and its two spare characters; for Key the algorithm name starts at offset 5.
  block->pszAlgid = texts + name_len + 2;
  if (alg_len != 0) std::memcpy(block->pszAlgid, alg_name, alg_len * sizeof(WCHAR));
  block->dwLegacyKeySpec = legacy_spec;
  block->dwFlags = flags;
  return block;
}

// ---- life cycle -------------------------------------------------------------

int GetDefaultGenKeyAlgId(LPCWSTR alg_name) {
  static const std::map<std::u16string, int> alg_map = {{u"RSA", ALG_RSA_2048}};
  if (alg_name == nullptr) return 0;
  const auto it = alg_map.find(std::u16string(alg_name, WideLen(alg_name)));
  return it == alg_map.end() ? 0 : it->second;
}

// The configured setting is enough by itself. Otherwise the caller must both ask for the legacy
// store and have named a slot: spec 2 with the flag passes, spec 2 without it or spec 4 with it
// does not.
bool ShouldAddContainer(bool forced, DWORD legacy_spec, DWORD flags) {
  return forced || ((flags & NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG) != 0 && (legacy_spec & 0x3) != 0);
}

// Opens a key that exists already: resolve the name, build a finished record, then read algorithm
// and attributes from the HSM. The handle is written to *out as the last step, so a failed call
// leaves the caller's variable unchanged.
SECURITY_STATUS VQCngKspOpenKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE* out, LPCWSTR name, DWORD legacy_spec,
                                DWORD flags) {
  static const char* kFunc = "VQCngKspOpenKey";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p key_handle=%p key_name=\"%s\" legacy_key_spec=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), static_cast<void*>(out), WideForLog(name).c_str(),
            static_cast<unsigned long>(legacy_spec), flags);
  const KSP_PROVIDER* provider = CheckKspProvHandle(prov);
  if (provider == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_HANDLE), "Invalid provider handle.", "provider_handle=%p",
            reinterpret_cast<void*>(prov));
    return kNteStatus(NTE_INVALID_HANDLE);
  }
  if (out == nullptr || name == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid key handle/name. Key handle or name cannot be NULL.", "%s",
            "");
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  const ConfigLocation location = KspFlags2ConfigLocation(flags);
  // Applied before the lookup, so with the setting on, the name is taken as a container and its
  // signature slot is used, whatever spec the caller passed.
  if (CConfigBag::GetInstance(location).GetForceLegacyKeySpec()) {
    KSP_DEBUG(Logger::kMid, "%s", "Using forced legacy key spec (AT_SIGNATURE).");
    legacy_spec = AT_SIGNATURE;
  }
  char key_id[kKspKeyIdLen] = "";
  char container[kContainerNameLen] = "";
  std::string utf8_name;
  SECURITY_STATUS rv = GetKeyAndContainerId(provider, name, legacy_spec, location, key_id, container, &utf8_name);
  if (rv != 0) {
    KSP_ERR_P(provider, rv, "Failed to get key and container name.", "%s", "");
    return rv;
  }
  // A container whose slot holds no key has nothing to open.
  if (key_id[0] == '\0') {
    KSP_ERR_P(provider, kNteStatus(NTE_BAD_KEYSET), "Container has no key of this type.", "container=\"%s\"",
              container);
    return kNteStatus(NTE_BAD_KEYSET);
  }
  KspKey* key = nullptr;
  rv = GenerateKeyHandle(key_id, container, utf8_name, location, &key, true);
  if (rv != 0) {
    KSP_ERR_P(provider, rv, "Failed to generate key handle.", "%s", "");
    return rv;
  }
  // KSPFree is enough on this path, because an opened key has no supplied handle to destroy.
  if (!key->FillKeyProperties()) {
    KSPFree(key);
    KSP_ERR_P(provider, kNteStatus(NTE_INTERNAL_ERROR), "Failed to update key properties.", "key_id=\"%s\"", key_id);
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  *out = reinterpret_cast<NCRYPT_KEY_HANDLE>(key);
  return done(kFunc, 0);
}

// Prepares a key without generating it. The caller sets properties on the handle and then calls
// VQCngKspFinalizeKey; freeing the handle before that leaves no key on the HSM. For a named key
// the HSM or the configuration is consulted, to see whether the name is taken.
SECURITY_STATUS VQCngKspCreatePersistedKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE* out, LPCWSTR alg_name,
                                           LPCWSTR name, DWORD legacy_spec, DWORD flags) {
  static const char* kFunc = "VQCngKspCreatePersistedKey";
  KSP_DEBUG(Logger::kInit,
            "provider_handle=%p key_handle=%p alg_id=\"%s\" key_name=\"%s\" legacy_key_spec=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), static_cast<void*>(out), WideForLog(alg_name).c_str(),
            WideForLog(name).c_str(), static_cast<unsigned long>(legacy_spec), flags);
  const KSP_PROVIDER* provider = CheckKspProvHandle(prov);
  if (provider == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_HANDLE), "Invalid provider handle.", "provider_handle=%p",
            reinterpret_cast<void*>(prov));
    return kNteStatus(NTE_INVALID_HANDLE);
  }
  if (out == nullptr || alg_name == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Key handle and alg id cannot be NULL.", "%s", "");
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // An allow-list: one bit outside these three flags fails the call, so a caller learns that an
  // option is not honoured. The legacy store flag belongs to finalising and is refused here.
  if ((flags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG | NCRYPT_OVERWRITE_KEY_FLAG)) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  const int alg_id = GetDefaultGenKeyAlgId(alg_name);
  if (alg_id == 0) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Unsupported algorithm.", "alg_id=\"%s\"", WideForLog(alg_name).c_str());
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  const SECURITY_STATUS rv = CreateKeyHandle(provider, out, nullptr, alg_id, name, legacy_spec, flags);
  if (rv != 0) {
    KSP_ERR_P(provider, rv, "Failed to generate key handle.", "%s", "");
    return rv;
  }
  return done(kFunc, 0);
}

namespace {

// Does the HSM side of finalising, in an order that matters: remove the key being replaced,
// generate, learn the id, store the original name, and write the container last, because its entry
// has to name a key that exists.
SECURITY_STATUS FinalizeGenerateKey(KspKey* key, DWORD flags) {
  static const char* kFunc = "FinalizeGenerateKey";
  auto client = OpenKeySession(key->location_, kFunc, key->key_id_);
  if (client == nullptr) return kNteStatus(NTE_INTERNAL_ERROR);
  // Null asks the HSM to choose an id, so a temporary key has none of its own to remove or to pass
  // on.
  const char* gen_id = key->IsTemporary() ? nullptr : key->key_id_;
  if (key->remove_before_create_ && gen_id != nullptr) {
    const int rv = client->RemoveObject(gen_id);
    // An absent object is fine, since overwriting is allowed for names not in use yet. Other
    // errors stop here, before a new key is generated.
    if (rv != D_SUCCESS && rv != D_ERR_CANNOT_OPEN_OBJ) {
      KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to remove key.", "key_id=\"%s\" lib_err=%d", gen_id, rv);
      return kNteStatus(NTE_INTERNAL_ERROR);
    }
    if (key->gen_legacy_flags_ != 0) RemoveCspContainer(key->container_id_, key->location_);
  }
  HKEYCTX handle = nullptr;
  // Algorithm and attributes come from the record as the property calls left them, which is why
  // properties have to be set before finalising.
  int rv = client->GenerateKey(gen_id, key->alg_id_, key->key_flags_, &handle);
  if (rv != D_SUCCESS) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to generate key.",
            "key_id=\"%s\" alg_id=%d exportable=%d temporary=%d lib_err=%d", text_or_null(gen_id), key->alg_id_,
            key->IsExportable(), key->IsTemporary() ? 1 : 0, rv);
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  std::string id = gen_id != nullptr ? gen_id : "";
  // A temporary key learns its id here, while the handle still exists; the record needs it for
  // later lookups and for deletion.
  if (gen_id == nullptr) rv = client->GetObjId(handle, id);
  client->DestroyKeyHandle(handle);
  if (rv != D_SUCCESS) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to recover key name.", "lib_err=%d", rv);
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  CopyText(key->key_id_, sizeof(key->key_id_), id.c_str());
  // Set as soon as the key exists, ahead of the metadata and container steps. If one of those
  // fails, a second finalise is refused, but VQCngKspDeleteKey still knows that there is a key to
  // remove.
  key->is_finished_ = true;
  // Filled only for names that had to be hashed, so keys with a directly usable name get no
  // metadata.
  if (key->cng_utf_8_id_[0] != '\0') {
    rv = SetCngUtf8Metadata(*client, key->key_id_, key->cng_utf_8_id_);
    if (rv != D_SUCCESS) {
      // A library code is positive and CNG would read it as success.
      KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to set CNG UTF-8 metadata.", "key_id=\"%s\" lib_err=%d",
              key->key_id_, rv);
      return kNteStatus(NTE_INTERNAL_ERROR);
    }
  }
  // Read again because the record holds the caller's own spec, not the forced one.
  const bool forced = CConfigBag::GetInstance(key->location_).GetForceLegacyKeySpec() != 0;
  KSP_DEBUG(Logger::kMid, "container=\"%s\" key_id=\"%s\" forced=%d gen_legacy_flags=%lu flags=0x%08x location=%d",
            key->container_id_, key->key_id_, forced ? 1 : 0, static_cast<unsigned long>(key->gen_legacy_flags_),
            flags, static_cast<int>(key->location_));
  if (ShouldAddContainer(forced, key->gen_legacy_flags_, flags)) {
    // The spec is tested bit by bit: 2 fills the signature slot, 1 the exchange slot. The forced
    // setting puts the same key id into both, and null means that no id is given for that slot.
    const char* sig = forced || (key->gen_legacy_flags_ & AT_SIGNATURE) != 0 ? key->key_id_ : nullptr;
    const char* exc = forced || (key->gen_legacy_flags_ & AT_KEYEXCHANGE) != 0 ? key->key_id_ : nullptr;
    // An entry left from the key this one replaces would make the add fail;
    // the entry must name the key just generated.
    CConfigBag& config = CConfigBag::GetInstance(key->location_);
    if (key->remove_before_create_ && config.find_container(key->container_id_, false, nullptr, nullptr,
                                                            CConfigBag::kexc))
      RemoveCspContainer(key->container_id_, key->location_);
    if (!AddCspContainer(key->container_id_, sig, exc, key->location_)) {
      KSP_ERR(kNteStatus(NTE_FAIL), "Failed to add key to legacy store.", "container=\"%s\"", key->container_id_);
      return kNteStatus(NTE_FAIL);
    }
  }
  return 0;
}

}  // namespace

// Common entry check of the key slots. It logs under the caller's function name, so callers just
// return the status. *key is usable after a result of 0 only and remains owned by the handle.
SECURITY_STATUS CheckKspHandles(const char* func, NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle,
                                KspKey** key) {
  if (CheckKspProvHandle(prov) == nullptr) {
    LogCNG(Logger::kError, func, kKspSource, __LINE__, "Invalid provider handle.", nullptr, Logger::kEnd,
           kNteStatus(NTE_INVALID_HANDLE), true, "provider_handle=%p", reinterpret_cast<void*>(prov));
    return kNteStatus(NTE_INVALID_HANDLE);
  }
  *key = CheckKspKeyHandle(key_handle);
  if (*key == nullptr) {
    LogCNG(Logger::kError, func, kKspSource, __LINE__, "Invalid key handle.", nullptr, Logger::kEnd,
           kNteStatus(NTE_INVALID_HANDLE), true, "key_handle=%p", reinterpret_cast<void*>(key_handle));
    return kNteStatus(NTE_INVALID_HANDLE);
  }
  return 0;
}

namespace {

// Ends the life of a record. The supplied handle is stored inside the block, so it has to be
// destroyed first. The handle value is invalid once this returns.
void release_key(KspKey* key) {
  if (key->pub_key_ != nullptr) DDestroyKey(&key->pub_key_, 0);
  KSPFree(key);
}

}  // namespace

// Makes the prepared key real, once. The caller keeps the handle whether or not the call succeeds
// and still has to free or delete it.
SECURITY_STATUS VQCngKspFinalizeKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle, DWORD flags) {
  static const char* kFunc = "VQCngKspFinalizeKey";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p key_handle=%p flags=0x%08x", reinterpret_cast<void*>(prov),
            reinterpret_cast<void*>(key_handle), flags);
  KspKey* key = nullptr;
  SECURITY_STATUS rv = CheckKspHandles(kFunc, prov, key_handle, &key);
  if (rv != 0) return rv;
  // A finished key, whether opened or finalised before, is refused; generating again would act on
  // an id already in use.
  if (key->is_finished_) {
    KSP_ERR(kNteStatus(NTE_INVALID_HANDLE), "Key cannot be finished.", "key_id=\"%s\"", key->key_id_);
    return kNteStatus(NTE_INVALID_HANDLE);
  }
  if ((flags & ~(0x8u | NCRYPT_SILENT_FLAG | NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG)) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  // A record built around a supplied handle already has its key, so there is nothing to generate.
  rv = key->pub_key_ == nullptr ? FinalizeGenerateKey(key, flags) : 0;
  // The attributes are read back because the HSM's values replace the requested ones. A failure
  // here is just logged, and the result of generating decides what the caller gets.
  if (!key->FillKeyProperties()) KSP_DEBUG(Logger::kMid, "%s", "Failed update key properties.");
  return done(kFunc, rv);
}

// Removes the key and the handle together. When it succeeds the handle is gone and must not be
// passed to VQCngKspFreeKey; when it fails the handle is still the caller's to use or free.
SECURITY_STATUS VQCngKspDeleteKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle, DWORD flags) {
  static const char* kFunc = "VQCngKspDeleteKey";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p key_handle=%p flags=0x%08x", reinterpret_cast<void*>(prov),
            reinterpret_cast<void*>(key_handle), flags);
  KspKey* key = nullptr;
  const SECURITY_STATUS rv = CheckKspHandles(kFunc, prov, key_handle, &key);
  if (rv != 0) return rv;
  if ((flags & ~NCRYPT_SILENT_FLAG) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  // An unfinished key has nothing on the HSM, so dropping the record below is the whole deletion.
  if (key->is_finished_) {
    auto client = OpenKeySession(key->location_, kFunc, key->key_id_);
    if (client == nullptr) return kNteStatus(NTE_INTERNAL_ERROR);
    // The HSM key goes before the container, so a failed removal leaves the container still
    // pointing to an existing key.
    const int removed = client->RemoveObject(key->key_id_);
    client->Disconnect(true);
    // Success only when the key is gone; the handle stays valid otherwise.
    if (removed != D_SUCCESS && removed != D_ERR_CANNOT_OPEN_OBJ) {
      KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to remove key.", "key_id=\"%s\" lib_err=%d", key->key_id_,
              removed);
      return kNteStatus(NTE_INTERNAL_ERROR);
    }
    KSP_DEBUG(Logger::kMid, "%s", "Key removed.");
    if (key->container_id_[0] != '\0') {
      RemoveCspContainer(key->container_id_, key->location_);
      KSP_DEBUG(Logger::kMid, "%s", "Container removed.");
    }
  }
  release_key(key);
  return done(kFunc, 0);
}

// Drops the record and a supplied handle without removing anything from the HSM or the
// configuration, so a persisted key can be opened again by name.
SECURITY_STATUS VQCngKspFreeKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle) {
  static const char* kFunc = "VQCngKspFreeKey";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p key_handle=%p", reinterpret_cast<void*>(prov),
            reinterpret_cast<void*>(key_handle));
  KspKey* key = nullptr;
  const SECURITY_STATUS rv = CheckKspHandles(kFunc, prov, key_handle, &key);
  if (rv != 0) return rv;
  release_key(key);
  return done(kFunc, 0);
}

// Takes blocks from the provider's own heap, such as those of NewNcryptKeyName, because KSPFree
// expects the size header in front. Null is accepted, and the call reports success in either case.
SECURITY_STATUS VQCngKspFreeBuffer(void* buffer) {
  static const char* kFunc = "VQCngKspFreeBuffer";
  KSP_DEBUG(Logger::kInit, "buffer=%p", buffer);
  KSPFree(buffer);
  return done(kFunc, 0);
}

// ---- properties -------------------------------------------------------------

DWORD KeyFlags2KeyUsageFlags(DWORD key_flags) {
  // A key without any usage bit is unrestricted, so it reports all usages and not none.
  // SetKeyPropertyValue clears the bits for the same reason.
  if ((key_flags & kKeyUsageMask) == 0) return NCRYPT_ALLOW_ALL_USAGES;
  DWORD usage = 0;
  if ((key_flags & 0x01000000) != 0) usage += NCRYPT_ALLOW_SIGNING_FLAG;
  if ((key_flags & 0x02000000) != 0) usage += NCRYPT_ALLOW_DECRYPT_FLAG;
  // Agreement is reported only together with signing: 0x05000000 gives 2 + 4 = 6, while 0x04000000
  // alone gives 0.
  if ((key_flags & 0x01000000) != 0 && (key_flags & 0x04000000) != 0) usage += NCRYPT_ALLOW_KEY_AGREEMENT_FLAG;
  return usage;
}

// Properties a caller may set without effect. They are accepted because a refusal would fail
// callers that set them as a matter of course, and neither changes anything in the record.
bool IsIgnorableKeyProperty(LPCWSTR property) {
  return wide_equal(property, NCRYPT_SECURITY_DESCR_PROPERTY) || wide_equal(property, NCRYPT_WINDOW_HANDLE_PROPERTY);
}

namespace {

// Longest property name accepted, in characters and without the terminator: 64 pass, 65 do not.
constexpr size_t kMaxPropertyName = 64;
inline constexpr const WCHAR* kImplTypeProperty = u"Impl Type";
inline constexpr const WCHAR* kMaxNameLengthProperty = u"Max Name Length";

using Getter = void (*)(const KspKey& key, PBYTE out, DWORD* size, DWORD flags);

// The getters share one contract: they set *size on each call and write only when out is given.
// GetPropertyData builds its size query on that. memcpy is used because the caller's buffer need
// not be aligned.
void put_dword(PBYTE out, DWORD* size, DWORD value) {
  *size = sizeof(DWORD);
  if (out != nullptr) std::memcpy(out, &value, sizeof(value));
}

void put_wide(PBYTE out, DWORD* size, const char* text) {
  // The size is in bytes and includes the terminator: RSA needs (3 + 1) * 2 = 8.
  const size_t len = std::strlen(text);
  *size = static_cast<DWORD>((len + 1) * sizeof(WCHAR));
  if (out == nullptr) return;
  for (size_t i = 0; i <= len; ++i) {
    // Goes through unsigned char so that a byte of 0x80 or more is not sign-extended into a
    // different character.
    const WCHAR c = static_cast<unsigned char>(text[i]);
    std::memcpy(out + i * sizeof(WCHAR), &c, sizeof(c));
  }
}

void get_security_descr(const KspKey& key, PBYTE out, DWORD* size, DWORD /*flags*/) {
  // There is no security descriptor to read here: the configuration file's
  // owner and mode are what protect it, so the block is returned empty.
  (void)key;
  *size = 1024;
  if (out != nullptr) std::memset(out, 0, 1024);
}
void get_lengths(const KspKey&, PBYTE out, DWORD* size, DWORD) {
  *size = 16;
  if (out == nullptr) return;
  // Laid out like CNG's supported-lengths structure: smallest, largest, step and default, in bits.
  // The four values make up the 16 bytes reported above.
  const DWORD values[4] = {512, 8192, 64, 2048};
  std::memcpy(out, values, sizeof(values));
}
void get_export_policy(const KspKey& key, PBYTE out, DWORD* size, DWORD) {
  // One exportable attribute in the record stands for both CNG flags, so they are reported
  // together or not at all.
  put_dword(out, size, key.IsExportable() ? NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG : 0);
}
void get_rsa(const KspKey&, PBYTE out, DWORD* size, DWORD) { put_wide(out, size, "RSA"); }
void get_impl_type(const KspKey&, PBYTE out, DWORD* size, DWORD) { put_dword(out, size, 9); }
void get_length(const KspKey& key, PBYTE out, DWORD* size, DWORD) {
  // Worked out from the algorithm id in the record without asking the HSM, so on an unfinished key
  // it follows the last length that was set.
  put_dword(out, size, static_cast<DWORD>(GetKeyBitSize(static_cast<DWORD>(key.alg_id_))));
}
// The same limit that GenerateKeyHandle applies to key ids.
void get_max_name_length(const KspKey&, PBYTE out, DWORD* size, DWORD) { put_dword(out, size, 49); }
void get_key_usage(const KspKey& key, PBYTE out, DWORD* size, DWORD) {
  put_dword(out, size, KeyFlags2KeyUsageFlags(key.key_flags_));
}
// Serves the name and the unique name alike: both give the HSM id, which for a hashed name is the
// CNG_ form and not the text the caller once passed.
void GetPropertyKeyId(const KspKey& key, PBYTE out, DWORD* size, DWORD) { put_wide(out, size, key.key_id_); }

struct PropertyRow {
  const WCHAR* name;
  Getter getter;
};
// The readable properties. A new one needs a getter that keeps the size contract and a row here;
// the lookup and the buffer checks then apply to it unchanged.
const PropertyRow kProperties[] = {
    {NCRYPT_SECURITY_DESCR_PROPERTY, get_security_descr},
    {NCRYPT_LENGTHS_PROPERTY, get_lengths},
    {NCRYPT_EXPORT_POLICY_PROPERTY, get_export_policy},
    {NCRYPT_ALGORITHM_GROUP_PROPERTY, get_rsa},
    {NCRYPT_ALGORITHM_PROPERTY, get_rsa},
    {kImplTypeProperty, get_impl_type},
    {NCRYPT_LENGTH_PROPERTY, get_length},
    {kMaxNameLengthProperty, get_max_name_length},
    {NCRYPT_KEY_USAGE_PROPERTY, get_key_usage},
    {NCRYPT_NAME_PROPERTY, GetPropertyKeyId},
    {NCRYPT_UNIQUE_NAME_PROPERTY, GetPropertyKeyId},
};

// Finds the row and calls its getter twice, first for the size and then for the data. *result is
// set even when the buffer is too small, so the caller can allocate and retry. The name MyKey_01
// needs (8 + 1) * 2 = 18 bytes, so a 10-byte buffer fails with 18 in *result.
SECURITY_STATUS GetPropertyData(LPCWSTR property, const KspKey& key, PBYTE out, DWORD out_len, DWORD* result,
                                DWORD flags) {
  static const char* kFunc = "GetPropertyData";
  for (const PropertyRow& row : kProperties) {
    if (!wide_equal(property, row.name)) continue;
    row.getter(key, nullptr, result, flags);
    // No buffer means a size query, which succeeds whatever out_len says.
    if (out == nullptr) return 0;
    if (out_len < *result) {
      KSP_ERR(kNteStatus(NTE_BUFFER_TOO_SMALL), "Output buffer is too small.", "output_len=%lu result_len=%lu",
              static_cast<unsigned long>(out_len), static_cast<unsigned long>(*result));
      return kNteStatus(NTE_BUFFER_TOO_SMALL);
    }
    row.getter(key, out, result, flags);
    return 0;
  }
  KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Property is not supported.", "property=\"%s\"",
          WideForLog(property).c_str());
  return kNteStatus(NTE_NOT_SUPPORTED);
}

// Changes the record only, and the HSM sees the result when the key is generated. Each branch
// checks the value before it writes, so a refused value leaves the record as it was.
SECURITY_STATUS SetKeyPropertyValue(LPCWSTR property, const BYTE* input, DWORD input_len, KspKey* key) {
  static const char* kFunc = "SetKeyProperty";
  // The properties handled here are all a single DWORD. The check comes before the copy, which
  // would otherwise read past a shorter input.
  if (input_len != sizeof(DWORD)) {
    KSP_ERR(kNteStatus(NTE_BAD_DATA), "Invalid input length.", "input_len=%lu", static_cast<unsigned long>(input_len));
    return kNteStatus(NTE_BAD_DATA);
  }
  DWORD value;
  std::memcpy(&value, input, sizeof(value));
  if (wide_equal(property, NCRYPT_EXPORT_POLICY_PROPERTY)) {
    if ((value & ~(NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG)) != 0) {
      KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Invalid export policy.", "export_policy=0x%08x", value);
      return kNteStatus(NTE_NOT_SUPPORTED);
    }
    if (value != 0) key->key_flags_ |= kKeyAttrExportable;
    return 0;
  }
  if (wide_equal(property, NCRYPT_LENGTH_PROPERTY)) {
    // The length is turned into an algorithm id, because the HSM has one id per RSA size. A size
    // without an id gives 0 and is refused, and so is a key that is not RSA.
    const int alg = IsRSAKey(static_cast<DWORD>(key->alg_id_)) ? GetRSAKeyAlgByLen(static_cast<int>(value)) : 0;
    if (alg == 0) {
      KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Invalid key length.", "length=%lu", static_cast<unsigned long>(value));
      return kNteStatus(NTE_NOT_SUPPORTED);
    }
    key->alg_id_ = alg;
    return 0;
  }
  if (wide_equal(property, NCRYPT_KEY_USAGE_PROPERTY)) {
    // The value must use CNG's usage flags. The bits of kKeyUsageMask are the record's own form of
    // usage, so a value that contains them is refused and not mixed in.
    if ((value & kKeyUsageMask) != 0) {
      KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid data flags.", "key_usage=0x%08x", value);
      return kNteStatus(NTE_BAD_FLAGS);
    }
    if ((value & NCRYPT_ALLOW_DECRYPT_FLAG) != 0) key->key_flags_ |= kKeyUsageDecrypt;
    if ((value & NCRYPT_ALLOW_SIGNING_FLAG) != 0) key->key_flags_ |= kKeyUsageSign;
    if ((value & NCRYPT_ALLOW_KEY_AGREEMENT_FLAG) != 0) key->key_flags_ |= kKeyUsageAgreement;
    // Must stay last. The all-usages value contains the three flags tested above, so their bits
    // have just been set; clearing the mask again gives the unrestricted state that
    // KeyFlags2KeyUsageFlags reports as all usages.
    if ((value & NCRYPT_ALLOW_ALL_USAGES) == NCRYPT_ALLOW_ALL_USAGES) key->key_flags_ &= ~kKeyUsageMask;
    KSP_DEBUG(Logger::kMid, "key_flags=0x%08x", key->key_flags_);
    return 0;
  }
  KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Property not supported.", "property=\"%s\"", WideForLog(property).c_str());
  return kNteStatus(NTE_NOT_SUPPORTED);
}

}  // namespace

// Works on finished and unfinished keys alike, answering from the record without opening a
// session. With a null out it returns the needed size in *result, which is why result itself must
// not be null.
SECURITY_STATUS VQCngKspGetKeyProperty(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle, LPCWSTR property,
                                       PBYTE out, DWORD out_len, DWORD* result, DWORD flags) {
  static const char* kFunc = "VQCngKspGetKeyProperty";
  KSP_DEBUG(Logger::kInit,
            "provider_handle=%p key_handle=%p property=\"%s\" output=%p output_len=%lu result_len=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(key_handle), WideForLog(property).c_str(),
            static_cast<void*>(out), static_cast<unsigned long>(out_len),
            static_cast<unsigned long>(result != nullptr ? *result : 0), flags);
  KspKey* key = nullptr;
  SECURITY_STATUS rv = CheckKspHandles(kFunc, prov, key_handle, &key);
  if (rv != 0) return rv;
  if (property == nullptr || WideLen(property) > kMaxPropertyName || result == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid parameters.", "%s", "");
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // The security descriptor query accepts the four lowest bits as well, since a caller uses them
  // to say which parts it wants; for other properties they are refused.
  const DWORD allowed = wide_equal(property, NCRYPT_SECURITY_DESCR_PROPERTY) ? 0x4000004Fu : 0x40000040u;
  if ((flags & ~allowed) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  rv = GetPropertyData(property, *key, out, out_len, result, flags);
  if (rv != 0) {
    KSP_ERR(rv, "Failed to get property.", "property=\"%s\"", WideForLog(property).c_str());
    return rv;
  }
  KSP_DEBUG(Logger::kEnd, "output_len=%lu result_len=%lu", static_cast<unsigned long>(out_len),
            static_cast<unsigned long>(*result));
  return 0;
}

// Meant for the time between creating and finalising. The order of the checks is part of the
// behaviour: ignorable properties are answered before the state and the flags are looked at.
SECURITY_STATUS VQCngKspSetKeyProperty(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle, LPCWSTR property,
                                       PBYTE input, DWORD input_len, DWORD flags) {
  static const char* kFunc = "VQCngKspSetKeyProperty";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p key_handle=%p property=\"%s\" input=%p input_len=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(key_handle), WideForLog(property).c_str(),
            static_cast<void*>(input), static_cast<unsigned long>(input_len), flags);
  KspKey* key = nullptr;
  SECURITY_STATUS rv = CheckKspHandles(kFunc, prov, key_handle, &key);
  if (rv != 0) return rv;
  if (property == nullptr || WideLen(property) > kMaxPropertyName || input == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid property.", "%s", "");
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // Comes ahead of the finished test, so setting one of these succeeds on an opened key too.
  // Neither the input nor its length is examined.
  if (IsIgnorableKeyProperty(property)) {
    KSP_DEBUG(Logger::kEnd, "%s", "Property ignored.");
    return 0;
  }
  // The key's algorithm and attributes were fixed when it was generated, so changing the record
  // now would make it differ from the HSM.
  if (key->is_finished_) {
    KSP_ERR(kNteStatus(NTE_BAD_KEY_STATE), "Key cannot be finished.", "key_id=\"%s\"", key->key_id_);
    return kNteStatus(NTE_BAD_KEY_STATE);
  }
  // Flags first, so a refused call leaves the key as it was.
  if ((flags & ~(NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_FLAG | NCRYPT_PERSIST_ONLY_FLAG)) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  rv = SetKeyPropertyValue(property, input, input_len, key);
  if (rv != 0) {
    KSP_ERR(rv, "Failed to set property.", "property=\"%s\" input_len=%lu", WideForLog(property).c_str(),
            static_cast<unsigned long>(input_len));
    return rv;
  }
  return done(kFunc, 0);
}
