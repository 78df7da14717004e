// SPDX-License-Identifier: Apache-2.0
// key_attributes.cpp - algorithm choosers, attribute questions, usage profiles
// and the key status line.
#include "screens/keys/key_attributes.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "vq_alg_helper.h"

namespace {

// Turns console answers into algorithm ids and key attribute flags, and prints the attributes of
// existing keys. The algorithm choosers form a tree: a group question picks the next chooser, and
// the leaf stores a numeric id through the caller's pointer, with false passed back up when a
// question yields no choice. A usage profile travels as its number in the top byte of a flags
// word, so the option list, the per-algorithm filter and the description lookup all depend on the
// same shift by 24 and on the table's row order. The status functions read a key's properties back
// from its handle and print them piece by piece on one line.
struct UsageProfileRow {
  const char* label;
  const char* description;
};

// Row n (1-based) is profile number n.
constexpr UsageProfileRow kUsageProfiles[kUsageProfileCount] = {
    {"DIG_SIG        - signature generation/verification", "signature generation/verification"},
    {"DATA_CRYPTO    - data encryption/decryption", "data encryption/decryption"},
    {"KeK            - key wrapping/unwrapping", "key wrapping/unwrapping"},
    {"MAC            - MAC generation/verification", "MAC generation/verification"},
    {"KDF            - key derivation function", "key derivation function"},
    {"CRYPTOGRAM     - cryptogram generation/verification", "cryptogram generation/verification"},
    {"KEY_TRANSLATE  - key translation", "key translation"},
    {"EFT_CVK        - CVV generation/verification", "CVV generation/verification"},
    {"EFT_VISA_PVK   - PVV generation", "PVV generation"},
    {"EFT_IBM_3624   - PIN generation/validation", "PIN generation/validation"},
    {"EFT_PEK        - PIN encryption/decryption", "PIN encryption/decryption"},
    {"EFT_BDK        - DUKPT", "DUKPT"},
    {"EFT_IPEK       - DUKPT IPEK", "DUKPT IPEK"},
    {"EMV_IMK        - ICC MK, IDN derivation", "ICC MK, IDN derivation"},
    {"EMV_IMKDAC     - ICC DAC derivation", "ICC DAC derivation"},
    {"EMV_IMKENC     - ICC data encryption - PinBlock", "ICC data encryption - PinBlock"},
    {"EMV_IMKMAC     - ICC data cryptogram - EmvMac", "ICC data cryptogram - EmvMac"},
    {"EMV_KeK        - ICC MK wrapping", "ICC MK wrapping"},
    {"EMV_IMKKDF     - EMV key derivation", "EMV key derivation"},
    {"EMV_IMKACRYPTO - ARPC calculation", "ARPC calculation"},
    {"EFT_KeK        - EFT key wrapping/unwrapping", "EFT key wrapping/unwrapping"},
    {"EMV_DIG_SIG    - EMV signature generation/verification", "EMV signature generation/verification"},
    {"EFT_TR31_KBPK  - TR31 key-block protection key", "TR31 key-block protection key"},
    {"EFT_TR34_PK    - TR34 sign/envelope", "TR34 sign/envelope"},
    {"SPB_PK         - Brazilian National banking system sig gen/verify and key-wrapping key",
     "Brazilian National banking system sig gen/verify and key-wrapping key"},
    {"EFT_X9_24_PART  - X9.24 (20044) annex C key component", "X9.24 (20044) annex C key component"},
};

// Shared route to GetListOption for the fixed-title menus. T is the type of the stored value, so
// enum groups and plain ids use the same code, and the bool result goes straight back to the
// caller.
template <typename T>
bool Choose(const char* title, const OptionList<T>& list, T* value) {
  return GetListOption<T>(title, list, value, false, "");
}

// Shifts plain profile numbers into the top byte so they compare equal to the values in
// UsageProfileList; 3 becomes 0x03000000.
std::vector<unsigned long> Profiles(std::initializer_list<unsigned long> numbers) {
  std::vector<unsigned long> out;
  for (unsigned long n : numbers) out.push_back(n << 24);
  return out;
}

// The ECC families and their sizes: the option text and the curve id.
struct CurveSize {
  const char* size;
  int alg;
};

// Returns a reference to a function-level static table, so callers may keep it without copying.
// The family number is the 1-based position in the family menu printed by AskCurve; reordering
// that menu means reordering these cases. Families may share a curve id: 256 bits gives 30 under
// both family 1 and family 4.
const std::vector<CurveSize>& FamilySizes(int family) {
  static const std::vector<CurveSize> kSecgRandom = {{"112", 18}, {"128", 20}, {"160", 23}, {"192", 26},
                                                     {"224", 28}, {"256", 30}, {"384", 31}, {"521", 32}};
  static const std::vector<CurveSize> kSecgKoblitz = {{"160", 22}, {"192", 25}, {"224", 27}, {"256", 29}};
  static const std::vector<CurveSize> kNistRandom = {{"384", 31}, {"521", 32}};
  static const std::vector<CurveSize> kX962 = {{"192", 33}, {"239", 35}, {"256", 30}};
  static const std::vector<CurveSize> kBrainpool = {{"160", 38}, {"192", 40}, {"224", 42}, {"256", 44},
                                                    {"320", 46}, {"384", 48}, {"512", 50}};
  switch (family) {
    case 1:
      return kSecgRandom;
    case 2:
      return kSecgKoblitz;
    case 3:
      return kNistRandom;
    case 4:
      return kX962;
    // Brainpool, family 5 in the menu, is served by the default case. Its ids go up in steps of
    // two, leaving the odd number after each one for the twisted curve that AskCurve can select.
    default:
      return kBrainpool;
  }
}

// Three options to a line, in the widths of the menu columns.
void PrintThreeColumns(const std::vector<const char*>& texts) {
  // The padding depends on the column, so the format is picked by index modulo 3.
  static const char* const kFormats[3] = {"%2d - %-21s", "%2d - %-24s", "%2d - %-18s"};
  for (size_t i = 0; i < texts.size(); ++i) {
    printf(kFormats[i % 3], static_cast<int>(i + 1), texts[i]);
    // Ends the line after the third column or after the last entry, so five texts give a row of
    // three and a row of two, and a multiple of three gives no extra blank line. An empty list
    // prints nothing.
    if (i % 3 == 2 || i + 1 == texts.size()) printf("\n");
  }
}

}  // namespace

