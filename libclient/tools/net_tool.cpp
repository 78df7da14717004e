// SPDX-License-Identifier: Apache-2.0
#include "tools/net_tool.h"

#include <cstring>
#include <vector>

#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_string_helper.h"
#include "vq_memory.h"

namespace {

// Runs ping, trace route or the replication cross-check in the HSM and hands the answer back in a
// buffer the caller owns. VIRIToolRun picks the request from the option; each request checks
// session and parameters first, makes one exchange, and copies the reply through ReplyToLibBuffer.
// The result pointer is written only after that copy has its memory, so it keeps its old value
// when a step fails.
constexpr size_t kTargetField = sizeof(STAT_NET_TOOL::target);

// The reply in a new library buffer, ended by a NUL the caller can rely on.
int ReplyToLibBuffer(HSESSIONCTX session, const std::vector<BYTE>& reply, BYTE** out, DWORD* out_len,
                     bool as_text) {
  // An empty reply still gets one zeroed byte, so the caller receives a real buffer with *out_len
  // 0; a 3-byte reply gets 3 bytes and length 3.
  const size_t room = reply.empty() ? 1 : reply.size();
  auto* buf = static_cast<BYTE*>(Malloc(static_cast<DWORD>(room)));
  if (buf == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Can't allocate memory.", "requested_size=%zu", room);
    return D_MEMORY_ALLOC;
  }
  std::memset(buf, 0, room);
  if (!reply.empty()) std::memcpy(buf, reply.data(), reply.size());
  // The tool's output is a text whose last byte the HSM sends as its end.
  if (as_text) buf[room - 1] = 0;
  *out = buf;
  *out_len = static_cast<DWORD>(reply.size());
  return D_SUCCESS;
}

}  // namespace

int CheckStaticNetToolParams(BYTE tool, const char* target, char** result, DWORD* result_len) {
  if (tool != VIRI_TOOL_PING && tool != VIRI_TOOL_TRACEROUTE) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid tool type.", "tool=%d", tool);
    return D_INVALID_PARAM;
  }
  if (target == nullptr || result == nullptr || result_len == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Parameters cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // The scan stops at the field size, so an overlong target is not read past it; 255 characters
  // pass this test and 256 are refused.
  const size_t len = strnlen(target, kTargetField);
  if (len > VIRI_TOOL_TARGET_MAX) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid target length.", "target_len=%zu max_target_len=%d", len,
                 VIRI_TOOL_TARGET_MAX);
    return D_INVALID_PARAM;
  }
  if (!IsSafeAddressString(target, VIRI_TOOL_TARGET_MAX)) {
    // The target is the caller's text: it is not echoed, it may be anything.
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Malformed target address.", "target_len=%zu", len);
    return D_BAD_DATA;
  }
  return D_SUCCESS;
}

int Mod_Stat_Net_Tool(HSESSIONCTX session, BYTE tool, const char* target, char** result, DWORD* result_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p tool=%d", session, tool);
  int rv = CheckSession(session);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid session.", nullptr);
    return rv;
  }
  rv = CheckStaticNetToolParams(tool, target, result, result_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid parameters.", nullptr);
    return rv;
  }
  vq::wire::Request req(VQ_REQ_NET_TOOL);
  // A checked target has at most 255 characters, so it fits the field with room for a NUL.
  req.U8(tool).TextField(target, kTargetField, D_INVALID_PARAM);
  std::vector<BYTE> reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&reply}));
  BYTE* out = nullptr;
  VQ_RETURN_IF_ERROR(ReplyToLibBuffer(session, reply, &out, result_len, true));
  *result = reinterpret_cast<char*>(out);
  return D_SUCCESS;
}

int Mod_Stat_Repl_Cross_Check(HSESSIONCTX session, BYTE** result, DWORD* result_len) {
  int rv = CheckSession(session);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid session.", nullptr);
    return rv;
  }
  // Checked before the exchange, as ReplyToLibBuffer writes through both pointers without testing
  // them.
  if (result == nullptr || result_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid tool type.", "response=%p response_len=%p",
                 static_cast<void*>(result), static_cast<void*>(result_len));
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_REPL_CROSS_CHECK);
  std::vector<BYTE> reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&reply}));
  // The records are binary: as_text stays false, or the last byte of the last node would be
  // overwritten with 0.
  return ReplyToLibBuffer(session, reply, result, result_len, false);
}

int VIRIToolRun(HSESSIONCTX session, DWORD option, const char* target, void** result, DWORD* result_len) {
  switch (option) {
    // The option is matched at full width before it is cut to a BYTE: 258 would narrow to 2, the
    // trace route value, but does not match here.
    case VIRI_TOOL_PING:
    case VIRI_TOOL_TRACEROUTE:
      return Mod_Stat_Net_Tool(session, static_cast<BYTE>(option), target, reinterpret_cast<char**>(result),
                               result_len);
    case VIRI_TOOL_REPL_CROSS_CHECK:
      return Mod_Stat_Repl_Cross_Check(session, reinterpret_cast<BYTE**>(result), result_len);
    default:
      return D_SUCCESS;
  }
}
