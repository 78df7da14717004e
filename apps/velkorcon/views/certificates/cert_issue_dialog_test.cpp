// SPDX-License-Identifier: Apache-2.0
// The issuance dialogs: their fields, and OK that keeps the dialog open
// with its fields when the issuance cannot start.
#include "certificates/cert_issue_dialog.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/textctrl.h>

#include <functional>

#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

class CertIssueDialogs : public vq_test::ConsoleEnvTest {
 protected:
  static int Run(wxDialog& dialog, const std::function<void(wxDialog&)>& act) {
    dialog.CallAfter([&] {
      vq_test::RunEventsUntil([&] { return dialog.IsShown(); });
      act(dialog);
    });
    return dialog.ShowModal();
  }
};

TEST_F(CertIssueDialogs, RequestDialogFieldsAndAFailedStartKeepsThem) {
  vq_test::ScriptedInteraction ui;
  CertIssueSoluti dialog(nullptr, "SER1");
  EXPECT_EQ(dialog.GetTitle(), "Issue a new certificate");
  EXPECT_TRUE(dialog.PasswordField()->HasFlag(wxTE_PASSWORD));
  EXPECT_EQ(CertIssueSoluti::StepText(4), "Issuing Certificate");
  const int result = Run(dialog, [](wxDialog& shown) {
    auto& d = static_cast<CertIssueSoluti&>(shown);
    d.RequestField()->SetValue("12 34");
    d.PasswordField()->SetValue("pw");
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(d.FindWindow(wxID_OK));
    d.FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(click);
    // No registration address is set: the discovery fails at once.
    EXPECT_TRUE(d.IsShown());
    EXPECT_EQ(d.RequestField()->GetValue(), "12 34");
    d.EndModal(wxID_CANCEL);
  });
  EXPECT_EQ(result, wxID_CANCEL);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Error: Could not connect to soluti endpoint to get the AR list of servers");
}

TEST_F(CertIssueDialogs, ChoiceDialogHasTheAuthorityButton) {
  CertIssue dialog(nullptr, "SER1");
  EXPECT_EQ(dialog.GetTitle(), "Issue a new certificate");
  wxButton* button = nullptr;
  for (wxWindow* child : dialog.GetChildren()) {
    if (auto* b = wxDynamicCast(child, wxButton)) button = b;
  }
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->GetSize(), wxSize(150, 50));
  EXPECT_TRUE(button->GetBitmap().IsOk());
}

}  // namespace
}  // namespace velkorcon
