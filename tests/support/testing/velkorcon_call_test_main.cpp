// SPDX-License-Identifier: Apache-2.0
// The console's "/hsm_call_test" mode alone, for the tests of the
// connection test: the unit test binaries are not the console, so
// RunHsmCallTest is pointed at this program. It starts as the console's
// test mode does and ends with 100 or -1.
#include <wx/init.h>

#include <cstring>

#include "hsm/hsm_session.h"
#include "stores/settings_store.h"
#include "velkor.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strstr(argv[1], velkorcon::kHsmCallTestArgument) == nullptr) return -1;
  wxInitializer init;
  velkorcon::InitSettingsStore();
  DInitialize(128);
  const bool passed = velkorcon::HsmCallTest();
  velkorcon::CloseSettingsStore();
  return passed ? velkorcon::kHsmCallTestPassed : -1;
}
