// SPDX-License-Identifier: Apache-2.0
// HSM administration: information, logs, monitors, backup and restore,
// firmware update, security policies, telemetry binding and the HSM's own
// network tools.
#include "screens/admin/hsm_admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console_io.h"
#include "held_step.h"
#include "menu_framework.h"
#include "number_reader.h"
#include "screens/screens.h"
#include "screens/users/users.h"
#include "util.h"
#include "wrapper/velkor_client.h"
#include "vkshell.h"
#include "vq_client_helper.h"
#include "helpers/vq_client_helper_server.h"
#include "hsmlog/vq_hsm_log.h"
#include "reports/vq_report.h"
#include "vq_secure.h"
#include "vq_string_helper.h"

namespace {

constexpr int kLabelWidth = 23;
constexpr size_t kPathLen = 1024;
constexpr size_t kPinLen = 33;  // 32 characters and the terminator
constexpr DWORD kP11InfoVsBound = 24;
constexpr DWORD kPolicyTfaHttps = 0x1;
constexpr DWORD kPolicyAuthorizedOnline = 0x2;
constexpr DWORD kPolicyLegacyTls = 0x4;
enum PolicyActions { kEdit = 1 };

// A fixed text buffer for secrets, wiped when it goes out of scope.
template <size_t N>
struct WipedText {
  char buf[N] = {0};
  ~WipedText() { vq::SecureZero(buf, sizeof(buf)); }
  char* data() { return buf; }
  size_t size() const { return N; }
};

int Cancelled(const char* format = "\n%s\n") {
  fprintf(stderr, format, kOperationCancelled);
  return 1;
}

// GetStringAnswer's non-answer: a path refused as too long ends the
// operation undone (a failure, told by the reader); the rest is a cancel.
int RefusedOrCancelled(int answered) {
  if (answered != 2) return Cancelled();
  NoteOperationFailed();
  return 1;
}

void PrintWarning(const char* const* lines) {
  PrintFrameMsg('*', lines);
  printf("\n");
}

std::string FormatDay(const struct tm& date) {
  char text[64] = {0};
  strftime(text, sizeof(text), "%Y-%b-%d", &date);
  return text;
}

void PrintSize(const char* format, DWORD size) {
  char words[1024] = {0};
  printf(format, "Log size: ", static_cast<unsigned long>(size), "bytes",
         TranslateLenToStr(static_cast<double>(size), words));
}

// What a log routine's result means: -1 is its own write failure, which the
// stream then shows too; anything else not 0 is the library's code.
constexpr int kLogWriteFailed = -1;

// Tells a failed step of a log download: a local failure names the file and
// the cause, a library failure goes through the library's table. 0 when the
// step went through.
int LogStepFailed(const char* message, int r, FileResult local, const std::string& written) {
  if (local.ok() && r == kLogWriteFailed) local = FileResult::Failed("Error writing to the file.", written, EIO);
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  if (r != 0) {
    PrintLibErrorLine(message, r);
    return r;
  }
  return 0;
}

// What the follow screen learns from the library's calls: its last one
// (final) carries the library's own words about the stream's end, which are
// no log line; the stream's code says why.
struct FollowedStream {
  bool ended = false;
};

int ReceiveLogsCallback(char* event, void* param, BOOL final_call) {
  if (final_call) {
    static_cast<FollowedStream*>(param)->ended = true;
    return 0;
  }
  if (event == nullptr) {
    printf("Log line discarded. Could not be parsed.\n");
    return 0;
  }
  // The display form is up to 9 bytes longer than the event, whose length
  // is the HSM's: the buffer follows it.
  std::vector<char> line(std::max<size_t>(strlen(event) + 9, LOG_LINE_DISPLAY_MIN + 1), '\0');
  if (DLogLineFormat(event, line.data()) == 0) {
    // An HSM's log line holds what its clients sent (names, addresses):
    // shown with its control bytes escaped, its own line end as one.
    std::string_view shown(line.data());
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
    printf("%s\n", VisibleText(shown).c_str());
  } else {
    printf("Log line discarded. Could not be parsed.\n");
  }
  return 0;
}

// One request of a live screen (the monitors). Ctrl-C while it is under way
// ends the screen once the answer is in; a second one ends the console at
// once, whatever the HSM does (silent, no receive time-out set), with these
// words.
template <typename Request>
int AnsweredOrEndedAtOnce(const char* what, Request&& request) {
  InterruptHeldForAnswer held(GetCtrlCStatus());
  SaidIfEndedBySignal words;
  words.Set(std::string("\nThe console was ended before the HSM answered the ") + what +
            "; a monitor changes nothing on the HSM.\n");
  return request();
}

// ---- backup PINs ------------------------------------------------------------
int GetMinHsmBackupPinLen() { return g_bolNewBackup ? 8 : 16; }

int GetHsmBackupWinCredentialPin(char* pin, size_t pin_len, bool& is_win_cred) {
  is_win_cred = false;
  if (YesNoPostfixed("Use windows credential", 0) != 1) return 0;
  if (const int answered = GetStringAnswer("Target: ", pin, pin_len); answered != 0) return EndUnanswered(answered);
  is_win_cred = true;
  return 0;
}

int GetHsmBackupPin(char* pin, size_t pin_len, bool& is_win_cred) {
  int r = GetHsmBackupWinCredentialPin(pin, pin_len, is_win_cred);
  if (r != 0 || is_win_cred) return r;
  printf("%s\n", g_bolNewBackup ? "Inform password to protect backup file (8 to 32 characters): "
                                : "Inform password to protect backup file (16 to 32 characters): ");
  NewSecretPrompt ask{"Password: ", "Confirm password: ", pin_len - 1};
  ask.min_chars = static_cast<size_t>(GetMinHsmBackupPinLen());
  const SecretAnswer answer = ReadNewSecret(ask);
  return answer.typed() && CopySecret(answer, pin, pin_len) ? 0 : 1;
}

int GetHsmRestorePin(char* pin, size_t pin_len, bool& is_win_cred) {
  int r = GetHsmBackupWinCredentialPin(pin, pin_len, is_win_cred);
  if (r != 0 || is_win_cred) return r;
  const SecretAnswer answer = ReadSecret("Password: ", pin_len - 1);
  return answer.typed() && CopySecret(answer, pin, pin_len) ? 0 : 1;
}

// ---- telemetry and policies -------------------------------------------------------
int GetBindStatus(HSESSIONCTX session, DWORD* is_bound) {
  DWORD len = sizeof(*is_bound);
  *is_bound = 0;
  int r = GetP11HSMP11Info(session, kP11InfoVsBound, is_bound, &len);
  if (r != 0) PrintLibErrorLine("Error retrieving bind status.", r);
  return r;
}

int BindVSKey(HSESSIONCTX session) {
  // The bind key carries a pre-shared key: read without echo.
  WipedText<kPathLen> key;
  const SecretAnswer typed = ReadSecret("Bind key: ", key.size() - 1);
  if (!typed.typed() || !CopySecret(typed, key.data(), key.size())) return 1;
  HeldStep step("The HSM may have been bound to Velkor Services: the console was ended before the HSM "
                "answered. Check the telemetry information.");
  int r = step.Run([&] { return DVSBindHSM(session, key.data(), 0); });
  if (r != 0) {
    PrintLibErrorLine("Error binding HSM to Velkor Services.", r);
    PrintMayHaveLine(r, "The HSM may have been bound to Velkor Services: "
                     "the connection ended before the HSM answered. Check the telemetry information.");
    return r;
  }
  printf("\n");
  // Bound already: a failed read of what is shown must not be followed by
  // the success line, nor hide that the HSM is bound.
  r = PrintTelemetryInfo(session, kLabelWidth);
  if (r != 0) {
    PrintLibErrorLine("The HSM was bound, but its telemetry information could not be read:", r);
    return r;
  }
  printf("\n%s\n", "Bind completed successfully.");
  return 0;
}

int UnbindVSKey(HSESSIONCTX session) {
  if (YesNoPostfixed("This HSM is already bound to Velkor Nimbral.\nDo you want to unbind it", 0) != 1) {
    return Cancelled();
  }
  HeldStep step("The HSM may have been unbound from Velkor Services: the console was ended before the HSM "
                "answered. Check the telemetry information.");
  int r = step.Run([&] { return DVSUnbindHSM(session, 0); });
  if (r != 0) {
    PrintLibErrorLine("Error unbinding HSM from Velkor Services.", r);
    PrintMayHaveLine(r, "The HSM may have been unbound from Velkor Services: "
                     "the connection ended before the HSM answered. Check the telemetry information.");
    return r;
  }
  printf("\n%s\n", "Unbind completed successfully.");
  return 0;
}

int PrintHsmPolicies(HSESSIONCTX session) {
  VelkorClient client;
  client.Attach(session, true);
  DWORD flags = 0;
  int r = client.GetSecPolicyGflags(flags);
  if (r != 0) {
    PrintLibErrorLine("Error retrieving security policy.", r);
    return r;
  }
  printf("%s: %s\n", "TFA with certificate for HTTPS", (flags & kPolicyTfaHttps) ? "yes" : "no");
  printf("%s: %s\n", "Set Authorized state online", (flags & kPolicyAuthorizedOnline) ? "yes" : "no");
  printf("%s: %s\n", "Enable legacy TLS", (flags & kPolicyLegacyTls) ? "yes" : "no");
  return 0;
}

DWORD GetPolicy() {
  DWORD flags = 0;
  if (YesNoPostfixed("TFA with certificate for HTTPS", 0) == 1) flags |= kPolicyTfaHttps;
  if (YesNoPostfixed("Set Authorized state online", 0) == 1) flags |= kPolicyAuthorizedOnline;
  if (YesNoPostfixed("Enable legacy TLS", 0) == 1) flags |= kPolicyLegacyTls;
  return flags;
}

bool GetPolicyActions(PolicyActions& option) {
  const OptionList<PolicyActions> list = {{"Edit", kEdit}};
  return GetListOption("Actions", list, &option, true, "Exit");
}

int PolicyEditScreen(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  const DWORD flags = GetPolicy();
  if (CancelledAtEndOfInput()) return 1;
  VelkorClient client;
  client.Attach(session, true);
  HeldStep step("The security policy may have been defined: the console was ended before the HSM answered. "
                "Check the policies.");
  int r = step.Run([&] { return client.SetSecPolicyGflags(flags); });
  if (r != 0) {
    PrintLibErrorLine("Error defining security policy.", r);
    PrintMayHaveLine(r, "The security policy may have been defined: "
                     "the connection ended before the HSM answered. Check the policies.");
    return r;
  }
  printf("\n%s\n", "Policy defined successfully.");
  return 0;
}

// ---- monitors ----------------------------------------------------------------
int ReadHsmTime(HSESSIONCTX session, time_t* now) {
  BOOL final_part = FALSE;
  uint64_t value = 0;
  DWORD len = sizeof(value);
  int r = DGetHsmInfo(session, &final_part, HI_CURRENT_DATE, reinterpret_cast<BYTE*>(&value), &len, 0);
  if (r == 0) *now = static_cast<time_t>(value);
  return r;
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------
int GetDaysInMonth(int year, int month) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 29 : 28;
    default:
      return 31;
  }
}

