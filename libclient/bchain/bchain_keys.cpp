// SPDX-License-Identifier: Apache-2.0
// Blockchain keys: creation (mini keys, extended master keys from a seed,
// from seed words or from nothing), child derivation, import and export in
// the HSM's formats, Ed25519 to X25519.
#include <cstring>

#include "bchain/bchain.h"
#include "bchain/bchain_common.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_memory.h"
#include "vq_secure.h"

using vq::bchain::CheckFieldName;
using vq::bchain::Text;

namespace {

// Range limits for CheckCreatePkData. The table below is indexed by type - 1, so a new key type
// needs its length added there in the same position, and kMaxType moved along with it.
constexpr BYTE kMinType = VQ_BCHAIN_KEY_MINIKEY;
constexpr BYTE kMaxType = VQ_BCHAIN_KEY_BIP32_P256_XPRV;
// Data length each key type takes, by type - 1.
constexpr DWORD kCreateDataLen[] = {0, sizeof(VQ_BCHAIN_BIP32_SEED_XPRV_DATA), sizeof(VQ_BCHAIN_BIP39_SEED_XPRV_DATA),
                                    1, 1, 1};
// Highest format number for import as well as export; both go through IsPkExportFormat.
constexpr BYTE kMaxFormat = 11;

// A copy of caller data that holds a seed: wiped on every path.
template <class T>
struct Wiped {
  // Starts as zeros. The fill functions below write only the bytes they have, so this is what
  // makes the unused tail of a record go out as zeros instead of stack contents.
  T v{};
  Wiped() = default;
  // Copies are barred, so a seed stays in the one object whose destructor wipes it.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // Runs on early returns too, such as those inside VQ_RETURN_IF_ERROR. It overwrites the raw
  // bytes of v, so T has to be plain data: memory reached through a pointer member would not be
  // wiped.
  ~Wiped() { vq::SecureZero(&v, sizeof(v)); }
};

// Logs and yields the code in one step, so a check can end with "return InvalidVersion(ver)". It
// has no session to log under; the senders log the failure again with theirs.
int InvalidVersion(BYTE ver) {
  VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid version.", "ver=%u", ver);
  return D_INVALID_PARAM;
}

// The part both derivation checks share, after the ones of their own.
int CheckCkdNames(const char* par, const char* dst) {
  // CheckFQNKeyId reports its reason through rv. The || stops at the first bad name, so rv belongs
  // to par when both are bad, and dst is then not looked at. The result depends on rv being set
  // whenever the check returns false.
  int rv = D_SUCCESS;
  if (!CheckFQNKeyId(par, rv, false) || !CheckFQNKeyId(dst, rv, false)) {
    VQ_LOG_ERROR(nullptr, rv, "Invalid par or dst.", "par=\"%.50s\" dst=\"%.50s\"", Text(par), Text(dst));
  }
  return rv;
}

// One body for both curve derivations; valid_type supplies the only difference, the set of
// derivation types. With ckd_type 2, IsValidEd25519CkdType lets the call pass and
// IsValidP256CkdType ends it with D_INVALID_PARAM. The first failure decides the code: names, then
// the output pointer, then type, then version.
int CheckCurveCkdParams(bool (*valid_type)(BYTE), BYTE ckd_type, BYTE ver, const char* par, const char* dst,
                        const VQ_BCHAIN_KEY_INFO* info) {
  VQ_RETURN_IF_ERROR(CheckCkdNames(par, dst));
  if (info == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "out_key_info cannot be null.", "out_key_info=%p",
                 static_cast<const void*>(info));
    return D_INVALID_PARAM;
  }
  if (!valid_type(ckd_type)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid CKD type.", "ckd_type=%u", ckd_type);
    return D_INVALID_PARAM;
  }
  if (!IsValidXPrvVersion(ver)) return InvalidVersion(ver);
  return D_SUCCESS;
}

