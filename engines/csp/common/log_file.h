// SPDX-License-Identifier: Apache-2.0
// log_file.h - the log of the CryptoAPI side of voraxcsp (and of its shared
// classes CConfigBag and CHsm): one object per process writing whole lines
// to a file (one per process) or to standard output, at the configured
// level; at the debug level every line is also copied, prefixed "[VQ_DBG] ",
// to the debugger output, which here is standard error when
// HSM_CSP_DEBUG_OUTPUT is set to 1.
#ifndef VORAXCSP_LOG_FILE_H
#define VORAXCSP_LOG_FILE_H

#include <cstdio>
#include <string>

#include "win_types.h"

class CLogFile {
 public:
  enum LLEVEL { LERROR = 0, LINFO = 1, LDEBUG = 2, LDISABLE = 1000 };

  static CLogFile& instance();

  // The provider's opening: the per-process name ("_<pid>" before the last
  // '.' of the path's file name) or standard output. Does nothing once a
  // stream is open. True when a stream is open afterwards (or the level is
  // LDISABLE).
  bool open_process_log(const char* path, int level, bool to_stdout);
  bool OpenLog(const char* path, int level, bool to_stdout);
  bool OpenStdoutLog(int level) { return OpenLog(nullptr, level, true); }
  bool CloseLog();
  bool Flush();
  bool is_open() const { return m_fLog != nullptr; }
  LLEVEL level() const { return m_level; }

  // One line; the format is used once, the finished line written unchanged.
  bool Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogExeProcInfo();

  // The per-process file name of a configured path (exposed for tests).
  static std::string ProcessLogName(const std::string& path, unsigned long pid);

 private:
  CLogFile() = default;
  ~CLogFile();
  static bool must_log(int message_level, int current_level);
  static bool is_dbg_port_active(int current_level);

  LLEVEL m_level = LDISABLE;
  FILE* m_fLog = nullptr;
  bool m_is_stdout = false;
};

#define CSP_LOG(level, fmt, ...) CLogFile::instance().Log((level), (fmt)__VA_OPT__(, ) __VA_ARGS__)

#endif  // VORAXCSP_LOG_FILE_H
