// SPDX-License-Identifier: Apache-2.0
#include "users/user_dialogs.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gbsizer.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "widgets/accessible.h"
#include "hsm/console_helpers.h"
#include "widgets/console_widgets.h"
#include "stores/settings_store.h"
#include "users/user_pages.h"

namespace velkorcon {
namespace {

// Holds the modal dialogs for logging in, adding a user, changing a password and sharing
// certificates, plus the login check that may open the first of them. The three password dialogs
// share a frame: StartDialog makes the sizers, the constructor fills them, and FinishDialog adds
// the buttons and fits the window. Their OnOk methods read the fields, pass them to a Submit
// function and let its DialogOutcome decide whether the dialog closes. SharePartition has no such
// step: it keeps two name lists, and each click changes them and refills the list boxes.
constexpr int kBorder = 5;
constexpr int kFieldWidth = 180;

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text); }

// A typed secret read out of a field, wiped when it goes.
vq::SecureString Typed(const wxTextCtrl* field) { return ReadSecret(field); }
// A user name is no secret: it also goes into messages and user records.
std::string TypedName(const wxTextCtrl* field) { return std::string(field->GetValue().utf8_str()); }

// Puts a label in column 0 and its field in column 1 of the given row. The secret flag picks both
// the masked style and the screen reader role, so the two cannot disagree. The parent window owns
// the returned field.
wxTextCtrl* AddField(wxWindow* parent, wxGridBagSizer* grid, int row, const wxString& label, bool secret) {
  grid->Add(new wxStaticText(parent, wxID_ANY, label), wxGBPosition(row, 0), wxDefaultSpan,
            wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
  auto* field = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kFieldWidth, -1),
                               secret ? wxTE_PASSWORD : 0);
  grid->Add(field, wxGBPosition(row, 1), wxDefaultSpan, wxALL, kBorder);
  // The row's label names the field for screen readers.
  wxString name = label;
  // Turns a label such as "HSM User:" into the spoken name "HSM User"; the visible label keeps its
  // colon.
  name.Replace(":", "");
  SetAccessible(field, secret ? AccessibleRole::kPasswordEntry : AccessibleRole::kEntry, name.Trim());
  return field;
}

// The dialog takes over the top sizer, but the grid is handed back unattached: the caller must add
// it to top, or it is neither laid out nor deleted.
wxBoxSizer* StartDialog(wxDialog* dialog, wxGridBagSizer** grid) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  *grid = new wxGridBagSizer(0, 0);
  dialog->SetSizer(top);
  return top;
}

// Call this last: the button row goes under everything already in top, and Fit measures only what
// has been added by then. A null grid is accepted.
void FinishDialog(wxDialog* dialog, wxBoxSizer* top, wxGridBagSizer* grid) {
  if (grid != nullptr) grid->SetFlexibleDirection(wxBOTH);
  top->Add(dialog->CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, kBorder);
  dialog->Fit();
  dialog->Centre();
}

}  // namespace

// ---- SecretConfig -----------------------------------------------------------
SecretConfig::SecretConfig(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, _("Secret Configuration")), serial(GetLastHsmSerial()) {
  // The serial was read once in the initializer list. It is shown below and used again by OnOk, so
  // the login is submitted for the HSM the user sees, even if the last HSM changes meanwhile.
  wxGridBagSizer* grid = nullptr;
  wxBoxSizer* top = StartDialog(this, &grid);
  top->Add(new wxStaticText(this, wxID_ANY, _("IP address: ") + FromUtf8(GetLastIp())), 0,
           wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);
  top->Add(new wxStaticText(this, wxID_ANY, _("Serial Number: ") + FromUtf8(serial)), 0,
           wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);
  userField = AddField(this, grid, 0, _("HSM User:"), false);
  passwordField = AddField(this, grid, 1, _("Password:"), true);
  top->Add(grid, 1, wxEXPAND | wxALL, kBorder);
  FinishDialog(this, top, grid);
  // This handler does not call Skip, so wxDialog's own OK handling, which would close the dialog,
  // does not run; OnOk alone decides when it ends.
  Bind(wxEVT_BUTTON, &SecretConfig::OnOk, this, wxID_OK);
  userField->SetFocus();
}

