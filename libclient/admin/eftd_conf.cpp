// SPDX-License-Identifier: Apache-2.0
#include "admin/eftd_conf.h"

#include <cmath>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_memory.h"

namespace {

using nlohmann::json;

// A number or a boolean narrowed to the field's width; nothing else counts.
bool ReadNumber(const json& value, uint64_t* out) {
  // The unsigned test must come before the integer one, because is_number_integer() is true for
  // unsigned values as well. Callers narrow the result by cutting off the high bits, so for a BYTE
  // field 300 becomes 44 and -1 becomes 255.
  if (value.is_boolean()) {
    *out = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    *out = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    *out = static_cast<uint64_t>(value.get<int64_t>());
  } else if (value.is_number_float()) {
    // The fraction is dropped, so 3.9 gives 3. The limit lies just below 2^63, since converting a
    // larger double to int64_t is undefined; such values, infinities and NaN give 0.
    const double d = value.get<double>();
    // Out-of-range doubles have no integer value to keep the low bits of.
    *out = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : 0;
  } else {
    // Strings, null, arrays and objects end here with *out untouched, and the caller reports them
    // like a missing member.
    return false;
  }
  return true;
}

// A longer text is cut and not refused. The field must have room for kEftdNameMax bytes and the
// terminator.
void CopyName(char* field, const std::string& text) {
  const size_t n = std::min(text.size(), kEftdNameMax);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

int Json2EftConf(const json& partition, VQ_EFTD_CONF* conf) {
  // Clearing the entry first leaves a null alias pointer and a zero count on each early return,
  // which is what FreeEftdConfList needs to release a half-read list.
  std::memset(conf, 0, sizeof(*conf));
  if (!partition.is_object()) {
    VQ_LOG_ERROR(nullptr, D_JSON_PARSE_ERROR, "EFTd partition conf is not a JSON object.", nullptr);
    return D_JSON_PARSE_ERROR;
  }
  // The position in this table selects the case in the switch below, so a member added or moved
  // here must be changed there too. All five are required.
  struct Member {
    const char* name;
    uint64_t value;
  } members[] = {{"eftd", 0}, {"activ", 0}, {"msg-hdr-len", 0}, {"pin-len", 0}, {"restrict-kcv", 0}};
  for (size_t i = 0; i < std::size(members); ++i) {
    const auto it = partition.find(members[i].name);
    if (it == partition.end() || !ReadNumber(*it, &members[i].value)) {
      VQ_LOG_ERROR(nullptr, D_JSON_VALUE_NOT_FOUND, "Failed to find EFTd conf key in JSON.",
                   "json_error_msg=%s", it == partition.end() ? "key not found" : "type must be number");
      return D_JSON_VALUE_NOT_FOUND;
    }
    switch (i) {  // fields read before a failure keep their values
      case 0: conf->dwPartition = static_cast<DWORD>(members[i].value); break;
      case 1: conf->bIsActive = static_cast<BYTE>(members[i].value); break;
      case 2: conf->bMsgHeaderLen = static_cast<BYTE>(members[i].value); break;
      case 3: conf->bPinLen = static_cast<BYTE>(members[i].value); break;
      default: conf->bRestrictKcv = static_cast<BYTE>(members[i].value); break;
    }
  }
  const auto aliases = partition.find("alias");
  // Aliases are optional: a missing, empty or non-array "alias" is a success with count 0 and a
  // null pointer.
  if (aliases == partition.end() || !aliases->is_array() || aliases->empty()) {
    VQ_LOG_STEP(nullptr, nullptr,
                "partition=%u is_active=%d msg_header_len=%d pin_len=%d restrict_kcv=%d key_alias_count=0",
                conf->dwPartition, conf->bIsActive, conf->bMsgHeaderLen, conf->bPinLen, conf->bRestrictKcv);
    return D_SUCCESS;
  }
  // The size is worked out in 64 bits and compared with UINT32_MAX because Malloc is given a
  // 32-bit size; a cut-off size would yield a table too small for the loop below.
  const uint64_t bytes = static_cast<uint64_t>(aliases->size()) * sizeof(VQ_EFTD_KEY_ALIAS);
  auto* table = bytes <= UINT32_MAX ? static_cast<VQ_EFTD_KEY_ALIAS*>(Malloc(static_cast<uint32_t>(bytes))) : nullptr;
  if (table == nullptr) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Failed to allocate key alias buffer.", "requested_size=%llu",
                 static_cast<unsigned long long>(bytes));
    return D_MEMORY_ALLOC;
  }
  std::memset(table, 0, static_cast<size_t>(bytes));
  // Counts the entries written, which can be fewer than the array's elements. The table has room
  // for all of them, and the unused ones at the end stay zero.
  DWORD filled = 0;
  try {
    // Members are sorted by name, so the first one is the one whose name
    // sorts first. An element that is not an object iterates as itself
    // (under an empty name, or its index for an array); null has none.
    for (const json& element : *aliases) {
      auto items = element.items();
      auto first = items.begin();
      // Null and empty objects or arrays have no first member and are skipped without using up an
      // entry.
      if (first == items.end()) continue;
      const std::string name = first.key();
      // get throws when the value is not a string, so {"k":1} ends in the handler below and fails
      // the whole partition, while {"k":"a"} gives key "k" and alias "a".
      const std::string alias = first.value().get<std::string>();
      CopyName(table[filled].szKey, name);
      CopyName(table[filled].szAlias, alias);
      ++filled;
    }
  } catch (const json::exception& e) {
    // The table is not yet attached to conf, so nobody else could release it. From the assignment
    // to pstKeyAlias onward it belongs to the list and is freed by FreeEftdConfList.
    Free(table);
    VQ_LOG_ERROR(nullptr, D_JSON_PARSE_ERROR, "Invalid EFTd key alias in JSON.", "json_error_msg=%s", e.what());
    return D_JSON_PARSE_ERROR;
  }
  conf->dwKeyAliasCount = filled;
  conf->pstKeyAlias = table;
  VQ_LOG_STEP(nullptr, nullptr,
              "partition=%u is_active=%d msg_header_len=%d pin_len=%d restrict_kcv=%d key_alias_count=%u",
              conf->dwPartition, conf->bIsActive, conf->bMsgHeaderLen, conf->bPinLen, conf->bRestrictKcv, filled);
  return D_SUCCESS;
}

