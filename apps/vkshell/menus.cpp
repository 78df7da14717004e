// SPDX-License-Identifier: Apache-2.0
#include "menus.h"

#include <cstdio>
#include <string>

#include "console_io.h"
#include "screens/screens.h"
#include "vkshell.h"

namespace {

// Builds the console's menu tree and opens its submenus. A builder clears a three-column menu,
// then fills it through Column, which hands the user's access mask, the bits an entry asks for and
// the shared header to CreateMenuOption. What appears therefore depends on that mask and on global
// flags read while building. A submenu entry carries a launcher, which passes the matching builder
// to RunSubmenu; this rebuilds the submenu from the mask and header kept in the chosen entry, then
// runs it. The clearing has to come before the first Column, because columns only write the slots
// they use.
constexpr DWORD kAclUsers = 0x10;
// An entry's mask is met by one shared bit, so bits joined with | mean that either right is
// enough. An entry with mask 0 asks for no right.
constexpr DWORD kAclRemoteInfo = 0x20;
constexpr DWORD kAclListUsers = 0x40;
// The operator bit also opens entries that ask for other bits, as long as they are added with
// show_always true. A user with 0x80 alone thus sees the entries marked 0x10, 0x20 or 0x200.
constexpr DWORD kAclOperator = 0x80;
constexpr DWORD kAclBackup = 0x100;
constexpr DWORD kAclFirmware = 0x200;
// Used with show_always false, so the operator bit does not stand in for it: mask 0x80 hides the
// entry, mask 0x400 shows it.
constexpr DWORD kAclMofN = 0x400;

// One column being filled: its heading first, then its entries in order.
class Column {
 public:
  // The slots must already have been cleared by InitMenuArray. The column keeps the header and
  // title as pointers, so both strings have to outlive it, and the header also has to outlive the
  // menu, since its slots hold the same pointer.
  Column(SMenuOption* slots, DWORD acl, const char* header, const char* title, const char* heading)
      : slots_(slots), acl_(acl), header_(header), title_(title) {
    // The heading goes through the same call as the entries, with mask 0 so that no access mask
    // hides it. It takes slot 0 and moves count_ from 0 to 1, so the first visible entry lands in
    // slot 1. It has no title and no function to run.
    CreateMenuOption(slots_, &count_, acl_, 0, heading, header_, nullptr, kGroupHeading, nullptr, true);
  }
  // An operation; its screen is titled with this column's menu title.
  void Op(const char* text, pfnMenuOption fn, DWORD mask = 0, bool show_always = true) {
    // count_ goes in by address and advances only when the entry is placed. A hidden entry leaves
    // no gap: with mask 0 the Users column puts "Attributes" in slot 1 although three masked
    // entries are added before it.
    CreateMenuOption(slots_, &count_, acl_, mask, text, header_, title_, kGroupOperation, fn, show_always);
  }
  // A submenu entry; sub_title is the title of the menu it opens.
  void Sub(const char* text, const char* sub_title, pfnMenuOption fn, DWORD mask = 0,
           int group = kGroupSubmenu) {
    // The title stored here is the child menu's, not this column's, because RunSubmenu later reads
    // it from the entry as the screen title. It should match the title the child's builder gives
    // its own operations, or the title would change between the submenu and its operations.
    CreateMenuOption(slots_, &count_, acl_, mask, text, header_, sub_title, group, fn, true);
  }
  // The constructor has already placed the heading, so one is taken off: a heading and three
  // visible entries make count_ 4 and the result 3. A column whose entries are all hidden gives 0.
  int entries() const { return count_ - 1; }

