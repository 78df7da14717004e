// SPDX-License-Identifier: Apache-2.0
// load_balance.h - spreading new native sessions over lists of HSM addresses.
//
// Up to 16 lists of up to 16 servers live in fixed process-wide tables.
// Servers are picked round-robin within the current list; a server whose
// connection attempt failed is skipped for HSM_BALANCE_SUSPEND_TIME seconds;
// when a whole list is suspended the next list is tried, and when every list
// is exhausted the selection reports D_ALL_LOAD_BALANCE_HSM_FAILED (-18).
// Each list carries an MD5 digest so that re-reading identical lists changes
// nothing and sessions notice when the list their server came from changed.
//
// Everything here that touches the tables expects code-section lock 1
// (kCodeSectionCache) to be held by the caller, except the exported
// DSetLBList/DGetLBList, StartLoadBalancingSystem,
// RefreshLoadBalanceListsIfDue, SelectLoadBalanceServer and
// InitializeCurrentLBServerSession, which take it themselves and must be
// called without it: they read files and look names up before taking it.
#ifndef VQ_SESSION_LOAD_BALANCE_H
#define VQ_SESSION_LOAD_BALANCE_H

#include <atomic>
#include <cstdint>
#include <ctime>

#include "session/session_ctx.h"
#include "velkor.h"

constexpr DWORD kLBMaxLists = LB_MAX_LISTS;
constexpr DWORD kLBMaxServers = LB_MAX_SERVERS;
constexpr size_t kLBMaxPathLen = 2048;
constexpr size_t kLBHashLen = 16;

// Reads the list files named in `path` (";"-separated), looking each name
// up once, then installs them under lock 1. TRUE when installed or found
// equal to the installed lists.
BOOL StartLoadBalancingSystem(const char* path);
// One list per file into `lists` (each with room for 16 entries), at most
// *count files; *count receives the number read. FALSE on any invalid file.
BOOL ReadLoadBalancingLists(const char* path, LOAD_BALANCE_LIST* lists, DWORD* count);
// Validates the whole set first; a refused set leaves the installed one as it
// was. The caller's entries are sanitized in place.
BOOL SetLoadBalancingLists(LOAD_BALANCE_LIST* lists, DWORD count);
BOOL CheckLoadBalancingListHashes(const LOAD_BALANCE_LIST* lists, DWORD count);
BYTE* HashLBTable(const HSM_ADDR* list, DWORD len, BYTE hash[kLBHashLen]);
void StopLoadBalancingSystem();
// The start-up stage: the lists of the configured file (its result ignored).
int StartLoadBalancing();
void StopLoadBalancing();
// 0, D_INVALID_PARAM, or D_MORE_DATA when *count is below the number of lists.
int GetLoadBalancingLists(LOAD_BALANCE_LIST* lists, DWORD* count);

bool CheckLoadBalanceEntry(const HSM_ADDR* entry);
BOOL CheckLoadBalanceList(const LOAD_BALANCE_LIST* list);
BOOL CheckLoadBalanceSets(const LOAD_BALANCE_LIST* lists, DWORD count);
void SanitizeLoadBalanceEntry(HSM_ADDR* entry);
void SanitizeLoadBalanceList(LOAD_BALANCE_LIST* list);
void SanitizeLoadBalanceSets(LOAD_BALANCE_LIST* lists, DWORD count);

// 0 with a server selected, or D_ALL_LOAD_BALANCE_HSM_FAILED.
int RoundRobinLoadBalancingSystem();
// The selected server's record (after a round-robin step when init is TRUE),
// or null with the failure in *ret. addr receives 128 bytes.
HSM_ADDR* GetLBServer(DWORD* server, DWORD* list, int* ret, char* addr, int* port, BOOL init);
// The session's server record while its list is unchanged; otherwise null,
// and the session is marked for removal.
HSM_ADDR* GetLBHsmAddr(SESSION_CTX* ctx);
void SetLBServerConnectionError(HSM_ADDR* server);
void SetLBServerConnectionOK(HSM_ADDR* server);

// The current list holds at least one server (lock 1 held).
bool IsLoadBalancingActive();
// The same, as of the last change to the lists; needs no lock.
bool IsLoadBalancingActivePublished();
// Accessors of the state (lock 1 held).
DWORD* GetLoadBalancingSystemLstSetCount();
DWORD* GetLoadBalancingSystemLstSetTotal();
HSM_ADDR* GetLoadBalancingSystemLst();
DWORD* GetLoadBalancingSystemLstCount();
const BYTE* GetLoadBalancingSystemCurrentLstHash();
const BYTE* GetLoadBalancingSystemLstHash(DWORD index);
HSM_ADDR (*LoadBalancingSystemSetLst())[kLBMaxServers];
DWORD* GetLoadBalancingSystemLstCountList();
DWORD* GetLoadBalancingSystemServer();
std::atomic<time_t>* GetLBLastUpdateTime();

// Every opening, before the session cache is asked: re-reads the list files
// when their refresh interval has passed, so that sessions on servers no
// longer listed are closed when idle or given back even while the cache
// answers every open. Only one thread reads; another that finds the read
// under way goes on with the lists installed. Lock 1 is taken only to swap
// the lists read in.
void RefreshLoadBalanceListsIfDue();
// Session opening: picks the server for a new session (reloading the list
// files first when their refresh interval has passed).
int SelectLoadBalanceServer(SESSION_CTX* ctx);
// 1001 (logged with the file, the line and what is wrong) when list files are
// configured but none could be loaded at start-up: a session then must not
// quietly go to its record's address. 0 otherwise.
int CheckLoadBalanceConfiguration(SESSION_CTX* ctx);
// Connects a new session to the load-balanced servers in turn until one
// answers; a server that fails at the transport level is suspended.
int InitializeCurrentLBServerSession(SESSION_CTX* ctx, uint16_t session_type, DWORD auth_type, const void* record,
                                     bool client_certificate, bool check_hsm_certificate, DWORD flags);

// What DSetLBList and DGetLBList do under the cache lock: the parameter is
// LB_PARAM_LIST; a null list asks for the count.
int SetLbList(DWORD param, LOAD_BALANCE_LIST* lists, DWORD count);
int GetLbList(DWORD param, LOAD_BALANCE_LIST* lists, DWORD* count);

#endif  // VQ_SESSION_LOAD_BALANCE_H
