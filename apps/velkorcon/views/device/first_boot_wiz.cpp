// SPDX-License-Identifier: Apache-2.0
#include "device/first_boot_wiz.h"

#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/font.h>
#include <wx/gbsizer.h>
#include <wx/hyperlink.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "widgets/accessible.h"
#include "hsm/busy_cursor.h"
#include "widgets/console_widgets.h"
#include "widgets/custom_button.h"
#include "widgets/custom_text_ctrl.h"
#include "device/first_boot.h"
#include "widgets/theme.h"
#include "transfer/update_check.h"
#include "transfer/update_widgets.h"
#include "hsm/user_interaction.h"
#include "device/wait_for_mi.h"

namespace velkorcon {
namespace {

// The kind WaitForReboot hands to waitforMI together with the "Rebooting..." title.
constexpr int kRebootWaitKind = 2;
// In device-independent pixels; SidePicture converts it to the parent's scale.
constexpr int kSidePictureSize = 64;
constexpr int kWrapWidth = 300;
// Fields and buttons share this size, unless a caller of MakeButton gives its own.
const wxSize kFieldSize(180, 30);

wxColour MenuColour() { return wxSystemSettings::GetColour(wxSYS_COLOUR_MENU); }

// The theme is read once, when the wizard is built. Without a parent there is no scale to convert
// by, so the plain 64 is used.
wxBitmap SidePicture(wxWindow* parent) {
  const char* name = IsDarkTheme() ? "wizard_side_dark.png" : "wizard_side_light.png";
  const int side = parent != nullptr ? parent->FromDIP(kSidePictureSize) : kSidePictureSize;
  return FitPicture(name, side, side);
}

wxSizerFlags Centred() { return wxSizerFlags(0).Border(wxALL, 5).CentreHorizontal(); }

// With secret set the typed characters are hidden. The label is not drawn: it becomes the field's
// accessible name, so a page that wants a visible caption adds its own text.
wxCustomTextCtrl* MakeField(wxWindow* parent, const wxString& label, bool secret) {
  auto* field = new wxCustomTextCtrl(parent, wxID_ANY, "", kFieldSize, *wxWHITE, MenuColour(), false, true, true,
                                     secret ? wxTE_PASSWORD : 0);
  field->SetAccessibleLabel(label);
  return field;
}

wxCustomButton* MakeButton(wxWindow* parent, const wxString& label, const wxSize& size = kFieldSize) {
  wxColour primary;
  wxColour accent;
  auto* button = new wxCustomButton(parent, wxID_ANY, label, size, *wxWHITE, ThemePrimaryColour(&primary),
                                    MenuColour(), ThemeAccentColour(&accent), true);
  return button;
}

wxString EscapeMarkup(wxString text) {
  // The ampersand has to go first. Replaced last, it would also hit the entities made here: "<"
  // would become "&lt;" and then "&amp;lt;".
  text.Replace("&", "&amp;");
  text.Replace("<", "&lt;");
  text.Replace(">", "&gt;");
  return text;
}

// Copies out of the temporary buffer utf8_str() may return, so the result outlives the expression.
std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

wxString Header(const wxString& address, const wxString& serial) {
  return _("HSM Tessel IP Address: ") + address + "\n" + _("Serial Number: ") + serial + "\n";
}

// The download progress and the reboot wait of the firmware page.
class PageUpdateWindows final : public FirmwareUpdateWindows {
 public:
  // The three pointers are borrowed. OnStartUpdate keeps the object on its stack for one update,
  // and the page, the wizard and the record outlast that.
  PageUpdateWindows(wxWindow* owner, wxWindow* wizard, MIClient* record)
      : owner_(owner), wizard_(wizard), record_(record) {}
  // The window stays owned here. The returned pointer is good until EndDownload, or until another
  // BeginDownload replaces it.
  TransferProgress* BeginDownload() override {
    progress_ = std::make_unique<DownloadProgressWindow>(wizard_);
    return progress_.get();
  }
  // Does nothing when no download window is open, so a call without BeginDownload or a second call
  // is harmless.
  void EndDownload() override {
    if (progress_) progress_->Close();
    progress_.reset();
  }
  void WaitForReboot() override {
    // A local object: the wait window lasts for this one wait and is gone when the function
    // returns.
    waitforMI wait(owner_, *record_, _("Rebooting..."), kRebootWaitKind);
    wait.WaitForHsm();
    wait.Hide();
  }

