// SPDX-License-Identifier: Apache-2.0
// The first-boot wizard in process on Xvfb: the chain by mode and firmware,
// the Next and Back rules driven through the wizard's own button events, the
// shadow copy and the cancel question; the device is a scripted transport
// and the person a scripted interaction.
#include "device/first_boot_wiz.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <typeinfo>

#include "widgets/custom_button.h"
#include "widgets/custom_text_ctrl.h"
#include "mi_scripted_transport.h"
#include "stores/saved_credentials.h"
#include "scripted_interaction.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using vq_test::ScriptedInteraction;
using vq_test::ScriptedMiTransport;

// The two shadows differ, so a swap of the custodians' order shows up in the checks. Shadow A
// mixes upper and lower case, which the custodian test needs to make an entry wrong by case alone.
const char* kShadowA = "A1b2C3d4E5f6A1b2C3d4E5f6A1b2C3d4E5f6A1b2C3d4E5f6";
const char* kShadowB = "9z8y7x6w5v4u9z8y7x6w5v4u9z8y7x6w5v4u9z8y7x6w5v4u";

// Each test sets the mode and firmware on this record, since the wizard picks its pages from them
// when it is built. Replies are scripted in the order the wizard's commands will use them:
// "00000000" stands for accepted and "00000001" for refused, with any payload as the second
// argument. A reply therefore has to be queued before the press or the construction that consumes
// it.
class FirstBootWizTest : public vq_test::ConsoleEnvTest {
 protected:
  // The base set-up runs first. The serial matters beyond display: the key of the stored login
  // ends in it, so SN42 gives "velkor_hsmuserSN42".
  void SetUp() override {
    ConsoleEnvTest::SetUp();
    record.address = "127.0.0.7";
    record.serial = "SN42";
    record.model = "(RQE)";
    record.portable = true;
    record.sock = 100;  // connected: the scripted transport answers
  }

  // A press of the wizard's Next or Back, as the button sends it; the
  // button must be enabled, as for a person.
  static void Press(FirstBootWiz& wizard, wxWindow* button) {
    // A failed ASSERT leaves only this helper, not the calling test, so a press on a disabled
    // button sends nothing and the caller's next check of the current page fails as well.
    ASSERT_TRUE(button->IsEnabled()) << button->GetLabel();
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    // The event is handled synchronously: page changes, device commands and messages have happened
    // when this returns, so callers check them on the next line.
    wizard.ProcessWindowEvent(click);
  }
  // Runs `body` inside the wizard's own modal run (which is what marks the
  // first page for the Back button), then ends the run.
  static void RunInside(FirstBootWiz& wizard, const std::function<void()>& body) {
    // The call is queued before Run because Run blocks; the modal event loop then picks it up.
    // Both captures are references, which holds because RunInside does not return until the run
    // has ended. A failed ASSERT in the body returns from the body alone, so EndModal still
    // follows and the test cannot hang in the dialog.
    wxTheApp->CallAfter([&wizard, &body] {
      body();
      wizard.EndModal(wxID_CANCEL);
    });
    wizard.Run();
  }
  // The text goes to the inner control through SetValue, which sends a text event as typing does.
  // ChangeValue would send none, and the page's password rule would not run.
  static void Type(wxCustomTextCtrl* field, const char* text) { field->GetInner()->SetValue(text); }

  MIClient record;
};

