// SPDX-License-Identifier: Apache-2.0
// object_info.cpp - the object side of "Keys/Objects": listings, the
// information and actions screen (metadata, block, certificate request) and
// removal.
#include "screens/keys/object_info.h"
#include "screens/owners.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "held_step.h"
#include "console_io.h"
#include "screens/keys/key_attributes.h"
#include "screens/keys/clear_transfer.h"
#include "vq_alg_helper.h"
#include "vq_string_helper.h"
#include "helpers/vq_client_helper_params.h"
#include "reports/vq_report_obj.h"
#include "reports/vq_report_user.h"

namespace {

constexpr size_t kNameField = 50;  // up to 49 bytes, the object name field
constexpr DWORD kMetaLabel = 27;   // CKA_LABEL
// Longest text taken from the library in one read. Buffers for it are declared one byte longer, so
// a value that fills all 1024 bytes still has room for its terminator.
constexpr DWORD kMetaTextMax = 1024;

// A format of a percent sign, the width text and a tail ("s%s\n" ...).
std::string WidthFormat(const char* width, const char* tail) { return std::string("%") + width + tail; }

// The format is put together at run time, so the compiler cannot check it: it must hold exactly
// two string conversions, label first. With width "35", WidthFormat gives "%35s%s\n", which
// right-aligns the label and starts the value in the next column.
void PrintRow(const std::string& format, const char* label, const char* value) {
  printf(format.c_str(), label, value);
}

// The owned handles of one screen pass.
struct MetaHandle {
  HOBJMETACTX meta = nullptr;
  ~MetaHandle() {
    if (meta != nullptr) DDestroyObjMetadata(&meta, 0);
  }
};

// Reads one DWORD parameter of an open key. The output is zeroed before the call, so a read that
// fails without writing leaves 0 rather than the caller's old value.
int ReadDword(HKEYCTX key, DWORD param, DWORD* out) {
  DWORD len = sizeof(*out);
  *out = 0;
  return DGetKeyParam(key, param, reinterpret_cast<BYTE*>(out), &len, 0);
}

// A metadata value read into a zeroed buffer: absent attributes read as 0,
// an empty text or "no".
struct MetaValue {
  // Only the member that matches the attribute's type is filled; the others keep their zeros. Use
  // a fresh object for each attribute, or a failed read would show the value of the one before.
  DWORD number = 0;
  char text[kMetaTextMax + 1] = {};
  BYTE flag = 0;
};

// The library's status is dropped on purpose of the zeroed buffer: a failed read simply leaves the
// defaults in place. Callers must look at the member that belongs to attr.dwType.
void ReadMetaValue(HOBJMETACTX meta, const OBJ_MET_ATTR& attr, MetaValue* value) {
  DWORD len = 0;
  switch (attr.dwType) {
    case MNG_OBJ_META_TYPE_ULONG:
      len = sizeof(value->number);
      DGetObjMetadata(meta, attr.dwId, &value->number, &len, 0);
      break;
    case MNG_OBJ_META_TYPE_STRING:
      len = kMetaTextMax;
      DGetObjMetadata(meta, attr.dwId, value->text, &len, 0);
      // The length comes back through len, and the index is capped at the last byte. A reply of 5
      // puts the terminator at text[5]; a length of 1024 or more, or one the call never changed,
      // puts it at text[1024].
      value->text[len < kMetaTextMax ? len : kMetaTextMax] = '\0';
      break;
    // Every type other than number and string is treated as a one-byte yes/no flag, here as well
    // as in the printing and editing code.
    default:
      len = 1;
      DGetObjMetadata(meta, attr.dwId, &value->flag, &len, 0);
      break;
  }
}

// Decides which attributes the edit dialog asks for. An id that is not in this list is still
// printed on the information screen, but gets no question.
bool IsEditableMetaAttribute(DWORD id) {
  static const DWORD kEditable[] = {12, 24, 508, 27, 28, 29, 30, 31, 32, 33, 34, 35, 38, 39};
  for (DWORD e : kEditable) {
    if (e == id) return true;
  }
  return false;
}

// The listing's context: the session, the status of the attribute reads and
// the names gathered until the final call.
struct ListContext {
  HSESSIONCTX session = nullptr;
  int ret = 0;
  std::vector<std::string> names;
};

// One line of the object listing. The label stays empty when metadata is switched off or the label
// cannot be read, and that is not an error.
struct ObjRow {
  DWORD alg = 0;
  DWORD key_len = 0;
  DWORD read_locked = 0;
  bool temporary = false;
  DWORD encrypted = 0;
  std::string label;
};

// Fills a row for one object. Each read runs only while rv is still 0, so the first failure is the
// one returned and the row is then only partly filled. Callers should not print its values in that
// case.
int GetObjAttr(HSESSIONCTX session, const std::string& name, ObjRow* row, DWORD flags) {
  *row = ObjRow();
  KeyHandle h;
  int rv = DGetUserKey(session, const_cast<char*>(name.c_str()), flags, &h.key);
  if (rv == 0) rv = ReadDword(h.key, DKP_ALGID, &row->alg);
  if (rv == 0) rv = ReadDword(h.key, DKP_KEYLEN, &row->key_len);
  if (rv == 0) rv = ReadDword(h.key, DKP_READ_LOCK, &row->read_locked);
  if (rv == 0) rv = ReadDword(h.key, DKP_ENCRYPTED, &row->encrypted);
  if (rv == 0) row->temporary = IsTemporary(h.key, rv);
  // Without metadata support the row is complete at this point, and the result is already 0.
  if (rv != 0 || !g_bolMetaData) return rv;
  MetaHandle m;
  rv = DManageObjMetadata(session, MNG_OBJ_META_READ, const_cast<char*>(name.c_str()), nullptr, &m.meta, 0);
  if (rv != 0) return rv;
  char label[kMetaTextMax + 1] = {};
  DWORD len = kMetaTextMax;
  // Failing to open the metadata fails the row, but a missing label does not: the object is still
  // listed, with an empty label.
  if (DGetObjMetadata(m.meta, kMetaLabel, label, &len, 0) == 0) {
    label[len < kMetaTextMax ? len : kMetaTextMax] = '\0';
    row->label = label;
  }
  return 0;
}

// Works in two phases. Calls with final_call unset only store the name; the last call prints the
// header, queries each stored object and prints the total. The attribute calls on the session are
// therefore all made from that final call.
int ListObjCallback(char* name, void* param, BOOL final_call) {
  auto* ctx = static_cast<ListContext*>(param);
  if (!final_call) {
    if (name != nullptr) ctx->names.emplace_back(name);
    return 0;
  }
  const char* format = "%-41s %-20s %-1s %-1s %-12s\n";
  printf(format, "Name", "Type", "T", "E", "Label");
  printf("%s\n", std::string(80, '=').c_str());
  // Worked out once for the whole listing, since the check itself asks the HSM about the user. The
  // same choice between 0 and 2 is made on the attributes screen.
  const DWORD flags = CanNSUserExportKey(ctx->session) ? 0 : 2;
  for (const std::string& obj : ctx->names) {
    ObjRow row;
    const int rv = GetObjAttr(ctx->session, obj, &row, flags);
    ctx->ret = rv;
    if (rv != 0) {
      // The error row replaces the type with the return code and fills the remaining columns with
      // placeholders, so one unreadable object does not stop the listing.
      printf("%-41s %-s (%d)%8s %-1s %-1s %-12s\n", VisibleText(obj).c_str(), "error", rv, "", "x", "x", "n/a");
    } else {
      // The E column is the reverse of the stored attribute: a read lock of 1 prints "n", anything
      // else "y". Name and label go through VisibleText first because they are stored text headed
      // for the console.
      printf(format, VisibleText(obj).c_str(), alg_helper::ObjAlgId2String(static_cast<int>(row.alg)).c_str(),
             row.temporary ? "y" : "n", row.read_locked == 1 ? "n" : "y", VisibleText(row.label).c_str());
    }
  }
  printf("\n%s%d\n ", "Total of objects: ", static_cast<int>(ctx->names.size()));
  ctx->names.clear();
  return 0;
}

// Same two phases as ListObjCallback, but for PKCS#11 maps. An object whose map cannot be read, or
// is too short, keeps "n/a" in both columns and still counts in the total.
int ListObjCallbackP11(char* name, void* param, BOOL final_call) {
  auto* ctx = static_cast<ListContext*>(param);
  if (!final_call) {
    if (name != nullptr) ctx->names.emplace_back(name);
    return 0;
  }
  const char* format = "%-34s %-34s %-9s\n";
  printf(format, "Name", "Target", "CKA_LABEL");
  printf("%s\n", std::string(80, '=').c_str());
  for (const std::string& obj : ctx->names) {
    std::string target = "n/a";
    std::string label = "n/a";
    BYTE* data = nullptr;
    DWORD len = 0;
    if (DGetPkcs11Map(ctx->session, const_cast<char*>(obj.c_str()), 1, 0, &data, &len) == 0 &&
        len >= sizeof(PKCS11_OBJ_MAP)) {
      // The length has been checked against the structure, so the copy stays inside the returned
      // buffer. Copying to a local also avoids relying on the alignment of the byte pointer.
      PKCS11_OBJ_MAP map;
      memcpy(&map, data, sizeof(map));
      // strnlen bounds both fields, so a value that fills its field without a terminator is still
      // read correctly.
      target.assign(reinterpret_cast<const char*>(map.target), strnlen(reinterpret_cast<const char*>(map.target), 50));
      label.assign(reinterpret_cast<const char*>(map.Label), strnlen(reinterpret_cast<const char*>(map.Label), 129));
      // Shortens long labels to fit the 9-character column: "my-signing-key" has 14 characters and
      // becomes "my-sig...". A label of exactly 10 is printed whole.
      if (label.size() > 10) label = label.substr(0, 6) + "...";
    }
    // The release sits outside the size check, so a buffer that was returned but is too short is
    // freed as well.
    if (data != nullptr) DFree(data);
    ctx->ret = 0;
    printf(format, VisibleText(obj).c_str(), VisibleText(target).c_str(), VisibleText(label).c_str());
  }
  printf("\n%s%d\n ", "Total of objects: ", static_cast<int>(ctx->names.size()));
  ctx->names.clear();
  return 0;
}

const char* YesNoText(bool yes) { return yes ? "yes" : "no"; }

}  // namespace

