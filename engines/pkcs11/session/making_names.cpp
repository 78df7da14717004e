// SPDX-License-Identifier: Apache-2.0
#include "session/making_names.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files/file_reader.h"
#include "fork_locks.h"
#include "log/p11_log.h"
#include "vq_number.h"

namespace vp11 {
namespace {

constexpr DWORD kMetaObjId = 506;

// A name in flight, kept whole in place: noting a making allocates nothing
// once the list has grown to the most makings ever at once.
struct InFlight {
  // The names drawn here are 14 characters; a search compares no more
  // than 65 (ParentsMaking).
  static constexpr size_t kMax = 65;
  const MakingCall* call;
  unsigned char len;
  char text[kMax];
};

// Taken around a few list operations only, never around a library call, so
// a fork may wait for it: the child then finds the names whole.
vq::platform::ListedMutex g_names_mutex("module names of objects being made",
                                        vq::platform::fork_order::kP11MakingNames);
// This process's makings in flight, each with the call that drew it (a name
// twice: two calls drew it).
std::vector<InFlight> g_in_flight;
// In a forked child: its parent's makings at the fork (and its parent's
// parent's, in a grandchild).
std::set<std::string> g_parents;
// Read by every search result: non-zero only in a child forked mid-making.
std::atomic<size_t> g_parents_count{0};

thread_local MakingCall* t_current = nullptr;

constexpr char kSessionMark[] = "ps";
constexpr size_t kMarkLen = 2;
constexpr size_t kHostDigits = 8, kPidDigits = 6, kStartDigits = 8, kDrawnDigits = 8;
constexpr size_t kMarkedLen = kMarkLen + kHostDigits + kPidDigits + kStartDigits + kDrawnDigits;
static_assert(kMarkedLen <= MAX_OBJ_ID_LEN, "a marked name fits the HSM's name field");

// This machine as this process sees it: a process id names the same
// process only under one boot and one process id namespace.
uint32_t HostMark() {
  static const uint32_t mark = [] {
    std::string boot;
    if (vq::platform::ReadWholeFile("/proc/sys/kernel/random/boot_id", 64, &boot) != 0) boot.clear();
    struct stat ns {};
    if (::stat("/proc/self/ns/pid", &ns) != 0) ns.st_ino = 0;
    boot += ":" + std::to_string(static_cast<unsigned long long>(ns.st_ino));
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : boot) hash = (hash ^ c) * 16777619u;
    return hash;
  }();
  return mark;
}

// A process's start, in clock ticks since boot (field 22 of its stat), or
// false when no such process can be read.
bool ProcessStart(pid_t pid, uint64_t* start) {
  std::string text;
  if (vq::platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", 4096, &text) != 0) return false;
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return false;
  std::string_view rest = std::string_view(text).substr(name_end + 1);
  // Fields from the state (3rd) on; the start is the 22nd.
  for (int field = 3; field < 22; ++field) {
    const size_t at = rest.find_first_not_of(' ');
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at);
    const size_t end = rest.find(' ');
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end);
  }
  const size_t at = rest.find_first_not_of(' ');
  if (at == std::string_view::npos) return false;
  rest.remove_prefix(at);
  const std::string_view value = rest.substr(0, rest.find(' '));
  int64_t number = 0;
  if (!vq::ParseNumber(value, 0, INT64_MAX, &number)) return false;
  *start = static_cast<uint64_t>(number);
  return true;
}

std::string HexDigits(uint64_t value, size_t digits) {
  char text[17] = {};
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return std::string(text + 16 - digits, digits);
}

// This process's part of the name (machine, id, start), made again after
// a fork: the child is another process.
std::string OwnMark() {
  static thread_local pid_t made_for = 0;
  static thread_local std::string mark;
  const pid_t pid = ::getpid();
  if (made_for != pid) {
    uint64_t start = 0;
    if (!ProcessStart(pid, &start)) start = 0;
    mark = std::string(kSessionMark) + HexDigits(HostMark(), kHostDigits) + HexDigits(static_cast<uint64_t>(pid), kPidDigits) +
           HexDigits(start, kStartDigits);
    made_for = pid;
  }
  return mark;
}

