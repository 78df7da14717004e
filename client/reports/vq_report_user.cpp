// SPDX-License-Identifier: Apache-2.0
#include "reports/vq_report_user.h"

#include <cstdio>
#include <cstring>

// Builds the text of user listings and smart-card details. A user row is the name column followed
// by the column lists that the flags select; the function passed in decides whether names or
// values are printed, so header and row cannot differ in order. The permission, block and count
// lists are made beforehand from HSM records. Card text is collected line by line in a fixed
// buffer through AppendSpacedItem, which moves the write position and the remaining size together.
// One function also queries the HSM for a user's authorization state.
std::string HsmUserAttributes::GetAttributes(bool is_csv, GetAttributeFunc fn) const {
  const std::string& separator = is_csv ? csv_separator_ : separator_;
  const bool has_padding = !is_csv;
  std::string row = fn(NameAttribute(), separator, has_padding, true);
  // Always permissions, block state, object count, whatever the bit order.
  if (HasFlag(flags_, kShowSysPerms)) row += fn(sys_perms_, separator, has_padding, false);
  // The name list came first without a separator; each later list passes false, so every one of
  // its columns brings its own separator in front.
  if (HasFlag(flags_, kShowBlocked)) row += fn(blocked_, separator, has_padding, false);
  if (HasFlag(flags_, kShowObjsCount)) row += fn(objs_count_, separator, has_padding, false);
  return row;
}

namespace {

// Shared body of the header and value forms. is_first applies to the whole list and not to its
// first column, so it suits only a list with one column, such as the name; a longer list would run
// together.
std::string Columns(const HsmUserAttributes::AttributeList& list, const std::string& separator, bool has_padding,
                    bool is_first, bool header) {
  std::string out;
  for (const HsmUserAttribute& column : list) {
    const std::string& text = header ? column.field : column.value;
    // The width is a minimum: "alice" gets 11 blanks to reach 16, while a longer name is kept
    // whole and shifts the rest of its row. CSV output uses width 0 and so adds no blanks.
    const int width = has_padding ? column.field_max_len : 0;
    out += is_first ? "" : separator;
    out += text;
    // The test also keeps the unsigned subtraction from wrapping when the text is longer than the
    // width.
    if (static_cast<int>(text.size()) < width) out.append(static_cast<size_t>(width) - text.size(), ' ');
  }
  return out;
}

}  // namespace

std::string HsmUserAttributes::GetAttributeListString(const AttributeList& list, const std::string& separator,
                                                      bool has_padding, bool is_first) {
  return Columns(list, separator, has_padding, is_first, false);
}

std::string HsmUserAttributes::GetAttributeHeaderListString(const AttributeList& list, const std::string& separator,
                                                            bool has_padding, bool is_first) {
  return Columns(list, separator, has_padding, is_first, true);
}

// Emits a column for every table row, set or not, so that all users have the same columns. Table
// order is column order.
HsmUserAttributes::AttributeList HsmUserAttributes::GetBitMaskAttributeList(
    DWORD acl, const std::vector<ACL_MASK_PRINT_INFO>& table) {
  AttributeList out;
  for (const ACL_MASK_PRINT_INFO& row : table) out.push_back({row.field, row.field_max_len, IsAclBitSet(acl, row.mask)});
  return out;
}

HsmUserAttributes::AttributeList HsmUserAttributes::GetSysAclAttributes(DWORD acl) {
  // The labels already have three characters, matching the width of "yes". The blank in "op " is
  // therefore part of the label and also appears in the CSV header. An acl of 0x80 gives "yes"
  // under "op " and "no" under the other nine.
  static const std::vector<ACL_MASK_PRINT_INFO> kTable = {
      {0x80, "op ", 3},  {0x10, "crt", 3},  {0x20, "log", 3},        {0x40, "lst", 3},        {0x100, "bkp", 3},
      {0x200, "frw", 3}, {0x400, "nsa", 3}, {0x10000000, "509", 3}, {0x20000000, "otp", 3}, {0x40000000, "chp", 3}};
  return GetBitMaskAttributeList(acl, kTable);
}

HsmUserAttributes::AttributeList HsmUserAttributes::GetBlockedAttributes(const USER_BLOCK& block) {
  // Any nonzero state counts as blocked, not just 1.
  return {{"bld", 3, block.nBlocked != 0 ? "yes" : "no"}};
}

HsmUserAttributes::AttributeList HsmUserAttributes::GetUserObjsCount(const VQ_USER_OBJ_COUNT& count) {
  unsigned long long total = 0;
  // A null array counts as no objects whatever the count field says. Otherwise the entries are
  // added up, so counts of 3 and 4 give "7".
  if (count.pstObjCount != nullptr) {
    for (DWORD i = 0; i < count.dwObjCountCount; ++i) total += count.pstObjCount[i].qwCount;
  }
  return {{"obs", 3, std::to_string(total)}};
}

USER_PA_INFO GetUserNsAuthInfo(HSESSIONCTX session, const char* user, int& ret) {
  USER_PA_INFO info{};
  // The structure carries the user id into the call and the state back out. It starts zeroed and
  // the copy is limited to the field, so an id that fills the field has no terminator there. A
  // null user leaves the id empty.
  if (user != nullptr) memcpy(info.szUserId, user, strnlen(user, sizeof(info.szUserId)));
  DWORD len = sizeof(info);
  ret = DGetUserParam(session, UP_USR_PA_STATE, reinterpret_cast<BYTE*>(&info), &len, 0);
  // Clears the id and anything written before the failure, so the caller sees either a full answer
  // or zeros. ret is set in both cases and has to be checked, since zeros alone do not tell
  // failure apart.
  if (ret != 0) info = USER_PA_INFO{};
  return info;
}

