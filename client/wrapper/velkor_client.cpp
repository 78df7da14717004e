// SPDX-License-Identifier: Apache-2.0
#include "wrapper/velkor_client.h"

#include <cstring>
#include <atomic>
#include <mutex>

#include "wrapper/velkor_client_util.h"
#include "helpers/vq_client_helper_params.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"
#include "vq_system_helper.h"
#include "fork_locks.h"

using namespace vq_client_detail;

// ---- ObjMetadata --------------------------------------------------------------

ObjMetadata::~ObjMetadata() {
  // An object whose Init was never called holds null and has nothing to destroy.
  if (meta_ctx_ != nullptr) DDestroyObjMetadata(&meta_ctx_, 0);
}

// The library writes the new context straight into the member, from where the destructor later
// destroys it. The flags are 0 whatever the caller passed.
int ObjMetadata::Init(DWORD /*param*/) { return DCreateObjMetadata(&meta_ctx_, 0); }

int ObjMetadata::Set(DWORD option, const void* option_data, DWORD option_data_len, DWORD param) {
  return DSetObjMetadata(meta_ctx_, option, option_data, option_data_len, param);
}

int ObjMetadata::Get(DWORD option, void* option_data, DWORD* option_data_len, DWORD param) {
  return DGetObjMetadata(meta_ctx_, option, option_data, option_data_len, param);
}

// ---- construction and connection --------------------------------------------

namespace {

// Not a std::call_once: one under way in another thread at a fork would
// stay under way in the child, whose first object would wait for ever. A
// fork waits for this lock instead (as it waits for the library's own
// start-up lock, which DInitialize holds throughout).
vq::platform::ListedMutex g_start_mutex("client wrapper's library start", vq::platform::fork_order::kClientStart);
// Lets later objects skip the lock. The release store below pairs with the acquire load in
// Initialize, so a thread that reads true also sees the effects of the finished start.
std::atomic<bool> g_started{false};

}  // namespace

void VelkorClient::Initialize() {
  // The library counts its starts; this class starts it once per process
  // and never stops it, so concurrent first objects must not both start it,
  // and none may go on before it has started.
  if (g_started.load(std::memory_order_acquire)) return;
  // Threads that read false above queue here, and the first one starts the library while the
  // others wait.
  std::lock_guard<vq::platform::ListedMutex> hold(g_start_mutex);
  // The second check is needed because two threads can both read false above. The first starts the
  // library; the second gets the lock afterwards, finds true here and leaves. Relaxed order is
  // enough, since the mutex already orders the two.
  if (g_started.load(std::memory_order_relaxed)) return;
  DInitialize(0);
  // Must stay after DInitialize: set earlier, it would let another thread pass the unlocked check
  // while the library was still starting.
  g_started.store(true, std::memory_order_release);
}

// The other constructors delegate to this one, so the library has been started before any of them
// stores parameters.
VelkorClient::VelkorClient() { Initialize(); }

VelkorClient::VelkorClient(const char* hsm_address, bool load_balance_bypass, bool cache_bypass, bool encrypted)
    : VelkorClient() {
  // The last argument selects the anonymous type, which is why no user name or password is given.
  SetupConnectionParams(hsm_address, nullptr, nullptr, load_balance_bypass, cache_bypass, encrypted, true);
}

VelkorClient::VelkorClient(const char* hsm_address, const char* user_name, const char* user_pwd,
                           bool load_balance_bypass, bool cache_bypass, bool encrypted)
    : VelkorClient() {
  SetupConnectionParams(hsm_address, user_name, user_pwd, load_balance_bypass, cache_bypass, encrypted, false);
}

VelkorClient::VelkorClient(const AUTH_ATOKEN* atoken, bool load_balance_bypass, bool cache_bypass, bool encrypted)
    : VelkorClient() {
  SetupAtokenParams(atoken, load_balance_bypass, cache_bypass, encrypted);
}

VelkorClient::VelkorClient(DWORD auth_type, const BYTE* data, DWORD data_len, DWORD flags) : VelkorClient() {
  SetupConnectionParams(auth_type, data, data_len, flags);
}

// Closes an owned session without asking for its removal from the cache, and leaves a borrowed one
// open. The close result is dropped, so a caller who needs it must call Disconnect first.
VelkorClient::~VelkorClient() {
  Disconnect(false);
  // The records stay filled after Connect so that the object can connect again, which makes this
  // the point where the credentials leave memory.
  WipeRecords();
}

// A plain memset on an object about to die may be dropped by the optimiser, hence SecureZero. It
// clears all three records, since an object set up several times may have filled more than one.
void VelkorClient::WipeRecords() {
  vq::SecureZero(&auth_pwd_, sizeof(auth_pwd_));
  vq::SecureZero(&auth_atoken_, sizeof(auth_atoken_));
  vq::SecureZero(&auth_win_credential_, sizeof(auth_win_credential_));
}

// Exactly one of ENCRYPTED_CONN and CLEAR_CONN is chosen, and the bypass bits are added to it. For
// example, encrypted with only the load-balance bypass gives ENCRYPTED_CONN | LB_BYPASS.
DWORD VelkorClient::CalculateSessionFlags(bool load_balance_bypass, bool cache_bypass, bool encrypted) {
  DWORD flags = encrypted ? ENCRYPTED_CONN : CLEAR_CONN;
  if (load_balance_bypass) flags |= LB_BYPASS;
  if (cache_bypass) flags |= CACHE_BYPASS;
  return flags;
}

