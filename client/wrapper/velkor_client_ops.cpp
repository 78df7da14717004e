// SPDX-License-Identifier: Apache-2.0
// VelkorClient's administration, user, key-parameter, encryption, KEM,
// blockchain-key, M-of-N and secret-keeping methods.
#include <cstring>
#include <string>
#include <vector>

#include "wrapper/velkor_client.h"
#include "wrapper/velkor_client_util.h"
#include "helpers/vq_client_helper_params.h"
#include "vq_client_helper_sc.h"
#include "helpers/vq_client_helper_server.h"
#include "vq_secure.h"

using namespace vq_client_detail;

namespace {

// The limit counts characters without the terminator. CkdRecord applies it to the parent id and
// the new id alike.
constexpr DWORD kBchainIdMax = 49;
// Room for the checksum text in SKeepCalcShareCks, which also uses it as the furthest point to
// look for a terminator.
constexpr DWORD kShareCksLen = 5;

// A user id in a USER_INFO record; a longer id is refused, not cut.
bool UserInfoFor(const char* user, USER_INFO& info) {
  // Clearing the whole record first leaves fields the caller doesn't set, such as dwAuthMask, at
  // zero rather than stack leftovers. It also means callers must fill their own fields after this
  // call, not before.
  std::memset(&info, 0, sizeof(info));
  return PutText(info.szUserId, sizeof(info.szUserId) - 1, user);
}

// The child-derivation record of two ids of at most 49 characters.
bool CkdRecord(const char* parent_id, const char* new_id, BYTE version, DWORD index, DWORD attr,
               VQ_BCHAIN_BIP32_CKD_IN_INFO& in) {
  // Only the record passed in is cleared. The Ed25519 and P-256 callers pass the nested
  // stBaseInfo, so the bCkdType they set beforehand in the outer record survives.
  std::memset(&in, 0, sizeof(in));
  in.bVersion = version;
  in.dwIndex = index;
  in.dwAttributes = attr;
  // If the parent id is refused, the new id is not even tried. The half-filled record does no harm
  // because callers return kInvalidParam without using it.
  return PutText(in.szPar, kBchainIdMax, parent_id) && PutText(in.szDst, kBchainIdMax, new_id);
}

}  // namespace

// ---- administration, users and statistics -------------------------------------------

int VelkorClient::AdmOperation(DWORD op, BYTE* data, DWORD data_len, DWORD flags) {
  // The one gateway for administrative operations in this class: op decides how data is read or
  // filled, so the buffer type and length must fit the op.
  return DAdmOperation(session_, op, data, data_len, flags);
}

// gflags is a by-value copy, so the mutable pointer that AdmOperation needs never reaches the
// caller's variable.
int VelkorClient::SetSecPolicyGflags(DWORD gflags) {
  return AdmOperation(AO_SET_SEC_POLICY_GFLAGS, reinterpret_cast<BYTE*>(&gflags), sizeof(gflags), 0);
}

// The result is written straight into the caller's variable. The length goes in by value, so no
// returned size is available to check.
int VelkorClient::GetSecPolicyGflags(DWORD& gflags) {
  return AdmOperation(AO_GET_SEC_POLICY_GFLAGS, reinterpret_cast<BYTE*>(&gflags), sizeof(gflags), 0);
}

// The null check has to come before strlen. The length includes the terminator, so "abc" is sent
// as 4 bytes; the user methods further down send their text without it.
int VelkorClient::SetReplDomain(const char* domain) {
  if (domain == nullptr) return kInvalidParam;
  return AdmOperation(AO_SET_REPL_DOMAIN, reinterpret_cast<BYTE*>(const_cast<char*>(domain)),
                      static_cast<DWORD>(std::strlen(domain) + 1), 0);
}

int VelkorClient::GetReplDomain(std::string& domain) {
  SYS_REPL_INFO info{};
  BOOL final = FALSE;
  DWORD len = sizeof(info);
  const int rv = DGetHsmInfo(session_, &final, HI_REPL_INFO, reinterpret_cast<BYTE*>(&info), &len, 0);
  if (rv == D_SUCCESS) {
    // Forces an end to the text inside the array, so the string assignment below cannot read past
    // the record even if the field came back full.
    info.szDomain[sizeof(info.szDomain) - 1] = '\0';
    domain = info.szDomain;
  }
  return rv;
}

int VelkorClient::GetHsmOpMode(DWORD& op_mode) {
  int rv = D_SUCCESS;
  // The roles are swapped compared with other calls: the mode is the return value and the status
  // comes back through rv. op_mode is therefore assigned on failure too, and means something only
  // when the returned status is D_SUCCESS.
  op_mode = GetOperationMode(session_, rv);
  return rv;
}