// Common sender behind the Ed25519 and P-256 derivations, which differ in request code and
// valid_type. Nothing is sent until the session and all parameters have passed. The callers write
// the entry log, so this function logs failures only.
int CurveCkd(HSESSIONCTX session, DWORD code, bool (*valid_type)(BYTE), BYTE ckd_type, BYTE ver, DWORD index,
             DWORD attribute, const char* par, const char* dst, VQ_BCHAIN_KEY_INFO* out_key_info) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckCurveCkdParams(valid_type, ckd_type, ver, par, dst, out_key_info);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "ckd_type=%u ver=%u par=\"%.50s\" dst=\"%.50s\"", ckd_type, ver,
                 Text(par), Text(dst));
    return rv;
  }
  vq::wire::Request req(code);
  // The field order is the wire layout. BLOCKCHAIN_KEY is added whatever the caller passed, so a
  // derived key carries the bit even with attribute 0.
  req.U8(ckd_type).U8(ver).U32(index).U32(attribute | BLOCKCHAIN_KEY);
  req.IdField(par, VQ_BCHAIN_ID_FIELD).IdField(dst, VQ_BCHAIN_ID_FIELD);
  // 10 is ckd_type 1 + ver 1 + index 4 + attribute 4, followed by the two name fields. The
  // assertion compares the record type with this hand-written sum, not with the fields queued
  // above, so a changed field means changing all three.
  static_assert(sizeof(BchainBip32CurveXprvCkd) == sizeof(MSG_HEADER) + 10 + 2 * VQ_BCHAIN_ID_FIELD);
  return vq::bchain::ExchangeKeyInfo(session, req, out_key_info, sizeof(VQ_BCHAIN_KEY_INFO), nullptr);
}

}  // namespace

// A list, not a range: 4 or 0x81 is refused. The same set serves key creation and all three
// derivations. Export has its own set in IsPkExportVer, where 0 and 0xB0 pass and 1 to 3 do not.
bool IsValidXPrvVersion(BYTE ver) { return ver == 1 || ver == 2 || ver == 3 || ver == 0x80 || ver == 0xEF; }
bool IsValidEd25519CkdType(BYTE type) { return type == 1 || type == 2; }
bool IsValidP256CkdType(BYTE type) { return type == 1; }
bool IsPkExportVer(BYTE ver) { return ver == 0 || ver == 0x80 || ver == 0xEF || ver == 0xB0; }
// Also the format check of CheckPkImportParams, despite its name, so widening it for export opens
// the format for import too. Format 0 is refused.
bool IsPkExportFormat(BYTE format) { return format >= 1 && format <= kMaxFormat; }

// Spreads a length over three one-byte counts, filling each before the next: 16 gives 16, 0, 0 and
// 600 gives 255, 255, 90. Each count is capped before the cast, since a plain cast would turn 256
// into 0. The three hold at most 765 together and anything beyond is dropped without a sign, so
// callers check the length first.
BchainCreatePkSeedPartsLen DivideSeed3Parts(DWORD len) {
  BchainCreatePkSeedPartsLen parts{};
  DWORD left = len;
  parts.len1 = static_cast<BYTE>(left < 255 ? left : 255);
  left -= parts.len1;
  parts.len2 = static_cast<BYTE>(left < 255 ? left : 255);
  left -= parts.len2;
  parts.len3 = static_cast<BYTE>(left < 255 ? left : 255);
  return parts;
}

// Checks what can be told without opening a seed record. The version inside a seed record, and the
// seed's own length, are checked later by SetBip32SeedXprv or SetBip39SeedXprv.
int CheckCreatePkData(BYTE type, const BYTE* data, DWORD data_len) {
  if (type < kMinType || type > kMaxType) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid type.", "type=%u", type);
    return D_INVALID_PARAM;
  }
  // A mini key has no input data, so null is fine there; its table length of 0 then requires
  // data_len to be 0 as well.
  if (type != VQ_BCHAIN_KEY_MINIKEY && data == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Data can't be null.", "type=%u data=%p", type,
                 static_cast<const void*>(data));
    return D_INVALID_PARAM;
  }
  // The length must match exactly, not just suffice. The range check above has to come first,
  // because it keeps type - 1 inside the table.
  if (data_len != kCreateDataLen[type - 1]) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid in data length.", "type=%u data=%p data_len=%u", type,
                 static_cast<const void*>(data), data_len);
    return D_INVALID_DATA_LENGTH;
  }
  // Relies on the numbering: the types from VQ_BCHAIN_KEY_BIP32_XPRV up are the ones whose whole
  // data is a single version byte. data[0] can be read because the null and length checks have
  // passed.
  if (type >= VQ_BCHAIN_KEY_BIP32_XPRV && !IsValidXPrvVersion(data[0])) return InvalidVersion(data[0]);
  return D_SUCCESS;
}

