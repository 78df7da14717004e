// SPDX-License-Identifier: Apache-2.0
// Object search: the HSM matches the template's metadata and streams one
// record per object; each record becomes (or refreshes) the object's one
// handle.
#include <algorithm>
#include <new>
#include <vector>

#include "log/p11_log.h"
#include "module_state.h"
#include "object/attr_map.h"
#include "object/hw_clock.h"
#include "object/object_access.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "status.h"
#include "session/making_names.h"

namespace vp11 {
namespace {

// Runs a PKCS#11 search on a session in three steps, init, fetch and final, with bFindActive as
// the gate between them. By default C_FindObjectsInit reads every matching record into
// phSearchObjs and closes the HSM search, and C_FindObjects walks that array. With large_list set,
// hSearch stays open and each fetch pulls records from the HSM. Both ways pass the records through
// ObjMetadata2P11Handle with the stamp taken before the query. Hardware feature templates are
// matched against the clock object instead, and a public session gets an active but empty search.
constexpr DWORD kSearchBatch = 512;


// Frees the records but not the array that holds them. Null slots are skipped, so partly filled
// batches can be passed in.
void DestroyRecords(HOBJMETACTX* records, DWORD count) {
  for (DWORD i = 0; i < count; ++i)
    if (records[i] != nullptr) DDestroyObjMetadata(&records[i], 0);
}

CK_RV FindObjMetadataInit(P11Session* s, HOBJMETACTX params) {
  int code = 0;
  // s->ctx is read when the lambda runs, not captured beforehand, so a context replaced before a
  // run is the one used.
  AutoReconnect(&code, s, nullptr, "Failed initialize search.", [&] {
    HOBJMETASEARCHCTX search = nullptr;
    const int rv = DFindObjMetadataInit(s->ctx, params, &search, 0);
    s->hSearch = search;
    return rv;
  });
  if (code != 0) {
    // Cleared so that a later EndSearch does not try to end a search that never opened.
    s->hSearch = nullptr;
    P11_LOG_LIB_ERROR(kLogError, code, "Failed initialize search.");
    return LibRv(code);
  }
  return CKR_OK;
}

// Can be called repeatedly, since a null hSearch returns at once. A failure to end is only logged
// and the handle is dropped anyway.
void EndSearch(P11Session* s) {
  if (s->hSearch == nullptr) return;
  HOBJMETASEARCHCTX search = s->hSearch;
  const int code = DFindObjMetadataEnd(&search, 0);
  if (code != 0) P11_LOG_LIB_ERROR(kLogError, code, "Failed to end search.");
  s->hSearch = nullptr;
}

// Every match, in batches, until the HSM's end mark.
CK_RV FindAllObjMetadata(P11Session* s) {
  std::vector<HOBJMETACTX> all;
  std::vector<HOBJMETACTX> batch(kSearchBatch, nullptr);
  CK_RV rv = CKR_OK;
  for (;;) {
    DWORD got = 0;
    const int code = DFindObjMetadataCont(s->hSearch, batch.data(), kSearchBatch, &got, 0);
    if (code != 0 && code != D_NO_MORE_OBJECT) {
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to continue find operation.");
      rv = LibRv(code);
      break;
    }
    // The records are collected before the end mark is tested, because the last ones may arrive
    // together with D_NO_MORE_OBJECT. For 1200 matches the batches could be 512, 512 and 176; a
    // short batch without the mark just leads to one more call.
    all.insert(all.end(), batch.begin(), batch.begin() + got);
    if (got == 0 || code == D_NO_MORE_OBJECT) break;
  }
  const int end = [&] {
    HOBJMETASEARCHCTX search = s->hSearch;
    // hSearch is cleared before the end call, so a later EndSearch cannot end the same search
    // twice. This runs after a failed fetch as well.
    s->hSearch = nullptr;
    return DFindObjMetadataEnd(&search, 0);
  }();
  // An error from the fetch takes precedence over one from ending the search.
  if (rv == CKR_OK && end != 0) {
    P11_LOG_LIB_ERROR(kLogError, end, "Failed to end find operation.");
    rv = LibRv(end);
  }
  if (rv == CKR_OK && !all.empty()) {
    // Comes from DAlloc because CleanupFindObjCtx releases it with DFree. With no matches the
    // pointer stays null and both counters become 0, so C_FindObjects lists nothing.
    s->phSearchObjs = static_cast<HOBJMETACTX*>(DAlloc(static_cast<DWORD>(all.size() * sizeof(HOBJMETACTX))));
    if (s->phSearchObjs == nullptr) rv = CKR_HOST_MEMORY;
  }
  if (rv != CKR_OK) {
    DestroyRecords(all.data(), static_cast<DWORD>(all.size()));
    return rv;
  }
  // From here the session owns the records; nothing after this can fail, so none are freed twice.
  for (size_t i = 0; i < all.size(); ++i) s->phSearchObjs[i] = all[i];
  s->dwTotalSearchObjs = s->dwRemainingSearchObjs = static_cast<DWORD>(all.size());
  P11_LOG_DEBUG("Returned itens count: %u", static_cast<unsigned>(all.size()));
  return CKR_OK;
}

CK_RV StartFindSearch(P11Session* s, HOBJMETACTX params) {
  // A second attempt makes sense only where the whole result is read here. With large_list the
  // records are fetched later by C_FindObjects, which hands a lost connection to its caller.
  const int attempts = (g_flags.auto_reconnect && !g_flags.large_list) ? 2 : 1;
  CK_RV rv = g_flags.large_list ? ProbeBeforeOperation(s, nullptr, false) : CKR_OK;
  if (rv != CKR_OK) return rv;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      P11_LOG_DEBUG("Connection lost before the search results. Reconnecting and searching again.");
      EndSearch(s);
      CleanupFindObjCtx(s);
      if ((rv = ProbeBeforeOperation(s, nullptr, false)) != CKR_OK) return rv;
    }
    // Taken before the query and again for each attempt, so a record read by someone else during
    // the search counts as later than ours and is not replaced by it.
    s->search_stamp = HM_NextMetaStamp();
    rv = FindObjMetadataInit(s, params);
    if (rv != CKR_OK) return rv;
    if (g_flags.large_list) return CKR_OK;
    rv = FindAllObjMetadata(s);
    // Only a lost device leads to another round; any other result, success included, is final.
    if (rv != CKR_DEVICE_REMOVED) return rv;
  }
  return rv;
}

