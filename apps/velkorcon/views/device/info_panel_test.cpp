// SPDX-License-Identifier: Apache-2.0
#include "device/info_panel.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

namespace velkorcon {
namespace {

// Reading in row order lets a whole page be compared with one list.
std::vector<std::string> Values(const InfoPanel& page) {
  std::vector<std::string> out;
  for (size_t row = 0; row < 9; ++row) out.emplace_back(page.Field(row)->GetValue().utf8_str());
  return out;
}

// The page is checked as built, after a fill from an untouched record, and after new records. Two
// rows of the untouched record are not empty: the service counts as stopped, and its initial
// warning value names both pending operations.
TEST(InfoPanel, NeverFilledRecordAndAFilledOne) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "info");
  MIClient record;
  auto* page = new InfoPanel(frame, record);
  // Constructing fills nothing.
  EXPECT_EQ(Values(*page), std::vector<std::string>(9, ""));
  page->UpdateFields();
  EXPECT_EQ(Values(*page), (std::vector<std::string>{"", "", "", "Stopped", "", "", "", "Pending Backup and Firmware Update", ""}));

  record.address = "10.0.0.5";
  record.model = "(RQA)";
  record.mode = 2;
  record.service_running = true;
  record.firmware = "6.10.0.0";
  record.serial = "SN1";
  record.alias = "Lab";
  record.warning = 0x02000000;
  record.profile = "STD";
  record.sock = 77;  // the copy shares the connection and never closes it
  // Both calls are needed: the first changes the page's copy, the second its fields.
  page->SetRecord(record);
  page->UpdateFields();
  EXPECT_EQ(Values(*page), (std::vector<std::string>{"10.0.0.5", "(RQA)", "Restricted Mode 2", "Running", "6.10.0.0",
                                                     "SN1", "Lab", "Pending Firmware Update", "STD"}));
  // Read-only fields with the ids other pages look up.
  EXPECT_FALSE(page->Field(0)->IsEditable());
  EXPECT_EQ(page->Field(0)->GetId(), 10008);
  EXPECT_EQ(page->Field(6)->GetId(), 10247);
  EXPECT_EQ(page->Field(8)->GetId(), 10015);
  // A mode without a text must clear the row, not leave "Restricted Mode 2" from the fill before.
  record.mode = 3;
  page->SetRecord(record);
  page->UpdateFields();
  EXPECT_EQ(page->Field(2)->GetValue(), "");
  frame->Destroy();
  EXPECT_EQ(record.sock, 77);
}

}  // namespace
}  // namespace velkorcon
