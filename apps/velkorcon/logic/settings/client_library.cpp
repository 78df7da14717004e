// SPDX-License-Identifier: Apache-2.0
#include "settings/client_library.h"

#include "hsm/hsm_work.h"
#include "velkor.h"

namespace velkorcon {

namespace {
// Presets the connect timeout (2000 ms) and retries (0) of this process.
constexpr DWORD kConsoleInitOptions = 128;
}  // namespace

void InitializeClientLibrary() { StartClientLibrary(kConsoleInitOptions); }

void FinalizeClientLibrary() {
  // A call still waiting on an HSM (the window was closed meanwhile) uses
  // the library: the process ends around it instead.
  if (HsmWorkPending()) return;
  DFinalize();
}

}  // namespace velkorcon
