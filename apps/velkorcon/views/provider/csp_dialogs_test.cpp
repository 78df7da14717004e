// SPDX-License-Identifier: Apache-2.0
// The CSP credential and PFX dialogs, run modally and answered in process.
#include "provider/csp_dialogs.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/textctrl.h>

#include <functional>

#include "cloud/cloud_client.h"
#include "stores/csp_config.h"
#include "stores/saved_credentials.h"
#include "scripted_interaction.h"
#include "velkorcon_test_env.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// Drives the two dialogs through real modal loops and checks what they store, return and ask.
// Because ShowModal blocks, the answers are queued with CallAfter beforehand and run inside the
// dialog's own event loop. Run does this for a dialog the test owns, while ShownCspDialog finds
// one that the telemetry activation opened itself. A ScriptedInteraction supplies the replies to
// questions and records questions and messages for the checks. The stored CSP settings and the
// installed prompt are shared state, so tests set what they need and TearDown removes the prompt.
class CspDialogs : public vq_test::ConsoleEnvTest {
 protected:
  // Runs `dialog` modally and, once it is up, does `act` to it.
  static int Run(wxDialog& dialog, const std::function<void(wxDialog&)>& act) {
    // Queued before ShowModal, which does not return until the dialog ends. The references
    // captured here therefore stay valid, but act must end the dialog or Run never returns.
    dialog.CallAfter([&] {
      vq_test::RunEventsUntil([&] { return dialog.IsShown(); });
      act(dialog);
    });
    return dialog.ShowModal();
  }
  static void Type(wxDialog& dialog, int id, const wxString& text) {
    auto* field = wxDynamicCast(dialog.FindWindow(id), wxTextCtrl);
    // ASSERT_NE leaves just this helper, not the calling test, and it needs a function returning
    // void.
    ASSERT_NE(field, nullptr);
    field->SetValue(text);
  }
  static void PressOk(wxDialog& dialog) {
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(dialog.FindWindow(wxID_OK));
    // ProcessEvent runs the bound OnOk before it returns, so its effects can be checked right
    // after PressOk.
    dialog.FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(click);
  }
  // The CSP dialog on screen, waited for; null when none came up.
  static CSPConfig* ShownCspDialog() {
    CSPConfig* found = nullptr;
    vq_test::RunEventsUntil([&] {
      for (wxWindow* window : wxTopLevelWindows) {
        // The prompt creates its dialog as a local object with no parent, so it can be reached
        // just through the list of top-level windows. IsModal is required as well as IsShown
        // because the callers end it with EndModal, which is valid only for a modal dialog.
        auto* dialog = dynamic_cast<CSPConfig*>(window);
        if (dialog != nullptr && dialog->IsShown() && dialog->IsModal()) found = dialog;
      }
      return found != nullptr;
    });
    return found;
  }
  void TearDown() override {
    // The prompt outlives a single test unless it is cleared here, and a later test would then
    // open a dialog it did not ask for.
    SetCspCredentialPrompt(nullptr);
    ConsoleEnvTest::TearDown();
  }
};

TEST_F(CspDialogs, CspConfigOkStoresHostPort4433AndTheCredential) {
  // A port other than the expected one is stored first, so reading 4433 afterwards proves that OK
  // wrote it.
  SetCspPort("1");
  vq_test::ScriptedInteraction ui;
  CSPConfig dialog(nullptr, "10.1.2.3");
  EXPECT_EQ(dialog.GetTitle(), "CSP Configuration");
  EXPECT_EQ(Run(dialog,
                [](wxDialog& d) {
                  Type(d, kCspUserFieldId, "csp-op");
                  Type(d, kCspPasswordFieldId, "csp-secret");
                  PressOk(d);
                }),
            wxID_OK);
  EXPECT_EQ(GetCspHost(), "10.1.2.3");
  EXPECT_EQ(GetCspPort(), "4433");
  EXPECT_EQ(GetSecretUser(kCspHsmTarget), "csp-op");
  EXPECT_EQ(GetSecretPassword(kCspHsmTarget).view(), "csp-secret");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "CSP settings: CSP settings set to\n\nIP: 10.1.2.3\nUser: csp-op");
}

TEST_F(CspDialogs, CspConfigWithAnEmptyFieldEndsCancelledAndWritesNothing) {
  // Each pass leaves one field empty and fills the other, so both halves of the login are shown to
  // be required.
  for (const bool empty_user : {true, false}) {
    SCOPED_TRACE(empty_user ? "empty user" : "empty password");
    vq_test::ScriptedInteraction ui;
    CSPConfig dialog(nullptr, "10.1.2.3");
    EXPECT_EQ(Run(dialog,
                  [empty_user](wxDialog& d) {
                    Type(d, kCspUserFieldId, empty_user ? "" : "csp-op");
                    Type(d, kCspPasswordFieldId, empty_user ? "csp-secret" : "");
                    PressOk(d);
                  }),
              wxID_CANCEL);
    EXPECT_EQ(GetCspHost(), "");
    EXPECT_FALSE(SecretExists(kCspHsmTarget));
    EXPECT_TRUE(ui.messages.empty());
  }
}

TEST_F(CspDialogs, CspConfigCheckExistingAsksThroughTheInteraction) {
  // The stored host ends in .4 and the first dialog is for .3, so the difference raises a
  // question. Answering yes means configure now, which CheckExisting reports as false. The second
  // dialog matches the stored host, so it returns true and the question count stays at 1.
  SetCspHost("10.1.2.4");
  SetCspCredential("csp-op", "csp-secret");
  vq_test::ScriptedInteraction ui;
  ui.AnswerYes();
  CSPConfig dialog(nullptr, "10.1.2.3");
  EXPECT_FALSE(dialog.CheckExisting());
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].title, "Different CSP configuration");
  CSPConfig same(nullptr, "10.1.2.4");
  EXPECT_TRUE(same.CheckExisting());
  EXPECT_EQ(ui.questions.size(), 1u);
}

