// SPDX-License-Identifier: Apache-2.0
#include "reports/vq_report.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "vq_alg_helper.h"
#include "vq_string_helper.h"
#include "helpers/vq_client_handles.h"
#include "vq_client_helper.h"
#include "helpers/vq_client_helper_server.h"
#include "hsmlog/vq_hsm_log.h"
#include "vq_system_helper.h"

namespace {

// Prints a sectioned text report about the HSM behind a session. PrintHsmInfo drives it: it reads
// one SYS_ALL_INFO block, passes it to the section printers, and these make further queries on the
// same session where the block is not enough. The block's nFilledCount tells a section how many
// parts were delivered, so a part is shown once the count reaches its threshold. The printers
// share one align value, the width of the right-aligned label column, and return 0 or a library
// code that PrintHsmInfo folds into its own result.
constexpr const char* kNoInfo = "No information avaliable.";
constexpr const char* kHsmInfoError = "Error recovering HSM info.";
// Marks a health value the device does not have: PrintStatusInfo compares uptime and battery with
// it and shows kNoInfo instead of a number.
constexpr DWORD kUnknown = 0xFFFFFFFFu;

constexpr DWORD kAttrSvmkFingerprint = 21;
constexpr DWORD kAttrTampered = 22;
constexpr DWORD kAttrTelemetryBound = 24;
constexpr DWORD kAttrTelemetryHsm = 25;
constexpr DWORD kAttrTelemetryAccount = 26;
constexpr DWORD kAttrTelemetryUrl = 27;
constexpr DWORD kAttrRemoteManagement = 30;

// Values are the HSM's texts: shown with their control bytes escaped.
void Line(int align, const char* label, const char* value) {
  // The width pads but never cuts: with align 23, "Model" gets 18 leading spaces, while a label
  // longer than align pushes its colon to the right. The temporary string lives until printf
  // returns, so its c_str() stays valid.
  printf("%*s: %s\n", align, label, VisibleText(value).c_str());
}

// Reads a text attribute into a buffer of `size` bytes that always ends in NUL.
bool ReadTextAttr(HSESSIONCTX session, DWORD id, std::vector<char>& out, size_t size) {
  // One byte more than the call is told about, so a reply that fills all of size still ends in
  // NUL.
  out.assign(size + 1, '\0');
  DWORD len = static_cast<DWORD>(size);
  if (GetP11HSMP11Info(session, id, out.data(), &len) != 0) return false;
  if (len < size) out[len] = '\0';
  return true;
}

// Clears the value first, so a reply shorter than a DWORD leaves the remaining bytes zero. Callers
// leave their line out when this returns false.
bool ReadDwordAttr(HSESSIONCTX session, DWORD id, DWORD* value) {
  *value = 0;
  DWORD len = sizeof(*value);
  return GetP11HSMP11Info(session, id, value, &len) == 0;
}

// The field may fill its whole width without a NUL, so the length is bounded by width rather than
// taken with strlen.
std::string TextField(const char* field, size_t width) {
  return VisibleText(std::string_view(field, strnlen(field, width)));
}

}  // namespace

void PrintError(const char* message, int code) {
  // A null description prints as an empty string, because passing null to %s is undefined.
  const char* desc = DGetReturnCodeString(code, DESC_MSG);
  fprintf(stderr, "\n%s %s (%d)\n", message, desc ? desc : "", code);
}

// Gives the printf width that centres a text near the colon after the labels. With align 23 and
// "Client" (6 characters) it is 23 + 1 + 3 = 27, so the title gets 21 leading spaces.
int CalcMiddleAlignment(int id_len, int align) { return align + 1 + id_len / 2; }

void PrintCentralizedTitle(const char* title, int align) {
  printf("%*s\n\n", CalcMiddleAlignment(static_cast<int>(strlen(title)), align), title);
}

