// SPDX-License-Identifier: Apache-2.0
#include "session/slot_token.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/p11_log.h"
#include "module_state.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "vq_number.h"

namespace vp11 {
namespace {

constexpr DWORD kInfoManufacturer = 2;
constexpr DWORD kInfoHardwareVersion = 4;
constexpr DWORD kInfoFirmwareVersion = 5;
constexpr DWORD kInfoLabel = 6;
constexpr DWORD kInfoSerialNumber = 8;
constexpr DWORD kInfoUtcTime = 10;
constexpr DWORD kInfoBufferSize = 2048;
// Sessions and object handles share the module's handle table; with no
// object handle held, this many sessions can be open at once.
constexpr CK_ULONG kMaxSessions = kHandleTableSize;
constexpr CK_ULONG kMaxPinLen = 16;

template <size_t N>
void Blank(CK_UTF8CHAR (&field)[N]) {
  std::memset(field, ' ', N);
}
template <size_t N>
void BlankText(CK_UTF8CHAR (&field)[N], const char* text) {
  Blank(field);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// Reads a text attribute into a blank-padded field; a value longer than the
// field leaves it blank.
int GetHSMP11StringOpt(HP11ATTRCTX info, DWORD id, unsigned char* field, size_t width) {
  char buffer[kInfoBufferSize];
  DWORD len = sizeof(buffer);
  const int rv = DGetHSMP11InfoAttr(info, id, buffer, &len, 0);
  if (rv != 0) return rv;
  std::memset(field, ' ', width);
  if (len <= width) std::memcpy(field, buffer, len);
  return 0;
}

int GetHSMP11FirmwareVersion(HP11ATTRCTX info, CK_VERSION* version) {
  char buffer[kInfoBufferSize] = {};
  DWORD len = sizeof(buffer) - 1;
  const int rv = DGetHSMP11InfoAttr(info, kInfoFirmwareVersion, buffer, &len, 0);
  if (rv != 0) return rv;
  buffer[len] = '\0';
  if (len > 2) *version = FirmwareVersionFromText(std::string_view(buffer, len));
  return 0;
}

int GetHSMP11HardwareVersion(HP11ATTRCTX info, CK_VERSION* version) {
  char buffer[kInfoBufferSize] = {};
  DWORD len = sizeof(buffer) - 1;
  const int rv = DGetHSMP11InfoAttr(info, kInfoHardwareVersion, buffer, &len, 0);
  if (rv != 0) return rv;
  if (len > 3) *version = HardwareVersionFromText(std::string_view(buffer, len));
  return 0;
}

}  // namespace

CK_VERSION FirmwareVersionFromText(std::string_view text) {
  CK_VERSION version{0, 0};
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return version;
  size_t end = dot + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  CK_BYTE major = 0;
  CK_BYTE minor = 0;
  if (vq::ParseNumberAs<CK_BYTE>(text.substr(0, dot), 0, 255, &major) &&
      vq::ParseNumberAs<CK_BYTE>(text.substr(dot + 1, end - dot - 1), 0, 255, &minor)) {
    version.major = major;
    version.minor = minor;
  }
  return version;
}

CK_VERSION HardwareVersionFromText(std::string_view text) {
  CK_VERSION version{0, 0};
  if (text.size() < 3) return version;
  version.minor = static_cast<CK_BYTE>(text.back());
  CK_BYTE major = 0;
  if (vq::ParseNumberAs<CK_BYTE>(text.substr(text.size() - 3, 2), 0, 99, &major)) version.major = major;
  return version;
}

int P11HSM2TokenInfo(CK_TOKEN_INFO* info) {
  P11_LOG_ENTRY("TokenInfo: %p", static_cast<void*>(info));
  std::memset(info, 0, sizeof(*info));
  Blank(info->label);
  Blank(info->manufacturerID);
  Blank(info->model);
  std::memset(info->serialNumber, ' ', sizeof(info->serialNumber));
  std::memset(info->utcTime, ' ', sizeof(info->utcTime));

  HSESSIONCTX ctx = nullptr;
  HP11ATTRCTX p11_info = nullptr;
  const char* failure = nullptr;
  int rv = OpenAnonymousSession(&ctx);
  if (rv != 0) failure = "Failed to anonymously connect to HSM.";
  if (rv == 0 && (rv = DGetHSMP11Info(ctx, &p11_info, 0)) != 0) failure = "Failed to retrieve HSM P11 Info.";
  if (rv == 0 && (rv = GetHSMP11StringOpt(p11_info, kInfoLabel, info->label, sizeof(info->label))) != 0)
    failure = "Failed to retrieve HSM P11 Info(LABEL).";
  if (rv == 0) {
    if (info->label[0] == ' ') std::memcpy(info->label, kLabelFallback, std::strlen(kLabelFallback));
    rv = GetHSMP11StringOpt(p11_info, kInfoManufacturer, info->manufacturerID, sizeof(info->manufacturerID));
    if (rv != 0) failure = "Failed to retrieve HSM P11 Info(MANUFACTURER ID).";
  }
  if (rv == 0) {
    if (info->manufacturerID[0] == ' ')
      std::memcpy(info->manufacturerID, kManufacturerFallback, std::strlen(kManufacturerFallback));
    rv = GetHSMP11StringOpt(p11_info, kInfoSerialNumber, info->serialNumber, sizeof(info->serialNumber));
    if (rv != 0) failure = "Failed to retrieve HSM P11 Info(SERIAL NUMBER).";
  }
  if (rv == 0 && (rv = GetHSMP11StringOpt(p11_info, kInfoUtcTime, info->utcTime, sizeof(info->utcTime))) != 0)
    failure = "Failed to retrieve HSM P11 Info(UTC TIME).";
  if (rv == 0 && (rv = GetHSMP11FirmwareVersion(p11_info, &info->firmwareVersion)) != 0)
    failure = "Failed to retrieve HSM P11 Info(FIRMWARE VERSION).";
  if (rv == 0 && (rv = GetHSMP11HardwareVersion(p11_info, &info->hardwareVersion)) != 0)
    failure = "Failed to retrieve HSM P11 Info(HARDWARE VERSION).";
  if (failure != nullptr) P11_LOG_LIB_ERROR(kLogError, rv, "%s", failure);

  info->flags = kTokenFlags;
  info->ulMaxSessionCount = kMaxSessions;
  info->ulMaxRwSessionCount = kMaxSessions;
  // This application's open sessions, as the count is meant.
  info->ulSessionCount = 0;
  info->ulRwSessionCount = 0;
  int position = 0;
  while (void* address = HM_HandleAddressEnum(HM_SESSION, &position)) {
    ++info->ulSessionCount;
    if (static_cast<const P11Session*>(address)->read_write) ++info->ulRwSessionCount;
  }
  info->ulMaxPinLen = kMaxPinLen;
  info->ulMinPinLen = 0;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  if (rv != 0) {
    BlankText(info->label, kLabelFallback);
    BlankText(info->manufacturerID, kManufacturerFallback);
    info->hardwareVersion = CK_VERSION{0, 0};
    info->firmwareVersion = CK_VERSION{0, 0};
  }
  if (p11_info != nullptr) DDestroyHSMP11Info(&p11_info, 0);
  if (ctx != nullptr) DCloseSession(&ctx, 0);
  return rv;
}

namespace {

// A failed token read that counts as a lost HSM. With special PINs the login
// PIN names the HSM, so before the first such login the record has no
// address: a read that failed then (no HSM to ask, or none of the
// load-balanced ones answered) says nothing of the HSM the host is about to
// log in to, and the host must still see a token to log in to (the fixed
// description, as for a refused read).
bool HsmLost(int code) {
  if (code >= 0) return false;
  if (g_flags.special_pwd && g_qvAuth.auth.szAddr[0] == '\0') {
    P11_LOG_DEBUG("No HSM address before the special PIN names one: the token is described by its fixed texts.");
    return false;
  }
  return true;
}

// The checks C_GetSlotInfo and C_GetTokenInfo share, logged under the
// caller's name; missing_info is the caller's own text for a null pInfo.
CK_RV CheckSlotInfoCall(const char* caller, CK_SLOT_ID slot, const void* info, const char* missing_info) {
  CK_RV rv = CheckCryptoKiInit();
  if (rv != CKR_OK) {
    P11_LOG_ERROR_AS(caller, rv, "CryptoKi not initialized.");
  } else if (CheckSlotId(slot) != CKR_OK) {
    rv = CKR_SLOT_ID_INVALID;
    P11_LOG_ERROR_AS(caller, rv, "Invalid slot ID.");
  } else if (info == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
    P11_LOG_ERROR_AS(caller, rv, "%s", missing_info);
  }
  return rv;
}

}  // namespace

CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  (void)token_present;
  P11_LOG_ENTRY("pSlotList: %p   pulCount: %p Slot count: %lu", static_cast<void*>(list), static_cast<void*>(count),
                count != nullptr ? *count : static_cast<CK_ULONG>(-1));
  CK_RV rv = CheckCryptoKiInit();
  if (rv == CKR_OK && count == nullptr) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    if (list != nullptr) {
      if (*count > 0) {
        list[0] = kSlotId;
        P11_LOG_DEBUG("Slot: %lu", kSlotId);
      } else {
        rv = CKR_BUFFER_TOO_SMALL;
      }
    }
    *count = 1;
  }
  P11_LOG_RETURN(kLogDebug, rv, "Slot count: %lu slot list[0]: %lu", count != nullptr ? *count : 0UL,
                 list != nullptr && rv == CKR_OK ? list[0] : 0UL);
  return rv;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  P11_LOG_ENTRY("Slot: %lu   pInfo: %p", slot, static_cast<void*>(info));
  CK_RV rv = CheckSlotInfoCall(__func__, slot, info, "Invalid arguments. pInfo cannot be NULL.");
  if (rv == CKR_OK) {
    // The slot is the module's: an HSM out of reach leaves it described by
    // the token's fixed texts (a lost token is C_GetTokenInfo's to tell,
    // whose list has a code for it), so hosts list the slot all the same.
    CK_TOKEN_INFO token;
    if (P11HSM2TokenInfo(&token) < 0) P11_LOG_DEBUG("The HSM is out of reach: the slot has the fixed description.");
    std::memset(info, 0, sizeof(*info));
    BlankText(info->slotDescription, kLabelFallback);
    std::memcpy(info->manufacturerID, token.manufacturerID, sizeof(info->manufacturerID));
    info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    info->hardwareVersion = token.hardwareVersion;
    info->firmwareVersion = token.firmwareVersion;
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  P11_LOG_ENTRY("Slot: %lu   pInfo: %p", slot, static_cast<void*>(info));
  CK_RV rv = CheckSlotInfoCall(__func__, slot, info, "Invalid arguments. pInfo cannot be NULL;");
  if (rv == CKR_OK && HsmLost(P11HSM2TokenInfo(info))) {
    info->flags = kTokenFlagsUnreachable;
    rv = CKR_DEVICE_REMOVED;
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

}  // namespace vp11
