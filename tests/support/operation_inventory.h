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

// Holds, as constant text, what the console's operations do and what is left when one of their
// steps fails. There are two tables and no functions: kOperationInventory describes each
// operation's steps, words and failure handling, and kMeasuredChanges lists what a faultless run
// of some of them alters on disk. The two are tied by text alone, since a measured row's key is
// the where and operation of an inventory row joined with a slash. The compiler checks none of
// this, so a change to a page, its steps or its words has to be carried into the matching rows by
// hand.
struct OperationRow {
  // Not a key by itself: MS CAPI and Certificates have four rows each, AssistPanel three and
  // CloudCSPPanel two, so a row is found only by where and operation together. Wizard steps carry
  // a slash of their own, as in FirstBoot/CloudPage, and some operations do too, as in "open /
  // OK". Build the joined name from the two fields and compare it whole; splitting it at the first
  // slash would turn "FirstBoot/CloudPage/Login" into the page "FirstBoot". Names without a page
  // prefix also occur, such as EnsureHsmUserCredential, whose moment is "check".
  const char* where;      // page label, test-host entry, or FirstBoot/<page class>
  // For an operation that is also measured, this text must match the second table letter for
  // letter: "MS CAPI" with "open" pairs with "MS CAPI/open", so a renamed button needs both tables
  // changed. One row may cover several actions, as "Activate / Deactivate" does for
  // TelemetryPanel, and then its other fields describe each of them in turn. A moment that no
  // button starts is named by a plain word, such as "open" for the login lines that MS CAPI moves
  // out of the provider file, or "show" for the HSM Information reads.
  const char* operation;  // the button or moment
  // Kept by hand beside step_list, and it decides whether a row needs its failures tested: from 2
  // up it does, while 0 and 1 may go without. Certificates/Import counts 9, six on the HSM (1 to
  // 6) and three local writes (7 to 9). Where a row covers several actions the count is that of
  // the longest: TelemetryPanel has 4 for activating, although deactivating takes 3. Requests to
  // the cloud service count as well, as in AccountMngSignUp, whose 5 steps are the sign-up, three
  // for storing the account and the login.
  int steps;              // changes plus HSM requests (0: reads only)
  // The numbers in this text are references, so renumbering a step means going through the other
  // fields too: Log/Apply's later_failure says "2 failing: log_path put back", which makes sense
  // only while step 1 is the removal of log_path. Other rows point here as well;
  // CloudCSPPanel/Containers speaks of "CloudPanel steps 4-6". Values written together are one
  // step because they succeed or fail together, as the four variables of PKCS#11/Apply do. The
  // order matters where a row says so: Certificates/Import finishes the association on the HSM
  // before any local write.
  const char* step_list;  // in order
  // Text in angle brackets stands for a value filled in at run time, as in "New user <user>
  // created on the HSM <address>.". Several rows hold more than the bare message: HSM/Apply adds
  // in parentheses that the words come only after the header's login went through, and
  // AccountMngSignUp lists two messages in their order. Comparing the whole field with what a
  // dialog shows would therefore fail for such rows. An empty text does not mean that nothing
  // changed; Certificates/Disable takes two steps and has no words of success here.
  const char* success;    // words shown on success ("" none)
  // A bare name is a call that must answer true; where success has another value the comparison is
  // written out, as in "ConfigureCspForHsm == 0" or "AddCertificateToStore == kStoreLinked".
  // "SaveSecret x2" means two calls, both relied on. One call may stand for several steps:
  // SaveCloudAccount covers the password, the settings group and currentacc. It is named in four
  // rows (CloudPanel, AccountMng, AccountMngSignUp and FirstBoot/CloudPage), so a change to what
  // its true means touches all four. Empty is no sign of a harmless row: AddUser has three steps
  // and nothing here.
  const char* saves;      // saves whose true is relied on
  // Tells what remains after a stop, and the rows differ on purpose. Some undo: when step 2 of
  // PKCS#11/Apply fails, step 1 is put back, but only while the file still holds what this Apply
  // wrote, so that another program's newer value stays. Some keep the earlier work: names
  // SharePartition moved before the failure stay moved. A refusal and a lost reply are also kept
  // apart, because after a lost reply the HSM may have acted; the words then say "maybe made"
  // instead of claiming that nothing happened. Keep these distinctions when changing an error
  // path.
  const char* later_failure;  // what a failing later step does now
  // The one field that may be null, so test it before using it as text; the others are at least
  // "". Null on a row of two steps or more means that its failures are covered by the step table,
  // as for CSPConfig/OK with 2 steps. Null on a row of 0 or 1 steps, such as ChooseCloudAccount,
  // asks for nothing. Naming a test here does not keep an operation out of the measured table:
  // SecretConfig/OK names UserPagesTest and is measured too. The names are plain text, so renaming
  // a test does not break the build.
  const char* stepped_elsewhere;  // the test that fails each step, when not the step table of OperationStepsTest
};