// Exportable is bit value 1 and temporary is 4, so both together give 5, temporary alone gives 4
// and neither gives 0.
DWORD VelkorClient::CalcKeyAttributes(bool exportable, bool temporary) {
  return (exportable ? 1u : 0u) | (temporary ? 4u : 0u);
}

void VelkorClient::SetupConnectionParams(const char* hsm_address, const char* user_name, const char* user_pwd,
                                         bool load_balance_bypass, bool cache_bypass, bool encrypted,
                                         bool is_anonymous) {
  // Wiped before filling, so that a short new user name or password leaves no tail of a longer
  // earlier one in the record.
  vq::SecureZero(&auth_pwd_, sizeof(auth_pwd_));
  conn_type_ = is_anonymous ? AUTH_TYPE_ANONYMOUS : AUTH_TYPE_USER_PWD_EX;
  is_atoken_ = false;
  // The chain stops at the first text that PutText refuses, so the later fields may not have been
  // filled at all.
  params_invalid_ = !PutText(auth_pwd_.szAddr, sizeof(auth_pwd_.szAddr), hsm_address) ||
                    !PutText(auth_pwd_.szUserId, sizeof(auth_pwd_.szUserId), user_name) ||
                    !PutText(auth_pwd_.szPassword, sizeof(auth_pwd_.szPassword), user_pwd);
  // A refusal can come after some fields were copied: with an over-long password, the address and
  // user id are already in the record. Nothing of a refused setup is kept.
  if (params_invalid_) vq::SecureZero(&auth_pwd_, sizeof(auth_pwd_));
  // The port and the strong-authentication type are set after the wipe above, which would
  // otherwise clear them.
  auth_pwd_.nPort = kTextPort;
  auth_pwd_.dwAuthType = STRONG_AUTH_NONE;
  session_flags_ = CalculateSessionFlags(load_balance_bypass, cache_bypass, encrypted);
}

void VelkorClient::SetupAtokenParams(const AUTH_ATOKEN* atoken, bool load_balance_bypass, bool cache_bypass,
                                     bool encrypted) {
  vq::SecureZero(&auth_atoken_, sizeof(auth_atoken_));
  conn_type_ = AUTH_TYPE_ATOKEN;
  // With a null pointer the record stays zeroed and Connect() refuses it. The type is switched all
  // the same, so the object does not fall back to an earlier setup.
  params_invalid_ = atoken == nullptr;
  if (atoken != nullptr) std::memcpy(&auth_atoken_, atoken, sizeof(auth_atoken_));
  is_atoken_ = true;
  session_flags_ = CalculateSessionFlags(load_balance_bypass, cache_bypass, encrypted);
}

// Works in two stages. The switch and the length check only pick a record and its size; after them
// the record, type, flags and validity are replaced together.
void VelkorClient::SetupConnectionParams(DWORD auth_type, const BYTE* data, DWORD data_len, DWORD flags) {
  void* record = nullptr;
  size_t size = 0;
  switch (auth_type) {
    case AUTH_TYPE_ANONYMOUS:
    // Anonymous and password logins share one record structure, and the type sent along with it
    // tells them apart.
    case AUTH_TYPE_USER_PWD_EX:
      record = &auth_pwd_;
      size = sizeof(auth_pwd_);
      break;
    case AUTH_TYPE_ATOKEN:
      record = &auth_atoken_;
      size = sizeof(auth_atoken_);
      break;
    case AUTH_TYPE_WIN_CREDENTIAL:
      record = &auth_win_credential_;
      size = sizeof(auth_win_credential_);
      break;
    default:
      // An unknown type changes nothing: an object without a valid setup
      // has no type, and Connect refuses it rather than send unset bytes.
      return;
  }
  // memcpy below reads size bytes whatever data_len says, so shorter input has to stop here.
  // Longer input is accepted, and the bytes past the structure are ignored.
  if (data == nullptr || data_len < size) return;
  vq::SecureZero(record, size);
  std::memcpy(record, data, size);
  conn_type_ = auth_type;
  // Has to be cleared as well as set: after an earlier token setup, a stale true would make
  // GetAuthData return the token record for a password type.
  is_atoken_ = auth_type == AUTH_TYPE_ATOKEN;
  // Stored as given. CalculateSessionFlags is not involved, so the caller chooses encryption and
  // the bypasses in the flags.
  session_flags_ = flags;
  // A valid raw record also lifts the refusal left by an earlier failed setup.
  params_invalid_ = false;
}

// The token is tested first, then the Windows credential, and the remaining types, anonymous and
// password, use auth_pwd_. data_len is set to the size of the structure returned, so the two
// always match.
const BYTE* VelkorClient::GetAuthData(DWORD& data_len) const {
  if (is_atoken_) {
    data_len = sizeof(auth_atoken_);
    return reinterpret_cast<const BYTE*>(&auth_atoken_);
  }
  if (conn_type_ == AUTH_TYPE_WIN_CREDENTIAL) {
    data_len = sizeof(auth_win_credential_);
    return reinterpret_cast<const BYTE*>(&auth_win_credential_);
  }
  data_len = sizeof(auth_pwd_);
  return reinterpret_cast<const BYTE*>(&auth_pwd_);
}