int VelkorClient::GetStats(DWORD& session_count, DWORD& cpu, DWORD& mem_used) {
  // The null pointers fill the slots of statistics that this method does not hand out.
  return DGetStatInfo(session_, &session_count, &cpu, nullptr, nullptr, &mem_used, nullptr, nullptr);
}

int VelkorClient::GetLogEvents(LogEventCallback cb, void* param) { return DGetLogEvents(session_, cb, param); }

int VelkorClient::NsAuthSetState(DWORD acl, BYTE state, VQ_SC_M_OF_N_SHADOW* parts, DWORD parts_count) {
  return DNSAuthSetState(session_, acl, state, parts, parts_count, 0);
}
// parts is not const because the pointer form takes a mutable array. The count is taken from the
// vector, so it should hold only the parts to be submitted.
int VelkorClient::NsAuthSetState(DWORD acl, BYTE state, std::vector<VQ_SC_M_OF_N_SHADOW>& parts) {
  return NsAuthSetState(acl, state, parts.data(), static_cast<DWORD>(parts.size()));
}
// A second name for NsAuthSetState. Both spellings share one path, so a change made there takes
// effect here as well.
int VelkorClient::SetNSAuthState(DWORD acl, BYTE state, VQ_SC_M_OF_N_SHADOW* parts, DWORD parts_count) {
  return NsAuthSetState(acl, state, parts, parts_count);
}
int VelkorClient::SetNSAuthState(DWORD acl, BYTE state, std::vector<VQ_SC_M_OF_N_SHADOW>& parts) {
  return NsAuthSetState(acl, state, parts);
}

// The password goes out without its terminator: "secret" is 6 bytes. An empty string is let
// through with length 0; only null is refused here.
int VelkorClient::SetUserPassword(const char* pwd) {
  if (pwd == nullptr) return kInvalidParam;
  return SetUserParam(UP_PASSWORD, reinterpret_cast<BYTE*>(const_cast<char*>(pwd)),
                      static_cast<DWORD>(std::strlen(pwd)));
}

int VelkorClient::SetUserParam(DWORD param, BYTE* data, DWORD data_len) {
  return DSetUserParam(session_, param, data, data_len, 0);
}

// The user is named by bare text whose length leaves out the terminator, unlike SetUserAcl, which
// needs a USER_INFO record to carry the mask along with the id.
int VelkorClient::BlockUser(const char* user) {
  if (user == nullptr) return kInvalidParam;
  return SetUserParam(UP_BLOCK_USR, reinterpret_cast<BYTE*>(const_cast<char*>(user)),
                      static_cast<DWORD>(std::strlen(user)));
}

int VelkorClient::UnblockUser(const char* user) {
  if (user == nullptr) return kInvalidParam;
  return SetUserParam(UP_UNBLOCK_USR, reinterpret_cast<BYTE*>(const_cast<char*>(user)),
                      static_cast<DWORD>(std::strlen(user)));
}

int VelkorClient::SetUserAcl(const char* user, DWORD acl) {
  USER_INFO info;
  if (!UserInfoFor(user, info)) return kInvalidParam;
  // Has to follow UserInfoFor, which zeroes the record and would wipe a mask set earlier.
  info.dwAuthMask = acl;
  return SetUserParam(UP_AUTH_MASK, reinterpret_cast<BYTE*>(&info), sizeof(info));
}

int VelkorClient::GetUserParam(DWORD param, BYTE* data, DWORD* data_len) {
  return DGetUserParam(session_, param, data, data_len, 0);
}

// The same record works in both directions: it carries the user id in and brings the mask back. On
// failure acl keeps the value the caller had.
int VelkorClient::GetUserAcl(const char* user, DWORD& acl) {
  USER_INFO info;
  if (!UserInfoFor(user, info)) return kInvalidParam;
  DWORD len = sizeof(info);
  const int rv = GetUserParam(UP_AUTH_MASK, reinterpret_cast<BYTE*>(&info), &len);
  if (rv == D_SUCCESS) acl = info.dwAuthMask;
  // Wipes the stack copy of the user record on success and failure alike, after the mask has been
  // copied out. SecureZero is used since a plain memset just before return may be optimised away.
  vq::SecureZero(&info, sizeof(info));
  return rv;
}

int VelkorClient::GetUserBlockStatus(USER_BLOCK& info) {
  // The length tells the call how much room the fixed-size record has. The value it returns is not
  // passed on, so callers go by the status alone.
  DWORD len = sizeof(info);
  return GetUserParam(UP_BLOCK_USR, reinterpret_cast<BYTE*>(&info), &len);
}

int VelkorClient::GetUserObjCount(VQ_USER_OBJ_COUNT& count) {
  DWORD len = sizeof(count);
  return GetUserParam(UP_USR_OBJ_COUNT, reinterpret_cast<BYTE*>(&count), &len);
}

