// SPDX-License-Identifier: Apache-2.0
// ksp_enum.cpp - the key storage provider's algorithm list and its key
// enumeration: the RSA private keys of the HSM user and those recorded in the
// CSP containers, walked through a state block that CNG keeps between calls.
#include <cstring>
#include <string>
#include <vector>

#include "common/csp_text.h"
#include "ksp/ksp_helper.h"
#include "ksp/ksp_ops.h"
#include "wrapper/velkor_client.h"
#include "vq_alg_helper.h"

namespace {

// Uses the local kFunc, so a function that calls it must define that name first. The variadic part
// has to hold at least a format string, which is why callers with nothing to add pass "%s" and an
// empty text.
#define KSP_ERR(rv, msg, ...) \
  LogCNG(Logger::kError, kFunc, kKspSource, __LINE__, msg, nullptr, Logger::kEnd, rv, true, __VA_ARGS__)

constexpr const char* kCngPrefix = "CNG_";
constexpr const WCHAR* kRsaName = u"RSA";

// Logs the end of a call and hands rv back unchanged, so it can sit in a return statement.
// NTE_NO_MORE_ITEMS is the normal end of an enumeration and is therefore logged at debug level,
// not as an error.
SECURITY_STATUS done(const char* func, SECURITY_STATUS rv) {
  const bool failed = rv != 0 && rv != kNteStatus(NTE_NO_MORE_ITEMS);
  LogCNG(failed ? Logger::kError : Logger::kDebug, func, kKspSource, __LINE__, nullptr, nullptr, Logger::kEnd, rv,
         true, "%s", "");
  return rv;
}

EnumKeysStateHeader* header_of(void* state) { return static_cast<EnumKeysStateHeader*>(state); }

// The entries start directly behind the header in the same allocation. A pointer from here goes
// stale once the block is reallocated and must then be fetched again.
EnumKeyInfo* entries_of(void* state) {
  return reinterpret_cast<EnumKeyInfo*>(static_cast<BYTE*>(state) + sizeof(EnumKeysStateHeader));
}

// Case-sensitive comparison in which a null on either side never matches, not even another null.
// The loop stops at the first difference or at the end of a, so the last test also catches a
// prefix: "RS" against "RSA" ends by comparing 0 with 'A'.
bool wide_equal(LPCWSTR a, LPCWSTR b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Copies a text shorter than its field; refuses a longer one.
bool put_field(char* field, size_t size, const char* text) {
  // Clearing the whole field first means that a copied text is terminated and that nothing of an
  // earlier, longer text stays behind it.
  std::memset(field, 0, size);
  // A missing text counts as success and leaves the field empty, which is how callers mark a part
  // the entry does not have.
  if (text == nullptr || text[0] == '\0') return true;
  // strnlen looks at no more than size bytes. A result equal to size means there is no room for
  // the terminator, so an 8-byte field takes at most 7 characters.
  const size_t len = strnlen(text, size);
  if (len >= size) return false;
  std::memcpy(field, text, len);
  return true;
}

std::u16string ascii_to_wide(const char* text, size_t size) {
  std::u16string out;
  // The cast to unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
  // U+00E9 and not U+FFE9.
  for (size_t i = 0; i < size && text[i] != '\0'; ++i) out.push_back(static_cast<unsigned char>(text[i]));
  return out;
}

void release_state(void** state) {
  KSPFree(*state);
  *state = nullptr;
}

}  // namespace

// Picks the name shown to the caller in a fixed order: container name, then the UTF-8 name, then
// the raw key id. The signature and exchange keys of one container thus share a name and differ
// only in key_type.
std::u16string EnumKeyInfo::GetCngKeyIdW() const {
  if (container[0] != '\0') return ascii_to_wide(container, sizeof(container));
  if (cng_utf_8_id[0] != '\0') {
    std::u16string wide;
    // A failed conversion is not reported. The half-filled local string is dropped and the key id
    // is used instead, so the key still appears in the list.
    if (vq::platform::Utf8ToUtf16(std::string_view(cng_utf_8_id, strnlen(cng_utf_8_id, sizeof(cng_utf_8_id))),
                                  &wide))
      return wide;
  }
  return ascii_to_wide(key_id, sizeof(key_id));
}

// Does not guard against overflow itself. CheckEnumKeysState bounds the count before calling it,
// because there the count comes from a block the caller handed in.
size_t CalculateEnumKeyStateLen(size_t count) { return sizeof(EnumKeysStateHeader) + sizeof(EnumKeyInfo) * count; }

// Returns the header if the block is consistent, otherwise null. The allocated size must match
// max_count exactly, so code that resizes the block has to store the matching count as well.
EnumKeysStateHeader* CheckEnumKeysState(void* state) {
  if (state == nullptr) return nullptr;
  EnumKeysStateHeader* header = header_of(state);
  if (header->magic != kEnumKeysStateMagic) return nullptr;
  // The division form tests the limit without the multiplication that could wrap. It must stay
  // first, since the size computed after it relies on it. An index equal to max_count is accepted:
  // that is a list walked to its end.
  if (header->max_count > (SIZE_MAX - sizeof(EnumKeysStateHeader)) / sizeof(EnumKeyInfo) ||
      KSPBlockSize(state) != CalculateEnumKeyStateLen(header->max_count) || header->index > header->max_count)
    return nullptr;
  return header;
}

// Fills one entry. On false the entry may be partly written and must not be counted. It can be
// reused, because a later successful call rewrites its text fields, type and flags.
bool CopyEnumKeyInfo(EnumKeyInfo* entry, const char* container, const char* key_id, const char* cng_utf_8_id,
                     DWORD key_type, bool local_machine) {
  if (!put_field(entry->container, sizeof(entry->container), container) ||
      !put_field(entry->key_id, sizeof(entry->key_id), key_id) ||
      !put_field(entry->cng_utf_8_id, sizeof(entry->cng_utf_8_id), cng_utf_8_id))
    return false;
  entry->key_type = key_type;
  entry->flags = local_machine ? NCRYPT_MACHINE_KEY_FLAG : 0;
  return true;
}

// Appends one entry per object name the HSM session lists, whatever its type; VQCngKspEnumKeys
// filters out what is not an RSA private key. An empty list returns NTE_NO_MORE_ITEMS and leaves
// the block as it was.
SECURITY_STATUS AddHsmKeys2EnumState(void** state, ConfigLocation location, bool local_machine) {
  static const char* kFunc = "AddHsmKeys2EnumState";
  KSP_DEBUG(Logger::kInit, "enum_state=%p location=%d local_machine=%d", static_cast<void*>(state),
            static_cast<int>(location), local_machine ? 1 : 0);
  if (state == nullptr || *state == nullptr) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Enum state buffer cannot be NULL", "enum_state=%p",
            static_cast<void*>(state));
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  auto client = OpenKeySession(location, kFunc, nullptr);
  if (client == nullptr) return kNteStatus(NTE_INTERNAL_ERROR);
  std::vector<std::string> names;
  const int lib = client->ListObjects(names);
  if (lib != D_SUCCESS) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Could not list objects.", "hsm_ret=%d", lib);
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  if (names.empty()) {
    KSP_DEBUG(Logger::kEnd, "No keys found. location=%d hsm_ret=%d", static_cast<int>(location), lib);
    return kNteStatus(NTE_NO_MORE_ITEMS);
  }
  const size_t first = header_of(*state)->max_count;
  const size_t len = CalculateEnumKeyStateLen(first + names.size());
  // The block may move, so *state is replaced only after success. On failure it still holds the
  // old pointer, which the caller can release.
  void* grown = KSPReAlloc(*state, len, true);
  if (grown == nullptr) {
    KSP_ERR(kNteStatus(NTE_NO_MEMORY), "Could not allocate enum key state memory.", "buffer_len=%lu",
            static_cast<unsigned long>(len));
    return kNteStatus(NTE_NO_MEMORY);
  }
  *state = grown;
  EnumKeyInfo* entries = entries_of(*state) + first;
  for (size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    char utf8[kKspCngUtf8Len] = "";
    // Only names with this prefix cost a metadata lookup. If one lookup fails, the whole listing
    // fails.
    if (std::strncmp(name, kCngPrefix, std::strlen(kCngPrefix)) == 0) {
      const int rv = GetCngUtf8Metadata(*client, name, utf8);
      if (rv != D_SUCCESS) {
        KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Failed to get CNG UTF-8 metadata.", "key_id=\"%s\" hsm_ret=%d", name,
                rv);
        return kNteStatus(NTE_INTERNAL_ERROR);
      }
    }
    // Key type 0 marks an entry without a container key spec, unlike the AT_SIGNATURE and
    // AT_KEYEXCHANGE entries that the containers add.
    if (!CopyEnumKeyInfo(&entries[i], nullptr, name, utf8, 0, local_machine)) {
      KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Key name too long.", "key_id=\"%s\"", name);
      return kNteStatus(NTE_INTERNAL_ERROR);
    }
  }
  // The count is raised only once all new entries are filled. After an early return above, the
  // block is larger than its count says, so it can only be released, not walked.
  header_of(*state)->max_count = first + names.size();
  KSP_DEBUG(Logger::kEnd, "key_count=%llu max_count=%zu", static_cast<unsigned long long>(names.size()),
            header_of(*state)->max_count);
  return 0;
}