int VelkorClient::Connect() {
  // Checked before the library is called, so refused or absent parameters cause no network traffic
  // and leave the current session as it is.
  if (params_invalid_ || conn_type_ == 0) return kInvalidParam;
  DWORD len = 0;
  const BYTE* record = GetAuthData(len);
  // Opened into a local so that a failed attempt leaves session_ and no_disconnect_ untouched.
  HSESSIONCTX opened = nullptr;
  // The library takes the record as writable but reads it only.
  const int rv = DOpenSession(&opened, conn_type_, const_cast<BYTE*>(record), len, session_flags_);
  if (rv == D_SUCCESS) {
    session_ = opened;
    // Without this, an earlier borrowed Attach would make Disconnect drop the new session without
    // closing it.
    no_disconnect_ = false;
  }
  return rv;
}

// The parameters replace the stored ones even when opening fails, so a later plain Connect() tries
// again with these.
int VelkorClient::Connect(const char* hsm_address, const char* user_name, const char* user_pwd,
                          bool load_balance_bypass, bool cache_bypass, bool encrypted) {
  SetupConnectionParams(hsm_address, user_name, user_pwd, load_balance_bypass, cache_bypass, encrypted, false);
  return Connect();
}

int VelkorClient::ConnectAnonymous(const char* hsm_address, bool load_balance_bypass, bool cache_bypass,
                                   bool encrypted) {
  SetupConnectionParams(hsm_address, nullptr, nullptr, load_balance_bypass, cache_bypass, encrypted, true);
  return Connect();
}

int VelkorClient::Connect(const AUTH_ATOKEN* atoken, bool load_balance_bypass, bool cache_bypass, bool encrypted) {
  SetupAtokenParams(atoken, load_balance_bypass, cache_bypass, encrypted);
  return Connect();
}

// Stores both values without any call to the library, so a bad handle shows only at the first
// method that uses it.
void VelkorClient::Attach(HSESSIONCTX session, bool no_disconnect) {
  session_ = session;
  no_disconnect_ = no_disconnect;
}

void VelkorClient::Detach() { session_ = nullptr; }

int VelkorClient::Disconnect(bool physical) {
  // A borrowed session is never closed here, and physical has no effect on it.
  if (no_disconnect_) {
    Detach();
    return D_SUCCESS;
  }
  // Reached by the destructor after an explicit Disconnect or Detach, so a session is not closed
  // twice.
  if (session_ == nullptr) return D_SUCCESS;
  const int rv = DCloseSession(&session_, physical ? CLOSE_REMOVE_FROM_CACHE : 0);
  // Cleared even when closing failed, so the old handle is not used or closed again. The caller
  // still gets the error code.
  session_ = nullptr;
  return rv;
}

std::string VelkorClient::GetErrorDesc(int ret_code) {
  // The null test below matters because building a std::string from a null pointer is undefined
  // behaviour.
  const char* text = DGetReturnCodeString(ret_code, DESC_MSG);
  return text != nullptr ? text : "";
}

void VelkorClient::Free(void* buffer) { DFree(buffer); }

// ---- users --------------------------------------------------------------------

int VelkorClient::CreateUser(const char* user, const char* pwd, DWORD auth_mask) {
  // Zeroed, so fields not set below reach the library as zeros and not as stack contents.
  USER_INFO info{};
  // 16 characters and a terminator: a longer id or password is refused, not cut.
  const bool fits = PutText(info.szUserId, sizeof(info.szUserId) - 1, user) &&
                    PutText(info.szPassword, sizeof(info.szPassword) - 1, pwd);
  info.dwAuthMask = auth_mask;
  // If either text did not fit, the library is not called and no user is made.
  const int rv = fits ? DCreateUser(session_, info) : kInvalidParam;
  // The structure holds a copy of the password, so the method has a single exit and wipes the copy
  // whether or not the user was created.
  vq::SecureZero(&info, sizeof(info));
  return rv;
}

int VelkorClient::CreateUser(const char* user, const char* pwd, DWORD auth_mask, bool force_creation) {
  int rv = CreateUser(user, pwd, auth_mask);
  if (rv == D_SUCCESS) return rv;
  // Only the already-exists code leads to a removal, so no other failure can delete a user. If the
  // removal itself fails, its code goes back to the caller.
  if (force_creation && rv == D_ERR_USR_ALREADY_EXISTS) {
    rv = RemoveUser(user);
    if (rv != D_SUCCESS) return rv;
  }
  return CreateUser(user, pwd, auth_mask);
}

int VelkorClient::RemoveUser(const char* user) { return DRemoveUser(session_, const_cast<char*>(user)); }

// The library calls this during DListUsers, with the vector's address as param. The call marked
// final adds nothing to the list, and neither does a null name.
int VelkorClient::ListUsersCallback(char* user_id, void* param, BOOL final) {
  if (!final && user_id != nullptr && param != nullptr)
    static_cast<std::vector<std::string>*>(param)->emplace_back(user_id);
  return 0;
}

