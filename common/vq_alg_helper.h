// SPDX-License-Identifier: Apache-2.0
// vq_alg_helper.h - algorithm identifiers: names, classification predicates,
// name maps of padding, hash and blob types, and two time formatters.
//
// Identifiers are the ALG_* values of velkor.h. The public half of an
// asymmetric key is the private identifier with the top bit set
// (ALG_PUB_KEY_FLAG); its name is the private name followed by "-pub".
// Every function here is pure and may be called from any thread.
#ifndef VQ_ALG_HELPER_H
#define VQ_ALG_HELPER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velkor.h"

namespace alg_helper {

struct AlgorithmInfo {
  int alg;
  std::string name;

  // Entries are keyed by identifier alone.
  bool operator==(const AlgorithmInfo& other) const { return alg == other.alg; }
};

struct AlgorithmInfoHash {
  size_t operator()(const AlgorithmInfo& info) const noexcept { return std::hash<int>()(info.alg); }
};

using AlgorithmSet = std::unordered_set<AlgorithmInfo, AlgorithmInfoHash>;

// Every identifier with its lower-case name (195 entries, public twins
// included). Built once, never changed. The lookups below reach the table
// through a function-local static, so they are safe during static start-up.
extern const AlgorithmSet& kAlgorithmIds;

bool IsKnownAlgorithm(int alg);
// The entry's name, or "unknown"; the reference lives as long as the process.
const std::string& ObjAlgId2String(int alg);
const std::string& ObjAlgId2String(unsigned long alg);
// Exact, case-sensitive name match; -1 when no entry has the name. Public
// identifiers come back as negative values (the top bit is set).
int String2AlgId(const std::string& name);
// One copy per given identifier found in the table, in the order given.
std::vector<AlgorithmInfo> GetSelectedAlgorithms(const std::vector<int>& algs);
std::unordered_map<std::string, int> GetSelectedAlgorithmsMap(const std::vector<int>& algs);
// Every entry the filter accepts (the predicates below serve as filters).
std::unordered_map<std::string, int> GetSelectedAlgorithmsMap(const std::function<bool(int)>& filter);

}  // namespace alg_helper

// ---------------------------------------------------------------------------
// Hash, MAC and object predicates
bool IsHashIdentityFunc(DWORD hash_alg);
bool IsMdSSL(DWORD hash_alg);
bool IsMD5(DWORD hash_alg);
bool IsSHA1(DWORD hash_alg);
bool IsSHA2(DWORD hash_alg);
bool IsSHA3(DWORD hash_alg);
bool IsHash(DWORD hash_alg);  // the identity function is not a hash
int IsHMACObj(DWORD alg);
int IsCMACObj(DWORD alg);
bool IsMacObj(DWORD alg);
bool IsCspObj(DWORD alg);
int IsCertificate(DWORD alg);

// Symmetric keys
bool IsDES(DWORD alg);
int Is3DES(DWORD alg);
bool IsDESX(DWORD alg);
int IsAnyDESKey(DWORD alg);
bool IsAESKey(int alg);
int IsARC4Key(DWORD alg);
bool IsARC5Key(int alg);
bool IsArcKey(int alg);
int IsSymKey(DWORD alg);
bool IsIvSupportedAlg(int alg);
bool IsRm2SupportedSymAlg(int alg);
bool IsSupportedTR31KbpkAlg(int alg);

// Asymmetric private keys
int IsRSAPrivKey(DWORD alg);
bool IsCommonECCPrivKey(DWORD alg);
int IsECCBrainpoolKey(DWORD alg);
int IsECCBrainpoolPriKey(DWORD alg);
int IsECCPrivKey(DWORD alg);
bool IsEdDSAPrivKey(DWORD alg);
bool IsXEcdhPrivKey(DWORD alg);
bool IsECXPrivKey(DWORD alg);
bool IsECPrivKey(DWORD alg);
bool IsDSAPrivKey(DWORD alg);
bool IsDHPrivKey(DWORD alg);
bool IsMlDsaPrivKey(DWORD alg);
bool IsMlKemPrivKey(DWORD alg);
bool IsSlhDsaPrivKey(DWORD alg);
bool IsPqcSigPrivKey(DWORD alg);
bool IsPqcPrivKey(DWORD alg);
bool IsAsymSigPrivKey(DWORD alg);
bool IsAsymSecrecyPrivKey(DWORD alg);
bool IsAsymPrivKey(DWORD alg);
bool IsECCBchainPriKey(DWORD alg);
bool IsBip32XprivKey(DWORD alg);
bool IsBchainCompatiblePrivKey(DWORD alg);

