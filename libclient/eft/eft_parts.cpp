// SPDX-License-Identifier: Apache-2.0
#include "eft/eft_parts.h"

#include <cstring>

#include "core/checks.h"
#include "core/lib_log.h"
#include "eft/eft_kcv.h"
#include "eft/eft_request.h"
#include "keys/object_ops.h"
#include "vq_alg_helper.h"
#include "vq_secure.h"

namespace {

using eft::CheckText;
using eft::PutText;
using eft::Require;

constexpr size_t kPartKcvLen = EFT_KCV_LEN;
// Both the number of bytes the AES import sends and the most the AES export will copy into the
// caller's structure.
constexpr size_t kAesPartsLen = sizeof(EFT_AES_KEY_PARTS);
constexpr DWORD kMaxAesImportFlags = EFT_AES_IMPORT_CMAC_KCV;

// Wipes a record that held key parts on every path.
template <class T>
struct WipedRecord {
  // Starts zeroed, so key fields longer than the actual key and the ends of text fields go out as
  // zeros, not as stack contents.
  T rec{};
  ~WipedRecord() { vq::SecureZero(&rec, sizeof(rec)); }
};

// Key bytes of the DES family by algorithm id; 0 for any other id.
size_t DesKeyLen(int alg) {
  switch (alg) {
    case ALG_DES: return 8;
    case ALG_3DES_112: return 16;
    case ALG_3DES_168: return 24;
    default: return 0;
  }
}

// Returns the code it was given, so a caller can log and refuse in one statement. The id is cut to
// 60 characters in the log, and a null one is printed as NULL.
int Invalid(HSESSIONCTX session, int rv, const char* message, const char* what, const char* id) {
  VQ_LOG_ERROR(session, rv, message, "%s=\"%.60s\"", what, id != nullptr ? id : "NULL");
  return rv;
}

}  // namespace

// Checks the three parts on the workstation, before anything is sent: each part encrypts a zero
// block, and the first bytes of the result must equal the checksum entered with it. The checksum
// of the combined key, pbMKCheckSum, is not looked at here. Errors are logged without a session
// because none is passed in.
int CheckMKVisaDESKeys(int alg, const EFT_VISA_KEY_PARTS* parts) {
  const size_t key_len = DesKeyLen(alg);
  if (key_len == 0) {
    VQ_LOG_ERROR(nullptr, D_INVALID_ALG_ID, "Invalid key type, must be a DES KEY.", "key_type=%d", alg);
    return D_INVALID_ALG_ID;
  }
  // parts is known to be null here; Require is called for its log line and its error code.
  if (parts == nullptr) return Require(nullptr, parts, "key_parts");
  // Each part has its own error code, so the caller can tell which one to enter again. The first
  // mismatch ends the loop, so a wrong part 2 hides a wrong part 3.
  const struct {
    const BYTE* key;
    const BYTE* kcv;
    int code;
  } rows[] = {{parts->pbKeyPart1, parts->pbKeyPart1Checksum, D_INVALID_KEY_PART_1},
              {parts->pbKeyPart2, parts->pbKeyPart2Checksum, D_INVALID_KEY_PART_2},
              {parts->pbKeyPart3, parts->pbKeyPart3Checksum, D_INVALID_KEY_PART_3}};
  const BYTE zeros[8] = {};
  for (size_t i = 0; i < 3; ++i) {
    int rv = D_SUCCESS;
    // Two-key parts run as K1 K2 K1, so equal halves check as single DES.
    const std::vector<BYTE> out = OfflineEcbEncrypt(alg, rows[i].key, zeros, sizeof(zeros), rv);
    // A failure of the cipher itself keeps its own code and is not reported as a wrong part.
    if (rv != D_SUCCESS) return rv;
    // The size test comes first so that memcmp cannot read past a short result. As an example, a
    // single DES part of eight 01 bytes encrypts the zero block to 8CA64DE9C1B123A7, so its
    // checksum must begin 8C A6 4D.
    if (out.size() < kPartKcvLen || std::memcmp(out.data(), rows[i].kcv, kPartKcvLen) != 0) {
      VQ_LOG_ERROR(nullptr, rows[i].code, "Invalid key/checksum pair.", "part_count=%zu", i + 1);
      return rows[i].code;
    }
  }
  return D_SUCCESS;
}

