// SPDX-License-Identifier: Apache-2.0
#include "status.h"

#include <gtest/gtest.h>

#include "velkor.h"

namespace vp11 {
namespace {

TEST(LibRv, GeneralRuleAndOverrides) {
  EXPECT_EQ(LibRv(0), CKR_OK);
  EXPECT_EQ(LibRv(-3), CKR_DEVICE_REMOVED);
  EXPECT_EQ(LibRv(D_INVALID_PARAM), CKR_GENERAL_ERROR);
  EXPECT_EQ(LibRv(D_INVALID_PARAM, {}, CKR_DEVICE_ERROR), CKR_DEVICE_ERROR);
  // An override wins over the general rule, and only for its own code.
  EXPECT_EQ(LibRv(D_MORE_DATA, {{D_MORE_DATA, CKR_BUFFER_TOO_SMALL}}), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(LibRv(D_BAD_DATA, {{D_MORE_DATA, CKR_BUFFER_TOO_SMALL}}), CKR_GENERAL_ERROR);
  EXPECT_EQ(LibRv(0, {{0, CKR_GENERAL_ERROR}}), CKR_OK);
  // Logins: a refused credential is a wrong PIN, a blocked user a locked
  // PIN, an expired password an expired PIN; all of them are refusals.
  const struct {
    int code;
    CK_RV login;
  } refusals[] = {{D_AUTH_FAILED, CKR_PIN_INCORRECT},
                  {D_ERR_ACCESS_DENIED, CKR_PIN_INCORRECT},
                  {D_ERR_USR_NOT_FOUND, CKR_PIN_INCORRECT},
                  {D_ERR_ACCESS_DENIED_USR_BLOCKED, CKR_PIN_LOCKED},
                  {D_ERR_PWD_EXPIRED, CKR_PIN_EXPIRED}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(LoginToRv(r.code), r.login);
    EXPECT_TRUE(IsCredentialRefusal(r.code));
    // Never a PIN answer from a call that is no login.
    EXPECT_EQ(OpenSessionToRv(r.code), CKR_DEVICE_ERROR);
  }
  EXPECT_FALSE(IsCredentialRefusal(D_INVALID_PARAM));
  EXPECT_FALSE(IsCredentialRefusal(-1));
  EXPECT_EQ(LoginToRv(D_INVALID_PARAM), CKR_GENERAL_ERROR);
  EXPECT_EQ(OpenSessionToRv(D_INVALID_PARAM), CKR_DEVICE_ERROR);
  EXPECT_EQ(OpenSessionToRv(-1), CKR_DEVICE_REMOVED);
  // An impostor at the token's address is no device error: the token is not
  // the one the module knows, whichever call met it.
  EXPECT_EQ(LoginToRv(D_HSM_CERT_NOT_TRUSTED), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(OpenSessionToRv(D_HSM_CERT_NOT_TRUSTED), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(LibRv(D_HSM_CERT_NOT_TRUSTED), CKR_TOKEN_NOT_RECOGNIZED);
  // A malformed signature from the HSM is the device misbehaving, whatever
  // default the call gives; a failed verification stays what it was.
  EXPECT_EQ(LibRv(D_MALFORMED_SIGNATURE), CKR_DEVICE_ERROR);
  EXPECT_EQ(LibRv(D_MALFORMED_SIGNATURE, {}, CKR_GENERAL_ERROR), CKR_DEVICE_ERROR);
  EXPECT_EQ(LibRv(D_INVALID_RESPONSE), CKR_DEVICE_ERROR);
  EXPECT_EQ(LibRv(D_INVALID_RESPONSE, {}, CKR_GENERAL_ERROR), CKR_DEVICE_ERROR);
  EXPECT_EQ(LibRv(D_INVALID_RESPONSE, {}, CKR_OK), CKR_OK);
  EXPECT_EQ(LibRv(D_INVALID_SIGNATURE), CKR_GENERAL_ERROR);
}

}  // namespace
}  // namespace vp11
