// SPDX-License-Identifier: Apache-2.0
#include "common/log_file.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <cstdint>

#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "vq_system_helper.h"

namespace {

constexpr size_t kLineMax = 4096;
constexpr size_t kPathMax = 259;

char LevelLetter(int level) {
  switch (level) {
    case CLogFile::LERROR: return 'E';
    case CLogFile::LINFO: return 'I';
    default: return 'D';
  }
}

// Read again for each debug line, so a change of the variable takes effect while the log is open.
// Only the exact value "1" counts.
bool DebugOutputToStderr() {
  const char* v = std::getenv("HSM_CSP_DEBUG_OUTPUT");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

CLogFile& CLogFile::instance() {
  // Never deleted, so code that runs during static destruction can still log.
  static CLogFile* log = new CLogFile();  // lives to the end of the process
  return *log;
}

CLogFile::~CLogFile() { CloseLog(); }

std::string CLogFile::ProcessLogName(const std::string& path, unsigned long pid) {
  char suffix[32];
  std::snprintf(suffix, sizeof(suffix), "_%lu", pid);
  // The mark goes into the file name, never into a folder name.
  const size_t slash = path.find_last_of('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // A dot before name_start belongs to a folder: /my.logs/csplog has no extension, so the mark is
  // appended at the end.
  if (dot == std::string::npos || dot < name_start) return path.substr(0, kPathMax) + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

// An open stream keeps its level and target. Standard output wins over a path, and a null path
// without it opens nothing.
bool CLogFile::open_process_log(const char* path, int level, bool to_stdout) {
  if (level == LDISABLE) return true;
  if (m_fLog == nullptr) {
    if (to_stdout) {
      OpenStdoutLog(level);
    } else if (path != nullptr) {
      OpenLog(ProcessLogName(path, static_cast<unsigned long>(::getpid())).c_str(), level, false);
    }
  }
  // OpenLog's own result would not do here: it returns true for an unknown level, which opens no
  // stream.
  return m_fLog != nullptr;
}

bool CLogFile::OpenLog(const char* path, int level, bool to_stdout) {
  // Set before the check for an open stream, so a second OpenLog changes the level without
  // reopening. Unknown levels count as LDISABLE.
  m_level = (level == LERROR || level == LINFO || level == LDEBUG) ? static_cast<LLEVEL>(level) : LDISABLE;
  if (m_fLog != nullptr || m_level == LDISABLE) return true;
  if (to_stdout) {
    m_is_stdout = true;
    m_fLog = stdout;
    return true;
  }
  if (path == nullptr) return false;
  // Readable by its owner only, as the library's log: it names the HSM's
  // address and the user.
  const int fd = vq::platform::OpenAppendLog(path, 0600);
  if (fd < 0) return false;
  m_fLog = ::fdopen(fd, "a+");
  // The stream owns fd only if fdopen succeeds; otherwise it must be closed here or it leaks.
  if (m_fLog == nullptr) ::close(fd);
  return m_fLog != nullptr;
}

bool CLogFile::CloseLog() {
  if (m_fLog == nullptr) return true;
  bool ok = true;
  // Standard output belongs to the whole process, so it is only let go, not closed.
  if (!m_is_stdout) {
    vq::platform::OwnFileSizeSignalHeld held;
    ok = std::fclose(m_fLog) == 0;
  }
  // Cleared even when fclose fails, because the stream may not be used after that call either way.
  m_fLog = nullptr;
  m_is_stdout = false;
  m_level = LDISABLE;
  return ok;
}

bool CLogFile::Flush() {
  if (m_fLog == nullptr) return true;
  vq::platform::OwnFileSizeSignalHeld held;
  return std::fflush(m_fLog) == 0;
}

bool CLogFile::must_log(int message_level, int current_level) {
  // LDISABLE is the largest value, so without this test the comparison below would let every line
  // through.
  if (current_level == LDISABLE) return false;
  // Info lines pass wherever error lines do: at LERROR the test is 0 >= 0. Debug lines need level
  // 2.
  const int effective = message_level == LINFO ? LERROR : message_level;
  return current_level >= effective;
}

bool CLogFile::is_dbg_port_active(int current_level) { return current_level == LDEBUG; }

bool CLogFile::Log(int level, const char* format, ...) {
  if (level != LERROR && level != LINFO && level != LDEBUG && level != LDISABLE) return false;
  if (level == LDISABLE) return true;
  const bool write = must_log(level, m_level);
  const bool debugger = is_dbg_port_active(m_level);
  // Returns before any formatting, so a suppressed line costs little.
  if (!write && !debugger) return true;

  char line[kLineMax];
  std::time_t now = std::time(nullptr);
  std::tm tm_now{};
  localtime_r(&now, &tm_now);
  int n = std::snprintf(line, sizeof(line), "[%02d/%02d/%02d %02d:%02d:%02d] [%04lu] %c ", tm_now.tm_mday,
                        tm_now.tm_mon + 1, tm_now.tm_year + 1900, tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec,
                        vq::platform::CurrentThreadId(), LevelLetter(level));
  size_t used = n > 0 ? static_cast<size_t>(n) : 0;
  if (used < sizeof(line)) {
    va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + used, sizeof(line) - used, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, not what it stored. With used at
    // 40 and m at 5000, the cap gives 4095, the terminator's index.
    if (m > 0) used = std::min(sizeof(line) - 1, used + static_cast<size_t>(m));
  }
  if (used == 0 || line[used - 1] != '\n') {
    // A cut line gives up its last character: used goes from 4095 to 4094, the line feed lands
    // there and the terminator at 4095.
    if (used >= sizeof(line) - 1) used = sizeof(line) - 2;
    line[used++] = '\n';
    line[used] = '\0';
  }
  // A log past the file-size limit (a shell's `ulimit -f`) loses the line
  // (EFBIG); the call goes on whatever the program does with SIGXFSZ.
  vq::platform::OwnFileSizeSignalHeld held;
  if (debugger && DebugOutputToStderr()) {
    std::fputs("[VQ_DBG] ", stderr);
    std::fputs(line, stderr);
  }
  if (!write) return true;
  // Reached when the level is set but no file could be opened; a debugger copy has already gone
  // out by then.
  if (m_fLog == nullptr) return false;
  FILE* out = (m_is_stdout && level == LERROR) ? stderr : m_fLog;
  std::fputs(line, out);
  // Standard output is left out because its buffer may also hold the program's own text.
  if (std::fflush(out) != 0 && !m_is_stdout) {
    // A line the file could not take is dropped, not left for a later
    // write (or the C library's at exit) to try again.
    ::__fpurge(out);
    std::clearerr(out);
  }
  return true;
}

void CLogFile::LogExeProcInfo() {
  std::string user;
  // Builds UTF-8 by hand, taking each wchar_t as one whole code point: U+00E9 becomes C3 A9 and
  // U+20AC becomes E2 82 AC.
  for (wchar_t wc : VQ_GetCurrentUser()) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      user.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      user.push_back(static_cast<char>(0xC0 | (c >> 6)));
      user.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      user.push_back(static_cast<char>(0xE0 | (c >> 12)));
      user.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      user.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      user.push_back(static_cast<char>(0xF0 | (c >> 18)));
      user.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      user.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      user.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  Log(LINFO, "caller: '%s' pid: [%u] current user: '%s'", vq::platform::ProcessImagePath().c_str(),
      static_cast<unsigned>(::getpid()), user.c_str());
}
