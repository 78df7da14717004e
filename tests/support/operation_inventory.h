// SPDX-License-Identifier: Apache-2.0
// operation_inventory.h - every operation of the graphical console's pages,
// dialogs and first-boot wizard steps, with the changes it makes and the
// requests it sends to the HSM in order, the words it shows on success and
// the saves whose `true` it relies on. A page or dialog of the main window's
// page table or of the test host without a row fails
// OperationStepsTest.EveryPageAndDialogHasAnInventoryRow; a row of two steps
// or more needs step rows there, or names the test that fails its steps.
#ifndef VQ_TESTS_SUPPORT_OPERATION_INVENTORY_H
#define VQ_TESTS_SUPPORT_OPERATION_INVENTORY_H

namespace velkorcon {

struct OperationRow {
  const char* where;      // page label, test-host entry, or FirstBoot/<page class>
  const char* operation;  // the button or moment
  int steps;              // changes plus HSM requests (0: reads only)
  const char* step_list;  // in order
  const char* success;    // words shown on success ("" none)
  const char* saves;      // saves whose true is relied on
  const char* later_failure;  // what a failing later step does now
  const char* stepped_elsewhere;  // the test that fails each step, when not the step table of OperationStepsTest
};

inline constexpr OperationRow kOperationInventory[] = {
    // ---- local environment pages
    {"HSM", "Apply", 5,
     "1 load-balance list file; 2 credential velkor_hsmuser (and through it the provider's credential, host, port); "
     "3 provider login again (ConfigureCspForHsm); 4 credential velkor_p11hsm (user and password); 5 environment file (list paths, "
     "MIRVAX_PKCS11_IP, HSM_OSSL_ENGINE_IP/USER, HSM_BALANCE_SUSPEND_TIME) as one write",
     "Success / New Settings have been applied.", "SaveLoadBalanceList, SaveSecret x2, ConfigureCspForHsm == 0, "
     "WriteEnvironmentSettings",
     "stops at the failing step, said by its writer, no \"applied\"; what steps 1-4 changed (list bytes and mode, "
     "the provider's file, the three logins) is put back; what cannot be put back is named in a box",
     nullptr},
    {"Session", "Apply", 1, "environment file: the five variables as one write, then the process",
     "Success / New Settings have been applied.", "WriteEnvironmentSettings", "nothing changed, the write error shown",
     nullptr},
    {"Log", "Apply", 1, "environment file: HSM_LOG_DIR and HSM_LOG_LEVEL as one write, then the process",
     "Success / New Settings have been applied.", "WriteEnvironmentSettings", "nothing changed, the write error shown",
     nullptr},
    {"Engine", "Apply", 1, "environment file: HSM_OSSL_ENGINE_ENCRYPTED, then the process",
     "Success / New Settings have been applied.", "WriteEnvironmentSettings",
     "nothing changed (the box keeps reading the file's value)", nullptr},
    {"PKCS#11", "Apply", 2, "1 environment file: the four variables as one write; 2 credential velkor_p11hsm",
     "Success / New Settings have been applied.", "WriteEnvironmentSettings, SaveSecret",
     "step 2 failing puts step 1 back (file and process)", nullptr},
    {"MS CAPI", "Apply", 4,
     "1 read of velkor_csphsm; 2 credential velkor_csphsm again; 3 provider file: host, port; 4 provider file: "
     "sess_timeout and the three switches as one write; then the CNG registration (its outcome shown on the next "
     "showing)",
     "Success / New Settings have been applied.", "LoadSecret, ConfigureCspForHsm == 0, WriteCspSettings",
     "stops at the failing step, no \"applied\"; a refused store writes nothing", nullptr},
    {"MS CAPI", "open", 2, "1 credential velkor_csphsm from the file's user=/password=; 2 the two lines removed",
     "", "SetCspCredential", "the lines stay unless the store took the login", nullptr},
    {"MS CAPI", "Containers dialog, each cell", 1, "provider file [containers] section (one write)", "",
     "SetCspContainer / DeleteCspContainer", "the row shows what the file holds", nullptr},
    {"MS CAPI", "Test Connection", 0, "the console's own child with /csp_call_test", "Connection OK!", "", "", nullptr},
    // ---- device management and certificates
    {"Network Settings", "Apply / commands", 1, "one management-interface command per button", "the device's answer",
     "", "the device's error shown", nullptr},
    {"HSM Information", "show", 0, "reads of the device", "", "", "", nullptr},
    {"Certificates", "issue / import / delete", 3,
     "issuance: key generation on the HSM, certificate request to the CA, certificate written to the HSM, then the "
     "provider's container", "the issuance's confirmation", "SetCspContainer",
     "an HSM or CA error after the key was made leaves the key (not undone, not yet said)",
     "not stepped yet: the CA and HSM rows need the issuance walk"},
    // ---- HSM user dialogs and the current-user page
    {"SecretConfig", "OK", 3,
     "1 login tried on lastip (HSM); 2 credential velkor_hsmuser+serial; 3 through it the provider's credential and "
     "host", "Credentials settings / HSM user \"<user>\" set sucessfully.", "SaveHsmSecret",
     "a refused login or store keeps the dialog open, nothing stored", "UserPagesTest"},
    {"AddUser", "OK", 2, "1 session with the per-HSM login (HSM); 2 user created (HSM)",
     "New user / New user created.", "", "the HSM's error shown, nothing else changed",
     "not stepped yet: the first request changes nothing"},
    {"ChangePass", "OK", 6,
     "1 session on the page's HSM with its per-HSM login (HSM); 2 password change (HSM request 18); 3 per-HSM login "
     "renewed; 4 console's login renewed when it names that user there; 5/6 provider's and module's login when the "
     "provider's host is that HSM",
     "New user / Password from user <user> changed.", "RenewSecretPassword",
     "1-2 failing: nothing stored changes; 3-6 failing: the dialog says which stored logins keep the old password",
     "PasswordChangeSteps (users/password_change_e2e_test.cpp)"},
    {"SharePartition", "add / remove", 2,
     "per selected name: session (HSM), ACL read (HSM), ACL write (HSM)", "the list shows the moved names", "",
     "stops at the first refused name after the error dialog; names moved before stay moved (the list shows them)",
     "not stepped yet"},
    {"AssistPanel", "Change user", 3,
     "1 login tried on lastip (HSM); 2 per-HSM login; 3 provider's credential and host",
     "User changed / Changed to: <user>", "SaveHsmSecret", "nothing said as success when the store refused",
     "UserPagesTest"},
    {"AssistPanel", "Change password", 6, "the ChangePass dialog with the page's HSM (serial and address)",
     "New user / Password from user <user> changed.", "RenewSecretPassword", "as ChangePass",
     "PasswordChangeSteps (users/password_change_e2e_test.cpp)"},
    {"EnsureHsmUserCredential", "check", 2, "1 per-HSM login tried (HSM); 2 deleted when the HSM refuses it", "", "",
     "", "not stepped yet"},
    // ---- cloud pages
    {"CloudCSPPanel", "Apply", 3,
     "1 credential velkor_cloud_apikey_<account>; 2 credential velkor_cspcloud; 3 provider file vs_timeout",
     "Success / New Settings have been applied.", "SaveSecret x2, SetCspVsTimeout",
     "a failing step puts the earlier ones back; a refused store writes nothing", nullptr},
    {"CloudPanel", "Login / Logout / Upload certificates", 2,
     "login: account e-mail in the settings, password in the store, service login; logout: password deleted; "
     "upload: HSM list then one upload per certificate",
     "Login successful / Account logged in successfully.", "SaveSecret",
     "a failed login keeps what was stored (not undone)", "not stepped yet"},
    {"TelemetryPanel", "Activate / Deactivate", 3,
     "activate: bind string from the service, bind on the HSM, setting bindid; deactivate: unbind on the HSM, "
     "setting bindid cleared",
     "Success / Telemetry has been activated successfully. / Telemetry has been successfully disabled.",
     "WriteSetting (not checked)", "a failed bind removes the service's binding again", "not stepped yet"},
    {"AccountMng", "Create / Login", 3, "sign-up at the service, account stored, login",
     "Login successful / Account logged in successfully.", "SaveSecret", "the error box, nothing undone",
     "not stepped yet"},
    {"AccountMngSignUp", "Create", 3, "as AccountMng", "Login successful / Account logged in successfully.",
     "SaveSecret", "as AccountMng", "not stepped yet"},
    {"ChooseCloudAccount", "OK", 1, "setting currentacc", "", "WriteSetting", "", nullptr},
    // ---- first-boot wizard
    {"FirstBoot/WarningPage", "Next", 3,
     "initialization password to the device (MI_MINI_AUTH); service start (MI_SVC_START); the report file",
     "", "SaveInitPasswordReport", "a report that could not be saved asks the person to keep the password",
     "FirstBootStepsTest"},
    {"FirstBoot/FirmUpdatePage", "Start Update", 6,
     "fetch the version, download the pack, push as master, reboot, wait, log in again and start the service", "",
     "DownloadToFile", "the step's error shown; the wizard stays", "FirstBootStepsTest"},
    {"FirstBoot/ChangeUserPage", "show / Change master user password", 6,
     "show: the factory master login stored as velkor_hsmuser+serial; change: session on the device being set up "
     "with that login (HSM), password change (HSM), then that device's stored copies",
     "Message / Changed master user password successfully", "SaveHsmSecret, RenewSecretPassword",
     "a login of another user, or none, is refused before anything is sent; copies that kept the old password are "
     "named", "PasswordChangeSteps (users/password_change_e2e_test.cpp)"},
    {"FirstBoot/CloudPage", "Login", 2, "account stored, service login",
     "Login successful / Account logged in successfully.", "SaveSecret", "the error box", "FirstBootStepsTest"},
    {"FirstBoot/CustodianPage", "Next", 2, "both shadows to the device (MI_MINI_AUTH)", "", "",
     "a refused shadow keeps the wizard on the step", "FirstBootStepsTest"},
};

}  // namespace velkorcon

#endif  // VQ_TESTS_SUPPORT_OPERATION_INVENTORY_H
