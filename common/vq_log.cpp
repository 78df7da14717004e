// SPDX-License-Identifier: Apache-2.0
#include "vq_log.h"

#include "vq_system_helper.h"
#include "files/atomic_file.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// ---------------------------------------------------------------- VQFileLog

VQFileLog::~VQFileLog() { Close(); }

void VQFileLog::Init(const char* file_name, bool flush) {
  std::lock_guard lock(mutex_);
  // A new set-up starts from a closed file, whatever the previous one was.
  if (file_ != nullptr && !is_stdout_) CloseLogStream(file_);
  file_ = nullptr;
  is_stdout_ = false;
  flush_ = flush;
  const char* name = file_name != nullptr ? file_name : kDefaultFileName;
  // strncpy writes no terminator when the name fills the limit, so the next line sets one. Nothing
  // is opened here; that waits for Open.
  std::strncpy(file_name_, name, kMaxFileName - 1);
  file_name_[kMaxFileName - 1] = '\0';
}

void VQFileLog::InitStdout(bool flush) {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr && !is_stdout_) CloseLogStream(file_);
  flush_ = flush;
  is_stdout_ = true;
  // Set at once, so IsOpen is true without a call to Open.
  file_ = stdout;
}

bool VQFileLog::Open() {
  std::lock_guard lock(mutex_);
  return DeferredOpenLog();
}

bool VQFileLog::DeferredOpenLog() {
  // Expects mutex_ to be held, as Open does. An open stream returns at once, which lets the logger
  // call Open before every line.
  if (file_ != nullptr) return true;
  if (is_stdout_) {
    file_ = stdout;
    return true;
  }
  std::string name = GenLogFileName();
  // A log names users, keys and addresses: readable by its owner only. The
  // stream appends (O_APPEND) and hands the file whole lines only
  // (WriteWholeLines), so a copy-and-truncate rotation never splits a line.
  int fd = vq::platform::OpenAppendLog(name, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // errno must still be the one from the failed open, so no other call may come between.
    if (say_as_ != nullptr) vq::platform::SayLogNotOpened(say_as_, name, errno);
    return false;
  }
  file_ = ::fdopen(fd, "a+");
  // Until fdopen succeeds the descriptor has no stream to close it, so it is closed here by hand.
  if (file_ == nullptr) {
    ::close(fd);
    return false;
  }
  // The buffer must be set before the first read or write on the stream. It is a member, so the
  // stream must be closed before this object goes away, which the destructor does. Its size is
  // what WriteWholeLines compares lines with.
  std::setvbuf(file_, stream_buffer_, _IOFBF, sizeof(stream_buffer_));
  return true;
}