int MonthStr2tm(const char* text) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text == nullptr || strlen(text) != 3) return -1;
  for (int i = 0; i < 12; ++i) {
    if (strcasecmp(text, kMonths[i]) == 0) return i;
  }
  return -1;
}


// A month outside the calendar or a day past the month's end is refused:
// the period would otherwise be a different one than the one typed.
int ParseDate2tm(const char* text, struct tm* out, int type) {
  memset(out, 0, sizeof(*out));
  if (text == nullptr) return -1;
  const std::string s = text;
  if (s.size() < 4) return -1;
  if (s.size() == 4) {
    int year = 0;
    if (!ParseNumberAs<int>(s, 0, 9999, &year)) return -1;
    out->tm_year = year - 1900;
    out->tm_mon = type == kDateStart ? 0 : 11;
    out->tm_mday = type == kDateStart ? 1 : GetDaysInMonth(year, 12);
    return 0;
  }
  const size_t sep = s.find_first_of("/-");
  if (sep == std::string::npos || sep != 4) return -1;
  const std::string year_text = s.substr(0, 4);
  int year = 0;
  if (!ParseNumberAs<int>(year_text, 0, 9999, &year)) return -1;
  const char delimiter = s[sep];
  std::string rest = s.substr(sep + 1);
  std::string month_text;
  std::string day_text;
  bool has_day = false;
  const size_t next = rest.find(delimiter);
  if (next == std::string::npos) {
    month_text = rest;
  } else {
    month_text = rest.substr(0, next);
    day_text = rest.substr(next + 1);
    has_day = true;
    if (day_text.find(delimiter) != std::string::npos) return -1;
  }
  int month = -1;
  if (delimiter == '/') {
    if (month_text.size() != 2 || !ParseNumberAs<int>(month_text, 1, 12, &month)) return -1;
    month -= 1;
  } else {
    month = MonthStr2tm(month_text.c_str());
  }
  if (month < 0 || month > 11) return -1;
  const int last_day = GetDaysInMonth(year, month + 1);
  int day = 0;
  if (has_day) {
    if (day_text.size() != 2 || !ParseNumberAs<int>(day_text, 1, last_day, &day)) return -1;
  } else {
    day = type == kDateStart ? 1 : last_day;
  }
  out->tm_year = year - 1900;
  out->tm_mon = month;
  out->tm_mday = day;
  return 0;
}

