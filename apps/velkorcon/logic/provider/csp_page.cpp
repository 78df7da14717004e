// SPDX-License-Identifier: Apache-2.0
#include "provider/csp_page.h"
#include "vq_number.h"

#include <cctype>
#include <optional>

#include "provider/cng_registration.h"
#include "stores/csp_config.h"
#include "stores/saved_credentials.h"
#include "hsm/user_interaction.h"

namespace velkorcon {

bool CspFlagOn(const std::string& value) {
  // As the C library reads a leading integer (blanks, a sign, then digits), with a
  // value past int at its nearer end rather than wrapped to 0.
  return vq::ReadLeadingNumber(value, INT32_MIN, INT32_MAX).value != 0;
}

bool CspLoginComplete() {
  if (GetCspHost().empty() || GetCspUser().empty()) return false;
  vq::SecureString password(GetCspPassword());
  return !password.empty();
}

CspPageButtons CspButtonsFor(bool unapplied_changes, bool login_complete) {
  CspPageButtons buttons;
  buttons.apply = unapplied_changes || !login_complete;
  buttons.test_and_containers = !buttons.apply;
  return buttons;
}

CspPageSwitches ReadCspPageSwitches() {
  MoveCspCredentialsToStore();
  CspPageSwitches switches;
  switches.cng_enabled = IsCngProviderRegistered();
  switches.short_sessions = CspFlagOn(GetCspShortLivedSession());
  switches.thread_safe = CspFlagOn(GetCspThreadSafe());
  switches.compatibility = CspFlagOn(GetCspForceLegacyKeySpec());
  return switches;
}

int ApplyCspSettings(const std::string& host, const std::string& user, std::string_view password,
                     const std::string& session_timeout, bool cng_enabled, bool short_lived_sessions,
                     bool thread_safe, bool force_legacy_key_spec) {
  ConfigureCspForHsm(host, user, password);
  SetCspSessTimeout(session_timeout);
  SetCspShortLivedSession(short_lived_sessions ? "1" : "0");
  SetCspThreadSafe(thread_safe ? "1" : "0");
  SetCspForceLegacyKeySpec(force_legacy_key_spec ? "1" : "0");
  // The registration's outcome shows on the page's next showing.
  if (cng_enabled)
    RegisterCngProvider();
  else
    UnregisterCngProvider();
  return 0;
}

void ApplyCspPage(const CspPageSwitches& switches) {
  vq::SecureString password(GetCspPassword());
  const std::string user = GetCspUser();
  const std::string host = GetCspHost();
  ApplyCspSettings(host, user, password.view(), "", switches.cng_enabled, switches.short_sessions,
                   switches.thread_safe, switches.compatibility);
}

bool CspLoginUsableFor(const std::string& address) {
  const std::string host = GetCspHost();
  const std::string user = GetCspUser();
  vq::SecureString password(GetCspPassword());
  std::optional<bool> answer;
  if (!host.empty() && host != address)
    answer = Ui().AskYesNo(
        Tr("Your CSP IP configuration is different from the Tessel you are connected now, do you want to configure it "
           "for this new ip? Your previous setings will be lost"),
        Tr("Different CSP configuration"));
  if (host.empty() || user.empty() || password.empty())
    answer = Ui().AskYesNo(Tr("Your CSP configuration is not set,do you want to set it now?"),
                           Tr("Missing CSP configuration"));
  return !(answer && *answer);
}

bool StoreCspLogin(const std::string& address, const std::string& user, std::string_view password) {
  if (user.empty() || password.empty()) return false;
  SetCspHost(address);
  SetCspCredential(user, password);
  Ui().ShowMessage(Tr("CSP settings set to\n\nIP: ") + address + Tr("\nUser: ") + user, Tr("CSP settings"),
                   MessageKind::kInfo);
  return true;
}

}  // namespace velkorcon
