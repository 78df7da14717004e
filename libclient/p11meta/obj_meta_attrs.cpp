// SPDX-License-Identifier: Apache-2.0
// obj_meta_attrs.cpp - the attribute tables. Row order is part of the
// interface (the list calls hand the tables out as they stand).
#include "p11meta/obj_meta_attrs.h"

#include <array>
#include <cstddef>

namespace {

// Maps numeric attribute ids to rows holding a name and a value type, for two separate sets:
// object metadata and HSM information. Object lookups go through a pointer index built from the
// table on first use, while HSM information lookups scan their table. Both hand out pointers to
// the static rows, so callers have nothing to free, and both give null for an id that has no row.
// The short constants here just keep the rows readable.
constexpr DWORD kUlong = MNG_OBJ_META_TYPE_ULONG;
constexpr DWORD kString = MNG_OBJ_META_TYPE_STRING;
constexpr DWORD kIntBool = MNG_OBJ_META_TYPE_INT_BOOL;

// The public row type names the member as char*; the texts stay read-only.
constexpr char* Name(const char* s) { return const_cast<char*>(s); }

// Taking the array by reference lets the compiler deduce N, so the scan covers the whole table
// without a count passed by hand. If an id appeared twice, the first row would win.
template <int N>
const OBJ_MET_ATTR* FindRow(const OBJ_MET_ATTR (&table)[N], DWORD dwId) {
  for (const OBJ_MET_ATTR& row : table)
    if (row.dwId == dwId) return &row;
  return nullptr;
}

// Row ids 0 to 63 and 500 to 563 in one index of 128 places.
constexpr size_t kIndexedIds = 128;
// Folds the two id ranges into one: 39 stays 39, 502 becomes 66 and 563 becomes 127, the last
// place. An id between or beyond the ranges, such as 100, has no place.
constexpr size_t IndexOf(DWORD id) {
  if (id < 64) return id;
  if (id >= 500 && id < 564) return id - 500 + 64;
  // One past the last place, so the callers' test against the index size fails and marks the id as
  // not indexed.
  return kIndexedIds;
}

}  // namespace

// The ids are not in ascending order: 25 and 26 come before 17, and 36 and 37 before 29. A row's
// position therefore says nothing about its id, and lookups must compare dwId. Keep
// kObjMetaAttrCount in step when adding a row: too small a count does not compile, too large a one
// leaves zeroed rows with a null name at the end.
const OBJ_MET_ATTR kObjMetaAttrs[kObjMetaAttrCount] = {
    {1, Name("CKA_KEY_TYPE"), kUlong},
    {2, Name("CKA_CLASS"), kUlong},
    {3, Name("CKA_EXTRACTABLE"), kIntBool},
    {4, Name("CKA_SENSITIVE"), kIntBool},
    {5, Name("CKA_NEVER_EXTRACTABLE"), kIntBool},
    {6, Name("CKA_LOCAL"), kIntBool},
    {7, Name("CKA_CERTIFICATE_TYPE"), kUlong},
    {8, Name("CKA_MODULUS"), kString},
    {9, Name("CKA_PUBLIC_EXPONENT"), kString},
    {10, Name("CKA_PUBLIC_KEY_INFO"), kString},
    {11, Name("CKA_EC_PARAMS"), kString},
    {12, Name("CKA_SUBJECT"), kString},
    {13, Name("CKA_ISSUER"), kString},
    {14, Name("CKA_SN"), kString},
    {15, Name("CKA_TOKEN"), kIntBool},
    {16, Name("CKA_MODIFIABLE"), kIntBool},
    {25, Name("CKA_MODULUS_BITS"), kUlong},
    {26, Name("CKA_PRIVATE"), kIntBool},
    {17, Name("CKA_DERIVE"), kIntBool},
    {18, Name("CKA_WRAP"), kIntBool},
    {19, Name("CKA_UNWRAP"), kIntBool},
    {20, Name("CKA_SIGN"), kIntBool},
    {21, Name("CKA_VERIFY"), kIntBool},
    {22, Name("CKA_ENCRYPT"), kIntBool},
    {23, Name("CKA_DECRYPT"), kIntBool},
    {24, Name("CKA_OBJECT_ID"), kString},
    {502, Name("HSM_OBJ_VERSION"), kUlong},
    {503, Name("HSM_OBJ_TYPE"), kUlong},
    {504, Name("HSM_OBJ_ATTR"), kUlong},
    {505, Name("HSM_OBJ_LEN"), kUlong},
    {506, Name("HSM_OBJ_ID"), kString},
    {507, Name("HSM_OBJ_PVALUE"), kString},
    {508, Name("HSM_OBJ_CNG_UTF8_ID"), kString},
    {27, Name("CKA_LABEL"), kString},
    {28, Name("CKA_ID"), kString},
    {36, Name("CKA_SIGN_RECOVER"), kIntBool},
    {37, Name("CKA_VERIFY_RECOVER"), kIntBool},
    {29, Name("CKA_APPLICATION"), kString},
    {30, Name("CKA_TRUSTED"), kIntBool},
    {31, Name("CKA_JMIDP_SEC_DOMAIN"), kUlong},
    {32, Name("CKA_CERT_CATEGORY"), kUlong},
    {33, Name("CKA_KEY_GEN_MECHANISM"), kUlong},
    {34, Name("CKA_WRAP_WITH_TRUSTED"), kIntBool},
    {35, Name("HSM_ASSOCIATE"), kString},
    {38, Name("CKA_START_DATE"), kString},
    {39, Name("CKA_END_DATE"), kString},
};

