// SPDX-License-Identifier: Apache-2.0
// The HSM's identity as the device pages show it, read through the client
// library into the management-interface record.
#include <algorithm>
#include <cstring>
#include <string>

#include "device/mi_client.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/csp_config.h"
#include "stores/saved_credentials.h"
#include "velkor.h"

namespace velkorcon {

namespace {

// What one read found; written into the record by the caller's thread.
struct IdentityRead {
  bool service_running = false;
  std::string serial, model, firmware, alias;
  bool alias_read = false;
};

int ReadIdentityOf(const std::string& address, IdentityRead* out) {
  ScopedHsmSession session;
  if (const int rv = OpenAnonymousSession(address, session.out()); rv != D_SUCCESS) return rv;
  out->service_running = true;

  HP11ATTRCTX info = nullptr;
  if (const int rv = DGetHSMP11Info(session.get(), &info, 0); rv != D_SUCCESS) return rv;

  // A failed read leaves the text empty, so an unreadable model reads "()".
  auto read_text = [info](DWORD attribute, bool* ok) {
    char buffer[2048] = {};
    DWORD length = sizeof(buffer) - 1;
    *ok = ReadP11InfoAttr(info, attribute, buffer, &length);
    if (!*ok) return std::string();
    return std::string(buffer, strnlen(buffer, std::min<size_t>(length, sizeof(buffer) - 1)));
  };
  bool ok = false;
  out->serial = read_text(kP11InfoSerial, &ok);
  out->model = "(" + read_text(kP11InfoModel, &ok) + ")";
  out->firmware = read_text(kP11InfoFirmware, &ok);
  out->alias = read_text(kP11InfoAlias, &ok);
  out->alias_read = ok;

  DDestroyHSMP11Info(&info, 0);
  return D_SUCCESS;
}

}  // namespace

int ReadHsmIdentity(MIClient* record, bool use_csp_host) {
  if (record == nullptr) return D_INVALID_PARAM;
  record->alias.clear();
  const std::string address = use_csp_host ? GetCspHost() : GetStoredHsmAddress();
  if (record->address.empty()) record->address = address;

  // The whole read waits on the HSM: off the window's thread, on a record
  // of its own (the window's timers may use this one meanwhile).
  IdentityRead read;
  const int rv = RunHsmCall([&] { return ReadIdentityOf(address, &read); });
  if (read.service_running) record->service_running = true;
  if (rv != D_SUCCESS) return rv;
  record->serial = read.serial;
  record->model = read.model;
  record->firmware = read.firmware;
  if (read.alias_read) record->alias = read.alias;
  if (record->model == "(RQE)") record->portable = true;
  return D_SUCCESS;
}

void InstallServiceReachability() {
  SetMiServiceStateHook([](bool running) { hsmReachable = running; });
}

}  // namespace velkorcon
