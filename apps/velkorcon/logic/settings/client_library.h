// SPDX-License-Identifier: Apache-2.0
// client_library.h - the console's start and stop of the client library.
#ifndef VELKORCON_CLIENT_LIBRARY_H
#define VELKORCON_CLIENT_LIBRARY_H

namespace velkorcon {

// DInitialize with the console's options: a 2000 ms connect timeout and no
// connect retries for this process (the result does not matter: every
// session opened later reports its own failure).
void InitializeClientLibrary();
// DFinalize, once, right before the process ends.
void FinalizeClientLibrary();

}  // namespace velkorcon

#endif  // VELKORCON_CLIENT_LIBRARY_H