SecretConfig::~SecretConfig() = default;

void SecretConfig::OnOk(wxCommandEvent&) {
  const std::string user = TypedName(userField);
  // Held in a named variable so that it outlives the view passed to SubmitSecretConfig, and is
  // wiped on return.
  const vq::SecureString password = Typed(passwordField);
  switch (SubmitSecretConfig(user, password.view(), serial)) {
    case DialogOutcome::kAccepted: EndModal(wxID_OK); break;
    case DialogOutcome::kCancelled: EndModal(wxID_CANCEL); break;
    // The dialog and the typed text stay, so the user can correct an entry and press OK again.
    case DialogOutcome::kStayOpen: break;
  }
}

// ---- AddUser ----------------------------------------------------------------
AddUser::AddUser(wxWindow* parent) : wxDialog(parent, wxID_ANY, _("Add new user")) {
  wxGridBagSizer* grid = nullptr;
  wxBoxSizer* top = StartDialog(this, &grid);
  auto* intro = new wxStaticText(
      this, wxID_ANY,
      _("Here you can create a new user.\nIt will not be automatically set to this machine.\n\nTo set you have to "
        "use the option \"Change local user\".\n\nNew users will not automatically gain access to other users "
        "certificates, to do it, you need to use the sharing feature."));
  // The text has no width limit of its own; unwrapped, its longest line would set the width of the
  // whole dialog when Fit runs.
  intro->Wrap(250);
  top->Add(intro, 0, wxALL, 20);
  userField = AddField(this, grid, 0, _("Username:"), false);
  passwordField = AddField(this, grid, 1, _("Password:"), true);
  repeatField = AddField(this, grid, 2, _("Repeat Password:"), true);
  showPassword = new wxCheckBox(this, wxID_ANY, _("Show password"));
  grid->Add(showPassword, wxGBPosition(3, 1), wxDefaultSpan, wxALL, kBorder);
  top->Add(grid, 1, wxEXPAND | wxALL, kBorder);
  FinishDialog(this, top, grid);
  Bind(wxEVT_BUTTON, &AddUser::OnOk, this, wxID_OK);
  showPassword->Bind(wxEVT_CHECKBOX, &AddUser::OnShowPassword, this);
  userField->SetFocus();
}

AddUser::~AddUser() = default;

void AddUser::OnShowPassword(wxCommandEvent&) {
  // One box governs both fields, so the password and its repetition are always shown or hidden
  // together.
  SetPasswordCharVisible(passwordField, showPassword->GetValue());
  SetPasswordCharVisible(repeatField, showPassword->GetValue());
}

void AddUser::OnOk(wxCommandEvent&) {
  const std::string user = TypedName(userField);
  const vq::SecureString password = Typed(passwordField);
  const vq::SecureString repeat = Typed(repeatField);
  // Both entries are passed on as typed; nothing is compared here, so a mismatch is for
  // SubmitNewUser to judge. Only an accepted user ends the dialog with wxID_OK.
  switch (SubmitNewUser(user, password.view(), repeat.view())) {
    case DialogOutcome::kAccepted: EndModal(wxID_OK); break;
    case DialogOutcome::kCancelled: EndModal(wxID_CANCEL); break;
    case DialogOutcome::kStayOpen: break;
  }
}

