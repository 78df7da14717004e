// SPDX-License-Identifier: Apache-2.0
// pkcs12.cpp - PKCS#12 export and import, and their exported calls.
#include "certs/p12_hsm.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "keys/object_ops.h"
#include "certs/pkcs12_steps.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_memory.h"
#include "vq_secure.h"

namespace {

// Copies text into a fixed field: it may fill the field (no terminator
// then) but never exceeds it; a longer text is refused, never cut.
bool FillField(char* field, size_t size, const char* text) {
  // The scan stops after size + 1 characters, which is enough to tell a text that fits from one
  // that is too long. For a 17-byte field, 17 characters give n = 17 and are copied, while 18 or
  // 180 characters both give n = 18 and are refused.
  const size_t n = strnlen(text, size + 1);
  if (n > size) return false;
  // Only the n characters are written. The rest of the field keeps what it held, so callers must
  // pass a zeroed record for a shorter text to end in zeros.
  std::memcpy(field, text, n);
  return true;
}

}  // namespace

// Packs the names and the password into one fixed record, collects the reply in a SecureVector and
// copies it into a Malloc buffer that passes to the caller. *out and *out_len are written only on
// success, so they can't be relied on after an error.
int mod_core_p12_export(HSESSIONCTX session, const char* password, const char* key_name, const char* cert_name,
                        BYTE** out, DWORD* out_len) {
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Session cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (out == nullptr || out_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM,
                 "Invalid PKCS#12 out parameters. PKCS#12 out\t\t\t\t\t\t\t\tbuffer and out length cannot be NULL.",
                 nullptr);
    return D_INVALID_PARAM;
  }
  if (key_name == nullptr || cert_name == nullptr)
    return VQ_REFUSE(session, D_INVALID_PARAM,
                     "Invalid key or cert name. Key and cert names\t\t\t\t\t\t\t\tcannot be NULL", nullptr);

  // The zero initialisation matters: it pads short names, and it leaves the password field all
  // zeros when password is null.
  CORE_P12_EXPORT record{};
  if (!FillField(record.key_name, sizeof(record.key_name), key_name))
    return VQ_REFUSE(session, D_INVALID_KEY_ID, "Invalid name length.", "name=%s max_len=%d", "key", VQ_P12_NAME_FIELD);
  if (!FillField(record.cert_name, sizeof(record.cert_name), cert_name))
    return VQ_REFUSE(session, D_INVALID_KEY_ID, "Invalid name length.", "name=%s max_len=%d", "cert",
                     VQ_P12_NAME_FIELD);
  // The password is filled in last, so the refusals above return while the record holds no secret.
  // From here on, the record is wiped before each return.
  if (password != nullptr && !FillField(record.pkcs12_secret, sizeof(record.pkcs12_secret), password)) {
    vq::SecureZero(&record, sizeof(record));
    return VQ_REFUSE(session, D_PWD_SIZE_ERROR, "Invalid PKCS#12 password length.", "max_len=%d", VQ_P12_SECRET_FIELD);
  }
  vq::wire::Request req(VQ_REQ_P12_EXPORT);
  req.Record(record);
  // Wiped ahead of Exchange because the macro below returns early on an error, which would
  // otherwise leave the password in this record.
  vq::SecureZero(&record, sizeof(record));
  vq::SecureVector pkcs12;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::GrowSecure{&pkcs12}));
  // An empty reply still asks for one byte. A null result then means a failed allocation and
  // nothing else, and the caller gets a buffer to free along with a length of 0.
  auto* buf = static_cast<BYTE*>(Malloc(static_cast<uint32_t>(pkcs12.empty() ? 1 : pkcs12.size())));
  if (buf == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Can't allocate memory.", "len=%zu", pkcs12.size());
    return D_MEMORY_ALLOC;
  }
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!pkcs12.empty()) std::memcpy(buf, pkcs12.data(), pkcs12.size());
  *out = buf;
  *out_len = static_cast<DWORD>(pkcs12.size());
  return D_SUCCESS;
}