// Fills a record the caller has already zeroed: only the first seed_len bytes of out->seed are
// written. A length of 0 is accepted here and gives the counts 0, 0, 0. On failure out is left as
// it was.
int SetBip32SeedXprv(BchainCreatePkBip32SeedXprv* out, BYTE ver, const BYTE* seed, DWORD seed_len) {
  if (seed == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Seed cannot be null.", nullptr);
    return D_INVALID_PARAM;
  }
  if (!IsValidXPrvVersion(ver)) return InvalidVersion(ver);
  // seed_len comes from inside the caller's record, and nothing before this line has bounded it.
  // It must be checked ahead of both the split and the copy.
  if (seed_len > VQ_BCHAIN_MAX_SEED_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid seed length.", "seed_len=%u", seed_len);
    return D_INVALID_DATA_LENGTH;
  }
  out->seed_len = DivideSeed3Parts(seed_len);
  out->ver = ver;
  if (seed_len != 0) memcpy(out->seed, seed, seed_len);
  return D_SUCCESS;
}

// Like SetBip32SeedXprv, but the lengths come from the strings' terminators instead of a length
// field. Empty words and an empty passphrase both pass.
int SetBip39SeedXprv(BchainCreatePkBip39SeedXprv* out, BYTE ver, const char* words, const char* pwd) {
  if (words == nullptr || pwd == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Seed or pwd cannot be null.", nullptr);
    return D_INVALID_PARAM;
  }
  if (!IsValidXPrvVersion(ver)) return InvalidVersion(ver);
  // Words or a passphrase that fill their field have lost their end: a cut
  // sentence would make another key than the one the caller's words name.
  const size_t words_len = strnlen(words, VQ_BCHAIN_MAX_SEED_LEN + 1);
  // Looking one byte past the maximum tells the cases apart: a result equal to the maximum is a
  // full-length string with its terminator, while maximum + 1 means none was found. The search
  // also never reads further than that.
  const size_t pwd_len = strnlen(pwd, VQ_BCHAIN_MAX_PWD_LEN + 1);
  if (words_len > VQ_BCHAIN_MAX_SEED_LEN || pwd_len > VQ_BCHAIN_MAX_PWD_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Seed words or passphrase without terminator.",
                 "seed_len=%zu pwd_len=%zu", words_len, pwd_len);
    return D_INVALID_DATA_LENGTH;
  }
  out->seed_len = DivideSeed3Parts(static_cast<DWORD>(words_len));
  out->ver = ver;
  // The passphrase length travels in one byte, so VQ_BCHAIN_MAX_PWD_LEN must stay at or below 255.
  out->pwd_len = static_cast<BYTE>(pwd_len);
  // The terminators are not copied. The receiver has the lengths, and the rest of each field keeps
  // the zeros the record started with.
  memcpy(out->seed, words, words_len);
  memcpy(out->pwd, pwd, pwd_len);
  return D_SUCCESS;
}

// Builds the type-dependent body of a creation request. Seed records are copied into an aligned
// local, checked, rebuilt in wire form in a second local and only then written to out, so a
// refused record leaves out untouched. Both locals are wiped on return. out must arrive zeroed,
// since the shorter types write one byte or none.
int CopyBchainCreatePkData(BYTE type, BYTE* out, const BYTE* data, DWORD data_len) {
  switch (type) {
    case VQ_BCHAIN_KEY_BIP32_SEED_XPRV: {
      // Guards the memcpy below, which reads a whole record from data regardless of data_len.
      if (data_len != sizeof(VQ_BCHAIN_BIP32_SEED_XPRV_DATA)) return D_INVALID_DATA_LENGTH;
      Wiped<VQ_BCHAIN_BIP32_SEED_XPRV_DATA> in;
      Wiped<BchainCreatePkBip32SeedXprv> rec;
      memcpy(&in.v, data, sizeof(in.v));
      VQ_RETURN_IF_ERROR(SetBip32SeedXprv(&rec.v, in.v.bVer, in.v.pbSeed, in.v.dwSeedLen));
      memcpy(out, &rec.v, sizeof(rec.v));
      return D_SUCCESS;
    }
    case VQ_BCHAIN_KEY_BIP39_SEED_XPRV: {
      if (data_len != sizeof(VQ_BCHAIN_BIP39_SEED_XPRV_DATA)) return D_INVALID_DATA_LENGTH;
      Wiped<VQ_BCHAIN_BIP39_SEED_XPRV_DATA> in;
      Wiped<BchainCreatePkBip39SeedXprv> rec;
      memcpy(&in.v, data, sizeof(in.v));
      VQ_RETURN_IF_ERROR(SetBip39SeedXprv(&rec.v, in.v.bVer, in.v.szSeed, in.v.szPwd));
      memcpy(out, &rec.v, sizeof(rec.v));
      return D_SUCCESS;
    }
    case VQ_BCHAIN_KEY_BIP32_XPRV:
    case VQ_BCHAIN_KEY_BIP32_ED25519_XPRV:
    case VQ_BCHAIN_KEY_BIP32_P256_XPRV:
      // The version byte is the entire input of these types; the rest of the body stays zero.
      out[0] = data[0];
      return D_SUCCESS;
    // Reached by the mini key, which has nothing to send. Other values end here as success too, so
    // the type has to pass CheckCreatePkData first.
    default:
      return D_SUCCESS;
  }
}

