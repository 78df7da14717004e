// SPDX-License-Identifier: Apache-2.0
// handle_table.h - every session and object handle the module hands out is
// an index into one process-wide table of 16384 slots (handle = slot + 1).
// The raw functions expect lock 3 (HandleTableLock(): shared to read,
// exclusive to change) held by the caller; the HM_ functions take it
// themselves, shared for look-ups.
#ifndef VORAXP11_HANDLE_TABLE_H
#define VORAXP11_HANDLE_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

inline constexpr size_t kHandleTableSize = 0x4000;
inline constexpr size_t kUnicityHashLen = 16;

enum HandleType : int {
  HM_SESSION = 1,
  HM_SECRET_KEY = 2,
  HM_PRIVATE_KEY = 3,
  HM_PUBLIC_KEY = 4,
  HM_CERTIFICATE = 5,
  HM_DATA = 6,
  HM_HW_FEATURE = 7,
};

// The record behind an object handle; owned by the table from the moment a
// handle is made for it until the handle is detached.
struct P11Key {
  // Library key handle, opened on first use and bound to no library
  // session (sessions come and go; each use binds a copy to its own).
  HKEYCTX hKey = nullptr;
  // ReopenGeneration() when hKey was opened: one opened before a lost
  // connection was reopened is opened again, so a key the HSM lost
  // meanwhile shows at the *Init that names it.
  uint64_t opened_generation = 0;
  HOBJMETACTX hObjectMeta = nullptr;   // the object's metadata (none for the clock)
  // HM_NextMetaStamp() of the reading that gave hObjectMeta: a record read
  // earlier never replaces it (written under the table's exclusive lock).
  uint64_t meta_stamp = 0;
  int nHandleManagerObjType = 0;
  uint8_t pbUnicityHash[kUnicityHashLen] = {};
  // Usage flags (metadata ids below 32, one bit each) read from the metadata
  // and found stored false; every *Init asks, so the answer is kept until the
  // metadata is replaced. Written under the table's shared lock, hence atomic.
  std::atomic<uint32_t> usage_known{0};
  std::atomic<uint32_t> usage_false{0};
};

// ---- raw table (lock 3 held by the caller) ----
CK_ULONG GenerateHandle(void* address, int type, CK_ULONG owner);
void* GetAddressByHandle(CK_ULONG handle, CK_ULONG owner);
void FreeHandle(CK_ULONG handle);
int GetHandleType(CK_ULONG handle);
void* HandleAddressEnum(int type, int* position);
CK_ULONG HandleEnum(int type, int* position);
CK_ULONG HandleEnumObjects(int* position);
// The sessions and each session's objects are enumerated from lists of
// their own: a walk costs what it finds, not the table's size.
CK_ULONG ChildHandleEnum(CK_ULONG owner, int* position);
size_t SessionCount();
P11Key* GetKeyByHandle_Unlocked(CK_ULONG handle);
P11Key* FindHandleAddressByUnicityData_Unlocked(const uint8_t digest[kUnicityHashLen], CK_ULONG* handle);

// ---- locked layer ----
CK_ULONG HM_GenerateHandle(void* address, int type, CK_ULONG owner);
void HM_FreeHandle(CK_ULONG handle);
// Empties the table without touching the records its handles named.
void HM_ForgetEveryHandle();
void* HM_GetAddressByHandle(CK_ULONG handle, CK_ULONG owner);
// The address only when the handle is of that type.
void* HM_GetAddressByHandleOfType(CK_ULONG handle, int type);
int HM_GetHandleType(CK_ULONG handle);
void* HM_HandleAddressEnum(int type, int* position);
CK_ULONG HM_HandleEnum(int type, int* position);
CK_ULONG HM_HandleEnumObjects(int* position);
CK_ULONG HM_ChildHandleEnum(CK_ULONG owner, int* position);
// The number of session handles.
size_t HM_SessionCount();
bool HM_IsHwFeature(CK_ULONG handle);
// Object type of an object handle; 0 for a free slot or a session handle.
int HM_GetKeyType(CK_ULONG handle);
int HM_Class2HMType(CK_OBJECT_CLASS object_class);

