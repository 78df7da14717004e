// SPDX-License-Identifier: Apache-2.0
#include "certificates/cert_issue_dialog.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/uri.h>

#include "widgets/accessible.h"
#include "widgets/console_widgets.h"
#include "stores/settings_store.h"
#include "widgets/theme.h"
#include "hsm/user_interaction.h"
#include "dialogs/hsm_work_runner.h"
#include "hsm/hsm_work.h"
#include "transfer/http_transfer.h"

namespace velkorcon {
namespace {

constexpr const char* kLogo = "ca_soluti_logo.png";

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

// The procedure's long waits (the authority issues while it waits) and its
// requests to the authority are waits like the HSM's: the window thread runs
// its events while they last, under the same guard, so no handler of the
// console starts other work or closes a dialog in the middle of the
// issuance, and the main window's close is taken and asked. Each is a step
// of the issuance with its own bound, which a quit's wait covers.
class GuardedWaits {
 public:
  GuardedWaits() {
    IssuanceServices services = CurrentIssuanceServices();
    services.wait = [](int milliseconds) {
      NoteOperationStep(static_cast<uint32_t>(milliseconds));
      RunKeepingWindowLive([milliseconds] { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); });
    };
    services.post = [post = services.post](const std::string& url, const HttpHeaders& headers,
                                           const std::string& body, std::string* reply, std::string* cookies) {
      NoteOperationStep(static_cast<uint32_t>(kTextTimeoutSeconds * 1000));
      bool sent = false;
      RunKeepingWindowLive([&] { sent = post(url, headers, body, reply, cookies); });
      return sent;
    };
    previous_ = SetIssuanceServices(std::move(services));
  }
  ~GuardedWaits() { SetIssuanceServices(std::move(previous_)); }
  GuardedWaits(const GuardedWaits&) = delete;
  GuardedWaits& operator=(const GuardedWaits&) = delete;

 private:
  IssuanceServices previous_;
};

// The procedure's progress display belongs to the issuance dialog (its
// parent, a smooth bar): ending it raises that dialog, not the main window.
// Everything else goes to the interaction in place.
class IssuanceInteraction final : public UserInteraction {
 public:
  explicit IssuanceInteraction(wxWindow* parent) : parent_(parent) { previous_ = SetUserInteraction(this); }
  ~IssuanceInteraction() override { SetUserInteraction(previous_); }
  IssuanceInteraction(const IssuanceInteraction&) = delete;
  IssuanceInteraction& operator=(const IssuanceInteraction&) = delete;

  void ShowMessage(const std::string& text, const std::string& title, MessageKind kind) override {
    Previous().ShowMessage(text, title, kind);
  }
  bool AskYesNo(const std::string& question, const std::string& title) override {
    return Previous().AskYesNo(question, title);
  }
  bool AskYesNoLabelled(const std::string& question, const std::string& title, const std::string& yes_label,
                        const std::string& no_label, MessageKind kind) override {
    return Previous().AskYesNoLabelled(question, title, yes_label, no_label, kind);
  }
  std::optional<std::string> AskText(const std::string& prompt, const std::string& title,
                                     const std::string& initial) override {
    return Previous().AskText(prompt, title, initial);
  }
  std::optional<vq::SecureString> AskSecret(const std::string& prompt, const std::string& title) override {
    return Previous().AskSecret(prompt, title);
  }
  void BeginProgress(const std::string& title, const std::string& text, int maximum) override {
    // Not a box that holds every window: the procedure's waits hold the
    // windows' input themselves, and the windows stay closable meanwhile.
    // The box leaves its dialog enabled too, so the dialog's close box is
    // taken (it waits for the issuance's end).
    progress_ = std::make_unique<wxProgressDialog>(FromUtf8(title), FromUtf8(text), maximum, parent_,
                                                   wxPD_CAN_ABORT | wxPD_SMOOTH | wxPD_AUTO_HIDE);
    parent_->Enable();
  }
  bool UpdateProgress(int value, const std::string& text) override {
    return progress_ == nullptr || progress_->Update(value, FromUtf8(text));
  }
  void EndProgress() override { progress_.reset(); }

 private:
  UserInteraction& Previous() { return previous_ != nullptr ? *previous_ : *this; }

  wxWindow* parent_;
  UserInteraction* previous_ = nullptr;
  std::unique_ptr<wxProgressDialog> progress_;
};

}  // namespace

CertIssue::CertIssue(wxWindow* parent, const std::string& serial)
    : wxDialog(parent, wxID_ANY, _("Issue a new certificate"), wxDefaultPosition, wxSize(400, 300),
               wxDEFAULT_DIALOG_STYLE, "certIssue"),
      serial_(serial) {
  auto* box = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(
      this, wxID_ANY,
      _("\nHere you can issue new certificates, please choose which CA you want to issue certificates from."));
  text->Wrap(300);
  box->Add(text, 0, wxALL, 20);
  auto* button = new wxButton(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(150, 50), 0,
                              wxDefaultValidator, "soluti");
  wxImage logo = LoadPicture(kLogo);
  if (logo.IsOk()) {
    logo.Rescale(logo.GetWidth() * 60 / 100, logo.GetHeight() * 60 / 100, wxIMAGE_QUALITY_HIGH);
    button->SetBitmap(wxBitmap(logo), wxLEFT);
  }
  // The picture is the button's only face: screen readers get the name.
  SetAccessible(button, AccessibleRole::kPushButton, _("Soluti"));
  button->Bind(wxEVT_BUTTON, &CertIssue::OnSolutiButton, this);
  box->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  box->Add(0, 30, 0, wxEXPAND);
  SetSizer(box);
  Layout();
  box->Fit(this);
  ApplyThemeToChildren(this, false);
}

