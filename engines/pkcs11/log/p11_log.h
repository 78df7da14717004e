// SPDX-License-Identifier: Apache-2.0
// p11_log.h - the module's own log: one file per process (the process id
// inserted into the file name) or standard output, one lock per line, a
// fixed column layout. Texts that are not the caller's literal format
// (function names, before/after texts, library error texts) are always
// written as data, never read as a format.
#ifndef VORAXP11_P11_LOG_H
#define VORAXP11_P11_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <string>

#include "p11_types.h"

namespace vp11 {

inline constexpr int kLogError = 0;
inline constexpr int kLogDebug = 3;
inline constexpr int kLogDetail = 4;
inline constexpr int kLogNothing = 1000;

inline constexpr const char* kModuleVersionText = "4.31.0.0";
inline constexpr size_t kLogPathMax = 512;

// Return-line prefixes and forms of LogVelkorP11RetDesc.
inline constexpr const char* kPrefixError = "Error: ";
inline constexpr const char* kPrefixReturn = "Return: ";
inline constexpr int kFormRv = 1;
inline constexpr int kFormLib = 2;
inline constexpr int kFormBoth = 3;

// Configures the log; opens nothing (the first line written does).
int OpenLog(const char* path, int level, int flush, bool is_stdout);
// Closes an open file (never standard output) and forgets the settings, so
// that nothing more is written until the next OpenLog.
int CloseLog();
// In the child of a fork (log lock not held by anyone): lets the parent's
// stream go without writing what it had buffered; the next line opens the
// child's own file.
void ForgetLogStreamInChild();
// The level lines are written up to; read by every line, so the test of a
// line that is not written costs a compare at the caller, not a call.
extern std::atomic<int> gnLogLevel;
inline bool IsSkipLog(int level) {
  const int current = gnLogLevel.load(std::memory_order_relaxed);
  return level > current || current == kLogNothing;
}
int LogLevel();

int Log(int level, const char* function, const char* indent, const char* before, const char* after,
        const char* format, ...) __attribute__((format(printf, 6, 7)));
int LogVaList(int level, const char* function, const char* indent, const char* before, const char* after,
              const char* format, va_list args) __attribute__((format(printf, 6, 0)));
int LogVelkorP11RetDesc(int level, const char* function, const char* indent, const char* prefix, int form, CK_RV rv,
                        int library_code, const char* format, ...) __attribute__((format(printf, 8, 9)));

// Standard identifier of a return value, "Return value not found!" otherwise.
const char* NomeErroPKCS11(CK_RV rv);
// Standard identifier of an attribute type, "NOT DEFINED" otherwise.
const char* AttributeTypeName(CK_ATTRIBUTE_TYPE type);

void LogDebugDumpBuffer(int level, const char* function, const char* indent, const char* label, const void* buffer,
                        size_t length);
// Upper-case hexadecimal of a buffer in a DAlloc block (released with DFree).
CK_RV P11Buff2HexString(const void* buffer, size_t length, char** text, size_t* text_length);
CK_RV HexString2P11Buff(const char* text, CK_BYTE* buffer, CK_ULONG* length);

// Names the program that loaded the module and its user.
void LogCaller();
// A refusal of C_Initialize for want of a setting: an error line naming
// the setting, also written to standard error when no log is configured, so
// a host that only drops the module from its list still shows why.
void LogSettingError(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The file name of this process: "_<pid>" goes before the last '.' of the
// file-name component, or at the end when that component has none.
std::string BuildLogFileName(const std::string& path, unsigned long pid);

}  // namespace vp11

// The debug lines and the return line test the level before the call: they
// are on every path of every call.
#define P11_LOG_ENTRY(format, ...)                                                                      \
  (::vp11::IsSkipLog(::vp11::kLogDebug)                                                                 \
       ? 0                                                                                              \
       : ::vp11::Log(::vp11::kLogDebug, __func__, "", nullptr, nullptr, format __VA_OPT__(, ) __VA_ARGS__))
#define P11_LOG_DEBUG(format, ...)                                                                         \
  (::vp11::IsSkipLog(::vp11::kLogDebug)                                                                    \
       ? 0                                                                                                 \
       : ::vp11::Log(::vp11::kLogDebug, __func__, "   ", nullptr, nullptr, format __VA_OPT__(, ) __VA_ARGS__))
#define P11_LOG_DEBUG_AS(name, format, ...)                                                            \
  (::vp11::IsSkipLog(::vp11::kLogDebug)                                                                \
       ? 0                                                                                             \
       : ::vp11::Log(::vp11::kLogDebug, name, "   ", nullptr, nullptr, format __VA_OPT__(, ) __VA_ARGS__))
#define P11_LOG_ERROR(rv, format, ...)                                                                          \
  ::vp11::LogVelkorP11RetDesc(::vp11::kLogError, __func__, "   ", ::vp11::kPrefixError, ::vp11::kFormRv, (rv), 0, \
                              format __VA_OPT__(, ) __VA_ARGS__)
#define P11_LOG_LIB_ERROR(level, code, format, ...)                                                         \
  ::vp11::LogVelkorP11RetDesc((level), __func__, "   ", ::vp11::kPrefixError, ::vp11::kFormLib, 0, (code), \
                              format __VA_OPT__(, ) __VA_ARGS__)
// The same lines under a name given by the caller: for a helper that speaks
// for the entry point that called it.
#define P11_LOG_ERROR_AS(name, rv, format, ...)                                                             \
  ::vp11::LogVelkorP11RetDesc(::vp11::kLogError, (name), "   ", ::vp11::kPrefixError, ::vp11::kFormRv, (rv), 0, \
                              format __VA_OPT__(, ) __VA_ARGS__)
#define P11_LOG_LIB_ERROR_AS(name, level, code, format, ...)                                                 \
  ::vp11::LogVelkorP11RetDesc((level), (name), "   ", ::vp11::kPrefixError, ::vp11::kFormLib, 0, (code),   \
                              format __VA_OPT__(, ) __VA_ARGS__)
#define P11_LOG_RETURN(level, rv, format, ...)                                                              \
  (::vp11::IsSkipLog(level) ? 0                                                                             \
                            : ::vp11::LogVelkorP11RetDesc((level), __func__, "", ::vp11::kPrefixReturn,     \
                                                          ::vp11::kFormRv, (rv), 0, format __VA_OPT__(, ) __VA_ARGS__))

#endif  // VORAXP11_P11_LOG_H
