// SPDX-License-Identifier: Apache-2.0
// The pages and dialogs the test host can open, by the name given on its
// command line. Add an entry per page or dialog (tests/gui/README.md).
#include <wx/image.h>

#include "cloud/account_mng.h"
#include "cloud/cloud_csp_panel.h"
#include "cloud/cloud_panel.h"
#include "cloud/telemetry_panel.h"
#include "page_host.h"
#include "provider/csp_dialogs.h"
#include "users/assist_panel.h"
#include "users/user_dialogs.h"

namespace vq_test {

template <typename Dialog, typename... Args>
int RunDialog(wxWindow* parent, Args&&... args) {
  Dialog dialog(parent, std::forward<Args>(args)...);
  return dialog.ShowModal();
}

// A plain square of one colour for an indicator (the walks read the tool
// tip and the colour): green on, grey off.
wxImage Indicator(bool on) {
  wxImage image(16, 16);
  image.SetRGB(wxRect(0, 0, 16, 16), on ? 0 : 128, on ? 160 : 128, on ? 0 : 128);
  return image;
}

const std::vector<HostEntry>& HostEntries() {
  using velkorcon::AssistPanel;
  static const std::vector<HostEntry> entries = {
      // The HSM user dialogs and the current-user page.
      {"SecretConfig", nullptr, [](wxWindow* p, PageHostContext&) { return RunDialog<velkorcon::SecretConfig>(p); }},
      {"AddUser", nullptr, [](wxWindow* p, PageHostContext&) { return RunDialog<velkorcon::AddUser>(p); }},
      {"ChangePass", nullptr,
       [](wxWindow* p, PageHostContext& c) { return RunDialog<velkorcon::ChangePass>(p, c.hsm->serial, c.hsm->address); }},
      // The provider's credential dialog for the page's HSM.
      {"CSPConfig", nullptr,
       [](wxWindow* p, PageHostContext& c) {
         return RunDialog<velkorcon::CSPConfig>(p, wxString::FromUTF8(c.hsm->address));
       }},
      {"SharePartition", nullptr,
       [](wxWindow* p, PageHostContext& c) {
         return RunDialog<velkorcon::SharePartition>(p, c.hsm->directory_integrated);
       }},
      {"AssistPanel", [](wxWindow* p, PageHostContext& c) -> wxWindow* { return new AssistPanel(p, *c.hsm); },
       nullptr},
      // The per-HSM login check: "Result: 5100" when it answers true.
      {"EnsureHsmUserCredential", nullptr,
       [](wxWindow*, PageHostContext& c) {
         const bool ok = velkorcon::EnsureHsmUserCredentialWithDialog(c.hsm->serial, c.hsm->directory_integrated);
         return ok ? wxID_OK : wxID_CANCEL;
       }},
      // The cloud pages, the cloud account dialog in both modes and the
      // account chooser.
      {"CloudCSPPanel",
       [](wxWindow* p, PageHostContext&) -> wxWindow* {
         auto* page = new velkorcon::CloudCSPPanel(p);
         page->LoadCtrls();
         page->RefreshCtrls();
         return page;
       },
       nullptr},
      {"CloudPanel",
       [](wxWindow* p, PageHostContext& c) -> wxWindow* {
         auto* page = new velkorcon::CloudPanel(p, c.hsm, c.cloud, c.cloudIcon, c.header, c.telemetryIcon,
                                                Indicator(false), Indicator(true), Indicator(true), Indicator(false));
         page->LoadCtrls();
         return page;
       },
       nullptr},
      {"TelemetryPanel",
       [](wxWindow* p, PageHostContext& c) -> wxWindow* {
         auto* page = new velkorcon::TelemetryPanel(p, c.hsm, c.cloud, c.header, c.telemetryIcon, Indicator(false),
                                                    Indicator(true));
         page->LoadCtrls();
         return page;
       },
       nullptr},
      {"AccountMng", nullptr,
       [](wxWindow* p, PageHostContext& c) { return RunDialog<velkorcon::AccountMng>(p, c.cloud, true); }},
      {"AccountMngSignUp", nullptr,
       [](wxWindow* p, PageHostContext& c) { return RunDialog<velkorcon::AccountMng>(p, c.cloud, false); }},
      {"ChooseCloudAccount", nullptr, [](wxWindow* p, PageHostContext&) { return velkorcon::ChooseCloudAccount(p); }},
  };
  return entries;
}

}  // namespace vq_test