 private:
  wxWindow* owner_;
  wxWindow* wizard_;
  MIClient* record_;
  std::unique_ptr<DownloadProgressWindow> progress_;
};

}  // namespace

void AddDeviceHeader(wxWindow* page, wxSizer* sizer, const wxString& address, const wxString& serial) {
  sizer->Add(new wxStaticText(page, wxID_ANY, Header(address, serial)), Centred());
}

// ---- the wizard ----

// The toolkit labels the wizard's own buttons (on every page change) by
// looking these texts up in the loaded catalogues; listed here so ours
// holds them.
[[maybe_unused]] constexpr const char* kWizardButtonTexts[] = {wxTRANSLATE("< &Back"), wxTRANSLATE("&Next >"),
                                                               wxTRANSLATE("&Finish")};

// Builds all the pages of the chain at once, as children of the wizard, from the record's mode and
// firmware at this moment; later changes to the record do not alter the chain. Work placed in a
// page's constructor therefore runs before the first page is seen, and what depends on the page
// being visible belongs in its page events.
FirstBootWiz::FirstBootWiz(wxWindow* parent, MIClient* record, CloudAccount* cloud) {
  Create(parent, wxID_ANY, _("First Boot Wizard"), SidePicture(parent), wxDefaultPosition, wxDEFAULT_DIALOG_STYLE);
  SetIcon(GetAppIcon());
  // Both buttons exist only after Create, and the pages below take the pointers in their
  // constructors, so the lookup has to stand between the two.
  nextButton = FindWindowById(wxID_FORWARD, this);
  backButton = FindWindowById(wxID_BACKWARD, this);
  SetBitmapBackgroundColour(IsDarkTheme() ? DarkSurface(110) : MenuColour());

  std::vector<wxWizardPageSimple*> chain;
  // The order matters beyond what the user sees: the pages that show a shadow fetch it while being
  // built and share one list, so the first custodian's page has to be built before the second's.
  for (FirstBootPage page : FirstBootChain(record->mode, record->firmware)) {
    const wxString address = wxString::FromUTF8(record->address);
    const wxString serial = wxString::FromUTF8(record->serial);
    switch (page) {
      case FirstBootPage::kIntroduction:
        chain.push_back(new RMPage1(this, record));
        break;
      case FirstBootPage::kInitPassword:
        chain.push_back(new RMPage2(this, record, nextButton, backButton));
        break;
      case FirstBootPage::kFirmwareUpdate:
        chain.push_back(new FirmUpdatePage(this, record, nextButton, backButton));
        break;
      case FirstBootPage::kChangeMaster:
        chain.push_back(new ChangeUserPage(this, backButton, record->serial, record->address));
        break;
      case FirstBootPage::kCloud:
        chain.push_back(new CloudPage(this, cloud));
        break;
      case FirstBootPage::kProcedureWarning:
        // WarningPage picks its text by the first number: 1 explains the procedure, 2 addresses
        // the custodian given by the second number, 3 closes the wizard.
        chain.push_back(new WarningPage(this, 1, 0, address, serial));
        break;
      case FirstBootPage::kFirstCustodian:
        chain.push_back(new WarningPage(this, 2, 1, address, serial));
        break;
      case FirstBootPage::kSecondCustodian:
        chain.push_back(new WarningPage(this, 2, 2, address, serial));
        break;
      case FirstBootPage::kCongratulations:
        chain.push_back(new WarningPage(this, 3, 0, address, serial));
        break;
      case FirstBootPage::kShowFirstShadow:
        // The number is the custodian step: 1 and 3 show a shadow, 2 and 4 have it typed back. All
        // four pages point at the wizard's own shadow list, so it has to live as long as they do.
        chain.push_back(new CustodianPage(this, 1, record, &shadows));
        break;
      case FirstBootPage::kTypeFirstShadow:
        chain.push_back(new CustodianPage(this, 2, record, &shadows));
        break;
      case FirstBootPage::kShowSecondShadow:
        chain.push_back(new CustodianPage(this, 3, record, &shadows));
        break;
      case FirstBootPage::kTypeSecondShadow:
        chain.push_back(new CustodianPage(this, 4, record, &shadows));
        break;
    }
  }
  // Out of the chain on newer firmware, the firmware page still exists (never shown).
  if (record->mode == 0 && !FirmwareNeedsUpdatePage(record->firmware))
    new FirmUpdatePage(this, record, nextButton, backButton);
  // Links each page with the one before it, in both directions. Starting at 1 means that an empty
  // chain or a single page links nothing: three pages give the pairs 0-1 and 1-2.
  for (size_t i = 1; i < chain.size(); ++i) wxWizardPageSimple::Chain(chain[i - 1], chain[i]);
  if (!chain.empty()) {
    firstPage = chain.front();
    // The first page is enough here: the wizard follows the links from it to find a size that fits
    // the chained pages.
    GetPageAreaSizer()->Add(firstPage);
  }
  Bind(wxEVT_WIZARD_CANCEL, &FirstBootWiz::OnCancel, this);
}

// The pages are deleted by the base class after this body, so their fields can still be reached
// here. ChangeValue, unlike SetValue, sends no text event, so emptying a password field does not
// start OnPasswordText halfway through the teardown.
FirstBootWiz::~FirstBootWiz() {
  // The typed shadows and passwords leave the fields before the windows go;
  // the shadow list wipes itself.
  for (wxWindow* page : GetChildren()) {
    if (auto* custodian = dynamic_cast<CustodianPage*>(page); custodian != nullptr) {
      // A custodian page has either the shadow field or the two entries, depending on its step;
      // the others are null.
      for (wxTextCtrl* field : {custodian->shadowField, custodian->firstEntry, custodian->secondEntry})
        if (field != nullptr) field->ChangeValue("");
    } else if (auto* password = dynamic_cast<RMPage2*>(page); password != nullptr) {
      // The fields are made only in mode 0, hence the null checks; ChangeUserPage makes its two in
      // every case.
      if (password->firstField != nullptr) password->firstField->GetInner()->ChangeValue("");
      if (password->secondField != nullptr) password->secondField->GetInner()->ChangeValue("");
    } else if (auto* master = dynamic_cast<ChangeUserPage*>(page); master != nullptr) {
      master->newField->GetInner()->ChangeValue("");
      master->confirmField->GetInner()->ChangeValue("");
    }
  }
  shadows.clear();
}

// False for an empty chain as well as for a cancelled wizard; true only when the user reaches
// Finish.
bool FirstBootWiz::Run() { return firstPage != nullptr && RunWizard(firstPage); }

void FirstBootWiz::OnCancel(wxWizardEvent& event) {
  // The veto keeps the wizard open on the current page when the answer is no.
  if (!Ui().AskYesNo(Utf8(_("Do you really want to cancel?")), Utf8(_("Cancel?")))) event.Veto();
}

// ---- Non Restricted Mode pages ----

RMPage1::RMPage1(wxWizard* wizard, MIClient* record) : wxWizardPageSimple(wizard) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(40);
  sizer->AddSpacer(40);
  auto* picture = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap);
  SetModelPicture(picture, wxString::FromUTF8(record->model), record->portable);
  sizer->Add(picture, Centred());
  wxString intro = _(
      "This step by step wizard will help you to setup your Tessel.\n\nIn the next pages you will be asked to:\n\n - "
      "Provide a password for the device authentication.");
  // The wizard's constructor applies the same test to the firmware page, so the list here and the
  // pages have to go by one rule.
  if (FirmwareNeedsUpdatePage(record->firmware)) intro += _("\n - Update firmware (only for version 3 and under).");
  intro += _("\n - Change the master user password (optional).\n - Create cloud account (optional)");
  sizer->Add(new wxStaticText(this, wxID_ANY,
                              Header(wxString::FromUTF8(record->address), wxString::FromUTF8(record->serial))),
             Centred());
  sizer->Add(new wxStaticText(this, wxID_ANY, intro), wxSizerFlags(1).Border(wxALL, 5).CentreHorizontal());
  SetSizerAndFit(sizer);
  Bind(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, &RMPage1::OnBeforePageChanged, this);
}

