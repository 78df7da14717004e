// SPDX-License-Identifier: Apache-2.0
#include "device/net_panel.h"

#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <optional>

#include "widgets/custom_button.h"
#include "widgets/custom_text_ctrl.h"
#include "device/mi_discovery.h"
#include "device/remote_auth.h"
#include "widgets/theme.h"
#include "device/wait_for_mi.h"
#include "hsm/hsm_work.h"
#include "widgets/page_parts.h"
#include "stores/catalogue.h"

namespace velkorcon {
namespace {

// One minute between keep-alive ticks when ApplySettings starts the timer again.
constexpr int kKeepAliveMs = 60000;
// A device that did not take its new address never answers there: the wait
// ends here, or at its Cancel.
constexpr int64_t kNetworkWaitMs = 120000;


// The id also gives the control's place in the fields array: id minus kIdNetAddress.
struct Row {
  int id;
  const char* label;
};

}  // namespace

// No control is created here; Build does that once the model is known. The record pointer in the
// parts is dereferenced, so it must not be null. The default sleep and discovery are the real ones
// and can be replaced through SetDhcpFollow.
NetPanel::NetPanel(wxWindow* parent, const DevicePageParts& pageParts)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel"),
      parts(pageParts),
      miClient(*pageParts.miClient),
      sleepMs([](int ms) { wxMilliSleep(static_cast<unsigned long>(ms)); }),
      discover([] { return ListDiscoveredHsms(); }) {}

NetPanel::~NetPanel() = default;

// Both functions are used after a change has been sent, when the device's new address is worked
// out, so they have to be set before Apply is pressed.
void NetPanel::SetDhcpFollow(std::function<void(int)> sleep, std::function<std::vector<SLP_SRVR_INFO>()> find) {
  sleepMs = std::move(sleep);
  discover = std::move(find);
}

// The six field ids run in sequence from kIdNetAddress. The result is null for an id outside them,
// before Build, and for LAN 2 on a portable device.
wxCustomTextCtrl* NetPanel::Field(int id) const {
  const int index = id - kIdNetAddress;
  return index >= 0 && index < 6 ? fields[static_cast<size_t>(index)] : nullptr;
}

// The page is built anew for the current model. A portable device gets the Static and DHCP choice,
// editable fields and Apply; other models get the second LAN address and fields that can only be
// read. The fields are empty until LoadSettings.
void NetPanel::Build() {
  // The old controls are destroyed first and the pointers to them cleared, so that nothing left
  // from an earlier build can be reached.
  DestroyChildren();
  fields = {};
  staticRadio = dhcpRadio = nullptr;
  applyButton = nullptr;
  const bool portable = miClient.portable;
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  if (portable) {
    sizer->Add(0, 30);
    auto* radios = new wxBoxSizer(wxHORIZONTAL);
    staticRadio = new wxRadioButton(this, kIdNetStatic, _("Static"), wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    dhcpRadio = new wxRadioButton(this, kIdNetDhcp, _("DHCP"));
    radios->Add(staticRadio, 0, wxALL, 5);
    radios->Add(dhcpRadio, 0, wxALL, 5);
    sizer->Add(radios, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    sizer->Add(0, 10);
  }
  const Row rows[] = {
      {kIdNetAddress, portable ? wxTRANSLATE("IP Address") : wxTRANSLATE("LAN 1")},
      {kIdNetSecondAddress, wxTRANSLATE("LAN 2")},
      {kIdNetMask, wxTRANSLATE("Network Mask")},
      {kIdNetGateway, wxTRANSLATE("Gateway")},
      {kIdNetDns, wxTRANSLATE("DNS")},
      {kIdNetSecondDns, wxTRANSLATE("Secondary DNS")},
  };
  auto* grid = new wxFlexGridSizer(2, 8, 10);
  const wxColour menu = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
  for (const Row& row : rows) {
    // The skipped field leaves a null in the array, which is why the loops over fields test each
    // pointer.
    if (row.id == kIdNetSecondAddress && portable) continue;
    const wxString label = wxGetTranslation(row.label);
    grid->Add(new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
              wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // No character filter: Apply refuses an address with a character it
    // cannot hold, naming the field and the character.
    auto* field = new wxCustomTextCtrl(this, row.id, wxString(), wxSize(200, 30), *wxWHITE, menu, false, true, true);
    field->SetAccessibleLabel(label);
    if (!portable) field->GetInner()->SetEditable(false);
    fields[static_cast<size_t>(row.id - kIdNetAddress)] = field;
    grid->Add(field, 0, wxALL, 5);
  }
  sizer->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);
  if (portable) {
    wxColour navy, amber;
    ThemeColour(navy, kThemeNavy);
    ThemeColour(amber, kThemeAmber);
    applyButton = new wxCustomButton(this, wxID_APPLY, _("Apply"), wxSize(150, 30), *wxWHITE, navy, menu, amber, true);
    sizer->Add(applyButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);
    applyButton->Bind(wxEVT_BUTTON, &NetPanel::ApplySettings, this);
    Bind(wxEVT_RADIOBUTTON, &NetPanel::OnModeChanged, this);
  }
  // The second argument deletes the sizer of an earlier build.
  SetSizer(sizer, true);
  Layout();
  ApplyPageTheme(this, true);
}

// The targets are listed in the order of the field ids. A field without a control gives an empty
// string.
NetFields NetPanel::ReadFields() const {
  NetFields read;
  std::string* targets[] = {&read.address, &read.second_address, &read.mask,
                            &read.gateway, &read.dns,            &read.second_dns};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] != nullptr) *targets[i] = fields[i]->GetValue().utf8_string();
  }
  return read;
}