 private:
  // Points into the caller's menu; the column doesn't own it. The array must have room for the
  // heading and the entries: the main menu's right column can need 14 slots, 13 entries and the
  // heading.
  SMenuOption* slots_;
  // The user's rights, not what an entry requires. They are stored in the slots as dwAcl, which is
  // how a submenu gets the same mask as its parent.
  DWORD acl_;
  const char* header_;
  const char* title_;
  // The next free slot, heading included. CreateMenuOption advances it through the pointer it is
  // given.
  int count_ = 0;
};

using Builder = int (*)(StScrn3Cols*, DWORD, const char*);

// Shared body of the launchers. The chosen entry supplies everything the submenu inherits, so
// option must point to a filled slot that stays valid until the submenu is left.
int RunSubmenu(HSESSIONCTX session, SMenuOption* option, Builder build) {
  // Each open submenu has its own array on the stack, so a nested submenu cannot overwrite the one
  // it was opened from. The array starts with no set content and relies on the builder to clear it
  // first.
  StScrn3Cols menu;
  // The count is ignored, so a submenu whose entries are all hidden is still shown, with its
  // heading only.
  build(&menu, option->dwAcl, option->szHeader);
  // The title comes from the parent's entry, while the operations inside carry the title their
  // builder chose.
  CreateMenuScreen(session, &menu, option->szTitle, option->szHeader, kSubMenu);
  // Gives 0 however the submenu was left; the result of CreateMenuScreen is not passed on.
  return 0;
}

// A submenu of operations only, in its left column under an empty heading.
struct Entry {
  // Entries are kept in static tables of string literals, so the text pointers stay valid for the
  // life of the program.
  const char* text;
  pfnMenuOption fn;
  // Bits of which the user needs at least one; 0 shows the entry without a check. The table has no
  // field for show_always, so an entry that must stay hidden from operators has to be added
  // through Column::Op.
  DWORD mask;
};

// The table is taken by reference to an array, so N is deduced and the loop follows the table's
// length. Adding a row needs no count to be updated, but a plain pointer would not compile here.
template <size_t N>
int SimpleMenu(StScrn3Cols* menu, DWORD acl, const char* header, const char* title, const Entry (&entries)[N]) {
  // Clears the three columns although only the left one is filled, so the other two hold nothing
  // left over from earlier use.
  InitMenuArray(menu);
  Column left(menu->pstLeftColumn, acl, header, title, "");
  // Table order is screen order among the visible entries. show_always keeps its default of true,
  // so operators see masked rows too.
  for (const Entry& e : entries) left.Op(e.text, e.fn, e.mask);
  return left.entries();
}

}  // namespace

// ---- main menu -------------------------------------------------------------
int CreateMainMenu(StScrn3Cols* menu, DWORD acl, const char* header) {
  // Needed when a menu is reused. Going from mask 0x80 to 0x400 takes the Users column from seven
  // entries to three, and without clearing, the last four would still be there.
  InitMenuArray(menu);
  Column keys(menu->pstLeftColumn, acl, header, "Keys/Objects", "Keys/Objects");
  // This entry and the other submenu entries name their launcher, not a builder; the builder runs
  // only when the entry is opened.
  keys.Sub("Generate...", "Keys/Objects - Generate", ObjSubCreate);
  keys.Op("Remove", ObjOptRemove);
  keys.Op("Attributes", ObjOptAttributes);
  keys.Sub("Import...", "Keys/Objects - Import", ObjSubImport);
  keys.Sub("Export...", "Keys/Objects - Export", ObjSubExport);
  keys.Op("List", ObjOptList);
  // Sits before "Permissions..." and so shifts what follows: "Permissions..." is in slot 7 without
  // the flag and in slot 8 with it. Code that finds entries by slot must allow for this.
  if (g_bolLegacy) keys.Op("List(Pkcs11)", ObjP11OptList);
  keys.Sub("Permissions...", "Keys/Objects - Permissions", ObjSubPermissions);
  // The only check of this flag; the Key Backup builder does not test it again.
  if (g_bolNewBackup) keys.Sub("Key Backup...", "Keys/Objects - Key Backup", ObjSubKeyBackup);

  // For the operator bit alone this column shows seven entries, from "Create" to "My Password".
  // "Attributes" and "My Password" have no mask and are there for any user.
  Column users(menu->pstCenterColumn, acl, header, "Users", "Users");
  users.Op("Create", UsrsOptCreate, kAclUsers);
  users.Op("Remove", UsrsOptRemove, kAclUsers);
  users.Op("List", UsrsOptList, kAclListUsers);
  users.Op("Attributes", UsrsOptAttributes);
  users.Op("Trust Relations", UsrsOptTrustRelations, kAclOperator);
  // Either bit is enough: the mask is 0x200 | 0x40 = 0x240, so 0x40 alone or 0x200 alone shows the
  // entry. With 0x200 alone the user sees it without seeing "List".
  users.Op("Password Policy", UsrsOptPasswordPolicy, kAclFirmware | kAclListUsers);
  users.Op("My Password", UsrsOptMyPassword);
  // Passing false for show_always keeps the entry from operators who lack the M of N bit; with
  // mask 0 it is hidden as well.
  users.Op("My Auth M of N", UsrsOptMySession, kAclMofN, false);
  if (g_bolAccessToken) users.Sub("Access Tokens...", "Users - Access Tokens", UsrsSubAccessTokens);

  // The longest column. With the operator bit, the tools flag and the smart-card flag set it holds
  // 13 entries; with mask 0 and only the smart-card flag it holds "Modules...", "Smart-card..."
  // and "Tests...".
  Column hsm(menu->pstRightColumn, acl, header, "HSM", "HSM");
  hsm.Op("Info", HSMOptGetInfo, kAclRemoteInfo);
  hsm.Sub("Logs...", "HSM - Logs", HSMSubLogs, kAclRemoteInfo);
  hsm.Sub("Backup...", "HSM - Backup", HSMSubBackup, kAclBackup);
  hsm.Sub("Monitoring...", "HSM - Monitoring", HSMSubMonitoring, kAclRemoteInfo);
  hsm.Op("Firmware Update", HSMOptFirmwareUpdate, kAclFirmware);
  // The mask is tested here and not on the entries inside, so whoever can open this submenu sees
  // the whole of it. The same holds for "IP Filter..." and "Tools...".
  hsm.Sub("Replication...", "HSM - Replication", HSMSubReplication, kAclRemoteInfo);
  hsm.Sub("IP Filter...", "HSM - IP Filter", HSMSubIPFilter, kAclRemoteInfo);
  hsm.Op("Telemetry", HSMOptTelemetry, kAclRemoteInfo);
  hsm.Op("Policies", HSMOptPolicies, kAclRemoteInfo);
  if (g_bolHasHsmTools) hsm.Sub("Tools...", "HSM - Tools", HSMSubTools, kAclRemoteInfo);
  hsm.Sub("Modules...", "HSM - Modules", HSMSubModules);
  // Depends on the library having been loaded, not on a right, so even an operator does not see it
  // without the flag.
  if (g_bolIsScLibLoaded) hsm.Sub("Smart-card...", "HSM - Smart-card", HSMSubSmartCard);
  hsm.Sub("Tests...", "HSM - Tests", HSMSubTests);
  // Adds visible entries over the three columns. With mask 0 and only the smart-card flag set this
  // is 7 + 2 + 3 = 12.
  return keys.entries() + users.entries() + hsm.entries();
}