// ---- ChangePass -------------------------------------------------------------
ChangePass::ChangePass(wxWindow* parent, const std::string& serial_number, const std::string& hsm_address)
    : wxDialog(parent, wxID_ANY, _("Change current user password")),
      serial(serial_number),
      address(hsm_address),
      minLength(MinimumPasswordLength(hsm_address, serial_number)) {
  wxGridBagSizer* grid = nullptr;
  wxBoxSizer* top = StartDialog(this, &grid);
  top->Add(new wxStaticText(this, wxID_ANY, _("Please enter your password twice.")), 0, wxALL, kBorder);
  // These fields have no visible labels, so they are made without AddField and named for screen
  // readers by hand below.
  firstField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kFieldWidth, -1),
                              wxTE_PASSWORD);
  secondField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kFieldWidth, -1),
                               wxTE_PASSWORD);
  SetAccessible(firstField, AccessibleRole::kPasswordEntry, _("New password"));
  SetAccessible(secondField, AccessibleRole::kPasswordEntry, _("Repeat new password"));
  grid->Add(firstField, wxGBPosition(0, 0), wxDefaultSpan, wxALL, kBorder);
  grid->Add(secondField, wxGBPosition(1, 0), wxDefaultSpan, wxALL, kBorder);
  showPassword = new wxCheckBox(this, wxID_ANY, _("Show password"));
  grid->Add(showPassword, wxGBPosition(2, 0), wxDefaultSpan, wxALL, kBorder);
  top->Add(grid, 1, wxEXPAND | wxALL, kBorder);
  FinishDialog(this, top, grid);
  // The OK button exists only once FinishDialog has made the button row, so this lookup cannot
  // move up. It starts disabled because both fields are empty, and OnText enables it.
  okButton = FindWindow(wxID_OK);
  if (okButton != nullptr) okButton->Enable(false);
  Bind(wxEVT_BUTTON, &ChangePass::OnOk, this, wxID_OK);
  // Both fields report to the same handler, since an edit in either one can make the pair
  // acceptable or spoil it.
  firstField->Bind(wxEVT_TEXT, &ChangePass::OnText, this);
  secondField->Bind(wxEVT_TEXT, &ChangePass::OnText, this);
  showPassword->Bind(wxEVT_CHECKBOX, &ChangePass::OnShowPassword, this);
  firstField->SetFocus();
}

ChangePass::~ChangePass() = default;

void ChangePass::OnText(wxCommandEvent& event) {
  // Lets the text control's own processing of the event go on.
  event.Skip();
  const vq::SecureString first = Typed(firstField);
  const vq::SecureString second = Typed(secondField);
  // Judged again on each edit with the minimum length fetched when the dialog was made, so the HSM
  // is not asked by this handler. Going back to a pair that is not allowed disables OK again.
  if (okButton != nullptr) okButton->Enable(PasswordChangeAllowed(first.view(), second.view(), minLength));
}

void ChangePass::OnShowPassword(wxCommandEvent&) {
  SetPasswordCharVisible(firstField, showPassword->GetValue());
  SetPasswordCharVisible(secondField, showPassword->GetValue());
}

void ChangePass::OnOk(wxCommandEvent&) {
  // Read from the fields again, because the copies made in OnText were wiped when that handler
  // returned.
  const vq::SecureString first = Typed(firstField);
  const vq::SecureString second = Typed(secondField);
  switch (SubmitPasswordChange(first.view(), second.view(), serial, address)) {
    case DialogOutcome::kAccepted: EndModal(wxID_OK); break;
    case DialogOutcome::kCancelled: EndModal(wxID_CANCEL); break;
    case DialogOutcome::kStayOpen: break;
  }
}

// ---- SharePartition ---------------------------------------------------------
namespace {

// Returns names, not row numbers, so the result stays valid after the box is cleared and refilled.
// No selection gives an empty vector.
std::vector<std::string> SelectedNames(const wxListBox* box) {
  wxArrayInt rows;
  box->GetSelections(rows);
  std::vector<std::string> names;
  for (int row : rows) names.emplace_back(box->GetString(static_cast<unsigned>(row)).utf8_str());
  return names;
}

void Fill(wxListBox* box, const std::vector<std::string>& names) {
  // The manual layout makes no box for untrusted users, yet Refill passes both boxes in either
  // layout.
  if (box == nullptr) return;
  box->Clear();
  for (const std::string& name : names) box->Append(FromUtf8(name));
}

}  // namespace

