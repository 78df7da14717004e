// SPDX-License-Identifier: Apache-2.0
#include "smartcard/velkor_sc_manager.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "core/lib_log.h"
#include "smartcard/vor_ccid_deps.h"
#include "smartcard/vor_ccid_usb.h"
#include "vq_client_helper_sc.h"

// Held for a whole card session (the reader may wait 21 s): a fork does not
// wait for it; the child gets it free.
vq::platform::ListedMutex VelkorSCManager::sc_mutex_("smart-card session", vq::platform::fork_order::kLibSmartCard,
                                                     vq::platform::AcrossFork::kRenewedInChild);

namespace {

constexpr uint8_t kVoltage5V = 1;
constexpr int kShortTimeoutSec = 11;
constexpr int kKeepReaderTimeout = 0;  // the reader's own 21 seconds
// Type byte written over a version-1 share on erase. It still belongs to the version-1 family, so
// the record length stays 24 and the old material is overwritten in full.
constexpr uint8_t kTypeErased1 = 0xEE;
constexpr uint8_t kFreezeGroup = 0x40;

// One card session: the library check, the settings, the reader. The
// caller holds the manager's lock for its whole life; the reader is closed
// (card powered off, USB released) when it ends.
class CardSession {
 public:
  CardSession() {
    if (!IsLibUsbLoaded()) {
      rv_ = D_SC_FAILED_USB_LIB_LOAD;
      return;
    }
    if (const char* bad = InvalidScSetting()) {
      // The setting's name only: its value is a secret.
      VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid smart-card setting.", "name=%s", bad);
      rv_ = D_INVALID_PARAM;
      return;
    }
    reader_.emplace(kVoltage5V);
    if (!reader_->IsReady()) rv_ = D_SC_READER_NOT_READY;
  }

  // 0 when the reader is ready, else why not.
  int rv() const { return rv_; }
  CSmartCardRdr& reader() { return *reader_; }

 private:
  std::optional<CSmartCardRdr> reader_;
  int rv_ = D_SUCCESS;
};

}  // namespace

template <class Steps>
int VelkorSCManager::RunSession(int timeout_sec, Steps steps) {
  // The lock is declared before the session, and C++ destroys locals in reverse, so the reader is
  // powered off and closed while the lock is still held. Swapping the two lines would let another
  // thread open the reader during that shutdown. The steps must not call a manager method that
  // runs a session, since that would start a second one inside the first.
  std::lock_guard lock(sc_mutex_);
  CardSession s;
  if (s.rv() != D_SUCCESS) return s.rv();
  if (timeout_sec != kKeepReaderTimeout) s.reader().SetTimeout(timeout_sec);
  return steps(s.reader());
}

// Each field is cut to 8 bits before the shift, so an oversized count cannot spill into its
// neighbour: n=5, m=3, pos=2 and type 0xBB give 0x050302BB, and n=0x105 gives the same top byte.
uint32_t MakeMN_Hdr(uint32_t n, uint32_t m, uint32_t pos, uint8_t type) {
  return type | (pos & 0xFF) << 8 | (m & 0xFF) << 16 | (n & 0xFF) << 24;
}

void GetMN_From_Hdr(uint32_t hdr, uint8_t& n, uint8_t& m, uint8_t& pos) {
  n = static_cast<uint8_t>(hdr >> 24);
  m = static_cast<uint8_t>((hdr >> 16) & 0xFF);
  pos = static_cast<uint8_t>((hdr >> 8) & 0xFF);
}

uint8_t ScType2HdrType(int version) {
  switch (version) {
    case VQ_SC_SHADOW_V1:
      return 0xBB;
    case VQ_SC_SHADOW_V2:
      return 0xD3;
    default:
      return 0;
  }
}

// Reads whole families, so it does not exactly undo ScType2HdrType: a 0xFF record comes out as
// version 1 and would be written back as 0xBB. The erase markers 0xEE and 0xD1 also get a version
// here, so a caller that needs a real share must look at the type too.
int GetShadowType(const scrd_csp_t& record) {
  if (record.is_s1()) return VQ_SC_SHADOW_V1;
  if (record.is_s2()) return VQ_SC_SHADOW_V2;
  return 0;
}