RMPage1::~RMPage1() = default;

// Going forward, Next is switched off before the password page appears, because its fields start
// empty. OnPasswordText turns it on again once both entries are acceptable, and RMPage2 does so
// itself when the user goes back.
void RMPage1::OnBeforePageChanged(wxWizardEvent& event) {
  if (event.GetDirection()) {
    if (wxWindow* next = FindWindowById(wxID_FORWARD, GetParent()); next != nullptr) next->Disable();
  }
  event.Skip();
}

// The fields, the report box and the handlers are made only when the record is in mode 0. In other
// modes the page has just the title and an empty text, so code that touches the fields has to
// check the mode or the pointers first.
RMPage2::RMPage2(wxWizard* wizard, MIClient* record_in, wxWindow* next_in, wxWindow* back_in)
    : wxWizardPageSimple(wizard), record(record_in), next(next_in), back(back_in) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(40);
  // 12-point bold through the label's markup: a font set after creation is
  // measured too narrow, and the toolkit wraps the line.
  auto* title = new wxStaticText(this, wxID_ANY, "");
  // The markup counts size in 1024ths of a point: 12 x 1024 = 12288. The text is escaped because a
  // translation may contain characters that markup would read as tags.
  title->SetLabelMarkup("<span size=\"12288\" weight=\"bold\">" + EscapeMarkup(_("\n!!! WARNING !!!")) +
                        "</span>");
  wxColour red;
  title->SetForegroundColour(ThemeColour(red, kThemeError));
  sizer->Add(title, Centred());
  auto* text = new wxStaticText(this, wxID_ANY, "");
  sizer->Add(text, Centred());
  // Kept because OnBeforePageChanged replaces this text when the device has taken the password but
  // the step did not complete.
  explanation = text;
  if (record->mode == 0) {
    text->SetLabel(
        _("The HSM Tessel is on Non Restricted Mode and is not initialized.\n\nYou must enter a new initialization "
          "password.") +
        _("\nYour initialization password is what assures the protection of your cryptographic keys. Keep it "
          "safe: no procedure recovers a lost initialization password."));
    // Wrap puts line breaks into the current label, so it has to be called again after every
    // SetLabel.
    text->Wrap(kWrapWidth);
    sizer->Add(new wxStaticText(this, wxID_ANY, _("Please enter a password twice.\nThe Password needs at least 8 characters")),
               Centred());
    firstField = MakeField(this, _("Password"), true);
    secondField = MakeField(this, _("Confirm password"), true);
    sizer->Add(firstField, Centred());
    sizer->Add(secondField, Centred());
    reportBox = new wxCheckBox(this, wxID_ANY, _("Save file with password to documents folder (RECOMMENDED)"));
    reportBox->SetValue(true);
    sizer->Add(reportBox, Centred());
    firstField->GetInner()->SetFocus();
    // Both fields share one handler, since whether the entries are acceptable depends on the two
    // together.
    firstField->GetInner()->Bind(wxEVT_TEXT, &RMPage2::OnPasswordText, this);
    secondField->GetInner()->Bind(wxEVT_TEXT, &RMPage2::OnPasswordText, this);
    Bind(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, &RMPage2::OnBeforePageChanged, this);
  }
  SetSizerAndFit(sizer);
}

