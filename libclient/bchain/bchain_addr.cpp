// SPDX-License-Identifier: Apache-2.0
// Blockchain addresses: the HSM computes them; the library refuses, before
// sending, every address type, version and prefix that do not go together.
#include <map>
#include <set>
#include <string>

#include "bchain/bchain.h"
#include "bchain/bchain_common.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"

using vq::bchain::Text;

namespace {

struct BchainAddrVerhrp {
  std::set<BYTE> ver_list;
  std::set<std::string> hrp_list;  // "" alone: the type takes no prefix
};

const std::map<BYTE, BchainAddrVerhrp>& Options() {
  // Built once, thread-safely, on first use; read-only afterwards.
  static const std::map<BYTE, BchainAddrVerhrp> options = [] {
    const std::set<BYTE> base58 = {0, 5, 111, 40, 73, 100, 135};
    const std::set<std::string> none = {""};
    const std::set<std::string> segwit = {"bc", "tb"};
    const std::set<std::string> bounce = {"bounceable", "non-bounceable"};
    std::map<BYTE, BchainAddrVerhrp> t;
    t[1] = {base58, none};
    t[2] = {base58, none};
    t[3] = {{0}, segwit};
    t[4] = {{0}, segwit};
    for (BYTE type = 5; type <= 13; ++type) t[type] = {{0}, none};
    t[14] = {{0, 1}, none};
    t[15] = {{0, 1}, none};
    t[16] = {{0}, none};
    t[17] = {{0, 42}, none};
    t[18] = {{0}, none};
    t[19] = {{1, 2, 3, 4}, bounce};
    t[20] = {{1, 2, 3, 4}, bounce};
    t[21] = {{0}, none};
    t[22] = {{1}, {"bc", "tb", "ltc", "tltc"}};
    return t;
  }();
  return options;
}

}  // namespace

bool CheckGetAddrParamRelations(BYTE type, BYTE ver, const char* hrp) {
  const auto& options = Options();
  const auto row = options.find(type);
  if (row == options.end()) return false;
  if (row->second.ver_list.count(ver) == 0) return false;
  // Exact match: case counts and nothing is trimmed.
  return hrp != nullptr && row->second.hrp_list.count(hrp) != 0;
}

int CheckGetAddrParams(BYTE type, BYTE ver, const char* hrp, const char* pk, const BYTE* out,
                       const DWORD* out_len) {
  if (hrp == nullptr || pk == nullptr || out == nullptr || out_len == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "hrp, pk, out_addr and out_addr_len cannot be null.",
                 "hrp=\"%.65s\" pk=\"%.50s\" out_addr=%p out_addr_len=%u", Text(hrp), Text(pk),
                 static_cast<const void*>(out), out_len ? *out_len : 0);
    return D_INVALID_PARAM;
  }
  if (!CheckGetAddrParamRelations(type, ver, hrp)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid params.", "type=%u ver=%u hrp=\"%.65s\"", type, ver, hrp);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

int Mod_Bchain_Get_Addr(HSESSIONCTX session, BYTE type, BYTE ver, const char* hrp, const char* pk, BYTE* out,
                        DWORD* out_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p type=%u ver=%u hrp=\"%.65s\" pk=\"%.50s\" out_addr=%p out_addr_len=%u",
               session, type, ver, Text(hrp), Text(pk), static_cast<void*>(out), out_len ? *out_len : 0);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  // The size query comes before any check.
  if (out == nullptr && out_len != nullptr) {
    *out_len = VQ_BCHAIN_MAX_ADDR_LEN;
    return D_SUCCESS;
  }
  int rv = CheckGetAddrParams(type, ver, hrp, pk, out, out_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "type=%u ver=%u hrp=\"%.65s\" pk=\"%.50s\" out_addr=%p", type, ver,
                 Text(hrp), Text(pk), static_cast<void*>(out));
    return rv;
  }
  VQ_RETURN_IF_ERROR(vq::bchain::CheckFieldName(session, pk, "pk"));
  vq::wire::Request req(VQ_REQ_BCHAIN_GET_ADDR);
  req.U8(type).U8(ver).TextField(hrp, VQ_BCHAIN_HRP_FIELD, D_INVALID_PARAM).IdField(pk, VQ_BCHAIN_ID_FIELD);
  static_assert(sizeof(BchainGetAddr) == sizeof(MSG_HEADER) + 2 + VQ_BCHAIN_HRP_FIELD + VQ_BCHAIN_ID_FIELD);
  // The HSM computes an address of at most 128 bytes; an empty one names
  // no destination and is never handed on as one.
  BYTE reply[VQ_BCHAIN_MAX_ADDR_LEN];
  DWORD got = 0;
  VQ_RETURN_IF_ERROR(vq::bchain::ExchangeAside(session, req, reply, sizeof(reply), &got, "address"));
  if (got == 0) return vq::bchain::InvalidReply(session, "address", got);
  return vq::bchain::ToCaller(session, reply, got, out, out_len);
}