// Zero means no header. An unknown version has type 0, and returning 0 as a whole keeps n, m and
// pos from forming a header that looks usable.
uint32_t MakeShadowHdr(uint32_t n, uint32_t m, uint32_t pos, int version) {
  const uint8_t type = ScType2HdrType(version);
  return type == 0 ? 0 : MakeMN_Hdr(n, m, pos, type);
}

scrd_csp_t Shadow2CspStruct(const VQ_SC_M_OF_N_SHADOW& shadow) {
  scrd_csp_t record{};
  const auto* d = reinterpret_cast<const VQ_SC_M_OF_N_SHADOW_DETAILS*>(shadow.pbShadow);
  // The header must be set before len() is asked, because its type byte decides the length: 24
  // bytes for version 1, 56 for version 2. For an unknown version the record stays all zero.
  record.hdr = MakeShadowHdr(d->bN, d->bM, d->bPos, shadow.nVersion);
  if (record.hdr != 0) std::memcpy(record.mat, d->pbMaterial, record.len());
  return record;
}

bool HasSvmk(CSmartCardRdr& reader, bool* unreadable) {
  scrd_csp_t record{};
  const CspRead read = reader.ReadCSPChecked(record);
  const uint8_t type = record.type();
  OPENSSL_cleanse(&record, sizeof(record));
  // kNoRecord leaves this false: the card did answer, but what it holds is not a record.
  if (unreadable != nullptr) *unreadable = read == CspRead::kFailed;
  return read == CspRead::kOk && (type == 0xFF || type == 0xBB || type == 0xD2 || type == 0xD3);
}

bool IsLegacyCard(const CSmartCardRdr& reader) { return reader.HasLegacyCard() || !reader.IsOEM_KeyAvailable(); }

int VelkorSCManager::GetShadow(const char* pin, VQ_SC_M_OF_N_SHADOW& shadow) {
  return RunSession(kKeepReaderTimeout, [&](CSmartCardRdr& r) {
    if (!r.is_card_formatted()) return D_SC_NOT_FORMATTED;
    if (!r.Verify(pin, false)) return D_SC_INVALID_PIN;
    scrd_csp_t record{};
    if (!r.ReadCSP(record)) return D_SC_READ_FAILED;
    const int version = GetShadowType(record);
    // An erased card holds no share: its marker must never pass for one.
    const uint8_t type = record.type();
    if (version == 0 || type == kTypeErased1 || type == 0xD1) {
      OPENSSL_cleanse(&record, sizeof(record));
      return D_SC_UNEXPECTED_SVMK_STATUS;
    }
    shadow.nVersion = version;
    GetMN_From_Hdr(record.hdr, shadow.pbShadow[2], shadow.pbShadow[1], shadow.pbShadow[0]);
    std::memcpy(shadow.pbShadow + 3, record.mat, record.len());
    OPENSSL_cleanse(&record, sizeof(record));
    return D_SUCCESS;
  });
}

int VelkorSCManager::WriteSvmk(const VQ_SC_M_OF_N_SHADOW* shadow, const char* pin, bool overwrite) {
  return RunSession(kShortTimeoutSec, [&](CSmartCardRdr& r) {
    if (IsLegacyCard(r)) return D_SC_LEGACY_CARD_NOT_SUPPORTED;
    // Besides checking the PIN, this negotiates the session and loads the card key into the reader
    // object. UpdateCSP enciphers the share with that key, so it has to come later.
    if (!r.Verify(pin, false)) return D_SC_INVALID_PIN;
    if (!r.is_card_formatted()) return D_SC_NOT_FORMATTED;
    if (!overwrite) {
      // A card whose record could not be read may hold a share: it is not replaced blindly.
      bool unreadable = false;
      if (HasSvmk(r, &unreadable)) return D_SC_WOULD_OVERWRITE_SVMK;
      if (unreadable) return D_SC_READ_FAILED;
    }
    // Turns away a version without material here; further on it would become a zero header, and
    // UpdateCSP's refusal would be reported as a write failure.
    if (GetScMofNShadowMaterialLen(shadow->nVersion) == 0) return D_SC_INVALID_SVMK_TYPE;
    scrd_csp_t record = Shadow2CspStruct(*shadow);
    const bool written = r.UpdateCSP(record);
    OPENSSL_cleanse(&record, sizeof(record));
    return written ? D_SUCCESS : D_SC_WRITE_FAILED;
  });
}