// States 2 and 3 refuse, state 4 depends on bit 0x4 of the ACL, and every other state allows. In
// state 4 an ACL of 0x6 gives true and 0x3 gives false.
bool CanUserExport(const USER_PA_INFO& info) {
  switch (info.dwState) {
    case 2:
    case 3:
      return false;
    case 4:
      return (info.dwACL & 0x4) != 0;
    default:
      return true;
  }
}

// Tells the screens which flags to open keys with: true leads to 0, false to 2. If either query
// fails, the error is printed and the answer is true, so the screen goes on with flags 0.
bool CanNSUserExportKey(HSESSIONCTX session) {
  DWORD acl = 0;
  char user[VQ_USER_ID_FIELD] = {};
  // Copies at most one byte less than the zeroed buffer holds, so the last byte remains the
  // terminator.
  strncpy(user, GetUserId(), sizeof(user) - 1);
  int rv = DGetUserAcl(session, user, &acl);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return true;
  }
  // Only users with this ACL bit need the second query; for the rest the answer is already known.
  if ((acl & 0x400) == 0) return true;
  const USER_PA_INFO info = GetUserNsAuthInfo(session, user, rv);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return true;
  }
  return CanUserExport(info);
}

// Any output pointer may be null, and that attribute is then not read. Reading stops at the first
// failure, which leaves later outputs untouched, so callers should initialise them. The error is
// printed here; callers need only return the code.
int GetObjectProperties(HSESSIONCTX session, const char* name, DWORD* alg, DWORD* temporary, DWORD* read_lock,
                        DWORD* encrypted, DWORD* blocked, DWORD flags) {
  KeyHandle h;
  int rv = DGetUserKey(session, const_cast<char*>(name), flags, &h.key);
  const struct {
    DWORD param;
    DWORD* out;
  } reads[] = {{DKP_ALGID, alg},
               {DKP_TEMPORARY_KEY, temporary},
               {DKP_READ_LOCK, read_lock},
               {DKP_ENCRYPTED, encrypted},
               {DKP_BLOCKED, blocked}};
  for (const auto& r : reads) {
    if (rv != 0) break;
    if (r.out != nullptr) rv = ReadDword(h.key, r.param, r.out);
  }
  if (rv != 0) PrintLibErrorLine("Error accessing key.", rv);
  return rv;
}

