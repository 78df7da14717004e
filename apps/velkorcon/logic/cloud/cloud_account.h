// SPDX-License-Identifier: Apache-2.0
// cloud_account.h - the cloud session record: what the console holds of the
// cloud account it is logged into. The main window owns one for the whole
// run and hands its address to the pages that talk to the cloud; assigning a
// fresh record forgets the session.
#ifndef VELKORCON_CLOUD_ACCOUNT_H
#define VELKORCON_CLOUD_ACCOUNT_H

#include <string>

namespace velkorcon {

struct CloudAccount {
  std::string token;            // bearer token of the session
  bool loggedIn = false;
  bool telemetryActive = false; // the connected HSM is bound to the cloud
  std::string accountId;
  std::string label;
  std::string bindId;           // binding id of the connected HSM while bound
};

}  // namespace velkorcon

#endif  // VELKORCON_CLOUD_ACCOUNT_H