BOOL GetFilterDateRange(struct tm* start, struct tm* end) {
  memset(start, 0, sizeof(*start));
  memset(end, 0, sizeof(*end));
  char text[kPathLen] = {0};
  int answered = GetStringAnswer("Start date (YYYY/MM/DD or ENTER to none): ", text, sizeof(text));
  if (answered == 2 || (answered == 0 && ParseDate2tm(text, start, kDateStart) != 0)) return 0;
  memset(text, 0, sizeof(text));
  answered = GetStringAnswer("End date (YYYY/MM/DD or ENTER to none): ", text, sizeof(text));
  if (answered == 2 || (answered == 0 && ParseDate2tm(text, end, kDateEnd) != 0)) return 0;
  return 1;
}

void ClearLastLines(int count) {
  for (int i = 0; i < count; ++i) {
    printf("%c[1A", 27);
    printf("%80s%c[1A\n", "", 27);
  }
}

int ExecuteHSMTool(HSESSIONCTX session, int tool) {
  char target[VIRI_TOOL_TARGET_MAX] = {0};
  if (tool != kHsmToolCrossCheck) {
    if (const int answered = GetStringAnswer("Target: ", target, sizeof(target)); answered != 0) {
      return EndUnanswered(answered);
    }
  }
  void* response = nullptr;
  DWORD response_len = 0;
  int r = VIRITool(session, static_cast<DWORD>(tool), target, &response, &response_len, 0);
  if (r != 0) {
    PrintLibErrorLine("Error executing HSM tools.", r);
    if (response != nullptr) DFree(response);
    return r;
  }
  if (tool == kHsmToolCrossCheck) {
    if (response_len != 0 && response != nullptr) {
      ReportCrossCheck(static_cast<const CROSS_CHECK_NODE*>(response), response_len / sizeof(CROSS_CHECK_NODE));
    }
  } else {
    std::string text;
    if (response != nullptr) text.assign(static_cast<const char*>(response), strnlen(static_cast<const char*>(response), response_len));
    // The HSM's own output, lines and all, with its control bytes escaped.
    printf("\n%s\n", VisibleText(text, TextLines::kKept).c_str());
  }
  if (response != nullptr) DFree(response);
  return 0;
}