// ---- keys and objects ----------------------------------------------------------
int CreateMenuObjSubCreate(StScrn3Cols* menu, DWORD acl, const char* header) {
  // One call clears the whole menu, so it stands before the first column and must not be repeated
  // between columns, where it would wipe those already filled.
  InitMenuArray(menu);
  // Held once and given to the three columns, so their operations run under the same title
  // whichever column they stand in.
  const char* title = "Keys/Objects - Generate";
  Column sym(menu->pstLeftColumn, acl, header, title, "Symmetric keys");
  sym.Op("DES", ObjSubCreateOptDESKey);
  sym.Op("3DES", ObjSubCreateOpt3DESKey);
  sym.Op("DESX", ObjSubCreateOptDESXKey);
  sym.Op("AES", ObjSubCreateOptAESKey);
  sym.Op("ARC4", ObjSubCreateOptARC4Key);
  sym.Op("ARC5", ObjSubCreateOptARC5Key);
  sym.Op("HMAC", ObjSubCreateOptHMACKey);
  Column asym(menu->pstCenterColumn, acl, header, title, "Asymmetric keys");
  asym.Op("RSA", ObjSubCreateOptRSAKey);
  asym.Op("ECC", ObjSubCreateOptECCKey);
  // This flag and the firmware test below are separate conditions, so either entry can appear
  // without the other.
  if (g_bolIsHSMNewerThanV4) asym.Op("ECX", ObjSubCreateOptECXKey);
  // Asked on each build, so the answer is taken afresh whenever the submenu is opened.
  if (IsFWSupported("5.9.0.0")) asym.Op("PQC", ObjSubCreateOptPqc);
  Column objs(menu->pstRightColumn, acl, header, title, "Objects");
  objs.Op("MAP", ObjSubCreateOptMAPObj);
  if (g_bolLegacy) objs.Op("PKCS11 MAP", ObjSubCreateOptP11MAPObj);
  return sym.entries() + asym.entries() + objs.entries();
}

