// SPDX-License-Identifier: Apache-2.0
#include "menu_framework.h"
#include "output_check.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_io.h"
#include "util.h"

namespace {

constexpr int kEntriesPerColumn = 17;
constexpr int kKeepAliveOp = 4;
constexpr DWORD kKeepAliveFlags = static_cast<DWORD>(-2371);

void (*g_end_handler)(HSESSIONCTX, int) = nullptr;
void (*g_after_pause)() = nullptr;

void RunAfterPause() {
  void (*fn)() = g_after_pause;
  g_after_pause = nullptr;
  if (fn != nullptr) fn();
}
std::string g_next_screen_note;
bool g_operation_failed = false;
// Operations (and submenus) running: an error line shown there is the
// failure of an operation of the session, unlike one of the login.
int g_operation_depth = 0;
// Error lines of the library or the HSM shown so far: an operation that
// showed one may have cost the session. A typed answer the screen refused
// is noted as a failure too, but sent nothing and costs no session.
unsigned g_error_lines = 0;

void PressEnter() {
  FlushConsoleInput();
  printf("\n%s\n\n", "Press ENTER key to continue...");
  fflush(stdout);
  std::string line;
  ReadConsoleLine(line, 4095);
}

void DrawSlot(const SMenuOption& slot, int number, int heading_width, int entry_width) {
  if (slot.nGroup == kGroupHeading) {
    printf("%-*s", heading_width, slot.szText);
  } else if (slot.nGroup == kGroupEmpty) {
    printf("%-*s", heading_width, "");
  } else {
    printf("%2d - %-*s", number, entry_width, slot.szText);
  }
}

}  // namespace

void InitMenuArray(StScrn3Cols* menu) {
  memset(menu, 0, sizeof(*menu));
  for (int i = 0; i < kMenuColumnSlots; ++i) {
    menu->pstLeftColumn[i].nGroup = kGroupEmpty;
    menu->pstCenterColumn[i].nGroup = kGroupEmpty;
    menu->pstRightColumn[i].nGroup = kGroupEmpty;
  }
}

bool ShouldShowMenuIten(DWORD user_acl, DWORD entry_acl, bool show_always) {
  return entry_acl == 0 || (user_acl & entry_acl) != 0 || (show_always && (user_acl & 0x80) != 0);
}

void CreateMenuOption(SMenuOption* column, int* count, DWORD user_acl, DWORD entry_acl, const char* text,
                      const char* header, const char* title, int group, pfnMenuOption handler, bool show_always) {
  if (!ShouldShowMenuIten(user_acl, entry_acl, show_always)) return;
  if (*count > kEntriesPerColumn) return;
  SMenuOption& slot = column[*count];
  snprintf(slot.szText, sizeof(slot.szText), "%s", text ? text : "");
  slot.szHeader = header;
  if (title != nullptr) snprintf(slot.szTitle, sizeof(slot.szTitle), "%s", title);
  slot.dwAcl = user_acl;
  slot.nGroup = group;
  slot.fnOption = handler;
  ++*count;
}

void ShowMenu(const StScrn3Cols* menu, const char* title, const char* header, int kind) {
  NewScreenHeader(header);
  printf("%s\n\n", title);
  for (int k = 0; k < kEntriesPerColumn; ++k) {
    const SMenuOption& l = menu->pstLeftColumn[k];
    const SMenuOption& c = menu->pstCenterColumn[k];
    const SMenuOption& r = menu->pstRightColumn[k];
    DrawSlot(l, k, 26, 21);
    DrawSlot(c, k + kEntriesPerColumn, 29, 24);
    DrawSlot(r, k + 2 * kEntriesPerColumn, 23, 18);
    if (l.nGroup == kGroupHeading || c.nGroup == kGroupHeading || r.nGroup == kGroupHeading) printf("\n");
    printf("\n");
  }
  printf("\n 0 - %s\n\n", kind == kMainMenu ? "Exit" : "Main Menu");
  printf("%s: ", "Option");
  fflush(stdout);
}