// ---- handlers ----------------------------------------------------------------------
int HSMOptGetInfo(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  PrintHsmInfo(session, "vkshell", 4, 31, 0, 0, kLabelWidth, GetUserId());
  return 0;
}

int HSMSubLogsOptRetrieveLogs(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  DWORD size = 0;
  int r = LTGetHSMLogSize(session, &size);
  if (r != 0) {
    PrintLibErrorLine("Error retrieving log param.", r);
    return r;
  }
  PrintSize("%s%lu %s (%s).\n", size);
  if (size == 0) return 0;
  struct tm first {};
  struct tm last {};
  r = LTGetHSMLogInitDate(session, &first);
  if (r == 0) r = LTGetHSMLogFinDate(session, &last);
  if (r != 0) {
    PrintLibErrorLine("Error retrieving log param.", r);
    return r;
  }
  LTRemoveTime(&first);
  LTRemoveTime(&last);
  printf("%s%s to %s\n\n", "Interval: ", FormatDay(first).c_str(), FormatDay(last).c_str());

  if (YesNo("Retrieve logs (y/[n]): ", 0) != 1) return Cancelled();
  int days = -1;
  bool has_range = false;
  struct tm start {};
  struct tm end {};
  if (YesNo("Filter interval (y/[n]): ", 0) == 1) {
    printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n 5 - %s\n 6 - %s\n\n", "Today", "Last 2 days", "Last 3 days",
           "Last 7 days", "Last 30 days", "Choose interval");
    printf("Option: ");
    int choice = 0;
    std::string line;
    bool too_long = false;
    // ENTER alone cancels; any other answer outside the list is refused,
    // and the retrieval the operator asked for did not happen.
    if (!ReadConsoleLine(line, 63, &too_long) || (!too_long && line.empty())) return Cancelled();
    if (too_long || !ParseNumberAs<int>(line, 1, 6, &choice)) {
      fprintf(stderr, "%s\n", "Invalid option.");
      NoteOperationFailed();
      return 1;
    }
    static const int kDays[] = {0, 1, 2, 6, 29};
    if (choice <= 5) {
      days = kDays[choice - 1];
    } else {
      if (!GetFilterDateRange(&start, &end)) {
        fprintf(stderr, "\n%s\n", "Invalid date format.");
        NoteOperationFailed();
        return 1;
      }
      // Refused before the HSM is asked: no log can fall in such a range,
      // and an empty file would read as "no events".
      const auto day = [](const struct tm& t) { return (t.tm_year * 100 + t.tm_mon) * 100 + t.tm_mday; };
      if (start.tm_mday != 0 && end.tm_mday != 0 && day(end) < day(start)) {
        fprintf(stderr, "\n%s\n", "Invalid interval: the end date is before the start date.");
        NoteOperationFailed();
        return 1;
      }
      has_range = true;
    }
  }
  bool zip = false;
  if (days < 0) {
    int ver_ret = 0;
    if (IsServerVerCompatible(session, Version2Qword("3.7.2.12"), &ver_ret) == 1 && ver_ret == 0) {
      zip = YesNo("Zip log in HSM before retrieving (y/[n]): ", 0) == 1;
    }
  }
  char path[kLocalPathField] = {0};
  if (const int answered = GetStringAnswer(zip ? "Local file to save zipped logs: " : "Local file to save logs: ",
                                           path, sizeof(path));
      answered != 0) {
    return RefusedOrCancelled(answered);
  }
  bool unzip = false;
  if (zip) unzip = YesNo("Unzip log file now (y/[n]): ", 0) == 1;
  if (CancelledAtEndOfInput()) return 1;
  // The output and both working files are made before anything is asked of
  // the HSM: a folder, a missing folder or a declined overwrite stops here.
  LocalOutput out;
  // The HSM's logs name its users and keys: its owner's only.
  FileResult local = out.Open(path, Secrecy::kOwnerOnly);
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  const std::string base(path, strnlen(path, sizeof(path) - 1));
  ScratchFile log;
  ScratchFile zipped;
  local = log.Create(base);
  if (local.ok()) local = zipped.Create(base);
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  const bool keep_zipped = zip && !unzip;
  FILE* received = keep_zipped ? out.Stream() : (zip ? zipped.Stream() : log.Stream());
  if (received == nullptr) {
    FileResult::Failed("Error opening the file.", path, errno).Report();
    return 1;
  }
  if (days >= 0) {
    r = LTFilterLastDaysPage2File(session, days, received, true);
  } else {
    r = LTReadFullLogs(session, received, zip ? kLTFullLogZip : kLTFullLogText, true);
  }
  local = keep_zipped ? out.StreamError() : (zip ? zipped.Check() : log.Check());
  // Failures name the output the operator gave; the working files' names
  // are this screen's own business.
  if (const int failed = LogStepFailed("Error receiving logs.", r, local, out.path()); failed != 0) return failed;
  if (zip && unzip && (LTInflateLogTo(zipped.path().c_str(), log.Stream()) != 1 || !log.Check().ok())) {
    if (FileResult kept = log.Check(); !kept.ok()) {
      kept.Report();
    } else {
      PrintLibErrorLine(("Error unzipping logs. " + out.path()).c_str());
    }
    return 1;
  }
  if (!keep_zipped) {
    if (log.Size() == 0) {
      if (FileResult kept = log.Check(); !kept.ok()) {
        kept.Report();
        return 1;
      }
      printf("\n%s\n", "No logs found for the requested period.");
      return 0;
    }
    FILE* raw = log.Stream();
    FILE* formatted = out.Stream();
    if (raw == nullptr || formatted == nullptr) {
      FileResult::Failed("Error opening the file.", raw == nullptr ? log.path() : path, errno).Report();
      return 1;
    }
    if (days >= 0) {
      r = LTFormatLogsBkwrd(raw, formatted, true);
    } else if (has_range) {
      if (start.tm_year == 0) start = first;
      if (end.tm_year == 0) end = last;
      r = LTFormatLogsFwrdRange(raw, &start, &end, formatted, true);
    } else {
      r = LTFormatLogsFwrdRange(raw, nullptr, nullptr, formatted, true);
    }
    FileResult step = out.StreamError();
    if (step.ok()) step = log.Check();
    if (const int failed = LogStepFailed("Error formatting logs.", r, step, out.path()); failed != 0) return failed;
  }
  // The working files go before the output takes its name: one that cannot
  // be removed is named (it holds the HSM's log), and nothing was saved.
  for (ScratchFile* work : {&log, &zipped}) {
    if (FileResult gone = work->Remove(); !gone.ok()) {
      gone.Report();
      return 1;
    }
  }
  // The progress dots end their line here: a question the file's name may
  // still need comes on a line of its own, after them.
  printf("\n");
  local = out.Commit();
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  printf("\n%s\n", "Logs successfully retrieved.");
  return 0;
}