int CreateMenuObjSubPermissions(StScrn3Cols* menu, DWORD acl, const char* header) {
  // The rows have mask 0, so the four entries are there for any user who opens the menu.
  static const Entry entries[] = {{"Add", ObjSubPermissionsOptAdd, 0},
                                  {"Remove", ObjSubPermissionsOptRemove, 0},
                                  {"List Trustees", ObjSubPermissionsOptListTrustees, 0},
                                  {"List Trusters", ObjSubPermissionsOptListTrusters, 0}};
  return SimpleMenu(menu, acl, header, "Keys/Objects - Permissions", entries);
}

int CreateMenuObjSubKeyBackup(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Backup", ObjOptBackup, 0}, {"Restore", ObjOptRestore, 0}};
  return SimpleMenu(menu, acl, header, "Keys/Objects - Key Backup", entries);
}

int CreateMenuObjSubImport(StScrn3Cols* menu, DWORD acl, const char* header) {
  InitMenuArray(menu);
  // Filled by hand and not through SimpleMenu, because the table form can only add operations and
  // these three entries open submenus.
  Column left(menu->pstLeftColumn, acl, header, "Keys/Objects - Import", "");
  left.Sub("Symmetric Keys", "Keys/Objects - Import - Symmetric Keys", ObjSubImportSubSymKey);
  left.Sub("Asymmetric Keys", "Keys/Objects - Import - Asymmetric Keys", ObjSubImportSubAsym);
  left.Sub("Others", "Keys/Objects - Import - Others", ObjSubImportSubOther);
  return left.entries();
}

int CreateMenuObjSubImportSubSymKey(StScrn3Cols* menu, DWORD acl, const char* header) {
  // The TR-31 row uses the same function as the asymmetric menu. The slot's title tells the two
  // uses apart, here "Keys/Objects - Import - Symmetric Keys", and a change to that function
  // affects both menus.
  static const Entry entries[] = {{"With KEK", ImportWrappedSymKey, 0},
                                  {"Clear Text Key", ObjSubImportSubSymKeyOptImportClearText, 0},
                                  {"TR-31", ImportWrappedTR31, 0}};
  return SimpleMenu(menu, acl, header, "Keys/Objects - Import - Symmetric Keys", entries);
}

int CreateMenuObjSubImportSubAsym(StScrn3Cols* menu, DWORD acl, const char* header) {
  // Wrapped and clear-text import have their own functions here, unlike TR-31, which is shared
  // with the symmetric menu.
  static const Entry entries[] = {{"With KEK", ImportWrappedAsymKey, 0},
                                  {"Clear Text Key", ObjSubImportSubAsymOptClearText, 0},
                                  {"PKCS#8", ObjSubImportSubAsymOptImportP8, 0},
                                  {"PKCS#12", ObjSubImportSubAsymOptImportPKCS12, 0},
                                  {"Public Key", ObjSubImportSubAsymOptImportHsmPubKey, 0},
                                  {"TR-31", ImportWrappedTR31, 0}};
  return SimpleMenu(menu, acl, header, "Keys/Objects - Import - Asymmetric Keys", entries);
}

int CreateMenuObjSubImportSubOther(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Certificate", ObjSubImportSubOtherOptImportCertificate, 0},
                                  {"PKCS#7", ObjSubImportSubOtherOptImportCertChain, 0},
                                  {"File", ObjSubImportSubOtherOptImportFile, 0},
                                  {"PSKC Translate", ObjSubImportSubOtherOptPSKC, 0}};
  return SimpleMenu(menu, acl, header, "Keys/Objects - Import - Others", entries);
}

int CreateMenuObjSubExport(StScrn3Cols* menu, DWORD acl, const char* header) {
  InitMenuArray(menu);
  const char* title = "Keys/Objects - Export";
  Column left(menu->pstLeftColumn, acl, header, title, "");
  left.Sub("Symmetric Keys", "Keys/Objects - Export - Symmetric Keys", ObjSubExportSubSym);
  left.Sub("Asymmetric Keys", "Keys/Objects - Export - Asymmetric Keys", ObjSubExportSubAsym);
  // Certificates, PKCS#7 and files share one operation here, while the import side gives them a
  // submenu with separate entries.
  left.Op("Certificate / PKCS#7 / File", ObjSubExportSubOtherOptExportObj);
  left.Sub("BYOK", "Keys/Objects - Export - BYOK", ObjSubExportSubByok);
  return left.entries();
}

