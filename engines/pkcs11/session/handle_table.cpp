// SPDX-License-Identifier: Apache-2.0
#include "session/handle_table.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fork_locks.h"
#include "locks.h"
#include "log/p11_log.h"
#include "module_state.h"
#include "session/making_names.h"
#include "session/session.h"

namespace vp11 {
namespace {

struct HandleInfo {
  void* pvAddress;
  int Type;
  CK_ULONG hOwner;
  std::string unicity;  // the object's unicity digest when indexed, else empty
  uint64_t generation;  // unique to this use of the slot
  std::string object;   // the object's id key (ObjectKey) when indexed, else empty
  // Neighbours (handles, 0 at an end) in the list the slot is on, in handle
  // order: the sessions, or the objects of the session that owns it.
  CK_ULONG prev = 0;
  CK_ULONG next = 0;
  bool linked = false;
  // A session's own objects, lowest and highest handle.
  CK_ULONG first_child = 0;
  CK_ULONG last_child = 0;
  // A token object this process made and wrote as one (CKA_TOKEN is fixed
  // from then on): a search need not ask its metadata whether it has become
  // another application's session object.
  bool token_settled = false;
};

std::array<std::unique_ptr<HandleInfo>, kHandleTableSize> pvHandleTable;
size_t nLastHandlePos = 0;
// The slots freed after the first pass, in the order they were freed: a
// new handle takes the one freed longest ago, so a closed handle (a
// session, an object) is handed out again only after every slot freed
// before it, never at the next open while others are free; a stale handle
// then answers "invalid" rather than naming another request's session.
// A ring, so that freeing never allocates.
std::array<uint16_t, kHandleTableSize> gFreedSlots;
size_t gFreedFirst = 0;
size_t gFreedCount = 0;
static_assert(kHandleTableSize <= 0x10000, "a freed slot's number fits its ring entry");

void NoteFreedSlot(size_t slot) {
  if (gFreedCount == kHandleTableSize) return;  // cannot happen: each slot is freed once per use
  gFreedSlots[(gFreedFirst + gFreedCount) % kHandleTableSize] = static_cast<uint16_t>(slot);
  ++gFreedCount;
}

void ForgetFreedSlots() {
  gFreedFirst = 0;
  gFreedCount = 0;
}
// One past the highest slot ever taken since the table was last emptied:
// the walks that must see every slot stop there.
size_t gHighWater = 0;
uint64_t gNextGeneration = 1;
// The sessions in handle order, and their number: a session's open, close
// and count touch only the sessions and its own objects, never the whole
// table.
CK_ULONG gFirstSession = 0;
CK_ULONG gLastSession = 0;
size_t gSessionCount = 0;
// Object handles by unicity digest, so finding an object's handle does not
// walk the table (a search of n objects would cost n x n).
std::unordered_map<std::string, CK_ULONG> gByUnicity;
// Looked up by a view of a key built on the stack: a search's match needs
// no string of its own.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
// The same handles by object id (and half of a key pair), so a search that
// meets objects with handles finds them without computing their digests.
std::unordered_map<std::string, CK_ULONG, ViewHash, std::equal_to<>> gByObject;
// Objects of this process between their maker's metadata write and its
// handle, by HSM name, with the maker's session (only a session object's
// entry is ever asked for). A few at a time, one per making thread: a list
// under a lock of its own, taken inside the table's when both are, so that
// noting and ending a making take no lock of the table.
struct Making {
  std::string name;
  CK_ULONG owner;
};
vq::platform::Lasting<vq::platform::ListedMutex> g_makings_lock("module makings",
                                                                vq::platform::fork_order::kP11Makings);
std::vector<Making> g_session_objects_making;
// Its size, read without the lock by an end that may find nothing to do.
std::atomic<size_t> g_making_count{0};

using MakingsLock = std::lock_guard<vq::platform::ListedMutex>;

// The maker's session of an object being made under name (the caller holds
// the makings' lock).
const Making* FindMaking_Unlocked(std::string_view name) {
  for (const Making& m : g_session_objects_making)
    if (m.name == name) return &m;
  return nullptr;
}

bool MakingOwner(std::string_view name, CK_ULONG* owner) {
  MakingsLock lock(g_makings_lock.get());
  const Making* m = FindMaking_Unlocked(name);
  if (m != nullptr) *owner = m->owner;
  return m != nullptr;
}

void ForgetMakings() {
  MakingsLock lock(g_makings_lock.get());
  g_session_objects_making.clear();
  g_making_count.store(0, std::memory_order_relaxed);
}

// The id key of an object: what its unicity digest is computed from.
std::string ObjectKey(const char* id, size_t id_len, int type) {
  std::string key(1, type == HM_PUBLIC_KEY ? 'P' : 'O');
  key.append(id, id_len);
  return key;
}

std::string UnicityKey(const uint8_t digest[kUnicityHashLen]) {
  return std::string(reinterpret_cast<const char*>(digest), kUnicityHashLen);
}

// Hashed after a public key's id, so that the two halves of a key pair get
// two handles. Its length is fixed (19 bytes).
constexpr char kPublicKeyLabel[] = "vq_p11_public_key__";
static_assert(sizeof(kPublicKeyLabel) - 1 == 19);
// The clock's digest input: 0x01 and "vq_hw_feature_clock".
constexpr char kHwClockUnicityName[] = "\x01vq_hw_feature_clock";
static_assert(sizeof(kHwClockUnicityName) - 1 == 20);

constexpr DWORD kMetaObjType = 503;
constexpr DWORD kMetaObjId = 506;
constexpr DWORD kMetaClass = 2;
constexpr DWORD kMetaKeyType = 1;
constexpr DWORD kMetaLocal = 6;
constexpr DWORD kMetaToken = 15;
constexpr int kMd5 = 1;
constexpr DWORD kMaxObjIdLen = 50;

bool InRange(CK_ULONG handle) { return handle >= 1 && handle <= kHandleTableSize; }

HandleInfo* Slot(CK_ULONG handle) { return InRange(handle) ? pvHandleTable[handle - 1].get() : nullptr; }

bool IsObjectType(int type) { return type >= HM_SECRET_KEY && type <= HM_HW_FEATURE; }

// The two ends of one of the lists.
struct ListEnds {
  CK_ULONG* first;
  CK_ULONG* last;
};

// The list a slot belongs on: the sessions, its owning session's objects,
// or none (a token object, the clock, an object whose owner is no session).
bool ListOf(const HandleInfo& info, ListEnds* ends) {
  if (info.Type == HM_SESSION) {
    *ends = {&gFirstSession, &gLastSession};
    return true;
  }
  HandleInfo* owner = info.hOwner != 0 ? Slot(info.hOwner) : nullptr;
  if (owner == nullptr || owner->Type != HM_SESSION) return false;
  *ends = {&owner->first_child, &owner->last_child};
  return true;
}

// Puts the slot of handle on its list, in handle order. New handles are
// mostly the highest, so the place is looked for from the end.
void Link(CK_ULONG handle) {
  HandleInfo& info = *pvHandleTable[handle - 1];
  ListEnds ends{};
  if (info.linked || !ListOf(info, &ends)) return;
  CK_ULONG before = *ends.last;
  while (before != 0 && before > handle) before = pvHandleTable[before - 1]->prev;
  const CK_ULONG after = before != 0 ? pvHandleTable[before - 1]->next : *ends.first;
  info.prev = before;
  info.next = after;
  (before != 0 ? pvHandleTable[before - 1]->next : *ends.first) = handle;
  (after != 0 ? pvHandleTable[after - 1]->prev : *ends.last) = handle;
  info.linked = true;
}

void Unlink(CK_ULONG handle) {
  HandleInfo& info = *pvHandleTable[handle - 1];
  ListEnds ends{};
  if (!info.linked || !ListOf(info, &ends)) return;
  (info.prev != 0 ? pvHandleTable[info.prev - 1]->next : *ends.first) = info.next;
  (info.next != 0 ? pvHandleTable[info.next - 1]->prev : *ends.last) = info.prev;
  info.prev = info.next = 0;
  info.linked = false;
}

CK_ULONG Fill(size_t slot, void* address, int type, CK_ULONG owner) {
  auto* info = new (std::nothrow) HandleInfo{address, type, owner, {}, gNextGeneration++, {}};
  if (info == nullptr) return 0;
  pvHandleTable[slot].reset(info);
  if (slot + 1 > gHighWater) gHighWater = slot + 1;
  const CK_ULONG handle = static_cast<CK_ULONG>(slot + 1);
  Link(handle);
  if (type == HM_SESSION) ++gSessionCount;
  return handle;
}

// A session's slot is freed: objects it still owned keep their owner's
// number but are on no list, so a later session of that number does not
// take them for its own.
void DropChildren(HandleInfo& session) {
  for (CK_ULONG child = session.first_child; child != 0;) {
    HandleInfo& info = *pvHandleTable[child - 1];
    child = info.next;
    info.prev = info.next = 0;
    info.linked = false;
  }
  session.first_child = session.last_child = 0;
}

// Empties every list (the table's slots are being emptied too).
void ForgetLists() {
  gFirstSession = gLastSession = 0;
  gSessionCount = 0;
  gHighWater = 0;
}

// The first handle after position (a slot number: the last handle an
// enumeration answered) on a list; member(handle) says whether a handle is
// on it. When the last answer is still on the list its neighbour is next;
// otherwise (freed meanwhile) the list is read from its start.
template <class Member>
CK_ULONG NextOnList(CK_ULONG first, int position, Member member) {
  const CK_ULONG last = static_cast<CK_ULONG>(position);
  CK_ULONG handle = first;
  if (last != 0 && member(last)) {
    handle = pvHandleTable[last - 1]->next;
  } else {
    while (handle != 0 && handle <= last) handle = pvHandleTable[handle - 1]->next;
  }
  return handle;
}

}  // namespace

CK_ULONG GenerateHandle(void* address, int type, CK_ULONG owner) {
  if (nLastHandlePos < kHandleTableSize && !pvHandleTable[nLastHandlePos]) {
    const CK_ULONG handle = Fill(nLastHandlePos, address, type, owner);
    if (handle != 0) ++nLastHandlePos;
    return handle;
  }
  while (gFreedCount != 0) {
    const size_t slot = gFreedSlots[gFreedFirst];
    if (pvHandleTable[slot]) {
      // Taken meanwhile (cannot happen: only this takes freed slots).
      gFreedFirst = (gFreedFirst + 1) % kHandleTableSize;
      --gFreedCount;
      continue;
    }
    const CK_ULONG handle = Fill(slot, address, type, owner);
    if (handle == 0) return 0;  // the slot stays first in line
    gFreedFirst = (gFreedFirst + 1) % kHandleTableSize;
    --gFreedCount;
    return handle;
  }
  return 0;
}

void* GetAddressByHandle(CK_ULONG handle, CK_ULONG owner) {
  if (!InRange(handle)) return nullptr;
  const HandleInfo* info = pvHandleTable[handle - 1].get();
  if (info == nullptr) return nullptr;
  if (owner != 0 && info->hOwner != owner) return nullptr;
  return info->pvAddress;
}

void FreeHandle(CK_ULONG handle) {
  if (!InRange(handle)) return;
  HandleInfo* info = pvHandleTable[handle - 1].get();
  if (info != nullptr) {
    Unlink(handle);
    if (info->Type == HM_SESSION) {
      DropChildren(*info);
      --gSessionCount;
    }
  }
  if (info != nullptr && !info->unicity.empty()) {
    const auto it = gByUnicity.find(info->unicity);
    if (it != gByUnicity.end() && it->second == handle) gByUnicity.erase(it);
  }
  if (info != nullptr && !info->object.empty()) {
    const auto it = gByObject.find(info->object);
    if (it != gByObject.end() && it->second == handle) gByObject.erase(it);
  }
  if (info != nullptr) NoteFreedSlot(handle - 1);
  pvHandleTable[handle - 1].reset();
}

int GetHandleType(CK_ULONG handle) {
  if (!InRange(handle) || !pvHandleTable[handle - 1]) return -1;
  return pvHandleTable[handle - 1]->Type;
}

namespace {
// Next slot at or after *position that matches; the position moves past it.
template <class Match>
const HandleInfo* NextMatch(int* position, CK_ULONG* handle, Match match) {
  if (position == nullptr || *position < 0) return nullptr;
  for (size_t slot = static_cast<size_t>(*position); slot < gHighWater; ++slot) {
    const HandleInfo* info = pvHandleTable[slot].get();
    if (info != nullptr && match(*info)) {
      *position = static_cast<int>(slot + 1);
      *handle = static_cast<CK_ULONG>(slot + 1);
      return info;
    }
  }
  return nullptr;
}

// The next session after *position, from the list of sessions.
CK_ULONG NextSession(int* position) {
  if (position == nullptr || *position < 0) return 0;
  const CK_ULONG handle = NextOnList(gFirstSession, *position, [](CK_ULONG h) {
    const HandleInfo* info = Slot(h);
    return info != nullptr && info->Type == HM_SESSION;
  });
  if (handle != 0) *position = static_cast<int>(handle);
  return handle;
}

}  // namespace

void* HandleAddressEnum(int type, int* position) {
  if (type == HM_SESSION) {
    const CK_ULONG handle = NextSession(position);
    return handle != 0 ? pvHandleTable[handle - 1]->pvAddress : nullptr;
  }
  CK_ULONG handle = 0;
  const HandleInfo* info = NextMatch(position, &handle, [type](const HandleInfo& i) { return i.Type == type; });
  return info != nullptr ? info->pvAddress : nullptr;
}

CK_ULONG HandleEnum(int type, int* position) {
  if (type == HM_SESSION) return NextSession(position);
  CK_ULONG handle = 0;
  NextMatch(position, &handle, [type](const HandleInfo& i) { return i.Type == type; });
  return handle;
}

CK_ULONG HandleEnumObjects(int* position) {
  CK_ULONG handle = 0;
  NextMatch(position, &handle, [](const HandleInfo& i) { return i.Type != HM_SESSION; });
  return handle;
}

CK_ULONG ChildHandleEnum(CK_ULONG owner, int* position) {
  CK_ULONG handle = 0;
  const HandleInfo* session = Slot(owner);
  if (session == nullptr || session->Type != HM_SESSION) {
    // No session of that number: whatever still names it as owner.
    NextMatch(position, &handle, [owner](const HandleInfo& i) { return i.hOwner == owner; });
    return handle;
  }
  if (position == nullptr || *position < 0) return 0;
  handle = NextOnList(session->first_child, *position, [owner](CK_ULONG h) {
    const HandleInfo* info = Slot(h);
    return info != nullptr && info->linked && info->Type != HM_SESSION && info->hOwner == owner;
  });
  if (handle != 0) *position = static_cast<int>(handle);
  return handle;
}

size_t SessionCount() { return gSessionCount; }

P11Key* GetKeyByHandle_Unlocked(CK_ULONG handle) {
  const int type = GetHandleType(handle);
  if (!IsObjectType(type)) return nullptr;
  return static_cast<P11Key*>(GetAddressByHandle(handle, 0));
}

P11Key* FindHandleAddressByUnicityData_Unlocked(const uint8_t digest[kUnicityHashLen], CK_ULONG* handle) {
  const auto it = gByUnicity.find(UnicityKey(digest));
  P11Key* key = it != gByUnicity.end() ? GetKeyByHandle_Unlocked(it->second) : nullptr;
  if (key != nullptr && std::memcmp(key->pbUnicityHash, digest, kUnicityHashLen) == 0) {
    if (handle != nullptr) *handle = it->second;
    return key;
  }
  if (handle != nullptr) *handle = 0;
  return nullptr;
}

namespace {
// Records the handle of a key record under its unicity digest (and its id
// key when it has one).
void IndexUnicity_Unlocked(CK_ULONG handle, const P11Key* record, std::string object = {}) {
  if (!InRange(handle) || !pvHandleTable[handle - 1]) return;
  std::string key = UnicityKey(record->pbUnicityHash);
  gByUnicity.emplace(key, handle);
  pvHandleTable[handle - 1]->unicity = std::move(key);
  if (!object.empty() && gByObject.emplace(object, handle).second)
    pvHandleTable[handle - 1]->object = std::move(object);
}

// The handle indexed under an object's id key; 0 when none.
CK_ULONG FindHandleByObject_Unlocked(std::string_view object) {
  const auto it = gByObject.find(object);
  return it != gByObject.end() && GetKeyByHandle_Unlocked(it->second) != nullptr ? it->second : 0;
}
}  // namespace

CK_ULONG HM_GenerateHandle(void* address, int type, CK_ULONG owner) {
  HandleWriteLock lock(HandleTableLock());
  return GenerateHandle(address, type, owner);
}

void HM_FreeHandle(CK_ULONG handle) {
  HandleWriteLock lock(HandleTableLock());
  FreeHandle(handle);
}

void HM_ForgetEveryHandle() {
  HandleWriteLock lock(HandleTableLock());
  for (auto& slot : pvHandleTable) slot.reset();
  gByUnicity.clear();
  gByObject.clear();
  // A session object the parent was making is the parent's, never the child's.
  ForgetMakings();
  ForgetLists();
  ForgetFreedSlots();
  nLastHandlePos = 0;
}

void* HM_GetAddressByHandle(CK_ULONG handle, CK_ULONG owner) {
  HandleReadLock lock(HandleTableLock());
  return GetAddressByHandle(handle, owner);
}

void* HM_GetAddressByHandleOfType(CK_ULONG handle, int type) {
  HandleReadLock lock(HandleTableLock());
  if (!InRange(handle)) return nullptr;
  const HandleInfo* info = pvHandleTable[handle - 1].get();
  return info != nullptr && info->Type == type ? info->pvAddress : nullptr;
}

int HM_GetHandleType(CK_ULONG handle) {
  HandleReadLock lock(HandleTableLock());
  return GetHandleType(handle);
}

void* HM_HandleAddressEnum(int type, int* position) {
  HandleReadLock lock(HandleTableLock());
  return HandleAddressEnum(type, position);
}

CK_ULONG HM_HandleEnum(int type, int* position) {
  HandleReadLock lock(HandleTableLock());
  return HandleEnum(type, position);
}

CK_ULONG HM_HandleEnumObjects(int* position) {
  HandleReadLock lock(HandleTableLock());
  return HandleEnumObjects(position);
}

CK_ULONG HM_ChildHandleEnum(CK_ULONG owner, int* position) {
  HandleReadLock lock(HandleTableLock());
  return ChildHandleEnum(owner, position);
}

size_t HM_SessionCount() {
  HandleReadLock lock(HandleTableLock());
  return SessionCount();
}

bool HM_IsHwFeature(CK_ULONG handle) { return HM_GetHandleType(handle) == HM_HW_FEATURE; }

int HM_GetKeyType(CK_ULONG handle) {
  HandleReadLock lock(HandleTableLock());
  const P11Key* key = GetKeyByHandle_Unlocked(handle);
  return key != nullptr ? key->nHandleManagerObjType : 0;
}

int HM_Class2HMType(CK_OBJECT_CLASS object_class) {
  const unsigned value = static_cast<unsigned>(object_class);
  switch (object_class) {
    case CKO_DATA:
      P11_LOG_DEBUG("Object Class CKO_DATA (0x%08x)", value);
      return HM_DATA;
    case CKO_CERTIFICATE:
      P11_LOG_DEBUG("Object Class CKO_CERTIFICATE (0x%08x)", value);
      return HM_CERTIFICATE;
    case CKO_PUBLIC_KEY:
      P11_LOG_DEBUG("Object Class CKO_PUBLIC_KEY (0x%08x)", value);
      return HM_PUBLIC_KEY;
    case CKO_PRIVATE_KEY:
      P11_LOG_DEBUG("Object Class CKO_PRIVATE_KEY (0x%08x)", value);
      return HM_PRIVATE_KEY;
    case CKO_SECRET_KEY:
      P11_LOG_DEBUG("Object Class CKO_SECRET_KEY (0x%08x)", value);
      return HM_SECRET_KEY;
    case CKO_HW_FEATURE:
      P11_LOG_DEBUG("Object Class CKO_HW_FEATURE (0x%08x)", value);
      return HM_HW_FEATURE;
    default:
      P11_LOG_DEBUG("Object Class not reconized(0x%08x)", value);
      return 0;
  }
}

int HM_GenerateUnicityData(const void* data, size_t length, int type, uint8_t digest[kUnicityHashLen]) {
  HHASHCTX hash = nullptr;
  int rv = DCreateHash(nullptr, kMd5, nullptr, OFFLINE_HASH, &hash);
  if (rv == 0) rv = DHashData(hash, static_cast<BYTE*>(const_cast<void*>(data)), static_cast<DWORD>(length), 0);
  if (rv == 0 && type == HM_PUBLIC_KEY)
    rv = DHashData(hash, reinterpret_cast<BYTE*>(const_cast<char*>(kPublicKeyLabel)), sizeof(kPublicKeyLabel) - 1, 0);
  if (rv == 0) {
    DWORD len = kUnicityHashLen;
    rv = DGetHashParam(hash, DHP_HASH_VALUE, digest, &len, 0);
    if (rv == 0 && len != kUnicityHashLen) rv = D_INVALID_DATA_LENGTH;
  }
  if (hash != nullptr) DDestroyHash(&hash);
  return rv;
}

// The HSM's name of the object a record describes; false (logged) when its
// metadata does not give one.
static bool ReadObjectId(const P11Key* record, char (&object_id)[66], DWORD* id_len) {
  *id_len = sizeof(object_id) - 1;
  const int rv = DGetObjMetadata(record->hObjectMeta, kMetaObjId, object_id, id_len, 0);
  if (rv != 0) {
    P11_LOG_LIB_ERROR(kLogError, rv, "Failed get object metadata attribute(obj id). HSMErr: %d", rv);
    return false;
  }
  return true;
}

// A session object (its metadata says CKA_TOKEN false) that has a handle
// here: this process's own while a session owns the handle or makes the
// object; a handle no session owns was given when the object did not say
// so yet, while another application was making it, and it is not listed.
static bool HiddenSessionObject_Unlocked(CK_ULONG handle, std::string_view name) {
  CK_ULONG owner = 0;
  if (pvHandleTable[handle - 1]->hOwner != 0 || MakingOwner(name, &owner)) return false;
  P11_LOG_DEBUG("Session object of another application skipped. Object name: %.*s", static_cast<int>(name.size()),
                name.data());
  return true;
}

void HM_NoteSessionObjectMaking(const std::string& name, CK_ULONG owner) {
  MakingsLock lock(g_makings_lock.get());
  g_session_objects_making.push_back(Making{name, owner});
  g_making_count.store(g_session_objects_making.size(), std::memory_order_relaxed);
}

void HM_EndSessionObjectMaking(const std::string& name) {
  // The count is only ever raised by the thread's own note, before this.
  if (g_making_count.load(std::memory_order_relaxed) == 0) return;
  MakingsLock lock(g_makings_lock.get());
  for (auto it = g_session_objects_making.begin(); it != g_session_objects_making.end(); ++it) {
    if (it->name == name) {
      *it = std::move(g_session_objects_making.back());
      g_session_objects_making.pop_back();
      break;
    }
  }
  g_making_count.store(g_session_objects_making.size(), std::memory_order_relaxed);
}

void HM_ForgetSessionObjectMaking() { ForgetMakings(); }

size_t HM_SessionObjectMakingCount() {
  MakingsLock lock(g_makings_lock.get());
  return g_session_objects_making.size();
}

namespace {
// The record an object's handle holds takes a newer reading of its
// metadata; what it gives up (or the reading, when the one it holds was
// read later) is handed back for the caller to destroy outside the lock.
HOBJMETACTX TakeReading_Unlocked(P11Key* existing, HOBJMETACTX* meta, uint64_t stamp) {
  HOBJMETACTX dropped = *meta;
  *meta = nullptr;
  if (existing->hObjectMeta == nullptr || stamp < existing->meta_stamp) return dropped;
  std::swap(existing->hObjectMeta, dropped);
  existing->meta_stamp = stamp;
  existing->usage_known.store(0, std::memory_order_release);
  existing->usage_false.store(0, std::memory_order_relaxed);
  return dropped;
}

// A handle the table already has for an object a search met: the reading
// is taken or dropped (*meta null afterwards), or the object is another
// application's session object (*hidden). The caller holds the table
// exclusively.
CK_ULONG FoundHandle_Unlocked(CK_ULONG handle, const char* object_id, DWORD id_len, HOBJMETACTX* meta,
                              uint64_t stamp, bool* hidden, HOBJMETACTX* dropped) {
  HandleInfo& info = *pvHandleTable[handle - 1];
  // A handle no session owns was given to a token object; a search that
  // met another application's session object between its making and its
  // metadata write took it for one. The metadata read now tells.
  CK_BBOOL token = CK_TRUE;
  DWORD token_len = 1;
  if (info.hOwner == 0 && !info.token_settled && DGetObjMetadata(*meta, kMetaToken, &token, &token_len, 0) == 0 &&
      token_len == 1 &&
      token == CK_FALSE && HiddenSessionObject_Unlocked(handle, std::string_view(object_id, id_len))) {
    *hidden = true;
    *dropped = *meta;
    *meta = nullptr;
    return 0;
  }
  *dropped = TakeReading_Unlocked(static_cast<P11Key*>(info.pvAddress), meta, stamp);
  return handle;
}
}  // namespace

CK_ULONG HM_GenerateUniqueHandleEx(HOBJMETACTX* meta, int type, uint64_t stamp, bool* is_new, bool* hidden) {
  if (is_new != nullptr) *is_new = false;
  bool hidden_here = false;
  if (hidden == nullptr) hidden = &hidden_here;
  *hidden = false;
  if (meta == nullptr || *meta == nullptr) return 0;
  char object_id[66];
  DWORD id_len = sizeof(object_id) - 1;
  int rv = DGetObjMetadata(*meta, kMetaObjId, object_id, &id_len, 0);
  if (rv != 0) {
    P11_LOG_LIB_ERROR(kLogError, rv, "Failed get object metadata attribute(obj id). HSMErr: %d", rv);
    return 0;
  }
  // A session object's name says whose it is from its making on, before
  // its metadata says anything: another process's is never listed here.
  // One is removed only when its own metadata says it is a session object
  // and its maker is known to have ended (no process can use it); one
  // without that record (its maker killed before the metadata write) is
  // left.
  const NameMaker maker = MakerOfName(std::string_view(object_id, strnlen(object_id, id_len)));
  if (maker == NameMaker::kAlive || maker == NameMaker::kGone) {
    const std::string name(object_id, strnlen(object_id, id_len));
    if (maker == NameMaker::kGone) {
      CK_BBOOL token = CK_TRUE;
      DWORD token_len = 1;
      if (DGetObjMetadata(*meta, kMetaToken, &token, &token_len, 0) == 0 && token_len == 1 && token == CK_FALSE)
        RecordGoneMakersObject(name);
    }
    P11_LOG_DEBUG("Session object of another application skipped. Object name: %s", name.c_str());
    HOBJMETACTX skipped = *meta;
    *meta = nullptr;
    DDestroyObjMetadata(&skipped, 0);
    *hidden = true;
    return 0;
  }
  // The id key (ObjectKey) on the stack: most matches already have their
  // handle, found by it with no digest and no allocation.
  char key[sizeof(object_id) + 1];
  key[0] = type == HM_PUBLIC_KEY ? 'P' : 'O';
  std::memcpy(key + 1, object_id, id_len);
  const std::string_view object(key, id_len + 1);
  HOBJMETACTX dropped = nullptr;
  CK_ULONG handle = 0;
  {
    HandleWriteLock lock(HandleTableLock());
    handle = FindHandleByObject_Unlocked(object);
    if (handle != 0) handle = FoundHandle_Unlocked(handle, object_id, id_len, meta, stamp, hidden, &dropped);
  }
  if (dropped != nullptr) DDestroyObjMetadata(&dropped, 0);
  if (*hidden) return 0;
  if (handle != 0) {
    P11_LOG_DEBUG("Object already has a handle. Handle: %lu", handle);
    return handle;
  }
  CK_BBOOL token = CK_FALSE;
  DWORD token_len = 1;
  rv = DGetObjMetadata(*meta, kMetaToken, &token, &token_len, 0);
  if (rv != 0) {
    P11_LOG_LIB_ERROR(kLogError, rv, "Failed get object metadata attribute(token). HSMErr: %d", rv);
    return 0;
  }
  auto* record = new (std::nothrow) P11Key{};
  if (record == nullptr) {
    P11_LOG_ERROR(CKR_HOST_MEMORY, "Failed to allocate pkcs#11 key.");
    return 0;
  }
  rv = HM_GenerateUnicityData(object_id, id_len, type, record->pbUnicityHash);
  if (rv != 0) {
    delete record;
    P11_LOG_LIB_ERROR(kLogError, rv, "Failed generate unicity data. HSMErr: %d", rv);
    return 0;
  }
  bool made = false;
  {
    HandleWriteLock lock(HandleTableLock());
    CK_ULONG owner = 0;
    if (FindHandleAddressByUnicityData_Unlocked(record->pbUnicityHash, &handle) != nullptr) {
      // Made by another thread since the look-up above.
      handle = FoundHandle_Unlocked(handle, object_id, id_len, meta, stamp, hidden, &dropped);
    } else if ((!token || maker == NameMaker::kThisProcess) &&
               !MakingOwner(std::string_view(object_id, id_len), &owner)) {
      // A session object of this process has its handle from its making on
      // (a search between the maker's write and its handle gives it one
      // owned by the maker's session) until its session ends: one that has
      // neither is another application's, or one whose removal is pending,
      // and no search here lists or owns it. So is one named as this
      // process names its own with neither, whatever its metadata says (or
      // before it says anything): where the machine is unknown, a process
      // of the same user and id elsewhere writes the same name's mark.
      *hidden = true;
      dropped = *meta;
      *meta = nullptr;
      P11_LOG_DEBUG("Session object of another application skipped. Object name: %.*s", static_cast<int>(id_len),
                    object_id);
    } else {
      record->hObjectMeta = *meta;
      record->meta_stamp = stamp;
      record->nHandleManagerObjType = type;
      handle = GenerateHandle(record, type, owner);
      if (handle != 0) {
        IndexUnicity_Unlocked(handle, record, std::string(object));
        *meta = nullptr;
        record = nullptr;
        made = true;
      } else {
        record->hObjectMeta = nullptr;  // still the caller's
      }
    }
  }
  delete record;
  if (dropped != nullptr) DDestroyObjMetadata(&dropped, 0);
  if (*hidden) return 0;
  if (made) {
    P11_LOG_DEBUG("Generate new handle. Handle: %lu Token: %d", handle, token ? 1 : 0);
    if (is_new != nullptr) *is_new = true;
  } else if (handle != 0) {
    P11_LOG_DEBUG("Object already has a handle. Handle: %lu", handle);
  }
  return handle;
}

uint64_t HM_NextMetaStamp() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

CK_ULONG HM_GenerateNewObjectHandle(P11Key* record, int type, CK_ULONG owner, bool* is_new) {
  if (is_new != nullptr) *is_new = false;
  if (record == nullptr) return 0;
  char object_id[66] = {};
  DWORD id_len = 0;
  if (!ReadObjectId(record, object_id, &id_len)) return 0;
  int rv = HM_GenerateUnicityData(object_id, id_len, type, record->pbUnicityHash);
  if (rv != 0) {
    P11_LOG_LIB_ERROR(kLogError, rv, "Failed generate unicity data. HSMErr: %d", rv);
    return 0;
  }
  CK_BBOOL token = CK_FALSE;
  DWORD token_len = 1;
  rv = DGetObjMetadata(record->hObjectMeta, kMetaToken, &token, &token_len, 0);
  if (rv != 0) {
    P11_LOG_LIB_ERROR(kLogError, rv, "Failed get object metadata attribute(token). HSMErr: %d", rv);
    return 0;
  }
  const CK_ULONG session_owner = token ? 0 : owner;
  std::string object = ObjectKey(object_id, id_len, type);
  HandleWriteLock lock(HandleTableLock());
  CK_ULONG handle = FindHandleByObject_Unlocked(object);
  P11Key* existing = handle != 0 ? GetKeyByHandle_Unlocked(handle)
                                 : FindHandleAddressByUnicityData_Unlocked(record->pbUnicityHash, &handle);
  if (existing != nullptr) {
    // Another session's search met the object on the HSM between its making
    // and now and gave it its handle: that handle stays the object's for
    // every session. It takes the maker's record, read after the maker wrote
    // the metadata, unless it holds one read later still (a search started
    // after that write, or a change of another session); a session object
    // belongs to the session that made it.
    HandleInfo& info = *pvHandleTable[handle - 1];
    info.Type = type;
    info.token_settled = token != CK_FALSE;
    if (info.hOwner != session_owner) {
      Unlink(handle);
      info.hOwner = session_owner;
      Link(handle);
    }
    existing->nHandleManagerObjType = type;
    if (existing->hObjectMeta == nullptr || record->meta_stamp > existing->meta_stamp) {
      std::swap(existing->hObjectMeta, record->hObjectMeta);
      std::swap(existing->meta_stamp, record->meta_stamp);
    }
    existing->usage_known.store(0, std::memory_order_release);
    existing->usage_false.store(0, std::memory_order_relaxed);
    P11_LOG_DEBUG("New object already has a handle. Handle: %lu Token: %d", handle, token ? 1 : 0);
    return handle;
  }
  record->nHandleManagerObjType = type;
  handle = GenerateHandle(record, type, session_owner);
  if (handle != 0) pvHandleTable[handle - 1]->token_settled = token != CK_FALSE;
  IndexUnicity_Unlocked(handle, record, std::move(object));
  P11_LOG_DEBUG("Generate new handle. Handle: %lu Token: %d", handle, token ? 1 : 0);
  if (handle != 0 && is_new != nullptr) *is_new = true;
  return handle;
}

bool HM_GetHSMObjMetaAttrib_Unlocked(CK_ULONG handle, DWORD id, void* buffer, DWORD* length) {
  const P11Key* key = GetKeyByHandle_Unlocked(handle);
  if (key == nullptr || key->hObjectMeta == nullptr) return false;
  return DGetObjMetadata(key->hObjectMeta, id, buffer, length, 0) == 0;
}

bool HM_GetHSMObjMetaAttrib(CK_ULONG handle, DWORD id, void* buffer, DWORD* length) {
  HandleReadLock lock(HandleTableLock());
  return HM_GetHSMObjMetaAttrib_Unlocked(handle, id, buffer, length);
}

std::string HM_GetHSMObjId(CK_ULONG handle) {
  char id[50] = {};
  DWORD len = sizeof(id) - 1;
  if (!HM_GetHSMObjMetaAttrib(handle, kMetaObjId, id, &len)) return {};
  return std::string(id, len);
}

int HM_GetHSMObjAlg(CK_ULONG handle) {
  uint32_t alg = 0;
  DWORD len = sizeof(alg);
  return HM_GetHSMObjMetaAttrib(handle, kMetaObjType, &alg, &len) ? static_cast<int>(alg) : 0;
}

bool HM_GetObjClass(CK_ULONG handle, CK_ULONG* value) {
  uint32_t v = 0;
  DWORD len = sizeof(v);
  if (value == nullptr || !HM_GetHSMObjMetaAttrib(handle, kMetaClass, &v, &len)) return false;
  *value = v;
  return true;
}

bool HM_GetObjType(CK_ULONG handle, CK_ULONG* value) {
  uint32_t v = 0;
  DWORD len = sizeof(v);
  if (value == nullptr || !HM_GetHSMObjMetaAttrib(handle, kMetaKeyType, &v, &len)) return false;
  *value = v;
  return true;
}

bool HM_GetObjLocal(CK_ULONG handle, CK_BBOOL* value) {
  DWORD len = 1;
  return value != nullptr && HM_GetHSMObjMetaAttrib(handle, kMetaLocal, value, &len);
}

bool HM_HasObjectMeta(CK_ULONG handle) {
  HandleReadLock lock(HandleTableLock());
  const P11Key* key = GetKeyByHandle_Unlocked(handle);
  return key != nullptr && key->hObjectMeta != nullptr;
}

namespace {
// A key kept beyond the call that opened it points at no library session.
void UnbindKey(HKEYCTX key) {
  HSESSIONCTX none = nullptr;
  if (key != nullptr) DSetKeyParam(key, DKP_SESSION, reinterpret_cast<BYTE*>(&none), sizeof(none), 0);
}

// The record's own library key, opened by name on first use (the caller
// holds the table exclusively).
int OpenRecordKey_Unlocked(P11Session* session, CK_ULONG handle, P11Key* record) {
  char name[kMaxObjIdLen + 1] = {};
  DWORD len = kMaxObjIdLen;
  if (DGetObjMetadata(record->hObjectMeta, kMetaObjId, name, &len, 0) != 0) {
    P11_LOG_LIB_ERROR_AS("HM_GetHsmKeyCtx", kLogError, D_KEY_NOT_EXISTS,
                         "HM_GetHSMObjMetaAttrib_Unlocked failed to retrieve HSM object name. pSession: %p  hObject: %lu",
                         static_cast<void*>(session), handle);
    return D_KEY_NOT_EXISTS;
  }
  int rv = DGetUserKey(session->ctx, name, 0, &record->hKey);
  if (g_flags.auto_reconnect && ConnectionLost(session, rv)) {
    P11_LOG_DEBUG_AS("HM_GetHsmKeyCtx",
                     "Connection error getting the key. Reconnecting and trying again. HSMErr: %d hObject: %lu", rv,
                     handle);
    if (CheckReconnectSession(session) == 0) rv = DGetUserKey(session->ctx, name, 0, &record->hKey);
  }
  if (rv != 0) {
    record->hKey = nullptr;
    P11_LOG_LIB_ERROR_AS("HM_GetHsmKeyCtx", kLogError, rv, "Failed to get HSM key. HSMErr: %d hObject: %lu", rv,
                         handle);
    return rv;
  }
  UnbindKey(record->hKey);
  record->opened_generation = ReopenGeneration();
  return 0;
}

// A record key opened before the last reopen of a lost connection is
// opened again (the caller holds the table exclusively).
int RefreshRecordKey_Unlocked(P11Session* session, CK_ULONG handle, P11Key* record) {
  if (record->hKey != nullptr && record->opened_generation == ReopenGeneration()) return 0;
  if (record->hKey != nullptr) DDestroyKey(&record->hKey, 0);
  return OpenRecordKey_Unlocked(session, handle, record);
}
}  // namespace

int HM_GetHsmKeyCtx(P11Session* session, CK_ULONG handle, HKEYCTX* key) {
  if (key == nullptr) return D_INVALID_PARAM;
  *key = nullptr;
  if (session == nullptr || session->ctx == nullptr) return D_INVALID_CONTEXT;
  int rv = 0;
  bool opened = false;
  {
    // Once opened, the record's key is only read (duplicated) until its
    // handle is detached, which takes the table exclusively.
    HandleReadLock lock(HandleTableLock());
    const P11Key* record = GetKeyByHandle_Unlocked(handle);
    if (record == nullptr || record->hObjectMeta == nullptr) return D_KEY_NOT_EXISTS;
    opened = record->hKey != nullptr && record->opened_generation == ReopenGeneration();
    if (opened) rv = DDuplicateKey(record->hKey, 0, key);
  }
  if (!opened) {
    HandleWriteLock lock(HandleTableLock());
    P11Key* record = GetKeyByHandle_Unlocked(handle);
    if (record == nullptr || record->hObjectMeta == nullptr) return D_KEY_NOT_EXISTS;
    if ((rv = RefreshRecordKey_Unlocked(session, handle, record)) != 0) return rv;
    rv = DDuplicateKey(record->hKey, 0, key);
  }
  if (rv == 0) rv = SetKeySession(session, *key);
  if (rv != 0 && *key != nullptr) DDestroyKey(key, 0);
  return rv;
}

namespace {
// Whether the record's usage flag id is stored false, asked of the metadata
// once (caller holds the table, shared at least).
bool UsageIsFalse_Unlocked(P11Key* record, DWORD id) {
  CK_BBOOL value = CK_TRUE;
  DWORD len = sizeof(value);
  const auto stored_false = [&] {
    return record->hObjectMeta != nullptr && DGetObjMetadata(record->hObjectMeta, id, &value, &len, 0) == 0 &&
           len == sizeof(value) && value == CK_FALSE;
  };
  if (id >= 32) return stored_false();
  const uint32_t bit = 1u << id;
  if ((record->usage_known.load(std::memory_order_acquire) & bit) != 0)
    return (record->usage_false.load(std::memory_order_relaxed) & bit) != 0;
  // Two readers may both ask: the metadata cannot change under the shared
  // lock, so they store the same answer.
  const bool result = stored_false();
  if (result) record->usage_false.fetch_or(bit, std::memory_order_relaxed);
  else record->usage_false.fetch_and(~bit, std::memory_order_relaxed);
  record->usage_known.fetch_or(bit, std::memory_order_release);
  return result;
}
}  // namespace

int HM_GetHsmKeyCtxForUse(P11Session* session, CK_ULONG handle, DWORD usage_id, HKEYCTX* key, KeyForUse* out) {
  if (key == nullptr || out == nullptr) return D_INVALID_PARAM;
  *key = nullptr;
  *out = KeyForUse{};
  if (session == nullptr || session->ctx == nullptr) return D_INVALID_CONTEXT;
  SpareKey& spare = session->spare_key;
  int rv = 0;
  bool opened = false;
  bool bound = false;
  {
    HandleReadLock lock(HandleTableLock());
    // The slot read once: GetKeyByHandle_Unlocked's checks, and the facts.
    const HandleInfo* info = InRange(handle) ? pvHandleTable[handle - 1].get() : nullptr;
    if (info == nullptr || !IsObjectType(info->Type)) return D_KEY_NOT_EXISTS;
    P11Key* record = static_cast<P11Key*>(info->pvAddress);
    if (record == nullptr || record->hObjectMeta == nullptr) return D_KEY_NOT_EXISTS;
    out->type = info->Type;
    out->generation = info->generation;
    out->usage_false = UsageIsFalse_Unlocked(record, usage_id);
    if (spare.key != nullptr && spare.handle == handle && spare.generation == out->generation) {
      *key = spare.key;
      out->alg = spare.alg;
      bound = spare.bound == session->ctx;
      spare.key = nullptr;
      opened = true;
    } else if (record->hKey != nullptr && record->opened_generation == ReopenGeneration()) {
      opened = true;
      rv = DDuplicateKey(record->hKey, 0, key);
    }
  }
  if (!opened) {
    HandleWriteLock lock(HandleTableLock());
    P11Key* record = GetKeyByHandle_Unlocked(handle);
    if (record == nullptr || record->hObjectMeta == nullptr) return D_KEY_NOT_EXISTS;
    if ((rv = RefreshRecordKey_Unlocked(session, handle, record)) != 0) return rv;
    rv = DDuplicateKey(record->hKey, 0, key);
  }
  if (rv == 0 && !bound) rv = SetKeySession(session, *key);
  if (rv != 0 && *key != nullptr) DDestroyKey(key, 0);
  return rv;
}

void HM_ReleaseHsmKeyCtx(HKEYCTX* key) {
  if (key != nullptr && *key != nullptr) DDestroyKey(key, 0);
}

P11Key* HM_DetachKeyHandle(CK_ULONG handle) {
  HandleWriteLock lock(HandleTableLock());
  P11Key* key = GetKeyByHandle_Unlocked(handle);
  if (key != nullptr) FreeHandle(handle);
  return key;
}

void HM_DestroyP11Key(P11Key* record, HSESSIONCTX library_session, DWORD flags) {
  if (record == nullptr) return;
  if (record->hKey != nullptr) {
    // Bound to the given session, or to none: the one it was last used on
    // may be closed, and nothing may reach a closed library session.
    DSetKeyParam(record->hKey, DKP_SESSION, reinterpret_cast<BYTE*>(&library_session), sizeof(library_session), 0);
    if (library_session == nullptr) flags &= ~static_cast<DWORD>(REMOVE_FROM_HSM);
    DDestroyKey(&record->hKey, flags);
  }
  if (record->hObjectMeta != nullptr) DDestroyObjMetadata(&record->hObjectMeta, 0);
  delete record;
}

void HM_FreeKeyHandle(HSESSIONCTX library_session, CK_ULONG handle) {
  HM_DestroyP11Key(HM_DetachKeyHandle(handle), library_session, 0);
}

CK_RV HM_GetClockObjectHandle(CK_OBJECT_HANDLE* handle) {
  if (handle == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t digest[kUnicityHashLen];
  const int rv = HM_GenerateUnicityData(kHwClockUnicityName, sizeof(kHwClockUnicityName) - 1, HM_HW_FEATURE, digest);
  if (rv != 0) {
    P11_LOG_LIB_ERROR(kLogError, rv, "Failed generate clock unicity data. HSMErr: %d", rv);
    return CKR_GENERAL_ERROR;
  }
  HandleWriteLock lock(HandleTableLock());
  CK_ULONG existing = 0;
  if (FindHandleAddressByUnicityData_Unlocked(digest, &existing) != nullptr) {
    *handle = existing;
    return CKR_OK;
  }
  auto* record = new (std::nothrow) P11Key{};
  if (record == nullptr) {
    P11_LOG_ERROR(CKR_HOST_MEMORY, "Failed to allocate clock object.");
    return CKR_HOST_MEMORY;
  }
  record->nHandleManagerObjType = HM_HW_FEATURE;
  std::memcpy(record->pbUnicityHash, digest, kUnicityHashLen);
  const CK_ULONG made = GenerateHandle(record, HM_HW_FEATURE, 0);
  IndexUnicity_Unlocked(made, record);
  if (made == 0) {
    delete record;
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to generate clock object handle.");
    return CKR_GENERAL_ERROR;
  }
  P11_LOG_DEBUG("Generate new clock handle. Handle: %lu", made);
  *handle = made;
  return CKR_OK;
}

void HM_ResetTableForTest() {
  HandleWriteLock lock(HandleTableLock());
  for (auto& slot : pvHandleTable) slot.reset();
  gByUnicity.clear();
  gByObject.clear();
  ForgetMakings();
  ForgetLists();
  ForgetFreedSlots();
  nLastHandlePos = 0;
}

}  // namespace vp11