RMPage2::~RMPage2() = default;

// Runs on each change of either field and reads both again, so Next goes off as soon as an edit
// makes the pair unacceptable, not only on when it becomes acceptable.
void RMPage2::OnPasswordText(wxCommandEvent& event) {
  const vq::SecureString first = ReadSecret(firstField);
  const vq::SecureString second = ReadSecret(secondField);
  next->Enable(PasswordEntriesAcceptable(first.view(), second.view()));
  event.Skip();
}

// Leaving forward is the moment the password is submitted: the page changes only if
// SubmitInitializationPassword accepts it, and otherwise the veto keeps the user here. Leaving
// backward submits nothing and only resets the buttons for the introduction, where Next has to
// work and Back has nowhere to go.
void RMPage2::OnBeforePageChanged(wxWizardEvent& event) {
  if (!event.GetDirection()) {
    next->Enable();
    back->Disable();
    return;
  }
  // In other modes there is nothing to submit, and the fields read below do not exist.
  if (record->mode != 0) return;
  bool accepted = false;
  {
    // The block ends the busy cursor and the local copies of the password before the page is laid
    // out again or raised.
    BusyCursor busy;
    const vq::SecureString first = ReadSecret(firstField);
    const vq::SecureString second = ReadSecret(secondField);
    // taken is a member, so what a failed attempt stored in it is still there when Next is pressed
    // again.
    accepted = SubmitInitializationPassword(record, first.view(), second.view(), reportBox->GetValue(), &taken);
  }
  if (!accepted && !taken.password.empty()) {
    // The device is initialized now: the page says so, and what Next does.
    explanation->SetLabel(wxString::FromUTF8(InitPasswordTakenText(*record)));
    // The new text has other line lengths and another height, so it is wrapped again and the page
    // laid out anew.
    explanation->Wrap(kWrapWidth);
    Layout();
  }
  if (!accepted) {
    // Its messages may have left another window above the wizard, whose
    // Next is the way to try again.
    wxGetTopLevelParent(this)->Raise();
    event.Veto();
    return;
  }
  // With the password accepted, the next page opens with Back off, so the user does not return to
  // submit it a second time.
  back->Disable();
}

