// SPDX-License-Identifier: Apache-2.0
// OATH tokens of HSM users: assignment (70003), removal (51) and
// resynchronisation (70004).
#include "core/checks.h"
#include "core/lib_log.h"
#include "oath/oath.h"
#include "oath/oath_wire.h"
#include "users/user_admin.h"
#include "users/user_fields.h"

namespace {
// Turns the caller's parameters into token requests for one HSM user and returns the outcome as a
// D_ code. Assignment and removal settle the token type before CheckSession runs, so a deprecated
// or unknown type is refused whatever state the session is in; resynchronisation has no type and
// starts with the session. Assignment and resynchronisation build their own request and send it
// through ExchangeOath, while removal hands over to Mod_Core_Del_Auth_Sa.
constexpr DWORD kOtpSecondFactorForm = VQ_USER_ID_FIELD;  // request 51's form for the OATH token
}  // namespace

int AssignToken(HSESSIONCTX session, const char* user, DWORD type, const BYTE* data, DWORD data_len) {
  size_t expected = 0;
  switch (type) {
    case AT_GO3_TOKEN:
      VQ_LOG_ERROR(session, D_DEPRECATED, "AT_GO3_TOKEN (DEPRECATED!).", nullptr);
      return D_DEPRECATED;
    case AT_OATH_TOKEN:
      VQ_LOG_STEP(session, "Param: AT_OATH_TOKEN", nullptr);
      expected = sizeof(OATH_SA_v1);
      break;
    case AT_OATH_TOKEN_TOTP:
      VQ_LOG_STEP(session, "Param: AT_OATH_TOKEN_TOTP", nullptr);
      expected = sizeof(MOD_OATH_SA_v2);
      break;
    default:
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "param=%u", type);
      return D_INVALID_PARAM;
  }
  // An exact match, not a minimum: the type chosen above fixes one struct, and a blob one byte
  // short or long is refused before data is even tested for null.
  if (data_len != expected) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data len.", "expected_data_len=%zu", expected);
    return D_INVALID_DATA_LENGTH;
  }
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (data == nullptr || vq::users::CheckUserId(user) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "max_user_id_len=%zu", vq::users::kMaxUserText);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_OATH_NEW_AUTH_SA);
  vq::users::PutUserId(req, user).Trailing(data, data_len);
  // After the header the fixed part is the user id field alone, so the token blob starts right
  // behind it. A field added to the struct stops the build here until the appends above follow
  // suit.
  static_assert(sizeof(OATH_NEW_AUTH_SA) - sizeof(MSG_HEADER) == VQ_USER_ID_FIELD);
  const int rv = vq::oath::ExchangeOath(session, req, nullptr);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't process this request.", nullptr);
  return rv;
}

int UnassignToken(HSESSIONCTX session, DWORD type, const char* user) {
  if (type == AT_GO3_TOKEN) {
    VQ_LOG_ERROR(session, D_DEPRECATED, "AT_GO3_TOKEN(DEPRECATED!).", nullptr);
    return D_DEPRECATED;
  }
  if (type != AT_OATH_TOKEN && type != AT_OATH_TOKEN_TOTP) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "param=%u", type);
    return D_INVALID_PARAM;
  }
  VQ_LOG_STEP(session, "Param: AT_OATH_TOKEN or AT_OATH_TOKEN_TOTP", nullptr);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  // The type served as a gate and is not passed on, so both OATH types lead to the same deletion.
  const int rv = Mod_Core_Del_Auth_Sa(session, user, kOtpSecondFactorForm);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't process this request.", nullptr);
  return rv;
}

int Mod_Oath_Auth_Sa_Resync(HSESSIONCTX session, const char* user, const char* otp1, const char* otp2) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (vq::users::CheckUserId(user) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid user id.", "max_user_id_len=%zu", vq::users::kMaxUserText);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_OATH_AUTH_SA_RESYNC);
  vq::users::PutUserId(req, user);
  // The OTPs follow the user id in argument order, as two adjacent 17-byte fields, 34 bytes
  // together.
  vq::oath::PutOtp(req, otp1);
  vq::oath::PutOtp(req, otp2);
  static_assert(sizeof(OATH_AUTH_SA_RESYNC) == 59);
  return vq::oath::ExchangeOath(session, req, nullptr);
}