// Creates a key in the HSM under id. The reply is a result code only, so no key data comes back;
// export or key information has to be asked for separately.
int Mod_Bchain_Create_Pk(HSESSIONCTX session, BYTE type, DWORD attribute, const char* id, const BYTE* data,
                         DWORD data_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p type=%u attribute=%u id=\"%.50s\" data=%p data_len=%u", session, type,
               attribute, Text(id), static_cast<const void*>(data), data_len);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Id cannot be null.", "id=%p", static_cast<const void*>(id));
    return D_INVALID_PARAM;
  }
  VQ_RETURN_IF_ERROR(CheckFieldName(session, id, "id"));
  int rv = CheckCreatePkData(type, data, data_len);
  Wiped<BYTE[VQ_BCHAIN_CREATE_DATA_LEN]> body;
  // Copying is tried only after CheckCreatePkData has passed, since the copy uses data without a
  // null check. Both failures share the log below.
  if (rv == D_SUCCESS) rv = CopyBchainCreatePkData(type, body.v, data, data_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "type=%u data=%p data_len=%u", type, static_cast<const void*>(data),
                 data_len);
    return rv;
  }
  vq::wire::Request req(VQ_REQ_BCHAIN_CREATE_PK);
  // The body is sent at its full fixed length for every key type, so the request size does not
  // depend on the type. The 5 in the assertion below is type 1 + attribute 4.
  req.U8(type).U32(attribute | BLOCKCHAIN_KEY).IdField(id, VQ_BCHAIN_ID_FIELD).Bytes(body.v, sizeof(body.v));
  static_assert(sizeof(BchainCreatePk) == sizeof(MSG_HEADER) + 5 + VQ_BCHAIN_ID_FIELD + VQ_BCHAIN_CREATE_DATA_LEN);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

// Same order of checks as CheckCurveCkdParams, without a derivation type, which this request does
// not have.
int CheckBip32XprvCkdParams(BYTE ver, const char* par, const char* dst, const VQ_BCHAIN_KEY_INFO* info) {
  VQ_RETURN_IF_ERROR(CheckCkdNames(par, dst));
  if (info == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "out_key cannot be null.", "out_key_info=%p",
                 static_cast<const void*>(info));
    return D_INVALID_PARAM;
  }
  if (!IsValidXPrvVersion(ver)) return InvalidVersion(ver);
  return D_SUCCESS;
}

int CheckBip32Ed25519XprvCkdParams(BYTE ckd_type, BYTE ver, const char* par, const char* dst,
                                   const VQ_BCHAIN_KEY_INFO* info) {
  return CheckCurveCkdParams(IsValidEd25519CkdType, ckd_type, ver, par, dst, info);
}

int CheckBip32P256XprvCkdParams(BYTE ckd_type, BYTE ver, const char* par, const char* dst,
                                const VQ_BCHAIN_KEY_INFO* info) {
  return CheckCurveCkdParams(IsValidP256CkdType, ckd_type, ver, par, dst, info);
}

