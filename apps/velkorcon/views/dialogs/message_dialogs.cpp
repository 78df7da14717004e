// SPDX-License-Identifier: Apache-2.0
#include "dialogs/message_dialogs.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include <string>
#include <vector>

#include "widgets/console_widgets.h"
#include "device/device_texts.h"
#include "device/mi_client.h"
#include "device/mi_discovery.h"
#include "stores/saved_credentials.h"
#include "widgets/page_parts.h"
#include "stores/settings_store.h"
#include "widgets/theme.h"

namespace velkorcon {

// Builds a one-button notice: bitmap and message sit side by side on a panel, with the standard OK
// button row below. Sizes are settled last, because the fit depends on every child already being
// in the sizers.
CustomMsgDlg::CustomMsgDlg(wxWindow* parent, const wxBitmap& bitmap, const wxString& title, const wxString& message)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxSize(360, 130),
               wxCAPTION | wxSTAY_ON_TOP | wxCLOSE_BOX | wxSYSTEM_MENU, "dialog") {
  const bool dark = IsDarkTheme();
  // One colour serves the dialog, the panel and the text background, so the message area blends
  // into the window in either theme.
  const wxColour background = dark ? DarkSurface(110) : wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
  SetBackgroundColour(background);

  auto* main = new wxBoxSizer(wxVERTICAL);
  auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
  panel->SetBackgroundColour(background);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(panel, wxID_ANY, bitmap, wxDefaultPosition, wxDefaultSize, 0, "staticBitmap"), 0,
           wxALL, 5);
  auto* text = new wxStaticText(panel, wxID_ANY, message, wxDefaultPosition, wxDefaultSize, 0, "staticText");
  text->SetForegroundColour(dark ? *wxWHITE : *wxBLACK);
  text->SetBackgroundColour(background);
  row->Add(text, 0, wxALIGN_CENTER | wxALL, 15);
  panel->SetSizer(row);
  main->Add(panel, 0, wxEXPAND, 0);
  main->Add(CreateStdDialogButtonSizer(wxOK), 0, wxEXPAND | wxALL, 5);
  SetSizer(main);
  // The minimum has to be set before Fit, which otherwise shrinks the window around a short
  // message. A longer message can still push it beyond 360 by 130.
  SetMinSize(wxSize(360, 130));
  Layout();
  Fit();
  Centre(wxBOTH);
}

// Shows which HSM is about to be connected and offers three ways out, each reported through the
// modal result: accept it, cancel, or ask for another one.
CustomMessageDialog::CustomMessageDialog(wxWindow* parent, const wxString& hsm, const wxString& serial,
                                         const wxString& alias)
    : wxDialog(parent, wxID_ANY, _("Connect HSM"), wxDefaultPosition, wxSize(400, -1),
               wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU, "dialog"),
      hsmText(hsm),
      serialText(serial),
      aliasText(alias) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  hsmLine = new wxStaticText(this, wxID_ANY, wxString::Format(_("HSM %s"), hsmText));
  // Two steps of 1.2 multiply to 1.44 times the dialog font, so a 10 point font gives a heading of
  // about 14.4 points.
  hsmLine->SetFont(GetFont().Scaled(1.2f).Scaled(1.2f));
  main->Add(hsmLine, 0, wxALL, 3);
  wxString second = wxString::Format(_("NS %s"), serialText);
  // An empty alias adds nothing, leaving the serial alone on this line instead of a label with no
  // value.
  if (!aliasText.empty()) second += wxString::Format(_("  Alias %s"), aliasText);
  serialLine = new wxStaticText(this, wxID_ANY, second);
  main->Add(serialLine, 0, wxALL, 2);

  auto* another = new wxButton(this, wxID_YES, _("Choose another hsm"));
  auto* ok = new wxButton(this, wxID_OK, _("OK"));
  auto* cancel = new wxButton(this, wxID_CANCEL, _("Cancel"));
  auto* left = new wxBoxSizer(wxHORIZONTAL);
  left->Add(another, 0, wxALL, 5);
  auto* right = new wxBoxSizer(wxHORIZONTAL);
  right->Add(ok, 0, wxALL, 5);
  right->Add(cancel, 0, wxALL, 5);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  // Equal proportions give both halves the same share of the width, which keeps the extra button
  // apart from OK and Cancel.
  buttons->Add(left, 1, wxALL, 5);
  buttons->Add(right, 1, wxALL, 5);
  main->Add(buttons, 0, wxEXPAND | wxALL, 10);
  // wxID_YES does not end a modal run by itself.
  another->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(kChooserAnother); });
  // Pressing Esc therefore gives the same result as the Cancel button.
  SetEscapeId(wxID_CANCEL);

  if (IsDarkTheme()) {
    SetBackgroundColour(DarkSurface(110));
    for (wxButton* b : {another, ok, cancel}) {
      b->SetBackgroundColour(DarkSurface(130));
      b->SetForegroundColour(*wxWHITE);
    }
    hsmLine->SetForegroundColour(*wxWHITE);
    serialLine->SetForegroundColour(*wxWHITE);
  }
  SetSizer(main);
  // Fit needs the sizer installed first. It yields the natural width that the next step compares
  // with 400: 350 becomes 400, while 520 stays 520. The -1 keeps the fitted height.
  Fit();
  // 400 pixels wide, or what the buttons' translated texts need.
  SetSize(std::max(400, GetSize().GetWidth()), -1);
  Centre(wxBOTH);
}