// The page gets the Back button but not Next: changing the password is optional, so Next is never
// made to wait for it.
ChangeUserPage::ChangeUserPage(wxWizard* wizard, wxWindow* back_in, const std::string& serial_in,
                               const std::string& address_in)
    : wxWizardPageSimple(wizard), back(back_in), serial(serial_in), address(address_in) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(80);
  auto* intro = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(ChangeMasterIntroduction()));
  intro->Wrap(kWrapWidth);
  sizer->Add(intro, Centred());
  sizer->AddSpacer(30);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Please enter a password twice.\nThe Password needs at least 8 characters")),
             Centred());
  // Typed characters stay hidden: this is the master user's new password.
  newField = MakeField(this, _("New password"), true);
  confirmField = MakeField(this, _("Confirm new password"), true);
  sizer->Add(newField, Centred());
  sizer->Add(confirmField, Centred());
  changeButton = MakeButton(this, _("Change master user password"));
  changeButton->SetToolTip(_("Changes master user password"));
  sizer->Add(changeButton, Centred());
  SetSizerAndFit(sizer);
  changeButton->Bind(wxEVT_BUTTON, &ChangeUserPage::OnChangePassword, this);
  Bind(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, &ChangeUserPage::OnBeforePageChanged, this);
  Bind(wxEVT_WIZARD_PAGE_SHOWN, &ChangeUserPage::OnPageShown, this);
}

ChangeUserPage::~ChangeUserPage() = default;

// Runs each time the page comes up, also on a return from a later page. The factory credential is
// stored before the user can press the change button. It is not done in the constructor, which
// runs for the whole chain before the wizard is shown.
void ChangeUserPage::OnPageShown(wxWizardEvent& event) {
  StoreFactoryMasterCredential(serial);
  back->Disable();
  event.Skip();
}

// Undoes the Disable of OnPageShown in either direction; without it the following page would
// inherit a dead Back button.
void ChangeUserPage::OnBeforePageChanged(wxWizardEvent& event) {
  back->Enable();
  event.Skip();
}