// Same contract as ListUsersCallback: each name is copied into the vector, so the library's text
// need not outlive the call.
int VelkorClient::ListObjectsCallback(char* object_id, void* param, BOOL final) {
  if (!final && object_id != nullptr && param != nullptr)
    static_cast<std::vector<std::string>*>(param)->emplace_back(object_id);
  return 0;
}

int VelkorClient::ListUsers(std::vector<std::string>& users_list) {
  // The cast in the callback is unchecked, so the type of users_list and the type named there must
  // change together.
  return DListUsers(session_, &ListUsersCallback, &users_list);
}

// ---- objects and keys ------------------------------------------------------------

int VelkorClient::ListObjects(std::vector<std::string>& obj_list) {
  // Names received before an error stay in obj_list, so check the code before using the list.
  return DListObjs(session_, &ListObjectsCallback, &obj_list);
}

// On success the caller owns the handle. Methods here that open one by name close it again before
// they return.
int VelkorClient::GetObjectHandle(const char* object_name, HKEYCTX* object_ctx) {
  return DGetUserKey(session_, const_cast<char*>(object_name), 0, object_ctx);
}

int VelkorClient::GetKeyHandle(const char* key_name, HKEYCTX* key_handle) {
  return GetObjectHandle(key_name, key_handle);
}

int VelkorClient::DestroyObjectHandle(HKEYCTX* object_ctx, bool remove_from_hsm) {
  return DDestroyKey(object_ctx, remove_from_hsm ? REMOVE_FROM_HSM : 0);
}

int VelkorClient::DestroyKeyHandle(HKEYCTX key_handle, bool remove_from_hsm) {
  // The library gets the address of this method's own copy, so anything it writes there does not
  // reach the caller.
  return DDestroyKey(&key_handle, remove_from_hsm ? REMOVE_FROM_HSM : 0);
}

int VelkorClient::DestroyKeyHandle(HKEYCTX key_handle) { return DestroyKeyHandle(key_handle, false); }

// Tests for the object by opening it. Any failure, such as a lost session, also gives a code other
// than D_SUCCESS, so not every failure means that the object is absent.
int VelkorClient::HasKey(const char* object_name) {
  HKEYCTX key = nullptr;
  const int rv = GetObjectHandle(object_name, &key);
  // Closes only the handle: without REMOVE_FROM_HSM the object itself is not asked to be removed.
  if (rv == D_SUCCESS) DDestroyKey(&key, 0);
  return rv;
}

// len tells the library how much room value has, so this suits only options whose value fits in
// one DWORD.
int VelkorClient::GetObjDwordParam(HKEYCTX key, DWORD option, DWORD& value) {
  DWORD len = sizeof(value);
  return DGetKeyParam(key, option, reinterpret_cast<BYTE*>(&value), &len, 0);
}

int VelkorClient::GetObjDwordParam(const char* id, DWORD option, DWORD& value) {
  HKEYCTX key = nullptr;
  int rv = GetObjectHandle(id, &key);
  if (rv != D_SUCCESS) return rv;
  rv = GetObjDwordParam(key, option, value);
  // Runs whether or not the read worked, and its own result is dropped so that the caller gets the
  // code of the read.
  DDestroyKey(&key, 0);
  return rv;
}

// The type of an object is its algorithm id, read through DKP_ALGID.
int VelkorClient::GetObjType(HKEYCTX key, DWORD& key_type) { return GetObjDwordParam(key, DKP_ALGID, key_type); }
int VelkorClient::GetObjType(const char* object_name, DWORD& key_type) {
  return GetObjDwordParam(object_name, DKP_ALGID, key_type);
}
int VelkorClient::GetObjFlags(HKEYCTX key, DWORD& data) { return GetObjDwordParam(key, DKP_OBJ_ATTRIBUTES, data); }
int VelkorClient::GetObjFlags(const char* id, DWORD& data) { return GetObjDwordParam(id, DKP_OBJ_ATTRIBUTES, data); }

int VelkorClient::GetObjParam(HKEYCTX key, DWORD option, BYTE* data, DWORD* data_len) {
  return DGetKeyParam(key, option, data, data_len, 0);
}

// The lambda fixes the key and the option, while the helper supplies the buffer and the length and
// sizes data to the value.
int VelkorClient::GetObjParam(HKEYCTX key, DWORD option, std::vector<BYTE>& data) {
  return SizeQuery(data, 0, false, [&](BYTE* buf, DWORD* len) { return DGetKeyParam(key, option, buf, len, 0); });
}

std::vector<BYTE> VelkorClient::GetObjParam(HKEYCTX key, DWORD option, int& ret) {
  std::vector<BYTE> data;
  ret = GetObjParam(key, option, data);
  return data;
}

// object_id is changed only on success; on failure it keeps its earlier contents.
int VelkorClient::GetObjId(HKEYCTX key, std::string& object_id) {
  char id[kObjIdLen] = {};
  DWORD len = kObjIdLen;
  const int rv = DGetKeyParam(key, DKP_KEY_ID, reinterpret_cast<BYTE*>(id), &len, 0);
  // strnlen stops at the first zero byte or at kObjIdLen, so an id that fills the whole buffer
  // without a terminator is still read within bounds.
  if (rv == D_SUCCESS) object_id.assign(id, strnlen(id, kObjIdLen));
  return rv;
}