// MD5 of the object id (plus a fixed label for public keys), computed by the
// library without a session. Returns the library result code.
int HM_GenerateUnicityData(const void* data, size_t length, int type, uint8_t digest[kUnicityHashLen]);
// An object of this process is being made under name by the session owner:
// from its metadata write until its handle. Searches ask only about session
// objects (CKA_TOKEN false), so a maker may note every object it makes.
void HM_NoteSessionObjectMaking(const std::string& name, CK_ULONG owner);
void HM_EndSessionObjectMaking(const std::string& name);
// In a forked child: the makings under way at the fork are its parent's,
// whose threads go on there, and their objects the parent's alone.
void HM_ForgetSessionObjectMaking();
// How many session objects are being made now (the list every search
// walks): back to 0 when no making is under way.
size_t HM_SessionObjectMakingCount();
// The one handle of an HSM object a search met, from the metadata record
// *meta it read under stamp (HM_NextMetaStamp()): the handle the object has,
// which takes the record unless the one it holds was read later, or a new
// one that owns it (*is_new). *meta is taken (set null) whenever a handle is
// answered or *hidden is set; on failure (0) it stays the caller's. A
// session object (CKA_TOKEN false) gets a handle only while this process
// makes it (owned by the maker's session); otherwise only its maker's handle
// shows it, so one without is another application's, and *hidden says it
// is skipped.
CK_ULONG HM_GenerateUniqueHandleEx(HOBJMETACTX* meta, int type, uint64_t stamp, bool* is_new, bool* hidden);
// The handle of an object the caller has just made on the HSM. When another
// session's search met the object first and gave it a handle, that handle is
// answered (*is_new false) and takes record's type and, for a session object,
// owner, and record's metadata unless what it holds was read later (by
// meta_stamp; record gets the handle's old one when they are swapped); the
// caller releases what record holds. A new handle owns record (*is_new true).
// 0 on failure.
CK_ULONG HM_GenerateNewObjectHandle(P11Key* record, int type, CK_ULONG owner, bool* is_new);

// Stamps the readings of object metadata from the HSM in the order they
// start: a search takes one in C_FindObjectsInit before the HSM sends its
// records, a maker or C_SetAttributeValue after its write and before it
// reads the object back. A record read under a smaller stamp may miss a
// write the later reading saw. Never 0.
uint64_t HM_NextMetaStamp();

bool HM_GetHSMObjMetaAttrib_Unlocked(CK_ULONG handle, DWORD id, void* buffer, DWORD* length);
bool HM_GetHSMObjMetaAttrib(CK_ULONG handle, DWORD id, void* buffer, DWORD* length);
std::string HM_GetHSMObjId(CK_ULONG handle);
int HM_GetHSMObjAlg(CK_ULONG handle);
bool HM_GetObjClass(CK_ULONG handle, CK_ULONG* value);
bool HM_GetObjType(CK_ULONG handle, CK_ULONG* value);
bool HM_GetObjLocal(CK_ULONG handle, CK_BBOOL* value);
bool HM_HasObjectMeta(CK_ULONG handle);

struct P11Session;
// The caller's own library key handle for an object (the record's handle,
// opened by name on first use, duplicated and bound to the session's
// library session); release it with HM_ReleaseHsmKeyCtx. Library result
// code (0 on success).
int HM_GetHsmKeyCtx(P11Session* session, CK_ULONG handle, HKEYCTX* key);
void HM_ReleaseHsmKeyCtx(HKEYCTX* key);
// What a signing or verification start needs of a key object, from one
// look-up: the caller's own library key (as HM_GetHsmKeyCtx, or the
// session's spare copy when it is one of this very object), the handle's
// type, and whether the usage flag usage_id is stored false.
struct KeyForUse {
  int type = 0;
  bool usage_false = false;
  uint64_t generation = 0;  // of the handle (see SpareKey)
  DWORD alg = 0;            // the key's algorithm when the spare knew it, else 0
};
int HM_GetHsmKeyCtxForUse(P11Session* session, CK_ULONG handle, DWORD usage_id, HKEYCTX* key, KeyForUse* out);
// Removes an object handle from the table; the caller owns the record.
P11Key* HM_DetachKeyHandle(CK_ULONG handle);
// Frees a detached record: its library key (bound to library_session when
// one is given, removed from the HSM with flags 0x20), metadata and itself.
void HM_DestroyP11Key(P11Key* record, HSESSIONCTX library_session, DWORD flags);
void HM_FreeKeyHandle(HSESSIONCTX library_session, CK_ULONG handle);

CK_RV HM_GetClockObjectHandle(CK_OBJECT_HANDLE* handle);

// Forgets every slot and restarts the numbering (tests only).
void HM_ResetTableForTest();

}  // namespace vp11

#endif  // VORAXP11_HANDLE_TABLE_H