namespace {

std::string Hex(const BYTE* data, size_t len) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    // High half first, so 0x3B becomes "3B" and each byte gives exactly two characters.
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

// The card's text fields may be filled to the last byte without a terminator, so the length is
// bounded by the field width.
std::string Field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

}  // namespace

// The three parts are joined in a fixed order without separators, each at its full size, so zero
// bytes appear as "00" and the length stays constant.
std::string CalcScCsn(const VQ_SC_INFO& info) {
  return Hex(info.pbCSN1, sizeof(info.pbCSN1)) + Hex(info.pbCSN2, sizeof(info.pbCSN2)) +
         Hex(info.pbIRN, sizeof(info.pbIRN));
}

std::string CalcScCardType(const VQ_SC_INFO& info) {
  // Two independent choices of two letters each: a legacy card without the OEM key gives "LgGp".
  return std::string(info.bHasLegacyCard ? "Lg" : "Sm") + (info.bIsOEMKeyAvailable ? "Oe" : "Gp");
}

void AppendSpacedItem(char** pos, size_t* remaining, const char* key, const char* value, int spacing) {
  // A size of zero leaves no room even for the terminator. After a cut line the size stays at 1,
  // so later calls write only the terminator and add nothing.
  if (*remaining == 0) return;
  // snprintf returns the length the whole line would need, not what it stored. With 16 bytes left
  // and a line of 24, 15 characters are stored and the position must move by 15, not 24.
  const int n = snprintf(*pos, *remaining, "%-*s: %s\n", spacing, key, value);
  if (n < 0) return;
  // A line that did not fit fills the text up to its terminator and no further.
  const size_t used = static_cast<size_t>(n) < *remaining ? static_cast<size_t>(n) : *remaining - 1;
  *pos += used;
  *remaining -= used;
}

std::string ScInfo2String(const VQ_SC_INFO& info, int spacing) {
  char text[1872] = {};
  char* pos = text;
  size_t remaining = sizeof(text);
  // The answer to reset never exceeds its 255-byte field, whatever nATRSize says.
  size_t atr_len = info.nATRSize < 0 ? 0 : static_cast<size_t>(info.nATRSize);
  if (atr_len > sizeof(info.pbATR)) atr_len = sizeof(info.pbATR);
  char byte_text[8];
  // All calls share byte_text, so a result is valid only until the next one. Each is copied into
  // the text before another is made; two in one argument list would show the same byte.
  auto hex_byte = [&byte_text](BYTE b) {
    snprintf(byte_text, sizeof(byte_text), "%02X", b);
    return byte_text;
  };
  // The temporary strings behind c_str() live until the end of the full statement, which is long
  // enough because the line is formatted within the call.
  AppendSpacedItem(&pos, &remaining, "ATR", Hex(info.pbATR, atr_len).c_str(), spacing);
  AppendSpacedItem(&pos, &remaining, "CSN", CalcScCsn(info).c_str(), spacing);
  AppendSpacedItem(&pos, &remaining, "Family", Field(info.szCardFamily, sizeof(info.szCardFamily)).c_str(), spacing);
  AppendSpacedItem(&pos, &remaining, "Card Name",
                   Field(info.szCardProductName, sizeof(info.szCardProductName)).c_str(), spacing);
  AppendSpacedItem(&pos, &remaining, "Card OS", Field(info.szCardOSVersion, sizeof(info.szCardOSVersion)).c_str(),
                   spacing);
  AppendSpacedItem(&pos, &remaining, "Prog Ver", hex_byte(info.bCardProgramVersion), spacing);
  AppendSpacedItem(&pos, &remaining, "Chip Ver", hex_byte(info.bCardChipVersion), spacing);
  AppendSpacedItem(&pos, &remaining, "LOCK1 byte", hex_byte(info.bLockByte1), spacing);
  AppendSpacedItem(&pos, &remaining, "LOCK2 byte", hex_byte(info.bLockByte2), spacing);
  AppendSpacedItem(&pos, &remaining, "Card Type", CalcScCardType(info).c_str(), spacing);
  // The three PIN lines appear for formatted cards only; the filesystem line closes the text in
  // either case.
  if (info.bIsFormatted) {
    AppendSpacedItem(&pos, &remaining, "PIN Locked",
                     info.bIsPINLocked ? "yes (no more PIN changes)" : "no (one more PIN change allowed)", spacing);
    // "-1" marks a value the card did not report, which keeps it distinct from a real 0.
    const std::string scr = info.bHasPINInfo ? std::to_string(info.bPINSCR) : "-1";
    const std::string mm = info.bHasPINInfo ? std::to_string(info.bPINMMPN) : "-1";
    AppendSpacedItem(&pos, &remaining, "PIN SCR", scr.c_str(), spacing);
    AppendSpacedItem(&pos, &remaining, "PIN MM", mm.c_str(), spacing);
  }
  AppendSpacedItem(&pos, &remaining, "Filesystem", info.bIsFormatted ? "formatted" : "unformatted", spacing);
  return std::string(text, strnlen(text, sizeof(text)));
}