size_t PqcSlhKeyGenParamsHash::operator()(const PqcSlhKeyGenParams& p) const noexcept {
  // The different shifts keep equal small enum values in different fields from simply cancelling
  // under XOR. Collisions would cost only time, since the map still compares whole keys.
  return std::hash<int>()(p.hash_type) ^ std::hash<int>()(p.mode << 1) ^ std::hash<int>()(p.sec_level << 2);
}

bool GetSymKeyAlgGroup(SymKeyAlgGroup* group) {
  static const OptionList<SymKeyAlgGroup> kList = {{"DES", kDES}, {"3DES", k3DES}, {"DESX", kDESX},
                                                   {"AES", kAES}, {"ARC4", kARC4}, {"HMAC", kHMAC}};
  return Choose("Symmetric keys", kList, group);
}

bool GetAsymKeyAlgGroup(AsymKeyAlgGroup* group) {
  static const OptionList<AsymKeyAlgGroup> kList = {{"RSA", kRSA}, {"ECC", kECC}, {"ECX", kECX}, {"PQC", kPQC}};
  return Choose("Asymmetric keys", kList, group);
}

bool Get3DESAlg(int* alg) {
  static const OptionList<int> kList = {{"112", 2}, {"168", 3}};
  return Choose("Size (bits)", kList, alg);
}

bool GetAESAlg(int* alg) {
  static const OptionList<int> kList = {{"128", 7}, {"192", 8}, {"256", 9}};
  return Choose("Size (bits)", kList, alg);
}

bool GetRSAKeyAlg(int* alg) {
  static const OptionList<int> kList = {{"512", 4},    {"1024", 5},  {"1152", 121}, {"1408", 122}, {"1536", 131},
                                        {"1976", 130}, {"1984", 123}, {"2048", 6},  {"2304", 126}, {"2560", 127},
                                        {"2816", 128}, {"3072", 129}, {"4096", 11}, {"8192", 124}};
  return Choose("RSA key size (bits)", kList, alg);
}

bool GetECXKeyAlg(int* alg) {
  static const OptionList<int> kList = {{"EdDSA25519", 201}, {"EdDSA448", 202}, {"X25519", 203}, {"X448", 204}};
  return Choose("Curve", kList, alg);
}

