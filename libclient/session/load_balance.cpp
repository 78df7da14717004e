// SPDX-License-Identifier: Apache-2.0
#include "session/load_balance.h"

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/api_guard.h"
#include "core/code_section_lock.h"
#include "core/config.h"
#include "core/monotonic_clock.h"
#include "transport/connection.h"
#include "transport/host_resolve.h"
#include "transport/tlog.h"
#include "transport/tls.h"
#include "transport/wire.h"
#include "vq_number.h"
#include "files/guarded_file.h"
#include "files/load_balance_file.h"
#include "fork_locks.h"
#include "ossl_gate.h"

namespace {

// The largest load-balancing list file read.
constexpr size_t kListFileLimit = 1 << 20;

HSM_ADDR g_hsm_lst[kLBMaxLists][kLBMaxServers];
// When each server's failure mark was set, in MonotonicSeconds(): the
// suspension is measured on it, whatever the system clock does. The record's
// tmNow keeps the date of the failure for DGetLBList.
time_t g_failed_since[kLBMaxLists][kLBMaxServers];
DWORD g_count[kLBMaxLists];
BYTE pbHSMListHash[kLBMaxLists][kLBHashLen];
DWORD g_maxListSet = 0;       // lists installed
DWORD g_maxListSetCount = 0;  // current list
DWORD g_current_index = 0;    // current server within the current list
// End of the last read of the list files; read without lock 1 by every
// opening. Stamped when a read ends, so a read that took longer than the
// refresh interval is not due again at once.
std::atomic<time_t> tmLastTime{0};
// One reader of the list files at a time. The files are read and their
// names looked up under this lock alone, never under lock 1, which every
// opening takes: a slow file system or name service then delays only the
// thread that reads. Taken before lock 1, never while holding it; an
// opening that finds it taken goes on with the lists installed.
vq::platform::ListedMutex g_list_read_mutex{"load-balance list reading", vq::platform::fork_order::kLibLbListRead,
                                            vq::platform::AcrossFork::kRenewedInChild};
// Why the last read failed (file, line, reason); g_list_read_mutex held.
std::string g_read_note;
// A refresh made before the cache was asked replaced the lists: the next
// selection takes the new list's first server, as one made right after its
// own refresh does.
bool g_select_without_step = false;
// IsLoadBalancingActive() as of the last change to the tables, for readers
// that do not hold lock 1 (every opening asks it).
std::atomic<bool> g_lb_active_published{false};

void PublishLoadBalancingState() {
  g_lb_active_published.store(g_maxListSet > 0 && g_count[g_maxListSetCount] > 0, std::memory_order_release);
}

// Why the configured list files could not be loaded (empty: they could, or
// none is configured); lock 1 held.
std::string g_lb_config_error;

// A reader's finding; the reader holds g_list_read_mutex.
void NoteListFileError(const std::string& file, int line, const char* what) {
  g_read_note = "load_balance_file_path=\"" + file + "\" load_balance_line=" + std::to_string(line) + " reason=\"" + what + "\"";
}

// The names of one read looked up once each, whatever the number of
// entries naming them.
class NameLookups {
 public:
  bool Resolves(const std::string& name) {
    for (const auto& [known, resolves] : seen_)
      if (known == name) return resolves;
    const bool resolves = VQ_GetHostByName(name.c_str(), nullptr);
    seen_.emplace_back(name, resolves);
    return resolves;
  }