const char* KMIPState2String(BYTE state) {
  static const char* const kNames[] = {"UNKNOWN", "PRE_ACTIVE", "ACTIVE", "DEACTIVATED",
                                       "COMPROMISED", "DESTROYED", "DESTROYED_C"};
  // The bound must match the number of names in the table; a state of 7 or above falls back to
  // "UNKNOWN" instead of reading past the end.
  return state < 7 ? kNames[state] : "UNKNOWN";
}

// Bit n of the mask selects entry n, so the order of the table matters. A mask of 0x5 has bits 0
// and 2 set and gives "SIGN, ENCRYPT"; bits above 19 are ignored. The result lives in a static
// string and is valid only until the next call.
const char* KMIPMask2String(QWORD mask) {
  static const char* const kNames[] = {"SIGN",
                                       "VERIFY",
                                       "ENCRYPT",
                                       "DECRYPT",
                                       "WRAP_KEY",
                                       "UNWRAP_KEY",
                                       "EXPORT",
                                       "MAC_GENERATE",
                                       "MAC_VERIFY",
                                       "DERIVE_KEY",
                                       "CONTENT_COMMITMENT",
                                       "KEY_AGREEMENT",
                                       "CERTIFICATE_SIGN",
                                       "CRL_SIGN",
                                       "GENERATE_CRYPTOGRAM",
                                       "VALIDATE_CRYPTOGRAM",
                                       "TRANSLATE_ENCRYPT",
                                       "TRANSLATE_DECRYPT",
                                       "TRANSLATE_WRAP",
                                       "TRANSLATE_UNWRAP"};
  static std::string text;
  text.clear();
  for (size_t bit = 0; bit < sizeof(kNames) / sizeof(kNames[0]); ++bit) {
    if ((mask & (QWORD{1} << bit)) == 0) continue;
    if (!text.empty()) text += ", ";
    text += kNames[bit];
  }
  if (text.empty()) text = "none";
  // All twenty names with their separators come to 275 characters, so this limit only takes effect
  // if the table grows a good deal.
  if (text.size() > 1023) text.resize(1023);
  return text.c_str();
}

