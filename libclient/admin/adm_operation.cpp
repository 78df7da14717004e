// SPDX-License-Identifier: Apache-2.0
#include "admin/adm_operation.h"

#include <array>
#include <cstring>
#include <ctime>

#include "admin/eftd_conf.h"
#include "admin/stat_requests.h"
#include "core/lib_log.h"
#include "core/session_context.h"
#include "transport/wire.h"

namespace {

// Runs one administrative operation on a session, picked by a numeric code. AdmOperation checks
// the session state, turns away deprecated codes, finds the code in the constant table kOperations
// and lets CheckBuffer test the caller's buffer against the rule in that entry. Only then does it
// call the entry's handler, which adapts the raw bytes to one typed call and returns that call's
// result. Handlers rely on this order: they use data without repeating the null or minimum-size
// test. The code here keeps no state of its own between calls.
constexpr int32_t kSessionReady = 1;

// What an operation code wants in pbData.
enum class Buffer {
  kIgnored,  // not looked at
  kNull,     // must be null
  kAtLeast,  // a record of at least `size` bytes
  kExact,    // a record of exactly `size` bytes
};

// One row of the dispatch table, tying a code to its buffer rule and handler. The rule is the
// handler's precondition, so a handler that starts reading more bytes needs a larger size in its
// row too.
struct Operation {
  DWORD code;
  const char* step;  // "Param: <name>"
  Buffer buffer;
  // Read only for kAtLeast and kExact; rows with kIgnored or kNull carry 0 here.
  DWORD size;
  int (*run)(HSESSIONCTX session, BYTE* data, DWORD data_len, DWORD flags);
};

// A caller's fixed text field as a terminated copy: a field filled to its
// end has no terminator, and a full one is then refused as too long instead
// of being read past its end.
template <size_t N>
std::array<char, N + 1> Terminated(const char (&field)[N]) {
  // The extra element is zeroed and never overwritten. With N = 4 and a field holding "abcd", the
  // copy is 5 bytes and its string length is 4, one more than a terminated field could hold.
  std::array<char, N + 1> text{};
  std::memcpy(text.data(), field, N);
  return text;
}

// The only handler that uses flags. Its row is kIgnored, so data may be null or not and is left
// untouched.
int KeepAlive(HSESSIONCTX session, BYTE*, DWORD, DWORD flags) {
  VQ_LOG_STEP(session, "Sending probing request.", nullptr);
  SESSION_CTX* ctx = AsSession(session);
  // Both the engine and its probe entry can be absent, so each is tested before the call; either
  // one missing is reported as an invalid state.
  if (ctx->engine == nullptr || ctx->engine->Mod_Core_Probe == nullptr) return D_INVALID_STATE;
  return ctx->engine->Mod_Core_Probe(session, flags);
}

int SetDateTime(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  // The caller's tm may sit at any address.
  struct tm time {};
  // Copies at most 36 bytes, the minimum its table row demands, so the read stays within the
  // caller's buffer even where struct tm is larger. If tm takes 56 bytes, the last 20 keep the
  // zeros from the initializer.
  std::memcpy(&time, data, sizeof(time) < 36 ? sizeof(time) : 36);
  return SetHsmDateTime(session, &time);
}

int SetPwdPolicy(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  return Mod_Stat_Pwd_Sec_Policy(session, VQ_PWD_POLICY_SET, reinterpret_cast<PWD_SEC_POLICY*>(data));
}

int GetPwdPolicy(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  return Mod_Stat_Pwd_Sec_Policy(session, VQ_PWD_POLICY_GET, reinterpret_cast<PWD_SEC_POLICY*>(data));
}

int ReplUpdate(HSESSIONCTX session, BYTE*, DWORD, DWORD) { return Mod_Stat_Repl_Pulse(session); }

int ReplNodeMessage(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  REPL_NODE_MSG message;
  // Copying into a local gives an aligned record whatever the address of data. Bytes beyond
  // sizeof(message) are ignored.
  std::memcpy(&message, data, sizeof(message));
  return Mod_Stat_Repl_Node_Msg(session, &message);
}

int LogCacheState(HSESSIONCTX session, BYTE* data, DWORD data_len, DWORD) {
  // Command 0 works on the caller's buffer, while the enable and disable handlers below send
  // commands 1 and 2 with no buffer and a zero length.
  return Mod_Stat_Log_Cache(session, 0, data, &data_len);
}

int LogCacheEnable(HSESSIONCTX session, BYTE*, DWORD, DWORD) {
  DWORD len = 0;
  return Mod_Stat_Log_Cache(session, 1, nullptr, &len);
}

int LogCacheDisable(HSESSIONCTX session, BYTE*, DWORD, DWORD) {
  DWORD len = 0;
  return Mod_Stat_Log_Cache(session, 2, nullptr, &len);
}

int SetTlsBundle(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  TLS_BUNDLE_INFO bundle;
  std::memcpy(&bundle, data, sizeof(bundle));
  // The terminated copies are temporaries that live until the end of this full expression, so
  // their pointers are valid during the call but must not be kept after it.
  return Mod_Core_Set_Tls_Bundle(session, Terminated(bundle.szKEY).data(), Terminated(bundle.szCERT).data());
}

int EftdActivate(HSESSIONCTX session, BYTE*, DWORD, DWORD) { return Mod_Eftd_Activate(session, 1); }
int EftdDeactivate(HSESSIONCTX session, BYTE*, DWORD, DWORD) { return Mod_Eftd_Activate(session, 0); }
int EftdResetConf(HSESSIONCTX session, BYTE*, DWORD, DWORD) { return Mod_Eftd_Reset_Conf(session); }

int EftdGetConf(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  return Mod_Eftd_Get_Conf(session, reinterpret_cast<VQ_EFTD_CONF_LIST*>(data));
}

int EftdSetMsgHeaderLen(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  // Only the first byte is passed on, so the value ranges from 0 to 255 and a longer buffer
  // changes nothing. The PIN length and KCV handlers read their input the same way.
  return Mod_Eftd_Set_Msg_Hdr_Len(session, data[0]);
}

int EftdSetPinLen(HSESSIONCTX session, BYTE* data, DWORD, DWORD) { return Mod_Eftd_Set_Pin_Len(session, data[0]); }

int EftdSetRestrictKcv(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  return Mod_Eftd_Set_Restrict_Kcv(session, data[0]);
}

int GetGlobalObjStats(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  return Mod_Stat_Get_Sl_Obj_Stats(session, reinterpret_cast<VQ_GLOBAL_OBJ_STATS*>(data));
}

int GetSecPolicyGflags(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  return ModStatGetSecPolicyGflags(session, reinterpret_cast<DWORD*>(data));
}

int SetSecPolicyGflags(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  DWORD gflags;
  // Reads the value bytewise, since the caller's buffer need not be aligned for a DWORD.
  std::memcpy(&gflags, data, sizeof(gflags));
  return ModStatSetSecPolicyGflags(session, gflags);
}

int GetHmonInfo(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  return ModStatGetHmonInfo(session, reinterpret_cast<VQ_HMON_INFO*>(data));
}

int DrbgHealthTest(HSESSIONCTX session, BYTE*, DWORD, DWORD) { return ModStatDrbgHealthTest(session); }
int TsspZeroCompleted(HSESSIONCTX session, BYTE*, DWORD, DWORD) { return ModStatTsspZeroCompleted(session); }

int EftdSetAlias(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  VQ_EFTD_KEY_ALIAS record;
  std::memcpy(&record, data, sizeof(record));
  // Both fields go through Terminated because either may fill its array with no terminator.
  return Mod_Eftd_Set_Alias(session, Terminated(record.szKey).data(), Terminated(record.szAlias).data());
}

int SetReplDomain(HSESSIONCTX session, BYTE* data, DWORD data_len, DWORD) {
  // The search stops at data_len, so an unterminated buffer is refused here before anything treats
  // it as a C string.
  const void* end = std::memchr(data, '\0', data_len);
  if (end == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Domain is not null terminated.", "data_len=%u", data_len);
    return D_INVALID_PARAM;
  }
  // Counts the bytes before the first terminator, not the buffer size: "ab", a zero byte and three
  // more bytes give data_len 6 but len 2. A length equal to REPL_DOMAIN_MAX_LEN is still accepted,
  // and so is an empty domain at this point.
  const size_t len = static_cast<size_t>(static_cast<const BYTE*>(end) - data);
  if (len > REPL_DOMAIN_MAX_LEN) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Domain too long.", "domain_len=%zu max_len=%d", len,
                 REPL_DOMAIN_MAX_LEN);
    return D_INVALID_PARAM;
  }
  return ModStatSetReplDomain(session, reinterpret_cast<const char*>(data));
}

