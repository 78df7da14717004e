// SPDX-License-Identifier: Apache-2.0
// menus.h - the console's menu tree: one builder per menu (CreateMenu plus
// the launcher's name) and the launchers that open the submenus. Builders
// apply the user's access mask and the flags of vkshell.h; launchers build
// their submenu afresh each time, so both are applied again.
#ifndef VKSHELL_MENUS_H
#define VKSHELL_MENUS_H

#include "menu_framework.h"

// Each builder returns the number of entries placed (headings not counted).
int CreateMainMenu(StScrn3Cols* menu, DWORD acl, const char* header);
// The count follows the flags and the firmware: 7 + 2 + 1 = 10 entries with none of the optional
// ones, 7 + 4 + 2 = 13 with ECX, PQC and PKCS11 MAP.
int CreateMenuObjSubCreate(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuObjSubPermissions(StScrn3Cols* menu, DWORD acl, const char* header);
// Gives two entries whatever g_bolNewBackup holds; the flag is tested by CreateMainMenu alone.
int CreateMenuObjSubKeyBackup(StScrn3Cols* menu, DWORD acl, const char* header);
// Its three entries open further submenus; it holds no operation itself.
int CreateMenuObjSubImport(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuObjSubImportSubSymKey(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuObjSubImportSubAsym(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuObjSubImportSubOther(StScrn3Cols* menu, DWORD acl, const char* header);
// Mixes three submenus with one direct operation, so the caller may find both kinds of group in
// the left column.
int CreateMenuObjSubExport(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuObjSubExportSubSym(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuObjSubExportSubAsym(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuObjSubExportSubByok(StScrn3Cols* menu, DWORD acl, const char* header);
// The result depends on acl: 4 for mask 0, 6 for 0x20.
int CreateMenuUsrsSubAccessTokens(StScrn3Cols* menu, DWORD acl, const char* header);
// Returns 0 for mask 0, as its entries are all masked. With 0x20 it returns 3, or 4 when
// g_bolHwLog is set.
int CreateMenuHSMSubLogs(StScrn3Cols* menu, DWORD acl, const char* header);
// Both entries need the backup bit or the operator bit; for mask 0x20 the result is 0.
int CreateMenuHSMSubBackup(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubMonitoring(StScrn3Cols* menu, DWORD acl, const char* header);
// The entries are unmasked, so the result is 6 for any acl. The right is tested on the main menu's
// entry.
int CreateMenuHSMSubReplication(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubReplicationSubNodes(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubIPFilter(StScrn3Cols* menu, DWORD acl, const char* header);
// Does not test g_bolHasHsmTools, so a direct call fills the menu even when the main menu would
// not offer it.
int CreateMenuHSMSubTools(StScrn3Cols* menu, DWORD acl, const char* header);
// Four entries, or five with g_bolHasEFTD, in which case "VAR Udeduv" takes slot 3 and the later
// ones move down by one.
int CreateMenuHSMSubModules(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubModulesSubSPB(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubModulesSubEFT(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubModulesSubEFTSubImportKey(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubModulesSubEFTSubImportKeySubComponents(StScrn3Cols* menu, DWORD acl, const char* header);
// The deepest menu of the tree. Its name repeats the path of launchers leading to it, which the
// launcher macro needs to pair the two.
int CreateMenuHSMSubModulesSubEFTSubImportKeySubComponentsSubDistributed(StScrn3Cols* menu, DWORD acl,
                                                                        const char* header);
int CreateMenuHSMSubModulesSubEFTSubExportKey(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubModulesSubSafeKeeping(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubModulesSubBlockchain(StScrn3Cols* menu, DWORD acl, const char* header);
// Like the Tools builder it leaves the flag to the main menu, here g_bolIsScLibLoaded.
int CreateMenuHSMSubSmartCard(StScrn3Cols* menu, DWORD acl, const char* header);
int CreateMenuHSMSubTests(StScrn3Cols* menu, DWORD acl, const char* header);

// Launchers (the fnOption of submenu entries): build the submenu with the
// entry's dwAcl and szHeader, run it titled with the entry's szTitle, 0.
int ObjSubCreate(HSESSIONCTX session, SMenuOption* option);
// For this and the launchers below, option must be a slot already filled by a builder, since its
// mask, header and title are read. The session is only passed on to the menu screen.
int ObjSubPermissions(HSESSIONCTX session, SMenuOption* option);
int ObjSubKeyBackup(HSESSIONCTX session, SMenuOption* option);
int ObjSubImport(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubSymKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubAsym(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubOther(HSESSIONCTX session, SMenuOption* option);
int ObjSubExport(HSESSIONCTX session, SMenuOption* option);
int ObjSubExportSubSym(HSESSIONCTX session, SMenuOption* option);
int ObjSubExportSubAsym(HSESSIONCTX session, SMenuOption* option);
int ObjSubExportSubByok(HSESSIONCTX session, SMenuOption* option);
// The stored dwAcl matters here, because the submenu has masked rows: an entry built for mask 0
// opens a menu without "Info" and "Run GC".
int UsrsSubAccessTokens(HSESSIONCTX session, SMenuOption* option);
int HSMSubLogs(HSESSIONCTX session, SMenuOption* option);
int HSMSubBackup(HSESSIONCTX session, SMenuOption* option);
int HSMSubMonitoring(HSESSIONCTX session, SMenuOption* option);
int HSMSubReplication(HSESSIONCTX session, SMenuOption* option);
int HSMSubReplicationSubNodes(HSESSIONCTX session, SMenuOption* option);
int HSMSubIPFilter(HSESSIONCTX session, SMenuOption* option);
int HSMSubTools(HSESSIONCTX session, SMenuOption* option);
// Reads g_bolHasEFTD again on each opening, so a change to the flag shows the next time the menu
// is entered.
int HSMSubModules(HSESSIONCTX session, SMenuOption* option);
int HSMSubModulesSubSPB(HSESSIONCTX session, SMenuOption* option);
int HSMSubModulesSubEFT(HSESSIONCTX session, SMenuOption* option);
int HSMSubModulesSubEFTSubImportKey(HSESSIONCTX session, SMenuOption* option);
int HSMSubModulesSubEFTSubImportKeySubComponents(HSESSIONCTX session, SMenuOption* option);
// Runs inside four other open submenus when reached from the main menu; leaving it returns to the
// Key Components menu.
int HSMSubModulesSubEFTSubImportKeySubComponentsSubDistributed(HSESSIONCTX session, SMenuOption* option);
int HSMSubModulesSubEFTSubExportKey(HSESSIONCTX session, SMenuOption* option);
int HSMSubModulesSubSafeKeeping(HSESSIONCTX session, SMenuOption* option);
int HSMSubModulesSubBlockchain(HSESSIONCTX session, SMenuOption* option);
int HSMSubSmartCard(HSESSIONCTX session, SMenuOption* option);
int HSMSubTests(HSESSIONCTX session, SMenuOption* option);
// "VAR Udeduv": the module's own screen in a loop until it gives non-zero.
int HSMSubModulesSubEFTDirect(HSESSIONCTX session, SMenuOption* option);

#endif  // VKSHELL_MENUS_H