// Formats seconds since 1970 in UTC: 86400 gives "1970-01-02 00:00:00 GMT". Zero means no date is
// set. The text sits in one static buffer, so use or copy it before converting another date.
const char* QWDateTime2String(QWORD seconds) {
  static char text[64];
  if (seconds == 0) return "none";
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm_utc = {};
  if (gmtime_r(&t, &tm_utc) == nullptr || strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S GMT", &tm_utc) == 0) {
    return "none";
  }
  return text;
}

const char* KMIPDateTime2STring(QWORD seconds) { return QWDateTime2String(seconds); }

// Reads every attribute before printing the first row, so a failure gives an error line and never
// half a report. It opens the key itself and needs only the name and the flags.
int PrintCommonObjInfo(HSESSIONCTX session, const char* name, const char* width, DWORD flags) {
  KeyHandle h;
  int rv = DGetUserKey(session, const_cast<char*>(name), flags, &h.key);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  DWORD alg = 0, temporary = 0, read_lock = 0, encrypted = 0, blocked = 0;
  rv = ReadDword(h.key, DKP_ALGID, &alg);
  // A key that cannot say whether it is temporary is shown as temporary.
  if (rv == 0 && ReadDword(h.key, DKP_TEMPORARY_KEY, &temporary) != 0) temporary = 0;
  if (rv == 0) rv = ReadDword(h.key, DKP_READ_LOCK, &read_lock);
  if (rv == 0) rv = ReadDword(h.key, DKP_ENCRYPTED, &encrypted);
  if (rv == 0) rv = ReadDword(h.key, DKP_BLOCKED, &blocked);
  DWORD key_flags = 0;
  if (rv == 0) rv = ReadKeyInfoFlags(h.key, &key_flags);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  const std::string line = WidthFormat(width, "s%s\n");
  const std::string last = line + "\n";
  PrintRow(line, "Type: ", alg_helper::ObjAlgId2String(static_cast<int>(alg)).c_str());
  // The attribute runs opposite to its label: 1 means the key is not temporary. That is why the 0
  // stored above after a failed read comes out as "yes".
  PrintRow(line, "Temporary: ", temporary == 1 ? "no" : "yes");
  PrintRow(line, "Exportable: ", read_lock == 1 ? "no" : "yes");
  PrintRow(line, "Encrypted: ", YesNoText(encrypted != 0));
  PrintRow(line, "Blocked: ", YesNoText(blocked == 1));
  PrintRow(last, "Blockchain compatible: ", YesNoText((key_flags & kKeyAttrBlockchain) != 0));
  PrintRow(last, "Usage-profile: ", GetUsageProfileDescription(key_flags));
  return 0;
}