int EftdGetConfJson(HSESSIONCTX session, BYTE* data, DWORD, DWORD) {
  char* text = nullptr;
  const int rv = Mod_Eftd_Get_Conf_Json(session, &text);
  // The buffer receives the pointer itself, not the text, hence the exact size of sizeof(char*) in
  // the table. It is written even when the call fails, and is null then unless the call set it.
  std::memcpy(data, &text, sizeof(text));
  return rv;
}

// A code missing from this table is rejected as an invalid parameter. Codes should be unique,
// because the lookup stops at the first match.
constexpr Operation kOperations[] = {
    {AO_KEEPALIVE, "Param: AO_KEEPALIVE", Buffer::kIgnored, 0, KeepAlive},
    {AO_SET_DATE_TIME, "Param: AO_SET_DATE_TIME", Buffer::kAtLeast, 36, SetDateTime},
    {AO_SET_PWD_SEC_POLICY, "Param: AO_SET_PWD_SEC_POLICY", Buffer::kAtLeast, sizeof(PWD_SEC_POLICY), SetPwdPolicy},
    {AO_GET_PWD_SEC_POLICY, "Param: AO_GET_PWD_SEC_POLICY", Buffer::kAtLeast, sizeof(PWD_SEC_POLICY), GetPwdPolicy},
    {AO_REPL_UPDATE, "Param: AO_REPL_UPDATE", Buffer::kNull, 0, ReplUpdate},
    {AO_REPL_NODE_MESSAGE, "Param: AO_REPL_NODE_MESSAGE", Buffer::kAtLeast, sizeof(REPL_NODE_MSG), ReplNodeMessage},
    {AO_LOG_CACHE_STATE, "Param: AO_LOG_CACHE_STATE", Buffer::kAtLeast, sizeof(DWORD), LogCacheState},
    {AO_LOG_CACHE_ENABLE, "Param: AO_LOG_CACHE_ENABLE", Buffer::kNull, 0, LogCacheEnable},
    {AO_LOG_CACHE_DISABLE, "Param: AO_LOG_CACHE_DISABLE", Buffer::kNull, 0, LogCacheDisable},
    {AO_SET_TLS_BUNDLE, "Param: AO_SET_TLS_BUNDLE", Buffer::kAtLeast, sizeof(TLS_BUNDLE_INFO), SetTlsBundle},
    {AO_EFTD_ACTIVATE, "Param: AO_EFTD_ACTIVATE", Buffer::kNull, 0, EftdActivate},
    {AO_EFTD_DEACTIVATE, "Param: AO_EFTD_DEACTIVATE", Buffer::kNull, 0, EftdDeactivate},
    {AO_EFTD_RESET_CONF, "Param: AO_EFTD_RESET_CONF", Buffer::kNull, 0, EftdResetConf},
    {AO_EFTD_GET_CONF, "Param: AO_EFTD_GET_CONF", Buffer::kExact, sizeof(VQ_EFTD_CONF_LIST), EftdGetConf},
    {AO_EFTD_SET_MSG_HEADER_LEN, "Param: AO_EFTD_SET_MSG_HEADER_LEN", Buffer::kAtLeast, 1, EftdSetMsgHeaderLen},
    {AO_EFTD_SET_PIN_LEN, "Param: AO_EFTD_SET_PIN_LEN", Buffer::kAtLeast, 1, EftdSetPinLen},
    {AO_GET_GLOBAL_OBJ_STATS, "Param: AO_GET_GLOBAL_OBJ_STATS", Buffer::kAtLeast, sizeof(VQ_GLOBAL_OBJ_STATS),
     GetGlobalObjStats},
    {AO_GET_SEC_POLICY_GFLAGS, "Param: AO_GET_SEC_POLICY_GFLAGS", Buffer::kAtLeast, sizeof(DWORD),
     GetSecPolicyGflags},
    {AO_SET_SEC_POLICY_GFLAGS, "Param: AO_SET_SEC_POLICY_GFLAGS", Buffer::kAtLeast, sizeof(DWORD),
     SetSecPolicyGflags},
    {AO_GET_HMON_INFO, "Param: AO_GET_HMON_INFO", Buffer::kAtLeast, sizeof(VQ_HMON_INFO), GetHmonInfo},
    {AO_DRBG_HEALTH_TEST, "Param: AO_DRBG_HEALTH_TEST", Buffer::kNull, 0, DrbgHealthTest},
    {AO_TSSP_ZERO_COMPLETED, "Param: AO_TSSP_ZERO_COMPLETED", Buffer::kNull, 0, TsspZeroCompleted},
    {AO_EFTD_SET_ALIAS, "Param: AO_EFTD_SET_ALIAS", Buffer::kAtLeast, sizeof(VQ_EFTD_KEY_ALIAS), EftdSetAlias},
    {AO_EFTD_SET_RESTRICT_KCV, "Param: AO_EFTD_SET_RESTRICT_KCV", Buffer::kAtLeast, 1, EftdSetRestrictKcv},
    {AO_SET_REPL_DOMAIN, "Param: AO_SET_REPL_DOMAIN", Buffer::kAtLeast, 1, SetReplDomain},
    {AO_EFTD_GET_CONF_JSON, "Param: AO_EFTD_GET_CONF_JSON", Buffer::kExact, sizeof(char*), EftdGetConfJson},
};

