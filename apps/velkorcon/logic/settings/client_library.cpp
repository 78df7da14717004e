// SPDX-License-Identifier: Apache-2.0
#include "settings/client_library.h"

#include "velkor.h"

namespace velkorcon {

namespace {
// Presets the connect timeout (2000 ms) and retries (0) of this process.
constexpr DWORD kConsoleInitOptions = 128;
}  // namespace

void InitializeClientLibrary() { DInitialize(kConsoleInitOptions); }

void FinalizeClientLibrary() { DFinalize(); }

}  // namespace velkorcon
