// SPDX-License-Identifier: Apache-2.0
// Text builders for user listings, M-of-N state and smart cards.
#ifndef VQ_CLIENT_VQ_REPORT_USER_H
#define VQ_CLIENT_VQ_REPORT_USER_H

#include <cstddef>
#include <string>
#include <vector>

#include "velkor.h"

// Declares the column model behind user listings and the helpers for authorization state and
// smart-card text. A column is a label, a minimum width and a value. The class keeps separate
// lists of them for permissions, block state and object count, filled by the setters and joined
// into one line on request. Since header and row walk the same lists, a caller sets the data first
// and then asks for either form.
struct HsmUserAttribute {
  std::string field;
  int field_max_len = 0;
  std::string value;
};

// One permission column: the bits to test, its label and its minimum width.
struct ACL_MASK_PRINT_INFO {
  DWORD mask;
  const char* field;
  int field_max_len;
};

// The setters must run before a row or header is requested: a column group that is flagged but was
// never set is an empty list and simply disappears from the line.
class HsmUserAttributes {
 public:
  // Each value is a separate bit, so options combine with |; permissions, count and block state
  // together are 2 + 4 + 8 = 14.
  enum Flags { kNone = 0, kShowHeader = 1, kShowSysPerms = 2, kShowObjsCount = 4, kShowBlocked = 8 };
  using AttributeList = std::vector<HsmUserAttribute>;
  using GetAttributeFunc = std::string (*)(const AttributeList&, const std::string&, bool, bool);

  HsmUserAttributes(std::string separator, std::string csv_separator, std::string user_id, int flags)
      : separator_(std::move(separator)),
        csv_separator_(std::move(csv_separator)),
        user_id_(std::move(user_id)),
        flags_(flags) {}

  // Fill the three column lists from what the HSM reported for the user.
  void SetSysPerms(DWORD acl) { sys_perms_ = GetSysAclAttributes(acl); }
  // Replaces the earlier list instead of adding to it, so the setters can be called again for new
  // data.
  void SetBlocked(const USER_BLOCK& block) { blocked_ = GetBlockedAttributes(block); }
  // The total is worked out during the call, so the caller's count array need not outlive it.
  void SetObjsCount(const VQ_USER_OBJ_COUNT& count) { objs_count_ = GetUserObjsCount(count); }

  // Row and header differ only in the function handed to the private overload, which keeps their
  // columns in step.
  std::string GetAttributes(bool is_csv) const { return GetAttributes(is_csv, GetAttributeListString); }
  std::string GetAttributesHeader(bool is_csv) const { return GetAttributes(is_csv, GetAttributeHeaderListString); }

  // A list with a single column, built on each call. It does not depend on the flags, so every
  // line begins with it.
  AttributeList NameAttribute() const { return {{"id", 16, user_id_}}; }
  static AttributeList GetBlockedAttributes(const USER_BLOCK& block);
  static AttributeList GetUserObjsCount(const VQ_USER_OBJ_COUNT& count);
  static AttributeList GetBitMaskAttributeList(DWORD acl, const std::vector<ACL_MASK_PRINT_INFO>& table);
  // For a mask of several bits, one matching bit is enough for "yes".
  static const char* IsAclBitSet(DWORD acl, DWORD mask) { return (acl & mask) != 0 ? "yes" : "no"; }
  static bool HasFlag(int value, int flag) { return (value & flag) != 0; }

 private:
  // fn must have the GetAttributeFunc signature; the two static list functions below are the ones
  // passed in.
  std::string GetAttributes(bool is_csv, GetAttributeFunc fn) const;
  static AttributeList GetSysAclAttributes(DWORD acl);
  static std::string GetAttributeListString(const AttributeList& list, const std::string& separator, bool has_padding,
                                            bool is_first);
  static std::string GetAttributeHeaderListString(const AttributeList& list, const std::string& separator,
                                                  bool has_padding, bool is_first);

  std::string separator_;
  std::string csv_separator_;
  std::string user_id_;
  int flags_;
  // These three lists start empty and are changed only by their setters; the flags decide whether
  // they are printed.
  AttributeList sys_perms_;
  AttributeList blocked_;
  AttributeList objs_count_;
};

// The user's M-of-N authorization state; all zero on failure (code in ret).
USER_PA_INFO GetUserNsAuthInfo(HSESSIONCTX session, const char* user, int& ret);

std::string CalcScCsn(const VQ_SC_INFO& info);
// Always four letters, made from the legacy-card and OEM-key fields.
std::string CalcScCardType(const VQ_SC_INFO& info);
// Appends "<key padded to spacing>: <value>\n" within *remaining bytes.
void AppendSpacedItem(char** pos, size_t* remaining, const char* key, const char* value, int spacing);
// spacing is the minimum width of the key column; a longer key is printed whole.
std::string ScInfo2String(const VQ_SC_INFO& info, int spacing);

#endif  // VQ_CLIENT_VQ_REPORT_USER_H
