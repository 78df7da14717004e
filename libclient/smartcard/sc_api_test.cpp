// SPDX-License-Identifier: Apache-2.0
// The smart-card exports refuse bad arguments before any USB activity, with
// the codes callers rely on.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "smartcard/vor_ccid_usb.h"
#include "velkor.h"

namespace {

// Calls the smart-card exports with one bad argument at a time and compares the codes. This PIN is
// well formed, so a row that uses it fails on another argument. The final dlopen uses RTLD_NOLOAD,
// which returns a handle only for a library already in the process; null therefore shows that the
// refusals came before the USB library was needed.
constexpr const char* kPin = "12345678";

TEST(ScApi, ArgumentsAreCheckedFirst) {
  VQ_SC_M_OF_N_SHADOW shadow{};
  shadow.nVersion = 1;
  // Differs from the accepted record in its version alone, so the version must be what is refused.
  VQ_SC_M_OF_N_SHADOW v3 = shadow;
  v3.nVersion = 3;
  VQ_SC_INFO info{};
  char label[33] = {};
  // 32 characters is the longest label accepted, so the rows using it fail on the reserved value
  // or the PIN; label33 is one over.
  const std::string label32(32, 'L');
  const std::string label33(33, 'L');
  struct Row {
    const char* what;
    int rv;
    int expected;
  };
  // The exports run while this table is being initialised, in row order; the loop below only
  // compares the stored codes.
  const Row rows[] = {
      {"read: null shadow", DSCReadShadow(kPin, nullptr, 0), D_INVALID_PARAM},
      {"read: null PIN", DSCReadShadow(nullptr, &shadow, 0), D_INVALID_PARAM},
      {"read: 7 digits", DSCReadShadow("1234567", &shadow, 0), D_INVALID_DATA_LENGTH},
      {"read: 9 digits", DSCReadShadow("123456789", &shadow, 0), D_INVALID_DATA_LENGTH},
      {"read: not digits", DSCReadShadow("1234567x", &shadow, 0), D_INVALID_PARAM},
      {"read: reserved", DSCReadShadow(kPin, &shadow, 1), D_INVALID_PARAM},
      {"info: null", DSCGetInfo(nullptr, 0), D_INVALID_PARAM},
      {"info: reserved", DSCGetInfo(&info, 2), D_INVALID_PARAM},
      {"change: old PIN", DSCChangePIN("1234", kPin, 0), D_INVALID_DATA_LENGTH},
      {"change: new PIN null", DSCChangePIN(kPin, nullptr, 0), D_INVALID_PARAM},
      {"change: reserved", DSCChangePIN(kPin, kPin, 1), D_INVALID_PARAM},
      {"write: null shadow", DSCWriteShadow(nullptr, kPin, 0, 0), D_INVALID_PARAM},
      {"write: null PIN", DSCWriteShadow(&shadow, nullptr, 0, 0), D_INVALID_PARAM},
      {"write: version 3", DSCWriteShadow(&v3, kPin, 0, 0), D_INVALID_PARAM},
      {"write: short PIN", DSCWriteShadow(&shadow, "1", 0, 0), D_INVALID_DATA_LENGTH},
      {"write: overwrite 2", DSCWriteShadow(&shadow, kPin, 2, 0), D_INVALID_PARAM},
      {"write: reserved", DSCWriteShadow(&shadow, kPin, 1, 7), D_INVALID_PARAM},
      {"erase: PIN", DSCErase("", 0), D_INVALID_DATA_LENGTH},
      {"erase: reserved", DSCErase(kPin, 1), D_INVALID_PARAM},
      {"set label: null", DSCSetLabel(kPin, nullptr, 0), D_INVALID_PARAM},
      {"set label: 33 characters", DSCSetLabel(kPin, label33.c_str(), 0), D_INVALID_DATA_LENGTH},
      {"set label: reserved", DSCSetLabel(kPin, label32.c_str(), 1), D_INVALID_PARAM},
      {"set label: PIN", DSCSetLabel("abcdefgh", label32.c_str(), 0), D_INVALID_PARAM},
      {"get label: null", DSCGetLabel(kPin, nullptr, 0), D_INVALID_PARAM},
      {"get label: reserved", DSCGetLabel(kPin, label, 1), D_INVALID_PARAM},
  };
  for (const Row& r : rows) {
    // Names the row in a failure message, since two bare codes would not tell which call went
    // wrong.
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.rv, r.expected);
  }
  // No refusal needed the USB library: it was never loaded.
  EXPECT_EQ(dlopen(kLibUsbSoname, RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

}  // namespace
