// SPDX-License-Identifier: Apache-2.0
// The console's firmware update dialog on its own, for the GUI walk: set up
// as the console sets itself up, connected to one device's management
// interface, shown modally. Prints "RESULT <code>" when it ends.
//
//   velkorcon_update_firm_host <address> <stable|beta> <new version text>
#include <wx/app.h>
#include <wx/image.h>

#include <cstdio>
#include <string>

#include "settings/client_library.h"
#include "dialogs/dialog_interaction.h"
#include "device/mi_client.h"
#include "stores/settings_store.h"
#include "device/update_firm.h"

namespace {

class UpdateFirmHost : public wxApp {
 public:
  bool OnInit() override {
    if (argc != 4) {
      std::fprintf(stderr, "usage: %s <address> <stable|beta> <version>\n", argv[0].utf8_str().data());
      return false;
    }
    velkorcon::InitSettingsStore();
    velkorcon::InitializeClientLibrary();
    velkorcon::MiInitTlsContext();
    wxInitAllImageHandlers();
    velkorcon::InstallDialogInteraction();
    const std::string address(argv[1].utf8_str());
    if (!record_.ConnectDefaultPort(address) || !record_.Refresh()) {
      std::puts("RESULT no-device");
      return false;
    }
    CallAfter([this] {
      int code = 0;
      {
        velkorcon::UpdateFirm dialog(nullptr, record_, argv[2] == "beta", std::string(argv[3].utf8_str()));
        code = dialog.ShowModal();
      }
      std::printf("RESULT %d authenticated=%d\n", code, record_.authenticated ? 1 : 0);
      std::fflush(stdout);
      velkorcon::MIClient::Disconnect(&record_);
      ExitMainLoop();
    });
    return true;
  }

  int OnExit() override {
    velkorcon::CloseSettingsStore();
    return wxApp::OnExit();
  }

 private:
  velkorcon::MIClient record_;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(UpdateFirmHost);

int main(int argc, char** argv) { return wxEntry(argc, argv); }
