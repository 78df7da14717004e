// SPDX-License-Identifier: Apache-2.0
// velkor_sc_manager.h - runs every smart-card operation of the process as
// one card session (open the reader, power the card, run the card commands,
// close everything) under one process-wide lock, and converts between the
// public shadow record and the card's share record.
#ifndef VQ_SMARTCARD_VELKOR_SC_MANAGER_H
#define VQ_SMARTCARD_VELKOR_SC_MANAGER_H

#include <cstdint>
#include <mutex>

#include "fork_locks.h"
#include "smartcard/vor_ccid.h"
#include "velkor.h"

// Share-record header: type | position << 8 | M << 16 | N << 24.
uint32_t MakeMN_Hdr(uint32_t n, uint32_t m, uint32_t pos, uint8_t type);
void GetMN_From_Hdr(uint32_t hdr, uint8_t& n, uint8_t& m, uint8_t& pos);
// 0xBB for shadow version 1, 0xD3 for 2, else 0.
uint8_t ScType2HdrType(int version);
// 1 for the version-1 record family, 2 for version 2, 0 for any other type.
int GetShadowType(const scrd_csp_t& record);
uint32_t MakeShadowHdr(uint32_t n, uint32_t m, uint32_t pos, int version);
scrd_csp_t Shadow2CspStruct(const VQ_SC_M_OF_N_SHADOW& shadow);
// True only when the card holds a share (types 0xFF, 0xBB, 0xD2, 0xD3).
// unreadable (optional): the record could not be read at all (transfer,
// status word or the card's MAC), so the answer false proves nothing.
bool HasSvmk(CSmartCardRdr& reader, bool* unreadable = nullptr);
// A legacy card, or one that is not keyed with the OEM transport key.
bool IsLegacyCard(const CSmartCardRdr& reader);

class VelkorSCManager {
 public:
  int GetShadow(const char* pin, VQ_SC_M_OF_N_SHADOW& shadow);
  int WriteSvmk(const VQ_SC_M_OF_N_SHADOW* shadow, const char* pin, bool overwrite);
  int GetInfo(VQ_SC_INFO& info);
  bool IsLibLoaded();
  int ChangePin(const char* old_pin, const char* new_pin);
  int Erase(const char* pin);
  int SetLabel(const char* pin, const char* label);
  int GetLabel(const char* pin, char* label);

 private:
  // One card session under the lock: the USB library, the settings and the
  // reader checked, the transfer timeout set (0 keeps the reader's), then the
  // steps; the reader is closed before the lock is let go.
  template <class Steps>
  int RunSession(int timeout_sec, Steps steps);

  static vq::platform::ListedMutex sc_mutex_;
};

#endif  // VQ_SMARTCARD_VELKOR_SC_MANAGER_H
