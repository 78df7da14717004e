// SPDX-License-Identifier: Apache-2.0
// A USB library without one of the entry points counts as not loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "smartcard/vor_ccid_usb.h"
#include "velkor.h"

namespace {

TEST(UsbBrokenLibrary, IsNotLoaded) {
  // The stand-in the library is pointed at.
  SetLibUsbFileForTesting(VQ_FAKE_LIBUSB_FILE);
  void* lib = dlopen(VQ_FAKE_LIBUSB_FILE, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  ASSERT_EQ(dlsym(lib, "libusb_init"), nullptr);
  EXPECT_FALSE(IsLibUsbLoaded());
  EXPECT_EQ(DSCIsLibLoaded(), FALSE);
  EXPECT_FALSE(Open_PCTwin(kPCTwinPort));

  // Every card operation says so, after its arguments passed their checks.
  const char* pin = "11223344";
  VQ_SC_M_OF_N_SHADOW shadow{};
  shadow.nVersion = 1;
  VQ_SC_INFO info{};
  char label[33] = {};
  struct Row {
    const char* what;
    int rv;
  };
  const Row rows[] = {
      {"read", DSCReadShadow(pin, &shadow, 0)},    {"write", DSCWriteShadow(&shadow, pin, FALSE, 0)},
      {"info", DSCGetInfo(&info, 0)},              {"change PIN", DSCChangePIN(pin, "22334455", 0)},
      {"erase", DSCErase(pin, 0)},                 {"set label", DSCSetLabel(pin, "x", 0)},
      {"get label", DSCGetLabel(pin, label, 0)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.rv, D_SC_FAILED_USB_LIB_LOAD);
  }
  EXPECT_EQ(DSCReadShadow("1", &shadow, 0), D_INVALID_DATA_LENGTH);
}

}  // namespace
