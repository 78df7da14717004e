// SPDX-License-Identifier: Apache-2.0
#include "admin/stat_requests.h"

#include <cstring>
#include <vector>

#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"

namespace {

// Builds one request per call, runs it through vq::wire::Exchange and returns the resulting code.
// The reply sink decides how strict a call is: CodeOnly expects a status alone, ReadRecord insists
// on one exact length, and Grow takes any length, which the call then checks or drops. The object
// statistics, policy flags, health monitor and replication domain calls run CheckSession before
// anything is sent; the others go straight to the exchange.
constexpr size_t kPolicyLen = sizeof(PWD_SEC_POLICY);
constexpr DWORD kLogCacheState = 0;
// The upper end of the valid range; the value 1 between the two constants switches the cache on.
constexpr DWORD kLogCacheDisable = 2;

// Sends req and reads the whole reply, whose content the caller does not need.
int ExchangeDiscard(HSESSIONCTX session, const vq::wire::Request& req, vq::wire::ReplyHeader* header = nullptr) {
  // The content goes away with this local, but a header passed in is still filled, which lets
  // Mod_Core_Set_Tls_Bundle look at the reply's id.
  std::vector<BYTE> reply;
  return vq::wire::Exchange(session, req, vq::wire::Grow{&reply}, vq::wire::Options{.header = header});
}

// A header-only request whose reply is one whole record, read straight into
// the caller's: a reply of any other length (drained) is D_INVALID_RESPONSE
// and leaves the record as it was. A shorter one would leave the rest of
// the record holding what the caller had there, passed off as the HSM's.
int ReadRecord(HSESSIONCTX session, DWORD code, void* record, DWORD size) {
  vq::wire::Request req(code);
  std::vector<BYTE> whole(size);
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::ExactSize{whole.data(), whole.size()}));
  std::memcpy(record, whole.data(), size);
  return D_SUCCESS;
}

}  // namespace

// One bit outside the mask is enough to fail; 0 sets no bit and passes.
bool IsValidGflags(DWORD gflags) { return (gflags & ~static_cast<DWORD>(SEC_POLICY_GFLAGS_MASK)) == 0; }

// The fields go out as struct tm holds them, with months from 0 and years since 1900: March 2000
// is sent as bMonth 2 and wYear 100. time is read without a check and must not be null.
int SetHsmDateTime(HSESSIONCTX session, const struct tm* time) {
  VQ_LOG_STEP(session, "Setting date and time.", nullptr);
  STAT_SET_SYS_DATE_TIME rec{};
  rec.wDay = static_cast<WORD>(time->tm_mday);
  rec.bMonth = static_cast<BYTE>(time->tm_mon);
  rec.wYear = static_cast<WORD>(time->tm_year);
  rec.bHour = static_cast<BYTE>(time->tm_hour);
  rec.bMin = static_cast<BYTE>(time->tm_min);
  rec.bSec = static_cast<BYTE>(time->tm_sec);
  vq::wire::Request req(VQ_REQ_SET_DATE_TIME);
  req.BodyOf(rec);
  return ExchangeDiscard(session, req);
}

int Mod_Stat_Pwd_Sec_Policy(HSESSIONCTX session, BYTE op, PWD_SEC_POLICY* policy) {
  VQ_LOG_STEP(session, "Send headers.", "op=%u", op);
  STAT_PWD_SEC_POLICY rec{};
  rec.bOP = op;
  // Only a set carries policy bytes; for other operations the field goes out as zeros.
  if (op == VQ_PWD_POLICY_SET && policy != nullptr) std::memcpy(rec.pbPolicy, policy, kPolicyLen);
  vq::wire::Request req(VQ_REQ_PWD_SEC_POLICY);
  req.BodyOf(rec);
  std::vector<BYTE> reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&reply}));
  // The reply to any other operation has been read in full and is dropped here.
  if (op != VQ_PWD_POLICY_GET) return D_SUCCESS;
  // A longer reply is accepted and its first kPolicyLen bytes are used. The length is tested even
  // when policy is null, so a short reply is reported in that case too.
  if (reply.size() < kPolicyLen) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid password policy reply.", "payload_len=%zu", reply.size());
    return D_INVALID_RESPONSE;
  }
  if (policy != nullptr) std::memcpy(policy, reply.data(), kPolicyLen);
  return D_SUCCESS;
}

