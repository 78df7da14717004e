// SPDX-License-Identifier: Apache-2.0
// The HSM's identity as the device pages show it, read through the client
// library into the management-interface record.
#include <algorithm>
#include <cstring>
#include <string>

#include "device/mi_client.h"
#include "hsm/hsm_session.h"
#include "stores/csp_config.h"
#include "stores/saved_credentials.h"
#include "velkor.h"

namespace velkorcon {

int ReadHsmIdentity(MIClient* record, bool use_csp_host) {
  if (record == nullptr) return D_INVALID_PARAM;
  record->alias.clear();
  const std::string address = use_csp_host ? GetCspHost() : GetStoredHsmAddress();
  if (record->address.empty()) record->address = address;

  ScopedHsmSession session;
  if (const int rv = OpenAnonymousSession(address, session.out()); rv != D_SUCCESS) return rv;
  record->service_running = true;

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
  record->serial = read_text(kP11InfoSerial, &ok);
  record->model = "(" + read_text(kP11InfoModel, &ok) + ")";
  record->firmware = read_text(kP11InfoFirmware, &ok);
  const std::string alias = read_text(kP11InfoAlias, &ok);
  if (ok) record->alias = alias;
  if (record->model == "(RQE)") record->portable = true;

  DDestroyHSMP11Info(&info, 0);
  return D_SUCCESS;
}

void InstallServiceReachability() {
  SetMiServiceStateHook([](bool running) { hsmReachable = running; });
}

}  // namespace velkorcon