// Serves the requests whose only answer is a return code. It also writes the exit log line, so
// callers that log their entry must not log the exit again.
int ExchangeStatus(HSESSIONCTX session, const vq::wire::Request& req, const char* what) {
  const int rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't receive data.", "request=%s", what);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

}  // namespace

void FreeEftdConfList(VQ_EFTD_CONF_LIST* list) {
  if (list == nullptr) return;
  if (list->pstConf != nullptr) {
    // The alias tables must go first, as their pointers are stored in the table freed next.
    for (DWORD i = 0; i < list->dwCount; ++i) Free(list->pstConf[i].pstKeyAlias);
    Free(list->pstConf);
  }
  // With the pointer null and the count 0, a second call on the same list finds nothing to free.
  list->dwCount = 0;
  list->pstConf = nullptr;
}

// The old contents are overwritten and not freed, so a list that is being reused must go through
// FreeEftdConfList first.
int Json2EftConfList(const BYTE* data, size_t data_len, VQ_EFTD_CONF_LIST* list) {
  list->dwCount = 0;
  list->pstConf = nullptr;
  const BYTE* begin = data_len == 0 ? nullptr : data;
  // With exceptions turned off, malformed text comes back as a discarded value. An empty document
  // is given the same value directly, so one test below covers both.
  const json document = begin == nullptr ? json(json::value_t::discarded)
                                         : json::parse(begin, begin + data_len, nullptr, false, false);
  if (document.is_discarded() || !document.is_object()) {
    VQ_LOG_ERROR(nullptr, D_JSON_PARSE_ERROR, "Failed to parse EFTd conf JSON.", "data_len=%zu", data_len);
    return D_JSON_PARSE_ERROR;
  }
  const auto partitions = document.find("prt");
  if (partitions != document.end() && !partitions->is_array()) {
    VQ_LOG_ERROR(nullptr, D_JSON_PARSE_ERROR, "EFTd conf partition list is not an array.", "data_len=%zu", data_len);
    return D_JSON_PARSE_ERROR;
  }
  // Without "prt" the whole document is taken as the one partition; with it there is one entry for
  // each element of the array.
  const size_t count = partitions != document.end() ? partitions->size() : 1;
  // An empty "prt" array is a valid configuration without partitions, and returning here avoids
  // asking for a zero-sized table.
  if (count == 0) {
    VQ_LOG_STEP(nullptr, nullptr, "partition_count=0");
    return D_SUCCESS;
  }
  const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(VQ_EFTD_CONF);
  auto* table = bytes <= UINT32_MAX ? static_cast<VQ_EFTD_CONF*>(Malloc(static_cast<uint32_t>(bytes))) : nullptr;
  if (table == nullptr) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Failed to allocate EFTd conf buffer.", "requested_size=%llu",
                 static_cast<unsigned long long>(bytes));
    return D_MEMORY_ALLOC;
  }
  std::memset(table, 0, static_cast<size_t>(bytes));
  // The table is attached with its full count before it is filled, so that a failure in the loop
  // can release everything through the list. Entries not reached yet are zero and hold no alias
  // table.
  list->dwCount = static_cast<DWORD>(count);
  list->pstConf = table;
  for (size_t i = 0; i < count; ++i) {
    const json& partition = partitions != document.end() ? (*partitions)[i] : document;
    const int rv = Json2EftConf(partition, &table[i]);
    if (rv != D_SUCCESS) {
      // One bad partition discards the ones already read, so the caller gets either the complete
      // list or an empty one.
      FreeEftdConfList(list);
      VQ_LOG_ERROR(nullptr, rv, "Failed to parse EFTd partition conf.", "index=%zu count=%zu", i, count);
      return rv;
    }
  }
  VQ_LOG_STEP(nullptr, nullptr, "partition_count=%zu", count);
  return D_SUCCESS;
}