// ---- more objects and keys ------------------------------------------------------------

int VelkorClient::GetObjectHandleOffline(const char* /*object_name*/, GET_USR_KEY_OFFLINE* key_info,
                                         HKEYCTX* object_ctx) {
  // The key is described by key_info instead of a name. The structure travels in the argument
  // typed as text, and USR_KEY_OFFLINE tells the call to read it that way, so the flag and the
  // cast must stay together.
  return DGetUserKey(session_, reinterpret_cast<char*>(key_info), USR_KEY_OFFLINE, object_ctx);
}

int VelkorClient::GetObjStats(HKEYCTX key, VQ_OBJ_STATS& stats) {
  DWORD len = sizeof(stats);
  return DGetKeyParam(key, DKP_OBJ_STATS, reinterpret_cast<BYTE*>(&stats), &len, 0);
}

// Opens the object by name, asks the handle overload for the figures and closes the handle again.
// The result of closing is dropped, so the caller sees the status of the query.
int VelkorClient::GetObjStats(const char* object_name, VQ_OBJ_STATS& stats) {
  HKEYCTX key = nullptr;
  int rv = GetObjectHandle(object_name, &key);
  // Returning here without DDestroyKey is intended: a failed lookup has given no handle to close.
  if (rv != D_SUCCESS) return rv;
  rv = GetObjStats(key, stats);
  DDestroyKey(&key, 0);
  return rv;
}

int VelkorClient::ExportPkcs8(const char* id, const char* pwd, BYTE** data, DWORD* data_len) {
  return DPKCS8ExportKey(session_, const_cast<char*>(id), const_cast<char*>(pwd), data, data_len);
}

namespace {
// Receives a file piece by piece; param is the vector given to ReadObject. Pieces are appended in
// order of arrival, so 4096 bytes followed by 100 yield 4196. A null or empty piece adds nothing
// and still returns 0.
int ReadFileCallback(BYTE* data, DWORD data_len, void* param, BOOL /*final*/) {
  if (data != nullptr && data_len > 0) {
    auto* out = static_cast<std::vector<BYTE>*>(param);
    out->insert(out->end(), data, data + data_len);
  }
  return 0;
}
}  // namespace

// Nothing is cleared first, so bytes already in object_data stay in front of the new ones. If the
// read fails part way, pieces delivered before the failure remain, so check the status before
// using the data.
int VelkorClient::ReadObject(const char* object_name, std::vector<BYTE>& object_data) {
  return DReadFile(session_, const_cast<char*>(object_name), &ReadFileCallback, &object_data);
}

int VelkorClient::SetKeyBlockStatus(const char* key_name, bool blocked) {
  HKEYCTX key = nullptr;
  VQ_CLIENT_TRY(GetObjectHandle(key_name, &key));
  // The parameter is passed by address with its size, so the bool is first widened to a DWORD of
  // exactly 0 or 1.
  DWORD value = blocked ? 1 : 0;
  const int rv = DSetKeyParam(key, DKP_BLOCKED, reinterpret_cast<BYTE*>(&value), sizeof(value), 0);
  // Closed by hand rather than by a KeyHolder because the outcome of closing is part of the
  // result.
  const int closed = DDestroyKey(&key, 0);
  // The first failure wins: an error from setting the flag hides one from closing, and a closing
  // error is reported only if the flag was set successfully.
  return rv != D_SUCCESS ? rv : closed;
}
int VelkorClient::BlockKey(const char* key_name) { return SetKeyBlockStatus(key_name, true); }
int VelkorClient::UnblockKey(const char* key_name) { return SetKeyBlockStatus(key_name, false); }

// ---- more signing and encryption --------------------------------------------------------

int VelkorClient::SignHash(const char* key_name, DWORD padding, const BYTE* hash, DWORD hash_size, int hash_alg,
                           BYTE* signature, DWORD* signature_len, DWORD flags) {
  HKEYCTX key = nullptr;
  // The holder gets the address of key while it is still null, so it sees the handle that
  // GetObjectHandle stores later and covers the early returns below too.
  KeyHolder holder(&key);
  VQ_CLIENT_TRY(GetObjectHandle(key_name, &key));
  // DSignHashedData takes no padding argument, so the padding must be placed on the key handle
  // before signing.
  VQ_CLIENT_TRY(SetKeyPadding(key, padding));
  return DSignHashedData(key, const_cast<BYTE*>(hash), hash_size, hash_alg, flags, signature, signature_len);
}

int VelkorClient::SignHash(const char* key_name, DWORD padding, const BYTE* hash, DWORD hash_size, int hash_alg,
                           BYTE* signature, DWORD* signature_len) {
  // Fixes flags at 2. Callers that need other flags use the longer overload.
  return SignHash(key_name, padding, hash, hash_size, hash_alg, signature, signature_len, 2);
}