// Rows are filled by position, and seven of the eight fields are strings, so slips still compile.
// A comma lost between two literals joins them into one field, and every later text moves up by
// one; the last field then becomes null without a word. Adjacent literals inside a field are
// joined on purpose, so each piece has to carry its own blank at the join. The length comes from
// the rows, so a new one needs no count changed. Being inline constexpr, the table is one object
// for all sources that include it and is ready before any dynamic initialization.
inline constexpr OperationRow kOperationInventory[] = {
    // ---- local environment pages
    {"HSM", "Apply", 5,
     "1 load-balance list files (all or none: temporaries first, then renamed, under their folders' locks); "
     "2 credential velkor_hsmuser (and through it the provider's credential, host, port); "
     "3 provider login again (ConfigureCspForHsm); 4 credential velkor_p11hsm (user and password); 5 environment file (list paths, "
     "MIRVAX_PKCS11_IP, HSM_OSSL_ENGINE_IP/USER, HSM_BALANCE_SUSPEND_TIME; the older names dropped or moved) as one "
     "write",
     "Success / New Settings have been applied. (only after the header's login with the applied settings went "
     "through; a refusal there is the HSM's error box instead)",
     "SaveLoadBalanceList, SaveSecret x2, ConfigureCspForHsm == 0, WritePageEnvironment",
     "stops at the failing step, no \"applied\"; what steps 1-4 changed (list bytes and mode, "
     "the provider's file, the three logins) is put back, a login only while the store still holds what this Apply "
     "wrote (one another program stored since stays); one box gives the causes and names what cannot be put back; "
     "a user or password past the HSM's 16 bytes is refused before anything is written; the list keeps every "
     "server the page did not change, with its port and form (port 4433 for added servers only); a list the "
     "library would refuse (a port not from 1 to 65535, an address that is no text), a list changed since the "
     "page read it (a second save at once) or a cut listing of the environment folders is refused with words, "
     "nothing written; an address that does not resolve is asked about (No: nothing written)",
     nullptr},
    {"Session", "Apply", 1,
     "environment file: the cache switch and each number field that holds a number (an empty unset time-out is "
     "not written) and the older names' move as one write, then the process",
     "Success / New Settings have been applied.", "WritePageEnvironment",
     "nothing changed (the older names kept), the write error shown",
     nullptr},
    {"Log", "Apply", 2,
     "1 provider file: its log_path removed; 2 environment file: HSM_LOG_DIR, HSM_LOG_LEVEL and the older names' "
     "move as one write, then the process",
     "Success / New Settings have been applied.", "DeleteCspSetting, WritePageEnvironment",
     "a provider's file that cannot be read (a FIFO): stopped before any change, the file and cause said; "
     "1 failing: nothing changed, the file's error shown; 2 failing: log_path put back in its place, the write "
     "error shown, the older names kept; a put-back that fails is named in the same one box",
     nullptr},
    {"Engine", "Apply", 1, "environment file: HSM_OSSL_ENGINE_ENCRYPTED, then the process",
     "Success / New Settings have been applied.", "WriteEnvironmentSettings",
     "nothing changed (the box keeps reading the file's value)", nullptr},
    {"PKCS#11", "Apply", 2, "1 environment file: the four variables as one write; 2 credential velkor_p11hsm",
     "Success / New Settings have been applied.", "WriteEnvironmentSettings, SaveSecret",
     "step 2 failing puts step 1 back (file and process), each switch only while the file still holds what the "
     "Apply wrote (one another program set since stays and is named); a put-back that fails is named in the same "
     "one box, and the process keeps following the file", nullptr},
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
    {"Certificates", "Issue (authority's issuance)", 9,
     "1 registration servers (CA); 2 validation (CA); 3 issue session (CA); 4 key generation (HSM; an older key of "
     "the name renamed first); 5 certificate request (HSM); 6 term signature (HSM); 7 issue request (CA); 8 "
     "certificate fetched (CA); 9 certificate object written (HSM), then the personal store's copy",
     "progress: Certificate installed, you can use it now", "install == D_SUCCESS (a reply that is no certificate "
     "is a failure)",
     "before the authority took the request: the key removed again and renamed keys named back, or the key that "
     "could not be removed named with the HSM and why (a refused stored password said as such); a refused or lost "
     "rename or key generation: the stop, its cause, the key that may have been renamed or made (after a time-out "
     "a rename is never said undone on a check), renamed keys named back (a key a lost generation made under a "
     "name this run freed removed first); after it: the key stays, named with the HSM; a certificate object not "
     "written: its cause, and after a lost reply that it may be on the HSM; the personal store's copy, its "
     "container or the key's metadata not written: what is on the HSM and what is missing, no progress to 100; the "
     "authority's refusal in the user's words, its own text quoted, in the step's one box",
     "CaIssuanceProcedure (certificates/ca_issuance_test.cpp, EachStepFailsInTurn); IssuanceSim "
     "(certificates/ca_issuance_e2e_test.cpp, HsmAndStoreStepsFailInTurn); CertLoadersSim (install of a reply "
     "that is no certificate)"},
    {"Certificates", "Import", 9,
     "1 the partition's names listed (HSM, the provider's login); 2 session (HSM); 3 key import (HSM, request 19); 4 "
     "certificate object written (HSM, request 25); reads of the two objects for the page's rows; 5 session of the "
     "console's login (HSM); 6 the certificate object's metadata read (and the key's, when the certificate carries "
     "an id) and, when unlabelled or half associated, the association (HSM), before any local write; 7 personal store copy (a file); 8 its key record (a file); 9 the container entry "
     "(provider file); then the offer of the cloud import and the page's reload (a load of its own: its failed "
     "listing is its own box after the import's)",
     "OK / The certificate was imported successfully.",
     "ListHsmObjectNames == 0, ImportPkcs12ToHsm == 0, AddCertificateToStore == kStoreLinked",
     "1 failing: Importing '<key>' to the HSM <address> failed: its objects could not be listed before the "
     "import: <cause>. Nothing was imported.; 2-4 failing: Importing '<key>' to the HSM <address> failed while "
     "opening a session with it / importing its key / writing its certificate: <cause>. (the step from the "
     "import's own report, not from what the HSM holds), what the import made removed again "
     "(or named with the HSM when it could not be; after a time-out, what it may still make named as maybe made), "
     "each object only after it was read back on the removal's session (request 4, then 9 for the key's public "
     "half, 20 for a certificate object's bytes) and found to hold what the file put there: an object another "
     "program put under the name since stays and is named as replaced, one it removed is named as gone, one that "
     "cannot be read back stays with the read's cause; 5-9 failing: Error / The certificate was imported to the HSM "
     "<address> as the key <key> and the certificate <object>, but its copy in the personal store is not usable: "
     "<cause>. (a container entry that failed leaves the copy without a key record)",
     "CertificatePanelSim (certificates/certificate_panel_test.cpp, ImportEachStepFailsInTurn); Pkcs12TakeBackSim "
     "(certificates/pkcs12_import_e2e_test.cpp: another program's object under the names stays)"},
    {"Certificates", "Enable (and the link a page load repairs)", 3,
     "1 the HSM's association of the key with its certificate object (session 17/1/544; metadata reads, request "
     "54; the key opened, 4; two metadata reads and the certificate's then the key's metadata written, 54), "
     "before any local write; a certificate whose id its key does not carry is associated again; 2 personal store copy (a file; none at load, the store holds it); 3 its container entry (provider file)",
     "", "AddCertificateToStore / LinkCertificateToContainer == kStoreLinked",
     "Error / Enabling the certificate of the key <key> on the HSM <address> failed: <cause>. (a refused "
     "association: nothing was kept; a lost or late one: the certificate may have been associated on the HSM, "
     "nothing local written; no session or the read of the label before it failing: nothing was associated, "
     "nothing kept; a container the provider's file already has for the certificate and the key is the link, one "
     "naming another key stops it before the HSM is asked (named, nothing kept); the certificate object's metadata "
     "written and the key's refused or lost: said, nothing local written, the next Enable completes it; a copy "
     "the store holds without a link is linked; at load: one box naming each key whose link failed, with its "
     "cause)",
     "CertificatePanelSim (certificates/certificate_panel_test.cpp, EnableEachStepFailsInTurn, "
     "EnableAssociationEachRequestFailsInTurn)"},
    {"Certificates", "Disable", 2,
     "1 the provider's container entry deleted (provider file); 2 personal store copy deleted (a file removed; the "
     "entry is put back in its place when it fails)", "",
     "DeleteCspContainer, CertStore::Delete",
     "one box: Error / Disabling the certificate of the key <key> on the HSM <address> failed: <cause>. with the "
     "file's own line and what now exists (a provider's file that cannot be read, a FIFO or one without the right "
     "to read it: stopped before step 1, never waited on nor replaced, nothing changed; step 1 failing, a read-only "
     "folder: nothing changed; step 2 failing: the entry put back in its place, or named as gone)",
     "CertificateDisableTest (certificates/certificate_disable_test.cpp); CertificatePanelSim "
     "(certificates/certificate_panel_test.cpp, step 1)"},
    // ---- HSM user dialogs and the current-user page
    {"SecretConfig", "OK", 3,
     "1 login tried on lastip (HSM); 2 credential velkor_hsmuser+serial; 3 through it the provider's credential and "
     "host", "Credentials settings / HSM user \"<user>\" set sucessfully.", "SaveHsmSecret",
     "a user or password past 16 bytes refused before the login; a refused login or store keeps the dialog open, "
     "nothing stored; the provider's file refused after 2: the logins 2-3 wrote taken back (while still theirs), "
     "or the one box names those that stay", "UserPagesTest"},
    {"CSPConfig", "OK", 2,
     "1 credential velkor_csphsm (the dialog's user and password); 2 provider file: host (the HSM's address) and "
     "port 4433 as one write",
     "CSP settings / CSP settings set to IP: <address> User: <user>", "SaveSecret, SetCspHost",
     "a user or password past the HSM's 16 bytes (the provider cuts past 32 and 64) refused with the limit, "
     "nothing stored; 1 failing: nothing changed, the store's error said, the dialog ends without OK; 2 failing: "
     "the login put back as it was, the file's error said; a put-back that fails is named in the same one box",
     nullptr},
    {"AddUser", "OK", 3,
     "1 the HSM's serial (anonymous session, information request 57); 2 session with that HSM's stored login "
     "(HSM); 3 user created (HSM, request 21)",
     "New user / New user <user> created on the HSM <address>.", "",
     "1 failing: The user <user> was not created on the HSM <address>: the HSM's serial number ... could not be "
     "read: <cause>.; 2-3 failing: the HSM's error, no user (a creation whose answer was lost leaves the user "
     "whole; one that came after the time-out is said to be maybe made)",
     "UserStepsSim (users/user_steps_e2e_test.cpp)"},
    {"ChangePass", "open / OK", 6,
     "open: the page's HSM's password policy (HSM request 513) with that HSM's per-HSM login, none asked without "
     "one; OK: 1 session on the page's HSM with its per-HSM login (HSM); 2 password change (HSM request 18), a lost "
     "reply followed by a login with the new password, then the old one; 3 per-HSM login renewed; 4 console's login "
     "renewed when it names that user there; 5/6 provider's and module's login when the provider's host is that HSM",
     "Password change / Password from user <user> changed on the HSM <address>.", "RenewSecretPassword",
     "no per-HSM login: the HSM without one is named, nothing sent; 1-2 failing: nothing stored changes; a lost "
     "reply that the new password's login confirms is a success, one no login can tell says the password may have "
     "been changed on that HSM; 3-6 failing: the dialog says which stored logins keep the old password",
     "PasswordChangeSteps (users/password_change_e2e_test.cpp)"},
    {"SharePartition", "add / remove", 3,
     "per selected name: session (HSM), the name's mask read (HSM, request 30), the mask written (HSM, request 23)",
     "the list shows the moved names", "",
     "stops at the first failing name after the error dialog; a refused mask read writes nothing; names moved "
     "before stay moved and the list shows them; a write that came after the time-out is said to be maybe made",
     "UserStepsSim (users/user_steps_e2e_test.cpp)"},
    {"AssistPanel", "Change user", 3,
     "1 login tried on lastip (HSM); 2 per-HSM login; 3 provider's credential and host",
     "User changed / Changed to: <user>", "SaveHsmSecret",
     "nothing said as success when the store refused; as SecretConfig/OK when the provider's file is refused",
     "UserPagesTest"},
    {"AssistPanel", "Change to your AD user", 4,
     "1 login tried on lastip as the mapped directory user (HSM); 2 credential velkor_csphsm; 3 credential "
     "velkor_hsmuser+serial; 4 through it the provider's credential again and its host (port 4433 when the host "
     "is new)",
     "Credentials settings / HSM user \"<account>\" set sucessfully.", "SetCspCredential, SaveHsmSecret",
     "a user or password past the HSM's 16 bytes refused before the login, nothing sent or stored; a refused login "
     "or store: nothing stored, said; 3 or 4 failing: what 2-4 wrote taken back while the store still holds it as "
     "written (a login another program stored since stays), the one box names a login that stays",
     "AdIntegrationSim (the login and its limits)"},
    {"AssistPanel", "Change password", 6, "the ChangePass dialog with the page's HSM (serial and address)",
     "Password change / Password from user <user> changed on the HSM <address>.", "RenewSecretPassword",
     "as ChangePass",
     "PasswordChangeSteps (users/password_change_e2e_test.cpp)"},
    {"EnsureHsmUserCredential", "check", 2, "1 per-HSM login tried (HSM); 2 deleted when the HSM refuses it", "", "",
     "only the HSM's refusal (5002) deletes the login; an HSM not reached keeps it and its error is said",
     "UserStepsSim (users/user_steps_e2e_test.cpp); AdIntegrationSim"},
    // ---- cloud pages
    {"CloudCSPPanel", "Apply", 3,
     "1 credential velkor_cloud_apikey_<account>; 2 credential velkor_cspcloud; 3 provider file vs_timeout",
     "Success / New Settings have been applied.", "SaveSecret x2, SetCspVsTimeout",
     "a failing step puts the earlier ones back; one that cannot be put back is named in the same one box; a "
     "refused store writes nothing", nullptr},
    {"CloudCSPPanel", "Containers", 3,
     "1 service login with the stored account (POST /account/login, as CloudPanel steps 4-6: accountid, API key); "
     "then the container list (GET /api/key) and the provider file's [containers] cells",
     "", "CloudLogin == 0",
     "a failed login, said also when no answer came, opens nothing", "CloudSteps (cloud/cloud_steps_e2e_test.cpp)"},
    {"CloudPanel", "Login / Logout / Upload certificates", 6,
     "login: 1-3 the dialog's account (AccountMng/Login: password under velkor_cloud_password_<account>, a new "
     "account's settings group, currentacc); 4 service login (POST /account/login); 5 accountid setting on a first "
     "login; 6 API key (POST /account/api_key and credentials velkor_cloud_apikey_<account> and velkor_cspcloud, or "
     "the stored key copied to velkor_cspcloud); logout: session forgotten, password deleted; upload: HSM list then "
     "one upload per certificate (stops at the first refused)",
     "Login successful / Account logged in successfully.; upload: Certificates imported / Your certificates were "
     "imported correctly.", "SaveCloudAccount (through the dialog), DeleteSecret (logout)",
     "a login the dialog could not store is not tried (the one stored before would be used); a failed login, said "
     "also when no answer came, puts the stored accounts back (passwords, current account) or names the e-mail "
     "whose password stays; a logout whose password stays stored says so; step 6 (the API key) failing is a failed "
     "login: said by its step, no success, the accounts put back; step 5 failing is said by its writer",
     "CloudSteps (cloud/cloud_steps_e2e_test.cpp)"},
    {"TelemetryPanel", "Activate / Deactivate", 4,
     "activate: 1 bind string from the service (POST /hsm, or GET /hsm/<id>); 2 setting bindid; 3 session (HSM); 4 "
     "bind (HSM, request 522); deactivate: 1 session (HSM); 2 unbind (HSM, request 522); 3 setting bindid cleared",
     "Success / Telemetry has been activated successfully. / Telemetry has been successfully disabled.",
     "RequestHsmBindString, WriteSetting bindid (both), BindHsm == 0, UnbindHsm == 0",
     "activate: a binding whose id could not be kept is removed again; a failed bind is unbound (an answer lost "
     "after the HSM bound) and the service's binding removed, or named as staying; deactivate: a failed unbind is "
     "said and nothing changes; a bindid that could not be cleared is said, naming the HSM",
     "CloudSteps (cloud/cloud_steps_e2e_test.cpp)"},
    {"AccountMng", "Login", 3,
     "the typed account stored (SaveCloudAccount): 1 password under velkor_cloud_password_<account>, the account "
     "named before anything is written (a stored e-mail's group, else the next accN); 2 a new account's settings "
     "group (email); 3 currentacc; the login is the caller's (CloudPanel, a login retry)",
     "", "SaveCloudAccount",
     "a failing step takes back the ones before (the password deleted or put back, the new group removed); one box "
     "says the account's login was not stored, the store's or file's cause and what stays; the dialog ends with "
     "wxID_CANCEL and the caller does not log in",
     "CloudSteps (cloud/cloud_steps_e2e_test.cpp: AccountStoreEachStepFailsInTurn, CloudLoginEachStepFailsInTurn); "
     "test_cloud_pages.py (the dialog's end and its one box)"},
    {"AccountMngSignUp", "Create", 5,
     "1 sign-up at the service (POST /account/sign_up); 2-4 the account stored as AccountMng/Login; 5 login "
     "(POST /account/login), tried only with the login stored",
     "New account / New account created, please confirm your account in your email before you proceed + The "
     "account <e-mail> exists in VELKOR Nimbral; its login is stored in this computer.; then Login successful / "
     "Account logged in successfully.",
     "CloudSignUp's stored flag (SaveCloudAccount)",
     "1 failing: the service's error, nothing stored; 2-4 failing: the account exists at the service and cannot be "
     "taken back: one box says it was created and that its login is not stored (with the cause), no login, the "
     "dialog ends with wxID_CANCEL; 5 failing (error, no answer, not yet confirmed): the login's error, the account "
     "said created with its login stored, which stays for the login once confirmed",
     "CloudSteps (cloud/cloud_steps_e2e_test.cpp: CloudSignUpEachStepFailsInTurn); test_cloud_pages.py"},
    {"ChooseCloudAccount", "OK", 1, "setting currentacc (MakeCloudAccountCurrent)", "", "MakeCloudAccountCurrent",
     "a setting that could not be written is said by its writer and the list ends as cancelled", nullptr},
    // ---- first-boot wizard
    {"FirstBoot/WarningPage", "Next", 3,
     "initialization password to the device (MI_MINI_AUTH); the report file (once: the first password the device "
     "took); service start (MI_SVC_START)",
     "", "WriteInitPasswordReport",
     "one box a click; a service that does not start leaves the page saying the device keeps the password it took, "
     "with the report's path (or that it could not be saved) in that box; a later Next with another password is "
     "refused with that cause, nothing sent; the same one only starts the service",
     "FirstBootStepsTest"},
    {"FirstBoot/FirmUpdatePage", "Start Update", 6,
     "fetch the version, download the pack, push as master, reboot, wait, log in again and start the service", "",
     "DownloadToFile",
     "the step's error shown; the wizard stays; a push whose reply was lost says the device may have the pack",
     "FirstBootStepsTest, HsmKeysSim.FirmwarePackAskedBeforeAndAfterThePush"},
    {"UpdateFirm", "Start Update", 4,
     "download the pack, push it with the typed login (HSM request 504), reboot, log in again", "", "DownloadToFile",
     "the push's error shown; a push whose reply was lost says, naming the device, that it may have the pack",
     "HsmKeysSim (FirmwarePackAskedBeforeAndAfterThePush)"},
    {"FirstBoot/ChangeUserPage", "show / Change master user password", 6,
     "show: the factory master login stored as velkor_hsmuser+serial; change: session on the device being set up "
     "with that login (HSM), password change (HSM), then that device's stored copies",
     "Message / Changed master user password successfully on the HSM <address> (serial <serial>)",
     "SaveHsmSecret, RenewSecretPassword",
     "a login of another user, or none, is refused before anything is sent and said (the device and the login's "
     "user); a lost reply as ChangePass; copies that kept the old password are named; a factory password past the "
     "HSM's 16 bytes (the setting) is refused when shown, said, nothing stored",
     "PasswordChangeSteps (users/password_change_e2e_test.cpp); OperationStepsTest (the login's limits)"},
    {"FirstBoot/CloudPage", "Login", 4, "1-3 account stored as AccountMng/Login; 4 service login",
     "Login successful / Account logged in successfully.", "SaveCloudAccount",
     "a login that could not be stored is said in one box and not tried; a failed login: the error box and the "
     "question whether to remove the entry", "FirstBootStepsTest"},
    {"FirstBoot/CustodianPage", "Next", 2, "both shadows to the device (MI_MINI_AUTH)", "", "",
     "a refused shadow keeps the wizard on the step", "FirstBootStepsTest"},
};