// alg decides what parts points to: EFT_AES_KEY_PARTS_DATA for AES, EFT_VISA_KEY_PARTS for the DES
// family. The void pointer hides a mismatch from the compiler, so the caller must keep the two in
// step. flags matter only for AES and are dropped without an error on the DES path.
int ImportKeyParts(HSESSIONCTX session, const char* key_id, int alg, const void* parts, DWORD flags) {
  if (IsAESKey(alg))
    return Mod_Eft_Aes_Import(session, static_cast<DWORD>(alg), key_id,
                              static_cast<const EFT_AES_KEY_PARTS_DATA*>(parts), flags);
  if (DesKeyLen(alg) == 0) {
    VQ_LOG_ERROR(session, D_INVALID_ALG_ID, "Key alg must be AES.", "alg=%d", alg);
    return D_INVALID_ALG_ID;
  }
  return Mod_Eft_Zcmk_Import(session, alg, key_id, static_cast<const EFT_VISA_KEY_PARTS*>(parts));
}

// Checks the parts locally, copies them into a record that wipes itself, and returns the status of
// the request. The checksum of the combined key is passed on without a local comparison.
int Mod_Eft_Zcmk_Import(HSESSIONCTX session, int alg, const char* key_id, const EFT_VISA_KEY_PARTS* parts) {
  VQ_LOG_ENTRY(session, "session_ptr=%p key_type=%d key_id=\"%.60s\" key_parts_ptr=%p", session, alg,
               key_id != nullptr ? key_id : "NULL", static_cast<const void*>(parts));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, key_id, "key_id"));
  VQ_RETURN_IF_ERROR(Require(session, parts, "key_parts"));
  // The parts first, then the name: a custodian's typing error is the
  // likelier fault and the one worth reporting.
  VQ_RETURN_IF_ERROR(CheckMKVisaDESKeys(alg, parts));
  VQ_RETURN_IF_ERROR(CheckText(session, key_id, VQ_EFT_KEY_FIELD, "Invalid MK name length."));

  // Cannot be 0 here, because CheckMKVisaDESKeys has already refused algorithms outside the DES
  // family.
  const size_t key_len = DesKeyLen(alg);
  WipedRecord<EFT_ZCMK_IMPORT> w;
  w.rec.dwKeyType = static_cast<DWORD>(alg);
  PutText(w.rec.szKeyId, key_id);
  // Only key_len bytes of each part are taken. For ALG_3DES_112 that is 16, and whatever the
  // caller left in the field after them is not sent.
  std::memcpy(w.rec.pbKeyPart1, parts->pbKeyPart1, key_len);
  std::memcpy(w.rec.pbKeyPart1Checksum, parts->pbKeyPart1Checksum, kPartKcvLen);
  std::memcpy(w.rec.pbKeyPart2, parts->pbKeyPart2, key_len);
  std::memcpy(w.rec.pbKeyPart2Checksum, parts->pbKeyPart2Checksum, kPartKcvLen);
  std::memcpy(w.rec.pbKeyPart3, parts->pbKeyPart3, key_len);
  std::memcpy(w.rec.pbKeyPart3Checksum, parts->pbKeyPart3Checksum, kPartKcvLen);
  std::memcpy(w.rec.pbMKCheckSum, parts->pbMKCheckSum, kPartKcvLen);
  vq::wire::Request req(VQ_REQ_EFT_ZCMK_IMPORT);
  req.Record(w.rec);
  return eft::StatusReply(session, req);
}