// Callers get wxID_OK, wxID_CANCEL or kChooserAnother; the last comes from the handler bound in
// the constructor.
int CustomMessageDialog::ShowModal() { return wxDialog::ShowModal(); }

// Asks the user for an HSM and writes the answer into the caller's record. True means an entry was
// picked or an address confirmed; cancelling either dialog returns false.
bool ChooseHsmAddress(wxWindow* parent, MIClient* record) {
  const std::vector<SLP_SRVR_INFO> found = ListDiscoveredHsms();
  const wxString message = found.empty() ? _("No HSMs have been found automatically in your network")
                                         : _("Please choose one HSM to connect");
  std::vector<std::string> remembered;
  LoadIpList(&remembered);
  // This translated label is both passed in as a list entry and compared with the selection later,
  // so both uses must share the same string.
  const wxString enter = _("Enter your HSM IP");
  wxArrayString choices;
  for (const std::string& line : ChooserCandidates(found, remembered, Utf8(enter))) choices.Add(WxText(line));
  wxSingleChoiceDialog chooser(parent, message, _("Select HSM"), choices, nullptr, wxCHOICEDLG_STYLE);
  MakeDialogFixedSize(&chooser);
  // Preselecting the first row lets OK return an entry even if the user never clicks the list.
  chooser.SetSelection(0);
  if (chooser.ShowModal() != wxID_OK) return false;
  const wxString chosen = chooser.GetStringSelection();
  if (chosen == enter) {
    // The stored address prefills the prompt, so confirming it unchanged reuses that address.
    record->address = GetStoredHsmAddress();
    wxTextEntryDialog entry(parent, _("Please enter your HSM IP address"), _("Enter IP Address"),
                            WxText(record->address), wxOK | wxCANCEL | wxCENTRE);
    MakeDialogFixedSize(&entry);
    if (entry.ShowModal() != wxID_OK) return false;
    // Manual entry supplies only an address; serial and model are not touched on this path.
    record->address = Utf8(entry.GetValue());
    return true;
  }
  // The chooser hands back only the displayed text, so address, serial and model are recovered by
  // splitting that line. A change to the format of the candidate lines must be matched in the
  // splitter.
  const ChosenHsm split = SplitChosenEntry(Utf8(chosen));
  record->address = split.address;
  record->serial = split.serial;
  record->model = split.model;
  return true;
}

}  // namespace velkorcon
