// SPDX-License-Identifier: Apache-2.0
#include "users/user_admin.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/lib_log.h"
#include "transport/wire.h"
#include "users/listing.h"
#include "users/user_fields.h"
#include "vq_aap.h"
#include "vq_secure.h"

using vq::users::CheckUserId;
using vq::users::IsEncryptedSession;
using vq::users::kMaxUserText;
using vq::users::PutUserId;
using vq::wire::Request;

namespace {

// Builds and sends the HSM requests for user administration. Senders that take a user id or a
// password check it first, and those that carry a password also insist on an encrypted session, so
// a refused call sends nothing. Fields are then appended in wire order and the round trip is left
// to Exchange or, for the listings, to RunListing. Numeric replies are decoded into locals and
// copied out on success.
constexpr DWORD kCertSecondFactorForm = 18;

// Callers run this before they look at the password, so a clear session is refused with nothing
// built or sent.
int RequireTls(HSESSIONCTX session) {
  if (IsEncryptedSession(session)) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_CLEAR_OP, "This command requires encrypted connection.", nullptr);
  return D_INVALID_CLEAR_OP;
}

// A password of 1 to 16 characters; too_long_code for a longer one.
int CheckPassword(HSESSIONCTX session, const char* password, int too_long_code) {
  if (password == nullptr || password[0] == '\0') {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Parameter missing (Password).", nullptr);
    return D_INVALID_PARAM;
  }
  // The scan stops at 17 characters, so an overlong text is not read to its end: 16 characters
  // pass, while 17 and 5000 both measure 17 and give too_long_code.
  if (strnlen(password, kMaxUserText + 1) > kMaxUserText) {
    VQ_LOG_ERROR(session, too_long_code, "Parameter too big (Password).", nullptr);
    return too_long_code;
  }
  return D_SUCCESS;
}

}  // namespace

int CreateUser(HSESSIONCTX session, const USER_INFO& info) {
  VQ_RETURN_IF_ERROR(RequireTls(session));
  if (vq::users::CheckUserIdField(info.szUserId) != D_SUCCESS)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid user id len.", "max_len=%zu", kMaxUserText);
  // The array may lack a terminator, so the length is measured within its bounds. Zero and
  // anything over 16 both give D_INVALID_PARAM here, unlike the password changes, which report a
  // long password as D_PWD_SIZE_ERROR.
  const size_t pwd_len = vq::users::FieldTextLen(info.szPassword, sizeof(info.szPassword));
  if (pwd_len == 0 || pwd_len > kMaxUserText) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid password id len.", nullptr);
    return D_INVALID_PARAM;
  }
  if ((info.dwAuthMask & ACL_LOCAL_CRYPTO) != 0) {
    VQ_LOG_ERROR(session, D_DEPRECATED, "ACL_LOCAL_CRYPTO is deprecated.", nullptr);
    return D_DEPRECATED;
  }
  Request req(VQ_REQ_CREATE_USR);
  std::string id(info.szUserId, vq::users::FieldTextLen(info.szUserId, sizeof(info.szUserId)));
  vq::SecureString pwd(std::string_view(info.szPassword, pwd_len));
  PutUserId(req, id.c_str());
  req.TextField(pwd.c_str(), VQ_USR_FIELD, D_INVALID_PARAM).U32(info.dwAuthMask);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

int RemoveUser(HSESSIONCTX session, const char* user) {
  if (CheckUserId(user) != D_SUCCESS)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid user id len.", "max_len=%zu", kMaxUserText);
  Request req(VQ_REQ_REMOVE_USR);
  req.U8(1);
  PutUserId(req, user);
  int rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't execute operation.", nullptr);
  return rv;
}