// What each operation of OperationStepsTest's step table changes, as the
// disk records it in a run without a fault (the files' bytes and the
// credential store's entries), and the words and saves of its inventory
// row. OperationStepsTest.EachOperationChangesWhatItsMeasuredRowSays runs
// every row of that table and fails on any change not listed here, and on
// any listed change that did not happen; an operation that changes two
// things or more must have as many steps in its inventory row.
struct MeasuredChanges {
  // Must equal an inventory row's where, a slash and its operation: "AssistPanel" and "Change to
  // your AD user" give "AssistPanel/Change to your AD user". The rows below each have such a
  // partner. The step table of OperationStepsTest uses the same spelling, so a renamed page or
  // button is changed in three places. Unlike the inventory, where one row may describe several
  // buttons, each name here stands for one operation that can be run once and compared with the
  // disk before and after.
  const char* operation;  // where/operation, as in the step table
  // Lists things that differ afterwards, each once however often it was written: steps 3 and 4 of
  // MS CAPI/Apply both write the provider file, which appears a single time. Names are those of
  // the measured run, so the inventory's velkor_hsmuser+serial is velkor_hsmuserSN1 here and its
  // <account> is acc1. The order is by bytes over the whole entry, which puts credentials first,
  // then the environment file, then the provider file; a new entry goes into its sorted place,
  // with "; " between entries and none at the end.
  const char* changes;    // "; "-separated, sorted
};