// Derives dst from par by BIP32. The index is passed on unchecked because its whole 32-bit range
// is meaningful: from 0x80000000 up it asks for a hardened child, so 0x80000000 itself is the
// first hardened one.
int Mod_Bchain_Bip32_Xprv_Ckd(HSESSIONCTX session, BYTE ver, DWORD index, DWORD attribute, const char* par,
                              const char* dst, VQ_BCHAIN_KEY_INFO* out_key_info) {
  VQ_LOG_ENTRY(session, "session_ptr=%p ver=%u index=%u attribute=%u par=\"%.50s\" dst=\"%.50s\" out_key_info=%p",
               session, ver, index, attribute, Text(par), Text(dst), static_cast<void*>(out_key_info));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckBip32XprvCkdParams(ver, par, dst, out_key_info);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "ver=%u par=\"%.50s\" dst=\"%.50s\"", ver, Text(par), Text(dst));
    return rv;
  }
  vq::wire::Request req(VQ_REQ_BCHAIN_BIP32_CKD);
  // No derivation type here, so the fixed part is 1 + 4 + 4 = 9 bytes, one fewer than in CurveCkd.
  req.U8(ver).U32(index).U32(attribute | BLOCKCHAIN_KEY);
  req.IdField(par, VQ_BCHAIN_ID_FIELD).IdField(dst, VQ_BCHAIN_ID_FIELD);
  static_assert(sizeof(BchainBip32XprvCkd) == sizeof(MSG_HEADER) + 9 + 2 * VQ_BCHAIN_ID_FIELD);
  return vq::bchain::ExchangeKeyInfo(session, req, out_key_info, sizeof(VQ_BCHAIN_KEY_INFO), nullptr);
}

int Mod_Bchain_Bip32_Ed25519_Xprv_Ckd(HSESSIONCTX session, BYTE ckd_type, BYTE ver, DWORD index, DWORD attribute,
                                      const char* par, const char* dst, VQ_BCHAIN_KEY_INFO* out_key_info) {
  VQ_LOG_ENTRY(session,
               "session_ptr=%p ckd_type=%u ver=%u index=%u attribute=%u par=\"%.50s\" dst=\"%.50s\" out_key_info=%p",
               session, ckd_type, ver, index, attribute, Text(par), Text(dst), static_cast<void*>(out_key_info));
  return CurveCkd(session, VQ_REQ_BCHAIN_BIP32_ED25519_CKD, IsValidEd25519CkdType, ckd_type, ver, index, attribute,
                  par, dst, out_key_info);
}

int Mod_Bchain_Bip32_P256_Xprv_Ckd(HSESSIONCTX session, BYTE ckd_type, BYTE ver, DWORD index, DWORD attribute,
                                   const char* par, const char* dst, VQ_BCHAIN_KEY_INFO* out_key_info) {
  VQ_LOG_ENTRY(session,
               "session_ptr=%p ckd_type=%u ver=%u index=%u attribute=%u par=\"%.50s\" dst=\"%.50s\" out_key_info=%p",
               session, ckd_type, ver, index, attribute, Text(par), Text(dst), static_cast<void*>(out_key_info));
  return CurveCkd(session, VQ_REQ_BCHAIN_BIP32_P256_CKD, IsValidP256CkdType, ckd_type, ver, index, attribute, par,
                  dst, out_key_info);
}

// Tests only that there is data and that the format number is known. Whether the bytes fit the
// format is not examined on this side.
int CheckPkImportParams(BYTE format, const BYTE* data, DWORD data_len) {
  if (data == nullptr || data_len == 0) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Data cannot be NULL or empty.", "data=%p data_len=%u",
                 static_cast<const void*>(data), data_len);
    return D_INVALID_PARAM;
  }
  if (!IsPkExportFormat(format)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid format.", "format=%u", format);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

int Mod_Bchain_Pk_Import(HSESSIONCTX session, BYTE format, DWORD attribute, const char* id, const BYTE* data,
                         DWORD data_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p format=%u attribute=%u id=\"%.50s\" data=%p data_len=%u", session, format,
               attribute, Text(id), static_cast<const void*>(data), data_len);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Id cannot be null.", "id=%p", static_cast<const void*>(id));
    return D_INVALID_PARAM;
  }
  // Needs the null check above to have run. A name too long for its field is refused, not
  // shortened.
  VQ_RETURN_IF_ERROR(CheckFieldName(session, id, "id"));
  int rv = CheckPkImportParams(format, data, data_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "format=%u data=%p data_len=%u", format,
                 static_cast<const void*>(data), data_len);
    return rv;
  }
  // The record and the key leave in one write.
  vq::wire::Request req(VQ_REQ_BCHAIN_PK_IMPORT);
  // The assertion below covers the fixed part only, 1 + 4 bytes and the name; the key follows it
  // with its own length of data_len.
  req.U8(format).U32(attribute | BLOCKCHAIN_KEY).IdField(id, VQ_BCHAIN_ID_FIELD).Trailing(data, data_len);
  static_assert(sizeof(BchainPkImport) == sizeof(MSG_HEADER) + 5 + VQ_BCHAIN_ID_FIELD);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