// Picks the unit by the unrounded size, in steps of 1024: 65536 gives "64.00 KB", and 1048575
// still counts as KB and prints "1024.00 KB". GB is the largest unit. The buffer must hold 1024
// bytes, since that is the limit given to snprintf.
char* TranslateLenToStr(double size, char* out) {
  constexpr size_t kOut = 1024;
  if (size < 1024.0) {
    snprintf(out, kOut, "%.2f %s", size, size == 1.0 ? "byte" : "bytes");
  } else if (size < 1048576.0) {
    snprintf(out, kOut, "%.2f %s", size / 1024.0, "KB");
  } else if (size < 1073741824.0) {
    snprintf(out, kOut, "%.2f %s", size / 1048576.0, "MB");
  } else {
    snprintf(out, kOut, "%.2f %s", size / 1073741824.0, "GB");
  }
  return out;
}

// The type indexes the table directly, so the bound check must come first; 0 and values from 8 up
// both read "unknown".
const char* ChannelType2(DWORD session_type) {
  static const char* const pszRet[8] = {"unknown", "clear",   "SSLv2",   "SSLv3",
                                        "TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
  return session_type < 8 ? pszRet[session_type] : "unknown";
}

// The flag selects the naming scheme: mode 1 reads "RM1" with it and "FIPS" without it. The
// four-name table is bound-checked, so mode 4 gives the invalid text.
const char* HSMModeType2String(DWORD mode, bool is_fw_newer_than_v4) {
  static const char* const mode_list[4] = {"NRM", "RM1", "RM2", "RM3"};
  if (!is_fw_newer_than_v4) return mode == 0 ? "non-FIPS" : "FIPS";
  return mode < 4 ? mode_list[mode] : "Invalid Operation Mode";
}

// Takes out the largest unit first and carries the remainder down. For 90061 seconds, 1 day leaves
// 3661, 1 hour leaves 61 and 1 minute leaves 1. A year is exactly twelve of these months, so the
// month figure stays within 0 to 11.
std::string FormatUptime(DWORD seconds) {
  DWORD left = seconds;
  const DWORD years = left / 31104000u;
  left %= 31104000u;
  const DWORD months = left / 2592000u;
  left %= 2592000u;
  const DWORD days = left / 86400u;
  left %= 86400u;
  const DWORD hours = left / 3600u;
  left %= 3600u;
  const DWORD minutes = left / 60u;
  left %= 60u;
  char buf[160];
  snprintf(buf, sizeof(buf), "%u y, %u m, %u ds, %u hs, %u ms, %u ss", years, months, days, hours, minutes, left);
  return buf;
}

// The zero test must precede the division, which would otherwise give a non-finite share. The flag
// matters for fractions: 2 of 3 is "67%" rounded and "66%" cut off.
std::string FormatUsedShare(double used, double total, bool round_to_nearest) {
  if (total == 0.0) return "n/a";
  char buf[64];
  const double share = used / total * 100.0;
  if (round_to_nearest) {
    snprintf(buf, sizeof(buf), "%.0f%%", share);
  } else {
    snprintf(buf, sizeof(buf), "%d%%", static_cast<int>(share));
  }
  return buf;
}

// Prints the program and library versions before it asks for session parameters, so they still
// appear when such a query fails. The first failing query ends the section and its code is
// returned.
int PrintClientInfo(HSESSIONCTX session, const char* app_name, int ver_major, int ver_minor, int ver_rev,
                    int ver_build, int align) {
  printf("%*s: %d.%d.%d.%d\n", align, app_name, ver_major, ver_minor, ver_rev, ver_build);
  DWORD major = 0, minor = 0, rev = 0, build = 0;
  DVersion(0, &major, &minor, &rev, &build);
  printf("%*s: %u.%u.%u.%u\n", align, "voraxlib", major, minor, rev, build);

  DWORD type = 0;
  DWORD len = sizeof(type);
  int rv = DGetSessionParam(session, SP_SESSION_TYPE, reinterpret_cast<BYTE*>(&type), &len, 0);
  if (rv != 0) {
    PrintError(kHsmInfoError, rv);
    return rv;
  }
  Line(align, "Protocol", ChannelType2(type));

  // 128 bytes are offered to the library and the last one is kept for the NUL.
  char cipher[129] = {};
  len = 128;
  rv = DGetSessionParam(session, SP_SESSION_CIPHER, reinterpret_cast<BYTE*>(cipher), &len, 0);
  if (rv != 0) {
    PrintError(kHsmInfoError, rv);
    return rv;
  }
  if (len != 0) {
    // A reported length of 128 or more is clamped to index 128, the last byte of the array.
    cipher[len < 128 ? len : 128] = '\0';
    Line(align, "Cipher", cipher);
  }
  return 0;
}

// Splits the reply into texts and picks fields by position: the first is parsed for firmware,
// serial and model, the fifth is the profile and the sixth the TP key. Fields that cannot be found
// stay empty, which the caller takes as a line to leave out.
HardwareText ParseHardwareText(const char* reply, size_t len) {
  HardwareText out;
  std::vector<std::string> texts;
  size_t at = 0;
  while (at < len) {
    // Bounded by the bytes that remain, so a last text without a NUL ends at len. The step past it
    // then puts at beyond len and the loop stops.
    const size_t n = strnlen(reply + at, len - at);
    if (n == 0) break;
    texts.emplace_back(reply + at, n);
    at += n + 1;
  }
  if (texts.empty()) return out;
  const std::string& first = texts[0];
  char firmware[128] = {};
  char serial[128] = {};
  // The literal must be the third word of the text, otherwise nothing is converted and both fields
  // stay empty. The width 127 leaves room for the NUL in each array, and the count tells how many
  // fields are valid.
  const int got = sscanf(first.c_str(), "%*s %*s Engine %127s %*s %127s", firmware, serial);
  if (got >= 1) out.firmware = firmware;
  if (got >= 2) out.serial = serial;
  // The model is what stands between the first "(" and the next ")", at most 127 characters:
  // "(VK-777 rev B)" gives "VK-777 rev B". Without both parentheses it stays empty.
  const size_t open = first.find('(');
  if (open != std::string::npos) {
    const size_t close = first.find(')', open + 1);
    if (close != std::string::npos) out.model = first.substr(open + 1, std::min<size_t>(close - open - 1, 127));
  }
  // An empty text ends the list, so an empty entry among the first four also hides the profile and
  // the TP key.
  if (texts.size() >= 5) out.profile = texts[4];
  if (texts.size() >= 6) out.tp_key = texts[5];
  return out;
}

// Receives the label width through param as a pointer to int. A text with "(" is printed up to it
// without indentation; another is printed whole, indented by align plus two, the width of ": ". A
// null module counts as empty text.
int ListLoadedModulesPrinter(char* module, void* param, BOOL /*final_call*/) {
  const int align = *static_cast<const int*>(param);
  std::string text = module ? module : "";
  const size_t open = text.find('(');
  if (open != std::string::npos) {
    printf("%s\n", text.substr(0, open).c_str());
  } else {
    printf("%*s  %s\n", align, "", text.c_str());
  }
  return 0;
}

// The return value is that of the module listing alone. A failed hardware query costs the lines
// parsed from its reply, while the lines taken from info are still printed.
int PrintHardwareInfo(HSESSIONCTX session, const SYS_ALL_INFO* info, int align) {
  Line(align, "Manufacturer", "Velkor Networks");
  constexpr DWORD kInfoLen = 4098;
  std::vector<char> reply(kInfoLen + 1, '\0');
  DWORD len = kInfoLen;
  BOOL final_flag = FALSE;
  const int rv = DGetHsmInfo(session, &final_flag, HI_HSM_INFO, reinterpret_cast<BYTE*>(reply.data()), &len, 0);
  HardwareText hw;
  // These two codes give a blank line and other failures give kNoInfo. In both cases hw stays
  // empty, so the checks below skip its lines.
  if (rv == D_INVALID_PARAM || rv == D_NOT_IMPLEMENTED) {
    printf("\n");
  } else if (rv != 0) {
    printf("%s\n\n", kNoInfo);
  } else {
    // The length is capped at the buffer size before parsing, because the parser trusts the len it
    // is given.
    hw = ParseHardwareText(reply.data(), len < kInfoLen ? len : kInfoLen);
  }
  if (!hw.model.empty()) Line(align, "Model", hw.model.c_str());
  const std::string hw_serial = TextField(info->stHardwareInfo.szSerialNumber, sizeof(info->stHardwareInfo.szSerialNumber));
  if (!hw_serial.empty()) Line(align, "Serial number", hw_serial.c_str());
  if (!hw.profile.empty()) Line(align, "Hardware Profile", hw.profile.c_str());
  if (!hw.firmware.empty()) Line(align, "Firmware version", hw.firmware.c_str());
  // The label can appear twice, once from the block's hardware part and once from the parsed text.
  if (!hw.serial.empty()) Line(align, "Serial number", hw.serial.c_str());
  if (!hw.tp_key.empty()) Line(align, "TP key", hw.tp_key.c_str());

  std::vector<char> fingerprint;
  if (ReadTextAttr(session, kAttrSvmkFingerprint, fingerprint, 1024)) Line(align, "SVMK fingerprint", fingerprint.data());

  // The alias is in the pending part, which counts as delivered from ten parts on. With fewer the
  // line is left out, whereas a delivered but empty alias reads "None".
  if (info->nFilledCount >= 10) {
    const std::string alias = TextField(info->stPendingInfo.szHsmAlias, sizeof(info->stPendingInfo.szHsmAlias));
    Line(align, "Machine Alias", alias.empty() ? "None" : alias.c_str());
  }

  printf("%*s: ", align, "Loaded Modules");
  // Must stay an int that outlives the listing, because the callback reads it back through a void
  // pointer.
  int param = align;
  const int listed = DListLoadedModules(session, ListLoadedModulesPrinter, &param);
  if (listed != 0) PrintError("Error listing loaded modules.", listed);
  return listed;
}

namespace {

// The final call is not counted; counting it would make the total one too high.
int ListCountUsersCallback(char* /*user*/, void* param, BOOL final_call) {
  if (!final_call) ++*static_cast<DWORD*>(param);
  return 0;
}

std::string FormatTm(const struct tm& tm, const char* format) {
  char buf[128];
  // strftime returns 0 when the result does not fit and leaves the buffer unspecified, so the
  // string is built from the returned length and is then empty.
  const size_t n = strftime(buf, sizeof(buf), format, &tm);
  return std::string(buf, n);
}

}  // namespace

// The callback adds to *count and nothing resets it here, so the caller must set it to zero first.
int GetUsersCount(HSESSIONCTX session, DWORD* count) { return DListUsers(session, ListCountUsersCallback, count); }

// Mixes values from the block with live queries. Missing block parts cost their lines or leave a
// blank one, and a failed attribute read skips its line. A failed health, log or user query ends
// the section, so the lines after it are not printed.
int PrintStatusInfo(HSESSIONCTX session, const SYS_ALL_INFO* info, int align, uint64_t server_version) {
  BYTE tampered = 0;
  DWORD len = sizeof(tampered);
  if (GetP11HSMP11Info(session, kAttrTampered, &tampered, &len) == 0 && tampered != 0) {
    printf("%9s%s\n\n", "", "HSM IS TAMPERED!!!");
  }

  if (info->nFilledCount >= 5) {
    const time_t now = static_cast<time_t>(info->qwCurrentDateTime);
    struct tm tm {};
    std::string text;
    // The cast back catches a 64-bit time that time_t cannot hold, and gmtime_r returns null when
    // the year does not fit. Either way the text stays empty and the line shows no date.
    if (static_cast<uint64_t>(now) == info->qwCurrentDateTime && gmtime_r(&now, &tm) != nullptr) {
      text = FormatTm(tm, "%Y-%m-%d %H:%M:%S GMT");
    }
    Line(align, "Now", text.c_str());
  } else {
    printf("\n");
  }

  SYS_HEALTH health{};
  len = sizeof(health);
  BOOL final_flag = FALSE;
  int rv = DGetHsmInfo(session, &final_flag, HI_SYS_HEALTH, reinterpret_cast<BYTE*>(&health), &len, 0);
  if (rv != 0) {
    PrintError(kHsmInfoError, rv);
    return rv;
  }
  if (health.dwUptime == kUnknown) {
    printf("%s\n", kNoInfo);
  } else {
    printf("%*s: %s\n", align, "Uptime", FormatUptime(health.dwUptime).c_str());
  }
  // The unknown marker is tested first, because it is nonzero and would otherwise read as "OK".
  Line(align, "Battery Status", health.dwBatteryOK == kUnknown ? kNoInfo : (health.dwBatteryOK != 0 ? "OK" : "ERROR"));

  if (info->nFilledCount >= 2) {
    Line(align, "Operation Mode", HSMModeType2String(info->dwFIPSMode, true));
  } else {
    printf("\n");
  }

  DWORD bound = 0;
  if (ReadDwordAttr(session, kAttrTelemetryBound, &bound)) {
    Line(align, "Telemetry", bound != 0 ? "yes" : "no");
    // Nonzero values read "yes", but the details follow for exactly 1. Their result is dropped, so
    // a failed telemetry read does not end the status section.
    if (bound == 1) PrintTelemetryInfo(session, align);
  }
  DWORD remote = 0;
  if (ReadDwordAttr(session, kAttrRemoteManagement, &remote)) {
    Line(align, "Remote Management", remote != 0 ? "active" : "inactive");
  }

  if (info->nFilledCount >= 3) {
    const double total = info->stDiskInfo.dwTotalBlocks;
    // Subtracts as doubles, so more free than total blocks gives a negative share instead of a
    // wrapped unsigned one. 4000 blocks with 1000 free are 75% used.
    const double used = total - static_cast<double>(info->stDiskInfo.dwFreeBlocks);
    Line(align, "Storage Area", FormatUsedShare(used, total, true).c_str());
  } else {
    printf("\n");
  }

  DWORD log_size = 0;
  rv = LTGetHSMLogSize(session, &log_size);
  if (rv != 0) {
    PrintError("Error retrieving log param.", rv);
    return rv;
  }
  char size_text[1024];
  printf("%*s: %u %s (%s)\n", align, "Log Size", log_size, "bytes", TranslateLenToStr(log_size, size_text));
  // For an empty log the dates are not requested and the interval line is left out.
  if (log_size != 0) {
    struct tm first {};
    struct tm last {};
    rv = LTGetHSMLogInitDate(session, &first);
    // Runs after a successful first read, so rv keeps the first failure.
    if (rv == 0) rv = LTGetHSMLogFinDate(session, &last);
    if (rv != 0) {
      PrintError("Error retrieving log param.", rv);
      return rv;
    }
    LTRemoveTime(&first);
    LTRemoveTime(&last);
    printf("%*s: %s to %s\n", align, "Log Interval", FormatTm(first, "%Y-%b-%d").c_str(),
           FormatTm(last, "%Y-%b-%d").c_str());
  }

  if (info->nFilledCount >= 8) {
    Line(align, "DB Size", TranslateLenToStr(static_cast<double>(info->stCounterInfo.qwSLBeFileSize), size_text));
    printf("%*s: %llu\n", align, "Total Users", static_cast<unsigned long long>(info->stCounterInfo.qwUsers));
    printf("%*s: %llu\n", align, "Total objects", static_cast<unsigned long long>(info->stCounterInfo.qwObjects));
  } else {
    // Without the counter part, users are counted by listing them, and the database size and
    // object count are left out.
    DWORD users = 0;
    rv = GetUsersCount(session, &users);
    if (rv != 0) {
      PrintError("Error listing users.", rv);
      return rv;
    }
    printf("%*s: %u\n", align, "Total Users", users);
  }

  // These lines are printed whatever nFilledCount says. A block that is still zeroed shows 0
  // sessions, 0% CPU and "n/a" for memory.
  printf("%*s: %u\n", align, "Sessions", info->stStatusInfo.dwSessions);
  printf("%*s: %u%%\n", align, "CPU", info->stStatusInfo.dwCPU);
  Line(align, "Memory",
       FormatUsedShare(info->stStatusInfo.dwMemUsed, info->stStatusInfo.dwMemTotal, false).c_str());

  if (info->nFilledCount >= 10) {
    Line(align, "Pending Backup", info->stPendingInfo.bPendingBackup ? "yes" : "no");
    const std::string upack =
        TextField(info->stPendingInfo.szPendingUpackDescription, sizeof(info->stPendingInfo.szPendingUpackDescription));
    Line(align, "Pending Upack", upack.empty() ? "no" : upack.c_str());
  }
  return PrintHmonInfo(session, align, server_version);
}

int PrintHmonInfo(HSESSIONCTX session, int align, uint64_t server_version) {
  if (server_version == 0 || !IsSupportedServerVersion("5.7.0.0", server_version)) return 0;
  VQ_HMON_INFO hmon{};
  const int rv = DAdmOperation(session, AO_GET_HMON_INFO, reinterpret_cast<BYTE*>(&hmon), sizeof(hmon), 0);
  if (rv != 0) {
    PrintError("Error getting HMON info", rv);
    return rv;
  }
  // As long as "Service Heartbeat". The two later rows also have two spaces where the first has a
  // colon and a space, so their words line up.
  const std::string pad(17, ' ');
  printf("%*s: %-5s %s %llu\n", align, "Service Heartbeat", "Run", QwordDateTime2String(hmon.dtLastRun).c_str(),
         static_cast<unsigned long long>(hmon.qwRunCounter));
  printf("%*s  %-5s %s %llu\n", align, pad.c_str(), "Check", QwordDateTime2String(hmon.dtLastCheck).c_str(),
         static_cast<unsigned long long>(hmon.qwCheckCounter));
  // A zero date becomes a dash padded to 23 characters, which holds the place of the date before
  // the counter.
  const std::string heal = hmon.dtLastHeal == 0 ? "-" + std::string(22, ' ') : QwordDateTime2String(hmon.dtLastHeal);
  printf("%*s  %-5s %s %llu\n", align, pad.c_str(), "Diag", heal.c_str(),
         static_cast<unsigned long long>(hmon.qwHealCounter));
  return 0;
}

// Each attribute is read on its own: a failed one loses its line and the loop goes on to the next.
int PrintTelemetryInfo(HSESSIONCTX session, int align) {
  static const struct {
    DWORD id;
    const char* label;
  } kLines[] = {{kAttrTelemetryUrl, "Telemetry URL"},
                {kAttrTelemetryAccount, "Nimbral Account Id"},
                {kAttrTelemetryHsm, "HSM Id"}};
  int rv = 0;
  for (const auto& line : kLines) {
    std::vector<char> text(2049, '\0');
    DWORD len = 2048;
    rv = GetP11HSMP11Info(session, line.id, text.data(), &len);
    if (rv == 0) {
      if (len < 2048) text[len] = '\0';
      Line(align, line.label, text.data());
    }
  }
  return rv;
}

// An empty value is handled before the type, so it gives an empty text even for an unknown type.
// Type 2 text stops at its first NUL or at value_len, and types 3 and 4 look at the first byte
// alone.
std::string GetP11InfoString(const OBJ_MET_ATTR* attr, const BYTE* value, DWORD value_len) {
  if (attr == nullptr || value == nullptr || value_len == 0) return "";
  switch (attr->dwType) {
    case 1: {
      // Only the bytes the HSM returned count; a short value is zero-extended.
      uint32_t number = 0;
      memcpy(&number, value, value_len < 4 ? value_len : 4);
      return std::to_string(number);
    }
    case 2:
      return std::string(reinterpret_cast<const char*>(value),
                         strnlen(reinterpret_cast<const char*>(value), value_len));
    case 3:
    case 4:
      return value[0] != 0 ? "true" : "false";
    default:
      return "Invalid data.";
  }
}

int PrintAllP11Info(HSESSIONCTX session) {
  HP11ATTRCTX handle = nullptr;
  int rv = DGetHSMP11Info(session, &handle, 0);
  if (rv != 0) return rv;
  // Releases the handle on leaving the function, so later code needs no cleanup of its own.
  VQUniquePtr<HP11ATTRCTX, &DestroyP11AttrHandle> holder(&handle);
  int rows = 0;
  const OBJ_MET_ATTR* table = DGetHSMP11TypeInfoList(&rows);
  for (int i = 0; table != nullptr && i < rows; ++i) {
    const OBJ_MET_ATTR& row = table[i];
    printf("%20s: ", row.pszString);
    DWORD len = 0;
    // The null buffer asks for the length. The second call fetches the data and is skipped for a
    // zero length.
    rv = DGetHSMP11InfoAttr(handle, row.dwId, nullptr, &len, 0);
    std::vector<BYTE> value(len + 1, 0);
    if (rv == 0 && len != 0) rv = DGetHSMP11InfoAttr(handle, row.dwId, value.data(), &len, 0);
    // A failed read is passed on as length 0, so the row still ends with an empty value and the
    // table goes on.
    printf("%s\n", GetP11InfoString(&row, value.data(), rv == 0 ? len : 0).c_str());
  }
  return rv;
}

// The digits are required: "eftd12" passes, while "eftd" and "eftdx" do not. The cast is needed
// because isdigit is undefined for negative char values.
bool IsEftdUser(const char* user) {
  if (user == nullptr || strncmp(user, "eftd", 4) != 0) return false;
  const char* digits = user + 4;
  if (*digits == '\0') return false;
  for (const char* p = digits; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

void PrintEFTDConfig(const VQ_EFTD_CONF& conf) {
  char label[32];
  snprintf(label, sizeof(label), "Partition eftd%u", conf.dwPartition);
  printf("%23s: %s\n", label, conf.bIsActive ? "authorized" : "unauthorized");
  printf("%23s: %d\n", "Message header length", conf.bMsgHeaderLen);
  printf("%23s: %d\n", "PIN length", conf.bPinLen);
  printf("%23s: %s\n", "Restrict KCV", conf.bRestrictKcv ? "yes" : "no");
  printf("%23s:", "Aliases");
  // A null array counts as empty whatever the stored count says, which keeps the loop from reading
  // through it.
  const DWORD count = conf.pstKeyAlias == nullptr ? 0 : conf.dwKeyAliasCount;
  if (count == 0) printf(" (none)\n");
  for (DWORD i = 0; i < count; ++i) {
    const VQ_EFTD_KEY_ALIAS& a = conf.pstKeyAlias[i];
    const std::string key = TextField(a.szKey, sizeof(a.szKey));
    const std::string alias = TextField(a.szAlias, sizeof(a.szAlias));
    if (i == 0) {
      printf(" %s - %s\n", key.c_str(), alias.c_str());
    } else {
      // 25 columns are the 23 of the label plus the colon and the space, so later aliases stand
      // under the first.
      printf("%25s%s - %s\n", "", key.c_str(), alias.c_str());
    }
  }
}

void PrintEFTDConfigList(const VQ_EFTD_CONF_LIST& list) {
  const DWORD count = list.pstConf == nullptr ? 0 : list.dwCount;
  for (DWORD i = 0; i < count; ++i) {
    if (i != 0) printf("\n");
    PrintEFTDConfig(list.pstConf[i]);
  }
}

int PrintEftdHsmInfo(HSESSIONCTX session, const char* user, uint64_t server_version, int align) {
  if (user == nullptr || user[0] == '\0') return 0;
  if (!IsSupportedServerVersion("6.13.0.0", server_version)) return 0;
  DWORD type = 0;
  DWORD len = sizeof(type);
  if (DGetSessionParam(session, SP_SESSION_TYPE, reinterpret_cast<BYTE*>(&type), &len, 0) != 0) return 0;
  if (type == 1 || type == 8) return 0;
  if (!IsEftdUser(user)) {
    // Reached for names other than "eftd" plus digits; these need bit 0x80 in their ACL. A failed
    // lookup hides the section.
    DWORD acl = 0;
    if (DGetUserAcl(session, const_cast<char*>(user), &acl) != 0 || (acl & 0x80u) == 0) return 0;
  }
  printf("\n");
  PrintCentralizedTitle("VAR Udeduv", align);
  VQ_EFTD_CONF_LIST list{};
  const int rv = DAdmOperation(session, AO_EFTD_GET_CONF, reinterpret_cast<BYTE*>(&list), sizeof(list), 0);
  if (rv != 0) {
    PrintError("Error retrieving EFTd configuration info.", rv);
    return rv;
  }
  PrintEFTDConfigList(list);
  // Must follow the printing, which reads through the pointers in the list.
  DEFTFreeEftdConfList(&list);
  return 0;
}

int PrintHsmInfo(HSESSIONCTX session, const char* app_name, int ver_major, int ver_minor, int ver_rev,
                 int ver_build, int align, const char* user) {
  // Stores failures alone, so a later success does not hide an earlier error, and of several
  // failures the last one is returned.
  auto keep = [](int& result, int rv) {
    if (rv != 0) result = rv;
  };
  PrintCentralizedTitle("Client", align);
  int result = PrintClientInfo(session, app_name, ver_major, ver_minor, ver_rev, ver_build, align);
  printf("\n");

  // One read of the whole block, so that every section shows the same moment.
  SYS_ALL_INFO info{};
  DWORD len = sizeof(info);
  BOOL final_flag = FALSE;
  // A failure here does not stop the report: the block starts zeroed, and the sections go by
  // nFilledCount to see what arrived.
  keep(result, DGetHsmInfo(session, &final_flag, HI_ALL_INFO, reinterpret_cast<BYTE*>(&info), &len, 0));

  PrintCentralizedTitle("Hardware", align);
  keep(result, PrintHardwareInfo(session, &info, align));

  int rv = 0;
  const uint64_t server_version = GetServerVersion(session, rv);
  if (rv != 0) {
    PrintError("Error getting server version", rv);
    // The one failure that ends the report early, since the health-monitor and EFTd sections
    // decide by this version whether to print.
    return rv;
  }
  PrintCentralizedTitle("Status", align);
  keep(result, PrintStatusInfo(session, &info, align, server_version));
  printf("\n");
  PrintCentralizedTitle("Network", align);
  keep(result, PrintNetworkInfo(session, &info, align));
  printf("\n");
  PrintCentralizedTitle("Replication", align);
  keep(result, PrintReplicationInfo(session, &info.stReplicationInfo, align));
  printf("\n");
  PrintCentralizedTitle("Password Policy", align);
  PWD_SEC_POLICY policy{};
  keep(result, ShowPwdPolicy(session, &policy, 1, align));
  keep(result, PrintEftdHsmInfo(session, user, server_version, align));
  printf("\n");
  return result;
}
