// SPDX-License-Identifier: Apache-2.0
#include "discovery/find_hsm.h"

#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "core/api_guard.h"
#include "core/config.h"
#include "core/lib_log.h"
#include "vq_memory.h"
#include "vq_number.h"

namespace {

constexpr DWORD kFilterKnownBits = VQ_FIND_FILTER_TYPE_PORTABLE | VQ_FIND_FILTER_TYPE_RQA | VQ_FIND_FILTER_TYPE_RQB |
                                   VQ_FIND_FILTER_TYPE_RQF | VQ_FIND_FILTER_TYPE_RQHS | VQ_FIND_FILTER_TYPE_OTHERS |
                                   VQ_FIND_FILTER_TYPE_ALL;
// Portable devices are recognised by model in IP searches and by id in AAP searches, hence two
// constants.
constexpr const char* kPortableModel = "RQE";
constexpr const char* kPortableId = "$tessel";

// The library-wide discovery handle of start-up; every search opens its own.
vq_slp::SLPHandle g_hSLP = nullptr;


// Returns null for an unknown type, which GetOnlineSLPHSM turns into D_INVALID_PARAM before it
// opens any handle.
const char* SlpServiceType(DWORD service_type) {
  switch (service_type) {
    case VQ_FIND_SRVC_TYPE_IP: return "hsm.vqnet:ip";
    case VQ_FIND_SRVC_TYPE_AAP: return "hsm.vqnet:aap";
    case VQ_FIND_SRVC_TYPE_ALL: return "hsm.vqnet";
    default: return nullptr;
  }
}

// The array size is deduced from the record field. The strict comparison keeps one byte for the
// terminator, so a 16-byte field takes at most 15 characters.
template <size_t N>
bool FitsField(const std::string& text, const char (&)[N]) {
  return text.size() < N;
}

}  // namespace

// Splits at the last colon and writes the outputs only when both halves are valid, so a failed
// parse leaves the caller's values as they were.
bool ParseSlpDestination(const char* text, std::string* address, uint16_t* port) {
  if (text == nullptr) return false;
  const char* colon = std::strrchr(text, ':');
  // Refuses a missing colon, an empty address such as ":427" and an empty port such as "host:".
  if (colon == nullptr || colon == text || colon[1] == '\0') return false;
  std::string host(text, static_cast<size_t>(colon - text));
  in_addr parsed{};
  // inet_pton takes numeric IPv4 only, so a host name fails here and no name lookup is made.
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
  uint16_t value = 0;
  if (!vq::ParseNumberAs<uint16_t>(colon + 1, 1, 65535, &value)) return false;
  *address = host;
  *port = value;
  return true;
}

// Applies the configured agent target, then opens the library-wide handle. A malformed destination
// is logged and skipped, so a bad setting does not stop start-up.
int StartDiscovery() {
  if (g_szSlpDestination.IsSet()) {
    vq_slp::SlpAgentTarget target;
    if (ParseSlpDestination(g_szSlpDestination, &target.address, &target.port)) {
      vq_slp::SetSlpAgentTarget(target);
    } else {
      VQ_LOG_FN(Logger::kError, "DInitialize", nullptr, Logger::kMid, 0, false,
                "HSM_SLP_DESTINATION is not address:port; the SLP multicast group is used.", nullptr);
    }
  }
  vq_slp::SLPError err = vq_slp::SLPOpen("en", vq_slp::SLP_FALSE, &g_hSLP);
  if (err != vq_slp::SLP_OK) {
    VQ_LOG_FN(Logger::kDebug, "DInitialize", nullptr, Logger::kMid, 0, false, "Failed to open SLP.", "slp_err=%d",
              static_cast<int>(err));
    // A failed open still reports success: GetOnlineSLPHSM opens its own handle and reports its
    // own failure.
    return D_SUCCESS;
  }
  VQ_LOG_FN(Logger::kDebug, "DInitialize", nullptr, Logger::kMid, 0, false, "SLP opened successfully.", nullptr);
  return D_SUCCESS;
}

