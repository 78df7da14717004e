// SPDX-License-Identifier: Apache-2.0
// The one table from library results to each entry point's answer: every
// entry point, for every class of result the library gives, answers a value
// that Cryptoki 2.40 lists for it (the reference is the standard's lists in
// tests/support, written apart from the module's table).
#include "rv_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "p11_rv_240.h"
#include "status.h"
#include "velkor.h"

namespace vp11 {
namespace {

struct ResultClass {
  const char* name;
  CK_RV rv;  // what the code under the entry point makes of it
};

// Each class of library result, as the module's common rule turns it into a
// Cryptoki value before the entry point's table sees it; the table then
// answers for the function.
const ResultClass kClasses[] = {
    {"success", LibRv(0)},
    {"connection lost", LibRv(D_RESET_BY_PEER_ERROR)},
    {"reply later than the receive time-out", LibRv(D_CONNECTION_TIMEDOUT_ERROR)},
    {"HSM error reply the call has no meaning for", LibRv(D_ERR_INVALID_OPERATION)},
    {"HSM error reply read as the unrecoverable error", CKR_GENERAL_ERROR},
    {"HSM error reply read as the device's error", CKR_DEVICE_ERROR},
    {"reply that is no signature", LibRv(D_MALFORMED_SIGNATURE)},
    {"another HSM at the token's address", LibRv(D_HSM_CERT_NOT_TRUSTED)},
    {"remembered login refused while reopening", CKR_USER_NOT_LOGGED_IN},
    {"memory", CKR_HOST_MEMORY},
};

TEST(RvTable, EveryEntryPointAnswersFromItsOwnList) {
  std::set<std::string> names;
  for (int i = 0; i < static_cast<int>(Fn::kCount); ++i) {
    const Fn fn = static_cast<Fn>(i);
    const std::string name = FnName(fn);
    EXPECT_TRUE(names.insert(name).second) << name << " twice";
    vq_test::RvSet allowed = vq_test::Rv240(name);
    ASSERT_FALSE(allowed.empty()) << name << " has no reference list";
    // A login answers an expired password and a PIN of a length the HSM
    // cannot take with their own codes, as the module's page says.
    if (name == "C_Login") allowed.insert({CKR_PIN_EXPIRED, CKR_PIN_LEN_RANGE});
    for (const ResultClass& c : kClasses) {
      const CK_RV rv = Answer(fn, c.rv);
      EXPECT_TRUE(allowed.count(rv)) << name << ", " << c.name << ": 0x" << std::hex << rv
                                     << ", which 2.40 does not list";
      // The unrecoverable error is no answer for what the HSM said.
      if (allowed.count(CKR_DEVICE_ERROR)) {
        EXPECT_NE(rv, CKR_GENERAL_ERROR) << name << ", " << c.name;
      }
    }
    // Every value the function lists stays as it is.
    for (CK_RV rv : allowed)
      if (rv != CKR_GENERAL_ERROR || !allowed.count(CKR_DEVICE_ERROR)) {
        EXPECT_EQ(Answer(fn, rv), rv) << name << " 0x" << std::hex << rv;
      }
  }
}

// The named answers of the rule: a lost login ends handles and operations
// where the function lists that, and is a removed device where it lists
// neither; the HSM's error reply is the device's error.
TEST(RvTable, TheRuleForValuesOutsideAList) {
  const struct {
    Fn fn;
    CK_RV in;
    CK_RV out;
  } rows[] = {
      {Fn::kFindObjectsInit, CKR_USER_NOT_LOGGED_IN, CKR_DEVICE_REMOVED},
      {Fn::kFindObjects, CKR_USER_NOT_LOGGED_IN, CKR_OPERATION_NOT_INITIALIZED},
      {Fn::kGetAttributeValue, CKR_USER_NOT_LOGGED_IN, CKR_OBJECT_HANDLE_INVALID},
      {Fn::kDestroyObject, CKR_USER_NOT_LOGGED_IN, CKR_OBJECT_HANDLE_INVALID},
      {Fn::kEncrypt, CKR_USER_NOT_LOGGED_IN, CKR_OPERATION_NOT_INITIALIZED},
      {Fn::kSign, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
      {Fn::kSign, CKR_GENERAL_ERROR, CKR_DEVICE_ERROR},
      {Fn::kFindObjectsInit, CKR_GENERAL_ERROR, CKR_DEVICE_ERROR},
      {Fn::kDestroyObject, CKR_GENERAL_ERROR, CKR_DEVICE_ERROR},
      {Fn::kDeriveKey, CKR_GENERAL_ERROR, CKR_DEVICE_ERROR},
      {Fn::kGenerateKey, CKR_GENERAL_ERROR, CKR_DEVICE_ERROR},
      {Fn::kInitialize, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
      {Fn::kGetSessionInfo, CKR_USER_NOT_LOGGED_IN, CKR_DEVICE_REMOVED},
  };
  for (const auto& r : rows) EXPECT_EQ(Answer(r.fn, r.in), r.out) << FnName(r.fn) << " 0x" << std::hex << r.in;
}

}  // namespace
}  // namespace vp11