int VelkorSCManager::GetInfo(VQ_SC_INFO& info) {
  return RunSession(kShortTimeoutSec, [&](CSmartCardRdr& r) {
    // Cleared first, so a later failure leaves zeros instead of old values. The ATR is already
    // filled in if LoadCardInfo then fails.
    std::memset(&info, 0, sizeof(info));
    const int atr_len = r.GetAtrLen() < 255 ? r.GetAtrLen() : 255;
    std::memcpy(info.pbATR, r.GetAtr(), static_cast<size_t>(atr_len));
    info.nATRSize = atr_len;
    // Must come before the family and OS version below, which are worked out from the bytes it
    // stores.
    if (!r.LoadCardInfo()) return D_SC_READ_FAILED;
    const EFCard_t& csn = r.GetCSN();
    std::memcpy(info.pbCSN1, csn.CSN1, sizeof(info.pbCSN1));
    std::memcpy(info.pbCSN2, csn.CSN2, sizeof(info.pbCSN2));
    std::memcpy(info.pbIRN, csn.IRN, sizeof(info.pbIRN));
    std::snprintf(info.szCardFamily, 128, "%s", r.GetCardFamily());
    std::snprintf(info.szCardProductName, 128, "%s", r.GetCardProductName());
    std::snprintf(info.szCardOSVersion, 64, "%s", r.GetCardOsVersion().c_str());
    info.bCardProgramVersion = r.GetCardProgramVersion();
    info.bCardChipVersion = r.GetCardChipVersion();
    info.bLockByte1 = r.GetLOCK1();
    info.bLockByte2 = r.GetLOCK2();
    info.bHasLegacyCard = r.HasLegacyCard() ? TRUE : FALSE;
    info.bIsOEMKeyAvailable = r.IsOEM_KeyAvailable() ? TRUE : FALSE;
    info.bIsFormatted = r.is_card_formatted() ? TRUE : FALSE;
    info.bIsPINLocked = r.IsPIN_Locked() ? TRUE : FALSE;
    bool smc_on = false;
    info.bHasPINInfo =
        r.GetPinInfo(kScPinFile, smc_on, info.bPINMMPN, info.bPINSCR, info.bPINUCR, info.bPINCKS) ? TRUE : FALSE;
    info.bIsPINSMCOn = smc_on ? TRUE : FALSE;
    return D_SUCCESS;
  });
}

bool VelkorSCManager::IsLibLoaded() {
  std::lock_guard lock(sc_mutex_);
  return IsLibUsbLoaded();
}

int VelkorSCManager::ChangePin(const char* old_pin, const char* new_pin) {
  return RunSession(kKeepReaderTimeout, [&](CSmartCardRdr& r) {
    if (!r.is_card_formatted()) return D_SC_NOT_FORMATTED;
    if (r.IsPIN_Locked()) return D_SC_PIN_LOCKED;
    // The outcome is judged by the negotiated state, not by the return value: SelectKey clears
    // that state on entry and sets it again once the session keys exist.
    r.SelectKey(kScKeyFile, nullptr);
    if (!r.IsKatsNegotiated()) return D_SC_KATS_NEGOTIATION_FAILED;
    r.Select(kScMasterFile, true);
    if (!r.Verify(old_pin, false)) return D_SC_INVALID_PIN;
    if (!r.ChangePin(new_pin)) return D_SC_CHANGE_PIN_FAILED;
    // Presenting the new PIN proves that the card took it before the PIN file is frozen. If the
    // freeze then fails, the new PIN is already in force.
    if (!r.Verify(new_pin, false)) return D_SC_INVALID_PIN;
    if (!r.FreezeEF(kScPinFile, new_pin, kFreezeGroup, kFreezeGroup, kFreezeGroup)) return D_SC_FREEZE_FAILED;
    return D_SUCCESS;
  });
}