bool GetHMACKeyAlg(int* alg) {
  // The list is a local copy, not a static one, because it may be shortened below. The SHA-3
  // entries must stay after the first six for that cut to remove exactly them.
  OptionList<int> list = {{"HMAC MD5", 92},     {"HMAC SHA-1", 93},   {"HMAC SHA-224", 97}, {"HMAC SHA-256", 94},
                          {"HMAC SHA-384", 95}, {"HMAC SHA-512", 96}, {"HMAC SHA3-224", 98}, {"HMAC SHA3-256", 99},
                          {"HMAC SHA3-384", 100}, {"HMAC SHA3-512", 101}};
  if (!g_bolIsHSMNewerThanV4) list.resize(6);
  return Choose("HMAC Key type", list, alg);
}

bool GetHashAlg(unsigned long* hash, bool short_list) {
  OptionList<unsigned long> list = {{"MD5", 1},      {"SHA-1", 2},     {"SHA-224", 7},   {"SHA-256", 4},
                                    {"SHA-384", 5},  {"SHA-512", 6},   {"SHA3-224", 8},  {"SHA3-256", 9},
                                    {"SHA3-384", 10}, {"SHA3-512", 11}};
  // Either condition is enough to drop the SHA-3 rows: the caller asked for the short list, or the
  // HSM flag is not set. The six rows kept are MD5 to SHA-512, so new rows must not be put among
  // them without changing the count.
  if (short_list || !g_bolIsHSMNewerThanV4) list.resize(6);
  return Choose("Hash", list, hash);
}

bool GetPqcAlgGroup(PqcAlgGroupType* group) {
  static const OptionList<PqcAlgGroupType> kList = {{"ML-DSA", kMlDsa}, {"ML-KEM", kMlKem}, {"SLH-DSA", kSlhDsa}};
  return Choose("Algorithm", kList, group);
}

bool GetPqcSlhHashType(PqcSlhHashType* type) {
  static const OptionList<PqcSlhHashType> kList = {{"SHA-256", kSha256}, {"SHAKE-256", kShake256}};
  return Choose("Hash Type", kList, type);
}

bool GetPqcSlhMode(PqcSlhMode* mode) {
  static const OptionList<PqcSlhMode> kList = {{"Small", kSmall}, {"Fast", kFast}};
  return Choose("Mode", kList, mode);
}

bool GetPqcSlhSeLevel(PqcSlhSecLevel* level) {
  static const OptionList<PqcSlhSecLevel> kList = {
      {"128 - NIST Category 1", k128bits}, {"192 - NIST Category 3", k192bits}, {"256 - NIST Category 5", k256bits}};
  return Choose("Security Category", kList, level);
}

bool GetPqcSlhAlg(int* alg) {
  // Holds all twelve combinations of two hashes, two modes and three levels. SHA-256, fast and 192
  // bits, for example, gives 512.
  static const std::unordered_map<PqcSlhKeyGenParams, int, PqcSlhKeyGenParamsHash> kMap = {
      {{kSha256, kSmall, k128bits}, 506},   {{kShake256, kSmall, k128bits}, 507},
      {{kSha256, kFast, k128bits}, 508},    {{kShake256, kFast, k128bits}, 509},
      {{kSha256, kSmall, k192bits}, 510},   {{kShake256, kSmall, k192bits}, 511},
      {{kSha256, kFast, k192bits}, 512},    {{kShake256, kFast, k192bits}, 513},
      {{kSha256, kSmall, k256bits}, 514},   {{kShake256, kSmall, k256bits}, 515},
      {{kSha256, kFast, k256bits}, 516},    {{kShake256, kFast, k256bits}, 517}};
  // These starting values only initialise the struct; all three questions must succeed before it
  // is used for the lookup.
  PqcSlhKeyGenParams params = {kSha256, kSmall, k128bits};
  // The short-circuit stops at the first question that fails, so the later ones are not asked.
  if (!GetPqcSlhHashType(&params.hash_type) || !GetPqcSlhMode(&params.mode) ||
      !GetPqcSlhSeLevel(&params.sec_level)) {
    return false;
  }
  const auto it = kMap.find(params);
  // Catches a combination without a row, which could arise if an enum gained a value and the map
  // did not.
  if (it == kMap.end()) {
    printf("%s\n", "Invalid SLH DSA key parameters.");
    return false;
  }
  *alg = it->second;
  return true;
}

