// SPDX-License-Identifier: Apache-2.0
// velkorcon_page_host NAME[,NAME...] [--serial S] [--ad] [--dark] [--cloud-login]
//                     [--catalog FOLDER]
// Opens one page or dialog of the console (host_pages.cpp) in a frame titled
// "Page host - NAME". The HSM record holds "lastip" and the serial (given,
// else read from the HSM there); --ad marks the HSM as integrated with the
// directory; --cloud-login logs the cloud session in with the stored
// account before the page is built; --catalog translates the texts with the
// compiled catalogue FOLDER/pt_BR/VelkorCon.mo, as the console does with the
// one beside it. Several names (or
// "all") are walked in turn: the frame's "Next" button opens the next one
// in a new frame, so one start serves a whole table.
#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud/account_mng.h"
#include "cloud/cloud_client.h"
#include "hsm/console_helpers.h"
#include "settings/client_library.h"
#include "dialogs/dialog_interaction.h"
#include "page_host.h"
#include "stores/settings_store.h"
#include "widgets/text_fit.h"
#include "widgets/theme.h"

namespace vq_test {
namespace {

class HostFrame : public wxFrame {
 public:
  HostFrame(const HostEntry& entry, velkorcon::MIClient* hsm, bool cloudLogin, std::function<void()> next = {})
      : wxFrame(nullptr, wxID_ANY, wxString("Page host - ") + entry.name, wxDefaultPosition, wxSize(1000, 720)),
        entry_(entry) {
    context_.hsm = hsm;
    context_.cloud = &cloud_;
    // As the main window's session after a login with the stored account.
    if (cloudLogin) velkorcon::CloudLogin(&cloud_);
    context_.statusBar = CreateStatusBar(2);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* header = new wxPanel(this);
    auto* headerSizer = new wxBoxSizer(wxHORIZONTAL);
    context_.statusIcon = new wxStaticBitmap(header, wxID_ANY, wxBitmap(16, 16));
    context_.telemetryIcon = new wxStaticBitmap(header, wxID_ANY, wxBitmap(16, 16));
    headerSizer->Add(context_.statusIcon, 0, wxALL, 4);
    context_.cloudIcon = new wxStaticBitmap(header, wxID_ANY, wxBitmap(16, 16));
    context_.header = header;
    headerSizer->Add(context_.telemetryIcon, 0, wxALL, 4);
    headerSizer->Add(context_.cloudIcon, 0, wxALL, 4);
    if (entry.dialog) {
      auto* open = new wxButton(header, wxID_ANY, "Open");
      result_ = new wxStaticText(header, wxID_ANY, "Result: none");
      headerSizer->Add(open, 0, wxALL, 4);
      headerSizer->Add(result_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
      open->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { RunDialog(); });
    }
    if (next) {
      auto* button = new wxButton(header, wxID_ANY, "Next");
      headerSizer->Add(button, 0, wxALL, 4);
      button->Bind(wxEVT_BUTTON, [this, next](wxCommandEvent&) {
        CallAfter([this, next] {
          next();
          Destroy();
        });
      });
    }
    header->SetSizer(headerSizer);
    sizer->Add(header, 0, wxEXPAND);
    if (entry.page) sizer->Add(entry.page(this, context_), 1, wxEXPAND);
    SetSizer(sizer);
  }

  void RunDialog() {
    const int code = entry_.dialog(this, context_);
    result_->SetLabel(wxString::Format("Result: %d", code));
    Layout();
  }

  bool HasDialog() const { return static_cast<bool>(entry_.dialog); }

 private:
  const HostEntry& entry_;
  velkorcon::CloudAccount cloud_;
  PageHostContext context_;
  wxStaticText* result_ = nullptr;
};

class PageHostApp : public wxApp {
 public:
  bool OnInit() override {
    if (argc < 2) return false;
    const wxString names = argv[1];
    bool dark = false;
    wxString catalog;
    for (int i = 2; i < argc; ++i) {
      const wxString arg = argv[i];
      if (arg == "--ad") hsm_.directory_integrated = true;
      if (arg == "--dark") dark = true;
      if (arg == "--cloud-login") cloudLogin_ = true;
      if (arg == "--serial" && i + 1 < argc) hsm_.serial = std::string(argv[++i].utf8_str());
      if (arg == "--catalog" && i + 1 < argc) catalog = argv[++i];
    }
    for (const HostEntry& entry : HostEntries()) {
      if (names == "all" || wxSplit(names, ',').Index(entry.name) != wxNOT_FOUND) walk_.push_back(&entry);
    }
    if (walk_.empty()) return false;
    if (!catalog.empty()) {
      locale_.Init(wxLANGUAGE_PORTUGUESE_BRAZILIAN, 0);
      wxLocale::AddCatalogLookupPathPrefix(catalog);
      if (!locale_.AddCatalog("VelkorCon")) return false;
    }
    velkorcon::InitSettingsStore();
    velkorcon::InitializeClientLibrary();
    wxInitAllImageHandlers();
    velkorcon::SetDarkTheme(dark);
    velkorcon::InstallDialogInteraction();
    velkorcon::InstallCloudLoginDialog();
    hsm_.address = velkorcon::GetLastIp();
    if (hsm_.serial.empty()) hsm_.serial = velkorcon::GetLastHsmSerial();
    velkorcon::InstallFitReport();
    Open(0);
    return true;
  }

  // Opens the walk's entry `index` in a frame of its own.
  void Open(size_t index) {
    std::function<void()> next;
    if (index + 1 < walk_.size()) next = [this, index] { Open(index + 1); };
    auto* frame = new HostFrame(*walk_[index], &hsm_, cloudLogin_, next);
    SetTopWindow(frame);
    frame->Show();
    if (frame->HasDialog()) frame->CallAfter([frame] { frame->RunDialog(); });
  }

  int OnExit() override {
    velkorcon::CloseSettingsStore();
    return 0;
  }

 private:
  velkorcon::MIClient hsm_;
  std::vector<const HostEntry*> walk_;
  bool cloudLogin_ = false;
  wxLocale locale_;
};

}  // namespace
}  // namespace vq_test

wxIMPLEMENT_APP_NO_MAIN(vq_test::PageHostApp);

int main(int argc, char** argv) { return wxEntry(argc, argv); }