int PrintSP80057ObjInfo(HSESSIONCTX session, const char* name, const char* width, DWORD flags) {
  // With this mode off there is nothing to report, and 0 lets the caller carry on as after a
  // success.
  if (!g_bolKMIP) return 0;
  KeyHandle h;
  int rv = DGetUserKey(session, const_cast<char*>(name), flags, &h.key);
  OBJ_SP80057_INFO info;
  memset(&info, 0, sizeof(info));
  if (rv == 0) {
    DWORD len = sizeof(info);
    rv = DGetKeyParam(h.key, DKP_SP80057_INFO, reinterpret_cast<BYTE*>(&info), &len, 0);
  }
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  const std::string line = WidthFormat(width, "s%s\n");
  PrintRow(line, "State: ", KMIPState2String(info.bState));
  PrintRow(line, "Mask: ", KMIPMask2String(info.qwMask));
  // The table holds the raw numbers, not converted texts. All conversions share one static buffer,
  // so texts collected in advance would all show the last date.
  const struct {
    const char* label;
    QWORD value;
  } dates[] = {{"Initial date: ", info.qwInit},
               {"Activation date: ", info.qwActiv},
               {"Archive date: ", info.qwArchive},
               {"Compromise date: ", info.qwComprom},
               {"Compromise occurrence date: ", info.qwC_occur},
               {"Deactivation date: ", info.qwDeactiv},
               {"Last change date: ", info.qwLast_change},
               {"Original creation date: ", info.qwOrig_creat},
               {"Process start date: ", info.qwProc_s}};
  for (const auto& d : dates) PrintRow(line, d.label, KMIPDateTime2STring(d.value));
  PrintRow(line + "\n", "Protect stop date: ", KMIPDateTime2STring(info.qwProtect_s));
  return 0;
}

// Unlike the other reports, this one returns a failure without printing it; the attributes screen
// prints the message.
int PrintCommonMetadataObjInfo(HSESSIONCTX session, const char* name, const char* width) {
  MetaHandle m;
  const int rv = DManageObjMetadata(session, MNG_OBJ_META_READ, const_cast<char*>(name), nullptr, &m.meta, 0);
  if (rv != 0) return rv;
  int count = 0;
  const OBJ_MET_ATTR* table = DGetObjMetadataTypeInfoList(&count);
  // The format adds ": " after the padded name, because the names in the table come without it.
  // With width "33" the values start in the same column as those of the "35" reports, whose labels
  // already contain the colon.
  const std::string number_format = WidthFormat(width, "s: %lu\n");
  const std::string text_format = WidthFormat(width, "s: %s\n");
  for (int i = 0; table != nullptr && i < count; ++i) {
    MetaValue value;
    ReadMetaValue(m.meta, table[i], &value);
    switch (table[i].dwType) {
      case MNG_OBJ_META_TYPE_ULONG:
        printf(number_format.c_str(), table[i].pszString, static_cast<unsigned long>(value.number));
        break;
      case MNG_OBJ_META_TYPE_STRING:
        printf(text_format.c_str(), table[i].pszString, VisibleText(value.text).c_str());
        break;
      default:
        printf(text_format.c_str(), table[i].pszString, YesNoText(value.flag != 0));
        break;
    }
  }
  return 0;
}