// After a fork the child holds a copy of the parent's unwritten lines. They are purged before
// fclose, which would otherwise write them a second time.
void VQFileLog::DropStreamInChild() {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr && !is_stdout_) {
    ::__fpurge(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
}

void VQFileLog::Close() {
  std::lock_guard lock(mutex_);
  // A stdout log stays open and usable after Close.
  if (file_ != nullptr && !is_stdout_) {
    CloseLogStream(file_);
    file_ = nullptr;
  }
}

bool VQFileLog::IsOpen() {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

FILE* VQFileLog::StreamFor(bool is_error) {
  // Only a stdout log parts its errors off to stderr; a file takes both kinds. The caller holds
  // mutex_.
  if (is_stdout_ && is_error) return stderr;
  return file_;
}

bool VQFileLog::PrintVA(const char* format, va_list args, bool is_error) {
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It works on a copy because vsnprintf uses up the va_list, which
  // the second pass still needs. The text is built before Write takes the lock.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return false;
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return Write(text.data(), static_cast<size_t>(n), is_error);
}

bool VQFileLog::Print(bool is_error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = PrintVA(format, args, is_error);
  va_end(args);
  return ok;
}

bool VQFileLog::Write(const char* text, size_t len, bool is_error) {
  std::lock_guard lock(mutex_);
  FILE* out = file_ != nullptr ? StreamFor(is_error) : nullptr;
  if (out == nullptr) return false;
  WriteWholeLines(out, text, len, flush_);
  return true;
}

std::string VQFileLog::GenLogFileName() const {
  if (is_stdout_) return "stdout";
  std::string name(file_name_);
  size_t file_part = name.find_last_of('/');
  file_part = (file_part == std::string::npos) ? 0 : file_part + 1;
  size_t dot = name.find_last_of('.');
  char pid[24];
  std::snprintf(pid, sizeof(pid), "_%lu", static_cast<unsigned long>(::getpid()));
  // The pid goes before the extension: with pid 123, "/tmp/vq.log" has its file part at 5 and its
  // dot at 7 and becomes "/tmp/vq_123.log". In "/etc/x.d/log" the last dot (6) lies before the
  // file part (9), so it belongs to a directory and the pid is appended.
  if (dot == std::string::npos || dot < file_part) {
    name += pid;
  } else {
    name.insert(dot, pid);
  }
  if (name.size() > kMaxFileName - 1) name.resize(kMaxFileName - 1);
  return name;
}

// Without flushing, the stream's buffer still goes to the file only at a
// line's end: it is written out before a line that would not fit in it, and
// a line longer than the buffer goes out in one write of its own. Every
// write the file sees is therefore a run of whole lines.
//
// A log never fails a call: a write past the file-size limit (a shell's
// `ulimit -f`) loses its lines with EFBIG instead of ending the program
// with SIGXFSZ, and lines a log file could not take are dropped from its
// stream, so that nothing is left for the C library to write at exit.
void WriteWholeLines(FILE* out, const char* text, size_t len, bool flush) {
  vq::platform::OwnFileSizeSignalHeld held;
  // stdout and stderr are shared with the rest of the program, so their pending output is not
  // purged on failure.
  const bool own_stream = out != stdout && out != stderr;
  auto drop_on_failure = [&](bool failed) {
    if (failed && own_stream) {
      ::__fpurge(out);
      std::clearerr(out);
    }
  };
  if (!flush) {
    const size_t room = __fbufsize(out);
    // With a buffer of 8 bytes and 5 pending, a 4-byte line makes 9, so the 5 go out first and the
    // line starts an empty buffer.
    if (__fpending(out) + len > room) drop_on_failure(std::fflush(out) != 0);
    // The stream was flushed just above, as len alone exceeds room, so writing straight to the
    // descriptor keeps the order. A size of 0 means no buffer is set up yet, and fwrite below
    // handles that.
    if (len > room && room != 0) {
      const int fd = ::fileno(out);
      size_t done = 0;
      // write may take only part of the line, so the loop goes on from done. An interrupted call
      // is repeated; another failure gives up the rest of the line.
      while (done < len) {
        const ssize_t n = ::write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
      return;
    }
  }
  const bool wrote = std::fwrite(text, 1, len, out) == len;
  drop_on_failure(!wrote || (flush && std::fflush(out) != 0));
}

// Closes a log stream of its own: what it still holds goes to the file
// under the same rule as a line.
void CloseLogStream(FILE* out) {
  vq::platform::OwnFileSizeSignalHeld held;
  // If the flush fails the rest is purged, so that fclose does not try to write it again.
  if (std::fflush(out) != 0) ::__fpurge(out);
  std::fclose(out);
}

// ------------------------------------------------------------------- Logger

namespace {

const char* PositionText(Logger::FunctionPosition position) {
  switch (position) {
    case Logger::kInit:
      return "fpos=\"i\"";
    case Logger::kEnd:
      return "fpos=\"e\"";
    default:
      return "fpos=\"m\"";
  }
}

std::string ExpandFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // An error and an empty result both give an empty string.
  if (needed <= 0) return std::string();
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  // Drops the extra byte that was there for vsnprintf's terminator.
  out.resize(static_cast<size_t>(needed));
  return out;
}

}  // namespace

void Logger::Init(VQFileLog* file_log, Level level) {
  // Only the pointer is kept, so the file log must outlive its use here. The release order makes
  // its earlier set-up visible to a thread that loads the pointer with acquire.
  file_log_.store(file_log, std::memory_order_release);
  level_.store(level, std::memory_order_relaxed);
}

void Logger::Close() {
  VQFileLog* sink_ptr = sink();
  // The pointer stays in place, so the next line logged opens the file again.
  if (sink_ptr != nullptr) sink_ptr->Close();
}

bool Logger::ShouldSkipLog(Level level) const {
  Level current = level_.load(std::memory_order_relaxed);
  // A message passes when its level is not above the current one. kDisabled is tested by itself,
  // so it silences everything whatever its number.
  return current < level || current == kDisabled;
}

void Logger::FormatThreadId(char* buffer) { GetFormattedThreadId(buffer, kMinThreadIdStrLen); }

void Logger::GetLineCounter(char* buffer) {
  // fetch_add gives each line its own number even between threads, and 255 prints as 000000FF. The
  // number is taken before the write, so lines of different threads can reach the file out of
  // number order.
  uint32_t value = line_counter_.fetch_add(1, std::memory_order_relaxed);
  std::snprintf(buffer, kLineCounterStrLen, "%08X", value);
}

void Logger::LogFirstLine() {
  VQFileLog* sink_ptr = sink();
  if (sink_ptr == nullptr) return;
  std::string file_name = sink_ptr->GenLogFileName();
  Log(kDebug, "LogFirstLine", nullptr, nullptr, kMid, nullptr, nullptr,
      "log_file=\"%s\" log_level=%d log_flush=%d", file_name.c_str(),
      static_cast<int>(level()), sink_ptr->ShouldFlush() ? 1 : 0);
}

void Logger::Log(Level level, const char* function_name, const char* message, const char* cid,
                 FunctionPosition function_position, const char* log_prefix,
                 const char* log_postfix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogVaList(level, function_name, message, cid, function_position, log_prefix, log_postfix,
            format, args);
  va_end(args);
}

void Logger::LogVaList(Level level, const char* function_name, const char* message,
                       const char* cid, FunctionPosition function_position,
                       const char* log_prefix, const char* log_postfix, const char* format,
                       va_list args) {
  // Tested first, so a skipped message neither opens the file nor formats anything.
  if (ShouldSkipLog(level)) return;
  VQFileLog* sink_ptr = sink();
  if (sink_ptr == nullptr || !sink_ptr->Open()) return;
  // The flag is cleared before the call because LogFirstLine comes back through this method; the
  // inner call finds it false and goes on.
  if (is_first_log_.exchange(false)) LogFirstLine();

  const bool is_error = (level == kError);
  char counter[kLineCounterStrLen];
  GetLineCounter(counter);
  char thread_id[kMinThreadIdStrLen];
  FormatThreadId(thread_id);

  std::time_t now = std::time(nullptr);
  std::tm local = {};
  // localtime_r fills a local struct, so threads do not share the static one that localtime uses.
  localtime_r(&now, &local);
  char date[80];
  std::snprintf(date, sizeof(date), "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

  std::string head;
  head.reserve(256);
  head.append(date).append(" ").append(thread_id).append(" ").append(counter).append(" ");
  // The placeholder keeps the number of columns the same for lines without a cid.
  head.append(cid != nullptr ? cid : "00000000").append(" ");
  head.append(is_error ? "error" : "debug").append(" ");
  head.append(function_name != nullptr ? function_name : "").append(" ");
  head.append(PositionText(function_position));
  if (log_prefix != nullptr) head.append(" ").append(log_prefix);
  if (message != nullptr) head.append(" msg=\"").append(message).append("\"");

  std::string tail;
  if (log_postfix != nullptr) tail.append(" ").append(log_postfix);
  tail.append("\n");

  // The fixed parts and the caller's format (unexpanded) must fit one line.
  size_t template_len = head.size() + tail.size() + 1;
  if (format != nullptr) template_len += 1 + std::strlen(format);
  // The expanded arguments are not counted, so a finished line may be longer than kMaxLogLine.
  // LogBuffer relies on this: its format is short while the hex text it passes can be long.
  if (template_len > kMaxLogLine) {
    static const char kFailed[] = "msg=\"Failed to format log.\"\n";
    sink_ptr->Write(kFailed, sizeof(kFailed) - 1, is_error);
    return;
  }

  std::string line = std::move(head);
  if (format != nullptr) line.append(" ").append(ExpandFormat(format, args));
  line.append(tail);
  // The whole line goes out in one Write under one lock, so lines from different threads do not
  // mix.
  sink_ptr->Write(line.data(), line.size(), is_error);
}

void Logger::LogBuffer(Level level, const char* function_name, const char* message,
                       const char* cid, FunctionPosition function_position,
                       const char* log_prefix, const char* log_postfix,
                       const char* buffer_name, const void* data, uint32_t data_len) {
  // Checked here as well as in Log, so that no hex text is built for a message that would be
  // skipped.
  if (ShouldSkipLog(level) || data == nullptr || data_len == 0) return;
  static const char kHex[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string hex;
  hex.resize(static_cast<size_t>(data_len) * 2);
  for (uint32_t i = 0; i < data_len; ++i) {
    // The high half comes first: 0x3F gives '3' and then 'F'.
    hex[2 * i] = kHex[bytes[i] >> 4];
    hex[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  const char* name = buffer_name != nullptr ? buffer_name : "buffer";
  // The hex length counts the terminator too: for 3 bytes the line shows a len of 3, six digits
  // and a hex_len of 7.
  Log(level, function_name, message, cid, function_position, log_prefix, log_postfix,
      "%s=\"%s\" %s_len=%u %s_hex_len=%u %s_ptr=%p", name, hex.c_str(), name, data_len, name,
      static_cast<unsigned>(hex.size() + 1), name, data);
}
