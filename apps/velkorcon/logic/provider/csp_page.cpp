// SPDX-License-Identifier: Apache-2.0
#include "provider/csp_page.h"
#include "vq_number.h"

#include <cctype>
#include <optional>

#include <wx/intl.h>

#include "provider/cng_registration.h"
#include "stores/cloud_accounts.h"
#include "stores/catalogue.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "hsm/hsm_session.h"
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
  // A login that could not be stored again stops the Apply before the file
  // changes (the store or the writer said why). Without a host or user there
  // is no login to store, and the switches still apply.
  if (!host.empty() && !user.empty() && ConfigureCspForHsm(host, user, password) != 0) return -1;
  if (!WriteCspSettings({{"sess_timeout", session_timeout},
                         {"short_lived_session", short_lived_sessions ? "1" : "0"},
                         {"thread_safe", thread_safe ? "1" : "0"},
                         {"force_legacy_key_spec", force_legacy_key_spec ? "1" : "0"}}))
    return -1;
  // The registration's outcome shows on the page's next showing.
  if (cng_enabled)
    RegisterCngProvider();
  else
    UnregisterCngProvider();
  return 0;
}

bool ApplyCspPage(const CspPageSwitches& switches, std::string* notes) {
  std::string user;
  vq::SecureString password;
  // A refused store gives no login to write back: nothing is written.
  if (!LoadSecret(kCspHsmTarget, &user, &password)) return false;
  const std::string host = GetCspHost();
  bool applied = false;
  std::string said;
  std::string caption;
  {
    // The writers' lines are the Apply's: in its one box.
    CollectFailureReports collected;
    applied = ApplyCspSettings(host, user, password.view(), "", switches.cng_enabled, switches.short_sessions,
                               switches.thread_safe, switches.compatibility) == 0;
    said = collected.Text();
    caption = collected.Caption();
  }
  if (!said.empty() && (!applied || notes == nullptr)) ReportFailureText(said, caption);
  else if (notes != nullptr) *notes = said;
  return applied;
}

namespace {

// One credential as it was, to put back after a later step failed.
struct HeldSecret {
  std::string target;
  bool existed = false;
  std::string user;
  vq::SecureString password;
  bool Hold(const std::string& name) {
    target = name;
    return HoldSecret(name, &existed, &user, &password);
  }
  // Only while the store still holds what this operation wrote: a login
  // another program stored since is theirs, and stays. False when the store
  // did not take it back.
  bool PutBackOver(const std::string& written_user, std::string_view written_password) const {
    bool now_existed = false;
    std::string now_user;
    vq::SecureString now_password;
    // A store that cannot be read now tells nothing: not put back.
    if (!HoldSecret(target, &now_existed, &now_user, &now_password)) return false;
    if (!now_existed || now_user != written_user || now_password.view() != written_password) return true;
    return PutBack();
  }
  // False when the store did not take it back.
  bool PutBack() const {
    if (existed) return SaveSecret(user, password.view(), target);
    if (DeleteSecret(target)) return true;
    // Not there (never made) is as it was; a store that cannot be read is not.
    std::string now_user;
    vq::SecureString now_password;
    return LoadSecret(target, &now_user, &now_password) && now_user.empty() && now_password.empty();
  }
};

}  // namespace

bool ApplyCloudCspSettings(const std::string& timeout, std::string_view api_key, std::string* notes) {
  const std::string email = GetCloudAccountEmail();
  HeldSecret account;
  HeldSecret provider;
  if (!account.Hold(kCloudApiKeyPrefix + GetCurrentCloudAccount()) || !provider.Hold(kCspCloudTarget)) return false;
  bool saved = false;
  std::string first;
  std::string first_caption;
  {
    // Said as its writer says it when it stops the Apply; else a note of
    // the Apply's.
    CollectFailureReports said;
    saved = SaveSecret(email, api_key, account.target);
    first = said.Text();
    first_caption = said.Caption();
  }
  if (!saved) {
    if (!first.empty()) ReportFailureText(first, first_caption);
    return false;
  }
  bool done = false;
  std::string left;
  std::string causes;
  {
    // A failed step and a put-back that failed after it are one failed
    // Apply: said together, in one box.
    CollectFailureReports said;
    auto put_back = [&](const HeldSecret& held) {
      if (!held.PutBackOver(email, api_key)) left += (left.empty() ? "" : ", ") + held.target;
    };
    if (!SaveSecret(email, api_key, provider.target)) {
      put_back(account);
    } else if (!SetCspVsTimeout(timeout)) {
      put_back(provider);
      put_back(account);
    } else {
      done = true;
    }
    causes = said.Text();
  }
  if (done) {
    // What the writers said of an Apply that went through (a folder not
    // synced): the page's one Success box, else said alone.
    std::string said = first;
    if (!causes.empty()) said += (said.empty() ? "" : "\n") + causes;
    if (notes != nullptr) *notes = said;
    else if (!said.empty()) ReportFailureText(said, Tr(wxTRANSLATE("File saved, folder not synced")));
    return true;
  }
  std::string text;
  if (!left.empty())
    text = FillIn(Tr("The cloud provider settings were not applied, and these could not be put back as they were: %s."),
                  {left});
  if (!first.empty()) causes = first + (causes.empty() ? "" : "\n") + causes;
  if (!causes.empty()) text += (text.empty() ? "" : "\n\n") + causes;
  if (!text.empty()) ReportFailureText(text, FileWriteFailureCaption());
  return false;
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
  // A login the HSM would refuse (or the provider would read cut) is never
  // stored: the provider could not log in with it afterwards.
  for (const std::string& refusal : {LoginUserRefusal(user), LoginPasswordRefusal(password)}) {
    if (!refusal.empty()) {
      Ui().ShowMessage(refusal, Tr("CSP settings"), MessageKind::kError);
      return false;
    }
  }
  // The address follows only a login that was stored; an address that
  // cannot be written puts the login back as it was.
  HeldSecret login;
  if (!login.Hold(kCspHsmTarget)) return false;
  bool stored = false;
  std::string left;
  std::string said;
  std::string caption;
  {
    // The writers' lines are this OK's: a folder not synced goes in its one
    // box, a login not stored is said as its writer says it.
    CollectFailureReports collected;
    stored = SetCspCredential(user, password);
    if (stored && !SetCspHost(address)) {
      stored = false;
      if (!login.PutBackOver(user, password)) left = login.target;
    }
    said = collected.Text();
    caption = collected.Caption();
  }
  if (!stored) {
    if (!left.empty())
      said = FillIn(Tr("The CSP settings were not set, and these could not be put back as they were: %s."), {left}) +
             (said.empty() ? "" : "\n\n" + said);
    if (!said.empty()) ReportFailureText(said, left.empty() ? caption : FileWriteFailureCaption());
    return false;
  }
  Ui().ShowMessage(WithNotes(Tr("CSP settings set to\n\nIP: ") + address + Tr("\nUser: ") + user, said),
                   Tr("CSP settings"), MessageKind::kInfo);
  return true;
}

}  // namespace velkorcon