int VelkorClient::ExportKey(HKEYCTX key, HKEYCTX kek, DWORD type, std::vector<BYTE>& key_data) {
  // Unlike GetObjParam, this passes on the size key_data has on entry, so the vector's earlier
  // size is an input here.
  return SizeQuery(key_data, static_cast<DWORD>(key_data.size()), true,
                   [&](BYTE* buf, DWORD* len) { return DExportKey(key, kek, type, 0, buf, len); });
}

int VelkorClient::ExportKey(const char* key_id, const char* kek_id, DWORD type, std::vector<BYTE>& key_data) {
  HKEYCTX key = nullptr;
  HKEYCTX kek = nullptr;
  // Declared in this order so the KEK closes first, after the export.
  KeyHolder key_holder(&key);
  // Both holders are given the address of a handle that is still null, so they see the handles
  // opened below and close them on every way out.
  KeyHolder kek_holder(&kek);
  VQ_CLIENT_TRY(GetObjectHandle(key_id, &key));
  // Without a kek_id the handle stays null and the export runs with no key-encrypting key.
  if (kek_id != nullptr) VQ_CLIENT_TRY(GetObjectHandle(kek_id, &kek));
  return ExportKey(key, kek, type, key_data);
}

int VelkorClient::ExportPublicKey(HKEYCTX key, std::vector<BYTE>& pub_key) {
  // A public key needs no wrapping, hence the null KEK.
  return ExportKey(key, nullptr, PUBLICKEY_BLOB, pub_key);
}

// Opens the private key by name, exports only its public half and closes the handle on success and
// failure alike.
int VelkorClient::ExportPublicKey(const char* priv_key, std::vector<BYTE>& pub_key) {
  HKEYCTX key = nullptr;
  int rv = GetObjectHandle(priv_key, &key);
  if (rv != D_SUCCESS) return rv;
  rv = ExportPublicKey(key, pub_key);
  DDestroyKey(&key, 0);
  return rv;
}

// No KEK and a plaintext blob: key_data then holds raw key material, and wiping it is up to the
// caller.
int VelkorClient::ExportPlaintextKey(HKEYCTX key, std::vector<BYTE>& key_data) {
  return ExportKey(key, nullptr, PLAINTEXTKEY_BLOB, key_data);
}

int VelkorClient::ExportPlaintextKey(const char* key_id, std::vector<BYTE>& key_data) {
  HKEYCTX key = nullptr;
  KeyHolder holder(&key);
  VQ_CLIENT_TRY(GetObjectHandle(key_id, &key));
  return ExportPlaintextKey(key, key_data);
}

// Makes a separate public-key handle in two steps: the public blob is exported from the private
// key, then imported again under the matching public algorithm.
int VelkorClient::GetPublicKey(HKEYCTX priv_handle, HKEYCTX* pub_handle) {
  std::vector<BYTE> pub;
  VQ_CLIENT_TRY(ExportPublicKey(priv_handle, pub));
  int rv = D_SUCCESS;
  // The algorithm is the return value and the error comes back through rv, so rv has to be tested
  // before alg is used.
  const DWORD alg = GetKeyAlgId(priv_handle, rv);
  // Importing under the public bit alone would make a key of no algorithm.
  if (rv != D_SUCCESS) return rv;
  // The top bit marks the public form of the algorithm: an id of 0x10 would be imported as
  // 0x80000010. The key is given no name, and flag 1 is the same value CalcKeyAttributes uses for
  // exportable.
  return ImportPublicKey(pub, nullptr, static_cast<int>(alg | 0x80000000u), 1, pub_handle);
}

// The other import methods all end here and differ only in the blob type and the KEK they pass.
int VelkorClient::ImportKey(const std::vector<BYTE>& key, const char* key_id, HKEYCTX kek_ctx, DWORD blob_type,
                            int alg_id, DWORD flags, HKEYCTX* key_ctx) {
  // Starts as null so that the code below can tell whether the library made a handle, whatever rv
  // says.
  HKEYCTX made = nullptr;
  const int rv = DImportKey(session_, const_cast<char*>(key_id), kek_ctx, blob_type, alg_id, flags,
                            const_cast<BYTE*>(key.data()), static_cast<DWORD>(key.size()), &made);
  if (key_ctx != nullptr) {
    *key_ctx = made;
  } else if (made != nullptr) {
    // Nobody else knows this handle when the caller passed no key_ctx, so it is closed here to
    // avoid a leak. The flags of 0 do not ask for the imported object to be removed.
    DDestroyKey(&made, 0);
  }
  return rv;
}

int VelkorClient::ImportKey(const std::vector<BYTE>& key, const char* key_id, DWORD blob_type, int alg_id,
                            DWORD flags, HKEYCTX* key_ctx) {
  return ImportKey(key, key_id, nullptr, blob_type, alg_id, flags, key_ctx);
}

int VelkorClient::ImportPublicKey(const std::vector<BYTE>& pub_key, const char* key_id, int alg_id, DWORD flags,
                                  HKEYCTX* pub_key_handle) {
  return ImportKey(pub_key, key_id, nullptr, PUBLICKEY_BLOB, alg_id, flags, pub_key_handle);
}

