// SPDX-License-Identifier: Apache-2.0
// vq_log.h - the shared log writer of the common code.
//
// Each deliverable owns one VQFileLog sink and one Logger bound to it. Inside
// voraxlib nobody calls Logger directly: use LogLib and the VQ_LOG_* macros of
// libclient/core/lib_log.h, which add the session context (cid, error
// postfix) and the source unit/line. A typical exported function:
//
//   int DFoo(HSESSIONCTX hSession, const char* szKeyId, DWORD dwFlags) {
//     VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%s\" flags=%u",
//                  hSession, szKeyId ? szKeyId : "NULL", dwFlags);
//     int rv = CheckSession(hSession);
//     if (rv == D_SUCCESS) rv = CheckKeyId(szKeyId, 32, false);
//     if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return FooImpl(hSession, szKeyId, dwFlags); });
//     VQ_LOG_EXIT(hSession, rv);
//     return rv;
//   }
//
// Code outside voraxlib (providers, programs) logs through its own Logger
// with VQ_LOGGER_LOG below.
//
// Never pass a password, PIN, OTP, token, API key or key material to any log
// call at any level: log only whether it was given ("true"/"NULL"). LogBuffer
// is for public data only (public keys, hashes, wire headers).
#ifndef VQ_LOG_H
#define VQ_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "fork_locks.h"

// Stream buffer of a log file whose lines are not flushed one by one.
inline constexpr size_t kLogStreamBuffer = 8192;

// Writes one line (or a run of whole lines) to a log stream so that the file
// only ever receives whole lines, whether or not each line is flushed: a
// copy-and-truncate rotation then never splits a line. The stream should be
// fully buffered with a known buffer (kLogStreamBuffer) or unbuffered.
// A log file past the file-size limit (a shell's `ulimit -f`) loses the
// lines (EFBIG) and the program goes on: SIGXFSZ is held in the writing
// thread around the write (platform/files/atomic_file.h, OwnFileSizeSignalHeld).
void WriteWholeLines(FILE* out, const char* text, size_t len, bool flush);
// Flushes and closes a log stream of its own under the same rule.
void CloseLogStream(FILE* out);

// File sink of a Logger: one file (opened lazily, appended to) or stdout.
class VQFileLog {
 public:
  static constexpr const char* kDefaultFileName = "logfile.log";
  static constexpr size_t kMaxFileName = 512;  // bytes, terminator included

  VQFileLog() = default;
  ~VQFileLog();
  VQFileLog(const VQFileLog&) = delete;
  VQFileLog& operator=(const VQFileLog&) = delete;

  // Sets the name (null: kDefaultFileName, cut to 511 characters) and the
  // flush flag; the file opens at the first line.
  void Init(const char* file_name, bool flush);
  // Lines go to stdout, error lines to stderr; never closed.
  void InitStdout(bool flush);

  bool Open();
  // A file that cannot be opened is then said once on standard error under
  // `who` (the program's or library's name; null: not said).
  void SayOpenFailureAs(const char* who) { say_as_ = who; }
  void Close();
  bool IsOpen();
  bool ShouldFlush() const { return flush_; }

  // Writes one whole line, formatted; false when no file is open. Without
  // flushing, lines wait in the stream's buffer, which goes to the file at
  // line ends only.
  bool PrintVA(const char* format, va_list args, bool is_error);
  bool Print(bool is_error, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Writes text as it stands (no format interpretation) in one write.
  bool Write(const char* text, size_t len, bool is_error);

  // "stdout" in stdout mode; else the name with "_<pid>" before the last "."
  // of the file-name part (appended when it has no "."), cut to 511.
  std::string GenLogFileName() const;

  // fork(): the sink's lock is a listed lock held across it (a leaf, after
  // every other); in the child, once it is renewed, this drops the inherited
  // stream without writing what the parent had buffered, so the child's next
  // line opens its own file.
  void DropStreamInChild();

 private:
  bool DeferredOpenLog();  // caller holds mutex_
  FILE* StreamFor(bool is_error);

  vq::platform::ListedMutex mutex_{"log file", vq::platform::fork_order::kLogSink};
  char file_name_[kMaxFileName] = {};
  bool flush_ = false;
  bool is_stdout_ = false;
  const char* say_as_ = nullptr;
  FILE* file_ = nullptr;
  char stream_buffer_[kLogStreamBuffer];
};

class Logger {
 public:
  enum Level : int32_t { kError = 0, kDebug = 3, kDebugAggressive = 4, kDisabled = 1000 };
  enum FunctionPosition : int32_t { kInit = 1, kMid = 2, kEnd = 3 };

  static constexpr size_t kMaxLogLine = 3096;
  static constexpr size_t kLineCounterStrLen = 9;
  static constexpr size_t kMinThreadIdStrLen = 9;

  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Binds the sink (not owned) and sets the level; counter and first-line
  // flag are untouched.
  void Init(VQFileLog* file_log, Level level);
  void Close();
  Level level() const { return level_.load(std::memory_order_relaxed); }
  VQFileLog* sink() const { return file_log_.load(std::memory_order_acquire); }

  bool ShouldSkipLog(Level level) const;

  // One line: date time, thread id, counter, cid ("00000000" when null),
  // "error"/"debug", function, fpos="i|m|e", then log_prefix, msg="message",
  // the expanded format and log_postfix, each only when present. Only format
  // is expanded; the other texts are written literally.
  void Log(Level level, const char* function_name, const char* message, const char* cid,
           FunctionPosition function_position, const char* log_prefix, const char* log_postfix,
           const char* format, ...) __attribute__((format(printf, 9, 10)));
  void LogVaList(Level level, const char* function_name, const char* message, const char* cid,
                 FunctionPosition function_position, const char* log_prefix,
                 const char* log_postfix, const char* format, va_list args);
  // Public data only: writes name="HEX" name_len=N name_hex_len=2N+1 name_ptr=P.
  void LogBuffer(Level level, const char* function_name, const char* message, const char* cid,
                 FunctionPosition function_position, const char* log_prefix,
                 const char* log_postfix, const char* buffer_name, const void* data,
                 uint32_t data_len);

  // Formats the current thread id (gettid) as 8 upper-case hex digits of its
  // bytes in memory order; buffer must hold kMinThreadIdStrLen bytes.
  static void FormatThreadId(char* buffer);

 private:
  void LogFirstLine();
  void GetLineCounter(char* buffer);

  std::atomic<VQFileLog*> file_log_{nullptr};
  std::atomic<Level> level_{kDisabled};
  std::atomic<uint32_t> line_counter_{0};
  std::atomic<bool> is_first_log_{true};
};

// Generic macro for code outside voraxlib that owns a Logger.
// format may be nullptr when the line carries only the message.
#define VQ_LOGGER_LOG(logger, level, position, message, format, ...)                         \
  do {                                                                                       \
    if (!(logger).ShouldSkipLog(level))                                                      \
      (logger).Log((level), __func__, (message), nullptr, (position), nullptr, nullptr,      \
                   (format)__VA_OPT__(, ) __VA_ARGS__);                                      \
  } while (0)

#endif  // VQ_LOG_H