// Unlike the DES import, this one does not compare the parts with their check values on the
// workstation; a wrong pair can show up only in the status that comes back.
int Mod_Eft_Aes_Import(HSESSIONCTX session, DWORD alg, const char* key_id, const EFT_AES_KEY_PARTS_DATA* parts,
                       DWORD flags) {
  VQ_LOG_ENTRY(session, "session_ptr=%p alg=%lu id=\"%.60s\" parts=%p flags=%lu", session,
               static_cast<unsigned long>(alg), key_id != nullptr ? key_id : "NULL",
               static_cast<const void*>(parts), static_cast<unsigned long>(flags));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = D_SUCCESS;
  const char* why = nullptr;
  // The first failing test sets both code and text, and the single log call below reports it with
  // all the arguments.
  if (CheckKeyId(key_id, kMaxFQNKeyIdLen, false) != D_SUCCESS) {
    rv = D_INVALID_KEY_ID, why = "Invalid id.";
  } else if (parts == nullptr) {
    rv = D_INVALID_PARAM, why = "Parts cannot be null.";
  } else if (!IsAESKey(static_cast<int>(alg))) {
    rv = D_INVALID_ALG_ID, why = "Key alg must be AES.";
  } else if (flags > kMaxAesImportFlags) {
    rv = D_INVALID_PARAM, why = "Invalid flags.";
  }
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, why, "alg=%lu id=\"%.60s\" parts=%p flags=%lu", static_cast<unsigned long>(alg),
                 key_id != nullptr ? key_id : "NULL", static_cast<const void*>(parts),
                 static_cast<unsigned long>(flags));
    return rv;
  }
  WipedRecord<EftAesImport> w;
  w.rec.header.SetID(VQ_REQ_EFT_AES_IMPORT);
  w.rec.header.SetPayloadLenMinusHeader(sizeof(w.rec));
  // The algorithm and the kind of check value share one word: the CMAC choice is or-ed in as a
  // flag, and without it the word is the plain algorithm id.
  w.rec.type = alg | (flags == EFT_AES_IMPORT_CMAC_KCV ? VQ_EFT_CMAC_KCV_FLAG : 0u);
  w.rec.attr = parts->dwAttributes;
  PutText(w.rec.id, key_id);
  // The parts are copied as one block, so the layout of EFT_AES_KEY_PARTS is also the layout of
  // the request; changing the structure changes the message.
  std::memcpy(w.rec.parts, &parts->stParts, kAesPartsLen);
  vq::wire::Request req(VQ_REQ_EFT_AES_IMPORT);
  req.BodyOf(w.rec);
  return eft::StatusReply(session, req);
}

// full_cks selects the structure behind parts: EFT_FULL_CKS_KEY_PARTS when set, EFT_VISA_KEY_PARTS
// otherwise, and the caller's buffer must be that large. With parts null the request is still
// sent, but its reply is dropped, and alg and key_size are not written.
int Mod_Eft_Zpk_Export(HSESSIONCTX session, const char* key_id, int* alg, int* key_size, void* parts, bool full_cks) {
  VQ_LOG_ENTRY(session, "session_ptr=%p key_id=\"%.60s\" key_alg_ptr=%p key_len_ptr=%p key_parts_ptr=%p full_cks=%d",
               session, key_id != nullptr ? key_id : "NULL", static_cast<void*>(alg), static_cast<void*>(key_size),
               parts, full_cks ? 1 : 0);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, key_id, "key_id"));
  if (parts != nullptr) {
    VQ_RETURN_IF_ERROR(Require(session, alg, "key_alg"));
    VQ_RETURN_IF_ERROR(Require(session, key_size, "key_len"));
  }
  VQ_RETURN_IF_ERROR(CheckText(session, key_id, VQ_EFT_KEY_FIELD, "Invalid Key name length."));

  EFT_ZPK_EXPORT body{};
  PutText(body.szKeyId, key_id);
  vq::wire::Request req(VQ_REQ_EFT_ZPK_EXPORT);
  req.Record(body);
  // The choice travels in the length word, not in the record, and must agree with parts_len below,
  // which reads the reply by the same choice.
  if (full_cks) req.LengthFlags(VQ_EFT_FULL_CKS_FLAG);
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(eft::WholeReply(session, req, &reply));
  if (parts == nullptr) return D_SUCCESS;

  const size_t parts_len = full_cks ? sizeof(EFT_FULL_CKS_KEY_PARTS) : sizeof(EFT_VISA_KEY_PARTS);
  vq::wire::Reader r(reply);
  // The reply is the algorithm word followed by the parts block. Anything after the block is not
  // looked at.
  const DWORD reply_alg = r.U32();
  const BYTE* reply_parts = r.Bytes(parts_len);
  if (reply_parts == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Can't execute operation. Invalid size.", "reply_len=%zu min_len=%zu",
                 reply.size(), parts_len + sizeof(DWORD));
    return D_INVALID_RESPONSE;
  }
  // Parts of an algorithm we cannot size are no key the caller can use.
  const size_t size = DesKeyLen(static_cast<int>(reply_alg));
  if (size == 0) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid Key Algorithm.", "key_type=%u", reply_alg);
    return D_INVALID_RESPONSE;
  }
  *alg = static_cast<int>(reply_alg);
  *key_size = static_cast<int>(size);
  // The caller's three outputs are written only once the reply has passed its checks, so after an
  // error they still hold their old values.
  std::memcpy(parts, reply_parts, parts_len);
  return D_SUCCESS;
}