int VelkorClient::ImportHSMPublicKey(const std::vector<BYTE>& pub_key, const char* key_id, int alg_id,
                                     DWORD flags, HKEYCTX* pub_key_handle) {
  // Differs from ImportPublicKey only in the blob type, so pub_key has to be in the
  // PUBLICKEY_BLOB_HSM layout.
  return ImportKey(pub_key, key_id, nullptr, PUBLICKEY_BLOB_HSM, alg_id, flags, pub_key_handle);
}

int VelkorClient::SetObjParam(HKEYCTX key, DWORD option, const BYTE* data, DWORD data_len) {
  return DSetKeyParam(key, option, const_cast<BYTE*>(data), data_len, 0);
}
int VelkorClient::SetObjParam(HKEYCTX key, DWORD option, const std::vector<BYTE>& data) {
  return SetObjParam(key, option, data.data(), static_cast<DWORD>(data.size()));
}
int VelkorClient::SetKeyPadding(HKEYCTX key, DWORD padding) {
  // The value is sent as the raw bytes of the DWORD, and its size is the length the library is
  // told.
  return SetObjParam(key, DKP_PADDING, reinterpret_cast<const BYTE*>(&padding), sizeof(padding));
}
int VelkorClient::SetKeyMode(HKEYCTX key, DWORD mode) {
  return SetObjParam(key, DKP_MODE, reinterpret_cast<const BYTE*>(&mode), sizeof(mode));
}
int VelkorClient::SetKeyIv(HKEYCTX key, const BYTE* iv, DWORD iv_len) { return SetObjParam(key, DKP_IV, iv, iv_len); }
// The length is that of the vector. Nothing here compares it with the block size of the key's
// algorithm.
int VelkorClient::SetKeyIv(HKEYCTX key, const std::vector<BYTE>& iv) { return SetObjParam(key, DKP_IV, iv); }

int VelkorClient::GenerateKey(const char* key_name, int alg_id, DWORD flags, HKEYCTX* key_handle) {
  return DGenerateKey(session_, const_cast<char*>(key_name), alg_id, flags, key_handle);
}

// On failure *key_handle is left untouched, unlike ImportKey, which writes to its output in every
// case.
int VelkorClient::GenerateKey(const char* key_name, int alg_id, bool exportable, bool temporary,
                              HKEYCTX* key_handle) {
  HKEYCTX made = nullptr;
  const int rv = GenerateKey(key_name, alg_id, CalcKeyAttributes(exportable, temporary), &made);
  if (rv != D_SUCCESS) return rv;
  if (key_handle != nullptr) {
    *key_handle = made;
  } else {
    // The caller wants only the stored key, so the handle is closed. Removal is not requested.
    DDestroyKey(&made, 0);
  }
  return rv;
}

int VelkorClient::GenerateKey(const char* key_name, int alg_id, bool exportable, bool temporary) {
  return GenerateKey(key_name, alg_id, exportable, temporary, nullptr);
}

int VelkorClient::RemoveObject(const char* key_name) { return DRemoveObj(session_, const_cast<char*>(key_name)); }

int VelkorClient::GenRandomData(BYTE* data, DWORD data_len) { return DGetRandom(session_, data, data_len); }

std::vector<BYTE> VelkorClient::GenRandomData(DWORD data_len, int& ret) {
  std::vector<BYTE> data(data_len);
  ret = GenRandomData(data.data(), data_len);
  // The vector starts as zeros, so returning it after a failure could let a caller take zeros for
  // random bytes. An empty one cannot be mistaken that way.
  if (ret != D_SUCCESS) data.clear();
  return data;
}

// kDhOutLen is the size offered for the result. The lambda adds the session and the inputs to the
// buffer and length that the helper supplies.
int VelkorClient::GenDhKey(DWORD op, const char* pri_key, void* in_data, DWORD in_data_len,
                           std::vector<BYTE>& out) {
  return FixedBuffer(out, kDhOutLen, [&](BYTE* buf, DWORD* len) {
    return DGenDhKey(session_, op, pri_key, in_data, in_data_len, buf, len, 0);
  });
}

// ---- hashes, signatures, encryption ----------------------------------------------

int VelkorClient::CreateHash(int alg_id, HKEYCTX key_ctx, DWORD flags, HHASHCTX* hash_ctx) {
  return DCreateHash(session_, alg_id, key_ctx, flags, hash_ctx);
}
// Plain hash: no key takes part and no flags are set. Keyed hashes need the longer overload.
int VelkorClient::CreateHash(int alg_id, HHASHCTX* hash_ctx) { return CreateHash(alg_id, nullptr, 0, hash_ctx); }

int VelkorClient::HashData(HHASHCTX hash_ctx, const BYTE* data, DWORD data_len) {
  return DHashData(hash_ctx, const_cast<BYTE*>(data), data_len, 0);
}
// Can be called several times on one hash context to feed data in pieces.
int VelkorClient::HashData(HHASHCTX hash_ctx, const std::vector<BYTE>& data) {
  return HashData(hash_ctx, data.data(), static_cast<DWORD>(data.size()));
}

