// SPDX-License-Identifier: Apache-2.0
// Exported smart-card functions: log the entry (never a PIN), check the
// arguments before any USB activity, run the share manager, log the exit.
#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "smartcard/velkor_sc_manager.h"
#include "velkor.h"
#include "vq_client_helper_sc.h"

namespace {

// Exports the smart-card calls as plain functions with result codes. Each card operation logs its
// entry and passes two lambdas to ScCall: one checks the arguments, the other runs a
// VelkorSCManager method, and it runs only if the check succeeded. The result is logged on exit
// and returned unchanged. The check functions stop at the first bad argument, so their order
// decides which code a caller sees when several are wrong. DSCIsLibLoaded takes no arguments and
// skips ScCall.
constexpr unsigned kMaxLabelLen = VQ_SC_LABEL_LEN;

// Keeps the code from CheckScPin and adds only the caller's message, so a wrong length and a wrong
// character can still be told apart by the caller.
int CheckPin(const char* pin, const char* message) {
  const int rv = CheckScPin(pin);
  return rv == D_SUCCESS ? rv : VQ_REFUSE(nullptr, rv, message, nullptr);
}

// Any non-zero value is refused, so callers must pass 0.
int CheckReserved(DWORD reserved, const char* message) {
  return reserved == 0 ? D_SUCCESS : VQ_REFUSE(nullptr, D_INVALID_PARAM, message, nullptr);
}

// The pointer is checked before the PIN, and the reserved value last.
int CheckSCGetShadowParams(const char* pin, const VQ_SC_M_OF_N_SHADOW* shadow, DWORD reserved) {
  if (shadow == nullptr) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameters. Cannot be NULL.", nullptr);
  if (int rv = CheckPin(pin, "Invalid pin."); rv != D_SUCCESS) return rv;
  return CheckReserved(reserved, "Invalid reserved value.");
}

int CheckScGetInfoParams(const VQ_SC_INFO* info, DWORD reserved) {
  if (info == nullptr) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameters. Cannot be NULL.", nullptr);
  return CheckReserved(reserved, "Invalid reserved value.");
}

// Checks the format of both PINs, the current one first. It does not compare them, so a new PIN
// equal to the old one passes.
int CheckScChangePinParams(const char* current_pin, const char* new_pin, DWORD reserved) {
  if (int rv = CheckPin(current_pin, "Invalid old PIN."); rv != D_SUCCESS) return rv;
  if (int rv = CheckPin(new_pin, "Invalid new PIN."); rv != D_SUCCESS) return rv;
  return CheckReserved(reserved, "Invalid reserved value.");
}

int CheckWriteSvmkParams(const VQ_SC_M_OF_N_SHADOW* shadow, const char* pin, BOOL overwrite, DWORD reserved) {
  // Must come first, because the version check below reads through the pointer.
  if (shadow == nullptr || pin == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Shadow and PIN cannot be NULL.", nullptr);
  if (shadow->nVersion != VQ_SC_SHADOW_V1 && shadow->nVersion != VQ_SC_SHADOW_V2) {
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid type.", nullptr);
  }
  if (int rv = CheckPin(pin, "Invalid PIN."); rv != D_SUCCESS) return rv;
  // BOOL can hold more than two values; 2, for instance, is refused here and not taken as true.
  if (overwrite != 0 && overwrite != 1) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid overwrite param.", nullptr);
  return CheckReserved(reserved, "Invalid reserved param.");
}

int CheckScEraseParams(const char* pin, DWORD reserved) {
  if (int rv = CheckPin(pin, "Invalid PIN."); rv != D_SUCCESS) return rv;
  return CheckReserved(reserved, "Invalid reserved param.");
}

int CheckScSetLabelParams(const char* pin, const char* label, DWORD reserved) {
  if (int rv = CheckPin(pin, "Invalid PIN."); rv != D_SUCCESS) return rv;
  if (label == nullptr) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid label.", nullptr);
  // Looks at no more than one character past the limit, which is enough to tell a label that fits
  // from one that is too long: 32 characters pass, 33 are refused. An empty label passes.
  const size_t len = strnlen(label, kMaxLabelLen + 1);
  if (len > kMaxLabelLen) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid label length.", "label_len=%zu max_len=%u",
                 std::strlen(label), kMaxLabelLen);
    return D_INVALID_DATA_LENGTH;
  }
  return CheckReserved(reserved, "Invalid reserved param.");
}

// The label is an output buffer whose size is not passed in, so only null can be caught; the
// caller must provide enough room for the label.
int CheckScGetLabelParams(const char* pin, const char* label, DWORD reserved) {
  if (int rv = CheckPin(pin, "Invalid PIN."); rv != D_SUCCESS) return rv;
  if (label == nullptr) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid label.", nullptr);
  return CheckReserved(reserved, "Invalid reserved param.");
}

