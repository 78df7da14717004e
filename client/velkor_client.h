// Object wrapper over voraxlib's exported API for the programs and providers:
// one object holds the parameters of one connection and at most one session,
// and each method makes one library call on that session. No method throws;
// results are the library's codes (in `ret` for methods returning a value).
#pragma once

#include <string>
#include <vector>

#include "velkor.h"

// One object-metadata context, destroyed with the object.
class ObjMetadata {
 public:
  ObjMetadata() = default;
  ~ObjMetadata();
  // Copying is barred because two objects would hold the same context and both destructors would
  // destroy it.
  ObjMetadata(const ObjMetadata&) = delete;
  ObjMetadata& operator=(const ObjMetadata&) = delete;

  // Creates the context. Until then Set and Get hand a null context to the library. param is
  // accepted but not used.
  int Init(DWORD param = 0);
  int Set(DWORD option, const void* option_data, DWORD option_data_len, DWORD param = 0);
  int Get(DWORD option, void* option_data, DWORD* option_data_len, DWORD param = 0);
  // Gives the address of the member itself, not a copy. ManageObjMetadata reads the handle through
  // it for input and hands the address to the library for output, so the pointer must not outlive
  // this object.
  HOBJMETACTX* GetCtx() { return &meta_ctx_; }

 private:
  // Owned by this object: whatever non-null context is here at the end is destroyed, whether Init
  // put it here or a call that was given GetCtx().
  HOBJMETACTX meta_ctx_ = nullptr;
};