int CreateMenuObjSubExportSubSym(StScrn3Cols* menu, DWORD acl, const char* header) {
  // "With KEK" and TR-31 call the same functions as in the asymmetric export menu; only the
  // clear-text row has a function of its own.
  static const Entry entries[] = {{"With KEK", ExportWrappedKeyOption, 0},
                                  {"Clear Text Key", ObjSubExportSubSymOptExportClear, 0},
                                  {"TR-31", ExportTR31Option, 0}};
  return SimpleMenu(menu, acl, header, "Keys/Objects - Export - Symmetric Keys", entries);
}

int CreateMenuObjSubExportSubAsym(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"With KEK", ExportWrappedKeyOption, 0},
                                  {"Clear Text Key", ObjSubExportSubAsymOptClearText, 0},
                                  {"PKCS#8", ObjSubExportSubAsymOptExportP8, 0},
                                  {"PKCS#12", ObjSubExportSubAsymOptExportP12, 0},
                                  {"TR-31", ExportTR31Option, 0}};
  return SimpleMenu(menu, acl, header, "Keys/Objects - Export - Asymmetric Keys", entries);
}

int CreateMenuObjSubExportSubByok(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Azure", ExportByokAzure, 0}, {"AWS", ExportByokAws, 0}};
  return SimpleMenu(menu, acl, header, "Keys/Objects - Export - BYOK", entries);
}

// ---- users ------------------------------------------------------------------------
int CreateMenuUsrsSubAccessTokens(StScrn3Cols* menu, DWORD acl, const char* header) {
  // The one table that mixes masked and open rows: mask 0 leaves "Issue", "Revoke", "Details" and
  // "List", while 0x20 or the operator bit adds "Info" at the top and "Run GC" at the end.
  static const Entry entries[] = {{"Info", UsrsSubAccessTokensOptInfo, kAclRemoteInfo},
                                  {"Issue", UsrsSubAccessTokensOptIssue, 0},
                                  {"Revoke", UsrsSubAccessTokensOptRevoke, 0},
                                  {"Details", UsrsSubAccessTokensOptDetails, 0},
                                  {"List", UsrsSubAccessTokensOptList, 0},
                                  {"Run GC", UsrsSubAccessTokensOptRunGC, kAclRemoteInfo}};
  return SimpleMenu(menu, acl, header, "Users - Access Tokens", entries);
}

// ---- HSM ----------------------------------------------------------------------------
int CreateMenuHSMSubLogs(StScrn3Cols* menu, DWORD acl, const char* header) {
  InitMenuArray(menu);
  Column left(menu->pstLeftColumn, acl, header, "HSM - Logs", "");
  // Repeats the mask of the main menu's "Logs..." entry, so the rows stay hidden if the menu is
  // built for a user without that right.
  left.Op("Retrieve", HSMSubLogsOptRetrieveLogs, kAclRemoteInfo);
  left.Op("Clear", HSMSubLogsOptClearLogs, kAclRemoteInfo);
  left.Op("Follow", HSMSubLogsOptFollow, kAclRemoteInfo);
  // The flag and the mask must both allow it. The flag check is also why this menu is filled by
  // hand, since a static table has no place for a condition.
  if (g_bolHwLog) left.Op("Hardware", HSMOptSubLogsOptHardware, kAclRemoteInfo);
  return left.entries();
}

int CreateMenuHSMSubBackup(StScrn3Cols* menu, DWORD acl, const char* header) {
  // Asks for the same bit as the main menu's "Backup..." entry, so a user who gets in by that
  // entry sees both rows.
  static const Entry entries[] = {{"Backup", HSMSubBackupOptBackup, kAclBackup},
                                  {"Restore", HSMSubBackupOptRestore, kAclBackup}};
  return SimpleMenu(menu, acl, header, "HSM - Backup", entries);
}

int CreateMenuHSMSubMonitoring(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Monitor resources", HSMSubMonitoringOptMonitorResources, kAclRemoteInfo},
                                  {"Monitor sessions", HSMSubMonitoringOptMonitorSessions, kAclRemoteInfo}};
  return SimpleMenu(menu, acl, header, "HSM - Monitoring", entries);
}