// Only the button starts the change: text typed into the fields and left there when the user
// presses Next has no effect. Both entries go to ChangeMasterPassword as typed, and the page and
// its buttons stay as they are, so another attempt is possible.
void ChangeUserPage::OnChangePassword(wxCommandEvent&) {
  BusyCursor busy;
  const vq::SecureString first = ReadSecret(newField);
  const vq::SecureString second = ReadSecret(confirmField);
  ChangeMasterPassword(address, serial, first.view(), second.view());
}

// ---- firmware and cloud pages ----

FirmUpdatePage::FirmUpdatePage(wxWizard* wizard, MIClient* record_in, wxWindow* next_in, wxWindow* back_in)
    : wxWizardPageSimple(wizard), record(record_in), next(next_in), back(back_in) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(120);
  sizer->Add(new wxStaticText(this, wxID_ANY,
                              _("Now that you authenticated you can update the firmware.\n\nPlease press the button "
                                "to start the update.")),
             Centred());
  sizer->AddSpacer(30);
  startButton = MakeButton(this, _("Start Update"));
  startButton->SetToolTip(_("Update tessel firmware"));
  sizer->Add(startButton, Centred());
  SetSizerAndFit(sizer);
  startButton->Bind(wxEVT_BUTTON, &FirmUpdatePage::OnStartUpdate, this);
  Bind(wxEVT_WIZARD_PAGE_SHOWN, &FirmUpdatePage::OnPageShown, this);
}

FirmUpdatePage::~FirmUpdatePage() = default;

// The buttons are switched when the page is shown, not when it is built. Every page is built
// before the wizard runs, even the firmware page left out of the chain, and switching them in the
// constructor would lock the first page.
void FirmUpdatePage::OnPageShown(wxWizardEvent& event) {
  back->Disable();
  next->Disable();
  event.Skip();
}

// Runs the whole update inside the click. Next, switched off when the page was shown, comes back
// only after success; after a failure the start button is still enabled, so the user can try
// again.
void FirmUpdatePage::OnStartUpdate(wxCommandEvent&) {
  // The page was created as a child of the wizard, so GetParent() is the wizard; it becomes the
  // parent of the download window, while the page owns the reboot wait.
  PageUpdateWindows windows(this, GetParent(), record);
  const bool updated = RunFirstBootFirmwareUpdate(record, &windows, this);
  // The wait and the messages of the update may have left another window
  // above the wizard.
  wxGetTopLevelParent(this)->Raise();
  if (!updated) return;
  // After success the two buttons change places: the user can go on, and the update cannot be
  // started a second time from this page.
  next->Enable();
  // The plain window call: the button keeps its colours.
  startButton->wxWindow::Disable();
}