// Uses two metadata handles: one holds the current values, shown in brackets, and the other
// collects only the answers given. Nothing reaches the HSM until the single update after the last
// question, so leaving earlier changes nothing.
int GetCommonMetadataObjInfo(HSESSIONCTX session, const char* name, const char* width) {
  MetaHandle current;
  int rv = DManageObjMetadata(session, MNG_OBJ_META_READ, const_cast<char*>(name), nullptr, &current.meta, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error reading object's metadata.", rv);
    return rv;
  }
  const std::string pad = WidthFormat(width, "s");
  int count = 0;
  const OBJ_MET_ATTR* table = DGetObjMetadataTypeInfoList(&count);
  DWORD alg = 0;
  rv = GetObjectProperties(session, name, &alg, nullptr, nullptr, nullptr, nullptr, 0);
  if (rv != 0) return rv;
  MetaHandle update;
  rv = DCreateObjMetadata(&update.meta, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error defining object's metadata.", rv);
    return rv;
  }
  printf("\n");
  printf(pad.c_str(), "Press ENTER to skip option   ");
  printf("\n\n");
  for (int i = 0; table != nullptr && i < count; ++i) {
    const OBJ_MET_ATTR& attr = table[i];
    // Algorithm 14 gets no questions at all, and algorithm 13 gets all the editable ones except id
    // 12.
    if (alg == 14 || (alg == 13 && attr.dwId == 12) || !IsEditableMetaAttribute(attr.dwId)) continue;
    MetaValue value;
    ReadMetaValue(current.meta, attr, &value);
    char question[2048];
    if (attr.dwType == MNG_OBJ_META_TYPE_ULONG) {
      // Shown as signed to match the range accepted below, so a stored 4294967295 appears here as
      // -1, while the information screen prints it unsigned.
      snprintf(question, sizeof(question), "%s [%d] %s: ", attr.pszString, static_cast<int>(value.number), "(int)");
      char prompt[2100];
      // The question is passed as an argument and not as the format, so a percent sign in a stored
      // value is printed as it is. The prompt buffer is larger than the question buffer, so this
      // step cuts nothing off.
      snprintf(prompt, sizeof(prompt), pad.c_str(), question);
      int answer = 0;
      // The lower limit is written as a subtraction because 2147483648 does not fit an int
      // literal. Any result other than 0 leaves the attribute out of the update.
      if (GetIntAnswerUntilValid(prompt, &answer, -2147483647 - 1, 2147483647) == 0) {
        DSetObjMetadata(update.meta, attr.dwId, &answer, sizeof(answer), 0);
      }
    } else if (attr.dwType == MNG_OBJ_META_TYPE_STRING) {
      const bool hex = IsHexaMetaAttribute(attr.dwId) != 0;
      snprintf(question, sizeof(question), "%s [%s] %s: ", attr.pszString, VisibleText(value.text).c_str(),
               hex ? "(hex)" : "(string)");
      char prompt[2100];
      snprintf(prompt, sizeof(prompt), pad.c_str(), question);
      char answer[kMetaTextMax + 1] = {};
      bool set = false;
      // A refused value (too long, said by the reader; not hexadecimal) is
      // asked again, as the number and yes/no fields are: ENTER skips the
      // field, and nothing is written before the last question.
      while (true) {
        answer[0] = '\0';
        const int read = GetStringAnswer(prompt, answer, sizeof(answer));
        if (read == 2) continue;
        if (read != 0 || answer[0] == '\0') break;
        if (!hex || IsHexString(answer)) {
          set = true;
          break;
        }
        printf("\n%50s\n\n", "Invalid input: only hexadecimal digits (0-9, A-F, a-f) are accepted.");
      }
      // The length sent includes the terminator. A skipped field is not set at all, so an empty
      // answer does not mean "clear this text".
      if (set) DSetObjMetadata(update.meta, attr.dwId, answer, static_cast<DWORD>(strlen(answer) + 1), 0);
    } else {
      snprintf(question, sizeof(question), "%s [%s] %s: ", attr.pszString, YesNoText(value.flag != 0), "(y/n)");
      char prompt[2100];
      snprintf(prompt, sizeof(prompt), pad.c_str(), question);
      const int answer = YesNoAbort(prompt, 1);
      // An answer of 2 means the field was skipped and must not be written; otherwise the "no"
      // default would be stored.
      if (answer != 2) {
        DWORD v = answer == 1 ? 1 : 0;
        DSetObjMetadata(update.meta, attr.dwId, &v, sizeof(v), 0);
      }
    }
  }
  // Must stay ahead of the update: once input has ended, the remaining questions were never really
  // answered, and the collected changes are dropped.
  if (CancelledAtEndOfInput()) return 1;
  HOBJMETACTX out = nullptr;
  const std::string may_have = std::string("The HSM may have changed the metadata of object '") + name + "'";
  HeldStep step(may_have + ": the console was ended before the HSM answered. Check the object's metadata.");
  rv = step.Run([&] {
    return DManageObjMetadata(session, MNG_OBJ_META_UPDATE, const_cast<char*>(name), update.meta, &out, 0);
  });
  // The update may hand back a handle of its own. It is released before the status check, so the
  // error path frees it too.
  if (out != nullptr) DDestroyObjMetadata(&out, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error defining object's metadata.", rv);
    PrintMayHaveLine(rv, (may_have + ": the connection ended before the HSM answered. Check the object's metadata.")
                             .c_str());
    return rv;
  }
  printf("\n%s '%s' %s\n", "Metadata of object", name, "successfully changed.");
  return 0;
}

