// SPDX-License-Identifier: Apache-2.0
// velkorcon_app.h - the application object: start-up (the main window, or
// one of the command-line connection tests without a window), the
// single-instance rule and the translation catalog.
#ifndef VELKORCON_APP_H
#define VELKORCON_APP_H

#include "files/instance_lock.h"
#include <wx/app.h>
#include <wx/intl.h>

#include <memory>

namespace velkorcon {

// What a command-line test reports on success.
inline constexpr int kTestPassed = 100;

class velkorcon : public wxApp {
 public:
  velkorcon();

  // The command-line test named by argv[1], run with the toolkit's base
  // only (no display): kTestPassed, else -1.
  static int RunTestModeWithoutDisplay(int argc, char** argv);

  bool OnInit() override;
  int OnRun() override;
  int OnExit() override;

 private:
  static bool RunCommandLineTest(const wxString& argument);
  void LoadCatalog();
  // Takes the single-instance lock; true when another console holds it, or
  // the lock cannot be taken (said on standard error in both cases).
  bool InstanceRunning();

  vq::platform::InstanceLock instance_lock_;
  wxLocale locale;
  int language;
};

}  // namespace velkorcon

wxDECLARE_APP(velkorcon::velkorcon);

#endif  // VELKORCON_APP_H
