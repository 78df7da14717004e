// SPDX-License-Identifier: Apache-2.0
// p11_log.cpp - the module log writer.
#include "log/p11_log.h"

#include "files/atomic_file.h"
#include "vq_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "locks.h"
#include "velkor.h"

namespace vp11 {

// Formats log lines and writes them to a stream shared by the whole process, and converts buffers
// to and from hexadecimal. OpenLog only stores settings; the first line that passes the level test
// opens the stream in DeferredOpenLog, and CloseLog drops both. Log and LogVelkorP11RetDesc end in
// LogVaList, which builds the complete line in memory and hands it over under kLockLog. The level
// is atomic, so a skipped line takes no lock. A forked child must drop the inherited stream before
// it logs.
std::atomic<int> gnLogLevel{0};

namespace {

bool gbIsStdout = false;
int gnFlush = 0;
std::string gszPath;
FILE* gfLog = nullptr;

// At the process's end (or the module's unloading) the lines still
// buffered go to the file under the log's rule, never later by the C
// library's own flush at exit, which would meet a file-size limit with
// SIGXFSZ at its default; a line logged after this is written at once.
struct FlushedAtEnd {
  ~FlushedAtEnd() {
    VQP11Lock lock(kLockLog);
    gnFlush = 1;
    if (gfLog != nullptr && gfLog != stdout) {
      vq::platform::OwnFileSizeSignalHeld held;
      // After a failed flush the lines are still buffered and the C library would try them again
      // at exit; purging leaves it nothing to write.
      if (std::fflush(gfLog) != 0) ::__fpurge(gfLog);
    }
  }
} gFlushedAtEnd;

// Name and blanks together fill 50 characters: a name of 9 gets 41 blanks, one of 50 or more gets
// none.
constexpr size_t kFunctionColumn = 50;
constexpr size_t kNoNameFiller = 30;

// Opens the stream for the first line; false when there is no place to
// write (no path configured) or the file cannot be opened.
bool DeferredOpenLog() {
  if (gfLog != nullptr) return true;
  if (gbIsStdout) {
    gfLog = stdout;
    return true;
  }
  // Without a configured path nothing is written: a file in the
  // application's working directory would be a surprise.
  if (gszPath.empty()) return false;
  // The process id is read at opening, not in OpenLog, so a forked child that opens again gets its
  // own file.
  const std::string name = BuildLogFileName(gszPath, static_cast<unsigned long>(getpid()));
  // Readable by its owner only: a log names users, keys and addresses.
  const int fd = vq::platform::OpenAppendLog(name, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    vq::platform::SayLogNotOpened("voraxp11", name, errno);
    return false;
  }
  gfLog = ::fdopen(fd, "a+");
  if (gfLog == nullptr) {
    ::close(fd);
    return false;
  }
  // Static because the stream goes on using the buffer after this function returns.
  static char buffer[kLogStreamBuffer];
  std::setvbuf(gfLog, buffer, _IOFBF, sizeof(buffer));
  return true;
}

// Formats on the stack first and again on the heap only if the text did not fit: 1023 characters
// still fit with their terminator, 1024 take the second pass. A null format gives an empty text,
// so a code can be logged without a message.
std::string FormatArgs(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list copy;
  // vsnprintf uses up the list it is given, so each pass works on its own copy.
  va_copy(copy, args);
  char small[1024];
  const int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return "msg=\"Failed to format log.\"";
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(out.data(), out.size(), format, copy);
  va_end(copy);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// A dot counts only inside the last path component. In "/var/my.logs/p11" the dot is at 7 but the
// name starts at 13, so the suffix goes to the end. In "/x/.log" both are at 3, which gives
// "/x/_4711.log" for process 4711.
std::string BuildLogFileName(const std::string& path, unsigned long pid) {
  const std::string suffix = "_" + std::to_string(pid);
  const size_t slash = path.find_last_of('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < name_start) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

// Leaves a stream that is already open alone: a new level counts from the next line, a new path
// only after CloseLog. A null path is stored as empty.
int OpenLog(const char* path, int level, int flush, bool is_stdout) {
  VQP11Lock lock(kLockLog);
  gnLogLevel = level;
  gbIsStdout = is_stdout;
  gnFlush = flush != 0 ? 1 : 0;
  gszPath.assign(path != nullptr ? path : "");
  if (gszPath.size() > kLogPathMax) gszPath.resize(kLogPathMax);
  return 1;
}

int CloseLog() {
  VQP11Lock lock(kLockLog);
  const bool was_open = gfLog != nullptr;
  if (gfLog != nullptr && gfLog != stdout) CloseLogStream(gfLog);
  gfLog = nullptr;
  // Level 0 still lets error lines pass the level test; it is the cleared path that makes
  // LogVaList return -1 for them.
  gnLogLevel = 0;
  gbIsStdout = false;
  gnFlush = 0;
  gszPath.clear();
  return was_open ? 1 : 0;
}

// Keeps the settings, so the next line can reopen under the child's process id.
void ForgetLogStreamInChild() {
  // fclose writes out whatever is buffered, so without the purge the parent's pending lines could
  // reach its file twice.
  if (gfLog != nullptr && gfLog != stdout) {
    ::__fpurge(gfLog);
    std::fclose(gfLog);
  }
  gfLog = nullptr;
}

int LogLevel() { return gnLogLevel.load(std::memory_order_relaxed); }

void LogSettingError(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatArgs(format, args);
  va_end(args);
  LogVelkorP11RetDesc(kLogError, function, "   ", kPrefixError, kFormRv, CKR_GENERAL_ERROR, 0, "%s", text.c_str());
  bool configured = false;
  {
    VQP11Lock lock(kLockLog);
    configured = gbIsStdout || !gszPath.empty();
  }
  if (!configured) {
    vq::platform::OwnFileSizeSignalHeld held;
    std::fprintf(stderr, "voraxp11: C_Initialize: %s\n", text.c_str());
  }
}


// Returns 0 for a skipped line, -1 if no stream could be opened, and otherwise the length of the
// head, not of the whole line.
int LogVaList(int level, const char* function, const char* indent, const char* before, const char* after,
              const char* format, va_list args) {
  if (IsSkipLog(level)) return 0;
  bool opened_now = false;
  int head_len = 0;
  {
    VQP11Lock lock(kLockLog);
    if (gfLog == nullptr) {
      if (!DeferredOpenLog()) return -1;
      opened_now = true;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const unsigned thread_id = static_cast<unsigned>(syscall(SYS_gettid));
    const size_t name_len = function != nullptr ? std::strlen(function) : 0;
    const size_t filler = function == nullptr ? kNoNameFiller : (name_len < kFunctionColumn ? kFunctionColumn - name_len : 0);
    char head[2048];
    head_len = std::snprintf(head, sizeof(head), "[%04d/%02d/%02d %02d:%02d:%02d] [%u] %s [%s]%*s%s%s",
                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec, thread_id, level == kLogError ? "E" : "D",
                             function != nullptr ? function : "", static_cast<int>(filler), "",
                             indent != nullptr ? indent : "", before != nullptr ? before : "");
    // snprintf returns the length the head would have needed, so it is capped at the 2047
    // characters stored. A long before text is cut here; the message is still added in full.
    std::string line(head, head_len > 0 ? std::min(static_cast<size_t>(head_len), sizeof(head) - 1) : 0);
    line += FormatArgs(format, args);
    if (after != nullptr) line += after;
    line += '\n';
    FILE* out = (gbIsStdout && level == kLogError) ? stderr : gfLog;
    WriteWholeLines(out, line.data(), line.size(), gnFlush != 0);
  }
  // The introduction follows the line that opened the log. These calls find gfLog set, so they do
  // not introduce the log again.
  if (opened_now) {
    Log(kLogDebug, "LogVaList", "   ", nullptr, nullptr, "Velkor Networks VELKOR PKCS#11 Library. Version [%s].",
        kModuleVersionText);
    Log(kLogDebug, "LogVaList", "   ", nullptr, nullptr, "Log file: '%s' level: %d flush: %d", gszPath.c_str(),
        gnLogLevel.load(std::memory_order_relaxed), gnFlush);
  }
  return head_len;
}

int Log(int level, const char* function, const char* indent, const char* before, const char* after,
        const char* format, ...) {
  if (IsSkipLog(level)) return 0;
  va_list args;
  va_start(args, format);
  const int rv = LogVaList(level, function, indent, before, after, format, args);
  va_end(args);
  return rv;
}

// Passes the codes on as the before text, which LogVaList treats as data. With kPrefixError and
// kFormRv, 0xa0 gives "Error: 0xa0 [CKR_PIN_INCORRECT] " ahead of the message.
int LogVelkorP11RetDesc(int level, const char* function, const char* indent, const char* prefix, int form, CK_RV rv,
                        int library_code, const char* format, ...) {
  if (IsSkipLog(level)) return 0;
  if (prefix == nullptr) prefix = "";
  char codes[4096];
  if (form == kFormRv) {
    std::snprintf(codes, sizeof(codes), "%s0x%lx [%s] ", prefix, rv, NomeErroPKCS11(rv));
  } else {
    char name[1024] = {};
    char description[1024] = {};
    DGetErrorString(library_code, name, description);
    if (form == kFormLib)
      std::snprintf(codes, sizeof(codes), "%s%d [%s][%s] ", prefix, library_code, name, description);
    else
      std::snprintf(codes, sizeof(codes), "%s%d [%s][%s] 0x%lx [%s]", prefix, library_code, name, description, rv,
                    NomeErroPKCS11(rv));
  }
  va_list args;
  va_start(args, format);
  const int written = LogVaList(level, function, indent, codes, nullptr, format, args);
  va_end(args);
  return written;
}

// A null or empty buffer succeeds with a null text. The reported length counts the terminator: two
// bytes give "01AB" and 5.
CK_RV P11Buff2HexString(const void* buffer, size_t length, char** text, size_t* text_length) {
  *text = nullptr;
  *text_length = 0;
  if (buffer == nullptr || length == 0) return CKR_OK;
  const size_t needed = 2 * length + 1;
  char* out = static_cast<char*>(DAlloc(static_cast<DWORD>(needed)));
  if (out == nullptr) {
    Log(kLogError, __func__, "   ", nullptr, nullptr, "Could not allocate memory.");
    return CKR_HOST_MEMORY;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  out[2 * length] = '\0';
  *text = out;
  *text_length = needed;
  return CKR_OK;
}

// On entry length holds the room in buffer, on success the bytes needed or written. A null buffer
// asks for the size only.
CK_RV HexString2P11Buff(const char* text, CK_BYTE* buffer, CK_ULONG* length) {
  if (text == nullptr || length == nullptr) return 0;
  const size_t digits = std::strlen(text);
  if (digits == 0) {
    *length = 0;
    return CKR_OK;
  }
  if (digits % 2 != 0) return CKR_ATTRIBUTE_TYPE_INVALID;
  const CK_ULONG required = digits / 2;
  if (buffer == nullptr) {
    *length = required;
    return CKR_OK;
  }
  if (*length < required) {
    Log(kLogError, __func__, "   ", nullptr, nullptr, "Buffer too small. Required: %d Input: %lu",
        static_cast<int>(required), *length);
    *length = required;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memset(buffer, 0, required);
  for (CK_ULONG i = 0; i < required; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    // Earlier bytes are already in buffer and length is unchanged here, so the output counts only
    // on CKR_OK.
    if (hi < 0 || lo < 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    buffer[i] = static_cast<CK_BYTE>(hi << 4 | lo);
  }
  *length = required;
  return CKR_OK;
}

void LogDebugDumpBuffer(int level, const char* function, const char* indent, const char* label, const void* buffer,
                        size_t length) {
  // Tested before the conversion, so an unwanted dump costs no allocation.
  if (IsSkipLog(level) || buffer == nullptr || length == 0) return;
  char* hex = nullptr;
  size_t hex_len = 0;
  const CK_RV rv = P11Buff2HexString(buffer, length, &hex, &hex_len);
  if (rv != CKR_OK) {
    LogVelkorP11RetDesc(kLogError, function, indent, kPrefixError, kFormRv, rv, 0,
                        "Failed to convert buffer to hex string.");
    return;
  }
  Log(level, function, indent, nullptr, nullptr, "DUMP %s (p: %p, len: %lu hexlen: %lu): %s", label, buffer,
      static_cast<unsigned long>(length), static_cast<unsigned long>(hex_len), hex);
  DFree(hex);
}

void LogCaller() {
  char path[512];
  // readlink adds no terminator, so one byte is kept back for it; longer paths are cut at 511
  // characters.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n > 0) {
    path[n] = '\0';
    Log(kLogDebug, __func__, "   ", nullptr, nullptr, "Caller:'%s' PID:[%lu]", path,
        static_cast<unsigned long>(getpid()));
  }
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  const char* user = "";
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
  // tested. The name points into buffer.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) user = found->pw_name;
  Log(kLogDebug, __func__, "   ", nullptr, nullptr, "Current User:'%s'", user);
}

}  // namespace vp11