// A caller without an account passes null, and the page then makes its own and keeps it for its
// lifetime. The login goes through account, which points at whichever of the two is in use, so a
// given account has to outlive the page.
CloudPage::CloudPage(wxWizard* wizard, CloudAccount* cloud) : wxWizardPageSimple(wizard) {
  if (cloud == nullptr) own = std::make_unique<CloudAccount>();
  account = cloud != nullptr ? cloud : own.get();
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(30);
  sizer->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(LoadPicture("cloud_service.png"))), Centred());
  auto* first = new wxStaticText(this, wxID_ANY,
                                 _("Now to create a VELKOR Nimbral account you will need to access our webpage at:\n"));
  first->Wrap(kWrapWidth);
  sizer->Add(first, Centred());
  const std::string root = CloudRootAddress();
  if (!root.empty()) {
    // The link shows the root address but opens the sign-up address.
    sizer->Add(new wxHyperlinkCtrl(this, wxID_ANY, wxString::FromUTF8(root), wxString::FromUTF8(CloudSignUpAddress()),
                                   wxDefaultPosition, wxDefaultSize, wxHL_ALIGN_LEFT | wxHL_CONTEXTMENU | wxNO_BORDER),
               Centred());
  } else {
    // Without a configured host there is no page to point at.
    sizer->Add(new wxStaticText(this, wxID_ANY, _("No address of the VELKOR Nimbral is configured.")), Centred());
  }
  auto* second = new wxStaticText(
      this, wxID_ANY,
      _("After creating and verifying your account you will be able to generate certificate usage reports, block "
        "certificates, see your HSM Tessel remote log and other features and services.\n\nThis step is optional. "
        "You can login to your account below:\n"));
  second->Wrap(kWrapWidth);
  sizer->Add(second, Centred());
  auto* grid = new wxGridBagSizer(2, 0);
  grid->SetFlexibleDirection(wxBOTH);
  emailField = MakeField(this, _("E-mail:"), false);
  // The cloud password stays hidden as it is typed.
  passwordField = MakeField(this, _("Password:"), true);
  const int cell = wxALL | wxALIGN_CENTER_VERTICAL;
  grid->Add(new wxStaticText(this, wxID_ANY, _("E-mail:")), wxGBPosition(0, 0), wxDefaultSpan, cell, 5);
  grid->Add(emailField, wxGBPosition(0, 1), wxDefaultSpan, cell, 5);
  grid->Add(new wxStaticText(this, wxID_ANY, _("Password:")), wxGBPosition(1, 0), wxDefaultSpan, cell, 5);
  grid->Add(passwordField, wxGBPosition(1, 1), wxDefaultSpan, cell, 5);
  sizer->Add(grid, Centred());
  loginButton = MakeButton(this, _("Login"));
  sizer->Add(loginButton, Centred());
  SetSizerAndFit(sizer);
  loginButton->Bind(wxEVT_BUTTON, &CloudPage::OnLogin, this);
}

// The field is a child window and is deleted only after this body, so it can still be emptied
// here, whether or not the wizard's own destructor is what removes the page.
CloudPage::~CloudPage() { passwordField->GetInner()->ChangeValue(""); }

// The step is optional, so the handler leaves the wizard's buttons alone and the user can go on
// whatever the login gives.
void CloudPage::OnLogin(wxCommandEvent&) {
  BusyCursor busy;
  const vq::SecureString password = ReadSecret(passwordField);
  CloudPageLogin(account, Utf8(emailField->GetValue()), password.view());
}

// ---- custodian pages ----

WarningPage::WarningPage(wxWizard* wizard, int kind, int custodian, const wxString& address, const wxString& serial)
    : wxWizardPageSimple(wizard) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  AddDeviceHeader(this, sizer, address, serial);
  // The tab and the spaces push the heading towards the middle, because the label as a whole is
  // aligned to the left.
  const wxString warning = "\t" + wxString(' ', 13) + _("!!! Warning !!!") + "\n\n";
  const wxString lost =
      _("If a shadow is lost, the HSM Tessel cannot be recovered or started anymore.");
  // A combination not listed here, such as kind 2 with custodian 3, leaves the text empty, and the
  // page then shows only the device header.
  if (kind == 1) {
    text = warning +
           _("The procedure consist of generating and inserting two different shadows with 48 characters each by 2 "
             "different custodians.") +
           "\n\n" +
           _("Each custodian will see a page with a shadow: copy it and keep it safe, then type it twice on the "
             "following page.") +
           "\n\n" + lost + "\n\n" + _("Press Next to start with the first custodian.");
  } else if (kind == 2 && (custodian == 1 || custodian == 2)) {
    text = warning + (custodian == 1 ? _("You are the first custodian.\n\n") : _("You are the second custodian.\n\n")) +
           _("Please save the shadow in the next page and use it to insert in the following page.") + "\n\n" + lost;
  } else if (kind == 3) {
    text = "\t" + wxString(' ', 11) +
           _("Congratulations!\n\nYou just finished the process and you are already authenticated , please remember "
             "to save both shadows somewhere safe.\n\n") +
           lost;
  }
  if (!text.empty()) sizer->Add(new wxStaticText(this, wxID_ANY, text), Centred());
  SetSizerAndFit(sizer);
}

WarningPage::~WarningPage() = default;