int VelkorClient::DestroyHash(HHASHCTX* hash_ctx) {
  // hash_ctx must not be null, because the handle behind it is cleared below. That happens even if
  // the library reports an error, so the caller cannot destroy it twice.
  const int rv = DDestroyHash(hash_ctx);
  *hash_ctx = nullptr;
  return rv;
}

int VelkorClient::GetHash(HHASHCTX hash_ctx, BYTE* hash, DWORD* hash_len) {
  return DGetHashParam(hash_ctx, DHP_HASH_VALUE, hash, hash_len, 0);
}

int VelkorClient::GetHash(HHASHCTX hash_ctx, std::vector<BYTE>& hash) {
  // Asks for the same parameter as the raw overload, but the helper sizes the vector, so the
  // caller need not know the digest length of the algorithm.
  return SizeQuery(hash, 0, false,
                   [&](BYTE* buf, DWORD* len) { return DGetHashParam(hash_ctx, DHP_HASH_VALUE, buf, len, 0); });
}

int VelkorClient::SignHash(HKEYCTX key, HHASHCTX hash, DWORD flags, BYTE* signature, DWORD* signature_len) {
  return DSignHash(hash, key, flags, signature, signature_len);
}

int VelkorClient::SignHash(HKEYCTX key, HHASHCTX hash, DWORD flags, std::vector<BYTE>& signature) {
  // The buffer and length come from the helper, while the key, hash and flags stay fixed, so any
  // repeated call signs the same hash.
  return SizeQuery(signature, 0, true,
                   [&](BYTE* buf, DWORD* len) { return DSignHash(hash, key, flags, buf, len); });
}

// Hashes and signs in one go. The steps depend on each other: the hash must exist before data goes
// in, and must hold all the data before it is signed.
int VelkorClient::SignData(HKEYCTX key_ctx, int hash_alg, const std::vector<BYTE>& data,
                           std::vector<BYTE>& signature, DWORD flags) {
  HHASHCTX hash = nullptr;
  // Destroys the hash on leaving, including after a failed step. That happens after the return
  // expression has run, so the hash is still valid while SignHash uses it.
  HashHolder holder(&hash);
  VQ_CLIENT_TRY(CreateHash(hash_alg, &hash));
  VQ_CLIENT_TRY(HashData(hash, data));
  return SignHash(key_ctx, hash, flags, signature);
}

// The signed data must already have been fed into hash_ctx. Only the hash, the signature and the
// public key take part here.
int VelkorClient::VerifySignature(HHASHCTX hash_ctx, const BYTE* signature, DWORD signature_len, HKEYCTX pub_key,
                                  DWORD flags) {
  return DVerifySignature(hash_ctx, const_cast<BYTE*>(signature), signature_len, pub_key, flags);
}

int VelkorClient::VerifySignature(HHASHCTX hash_ctx, const std::vector<BYTE>& signature, HKEYCTX pub_key,
                                  DWORD flags) {
  return VerifySignature(hash_ctx, signature.data(), static_cast<DWORD>(signature.size()), pub_key, flags);
}

namespace {
// Flags that select the RSA private-key operation with the library's padding.
DWORD RsaFlags(DWORD padding) { return padding != 0 ? 4 : 7; }
}  // namespace

int VelkorClient::EncryptRSA(HKEYCTX key, DWORD padding, BYTE* data, DWORD* data_len, DWORD buff_len) {
  // The padding must be on the key before the call below, and a key that refuses the setting is
  // not used for encryption.
  VQ_CLIENT_TRY(SetKeyPadding(key, padding));
  // The flags follow from the padding: RsaFlags gives 7 for padding 0 and 4 for any other value.
  // data_len is the length in use and buff_len the room in the buffer.
  return DEncrypt(key, nullptr, TRUE, RsaFlags(padding), data, data_len, buff_len);
}

int VelkorClient::EncryptRSA(const char* key_id, DWORD padding, BYTE* data, DWORD* data_len, DWORD buff_len) {
  HKEYCTX key = nullptr;
  // The handle exists for this one operation and is closed when the method returns, even if the
  // encryption fails.
  KeyHolder holder(&key);
  VQ_CLIENT_TRY(GetObjectHandle(key_id, &key));
  return EncryptRSA(key, padding, data, data_len, buff_len);
}

int VelkorClient::DecryptRSA(HKEYCTX key, DWORD padding, BYTE* data, DWORD* data_len) {
  // Has to be the padding the data was encrypted with. It is set on each call, so a value left on
  // the handle by an earlier operation does not matter.
  VQ_CLIENT_TRY(SetKeyPadding(key, padding));
  // Uses the same padding-to-flags rule as EncryptRSA, so the two stay a matching pair. Change
  // RsaFlags for both or for neither.
  return DDecrypt(key, nullptr, TRUE, RsaFlags(padding), data, data_len);
}

int VelkorClient::DecryptRSA(const char* key_id, DWORD padding, BYTE* data, DWORD* data_len) {
  HKEYCTX key = nullptr;
  KeyHolder holder(&key);
  VQ_CLIENT_TRY(GetObjectHandle(key_id, &key));
  return DecryptRSA(key, padding, data, data_len);
}

// ---- object metadata ----------------------------------------------------------------