// Hashes the whole message in one go and leaves the check to the overload that takes a hash
// handle. The hash must stay open until that call returns, which the holder's scope ensures.
// pub_key is borrowed and not closed here.
int VelkorClient::VerifySignature(const std::vector<BYTE>& msg, int hash_alg, const std::vector<BYTE>& signature,
                                  HKEYCTX pub_key, DWORD flags) {
  HHASHCTX hash = nullptr;
  HashHolder holder(&hash);
  VQ_CLIENT_TRY(CreateHash(hash_alg, &hash));
  VQ_CLIENT_TRY(HashData(hash, msg));
  return VerifySignature(hash, signature, pub_key, flags);
}

// Only looks up the key; the handle overload does the hashing and checking. The local handle stays
// open for the whole nested call.
int VelkorClient::VerifySignature(const std::vector<BYTE>& msg, int hash_alg, const std::vector<BYTE>& signature,
                                  const char* pub_key_id, DWORD flags) {
  HKEYCTX pub = nullptr;
  KeyHolder holder(&pub);
  VQ_CLIENT_TRY(GetObjectHandle(pub_key_id, &pub));
  return VerifySignature(msg, hash_alg, signature, pub, flags);
}

int VelkorClient::Encrypt(HKEYCTX key, const BYTE* iv, DWORD iv_len, DWORD mode, DWORD padding, BOOL final,
                          DWORD flags, BYTE* data, DWORD* data_len, DWORD buff_len) {
  // Mode, padding and IV live on the key handle, so they are set before any data is processed. To
  // encrypt in several pieces, use this overload for the first and the one without an IV for the
  // rest, so that the parameters are not set again midway.
  VQ_CLIENT_TRY(SetKeyEncParams(key, padding, mode, iv, iv_len));
  return Encrypt(key, final, flags, data, data_len, buff_len);
}

// The key handle is local to this call, so chaining state held on it cannot be picked up by a
// later call. It suits data passed in one piece.
int VelkorClient::Encrypt(const char* key_id, const BYTE* iv, DWORD iv_len, DWORD mode, DWORD padding, BOOL final,
                          DWORD flags, BYTE* data, DWORD* data_len, DWORD buff_len) {
  HKEYCTX key = nullptr;
  KeyHolder holder(&key);
  VQ_CLIENT_TRY(GetObjectHandle(key_id, &key));
  return Encrypt(key, iv, iv_len, mode, padding, final, flags, data, data_len, buff_len);
}

// Works in place: data holds plaintext on entry and ciphertext on return. buff_len is the real
// size of the buffer and may need to exceed *data_len; with PKCS#7 padding and 16-byte blocks, 16
// bytes of input become 32.
int VelkorClient::Encrypt(HKEYCTX key, BOOL final, DWORD flags, BYTE* data, DWORD* data_len, DWORD buff_len) {
  return DEncrypt(key, nullptr, final, flags, data, data_len, buff_len);
}

int VelkorClient::Decrypt(HKEYCTX key, const BYTE* iv, DWORD iv_len, DWORD mode, DWORD padding, BOOL final,
                          DWORD flags, BYTE* data, DWORD* data_len) {
  // These must be the values used for encryption, and they have to be on the handle before the
  // first block is decrypted.
  VQ_CLIENT_TRY(SetKeyEncParams(key, padding, mode, iv, iv_len));
  return Decrypt(key, final, flags, data, data_len);
}

int VelkorClient::Decrypt(const char* key_id, const BYTE* iv, DWORD iv_len, DWORD mode, DWORD padding, BOOL final,
                          DWORD flags, BYTE* data, DWORD* data_len) {
  HKEYCTX key = nullptr;
  KeyHolder holder(&key);
  VQ_CLIENT_TRY(GetObjectHandle(key_id, &key));
  return Decrypt(key, iv, iv_len, mode, padding, final, flags, data, data_len);
}

// There is no buffer size here, in contrast to Encrypt, because removing padding can only shorten
// the data. *data_len is the input length on entry.
int VelkorClient::Decrypt(HKEYCTX key, BOOL final, DWORD flags, BYTE* data, DWORD* data_len) {
  return DDecrypt(key, nullptr, final, flags, data, data_len);
}

// ---- key encapsulation ---------------------------------------------------------------------