// data and data_len are the places the result will go to, so only these pointers are checked, not
// what they hold.
int CheckPkExportParams(BYTE format, BYTE ver, BYTE compressed, const char* id, BYTE* const* data,
                        const DWORD* data_len) {
  if (id == nullptr || id[0] == '\0') {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Id cannot be null or empty.", "id=%p", static_cast<const void*>(id));
    return D_INVALID_PARAM;
  }
  if (data == nullptr || data_len == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Data and data length cannot be NULL.", "data=%p data_len=%p",
                 static_cast<const void*>(data), static_cast<const void*>(data_len));
    return D_INVALID_PARAM;
  }
  if (!IsPkExportVer(ver)) return InvalidVersion(ver);
  // Version 0 is valid with the other formats, for example format 4, but not with format 1, which
  // needs one of 0x80, 0xEF or 0xB0.
  if (ver == 0 && format == 1) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid invalid ver/format values.", "ver=%u format=%u", ver, format);
    return D_INVALID_PARAM;
  }
  if (compressed > 1) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid compression value.", "is_compressed=%u", compressed);
    return D_INVALID_PARAM;
  }
  if (!IsPkExportFormat(format)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid format.", "format=%u", format);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// Exports a key into a buffer allocated here, which the caller releases with DFree. *data and
// *data_len are set only at the very end, so after a failure they still hold what the caller put
// there and must not be freed as a result.
int Mod_Bchain_Pk_Export(HSESSIONCTX session, BYTE format, BYTE ver, BYTE compressed, const char* id,
                         BYTE** data, DWORD* data_len) {
  // This line runs before the parameter checks, so it has to cope with a null data_len itself.
  VQ_LOG_ENTRY(session, "session_ptr=%p format=%u ver=%u is_compressed=%u id=\"%.50s\" data_ptr=%p data_len=%u",
               session, format, ver, compressed, Text(id), static_cast<void*>(data), data_len ? *data_len : 0);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckPkExportParams(format, ver, compressed, id, data, data_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "format=%u ver=%u is_compressed=%u id=\"%.50s\" data_ptr=%p",
                 format, ver, compressed, Text(id), static_cast<void*>(data));
    return rv;
  }
  // Comes after CheckPkExportParams, which has already refused a null or empty id; what is left to
  // catch is a name too long for the field.
  VQ_RETURN_IF_ERROR(CheckFieldName(session, id, "id"));
  vq::wire::Request req(VQ_REQ_BCHAIN_PK_EXPORT);
  req.U8(format).U8(ver).U8(compressed).IdField(id, VQ_BCHAIN_ID_FIELD);
  static_assert(sizeof(BchainPkExport) == sizeof(MSG_HEADER) + 3 + VQ_BCHAIN_ID_FIELD);
  // The exported key is key material: kept in wiped storage until handed out.
  vq::SecureVector reply;
  // The reply's length is not known in advance, so the vector grows to fit it.
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::GrowSecure{&reply}));
  // Asks for at least one byte, so that an empty reply still gives a real pointer with length 0
  // and a null result can only mean that memory ran out.
  auto* out = static_cast<BYTE*>(Malloc(static_cast<uint32_t>(reply.empty() ? 1 : reply.size())));
  if (out == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Operation failed.", "data_len=%zu", reply.size());
    return D_MEMORY_ALLOC;
  }
  if (!reply.empty()) memcpy(out, reply.data(), reply.size());
  *data = out;
  *data_len = static_cast<DWORD>(reply.size());
  return D_SUCCESS;
}