void StopDiscovery() {
  vq_slp::SLPClose(g_hSLP);
  g_hSLP = nullptr;
}

// Only the PORTABLE and OTHERS bits count here. The model bits describe IP devices, so an AAP
// entry with only VQ_FIND_FILTER_TYPE_RQA set returns 0.
int IsMatchFindHSMAAPFilter(const char* id, DWORD service_type, DWORD filter) {
  if (id == nullptr || service_type != VQ_FIND_SRVC_TYPE_AAP) return 0;
  const bool portable = std::strcmp(id, kPortableId) == 0;
  if ((filter & VQ_FIND_FILTER_TYPE_PORTABLE) && portable) return 1;
  if ((filter & VQ_FIND_FILTER_TYPE_OTHERS) && !portable) return 1;
  return 0;
}

// OTHERS means every model except the portable one, so "RQA" matches it as well as its own bit.
// With only the RQB bit set, "RQA" returns 0.
int IsMatchFindHSMIPFilter(const char* model, DWORD service_type, DWORD filter) {
  if (model == nullptr || service_type != VQ_FIND_SRVC_TYPE_IP) return 0;
  const bool portable = std::strcmp(model, kPortableModel) == 0;
  if ((filter & VQ_FIND_FILTER_TYPE_PORTABLE) && portable) return 1;
  if ((filter & VQ_FIND_FILTER_TYPE_OTHERS) && !portable) return 1;
  // Each model bit keeps its own model.
  const struct {
    DWORD bit;
    const char* code;
  } kModels[] = {{VQ_FIND_FILTER_TYPE_RQA, "RQA"},
                 {VQ_FIND_FILTER_TYPE_RQB, "RQB"},
                 {VQ_FIND_FILTER_TYPE_RQF, "RQF"},
                 {VQ_FIND_FILTER_TYPE_RQHS, "RQHS"}};
  for (const auto& m : kModels)
    if ((filter & m.bit) && std::strcmp(model, m.code) == 0) return 1;
  return 0;
}