TEST_F(FirstBootWizTest, ModeAndFirmwareChooseTheChain) {
  // The expected chain is a list of run-time types in page order; an empty list means that the
  // wizard has no first page.
  struct Case {
    int mode;
    const char* firmware;
    std::vector<const std::type_info*> pages;
  };
  // The firmware page appears for 3.9.1 and is gone from 4.0.0 on. "10.1" guards the way versions
  // are compared: as text it sorts before "4.0.0" and would wrongly bring the firmware page back,
  // as numbers 10 is above 4. Custodian mode repeats the same page classes, so only their order is
  // checked here and their texts in the custodian test.
  const Case cases[] = {
      {0, "3.9.1", {&typeid(RMPage1), &typeid(RMPage2), &typeid(FirmUpdatePage), &typeid(ChangeUserPage),
                    &typeid(CloudPage)}},
      {0, "4.0.0", {&typeid(RMPage1), &typeid(RMPage2), &typeid(ChangeUserPage), &typeid(CloudPage)}},
      {0, "10.1", {&typeid(RMPage1), &typeid(RMPage2), &typeid(ChangeUserPage), &typeid(CloudPage)}},
      {1, "4.0.0", {&typeid(WarningPage), &typeid(WarningPage), &typeid(CustodianPage), &typeid(CustodianPage),
                    &typeid(WarningPage), &typeid(CustodianPage), &typeid(CustodianPage), &typeid(WarningPage)}},
      {-1, "4.0.0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.firmware);
    ScriptedInteraction ui;
    ScriptedMiTransport transport;
    // The replies are queued for every case, though only mode 1 asks for them. The transport lives
    // for one pass of the loop, so unused replies do not reach the next case.
    transport.Reply("00000000", kShadowA);
    transport.Reply("00000000", kShadowB);
    record.mode = c.mode;
    record.firmware = c.firmware;
    FirstBootWiz wizard(nullptr, &record, nullptr);
    std::vector<const std::type_info*> seen;
    // Following GetNext from the first page walks the chain without running the wizard. typeid on
    // the dereferenced pointer gives the page's own class, not the base class.
    for (wxWizardPage* page = wizard.GetFirstPage(); page != nullptr; page = page->GetNext())
      seen.push_back(&typeid(*page));
    // The sizes have to match before the loop below indexes both lists.
    ASSERT_EQ(seen.size(), c.pages.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(*seen[i], *c.pages[i]) << i;
    if (c.mode == 1) {
      // Both shadows were fetched while the wizard was built, in custodian order.
      ASSERT_EQ(transport.writes.size(), 2u);
      EXPECT_EQ(transport.writes[0], "MI_GET_DRBG_MAT\n");
      EXPECT_EQ(transport.writes[1], "MI_GET_DRBG_MAT\n");
      ASSERT_EQ(wizard.Shadows().size(), 2u);
      EXPECT_EQ(wizard.Shadows()[0].view(), kShadowA);
      EXPECT_EQ(wizard.Shadows()[1].view(), kShadowB);
    } else {
      // Outside custodian mode, building the wizard must not send a command to the device.
      EXPECT_TRUE(transport.writes.empty());
    }
    if (c.mode == -1) {
      // Run can be called directly here because an empty chain returns at once. With a page in the
      // chain it would block, which is why the other tests queue their steps first.
      EXPECT_FALSE(wizard.Run());
      EXPECT_FALSE(wizard.IsShown());
    }
  }
}

// This test walks the four-page chain in a single run, so each block starts from the state the
// previous one left: the password typed, what the device has already taken, and the queued
// replies. Moving a block changes what the later ones see.
TEST_F(FirstBootWizTest, NonRestrictedModeNextAndBackRules) {
  ScriptedInteraction ui;
  ScriptedMiTransport transport;
  record.mode = 0;
  record.firmware = "4.0.0";
  record.service_running = false;
  FirstBootWiz wizard(nullptr, &record, nullptr);
  wxWindow* next = wizard.GetNextButton();
  wxWindow* back = wizard.GetBackButton();
  ASSERT_NE(next, nullptr);
  ASSERT_NE(back, nullptr);
  // The checks need a live run: the current page exists, and Back is off on the first page, only
  // while the wizard is running.
  RunInside(wizard, [&] {
    Press(wizard, next);
    auto* password = dynamic_cast<RMPage2*>(wizard.GetCurrentPage());
    ASSERT_NE(password, nullptr);
    EXPECT_FALSE(next->IsEnabled());
    struct Step {
      const char* first;
      const char* second;
      bool next;
    };
    // Next needs two equal entries of at least eight characters. Seven equal ones leave it off and
    // eight turn it on; dropping one character from the second entry, or changing only its case,
    // turns it off again. The last step returns to a valid pair, which the next block relies on.
    for (const Step& s : {Step{"abcdefg", "abcdefg", false}, Step{"abcdefgh", "abcdefgh", true},
                          Step{"abcdefgh", "abcdefg", false}, Step{"abcdefgh", "ABCDEFGH", false},
                          Step{"abcdefgh", "abcdefgh", true}}) {
      Type(password->firstField, s.first);
      Type(password->secondField, s.second);
      EXPECT_EQ(next->IsEnabled(), s.next) << s.first << " " << s.second;
    }
    // Back and forward again: the entries stay, Next is off until the next change.
    Press(wizard, back);
    EXPECT_NE(dynamic_cast<RMPage1*>(wizard.GetCurrentPage()), nullptr);
    EXPECT_TRUE(next->IsEnabled());
    EXPECT_FALSE(back->IsEnabled());
    Press(wizard, next);
    ASSERT_EQ(wizard.GetCurrentPage(), password);
    EXPECT_FALSE(next->IsEnabled());
    EXPECT_EQ(password->firstField->GetValue(), "abcdefgh");
    // Setting the text it already holds still counts as a change: the event makes the page check
    // both entries again, and the pair is valid.
    Type(password->secondField, "abcdefgh");
    EXPECT_TRUE(next->IsEnabled());

    // Refused by the device: the page stays with its entries.
    transport.Reply("00000001");
    // The one refusal answers the password command; the page reports it and stops there, so no
    // reply is needed for a service start.
    Press(wizard, next);
    EXPECT_EQ(wizard.GetCurrentPage(), password);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].Line(), "Error: Something went wrong, password not accepted.\nPlease try again");
    EXPECT_EQ(password->secondField->GetValue(), "abcdefgh");

    // Taken, but the service does not start: the page no longer says the
    // device is not initialized; another password is refused with that
    // cause, nothing sent.
    password->reportBox->SetValue(false);
    ui.messages.clear();
    // Two replies for one press: the first accepts the password, the second refuses the service
    // start. From here on the device holds "abcdefgh" although the page has not moved on.
    transport.Reply("00000000");
    transport.Reply("00000001");
    Press(wizard, next);
    EXPECT_EQ(wizard.GetCurrentPage(), password);
    ASSERT_EQ(ui.messages.size(), 1u);
    // Line breaks in the label become spaces, so that a phrase is found even where it is split
    // over two lines.
    wxString said = password->explanation->GetLabel();
    said.Replace("\n", " ");
    EXPECT_EQ(said.Find("not initialized"), wxNOT_FOUND) << said;
    EXPECT_NE(said.Find("took the initialization password typed before and keeps it"), wxNOT_FOUND) << said;
    // The count taken here serves twice: the refused password must leave it unchanged, and the
    // commands of the later successful press are then found at sent and sent + 1.
    const size_t sent = transport.writes.size();
    Type(password->firstField, "Other-456");
    Type(password->secondField, "Other-456");
    ui.messages.clear();
    Press(wizard, next);
    EXPECT_EQ(wizard.GetCurrentPage(), password);
    EXPECT_EQ(transport.writes.size(), sent);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_NE(ui.messages[0].Line().find("keeps it: the password typed now was not sent"), std::string::npos);
    // Only the password the device already holds gets past the page now, so the first one is typed
    // again.
    Type(password->firstField, "abcdefgh");
    Type(password->secondField, "abcdefgh");

    // Accepted, no report: service started, the change-master page with Back off.
    transport.Reply("00000000");
    transport.Reply("00000000");
    Press(wizard, next);
    ASSERT_NE(dynamic_cast<ChangeUserPage*>(wizard.GetCurrentPage()), nullptr);
    // The repeated password is sent again before the service start: two writes, in that order,
    // even though the device had accepted it before.
    ASSERT_EQ(transport.writes.size(), sent + 2);
    EXPECT_EQ(transport.writes[sent], "MI_MINI_AUTH abcdefgh\n");
    EXPECT_EQ(transport.writes[sent + 1], "MI_SVC_START\n");
    EXPECT_TRUE(record.authenticated);
    EXPECT_FALSE(back->IsEnabled());
    EXPECT_TRUE(next->IsEnabled());
    // The login is stored as soon as the change page is shown; nothing has been pressed on that
    // page yet.
    EXPECT_EQ(GetSecretUser("velkor_hsmuserSN42"), "master");
    EXPECT_EQ(GetSecretPassword("velkor_hsmuserSN42").view(), "58206914");

    // The cloud page is the last one; leaving the change page enabled Back.
    DeleteSecret("velkor_hsmuserSN42");
    Press(wizard, next);
    ASSERT_NE(dynamic_cast<CloudPage*>(wizard.GetCurrentPage()), nullptr);
    EXPECT_TRUE(back->IsEnabled());
    EXPECT_EQ(next->GetLabel(), "&Finish");
    // Shown again, the change page writes the factory login again.
    Press(wizard, back);
    ASSERT_NE(dynamic_cast<ChangeUserPage*>(wizard.GetCurrentPage()), nullptr);
    // The stored login was deleted before the page was left, so finding it here proves that
    // showing the page wrote it anew, not that the first copy survived.
    EXPECT_EQ(GetSecretPassword("velkor_hsmuserSN42").view(), "58206914");
    EXPECT_FALSE(back->IsEnabled());
  });
}