// Steps 1 and 3 show the first and second shadow, steps 2 and 4 ask for them again. The shadow is
// fetched right here, so it happens while the wizard is being built, not when the page is reached.
CustodianPage::CustodianPage(wxWizard* wizard, int step_in, MIClient* record_in,
                             std::vector<vq::SecureString>* shadows_in)
    : wxWizardPageSimple(wizard), step(step_in), record(record_in), shadows(shadows_in) {
  Bind(wxEVT_WIZARD_PAGE_CHANGING, &CustodianPage::OnPageChanging, this);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  address = record->address;
  AddDeviceHeader(this, sizer, wxString::FromUTF8(address), wxString::FromUTF8(record->serial));
  if (step == 1 || step == 3) {
    FetchCustodianShadow(record, shadows);
    // Step 1 reads index 0 and step 3 index 1. The size check below covers a fetch that brought
    // nothing: with one shadow in the list, step 3 finds 1 < 1 false and shows an empty field.
    const size_t position = step == 1 ? 0 : 1;
    sizer->Add(new wxStaticText(this, wxID_ANY, _("This is you shadow, please store it safely")), Centred());
    const wxString shown = position < shadows->size() ? wxString::FromUTF8((*shadows)[position].c_str()) : wxString();
    shadowField = new wxTextCtrl(this, wxID_ANY, shown, wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    sizer->Add(shadowField, wxSizerFlags(0).Border(wxALL, 5).Expand());
    wxColour primary;
    wxColour accent;
    copyButton = new wxCustomButton(this, wxID_ANY, _("Copy Shadow to clipboard"), wxSize(240, 30), *wxWHITE,
                                    ThemePrimaryColour(&primary), MenuColour(), ThemeAccentColour(&accent), true);
    sizer->Add(copyButton, wxSizerFlags(0).Border(wxALL, 5).Expand());
    copyButton->Bind(wxEVT_BUTTON, &CustodianPage::OnCopyShadow, this);
  } else {
    sizer->Add(new wxStaticText(this, wxID_ANY,
                                step == 2 ? _("Enter shadow for the first custodian")
                                          : _("Enter shadow for the second custodian")),
               wxSizerFlags(0).Border(wxALL, 5).Expand());
    firstEntry = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    secondEntry = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    // The page has one caption for both entries, so these names are what tells them apart for a
    // screen reader.
    SetAccessible(firstEntry, AccessibleRole::kPasswordEntry, _("Shadow"));
    SetAccessible(secondEntry, AccessibleRole::kPasswordEntry, _("Shadow again"));
    sizer->Add(firstEntry, wxSizerFlags(0).Border(wxALL, 5).Expand());
    sizer->Add(secondEntry, wxSizerFlags(0).Border(wxALL, 5).Expand());
  }
  SetSizerAndFit(sizer);
}

CustodianPage::~CustodianPage() = default;

// Checks the typed shadow only on the way forward from steps 2 and 4; going back is always
// allowed, and on steps 1 and 3 the entries are null. The step number goes along with the whole
// list so that CheckCustodianEntries can tell which custodian is meant. On a mismatch the veto
// keeps the page open with what was typed.
void CustodianPage::OnPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection() || (step != 2 && step != 4)) return;
  BusyCursor busy;
  const vq::SecureString first = ReadSecret(firstEntry);
  const vq::SecureString second = ReadSecret(secondEntry);
  if (!CheckCustodianEntries(step, record, *shadows, first.view(), second.view())) event.Veto();
}

void CustodianPage::OnCopyShadow(wxCommandEvent&) {
  // If another program holds the clipboard, Open fails and nothing is copied. After a successful
  // Open the function has to reach Close, or other programs stay locked out.
  if (shadowField == nullptr || !wxTheClipboard->Open()) return;
  // The clipboard takes ownership of the data object, so it must not be deleted here.
  wxTheClipboard->SetData(new wxTextDataObject(shadowField->GetValue()));
  // The text stays on the clipboard after the console ends.
  wxTheClipboard->Flush();
  wxTheClipboard->Close();
}

}  // namespace velkorcon