int CreateMenuHSMSubReplication(StScrn3Cols* menu, DWORD acl, const char* header) {
  InitMenuArray(menu);
  Column left(menu->pstLeftColumn, acl, header, "HSM - Replication", "");
  left.Op("Info", HSMSubReplicationOptGetInfo);
  // The only submenu among operations here. It passes on the same user mask, and the Nodes table
  // adds no mask of its own.
  left.Sub("Nodes", "HSM - Replication - Nodes", HSMSubReplicationSubNodes);
  left.Op("Refresh", HSMSubReplicationOptRefresh);
  left.Op("Cross Check", HSMSubReplicationOptCrossCheck);
  left.Op("Notify Node Down", HSMSubReplicationOptNodeDown);
  left.Op("Set Domain", HSMSubReplicationOptSetDomain);
  return left.entries();
}

int CreateMenuHSMSubReplicationSubNodes(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"List", HSMSubReplicationSubNodesOptList, 0},
                                  {"Add", HSMSubReplicationSubNodesOptAdd, 0},
                                  {"Delete", HSMSubReplicationSubNodesOptDel, 0},
                                  {"Test", HSMSubReplicationSubNodesOptTest, 0}};
  return SimpleMenu(menu, acl, header, "HSM - Replication - Nodes", entries);
}

int CreateMenuHSMSubIPFilter(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Add", HSMSubIPFilterOptAdd, 0},
                                  {"Remove", HSMSubIPFilterOptRemove, 0},
                                  {"List", HSMSubIPFilterOptList, 0},
                                  {"Status", HSMSubIPFilterOptStatus, 0}};
  return SimpleMenu(menu, acl, header, "HSM - IP Filter", entries);
}

int CreateMenuHSMSubTools(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Ping", HSMSubToolsOptPing, 0},
                                  {"Tracert", HSMSubToolsOptTracert, 0},
                                  {"DRBG Health-Test", HSMSubToolsOptDrbgHealthTest, 0},
                                  {"Temporary SSP Zeroization Status", HSMSubToolsOptTsspZeroCompleted, 0}};
  return SimpleMenu(menu, acl, header, "HSM - Tools", entries);
}

int CreateMenuHSMSubModules(StScrn3Cols* menu, DWORD acl, const char* header) {
  InitMenuArray(menu);
  const char* title = "HSM - Modules";
  Column left(menu->pstLeftColumn, acl, header, title, "");
  left.Sub("SPB...", "HSM - Modules - SPB", HSMSubModulesSubSPB);
  left.Sub("EFT...", "HSM - Modules - EFT", HSMSubModulesSubEFT);
  // Added as an operation although its function runs a screen of its own. The slot therefore
  // carries this menu's title, "HSM - Modules", which the function's subtitle is printed from, and
  // the group of an operation.
  if (g_bolHasEFTD) left.Op("VAR Udeduv", HSMSubModulesSubEFTDirect);
  left.Sub("Safe Keeping...", "HSM - Modules - Safe Keeping", HSMSubModulesSubSafeKeeping);
  left.Sub("Blockchain...", "HSM - Modules - Blockchain", HSMSubModulesSubBlockchain);
  return left.entries();
}

int CreateMenuHSMSubModulesSubSPB(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Generate Key", HSMSubSPBOptGenKey, 0},
                                  {"Generate PKCS#10 CSR", HSMSubSPBOptGenP10CSR, 0},
                                  {"Import Certificate", HSMSubSPBOptImportCert, 0},
                                  {"Import PKCS#12", HSMSubSPBOptImportPKCS12, 0},
                                  {"Export PKCS#12", HSMSubSPBOptExportPKCS12, 0},
                                  {"Import PKCS#8", HSMSubSPBOptImportPKCS8, 0},
                                  {"Activate Certificate", HSMSubSPBOptActivateCert, 0},
                                  {"Get Certificate", HSMSubSPBOptGetCertificate, 0},
                                  {"Encode Message", HSMSubSPBOptEncode, 0},
                                  {"Decode Message", HSMSubSPBOptDecode, 0},
                                  {"Dump Message", HSMSubSPBOptDumpMessage, 0}};
  return SimpleMenu(menu, acl, header, "HSM - Modules - SPB", entries);
}

