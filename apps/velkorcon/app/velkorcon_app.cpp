// SPDX-License-Identifier: Apache-2.0
#include "velkorcon_app.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "cloud/account_mng.h"
#include "device/mi_client.h"
#include "hsm/console_helpers.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "provider/csp_dialogs.h"
#include "provider/provider_probe.h"
#include "settings/client_library.h"
#include "stores/catalogue.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "dialogs/dialog_interaction.h"
#include "widgets/text_fit.h"
#include "widgets/tooltip_windows.h"
#include "window/main_window.h"

wxIMPLEMENT_APP_NO_MAIN(velkorcon::velkorcon);

int main(int argc, char** argv) {
  // A command-line test opens no window: it runs without the windowing
  // toolkit, so a service or a remote shell without a display can run it.
  if (argc >= 2) return velkorcon::velkorcon::RunTestModeWithoutDisplay(argc, argv);
  return wxEntry(argc, argv);
}

namespace velkorcon {
namespace {

// The one-instance lock's name in the home folder, before "-<user>".
constexpr const char* kInstanceLockName = "velkorcon";

enum class ProviderChoice { kNone, kHsm, kCloud };

// "VELKORcon - " + host name + "\" + login name of the effective user; false
// when the account cannot be looked up.
bool WindowTitle(wxString* title) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return false;
  *title = wxString("VELKORcon") + " - " + wxString::FromUTF8(host) + "\\" + wxString::FromUTF8(found->pw_name);
  return true;
}

wxString ProgramFolder() { return wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(); }

}  // namespace

velkorcon::velkorcon() : language(wxLANGUAGE_PORTUGUESE_BRAZILIAN) {}

int velkorcon::RunTestModeWithoutDisplay(int argc, char** argv) {
  // This process shows no page: the bound on every wait on an HSM goes into
  // its environment, where the library and the providers it loads read it.
  BoundWaitsOfThisProcess();
  wxApp::SetInstance(new wxAppConsole);
  if (!wxEntryStart(argc, argv)) return -1;
  const bool passed = RunCommandLineTest(wxString::FromUTF8(argv[1]));
  wxEntryCleanup();
  return passed ? kTestPassed : -1;
}

bool velkorcon::RunCommandLineTest(const wxString& argument) {
  // Only the first argument counts; the texts are matched case-sensitively
  // anywhere in it.
  ProviderChoice provider = ProviderChoice::kNone;
  if (argument.Contains("/csp_call_test")) provider = ProviderChoice::kHsm;
  if (argument.Contains("/cloud_call_test")) provider = ProviderChoice::kCloud;
  if (argument.Contains(kHsmCallTestArgument)) {
    InitSettingsStore();
    InitializeClientLibrary();
    const bool passed = HsmCallTest();
    // No OnExit detaches the store in this mode: the toolkit would delete it
    // a second time at its clean-up.
    CloseSettingsStore();
    return passed;
  }
  // An argument that names none of the tests is refused.
  if (provider == ProviderChoice::kNone) return false;
  return ProbeCspProvider(provider == ProviderChoice::kCloud);
}

void velkorcon::LoadCatalog() {
  // The catalog beside the program, else the installed one.
  const wxString folder = ProgramFolder();
  wxString domain;
  wxString prefix;
  if (HasTranslationCatalog()) {
    domain = "VelkorCon";
    prefix = folder;
  } else if (wxFileExists(folder + "/../share/locale/pt_BR/LC_MESSAGES/VelkorCon.mo")) {
    domain = "VelkorCon";
    prefix = folder + "/../share/locale";
  } else {
    return;
  }
  if (!locale.Init(language, 0)) wxLogWarning("This language is not supported by the system.");
  wxLocale::AddCatalogLookupPathPrefix(prefix);
  if (!locale.AddCatalog(domain)) {
    const wxLanguageInfo* info = wxLocale::GetLanguageInfo(language);
    wxString name = "unknown";
    if (info != nullptr) {
      // The system's name of the locale selected for the language; empty
      // when the system could not select it.
      const char* selected = locale.IsOk() ? setlocale(LC_MESSAGES, nullptr) : nullptr;
      name = selected != nullptr ? wxString(selected) : wxString();
    }
    wxLogError("Couldn't find/load the 'VELKORcon' catalog for locale '%s'.", name);
  }
}

bool velkorcon::OnInit() {
  instance_lock_.Release();
  if (!wxApp::OnInit()) return false;
  {
    // What the first read finds (a file past its limit) is said when the
    // store is opened again below, in the person's language and in the
    // console's own box: said here too, it was a second box in English.
    CollectFailureReports said_below;
    // The toolkit's own lines about the file too, before the catalogue is
    // loaded: in English.
    wxLogNull quiet;
    InitSettingsStore();
  }
  // A refused start-up runs no OnExit: the store is taken back from the
  // toolkit here, which would otherwise delete it a second time.
  auto refuse = [] {
    CloseSettingsStore();
    return false;
  };
  wxInitAllImageHandlers();
  LoadCatalog();
  if (InstanceRunning()) return refuse();
  wxString title;
  if (!WindowTitle(&title)) return refuse();
  InstallDialogInteraction();
  InstallCloudLoginDialog();
  InstallCspCredentialPrompt();
  InstallServiceReachability();
  InstallFitReport();
  InstallTooltipWindows();
  CloseSettingsStore();
  InitSettingsStore();

  auto* window = new MainWindow(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE,
                                &locale);
  if (window->IsBeingDeleted()) return refuse();
  window->Centre(wxBOTH);
  window->Show(true);
  return true;
}

bool velkorcon::InstanceRunning() {
  // A lock on the file held for the console's life, which the kernel lets
  // go when the console ends however it ends: a file a killed run left, or
  // one naming a process number another program has since, keeps no start
  // out. Nothing is written to it, so a file-size limit cannot fail it.
  // Named by the application, not by the name it was started under: a
  // console started through a link of another name is the same console.
  const std::string path =
      std::string(wxGetHomeDir().utf8_str()) + "/" + kInstanceLockName + "-" + std::string(wxGetUserId().utf8_str());
  const int err = instance_lock_.Take(path);
  if (err == 0) return false;
  // No lock file and none can be made (a home the user may not write, or
  // one mounted read-only): there is nothing to mend or remove, and no
  // console of this user can hold a lock there either, so this one starts
  // without it, as it always has, and says so.
  struct stat there {};
  if (err != EWOULDBLOCK && ::lstat(path.c_str(), &there) != 0 && errno == ENOENT) {
    const std::string words =
        FillIn(Tr("VELKORcon could not make its one-instance lock %s (%s): it starts without it, so a second "
                  "console of this user is not kept out."),
               {path, TranslatedErrorText(err)});
    std::fprintf(stderr, "%s\n", words.c_str());
    return false;
  }
  // No window comes: the words go to standard error, in the person's
  // language when the catalogue is loaded.
  const std::string words =
      err == EWOULDBLOCK
          ? FillIn(Tr("VELKORcon is already running for this user (it holds %s). Use that window, or end it first."),
                   {path})
          : FillIn(Tr("VELKORcon could not take its one-instance lock %s: %s. Nothing was started: mend or remove "
                      "that file."),
                   {path, TranslatedErrorText(err)});
  std::fprintf(stderr, "%s\n", words.c_str());
  return true;
}

int velkorcon::OnRun() {
  wxApp::OnRun();
  return 0;
}

int velkorcon::OnExit() {
  instance_lock_.Release();
  CloseSettingsStore();
  return 0;
}

}  // namespace velkorcon