int Mod_Eftd_Activate(HSESSIONCTX session, BYTE status) {
  VQ_LOG_ENTRY(session, "session_ptr=%p status=%d", session, status);
  // Only 0 and 1 are valid, and anything else is refused before a request is built.
  if (status > 1) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid status value.", "status=%d", status);
    return D_INVALID_PARAM;
  }
  EftdActivate rec{};
  rec.status = status;
  vq::wire::Request req(VQ_REQ_EFTD_ACTIVATE);
  req.BodyOf(rec);
  return ExchangeStatus(session, req, "activate");
}

int Mod_Eftd_Reset_Conf(HSESSIONCTX session) {
  VQ_LOG_ENTRY(session, "session_ptr=%p", session);
  vq::wire::Request req(VQ_REQ_EFTD_RESET_CONF);
  return ExchangeStatus(session, req, "reset");
}

int Mod_Eftd_Get_Conf_Raw(HSESSIONCTX session, std::vector<BYTE>* document) {
  VQ_LOG_ENTRY(session, "session_ptr=%p", session);
  vq::wire::Request req(VQ_REQ_EFTD_GET_CONF);
  // The reply has no fixed size, so it is collected in a vector. Both getters below build on this
  // raw document: one parses it, the other returns it as text.
  const int rv = vq::wire::Exchange(session, req, vq::wire::Grow{document});
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int Mod_Eftd_Get_Conf(HSESSIONCTX session, VQ_EFTD_CONF_LIST* list) {
  VQ_LOG_ENTRY(session, "session_ptr=%p list=%p", session, static_cast<void*>(list));
  // Cleared before the request goes out, so the caller's list is empty and not stale if the
  // exchange fails.
  list->dwCount = 0;
  list->pstConf = nullptr;
  std::vector<BYTE> document;
  int rv = Mod_Eftd_Get_Conf_Raw(session, &document);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't get EFTd conf.", nullptr);
    return rv;
  }
  rv = Json2EftConfList(document.data(), document.size(), list);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int Mod_Eftd_Get_Conf_Json(HSESSIONCTX session, char** json_text) {
  VQ_LOG_ENTRY(session, "session_ptr=%p json=%p", session, static_cast<void*>(json_text));
  *json_text = nullptr;
  std::vector<BYTE> document;
  const int rv = Mod_Eftd_Get_Conf_Raw(session, &document);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't get EFTd conf.", nullptr);
    return rv;
  }
  // One byte more than the document, for the terminator; the reply itself is not relied on to
  // carry one.
  const uint64_t size = static_cast<uint64_t>(document.size()) + 1;
  char* text = size <= UINT32_MAX ? static_cast<char*>(Malloc(static_cast<uint32_t>(size))) : nullptr;
  if (text == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Failed to allocate EFTd conf JSON buffer.", "requested_size=%llu",
                 static_cast<unsigned long long>(size));
    return D_MEMORY_ALLOC;
  }
  // An empty vector may return a null data pointer, which memcpy must not be given even for a
  // length of 0.
  if (!document.empty()) std::memcpy(text, document.data(), document.size());
  text[document.size()] = '\0';
  *json_text = text;
  VQ_LOG_EXIT(session, D_SUCCESS);
  return D_SUCCESS;
}