bool HexOnly(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string SessionObjectName(std::string_view drawn) {
  std::string name = OwnMark();
  std::string tail(drawn.substr(0, kDrawnDigits));
  while (tail.size() < kDrawnDigits) tail += '0';
  name += tail;
  NoteNameDrawn(name);
  return name;
}

std::string MarkedIfSessionObject(std::string drawn) {
  const MakingCall* call = t_current;
  if (drawn.empty() || call == nullptr || !call->session_object_) return drawn;
  return SessionObjectName(drawn);
}

NameMaker MakerOfName(std::string_view name) {
  if (name.size() != kMarkedLen || name.substr(0, kMarkLen) != kSessionMark || !HexOnly(name.substr(kMarkLen)))
    return NameMaker::kUnmarked;
  const std::string own = OwnMark();
  if (name.substr(0, own.size()) == own) return NameMaker::kThisProcess;
  std::string_view rest = name.substr(kMarkLen);
  uint64_t host = 0, pid = 0, start = 0;
  if (!vq::ParseHexNumber(rest.substr(0, kHostDigits), UINT32_MAX, &host) ||
      !vq::ParseHexNumber(rest.substr(kHostDigits, kPidDigits), 0xFFFFFF, &pid) ||
      !vq::ParseHexNumber(rest.substr(kHostDigits + kPidDigits, kStartDigits), UINT32_MAX, &start))
    return NameMaker::kAlive;
  if (host != HostMark() || pid == 0) return NameMaker::kAlive;
  uint64_t now_start = 0;
  if (ProcessStart(static_cast<pid_t>(pid), &now_start)) {
    // The same id under another start is another process: the maker ended.
    return (now_start & 0xFFFFFFFFu) == start ? NameMaker::kAlive : NameMaker::kGone;
  }
  // No stat to read: gone only when the id names no process at all.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH ? NameMaker::kGone : NameMaker::kAlive;
}

MakingCall::MakingCall() : outer_(t_current) { t_current = this; }

MakingCall::~MakingCall() {
  t_current = outer_;
  // A call that drew no session object's name has nothing in the list.
  if (drawn_ == 0) return;
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  for (size_t i = g_in_flight.size(); i-- > 0;) {
    if (g_in_flight[i].call != this) continue;
    g_in_flight[i] = g_in_flight.back();
    g_in_flight.pop_back();
  }
}

void NoteNameDrawn(std::string_view name) {
  MakingCall* call = t_current;
  if (call == nullptr || !call->session_object_ || name.empty()) return;
  InFlight entry;
  entry.call = call;
  entry.len = static_cast<unsigned char>(std::min(name.size(), InFlight::kMax));
  std::memcpy(entry.text, name.data(), entry.len);
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  g_in_flight.push_back(entry);
  ++call->drawn_;
}

void KeepParentsMakings() {
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  for (const InFlight& name : g_in_flight) {
    g_parents.emplace(name.text, name.len);
    P11_LOG_DEBUG("A session object the parent process was making at the fork stays its own. Object name: %.*s",
                  static_cast<int>(name.len), name.text);
  }
  g_in_flight.clear();
  g_parents_count.store(g_parents.size(), std::memory_order_release);
}

bool ParentsMaking(HOBJMETACTX meta) {
  if (g_parents_count.load(std::memory_order_acquire) == 0 || meta == nullptr) return false;
  char name[66] = {};
  DWORD len = sizeof(name) - 1;
  if (DGetObjMetadata(meta, kMetaObjId, name, &len, 0) != 0) return false;
  len = static_cast<DWORD>(strnlen(name, std::min<size_t>(len, sizeof(name) - 1)));
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  if (g_parents.count(std::string(name, len)) == 0) return false;
  P11_LOG_DEBUG("A session object the parent process was making at the fork is skipped. Object name: %s", name);
  return true;
}

}  // namespace vp11