P11Session* SearchSession(CK_SESSION_HANDLE session, CK_RV* rv) {
  *rv = CheckCryptoKiInit();
  if (*rv != CKR_OK) {
    P11_LOG_ERROR(*rv, "PKCS#11 is not initialized.");
    return nullptr;
  }
  P11Session* s = FindSession(session);
  if (s == nullptr) {
    *rv = CKR_SESSION_HANDLE_INVALID;
    P11_LOG_ERROR(*rv, "Invalid session address.");
  }
  return s;
}

// The session of C_FindObjects and C_FindObjectsFinal: connected, with a
// search active; the refusals are logged under the caller's name.
P11Session* ActiveSearchSession(const char* caller, CK_SESSION_HANDLE session, CK_RV* rv) {
  // The returned pointer can be non-null even when *rv is an error, so callers must test *rv.
  P11Session* s = SearchSession(session, rv);
  // A public session's search is the empty one of C_FindObjectsInit.
  if (*rv == CKR_OK && StateOf(s) != SessionState::kPublic) *rv = UseSession(s);
  if (*rv == CKR_OK && !s->bFindActive) {
    *rv = CKR_OPERATION_NOT_INITIALIZED;
    P11_LOG_ERROR_AS(caller, *rv, "No search is active on this session.");
  }
  return s;
}

}  // namespace

// Frees only records not yet handed over. With 10 in total and 4 remaining, first is 6 and entries
// 6 to 9 are destroyed; entries 0 to 5 already went to the handle table or were dropped. hSearch
// and bFindActive are left alone.
void CleanupFindObjCtx(P11Session* s) {
  if (s == nullptr) return;
  if (s->phSearchObjs != nullptr) {
    const DWORD first = s->dwTotalSearchObjs - s->dwRemainingSearchObjs;
    DestroyRecords(s->phSearchObjs + first, s->dwRemainingSearchObjs);
    DFree(s->phSearchObjs);
    s->phSearchObjs = nullptr;
  }
  s->dwTotalSearchObjs = 0;
  s->dwRemainingSearchObjs = 0;
  s->bHwFeatureSearch = false;
  s->dwHwFeatureRemaining = 0;
}

void ReleaseFindState(P11Session* s) {
  if (s == nullptr) return;
  CleanupFindObjCtx(s);
  EndSearch(s);
  s->bFindActive = false;
}