int Mod_Stat_Repl_Pulse(HSESSIONCTX session) {
  vq::wire::Request req(VQ_REQ_REPL_PULSE);
  const int rv = ExchangeDiscard(session, req);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't process pulse message.", nullptr);
  return rv;
}

// Copies field by field into the wire record, whose layout is separate from the caller's
// structure. message must not be null.
int Mod_Stat_Repl_Node_Msg(HSESSIONCTX session, const REPL_NODE_MSG* message) {
  STAT_REPL_NODE_MSG rec{};
  rec.bOP = message->bOP;
  rec.dwPeer = message->dwPeer;
  vq::wire::Request req(VQ_REQ_REPL_NODE_MSG);
  req.BodyOf(rec);
  const int rv = ExchangeDiscard(session, req);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't process replication node message.", nullptr);
  return rv;
}

int Mod_Stat_Log_Cache(HSESSIONCTX session, DWORD info_type, BYTE* data, DWORD* data_len) {
  if (info_type == kLogCacheState) {
    VQ_LOG_STEP(session, "Info LOG_CACHE_STATE.", nullptr);
    // The size query is answered locally, without a request to the HSM.
    if (data == nullptr) {
      *data_len = sizeof(DWORD);
      return D_SUCCESS;
    }
  } else if (info_type <= kLogCacheDisable) {
    VQ_LOG_STEP(session, "Info LOG_CACHE_ENABLE/DISABLE.", nullptr);
  } else {
    // Values from 3 up end here, before anything is sent.
    VQ_LOG_STEP(session, "Info UNKNOWN.", "info_type=%u", info_type);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_LOG_CACHE);
  // The operation travels in the header's word; the request has no body.
  req.LengthFlags(info_type);
  std::vector<BYTE> reply;
  int rv = vq::wire::Exchange(session, req, vq::wire::Grow{&reply});
  // Enable and disable pass no buffer: whatever the HSM sends back has been
  // read off the session and is dropped here.
  if (rv == D_SUCCESS && data != nullptr && !reply.empty()) {
    // Fewer than four bytes cannot hold the state and are an error; of a longer reply only the
    // first four are taken.
    if (reply.size() < sizeof(DWORD)) {
      rv = D_INVALID_RESPONSE;
      VQ_LOG_ERROR(session, rv, "Can't execute operation. Invalid size returned from server.", "payload_len=%zu",
                   reply.size());
    } else {
      std::memcpy(data, reply.data(), sizeof(DWORD));
      *data_len = sizeof(DWORD);
    }
  }
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// Both ids are checked before either is copied, so a refused call sends nothing. A reply that
// arrives intact can still mean failure, which is why the header is asked for.
int Mod_Core_Set_Tls_Bundle(HSESSIONCTX session, const char* key, const char* cert) {
  VQ_LOG_ENTRY(session, "session_ptr=%p key_id=\"%.50s\" cert_id=\"%.50s\"", session, key ? key : "NULL",
               cert ? cert : "NULL");
  CORE_SET_TLS_BUNDLE rec{};
  // A full field travels without a terminator; a longer id is refused, never cut.
  const size_t key_len = key != nullptr ? strnlen(key, sizeof(rec.szKEY) + 1) : 0;
  // Scanning one byte beyond the field tells a full id from one that is too long: 50 characters
  // give 50 and pass, 51 or more give 51 and are refused, without walking the rest of a long
  // string.
  const size_t cert_len = cert != nullptr ? strnlen(cert, sizeof(rec.szCERT) + 1) : 0;
  if (key_len > sizeof(rec.szKEY) || cert_len > sizeof(rec.szCERT)) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid identifier length.", "key_len=%zu cert_len=%zu", key_len,
                 cert_len);
    return D_INVALID_PARAM;
  }
  // The length is 0 for a null id, so this test also keeps a null source away from memcpy.
  if (key_len > 0) std::memcpy(rec.szKEY, key, key_len);
  if (cert_len > 0) std::memcpy(rec.szCERT, cert, cert_len);
  vq::wire::Request req(VQ_REQ_SET_TLS_BUNDLE);
  req.BodyOf(rec);
  vq::wire::ReplyHeader header{};
  int rv = ExchangeDiscard(session, req, &header);
  // A non-zero id in the reply header is the HSM's error notice; it replaces the success code of
  // the exchange.
  if (rv == D_SUCCESS && header.id != 0) {
    rv = D_ERROR_NOTIFY;
    VQ_LOG_ERROR(session, rv, "Server notification error.", "server_header_id=%u", header.id);
  }
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// The session is checked before the pointer, so a bad session is reported first when both are
// wrong. *stats is written only after a reply of exactly its size.
int Mod_Stat_Get_Sl_Obj_Stats(HSESSIONCTX session, VQ_GLOBAL_OBJ_STATS* stats) {
  VQ_LOG_ENTRY(session, "session_ptr=%p stats_ptr=%p", session, static_cast<void*>(stats));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (stats == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "stats cannot be null.", "session_ptr=%p stats_ptr=%p", session,
                 static_cast<void*>(stats));
    return D_INVALID_PARAM;
  }
  const int rv = ReadRecord(session, VQ_REQ_GLOBAL_OBJ_STATS, stats, sizeof(*stats));
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int ModStatGetSecPolicyGflags(HSESSIONCTX session, DWORD* gflags) {
  // This line runs before the null check below, so it needs its own guard to read *gflags.
  VQ_LOG_ENTRY(session, "session_ptr=%p gflags=0x%08x", session, gflags != nullptr ? *gflags : 0u);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (gflags == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Gflags cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // On failure *gflags keeps the value it had on entry, because ReadRecord copies only a complete
  // reply.
  const int rv = ReadRecord(session, VQ_REQ_GET_SEC_GFLAGS, gflags, sizeof(*gflags));
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int ModStatSetSecPolicyGflags(HSESSIONCTX session, DWORD gflags) {
  VQ_LOG_ENTRY(session, "session_ptr=%p gflags=0x%08x", session, gflags);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  // Refused here, before a request is built, so flags outside the mask never reach the HSM through
  // this call.
  if (!IsValidGflags(gflags)) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid gflags.", "gflags=0x%08x", gflags);
    return D_INVALID_PARAM;
  }
  StatSetSecPolicyGflags rec{};
  rec.gflags = gflags;
  vq::wire::Request req(VQ_REQ_SET_SEC_GFLAGS);
  req.BodyOf(rec);
  const int rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int ModStatGetHmonInfo(HSESSIONCTX session, VQ_HMON_INFO* info) {
  VQ_LOG_ENTRY(session, "session_ptr=%p info_ptr=%p", session, static_cast<void*>(info));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (info == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Info cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // sizeof(*info) is also the required reply length, so a change to VQ_HMON_INFO changes which
  // replies are accepted.
  const int rv = ReadRecord(session, VQ_REQ_HMON_INFO, info, sizeof(*info));
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// Does not check the session and logs no exit; ModStatDrbgHealthTest and ModStatTsspZeroCompleted
// log the exit themselves with the code returned here.
int SendNoPayloadStatusOnlyAap(HSESSIONCTX session, DWORD code) {
  VQ_LOG_ENTRY(session, "session_ptr=%p aap=0x%08lx", session, static_cast<unsigned long>(code));
  vq::wire::Request req(code);
  const int rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
  return rv;
}

int ModStatDrbgHealthTest(HSESSIONCTX session) {
  VQ_LOG_ENTRY(session, "session_ptr=%p", session);
  const int rv = SendNoPayloadStatusOnlyAap(session, VQ_REQ_DRBG_HEALTH_TEST);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int ModStatTsspZeroCompleted(HSESSIONCTX session) {
  VQ_LOG_ENTRY(session, "session_ptr=%p", session);
  const int rv = SendNoPayloadStatusOnlyAap(session, VQ_REQ_TSSP_ZERO_DONE);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int ModStatSetReplDomain(HSESSIONCTX session, const char* domain) {
  // Prints up to 33 characters, one more than a domain may have, so an overlong name can be
  // recognised in the log.
  VQ_LOG_ENTRY(session, "session_ptr=%p domain=\"%.33s\"", session, domain ? domain : "NULL");
  VQ_RETURN_IF_ERROR(CheckSession(session));
  vq::wire::Request req(VQ_REQ_SET_REPL_DOMAIN);
  // A null domain is accepted. The outcome of this step is not tested here; a domain that is too
  // long surfaces as the result of the exchange below.
  req.TextField(domain, sizeof(StatSetReplDomain::domain), D_INVALID_PARAM, /*null_ok=*/true);
  const int rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't set replication domain.", nullptr);
  VQ_LOG_EXIT(session, rv);
  return rv;
}