int HSMSubLogsOptClearLogs(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  DWORD size = 0;
  int r = DGetStatLogSize(session, &size);
  if (r != 0) {
    PrintLibErrorLine("Error retrieving log param.", r);
    // A session that is gone cannot clear anything: the irreversible
    // question is not asked. The HSM also ends the session after some of
    // its refusals (access denied, not implemented, not approved), which
    // only a probe tells.
    if (r > 0 && (r = ProbeHSMConnection(session)) != 0) {
      PrintLibErrorLine("Error session expired.", r);
      if (r > 0) r = -1;
    }
    if (r < 0) return r;
  } else {
    PrintSize("%s %lu %s (%s).\n\n", size);
  }
  static const char* const kWarning[] = {"Warning", "\n",
                                         "If the logs are cleared you will not be able to recover them later.", ""};
  PrintWarning(kWarning);
  if (YesNo("Confirm clearing logs (y/[n]): ", 0) != 1) return Cancelled();
  HeldStep step("The HSM's logs may have been cleared: the console was ended before the HSM answered. Check "
                "the logs.");
  r = step.Run([&] { return DTruncateLog(session); });
  if (r != 0) {
    PrintLibErrorLine("Error clearing logs.", r);
    PrintMayHaveLine(r, "The HSM's logs may have been cleared: "
                     "the connection ended before the HSM answered. Check the logs.");
    return r;
  }
  printf("\n%s\n", "Logs successfully cleared.");
  return 0;
}

