// SPDX-License-Identifier: Apache-2.0
// User rows and smart-card texts over fixed records.
#include "reports/vq_report_user.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks user rows and smart-card text against complete expected strings. Two helpers build the
// fixed inputs: one makes a user with chosen flags, permissions and block state and seven objects,
// the other a card record that each test then alters. The row tests compare the aligned and CSV
// forms, and the card tests cover the optional PIN lines, oversized or unterminated fields and a
// buffer that is too small.
HsmUserAttributes Alice(int flags, DWORD acl, int blocked) {
  HsmUserAttributes a(" | ", ",", "alice", flags);
  a.SetSysPerms(acl);
  USER_BLOCK block{};
  block.nBlocked = blocked;
  a.SetBlocked(block);
  // The entries count 3 and 4 objects, so the column shows 7. The array is local, which works
  // because SetObjsCount adds it up at once and keeps no pointer.
  VQ_OBJ_COUNT counts[2] = {{1, 3}, {2, 4}};
  VQ_USER_OBJ_COUNT objs{};
  objs.pstObjCount = counts;
  objs.dwObjCountCount = 2;
  a.SetObjsCount(objs);
  return a;
}

TEST(UserRow, AlignedAndCsvForms) {
  // The flags are deliberately not in column order: permissions, block state and count must still
  // appear in that order.
  const int all = HsmUserAttributes::kShowObjsCount | HsmUserAttributes::kShowBlocked |
                  HsmUserAttributes::kShowSysPerms;
  // Of the permission bits only 0x80 is set, so "op " is the one permission that reads "yes".
  const HsmUserAttributes a = Alice(all, 0x80, 1);
  EXPECT_EQ(a.GetAttributesHeader(false),
            "id               | op  | crt | log | lst | bkp | frw | nsa | 509 | otp | chp | bld | obs");
  EXPECT_EQ(a.GetAttributes(false),
            "alice            | yes | no  | no  | no  | no  | no  | no  | no  | no  | no  | yes | 7  ");
  // CSV drops the padding but keeps the blank that belongs to the "op " label, while the value row
  // has none.
  EXPECT_EQ(a.GetAttributesHeader(true), "id,op ,crt,log,lst,bkp,frw,nsa,509,otp,chp,bld,obs");
  EXPECT_EQ(a.GetAttributes(true), "alice,yes,no,no,no,no,no,no,no,no,no,yes,7");

  const HsmUserAttributes few = Alice(HsmUserAttributes::kShowObjsCount, 0, 0);
  // With one flag set, the permission and block lists are filled but stay out of the row.
  EXPECT_EQ(few.GetAttributes(true), "alice,7");
  // A zeroed record has a null array, which must count as no objects.
  VQ_USER_OBJ_COUNT none{};
  EXPECT_EQ(HsmUserAttributes::GetUserObjsCount(none)[0].value, "0");
}

VQ_SC_INFO Card() {
  VQ_SC_INFO c{};
  // Only the first three bytes of the answer to reset count; the rest of the field must not be
  // printed.
  c.nATRSize = 3;
  c.pbATR[0] = 0x3B;
  c.pbATR[1] = 0xAA;
  c.pbATR[2] = 0x01;
  // The same four bytes go into all three parts, so the joined number repeats 01020304 three
  // times.
  const BYTE csn[4] = {0x01, 0x02, 0x03, 0x04};
  memcpy(c.pbCSN1, csn, 4);
  memcpy(c.pbCSN2, csn, 4);
  memcpy(c.pbIRN, csn, 4);
  strcpy(c.szCardFamily, "Fam");
  strcpy(c.szCardProductName, "Card X");
  strcpy(c.szCardOSVersion, "OSv12");
  c.bCardProgramVersion = 0x1A;
  c.bCardChipVersion = 2;
  c.bLockByte1 = 0xFF;
  c.bHasLegacyCard = TRUE;
  return c;
}