// With firmware 3.9.1 the password page leads to the firmware page instead of the change page.
// Both wizard buttons are off there, so its start button is the way on. The update itself is not
// started.
TEST_F(FirstBootWizTest, TheFirmwarePageHoldsBothButtons) {
  ScriptedInteraction ui;
  ScriptedMiTransport transport;
  record.mode = 0;
  record.firmware = "3.9.1";
  record.service_running = false;
  FirstBootWiz wizard(nullptr, &record, nullptr);
  wxWindow* next = wizard.GetNextButton();
  wxWindow* back = wizard.GetBackButton();
  RunInside(wizard, [&] {
    Press(wizard, next);
    auto* password = dynamic_cast<RMPage2*>(wizard.GetCurrentPage());
    ASSERT_NE(password, nullptr);
    // With the report box cleared, the press needs just the two replies queued below: password
    // accepted, then service started.
    password->reportBox->SetValue(false);
    Type(password->firstField, "abcdefgh");
    Type(password->secondField, "abcdefgh");
    transport.Reply("00000000");
    transport.Reply("00000000");
    Press(wizard, next);
    auto* firmware = dynamic_cast<FirmUpdatePage*>(wizard.GetCurrentPage());
    ASSERT_NE(firmware, nullptr);
    EXPECT_FALSE(next->IsEnabled());
    EXPECT_FALSE(back->IsEnabled());
    EXPECT_TRUE(firmware->startButton->IsEnabled());
  });
}