// The three settings below share this one-byte record and differ only in the request code. The
// value is sent as given, with no range check here.
int Mod_Eftd_Set_Byte_Len(HSESSIONCTX session, DWORD aap, BYTE len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p aap=%lu len=%d", session, static_cast<unsigned long>(aap), len);
  EftdSetByteLen rec{};
  rec.len = len;
  vq::wire::Request req(aap);
  req.BodyOf(rec);
  return ExchangeStatus(session, req, "set byte");
}

int Mod_Eftd_Set_Msg_Hdr_Len(HSESSIONCTX session, BYTE len) {
  return Mod_Eftd_Set_Byte_Len(session, VQ_REQ_EFTD_SET_HDR_LEN, len);
}

int Mod_Eftd_Set_Pin_Len(HSESSIONCTX session, BYTE len) {
  return Mod_Eftd_Set_Byte_Len(session, VQ_REQ_EFTD_SET_PIN_LEN, len);
}

int Mod_Eftd_Set_Restrict_Kcv(HSESSIONCTX session, BYTE restrict_kcv) {
  return Mod_Eftd_Set_Byte_Len(session, VQ_REQ_EFTD_SET_KCV, restrict_kcv);
}

// The key must be present and not empty, while the alias may be null or empty. ret is written only
// when the answer is false.
bool CheckEftdAliasParams(HSESSIONCTX session, const char* key, const char* alias, int& ret) {
  if (!CheckString(key, kEftdNameMax, false)) {
    ret = D_INVALID_PARAM;
    VQ_LOG_ERROR(session, ret, "Invalid key. Cannot be NULL, empty or exceed maximum length.", "key=%p max_len=%d",
                 static_cast<const void*>(key), static_cast<int>(kEftdNameMax));
    return false;
  }
  // strnlen stops after kEftdNameMax + 1 bytes, which is enough to tell a name of exactly the
  // maximum, which passes, from a longer one.
  if (alias != nullptr && strnlen(alias, kEftdNameMax + 1) > kEftdNameMax) {
    ret = D_INVALID_PARAM;
    VQ_LOG_ERROR(session, ret, "Alias length exceeds maximum.", "alias_len=%zu max_len=%d", std::strlen(alias),
                 static_cast<int>(kEftdNameMax));
    return false;
  }
  return true;
}

int Mod_Eftd_Set_Alias(HSESSIONCTX session, const char* key, const char* alias) {
  // The precision in the format limits how much of each name is logged, as this line runs before
  // their lengths are checked.
  VQ_LOG_ENTRY(session, "session_ptr=%p key=\"%.159s\" alias=\"%.159s\"", session, key ? key : "NULL",
               alias ? alias : "NULL");
  int rv = CheckSession(session);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid session.", nullptr);
    return rv;
  }
  if (!CheckEftdAliasParams(session, key, alias, rv)) {
    VQ_LOG_ERROR(session, rv, "Invalid parameters.", nullptr);
    return rv;
  }
  vq::wire::Request req(VQ_REQ_EFTD_SET_ALIAS);
  // Both names go into fixed-size fields of the request. Only the alias may be null, matching the
  // check above.
  req.TextField(key, sizeof(EftdSetAlias::key), D_INVALID_PARAM)
      .TextField(alias, sizeof(EftdSetAlias::alias), D_INVALID_PARAM, /*null_ok=*/true);
  return ExchangeStatus(session, req, "set alias");
}