int ChangePwd(HSESSIONCTX session, const char* password) {
  VQ_RETURN_IF_ERROR(RequireTls(session));
  VQ_RETURN_IF_ERROR(CheckPassword(session, password, D_PWD_SIZE_ERROR));
  // The field has no room for a terminator: 16 characters fill it.
  Request req(VQ_REQ_CHANGE_PWD);
  // A terminated text field would spend a byte on its terminator, so the password is copied raw
  // into reserved space. The copy is skipped when Reserve gives no space.
  BYTE* field = req.Reserve(VQ_CHANGE_PWD_FIELD);
  if (field != nullptr) std::memcpy(field, password, strnlen(password, VQ_CHANGE_PWD_FIELD));
  vq::wire::ReplyHeader header;
  // The header is asked for because the outcome lies in the reply id: 0 means changed, and another
  // value becomes D_CHANGE_PWD_ERROR even though the exchange itself succeeded. any_id is set so
  // that such a reply reaches the check below.
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CodeOnly{}, {.header = &header, .any_id = true}));
  if (header.id != 0) {
    VQ_LOG_ERROR(session, D_CHANGE_PWD_ERROR, "Password change refused.", "reply_id=%u", header.id);
    return D_CHANGE_PWD_ERROR;
  }
  return D_SUCCESS;
}

int ChangeUsrPwd(HSESSIONCTX session, const char* user, const char* password) {
  VQ_RETURN_IF_ERROR(RequireTls(session));
  if (CheckUserId(user) != D_SUCCESS)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid user id len.", "max_len=%zu", kMaxUserText);
  VQ_RETURN_IF_ERROR(CheckPassword(session, password, D_PWD_SIZE_ERROR));
  Request req(VQ_REQ_CHANGE_USR_PWD);
  PutUserId(req, user);
  req.TextField(password, VQ_USR_FIELD, D_PWD_SIZE_ERROR);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

int UpdateAuthMask(HSESSIONCTX session, const char* user, DWORD auth_mask) {
  VQ_LOG_STEP(session, nullptr, "session_ptr=%p user=\"%s\" auth_mask=0x%08lx", session, user ? user : "",
              static_cast<unsigned long>(auth_mask));
  if (CheckUserId(user) != D_SUCCESS)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid user id len.", "max_len=%zu", kMaxUserText);
  Request req(VQ_REQ_SET_USR_ACL);
  PutUserId(req, user).U32(auth_mask);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

int GetUserAcl(HSESSIONCTX session, const char* user, DWORD* acl) {
  *acl = 0;
  if (CheckUserId(user) != D_SUCCESS)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid user id len.", "max_len=%zu", kMaxUserText);
  Request req(VQ_REQ_GET_USR_ACL);
  PutUserId(req, user);
  DWORD mask = 0;
  int rv = vq::wire::Exchange(session, req, vq::wire::Exact{&mask});
  if (rv == D_INVALID_RESPONSE) VQ_LOG_ERROR(session, rv, "Invalid response payload.", nullptr);
  // The mask is read into a local and copied only on success, so the zero written at the start
  // stands after a failure, a refused id included, and the caller never sees a stale mask.
  if (rv == D_SUCCESS) *acl = mask;
  return rv;
}

int BlockUser(HSESSIONCTX session, BYTE op, const char* user, DWORD* attempts) {
  if (CheckUserId(user) != D_SUCCESS)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid user id len.", "max_len=%zu", kMaxUserText);
  Request req(VQ_REQ_BLOCK_USR);
  PutUserId(req, user).U8(op);
  // Only the attempts query expects a reply payload. Other operations finish on the reply code and
  // leave attempts untouched; op itself is sent as given.
  if (op != VQ_BLOCK_USR_GET_ATTEMPTS) return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  DWORD count = 0;
  int rv = vq::wire::Exchange(session, req, vq::wire::Exact{&count});
  if (rv == D_INVALID_RESPONSE) VQ_LOG_ERROR(session, rv, "Can't execute operation. Invalid size.", nullptr);
  if (rv == D_SUCCESS && attempts != nullptr) *attempts = count;
  return rv;
}

int Mod_Core_New_Auth_Sa(HSESSIONCTX session, const char* user, const BYTE* der, DWORD der_len) {
  VQ_LOG_STEP(session, nullptr, "session_ptr=%p user_id=\"%s\"", session, user ? user : "");
  if (CheckUserId(user) != D_SUCCESS)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid user id len.", "max_len=%zu", kMaxUserText);
  if (der == nullptr || der_len == 0) return D_INVALID_PARAM;
  Request req(VQ_REQ_NEW_AUTH_SA);
  PutUserId(req, user).Trailing(der, der_len);
  vq::wire::ReplyHeader header;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CodeOnly{}, {.header = &header}));
  if (header.id != 0) {
    VQ_LOG_ERROR(session, D_ERROR_NOTIFY, "Server notification error.", "reply_id=%u", header.id);
    return D_ERROR_NOTIFY;
  }
  return D_SUCCESS;
}