 private:
  std::vector<std::pair<std::string, bool>> seen_;
};

const char* BoolText(bool v) { return v ? "TRUE" : "FALSE"; }

// The failure time of a record of the tables; null for any other record.
time_t* FailedSince(const HSM_ADDR* server) {
  const ptrdiff_t index = server - &g_hsm_lst[0][0];
  if (index < 0 || index >= static_cast<ptrdiff_t>(kLBMaxLists * kLBMaxServers)) return nullptr;
  return &g_failed_since[index / kLBMaxServers][index % kLBMaxServers];
}

void ClearFailure(HSM_ADDR* server) {
  server->tmNow = 0;
  if (time_t* since = FailedSince(server)) *since = 0;
}

// Reads one list file into `list` (room for 16 entries).
bool ReadOneListFile(const std::string& file_path, DWORD set_index, LOAD_BALANCE_LIST* list, NameLookups& names) {
  // Sixteen servers with their comments fit many times over; a FIFO, a
  // device or a file that never ends is refused, never waited on.
  // The list chooses where logins go: a file another user may write or
  // plant is refused, as the known-HSMs file is.
  std::string text, words;
  const int read_err = vq::platform::ReadGuardedFile(file_path, kListFileLimit, vq::platform::GuardedOwners::kUserOrRoot,
                                                     "the load-balancing list file", &text, &words);
  if (read_err != 0) {
    TLOG_E(nullptr, "Can't open Load balance list file.",
           "load_balance_set_count=%d load_balance_file_path=%s errno=%d error_str=\"%s\"",
           static_cast<int>(set_index), file_path.c_str(), read_err, words.c_str());
    NoteListFileError(file_path, 0, words.c_str());
    return false;
  }
  // The one reader of the format, shared with the graphical console's editor.
  const std::vector<vq::platform::LoadBalanceFileEntry> servers = vq::platform::ParseLoadBalanceFile(text);
  int index = 0;
  list->dwLBListCount = 0;
  for (const vq::platform::LoadBalanceFileEntry& server : servers) {
    const std::string& address = server.address;
    const int address_line = server.line;
    if (index >= static_cast<int>(kLBMaxServers)) {
      NoteListFileError(file_path, address_line, "more than 16 servers");
      TLOG_E(nullptr, "Too many server entries in load balance list.",
             "load_balance_set_count=%d load_balance_file_path=%s index=%d index_count=%d max_index_count=%d",
             static_cast<int>(set_index), file_path.c_str(), index, index + 1, static_cast<int>(kLBMaxServers));
      return false;
    }
    HSM_ADDR& entry = list->pstLBList[index];
    std::memset(&entry, 0, sizeof(entry));
    // The one check of a server, shared with the console's page: a port
    // from 1 to 65535, an address of at most 127 bytes of text (never cut:
    // a cut name could name another host) that resolves.
    int port = 0;
    const vq::platform::LoadBalanceFault fault = vq::platform::CheckLoadBalanceServer(
        server, &port, [&names](const std::string& name) { return names.Resolves(name); });
    const bool fits = address.size() < sizeof(entry.szAddr);
    if (fits) std::memcpy(entry.szAddr, address.c_str(), address.size() + 1);
    entry.nPort = port;
    SanitizeLoadBalanceEntry(&entry);
    TLOG_D(nullptr, nullptr, "server_address=\"%s\" port_number=%d index=%d", entry.szAddr, entry.nPort, index);
    if (fault != vq::platform::LoadBalanceFault::kNone) {
      if (fault == vq::platform::LoadBalanceFault::kPortOutOfRange)
        TLOG_E(nullptr, "Invalid port of Load Balance entry.", "host_name=%s host_port=%s", entry.szAddr,
               server.port.c_str());
      else if (fault == vq::platform::LoadBalanceFault::kAddressNotResolved)
        TLOG_E(nullptr, "Can't resolve Load Balance HSM address.", "host_name=%s", entry.szAddr);
      TLOG_E(nullptr, "Invalid server information.",
             "load_balance_set_count=%d load_balance_file_path=%s server_address=\"%s\" port_number=%d index=%d load_balance_line=%d",
             static_cast<int>(set_index), file_path.c_str(), entry.szAddr, entry.nPort, index, address_line);
      NoteListFileError(file_path, address_line, vq::platform::LoadBalanceFaultReason(fault));
      return false;
    }
    ++index;
    list->dwLBListCount = static_cast<DWORD>(index);
  }
  return true;
}

void ClearTables() {
  std::memset(g_failed_since, 0, sizeof(g_failed_since));
  g_current_index = 0;
  g_maxListSet = 0;
  g_maxListSetCount = 0;
  std::memset(pbHSMListHash, 0, sizeof(pbHSMListHash));
  std::memset(g_hsm_lst, 0, sizeof(g_hsm_lst));
  std::memset(g_count, 0, sizeof(g_count));
  PublishLoadBalancingState();
}

// Record as kept in the tables and hashed: the address up to its terminator,
// the port; no failure time, no session count, no stray bytes.
HSM_ADDR Normalized(const HSM_ADDR& in) {
  HSM_ADDR out;
  std::memset(&out, 0, sizeof(out));
  std::memcpy(out.szAddr, in.szAddr, strnlen(in.szAddr, sizeof(in.szAddr) - 1));
  out.nPort = in.nPort;
  return out;
}

// A read of the list files under way ends first: lists it read for the
// library being stopped are never installed after the stop.
void StopLoadBalancingStage() {
  std::lock_guard<vq::platform::ListedMutex> reading(g_list_read_mutex);
  VQLibLock lock(kCodeSectionCache);
  StopLoadBalancingSystem();
  g_lb_config_error.clear();
}


}  // namespace