VQ_KEM_ENCAPS_RESULT VelkorClient::KemEncaps(VQ_KEM_INFO* kem_info, const BYTE* encaps_key, DWORD encaps_key_len,
                                             int& ret) {
  VQ_KEM_ENCAPS_RESULT result{};
  ret = DKemEncaps(session_, 1, kem_info, encaps_key, encaps_key_len, &result, 0);
  // A failed call may have filled part of the result, so it is wiped before being returned. The
  // caller then gets an all-zero structure and must look at ret to tell it from a real one.
  if (ret != D_SUCCESS) vq::SecureZero(&result, sizeof(result));
  return result;
}

// out is untyped and no size goes with it, so the caller must supply a large enough structure. The
// overload below passes a VQ_KEM_DECAPS_RESULT.
int VelkorClient::KemDecaps(VQ_KEM_INFO* kem_info, const char* decaps_key, const BYTE* ciphertext,
                            DWORD ciphertext_len, void* out) {
  return DKemDecaps(session_, 1, kem_info, decaps_key, ciphertext, ciphertext_len, out, 0);
}

VQ_KEM_DECAPS_RESULT VelkorClient::KemDecaps(VQ_KEM_INFO* kem_info, const char* decaps_key, const BYTE* ciphertext,
                                             DWORD ciphertext_len, int& ret) {
  VQ_KEM_DECAPS_RESULT result{};
  ret = KemDecaps(kem_info, decaps_key, ciphertext, ciphertext_len, &result);
  // Same rule as in KemEncaps: no partly written secret leaves this method when ret reports an
  // error.
  if (ret != D_SUCCESS) vq::SecureZero(&result, sizeof(result));
  return result;
}

VQ_KEM_DECAPS_RESULT VelkorClient::KemDecaps(VQ_KEM_INFO& kem_info, const std::string& decaps_key,
                                             const std::vector<BYTE>& ciphertext, int& ret) {
  return KemDecaps(&kem_info, decaps_key.c_str(), ciphertext.data(), static_cast<DWORD>(ciphertext.size()), ret);
}

// ---- PKCS#11 maps and JSON metadata ---------------------------------------------------------

int VelkorClient::GetPKCS11Map(const char* map_name, PKCS11_OBJ_MAP** pkcs11_map) {
  // len states the expected structure size and stays local, so the caller receives just the
  // pointer and the status.
  DWORD len = sizeof(PKCS11_OBJ_MAP);
  return DGetPkcs11Map(session_, const_cast<char*>(map_name), 1, 0, reinterpret_cast<BYTE**>(pkcs11_map), &len);
}

int VelkorClient::SetObjMetadataJson(const char* id, const char* json, DWORD json_len) {
  return DSetJsonObjMetadata(session_, id, json, json_len, 0);
}

// The length is the string's size without the terminator, so the two-byte text "{}" is sent with
// length 2.
int VelkorClient::SetObjMetadataJson(const char* id, const std::string& json) {
  return SetObjMetadataJson(id, json.c_str(), static_cast<DWORD>(json.size()));
}

// ---- more blockchain ---------------------------------------------------------------------------

int VelkorClient::BchainCreateXPrv(const char* id, BYTE type, const BYTE* data, DWORD data_len, bool is_exportable,
                                   bool is_temporary) {
  // The two flags are folded into one attribute word, which the library takes in place of separate
  // booleans. The meaning of data depends on type, as the two wrappers below show.
  return DBchainCreateXPrv(session_, type, CalcKeyAttributes(is_exportable, is_temporary), id, data, data_len, 0);
}

int VelkorClient::BchainCreateXPrvBtcMinikey(const char* id, bool is_exportable, bool is_temporary) {
  // This type takes no input data, hence the null pointer with length 0.
  return BchainCreateXPrv(id, 1, nullptr, 0, is_exportable, is_temporary);
}

int VelkorClient::BchainCreateXPrvBip32(const char* id, BYTE version, bool is_exportable, bool is_temporary) {
  // For this type the input data is the version byte itself. The address of the parameter is
  // enough because it is needed only during the call.
  return BchainCreateXPrv(id, 4, &version, 1, is_exportable, is_temporary);
}

int VelkorClient::BchainCreateBip32Ckd(const char* parent_id, const char* new_id, BYTE version, DWORD index,
                                       bool is_exportable, bool is_temporary, VQ_BCHAIN_KEY_INFO* key_info) {
  // Passes the ids and numbers as separate arguments, whereas BchainCreateCkdBip32 packs them into
  // a record and takes a ready-made attribute word.
  return DBchainCreateBip32Ckd(session_, version, index, CalcKeyAttributes(is_exportable, is_temporary), parent_id,
                               new_id, key_info, 0);
}

// No lengths are passed, so dwOpt alone fixes the layout of pbIn. A caller must pair each option
// with its own record type, as the three methods below do.
int VelkorClient::BchainCreateCkd(DWORD dwOpt, const BYTE* pbIn, BYTE* pbOut) {
  return DBchainCreateCkd(session_, dwOpt, pbIn, pbOut, 0);
}

