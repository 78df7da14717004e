// SPDX-License-Identifier: Apache-2.0
#include "admin/net_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "admin/hsm_info.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "util/shared_utils.h"
#include "vq_aap.h"
#include "vq_memory.h"

namespace {

// Fetches the network configuration and the statistics item and turns wire records into the
// caller's structures. GetNetInfo checks the flags, makes the exchange and gives the payload to
// ParseNetInfo, which needs no session and works on plain bytes. ParseNetInfo allocates the
// interface array and, for NET_INFO_INFO_1, lets FillExtended fill a record the caller owns.
// GetStatInfo takes a separate path through Mod_Stat_Get_Info and hands out single values.
DWORD AddressWord(const BYTE bytes[4]) {
  DWORD word;
  std::memcpy(&word, bytes, sizeof(word));  // kept in network byte order
  return word;
}

// A gateway word of 1, 2 or 3 is the interface's bonding mode, not an address.
void GatewayText(const BYTE bytes[4], char* out, size_t size) {
  // Built by shifts, so the first byte is the lowest on any host: bytes 1,0,0,0 give 1 and "hot
  // standby", while 4,0,0,0 matches no mode and is printed as the address 4.0.0.0.
  const DWORD mode = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
                     static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
  const char* name = mode == 1 ? "hot standby" : mode == 2 ? "balance" : mode == 3 ? "aggregation" : nullptr;
  if (name != nullptr) {
    std::snprintf(out, size, "%s", name);
    return;
  }
  ServerIPToLocalStr(AddressWord(bytes), out, size, 0);
}

// Copies a fixed text field into a longer or equal one, always terminated.
void CopyText(char* out, size_t out_size, const BYTE* in, size_t in_size) {
  // The bound keeps the scan inside an unterminated field and leaves room for the terminator: 64
  // bytes of 'c' give n = 64 and the memset below writes the zero after them. out_size must be at
  // least 1, or the subtraction wraps.
  const size_t n = strnlen(reinterpret_cast<const char*>(in), std::min(in_size, out_size - 1));
  std::memcpy(out, in, n);
  std::memset(out + n, 0, out_size - n);
}

void FillExtended(const SYS_NET_INFO_INTERNAL_1& wire, SYS_NET_INFO_1* out) {
  std::memcpy(out->pszStaticRoutes, wire.pbSTATIC_ROUTES, sizeof(out->pszStaticRoutes));
  CopyText(out->szCommunity, sizeof(out->szCommunity), wire.pbCOMMUNITY_STR, sizeof(wire.pbCOMMUNITY_STR));
  CopyText(out->szSysContact, sizeof(out->szSysContact), wire.pbSYS_CONTACT, sizeof(wire.pbSYS_CONTACT));
  CopyText(out->szSyaLocation, sizeof(out->szSyaLocation), wire.pbSYS_LOCATION, sizeof(wire.pbSYS_LOCATION));
  for (int i = 0; i < NET_INFO_TARGETS; ++i)
    ServerIPToLocalStr(AddressWord(wire.pdwTARGETS[i]), out->pszTARGETS[i], sizeof(out->pszTARGETS[i]), 1);
}

}  // namespace

// The outputs are cleared first and set only at the end, so a failure leaves a null array and a
// count of 0. No error return follows a successful allocation, so there is no path on which the
// array must be released here.
int ParseNetInfo(const BYTE* payload, size_t payload_len, DWORD flags, SYS_NET_INFO** interfaces, DWORD* count,
                 SYS_NET_INFO_1* extended) {
  *interfaces = nullptr;
  *count = 0;
  vq::wire::Reader rd(payload, payload_len);
  const DWORD n = rd.U8();
  const BYTE* records = rd.Bytes(static_cast<size_t>(n) * sizeof(SYS_NET_INFO_INTERNAL));
  // One check covers both reads: an empty payload fails at the count, and a lone count byte of 2
  // fails at the records. It must come before n is used to size the allocation.
  if (rd.status() != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, D_INVALID_RESPONSE, "Invalid network information reply.", "payload_len=%zu count=%u",
                 payload_len, n);
    return D_INVALID_RESPONSE;
  }
  // DAlloc's heap: the caller releases the array with DFree. A count of 0
  // still gets a (minimal) block, so success always hands out a buffer.
  auto* array = static_cast<SYS_NET_INFO*>(Malloc(static_cast<uint32_t>(std::max<size_t>(1, n * sizeof(SYS_NET_INFO)))));
  if (array == nullptr) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Can't allocate memory.", "count=%u", n);
    return D_MEMORY_ALLOC;
  }
  for (DWORD i = 0; i < n; ++i) {
    SYS_NET_INFO_INTERNAL wire;
    // The records begin one byte into the payload, after the count, so each is copied to a local
    // instead of being read through a cast pointer.
    std::memcpy(&wire, records + i * sizeof(wire), sizeof(wire));
    SYS_NET_INFO& to = array[i];
    std::memset(&to, 0, sizeof(to));
    std::memcpy(to.pbMac, wire.pbMac, sizeof(to.pbMac));
    ServerIPToLocalStr(AddressWord(wire.dwIp), to.szIp, sizeof(to.szIp), 0);
    ServerIPToLocalStr(AddressWord(wire.dwMask), to.szMask, sizeof(to.szMask), 0);
    GatewayText(wire.dwDefGateway, to.szDefGateway, sizeof(to.szDefGateway));
    to.bUp = wire.bUp;
    to.dwSpeed = wire.dwSpeed;
    std::memcpy(to.szName, wire.pbName, sizeof(to.szName));
  }
  // A payload that ends after the interfaces is still a success; the size is tested first, and the
  // caller's extended record then stays untouched.
  if (flags == NET_INFO_INFO_1 && extended != nullptr && rd.remaining() >= sizeof(SYS_NET_INFO_INTERNAL_1)) {
    SYS_NET_INFO_INTERNAL_1 wire;
    rd.Record(&wire);
    FillExtended(wire, extended);
  }
  *interfaces = array;
  *count = n;
  return D_SUCCESS;
}