// The custodian chain is walked from the first warning to the last page. The two shadow replies
// come before the wizard because its constructor consumes them; the replies queued later belong to
// the authentication at step 4.
TEST_F(FirstBootWizTest, CustodianStepsCopyCompareAndAuthenticate) {
  ScriptedInteraction ui;
  ScriptedMiTransport transport;
  transport.Reply("00000000", kShadowA);
  transport.Reply("00000000", kShadowB);
  record.mode = 1;
  record.firmware = "4.0.0";
  FirstBootWiz wizard(nullptr, &record, nullptr);
  wxWindow* next = wizard.GetNextButton();
  wxWindow* back = wizard.GetBackButton();
  RunInside(wizard, [&] {
    auto* warning = dynamic_cast<WarningPage*>(wizard.GetCurrentPage());
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->Text().Contains("The procedure consist of generating and inserting two different shadows"));
    Press(wizard, next);
    warning = dynamic_cast<WarningPage*>(wizard.GetCurrentPage());
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->Text().Contains("You are the first custodian.\n\n"));
    Press(wizard, next);
    auto* show = dynamic_cast<CustodianPage*>(wizard.GetCurrentPage());
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->shadowField->GetValue(), kShadowA);

    // The copy button leaves exactly the shadow on the clipboard.
    wxCommandEvent copy(wxEVT_BUTTON, show->copyButton->GetId());
    // The handler is called directly, so the clipboard is filled when it returns, and the event
    // carries nothing the check depends on.
    show->OnCopyShadow(copy);
    // The clipboard can be read only between Open and Close, and it is closed again so that others
    // can use it.
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    ASSERT_TRUE(wxTheClipboard->GetData(data));
    wxTheClipboard->Close();
    EXPECT_EQ(data.GetText(), kShadowA);

    Press(wizard, next);
    auto* typed = dynamic_cast<CustodianPage*>(wizard.GetCurrentPage());
    ASSERT_NE(typed, nullptr);
    ASSERT_NE(typed->firstEntry, nullptr);
    std::string lower = kShadowA;
    // tolower is defined only for values that fit an unsigned char, hence the cast before the
    // call.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string incorrect =
        "Error: Incorrect shadow, please enter again. You can still go back to the previous back to copy it";
    // Two ways to be wrong: both entries agree but differ from the shadow in case, or the first is
    // right and the second is not. Comparing the entries only with each other would let the first
    // pair through. Unlike the password page, Next stays enabled here and the check comes with the
    // press.
    for (const auto& [first, second] : {std::pair<std::string, std::string>{lower, lower}, {kShadowA, "wrong"}}) {
      ui.messages.clear();
      typed->firstEntry->SetValue(first);
      typed->secondEntry->SetValue(second);
      Press(wizard, next);
      EXPECT_EQ(wizard.GetCurrentPage(), typed);
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].Line(), incorrect);
    }
    // Back needs no correction; the shown shadow is the same; the entries stay.
    Press(wizard, back);
    EXPECT_EQ(wizard.GetCurrentPage(), show);
    EXPECT_EQ(show->shadowField->GetValue(), kShadowA);
    Press(wizard, next);
    // The page object is kept while the wizard moves back and forth, so the pointer taken earlier
    // is still good and the wrong second entry is still there to be replaced.
    EXPECT_EQ(typed->secondEntry->GetValue(), "wrong");
    typed->secondEntry->SetValue(kShadowA);
    Press(wizard, next);
    ASSERT_NE(dynamic_cast<WarningPage*>(wizard.GetCurrentPage()), nullptr);
    // Two presses pass the second custodian's warning and the page showing the second shadow,
    // leading to the entry page of step 4.
    Press(wizard, next);
    Press(wizard, next);
    auto* fourth = dynamic_cast<CustodianPage*>(wizard.GetCurrentPage());
    ASSERT_NE(fourth, nullptr);
    ASSERT_NE(fourth->firstEntry, nullptr);
    fourth->firstEntry->SetValue(kShadowB);
    fourth->secondEntry->SetValue(kShadowB);
    // Refused by the device: step 4 stays.
    ui.messages.clear();
    transport.Reply("00000001");
    Press(wizard, next);
    EXPECT_EQ(wizard.GetCurrentPage(), fourth);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].Line(), "Error: Something went wrong, password not accepted.\nPlease try again");
    EXPECT_FALSE(record.authenticated);
    // The entries are left as they were after the refusal; a second press with an accepting reply
    // is enough to finish.
    transport.Reply("00000000");
    Press(wizard, next);
    warning = dynamic_cast<WarningPage*>(wizard.GetCurrentPage());
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->Text().Contains("Congratulations!"));
    EXPECT_EQ(next->GetLabel(), "&Finish");
    EXPECT_TRUE(record.authenticated);
    // Both shadows travel in one command, first custodian first, separated by a space. It is the
    // last write, so no service start follows it in this mode.
    EXPECT_EQ(transport.writes.back(), std::string("MI_MINI_AUTH ") + kShadowA + " " + kShadowB + "\n");
  });
}