TEST(SmartCardText, UnformattedAndFormattedCards) {
  VQ_SC_INFO c = Card();
  // The longest keys, such as "Filesystem", have 10 characters, so a width of 12 lines up all the
  // colons. No PIN lines may appear, as the card is not formatted.
  EXPECT_EQ(ScInfo2String(c, 12),
            "ATR         : 3BAA01\n"
            "CSN         : 010203040102030401020304\n"
            "Family      : Fam\n"
            "Card Name   : Card X\n"
            "Card OS     : OSv12\n"
            "Prog Ver    : 1A\n"
            "Chip Ver    : 02\n"
            "LOCK1 byte  : FF\n"
            "LOCK2 byte  : 00\n"
            "Card Type   : LgGp\n"
            "Filesystem  : unformatted\n");
  // Formatting the card turns on the PIN lines. bHasPINInfo is still false, so both counters must
  // read -1 although their fields hold 0.
  c.bIsFormatted = TRUE;
  c.bHasLegacyCard = FALSE;
  c.bIsOEMKeyAvailable = TRUE;
  const std::string no_info = ScInfo2String(c, 12);
  EXPECT_NE(no_info.find("Card Type   : SmOe\n"), std::string::npos);
  EXPECT_NE(no_info.find("PIN Locked  : no (one more PIN change allowed)\nPIN SCR     : -1\nPIN MM      : -1\n"
                         "Filesystem  : formatted\n"),
            std::string::npos);
  c.bHasPINInfo = TRUE;
  c.bIsPINLocked = TRUE;
  // The counters are printed in decimal, unlike the version and lock bytes, which are hex.
  c.bPINSCR = 3;
  c.bPINMMPN = 10;
  const std::string pin = ScInfo2String(c, 12);
  EXPECT_NE(pin.find("PIN Locked  : yes (no more PIN changes)\nPIN SCR     : 3\nPIN MM      : 10\n"), std::string::npos);
}

TEST(SmartCardText, AnswerToResetAndTextsStayInTheirFields) {
  VQ_SC_INFO c = Card();
  memset(c.pbATR, 0xAB, sizeof(c.pbATR));
  c.nATRSize = 1000;  // larger than the field: 255 bytes are shown
  // With every byte filled, a read that looked for a terminator would run on into the next field.
  // The expected lengths of 128, 128 and 64 are the field sizes.
  memset(c.szCardFamily, 'F', sizeof(c.szCardFamily));  // no terminator
  memset(c.szCardProductName, 'P', sizeof(c.szCardProductName));
  memset(c.szCardOSVersion, 'O', sizeof(c.szCardOSVersion));
  const std::string text = ScInfo2String(c, 12);
  std::string atr_hex;
  for (int i = 0; i < 255; ++i) atr_hex += "AB";
  EXPECT_NE(text.find("ATR         : " + atr_hex + "\n"), std::string::npos);
  EXPECT_NE(text.find("Family      : " + std::string(128, 'F') + "\n"), std::string::npos);
  EXPECT_NE(text.find("Card Name   : " + std::string(128, 'P') + "\n"), std::string::npos);
  EXPECT_NE(text.find("Card OS     : " + std::string(64, 'O') + "\n"), std::string::npos);
  // A negative size is treated as an empty answer, so the line keeps its key but has no value.
  c.nATRSize = -4;
  EXPECT_EQ(ScInfo2String(c, 12).rfind("ATR         : \n", 0), 0u);

  // A spacing that overflows the text stops at its end.
  char small[16];
  char* pos = small;
  size_t remaining = sizeof(small);
  // The full line needs 24 characters and the buffer takes 15 plus the terminator, so the value
  // breaks off after "va" and the line end is lost.
  AppendSpacedItem(&pos, &remaining, "key", "a long value here", 4);
  EXPECT_EQ(remaining, 1u);
  EXPECT_EQ(std::string(small), "key : a long va");
  // On a full buffer a further item changes nothing: the remaining byte holds the terminator and
  // the count stays at 1.
  AppendSpacedItem(&pos, &remaining, "more", "x", 4);
  EXPECT_EQ(remaining, 1u);
}

}  // namespace
