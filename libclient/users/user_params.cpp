// SPDX-License-Identifier: Apache-2.0
#include "users/user_params.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "admin/adm_operation.h"
#include "admin/hsm_info.h"
#include "certs/cert_convert.h"
#include "core/lib_log.h"
#include "users/obj_count.h"
#include "users/user_admin.h"
#include "users/user_fields.h"
#include "util/shared_utils.h"
#include "vq_aap.h"
#include "vq_secure.h"
#include "vq_memory.h"
#include "vq_number.h"

namespace {

// Maps the generic set and get calls for user parameters onto the request senders. The parameter
// number selects what the caller's bytes mean; records decoded here are first copied into a local,
// and the user id inside gets a terminator before the matching sender runs. Reads use the caller's
// buffer both ways: the id comes from it and the answer goes back into its own field. The blocked
// state is worked out from the HSM's firmware version, its password policy and the failed-login
// count.
constexpr DWORD kDefaultMaxInvalidLogins = 7;
// The lowest firmware version that is asked for a password policy; older ones are judged by the
// default limit of 7.
constexpr DWORD kPolicyFirmware[4] = {1, 3, 0, 19};
constexpr DWORD kHsmInfoTextSize = 1024;

// A user id from a caller's char[17] field, terminated here.
std::string FieldId(const char (&field)[VQ_USER_ID_FIELD]) {
  return std::string(field, vq::users::FieldTextLen(field, VQ_USER_ID_FIELD));
}

// Add and remove share one record. Removal needs only the id, so it returns before the certificate
// is looked at. Adding converts the data to DER first, and data that fails the conversion is never
// sent.
int SetCertificate(HSESSIONCTX session, const USER_INFO_CERT& rec) {
  if (rec.bOP != USER_CERT_ADD && rec.bOP != USER_CERT_REMOVE) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid USER_INFO_CERT operation.", "op=%u", rec.bOP);
    return D_INVALID_PARAM;
  }
  if (vq::users::CheckUserIdField(rec.szUserId) != D_SUCCESS) return D_INVALID_PARAM;
  const std::string user = FieldId(rec.szUserId);
  if (rec.bOP == USER_CERT_REMOVE) return Mod_Core_Del_Auth_Sa(session, user.c_str(), 18);
  BYTE* der = nullptr;
  DWORD der_len = 0;
  int rv = ConvertCert(static_cast<const BYTE*>(rec.dbCert.pvData), rec.dbCert.dwDataLen, kCertFormatDer, &der,
                       &der_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to convert/check certificate format (DER/PEM only).", nullptr);
  } else {
    rv = Mod_Core_New_Auth_Sa(session, user.c_str(), der, der_len);
  }
  // Depends on der and not on rv, so a buffer set by a failed conversion would be released too.
  if (der != nullptr) Free(der);
  return rv;
}

// Up to three requests run in turn: the firmware text, the password policy if the version has one,
// and the failed-login count. A failure in one of them ends the read and leaves nBlocked
// untouched.
int ReadBlockState(HSESSIONCTX session, USER_BLOCK* rec) {
  char info[kHsmInfoTextSize + 1] = {};
  // One byte less than the zeroed buffer, so a reply that uses the full 1024 bytes still ends in a
  // zero for the text parser.
  DWORD info_len = kHsmInfoTextSize;
  BOOL final_flag = FALSE;
  int rv = GetHsmInfo(session, &final_flag, HI_HSM_INFO, reinterpret_cast<BYTE*>(info), &info_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Could not recover HSM version.", nullptr);
    return rv;
  }
  DWORD version[4] = {0, 0, 0, 0};
  HsmVersionFromInfo(info, version);
  const bool have_policy = LibVersionCmp(version, kPolicyFirmware) >= 0;
  PWD_SEC_POLICY policy{};
  if (have_policy) {
    rv = AdmOperation(session, AO_GET_PWD_SEC_POLICY, reinterpret_cast<BYTE*>(&policy), sizeof(policy), 0);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, "Could not recover security policy.", nullptr);
      return rv;
    }
  }
  DWORD attempts = 0;
  const std::string user = FieldId(rec->szUserId);
  rv = BlockUser(session, VQ_BLOCK_USR_GET_ATTEMPTS, user.c_str(), &attempts);
  if (rv == D_SUCCESS) rec->nBlocked = IsBlockedByAttempts(attempts, have_policy, policy.bMaxInvalidLogins) ? 1 : 0;
  return rv;
}

}  // namespace