// The scripted interaction outlives both wizards, so its list of questions keeps growing: two from
// the first wizard, a third from the second.
TEST_F(FirstBootWizTest, CancelAsksAndNoKeepsThePage) {
  ScriptedInteraction ui;
  ScriptedMiTransport transport;
  record.mode = 0;
  record.firmware = "4.0.0";
  {
    // The inner scope destroys this wizard before the next one is built on the same record.
    FirstBootWiz wizard(nullptr, &record, nullptr);
    RunInside(wizard, [&] {
      Press(wizard, wizard.GetNextButton());
      auto* password = dynamic_cast<RMPage2*>(wizard.GetCurrentPage());
      ASSERT_NE(password, nullptr);
      Type(password->firstField, "abcdefgh");
      Type(password->secondField, "abcdefgh");
      // The answer is queued before the cancel event, because the question is asked and answered
      // while that event is being processed.
      ui.AnswerNo();
      wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
      cancel.SetEventObject(wizard.FindWindow(wxID_CANCEL));
      wizard.ProcessWindowEvent(cancel);
      ASSERT_EQ(ui.questions.size(), 1u);
      EXPECT_EQ(ui.questions[0].Line(), "Cancel?: Do you really want to cancel?");
      EXPECT_EQ(wizard.GetCurrentPage(), password);
      EXPECT_EQ(password->firstField->GetValue(), "abcdefgh");
      // Next was on because of the two valid entries; a declined cancel must not put the page
      // through its set-up again, which would turn it off.
      EXPECT_TRUE(wizard.GetNextButton()->IsEnabled());
      // The close box asks the same question.
      ui.AnswerNo();
      // A declined close must leave the wizard shown and on its page, not merely ask.
      wizard.Close();
      ASSERT_EQ(ui.questions.size(), 2u);
      EXPECT_EQ(ui.questions[1].Line(), "Cancel?: Do you really want to cancel?");
      EXPECT_EQ(wizard.GetCurrentPage(), password);
      EXPECT_TRUE(wizard.IsShown());
    });
  }
  {  // Yes ends the run with false.
    FirstBootWiz wizard(nullptr, &record, nullptr);
    ui.AnswerYes();
    // RunInside is not used here: it ends the run itself, and that would hide whether the Yes did.
    wxTheApp->CallAfter([&wizard] {
      wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
      cancel.SetEventObject(wizard.FindWindow(wxID_CANCEL));
      wizard.ProcessWindowEvent(cancel);
    });
    // This returns only because the queued cancel ends the modal run; had the Yes been ignored,
    // the call would keep waiting.
    EXPECT_FALSE(wizard.Run());
    EXPECT_EQ(ui.questions.size(), 3u);
  }
}

}  // namespace
}  // namespace velkorcon