void CertIssue::OnSolutiButton(wxCommandEvent&) {
  auto* dialog = new CertIssueSoluti(this, serial_);
  dialog->CentreOnParent();
  dialog->ShowModal();
  dialog->Destroy();
}

CertIssueSoluti::CertIssueSoluti(wxWindow* parent, const std::string& serial)
    : wxDialog(parent, wxID_ANY, _("Issue a new certificate"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "certIssueSoluti"),
      serial_(serial) {
  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(0, 20, 0, wxEXPAND);
  box->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(LoadPicture(kLogo))), 0, wxALIGN_CENTER_HORIZONTAL | wxALL,
           5);
  auto* text = new wxStaticText(this, wxID_ANY,
                                _("\nPlease enter the request number and password from the Soluti CA.\n\nTo find out "
                                  "how to get the request number and password, go to Soluti's webpage at:"));
  text->Wrap(300);
  box->Add(text, 0, wxLEFT | wxRIGHT | wxTOP, 20);
  // The authority's site is a setting: without one there is nothing to link.
  const std::string site = ReadSetting(kCaSiteKey, kIssuanceSettingsGroup);
  if (!site.empty()) {
    const wxURI uri(FromUtf8(site));
    const wxString host = uri.HasServer() ? uri.GetServer() : FromUtf8(site);
    box->Add(new wxHyperlinkCtrl(this, wxID_ANY, host, FromUtf8(site)), 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);
  }
  auto* grid = new wxFlexGridSizer(2, 2, 2, 0);
  requestLabel_ = new wxStaticText(this, wxID_ANY, _("Request:"));
  request_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(180, -1), 0, wxDefaultValidator,
                            "request");
  passwordLabel_ = new wxStaticText(this, wxID_ANY, _("Password:"));
  password_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(180, -1), wxTE_PASSWORD,
                             wxDefaultValidator, "password");
  grid->Add(requestLabel_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  grid->Add(request_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  grid->Add(passwordLabel_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  grid->Add(password_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  box->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  box->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  SetSizer(box);
  box->Fit(this);
  if (wxWindow* ok = FindWindow(wxID_OK)) ok->Bind(wxEVT_BUTTON, &CertIssueSoluti::OnIssue, this);
  Bind(wxEVT_CLOSE_WINDOW, &CertIssueSoluti::OnClose, this);
  request_->SetFocus();
}

KeyNameChoice CertIssueSoluti::AskKeyNameChoice() {
  wxMessageDialog question(this, _("Do you want to use your CPF as your key and certificate id name in the device?"),
                           _("Key and certificate id"), wxYES_NO | wxCANCEL | wxICON_INFORMATION);
  question.SetYesNoCancelLabels(_("Use my CPF"), _("Type new id"), wxID_CANCEL);
  switch (question.ShowModal()) {
    case wxID_YES:
      return KeyNameChoice::kUseCpf;
    case wxID_NO:
      return KeyNameChoice::kTypeNew;
    default:
      return KeyNameChoice::kCancel;
  }
}

void CertIssueSoluti::OnIssue(wxCommandEvent&) {
  // The click is consumed: only a finished issuance closes the dialog.
  if (issuing_) return;
  context_.request = request_->GetValue().utf8_string();
  context_.requestPassword = ReadSecret(password_);
  // The fields and buttons show off for the whole issuance (the progress
  // box's Cancel ends it); the dialog stays enabled, so its close box is
  // taken and waits for the issuance.
  std::vector<wxWindow*> disabled;
  for (wxWindow* child : GetChildren()) {
    if (child->IsTopLevel() || !child->IsThisEnabled()) continue;
    child->Disable();
    disabled.push_back(child);
  }
  issuing_ = true;
  closeAsked_ = false;
  bool done = false;
  {
    GuardedWaits waits;
    IssuanceInteraction interaction(this);
    done = RunIssuance(&context_, serial_, [this] { return AskKeyNameChoice(); });
  }
  issuing_ = false;
  context_.requestPassword.clear();
  for (wxWindow* child : disabled) child->Enable();
  if (!IsModal()) return;
  if (done) {
    EndModal(wxID_OK);
  } else if (closeAsked_) {
    EndModal(wxID_CANCEL);
  }
}

void CertIssueSoluti::OnClose(wxCloseEvent& event) {
  // A close asked for during the issuance comes once it is over: its
  // outcome (a certificate on the HSM) stands.
  if (issuing_ && event.CanVeto()) {
    closeAsked_ = true;
    event.Veto();
    return;
  }
  event.Skip();
}

}  // namespace velkorcon