// The frame every card export shares: a failed check is logged and returned;
// otherwise the manager's result, with the export's message on failure.
template <class Check, class Run>
int ScCall(Check check, Run run, const char* failure) {
  // The check, the manager's construction and the card operation all run inside the guard, while
  // the entry and exit logs of the exports stay outside it.
  return vq::GuardedCall([&] {
    const int checked = check();
    if (checked != D_SUCCESS) {
      VQ_LOG_ERROR(nullptr, checked, "Invalid parameters.", nullptr);
      return checked;
    }
    // Built only after the arguments have passed and destroyed when the lambda returns, so each
    // export starts with a fresh manager.
    VelkorSCManager manager;
    const int rv = run(manager);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(nullptr, rv, failure, nullptr);
    return rv;
  });
}

// Lets an entry log say whether a PIN was given without showing it; absent is the word to use for
// a null pointer.
const char* Presence(const char* pin, const char* absent) { return pin != nullptr ? "TRUE" : absent; }

}  // namespace

int DSCReadShadow(const char* szPin, VQ_SC_M_OF_N_SHADOW* pstShadow, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "pin=%s shadow_ptr=%p reserved=%u", Presence(szPin, "FALSE"), static_cast<void*>(pstShadow),
               dwReserved);
  const int rv = ScCall([&] { return CheckSCGetShadowParams(szPin, pstShadow, dwReserved); },
                        [&](VelkorSCManager& m) { return m.GetShadow(szPin, *pstShadow); }, "Failed to get shadow.");
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// The overwrite flag is logged as it came in; once the check has limited it to 0 or 1 it is turned
// into a bool for the manager.
int DSCWriteShadow(const VQ_SC_M_OF_N_SHADOW* pstShadow, const char* szPin, BOOL bOverwrite, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "shadow_ptr=%p pin_ptr=%p overwrite=%d reserved=%u", static_cast<const void*>(pstShadow),
               static_cast<const void*>(szPin), bOverwrite, dwReserved);
  const int rv = ScCall([&] { return CheckWriteSvmkParams(pstShadow, szPin, bOverwrite, dwReserved); },
                        [&](VelkorSCManager& m) { return m.WriteSvmk(pstShadow, szPin, bOverwrite != 0); },
                        "Failed to Write SVMK.");
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// The one card operation here that needs no PIN.
int DSCGetInfo(VQ_SC_INFO* pstInfo, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "info_ptr=%p reserved=%u", static_cast<void*>(pstInfo), dwReserved);
  const int rv = ScCall([&] { return CheckScGetInfoParams(pstInfo, dwReserved); },
                        [&](VelkorSCManager& m) { return m.GetInfo(*pstInfo); }, "Failed to get info.");
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

BOOL DSCIsLibLoaded() {
  VQ_LOG_ENTRY(nullptr, nullptr);
  // The lambda yields 1 or 0, and only 1 counts as loaded below, so any other value the guard
  // might return reads as FALSE.
  const int loaded = vq::GuardedCall([] { return VelkorSCManager().IsLibLoaded() ? 1 : 0; });
  VQ_LOG_STEP(nullptr, nullptr, "loaded=%d", loaded);
  // The exit log records that the query was completed; the answer itself is in the step logged
  // before.
  VQ_LOG_EXIT(nullptr, D_SUCCESS);
  return loaded == 1 ? TRUE : FALSE;
}

int DSCChangePIN(const char* szCurrentPin, const char* szNewPin, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "current_pin=%s new_pin=%s reserved=%u", Presence(szCurrentPin, "NULL"),
               Presence(szNewPin, "NULL"), dwReserved);
  // Both PINs reach the manager as the caller's own pointers, in the order current, new.
  const int rv =
      ScCall([&] { return CheckScChangePinParams(szCurrentPin, szNewPin, dwReserved); },
             [&](VelkorSCManager& m) { return m.ChangePin(szCurrentPin, szNewPin); }, "Failed to change PIN.");
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

int DSCErase(const char* szPin, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "pin_ptr=%p reserved=%u", static_cast<const void*>(szPin), dwReserved);
  const int rv = ScCall([&] { return CheckScEraseParams(szPin, dwReserved); },
                        [&](VelkorSCManager& m) { return m.Erase(szPin); }, "Failed to erase card.");
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

int DSCSetLabel(const char* szPin, const char* szLabel, DWORD dwReserved) {
  // The entry is logged before the arguments are checked, so a null label has to be replaced by a
  // text here. The label is logged in clear, the PIN only as a pointer.
  VQ_LOG_ENTRY(nullptr, "pin_ptr=%p label=%s reserved=%u", static_cast<const void*>(szPin),
               szLabel != nullptr ? szLabel : "(null)", dwReserved);
  const int rv = ScCall([&] { return CheckScSetLabelParams(szPin, szLabel, dwReserved); },
                        [&](VelkorSCManager& m) { return m.SetLabel(szPin, szLabel); }, "Failed to set label.");
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

int DSCGetLabel(const char* szPin, char* szLabel, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "pin_ptr=%p label_ptr=%p reserved=%u", static_cast<const void*>(szPin),
               static_cast<void*>(szLabel), dwReserved);
  const int rv = ScCall([&] { return CheckScGetLabelParams(szPin, szLabel, dwReserved); },
                        [&](VelkorSCManager& m) { return m.GetLabel(szPin, szLabel); }, "Failed to get label.");
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}