// The numbers shown depend on which rows are present, so the choice is mapped back through the
// rows. With metadata off and a private key, the rows are Block and PKCS#10 CSR, and choice 2
// picks rows[1], the CSR. If the choice fails, the option is left unwritten.
int GetObjAttributeChangeOption(bool not_blocked, bool asym_private, ObjAttributeChangeOption* option) {
  std::vector<MenuOption> rows;
  rows.push_back({not_blocked ? "Block" : "Unblock", kBlockUnblock});
  if (g_bolMetaData) rows.push_back({"Edit Metadata", kEditMetadata});
  if (asym_private) rows.push_back({"PKCS#10 CSR", kGenerateP10CSR});
  printf("\n%s:\n\n", "Actions");
  for (size_t i = 0; i < rows.size(); ++i) printf(" %d - %s\n", static_cast<int>(i + 1), rows[i].label);
  printf("\n 0 - %s\n", "Main Menu");
  printf("%s: ", "Option");
  int choice = 0;
  const int rv = ChooseOption(0, static_cast<int>(rows.size()), &choice);
  if (rv != 0) {
    return rv;
  }
  *option = choice == 0 ? kExit : rows[choice - 1].id;
  return 0;
}

// Switches the object to the opposite of the state passed in, so blocked must be freshly read. The
// key handle belongs to the caller and must be open. Declining returns 0, since a cancel is not a
// failure.
int BlockUnblockObj(HKEYCTX key, SMenuOption* option, const char* name, bool blocked) {
  NewScreenHeader(option->szHeader);
  PrintSubTitle(option);
  printf("%s '%s' %s %s.\n\n", "Object", name, "is currently", blocked ? "blocked" : "unblocked");
  char question[256];
  snprintf(question, sizeof(question), "%s %s '%s' %s", blocked ? "Confirm unblocking" : "Confirm blocking",
           "object", name, "(y/[n]): ");
  if (YesNo(question, 0) != 1) {
    fprintf(stderr, "%s\n", "Operation cancelled!");
    return 0;
  }
  DWORD value = blocked ? OP_OBJ_UNBLOCKED : OP_OBJ_BLOCKED;
  HeldStep step(std::string("Object '") + name + (blocked ? "' may have been unblocked" : "' may have been blocked") +
                ": the console was ended before the HSM answered. Check its attributes.");
  const int rv =
      step.Run([&] { return DSetKeyParam(key, DKP_BLOCKED, reinterpret_cast<BYTE*>(&value), sizeof(value), 0); });
  if (rv != 0) {
    PrintLibErrorLine(blocked ? "Error unblocking object." : "Error blocking object.", rv);
    PrintMayHaveLine(rv, "Object", name,
        blocked ? "may have been unblocked: the connection ended before the HSM answered. Check its attributes."
                : "may have been blocked: the connection ended before the HSM answered. Check its attributes.");
    return rv;
  }
  printf("\n\n%s '%s' %s\n", "Object", name, blocked ? "successfully unblocked." : "successfully blocked.");
  return 0;
}

