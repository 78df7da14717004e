// SPDX-License-Identifier: Apache-2.0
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
  ObjMetadata(const ObjMetadata&) = delete;
  ObjMetadata& operator=(const ObjMetadata&) = delete;

  int Init(DWORD param = 0);
  int Set(DWORD option, const void* option_data, DWORD option_data_len, DWORD param = 0);
  int Get(DWORD option, void* option_data, DWORD* option_data_len, DWORD param = 0);
  HOBJMETACTX* GetCtx() { return &meta_ctx_; }

 private:
  HOBJMETACTX meta_ctx_ = nullptr;
};

class VelkorClient {
 public:
  VelkorClient();
  VelkorClient(const char* hsm_address, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  VelkorClient(const char* hsm_address, const char* user_name, const char* user_pwd, bool load_balance_bypass,
               bool cache_bypass, bool encrypted);
  VelkorClient(const AUTH_ATOKEN* atoken, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  VelkorClient(DWORD auth_type, const BYTE* data, DWORD data_len, DWORD flags);
  ~VelkorClient();
  VelkorClient(const VelkorClient&) = delete;
  VelkorClient& operator=(const VelkorClient&) = delete;

  // ---- connection ---------------------------------------------------------
  void SetupConnectionParams(const char* hsm_address, const char* user_name, const char* user_pwd,
                             bool load_balance_bypass, bool cache_bypass, bool encrypted, bool is_anonymous);
  void SetupAtokenParams(const AUTH_ATOKEN* atoken, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  void SetupConnectionParams(DWORD auth_type, const BYTE* data, DWORD data_len, DWORD flags);

  int Connect();
  int Connect(const char* hsm_address, const char* user_name, const char* user_pwd, bool load_balance_bypass,
              bool cache_bypass, bool encrypted);
  int ConnectAnonymous(const char* hsm_address, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  int Connect(const AUTH_ATOKEN* atoken, bool load_balance_bypass, bool cache_bypass, bool encrypted);
  void Attach(HSESSIONCTX session, bool no_disconnect);
  void Detach();
  int Disconnect(bool physical);

  HSESSIONCTX GetSessionHandle() const { return session_; }
  static std::string GetErrorDesc(int ret_code);
  static void Free(void* buffer);

  // ---- users --------------------------------------------------------------
  int CreateUser(const char* user, const char* pwd, DWORD auth_mask);
  int CreateUser(const char* user, const char* pwd, DWORD auth_mask, bool force_creation);
  int RemoveUser(const char* user);
  int ListUsers(std::vector<std::string>& users_list);

  // ---- objects and keys ---------------------------------------------------
  int ListObjects(std::vector<std::string>& obj_list);
  int GetObjectHandle(const char* object_name, HKEYCTX* object_ctx);
  int GetKeyHandle(const char* key_name, HKEYCTX* key_handle);
  int DestroyObjectHandle(HKEYCTX* object_ctx, bool remove_from_hsm);
  int DestroyKeyHandle(HKEYCTX key_handle, bool remove_from_hsm);
  int DestroyKeyHandle(HKEYCTX key_handle);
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
  int ExportKey(const char* key_id, const char* kek_id, DWORD type, std::vector<BYTE>& key_data);
  int ExportPublicKey(HKEYCTX key, std::vector<BYTE>& pub_key);
  int ExportPublicKey(const char* priv_key, std::vector<BYTE>& pub_key);
  int ExportPlaintextKey(HKEYCTX key, std::vector<BYTE>& key_data);
  int ExportPlaintextKey(const char* key_id, std::vector<BYTE>& key_data);
  int GetPublicKey(HKEYCTX priv_handle, HKEYCTX* pub_handle);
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
  int GenerateKey(const char* key_name, int alg_id, DWORD flags, HKEYCTX* key_handle);
  int GenerateKey(const char* key_name, int alg_id, bool exportable, bool temporary, HKEYCTX* key_handle);
  int GenerateKey(const char* key_name, int alg_id, bool exportable, bool temporary);
  int RemoveObject(const char* key_name);
  int GenRandomData(BYTE* data, DWORD data_len);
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
  int EncryptRSA(HKEYCTX key, DWORD padding, BYTE* data, DWORD* data_len, DWORD buff_len);
  int EncryptRSA(const char* key_id, DWORD padding, BYTE* data, DWORD* data_len, DWORD buff_len);
  int DecryptRSA(HKEYCTX key, DWORD padding, BYTE* data, DWORD* data_len);
  int DecryptRSA(const char* key_id, DWORD padding, BYTE* data, DWORD* data_len);

  // ---- object metadata -----------------------------------------------------
  int ManageObjMetadata(BYTE op, const char* obj_name, ObjMetadata* in_meta, ObjMetadata* out_meta, DWORD param);
  int UpdateObjMetadata(const char* obj_name, ObjMetadata* in_meta, DWORD param);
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

  // ---- administration, users and statistics ----------------------------------
  int AdmOperation(DWORD op, BYTE* data, DWORD data_len, DWORD flags);
  int SetSecPolicyGflags(DWORD gflags);
  int GetSecPolicyGflags(DWORD& gflags);
  int SetReplDomain(const char* domain);
  int GetReplDomain(std::string& domain);
  int GetHsmOpMode(DWORD& op_mode);
  int GetStats(DWORD& session_count, DWORD& cpu, DWORD& mem_used);
  int GetLogEvents(LogEventCallback cb, void* param);
  int NsAuthSetState(DWORD acl, BYTE state, VQ_SC_M_OF_N_SHADOW* parts, DWORD parts_count);
  int NsAuthSetState(DWORD acl, BYTE state, std::vector<VQ_SC_M_OF_N_SHADOW>& parts);
  int SetNSAuthState(DWORD acl, BYTE state, VQ_SC_M_OF_N_SHADOW* parts, DWORD parts_count);
  int SetNSAuthState(DWORD acl, BYTE state, std::vector<VQ_SC_M_OF_N_SHADOW>& parts);
  int SetUserPassword(const char* pwd);
  int SetUserParam(DWORD param, BYTE* data, DWORD data_len);
  int BlockUser(const char* user);
  int UnblockUser(const char* user);
  int SetUserAcl(const char* user, DWORD acl);
  int GetUserParam(DWORD param, BYTE* data, DWORD* data_len);
  int GetUserAcl(const char* user, DWORD& acl);
  int GetUserBlockStatus(USER_BLOCK& info);
  int GetUserObjCount(VQ_USER_OBJ_COUNT& count);

  // ---- more objects and keys ----------------------------------------------------
  int GetObjectHandleOffline(const char* object_name, GET_USR_KEY_OFFLINE* key_info, HKEYCTX* object_ctx);
  int GetObjStats(HKEYCTX key, VQ_OBJ_STATS& stats);
  int GetObjStats(const char* object_name, VQ_OBJ_STATS& stats);
  int ExportPkcs8(const char* id, const char* pwd, BYTE** data, DWORD* data_len);
  int ReadObject(const char* object_name, std::vector<BYTE>& object_data);
  int SetKeyBlockStatus(const char* key_name, bool blocked);
  int BlockKey(const char* key_name);
  int UnblockKey(const char* key_name);

  // ---- more signing and encryption -----------------------------------------------
  int SignHash(const char* key_name, DWORD padding, const BYTE* hash, DWORD hash_size, int hash_alg,
               BYTE* signature, DWORD* signature_len, DWORD flags);
  int SignHash(const char* key_name, DWORD padding, const BYTE* hash, DWORD hash_size, int hash_alg,
               BYTE* signature, DWORD* signature_len);
  int VerifySignature(const std::vector<BYTE>& msg, int hash_alg, const std::vector<BYTE>& signature,
                      HKEYCTX pub_key, DWORD flags);
  int VerifySignature(const std::vector<BYTE>& msg, int hash_alg, const std::vector<BYTE>& signature,
                      const char* pub_key_id, DWORD flags);
  int Encrypt(HKEYCTX key, const BYTE* iv, DWORD iv_len, DWORD mode, DWORD padding, BOOL final, DWORD flags,
              BYTE* data, DWORD* data_len, DWORD buff_len);
  int Encrypt(const char* key_id, const BYTE* iv, DWORD iv_len, DWORD mode, DWORD padding, BOOL final, DWORD flags,
              BYTE* data, DWORD* data_len, DWORD buff_len);
  int Encrypt(HKEYCTX key, BOOL final, DWORD flags, BYTE* data, DWORD* data_len, DWORD buff_len);
  int Decrypt(HKEYCTX key, const BYTE* iv, DWORD iv_len, DWORD mode, DWORD padding, BOOL final, DWORD flags,
              BYTE* data, DWORD* data_len);
  int Decrypt(const char* key_id, const BYTE* iv, DWORD iv_len, DWORD mode, DWORD padding, BOOL final, DWORD flags,
              BYTE* data, DWORD* data_len);
  int Decrypt(HKEYCTX key, BOOL final, DWORD flags, BYTE* data, DWORD* data_len);

  // ---- key encapsulation ------------------------------------------------------------
  VQ_KEM_ENCAPS_RESULT KemEncaps(VQ_KEM_INFO* kem_info, const BYTE* encaps_key, DWORD encaps_key_len, int& ret);
  int KemDecaps(VQ_KEM_INFO* kem_info, const char* decaps_key, const BYTE* ciphertext, DWORD ciphertext_len,
                void* out);
  VQ_KEM_DECAPS_RESULT KemDecaps(VQ_KEM_INFO* kem_info, const char* decaps_key, const BYTE* ciphertext,
                                 DWORD ciphertext_len, int& ret);
  VQ_KEM_DECAPS_RESULT KemDecaps(VQ_KEM_INFO& kem_info, const std::string& decaps_key,
                                 const std::vector<BYTE>& ciphertext, int& ret);

  // ---- PKCS#11 maps and JSON metadata ------------------------------------------------
  int GetPKCS11Map(const char* map_name, PKCS11_OBJ_MAP** pkcs11_map);
  int SetObjMetadataJson(const char* id, const char* json, DWORD json_len);
  int SetObjMetadataJson(const char* id, const std::string& json);

  // ---- more blockchain -------------------------------------------------------------------
  int BchainCreateXPrv(const char* id, BYTE type, const BYTE* data, DWORD data_len, bool is_exportable,
                       bool is_temporary);
  int BchainCreateXPrvBtcMinikey(const char* id, bool is_exportable, bool is_temporary);
  int BchainCreateXPrvBip32(const char* id, BYTE version, bool is_exportable, bool is_temporary);
  int BchainCreateBip32Ckd(const char* parent_id, const char* new_id, BYTE version, DWORD index, bool is_exportable,
                           bool is_temporary, VQ_BCHAIN_KEY_INFO* key_info);
  int BchainCreateCkd(DWORD dwOpt, const BYTE* pbIn, BYTE* pbOut);
  int BchainCreateCkdBip32(const char* parent_id, const char* new_id, BYTE version, DWORD index, DWORD attr,
                           VQ_BCHAIN_KEY_INFO* key_info);
  int BchainCreateCkdBip32Ed25519(const char* parent_id, const char* new_id, BYTE ckd_type, BYTE version,
                                  DWORD index, DWORD attr, VQ_BCHAIN_KEY_INFO* key_info);
  int BchainCreateCkdBip32P256(const char* parent_id, const char* new_id, BYTE ckd_type, BYTE version, DWORD index,
                               DWORD attr, VQ_BCHAIN_KEY_INFO* key_info);
  int BchainVerify(BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len, const BYTE* sig, DWORD sig_len,
                   BYTE pbk_type, const BYTE* pbk, DWORD pbk_len);
  int BchainVerify(BYTE type, BYTE hash_mode, const std::vector<BYTE>& hash, const std::vector<BYTE>& sig,
                   BYTE pbk_type, const std::vector<BYTE>& pbk);
  int BchainRecoverPbk(BYTE type, BYTE hash_mode, const std::vector<BYTE>& hash, const std::vector<BYTE>& sig,
                       VQ_BCHAIN_PBK& pbk);
  int BchainGetKeyInfo(const char* id, VQ_BCHAIN_KEY_INFO& info);
  int BchainGetPubKey(const char* id, BYTE type, BYTE* data, DWORD* data_len);
  int BchainGetPubKey(const char* id, BYTE type, std::vector<BYTE>& data);
  int BchainExportPk(const char* id, BYTE format, BYTE version, bool is_compressed, BYTE** data, DWORD* data_len);
  int BchainExportPk(const char* id, BYTE format, BYTE version, bool is_compressed, std::vector<BYTE>& data);
  int BchainImportPk(const char* id, BYTE format, DWORD attr, const BYTE* data, DWORD data_len);
  int BchainImportPk(const char* id, BYTE format, bool is_exportable, bool is_temporary,
                     const std::vector<BYTE>& data);
  int BchainEd2X(const char* pk, const char* to, DWORD attr);

  // ---- M-of-N secrets, SVMK and BYOK -------------------------------------------------------
  int MofNSplit(BYTE m, BYTE n, const BYTE* secret, DWORD secret_len, VQ_M_OF_N_SPLIT_INFO* info);
  int MofNSplit(BYTE m, BYTE n, const std::vector<BYTE>& secret, VQ_M_OF_N_SPLIT_INFO* info);
  int MofNRecover(const VQ_M_OF_N_PART* parts, DWORD parts_count, BYTE* secret);
  int MofNRecover(const std::vector<VQ_M_OF_N_PART>& parts, std::vector<BYTE>& secret);
  int GenSvmk(int version, const BYTE* key, BYTE m, BYTE n, VQ_SC_M_OF_N_SHADOW* shadows);
  int GenSvmk(int version, const std::vector<BYTE>& key, BYTE m, BYTE n, VQ_SC_M_OF_N_SHADOW* shadows);
  int RecoverSvmk(const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadows_count, BYTE* secret);
  int RecoverSvmk(const std::vector<VQ_SC_M_OF_N_SHADOW>& secrets, std::vector<BYTE>& key);
  int ByokExport(const char* id, const char* kek, DWORD type, const void* data, BYTE** out_data,
                 DWORD* out_data_len);

  // ---- secret keeping ---------------------------------------------------------------------
  int SKeepNewSecret(const char* id, BYTE sec_level, WORD auth_type);
  int SKeepRemoveSecret(const char* id, BYTE sec_level, WORD auth_type);
  int SKeepSplitSecret(const char* id, BYTE sec_level, WORD auth_type, BYTE m, BYTE n, SKeepShare* shares);
  std::vector<SKeepShare> SKeepSplitSecret(const char* id, BYTE sec_level, WORD auth_type, BYTE m, BYTE n,
                                           int& ret);
  SKeepProbeInfo SKeepProbeSecret(const char* id, int& ret);
  int SKeepMatchSecret(const char* id, const SKeepShare* shares, DWORD shares_count);
  int SKeepMatchSecret(const char* id, const std::vector<SKeepShare>& shares);
  SKeepRecoverInfo SKeepRecoverSecret(const char* id, const SKeepShare* shares, DWORD shares_count, int& ret);
  SKeepRecoverInfo SKeepRecoverSecret(const char* id, const std::vector<SKeepShare>& shares, int& ret);
  static int SKeepCalcShareCks(DWORD type, const char* share, char* cks);
  static std::string SKeepCalcShareCks(const char* share, int& ret);

  static int ListObjectsCallback(char* object_id, void* param, BOOL final);
  static int ListUsersCallback(char* user_id, void* param, BOOL final);

 private:
  friend class VelkorClientPeer;  // tests read the records and flags

  static void Initialize();
  static DWORD CalculateSessionFlags(bool load_balance_bypass, bool cache_bypass, bool encrypted);
  static DWORD CalcKeyAttributes(bool exportable, bool temporary);
  const BYTE* GetAuthData(DWORD& data_len) const;
  void WipeRecords();

  DWORD conn_type_ = 0;
  AUTH_PWD_EX auth_pwd_{};
  AUTH_ATOKEN auth_atoken_{};
  AUTH_WIN_CREDENTIAL auth_win_credential_{};
  bool is_atoken_ = false;
  HSESSIONCTX session_ = nullptr;
  bool no_disconnect_ = false;
  DWORD session_flags_ = 0;
  // Set when the last setup was refused (over-long text, short or unknown
  // raw record): Connect then answers 1001 without opening anything.
  bool params_invalid_ = false;
};
