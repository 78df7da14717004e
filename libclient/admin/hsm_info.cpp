// SPDX-License-Identifier: Apache-2.0
#include "admin/hsm_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"

// Fetches what the HSM reports about itself and lays it out in the caller's buffer. GetHsmInfo
// finds the parameter's row, answers size queries and short buffers without a request, then turns
// to the keep-alive probe, the health request or the information block. A block reply is cut up by
// ParseItem with this table, whose rows hold offset, size in the reply and size delivered. Each
// offset is the end of the row before, as 44 + 4155 = 4199. Only row 6 differs in its two sizes,
// because its server addresses are turned into text.
const StatItem kStatItems[kStatItemCount] = {
    {0, 28, 28},         {28, 4, 4},      {32, 12, 12},       {44, 4155, 4155}, {4199, 8, 8},
    {4207, 529, 529},    {4736, 5585, 5777}, {10321, 40, 40}, {10361, 4, 4},    {10365, 386, 386},
};

namespace {

// A header-only request whose second word carries an argument; the reply
// header and payload come back.
int HeaderOnlyExchange(HSESSIONCTX session, DWORD id, DWORD word, vq::wire::ReplyHeader* header,
                       std::vector<BYTE>* payload) {
  vq::wire::Request req(id);
  // The word is the item number for the block, 0 for health and the marker for the probe.
  req.LengthFlags(word);
  return vq::wire::Exchange(session, req, vq::wire::Grow{payload}, vq::wire::Options{.header = header});
}

// min_len is both the answer to a size query and the smallest buffer accepted.
struct InfoParam {
  DWORD param;
  DWORD min_len;
  int item;  // -1: not an item of the information block
};

// For a block item min_len has to equal out_size in kStatItems, since ParseItem writes that many
// bytes without knowing the buffer's length; NTP thus has 5777, not 5585. Rows with -1 need their
// own branch in GetHsmInfo before the block path.
constexpr InfoParam kParams[] = {
    {HI_MODULE_INFO, 0, -1},      {HI_HSM_INFO, kHsmInfoTextMin, -1},
    {HI_SYS_HEALTH, 8, -1},       {HI_FIPS_MODE, 4, 1},
    {HI_DISK_INFO, 12, 2},        {HI_REPL_INFO, 4155, 3},
    {HI_CURRENT_DATE, 8, 4},      {HI_HW_STR, 529, 5},
    {HI_NTP_INFO, 5777, 6},       {HI_STATS_INFO, 28, 0},
    {HI_COUNTER_INFO, 40, 7},     {HI_FIPS_RCODE_INFO, 4, 8},
    {HI_PENDING_INFO, 386, 9},    {HI_ALL_INFO, sizeof(SYS_ALL_INFO), static_cast<int>(kStatItemAll)},
};

// The match is exact, so two parameters joined by OR find no row unless their sum is itself
// listed.
const InfoParam* FindParam(DWORD param) {
  for (const InfoParam& row : kParams)
    if (row.param == param) return &row;
  return nullptr;
}

// Dotted-decimal text of an address in network byte order.
void AddressText(const BYTE address[4], char* out, size_t size) {
  std::snprintf(out, size, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
}

int ParseItem(DWORD item, const BYTE* payload, size_t payload_len, BYTE* out) {
  const StatItem& row = kStatItems[item];
  VQ_LOG_ENTRY(nullptr, "item=%u payload_len=%zu", item, payload_len);
  // These two items read as 0 when the reply lacks them; the others leave the buffer untouched.
  if (item == 1 || item == 4) std::memset(out, 0, row.out_size);
  // Item 4 needs 4199 + 8 = 4207 bytes, so a reply of 4199 ends with item 3.
  if (payload_len < static_cast<size_t>(row.reply_offset) + row.reply_size) {
    VQ_LOG_ERROR(nullptr, D_NOT_IMPLEMENTED, "Info type is not implemented in this info data.", "item=%u", item);
    return D_NOT_IMPLEMENTED;
  }
  const BYTE* in = payload + row.reply_offset;
  if (item != 6) {
    std::memcpy(out, in, row.reply_size);
    return D_SUCCESS;
  }
  SYS_NTP_INFO_INTERNAL wire;
  // Copied to a local record because the item may lie at any alignment in the payload.
  std::memcpy(&wire, in, sizeof(wire));
  SYS_NTP_INFO delivered{};
  delivered.bENABLED = wire.bENABLED;
  for (int i = 0; i < SYS_NTP_SERVER_COUNT; ++i) {
    const SYS_NTP_SVR_INFO_INTERNAL& from = wire.pstNtpSvrInfo[i];
    SYS_NTP_SVR_INFO& to = delivered.pstNtpSvrInfo[i];
    AddressText(from.dwADDR, to.szAddr, sizeof(to.szAddr));
    std::memcpy(to.szNtpqInfo, from.szNtpqInfo, sizeof(to.szNtpqInfo));
    to.wKeyIndex = from.wKeyIndex;
    to.dwKeyLen = from.dwKeyLen;
    std::memcpy(to.szKeyType, from.szKeyType, sizeof(to.szKeyType));
    std::memcpy(to.szKeyMat, from.szKeyMat, sizeof(to.szKeyMat));
  }
  std::memcpy(out, &delivered, sizeof(delivered));
  return D_SUCCESS;
}

}  // namespace

int Parse_Mod_Stat_Get_Info(const BYTE* payload, size_t payload_len, DWORD item, BYTE* out, DWORD* out_len,
                            BOOL get_all) {
  // This check holds for get_all as well, which is why kStatItemAll is 9 and not 10.
  if (item >= kStatItemCount) return D_INVALID_PARAM;
  if (!get_all) {
    const int rv = ParseItem(item, payload, payload_len, out);
    *out_len = kStatItems[item].out_size;
    return rv;
  }
  auto* all = reinterpret_cast<SYS_ALL_INFO*>(out);
  // The items follow the count without gaps, in table order.
  BYTE* position = out + sizeof(all->nFilledCount);
  int rv = D_SUCCESS;
  for (DWORD i = 0; i < kStatItemCount; ++i) {
    rv = ParseItem(i, payload, payload_len, position);
    // Items before the first missing one stay in the record and are counted; the error is still
    // returned.
    if (rv != D_SUCCESS) break;
    int32_t filled = 0;
    // Copied out and back because the caller's buffer need not be aligned. The count goes up from
    // the value already there, so it equals the number of items only in a record zeroed
    // beforehand.
    std::memcpy(&filled, &all->nFilledCount, sizeof(filled));
    ++filled;
    std::memcpy(&all->nFilledCount, &filled, sizeof(filled));
    // The step is the delivered size, or everything after the NTP item would overlap it.
    position += kStatItems[i].out_size;
  }
  *out_len = sizeof(SYS_ALL_INFO);
  return rv;
}

int Mod_Stat_Get_Info(HSESSIONCTX session, DWORD item, BYTE* data, DWORD* data_len, BOOL get_all) {
  VQ_LOG_ENTRY(session, "item=%u get_all=%d", item, get_all);
  if (get_all) {
    VQ_LOG_STEP(session, "Get all info.", nullptr);
    item = kStatItemAll;
  } else {
    if (item >= kStatItemCount) {
      VQ_LOG_STEP(session, "Info UNKNOWN.", nullptr);
      return D_INVALID_PARAM;
    }
    // Only a single item has a size query here; with get_all the data pointer must be valid.
    if (data == nullptr) {
      *data_len = kStatItems[item].out_size;
      return D_SUCCESS;
    }
  }
  std::vector<BYTE> payload;
  int rv = HeaderOnlyExchange(session, VQ_REQ_STAT_GET_INFO, item, nullptr, &payload);
  // A reply below the minimum is refused as a whole, while a longer one that ends before the item
  // gives D_NOT_IMPLEMENTED.
  if (rv == D_SUCCESS && payload.size() < VQ_STAT_INFO_MIN_LEN) {
    rv = D_INVALID_RESPONSE;
    VQ_LOG_ERROR(session, rv, "Invalid response payload.", "payload_len=%zu", payload.size());
  }
  if (rv == D_SUCCESS) rv = Parse_Mod_Stat_Get_Info(payload.data(), payload.size(), item, data, data_len, get_all);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int GetSysHealth(HSESSIONCTX session, SYS_HEALTH* health) {
  VQ_LOG_STEP(session, "Recovering system health data.", nullptr);
  vq::wire::ReplyHeader header;
  std::vector<BYTE> payload;
  VQ_RETURN_IF_ERROR(HeaderOnlyExchange(session, VQ_REQ_SYS_HEALTH, 0, &header, &payload));
  if (payload.size() < sizeof(SYS_HEALTH)) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid response payload.", "payload_len=%zu", payload.size());
    return D_INVALID_RESPONSE;
  }
  // Copied before the reply id is judged, so the caller gets the record along with
  // D_GET_INFO_ERROR.
  std::memcpy(health, payload.data(), sizeof(SYS_HEALTH));
  return header.id == 0 ? D_SUCCESS : D_GET_INFO_ERROR;
}

int GetHCMInfo(HSESSIONCTX session, BYTE* data, DWORD* data_len) {
  // There must be room for at least the terminator.
  if (data == nullptr || *data_len == 0) return D_INVALID_PARAM;
  VQ_LOG_STEP(session, "Sending keep alive packet to receive HSM information.", nullptr);
  vq::wire::ReplyHeader header;
  std::vector<BYTE> payload;
  VQ_RETURN_IF_ERROR(HeaderOnlyExchange(session, VQ_REQ_PROBE, VQ_PROBE_INFO_MARKER, &header, &payload));
  // An empty reply still gives a terminated (empty) text.
  const DWORD n = std::max<DWORD>(1, std::min<DWORD>(*data_len, static_cast<DWORD>(payload.size())));
  if (n > 1) std::memcpy(data, payload.data(), n - 1);
  // The terminator takes the place of the last byte counted: a payload of 40 bytes gives 39
  // characters and a length of 40, and 3000 bytes in a buffer of 1024 give 1023 characters.
  data[n - 1] = 0;
  *data_len = n;
  return header.id == 0 ? D_SUCCESS : D_GET_INFO_ERROR;
}

int GetHsmInfo(HSESSIONCTX session, BOOL* final_flag, DWORD param, BYTE* data, DWORD* data_len) {
  const InfoParam* row = FindParam(param);
  if (row == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "param=0x%x", param);
    return D_INVALID_PARAM;
  }
  // The row exists so that this parameter is reported as not implemented and not as invalid.
  if (param == HI_MODULE_INFO) return D_NOT_IMPLEMENTED;
  if (data == nullptr) {
    *data_len = row->min_len;
    return D_SUCCESS;
  }
  if (*data_len < row->min_len) {
    *data_len = row->min_len;
    return D_MORE_DATA;
  }
  // The returns above leave *final_flag untouched; from here on it is written even when the
  // request fails.
  int rv = D_SUCCESS;
  if (param == HI_HSM_INFO) {
    rv = GetHCMInfo(session, data, data_len);
  } else if (param == HI_SYS_HEALTH) {
    SYS_HEALTH health{};
    rv = GetSysHealth(session, &health);
    // On other errors the caller's buffer keeps its content. *data_len is not changed for health
    // in either case.
    if (rv == D_SUCCESS || rv == D_GET_INFO_ERROR) std::memcpy(data, &health, sizeof(health));
  } else if (param == HI_ALL_INFO) {
    rv = Mod_Stat_Get_Info(session, kStatItemAll, data, data_len, TRUE);
  } else {
    rv = Mod_Stat_Get_Info(session, static_cast<DWORD>(row->item), data, data_len, FALSE);
  }
  *final_flag = param == HI_SYS_HEALTH ? TRUE : FALSE;
  return rv;
}

// A buffer below kHsmInfoTextMin gives D_MORE_DATA with the size needed in *text_len.
int ReadHsmInfoText(SESSION_CTX* ctx, char* text, DWORD* text_len) {
  BOOL final_flag = TRUE;
  return GetHsmInfo(ctx, &final_flag, HI_HSM_INFO, reinterpret_cast<BYTE*>(text), text_len);
}