int ObjOptRemove(HSESSIONCTX session, SMenuOption* option) {
  NewScreenHeader(option->szHeader);
  PrintSubTitle(option);
  char name[kNameField] = {};
  int rv = AskName("Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  printf("\n");
  const char* lines[] = {"Warning", "\n", "Removing this key means that any information encrypted",
                         "with it cannot be decrypted later.", ""};
  PrintFrameMsg('*', lines);
  printf("\n");
  printf("%s ", "The object will be permanently removed.");
  // The default is no: only an explicit yes goes on to the removal, and any other result ends with
  // 0.
  if (YesNo("Continue (y/[n]):", 0) != 1) {
    PrintCancelled();
    return 0;
  }
  HeldStep step(std::string("Object '") + name +
                "' may have been removed: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] { return DRemoveObj(session, name); });
  if (rv != 0) {
    PrintLibErrorLine("Error removing key.", rv);
    PrintMayHaveLine(rv, "Object", name,
        "may have been removed: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  printf("\n%s %s\n\n", name, "successfully removed.");
  return 0;
}

int ObjOptAttributes(HSESSIONCTX session, SMenuOption* option) {
  // Declared outside the loop so the name is asked for once. Later passes show it again and reopen
  // the key, which makes the screen reflect a change just made.
  char name[kNameField] = {};
  while (true) {
    NewScreenHeader(option->szHeader);
    PrintSubTitle(option);
    if (name[0] == '\0') {
      const int rv = AskName("Name (HSM): ", name, sizeof(name));
      if (rv != 0) return rv;
    } else {
      printf("%s%s\n", "Name (HSM): ", name);
    }
    const DWORD flags = CanNSUserExportKey(session) ? 0 : 2;
    KeyHandle h;
    int rv = DGetUserKey(session, name, flags, &h.key);
    if (rv != 0) {
      PrintLibErrorLine("Error accessing key.", rv);
      return rv;
    }
    printf("\n");
    // The reports say their own failures; a failed one still counts for
    // the exit status (a check value the mode does not allow is no
    // failure), and a session that is gone ends the screen.
    int shown = PrintCommonObjInfo(session, name, "35", flags);
    if (shown >= 0) {
      const int specific = PrintSpecificObjInfo(session, name, "35", flags);
      if (specific != 0 && specific != D_ERR_NON_APPROVED_OPERATION) shown = specific;
    }
    printf("\n");
    if (shown >= 0) {
      const int sp80057 = PrintSP80057ObjInfo(session, name, "35", flags);
      if (sp80057 != 0) shown = sp80057;
    }
    if (shown != 0) NoteOperationFailed();
    if (shown < 0) return shown;
    // The reports print their values but do not return them, so the two needed for the menu are
    // read again here: the algorithm for the CSR row, the blocked state for the first row.
    DWORD alg = 0, blocked = 0;
    rv = GetObjectProperties(session, name, &alg, nullptr, nullptr, nullptr, &blocked, flags);
    if (rv != 0) return rv;
    if (g_bolMetaData) {
      rv = PrintCommonMetadataObjInfo(session, name, "33");
      if (rv != 0) PrintLibErrorLine("Error reading object's metadata.", rv);
      // Only a negative code ends the screen. A positive one has been printed, and the actions are
      // still offered.
      if (rv < 0) return rv;
    }
    ObjAttributeChangeOption choice = kExit;
    rv = GetObjAttributeChangeOption(blocked != 1, IsAsymPrivKey(alg), &choice);
    if (rv != 0) return rv;
    switch (choice) {
      case kExit:
        return 0;
      case kEditMetadata:
        if (g_bolMetaData) rv = GetCommonMetadataObjInfo(session, name, "46");
        break;
      case kBlockUnblock:
        rv = BlockUnblockObj(h.key, option, name, blocked == 1);
        break;
      case kGenerateP10CSR:
        rv = ExportP10CSR(session, option, name);
        break;
    }
    // A session that is gone ends the screen here.
    if (rv < 0) return rv;
    // So does the end of input inside an action: the action has said its
    // cancel, and the actions menu would only say it again.
    if (ConsoleInputEnded()) return rv != 0 ? rv : 1;
    // Holds the result of the action on screen until the user confirms, because the next pass
    // starts with a new screen header. A positive error code from an action also ends up here and
    // not in a return.
    EnterToContinue();
  }
}

int ObjOptList(HSESSIONCTX session, SMenuOption* option) {
  NewScreenHeader(option->szHeader);
  PrintSubTitle(option);
  printf("\n");
  // The context can live on the stack because the callback uses it only while the listing call is
  // running.
  ListContext ctx;
  ctx.session = session;
  int rv = DListObjs(session, ListObjCallback, &ctx);
  // A failure of the listing itself takes precedence; the status left by the callback counts only
  // when the listing succeeded.
  if (rv == 0) rv = ctx.ret;
  if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
  return rv;
}

int ObjP11OptList(HSESSIONCTX session, SMenuOption* option) {
  NewScreenHeader(option->szHeader);
  PrintSubTitle(option);
  printf("\n");
  ListContext ctx;
  ctx.session = session;
  // Follows the same pattern as ObjOptList, with the callback that prints target and label from
  // the PKCS#11 map.
  int rv = DListPkcs11Maps(session, ListObjCallbackP11, &ctx);
  if (rv == 0) rv = ctx.ret;
  if (rv != 0) PrintLibErrorLine("Error listing users.", rv);
  return rv;
}