void HsmVersionFromInfo(const char* info, DWORD version[4]) {
  for (int i = 0; i < 4; ++i) version[i] = 0;
  if (info == nullptr) return;
  std::string_view rest(info);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // Past the first three words, and the blanks before each.
  for (int word = 0; word < 4; ++word) {
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    if (word == 3) break;
    if (rest.empty()) return;
    while (!rest.empty() && !blank(rest.front())) rest.remove_prefix(1);
  }
  for (int i = 0; i < 4; ++i) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (!vq::ParseNumberAs<DWORD>(rest.substr(0, digits), 0, UINT32_MAX, &version[i])) return;
    rest.remove_prefix(digits);
    if (rest.empty() || rest.front() != '.') return;
    rest.remove_prefix(1);
  }
}

// Reaching the limit already counts as blocked: without a policy 6 attempts are not blocked and 7
// are; with a policy limit of 5, the fifth attempt blocks. A policy limit of 0 means no limit, so
// no count blocks the user.
bool IsBlockedByAttempts(DWORD attempts, bool have_policy, BYTE policy_max_invalid_logins) {
  if (!have_policy) return attempts >= kDefaultMaxInvalidLogins;
  if (policy_max_invalid_logins == 0) return false;
  return attempts >= policy_max_invalid_logins;
}

int SetUserParam(HSESSIONCTX session, DWORD param, BYTE* data, DWORD data_len) {
  switch (param) {
    case UP_AUTH_MASK: {
      VQ_LOG_STEP(session, "Param: UP_AUTH_MASK", nullptr);
      // The size must match exactly. The bytes are then copied into a local, because data is a
      // plain byte pointer and may not be aligned for the struct.
      if (data == nullptr || data_len != sizeof(USER_INFO)) {
        VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data size (struct USER_INFO).", nullptr);
        return D_INVALID_DATA_LENGTH;
      }
      USER_INFO info{};
      std::memcpy(&info, data, sizeof(info));
      const std::string user = FieldId(info.szUserId);
      const int rv = vq::users::CheckUserIdField(info.szUserId) != D_SUCCESS
                         ? D_INVALID_PARAM
                         : UpdateAuthMask(session, user.c_str(), info.dwAuthMask);
      vq::SecureZero(&info, sizeof(info));  // the record may carry a password
      return rv;
    }
    case UP_CERTIFICATE: {
      VQ_LOG_STEP(session, "Param: UP_CERTIFICATE", nullptr);
      if (data == nullptr || data_len != sizeof(USER_INFO_CERT)) {
        VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data size (USER_INFO_CERT).", nullptr);
        return D_INVALID_DATA_LENGTH;
      }
      USER_INFO_CERT rec{};
      std::memcpy(&rec, data, sizeof(rec));
      return SetCertificate(session, rec);
    }
    case UP_PASSWORD:
      VQ_LOG_STEP(session, "Param: UP_PASSWORD", nullptr);
      return ChangePwd(session, reinterpret_cast<const char*>(data));
    case UP_BLOCK_USR:
    case UP_UNBLOCK_USR:
      VQ_LOG_STEP(session, param == UP_BLOCK_USR ? "Param: UP_BLOCK_USR" : "Param: UP_UNBLOCK_USR", nullptr);
      return BlockUser(session, param == UP_BLOCK_USR ? VQ_BLOCK_USR_BLOCK : VQ_BLOCK_USR_UNBLOCK,
                       reinterpret_cast<const char*>(data), nullptr);
    case UP_USR_PASSWORD: {
      VQ_LOG_STEP(session, "Param: UP_USR_PASSWORD", nullptr);
      // Tested before data is looked at, so a clear session gives D_INVALID_CLEAR_OP even when the
      // record is missing or has the wrong size.
      if (!vq::users::IsEncryptedSession(session)) {
        VQ_LOG_ERROR(session, D_INVALID_CLEAR_OP, "This command requires encrypted connection.", nullptr);
        return D_INVALID_CLEAR_OP;
      }
      if (data == nullptr) {
        VQ_LOG_ERROR(session, D_INVALID_PARAM, "Parameter missing (struct USER_INFO).", nullptr);
        return D_INVALID_PARAM;
      }
      if (data_len != sizeof(USER_INFO)) {
        VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data size (struct USER_INFO).", nullptr);
        return D_INVALID_DATA_LENGTH;
      }
      USER_INFO info{};
      std::memcpy(&info, data, sizeof(info));
      const size_t pwd_len = vq::users::FieldTextLen(info.szPassword, sizeof(info.szPassword));
      int rv = D_PWD_SIZE_ERROR;
      // Only the upper limit is tested here; an empty password goes on to ChangeUsrPwd, whose own
      // check answers D_INVALID_PARAM.
      if (pwd_len <= vq::users::kMaxUserText) {
        const std::string user = FieldId(info.szUserId);
        rv = vq::users::CheckUserIdField(info.szUserId) != D_SUCCESS
                 ? D_INVALID_PARAM
                 : ChangeUsrPwd(session, user.c_str(), info.szPassword);
      } else {
        VQ_LOG_ERROR(session, rv, "Parameter too big (Password).", nullptr);
      }
      // Both outcomes meet here, so this copy of the password is wiped whether or not it was sent.
      vq::SecureZero(&info, sizeof(info));
      return rv;
    }
    default:
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "param=%u", param);
      return D_INVALID_PARAM;
  }
}