namespace velkorcon {
namespace {

// The texts of the cloud page's static texts and links.
std::vector<wxString> CloudPageTexts(CloudPage* page) {
  std::vector<wxString> texts;
  for (wxWindow* child : page->GetChildren()) {
    // The prefix keeps a link's target apart from a label with the same text, and lets the test
    // ask whether there is a link at all.
    if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(child)) texts.push_back("link:" + link->GetURL());
    else if (auto* text = dynamic_cast<wxStaticText*>(child)) texts.push_back(text->GetLabel());
  }
  return texts;
}

// The page is tested alone in a plain wizard that is not run, with no account passed in. The
// address is read while a page is being built, so the test builds one page before the setting
// exists and another after it, and compares their texts.
TEST_F(FirstBootWizTest, TheCloudPageSaysWhenNoAddressIsConfigured) {
  wxWizard wizard(nullptr, wxID_ANY, "cloud");
  const wxString none = "No address of the VELKOR Nimbral is configured.";
  {
    auto* page = new CloudPage(&wizard, nullptr);
    const std::vector<wxString> texts = CloudPageTexts(page);
    EXPECT_NE(std::find(texts.begin(), texts.end(), none), texts.end());
    for (const wxString& text : texts) EXPECT_FALSE(text.StartsWith("link:")) << text;
  }
  // The host has to be stored before the second page is built. An ASSERT is used because without
  // it the checks below would say nothing about the page.
  ASSERT_TRUE(WriteSetting("cloud_join_host", "/general", "cloud.example.test"));
  auto* page = new CloudPage(&wizard, nullptr);
  const std::vector<wxString> texts = CloudPageTexts(page);
  EXPECT_EQ(std::find(texts.begin(), texts.end(), none), texts.end());
  // The setting holds a bare host name; the page puts the https scheme before it and the join path
  // after it.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "link:https://cloud.example.test/#/join"), texts.end());
}

}  // namespace
}  // namespace velkorcon
