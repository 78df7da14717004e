// SPDX-License-Identifier: Apache-2.0
// remote_commands.h - what the remote management and network settings pages
// decide without a window: the custodian session countdown, the texts of
// their questions and titles, the command buttons' enabled states, the
// service-state preconditions of each command (their refusals go through
// the user interaction), and the network commands built from the form.
#ifndef VELKORCON_REMOTE_COMMANDS_H
#define VELKORCON_REMOTE_COMMANDS_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/mi_client.h"
#include "velkor.h"

namespace velkorcon {

// ---- custodian session countdown ----
inline constexpr int kCustodianSessionSeconds = 120;

// One tick's display: the status text, its theme colour index and whether
// the countdown ends with it.
struct CountdownStep {
  std::string text;
  int colour;
  bool stop;
};

class SessionCountdown {
 public:
  // A new custodian restarts the count without touching the timer.
  void Restart() { ticks_ = 0; }
  CountdownStep Tick();
  int ticks() const { return ticks_; }

 private:
  int ticks_ = 0;
};

// ---- texts ----
// "Non Restricted Mode", "Restricted Mode 1", "Restricted Mode 2"; empty for
// another mode.
std::string ModeName(int mode);
// The wait window's title: 0 reset, 1 mode change, 2 reboot.
std::string WaitTitle(int purpose, int mode);
std::string ServiceStateText(bool running);
std::string ServiceButtonCaption(bool running);
std::string FirmwareButtonCaption(bool beta);
std::string PowerOffQuestion(bool portable);
std::string ResetWarning();
std::string LiveSyncWarning(const std::string& source_address);
std::string SyncProgressMessage(int percent);
// Field 1 of the status bar after a successful refresh.
std::string VersionStatusText(const std::string& version);

// ---- command list ----
// The buttons whose enabled state follows the service.
struct CommandStates {
  bool firmware;
  bool unblock;
  bool live_sync;
  bool reset;
};
CommandStates CommandStatesFor(bool service_running);

// What a mode radio event does to "Change operation mode".
enum class ModeButtonChange { kDisable, kEnable, kUnchanged };
ModeButtonChange ModeRadioChange(bool service_running, int current_mode, int selected_mode);

// The model code whose picture the page shows (the last of "(RQA)" ...
// "(RQE)" the model text contains), or empty; and its scale.
std::string ModelPictureCode(const std::string& model);
double ModelPictureScale(const MIClient& record);

// Preconditions on the record's last-read service state: false after their
// message was shown, and nothing may be sent.
bool CheckResetAllowed(const MIClient& record);
bool CheckModeChangeAllowed(const MIClient& record);
bool CheckUnblockAllowed(const MIClient& record);
bool CheckLiveSyncAllowed(const MIClient& record);
bool CheckFirmwareUpdateAllowed(const MIClient& record);

// ---- network settings ----
struct NetFields {
  std::string address;
  std::string second_address;
  std::string mask;
  std::string gateway;
  std::string dns;
  std::string second_dns;
};

// How the portable model's form is offered after a load.
enum class NetFormState { kUnchanged, kStatic, kDhcp, kReadOnly };

// Fills the fields of interface 1 from an MI_GET_NIC reply's words; positions
// past the list leave their field as it was.
NetFormState FillNicFields(const std::vector<std::string>& words, bool portable, const std::string& firmware,
                           NetFields* fields);
void FillSecondNicField(const std::vector<std::string>& words, NetFields* fields);
void FillDnsFields(const std::vector<std::string>& words, NetFields* fields);

// The commands; a field that does not match the address pattern shows
// "Wrong format for ..." and gives nothing.
std::optional<std::string> BuildNicCommand(const NetFields& fields, bool dhcp);
std::optional<std::string> BuildDnsCommand(const NetFields& fields);
// The address typed for a live synchronisation: an IPv4 address, else
// refused with words naming the character (false).
bool CheckLiveSyncAddress(const std::string& address);
std::string NetworkApplyFailureText(int result);
// The words of a change that stopped (MiApplyNetworkCommands's result),
// saying what the device at `address` holds now.
std::string NetworkApplyFailureWords(int result, const std::string& address);
// The words after an unblocking of the user master that did not end with
// the device's yes (MIClient::UnblockMaster's result): -2, no answer came,
// so it may have been done; any other, the device refused it.
std::string UnblockMasterFailureWords(int status, const std::string& address);

// The address of the discovered entry whose id is the serial (the last
// match), or `current` when none matches.
std::string FindAddressBySerial(const std::string& serial, const std::vector<SLP_SRVR_INFO>& found,
                                const std::string& current);
// Where the device answers after an apply: the typed address, or after a
// DHCP apply a 40-second pause and the discovery by serial.
inline constexpr int kDhcpSettleMs = 40000;
std::string AddressAfterApply(const MIClient& record, const std::string& nic_command, bool dhcp,
                              const std::function<void(int)>& sleep_ms,
                              const std::function<std::vector<SLP_SRVR_INFO>()>& discover);

}  // namespace velkorcon

#endif  // VELKORCON_REMOTE_COMMANDS_H