// SLPFindSrvs calls this for each service URL found, with the search's tag_SLP_COOKIE as cookie.
// SLP_TRUE asks for further results and SLP_FALSE ends the search. A bad or unwanted entry
// therefore returns SLP_TRUE, so that it does not cost the caller the remaining servers.
vq_slp::SLPBoolean HSMSLPListCallback(vq_slp::SLPHandle h, const char* srvurl, unsigned short lifetime,
                                      vq_slp::SLPError errcode, void* cookie) {
  VQ_LOG_STEP(nullptr, nullptr, "slp: %p srvurl: %s lifetime: %d errcode: %d cookie:%p", static_cast<void*>(h),
              srvurl != nullptr ? srvurl : "NULL", lifetime, static_cast<int>(errcode), cookie);
  auto* state = static_cast<tag_SLP_COOKIE*>(cookie);
  // The last call is the normal end of a search. It is tested before the error check so that it is
  // not logged as a failure.
  if (errcode == vq_slp::SLP_LAST_CALL) return vq_slp::SLP_FALSE;
  if (errcode != vq_slp::SLP_OK || state == nullptr) {
    VQ_LOG_ERROR(nullptr, D_SLP_INTERNAL_ERROR, "Callback caller function failed.", "slp_error=%d",
                 static_cast<int>(errcode));
    return vq_slp::SLP_FALSE;
  }
  vq_slp::SLPSrvURL* parsed = nullptr;
  vq_slp::SLPError perr = vq_slp::SLPParseSrvURL(srvurl, &parsed);
  if (perr != vq_slp::SLP_OK) {
    state->nRet = D_SLP_PARSE_ERROR;
    VQ_LOG_ERROR(nullptr, D_SLP_PARSE_ERROR, "Failed to parse HSM(SLP) server info.", "slp_error=%d",
                 static_cast<int>(perr));
    return vq_slp::SLP_TRUE;
  }
  // Frees the parsed URL on every return below, including the early ones for a full list or an
  // entry that does not fit.
  struct FreeParsed {
    vq_slp::SLPSrvURL* p;
    ~FreeParsed() { vq_slp::SLPFree(p); }
  } free_parsed{parsed};

  // The count is also the index of the next free slot, so this test must come before rec is bound
  // below. When the list is full the entry is dropped and those already collected stay.
  if (state->nServerListCount >= state->nServerListMax) {
    state->nRet = D_SLP_TOO_MANY_SERVERS_ERROR;
    VQ_LOG_ERROR(nullptr, D_SLP_TOO_MANY_SERVERS_ERROR, "Failed to recover server list. Too many servers.",
                 "slp_server_list_max=%d slp_server_list_count=%d", state->nServerListMax, state->nServerListCount);
    return vq_slp::SLP_TRUE;
  }
  state->nRet = D_SUCCESS;
  // The path follows the "/" after host and port.
  std::string path = parsed->s_pcSrvPart;
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.size() > kSlpPathMax) path.resize(kSlpPathMax);
  // Splits at the first slash: "RQA/box1" gives model "RQA" and id "box1", while "box1" alone
  // gives an empty model and id "box1".
  const size_t slash = path.find('/');
  const std::string model = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string id = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string host = parsed->s_pcHost;

  // Refers to the next free slot. The count rises only when an entry is kept, so a skipped one
  // leaves the slot for the next server.
  SLP_SRVR_INFO& rec = state->pstServerInfoList[state->nServerListCount];
  if (!FitsField(host, rec.szIP) || !FitsField(id, rec.szId) || !FitsField(model, rec.szModel)) {
    // A cut address or name would point at another HSM.
    VQ_LOG_ERROR(nullptr, D_SLP_PARSE_ERROR, "HSM(SLP) server info does not fit its record; skipped.",
                 "host_len=%zu id_len=%zu model_len=%zu", host.size(), id.size(), model.size());
    VQ_LOG_STEP(nullptr, nullptr, "slp_return=%d", state->nRet);
    return vq_slp::SLP_TRUE;
  }
  // Each matcher returns 0 for a service type other than its own, so at most one of them can
  // decide. For VQ_FIND_SRVC_TYPE_ALL both return 0 and only the ALL bit keeps an entry.
  const bool keep = (state->dwFilter & VQ_FIND_FILTER_TYPE_ALL) != 0 ||
                    IsMatchFindHSMAAPFilter(id.c_str(), state->dwServiceType, state->dwFilter) != 0 ||
                    IsMatchFindHSMIPFilter(model.c_str(), state->dwServiceType, state->dwFilter) != 0;
  if (keep) {
    // The copies below carry no terminator. Zeroing the record first, together with the FitsField
    // checks, is what ends each string.
    std::memset(&rec, 0, sizeof(rec));
    rec.nPort = parsed->s_iPort;
    std::memcpy(rec.szIP, host.c_str(), host.size());
    std::memcpy(rec.szId, id.c_str(), id.size());
    std::memcpy(rec.szModel, model.c_str(), model.size());
    ++state->nServerListCount;
  }
  VQ_LOG_STEP(nullptr, nullptr, "slp_return=%d", state->nRet);
  return vq_slp::SLP_TRUE;
}

