// SPDX-License-Identifier: Apache-2.0
// p12_p11_meta.cpp - generated PKCS#11 metadata of a key pair and its certificate.
#include "certs/p12_p11_meta.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "keys/key_params.h"
#include "certs/pkcs12_steps.h"
#include "p11meta/obj_meta_attrs.h"
#include "p11meta/obj_meta_hsm.h"
#include "vq_string_helper.h"

namespace {

// Derives one id from the private key's metadata and writes it, with a label and the certificate's
// subject, to the HSM objects of a set. A single update context serves all the writes and gains
// attributes between them, so the order of the steps decides which object receives what. The
// metadata is read and the id computed before the first metadata update, but a requested public
// key object is made earlier still. The owner structs release the contexts and the key handle on
// every return.
constexpr DWORD kAttrModulus = 8, kAttrPublicKeyInfo = 10, kAttrSubject = 12, kAttrLabel = 27, kAttrId = 28;
// Compared with the algorithm reported for the private key: a match makes GenP11ID hash the
// modulus, any other value the public key info.
constexpr DWORD kPubKeyRsaBlob = 351;
// Limits the attribute text in characters, not in key bytes. Each byte takes two hex digits, so a
// 4096-bit modulus of 512 bytes needs 1024 of them.
constexpr DWORD kMaxAttrText = 2048;

// Destroys its metadata context at the end of the scope. Copying is disabled because two owners
// would destroy the same context twice; the calls that create a context fill ctx through its
// address.
struct MetaOwner {
  OBJ_META_DATA_CTX* ctx = nullptr;
  MetaOwner() = default;
  MetaOwner(const MetaOwner&) = delete;
  MetaOwner& operator=(const MetaOwner&) = delete;
  ~MetaOwner() { DestroyObjMetaCtx(ctx); }
};

// Closes the key handle on every way out of the scope, including the early returns after a failed
// step. It can't be copied, or the handle would be closed twice.
struct KeyOwner {
  HKEYCTX h = nullptr;
  KeyOwner() = default;
  KeyOwner(const KeyOwner&) = delete;
  KeyOwner& operator=(const KeyOwner&) = delete;
  ~KeyOwner() { CloseKeyHandle(&h); }
};

// The ranges are compared directly because isxdigit is undefined for a negative char, which a
// stray byte in the text could be.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Reads the attribute as hex text, checks it, decodes it to bytes and hashes those bytes, not the
// text. Upper-case and lower-case digits therefore give the same id. On an error out is left
// untouched.
int GenP11ID(bool is_rsa, const OBJ_META_DATA_CTX* pri_meta, char out[kP11IdTextLen + 1]) {
  if (pri_meta == nullptr || out == nullptr) return D_INVALID_PARAM;
  const DWORD attr = is_rsa ? kAttrModulus : kAttrPublicKeyInfo;
  std::vector<char> text(kMaxAttrText, '\0');
  // Goes in as the capacity of the buffer and comes back as the length of the text.
  DWORD len = kMaxAttrText;
  int rv = GetJsonMetadata(pri_meta->pcsoObjectMetaData, attr, text.data(), &len, GetObjMetaOptionAttrs);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Failed to recover attribute for ID generation  from private key.",
                 "meta_attribute=%u key_attribute_len=%u", attr, len);
    return rv;
  }
  // A modulus that is not clean hex would give an id of zeros that matches
  // nothing: refuse it rather than write a wrong id.
  if (len == 0 || len % 2 != 0 ||
      !std::all_of(text.begin(), text.begin() + len, [](char c) { return IsHexDigit(c); })) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Invalid hexadecimal attribute for ID generation.",
                 "meta_attribute=%u key_attribute_len=%u", attr, len);
    return D_BAD_DATA;
  }
  // ConvertHexStrToByteVector is given no length, so the text is cut to len and a NUL is added to
  // mark its end.
  text.resize(len);
  text.push_back('\0');
  const std::vector<uint8_t> bytes = ConvertHexStrToByteVector(text.data());
  BYTE digest[SHA_DIGEST_LENGTH];
  SHA1(bytes.data(), bytes.size(), digest);
  // The 20 digest bytes become 40 digits, which with the NUL fill the 41 characters of out
  // exactly.
  ConvertByteVectorToHexStr(digest, sizeof(digest), out);
  return D_SUCCESS;
}

