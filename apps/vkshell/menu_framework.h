// SPDX-License-Identifier: Apache-2.0
// menu_framework.h - the three-column menus and the conventions every
// screen shares: the cleared screen with its header, the subtitle line,
// framed warnings, the library error line and the ENTER pause.
//
// A menu is a StScrn3Cols of three columns of 18 slots; slot 0 of a column
// is its heading, slots 1..17 its entries. The operator picks left entries
// as 1..17, centre ones as 18..34 and right ones as 35..51; 0 leaves.
// Every entry runs a pfnMenuOption with the session and its own slot.
#ifndef VKSHELL_MENU_FRAMEWORK_H
#define VKSHELL_MENU_FRAMEWORK_H

#include <string>

#include "velkor.h"

struct _SMenuOption;
// 0 or positive: the menu goes on; negative: the session is unusable and
// the console ends with exit code -1.
typedef int (*pfnMenuOption)(HSESSIONCTX session, struct _SMenuOption* option);

enum MenuGroup { kGroupHeading = -1, kGroupEmpty = 0, kGroupOperation = 1, kGroupSubmenu = 2 };
enum MenuKind { kSubMenu = 0, kMainMenu = 1 };

inline constexpr int kMenuColumnSlots = 18;
inline constexpr int kMenuTextLen = 128;

typedef struct _SMenuOption {
  DWORD dwAcl;                   // the user's access mask when the slot was filled
  char szText[kMenuTextLen];     // entry text (slot 0: the column heading)
  int nGroup;                    // MenuGroup
  pfnMenuOption fnOption;        // handler or submenu launcher
  const char* szHeader;          // screen header (shared, not copied)
  char szTitle[kMenuTextLen];    // submenu: its title; operation: its menu's title
} SMenuOption;

typedef struct _StScrn3Cols {
  SMenuOption pstLeftColumn[kMenuColumnSlots];
  SMenuOption pstCenterColumn[kMenuColumnSlots];
  SMenuOption pstRightColumn[kMenuColumnSlots];
} StScrn3Cols;

void InitMenuArray(StScrn3Cols* menu);
bool ShouldShowMenuIten(DWORD user_acl, DWORD entry_acl, bool show_always);
void CreateMenuOption(SMenuOption* column, int* count, DWORD user_acl, DWORD entry_acl, const char* text,
                      const char* header, const char* title, int group, pfnMenuOption handler, bool show_always);
void ShowMenu(const StScrn3Cols* menu, const char* title, const char* header, int kind);
// The menu loop: returns when the operator chooses 0 (in a submenu also on
// an empty or non-numeric answer). A failed keep-alive probe, a negative
// handler result and the end of input end the process.
void CreateMenuScreen(HSESSIONCTX session, StScrn3Cols* menu, const char* title, const char* header, int kind);
// True once an operation of the menus failed: it showed an error line with
// the library's or the HSM's code (PrintLibErrorLine). The session then
// cannot end with the status of success. A cancel or a refused answer is
// no failure.
bool AnOperationFailed();
// Counts a failure that was reported some other way (a local file that
// could not be written), with the same rule as an error line.
void NoteOperationFailed();
// Counts a change the operator asked for and that was not made because a
// new secret differed from its confirmation, or was refused (longer than
// its field, or holding a control key): a session that had no failure
// then ends with 1 (cancelled), never with the status of success.
void NoteNewSecretUnconfirmed();
bool ANewSecretWasUnconfirmed();
// Counts a failure of the login's own steps that outlasts the session (the
// saved credential left with a password the HSM no longer takes): the
// session ends with the status of a failed operation whatever the menus do.
void NoteSessionFailed();

// Clears the screen and its scrollback, then prints the header.
void NewScreenHeader(const char* header);
// Text shown once under the header of the next cleared screen: what was
// printed just before a clear stays readable.
void KeepOnNextScreen(const std::string& text);
void PrintSubTitle(const char* title, const char* text);
void PrintSubTitle(const SMenuOption* option);
void PrintNewScreenWithSubTitle(const SMenuOption* option);
// lines: texts ended by an empty one; "\n" stands for an empty line.
void PrintFrameMsg(char brush, const char* const* lines);
void PrintLibErrorLine(const char* message, int code);
void PrintLibErrorLine(const char* message);
// After a request whose answer was lost (rv < 0), says what the HSM may
// have done: "<subject> '<name>' <rest>". Nothing for any other rv.
void PrintMayHaveLine(int rv, const char* subject, const char* name, const char* rest);
// The same for a change that has no name of its own (a setting of the HSM).
void PrintMayHaveLine(int rv, const char* words);
void EnterToContinue();
// Runs fn once after the pause that ends the running screen (or at once
// when it ends with none): a screen that took a key for itself (Ctrl-C on
// the monitors) keeps it until the operator has seen its result.
void AfterThisScreensPause(void (*fn)());
int ProbeHSMConnection(HSESSIONCTX session);

// What ends the console from inside the menus (the session is closed and
// the library finalised first). Set by the start-up code.
void SetConsoleEndHandler(void (*end)(HSESSIONCTX session, int exit_code));
[[noreturn]] void EndConsole(HSESSIONCTX session, int exit_code);

#endif  // VKSHELL_MENU_FRAMEWORK_H
