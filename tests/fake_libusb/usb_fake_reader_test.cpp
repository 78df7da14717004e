// SPDX-License-Identifier: Apache-2.0
// The USB transport over the test reader (fake libusb): which reader is
// opened, what an open, transfer and close do to libusb, and each failure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_usb_control.h"
#include "smartcard/vor_ccid_usb.h"
#include "velkor.h"

namespace {

class UsbFakeReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The same object the library loads.
    SetLibUsbFileForTesting(kFakeUsbFile);
    const FakeUsbControl* control = LoadFakeUsbControl();
    // A fatal assertion returns here, before the copies below would read through a null pointer.
    ASSERT_NE(control, nullptr) << "libusb stand-in missing: " << kFakeUsbFile;
    reset_ = control->reset;
    set_devices_ = control->set_devices;
    fail_ = control->fail;
    push_reply_ = control->push_reply;
    last_write_ = control->last_write;
    stats_ = control->stats;
  }
  void SetUp() override {
    // Closing comes before the reset, so that ending a leftover session is not counted in the new
    // test's statistics. With nothing open the call just returns false.
    Close_PCTwin();
    reset_();
  }
  void TearDown() override { Close_PCTwin(); }

  static void Devices(std::vector<FakeUsbDevice> d) { set_devices_(d.data(), static_cast<int>(d.size())); }
  static const FakeUsbStats& Stats() { return *stats_(); }

  inline static FakeUsbResetFn reset_;
  inline static FakeUsbSetDevicesFn set_devices_;
  inline static FakeUsbFailFn fail_;
  inline static FakeUsbPushReplyFn push_reply_;
  inline static FakeUsbLastWriteFn last_write_;
  inline static FakeUsbStatsFn stats_;
};

// The two flags stand for the smart-card interface and the interrupt endpoint; OpenFailures turns
// off one at a time.
constexpr FakeUsbDevice kTwin{0x08E6, 0x3437, true, true};
constexpr FakeUsbDevice kSecond{0x058F, 0x9540, true, true};
constexpr FakeUsbDevice kOther{0x1234, 0x5678, true, true};

TEST_F(UsbFakeReader, LibraryIsLoaded) {
  EXPECT_TRUE(IsLibUsbLoaded());
  EXPECT_EQ(DSCIsLibLoaded(), TRUE);
}

