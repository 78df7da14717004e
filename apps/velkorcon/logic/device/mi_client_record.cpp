// SPDX-License-Identifier: Apache-2.0
#include "device/mi_client.h"

#include <cstring>

namespace velkorcon {

// Starts a record without a connection and with its device state unknown, and copies one record
// onto another. The strings start empty by themselves; a new plain field needs a value here and a
// line in the copy.
MIClient::MIClient()
    : host{},
      sock(-1),
      resolved(nullptr),
      ssl(nullptr),
      mode(-1),
      warning(-1),
      service_running(false),
      service_state_known(false),
      portable(false),
      authenticated(false),
      login_ended(false),
      directory_integrated(false) {}

void MIClient::CopyFrom(const MIClient& source) {
  if (&source == this) return;
  std::memcpy(host, source.host, sizeof(host));
  // From here both records name one socket and session; what this record held before is
  // overwritten, not closed.
  sock = source.sock;
  resolved = source.resolved;
  ssl = source.ssl;
  address = source.address;
  model = source.model;
  profile = source.profile;
  serial = source.serial;
  firmware = source.firmware;
  alias = source.alias;
  mode = source.mode;
  warning = source.warning;
  service_running = source.service_running;
  service_state_known = source.service_state_known;
  portable = source.portable;
  authenticated = source.authenticated;
  login_ended = source.login_ended;
  directory_integrated = source.directory_integrated;
}

}  // namespace velkorcon