BOOL ReadLoadBalancingLists(const char* path, LOAD_BALANCE_LIST* lists, DWORD* count) {
  if (path == nullptr || lists == nullptr || count == nullptr) {
    TLOG_E(nullptr, "Parameters cannot be NULL.",
           "load_balance_list_path_ptr=%p load_balance_lists_ptr=%p load_balance_lists_count_ptr=%p",
           static_cast<const void*>(path), static_cast<void*>(lists), static_cast<void*>(count));
    return FALSE;
  }
  size_t path_len = std::strlen(path);
  if (path_len > kLBMaxPathLen) {
    TLOG_E(nullptr, "Load balance list path is too long.",
           "load_balance_list_path=\"%s\" load_balance_list_size=%zu max_load_balance_list_size=%zu ", path, path_len,
           kLBMaxPathLen);
    return FALSE;
  }
  DWORD read = 0;
  NameLookups names;
  // The one reading of the setting, shared with the graphical console's page.
  for (const std::string& file_path : vq::platform::LoadBalanceListFiles(path, *count)) {
    if (!ReadOneListFile(file_path, read, &lists[read], names)) return FALSE;
    ++read;
  }
  *count = read;
  return TRUE;
}

namespace {

enum class ListLoad { kFailed, kUnchanged, kReplaced };

// What makes a set installable apart from its names resolving: at least one
// list, each of 1 to 16 entries with an address and a port.
bool ListShapesValid(const LOAD_BALANCE_LIST* lists, DWORD count) {
  if (count == 0) return false;
  for (DWORD i = 0; i < count; ++i) {
    if (lists[i].pstLBList == nullptr || lists[i].dwLBListCount == 0) return false;
    for (DWORD j = 0; j < lists[i].dwLBListCount; ++j)
      if (lists[i].pstLBList[j].nPort <= 0 || lists[i].pstLBList[j].szAddr[0] == '\0') return false;
  }
  return true;
}

// Everything installing asks of a set but the tables: needs no lock. The
// names are looked up only when `resolve` (a file's were, as it was read).
// The caller's entries are sanitized in place.
bool CheckListsToInstall(LOAD_BALANCE_LIST* lists, DWORD count, bool resolve) {
  if (lists == nullptr) {
    TLOG_E(nullptr, "Load balance lists cannot be NULL.", nullptr);
    return false;
  }
  if (count > kLBMaxLists) {
    TLOG_E(nullptr, "Too many LB lists.", "lb_list_set_count=%u max_lb_list_set_count=%u", count, kLBMaxLists);
    return false;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (lists[i].dwLBListCount > kLBMaxServers) {
      TLOG_E(nullptr, "Too many servers in load balancing list.", "list_set_count=%u list_count=%u max_list_count=%u",
             i, lists[i].dwLBListCount, kLBMaxServers);
      return false;
    }
  }
  SanitizeLoadBalanceSets(lists, count);
  if (resolve ? !CheckLoadBalanceSets(lists, count) : !ListShapesValid(lists, count)) {
    TLOG_E(nullptr, "Invalid HSM load balance lists.", nullptr);
    return false;
  }
  return true;
}

// Lock 1 held; the set passed CheckListsToInstall. Lists equal to the
// installed ones change nothing: indices, failure marks and counts stay.
ListLoad InstallCheckedLists(const LOAD_BALANCE_LIST* lists, DWORD count) {
  if (CheckLoadBalancingListHashes(lists, count)) {
    TLOG_D(nullptr, "New list is equal to the current one.", nullptr);
    return ListLoad::kUnchanged;
  }
  StopLoadBalancingSystem();
  for (DWORD i = 0; i < count; ++i) {
    for (DWORD j = 0; j < lists[i].dwLBListCount; ++j) g_hsm_lst[i][j] = Normalized(lists[i].pstLBList[j]);
    g_count[i] = lists[i].dwLBListCount;
    HashLBTable(g_hsm_lst[i], g_count[i], pbHSMListHash[i]);
  }
  g_maxListSet = count;
  g_maxListSetCount = 0;
  PublishLoadBalancingState();
  TLOG_D(nullptr, nullptr, "lb_system_started=%d lb_list_set_total=%u lb_list_set_count=%u", 1, g_maxListSet,
         g_maxListSetCount);
  return ListLoad::kReplaced;
}

enum class ListFiles { kAny, kConfigured, kConfiguredRefresh };

// Reads the files and looks their names up without lock 1, then swaps the
// lists in under it. The caller holds g_list_read_mutex, which also guards
// the candidate area. The read is stamped when it ends, failed or not.
ListLoad LoadListFiles(const char* path, ListFiles which) {
  // Candidate lists live in a fixed area; nothing reaches the tables before
  // the whole set has been read and validated.
  static HSM_ADDR entries[kLBMaxLists][kLBMaxServers];
  std::memset(entries, 0, sizeof(entries));
  LOAD_BALANCE_LIST lists[kLBMaxLists];
  for (DWORD i = 0; i < kLBMaxLists; ++i) lists[i] = LOAD_BALANCE_LIST{entries[i], 0};
  DWORD count = kLBMaxLists;
  g_read_note.clear();
  bool ok = ReadLoadBalancingLists(path, lists, &count) != FALSE;
  if (!ok) {
    TLOG_E(nullptr, "Can't read Load balance list file(s).", "load_balance_file_path=%s", path ? path : "NULL");
  } else if (!CheckListsToInstall(lists, count, false)) {
    TLOG_E(nullptr, "Can't set hsm lists into load balance system.", "load_balance_file_path=%s", path);
    ok = false;
  }
  ListLoad result = ListLoad::kFailed;
  {
    VQLibLock lock(kCodeSectionCache);
    if (ok) result = InstallCheckedLists(lists, count);
    if (which != ListFiles::kAny) {
      if (ok)
        g_lb_config_error.clear();
      else if (!g_read_note.empty())
        g_lb_config_error = g_read_note;
      else
        g_lb_config_error = "load_balance_file_path=\"" + std::string(path != nullptr ? path : "") +
                            "\" reason=\"no usable server list\"";
    }
    // A read that replaced the lists before the cache was asked: the next
    // selection takes the new list's first server, as one made right after
    // its own read does.
    if (which == ListFiles::kConfiguredRefresh && result == ListLoad::kReplaced) g_select_without_step = true;
  }
  tmLastTime.store(MonotonicSeconds(), std::memory_order_relaxed);
  return result;
}

}  // namespace