// Appends the keys recorded in the containers behind the entries already present. It reserves room
// for the worst case, fills what exists, then trims the block to the number really added.
SECURITY_STATUS AddContainers2EnumState(void** state, ConfigLocation location, bool local_machine) {
  static const char* kFunc = "AddContainers2EnumState";
  KSP_DEBUG(Logger::kInit, "enum_state=%p location=%d local_machine=%d", static_cast<void*>(state),
            static_cast<int>(location), local_machine ? 1 : 0);
  if (state == nullptr || *state == nullptr) {
    KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Enum state buffer cannot be NULL", "enum_state=%p",
            static_cast<void*>(state));
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  CConfigBag& config = CConfigBag::GetInstance(location);
  const int count = config.get_non_empty_container_count(false);
  if (count <= 0) {
    KSP_DEBUG(Logger::kEnd, "No containers found. location=%d", static_cast<int>(location));
    return kNteStatus(NTE_NO_MORE_ITEMS);
  }
  const size_t first = header_of(*state)->max_count;
  // A container holds up to two keys. With 3 entries present and 2 containers, room is made for 3
  // + 4 = 7.
  const size_t slots = 2 * static_cast<size_t>(count);
  size_t len = CalculateEnumKeyStateLen(first + slots);
  void* grown = KSPReAlloc(*state, len, true);
  if (grown == nullptr) {
    KSP_ERR(kNteStatus(NTE_NO_MEMORY), "Could not allocate enum key container state memory.", "buffer_len=%lu",
            static_cast<unsigned long>(len));
    return kNteStatus(NTE_NO_MEMORY);
  }
  *state = grown;
  EnumKeyInfo* entries = entries_of(*state) + first;
  size_t added = 0;
  const container_list_& list = config.select_container_list(false);
  for (const auto& item : list.ci) {
    if (item.n[0] == '\0') continue;
    // The signature key first, then the exchange key: k[1] and k[0].
    const struct {
      const char* id;
      DWORD spec;
    } keys[] = {{item.k[1], AT_SIGNATURE}, {item.k[0], AT_KEYEXCHANGE}};
    for (const auto& k : keys) {
      // Skips a key the container lacks. The test against slots keeps writes inside the block
      // should the list hold more named containers than the count reported.
      if (k.id[0] == '\0' || added == slots) continue;
      // A container whose texts do not fit is left out instead of failing the list. As added does
      // not advance, the next key reuses the slot.
      if (CopyEnumKeyInfo(&entries[added], item.n, k.id, nullptr, k.spec, local_machine)) ++added;
    }
  }
  // The trim is required, because CheckEnumKeysState demands an exact size. If 3 of the 4 reserved
  // slots were used after 3 earlier entries, block and count both end at 6.
  len = CalculateEnumKeyStateLen(first + added);
  grown = KSPReAlloc(*state, len, false);
  if (grown == nullptr) {
    KSP_ERR(kNteStatus(NTE_NO_MEMORY), "Could not allocate enum key container state memory.", "buffer_len=%lu",
            static_cast<unsigned long>(len));
    return kNteStatus(NTE_NO_MEMORY);
  }
  *state = grown;
  header_of(*state)->max_count = first + added;
  KSP_DEBUG(Logger::kEnd, "container_count=%zu max_count=%zu", static_cast<size_t>(count),
            header_of(*state)->max_count);
  return 0;
}