// The sources keep the same order as in ReadFields. A field that already shows its value is not
// set again.
void NetPanel::WriteFields(const NetFields& values) {
  const std::string* sources[] = {&values.address, &values.second_address, &values.mask,
                                  &values.gateway, &values.dns,            &values.second_dns};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] != nullptr && fields[i]->GetValue().utf8_string() != *sources[i]) {
      fields[i]->SetValue(WxText(*sources[i]));
    }
  }
}

// Without the radio buttons, as on a model that is not portable, this is false.
bool NetPanel::IsDhcp() const { return dhcpRadio != nullptr && dhcpRadio->GetValue(); }

void NetPanel::LoadSettings() {
  LoadNic();
  LoadDns();
}

void NetPanel::LoadNic() {
  // Starting from what is shown keeps the text of any field the fill functions leave alone, such
  // as the DNS entries.
  NetFields values = ReadFields();
  // The first interface alone decides the state of the form; the second one only supplies the LAN
  // 2 address.
  const NetFormState state = FillNicFields(miClient.GetNic(1), miClient.portable, miClient.firmware, &values);
  if (!miClient.portable) FillSecondNicField(miClient.GetNic(2), &values);
  WriteFields(values);
  switch (state) {
    case NetFormState::kStatic:
      EnableTextFields();
      if (staticRadio != nullptr) staticRadio->SetValue(true);
      break;
    case NetFormState::kDhcp:
      // Setting a radio button from code sends no event, so OnModeChanged does not run and the
      // fields are switched here as well.
      if (dhcpRadio != nullptr) dhcpRadio->SetValue(true);
      DisableTextFields();
      break;
    case NetFormState::kReadOnly:
      DisableTextFields();
      // This has to come after DisableTextFields, which enables every child that is not a text
      // field. In the other order the radio buttons would end up enabled on a form meant to be
      // read only.
      for (wxWindow* control : {static_cast<wxWindow*>(staticRadio), static_cast<wxWindow*>(dhcpRadio)}) {
        if (control != nullptr) control->Disable();
      }
      if (applyButton != nullptr) applyButton->SetEnabled(false);
      break;
    case NetFormState::kUnchanged:
      break;
  }
}

// The fields are read afresh, so the interface values written by LoadNic are carried through
// unchanged.
void NetPanel::LoadDns() {
  NetFields values = ReadFields();
  FillDnsFields(miClient.GetDns(), &values);
  WriteFields(values);
}

void NetPanel::OnModeChanged(wxCommandEvent&) {
  if (IsDhcp()) {
    DisableTextFields();
  } else {
    EnableTextFields();
  }
}

// This does more than its name says: the other children are enabled, so a control disabled earlier
// comes back.
void NetPanel::DisableTextFields() {
  for (wxWindow* child : GetChildren()) {
    if (dynamic_cast<wxCustomTextCtrl*>(child) != nullptr) {
      child->Disable();
    } else {
      child->Enable();
    }
  }
}

void NetPanel::EnableTextFields() {
  for (wxCustomTextCtrl* field : fields) {
    if (field != nullptr) field->Enable();
  }
}

// Both commands are built before either is handed out. If one cannot be built the result is false
// and the caller's strings stay as they were, so a valid address is not sent along with unusable
// DNS values.
bool NetPanel::BuildCommands(std::string* nic, std::string* dns) {
  const NetFields values = ReadFields();
  const std::optional<std::string> nicCommand = BuildNicCommand(values, IsDhcp());
  if (!nicCommand) return false;
  const std::optional<std::string> dnsCommand = BuildDnsCommand(values);
  if (!dnsCommand) return false;
  *nic = *nicCommand;
  *dns = *dnsCommand;
  return true;
}