// The number of things in a row may not exceed the steps of its inventory row once there are two
// or more. HSM/Apply is at that limit, with five things for 5 steps, so a sixth needs its steps
// raised as well. Fewer is normal: MS CAPI/Apply has 4 steps and one changed thing, and the AD
// user row has 4 steps and three, because its first step is a login tried on the HSM. Only files
// and stored credentials count here, so what an operation changes on the HSM has to be read from
// the inventory.
inline constexpr MeasuredChanges kMeasuredChanges[] = {
    {"AssistPanel/Change to your AD user", "credential velkor_csphsm; credential velkor_hsmuserSN1; provider file"},
    {"CSPConfig/OK", "credential velkor_csphsm; provider file"},
    {"CloudCSPPanel/Apply", "credential velkor_cloud_apikey_acc1; credential velkor_cspcloud; provider file"},
    {"Engine/Apply", "environment file"},
    {"HSM/Apply",
     "credential velkor_csphsm; credential velkor_hsmuser; credential velkor_p11hsm; environment file; provider file"},
    {"Log/Apply", "environment file; provider file"},
    {"MS CAPI/Apply", "provider file"},
    {"MS CAPI/open", "credential velkor_csphsm; provider file"},
    {"PKCS#11/Apply", "credential velkor_p11hsm; environment file"},
    {"SecretConfig/OK", "credential velkor_csphsm; credential velkor_hsmuserSN1; provider file"},
    {"Session/Apply", "environment file"},
};

}  // namespace velkorcon

#endif  // VQ_TESTS_SUPPORT_OPERATION_INVENTORY_H
