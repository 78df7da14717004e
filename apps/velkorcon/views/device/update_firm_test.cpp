// SPDX-License-Identifier: Apache-2.0
// The firmware dialog's texts, built in process on Xvfb.
#include "device/update_firm.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/stattext.h>

#include <string>
#include <vector>

namespace velkorcon {
namespace {

// Checks how the new version is cut out of a pack name, and which texts the dialog shows for a
// given device. The dialogs are constructed but never run modally, so no update starts; their
// texts and controls are read through the window's children and ids.
TEST(FirmwareVersionShown, FromTheThirteenthCharacterToTheFirstDash) {
  // The first prefix has dashes of its own, which must not end the version. "abcdefghijkl" is
  // exactly the 12 skipped characters, the longest name that still shows nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"velkor-fw-t_5.2.0.7-1234", "5.2.0.7"},
      {"abcdefghijkl5.2.0.7-1-2", "5.2.0.7"},
      {"abcdefghijkl5.2.0.7", "5.2.0.7"},
      {"abcdefghijkl", ""},
      {"short", ""},
      {"", ""},
  };
  for (const auto& [version, shown] : cases) EXPECT_EQ(FirmwareVersionShown(version), shown) << version;
}

std::vector<wxString> StaticTexts(wxWindow* window) {
  std::vector<wxString> texts;
  for (wxWindow* child : window->GetChildren())
    if (auto* text = dynamic_cast<wxStaticText*>(child); text != nullptr) texts.push_back(text->GetLabel());
  return texts;
}

// Matching the beginning is enough to tell the long, multi-line texts apart without repeating them
// whole.
bool HasTextStarting(wxWindow* window, const wxString& start) {
  for (const wxString& text : StaticTexts(window))
    if (text.StartsWith(start)) return true;
  return false;
}

TEST(UpdateFirmDialog, TextsFollowThePortableFlagAndTheFirmwaresMajorVersion) {
  struct Case {
    const char* firmware;
    bool portable;
    bool notice;
  };
  for (const Case& c : {Case{"3.9.0.2", true, true}, Case{"2.0", true, true}, Case{"4.0.0.0", true, false},
                        Case{"3.9.0.2", false, false}, Case{"10.1", true, false}}) {
    // Declared before the dialog, which holds a reference to it and is destroyed first.
    MIClient record;
    record.firmware = c.firmware;
    record.portable = c.portable;
    UpdateFirm dialog(nullptr, record, false, "velkor-fw-t_5.2.0.7-1234");
    EXPECT_EQ(HasTextStarting(&dialog, "Please read carefully the lines bellow."), c.notice) << c.firmware;
    // The two texts exclude each other, so each case checks that one is present and the other
    // absent.
    EXPECT_EQ(HasTextStarting(&dialog, "Firmware update is a critical process"), !c.notice) << c.firmware;
    auto* start = dynamic_cast<wxButton*>(dialog.FindWindow(kIdFirmStart));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->GetLabel(), "Start Update");
    EXPECT_NE(dialog.FindWindow(kIdFirmOperator), nullptr);
    EXPECT_NE(dialog.FindWindow(kIdFirmPassword), nullptr);
    EXPECT_EQ(dialog.GetTitle(), "Firmware update");
  }
  MIClient record;
  UpdateFirm beta(nullptr, record, true, "velkor-fw-t_5.3.0.0-1");
  EXPECT_EQ(dynamic_cast<wxButton*>(beta.FindWindow(kIdFirmStart))->GetLabel(), "Start Update (BETA)");
}

}  // namespace
}  // namespace velkorcon
