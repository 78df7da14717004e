// SPDX-License-Identifier: Apache-2.0
#include "device/first_boot.h"
#include "hsm/hsm_work.h"

#include <wx/intl.h>

#include <cstdio>
#include <string_view>

#include "stores/cloud_accounts.h"
#include "cloud/cloud_client.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_users.h"
#include "transfer/http_transfer.h"
#include "device/remote_auth.h"
#include "hsm/reports.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "transfer/update_check.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

constexpr size_t kMinPasswordChars = 8;

CloudLoginHooks DefaultCloudHooks() {
  CloudLoginHooks hooks;
  hooks.save_account = [](const std::string& email, std::string_view password) {
    return SaveCloudAccount(email, password);
  };
  hooks.login = CloudLogin;
  return hooks;
}
CloudLoginHooks g_cloud = DefaultCloudHooks();

// Byte for byte, without an early exit on the first difference.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool FirmwareNeedsUpdatePage(const std::string& firmware) { return ParseVersionField(firmware) <= 3; }

std::vector<FirstBootPage> FirstBootChain(int mode, const std::string& firmware) {
  using P = FirstBootPage;
  if (mode == 0) {
    if (FirmwareNeedsUpdatePage(firmware))
      return {P::kIntroduction, P::kInitPassword, P::kFirmwareUpdate, P::kChangeMaster, P::kCloud};
    return {P::kIntroduction, P::kInitPassword, P::kChangeMaster, P::kCloud};
  }
  if (mode == 1 || mode == 2)
    return {P::kProcedureWarning, P::kFirstCustodian,   P::kShowFirstShadow,   P::kTypeFirstShadow,
            P::kSecondCustodian,  P::kShowSecondShadow, P::kTypeSecondShadow, P::kCongratulations};
  return {};
}

size_t Utf8Length(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

bool PasswordEntriesAcceptable(std::string_view first, std::string_view second) {
  return Utf8Length(first) >= kMinPasswordChars && SameBytes(first, second);
}

bool SubmitInitializationPassword(MIClient* record, std::string_view first, std::string_view second,
                                  bool save_report, InitPasswordTaken* taken) {
  if (!SameBytes(first, second)) {
    Ui().ShowMessage(Tr("Passwords do not match"), Tr("Error"), MessageKind::kError);
    return false;
  }
  const bool retry = taken != nullptr && !taken->password.empty();
  // The device opens with the first password it took and no other: another
  // one is refused here, before the device sees it.
  if (retry && !SameBytes(first, taken->password.view())) {
    Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("The HSM %s (serial %s) already took the initialization password typed "
                                           "before and keeps it: the password typed now was not sent. Type the "
                                           "first password again and click Next to start its service.")),
                            {record->address, record->serial}),
                     Tr("Error"), MessageKind::kError);
    return false;
  }
  std::vector<vq::SecureString> secrets;
  secrets.emplace_back(std::string_view(first));
  {
    // The first password the device takes is the only one that opens it
    // from then on.
    ChangingOperationScope operation(
        FillIn(Tr(wxTRANSLATE("The setting of the initialization password of the HSM %s")), {record->address}),
        Tr("the HSM may keep this initialization password, the only one that opens it from now on"));
    const bool taken_now = record->Authenticate(secrets);
    if (taken_now) {
      operation.SetOutcome(FillIn(Tr(wxTRANSLATE("The HSM %s took the initialization password: only it opens the HSM "
                                                 "from now on.")),
                                  {record->address}));
    } else {
      operation.SetOutcomeLost(Tr("it refused the password, or no reply came"));
    }
    if (!taken_now) {
      Ui().ShowMessage(Tr("Something went wrong, password not accepted.\nPlease try again"), Tr("Error"),
                       MessageKind::kError);
      return false;
    }
  }
  if (taken != nullptr && !retry) taken->password = vq::SecureString(first);
  // The device now opens with this password only: the report is written
  // once, before the service is started, so that a service that does not
  // start never costs it. What became of it goes in this click's one box.
  std::string report;
  MessageKind report_kind = MessageKind::kInfo;
  if (save_report && (taken == nullptr || !taken->report_written)) {
    std::string path;
    std::string failure;
    if (WriteInitPasswordReport(first, record->serial, &path, &failure)) {
      report = Tr("A file with the initialization password has been saved to: ") + path;
      if (taken != nullptr) taken->report_written = true;
    } else {
      report = Tr("The initialization password was set, but its file could not be saved. Keep the password "
                  "in a safe place now.") + "\n\n" + failure;
      report_kind = MessageKind::kWarning;
    }
  }
  // Without its service the device cannot be operated: the page stays, and
  // Next (the same password again) tries the start once more.
  if (record->portable && record->ToggleService() != 0) {
    std::string words = FillIn(Tr(wxTRANSLATE("The HSM %s (serial %s) took the initialization password, but its "
                                              "service did not start: the HSM refused it or did not answer. Click "
                                              "Next to try to start it again.")),
                               {record->address, record->serial});
    if (!report.empty()) words += "\n\n" + report;
    Ui().ShowMessage(words, Tr("Error"), MessageKind::kError);
    return false;
  }
  if (!report.empty()) {
    Ui().ShowMessage(report, Tr("Initialization password file"), report_kind);
  }
  return true;
}