// Returns the log message for a retired code, or null for any other code, which tells AdmOperation
// to carry on with the lookup.
const char* DeprecatedName(DWORD param) {
  switch (param) {
    case AO_ADD_CLUSTER_LIST: return "AO_ADD_CLUSTER_LIST (DEPRECATED!)";
    case AO_DEL_CLUSTER_LIST: return "AO_DEL_CLUSTER_LIST (DEPRECATED!)";
    case AO_GET_CLUSTER_LIST: return "AO_GET_CLUSTER_LIST (DEPRECATED!)";
    case AO_RST_CLUSTER_LIST: return "AO_RST_CLUSTER_LIST (DEPRECATED!)";
    default: return nullptr;
  }
}

// Linear scan; the result points into the constant table, so it stays valid for the life of the
// program. Null means the code is unknown.
const Operation* FindOperation(DWORD param) {
  for (const Operation& op : kOperations)
    if (op.code == param) return &op;
  return nullptr;
}

int CheckBuffer(HSESSIONCTX session, const Operation& op, const BYTE* data, DWORD data_len) {
  // The %p format expects a void pointer, so the log calls use this copy rather than the BYTE
  // pointer.
  const void* ptr = data;
  switch (op.buffer) {
    case Buffer::kIgnored:
      return D_SUCCESS;
    case Buffer::kNull:
      // Only the pointer counts here: a null buffer passes whatever data_len says.
      if (data == nullptr) return D_SUCCESS;
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid data. Must be NULL.", "data=%p data_len=%u", ptr, data_len);
      return D_INVALID_PARAM;
    case Buffer::kAtLeast:
    case Buffer::kExact:
      break;
  }
  // Tested before the length, so null with length 0 yields D_INVALID_PARAM, not
  // D_INVALID_DATA_LENGTH.
  if (data == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid data. Cannot be NULL.", "data=%p data_len=%u", ptr, data_len);
    return D_INVALID_PARAM;
  }
  if (op.buffer == Buffer::kAtLeast && data_len < op.size) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data len.", "data=%p data_len=%u expected_data_len=%d", ptr,
                 data_len, static_cast<int>(op.size));
    return D_INVALID_DATA_LENGTH;
  }
  // A longer buffer fails here as well: for a size of 8, both 7 and 9 are refused, whereas
  // kAtLeast would take 9.
  if (op.buffer == Buffer::kExact && data_len != op.size) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data len.", "data_len=%u expected_data_len=%zu", data_len,
                 static_cast<size_t>(op.size));
    return D_INVALID_DATA_LENGTH;
  }
  return D_SUCCESS;
}

}  // namespace

int AdmOperation(HSESSIONCTX session, DWORD param, BYTE* data, DWORD data_len, DWORD flags) {
  // The handle is dereferenced at once, so the caller must pass a valid session. This test comes
  // first, so in any other state even an unknown code gets D_INVALID_STATE.
  if (AsSession(session)->nState != kSessionReady) {
    VQ_LOG_ERROR(session, D_INVALID_STATE, "Invalid session state.", nullptr);
    return D_INVALID_STATE;
  }
  // Retired codes have no table row; without this step they would come back as D_INVALID_PARAM
  // instead of D_DEPRECATED.
  if (const char* name = DeprecatedName(param)) {
    VQ_LOG_ERROR(session, D_DEPRECATED, name, nullptr);
    return D_DEPRECATED;
  }
  const Operation* op = FindOperation(param);
  if (op == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "param=%u", param);
    return D_INVALID_PARAM;
  }
  // Logged before the buffer check, so a call with a bad buffer still shows which operation was
  // asked for.
  VQ_LOG_STEP(session, op->step, nullptr);
  VQ_RETURN_IF_ERROR(CheckBuffer(session, *op, data, data_len));
  return op->run(session, data, data_len, flags);
}