int HSMSubLogsOptFollow(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  DisableCtrlC();
  printf("%s\n\n", "Press Control+C to exit...");
  FollowedStream stream;
  const int r = DGetLogEvents(session, ReceiveLogsCallback, &stream);
  if (r == 0) return 0;
  // Every end is said with its code: a refused listener, an error reply, an
  // answer that is no event, a dropped connection.
  PrintLibErrorLine("Error following logs.", r);
  // A session that listened carries nothing else from then on: the console
  // ends as when the session ends in the menus. A refused listener leaves
  // the session as it was.
  return stream.ended && r > 0 ? -r : r;
}

int HSMOptSubLogsOptHardware(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  if (YesNo("Retrieve logs (y/[n]): ", 0) != 1) return Cancelled();
  char path[kLocalPathField] = {0};
  if (const int answered = GetStringAnswer("Local file to save zipped logs: ", path, sizeof(path)); answered != 0)
    return RefusedOrCancelled(answered);
  LocalOutput out;
  // The HSM's logs name its users and keys: its owner's only.
  FileResult local = out.Open(path, Secrecy::kOwnerOnly);
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  FILE* stream = out.Stream();
  if (stream == nullptr) {
    FileResult::Failed("Error opening the file.", path, errno).Report();
    return 1;
  }
  const int r = LTReadFullLogs(session, stream, kLTHardwareLogZip, true);
  if (const int failed = LogStepFailed("Error receiving logs.", r, out.StreamError(), out.path()); failed != 0)
    return failed;
  printf("\n");  // the progress dots' line ends before a question of the file's
  local = out.Commit();
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  printf("\n%s\n", "Logs successfully retrieved.");
  return 0;
}

int HSMSubMonitoringOptMonitorSessions(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  EnableCtrlC();
  printf("%s\n\n", "Press Control+C to cancel");
  printf("%-18s %-3s %-3s %-9s %s\n", "          IP", "id", "tls", "duration", "user");
  printf("%s\n", std::string(77, '-').c_str());
  int r = 0;
  for (;;) {
    UserSessions ctx{};
    r = AnsweredOrEndedAtOnce("session list", [&] {
      int read = ReadHsmTime(session, &ctx.ttHSMCurrentTime);
      if (read == 0) read = DListUserSessions(session, ListUserSessionsCallback, &ctx);
      return read;
    });
    if (r != 0) {
      PrintLibErrorLine("Error showing statistics.", r);
      break;
    }
    printf("\n%s: %02lu\n", "Total", static_cast<unsigned long>(ctx.dwTotalConnections));
    mysleep(3000);
    if (mykbhit()) break;
    ClearLastLines(ctx.nScreenLines + 2);
  }
  // A Ctrl-C typed again while the screen ends (the answer under way is
  // waited for) is still this screen's: it must not end the console at the
  // pause that follows.
  AfterThisScreensPause(DisableCtrlC);
  // A failed read's error line stays on the screen: only the operator's
  // Ctrl-C clears the last lines.
  if (r == 0) ClearLastLines(2);
  printf("\n");
  return r;
}