// Builds a complete state block. The pointer in *state is overwritten, so it must not own a block
// on entry. On any nonzero result the block is left in place and the caller has to release it.
SECURITY_STATUS NewEnumKeyState(void** state, ConfigLocation location, bool local_machine) {
  static const char* kFunc = "NewEnumKeyState";
  KSP_DEBUG(Logger::kInit, "enum_state=%p location=%d is_local_machine=%d", static_cast<void*>(state),
            static_cast<int>(location), local_machine ? 1 : 0);
  *state = KSPAlloc(CalculateEnumKeyStateLen(0), true);
  if (*state == nullptr) {
    KSP_ERR(kNteStatus(NTE_NO_MEMORY), "Could not allocate enum key state memory.", "buffer_len=%lu",
            static_cast<unsigned long>(CalculateEnumKeyStateLen(0)));
    return kNteStatus(NTE_NO_MEMORY);
  }
  // Only the magic is written here. max_count and index have to be zero from the allocation, since
  // both add functions append behind max_count.
  header_of(*state)->magic = kEnumKeysStateMagic;
  // HSM keys first, container keys after them.
  for (auto add : {AddHsmKeys2EnumState, AddContainers2EnumState}) {
    const SECURITY_STATUS rv = add(state, location, local_machine);
    // One empty source is no failure, as the other may still have keys. Only the total below
    // decides whether there is anything to list.
    if (rv != 0 && rv != kNteStatus(NTE_NO_MORE_ITEMS)) {
      KSP_ERR(rv, "Failed to list keys", "enum_state=%p location=%d local_machine=%d", *state,
              static_cast<int>(location), local_machine ? 1 : 0);
      return rv;
    }
  }
  const size_t count = header_of(*state)->max_count;
  KSP_DEBUG(Logger::kEnd, "max_count=%zu", count);
  return count != 0 ? 0 : kNteStatus(NTE_NO_MORE_ITEMS);
}