int VelkorClient::BchainCreateCkdBip32(const char* parent_id, const char* new_id, BYTE version, DWORD index,
                                       DWORD attr, VQ_BCHAIN_KEY_INFO* key_info) {
  VQ_BCHAIN_BIP32_CKD_IN_INFO in;
  // The record is left uninitialised above because CkdRecord clears it before writing. An id of 50
  // or more characters ends here, before anything is sent.
  if (!CkdRecord(parent_id, new_id, version, index, attr, in)) return kInvalidParam;
  return BchainCreateCkd(VQ_BCHAIN_CKD_OPT_BIP32, reinterpret_cast<const BYTE*>(&in),
                         reinterpret_cast<BYTE*>(key_info));
}

int VelkorClient::BchainCreateCkdBip32Ed25519(const char* parent_id, const char* new_id, BYTE ckd_type,
                                              BYTE version, DWORD index, DWORD attr, VQ_BCHAIN_KEY_INFO* key_info) {
  // The initialiser clears the outer record, since CkdRecord below handles just the nested
  // stBaseInfo.
  VQ_BCHAIN_BIP32_ED25519_CKD_IN_INFO in{};
  in.bCkdType = ckd_type;
  if (!CkdRecord(parent_id, new_id, version, index, attr, in.stBaseInfo)) return kInvalidParam;
  return BchainCreateCkd(VQ_BCHAIN_CKD_OPT_ED25519, reinterpret_cast<const BYTE*>(&in),
                         reinterpret_cast<BYTE*>(key_info));
}

int VelkorClient::BchainCreateCkdBip32P256(const char* parent_id, const char* new_id, BYTE ckd_type, BYTE version,
                                           DWORD index, DWORD attr, VQ_BCHAIN_KEY_INFO* key_info) {
  VQ_BCHAIN_BIP32_P256_CKD_IN_INFO in{};
  in.bCkdType = ckd_type;
  if (!CkdRecord(parent_id, new_id, version, index, attr, in.stBaseInfo)) return kInvalidParam;
  // The steps match the Ed25519 method, but the record type and the option differ and must be
  // changed together.
  return BchainCreateCkd(VQ_BCHAIN_CKD_OPT_P256, reinterpret_cast<const BYTE*>(&in),
                         reinterpret_cast<BYTE*>(key_info));
}

int VelkorClient::BchainVerify(BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len, const BYTE* sig,
                               DWORD sig_len, BYTE pbk_type, const BYTE* pbk, DWORD pbk_len) {
  // The key's length travels as one byte; a longer key is refused, not cut.
  if (pbk_len > 0xFF) return kInvalidParam;
  // The cast cannot lose anything after the check above: 255 still fits, while 256 would have
  // turned into 0.
  return DBchainVerify(session_, type, hash_mode, hash, hash_len, sig, sig_len, pbk_type, pbk,
                       static_cast<BYTE>(pbk_len), 0);
}

int VelkorClient::BchainVerify(BYTE type, BYTE hash_mode, const std::vector<BYTE>& hash,
                               const std::vector<BYTE>& sig, BYTE pbk_type, const std::vector<BYTE>& pbk) {
  // The key size is passed on as a DWORD, so the one-byte limit is enforced in the pointer
  // overload and need not be repeated here.
  return BchainVerify(type, hash_mode, hash.data(), static_cast<DWORD>(hash.size()), sig.data(),
                      static_cast<DWORD>(sig.size()), pbk_type, pbk.data(), static_cast<DWORD>(pbk.size()));
}

int VelkorClient::BchainRecoverPbk(BYTE type, BYTE hash_mode, const std::vector<BYTE>& hash,
                                   const std::vector<BYTE>& sig, VQ_BCHAIN_PBK& pbk) {
  return DBchainRecoverPbkFromSignature(session_, type, hash_mode, hash.data(), static_cast<DWORD>(hash.size()),
                                        sig.data(), static_cast<DWORD>(sig.size()), &pbk, 0);
}

int VelkorClient::BchainGetKeyInfo(const char* id, VQ_BCHAIN_KEY_INFO& info) {
  DWORD len = sizeof(info);
  return DBchainGetKeyInfo(session_, 0, id, &info, &len);
}

int VelkorClient::BchainGetPubKey(const char* id, BYTE type, BYTE* data, DWORD* data_len) {
  return DBchainGetPubKey(session_, type, id, data, data_len, 0);
}

int VelkorClient::BchainGetPubKey(const char* id, BYTE type, std::vector<BYTE>& data) {
  // The vector is first grown to the largest expected output so the library can write into it
  // directly; len offers that capacity and comes back as the size used.
  data.resize(kBchainOutLen);
  DWORD len = kBchainOutLen;
  const int rv = BchainGetPubKey(id, type, data.data(), &len);
  // Cuts the vector to the reported size: a 33-byte key leaves 33 elements. This runs on failure
  // as well, so the contents count only if rv is D_SUCCESS.
  data.resize(len);
  return rv;
}