int VelkorClient::ManageObjMetadata(BYTE op, const char* obj_name, ObjMetadata* in_meta, ObjMetadata* out_meta,
                                    DWORD param) {
  // The input context goes by value and the output one by address, so the library can store a new
  // handle in out_meta. Either object may be null, and a null is then passed on in its place.
  HOBJMETACTX in = in_meta != nullptr ? *in_meta->GetCtx() : nullptr;
  return DManageObjMetadata(session_, op, const_cast<char*>(obj_name), in,
                            out_meta != nullptr ? out_meta->GetCtx() : nullptr, param);
}

int VelkorClient::UpdateObjMetadata(const char* obj_name, ObjMetadata* in_meta, DWORD param) {
  // An update has no result context, hence the null output.
  return ManageObjMetadata(MNG_OBJ_META_UPDATE, obj_name, in_meta, nullptr, param);
}

int VelkorClient::GetObjMetadataJson(const char* id, DWORD type, char** json, DWORD* json_len) {
  return DGetJsonObjMetadata(session_, id, type, json, json_len);
}

int VelkorClient::GetObjMetadataJson(const char* id, DWORD type, std::string& json) {
  char* text = nullptr;
  DWORD len = 0;
  const int rv = GetObjMetadataJson(id, type, &text, &len);
  // Copies by the reported length, so the text need not end in a zero byte. On failure json keeps
  // its old contents.
  if (rv == D_SUCCESS && text != nullptr) json.assign(text, len);
  // Has to follow the copy above, since json is filled from this memory.
  DFree(text);
  return rv;
}

// ---- blockchain -------------------------------------------------------------------------

int VelkorClient::BchainGetAddress(const char* pk_id, BYTE type, BYTE version, const char* hrp, BYTE* address,
                                   DWORD* address_len) {
  // The library takes pk_id after hrp, while this method has it first. Both are const char*, so
  // the compiler would not notice a swap.
  return DBchainGetAddress(session_, type, version, hrp, pk_id, address, address_len, 0);
}

int VelkorClient::BchainGetAddress(const char* pk_id, BYTE type, BYTE version, const char* hrp,
                                   std::vector<BYTE>& address) {
  return FixedBuffer(address, kBchainOutLen, [&](BYTE* buf, DWORD* len) {
    // Resolves to the pointer overload above, because buf and len are pointers; the vector form
    // would not match.
    return BchainGetAddress(pk_id, type, version, hrp, buf, len);
  });
}

int VelkorClient::BchainSignHash(const char* pk_id, BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len,
                                 BYTE* sig, DWORD* sig_len) {
  // Here too pk_id moves, from first place to after the hash and its length.
  return DBchainSignHash(session_, type, hash_mode, const_cast<BYTE*>(hash), hash_len, pk_id, sig, sig_len, 0);
}

int VelkorClient::BchainSignHash(const char* pk_id, BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len,
                                 std::vector<BYTE>& sig) {
  // kBchainOutLen is the room offered for the signature, and the same limit is used for addresses.
  return FixedBuffer(sig, kBchainOutLen, [&](BYTE* buf, DWORD* len) {
    return BchainSignHash(pk_id, type, hash_mode, hash, hash_len, buf, len);
  });
}

int VelkorClient::BchainSignHash(const char* pk_id, BYTE type, BYTE hash_mode, const std::vector<BYTE>& hash,
                                 std::vector<BYTE>& sig) {
  // Goes through the vector-output overload, so the signature buffer is handled in one place only.
  return BchainSignHash(pk_id, type, hash_mode, hash.data(), static_cast<DWORD>(hash.size()), sig);
}

int VelkorClient::BchainHashData(BYTE mode, const BYTE* data, DWORD data_len, BYTE* hash, DWORD* hash_len) {
  return DBchainHashData(session_, mode, const_cast<BYTE*>(data), data_len, hash, hash_len, 0);
}

int VelkorClient::BchainHashData(BYTE mode, const std::vector<BYTE>& data, std::vector<BYTE>& hash) {
  // The digest length follows from the mode alone, so the vector is sized before the call and the
  // library writes straight into it.
  hash.resize(GetBchainHashLen(mode));
  DWORD len = static_cast<DWORD>(hash.size());
  return BchainHashData(mode, data.data(), static_cast<DWORD>(data.size()), hash.data(), &len);
}

// Signs data in two calls: the library hashes it first, then signs that hash with pk_id. The
// digest stays in a local buffer and is not returned.
int VelkorClient::BchainSignData(const char* pk_id, BYTE type, BYTE hash_mode, const std::vector<BYTE>& data,
                                 std::vector<BYTE>& sig) {
  BYTE hash[kBchainHashBufLen] = {};
  // Goes in as the capacity of the buffer. The signing call below then takes the value the hash
  // call left here, so the signature covers the digest and not the unused rest.
  DWORD len = kBchainHashBufLen;
  VQ_CLIENT_TRY(BchainHashData(hash_mode, data.data(), static_cast<DWORD>(data.size()), hash, &len));
  // hash_mode is passed to both calls, so the signing step is told the same mode that produced the
  // digest.
  return BchainSignHash(pk_id, type, hash_mode, hash, len, sig);
}