SECURITY_STATUS VQCngKspIsAlgSupported(NCRYPT_PROV_HANDLE prov, LPCWSTR alg_id, DWORD flags) {
  static const char* kFunc = "VQCngKspIsAlgSupported";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p alg_id=\"%s\" flags=0x%08x", reinterpret_cast<void*>(prov),
            WideForLog(alg_id).c_str(), flags);
  // The one algorithm EnumAlgorithms lists.
  const SECURITY_STATUS rv = wide_equal(alg_id, kRsaName) ? 0 : kNteStatus(NTE_NOT_SUPPORTED);
  // Logged at debug level even for an unsupported name; done would record that answer as an error.
  LogCNG(Logger::kDebug, kFunc, kKspSource, __LINE__, nullptr, nullptr, Logger::kEnd, rv, true, "%s", "");
  return rv;
}

SECURITY_STATUS VQCngKspEnumAlgorithms(NCRYPT_PROV_HANDLE prov, DWORD alg_operations, DWORD* alg_count,
                                       NCryptAlgorithmName** alg_list, DWORD flags) {
  static const char* kFunc = "VQCngKspEnumAlgorithms";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p alg_operations=%lu alg_count=%lu alg_list=%p flags=0x%08x",
            reinterpret_cast<void*>(prov), static_cast<unsigned long>(alg_operations),
            static_cast<unsigned long>(alg_count != nullptr ? *alg_count : 0), static_cast<void*>(alg_list), flags);
  if (CheckKspProvHandle(prov) == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_HANDLE), "Invalid provider handle.", "provider_handle=%p",
            reinterpret_cast<void*>(prov));
    return kNteStatus(NTE_INVALID_HANDLE);
  }
  if (alg_count == nullptr || alg_list == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Alg count and list cannot be NULL.", "alg_count=%p alg_list=%p",
            static_cast<void*>(alg_count), static_cast<void*>(alg_list));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  if ((flags & ~NCRYPT_SILENT_FLAG) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Only silent flag is accepted.", "flags=%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  // Zero means no filter. Otherwise one matching bit is enough, so a mask of signature plus some
  // other operation still lists RSA.
  if (alg_operations != 0 &&
      (alg_operations & (NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION)) == 0) {
    KSP_ERR(kNteStatus(NTE_NOT_SUPPORTED), "Algorithm operation not supported.", "alg_operations=%08x",
            alg_operations);
    return kNteStatus(NTE_NOT_SUPPORTED);
  }
  // Size in bytes with the terminator: (3 + 1) * 2 = 8 for "RSA".
  const size_t name_size = (WideLen(kRsaName) + 1) * sizeof(WCHAR);
  const size_t len = sizeof(NCryptAlgorithmName) + name_size;
  auto* block = static_cast<NCryptAlgorithmName*>(KSPAlloc(len, true));
  if (block == nullptr) {
    KSP_ERR(kNteStatus(NTE_NO_MEMORY), "Could not allocate memory.", "buffer_len=%lu",
            static_cast<unsigned long>(len));
    return kNteStatus(NTE_NO_MEMORY);
  }
  // The name lies directly behind the structure in the same allocation, so freeing the block frees
  // both and pszName must not be freed separately.
  block->pszName = reinterpret_cast<LPWSTR>(block + 1);
  std::memcpy(block->pszName, kRsaName, name_size);
  block->dwClass = NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE;
  block->dwAlgOperations = NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION;
  block->dwFlags = 0;
  *alg_count = 1;
  *alg_list = block;
  return done(kFunc, 0);
}