// The key parts come back directly in the caller's structure, so wiping it after use is the
// caller's task; the copy held here is in a SecureVector.
int Mod_Eft_Aes_Export(HSESSIONCTX session, BYTE kcv_type, const char* key_id, EFT_AES_KEY_PARTS* parts) {
  VQ_LOG_ENTRY(session, "session_ptr=%p kcv_type=%u id=\"%.60s\" parts=%p", session, kcv_type,
               key_id != nullptr ? key_id : "NULL", static_cast<void*>(parts));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = D_SUCCESS;
  const char* why = nullptr;
  if (CheckKeyId(key_id, kMaxFQNKeyIdLen, false) != D_SUCCESS) {
    rv = D_INVALID_KEY_ID, why = "Invalid key id.";
  } else if (parts == nullptr) {
    rv = D_INVALID_PARAM, why = "Parts and parts_len cannot be null.";
  } else if (!IsValidKcvType(kcv_type)) {
    rv = D_INVALID_PARAM, why = "Invalid kcv type.";
  }
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, why, "kcv_type=%u id=\"%.60s\" parts=%p", kcv_type, key_id != nullptr ? key_id : "NULL",
                 static_cast<void*>(parts));
    return rv;
  }
  EftAesExport rec{};
  rec.header.SetID(VQ_REQ_EFT_AES_EXPORT);
  rec.header.SetPayloadLenMinusHeader(sizeof(rec));
  rec.type = kcv_type;
  PutText(rec.key, key_id);
  vq::wire::Request req(VQ_REQ_EFT_AES_EXPORT);
  req.BodyOf(rec);
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(eft::WholeReply(session, req, &reply));
  // parts has a fixed size and no length argument, so a larger reply is refused whole, not cut
  // short to fit.
  if (reply.size() > kAesPartsLen) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Operation failed.", "reply_len=%zu max_len=%zu", reply.size(), kAesPartsLen);
    return D_MORE_DATA;
  }
  if (!reply.empty()) std::memcpy(parts, reply.data(), reply.size());
  return D_SUCCESS;
}