// Sends the fixed record with the PKCS#12 bytes trailing behind it, so the names, attributes and
// data arrive in one request. The result is whatever Exchange returns, as there is no output to
// hand over.
int mod_core_p12_import(HSESSIONCTX session, const BYTE* pkcs12, DWORD pkcs12_len, const char* password,
                        DWORD key_attributes, const char* key_name, const char* pub_key_name, const char* cert_name) {
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Session cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (pkcs12 == nullptr || pkcs12_len == 0) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM,
                 "Invalid PKCS#12 buffer. PKCS12 buffer cannot\t\t\t\t\t\t\t\tbe NULL or 0 sized.", nullptr);
    return D_INVALID_PARAM;
  }
  // pub_key_name is left out of this check because null is a valid choice for it.
  if (key_name == nullptr || cert_name == nullptr)
    return VQ_REFUSE(session, D_INVALID_PARAM,
                     "Invalid key or cert name. Key and cert names\t\t\t\t\t\t\t\tcannot be NULL", nullptr);

  CORE_P12_IMPORT record{};
  record.key_attributes = key_attributes;
  if (!FillField(record.key_name, sizeof(record.key_name), key_name))
    return VQ_REFUSE(session, D_INVALID_KEY_ID, "Invalid name length.", "name=%s max_len=%d", "key", VQ_P12_NAME_FIELD);
  if (!FillField(record.cert_name, sizeof(record.cert_name), cert_name))
    return VQ_REFUSE(session, D_INVALID_KEY_ID, "Invalid name length.", "name=%s max_len=%d", "cert",
                     VQ_P12_NAME_FIELD);
  // A null name skips the copy and an empty one copies nothing, so both leave the field as zeros
  // and mean the same to the HSM.
  if (pub_key_name != nullptr && !FillField(record.pub_key_name, sizeof(record.pub_key_name), pub_key_name))
    return VQ_REFUSE(session, D_INVALID_KEY_ID, "Invalid name length.", "name=%s max_len=%d", "public key",
                     VQ_P12_NAME_FIELD);
  // Filled after every name for the same reason as in the export: a refused name then returns
  // before the record has held the password.
  if (password != nullptr && !FillField(record.pkcs12_secret, sizeof(record.pkcs12_secret), password)) {
    vq::SecureZero(&record, sizeof(record));
    return VQ_REFUSE(session, D_PWD_SIZE_ERROR, "Invalid PKCS#12 password length.", "max_len=%d", VQ_P12_SECRET_FIELD);
  }
  vq::wire::Request req(VQ_REQ_P12_IMPORT);
  req.Record(record).Trailing(pkcs12, pkcs12_len);
  vq::SecureZero(&record, sizeof(record));
  // The reply carries nothing; a payload is drained and reported as D_MORE_DATA.
  DWORD no_data = 0;
  return vq::wire::Exchange(session, req, vq::wire::CallerBuffer{nullptr, &no_data});
}

// Exports the two objects one after the other and has AssemblePkcs12 join them. The else-if chain
// stops at the first failure and keeps its code in rv, and all paths after the first export come
// together at the two Free calls, so a new step belongs inside the chain and not in an early
// return.
int ExportPKCS12Local(HSESSIONCTX session, const char* password, const char* key_id, const char* cert_id,
                      BYTE** out, DWORD* out_len) {
  if (out == nullptr || out_len == nullptr) return D_INVALID_PARAM;
  // Checked before any export, so a password that is too long is refused without the private key
  // leaving the HSM. The limit is the one that request 66 has for its password field.
  if (password != nullptr && strnlen(password, VQ_P12_SECRET_FIELD + 1) > VQ_P12_SECRET_FIELD)
    return VQ_REFUSE(session, D_PWD_SIZE_ERROR, "Invalid PKCS#12 password length.", "max_len=%d", VQ_P12_SECRET_FIELD);
  // Both pointers start as null because the cleanup below also runs when an export failed or was
  // never reached.
  BYTE* key = nullptr;
  DWORD key_len = 0;
  BYTE* cert = nullptr;
  DWORD cert_len = 0;
  int rv = Mod_Core_Obj_Exp(session, 0, key_id, &key, &key_len, TRUE);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Error exporting private key.", nullptr);
  } else if ((rv = Mod_Core_Obj_Exp(session, 0, cert_id, &cert, &cert_len, FALSE)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Error exporting certificate key.", nullptr);
  } else if ((rv = AssemblePkcs12(password, key, key_len, cert, cert_len, out, out_len)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Error encoding PKCS#12 buffer.", nullptr);
  }
  Free(key);
  Free(cert);
  return rv;
}

// Runs decode, key import and certificate store in that order and stops at the first failure.
// Nothing is undone: a result of IMPORT_P12_STEP_CERT means that the key import before it
// succeeded and its key was left in place.
int ImportPKCS12File(HSESSIONCTX session, const char* path, const char* password, const char* key_id,
                     DWORD key_attributes, const char* cert_id, DWORD* failed_step) {
  // With a local target for a caller that passed null, the steps below can set *failed_step
  // without testing it each time.
  DWORD ignored = 0;
  if (failed_step == nullptr) failed_step = &ignored;
  *failed_step = 0;
  // Checked before the file is opened, with *failed_step still 0, so the caller can tell refused
  // arguments from a failed decode.
  if (key_id == nullptr || cert_id == nullptr)
    return VQ_REFUSE(session, D_INVALID_PARAM,
                     "Invalid key or cert name. Key and cert names\t\t\t\t\t\t\t\tcannot be NULL", nullptr);
  DecodedPkcs12 decoded;
  int rv = DecodePkcs12File(path, password, &decoded);
  if (rv != D_SUCCESS) {
    *failed_step = IMPORT_P12_STEP_DECODE;
    VQ_LOG_ERROR(session, rv, "Error decoding PKCS#12 file.", nullptr);
    return rv;
  }
  // A key import whose reply was lost may have made the key all the same:
  // only the step, not what the HSM holds, tells it from a failed
  // certificate write.
  rv = ImportDecodedKey(session, key_id, decoded, key_attributes);
  if (rv != D_SUCCESS) {
    *failed_step = IMPORT_P12_STEP_KEY;
    VQ_LOG_ERROR(session, rv, "Failed to import key.", nullptr);
    return rv;
  }
  // Comes last, so a failure here only records the step and falls through to the common return.
  rv = StoreCertificate(session, cert_id, decoded);
  if (rv != D_SUCCESS) {
    *failed_step = IMPORT_P12_STEP_CERT;
    VQ_LOG_ERROR(session, rv, "Failed to store certificate.", nullptr);
  }
  return rv;
}

// -- exported calls -------------------------------------------------------------------