// The telemetry activation asks for the CSP login through the installed
// prompt. The binding then cannot be obtained here (no service), which
// shows that the activation went past the login step: no bind is tried.
const std::string kNoBinding =
    "Error: Unable to activate telemetry on the HSM 10.1.2.3 (serial SN1): its binding could not be obtained from "
    "VELKOR Nimbral or kept in the settings. Nothing was changed on the HSM.";

TEST_F(CspDialogs, TelemetryActivationAsksTheMissingCspLoginInTheDialog) {
  vq_test::ScriptedInteraction ui;
  ui.AnswerYes();  // activate telemetry
  ui.AnswerYes();  // configure the missing CSP login now
  InstallCspCredentialPrompt();
  bool shown = false;
  // Queued before PromptActivateTelemetry because that call blocks while the dialog is up; the
  // dialog's modal loop then runs this callback.
  wxTheApp->CallAfter([&] {
    CSPConfig* dialog = ShownCspDialog();
    // Leaving early keeps shown false, so a dialog that never appeared fails the EXPECT_TRUE below
    // instead of crashing on a null pointer.
    if (dialog == nullptr) return;
    shown = true;
    EXPECT_EQ(dialog->GetTitle(), "CSP Configuration");
    Type(*dialog, kCspUserFieldId, "csp-op");
    Type(*dialog, kCspPasswordFieldId, "csp-secret");
    PressOk(*dialog);
  });
  CloudAccount account;
  account.token = "tok-1";
  EXPECT_FALSE(PromptActivateTelemetry(&account, "10.1.2.3", "SN1"));
  // The callback holds a reference to shown, so pending events are run before the test leaves that
  // variable's scope.
  vq_test::Settle(30);
  EXPECT_TRUE(shown);
  ASSERT_EQ(ui.questions.size(), 2u);
  EXPECT_EQ(ui.questions[0].title, "Activate telemetry");
  EXPECT_EQ(ui.questions[1].title, "Missing CSP configuration");
  EXPECT_EQ(GetCspHost(), "10.1.2.3");
  EXPECT_EQ(GetSecretUser(kCspHsmTarget), "csp-op");
  // Storing the login reports a message of its own first, so the binding error is the second one,
  // at index 1.
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].Line(), kNoBinding);
  EXPECT_FALSE(account.telemetryActive);
}

TEST_F(CspDialogs, TelemetryActivationEndsWhenTheCspDialogIsCancelled) {
  vq_test::ScriptedInteraction ui;
  ui.AnswerYes();
  ui.AnswerYes();
  InstallCspCredentialPrompt();
  bool shown = false;
  wxTheApp->CallAfter([&] {
    CSPConfig* dialog = ShownCspDialog();
    if (dialog == nullptr) return;
    shown = true;
    dialog->EndModal(wxID_CANCEL);
  });
  CloudAccount account;
  EXPECT_FALSE(PromptActivateTelemetry(&account, "10.1.2.3", "SN1"));
  vq_test::Settle(30);
  EXPECT_TRUE(shown);
  EXPECT_EQ(ui.questions.size(), 2u);
  // No binding error either, unlike the other activation tests: cancelling stops the activation
  // before it tries to get a binding.
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_FALSE(SecretExists(kCspHsmTarget));
}

TEST_F(CspDialogs, TelemetryActivationTakesAUsableCspLoginWithoutTheDialog) {
  // Host and credential both match the address being activated, so one yes is enough and no CSP
  // question follows.
  SetCspHost("10.1.2.3");
  SetCspCredential("csp-op", "csp-secret");
  vq_test::ScriptedInteraction ui;
  ui.AnswerYes();
  InstallCspCredentialPrompt();
  CloudAccount account;
  EXPECT_FALSE(PromptActivateTelemetry(&account, "10.1.2.3", "SN1"));
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].title, "Activate telemetry");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), kNoBinding);
}

TEST_F(CspDialogs, PfxInfoStaysOpenOnAnEmptyNameAndTakesAnEmptyPassword) {
  vq_test::ScriptedInteraction ui;
  PFXInfo dialog(nullptr, "/tmp/a.pfx");
  EXPECT_EQ(dialog.GetTitle(), "PFX Information");
  bool open_after_empty = false;
  EXPECT_EQ(Run(dialog,
                [&](wxDialog& d) {
                  Type(d, kPfxPasswordFieldId, "pfx-pass");
                  PressOk(d);
                  // Lets pending events run, so that a wrongly closed dialog would show up in the
                  // next check.
                  vq_test::Settle(100);
                  open_after_empty = d.IsShown() && d.IsModal();
                  Type(d, kPfxNameFieldId, "imported_key");
                  // Replaces the password typed for the refused attempt; the empty result below
                  // shows both that an empty password is accepted and that pfx-pass was not kept.
                  Type(d, kPfxPasswordFieldId, "");
                  PressOk(d);
                }),
            wxID_OK);
  EXPECT_TRUE(open_after_empty);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Empty Name: Certificate name can't be empty.");
  EXPECT_EQ(ui.messages[0].kind, MessageKind::kWarning);
  EXPECT_EQ(dialog.name, "imported_key");
  EXPECT_EQ(dialog.password.view(), "");
}

}  // namespace
}  // namespace velkorcon
