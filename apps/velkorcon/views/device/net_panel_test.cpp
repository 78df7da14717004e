// SPDX-License-Identifier: Apache-2.0
// The network settings page in process over a scripted management
// interface: the form of each model and what a load makes of the device's
// words.
#include "device/net_panel.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>

#include "widgets/custom_button.h"
#include "widgets/custom_text_ctrl.h"
#include "mi_scripted_transport.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// Drives the network page against scripted replies and checks what a load leaves in its fields,
// radios and button. MakePage fills the shared record, hands it to the page through the parts and
// builds the page; a test then queues one reply for each expected command before it calls
// LoadSettings, in the order the page asks. The record is a fixture member because the page keeps
// a reference to its client.
class NetPanelTest : public ::testing::Test {
 protected:
  NetPanel* MakePage(bool portable, const char* firmware) {
    record.address = "127.0.0.1";
    record.portable = portable;
    record.model = portable ? "(RQE)" : "(RQA)";
    record.firmware = firmware;
    frame = new wxFrame(nullptr, wxID_ANY, "network", wxPoint(20, 20), wxSize(700, 600));
    parts.miClient = &record;
    page = new NetPanel(frame, parts);
    page->Build();
    frame->Show();
    return page;
  }
  void TearDown() override {
    record.sock = -1;
    // wxWidgets deletes a destroyed frame later, from its event loop, so the settling that follows
    // lets this happen while the record the page refers to still exists.
    if (frame != nullptr) frame->Destroy();
    vq_test::Settle(30);
  }
  wxString Text(int id) { return page->Field(id)->GetValue(); }

  vq_test::ScriptedMiTransport mi;
  MIClient record;
  DevicePageParts parts;
  wxFrame* frame = nullptr;
  NetPanel* page = nullptr;
};

TEST_F(NetPanelTest, OtherModelsShowSixReadOnlyFields) {
  MakePage(false, "6.1.0.0");
  mi.Reply("00000000", "10.1.1.1 255.255.0.0 0.0.0.0 00:11:22:33:44:55 1");
  mi.Reply("00000000", "10.2.2.2 255.0.0.0 10.0.0.1");
  mi.Reply("00000000", "0.0.0.0 8.8.8.8");
  page->LoadSettings();
  EXPECT_EQ(mi.writes, (std::vector<std::string>{"MI_GET_NIC 1\n", "MI_GET_NIC 2\n", "MI_GET_DNS\n"}));
  EXPECT_EQ(Text(kIdNetAddress), "10.1.1.1");
  EXPECT_EQ(Text(kIdNetSecondAddress), "10.2.2.2");
  EXPECT_EQ(Text(kIdNetMask), "255.255.0.0");
  EXPECT_EQ(Text(kIdNetGateway), "");
  EXPECT_EQ(Text(kIdNetDns), "");
  EXPECT_EQ(Text(kIdNetSecondDns), "8.8.8.8");
  // The loop relies on the six field ids being consecutive, 10000 to 10005.
  for (int id = kIdNetAddress; id <= kIdNetSecondDns; ++id) {
    ASSERT_NE(page->Field(id), nullptr) << id;
    EXPECT_FALSE(page->Field(id)->GetInner()->IsEditable()) << id;
  }
  EXPECT_EQ(page->StaticRadio(), nullptr);
  EXPECT_EQ(page->DhcpRadio(), nullptr);
  EXPECT_EQ(page->ApplyButton(), nullptr);
}

TEST_F(NetPanelTest, PortableModelFollowsTheDhcpWordAndTheFirmware) {
  MakePage(true, "6.1.0.0");
  EXPECT_EQ(page->Field(kIdNetSecondAddress), nullptr);
  ASSERT_NE(page->ApplyButton(), nullptr);
  // The last word of the interface reply selects the mode: 1 is DHCP, which disables the address
  // fields but leaves Apply usable. This model has no second address, so two replies are enough
  // for a load.
  mi.Reply("00000000", "10.1.1.1 255.255.0.0 10.1.0.1 a b c d e f 1");
  mi.Reply("00000000", "1.1.1.1 0.0.0.0");
  page->LoadSettings();
  EXPECT_TRUE(page->DhcpRadio()->GetValue());
  EXPECT_FALSE(page->Field(kIdNetAddress)->IsEnabled());
  EXPECT_FALSE(page->Field(kIdNetDns)->IsEnabled());
  EXPECT_TRUE(page->ApplyButton()->IsEnabled());
  EXPECT_EQ(Text(kIdNetGateway), "10.1.0.1");

  mi.Reply("00000000", "10.1.1.1 255.255.0.0 0.0.0.0 a b c d e f 0");
  mi.Reply("00000000", "1.1.1.1 0.0.0.0");
  page->LoadSettings();
  EXPECT_TRUE(page->StaticRadio()->GetValue());
  EXPECT_TRUE(page->Field(kIdNetAddress)->IsEnabled());
  EXPECT_EQ(Text(kIdNetGateway), "");
}

TEST_F(NetPanelTest, PortableModelWithFirmwareThreeIsReadOnly) {
  MakePage(true, "3.9.1");
  // The reply says DHCP, yet with firmware 3.9.1 the radios and Apply are disabled too, while the
  // values are still filled in.
  mi.Reply("00000000", "10.1.1.1 255.255.0.0 0.0.0.0 a b c d e f 1");
  mi.Reply("00000000", "1.1.1.1 2.2.2.2");
  page->LoadSettings();
  for (int id : {kIdNetAddress, kIdNetMask, kIdNetGateway, kIdNetDns, kIdNetSecondDns}) {
    EXPECT_FALSE(page->Field(id)->IsEnabled()) << id;
  }
  EXPECT_FALSE(page->StaticRadio()->IsEnabled());
  EXPECT_FALSE(page->DhcpRadio()->IsEnabled());
  EXPECT_FALSE(page->ApplyButton()->IsEnabled());
  EXPECT_EQ(Text(kIdNetAddress), "10.1.1.1");
  EXPECT_EQ(Text(kIdNetSecondDns), "2.2.2.2");
}

TEST_F(NetPanelTest, AnEmptyReplyLeavesTheFields) {
  MakePage(false, "6.1.0.0");
  page->Field(kIdNetAddress)->SetValue("10.9.9.9");
  page->Field(kIdNetDns)->SetValue("9.9.9.9");
  // Three ways of getting nothing: an error code for interface 1, an empty body for interface 2
  // and a lone line break for the name servers. None may overwrite the values set above.
  mi.Reply("80001389");
  mi.Reply("00000000", "");
  mi.Reply("00000000", "\n");
  page->LoadSettings();
  EXPECT_EQ(Text(kIdNetAddress), "10.9.9.9");
  EXPECT_EQ(Text(kIdNetDns), "9.9.9.9");
}

}  // namespace
}  // namespace velkorcon