// Parameters and session are kept apart: the setup methods only fill a record and flags, and
// Connect opens a session from them. The parameters outlive Disconnect, so the same object can
// connect again. No lock guards the members, so threads sharing one object must keep setup,
// Connect and Disconnect from overlapping with other calls.
class VelkorClient {
 public:
  // Starts the library if needed and leaves the connection type at 0, so the plain Connect() is
  // refused until a setup has been accepted.
  VelkorClient();
  // None of the constructors that take parameters opens a session or reports a refused parameter.
  // On a new object the refusal shows as the return code of Connect().
  VelkorClient(const char* hsm_address, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  VelkorClient(const char* hsm_address, const char* user_name, const char* user_pwd, bool load_balance_bypass,
               bool cache_bypass, bool encrypted);
  VelkorClient(const AUTH_ATOKEN* atoken, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  VelkorClient(DWORD auth_type, const BYTE* data, DWORD data_len, DWORD flags);
  ~VelkorClient();
  // A copy would close the same session a second time and leave another set of credentials in
  // memory.
  VelkorClient(const VelkorClient&) = delete;
  VelkorClient& operator=(const VelkorClient&) = delete;

  // ---- connection ---------------------------------------------------------
  void SetupConnectionParams(const char* hsm_address, const char* user_name, const char* user_pwd,
                             bool load_balance_bypass, bool cache_bypass, bool encrypted, bool is_anonymous);
  // Copies the whole structure, so the caller may wipe or release its own as soon as this returns.
  // A null pointer makes Connect() refuse.
  void SetupAtokenParams(const AUTH_ATOKEN* atoken, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  // Raw form: data must hold the complete record structure for auth_type, and flags are session
  // flags already combined by the caller.
  void SetupConnectionParams(DWORD auth_type, const BYTE* data, DWORD data_len, DWORD flags);

  // Uses the stored parameters. The overloads below that take parameters store them first and then
  // call this one.
  int Connect();
  int Connect(const char* hsm_address, const char* user_name, const char* user_pwd, bool load_balance_bypass,
              bool cache_bypass, bool encrypted);
  int ConnectAnonymous(const char* hsm_address, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  int Connect(const AUTH_ATOKEN* atoken, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  // Takes over a session opened elsewhere. With no_disconnect true the session is only borrowed:
  // Disconnect and the destructor forget it and do not close it.
  void Attach(HSESSIONCTX session, bool no_disconnect);
  // Forgets the session without closing it, so closing it falls to whoever still holds the handle.
  void Detach();
  // Closes an owned session, or forgets a borrowed one. Calling it with no session is harmless and
  // answers D_SUCCESS.
  int Disconnect(bool physical);

  // The handle still belongs to this object unless it was attached as borrowed. It is null when
  // there is no session.
  HSESSIONCTX GetSessionHandle() const { return session_; }
  static std::string GetErrorDesc(int ret_code);
  // Gives library-allocated memory back to the library, for example the text from the char** form
  // of GetObjMetadataJson.
  static void Free(void* buffer);

  // ---- users --------------------------------------------------------------
  int CreateUser(const char* user, const char* pwd, DWORD auth_mask);
  // With force_creation an existing user of that name is removed and created anew, not updated.
  int CreateUser(const char* user, const char* pwd, DWORD auth_mask, bool force_creation);
  int RemoveUser(const char* user);
  // Names are appended: users_list is not cleared first, and the same holds for ListObjects.
  int ListUsers(std::vector<std::string>& users_list);

  // ---- objects and keys ---------------------------------------------------
  int ListObjects(std::vector<std::string>& obj_list);
  int GetObjectHandle(const char* object_name, HKEYCTX* object_ctx);
  int GetKeyHandle(const char* key_name, HKEYCTX* key_handle);
  int DestroyObjectHandle(HKEYCTX* object_ctx, bool remove_from_hsm);
  // Takes the handle by value, so the caller's variable keeps its old value and must not be used
  // afterwards.
  int DestroyKeyHandle(HKEYCTX key_handle, bool remove_from_hsm);
  int DestroyKeyHandle(HKEYCTX key_handle);
  // Answers a library code, not a truth value: D_SUCCESS means the object could be opened.
  int HasKey(const char* object_name);
  int GetObjDwordParam(HKEYCTX key, DWORD option, DWORD& value);
  int GetObjDwordParam(const char* id, DWORD option, DWORD& value);
  int GetObjType(HKEYCTX key, DWORD& key_type);
  int GetObjType(const char* object_name, DWORD& key_type);
  int GetObjFlags(HKEYCTX key, DWORD& data);
  int GetObjFlags(const char* id, DWORD& data);
  int GetObjParam(HKEYCTX key, DWORD option, BYTE* data, DWORD* data_len);
  int GetObjParam(HKEYCTX key, DWORD option, std::vector<BYTE>& data);
  std::vector<BYTE> GetObjParam(HKEYCTX key, DWORD option, int& ret);
  int GetObjId(HKEYCTX key, std::string& object_id);
  int ExportKey(HKEYCTX key, HKEYCTX kek, DWORD type, std::vector<BYTE>& key_data);
  // kek_id may be null, which exports with no key-encrypting key.
  int ExportKey(const char* key_id, const char* kek_id, DWORD type, std::vector<BYTE>& key_data);
  int ExportPublicKey(HKEYCTX key, std::vector<BYTE>& pub_key);
  int ExportPublicKey(const char* priv_key, std::vector<BYTE>& pub_key);
  int ExportPlaintextKey(HKEYCTX key, std::vector<BYTE>& key_data);
  int ExportPlaintextKey(const char* key_id, std::vector<BYTE>& key_data);
  // On success the caller owns the new handle and has to close it.
  int GetPublicKey(HKEYCTX priv_handle, HKEYCTX* pub_handle);
  // key_ctx may be null when the caller wants only the import. The handle is then closed before
  // returning.
  int ImportKey(const std::vector<BYTE>& key, const char* key_id, HKEYCTX kek_ctx, DWORD blob_type, int alg_id,
                DWORD flags, HKEYCTX* key_ctx);
  int ImportKey(const std::vector<BYTE>& key, const char* key_id, DWORD blob_type, int alg_id, DWORD flags,
                HKEYCTX* key_ctx);
  int ImportPublicKey(const std::vector<BYTE>& pub_key, const char* key_id, int alg_id, DWORD flags,
                      HKEYCTX* pub_key_handle);
  int ImportHSMPublicKey(const std::vector<BYTE>& pub_key, const char* key_id, int alg_id, DWORD flags,
                         HKEYCTX* pub_key_handle);
  int SetObjParam(HKEYCTX key, DWORD option, const BYTE* data, DWORD data_len);
  int SetObjParam(HKEYCTX key, DWORD option, const std::vector<BYTE>& data);
  int SetKeyPadding(HKEYCTX key, DWORD padding);
  int SetKeyMode(HKEYCTX key, DWORD mode);
  int SetKeyIv(HKEYCTX key, const BYTE* iv, DWORD iv_len);
  int SetKeyIv(HKEYCTX key, const std::vector<BYTE>& iv);
  // Hands key_handle straight to the library. The bool overloads below build the flags themselves
  // and accept a null key_handle.
  int GenerateKey(const char* key_name, int alg_id, DWORD flags, HKEYCTX* key_handle);
  int GenerateKey(const char* key_name, int alg_id, bool exportable, bool temporary, HKEYCTX* key_handle);
  int GenerateKey(const char* key_name, int alg_id, bool exportable, bool temporary);
  int RemoveObject(const char* key_name);
  int GenRandomData(BYTE* data, DWORD data_len);
  // Returns an empty vector on failure, with the reason in ret.
  std::vector<BYTE> GenRandomData(DWORD data_len, int& ret);
  int GenDhKey(DWORD op, const char* pri_key, void* in_data, DWORD in_data_len, std::vector<BYTE>& out);

  // ---- hashes, signatures, encryption -------------------------------------
  int CreateHash(int alg_id, HKEYCTX key_ctx, DWORD flags, HHASHCTX* hash_ctx);
  int CreateHash(int alg_id, HHASHCTX* hash_ctx);
  int HashData(HHASHCTX hash_ctx, const BYTE* data, DWORD data_len);
  int HashData(HHASHCTX hash_ctx, const std::vector<BYTE>& data);
  int DestroyHash(HHASHCTX* hash_ctx);
  int GetHash(HHASHCTX hash_ctx, BYTE* hash, DWORD* hash_len);
  int GetHash(HHASHCTX hash_ctx, std::vector<BYTE>& hash);
  int SignHash(HKEYCTX key, HHASHCTX hash, DWORD flags, BYTE* signature, DWORD* signature_len);
  int SignHash(HKEYCTX key, HHASHCTX hash, DWORD flags, std::vector<BYTE>& signature);
  int SignData(HKEYCTX key_ctx, int hash_alg, const std::vector<BYTE>& data, std::vector<BYTE>& signature,
               DWORD flags);
  int VerifySignature(HHASHCTX hash_ctx, const BYTE* signature, DWORD signature_len, HKEYCTX pub_key,
                      DWORD flags);
  int VerifySignature(HHASHCTX hash_ctx, const std::vector<BYTE>& signature, HKEYCTX pub_key, DWORD flags);
  // Sets the padding on the caller's key handle before encrypting, and does not put the earlier
  // setting back. DecryptRSA does the same.
  int EncryptRSA(HKEYCTX key, DWORD padding, BYTE* data, DWORD* data_len, DWORD buff_len);
  int EncryptRSA(const char* key_id, DWORD padding, BYTE* data, DWORD* data_len, DWORD buff_len);
  int DecryptRSA(HKEYCTX key, DWORD padding, BYTE* data, DWORD* data_len);
  int DecryptRSA(const char* key_id, DWORD padding, BYTE* data, DWORD* data_len);

  // ---- object metadata -----------------------------------------------------
  int ManageObjMetadata(BYTE op, const char* obj_name, ObjMetadata* in_meta, ObjMetadata* out_meta, DWORD param);
  int UpdateObjMetadata(const char* obj_name, ObjMetadata* in_meta, DWORD param);
  // On success the caller releases *json with Free. The std::string overload does that itself.
  int GetObjMetadataJson(const char* id, DWORD type, char** json, DWORD* json_len);
  int GetObjMetadataJson(const char* id, DWORD type, std::string& json);

  // ---- blockchain -----------------------------------------------------------
  int BchainGetAddress(const char* pk_id, BYTE type, BYTE version, const char* hrp, BYTE* address,
                       DWORD* address_len);
  int BchainGetAddress(const char* pk_id, BYTE type, BYTE version, const char* hrp, std::vector<BYTE>& address);
  int BchainSignHash(const char* pk_id, BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len, BYTE* sig,
                     DWORD* sig_len);
  int BchainSignHash(const char* pk_id, BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len,
                     std::vector<BYTE>& sig);
  int BchainSignHash(const char* pk_id, BYTE type, BYTE hash_mode, const std::vector<BYTE>& hash,
                     std::vector<BYTE>& sig);
  int BchainHashData(BYTE mode, const BYTE* data, DWORD data_len, BYTE* hash, DWORD* hash_len);
  int BchainHashData(BYTE mode, const std::vector<BYTE>& data, std::vector<BYTE>& hash);
  int BchainSignData(const char* pk_id, BYTE type, BYTE hash_mode, const std::vector<BYTE>& data,
                     std::vector<BYTE>& sig);

  // The listing callbacks expect param to be a std::vector<std::string>*. It arrives as a void
  // pointer and the cast cannot check it.
  static int ListObjectsCallback(char* object_id, void* param, BOOL final);
  static int ListUsersCallback(char* user_id, void* param, BOOL final);

 private:
  friend class VelkorClientPeer;  // tests read the records and flags

  static void Initialize();
  static DWORD CalculateSessionFlags(bool load_balance_bypass, bool cache_bypass, bool encrypted);
  static DWORD CalcKeyAttributes(bool exportable, bool temporary);
  // Points into this object at the record that fits the current type. The next setup or wipe
  // changes the bytes behind it.
  const BYTE* GetAuthData(DWORD& data_len) const;
  void WipeRecords();

  // 0 means that no setup has been accepted yet, and Connect() refuses it.
  DWORD conn_type_ = 0;
  // Serves both the anonymous and the user-and-password types; the other two types have a record
  // each.
  AUTH_PWD_EX auth_pwd_{};
  AUTH_ATOKEN auth_atoken_{};
  AUTH_WIN_CREDENTIAL auth_win_credential_{};
  // GetAuthData looks at this before the type, so each accepted setup must set it along with
  // conn_type_.
  bool is_atoken_ = false;
  // Null means no session. Methods pass it on unchecked, so connect or attach first.
  HSESSIONCTX session_ = nullptr;
  // True only for a borrowed session. Connect() clears it, because a session opened here must also
  // be closed here.
  bool no_disconnect_ = false;
  DWORD session_flags_ = 0;
  // Set when the last setup was refused (over-long text, short or unknown
  // raw record): Connect then answers 1001 without opening anything.
  bool params_invalid_ = false;
};
