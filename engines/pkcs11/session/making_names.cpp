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
#include <sys/types.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "files/file_reader.h"
#include "fork_locks.h"
#include "log/p11_log.h"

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

// The mark's digits: 5 bits each, lowercase.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
// A session object's name: this prefix, then in digits of 5 bits the
// machine (boot id and process id namespace), the maker's user id, its
// process id, the draw's digits, and a check value of everything before it:
// the HSM's whole name field, a name nobody types and no other client
// draws.
constexpr char kSessionPrefix[] = "vqs-";
constexpr size_t kPrefixLen = sizeof(kSessionPrefix) - 1;
constexpr size_t kHostDigits = 8, kUidDigits = 7, kPidDigits = 5, kDrawnDigits = 4, kCheckDigits = 4;
constexpr size_t kOwnLen = kPrefixLen + kHostDigits + kUidDigits + kPidDigits;
constexpr size_t kCheckedLen = kOwnLen + kDrawnDigits;
constexpr size_t kMarkedLen = kCheckedLen + kCheckDigits;
static_assert(kMarkedLen <= MAX_OBJ_ID_LEN, "a marked name fits the HSM's name field");
// The machine part of a mark made where the machine cannot be known.
constexpr uint64_t kUnknownHost = 0;

constexpr uint32_t kFnvOffset = 2166136261u, kFnvPrime = 16777619u;  // FNV-1a, 32 bits
constexpr uint32_t kCheckMask = (1u << (5 * kCheckDigits)) - 1;

uint32_t Fnv(uint32_t hash, std::string_view text) {
  for (unsigned char c : text) hash = (hash ^ c) * kFnvPrime;
  return hash;
}

uint32_t CheckValue(std::string_view text) { return Fnv(kFnvOffset, text) & kCheckMask; }

// This machine as this process sees it: a process id names the same
// process only under one boot and one process id namespace. Where either
// cannot be read (a sandbox that hides /proc/sys, no /proc at all), the
// machine is unknown: every such machine would compute the same mark.
uint64_t ReadHostMark() {
  std::string boot;
  if (vq::platform::ReadWholeFile("/proc/sys/kernel/random/boot_id", 64, &boot) != 0) return kUnknownHost;
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == '\0')) boot.pop_back();
  // A boot id is a UUID's 36 characters; anything else (an empty file bound
  // over it) says nothing of the machine.
  if (boot.size() != 36) return kUnknownHost;
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0 || ns.st_ino == 0) return kUnknownHost;
  boot += ":" + std::to_string(static_cast<unsigned long long>(ns.st_ino));
  uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
  for (unsigned char c : boot) hash = (hash ^ c) * 1099511628211ull;
  hash &= (uint64_t{1} << (5 * kHostDigits)) - 1;
  return hash == kUnknownHost ? 1 : hash;
}

void PutDigits(uint64_t value, size_t digits, std::string* out) {
  for (size_t i = digits; i-- > 0;) out->push_back(kDigits[(value >> (5 * i)) & 31]);
}

bool ReadDigits(std::string_view text, uint64_t* value) {
  *value = 0;
  for (char c : text) {
    const char* at = std::strchr(kDigits, c);
    if (c == '\0' || at == nullptr) return false;
    *value = (*value << 5) | static_cast<uint64_t>(at - kDigits);
  }
  return true;
}

// This process's part of a name (machine, user, id), its machine and the
// check value's hash state after it: made at C_Initialize and forgotten in
// a forked child, which is another process.
struct OwnPart {
  char text[kOwnLen];
  uint64_t host;
  uint32_t fnv;
};

OwnPart MakeOwnPart(uint64_t host) {
  std::string mark(kSessionPrefix);
  PutDigits(host, kHostDigits, &mark);
  PutDigits(static_cast<uint64_t>(::geteuid()), kUidDigits, &mark);
  PutDigits(static_cast<uint64_t>(::getpid()), kPidDigits, &mark);
  OwnPart part{};
  std::memcpy(part.text, mark.data(), kOwnLen);
  part.host = host;
  part.fnv = Fnv(kFnvOffset, mark);
  return part;
}