void CreateMenuScreen(HSESSIONCTX session, StScrn3Cols* menu, const char* title, const char* header, int kind) {
  for (;;) {
    // Typed-ahead input is dropped before the menu is drawn, so an answer
    // typed as soon as "Option: " shows is kept.
    FlushConsoleInput();
    ShowMenu(menu, title, header, kind);
    std::string line;
    bool too_long = false;
    if (!ReadConsoleLine(line, 63, &too_long)) EndConsole(session, 1);
    bool numeric = !line.empty();
    for (char ch : line) {
      if (!isdigit(static_cast<unsigned char>(ch))) numeric = false;
    }
    bool invalid = false;
    bool submenu = false;
    int choice = -1;
    if (too_long || (numeric && !ParseNumberAs<int>(line, 0, 3 * kEntriesPerColumn, &choice))) {
      // Refused whole: a cut answer could be another choice, and a number
      // past the last entry is checked before it could wrap onto one.
      invalid = true;
    } else if (!numeric) {
      if (kind != kMainMenu) return;
      invalid = true;
    } else if (choice == 0) {
      return;
    } else {
      int r = ProbeHSMConnection(session);
      if (r != 0) {
        PrintLibErrorLine("Error session expired.", r);
        EndConsole(session, -1);
      }
      SMenuOption* slot;
      if (choice <= kEntriesPerColumn) {
        slot = &menu->pstLeftColumn[choice];
      } else if (choice <= 2 * kEntriesPerColumn) {
        slot = &menu->pstCenterColumn[choice - kEntriesPerColumn];
      } else {
        slot = &menu->pstRightColumn[choice - 2 * kEntriesPerColumn];
      }
      if (slot->nGroup == kGroupEmpty || slot->nGroup == kGroupHeading || slot->fnOption == nullptr) {
        invalid = true;
      } else {
        const unsigned error_lines = g_error_lines;
        ++g_operation_depth;
        int result = slot->fnOption(session, slot);
        // What the screen said that could not be written is a failure of
        // the operation: its result may be lost with it.
        if (TakeLostOutput()) NoteOperationFailed();
        --g_operation_depth;
        submenu = slot->nGroup == kGroupSubmenu;
        if (result < 0) EndConsole(session, -1);
        // The HSM ends the session itself after some refusals (access
        // denied, not implemented, not approved), and a failed stream leaves
        // it out of step: the menus are not shown again over a session that
        // is gone. Whatever the screen returns: a listing may go on after
        // one refusal and end with 0. A cancel or a typed answer refused
        // sends nothing and costs no session, so it costs no probe either,
        // whatever code the screen returns for it (a numbered choice refused
        // returns 5). A submenu probed after each of its own operations.
        if (!submenu && g_error_lines != error_lines && (r = ProbeHSMConnection(session)) != 0) {
          PrintLibErrorLine("Error session expired.", r);
          EndConsole(session, -1);
        }
      }
    }
    if (invalid) printf("\n\n%s\n", "Invalid option.");
    if (ConsoleInputEnded()) {
      RunAfterPause();
      EndConsole(session, 1);
    }
    if (!submenu) PressEnter();
    RunAfterPause();
  }
}

bool AnOperationFailed() { return g_operation_failed; }

void NoteOperationFailed() {
  if (g_operation_depth > 0) g_operation_failed = true;
}

void NoteSessionFailed() { g_operation_failed = true; }

namespace {
bool g_new_secret_unconfirmed = false;
}  // namespace

void NoteNewSecretUnconfirmed() { g_new_secret_unconfirmed = true; }

bool ANewSecretWasUnconfirmed() { return g_new_secret_unconfirmed; }

void KeepOnNextScreen(const std::string& text) { g_next_screen_note += text; }

void NewScreenHeader(const char* header) {
  // Home, clear the screen and the scrollback: typed secrets must not stay
  // readable above the new screen.
  printf("\x1b[H\x1b[2J\x1b[3J");
  printf("%s\n\n", header ? header : "");
  if (!g_next_screen_note.empty()) {
    printf("%s\n", g_next_screen_note.c_str());
    g_next_screen_note.clear();
  }
  fflush(stdout);
}

void PrintSubTitle(const char* title, const char* text) { printf("%s - %s\n\n", title, text); }

void PrintSubTitle(const SMenuOption* option) { PrintSubTitle(option->szTitle, option->szText); }

void PrintNewScreenWithSubTitle(const SMenuOption* option) {
  NewScreenHeader(option->szHeader);
  PrintSubTitle(option);
}

void PrintFrameMsg(char brush, const char* const* lines) {
  std::string out(79, brush);
  out += "\n";
  char edge[96];
  snprintf(edge, sizeof(edge), "%c%78c\n", brush, brush);
  out += edge;
  for (const char* const* p = lines; *p != nullptr && (*p)[0] != '\0'; ++p) {
    std::string text = strcmp(*p, "\n") == 0 ? std::string(" ") : std::string(*p);
    size_t left = text.size() > 77 ? 0 : (77 - text.size()) / 2;
    std::string row(1, brush);
    row.append(left, ' ');
    row += text;
    if (row.size() < 78) row.append(78 - row.size(), ' ');
    row += brush;
    row += "\n";
    out += row;
  }
  out += edge;
  out.append(79, brush);
  out += "\n";
  printf("%s", out.c_str());
}

void PrintLibErrorLine(const char* message, int code) {
  NoteOperationFailed();
  ++g_error_lines;
  fprintf(stderr, "\n%s %s (%d)\n", message, GetErrorString(code), code);
}

void PrintLibErrorLine(const char* message) {
  NoteOperationFailed();
  ++g_error_lines;
  fprintf(stderr, "\n%s\n", message);
}

void PrintMayHaveLine(int rv, const char* subject, const char* name, const char* rest) {
  if (rv < 0) fprintf(stderr, "\n%s '%s' %s\n", subject, name, rest);
}

void PrintMayHaveLine(int rv, const char* words) {
  if (rv < 0) fprintf(stderr, "\n%s\n", words);
}

void EnterToContinue() { PressEnter(); }

void AfterThisScreensPause(void (*fn)()) { g_after_pause = fn; }

int ProbeHSMConnection(HSESSIONCTX session) { return DAdmOperation(session, kKeepAliveOp, nullptr, 0, kKeepAliveFlags); }

void SetConsoleEndHandler(void (*end)(HSESSIONCTX, int)) { g_end_handler = end; }

void EndConsole(HSESSIONCTX session, int exit_code) {
  if (g_end_handler != nullptr) g_end_handler(session, exit_code);
  exit(StatusAfterOutputCheck(exit_code));
}
