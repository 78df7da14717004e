// SPDX-License-Identifier: Apache-2.0
// The remote management and network pages' decisions, kept apart from the
// windows so they can be checked on their own.
#include "device/remote_commands.h"

#include <wx/intl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "device/device_texts.h"
#include "hsm/user_interaction.h"
#include "hsm/validators.h"

namespace velkorcon {
namespace {

// Theme palette indexes the views paint these texts with.
constexpr int kColourError = 0;
constexpr int kColourWarning = 5;

// ModelPictureCode lets a later match replace an earlier one, so the order of this list decides
// which code wins.
const char* const kModelCodes[] = {"(RQA)", "(RQB)", "(RQC)", "(RQD)", "(RQE)"};

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Returns false in every case, so a check can be written as "allowed || Refuse(...)" and the
// message appears only when the left side fails. The text arrives untranslated and is looked up
// here; callers mark it with wxTRANSLATE so that it can still be collected for translation.
bool Refuse(const char* text) {
  Ui().ShowMessage(Tr(text), Tr("Error"), MessageKind::kError);
  return false;
}

// A word of a reply, 1-based; null past the list.
const std::string* Word(const std::vector<std::string>& words, size_t position) {
  // The pointer refers into the caller's list and holds only while that list is alive and
  // unchanged. Position 0 gives null as well, so the subtraction cannot wrap round.
  return position >= 1 && position <= words.size() ? &words[position - 1] : nullptr;
}

// An empty list, an empty first word or a lone newline means the reply brought no data, and the
// fill functions then leave the form as it was.
bool HasFirstWord(const std::vector<std::string>& words) {
  return !words.empty() && !words[0].empty() && words[0] != "\n";
}

// An address read from the device: "0.0.0.0" means none.
std::string ShownAddress(const std::string& word) { return Contains(word, "0.0.0.0") ? std::string() : word; }

bool MatchesAddress(const std::string& text) {
  // The pattern is tested before use, so one that is missing or did not compile counts as no
  // match: the text is refused, not let through.
  const std::unique_ptr<wxRegEx> pattern = GetIpv4Regex();
  return pattern != nullptr && pattern->IsValid() && pattern->Matches(wxString::FromUTF8(text.c_str()));
}

// A character an address cannot hold is named with its field; a text of
// address characters that is no address gets the general words.
bool CheckFormat(const std::string& text, const char* what) {
  if (MatchesAddress(text)) return true;
  const std::string named = FieldCharacterRefusal(Tr(what), text, FieldText::kIpv4Address);
  Ui().ShowMessage(named.empty() ? Tr("Wrong format for ") + Tr(what) : named, Tr("Wrong format"),
                   MessageKind::kWarning);
  return false;
}

}  // namespace

// Counts first and compares afterwards: the first tick shows 119 seconds, the 119th shows 1, and
// the 120th reports expiry with stop set. Ticks after that go on reporting expiry until Restart.
// Nothing here stops a timer; the caller has to act on stop.
CountdownStep SessionCountdown::Tick() {
  ++ticks_;
  if (ticks_ < kCustodianSessionSeconds) {
    return {"Time left for the session: " + std::to_string(kCustodianSessionSeconds - ticks_), kColourWarning,
            false};
  }
  return {"Time for authentication expired", kColourError, true};
}

std::string ModeName(int mode) {
  switch (mode) {
    case 0: return Tr("Non Restricted Mode");
    case 1: return Tr("Restricted Mode 1");
    case 2: return Tr("Restricted Mode 2");
    // WaitTitle relies on this empty text to recognise a mode that has no name.
    default: return std::string();
  }
}

std::string WaitTitle(int purpose, int mode) {
  switch (purpose) {
    case 0: return Tr("Reseting HSM database");
    // The name is tested first so that the prefix never stands alone: purpose 1 with mode 2 gives
    // "Changing to Restricted Mode 2", while with mode 7 the title is empty.
    case 1: return ModeName(mode).empty() ? std::string() : Tr("Changing to ") + ModeName(mode);
    case 2: return Tr("Rebooting...");
    default: return std::string();
  }
}

std::string ServiceStateText(bool running) { return running ? Tr("Service Running") : Tr("Service Stopped"); }
std::string ServiceButtonCaption(bool running) { return running ? Tr("Stop Service") : Tr("Start Service"); }
std::string FirmwareButtonCaption(bool beta) {
  return beta ? Tr("Update Firmware (BETA)") : Tr("Update Firmware");
}

std::string PowerOffQuestion(bool portable) {
  if (portable) {
    return Tr("Warning!!!\n\nDo you really want to turn off the Tessel now?\n\n You will need to [un]plug the power "
              "cable to turn it back on.");
  }
  return Tr("Warning!!!\n\nDo you really want to turn off the HSM now?\n\nYou will need physicall access to the "
            "machine to it back on.");
}

std::string ResetWarning() {
  return Tr("!!! DANGER !!!\n\nThe HSM is about to be reset. It is highly recommended to make a backup before "
         "proceeding.\n\nThe HSM will:\n- erase its key database;\n- remove the master key's smart-card "
         "association, returning to its first-boot state;\n- delete its network configuration, keeping the "
         "addresses, routes and the default gateway;\n- set the non-restricted operation mode.\n\nDo you want to "
         "reset the system?");
}

// The address is placed between two separately translated pieces, so the spaces at their inner
// ends belong to the strings and keep the words apart.
std::string LiveSyncWarning(const std::string& source_address) {
  return Tr("WARNING!!!\n\nAll data from this HSM will be replaced with the data from the HSM IP: ") + source_address +
         Tr(" \nBy pressing OK you are aware that all your current data will be lost.\n\nPlease make sure to create a "
            "backup.");
}

std::string SyncProgressMessage(int percent) {
  // Anything from 100 up counts as finished; lower values are printed as given, so 42 shows "42%".
  if (percent >= 100) return Tr("Syncronization completed.");
  return Tr("\n\n\t\t       Syncing progress: ") + std::to_string(percent) +
         Tr("%\n\nCancelling will only close the window, it will not stop the syncronization.");
}

std::string VersionStatusText(const std::string& version) { return "\t\tv " + version + "     "; }

CommandStates CommandStatesFor(bool service_running) {
  // Filled by position: firmware, unblock, live_sync, reset. Reordering the structure's members
  // without this line would still compile and enable the wrong buttons. Reset is the one that
  // needs the service stopped, in step with CheckResetAllowed.
  return {service_running, service_running, service_running, !service_running};
}

// A running service disables the button whatever is selected. With it stopped, current mode 0 and
// selection 1 enable it, while selecting 0 again disables it, since there is nothing to change. A
// current mode outside 0 to 2 gives nothing to compare with, so the button keeps its state.
ModeButtonChange ModeRadioChange(bool service_running, int current_mode, int selected_mode) {
  if (service_running) return ModeButtonChange::kDisable;
  if (current_mode < 0 || current_mode > 2) return ModeButtonChange::kUnchanged;
  return selected_mode == current_mode ? ModeButtonChange::kDisable : ModeButtonChange::kEnable;
}

std::string ModelPictureCode(const std::string& model) {
  std::string code;
  for (const char* candidate : kModelCodes) {
    // The loop runs on after a match, so a text holding both "(RQA)" and "(RQD)" gives "(RQD)".
    if (Contains(model, candidate)) code = candidate;
  }
  return code;
}

double ModelPictureScale(const MIClient& record) {
  // The portable flag is tested first and outranks whatever code the model text contains.
  if (record.portable) return 0.2;
  if (Contains(record.model, "(RQC)")) return 0.25;
  return 0.1;
}

bool CheckResetAllowed(const MIClient& record) {
  return !record.service_running ||
         Refuse(wxTRANSLATE("HSM service is started, please stop before the database reset."));
}

bool CheckModeChangeAllowed(const MIClient& record) {
  // An unknown mode is refused before the service state is looked at, so the user gets one message
  // even when both conditions fail.
  if (record.mode < 0) {
    Ui().ShowMessage(Tr("Select any mode"), Tr("Change mode"), MessageKind::kWarning);
    return false;
  }
  return !record.service_running ||
         Refuse(wxTRANSLATE("HSM service is started, please stop before the changing modes."));
}

// This check and the two after it need the service running, the reverse of the reset and mode
// change checks. An allowed command passes without a message.
bool CheckUnblockAllowed(const MIClient& record) {
  return record.service_running ||
         Refuse(wxTRANSLATE("Can't unblock user if the service is stopped, please start before unblocking."));
}

bool CheckLiveSyncAllowed(const MIClient& record) {
  return record.service_running ||
         Refuse(wxTRANSLATE("Can't start live sync if the service is stopped, please start before syncronizing."));
}

bool CheckFirmwareUpdateAllowed(const MIClient& record) {
  return record.service_running ||
         Refuse(wxTRANSLATE("Can't update firmware if the service is stopped, please start before updating."));
}

// Reads word 1 as address, 2 as mask, 3 as gateway and 10 as the DHCP flag. The fields are filled
// before the model is considered, so kUnchanged speaks only of how the form is offered, not of its
// contents. Fixed models stop there; for a portable one the firmware version is judged before the
// flag.
NetFormState FillNicFields(const std::vector<std::string>& words, bool portable, const std::string& firmware,
                           NetFields* fields) {
  if (!HasFirstWord(words)) return NetFormState::kUnchanged;
  fields->address = words[0];
  if (const std::string* mask = Word(words, 2)) fields->mask = *mask;
  if (const std::string* gateway = Word(words, 3)) fields->gateway = ShownAddress(*gateway);
  if (!portable) return NetFormState::kUnchanged;
  // Firmware up to 3 (or a text without a version) cannot change its
  // settings from here.
  const std::optional<long> major = FirmwareMajor(firmware);
  if (!major || *major <= 3) return NetFormState::kReadOnly;
  const std::string* dhcp = Word(words, 10);
  if (dhcp == nullptr) return NetFormState::kUnchanged;
  // Only the exact word "0" means static; any other text counts as DHCP.
  return *dhcp == "0" ? NetFormState::kStatic : NetFormState::kDhcp;
}

void FillSecondNicField(const std::vector<std::string>& words, NetFields* fields) {
  if (!words.empty()) fields->second_address = words[0];
}

void FillDnsFields(const std::vector<std::string>& words, NetFields* fields) {
  if (!HasFirstWord(words)) return;
  fields->dns = ShownAddress(words[0]);
  // A reply with a single word leaves the second server's field as it was.
  if (const std::string* second = Word(words, 2)) fields->second_dns = ShownAddress(*second);
}

// Nothing returned means a message was already shown and there is nothing to send. The checks are
// joined with ||, so the first bad field ends them and only one message appears.
std::optional<std::string> BuildNicCommand(const NetFields& fields, bool dhcp) {
  // Checked even when the fields are disabled: a stale bad address stops
  // the apply all the same.
  if (!CheckFormat(fields.address, wxTRANSLATE("IP address")) ||
      !CheckFormat(fields.mask, wxTRANSLATE("Network Mask address")) ||
      !CheckFormat(fields.gateway, wxTRANSLATE("Gateway address"))) {
    return std::nullopt;
  }
  // A static interface takes its address and mask from the form: an empty
  // one would go out as an empty word, and the device would be left without
  // the address it answers on.
  if (!dhcp) {
    // The gateway is left out of this list because it is optional; an empty one is replaced below.
    // The pairs hold pointers, so the form's texts are not copied.
    for (const auto& [text, what] : {std::pair{&fields.address, wxTRANSLATE("IP address")},
                                     std::pair{&fields.mask, wxTRANSLATE("Network Mask address")}}) {
      if (!text->empty()) continue;
      Ui().ShowMessage(FillIn(Tr("%s: the field is empty. With \"Static\" the HSM takes its address and network "
                                 "mask from this form: type both, or choose \"DHCP\"."),
                              {Tr(what)}),
                       Tr("Wrong format"), MessageKind::kWarning);
      return std::nullopt;
    }
  }
  const std::string gateway = fields.gateway.empty() ? "0.0.0.0" : fields.gateway;
  // The form's values are checked but not sent with DHCP: the same fixed word fills all three
  // positions.
  if (dhcp) return std::string("MI_SET_NIC 1 254.254.254.254 254.254.254.254 254.254.254.254");
  // The address has to remain the third word, because AddressAfterApply reads it back from this
  // command by position.
  return "MI_SET_NIC 1 " + fields.address + " " + fields.mask + " " + gateway + " ";
}

std::optional<std::string> BuildDnsCommand(const NetFields& fields) {
  if (!CheckFormat(fields.dns, wxTRANSLATE("DNS address")) ||
      !CheckFormat(fields.second_dns, wxTRANSLATE("DNS address")))
    return std::nullopt;
  const std::string first = fields.dns.empty() ? "0.0.0.0" : fields.dns;
  const std::string second = fields.second_dns.empty() ? "0.0.0.0" : fields.second_dns;
  return "MI_SET_DNS " + first + " " + second;
}

bool CheckLiveSyncAddress(const std::string& address) {
  if (!address.empty()) return CheckFormat(address, wxTRANSLATE("IP address"));
  // The network page's fields may be empty (no gateway); a source may not.
  Ui().ShowMessage(Tr("Wrong format for ") + Tr("IP address"), Tr("Wrong format"), MessageKind::kWarning);
  return false;
}

// Reads the result as bits, 2 for DNS and 4 for the network: 6 names both, and a value with
// neither gets the general sentence.
std::string NetworkApplyFailureText(int result) {
  // Whole sentences, so that a translation may order its words freely.
  const bool dns = (result & 2) != 0;
  const bool network = (result & 4) != 0;
  if (dns && network) return Tr("DNS Network settings could not be applied");
  if (dns) return Tr("DNS  settings could not be applied");
  if (network) return Tr("Network settings could not be applied");
  return Tr(" settings could not be applied");
}

// Compares whole values before falling back on the bits. The order matters for 10, which is 8 + 2:
// the bit test alone would report it as a plain DNS failure, although the servers may have been
// taken. A result such as 6 has no words of its own and goes on to NetworkApplyFailureText.
std::string NetworkApplyFailureWords(int result, const std::string& address) {
  // What the device holds after the change stopped.
  if (result == 2) {
    return FillIn(Tr(wxTRANSLATE("The HSM %s did not take the new DNS servers: nothing was changed, it keeps its "
                                 "address and its DNS servers.")),
                  {address});
  }
  if (result == 10) {
    return FillIn(Tr(wxTRANSLATE("No answer came from the HSM %s to the new DNS servers: it may have taken them. Its "
                                 "new address was not sent: it keeps its address.")),
                  {address});
  }
  if (result == 4) {
    return FillIn(Tr(wxTRANSLATE("The HSM %s took the new DNS servers, but its new address could not be sent: it "
                                 "keeps its address.")),
                  {address});
  }
  return NetworkApplyFailureText(result);
}

std::string UnblockMasterFailureWords(int status, const std::string& address) {
  // Without an answer the outcome is unknown, so the words send the user to read the state again
  // instead of reporting a failure.
  if (status == -2) {
    return FillIn(Tr(wxTRANSLATE("No answer came from the HSM %s: the user master may have been unblocked. Read its "
                                 "state again from the HSM Information page.")),
                  {address});
  }
  return Tr("Could not unblock user Master.");
}

std::string FindAddressBySerial(const std::string& serial, const std::vector<SLP_SRVR_INFO>& found,
                                const std::string& current) {
  std::string address = current;
  for (const SLP_SRVR_INFO& entry : found) {
    // The length is bounded by the array's size, so an id that fills it without a terminating zero
    // is not read past its end; the address below is taken the same way.
    const std::string id(entry.szId, strnlen(entry.szId, sizeof(entry.szId)));
    if (id == serial) address.assign(entry.szIP, strnlen(entry.szIP, sizeof(entry.szIP)));
  }
  return address;
}

// After DHCP the new address can only be learnt from the device, so the pause has to come before
// the discovery; if the serial is not found, the record's address is kept. The static path neither
// waits nor searches. Both steps are passed in by the caller, so the 40-second wait can be
// replaced.
std::string AddressAfterApply(const MIClient& record, const std::string& nic_command, bool dhcp,
                              const std::function<void(int)>& sleep_ms,
                              const std::function<std::vector<SLP_SRVR_INFO>()>& discover) {
  if (dhcp) {
    sleep_ms(kDhcpSettleMs);
    return FindAddressBySerial(record.serial, discover(), record.address);
  }
  // "MI_SET_NIC 1 <address> ...": the third word.
  const std::vector<std::string> words = SplitString(nic_command, ' ');
  // Splitting "MI_SET_NIC 1 <address>" puts the address at index 2; a command with fewer words
  // falls back to the record's address.
  return words.size() > 2 ? words[2] : record.address;
}

}  // namespace velkorcon