int Mod_Core_Del_Auth_Sa(HSESSIONCTX session, const char* user, DWORD form) {
  if (CheckUserId(user) != D_SUCCESS)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid user id len.", "max_len=%zu", kMaxUserText);
  // The header's second word names the form (17, or 18 for the certificate
  // secret) rather than the length: the 17-byte id field follows either way.
  Request req{vq::wire::NoHeader{}};
  // A form other than 18 is sent as 17: form 18 gives the request number and 18, form 17 or 5
  // gives the request number and 17, and both are followed by the same id field.
  req.U32(VQ_REQ_DEL_AUTH_SA).U32(form == kCertSecondFactorForm ? kCertSecondFactorForm : VQ_USR_FIELD);
  PutUserId(req, user);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

int Mod_Stat_Get_Nsauth_State(HSESSIONCTX session, const char* user, DWORD& state, DWORD& acl) {
  VQ_LOG_STEP(session, nullptr, "session_ptr=%p user_id=\"%s\"", session, user ? user : "");
  if (CheckUserId(user) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid user name length.", "max_len=%zu", kMaxUserText);
    return D_INVALID_PARAM;
  }
  Request req(VQ_REQ_GET_NSAUTH_STATE);
  PutUserId(req, user);
  // state and acl are assigned only after a complete reply, so on failure the caller's variables
  // keep their old values.
  STAT_GET_NSAUTH_STATE_Response reply{};
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Exact{&reply}));
  state = reply.dwSTATE;
  acl = reply.dwACL;
  VQ_LOG_STEP(session, nullptr, "user_id=\"%s\" acl=%08x state=%08x", user, acl, state);
  return D_SUCCESS;
}

int ListUsers(HSESSIONCTX session, ListUsersCallback_t callback, void* param) {
  Request req(VQ_REQ_LIST_USRS);
  // Gives the closing callback a valid empty text rather than a null pointer. The hooks capture it
  // by reference, so they must not outlive this call.
  char empty[1] = {0};
  vq::wire::ListingHooks hooks;
  hooks.on_item = [&](const vq::wire::ReplyHeader&, std::vector<BYTE>& item) {
    char* id = vq::users::ItemText(item, 0);
    if (id == nullptr) {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid response.", "item_len=%zu", item.size());
      return D_INVALID_RESPONSE;
    }
    // The hook reports D_SUCCESS after the callback whatever that did, so the caller cannot end
    // the listing early through a return value.
    callback(id, param, FALSE);
    return D_SUCCESS;
  };
  hooks.on_final = [&] { callback(empty, param, TRUE); };
  return vq::wire::RunListing(session, req, hooks);
}

int ListUserTrusts(HSESSIONCTX session, const char* user, BYTE type, ListUserTrustCallback_t callback,
                   void* param) {
  if (CheckUserId(user) != D_SUCCESS)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid user id len.", "max_len=%zu", kMaxUserText);
  Request req(VQ_REQ_LIST_USR_TRUST);
  req.U8(type);
  PutUserId(req, user);
  char empty[1] = {0};
  vq::wire::ListingHooks hooks;
  hooks.on_item = [&](const vq::wire::ReplyHeader&, std::vector<BYTE>& item) {
    // The text starts at byte 4, behind the permission byte. A null result refuses the item before
    // item[0] is read below, so this check has to stay first.
    char* id = vq::users::ItemText(item, 4);
    if (id == nullptr) {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid response.", "item_len=%zu", item.size());
      return D_INVALID_RESPONSE;
    }
    // The permission byte reaches the callback sign-extended.
    const DWORD permission = static_cast<DWORD>(static_cast<int32_t>(static_cast<int8_t>(item[0])));
    // A permission byte of 0x80 arrives as 0xFFFFFF80, while 0x02 stays 2. Callbacks that compare
    // whole values must expect the upper 24 bits to be set in the first case.
    callback(id, permission, param, FALSE);
    return D_SUCCESS;
  };
  hooks.on_final = [&] { callback(empty, 0, param, TRUE); };
  return vq::wire::RunListing(session, req, hooks);
}
