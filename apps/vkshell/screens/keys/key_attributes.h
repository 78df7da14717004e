// SPDX-License-Identifier: Apache-2.0
// key_attributes.h - the key-making pieces every key screen shares: the
// algorithm choosers, the attribute questions that build a new key's
// attribute word (exportable, blockchain compatible, usage profile), the
// usage-profile texts and the one-line status of a key.
#ifndef VKSHELL_SCREENS_KEY_ATTRIBUTES_H
#define VKSHELL_SCREENS_KEY_ATTRIBUTES_H

#include <string>
#include <unordered_map>
#include <vector>

#include "screens/keys/object_screen.h"

enum SymKeyAlgGroup { kDES = 1, k3DES = 2, kDESX = 3, kAES = 4, kARC4 = 5, kHMAC = 6 };
enum AsymKeyAlgGroup { kRSA = 1, kECC = 2, kECX = 3, kPQC = 4 };
enum PqcAlgGroupType { kSlhDsa = 0, kMlDsa = 1, kMlKem = 2 };
enum PqcSlhHashType { kSha256 = 0, kShake256 = 1 };
enum PqcSlhMode { kSmall = 0, kFast = 1 };
enum EFTAlgGroup { kEftDES = 0, kEft3DES = 1, kEftAES = 2 };
enum PqcSlhSecLevel { k128bits = 0, k192bits = 1, k256bits = 2 };

struct PqcSlhKeyGenParams {
  PqcSlhHashType hash_type;
  PqcSlhMode mode;
  PqcSlhSecLevel sec_level;
  bool operator==(const PqcSlhKeyGenParams& other) const {
    return hash_type == other.hash_type && mode == other.mode && sec_level == other.sec_level;
  }
};

struct PqcSlhKeyGenParamsHash {
  size_t operator()(const PqcSlhKeyGenParams& p) const noexcept;
};

constexpr DWORD kKeyAttrExportable = 0x00000001;
constexpr DWORD kKeyAttrRsaExp3 = 0x00000800;
constexpr DWORD kKeyAttrBlockchain = 0x00004000;
constexpr int kUsageProfileCount = 26;

// Choosers: true with *alg set; false when the operator gave up (the
// chooser has said so).
bool GetSymKeyAlgGroup(SymKeyAlgGroup* group);
bool GetAsymKeyAlgGroup(AsymKeyAlgGroup* group);
bool Get3DESAlg(int* alg);
bool GetAESAlg(int* alg);
bool GetRSAKeyAlg(int* alg);
bool GetECXKeyAlg(int* alg);
bool GetHMACKeyAlg(int* alg);
bool GetHashAlg(unsigned long* hash, bool short_list);
bool GetPqcAlgGroup(PqcAlgGroupType* group);
bool GetPqcSlhHashType(PqcSlhHashType* type);
bool GetPqcSlhMode(PqcSlhMode* mode);
bool GetPqcSlhSeLevel(PqcSlhSecLevel* level);
bool GetPqcAlgByAlgGroup(PqcAlgGroupType group, int* alg);
bool GetPqcSlhAlg(int* alg);
bool GetPqcAlg(int* alg);
bool GetSymKeyAlg(int* alg);
bool GetAsymKeyAlg(int* alg);
bool GetEFTKeyAlg(int* alg);
// The ECC curve chooser; *code gets the prompt's code when it is abandoned.
bool GetECCKeyAlg(int* alg, int* code = nullptr);
// The same questions on the generation screen, under a heading without the
// leading blank line.
bool AskCreationCurve(int* alg, int* code);

// Usage profiles.
const OptionList<unsigned long>& UsageProfileList();
OptionList<unsigned long> FilterAttributeUsageProfiles(const OptionList<unsigned long>& list,
                                                       const std::vector<unsigned long>& allowed);
std::vector<unsigned long> AllowedUsageProfiles(int alg);
bool GetAttributeUsageProfile(DWORD* flags, int alg);
const char* GetUsageProfileDescription(DWORD flags);

// ORs the answered attribute bits into *flags (the caller starts it at 0).
bool GetKeyAttributeFlags(DWORD* flags, int alg);

// The attribute word of an open key from its key-information record; the
// record's copy of the key's public part is released here.
int ReadKeyInfoFlags(HKEYCTX key, DWORD* flags);

// One status line of a key: name, algorithm, size, exportability,
// blockchain mark and usage profile.
void PrintKeyStatus(HKEYCTX key, const char* name);
// Shows the key's status; a key that cannot be read is said with `failure`
// before the library's error.
int PrintKeyStatusFromKeyid(HSESSIONCTX session, const char* key_id, const char* failure = "Error accessing key.");

#endif  // VKSHELL_SCREENS_KEY_ATTRIBUTES_H
