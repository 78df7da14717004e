// SPDX-License-Identifier: Apache-2.0
// Which entries the menu tree holds for a mask and the start-up flags.
#include "menus.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "vkshell.h"

namespace {

// Tests which entries the builders place for given access masks and flags, how the slots are
// filled, and three helpers for flag visibility, info text and version order. The menu tests build
// into a local menu and read a column back as a list of texts through Entries, which skips the
// heading in slot 0 and stops at the first empty slot. The flags are globals shared by the tests,
// so the fixture sets them before each menu test and a test then switches on what it needs.
std::vector<std::string> Entries(const SMenuOption* column) {
  std::vector<std::string> out;
  for (int i = 1; i < kMenuColumnSlots && column[i].nGroup != kGroupEmpty; ++i) out.push_back(column[i].szText);
  return out;
}

class MenuTree : public testing::Test {
 protected:
  void SetUp() override {
    // The flags outlive a test, so without this reset one test's settings would leak into the next
    // and make results depend on the order of running.
    g_bolLegacy = g_bolAccessToken = g_bolHwLog = 0;
    g_bolNewBackup = g_bolIsHSMNewerThanV4 = g_bolHasHsmTools = g_bolHasEFTD = 0;
    // The one flag left on, which is why "Smart-card..." shows up in the expected right column
    // even for mask 0.
    g_bolIsScLibLoaded = 1;
  }
};

TEST_F(MenuTree, MaskZeroSeesOnlyTheUnmaskedEntries) {
  StScrn3Cols menu;
  CreateMainMenu(&menu, 0, "h");
  EXPECT_EQ(Entries(menu.pstCenterColumn), (std::vector<std::string>{"Attributes", "My Password"}));
  EXPECT_EQ(Entries(menu.pstRightColumn), (std::vector<std::string>{"Modules...", "Smart-card...", "Tests..."}));
  // The same menu is built again after the flag changes, which also shows that a builder reads the
  // flags on each call.
  g_bolAccessToken = 1;
  CreateMainMenu(&menu, 0, "h");
  EXPECT_EQ(Entries(menu.pstCenterColumn),
            (std::vector<std::string>{"Attributes", "My Password", "Access Tokens..."}));
}

TEST_F(MenuTree, OperatorSeesEveryMaskedEntryButMofN) {
  StScrn3Cols menu;
  g_bolHasHsmTools = 1;
  // 0x80 is the operator bit alone, so the masked entries appear without their own bits being set.
  CreateMainMenu(&menu, 0x80, "h");
  EXPECT_EQ(Entries(menu.pstCenterColumn),
            (std::vector<std::string>{"Create", "Remove", "List", "Attributes", "Trust Relations", "Password Policy",
                                      "My Password"}));
  // Ten entries for the masked rows, with Tools switched on above, and three for Modules,
  // Smart-card and Tests.
  EXPECT_EQ(Entries(menu.pstRightColumn).size(), 13u);
  // The second build is shorter, three entries after seven, so it would fail if old slots were not
  // cleared.
  CreateMainMenu(&menu, 0x400, "h");
  EXPECT_EQ(Entries(menu.pstCenterColumn),
            (std::vector<std::string>{"Attributes", "My Password", "My Auth M of N"}));
}

TEST_F(MenuTree, PasswordPolicyForListUsersOnly) {
  StScrn3Cols menu;
  CreateMainMenu(&menu, 0x40, "h");
  EXPECT_EQ(Entries(menu.pstCenterColumn),
            (std::vector<std::string>{"List", "Attributes", "Password Policy", "My Password"}));
}

TEST_F(MenuTree, PasswordPolicyForTheFirmwareBitAlone) {
  StScrn3Cols menu;
  // 0x200 shares a bit with Password Policy's 0x240 but none with List's 0x40, so only the first
  // may appear.
  CreateMainMenu(&menu, 0x200, "h");
  const std::vector<std::string> center = Entries(menu.pstCenterColumn);
  EXPECT_NE(std::find(center.begin(), center.end(), "Password Policy"), center.end());
  EXPECT_EQ(std::find(center.begin(), center.end(), "List"), center.end());
}

TEST_F(MenuTree, LegacyMovesPermissionsAndNewBackupAddsKeyBackup) {
  StScrn3Cols menu;
  CreateMainMenu(&menu, 0, "h");
  // Slot 7 is the seventh entry, as slot 0 holds the heading.
  EXPECT_STREQ(menu.pstLeftColumn[7].szText, "Permissions...");
  EXPECT_EQ(Entries(menu.pstLeftColumn).size(), 7u);
  g_bolLegacy = 1;
  g_bolNewBackup = 1;
  CreateMainMenu(&menu, 0, "h");
  EXPECT_STREQ(menu.pstLeftColumn[8].szText, "Permissions...");
  EXPECT_STREQ(menu.pstLeftColumn[9].szText, "Key Backup...");
}

TEST_F(MenuTree, SlotsCarryTitlesHeaderAndMask) {
  StScrn3Cols menu;
  static const char header[] = "the header";
  CreateMainMenu(&menu, 0x20, header);
  const SMenuOption& generate = menu.pstLeftColumn[1];
  EXPECT_EQ(generate.nGroup, kGroupSubmenu);
  EXPECT_STREQ(generate.szTitle, "Keys/Objects - Generate");
  // Compares pointers, not text: the slot has to hold the caller's own header string.
  EXPECT_EQ(generate.szHeader, header);
  // The slot keeps the user's mask, 0x20, although the Generate entry itself asks for no right.
  EXPECT_EQ(generate.dwAcl, 0x20u);
  const SMenuOption& info = menu.pstRightColumn[1];
  EXPECT_STREQ(info.szText, "Info");
  EXPECT_STREQ(info.szTitle, "HSM");
  EXPECT_EQ(menu.pstLeftColumn[0].nGroup, kGroupHeading);
  EXPECT_STREQ(menu.pstLeftColumn[0].szText, "Keys/Objects");
  // Leaving a submenu goes back at once: no pause as after an operation.
  EXPECT_STREQ(menu.pstRightColumn[4].szText, "Replication...");
  // With mask 0x20 the Backup entry is hidden, so Replication is the fourth visible entry.
  EXPECT_EQ(menu.pstRightColumn[4].nGroup, kGroupSubmenu);
  EXPECT_STREQ(menu.pstRightColumn[5].szText, "IP Filter...");
  EXPECT_EQ(menu.pstRightColumn[5].nGroup, kGroupSubmenu);
}

TEST_F(MenuTree, ModulesShowVarUdeduvOnlyWithItsFlag) {
  StScrn3Cols menu;
  CreateMenuHSMSubModules(&menu, 0, "h");
  EXPECT_EQ(Entries(menu.pstLeftColumn),
            (std::vector<std::string>{"SPB...", "EFT...", "Safe Keeping...", "Blockchain..."}));
  g_bolHasEFTD = 1;
  CreateMenuHSMSubModules(&menu, 0, "h");
  EXPECT_STREQ(menu.pstLeftColumn[3].szText, "VAR Udeduv");
  EXPECT_STREQ(menu.pstLeftColumn[3].szTitle, "HSM - Modules");
}

TEST(EftdVisibility, EftdUsersAndOperatorsKeepIt) {
  struct Case {
    BOOL eftd_user;
    DWORD acl;
    BOOL want;
  } cases[] = {{1, 0, 1}, {0, 0x80, 1}, {0, 0x7F, 0}};
  // The flag is set again in each round because the call may clear it. It survives for an EFTD
  // user with mask 0 and for 0x80, but not for 0x7F, which has the seven lower bits and lacks the
  // operator's.
  for (const Case& c : cases) {
    g_bolHasEFTD = 1;
    g_bolIsEFTDUser = c.eftd_user;
    UpdateEFTDVisibility(c.acl);
    EXPECT_EQ(g_bolHasEFTD, c.want);
  }
}

TEST(FormatHsmInfoString, EngineWordsAndTheFirstBar) {
  // The bar becomes " - ", the double space shrinks to one, and the words after SN0001 are
  // dropped. The text is changed in place, and the bar alone grows by two characters, so the
  // buffer needs spare room.
  char text[256] = "Dori Vovuda Davoze 6.13.0.0|Engine 1.2.3 RQB  SN0001 trailing words";
  FormatHsmInfoString(text, sizeof(text));
  EXPECT_STREQ(text, "Dori Vovuda Davoze 6.13.0.0 - Engine 1.2.3 RQB SN0001");
  char plain[64] = "no bar here";
  FormatHsmInfoString(plain, sizeof(plain));
  EXPECT_STREQ(plain, "no bar here");
}

TEST(LibVersionCmp, ComparesInOrder) {
  // The third parts decide, 65 against 66; the larger last part, 101 against 0, must not count
  // once an earlier one differs.
  const DWORD a[4] = {1, 0, 65, 101};
  const DWORD b[4] = {1, 0, 66, 0};
  EXPECT_EQ(LibVersionCmp(a, b), -1);
  EXPECT_EQ(LibVersionCmp(b, a), 1);
  EXPECT_EQ(LibVersionCmp(a, a), 0);
}

}  // namespace