int GenP12_P11Meta(HSESSIONCTX session, const char* pri_key_id, const char* pub_key_id, const char* cert_id,
                   bool new_pub, ASSOCIATE_REPORT* report) {
  ASSOCIATE_REPORT ignored{};
  if (report == nullptr) report = &ignored;
  *report = {};
  // The step under way: what a failure returned from here is reported as.
  DWORD& step = report->dwFailedStep;
  // Set ahead of the argument checks, so a null id is reported as this step too. As step refers to
  // the report, each plain return below leaves the current step in it.
  step = ASSOCIATE_STEP_KEY;
  if (pri_key_id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Private key cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (cert_id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Certificate cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // update collects what will be written, while the other two receive what is read from the HSM.
  MetaOwner update, cert_meta, pri_meta;
  int rv = CreateObjMetaCtx(&update.ctx);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to create object metadata.", nullptr);
    return rv;
  }
  KeyOwner pri;
  rv = OpenUserKey(session, pri_key_id, 0, &pri.h);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed access private key.", "key_id=\"%s\"", pri_key_id);
    return rv;
  }
  // Needed even when no public key object is wanted, because it also selects the attribute that
  // the id is computed from.
  DWORD pub_alg = 0;
  rv = PriKey2GeneralPublicKeyAlg(pri.h, pub_alg);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get public alg id.", nullptr);
    return rv;
  }
  const bool with_pub = pub_key_id != nullptr && pub_key_id[0] != '\0';
  if (with_pub) {
    bool exported = false;
    rv = CreatePublicKeyObject(session, pri.h, pub_key_id, pub_alg, new_pub, &exported);
    // exported tells how far the call got, so a failure is put down to the export or to the import
    // half. This must stay ahead of the rv check, which returns.
    step = exported ? ASSOCIATE_STEP_PUB_IMPORT : ASSOCIATE_STEP_PUB_EXPORT;
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, "Failed to create HSM public key.", "pub_key_id=\"%s\"", pub_key_id);
      return rv;
    }
    // Only a call that must make it knows the object is its own.
    report->dwPubKeyMade = new_pub ? 1 : 0;
  }
  step = ASSOCIATE_STEP_READ;
  // Both reads come before any metadata update, so an object that can't be read stops the call
  // with the metadata of all of them unchanged.
  if ((rv = ManageObjMetadata(session, MNG_OBJ_META_READ, cert_id, nullptr, &cert_meta.ctx)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to recover certificate metadata.", nullptr);
    return rv;
  }
  if ((rv = ManageObjMetadata(session, MNG_OBJ_META_READ, pri_key_id, nullptr, &pri_meta.ctx)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to recover private key metadata.", nullptr);
    return rv;
  }
  // Read here but not used until the last update, so a certificate without a readable subject
  // fails before anything has been updated.
  std::vector<char> subject(kMaxAttrText, '\0');
  DWORD subject_len = kMaxAttrText;
  rv = GetJsonMetadata(cert_meta.ctx->pcsoObjectMetaData, kAttrSubject, subject.data(), &subject_len,
                       GetObjMetaOptionAttrs);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to recover certificate subject.", nullptr);
    return rv;
  }
  char p11_id[kP11IdTextLen + 1] = {};
  if ((rv = GenP11ID(pub_alg == kPubKeyRsaBlob, pri_meta.ctx, p11_id)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to generate P11 ID.", nullptr);
    return rv;
  }
  if ((rv = SetObjMetaAttr(update.ctx, kAttrId, p11_id, kP11IdTextLen)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set CKA_ID.", nullptr);
    return rv;
  }
  step = ASSOCIATE_STEP_PUB_META;
  // Sent while the update context holds the id alone. Moved below the next step, it would give the
  // public key the certificate's label as well.
  if (with_pub && (rv = ManageObjMetadata(session, MNG_OBJ_META_UPDATE, pub_key_id, update.ctx, nullptr)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set public key's CKA_ID.", nullptr);
    return rv;
  }
  if ((rv = SetObjMetaAttr(update.ctx, kAttrLabel, cert_id, static_cast<DWORD>(strlen(cert_id)))) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set CKA_LABEL.", nullptr);
    return rv;
  }
  step = ASSOCIATE_STEP_CERT_META;
  // At this point the context holds the id and the label. The subject is added only afterwards, so
  // this update doesn't write it to the certificate it came from.
  if ((rv = ManageObjMetadata(session, MNG_OBJ_META_UPDATE, cert_id, update.ctx, nullptr)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set certificate's metadata.", nullptr);
    return rv;
  }
  if ((rv = SetObjMetaAttr(update.ctx, kAttrSubject, subject.data(), subject_len)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set CKA_SUBJECT.", nullptr);
    return rv;
  }
  step = ASSOCIATE_STEP_KEY_META;
  // The last update carries all three attributes: id, label and subject.
  if ((rv = ManageObjMetadata(session, MNG_OBJ_META_UPDATE, pri_key_id, update.ctx, nullptr)) != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set private key's metadata.", nullptr);
    return rv;
  }
  step = 0;
  return D_SUCCESS;
}
