// SPDX-License-Identifier: Apache-2.0
// first_boot.h - what the first-boot wizard of the portable model decides
// and does, without its windows: which pages a device gets, the password and
// shadow rules, and each page's steps over the MI record and the user
// interaction. The wizard's pages (views) call these from their events.
#ifndef VELKORCON_FIRST_BOOT_H
#define VELKORCON_FIRST_BOOT_H

#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_account.h"
#include "device/mi_client.h"
#include "vq_secure.h"

namespace velkorcon {

class TransferProgress;

enum class FirstBootPage {
  kIntroduction,        // RMPage1
  kInitPassword,        // RMPage2
  kFirmwareUpdate,      // FirmUpdatePage
  kChangeMaster,        // ChangeUserPage
  kCloud,               // CloudPage
  kProcedureWarning,    // WarningPage kind 1
  kFirstCustodian,      // WarningPage kind 2, custodian 1
  kShowFirstShadow,     // CustodianPage step 1
  kTypeFirstShadow,     // CustodianPage step 2
  kSecondCustodian,     // WarningPage kind 2, custodian 2
  kShowSecondShadow,    // CustodianPage step 3
  kTypeSecondShadow,    // CustodianPage step 4
  kCongratulations,     // WarningPage kind 3
};

// The firmware page belongs in the chain when the firmware's major number
// is 3 or less.
bool FirmwareNeedsUpdatePage(const std::string& firmware);
// The pages of a device, in order; empty for a mode other than 0, 1 or 2.
std::vector<FirstBootPage> FirstBootChain(int mode, const std::string& firmware);

// Characters (not bytes) of a UTF-8 text.
size_t Utf8Length(std::string_view text);
// At least 8 characters, typed twice the same (letter case counts).
bool PasswordEntriesAcceptable(std::string_view first, std::string_view second);

// The initialization password page's forward step: a mismatch or a refusal
// is shown and answers false (the page stays); an accepted password starts
// the service of the portable model and, when asked, writes the report.
// `taken` keeps, across the page's Next clicks, the password the device
// took: the device keeps that one, so a later Next with another is refused
// with that cause, and the report is written (and said) once: at the first
// click that asks for it, again at a later one while it could not be written.
struct InitPasswordTaken {
  vq::SecureString password;  // empty: the device took none yet
  bool report_written = false;  // the report of that password is on disk
};
bool SubmitInitializationPassword(MIClient* record, std::string_view first, std::string_view second,
                                  bool save_report, InitPasswordTaken* taken = nullptr);
// The page's words once the device took a password whose service did not
// start: no longer "not initialized".
std::string InitPasswordTakenText(const MIClient& record);

// The master credential of the device as the factory left it, stored every
// time the change-master page is shown and after a finished wizard. A
// factory password the HSM's login cannot take is refused, said, and
// nothing is stored (false, as when the store did not keep it).
bool StoreFactoryMasterCredential(const std::string& serial);
// The change-master button: the password rule, then the change of "master"
// on the device at `address` with its stored master login
// (ChangeHsmLoginPassword: that device's stored copies follow); the outcome
// is shown.
void ChangeMasterPassword(const std::string& address, const std::string& serial, std::string_view new_password,
                          std::string_view confirmation);
// The change-master page's introduction, naming the factory password.
std::string ChangeMasterIntroduction();

// One custodian's shadow from the device, appended to the list (an empty
// one when the device did not answer).
void FetchCustodianShadow(MIClient* record, std::vector<vq::SecureString>* shadows);
// The typed-shadow steps (2 and 4) when leaving forward; false vetoes. Step
// 4 with both entries right authenticates with both shadows.
bool CheckCustodianEntries(int step, MIClient* record, const std::vector<vq::SecureString>& shadows,
                           std::string_view first, std::string_view second);

// The cloud page's login: storing the account (e-mail in the settings,
// password in the credential store) and the login itself (0, -6 account not
// active, -1 other failure). The cloud client's by default; tests script
// their own, null puts the client's back.
struct CloudLoginHooks {
  bool (*save_account)(const std::string& email, std::string_view password) = nullptr;
  int (*login)(CloudAccount* account) = nullptr;
};
void SetCloudLoginHooks(const CloudLoginHooks* hooks);
// Returns the login's code (1 for empty fields, nothing stored).
int CloudPageLogin(CloudAccount* account, const std::string& email, std::string_view password);
// The cloud service's root address ("https://" and the "cloud_join_host"
// setting of "/general"; empty when unset) and the sign-up page under it.
std::string CloudRootAddress();
std::string CloudSignUpAddress();

// What the firmware page needs of windows: the download's progress display
// and the wait for the rebooting device.
class FirmwareUpdateWindows {
 public:
  virtual ~FirmwareUpdateWindows() = default;
  virtual TransferProgress* BeginDownload() = 0;
  virtual void EndDownload() = 0;
  virtual void WaitForReboot() = 0;
};
// "Start Update": fetch, download, push as "master", reboot, wait, log in
// again and start the service. True when all of it succeeded.
bool RunFirstBootFirmwareUpdate(MIClient* record, FirmwareUpdateWindows* windows, void* parent);

}  // namespace velkorcon

#endif  // VELKORCON_FIRST_BOOT_H