int CreateMenuHSMSubModulesSubEFT(StScrn3Cols* menu, DWORD acl, const char* header) {
  InitMenuArray(menu);
  // The start of the deepest branch: Modules, EFT, Import Key, Key Components and Distributed Key
  // Ceremony make five nested submenus, each with its menu array on the stack until it is left.
  Column left(menu->pstLeftColumn, acl, header, "HSM - Modules - EFT", "");
  left.Sub("Import Key...", "HSM - Modules - EFT - Import Key", HSMSubModulesSubEFTSubImportKey);
  left.Sub("Export Key...", "HSM - Modules - EFT - Export Key", HSMSubModulesSubEFTSubExportKey);
  left.Op("EMV CSR", ExportEMVCSR);
  return left.entries();
}

int CreateMenuHSMSubModulesSubEFTSubImportKey(StScrn3Cols* menu, DWORD acl, const char* header) {
  InitMenuArray(menu);
  Column left(menu->pstLeftColumn, acl, header, "HSM - Modules - EFT - Import Key", "");
  left.Op("With KEK DES/3DES", ImportWorkingKey);
  left.Sub("Key Components", "HSM - Modules - EFT - Import Key - Key Components",
           HSMSubModulesSubEFTSubImportKeySubComponents);
  return left.entries();
}

int CreateMenuHSMSubModulesSubEFTSubImportKeySubComponents(StScrn3Cols* menu, DWORD acl, const char* header) {
  InitMenuArray(menu);
  Column left(menu->pstLeftColumn, acl, header, "HSM - Modules - EFT - Import Key - Key Components", "");
  left.Op("Single-Session Key Ceremony", ImportKeyByParts);
  // The long title is written again in the builder that fills this submenu; change both together.
  left.Sub("Distributed Key Ceremony...",
           "HSM - Modules - EFT - Import Key - Key Components - Distributed Key Ceremony",
           HSMSubModulesSubEFTSubImportKeySubComponentsSubDistributed);
  return left.entries();
}

int CreateMenuHSMSubModulesSubEFTSubImportKeySubComponentsSubDistributed(StScrn3Cols* menu, DWORD acl,
                                                                        const char* header) {
  static const Entry entries[] = {{"Import part as a custodian", ImportKeyPartAsCustodian, 0},
                                  {"Assembly key", AssembleKeyFromParts, 0}};
  return SimpleMenu(menu, acl, header,
                    "HSM - Modules - EFT - Import Key - Key Components - Distributed Key Ceremony", entries);
}

int CreateMenuHSMSubModulesSubEFTSubExportKey(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"With KEK DES/3DES", ExportWorkingKey, 0},
                                  {"Key Components", ExportKeyParts, 0}};
  return SimpleMenu(menu, acl, header, "HSM - Modules - EFT - Export Key", entries);
}

int CreateMenuHSMSubModulesSubSafeKeeping(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Info", HSMSubSafeKeepingOptInfo, 0},       {"New", HSMSubSafeKeepingOptNew, 0},
                                  {"Split", HSMSubSafeKeepingOptSplit, 0},     {"Recover", HSMSubSafeKeepingOptRecover, 0},
                                  {"Match", HSMSubSafeKeepingOptMatch, 0},     {"Remove", HSMSubSafeKeepingOptRemove, 0}};
  return SimpleMenu(menu, acl, header, "HSM - Modules - Safe Keeping", entries);
}

int CreateMenuHSMSubModulesSubBlockchain(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Sign", HSMSubBlockchainOptSign, 0}};
  return SimpleMenu(menu, acl, header, "HSM - Modules - Blockchain", entries);
}

// Does not look at g_bolIsScLibLoaded; the main menu's entry is what keeps this menu out of reach
// when the flag is off.
int CreateMenuHSMSubSmartCard(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Inspect", HSMSubSmartCardOptInspect, 0},
                                  {"Change PIN", HSMSubSmartCardOptChangePin, 0},
                                  {"Create Server Master Key", HSMSubSmartCardOptCreateSvmk, 0},
                                  {"Erase", HSMSubSmartCardOptErase, 0},
                                  {"Create Partition Auth Seth", HSMSubSmartCardOptCreateSvmk, 0},
                                  {"Get Label", HSMSubSmartCardOptGetLabel, 0},
                                  {"Copy Set", HSMSubSmartCardOptCopySet, 0},
                                  {"Copy Card", HSMSubSmartCardOptCopyCard, 0}};
  return SimpleMenu(menu, acl, header, "HSM - Smart-card", entries);
}