// The change runs in a fixed order: check and confirm, stop the keep-alive, send, wait at the new
// address, drop the old connection, settle which address the record keeps, then refresh, log in
// and reload the form. The returns before the keep-alive is stopped leave both the device and the
// timer untouched.
void NetPanel::ApplySettings(wxCommandEvent&) {
  if (miClient.service_running) {
    wxMessageBox(_("Network settings can't be applied with service running. Please stop it first."),
                 _("Network Settings"), wxOK | wxICON_ERROR, nullptr);
    return;
  }
  std::string nic;
  std::string dns;
  if (!BuildCommands(&nic, &dns)) return;
  if (wxMessageBox(_("Warning!!!\n\nDo you really want to apply the new network settings?"),
                   _("Apply Network Settings"), wxOK | wxCANCEL | wxICON_WARNING, nullptr) != wxOK) {
    return;
  }
  if (parts.keepAliveTimer != nullptr) parts.keepAliveTimer->Stop();
  // This is a copy because the record's address may be overwritten below, while the messages and
  // the fallback still need the old one.
  const std::string oldAddress = miClient.address;
  // From the change's first command to the device's answer at its new
  // address (the wait included): a quit meanwhile names the change and what
  // the device was sent, and waits for its end.
  const std::string what = FillIn(Tr(wxTRANSLATE("The change of the network settings of the HSM %s")), {oldAddress});
  // An optional lets the scope end before a message box opens, not at the end of the method.
  std::optional<ChangingOperationScope> operation;
  operation.emplace(what, Tr("the HSM may restart its network with the new settings, or with some of them only"));
  const int result = MiApplyNetworkCommands(&miClient, nic, dns);
  if (result != 0) {
    // Ended before the box below, so the change does not count as running while the person reads
    // the message.
    operation.reset();
    // The keep-alive stays stopped: the device may be half-configured.
    wxMessageBox(WxText(NetworkApplyFailureWords(result, oldAddress)), _("Network Settings"), wxOK | wxICON_ERROR,
                 nullptr);
    return;
  }
  // The time announced for this step is the full wait of 120000 ms, plus the settling time when
  // DHCP is chosen.
  NoteOperationStep(static_cast<uint32_t>(kNetworkWaitMs + (IsDhcp() ? kDhcpSettleMs : 0)));
  const std::string newAddress = AddressAfterApply(miClient, nic, IsDhcp(), sleepMs, discover);
  operation->SetWords(what, FillIn(Tr(wxTRANSLATE("the HSM was sent its new address %s and may be restarting its "
                                                  "network there")),
                                   {newAddress}));
  // The wait gets a record holding only the new address; miClient keeps the old one until the
  // outcome is known.
  MIClient target;
  target.address = newAddress;
  MiWaitEnd end;
  {
    waitforMI wait(this, target, _("Applying Network Settings"), 3);
    wait.Show();
    end = wait.WaitForHsm(kNetworkWaitMs);
    wait.Hide();
  }
  // The old connection is closed before the address changes, so the refresh below starts without
  // it.
  MIClient::Disconnect(&miClient);
  // Success is said only once the device answers where it was sent; else
  // the console says where it is now, and follows it there.
  std::string words;
  // The probe runs only if the wait ended without an answer. It gives a device that came up just
  // after the time limit, or just after Cancel, a last chance to count as moved.
  const bool answered = end == MiWaitEnd::kAnswered || MiProbeHost(newAddress);
  if (answered) {
    miClient.address = newAddress;
  } else if (newAddress != oldAddress && MiProbeHost(oldAddress) && end == MiWaitEnd::kAborted) {
    // Stopped by the person: a device that takes its new address late still
    // answers at the old one now, and may move later.
    miClient.address = oldAddress;
    words = FillIn(Tr(wxTRANSLATE("The wait was stopped before the HSM answered at its new address %s. It still answers "
                                  "at %s, with the new DNS servers, and may yet move to %s: if it does, connect to it "
                                  "there. The console stays with it at %s for now.")),
                   {newAddress, oldAddress, newAddress, oldAddress});
  } else if (newAddress != oldAddress && MiProbeHost(oldAddress)) {
    miClient.address = oldAddress;
    words = FillIn(Tr(wxTRANSLATE("The HSM did not answer at its new address %s and still answers at %s: it took "
                                  "the new DNS servers and kept its address. The console stays with it at %s.")),
                   {newAddress, oldAddress, oldAddress});
  } else {
    // The new address is kept here even though nothing answered. An unchanged address that does
    // not answer also ends up here, without probing the old one.
    miClient.address = newAddress;
    words = FillIn(Tr(wxTRANSLATE("The HSM answers neither at its new address %s nor at %s: it may still be "
                                  "restarting its network. The console looks for it at %s from now on.")),
                   {newAddress, oldAddress, newAddress});
  }
  // Empty words mean success, here and again when the closing message is chosen.
  operation->SetOutcome(words.empty()
                            ? FillIn(Tr(wxTRANSLATE("The HSM took its new address %s and answers there.")), {newAddress})
                            : words);
  operation.reset();
  // Refresh, login and reload depend on the address chosen above and run in this order whether or
  // not the device answered.
  miClient.Refresh();
  RemoteAuthContext context(this, &miClient);
  PortableRemoteLogin(&context);
  LoadSettings();
  if (words.empty()) {
    wxMessageBox(_("All network settings were applied successfully"), _("Network Settings"), wxOK | wxICON_WARNING,
                 nullptr);
  } else {
    wxMessageBox(WxText(words), _("Network Settings"), wxOK | wxICON_ERROR, nullptr);
  }
  // The keep-alive is started again after a move and after a failed one alike; of the paths that
  // stopped it, only a failed send leaves it stopped.
  if (parts.keepAliveTimer != nullptr && !parts.keepAliveTimer->IsRunning()) {
    parts.keepAliveTimer->Start(kKeepAliveMs, wxTIMER_CONTINUOUS);
  }
}

}  // namespace velkorcon