SharePartition::SharePartition(wxWindow* parent, bool ad_flag)
    : wxDialog(parent, wxID_ANY, _("Sharing")), ad(ad_flag) {
  ShareLists lists;
  // Loaded before any control is made, because the result picks the layout: without the right to
  // list users, names have to be typed. Any other result, an error included, gets the two lists
  // with whatever was loaded.
  const int rv = LoadShareLists(ad, &lists, &mapping);
  untrusted = std::move(lists.untrusted);
  trusted = std::move(lists.trusted);
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  if (rv == D_ERR_ACCESS_DENIED) {
    BuildManualLayout(top);
  } else {
    BuildTwoListLayout(top);
  }
  // No handler is bound to this button: wxDialog's own treatment of wxID_OK closes the dialog, and
  // there is nothing left to submit at that point.
  top->Add(new wxButton(this, wxID_OK, _("Close")), 0, wxALIGN_RIGHT | wxALL, kBorder);
  // Needs the boxes made by the chosen layout, so it comes after both builders.
  Refill();
  Fit();
  Centre();
}

SharePartition::~SharePartition() = default;

void SharePartition::BuildManualLayout(wxBoxSizer* top) {
  auto* intro = new wxStaticText(
      this, wxID_ANY,
      _("You can share your certificates with other users, but since you don't have listing permissions you need "
        "to add them manually.\n\nJust type the name of the user you want to share with and click the add button."));
  intro->Wrap(360);
  top->Add(intro, 0, wxALL, kBorder);
  auto* grid = new wxGridBagSizer(0, 0);
  grid->Add(new wxStaticText(this, wxID_ANY, _("Trusted Users")), wxGBPosition(0, 0), wxDefaultSpan, wxALL,
            kBorder);
  // Several rows can be selected at once, which is why removal works on a vector of names.
  trustedBox = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(180, 150), 0, nullptr, wxLB_MULTIPLE);
  grid->Add(trustedBox, wxGBPosition(1, 0), wxGBSpan(1, 2), wxALL, kBorder);
  // Without wxTE_PROCESS_ENTER the field would send no wxEVT_TEXT_ENTER, and pressing Enter would
  // not add the name.
  entry = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kFieldWidth, -1),
                         wxTE_PROCESS_ENTER);
  SetAccessible(entry, AccessibleRole::kEntry, _("User name"));
  grid->Add(entry, wxGBPosition(2, 0), wxGBSpan(1, 2), wxALL, kBorder);
  auto* add = new wxButton(this, wxID_ADD, _("Add"));
  auto* remove = new wxButton(this, wxID_REMOVE, _("Remove"));
  grid->Add(add, wxGBPosition(3, 0), wxDefaultSpan, wxALL, kBorder);
  grid->Add(remove, wxGBPosition(3, 1), wxDefaultSpan, wxALL, kBorder);
  top->Add(grid, 1, wxEXPAND | wxALL, kBorder);
  add->Bind(wxEVT_BUTTON, &SharePartition::OnAddTyped, this);
  entry->Bind(wxEVT_TEXT_ENTER, &SharePartition::OnAddTyped, this);
  remove->Bind(wxEVT_BUTTON, &SharePartition::OnRemoveSelected, this);
}