std::string InitPasswordTakenText(const MIClient& record) {
  return FillIn(Tr(wxTRANSLATE("The HSM %s (serial %s) took the initialization password typed before and keeps it, "
                               "but its service did not start.\n\nType that password again and click Next to start "
                               "the service.")),
                {record.address, record.serial});
}

bool StoreFactoryMasterCredential(const std::string& serial) {
  const vq::SecureString password = FactoryMasterPassword();
  // The setting is written by hand: a password past the login's field
  // would be stored, and every later login with it refused.
  for (const std::string& too_long : {LoginUserRefusal("master"), LoginPasswordRefusal(password.view())}) {
    if (too_long.empty()) continue;
    Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("The login of the user \"master\" of the HSM %s was not stored (its "
                                           "password is the setting factory_master_password of the group [mi]).")),
                            {serial}) +
                         "\n\n" + too_long,
                     Tr("Error"), MessageKind::kError);
    return false;
  }
  return SaveHsmSecret("master", password.view(), serial);
}

void ChangeMasterPassword(const std::string& address, const std::string& serial, std::string_view new_password,
                          std::string_view confirmation) {
  // The cause the person can act on: a short password is short, whether or
  // not the two entries match.
  if (Utf8Length(new_password) < kMinPasswordChars) {
    Ui().ShowMessage(Tr("The password needs at least 8 characters."), Tr("Error"), MessageKind::kError);
    return;
  }
  // So is a long one, before anything is sent: the HSM's refusal names no
  // limit.
  if (const std::string too_long = LoginPasswordRefusal(new_password); !too_long.empty()) {
    Ui().ShowMessage(too_long, Tr("Error"), MessageKind::kError);
    return;
  }
  if (!PasswordEntriesAcceptable(new_password, confirmation)) {
    Ui().ShowMessage(Tr("Passwords do not match"), Tr("Error"), MessageKind::kError);
    return;
  }
  // The change is made on the device being set up, with its stored master
  // login: never through the console's own login, which may name another HSM.
  const PasswordChange change = ChangeHsmLoginPassword(address, serial, new_password, "master");
  const int code = change.code;
  if (code == 0) {
    if (const std::string kept = KeptOldPasswordText(change, address); !kept.empty()) {
      Ui().ShowMessage(kept, Tr("Message"), MessageKind::kWarning);
      return;
    }
    Ui().ShowMessage(
        FillIn(Tr(wxTRANSLATE("Changed master user password successfully on the HSM %s (serial %s)")), {address, serial}),
        Tr("Message"), MessageKind::kInfo);
    return;
  }
  if (const std::string text = PasswordChangeFailureText(change, address, serial, "master"); !text.empty()) {
    Ui().ShowMessage(text, Tr("Error"), MessageKind::kError);
    return;
  }
  char message[256];
  std::snprintf(message, sizeof message, Tr("Error changing password, please try again.\nCode: %d").c_str(), code);
  ReportHsmError(message, code, std::to_string(code));
}

std::string ChangeMasterIntroduction() {
  const vq::SecureString password = FactoryMasterPassword();
  // The page shows the password: the text is the one plain copy its label
  // needs, sized before the password goes in so no reallocation leaves
  // another behind.
  const std::string tail = Tr("\n\nThis step is optional: you can change the master user password below.");
  std::string text = Tr("You completed the HSM Tessel initialization. You can start operating now.\n\n"
                        "The HSM database is empty; its only user is \"master\", whose password is the factory "
                        "default: ");
  text.reserve(text.size() + password.size() + tail.size());
  text.append(password.view()).append(tail);
  return text;
}

void FetchCustodianShadow(MIClient* record, std::vector<vq::SecureString>* shadows) {
  shadows->push_back(record->GetDrbgMaterial());
}