int VelkorClient::BchainExportPk(const char* id, BYTE format, BYTE version, bool is_compressed, BYTE** data,
                                 DWORD* data_len) {
  return DBchainPkExport(session_, format, version, is_compressed ? 1 : 0, id, data, data_len, 0);
}

int VelkorClient::BchainExportPk(const char* id, BYTE format, BYTE version, bool is_compressed,
                                 std::vector<BYTE>& data) {
  // Starts as null so that the test and the release below have a defined value even if the call
  // fails before setting it.
  BYTE* out = nullptr;
  DWORD len = 0;
  const int rv = BchainExportPk(id, format, version, is_compressed, &out, &len);
  // The bytes are copied before the library's buffer is released. On failure data keeps its
  // earlier contents.
  if (rv == D_SUCCESS && out != nullptr) data.assign(out, out + len);
  // Reached on every path, so a buffer handed out by a call that then failed is released too. It
  // came from the library and must go back through DFree, not delete or free.
  DFree(out);
  return rv;
}

int VelkorClient::BchainImportPk(const char* id, BYTE format, DWORD attr, const BYTE* data, DWORD data_len) {
  return DBchainPkImport(session_, format, attr, id, data, data_len, 0);
}

int VelkorClient::BchainImportPk(const char* id, BYTE format, bool is_exportable, bool is_temporary,
                                 const std::vector<BYTE>& data) {
  return BchainImportPk(id, format, CalcKeyAttributes(is_exportable, is_temporary), data.data(),
                        static_cast<DWORD>(data.size()));
}

int VelkorClient::BchainEd2X(const char* pk, const char* to, DWORD attr) {
  return DBchainEd2X(session_, pk, to, attr, 0);
}

// ---- M-of-N secrets, SVMK and BYOK ------------------------------------------------------------

int VelkorClient::MofNSplit(BYTE m, BYTE n, const BYTE* secret, DWORD secret_len, VQ_M_OF_N_SPLIT_INFO* info) {
  return DMofNSplit(session_, m, n, secret, secret_len, info, 0);
}

int VelkorClient::MofNSplit(BYTE m, BYTE n, const std::vector<BYTE>& secret, VQ_M_OF_N_SPLIT_INFO* info) {
  // data() on an empty vector may or may not be null, so an empty secret is turned into a definite
  // null pointer with length 0.
  return MofNSplit(m, n, secret.empty() ? nullptr : secret.data(), static_cast<DWORD>(secret.size()), info);
}

// secret has no length argument. The vector overload below provides VQ_M_OF_N_SECRET_LEN bytes,
// and direct callers should have the same room.
int VelkorClient::MofNRecover(const VQ_M_OF_N_PART* parts, DWORD parts_count, BYTE* secret) {
  return DMofNRecover(session_, parts, parts_count, secret, 0);
}

int VelkorClient::MofNRecover(const std::vector<VQ_M_OF_N_PART>& parts, std::vector<BYTE>& secret) {
  // Must come before the call, which writes through the raw pointer and cannot grow the vector.
  // The size stays the same on failure, so it is no sign of success.
  secret.assign(VQ_M_OF_N_SECRET_LEN, 0);
  return MofNRecover(parts.data(), static_cast<DWORD>(parts.size()), secret.data());
}

int VelkorClient::GenSvmk(int version, const BYTE* key, BYTE m, BYTE n, VQ_SC_M_OF_N_SHADOW* shadows) {
  return DGenerateSVMK(session_, version, key, m, n, shadows, 0);
}

int VelkorClient::GenSvmk(int version, const std::vector<BYTE>& key, BYTE m, BYTE n,
                          VQ_SC_M_OF_N_SHADOW* shadows) {
  // An empty key becomes a null pointer. The vector's size is not passed on, so a key that is
  // given must have the length that version calls for.
  return GenSvmk(version, key.empty() ? nullptr : key.data(), m, n, shadows);
}

int VelkorClient::RecoverSvmk(const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadows_count, BYTE* secret) {
  // The count travels as one byte; more shadows are refused, not cut.
  if (shadows_count > 0xFF) return kInvalidParam;
  // After the check above the cast keeps the count intact; 256 shadows would otherwise have been
  // sent as 0.
  return DRecoverSVMK(session_, shadows, static_cast<BYTE>(shadows_count), secret, 0);
}