// Works in two requests: the first makes dest from the named parts, the second asks for its check
// value, which is compared here. dest therefore exists for a moment before it is verified, and a
// mismatch removes it again.
int ModEftX9_24XorGen(HSESSIONCTX session, const char* dest, DWORD attr, const char* part1, const char* part2,
                      const char* part3, const BYTE* expected_kcv, DWORD expected_kcv_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p dest_key=\"%.60s\" attr=%lu part1=\"%.60s\" part2=\"%.60s\" part3=\"%.60s\" "
               "expected_kcv=%p expected_kcv_len=%lu", session, dest != nullptr ? dest : "NULL",
               static_cast<unsigned long>(attr), part1 != nullptr ? part1 : "NULL", part2 != nullptr ? part2 : "NULL",
               part3 != nullptr ? part3 : "NULL", static_cast<const void*>(expected_kcv),
               static_cast<unsigned long>(expected_kcv_len));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (CheckKeyId(dest, kMaxFQNKeyIdLen, false) != D_SUCCESS)
    return Invalid(session, D_INVALID_KEY_ID, "Invalid destination key id.", "dest_key", dest);
  if (CheckKeyId(part1, kMaxFQNKeyIdLen, false) != D_SUCCESS)
    return Invalid(session, D_INVALID_KEY_ID, "Invalid part 1 key id.", "part1", part1);
  if (CheckKeyId(part2, kMaxFQNKeyIdLen, false) != D_SUCCESS)
    return Invalid(session, D_INVALID_KEY_ID, "Invalid part 2 key id.", "part2", part2);
  // The third part is optional, but an id that is given must be valid.
  if (part3 != nullptr && CheckKeyId(part3, kMaxFQNKeyIdLen, false) != D_SUCCESS)
    return Invalid(session, D_INVALID_KEY_ID, "Invalid part 3 key id.", "part3", part3);
  if (expected_kcv == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Expected KCV cannot be NULL.", "expected_kcv=%p",
                 static_cast<const void*>(expected_kcv));
    return D_INVALID_PARAM;
  }
  // The length must match exactly because the comparison at the end reads kPartKcvLen bytes from
  // expected_kcv.
  if (expected_kcv_len != kPartKcvLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid expected KCV length.", "expected_kcv_len=%lu required=%zu",
                 static_cast<unsigned long>(expected_kcv_len), kPartKcvLen);
    return D_INVALID_DATA_LENGTH;
  }
  EftX9_24XorGen rec{};
  rec.header.SetID(VQ_REQ_EFT_X9_24_XOR_GEN);
  rec.header.SetPayloadLenMinusHeader(sizeof(rec));
  rec.attr = attr;
  PutText(rec.key, dest);
  PutText(rec.parts[0], part1);
  PutText(rec.parts[1], part2);
  PutText(rec.parts[2], part3);
  vq::wire::Request req(VQ_REQ_EFT_X9_24_XOR_GEN);
  req.BodyOf(rec);
  // A failed generation must return here. Going on would compare, and perhaps remove, whatever key
  // already bears the name dest.
  VQ_RETURN_IF_ERROR(eft::StatusReply(session, req));

  BYTE kcv[kPartKcvLen] = {};
  DWORD kcv_len = sizeof(kcv);
  // The ECB kind is requested, so expected_kcv must be of that kind too: a CMAC check value of the
  // right key would normally differ and cost the caller the new key.
  int rv = Mod_Eft_Get_Kcv(session, EFT_KCV_TYPE_ECB, dest, kcv, &kcv_len);
  // A success with another length is treated as a bad reply, so a partly filled buffer is not
  // taken for a mismatch and the key is not removed because of it.
  if (rv == D_SUCCESS && kcv_len != kPartKcvLen) rv = D_INVALID_RESPONSE;
  if (rv != D_SUCCESS) {
    // The new key stays: it was made as asked, only its check is missing.
    VQ_LOG_ERROR(session, rv, "Failed to get KCV.", "dest_key=\"%.60s\"", dest);
    return rv;
  }
  if (std::memcmp(kcv, expected_kcv, kPartKcvLen) == 0) return D_SUCCESS;
  // A key that is not the one the custodians meant must not stay usable;
  // the mismatch is the answer whatever the removal says.
  (void)RemoveObj(session, 0, dest);
  VQ_LOG_ERROR(session, D_INVALID_KEY, "KCV mismatch; destination key removed.", "dest_key=\"%.60s\"", dest);
  return D_INVALID_KEY;
}
