#include "operation/mechanisms.h"

#include <cstring>

#include "log/p11_log.h"
#include "module_state.h"

namespace vp11 {

const CK_MECHANISM_TYPE kMechanismList[kMechanismCount] = {
    CKM_SHA_1_HMAC, CKM_MD5_HMAC, CKM_SHA224_HMAC, CKM_SHA256_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC,
    CKM_RC4,
    CKM_DES_ECB_ENCRYPT_DATA, CKM_DES3_ECB_ENCRYPT_DATA, CKM_AES_ECB_ENCRYPT_DATA, CKM_DES_CBC_ENCRYPT_DATA,
    CKM_DES3_CBC_ENCRYPT_DATA, CKM_AES_CBC_ENCRYPT_DATA,
    CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD, CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD, CKM_AES_ECB,
    CKM_AES_CBC, CKM_AES_CBC_PAD,
    CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512,
    CKM_RSA_PKCS,
    CKM_DES3_KEY_GEN, CKM_DES_KEY_GEN, CKM_RC4_KEY_GEN, CKM_AES_KEY_GEN, CKM_GENERIC_SECRET_KEY_GEN,
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN,
    CKM_RSA_PKCS_OAEP,
    CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA384_RSA_PKCS_PSS, CKM_SHA3_224_RSA_PKCS_PSS, CKM_SHA3_256_RSA_PKCS_PSS, CKM_SHA3_384_RSA_PKCS_PSS,
    CKM_RSA_X_509, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
    CKM_SHA512_RSA_PKCS,
    CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512,
    CKM_ECDH1_DERIVE, CKM_ECDH1_COFACTOR_DERIVE,
};

namespace {

constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_F_2M | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
constexpr CK_FLAGS kRsaAll = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kGenerate = CKF_HW | CKF_GENERATE;
constexpr CK_FLAGS kCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kCipherWrap = kCipher | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kDigest = CKF_HW | CKF_DIGEST;
constexpr CK_FLAGS kHmac = CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_GENERATE;
constexpr CK_FLAGS kDerive = CKF_HW | CKF_DERIVE;

constexpr const char* kRsaHashNames = "CKM_MD5_RSA_PKCS to CKM_SHA512_RSA_PKCS";
constexpr const char* kPssNames = "CKM_RSA_PKCS_PSS to CKM_SHA3_384_RSA_PKCS_PSS";
constexpr const char* kEcdsaNames = "CKM_ECDSA to CKM_ECDSA_SHA512";

const MechanismInfoRow kInfo[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, "CKM_RSA_PKCS_KEY_PAIR_GEN", 512, 8192, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, "CKM_RSA_PKCS/CKM_RSA_X_509", 512, 8192, kRsaAll},
    {CKM_RSA_X_509, "CKM_RSA_PKCS/CKM_RSA_X_509", 512, 8192, kRsaAll},
    {CKM_RSA_PKCS_OAEP, "CKM_RSA_PKCS_OAEP", 512, 8192, CKF_HW | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP},
    {CKM_MD5_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify},
    {CKM_SHA1_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify},
    {CKM_SHA256_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify},
    {CKM_SHA384_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify},
    {CKM_SHA512_RSA_PKCS, kRsaHashNames, 512, 8192, kSignVerify},
    {CKM_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify},
    {CKM_SHA1_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify},
    {CKM_SHA224_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify},
    {CKM_SHA256_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify},
    {CKM_SHA384_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify},
    {CKM_SHA3_224_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify},
    {CKM_SHA3_256_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify},
    {CKM_SHA3_384_RSA_PKCS_PSS, kPssNames, 512, 8192, kSignVerify},
    {CKM_RC4_KEY_GEN, "CKM_RC4_KEY_GEN", 16, 16, kGenerate},
    {CKM_RC4, "CKM_RC4", 16, 16, kCipher},
    {CKM_DES_KEY_GEN, "CKM_DES_KEY_GEN", 8, 8, kGenerate},
    {CKM_DES_ECB, "CKM_DES_ECB/CKM_DES_CBC/CKM_DES_CBC_PAD", 8, 8, kCipher},
    {CKM_DES_CBC, "CKM_DES_ECB/CKM_DES_CBC/CKM_DES_CBC_PAD", 8, 8, kCipher},
    {CKM_DES_CBC_PAD, "CKM_DES_ECB/CKM_DES_CBC/CKM_DES_CBC_PAD", 8, 8, kCipher},
    {CKM_DES3_KEY_GEN, "CKM_DES3_KEY_GEN", 16, 24, kGenerate},
    {CKM_DES3_ECB, "CKM_DES3_ECB/CKM_DES3_CBC/CKM_DES3_CBC_PAD", 16, 24, kCipherWrap},
    {CKM_DES3_CBC, "CKM_DES3_ECB/CKM_DES3_CBC/CKM_DES3_CBC_PAD", 16, 24, kCipherWrap},
    {CKM_DES3_CBC_PAD, "CKM_DES3_ECB/CKM_DES3_CBC/CKM_DES3_CBC_PAD", 16, 24, kCipherWrap},
    {CKM_AES_KEY_GEN, "CKM_AES_KEY_GEN", 16, 32, kGenerate},
    {CKM_AES_ECB, "CKM_AES_ECB/CKM_AES_CBC/CKM_AES_CBC_PAD", 16, 32, kCipherWrap},
    {CKM_AES_CBC, "CKM_AES_ECB/CKM_AES_CBC/CKM_AES_CBC_PAD", 16, 32, kCipherWrap},
    {CKM_AES_CBC_PAD, "CKM_AES_ECB/CKM_AES_CBC/CKM_AES_CBC_PAD", 16, 32, kCipherWrap},
    {CKM_GENERIC_SECRET_KEY_GEN, "CKM_GENERIC_SECRET_KEY_GEN", 16, 64, kGenerate},
    {CKM_MD5, "CKM_MD5", 16, 16, kDigest},
    {CKM_SHA_1, "CKM_SHA_1", 20, 20, kDigest},
    {CKM_SHA256, "CKM_SHA256", 32, 32, kDigest},
    {CKM_SHA384, "CKM_SHA384", 48, 48, kDigest},
    {CKM_SHA512, "CKM_SHA512", 64, 64, kDigest},
    {CKM_MD5_HMAC, "CKM_MD5_HMAC", 16, 16, kHmac},
    {CKM_SHA_1_HMAC, "CKM_SHA_1_HMAC", 20, 20, kHmac},
    {CKM_SHA224_HMAC, "CKM_SHA224_HMAC", 28, 28, kHmac},
    {CKM_SHA256_HMAC, "CKM_SHA256_HMAC", 32, 32, kHmac},
    {CKM_SHA384_HMAC, "CKM_SHA384_HMAC", 48, 48, kHmac},
    {CKM_SHA512_HMAC, "CKM_SHA512_HMAC", 64, 64, kHmac},
    {CKM_EC_KEY_PAIR_GEN, "CKM_EC_KEY_PAIR_GEN", 112, 521, CKF_HW | CKF_GENERATE_KEY_PAIR | kEcFlags},
    {CKM_ECDSA, kEcdsaNames, 112, 521, kSignVerify | kEcFlags},
    {CKM_ECDSA_SHA1, kEcdsaNames, 112, 521, kSignVerify | kEcFlags},
    {CKM_ECDSA_SHA256, kEcdsaNames, 112, 521, kSignVerify | kEcFlags},
    {CKM_ECDSA_SHA384, kEcdsaNames, 112, 521, kSignVerify | kEcFlags},
    {CKM_ECDSA_SHA512, kEcdsaNames, 112, 521, kSignVerify | kEcFlags},
    {CKM_ECDH1_DERIVE, "CKM_ECDH1_DERIVE/CKM_ECDH1_COFACTOR_DERIVE", 112, 521, kDerive | kEcFlags},
    {CKM_ECDH1_COFACTOR_DERIVE, "CKM_ECDH1_DERIVE/CKM_ECDH1_COFACTOR_DERIVE", 112, 521, kDerive | kEcFlags},
    {CKM_DES_ECB_ENCRYPT_DATA, "CKM_DES_ECB_ENCRYPT_DATA/CKM_DES_CBC_ENCRYPT_DATA", 8, 8, kDerive},
    {CKM_DES_CBC_ENCRYPT_DATA, "CKM_DES_ECB_ENCRYPT_DATA/CKM_DES_CBC_ENCRYPT_DATA", 8, 8, kDerive},
    {CKM_DES3_ECB_ENCRYPT_DATA, "CKM_DES3_ECB_ENCRYPT_DATA/CKM_DES3_CBC_ENCRYPT_DATA", 16, 24, kDerive},
    {CKM_DES3_CBC_ENCRYPT_DATA, "CKM_DES3_ECB_ENCRYPT_DATA/CKM_DES3_CBC_ENCRYPT_DATA", 16, 24, kDerive},
    {CKM_AES_ECB_ENCRYPT_DATA, "CKM_AES_ECB_ENCRYPT_DATA/CKM_AES_CBC_ENCRYPT_DATA", 16, 32, kDerive},
    {CKM_AES_CBC_ENCRYPT_DATA, "CKM_AES_ECB_ENCRYPT_DATA/CKM_AES_CBC_ENCRYPT_DATA", 16, 32, kDerive},
};
static_assert(sizeof(kInfo) / sizeof(kInfo[0]) == kMechanismCount);

}  // namespace