int VelkorSCManager::Erase(const char* pin) {
  return RunSession(kShortTimeoutSec, [&](CSmartCardRdr& r) {
    if (IsLegacyCard(r)) return D_SC_LEGACY_CARD_NOT_SUPPORTED;
    r.Select(kScMasterFile, true);
    if (!r.Verify(pin, false)) return D_SC_INVALID_PIN;
    if (!r.is_card_formatted()) return D_SC_NOT_FORMATTED;
    // On a card with a second share file the second call rewrites the first file as well, so the
    // final marker is 0xD1; otherwise it stays 0xEE. Once both succeed the share is gone, even if
    // a later step returns an error.
    if (!r.mark_svmk_init(MakeMN_Hdr(0, 0, 0, kTypeErased1)) || !r.mark_svmk_init2()) return D_SC_ERASE_FAILED;
    if (r.Select(kScLabelFile, false)) {
      CARD_LBL_OBJ_t label;
      CSmartCardRdr::ResetLabelState(label);
      if (!r.UpdateLabel(label)) return D_SC_ERASE_FAILED;
    }
    if (!r.Select(kScMasterFile, true)) return D_SC_SELECT_FAILED;
    if (!r.LoadCardInfo()) return D_SC_READ_FAILED;
    // With the PIN file locked the PIN is left as it is, and the erase still counts as done.
    if (r.IsPIN_Locked()) return D_SUCCESS;
    char default_pin[9] = {};
    if (!LoadScDefaultPin(default_pin) || !r.ChangePin(default_pin)) {
      OPENSSL_cleanse(default_pin, sizeof(default_pin));
      return r.Select(kScMasterFile, true) ? D_SC_CHANGE_PIN_FAILED : D_SC_SELECT_FAILED;
    }
    const bool verified = r.Verify(default_pin, false);
    OPENSSL_cleanse(default_pin, sizeof(default_pin));
    return verified ? D_SUCCESS : D_SC_INVALID_PIN;
  });
}

int VelkorSCManager::SetLabel(const char* pin, const char* label) {
  return RunSession(kShortTimeoutSec, [&](CSmartCardRdr& r) {
    if (IsLegacyCard(r)) return D_SC_LEGACY_CARD_NOT_SUPPORTED;
    if (!r.Verify(pin, false)) return D_SC_INVALID_PIN;
    if (!r.is_card_formatted()) return D_SC_NOT_FORMATTED;
    if (!r.Select(kScLabelFile, false)) return D_SC_SELECT_FAILED;
    CARD_LBL_OBJ_t blob;
    CSmartCardRdr::ResetLabelState(blob);
    // strnlen bounds the copy to the blob, so a longer label is cut and a shorter one is followed
    // by the zeros set above. A full-length label has no terminator in the blob.
    std::memcpy(blob.blob, label, strnlen(label, sizeof(blob.blob)));
    return r.UpdateLabel(blob) ? D_SUCCESS : D_SC_WRITE_FAILED;
  });
}

int VelkorSCManager::GetLabel(const char* pin, char* label) {
  return RunSession(kShortTimeoutSec, [&](CSmartCardRdr& r) {
    if (!r.is_card_formatted()) return D_SC_NOT_FORMATTED;
    if (!r.Select(kScLabelFile, false)) return D_SC_SELECT_FAILED;
    if (!r.Verify(pin, false)) return D_SC_INVALID_PIN;
    CARD_LBL_OBJ_t blob;
    if (!r.ReadLabel(blob)) return D_SC_READ_FAILED;
    // The caller's buffer must hold at least 33 bytes. Clearing it first leaves zeros in whatever
    // part the blob does not cover.
    std::memset(label, 0, 33);
    std::memcpy(label, blob.blob, sizeof(blob.blob));
    return D_SUCCESS;
  });
}