// These ids form a number space of their own: 1 is slotDescription here but CKA_KEY_TYPE in the
// object table. An id must be looked up in the table it belongs to, as a mix-up can return a valid
// row for the wrong attribute.
const OBJ_MET_ATTR kP11InfoAttrs[kP11InfoAttrCount] = {
    {1, Name("slotDescription"), kString},
    {2, Name("manufacturerID"), kString},
    {3, Name("slotFlags"), kUlong},
    {4, Name("hardwareVersion"), kString},
    {5, Name("firmwareVersion"), kString},
    {6, Name("label"), kString},
    {7, Name("model"), kString},
    {8, Name("serialNumber"), kString},
    {9, Name("tokenFlags"), kUlong},
    {10, Name("utcTime"), kString},
    {11, Name("MaxSessionCount"), kUlong},
    {12, Name("SessionCount"), kUlong},
    {13, Name("MaxRwSessionCount"), kUlong},
    {14, Name("RwSessionCount"), kUlong},
    {15, Name("MaxPinLen"), kUlong},
    {16, Name("MinPinLen"), kUlong},
    {17, Name("TotalPublicMemory"), kUlong},
    {18, Name("FreePublicMemory"), kUlong},
    {19, Name("TotalPrivateMemory"), kUlong},
    {20, Name("FreePrivateMemory"), kUlong},
    {21, Name("SVMK_fingerprint"), kString},
    {22, Name("tampered_hsm"), kIntBool},
    {23, Name("hsm_op_mode"), kUlong},
    {24, Name("vs_bound"), kUlong},
    {25, Name("vs_hsm"), kString},
    {26, Name("vs_account"), kString},
    {27, Name("vs_url"), kString},
    {28, Name("dns1"), kString},
    {29, Name("dns2"), kString},
    {30, Name("remoot"), kUlong},
    {31, Name("ScReader"), kString},
    {32, Name("tpoem"), kString},
    {33, Name("unlsh"), kUlong},
    {34, Name("kb_plugged"), kUlong},
    {35, Name("sc_reader_on"), kUlong},
    {36, Name("alias"), kString},
};

const OBJ_MET_ATTR* GetObjMetaOptionAttrs(DWORD dwId) {
  // Every read of an object's metadata looks its row up (a search reads
  // three of each match): the ids are small, so they index their rows.
  static const auto kIndex = [] {
    // The empty braces set every place to null, so ids without a row, such as 40 or 501, read as
    // not found.
    std::array<const OBJ_MET_ATTR*, kIndexedIds> index{};
    for (const OBJ_MET_ATTR& row : kObjMetaAttrs) {
      const size_t at = IndexOf(row.dwId);
      // The size test skips rows whose id has no place, and the null test keeps the first of two
      // rows with the same id, the same choice FindRow makes.
      if (at < index.size() && index[at] == nullptr) index[at] = &row;
    }
    // The static is initialised once, on the first call, and C++ makes concurrent first callers
    // wait for it. After that the index is constant and is read without a lock.
    return index;
  }();
  const size_t at = IndexOf(dwId);
  // For an id in either range the index is final: a null here means that no row exists, and no
  // scan follows.
  if (at < kIndex.size()) return kIndex[at];
  // Catches ids outside both ranges. No row listed above has one, so the scan ends in null, but a
  // row added with id 600, say, would be found here without a change to the index.
  return FindRow(kObjMetaAttrs, dwId);
}
// Scans on each call, with no index behind it; id 36 is found at the last row listed, and 37 gives
// null.
const OBJ_MET_ATTR* GetP11InfoAttrs(DWORD dwId) { return FindRow(kP11InfoAttrs, dwId); }