bool GetPqcAlgByAlgGroup(PqcAlgGroupType group, int* alg) {
  static const OptionList<int> kMlDsaList = {
      {"44 - NIST Category 2", 500}, {"65 - NIST Category 3", 501}, {"87 - NIST Category 5", 502}};
  static const OptionList<int> kMlKemList = {
      {"512 - NIST Category 1", 503}, {"768 - NIST Category 3", 504}, {"1024 - NIST Category 5", 505}};
  switch (group) {
    case kMlDsa:
      return Choose("Security Category", kMlDsaList, alg);
    case kMlKem:
      return Choose("Security Category", kMlKemList, alg);
    case kSlhDsa:
      return GetPqcSlhAlg(alg);
  }
  // Reached only when group holds none of the three listed values, since each case returns.
  printf("%s\n", "Invalid option.");
  return false;
}

bool GetPqcAlg(int* alg) {
  PqcAlgGroupType group = kMlDsa;
  return GetPqcAlgGroup(&group) && GetPqcAlgByAlgGroup(group, alg);
}

// DES, DESX and ARC4 have a single id each and are settled by the group answer alone; the other
// groups need a second question for size or hash.
bool GetSymKeyAlg(int* alg) {
  SymKeyAlgGroup group = kDES;
  if (!GetSymKeyAlgGroup(&group)) return false;
  switch (group) {
    case kDES:
      *alg = 1;
      return true;
    case kDESX:
      *alg = 91;
      return true;
    case kARC4:
      *alg = 10;
      return true;
    case k3DES:
      return Get3DESAlg(alg);
    case kAES:
      return GetAESAlg(alg);
    case kHMAC:
      return GetHMACKeyAlg(alg);
  }
  return false;
}

// Each group hands over to its own chooser, whose result is returned unchanged. PQC goes through
// up to two further levels before an id is known.
bool GetAsymKeyAlg(int* alg) {
  AsymKeyAlgGroup group = kRSA;
  if (!GetAsymKeyAlgGroup(&group)) return false;
  switch (group) {
    case kRSA:
      return GetRSAKeyAlg(alg);
    case kECC:
      return GetECCKeyAlg(alg);
    case kECX:
      return GetECXKeyAlg(alg);
    case kPQC:
      return GetPqcAlg(alg);
  }
  return false;
}

// Offers only the three groups listed here. DES needs no size question, while 3DES and AES reuse
// the general size choosers and so give the same ids as GetSymKeyAlg.
bool GetEFTKeyAlg(int* alg) {
  static const OptionList<EFTAlgGroup> kList = {{"DES", kEftDES}, {"3DES", kEft3DES}, {"AES", kEftAES}};
  EFTAlgGroup group = kEftDES;
  if (!Choose("Option", kList, &group)) return false;
  if (group == kEftDES) {
    *alg = 1;
    return true;
  }
  return group == kEft3DES ? Get3DESAlg(alg) : GetAESAlg(alg);
}

namespace {

// The curve questions; the heading's format differs between the generation
// screen and the other screens.
bool AskCurve(const char* heading_format, int* alg, int* code) {
  int family = 0;
  printf(heading_format, "Curve");
  PrintThreeColumns({"SecG Random", "SecG Koblitz", "NIST Random", "ISO X9.62", "Brainpool"});
  printf("%s: ", "Option");
  // A nonzero result ends the dialogue and is handed to the caller through code, when given, so it
  // can tell why no curve was chosen. On success code is not written, and alg is written only once
  // every question has been answered.
  int rv = ChooseOption(1, 5, &family);
  if (rv != 0) {
    if (code != nullptr) *code = rv;
    return false;
  }
  // Binding by reference is fine because the tables are static.
  const std::vector<CurveSize>& sizes = FamilySizes(family);
  printf("\n%s: \n", "Size (bits)");
  std::vector<const char*> texts;
  for (const CurveSize& s : sizes) texts.push_back(s.size);
  PrintThreeColumns(texts);
  printf("%s: ", "Option");
  int size = 0;
  // The upper bound is the size of the chosen family's table, which keeps the 1-based answer valid
  // for the size - 1 index below.
  rv = ChooseOption(1, static_cast<int>(sizes.size()), &size);
  if (rv != 0) {
    if (code != nullptr) *code = rv;
    return false;
  }
  int chosen = sizes[size - 1].alg;
  if (family == 5) {
    // Only Brainpool has twisted variants here. Choosing 256 bits gives 44, and answering yes
    // makes it 45; any answer other than yes keeps the regular curve.
    printf("\n");
    // The twisted curve of each size follows its regular one.
    if (YesNo("Twisted (y/[n]):", 0) == 1) chosen += 1;
  }
  printf("\n");
  *alg = chosen;
  return true;
}

}  // namespace