// *net_info changes direction with the flags. For NET_INFO_INFO_0 it is an output and receives the
// interface array; for NET_INFO_INFO_1 it must already point to the caller's SYS_NET_INFO_1, which
// is filled in place.
int GetNetInfo(HSESSIONCTX session, BYTE** net_info, DWORD* net_info_count, DWORD flags) {
  if (flags != NET_INFO_INFO_0 && flags != NET_INFO_INFO_1) {
    VQ_LOG_STEP(session, "Invalid flags.", "flags=%u", flags);
    return D_INVALID_PARAM;
  }
  VQ_LOG_STEP(session, flags == NET_INFO_INFO_0 ? "NET_INFO_INFO_0." : "NET_INFO_INFO_1.", nullptr);
  SYS_NET_INFO_1* extended = nullptr;
  if (flags == NET_INFO_INFO_1) {
    extended = reinterpret_cast<SYS_NET_INFO_1*>(*net_info);
    if (extended == nullptr) {
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "net_info=%p", static_cast<void*>(extended));
      return D_INVALID_PARAM;
    }
  }
  vq::wire::Request req(VQ_REQ_NET_INFO);
  req.LengthFlags(flags);
  std::vector<BYTE> payload;
  vq::wire::ReplyHeader header{};
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&payload}, vq::wire::Options{.header = &header}));
  // The exchange can succeed and still bring a non-zero header id, which is treated as an error
  // notice, so the payload is not parsed.
  if (header.id != 0) {
    VQ_LOG_ERROR(session, D_GET_INFO_ERROR, "Server notification error.", "server_header_id=%u", header.id);
    return D_GET_INFO_ERROR;
  }
  SYS_NET_INFO* interfaces = nullptr;
  DWORD count = 0;
  VQ_RETURN_IF_ERROR(ParseNetInfo(payload.data(), payload.size(), flags, &interfaces, &count, extended));
  if (flags == NET_INFO_INFO_0) {
    *net_info = reinterpret_cast<BYTE*>(interfaces);
    *net_info_count = count;
  } else {
    // The caller releases this array through the extended record. The count handed out is 1 for
    // that single record; the number of interfaces is in dwSysNetInfoCount.
    extended->pstSysNetInfo = interfaces;
    extended->dwSysNetInfoCount = count;
    *net_info_count = 1;
  }
  return D_SUCCESS;
}

// Any output pointer may be null and is then skipped. On failure none of the outputs is written.
int GetStatInfo(HSESSIONCTX session, DWORD* sessions, DWORD* cpu, DWORD* unit, DWORD* mem_total, DWORD* mem_used,
                DWORD* swap_total, DWORD* swap_used) {
  SYS_STATUS_INFO stats{};
  DWORD len = sizeof(stats);
  const int rv = Mod_Stat_Get_Info(session, 0, reinterpret_cast<BYTE*>(&stats), &len, FALSE);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get statistics info.", nullptr);
    return rv;
  }
  // Paired with outputs by index, so a new value must take the same position in both lists.
  const DWORD values[] = {stats.dwSessions, stats.dwCPU,     stats.dwUnit,     stats.dwMemTotal,
                          stats.dwMemUsed,  stats.dwSwapTotal, stats.dwSwapUsed};
  DWORD* outputs[] = {sessions, cpu, unit, mem_total, mem_used, swap_total, swap_used};
  for (size_t i = 0; i < std::size(values); ++i)
    if (outputs[i] != nullptr) *outputs[i] = values[i];
  return D_SUCCESS;
}