int CreateMenuHSMSubTests(StScrn3Cols* menu, DWORD acl, const char* header) {
  static const Entry entries[] = {{"Symmetric", HSMSubTestsOptSymCrypt, 0},   {"Asymmetric", HSMSubTestsOptAsymCrypt, 0},
                                  {"RNG", HSMSubTestsOptRNG, 0},              {"Hashing", HSMSubTestsOptHashing, 0},
                                  {"XML", HSMSubTestsOptXML, 0},              {"CVV", HSMSubTestsOptCVV, 0},
                                  {"PKCS#7", HSMSubTestsOptPKCS7, 0},         {"OATH check", HSMSubTestsOptOATHCheck, 0},
                                  {"SVault", HSMSubTestsOptSVault, 0}};
  return SimpleMenu(menu, acl, header, "HSM - Tests", entries);
}

// ---- launchers ------------------------------------------------------------------------
#define VKSHELL_LAUNCHER(name) \
  int name(HSESSIONCTX session, SMenuOption* option) { return RunSubmenu(session, option, CreateMenu##name); }

// The macro uses the name twice: as the launcher, and after CreateMenu as the builder to call.
// This line defines ObjSubCreate, which runs CreateMenuObjSubCreate. A new submenu needs a builder
// with the matching name and signature, a line here and declarations of both in menus.h; without
// the builder the line does not compile.
VKSHELL_LAUNCHER(ObjSubCreate)
VKSHELL_LAUNCHER(ObjSubPermissions)
VKSHELL_LAUNCHER(ObjSubKeyBackup)
VKSHELL_LAUNCHER(ObjSubImport)
VKSHELL_LAUNCHER(ObjSubImportSubSymKey)
VKSHELL_LAUNCHER(ObjSubImportSubAsym)
VKSHELL_LAUNCHER(ObjSubImportSubOther)
VKSHELL_LAUNCHER(ObjSubExport)
VKSHELL_LAUNCHER(ObjSubExportSubSym)
VKSHELL_LAUNCHER(ObjSubExportSubAsym)
VKSHELL_LAUNCHER(ObjSubExportSubByok)
VKSHELL_LAUNCHER(UsrsSubAccessTokens)
VKSHELL_LAUNCHER(HSMSubLogs)
VKSHELL_LAUNCHER(HSMSubBackup)
VKSHELL_LAUNCHER(HSMSubMonitoring)
VKSHELL_LAUNCHER(HSMSubReplication)
VKSHELL_LAUNCHER(HSMSubReplicationSubNodes)
VKSHELL_LAUNCHER(HSMSubIPFilter)
VKSHELL_LAUNCHER(HSMSubTools)
VKSHELL_LAUNCHER(HSMSubModules)
VKSHELL_LAUNCHER(HSMSubModulesSubSPB)
VKSHELL_LAUNCHER(HSMSubModulesSubEFT)
VKSHELL_LAUNCHER(HSMSubModulesSubEFTSubImportKey)
VKSHELL_LAUNCHER(HSMSubModulesSubEFTSubImportKeySubComponents)
VKSHELL_LAUNCHER(HSMSubModulesSubEFTSubImportKeySubComponentsSubDistributed)
VKSHELL_LAUNCHER(HSMSubModulesSubEFTSubExportKey)
VKSHELL_LAUNCHER(HSMSubModulesSubSafeKeeping)
VKSHELL_LAUNCHER(HSMSubModulesSubBlockchain)
VKSHELL_LAUNCHER(HSMSubSmartCard)
VKSHELL_LAUNCHER(HSMSubTests)

int HSMSubModulesSubEFTDirect(HSESSIONCTX session, SMenuOption* option) {
  // Not made by the macro, because it has no builder or menu array: it redraws its own screen
  // until one of the two returns below is reached.
  for (;;) {
    // Header and subtitle are printed again in each round, so the screen starts fresh after the
    // pause.
    NewScreenHeader(option->szHeader);
    PrintSubTitle(option);
    int result = EftdConfigOption(session, option);
    // A non-zero result ends the loop at once, without the pause, and is handed to the caller
    // unchanged. Zero means go round again.
    if (result != 0) return result;
    EnterToContinue();
    // Checked after the pause and before the next round. Once input has ended nothing could answer
    // the screen any more, so without this test the loop could repeat for ever.
    if (ConsoleInputEnded()) return 1;
  }
}