TEST_F(UsbFakeReader, FirstSupportedReaderIsOpenedAndClosedForGood) {
  // List order decides, not the model: index 0 is unsupported and skipped, and index 1 is taken
  // before kTwin at index 2 is considered.
  Devices({kOther, kSecond, kTwin});
  ASSERT_TRUE(Open_PCTwin(kPCTwinPort));
  EXPECT_EQ(Stats().opened_index, 1);
  EXPECT_FALSE(NeedSetISO_PCTwin());
  EXPECT_EQ(Stats().claimed_interface, 0);
  EXPECT_EQ(Stats().set_configuration_calls, 1);
  EXPECT_EQ(Stats().clear_halt_calls, 3);
  EXPECT_EQ(Stats().lists_taken, Stats().lists_freed);

  const uint8_t msg[10] = {0x62, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  ASSERT_TRUE(Write_PCTwin(msg, sizeof(msg)));
  uint8_t seen[16] = {};
  // The buffer is larger than the message, so a result of 10 shows the length that was really
  // sent.
  ASSERT_EQ(last_write_(seen, sizeof(seen)), 10);
  EXPECT_EQ(0, memcmp(seen, msg, sizeof(msg)));
  EXPECT_EQ(Stats().last_out_endpoint, 0x02);
  EXPECT_EQ(Stats().last_timeout_ms, 7000u);

  // The setter takes seconds and returns the previous value: 7 is the default, 21 comes back from
  // the second call, and the read below runs with 11 * 1000 = 11000 ms.
  EXPECT_EQ(Set_PCTwin_Timeout(21), 7);
  EXPECT_EQ(Set_PCTwin_Timeout(11), 21);
  const uint8_t answer[12] = {0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0x00};
  push_reply_(answer, sizeof(answer));
  uint8_t buf[548];
  // Holds the buffer's capacity on the way in and the number of bytes received on the way out.
  int len = sizeof(buf);
  ASSERT_TRUE(Read_PCTwin(&len, buf));
  EXPECT_EQ(len, 12);
  EXPECT_EQ(0, memcmp(buf, answer, sizeof(answer)));
  EXPECT_EQ(Stats().last_in_endpoint, 0x81);
  EXPECT_EQ(Stats().last_timeout_ms, 11000u);

  // Every session ends with a reset of the reader and libusb shut down.
  ASSERT_TRUE(Close_PCTwin());
  EXPECT_EQ(Stats().release_calls, 1);
  EXPECT_EQ(Stats().reset_calls, 1);
  EXPECT_EQ(Stats().close_calls, 1);
  EXPECT_EQ(Stats().exit_calls, 1);
  // The 11 seconds set above are gone, because closing restores the default of 7.
  EXPECT_EQ(Set_PCTwin_Timeout(7), 7);
  EXPECT_FALSE(Close_PCTwin());
  EXPECT_EQ(Stats().close_calls, 1);
  EXPECT_FALSE(Write_PCTwin(msg, sizeof(msg)));
}

TEST_F(UsbFakeReader, ReaderModelSetsTheIsoEscape) {
  Devices({kTwin, kSecond});
  ASSERT_TRUE(Open_PCTwin(kPCTwinPort));
  EXPECT_EQ(Stats().opened_index, 0);
  EXPECT_TRUE(NeedSetISO_PCTwin());
  ASSERT_TRUE(Close_PCTwin());
  // The escape belongs to the open reader, so closing clears it.
  EXPECT_FALSE(NeedSetISO_PCTwin());
}

TEST_F(UsbFakeReader, OtherPortTouchesNothing) {
  Devices({kTwin});
  // The port is checked before libusb is initialised, hence the zero counters.
  EXPECT_FALSE(Open_PCTwin(170));
  EXPECT_EQ(Stats().init_calls, 0);
  EXPECT_EQ(Stats().lists_taken, 0);
}

TEST_F(UsbFakeReader, OpenFailures) {
  struct Case {
    const char* what;
    std::vector<FakeUsbDevice> devices;
    const char* fail;
    int closes;    // reset and close of a handle that was opened
    int releases;  // release of a claimed interface
  };
  // The expected cleanup follows how far the open got: 0 and 0 without a handle, 1 and 0 with a
  // handle but no claimed interface, 1 and 1 once the interface was claimed.
  const Case cases[] = {
      {"no device", {}, "", 0, 0},
      {"no supported device", {kOther}, "", 0, 0},
      {"libusb_init fails", {kTwin}, "init", 0, 0},
      {"open fails", {kTwin, kSecond}, "open", 0, 0},
      {"interface held elsewhere", {kTwin}, "claim", 1, 0},
      {"no smart-card interface", {{0x08E6, 0x3437, false, true}}, "", 1, 0},
      {"no interrupt endpoint", {{0x08E6, 0x3437, true, false}}, "", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed per row, since the successful session ending the previous row also counts a close, a
    // reset and a release.
    reset_();
    Devices(c.devices);
    fail_(c.fail);
    EXPECT_FALSE(Open_PCTwin(kPCTwinPort));
    EXPECT_EQ(Stats().close_calls, c.closes);
    EXPECT_EQ(Stats().reset_calls, c.closes);
    EXPECT_EQ(Stats().release_calls, c.releases);
    EXPECT_EQ(Stats().lists_taken, Stats().lists_freed);
    EXPECT_FALSE(Close_PCTwin());  // nothing left open
    // The next session works.
    fail_("");
    Devices({kTwin});
    EXPECT_TRUE(Open_PCTwin(kPCTwinPort));
    EXPECT_TRUE(Close_PCTwin());
  }
}

TEST_F(UsbFakeReader, TransferFailures) {
  Devices({kTwin});
  ASSERT_TRUE(Open_PCTwin(kPCTwinPort));
  const uint8_t msg[10] = {0x63};
  // A transfer that moves only part of the message must count as a failure, just like one that
  // fails outright.
  fail_("short_write");
  EXPECT_FALSE(Write_PCTwin(msg, sizeof(msg)));
  fail_("write");
  EXPECT_FALSE(Write_PCTwin(msg, sizeof(msg)));
  fail_("");
  uint8_t buf[64];
  int len = sizeof(buf);
  EXPECT_FALSE(Read_PCTwin(&len, buf));  // nothing comes: time-out
  EXPECT_FALSE(Read_PCTwin(nullptr, buf));
}

}  // namespace
