// SPDX-License-Identifier: Apache-2.0
// The pages and dialogs the test host can open, by the name given on its
// command line. Add an entry per page or dialog (tests/gui/README.md).
#include "users/assist_panel.h"
#include "page_host.h"
#include "users/user_dialogs.h"

namespace vq_test {

template <typename Dialog, typename... Args>
int RunDialog(wxWindow* parent, Args&&... args) {
  Dialog dialog(parent, std::forward<Args>(args)...);
  return dialog.ShowModal();
}

const std::vector<HostEntry>& HostEntries() {
  using velkorcon::AssistPanel;
  static const std::vector<HostEntry> entries = {
      // The HSM user dialogs and the current-user page.
      {"SecretConfig", nullptr, [](wxWindow* p, PageHostContext&) { return RunDialog<velkorcon::SecretConfig>(p); }},
      {"AddUser", nullptr, [](wxWindow* p, PageHostContext&) { return RunDialog<velkorcon::AddUser>(p); }},
      {"ChangePass", nullptr,
       [](wxWindow* p, PageHostContext& c) { return RunDialog<velkorcon::ChangePass>(p, c.hsm->serial); }},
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
  };
  return entries;
}

}  // namespace vq_test