// Differs from AskCreationCurve only in the blank line printed before the heading.
bool GetECCKeyAlg(int* alg, int* code) { return AskCurve("\n%s: \n", alg, code); }

bool AskCreationCurve(int* alg, int* code) { return AskCurve("%s: \n", alg, code); }

const OptionList<unsigned long>& UsageProfileList() {
  // The lambda runs once, on first use, and the finished list is then shared by reference. Row n
  // gets the value n << 24, so the last row, 26, becomes 0x1A000000.
  static const OptionList<unsigned long> kList = [] {
    OptionList<unsigned long> list;
    for (int n = 1; n <= kUsageProfileCount; ++n) {
      list.emplace_back(kUsageProfiles[n - 1].label, static_cast<unsigned long>(n) << 24);
    }
    return list;
  }();
  return kList;
}

// An empty result means no restriction, not that nothing is allowed: FilterAttributeUsageProfiles
// then returns the full list. An algorithm matched by none of the tests is therefore offered every
// profile. The numbers are the 1-based rows of kUsageProfiles, so inserting a row in the middle of
// that table would shift the meaning of these sets.
std::vector<unsigned long> AllowedUsageProfiles(int alg) {
  const DWORD id = static_cast<DWORD>(alg);
  if (alg == 1) return Profiles({2, 3, 4, 7, 26});
  if (Is3DES(id)) return Profiles({2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 23, 26});
  if (IsAESKey(alg)) return Profiles({2, 3, 7, 18, 23, 26});
  if (IsRSAKey(id)) return Profiles({1, 2, 3, 4, 5, 6, 7, 8, 22, 24, 25});
  if (IsECKey(id)) return Profiles({1, 3, 4, 5, 6, 8, 9, 17});
  return {};
}

OptionList<unsigned long> FilterAttributeUsageProfiles(const OptionList<unsigned long>& list,
                                                       const std::vector<unsigned long>& allowed) {
  if (allowed.empty()) return list;
  OptionList<unsigned long> out;
  // Walking the list on the outside keeps its menu order whatever the order of allowed, and the
  // break stops a value repeated in allowed from adding a row twice.
  for (const auto& row : list) {
    for (unsigned long value : allowed) {
      if (row.second == value) {
        out.push_back(row);
        break;
      }
    }
  }
  return out;
}

// The choice is ORed into flags, which keeps the attribute bits already set. The top byte must be
// zero on entry, because two profiles would merge: 1 and 2 would read back as 3.
bool GetAttributeUsageProfile(DWORD* flags, int alg) {
  const OptionList<unsigned long> list = FilterAttributeUsageProfiles(UsageProfileList(), AllowedUsageProfiles(alg));
  unsigned long value = 0;
  if (!GetListOption<unsigned long>("", list, &value, false, "")) return false;
  *flags |= static_cast<DWORD>(value);
  return true;
}

const char* GetUsageProfileDescription(DWORD flags) {
  // The shift discards the attribute bits below the top byte, so 0x05000000 plus any lower flags
  // still gives row 5, key derivation function.
  const unsigned n = flags >> 24;
  if (n == 0) return "any usage";
  // Guards the table index against profile numbers that have no row, as the flags may come from a
  // stored key.
  if (n > kUsageProfileCount) return "unknown";
  return kUsageProfiles[n - 1].description;
}

