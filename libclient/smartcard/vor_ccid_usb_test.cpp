// SPDX-License-Identifier: Apache-2.0
// The USB transport without a USB library: nothing is loaded and nothing
// opens. (With the test reader: tests/fake_libusb.)
#include "smartcard/vor_ccid_usb.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "velkor.h"

namespace {

TEST(ScUsbTransport, SupportedReaders) {
  struct Row {
    uint16_t vendor, product;
    bool supported, iso;
  };
  const Row rows[] = {{0x08E6, 0x3437, true, true},
                      {0x058F, 0x9540, true, false},
                      {0x08E6, 0x3438, false, false},
                      {0x058F, 0x3437, false, false},
                      {0, 0, false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.vendor << ":" << r.product);
    bool iso = !r.iso;
    EXPECT_EQ(supported_dev(r.vendor, r.product, &iso), r.supported);
    if (r.supported) {
      EXPECT_EQ(iso, r.iso);
    }
  }
}

TEST(ScUsbTransport, WithoutTheLibraryNothingLoadsOrOpens) {
  // A name found nowhere stands for a machine without libusb, whatever this
  // one has installed.
  constexpr const char* kAbsent = "libusb-1.0-absent-for-tests.so.0";
  SetLibUsbFileForTesting(kAbsent);
  ASSERT_EQ(dlopen(kAbsent, RTLD_LAZY | RTLD_NOLOAD), nullptr);
  EXPECT_FALSE(IsLibUsbLoaded());
  EXPECT_EQ(DSCIsLibLoaded(), FALSE);
  EXPECT_FALSE(Open_PCTwin(kPCTwinPort));
  EXPECT_FALSE(Open_PCTwin(170));
  EXPECT_FALSE(Close_PCTwin());
  uint8_t buf[10] = {};
  int len = sizeof(buf);
  EXPECT_FALSE(Write_PCTwin(buf, 10));
  EXPECT_FALSE(Read_PCTwin(&len, buf));
  // The real library was not loaded in its place.
  EXPECT_EQ(dlopen(kLibUsbSoname, RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

}  // namespace