// On an error return the record still belongs to the caller, who must destroy it.
CK_RV ObjMetadata2P11Handle(CK_OBJECT_HANDLE* handle, HOBJMETACTX* meta, uint64_t stamp) {
  CK_OBJECT_CLASS object_class = 0;
  const CK_RV rv = GetObjClassFromMeta(*meta, &object_class);
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "Failed to retrieve object's CLASS.");
    return rv;
  }
  const int type = HM_Class2HMType(object_class);
  bool is_new = false;
  // An object the parent process was making at the fork is its, not ours.
  bool hidden = ParentsMaking(*meta);
  // The handle table is never called for such a record, so it has to be destroyed here.
  if (hidden) DDestroyObjMetadata(meta, 0);
  // The table takes the record: into a new handle, into the handle the
  // object has (unless the one it holds was read later), or it drops it.
  const CK_OBJECT_HANDLE made =
      type != 0 && !hidden ? HM_GenerateUniqueHandleEx(meta, type, stamp, &is_new, &hidden) : 0;
  if (hidden) {
    // Another application's session object: not listed.
    *handle = 0;
    return CKR_OK;
  }
  // Also reached when the class maps to type 0, in which case the table was not asked.
  if (made == 0) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed generate object handle.");
    return CKR_GENERAL_ERROR;
  }
  *handle = made;
  P11_LOG_DEBUG("Returned handle: %lu Generated handle: %lu", made, is_new ? made : 0UL);
  return CKR_OK;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  P11_LOG_ENTRY("hSession: %lu pTemplate: %p ulCount: %lu", session, static_cast<void*>(attributes), count);
  CK_RV rv = CKR_OK;
  P11Session* s = SearchSession(session, &rv);
  if (rv == CKR_OK && attributes == nullptr && count != 0) rv = CKR_ARGUMENTS_BAD;
  // Tested before any cleanup, so a refused second init leaves the running search and its records
  // intact.
  if (rv == CKR_OK && s->bFindActive) {
    rv = CKR_OPERATION_ACTIVE;
    P11_LOG_ERROR(rv, "A search is already active on this session.");
  }
  if (rv == CKR_OK) rv = UseSession(s);
  if (rv == CKR_USER_NOT_LOGGED_IN) {
    // A public session sees the public objects only, and the module reaches
    // none without a login: the search is empty.
    CleanupFindObjCtx(s);
    s->bFindActive = true;
    rv = CKR_OK;
    P11_LOG_RETURN(kLogDebug, rv, "Public session: no object to find.");
    return rv;
  }
  if (rv == CKR_OK) {
    CleanupFindObjCtx(s);
    if (HwFeatureTemplateHasClass(attributes, count)) {
      s->bHwFeatureSearch = true;
      // The clock is the only candidate, so the count is 1 or 0.
      s->dwHwFeatureRemaining = HwClockMatchesTemplate(attributes, count) ? 1 : 0;
      s->bFindActive = true;
      P11_LOG_DEBUG("Hardware feature search. Matches: %u", static_cast<unsigned>(s->dwHwFeatureRemaining));
      P11_LOG_RETURN(kLogDebug, rv, nullptr);
      return rv;
    }
    HOBJMETACTX params = nullptr;
    if (DCreateObjMetadata(&params, 0) != 0) {
      rv = CKR_GENERAL_ERROR;
      P11_LOG_ERROR(rv, "Failed to create search parameters handle.");
    }
    // With count 0 the parameters stay empty, which in PKCS#11 asks for all objects.
    if (rv == CKR_OK && count != 0) {
      // With non-private objects support every object is visible: the
      // privacy flag plays no part in matching.
      std::vector<CK_ATTRIBUTE> filtered;
      for (CK_ULONG i = 0; i < count; ++i)
        if (!(g_flags.non_private_objects && attributes[i].type == CKA_PRIVATE)) filtered.push_back(attributes[i]);
      rv = P11Attributes2HSMObjMetadata(filtered.data(), static_cast<CK_ULONG>(filtered.size()), params);
      if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to populate search parameters list.");
    }
    if (rv == CKR_OK) {
      rv = StartFindSearch(s, params);
      if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to run search.");
    }
    // Needed only to start the search, so it is released on success and failure alike.
    if (params != nullptr) DDestroyObjMetadata(&params, 0);
    if (rv == CKR_OK) {
      s->bFindActive = true;
    } else {
      // bFindActive is still false here; dropping the handle and records lets the next init start
      // from nothing.
      EndSearch(s);
      CleanupFindObjCtx(s);
    }
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max_count, CK_ULONG_PTR count) {
  P11_LOG_ENTRY("hSession: %lu phObject: %p ulMaxObjectCount: %lu", session, static_cast<void*>(objects), max_count);
  // Checked before the session because the outputs are zeroed next, so later error returns leave a
  // count of 0.
  if (count == nullptr || (objects == nullptr && max_count != 0)) {
    P11_LOG_ERROR(CKR_ARGUMENTS_BAD, "Invalid output arguments.");
    return CKR_ARGUMENTS_BAD;
  }
  *count = 0;
  for (CK_ULONG i = 0; i < max_count; ++i) objects[i] = 0;
  CK_RV rv = CKR_OK;
  P11Session* s = ActiveSearchSession(__func__, session, &rv);
  if (rv != CKR_OK) {
    P11_LOG_RETURN(kLogError, rv, nullptr);
    return rv;
  }
  if (StateOf(s) == SessionState::kPublic) {
    P11_LOG_RETURN(kLogDebug, rv, "Public session: no object to find.");
    return rv;
  }
  if (s->bHwFeatureSearch) {
    // A call with max_count 0 does not use up the clock. The remaining count is cleared only once
    // a handle exists, so a failed call can be repeated.
    if (s->dwHwFeatureRemaining != 0 && max_count != 0) {
      rv = HM_GetClockObjectHandle(&objects[0]);
      if (rv != CKR_OK) {
        P11_LOG_ERROR(rv, "Failed to create clock object handle.");
      } else {
        s->dwHwFeatureRemaining = 0;
        *count = 1;
      }
    }
    P11_LOG_RETURN(kLogDebug, rv, "Returned itens count: %lu", *count);
    return rv;
  }
  if (g_flags.large_list) {
    if (s->hSearch == nullptr || max_count == 0) {
      P11_LOG_RETURN(kLogDebug, rv, "Returned itens count: %lu", *count);
      return rv;
    }
    // Records of other applications' session objects are dropped, and the
    // HSM asked for more, so that a short batch still means the end.
    CK_ULONG listed = 0;
    bool more = true;
    // Asks again for exactly what is still lacking: for max_count 10, if 3 of 10 records are
    // hidden, 7 are listed and the next round wants 3. The loop ends when the HSM returns fewer
    // than wanted or its end mark.
    while (more && listed < max_count) {
      const CK_ULONG want = max_count - listed;
      std::vector<HOBJMETACTX> batch(want, nullptr);
      DWORD got = 0;
      const int code = DFindObjMetadataCont(s->hSearch, batch.data(), static_cast<DWORD>(want), &got, 0);
      if (code != 0 && code != D_NO_MORE_OBJECT) {
        rv = LibRv(code);
        P11_LOG_LIB_ERROR(kLogError, code, "Failed to continue find operation.");
        for (CK_ULONG j = 0; j < max_count; ++j) objects[j] = 0;
        return rv;
      }
      more = got == want && code != D_NO_MORE_OBJECT;
      for (DWORD i = 0; i < got; ++i) {
        CK_OBJECT_HANDLE found = 0;
        rv = ObjMetadata2P11Handle(&found, &batch[i], s->search_stamp);
        if (rv != CKR_OK) {
          P11_LOG_ERROR(rv, "Failed create p11 handle from object metadata.");
          // Records before i were already taken or dropped, so only the failed one and those after
          // it are freed.
          DestroyRecords(batch.data() + i, got - i);
          for (CK_ULONG j = 0; j < max_count; ++j) objects[j] = 0;
          return rv;
        }
        if (found != 0) objects[listed++] = found;
      }
    }
    *count = listed;
  } else {
    CK_ULONG listed = 0;
    while (listed < max_count && s->dwRemainingSearchObjs != 0) {
      HOBJMETACTX* record = &s->phSearchObjs[s->dwTotalSearchObjs - s->dwRemainingSearchObjs];
      CK_OBJECT_HANDLE found = 0;
      rv = ObjMetadata2P11Handle(&found, record, s->search_stamp);
      if (rv != CKR_OK) {
        P11_LOG_ERROR(rv, "Failed create p11 handle from object metadata.");
        for (CK_ULONG j = 0; j < max_count; ++j) objects[j] = 0;
        return rv;
      }
      // Counted down only after the conversion succeeded, so a record that failed stays in the
      // array's remaining part and is freed by CleanupFindObjCtx. Hidden records are counted down
      // too, but fill no output slot.
      --s->dwRemainingSearchObjs;
      if (found != 0) objects[listed++] = found;
    }
    *count = listed;
  }
  P11_LOG_RETURN(kLogDebug, rv, "Returned itens count: %lu", *count);
  return rv;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  P11_LOG_ENTRY("hSession: %lu", session);
  CK_RV rv = CKR_OK;
  P11Session* s = ActiveSearchSession(__func__, session, &rv);
  if (rv == CKR_OK) ReleaseFindState(s);
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

}  // namespace vp11