int GetUserParam(HSESSIONCTX session, DWORD param, BYTE* data, const DWORD* data_len) {
  DWORD want = 0;
  const char* name = nullptr;
  // This first switch fixes the exact record size and refuses unknown parameters. The second one
  // can therefore rely on a full record in data, and its default case can only be
  // UP_USR_OBJ_COUNT.
  switch (param) {
    case UP_AUTH_MASK: want = sizeof(USER_INFO); name = "Param: UP_AUTH_MASK"; break;
    case UP_INVALID_LOGIN_ATTEMPTS: want = sizeof(USER_BLOCK); name = "Param: UP_INVALID_LOGIN_ATTEMPTS"; break;
    case UP_BLOCK_USR: want = sizeof(USER_BLOCK); name = "Param: UP_BLOCK_USR"; break;
    case UP_USR_PA_STATE: want = sizeof(USER_PA_INFO); name = "Param: UP_USR_PA_STATE"; break;
    case UP_USR_OBJ_COUNT: want = sizeof(VQ_USER_OBJ_COUNT); name = "Param: UP_USR_OBJ_COUNT"; break;
    default:
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "param=%u", param);
      return D_INVALID_PARAM;
  }
  VQ_LOG_STEP(session, name, nullptr);
  if (data == nullptr || data_len == nullptr || *data_len != want) {
    if (param != UP_BLOCK_USR) VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data length.", nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  switch (param) {
    case UP_AUTH_MASK: {
      USER_INFO info{};
      std::memcpy(&info, data, sizeof(info));
      const std::string user = FieldId(info.szUserId);
      DWORD acl = 0;
      const int rv = GetUserAcl(session, user.c_str(), &acl);
      // Written even when the request fails: GetUserAcl has then left acl at 0, so the caller's
      // record shows an empty mask and not a stale one. The attempts, block and state cases below
      // write only on success.
      std::memcpy(data + offsetof(USER_INFO, dwAuthMask), &acl, sizeof(acl));
      vq::SecureZero(&info, sizeof(info));
      return rv;
    }
    case UP_INVALID_LOGIN_ATTEMPTS: {
      USER_BLOCK rec{};
      std::memcpy(&rec, data, sizeof(rec));
      const std::string user = FieldId(rec.szUserId);
      DWORD attempts = 0;
      const int rv = BlockUser(session, VQ_BLOCK_USR_GET_ATTEMPTS, user.c_str(), &attempts);
      if (rv == D_SUCCESS) std::memcpy(data + offsetof(USER_BLOCK, dwAttempts), &attempts, sizeof(attempts));
      return rv;
    }
    case UP_BLOCK_USR: {
      USER_BLOCK rec{};
      std::memcpy(&rec, data, sizeof(rec));
      const int rv = ReadBlockState(session, &rec);
      if (rv == D_SUCCESS) std::memcpy(data + offsetof(USER_BLOCK, nBlocked), &rec.nBlocked, sizeof(rec.nBlocked));
      return rv;
    }
    case UP_USR_PA_STATE: {
      USER_PA_INFO rec{};
      std::memcpy(&rec, data, sizeof(rec));
      const std::string user = FieldId(rec.szUserId);
      DWORD state = 0, acl = 0;
      const int rv = Mod_Stat_Get_Nsauth_State(session, user.c_str(), state, acl);
      if (rv == D_SUCCESS) {
        std::memcpy(data + offsetof(USER_PA_INFO, dwState), &state, sizeof(state));
        std::memcpy(data + offsetof(USER_PA_INFO, dwACL), &acl, sizeof(acl));
      }
      return rv;
    }
    default:  // UP_USR_OBJ_COUNT
      // This case passes on the caller's buffer itself and not a local copy; its size has already
      // been checked above.
      return Mod_Core_Get_User_Obj_Count(session, reinterpret_cast<VQ_USER_OBJ_COUNT*>(data));
  }
}