// Checks the names one at a time, so the log says which of them was refused, and stops at the
// first.
int CheckBchainEd2XParams(const char* pk, const char* to) {
  int rv = D_SUCCESS;
  if (!CheckFQNKeyId(pk, rv, false)) {
    VQ_LOG_ERROR(nullptr, rv, "Invalid pk.", "pk=\"%.50s\"", Text(pk));
    return rv;
  }
  if (!CheckFQNKeyId(to, rv, false)) {
    VQ_LOG_ERROR(nullptr, rv, "Invalid to.", "to=\"%.50s\"", Text(to));
    return rv;
  }
  return D_SUCCESS;
}

int Mod_Bchain_Ed2X(HSESSIONCTX session, const char* pk, const char* to, DWORD attribute) {
  VQ_LOG_ENTRY(session, "session_ptr=%p pk=\"%.50s\" to=\"%.50s\" attr=%u", session, Text(pk), Text(to), attribute);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckBchainEd2XParams(pk, to);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "pk=\"%.50s\" to=\"%.50s\" attr=%u", Text(pk), Text(to), attribute);
    return rv;
  }
  vq::wire::Request req(VQ_REQ_BCHAIN_ED2X);
  // The attributes come last here and go out without BLOCKCHAIN_KEY, unlike the other requests
  // that make a key: passing 0x20 stores exactly 0x20. Adding the bit for uniformity would change
  // the keys this call makes.
  req.IdField(pk, VQ_BCHAIN_ID_FIELD).IdField(to, VQ_BCHAIN_ID_FIELD).U32(attribute);
  static_assert(sizeof(BchainEd2X) == sizeof(MSG_HEADER) + 2 * VQ_BCHAIN_ID_FIELD + 4);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

// Single entry for the three derivations. opt decides which record type is read from in, and no
// length is passed, so the caller must supply a whole record of that type. Field checks and
// logging are left to the function each case calls.
int Mod_Bchain_Create_Ckd(HSESSIONCTX session, DWORD opt, const BYTE* in, BYTE* out) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (in == nullptr || out == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "In or out parameter cannot be null.", "in=%p out=%p",
                 static_cast<const void*>(in), static_cast<void*>(out));
    return D_INVALID_PARAM;
  }
  // The caller's records may sit at any address: read them by copy.
  VQ_BCHAIN_KEY_INFO info{};
  int rv;
  switch (opt) {
    case VQ_BCHAIN_CKD_OPT_BIP32: {
      VQ_BCHAIN_BIP32_CKD_IN_INFO b;
      memcpy(&b, in, sizeof(b));
      rv = Mod_Bchain_Bip32_Xprv_Ckd(session, b.bVersion, b.dwIndex, b.dwAttributes, b.szPar, b.szDst, &info);
      break;
    }
    case VQ_BCHAIN_CKD_OPT_ED25519: {
      VQ_BCHAIN_BIP32_ED25519_CKD_IN_INFO e;
      memcpy(&e, in, sizeof(e));
      // The curve records wrap the plain BIP32 record and add a derivation type, so the common
      // fields are read through the base.
      const VQ_BCHAIN_BIP32_CKD_IN_INFO& b = e.stBaseInfo;
      rv = Mod_Bchain_Bip32_Ed25519_Xprv_Ckd(session, e.bCkdType, b.bVersion, b.dwIndex, b.dwAttributes, b.szPar,
                                             b.szDst, &info);
      break;
    }
    case VQ_BCHAIN_CKD_OPT_P256: {
      VQ_BCHAIN_BIP32_P256_CKD_IN_INFO p;
      memcpy(&p, in, sizeof(p));
      const VQ_BCHAIN_BIP32_CKD_IN_INFO& b = p.stBaseInfo;
      rv = Mod_Bchain_Bip32_P256_Xprv_Ckd(session, p.bCkdType, b.bVersion, b.dwIndex, b.dwAttributes, b.szPar,
                                          b.szDst, &info);
      break;
    }
    default:
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid option.", "opt=%u", opt);
      return D_INVALID_PARAM;
  }
  // out is written by copy, so it needs no alignment, and only on success; after a failure the
  // caller's record is unchanged.
  if (rv == D_SUCCESS) memcpy(out, &info, sizeof(info));
  return rv;
}