int HSMSubMonitoringOptMonitorResources(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  DWORD sessions = 0, cpu = 0, unit = 0, mem_total = 0, mem_used = 0, swap_total = 0, swap_used = 0;
  // Ctrl-C ends the screen from its first read on, as at the sessions'
  // monitor: the first read decides the columns, and is waited out.
  EnableCtrlC();
  AfterThisScreensPause(DisableCtrlC);
  const auto read_statistics = [&] {
    return AnsweredOrEndedAtOnce("statistics read", [&] {
      return DGetStatInfo(session, &sessions, &cpu, &unit, &mem_total, &mem_used, &swap_total, &swap_used);
    });
  };
  int r = read_statistics();
  if (r != 0) {
    PrintLibErrorLine("Error showing statistics.", r);
    return r;
  }
  printf("%s\n\n", "Press Control+C to cancel");
  const bool has_swap = swap_total != 0;
  if (has_swap) {
    printf("%-18s %-21s %-21s %-13s\n", "Sessions", "CPU (%)", "Memory (%)", "Swap (%)");
  } else {
    printf("%-18s %-21s %-21s\n", "Sessions", "CPU (%)", "Memory (%)");
  }
  // A Ctrl-C during the first read ends the screen without another.
  while (!mykbhit()) {
    r = read_statistics();
    if (r != 0) {
      PrintLibErrorLine("Error showing statistics.", r);
      break;
    }
    const int mem = mem_total ? static_cast<int>(static_cast<double>(mem_used) / mem_total * 100) : 0;
    const int swap = swap_total ? static_cast<int>(static_cast<double>(swap_used) / swap_total * 100) : 0;
    if (has_swap) {
      printf("%-18lu %-21lu %-21d %-13d\n", static_cast<unsigned long>(sessions), static_cast<unsigned long>(cpu),
             mem, swap);
    } else {
      printf("%-18lu %-21lu %-21d\n", static_cast<unsigned long>(sessions), static_cast<unsigned long>(cpu), mem);
    }
    mysleep(1000);
    if (mykbhit()) break;
    printf("%c[1A", 27);
  }
  printf("\n");
  return r;
}

int HSMSubBackupOptBackup(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  WipedText<kPinLen> pin;
  bool is_cred = false;
  int r = GetHsmBackupPin(pin.data(), pin.size(), is_cred);
  if (r != 0) return r;
  printf("\n");
  char path[kLocalPathField] = {0};
  if (const int answered = GetStringAnswer("Local file to save backup: ", path, sizeof(path)); answered != 0)
    return RefusedOrCancelled(answered);
  // Checked and made before the HSM is asked: a backup it streams must have
  // a place to land.
  LocalOutput out;
  FileResult local = out.Open(path, Secrecy::kOwnerOnly);
  if (!local.ok()) {
    local.Report();
    return 1;
  }
  const int direction = is_cred ? static_cast<int>(BACKUP_PIN_FROM_CREDENTIAL) : 0;
  std::vector<char> landing(out.TempPath().begin(), out.TempPath().end());
  landing.push_back('\0');
  errno = 0;
  r = DBackupData(session, landing.data(), pin.data(), direction);
  const int cause = errno;
  if (r != 0) {
    // A local file that could not take the backup is named with its cause
    // (a file-size limit reads "File too large"), not as a bare code.
    if ((r == D_FILE_ACCESS_ERROR || r == D_OPEN_FILE_FAILED) && cause != 0) {
      FileResult::Failed("Error writing to the file.", path, cause).Report();
      PrintLibErrorLine("Error creating backup.");
      return 1;
    }
    PrintLibErrorLine("Error creating backup.", r);
    return r;
  }
  local = out.Commit();
  if (!local.ok()) {
    local.Report();
    // A backup in place whose folder could not be synced was made: the
    // line above says so, and that it may not survive a crash.
    if (!local.written()) PrintLibErrorLine("Error creating backup.");
    return 1;
  }
  printf("\n%s\n", "Backup created successfully.");
  return 0;
}