// Checks the request, collects servers into a local list through HSMSLPListCallback, then copies
// them into an array that the caller owns. The count is written only on success, and *out stays
// null if anything fails after the argument checks.
int GetOnlineSLPHSM(DWORD service_type, DWORD filter, void** out, DWORD* out_count) {
  VQ_LOG_ENTRY(nullptr, "service_type=%u filter=%u out_data_ptr=%p OutDataCount: %p", service_type, filter,
               static_cast<void*>(out), static_cast<void*>(out_count));
  if (out == nullptr || out_count == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid output data(cannot be NULL)", nullptr);
    return D_INVALID_PARAM;
  }
  const char* slp_type = SlpServiceType(service_type);
  if (slp_type == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid Service type.", "service_type=%u", service_type);
    return D_INVALID_PARAM;
  }
  // Without the ALL bit this search could return nothing, since neither matcher accepts the
  // combined service type.
  if (service_type == VQ_FIND_SRVC_TYPE_ALL && (filter & VQ_FIND_FILTER_TYPE_ALL) == 0) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM,
                     "Invalid Filter for Service type(VQ_FIND_SRVC_TYPE_ALL). Must be (VQ_FIND_FILTER_TYPE_ALL).",
                     "service_type=%u filter=%u", service_type, filter);
    return D_INVALID_PARAM;
  }
  // One known bit is enough; unknown bits beside it are ignored rather than refused.
  if ((filter & kFilterKnownBits) == 0) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid Filter mask.", "filter=%u", filter);
    return D_INVALID_PARAM;
  }
  // Allocated at full capacity up front, so the callback fills slots without resizing and its
  // pointer into the list stays valid.
  std::vector<SLP_SRVR_INFO> list(kSlpServerListMax);
  *out = nullptr;
  tag_SLP_COOKIE cookie{list.data(), kSlpServerListMax, 0, 0, service_type, filter};

  vq_slp::SLPHandle h = nullptr;
  vq_slp::SLPError err = vq_slp::SLPOpen("en", vq_slp::SLP_FALSE, &h);
  if (err != vq_slp::SLP_OK || h == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INTERNAL_ERROR, "Failed to open SLP handle.", "slp_error=%d", static_cast<int>(err));
    return D_INTERNAL_ERROR;
  }
  // Declared only after a successful open, so each later return closes the handle exactly once.
  struct CloseHandle {
    vq_slp::SLPHandle h;
    ~CloseHandle() { vq_slp::SLPClose(h); }
  } close_handle{h};

  // The handle was opened with SLP_FALSE, which in the SLP API means synchronous. The callback has
  // finished with the stack-held cookie and list by the time this returns.
  err = vq_slp::SLPFindSrvs(h, slp_type, "", "", HSMSLPListCallback, &cookie);
  if (err != vq_slp::SLP_OK) {
    VQ_LOG_ERROR_END(nullptr, D_SLP_INTERNAL_ERROR, "Failed to find HSM(SLP) servers.", "slp_error=%d",
                     static_cast<int>(err));
    return D_SLP_INTERNAL_ERROR;
  }
  // Finding no server is a success with a null array and a count of 0, so callers must check the
  // count before they touch the array.
  if (cookie.nServerListCount == 0) {
    *out_count = 0;
    VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, D_SUCCESS, true, nullptr, "hsm_list_count=%d", 0);
    return D_SUCCESS;
  }
  // The count cannot exceed kSlpServerListMax, because the callback stops storing there; that also
  // bounds this size.
  const DWORD bytes = static_cast<DWORD>(cookie.nServerListCount) * sizeof(SLP_SRVR_INFO);
  void* array = Malloc(bytes);
  if (array == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_MEMORY_ALLOC, "Can't allocate memory.", "server_list_count=%d",
                     cookie.nServerListCount);
    return D_MEMORY_ALLOC;
  }
  std::memcpy(array, list.data(), bytes);
  *out = array;
  *out_count = static_cast<DWORD>(cookie.nServerListCount);
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, D_SUCCESS, true, nullptr, "hsm_list_count=%d",
            cookie.nServerListCount);
  return D_SUCCESS;
}

// The exported entry point adds logging and the GuardedCall wrapper around GetOnlineSLPHSM.
// Despite its name, pdwOutputDataLen receives the number of SLP_SRVR_INFO records, not a byte
// length: three servers give 3.
extern "C" VQ_EXPORT int DFindHSM(DWORD dwServiceType, DWORD dwFilter, void** ppvOutputData, DWORD* pdwOutputDataLen,
                                  DWORD dwFlags) {
  VQ_LOG_ENTRY(nullptr, "service_type=%u filter=%u output_data=%p output_data_len_ptr=%p flags=%u", dwServiceType,
               dwFilter, static_cast<void*>(ppvOutputData), static_cast<void*>(pdwOutputDataLen), dwFlags);
  int rv = vq::GuardedCall([&] { return GetOnlineSLPHSM(dwServiceType, dwFilter, ppvOutputData, pdwOutputDataLen); });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}