BOOL StartLoadBalancingSystem(const char* path) {
  VQ_LOG_ENTRY(nullptr, "load_balance_file_path=%s", path != nullptr ? path : "NULL");
  std::lock_guard<vq::platform::ListedMutex> reading(g_list_read_mutex);
  const BOOL rv = LoadListFiles(path, ListFiles::kAny) != ListLoad::kFailed ? TRUE : FALSE;
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

void SanitizeLoadBalanceEntry(HSM_ADDR* entry) {
  entry->szAddr[sizeof(entry->szAddr) - 1] = '\0';
  entry->tmNow = 0;
  entry->nqtdcache = 0;
}

void SanitizeLoadBalanceList(LOAD_BALANCE_LIST* list) {
  if (list == nullptr || list->pstLBList == nullptr) return;
  for (DWORD i = 0; i < list->dwLBListCount; ++i) SanitizeLoadBalanceEntry(&list->pstLBList[i]);
}

void SanitizeLoadBalanceSets(LOAD_BALANCE_LIST* lists, DWORD count) {
  for (DWORD i = 0; i < count; ++i) SanitizeLoadBalanceList(&lists[i]);
}

bool CheckLoadBalanceEntry(const HSM_ADDR* entry) {
  bool ok = false;
  // A TCP port is 1 to 65535: a record past it names no server (a connect
  // to it could only fail).
  if (entry->nPort < vq::platform::kLoadBalancePortMin || entry->nPort > vq::platform::kLoadBalancePortMax) {
    TLOG_E(nullptr, "Invalid port of Load Balance entry.", "host_name=%s host_port=%d", entry->szAddr, entry->nPort);
  } else if (!VQ_GetHostByName(entry->szAddr, nullptr)) {
    TLOG_E(nullptr, "Can't resolve Load Balance HSM address.", "host_name=%s", entry->szAddr);
  } else {
    ok = true;
  }
  TLOG_D(nullptr, nullptr, "bool_rv=%s", BoolText(ok));
  return ok;
}

BOOL CheckLoadBalanceList(const LOAD_BALANCE_LIST* list) {
  if (list == nullptr || list->pstLBList == nullptr || list->dwLBListCount == 0) return FALSE;
  // The tables hold 16 servers per list; a longer list is refused whole.
  if (list->dwLBListCount > kLBMaxServers) return FALSE;
  for (DWORD i = 0; i < list->dwLBListCount; ++i)
    if (!CheckLoadBalanceEntry(&list->pstLBList[i])) return FALSE;
  return TRUE;
}

BOOL CheckLoadBalanceSets(const LOAD_BALANCE_LIST* lists, DWORD count) {
  if (lists == nullptr || count == 0 || count > kLBMaxLists) return FALSE;
  for (DWORD i = 0; i < count; ++i)
    if (!CheckLoadBalanceList(&lists[i])) return FALSE;
  return TRUE;
}

BYTE* HashLBTable(const HSM_ADDR* list, DWORD len, BYTE hash[kLBHashLen]) {
  HSM_ADDR copy[kLBMaxServers];
  std::memset(copy, 0, sizeof(copy));
  if (len > kLBMaxServers) len = kLBMaxServers;
  for (DWORD i = 0; i < len; ++i) copy[i] = Normalized(list[i]);
  unsigned int out_len = 0;
  vq::platform::OsslCall gate;
  if (EVP_Digest(copy, static_cast<size_t>(len) * sizeof(HSM_ADDR), hash, &out_len, EVP_md5(), nullptr) != 1)
    std::memset(hash, 0, kLBHashLen);
  return hash;
}

BOOL CheckLoadBalancingListHashes(const LOAD_BALANCE_LIST* lists, DWORD count) {
  bool equal = true;
  if (lists == nullptr || count > kLBMaxLists) {
    equal = false;
  } else if (count != g_maxListSet) {
    TLOG_D(nullptr, "List count differs.", nullptr);
    equal = false;
  } else {
    for (DWORD i = 0; i < count && equal; ++i) {
      if (lists[i].dwLBListCount > kLBMaxServers) {
        TLOG_D(nullptr, "Too many servers in load balancing list.", nullptr);
        equal = false;
        break;
      }
      BYTE installed[kLBHashLen];
      BYTE given[kLBHashLen];
      HashLBTable(g_hsm_lst[i], g_count[i], installed);
      HashLBTable(lists[i].pstLBList, lists[i].dwLBListCount, given);
      if (std::memcmp(installed, given, kLBHashLen) != 0) {
        TLOG_D(nullptr, "Current and new load balancing lists are different.", nullptr);
        equal = false;
      }
    }
  }
  TLOG_D(nullptr, nullptr, "is_equal=%d", equal ? 1 : 0);
  return equal ? TRUE : FALSE;
}

void StopLoadBalancingSystem() {
  VQ_LOG_ENTRY(nullptr, nullptr);
  ClearTables();
  TLOG_D(nullptr, nullptr, "rv=void");
}

BOOL SetLoadBalancingLists(LOAD_BALANCE_LIST* lists, DWORD count) {
  if (!CheckListsToInstall(lists, count, true)) return FALSE;
  InstallCheckedLists(lists, count);
  return TRUE;
}

int GetLoadBalancingLists(LOAD_BALANCE_LIST* lists, DWORD* count) {
  if (lists == nullptr || count == nullptr) return D_INVALID_PARAM;
  if (*count < g_maxListSet) return D_MORE_DATA;
  for (DWORD i = 0; i < g_maxListSet; ++i) {
    if (lists[i].pstLBList == nullptr) return D_INVALID_PARAM;
    std::memset(lists[i].pstLBList, 0, sizeof(HSM_ADDR) * kLBMaxServers);
    std::memcpy(lists[i].pstLBList, g_hsm_lst[i], sizeof(HSM_ADDR) * g_count[i]);
    lists[i].dwLBListCount = g_count[i];
  }
  *count = g_maxListSet;
  return D_SUCCESS;
}

int RoundRobinLoadBalancingSystem() {
  const DWORD total = g_maxListSet;
  if (total == 0) return D_SUCCESS;
  for (;;) {
    const DWORD list = g_maxListSetCount;
    const DWORD n = g_count[list];
    if (n == 0) return D_ALL_LOAD_BALANCE_HSM_FAILED;
    TLOG_D(nullptr, "Current selected server.",
           "current_load_balance_list=%u current_load_balance_server=%u load_balance_server=%u count=%u", list,
           g_current_index, g_current_index, n);
    g_current_index = (g_current_index + 1) % n;
    TLOG_D(nullptr, "New selected server.",
           "current_load_balance_list=%u current_load_balance_server=%u load_balance_server=%u count=%u", list,
           g_current_index, g_current_index, n);
    for (DWORD tried = 0; tried < n; ++tried) {
      HSM_ADDR& server = g_hsm_lst[list][g_current_index];
      if (server.tmNow == 0) return D_SUCCESS;
      time_t now = MonotonicSeconds();
      time_t& since = g_failed_since[list][g_current_index];
      if (since == 0) since = now;  // a mark without its time counts from now
      double diff = difftime(now, since);
      if (diff >= g_dBalanceSuspendTime) {
        TLOG_D(nullptr, "Server did not fail in the last 2 minutes.", "time_diff=%f time_now:%lu", diff,
               static_cast<unsigned long>(now));
        ClearFailure(&server);
        return D_SUCCESS;
      }
      TLOG_D(nullptr, "There was a connection error in the last 2 minutes", "time_diff=%f time_now:%lu", diff,
             static_cast<unsigned long>(now));
      DWORD previous = g_current_index;
      g_current_index = (g_current_index + 1) % n;
      TLOG_D(nullptr, "Selecting another server.", "load_balance_server=%u current_load_balance_server=%u count=%u",
             previous, g_current_index, n);
    }
    VQ_LOG_FN(Logger::kError, __func__, nullptr, Logger::kMid, 0, false, "All servers failed.", "server_count=%u", n);
    for (DWORD i = 0; i < n; ++i) ClearFailure(&g_hsm_lst[list][i]);
    if (total < 2) return D_ALL_LOAD_BALANCE_HSM_FAILED;
    if (list + 1 >= total) {
      g_maxListSetCount = 0;
      PublishLoadBalancingState();
      TLOG_E(nullptr, "All servers failed reseting all LB lists. Going to new LB.", "target_load_balance_list=%u", 0u);
      return D_ALL_LOAD_BALANCE_HSM_FAILED;
    }
    g_maxListSetCount = list + 1;
    PublishLoadBalancingState();
    TLOG_E(nullptr, "All servers failed. Going to new LB.", "target_load_balance_list=%u", g_maxListSetCount);
  }
}

HSM_ADDR* GetLBServer(DWORD* server, DWORD* list, int* ret, char* addr, int* port, BOOL init) {
  int rv = D_SUCCESS;
  if (g_maxListSet == 0) {
    // No lists: there is no server to hand out, whatever the caller expected.
    rv = D_ALL_LOAD_BALANCE_HSM_FAILED;
  } else if (init) {
    rv = RoundRobinLoadBalancingSystem();
  }
  if (ret != nullptr) *ret = rv;
  if (rv != D_SUCCESS) return nullptr;
  HSM_ADDR* record = &g_hsm_lst[g_maxListSetCount][g_current_index % g_count[g_maxListSetCount]];
  if (server != nullptr) *server = g_current_index;
  if (list != nullptr) *list = g_maxListSetCount;
  if (addr != nullptr) std::memcpy(addr, record->szAddr, sizeof(record->szAddr));
  if (port != nullptr) *port = record->nPort;
  return record;
}

HSM_ADDR* GetLBHsmAddr(SESSION_CTX* ctx) {
  if (ctx == nullptr || ctx->pstLBHSM == nullptr) return nullptr;
  if (ctx->dwList < kLBMaxLists && std::memcmp(pbHSMListHash[ctx->dwList], ctx->pbLBListHash, kLBHashLen) == 0 &&
      ctx->dwList < g_maxListSet)
    return ctx->pstLBHSM;
  ctx->nRemovePhysically = 1;
  ctx->pstLBHSM = nullptr;
  return nullptr;
}

void SetLBServerConnectionError(HSM_ADDR* server) {
  if (server == nullptr) return;
  server->tmNow = time(nullptr);
  if (time_t* since = FailedSince(server)) *since = MonotonicSeconds();
}

void SetLBServerConnectionOK(HSM_ADDR* server) {
  if (server != nullptr) ClearFailure(server);
}

bool IsLoadBalancingActive() { return g_maxListSet > 0 && g_count[g_maxListSetCount] > 0; }

bool IsLoadBalancingActivePublished() { return g_lb_active_published.load(std::memory_order_acquire); }

DWORD* GetLoadBalancingSystemLstSetCount() { return &g_maxListSetCount; }
DWORD* GetLoadBalancingSystemLstSetTotal() { return &g_maxListSet; }
HSM_ADDR* GetLoadBalancingSystemLst() { return g_hsm_lst[g_maxListSetCount]; }
DWORD* GetLoadBalancingSystemLstCount() { return &g_count[g_maxListSetCount]; }
const BYTE* GetLoadBalancingSystemCurrentLstHash() { return pbHSMListHash[g_maxListSetCount]; }
const BYTE* GetLoadBalancingSystemLstHash(DWORD index) { return pbHSMListHash[index % kLBMaxLists]; }
HSM_ADDR (*LoadBalancingSystemSetLst())[kLBMaxServers] { return g_hsm_lst; }
DWORD* GetLoadBalancingSystemLstCountList() { return g_count; }
DWORD* GetLoadBalancingSystemServer() { return &g_current_index; }
std::atomic<time_t>* GetLBLastUpdateTime() { return &tmLastTime; }

int CheckLoadBalanceConfiguration(SESSION_CTX* ctx) {
  VQLibLock lock(kCodeSectionCache);
  if (g_lb_config_error.empty() || IsLoadBalancingActive()) return D_SUCCESS;
  TLOG_E(ctx, "Load balance list file(s) configured but not usable; open with LB_BYPASS to use the record's address.",
         "%s", g_lb_config_error.c_str());
  return D_INVALID_PARAM;
}

namespace {

bool ListRefreshDue() {
  return !g_szLoadBalanceListPath.IsEmpty() && g_dLBFileRefreshInterval != 0 &&
         difftime(MonotonicSeconds(), tmLastTime.load(std::memory_order_relaxed)) > g_dLBFileRefreshInterval;
}

}  // namespace

void RefreshLoadBalanceListsIfDue() {
  if (g_dLBFileRefreshInterval == 0 || !ListRefreshDue()) return;
  // Another thread reading the files: the lists installed serve meanwhile.
  std::unique_lock<vq::platform::ListedMutex> reading(g_list_read_mutex, std::try_to_lock);
  if (!reading.owns_lock() || !ListRefreshDue()) return;
  LoadListFiles(g_szLoadBalanceListPath, ListFiles::kConfiguredRefresh);
}

int SelectLoadBalanceServer(SESSION_CTX* ctx) {
  TLOG_D(ctx, "Select LB server.", nullptr);
  RefreshLoadBalanceListsIfDue();
  VQLibLock lock(kCodeSectionCache);
  int rv = D_SUCCESS;
  // A read that found the lists unchanged changed nothing: the round robin
  // steps on and suspended servers stay skipped.
  const BOOL step = g_select_without_step ? FALSE : TRUE;
  g_select_without_step = false;
  HSM_ADDR* record = GetLBServer(&ctx->dwServer, &ctx->dwList, &rv, ctx->szAddr, &ctx->nPort, step);
  // A server of the new lists that failed since they were read is skipped too.
  if (record != nullptr && step == FALSE && record->tmNow != 0)
    record = GetLBServer(&ctx->dwServer, &ctx->dwList, &rv, ctx->szAddr, &ctx->nPort, TRUE);
  ctx->pstLBHSM = record;
  if (record != nullptr) std::memcpy(ctx->pbLBListHash, GetLoadBalancingSystemLstHash(ctx->dwList), kLBHashLen);
  return rv;
}

namespace {

// A new attempt starts from a clean connection: nothing of the previous
// server's TLS state, buffered bytes, login or fault marks may leak into it.
// A fault left from a login the previous server dropped would refuse every
// request to the next one before a byte is sent, and suspend that server.
void ResetConnectionState(SESSION_CTX* ctx) {
  ReleaseSessionTls(ctx);
  CloseSessionSocket(ctx);
  ctx->i_buff_ptr = nullptr;
  ctx->i_buff_len = 0;
  ctx->fSessionEncrypted = 0;
  ctx->fAuthenticated = 0;
  ctx->szCipherName[0] = '\0';
  ctx->nStreamFault = 0;
  ctx->nRemovePhysically = 0;
  ctx->nState = 1;
  ctx->HsmOpMode = 0;
  ctx->qwFirmwareVersion = 0;
  ctx->qwChallenge = 0;
  ctx->dwServerSessionCID = 0;
  std::memcpy(ctx->szServerSessionCID, "00000000", sizeof(ctx->szServerSessionCID));
}

DWORD TotalServers() {
  VQLibLock lock(kCodeSectionCache);
  DWORD total = 0;
  for (DWORD i = 0; i < g_maxListSet; ++i) total += g_count[i];
  return total;
}

}  // namespace

int InitializeCurrentLBServerSession(SESSION_CTX* ctx, uint16_t session_type, DWORD auth_type, const void* record,
                                     bool client_certificate, bool check_hsm_certificate, DWORD flags) {
  // With a suspension time of 0 a failed server is selected again at once, so
  // the attempts are bounded: each server of every list gets one try per call.
  DWORD attempts_left = TotalServers() + 1;
  for (;;) {
    VQ_RETURN_IF_ERROR(SelectLoadBalanceServer(ctx));
    if (ctx->nPort == 0) return D_ALL_LOAD_BALANCE_HSM_FAILED;
    ResetConnectionState(ctx);
    int rv = InitializeConnection(ctx, ctx->szAddr, ctx->nPort, session_type, static_cast<int>(auth_type),
                                  client_certificate, check_hsm_certificate, record, flags);
    // A server whose certificate the trust setting refuses counts as
    // unreachable, like one that does not answer.
    if (rv >= 0 && rv != D_HSM_CERT_NOT_TRUSTED) {
      // The lists win over the record's address: say which HSM this is.
      TLOG_D(ctx, "Server connection ok.", "server_address=\"%s\" server_port=%d server_list=%u server_id=%u",
             ctx->szAddr, ctx->nPort, ctx->dwList, ctx->dwServer);
      ctx->nRemovePhysically = 0;
      VQLibLock lock(kCodeSectionCache);
      SetLBServerConnectionOK(GetLBHsmAddr(ctx));
      return rv;
    }
    TLOG_E(ctx, "Server connection error", "rv=%d server_list=%u server_id=%u", rv, ctx->dwList, ctx->dwServer);
    {
      VQLibLock lock(kCodeSectionCache);
      SetLBServerConnectionError(GetLBHsmAddr(ctx));
    }
    if (--attempts_left == 0) return D_ALL_LOAD_BALANCE_HSM_FAILED;
  }
}

int SetLbList(DWORD param, LOAD_BALANCE_LIST* lists, DWORD count) {
  if (param != LB_PARAM_LIST) {
    TLOG_E(nullptr, "Invalid param.", nullptr);
    return D_INVALID_PARAM;
  }
  // The caller's names are looked up before lock 1, which every open takes.
  if (!CheckListsToInstall(lists, count, true)) {
    TLOG_E(nullptr, "Failed to set load balance list.", nullptr);
    return D_SET_LOAD_BALANCE_LIST_ERROR;
  }
  VQLibLock lock(kCodeSectionCache);
  InstallCheckedLists(lists, count);
  return D_SUCCESS;
}

int GetLbList(DWORD param, LOAD_BALANCE_LIST* lists, DWORD* count) {
  VQLibLock lock(kCodeSectionCache);
  if (param != LB_PARAM_LIST) {
    TLOG_E(nullptr, "Invalid param.", nullptr);
    return D_INVALID_PARAM;
  }
  if (count == nullptr) {
    TLOG_E(nullptr, "List count cannot be NULL.", "list_count_ptr=%p", static_cast<void*>(count));
    return D_INVALID_PARAM;
  }
  if (lists == nullptr) {
    *count = g_maxListSet;
    return D_SUCCESS;
  }
  if (*count < g_maxListSet) {
    TLOG_E(nullptr, "Buffer too small.", "list_count=%u expected_list_count=%u max_list_count=%u", *count, g_maxListSet,
           kLBMaxLists);
    *count = g_maxListSet;
    return D_MORE_DATA;
  }
  int get_rv = GetLoadBalancingLists(lists, count);
  if (get_rv != D_SUCCESS) TLOG_E(nullptr, "Failed to get load balance list.", "rv=%d", get_rv);
  return get_rv;
}
namespace {

int StartLoadBalancingStage() {
  std::lock_guard<vq::platform::ListedMutex> reading(g_list_read_mutex);
  LoadListFiles(g_szLoadBalanceListPath, ListFiles::kConfigured);
  return D_SUCCESS;
}

}  // namespace

int StartLoadBalancing() { return StartLoadBalancingStage(); }
void StopLoadBalancing() { StopLoadBalancingStage(); }