int HSMSubBackupOptRestore(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  static const char* const kWarning[] = {"Warning", "\n", "The HSM database will be fully overwritten.",
                                         "After the restore operation the HSM MUST be restarted.", ""};
  PrintWarning(kWarning);
  if (YesNo("Continue backup restoring (y/[n]): ", 0) != 1) return Cancelled("%s\n");
  char path[kLocalPathField] = {0};
  if (const int answered = GetStringAnswer("Local file to read backup: ", path, sizeof(path)); answered != 0)
    return RefusedOrCancelled(answered);
  // The library reads the file by name: only a readable regular file goes.
  const FileResult readable = CheckLocalInput(path);
  if (!readable.ok()) {
    readable.Report("Error opening the file.");
    return 1;
  }
  const int direction = YesNo("Restore network information (y/[n]): ", 0) == 1 ? 1 : 2;
  if (CancelledAtEndOfInput()) return 1;
  WipedText<kPinLen> pin;
  bool is_cred = false;
  int r = GetHsmRestorePin(pin.data(), pin.size(), is_cred);
  if (r != 0) return r;
  HeldStep step("The HSM's database may have been overwritten by the backup: the console was ended before the "
                "HSM answered. Restart the HSM and check it.");
  r = step.Run([&] {
    return DBackupData(session, path, pin.data(),
        direction | (is_cred ? static_cast<int>(BACKUP_PIN_FROM_CREDENTIAL) : 0));
  });
  if (r != 0) {
    PrintLibErrorLine("Error restoring backup.", r);
    PrintMayHaveLine(r, "The HSM's database may have been overwritten by the backup: "
                     "the connection ended before the HSM answered. Restart the HSM and check it.");
    // The HSM ends the session after a failed restore: said now, and the
    // console ends as with any lost session, rather than at the next choice.
    if (ProbeHSMConnection(session) != 0) {
      fprintf(stderr, "\n%s\n", "The HSM closed the session.");
      return -1;
    }
    return r;
  }
  printf("\n\n%s %s\n", "Backup restored successfully.",
         "The HSM may be in an inconsistent status, you need to restart the HSM before use.");
  return 0;
}

int HSMOptFirmwareUpdate(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  static const char* const kWarning[] = {"Warning", "\n",
                                         "Firmware update is a critical operation for the correct and safe",
                                         "operation of the HSM. In case of doubt consult the technical support of",
                                         "of your vendor.", ""};
  PrintWarning(kWarning);
  if (YesNo("Continue updating firmware (y/[n]): ", 0) != 1) return Cancelled("%s\n");
  char path[kLocalPathField] = {0};
  if (const int answered = GetStringAnswer("Local file to read upack: ", path, sizeof(path)); answered != 0)
    return RefusedOrCancelled(answered);
  BYTE* data = nullptr;
  DWORD size = 0;
  const FileResult read = ReadFileToBuffer(path, &data, &size);
  if (!read.ok()) {
    read.Report();
    return 1;
  }
  DWORD version = 0;
  BYTE* description = nullptr;
  BYTE* signature = nullptr;
  int r = DUPackInfo(size, data, &version, &description, &signature);
  if (r == 0) {
    printf("\n%s %u %s\n", "Upack size: ", static_cast<unsigned>(size), "bytes");
    const char* text = reinterpret_cast<const char*>(description);
    printf("%s '%.*s'.\n", "Upack description: ", text ? static_cast<int>(strnlen(text, UPACK_DESCRIPTION_LEN)) : 0,
           text ? text : "");
  } else {
    PrintLibErrorLine("Error retrieving upack info.", r);
  }
  if (description != nullptr) DFree(description);
  if (signature != nullptr) DFree(signature);
  if (YesNo("Confirm sending upack to HSM (y/[n]): ", 0) != 1) {
    DFree(data);
    return Cancelled();
  }
  HeldStep step("The upack may have been sent: the console was ended before the HSM answered. Check the HSM "
                "after its restart.");
  r = step.Run([&] { return DUPackPush(session, size, data); });
  DFree(data);
  if (r != 0) {
    PrintLibErrorLine("Error sending upack.", r);
    PrintMayHaveLine(r, "The upack may have been sent: "
                     "the connection ended before the HSM answered. Check the HSM after its restart.");
    return r;
  }
  printf("\n%s %s\n\n", "Upack successfully sent.", "This upack will be processed by the HSM in the next restart.");
  return 0;
}

int HSMOptTelemetry(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  DWORD bound = 0;
  int r = GetBindStatus(session, &bound);
  if (r != 0) return r;
  if (!bound) return BindVSKey(session);
  PrintTelemetryInfo(session, kLabelWidth);
  printf("\n");
  const OptionList<int> list = {{"Unbind", 1}};
  int choice = 0;
  if (!GetListOption("Actions", list, &choice, true, "Main Menu") || choice != 1) return 1;
  return UnbindVSKey(session);
}

int HSMOptPolicies(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  DWORD bound = 0;
  int r = GetBindStatus(session, &bound);
  if (r != 0) return r;
  r = PrintHsmPolicies(session);
  if (r != 0) return r;
  printf("\n");
  PolicyActions action = kEdit;
  if (!GetPolicyActions(action) || action != kEdit) return 1;
  return PolicyEditScreen(session, option);
}

int HSMSubToolsOptPing(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  return ExecuteHSMTool(session, kHsmToolPing);
}

int HSMSubToolsOptTracert(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  return ExecuteHSMTool(session, kHsmToolTraceroute);
}