// Adds bits to flags without clearing it first, so the caller supplies the starting value. Bits
// from earlier answers may already be set when the function returns false; flags should be used
// only on true.
bool GetKeyAttributeFlags(DWORD* flags, int alg) {
  if (YesNo("Exportable (y/[n]):", 0) == 1) *flags |= kKeyAttrExportable;
  // The test on the algorithm comes first, so the blockchain question appears only for keys that
  // can carry the mark.
  if (IsBchainCompatiblePrivKey(static_cast<DWORD>(alg)) && YesNo("Mark as blockchain compatible (y/[n]):", 0) == 1) {
    *flags |= kKeyAttrBlockchain;
  }
  // In mode 3 a profile must be chosen; in other modes the user may decline, and the top byte then
  // stays as it was.
  if (g_dwMode == 3) {
    printf("%s\n\n", "Define an Usage Profile:");
  } else {
    // Declining counts as success unless the input has ended. Without that check, the default
    // answers given at end of input would pass for real choices.
    if (YesNo("Define an Usage Profile (y/[n]):", 0) != 1) return !CancelledAtEndOfInput();
    printf("\n");
  }
  return GetAttributeUsageProfile(flags, alg) && !CancelledAtEndOfInput();
}

int ReadKeyInfoFlags(HKEYCTX key, DWORD* flags) {
  GET_USR_KEY_OFFLINE info;
  // Zeroing the struct makes pbPubKey null, so the check after the call does not test an
  // indeterminate pointer if the library leaves it unset.
  memset(&info, 0, sizeof(info));
  DWORD len = sizeof(info);
  const int rv = DGetKeyParam(key, DKP_KEY_INFO, reinterpret_cast<BYTE*>(&info), &len, 0);
  // The public key buffer is not needed here, but it must be released with DFree, and this happens
  // before the result is examined so that both outcomes are covered.
  if (info.pbPubKey != nullptr) DFree(info.pbPubKey);
  *flags = rv == 0 ? info.dwFlags : 0;
  return rv;
}

// Each property is printed as soon as it is read, so a failing read leaves the earlier part of the
// line on screen, followed by the error. The caller keeps ownership of the key handle.
void PrintKeyStatus(HKEYCTX key, const char* name) {
  printf("%s %s: ", "Key", name);
  DWORD alg = 0;
  DWORD len = sizeof(alg);
  int rv = DGetKeyParam(key, DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error recovering key param.", rv);
    return;
  }
  if (alg == 0) {
    printf("%s", "Unknown object type.");
    return;
  }
  printf("%s, ", alg_helper::ObjAlgId2String(static_cast<int>(alg)).c_str());
  // The length is neither queried nor printed for PQC keys; their line goes from the algorithm
  // name straight to exportability.
  if (!IsPqcKey(alg)) {
    DWORD key_len = 0;
    len = sizeof(key_len);
    rv = DGetKeyParam(key, DKP_KEYLEN, reinterpret_cast<BYTE*>(&key_len), &len, 0);
    if (rv != 0) {
      PrintLibErrorLine("Error recovering key param.", rv);
      return;
    }
    // The length read from the key is multiplied by 8 for display, so 32 is shown as 256 bits.
    printf("%lu bits, ", static_cast<unsigned long>(key_len) * 8);
  }
  DWORD read_lock = 0;
  len = sizeof(read_lock);
  rv = DGetKeyParam(key, DKP_READ_LOCK, reinterpret_cast<BYTE*>(&read_lock), &len, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error recovering key param.", rv);
    return;
  }
  // Only the value 1 means locked; any other value prints as exportable.
  printf("%s", read_lock == 1 ? "not exportable" : "exportable");
  DWORD key_flags = 0;
  rv = ReadKeyInfoFlags(key, &key_flags);
  if (rv != 0) {
    PrintLibErrorLine("Error recovering key param.", rv);
    return;
  }
  if ((key_flags & kKeyAttrBlockchain) != 0) printf(", %s", "blockchain compatible");
  // Profile number 0 means no profile was set, and the phrase is then left out rather than printed
  // as any usage.
  if ((key_flags >> 24) != 0) printf(", %s %s", "usage profile:", GetUsageProfileDescription(key_flags));
  printf(".\n\n");
}

// Opens the key by id, prints its line and releases the handle. A failed lookup prints the
// caller's failure text and returns that error. After a successful lookup the result is that of
// DDestroyKey, because PrintKeyStatus reports its own read errors on screen and returns nothing.
int PrintKeyStatusFromKeyid(HSESSIONCTX session, const char* key_id, const char* failure) {
  HKEYCTX key = nullptr;
  int rv = DGetUserKey(session, const_cast<char*>(key_id), 0, &key);
  if (rv != 0) {
    PrintLibErrorLine(failure, rv);
    return rv;
  }
  PrintKeyStatus(key, key_id);
  return DDestroyKey(&key, 0);
}