int VelkorClient::RecoverSvmk(const std::vector<VQ_SC_M_OF_N_SHADOW>& secrets, std::vector<BYTE>& key) {
  // The first shadow's version sizes the key, so there must be one.
  if (secrets.empty()) return kInvalidParam;
  // The version of the first shadow stands for the whole set, so all shadows should come from the
  // same split. The old contents of key are gone from here on, even if a later step fails.
  key.assign(GetScMofNShadowMaterialLen(secrets.front().nVersion), 0);
  // A length of zero means no buffer can be sized for this version, so the call stops before the
  // library is given a pointer with no room behind it.
  if (key.empty()) return kInvalidParam;
  return RecoverSvmk(secrets.data(), static_cast<DWORD>(secrets.size()), key.data());
}

int VelkorClient::ByokExport(const char* id, const char* kek, DWORD type, const void* data, BYTE** out_data,
                             DWORD* out_data_len) {
  // type tells the library how to read the untyped data pointer. The compiler cannot check that
  // pair, so the caller must keep them matched.
  return DByokExport(session_, id, kek, type, data, out_data, out_data_len, 0);
}

// ---- secret keeping ----------------------------------------------------------------------------

int VelkorClient::SKeepNewSecret(const char* id, BYTE sec_level, WORD auth_type) {
  return DSKeepNewSecret(session_, id, sec_level, auth_type, 0);
}

int VelkorClient::SKeepRemoveSecret(const char* id, BYTE sec_level, WORD auth_type) {
  return DSKeepRemoveSecret(session_, id, sec_level, auth_type, 0);
}

// The array's size is not passed, so shares must have room for n entries.
int VelkorClient::SKeepSplitSecret(const char* id, BYTE sec_level, WORD auth_type, BYTE m, BYTE n,
                                   SKeepShare* shares) {
  return DSKeepSplitSecret(session_, id, sec_level, auth_type, m, n, shares, 0);
}

std::vector<SKeepShare> VelkorClient::SKeepSplitSecret(const char* id, BYTE sec_level, WORD auth_type, BYTE m,
                                                       BYTE n, int& ret) {
  // One cleared entry per share, made up front because the library fills the array in place. The
  // vector has n entries even when the call fails, so callers must test ret and not the size.
  std::vector<SKeepShare> shares(n, SKeepShare{});
  ret = SKeepSplitSecret(id, sec_level, auth_type, m, n, shares.data());
  return shares;
}

SKeepProbeInfo VelkorClient::SKeepProbeSecret(const char* id, int& ret) {
  SKeepProbeInfo info{};
  ret = DSKeepProbeSecret(session_, id, &info, 0);
  // Drops anything a failed probe may have filled in, so the caller sees an empty record instead
  // of a mix.
  if (ret != D_SUCCESS) info = SKeepProbeInfo{};
  return info;
}

int VelkorClient::SKeepMatchSecret(const char* id, const SKeepShare* shares, DWORD shares_count) {
  // There is no output argument: the outcome of the match is the returned status itself.
  return DSKeepMatchSecret(session_, id, shares, shares_count, 0);
}

int VelkorClient::SKeepMatchSecret(const char* id, const std::vector<SKeepShare>& shares) {
  return SKeepMatchSecret(id, shares.data(), static_cast<DWORD>(shares.size()));
}

SKeepRecoverInfo VelkorClient::SKeepRecoverSecret(const char* id, const SKeepShare* shares, DWORD shares_count,
                                                  int& ret) {
  SKeepRecoverInfo info{};
  ret = DSKeepRecoverSecret(session_, id, shares, shares_count, &info, 0);
  // The record may hold part of a recovered secret after an error, so it is wiped with SecureZero
  // rather than simply reassigned as in the probe method.
  if (ret != D_SUCCESS) vq::SecureZero(&info, sizeof(info));
  return info;
}

SKeepRecoverInfo VelkorClient::SKeepRecoverSecret(const char* id, const std::vector<SKeepShare>& shares, int& ret) {
  return SKeepRecoverSecret(id, shares.data(), static_cast<DWORD>(shares.size()), ret);
}

// session_ is not passed on; the checksum is worked out from the share text and type alone. cks
// carries no size, so the caller must provide enough room, as the string overload does with
// kShareCksLen.
int VelkorClient::SKeepCalcShareCks(DWORD type, const char* share, char* cks) {
  return DSKeepCalcShareCks(type, share, cks);
}

std::string VelkorClient::SKeepCalcShareCks(const char* share, int& ret) {
  char cks[kShareCksLen] = {};
  ret = SKeepCalcShareCks(1, share, cks);
  if (ret != D_SUCCESS) return {};
  // strnlen stops at the terminator or at the end of the array, so four characters and a
  // terminator give a string of 4, and a completely filled array gives 5 without reading beyond
  // it.
  return std::string(cks, strnlen(cks, kShareCksLen));
}