const MechanismInfoRow* FindMechanismInfo(CK_MECHANISM_TYPE type) {
  for (const MechanismInfoRow& row : kInfo)
    if (row.type == type) return &row;
  return nullptr;
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  if (CheckSlotId(slot) != CKR_OK) {
    P11_LOG_ERROR(CKR_SLOT_ID_INVALID, "Invalid slot ID.");
    return CKR_SLOT_ID_INVALID;
  }
  P11_LOG_ENTRY("slotID: %lu MechanismList: %p Count: %lu", slot, static_cast<void*>(list),
                count != nullptr ? *count : 0UL);
  CK_RV rv = CKR_OK;
  if (count == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else {
    if (list != nullptr) {
      if (*count >= kMechanismCount)
        std::memcpy(list, kMechanismList, sizeof(kMechanismList));
      else
        rv = CKR_BUFFER_TOO_SMALL;
    }
    *count = kMechanismCount;
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  if (CheckSlotId(slot) != CKR_OK) {
    P11_LOG_ERROR(CKR_SLOT_ID_INVALID, "Invalid slot ID.");
    return CKR_SLOT_ID_INVALID;
  }
  P11_LOG_ENTRY("slotID: %lu type: %lu Info: %p", slot, type, static_cast<void*>(info));
  CK_RV rv = CKR_OK;
  const MechanismInfoRow* row = FindMechanismInfo(type);
  if (info == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (row == nullptr) {
    P11_LOG_ERROR(CKR_MECHANISM_INVALID, "Invalid mechanism: %lu", type);
    rv = CKR_MECHANISM_INVALID;
  } else {
    P11_LOG_DEBUG("type = %lu %s", type, row->names);
    info->ulMinKeySize = row->min_key_size;
    info->ulMaxKeySize = row->max_key_size;
    info->flags = row->flags;
  }
  P11_LOG_RETURN(kLogDebug, rv, "MinKeySize: %lu  MaxKeySize: %lu  Flags: %lu",
                 info != nullptr ? info->ulMinKeySize : 0UL, info != nullptr ? info->ulMaxKeySize : 0UL,
                 info != nullptr ? info->flags : 0UL);
  return rv;
}

}  // namespace vp11