// Returns one key per call. A null *state starts a new list, and the position is kept in the
// block, so later calls must pass the same block back. The session is opened anew on each call
// from that call's flags, so the machine flag should stay the same throughout a walk.
SECURITY_STATUS VQCngKspEnumKeys(NCRYPT_PROV_HANDLE prov, LPCWSTR scope, NCryptKeyName** key_name, void** state,
                                 DWORD flags) {
  static const char* kFunc = "VQCngKspEnumKeys";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p scope=\"%s\" key_name=%p enum_state=%p flags=0x%08x",
            reinterpret_cast<void*>(prov), WideForLog(scope).c_str(), static_cast<void*>(key_name),
            static_cast<void*>(state), flags);
  if (CheckKspProvHandle(prov) == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_HANDLE), "Invalid provider handle.", "provider_handle=%p",
            reinterpret_cast<void*>(prov));
    return kNteStatus(NTE_INVALID_HANDLE);
  }
  if (key_name == nullptr || state == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Key name and enum state cannot be null.", "key_name=%p enum_state=%p",
            static_cast<void*>(key_name), static_cast<void*>(state));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  if ((flags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) != 0) {
    KSP_ERR(kNteStatus(NTE_BAD_FLAGS), "Invalid flags.", "flags=0x%08x", flags);
    return kNteStatus(NTE_BAD_FLAGS);
  }
  const ConfigLocation location = KspFlags2ConfigLocation(flags);
  const bool local_machine = (flags & NCRYPT_MACHINE_KEY_FLAG) != 0;
  bool built = false;
  if (*state == nullptr) {
    const SECURITY_STATUS rv = NewEnumKeyState(state, location, local_machine);
    // An empty list is released too, which leaves *state null; the caller then has nothing to
    // free, and another call would build the list again.
    if (rv != 0) {
      release_state(state);
      if (rv != kNteStatus(NTE_NO_MORE_ITEMS)) KSP_ERR(rv, "Could not list objects.", "%s", "");
      return done(kFunc, rv);
    }
    built = true;
  }
  // Only a block this provider made is walked.
  EnumKeysStateHeader* header = CheckEnumKeysState(*state);
  if (header == nullptr) {
    KSP_ERR(kNteStatus(NTE_INVALID_PARAMETER), "Invalid enum state.", "enum_state=%p", *state);
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // Frees the block only if this call created it. A block from an earlier call stays with the
  // caller, who still holds the pointer and can continue or free it.
  auto fail = [&](SECURITY_STATUS rv) {
    if (built) release_state(state);
    return rv;
  };
  auto client = OpenKeySession(location, kFunc, nullptr);
  if (client == nullptr) return fail(kNteStatus(NTE_INTERNAL_ERROR));
  EnumKeyInfo* entries = entries_of(*state);
  while (header->index < header->max_count) {
    // The index moves on before the entry is examined, so a skipped or failing entry is not
    // visited again. With three entries of which only the second is an RSA private key, the first
    // call returns it with index 2, and the next call checks the third and reports the end.
    const EnumKeyInfo& entry = entries[header->index++];
    DWORD type = 0;
    // The type is looked up by key id, for container entries as well, and only when the walk
    // reaches the entry. A lookup error ends the call; it does not skip the key.
    const int lib = client->GetObjType(entry.key_id, type);
    if (lib != D_SUCCESS) {
      KSP_ERR(kNteStatus(NTE_INTERNAL_ERROR), "Could not get object type.", "hsm_ret=%d", lib);
      return fail(kNteStatus(NTE_INTERNAL_ERROR));
    }
    if (!IsRSAPrivKey(type)) continue;
    const std::u16string name = entry.GetCngKeyIdW();
    NCryptKeyName* made = NewNcryptKeyName(name.c_str(), kRsaName, entry.key_type, entry.flags);
    if (made == nullptr) {
      std::string text;
      vq::platform::Utf16ToUtf8(name, &text);
      KSP_ERR(kNteStatus(NTE_NO_MEMORY), "Could not allocate key name memory.", "id=\"%s\" buffer_len=%lu",
              text.c_str(), static_cast<unsigned long>(sizeof(NCryptKeyName)));
      return fail(kNteStatus(NTE_NO_MEMORY));
    }
    *key_name = made;
    return done(kFunc, 0);
  }
  // The block is kept at the end of the walk, with index equal to max_count, so further calls with
  // it give the same answer until the caller frees it.
  return done(kFunc, kNteStatus(NTE_NO_MORE_ITEMS));
}
