// SPDX-License-Identifier: Apache-2.0
#include "users/assist_panel.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/tglbtn.h>

#include "widgets/console_widgets.h"
#include "widgets/custom_button.h"
#include "hsm/console_helpers.h"
#include "stores/saved_credentials.h"
#include "hsm/user_interaction.h"
#include "widgets/theme.h"
#include "users/user_dialogs.h"
#include "users/user_pages.h"

namespace velkorcon {
namespace {

// Shows the stored login for one HSM and opens the dialogs that create, share, change or
// re-password users. BuildPage reads the login and, on a directory-integrated HSM, the mapping
// from HSM users to accounts, and lays out the page from them. The cached currentUser and mapping
// then decide whether the page counts as a directory user's, which RefreshPage and OnChangeUser
// rely on. RefreshPage updates labels and rights without rebuilding; a switch to the directory
// user needs a full BuildPage.
wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

AssistPanel::AssistPanel(wxWindow* parent, const MIClient& hsm)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel"),
      serial(hsm.serial),
      address(hsm.address),
      ad(hsm.directory_integrated) {
  sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  BuildPage();
}

AssistPanel::~AssistPanel() = default;

// The login is stored under a key ending in the serial, so each HSM has its own current user.
std::string AssistPanel::CurrentUser() const { return GetSecretUser(kHsmUserTarget + serial); }

// A directory user is one the mapping names.
bool AssistPanel::IsDirectoryUser() const {
  // A name that the mapping returns unchanged counts as not mapped. This uses the user and mapping
  // cached on the page, not a fresh read of the store.
  return ad && MapHsmUserToWindows(currentUser, mapping) != currentUser;
}

void AssistPanel::BuildPage() {
  // Destroys the child windows, so the pointers to them are cleared at once. RefreshPage tests
  // userName and createButton for null, and toggle is only made again for a directory user.
  sizer->Clear(true);
  userName = nullptr;
  toggle = nullptr;
  createButton = nullptr;
  // The buttons take the page's surface as they are made.
  SetBackgroundColour(PageSurfaceColour());

  sizer->AddSpacer(30);
  if (ad) {
    auto* heading = new wxStaticText(this, wxID_ANY, _("Integrated with Active Directory"));
    heading->SetFont(wxFontInfo(12));
    sizer->Add(heading, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  }
  currentUser = CurrentUser();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, _("Current user:")), 0, wxALL, 5);
  userName = new wxStaticText(this, wxID_ANY, FromUtf8(currentUser));
  row->Add(userName, 0, wxALL, 5);
  sizer->Add(row, 0, wxALIGN_CENTER_HORIZONTAL);