OwnPart g_own{};
std::atomic<bool> g_own_set{false};

const OwnPart& Own() {
  if (g_own_set.load(std::memory_order_acquire)) return g_own;
  // Before the first C_Initialize (a part used on its own): made each time.
  static thread_local OwnPart made;
  made = MakeOwnPart(ReadHostMark());
  return made;
}

}  // namespace

void NoteThisProcess() {
  g_own = MakeOwnPart(ReadHostMark());
  if (g_own.host == kUnknownHost)
    P11_LOG_DEBUG("The machine's boot id cannot be read: no session object of an ended process is removed.");
  g_own_set.store(true, std::memory_order_release);
}

void ForgetThisProcess() { g_own_set.store(false, std::memory_order_release); }

std::string SessionObjectName(std::string_view drawn) {
  const OwnPart& own = Own();
  char name[kMarkedLen];
  std::memcpy(name, own.text, kOwnLen);
  // The drawn name's first five hexadecimal digits, 20 bits, as four digits
  // of 5 bits: a process holding thousands of session objects draws a name
  // it already holds rarely enough that three draws practically never all
  // meet one (four hexadecimal digits as drawn, 16 bits, failed
  // 60 of 16,000 makings in one process).
  uint64_t bits = 0;
  for (size_t i = 0; i < 5; ++i) {
    const char c = i < drawn.size() ? drawn[i] : '0';
    const unsigned nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
    bits = (bits << 4) | nibble;
  }
  uint32_t hash = own.fnv;
  for (size_t i = 0; i < kDrawnDigits; ++i) {
    const char c = kDigits[(bits >> (5 * (kDrawnDigits - 1 - i))) & 31];
    name[kOwnLen + i] = c;
    hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  }
  const uint32_t check = hash & kCheckMask;
  for (size_t i = 0; i < kCheckDigits; ++i) name[kCheckedLen + i] = kDigits[(check >> (5 * (kCheckDigits - 1 - i))) & 31];
  // Not noted again for a child forked meanwhile: the name itself says it
  // is this process's, and a child is another process.
  return std::string(name, kMarkedLen);
}

std::string MarkedIfSessionObject(std::string drawn) {
  const MakingCall* call = t_current;
  if (drawn.empty() || call == nullptr || !call->session_object_) return drawn;
  return SessionObjectName(drawn);
}

bool ProcessEnded(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Only "no such process" says it has ended: a process of another user
  // answers EPERM, and lives.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

NameMaker MakerOfName(std::string_view name) {
  if (name.size() != kMarkedLen || name.compare(0, kPrefixLen, kSessionPrefix) != 0) return NameMaker::kUnmarked;
  uint64_t check = 0;
  if (!ReadDigits(name.substr(kCheckedLen), &check) || check != CheckValue(name.substr(0, kCheckedLen)))
    return NameMaker::kUnmarked;
  // This process's own first: every object it makes is looked up once.
  const OwnPart& own = Own();
  const uint64_t own_host = own.host;
  if (name.compare(0, kOwnLen, own.text, kOwnLen) == 0) return NameMaker::kThisProcess;
  uint64_t host = 0, uid = 0, pid = 0, drawn = 0;
  if (!ReadDigits(name.substr(kPrefixLen, kHostDigits), &host) ||
      !ReadDigits(name.substr(kPrefixLen + kHostDigits, kUidDigits), &uid) ||
      !ReadDigits(name.substr(kPrefixLen + kHostDigits + kUidDigits, kPidDigits), &pid) ||
      !ReadDigits(name.substr(kOwnLen, kDrawnDigits), &drawn))
    return NameMaker::kUnmarked;
  // Only a maker known to be of this machine (both boot ids read), of this
  // user, whose process id no process has, has ended; any doubt keeps the
  // object (left, never removed under a live maker). A process id taken
  // again by another process keeps it too.
  if (own_host == kUnknownHost || host != own_host || uid != static_cast<uint64_t>(::geteuid()))
    return NameMaker::kAlive;
  return ProcessEnded(static_cast<int64_t>(pid)) ? NameMaker::kGone : NameMaker::kAlive;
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