bool CheckCustodianEntries(int step, MIClient* record, const std::vector<vq::SecureString>& shadows,
                           std::string_view first, std::string_view second) {
  if (step != 2 && step != 4) return true;
  const size_t position = step == 2 ? 0 : 1;
  if (position >= shadows.size() || shadows[position].empty()) {
    // No shadow came from the device: nothing can be confirmed.
    Ui().ShowMessage(Tr("Could not connect to HSM."), Tr("Error"), MessageKind::kError);
    return false;
  }
  const std::string_view shadow = shadows[position].view();
  if (!SameBytes(shadow, first) || !SameBytes(shadow, second)) {
    Ui().ShowMessage(Tr("Incorrect shadow, please enter again. You can still go back to the previous back to copy it"),
                     Tr("Error"), MessageKind::kError);
    return false;
  }
  if (step != 4) return true;
  bool taken = false;
  {
    ChangingOperationScope operation(
        FillIn(Tr(wxTRANSLATE("The initialization of the HSM %s with the two custodians' shadows")), {record->address}),
        Tr("the HSM may keep these two shadows, the only ones that open it from now on"));
    taken = record->Authenticate(shadows);
    if (taken) {
      operation.SetOutcome(FillIn(Tr(wxTRANSLATE("The HSM %s took the two custodians' shadows: only they open the HSM "
                                                 "from now on.")),
                                  {record->address}));
    } else {
      operation.SetOutcomeLost(Tr("it refused the shadows, or no reply came"));
    }
  }
  if (!taken) {
    Ui().ShowMessage(Tr("Something went wrong, password not accepted.\nPlease try again"), Tr("Error"),
                     MessageKind::kError);
    return false;
  }
  return true;
}

void SetCloudLoginHooks(const CloudLoginHooks* hooks) { g_cloud = hooks != nullptr ? *hooks : DefaultCloudHooks(); }

int CloudPageLogin(CloudAccount* account, const std::string& email, std::string_view password) {
  if (email.empty() || password.empty()) {
    Ui().ShowMessage(Tr("Filling all fields is mandatory."), Tr("Empty fields"), MessageKind::kWarning);
    return 1;
  }
  // As the login dialog: a longer password is refused whole, never stored.
  if (!SecretFits(password, kCloudPasswordMaxChars, Tr("Enter password"))) return 1;
  // A login that could not be stored is not tried (the box said why): the
  // account stored before would be logged in instead.
  if (g_cloud.save_account != nullptr && !g_cloud.save_account(email, password)) {
    account->token.clear();
    return -1;
  }
  const int code = g_cloud.login != nullptr ? g_cloud.login(account) : -1;
  if (code == 0) {
    Ui().ShowMessage(Tr("Account logged in successfully."), Tr("Login successful"), MessageKind::kInfo);
    return 0;
  }
  if (code != -6 &&
      Ui().AskYesNo(Tr("Error logging into account. Do you want to remove this entry?"), Tr("Error")))
    RemoveCurrentCloudAccount();
  account->token.clear();
  return code;
}

std::string CloudRootAddress() { return ServiceUrl(ReadGeneralSetting(kCloudJoinHostKey), ""); }

std::string CloudSignUpAddress() {
  const std::string root = CloudRootAddress();
  return root.empty() ? root : root + "/#/join";
}

bool RunFirstBootFirmwareUpdate(MIClient* record, FirmwareUpdateWindows* windows, void* parent) {
  std::string version;
  if (!FetchFirmwareVersion(&version, false)) {
    Ui().ShowMessage(Tr("Could not download version file, please check your internet connection"), Tr("Error"),
                     MessageKind::kError);
    return false;
  }
  TransferProgress* progress = windows->BeginDownload();
  const bool downloaded = DownloadFirmwarePack(false, version, progress);
  const bool aborted = progress != nullptr && progress->WasCancelled();
  windows->EndDownload();
  // A pack that did not arrive whole (or an older one left in the folder)
  // is never pushed to the device.
  if (aborted || !downloaded) return false;
  {
    const vq::SecureString password = FactoryMasterPassword();
    if (UploadFirmwarePack(record->address, "master", password.view()) != kAnswerYes) return false;
  }
  if (record->Reboot(true) != 0) return false;
  windows->WaitForReboot();
  MIClient::Disconnect(record);
  record->Refresh();
  Ui().ShowMessage(Tr("HSM Tessel has finished rebooting, you need to authenticate again to start operating."),
                   Tr("HSM Tessel is rebooted"), MessageKind::kWarning);
  record->authenticated = false;
  RemoteAuthContext context(parent, record);
  if (RemoteAuthenticate(&context) != 0) return false;
  record->ToggleService();
  return true;
}

}  // namespace velkorcon
