// SPDX-License-Identifier: Apache-2.0
// device_texts.h - what the device-management screens say about a device:
// the mode and pending-operations texts, the firmware rules, the HSM
// chooser's candidates, the connection error, and the header texts of the
// certificates and local-environment modes (read through the library).
#ifndef VELKORCON_DEVICE_TEXTS_H
#define VELKORCON_DEVICE_TEXTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/mi_client.h"
#include "velkor.h"

namespace velkorcon {

// "Non Restricted Mode", "Restricted Mode 1", "Restricted Mode 2"; empty
// for any other mode.
std::string ModeText(int32_t mode);
// Bits 25-24 of the warning word: "None", "Pending Backup", "Pending
// Firmware Update", "Pending Backup and Firmware Update".
std::string PendingOperationsText(int32_t warning);

// Why the device's login is asked for again: the device refused a command
// for want of it (it restarted, or its login time ran out), and did nothing.
// The portable model's password carries the command on; the other models'
// custodians authenticate again from the authentication page.
std::string LoginEndedWords(const std::string& address, bool portable);

// The leading decimal number of a firmware version text; nothing when the
// text is empty or does not start with a digit.
std::optional<long> FirmwareMajor(const std::string& firmware);
// The "Launch HSM Console" entry: firmware major above 3 (unknown: hidden).
bool ShowsHsmConsoleEntry(const std::string& firmware);
// The outdated-firmware question: major 3 or below (unknown: current).
bool IsFirmwareOutdated(const std::string& firmware);

// The chooser's list: the discovered HSMs ("ip identifier (model)"), the
// remembered ones as stored, then `enter_text`.
std::vector<std::string> ChooserCandidates(const std::vector<SLP_SRVR_INFO>& discovered,
                                           const std::vector<std::string>& remembered,
                                           const std::string& enter_text);
// A chosen entry split at runs of blanks: address, serial, model text.
struct ChosenHsm {
  std::string address;
  std::string serial;
  std::string model;
};
ChosenHsm SplitChosenEntry(const std::string& entry);

// A failed attempt to reach an HSM through the library: nothing for
// D_SSL_CONNECT_FAILED (3), else the error dialog.
void ShowConnectError(int code);

// The texts of the certificates and local-environment headers.
struct ModeHeaderTexts {
  std::string address, user, firmware, model, serial, remote, alias, balance;
};
// Certificates mode: the CryptoAPI provider's HSM (sets or clears
// hsmReachable when it opens a session).
ModeHeaderTexts CertificatesHeaderTexts(const MIClient& record);
// Local environment: the console's stored HSM; writes the stored address
// into the record and sets hsmReachable from `reachable` and the session.
ModeHeaderTexts LocalHeaderTexts(MIClient* record, bool reachable);

}  // namespace velkorcon

#endif  // VELKORCON_DEVICE_TEXTS_H