void SharePartition::BuildTwoListLayout(wxBoxSizer* top) {
  auto* intro = new wxStaticText(
      this, wxID_ANY,
      _("Here you can share your certificates with other users, just select which user you want to share and click "
        "on the right arrow to add the user to the Trusted Users list or left arrow to remove the user.\n\nTrusted "
        "users have read permissions to all certificates and keys."));
  intro->Wrap(360);
  top->Add(intro, 0, wxALL, kBorder);
  auto* grid = new wxGridBagSizer(0, 0);
  grid->Add(new wxStaticText(this, wxID_ANY, _("Non trusted Users")), wxGBPosition(0, 0), wxDefaultSpan, wxALL,
            kBorder);
  grid->Add(new wxStaticText(this, wxID_ANY, _("Trusted Users")), wxGBPosition(0, 2), wxDefaultSpan, wxALL,
            kBorder);
  // Untrusted users sit in column 0, the arrows in column 1 and trusted users in column 2, so each
  // arrow points to the list its handler moves names into.
  untrustedBox = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(120, 170), 0, nullptr, wxLB_MULTIPLE);
  trustedBox = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(120, 170), 0, nullptr, wxLB_MULTIPLE);
  grid->Add(untrustedBox, wxGBPosition(1, 0), wxDefaultSpan, wxEXPAND | wxALL, kBorder);
  grid->Add(trustedBox, wxGBPosition(1, 2), wxDefaultSpan, wxEXPAND | wxALL, kBorder);
  auto* arrows = new wxBoxSizer(wxVERTICAL);
  auto* right = new wxBitmapButton(this, wxID_FORWARD, wxArtProvider::GetBitmap(wxART_GO_FORWARD, wxART_BUTTON),
                                   wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
  auto* left = new wxBitmapButton(this, wxID_BACKWARD, wxArtProvider::GetBitmap(wxART_GO_BACK, wxART_BUTTON),
                                  wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
  // Picture buttons without text: named for screen readers.
  SetAccessible(right, AccessibleRole::kPushButton, _("Add to Trusted Users"));
  SetAccessible(left, AccessibleRole::kPushButton, _("Remove from Trusted Users"));
  arrows->Add(right, 0, wxALL, kBorder);
  arrows->Add(left, 0, wxALL, kBorder);
  grid->Add(arrows, wxGBPosition(1, 1), wxDefaultSpan, wxALIGN_CENTER | wxALL, kBorder);
  top->Add(grid, 1, wxEXPAND | wxALL, kBorder);
  right->Bind(wxEVT_BUTTON, &SharePartition::OnMoveRight, this);
  left->Bind(wxEVT_BUTTON, &SharePartition::OnMoveLeft, this);
}

void SharePartition::Refill() {
  Fill(untrustedBox, untrusted);
  Fill(trustedBox, trusted);
}

void SharePartition::OnAddTyped(wxCommandEvent&) {
  const std::string name(entry->GetValue().utf8_str());
  // Only success refills the box and empties the field; otherwise the typed name stays for
  // correction. The box is redrawn from trusted, which the call receives by pointer to update.
  if (AddTypedTrustedUser(name, &trusted) == D_SUCCESS) {
    Fill(trustedBox, trusted);
    entry->Clear();
    wxMessageBox(_("User added to trusted list."), _("User added"), wxOK | wxCENTRE);
  }
}

void SharePartition::OnRemoveSelected(wxCommandEvent&) {
  // The names must be taken before Fill clears the box, as that drops the selection too.
  const std::vector<std::string> names = SelectedNames(trustedBox);
  const int rv = RemoveTrustedRows(names, ad, &trusted);
  // Refilled whatever the result, so the box matches trusted even when the removal reports an
  // error. The message needs both a selection and success: a click with no row selected says
  // nothing.
  Fill(trustedBox, trusted);
  if (!names.empty() && rv == D_SUCCESS) {
    wxMessageBox(_("User removed from trusted list."), _("User removed"), wxOK | wxCENTRE);
  }
}

void SharePartition::OnMoveRight(wxCommandEvent&) {
  // The source list comes first and the target second, and true means sharing. OnMoveLeft swaps
  // the lists, the box and the flag together; changing only one of them would move names the wrong
  // way.
  ShareSelected(SelectedNames(untrustedBox), true, ad, &untrusted, &trusted);
  Refill();
}

void SharePartition::OnMoveLeft(wxCommandEvent&) {
  // The reverse of OnMoveRight: the names come from the trusted box, and false takes the sharing
  // back.
  ShareSelected(SelectedNames(trustedBox), false, ad, &trusted, &untrusted);
  Refill();
}

// ---- the per-HSM login check ---------------------------------------------------
bool EnsureHsmUserCredentialWithDialog(const std::string& serial, bool ad) {
  // Made before the check, as the dialog reads the HSM's serial when created.
  SecretConfig dialog(wxTheApp->GetTopWindow());
  // The callback holds the dialog by reference, so it may only run during this call. It opens the
  // login dialog on demand and returns true only for wxID_OK, which SecretConfig gives when the
  // login was accepted; a cancel gives false.
  return EnsureHsmUserCredential(serial, ad, [&dialog] {
    // Centred when shown, not when made, so it follows the parent's position at that moment.
    dialog.CentreOnParent();
    return dialog.ShowModal() == wxID_OK;
  });
}

}  // namespace velkorcon
