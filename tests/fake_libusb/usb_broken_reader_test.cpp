// A USB library without one of the entry points counts as not loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "smartcard/vor_ccid_usb.h"
#include "velkor.h"

namespace {

TEST(UsbBrokenLibrary, IsNotLoaded) {
  // The stand-in on the search path, as the library would find it.
  void* lib = dlopen("libusb-1.0.so.0", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  ASSERT_EQ(dlsym(lib, "libusb_init"), nullptr);
  EXPECT_FALSE(IsLibUsbLoaded());
  EXPECT_EQ(DSCIsLibLoaded(), FALSE);
  EXPECT_FALSE(Open_PCTwin(kPCTwinPort));
}

}  // namespace