  bool directoryUser = false;
  if (ad) {
    // Must be read before the lookup below, which also settles whether the page offers a change to
    // the directory user or the toggle between the two names.
    ReadAdMapping(&mapping);
    currentAccount = MapHsmUserToWindows(currentUser, mapping);
    directoryUser = currentAccount != currentUser;
    if (!directoryUser) {
      sizer->Add(new wxStaticText(this, wxID_ANY, _("This user is not in the AD domain")), 0,
                 wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
      auto* change = new wxButton(this, wxID_ANY, _("Change to your AD user"));
      change->Bind(wxEVT_BUTTON, &AssistPanel::OnChangeToAdUser, this);
      sizer->Add(change, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    } else {
      toggle = new wxToggleButton(this, wxID_ANY, _("Show HSM user"));
      toggle->Bind(wxEVT_TOGGLEBUTTON, &AssistPanel::OnToggle, this);
      sizer->Add(toggle, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
      // The toggle starts unpressed and offers "Show HSM user", so the label has to start with the
      // directory account.
      userName->SetLabel(FromUtf8(currentAccount));
    }
  } else {
    // Without directory integration no names are mapped, so entries from an earlier build must not
    // linger.
    mapping.clear();
  }

  sizer->AddSpacer(30);
  wxColour navy, amber;
  ThemeColour(navy, kThemeNavy);
  ThemeColour(amber, kThemeAmber);
  // Read after the page's own background was set above; the buttons are painted with it.
  const wxColour background = GetBackgroundColour();
  // Makes one action button and adds it under the previous one, so the order of the calls is the
  // order on the page.
  auto make = [&](const wxString& label, const wxString& tip, void (AssistPanel::*handler)(wxCommandEvent&)) {
    // Wide enough for the longest label.
    auto* button =
        new wxCustomButton(this, wxID_ANY, label, wxSize(220, 30), *wxWHITE, navy, background, amber, true);
    button->SetToolTip(tip);
    button->Bind(wxEVT_BUTTON, handler, this);
    sizer->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    return button;
  };
  createButton = make(_("Create user"), _("Creates a new user inside the tessel"), &AssistPanel::OnCreateUser);
  make(_("Share"), _("Use this to be able to share all your certificates with other users"), &AssistPanel::OnShare);
  make(_("Change HSM user"), _("Changes the current user to a new one"), &AssistPanel::OnChangeUser);
  make(_("Change current user password"), _("Changes the current user password"), &AssistPanel::OnChangePassword);
  // A directory user cannot create users from here. RefreshPage returns early for such a user and
  // so does not switch the button on again.
  if (ad && directoryUser) createButton->SetEnabled(false);
  sizer->AddSpacer(60);
  ApplyPageTheme(this, true);
  Layout();
}

void AssistPanel::RefreshPage() {
  // A directory user's page keeps its account name, its toggle and the disabled create button.
  if (ad && IsDirectoryUser()) return;
  currentUser = CurrentUser();
  if (userName != nullptr) userName->SetLabel(FromUtf8(currentUser));
  // One bit of the stored rights decides: an ACL without kAclCreateUsers, such as 0, greys the
  // button out, whatever other bits are set.
  if (createButton != nullptr) createButton->SetEnabled((GetStoredUserAcl() & kAclCreateUsers) != 0);
  Layout();
}

void AssistPanel::OnToggle(wxCommandEvent&) {
  currentUser = CurrentUser();
  // The button's label names the view a click leads to, not the one on screen: pressed shows the
  // HSM user and offers "Show AD user". The login is read afresh, while the mapping is the one
  // from the last build.
  if (toggle->GetValue()) {
    toggle->SetLabel(_("Show AD user"));
    userName->SetLabel(FromUtf8(currentUser));
  } else {
    toggle->SetLabel(_("Show HSM user"));
    userName->SetLabel(FromUtf8(MapHsmUserToWindows(currentUser, mapping)));
  }
  Layout();
}

void AssistPanel::OnChangeToAdUser(wxCommandEvent&) {
  if (SetupAdUserCredential(serial)) {
    // The build destroys this button: it runs once its click is over.
    CallAfter([this] { BuildPage(); });
    return;
  }
  wxMessageBox(_("Error trying to connect to the HSM.\nYour machine is not in the HSM AD group."),
               _("Not in AD group"), wxOK | wxICON_EXCLAMATION | wxCENTRE);
}

void AssistPanel::OnCreateUser(wxCommandEvent&) {
  AddUser dialog(this);
  dialog.ShowModal();
  // Runs whether the dialog was accepted or cancelled; it only reads the stored state again.
  RefreshPage();
}

void AssistPanel::OnShare(wxCommandEvent&) {
  SharePartition dialog(this, ad);
  dialog.ShowModal();
}

void AssistPanel::OnChangePassword(wxCommandEvent&) {
  ChangePass dialog(this, serial, address);
  dialog.ShowModal();
}

void AssistPanel::OnChangeUser(wxCommandEvent&) {
  std::vector<std::string> users;
  // Three outcomes: access denied offers to type a name and password instead, success offers the
  // list, and other codes show nothing here and go straight to the refresh.
  const int rv = ListUsersForChange(ad, IsDirectoryUser(), &users);
  wxWindow* top = wxTheApp->GetTopWindow();
  if (rv == D_ERR_ACCESS_DENIED) {
    const int answer = wxMessageBox(
        _("Your user might not have permission to list other users, please write the name and password of the user "
          "you want to change to."),
        _("No list permission"), wxYES_NO | wxICON_EXCLAMATION | wxCENTRE, top);
    if (answer == wxYES) {
      SecretConfig dialog(top);
      dialog.ShowModal();
    }
  } else if (rv == D_SUCCESS) {
    wxArrayString choices;
    for (const std::string& user : users) choices.Add(FromUtf8(user));
    wxSingleChoiceDialog chooser(this, _("Please choose user"), _("Change User"), choices, nullptr,
                                 wxCHOICEDLG_STYLE | wxRESIZE_BORDER);
    if (chooser.ShowModal() == wxID_OK) {
      const std::string user(chooser.GetStringSelection().utf8_str());
      // The result is empty when no password was given, and then the login stays as it was. The
      // password is held in a SecureString that lives until the change call below has used its
      // view.
      const std::optional<vq::SecureString> password =
          Ui().AskSecret(std::string(_("Please type user password:").utf8_str()), std::string(_("Password").utf8_str()));
      if (password) {
        if (ChangeToUser(user, password->view(), serial) && userName != nullptr) {
          // Set here because the refresh below leaves a directory user's page alone; for other
          // users it reads the label from the store again.
          userName->SetLabel(FromUtf8(user));
        }
      }
    }
  }
  RefreshPage();
}

}  // namespace velkorcon