// Asymmetric public keys (top bit set)
int IsRSAPubKey(DWORD alg);
int IsECCBrainpoolPubKey(DWORD alg);
int IsECCPubKey(DWORD alg);
bool IsEdDSAPubKey(DWORD alg);
bool IsXEcdhPubKey(DWORD alg);
bool IsECXPubKey(DWORD alg);
bool IsECSigPubKey(DWORD alg);
bool IsDSAPubKey(DWORD alg);
bool IsDHPubKey(DWORD alg);
bool IsMlDsaPubKey(DWORD alg);
bool IsMlKemPubKey(DWORD alg);
bool IsSlhDsaPubKey(DWORD alg);
bool IsPqcSigPubKey(DWORD alg);
bool IsPqcPubKey(DWORD alg);
bool IsAsymSigPubKey(DWORD alg);
bool IsAsymPubKey(DWORD alg);

// Public-key blob objects (350 to 360)
int IsPubKeyBlobGeneral(DWORD alg);
int IsRSAPubKeyBlob(DWORD alg);
int IsECCPubKeyBlob(DWORD alg);
bool IsEdDSAPubKeyBlob(DWORD alg);
bool IsXEcdhPubKeyBlob(DWORD alg);
bool IsECXPubKeyBlob(DWORD alg);
bool IsECPubKeyBlob(DWORD alg);
bool IsDSAPubKeyBlob(DWORD alg);
bool IsDHPubKeyBlob(DWORD alg);
bool IsMlPubKeyBlob(DWORD alg);
bool IsSlhPubKeyBlob(DWORD alg);
bool IsPqcPubKeyBlob(DWORD alg);
int IsPubKeyBlob(DWORD alg);

// Private, public and blob forms together
int IsRSAKey(DWORD alg);
int IsECCKey(DWORD alg);
bool IsEdDSAKey(DWORD alg);
bool IsECXSigKey(DWORD alg);
bool IsECXKey(DWORD alg);
bool IsECKey(DWORD alg);
bool IsDSAKey(DWORD alg);
bool IsDHKey(DWORD alg);
bool IsMlDsaKey(DWORD alg);
bool IsMlKemKey(DWORD alg);
bool IsMlKey(DWORD alg);
bool IsSlhDsaKey(DWORD alg);
bool IsPqcSigKey(DWORD alg);
bool IsPqcKey(DWORD alg);
bool IsAsymSigKey(DWORD alg);
bool IsAsymKey(DWORD alg);

// Padding, cipher mode and option values
bool IsSymPadding(DWORD padding);
bool IsAsymPadding(DWORD padding);
bool IsRSASigPadding(DWORD padding);
bool IsOaepPadding(DWORD padding);
bool IsOfflineVerifyPaddingSupported(DWORD padding);
bool IsSupportedMode(DWORD mode);
bool IsIVCipherMode(int mode);
bool IsStreamCipherMode(int mode);
bool IsAnyAesKwMode(BYTE mode);
bool IsValidAesGcmIvLen(int iv_len);
bool RequiresAutoGeneratedIV(DWORD iv_gen_option);
bool Is3DesP8ExportHsmOperationMode(DWORD hsm_mode);
bool IsAesP8ExportHsmOperationMode(DWORD hsm_mode);
bool IsKemOptNewKey(BYTE option);
bool IsSeedlessXPrvKey(DWORD bchain_key_type);
bool IsEdDsaPbkType(BYTE pbk_type);
bool IsAltBn128PbkType(BYTE pbk_type);
bool IsSecpCofactor1Curve(DWORD alg);
bool IsX9_62Cofactor1Curve(DWORD alg);
bool IsEcxCofactor1EquivalentCurve(DWORD alg);
bool IsEcdhCofactorSupportedCurve(DWORD alg);

// Predicates of two or three arguments
bool IsSuportedKeyAlgPadding(DWORD alg, DWORD padding);
bool IsSupportedSymAlgInOpMode(int alg, DWORD hsm_mode);
bool RequiresAutoGeneratedIvByCipherMode(DWORD iv_gen_option, DWORD mode);
bool IsOfflineVerifySupported(DWORD alg, DWORD hash_alg, DWORD padding);

// ---------------------------------------------------------------------------
// Maps and names

// The request protocol's padding byte; padding 7 also sets bit 31 of flags.
BYTE LibAsymPadAlg2AAPAlg(DWORD padding, DWORD& flags);
// Padding and hash names of the HTTP service engine; null when unknown.
const char* LibAsymPadAlg2VSAlg(DWORD padding);
const char* LibHashAlg2VSAlg(DWORD hash_alg);
// Key blob type name; "Unknown" for 0 and values above 20.
const char* GetKeyBlobString(DWORD blob_type);

// Blockchain names; an empty string for a value outside the table.
std::string GetBchainPbkType(BYTE pbk_type);
std::string BchainStorageType2String(BYTE storage_type);
std::string BchainKeyType2String(DWORD key_type);

// Time -1 copies fallback (bounded); any other time is written in UTC as
// "%Y/%m/%d %H:%M:%S". A time the UTC conversion rejects also gets fallback.
char* FormatATokenDateTime(int64_t time, char* out, size_t out_size, const char* fallback);
// "%Y-%m-%d %H:%M:%S GMT-0", or "<invalid time 0x...>" when not convertible.
std::string QwordDateTime2String(uint64_t time);

#endif  // VQ_ALG_HELPER_H
