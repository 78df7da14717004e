// SPDX-License-Identifier: Apache-2.0
// mi_commands.cpp - the management-interface commands and their reply
// parsers, on the connection rules of mi_connection.cpp.
#include <cstdlib>
#include "vq_number.h"

#include <wx/intl.h>

#include <climits>
#include <string_view>
#include <cstring>
#include <sstream>

#include "device/mi_client.h"
#include "device/mi_transport.h"
#include "device/remote_commands.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_work.h"
#include "hsm/user_interaction.h"
#include "stores/catalogue.h"
#include "velkor.h"

namespace velkorcon {
namespace {

constexpr int kLibraryPort = 4433;
constexpr int kSyncWaitMs = 5000;
// A live sync that sends nothing for a minute is taken as lost.
constexpr int kSyncSilentWaits = 12;
constexpr size_t kSyncRead = 1023;
constexpr size_t kPrefixLength = 7;
constexpr size_t kAliasBuffer = 129;

void (*g_service_hook)(bool) = nullptr;

void ReportWithUi(const std::string& message, int code, const std::string& code_text) {
  (void)message;  // the context text is not shown, as for every library code
  // The description in the person's language, as the error dialog has it.
  Ui().ShowMessage(DescribeHsmError(code, code_text).description, Tr("Error"), MessageKind::kError);
}

MiErrorReporter g_error_reporter = &ReportWithUi;

// Words as a line reader with a blank terminator takes them: two blanks in
// a row give an empty word, a blank at the end gives none after it.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (std::getline(in, word, ' ')) words.push_back(word);
  return words;
}

std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  for (auto& word : Words(MiTrimLineEnd(text))) {
    if (!word.empty()) tokens.push_back(word);
  }
  return tokens;
}

int32_t CodeOf(const std::string& reply) { return MiStatusCode(MiSplitReply(reply, nullptr)); }

std::vector<std::string> WordsWhenOk(const std::string& reply) {
  std::string payload;
  if (MiStatusCode(MiSplitReply(reply, &payload)) != 0) return {};
  return Words(payload);
}

// What a changing command's reply says the device did, for a quit that
// waited for it: `done` when the device took it, its refusal with the
// status it gave, or no reply (the operation's words of what it may keep).
int32_t ChangeOutcome(ChangingOperationScope* operation, const std::string& reply, const std::string& done) {
  const std::string status = MiSplitReply(reply, nullptr);
  if (status.empty()) {
    operation->SetOutcomeLost(Tr("no reply came from its management interface"));
    return -1;
  }
  const int32_t code = MiStatusCode(status);
  if (code == 0) {
    operation->SetOutcome(done);
  } else {
    operation->SetOutcomeRefused(FillIn(Tr(wxTRANSLATE("the management interface answered with the status %s")),
                                        {status}));
  }
  return code;
}

}  // namespace

void SetMiServiceStateHook(void (*hook)(bool running)) { g_service_hook = hook; }

void SetMiErrorReporter(MiErrorReporter reporter) {
  g_error_reporter = reporter != nullptr ? reporter : &ReportWithUi;
}

bool MIClient::MiniAuth(const std::vector<vq::SecureString>& secrets) {
  if (secrets.empty()) return false;
  vq::SecureString command("MI_MINI_AUTH ");
  command.append(secrets[0].view());
  if (secrets.size() > 1) {
    command.append(" ");
    command.append(secrets[1].view());
  }
  command.append("\n");
  return CodeOf(Transact(command.view())) == 0;
}

bool MIClient::Authenticate(const std::vector<vq::SecureString>& secrets) {
  if (secrets.empty() || address.empty()) return false;
  // A connection the device ended while the password was typed (a drop, a
  // restart) would lose the login: it goes on a new one.
  CloseIfSpent();
  if (!ConnectDefaultPort(address)) return false;
  if (!MiniAuth(secrets)) {
    // No answer is no refusal: the connection went while the login was on
    // its way. It is tried once more on a new connection.
    if (sock != -1 || !ConnectDefaultPort(address) || !MiniAuth(secrets)) return false;
  }
  authenticated = true;
  login_ended = false;
  return true;
}

int MIClient::GetServiceStatus() { return CodeOf(Request("MI_SVC_STATUS", false)); }

int MIClient::ToggleService() {
  if (service_running &&
      !Ui().AskYesNo(Tr("Warning!!!\n\nDo you really want to stop the HSM service?\n"), Tr("Stop Service"))) {
    return 0;
  }
  const bool start = !service_running;
  if (g_service_hook != nullptr) g_service_hook(start);
  ChangingOperationScope operation(
      FillIn(start ? Tr(wxTRANSLATE("The start of the service of the HSM %s"))
                   : Tr(wxTRANSLATE("The stop of the service of the HSM %s")),
             {address}),
      start ? Tr("the HSM service may be running") : Tr("the HSM service may be stopped"));
  return ChangeOutcome(&operation, Request(start ? "MI_SVC_START" : "MI_SVC_STOP", true),
                       FillIn(start ? Tr(wxTRANSLATE("The HSM %s started its service."))
                                    : Tr(wxTRANSLATE("The HSM %s stopped its service.")),
                              {address}));
}

int MIClient::Reboot(bool skip_confirmation) {
  if (!skip_confirmation &&
      !Ui().AskYesNo(Tr("Warning!!!\n\nDo you really want to reboot the HSM now?\n\n"), Tr("Reboot HSM"))) {
    return -1;
  }
  ChangingOperationScope operation(FillIn(Tr(wxTRANSLATE("The reboot of the HSM %s")), {address}),
                                   Tr("the HSM may restart"));
  return ChangeOutcome(&operation, Request("MI_REBOOT", true),
                       FillIn(Tr(wxTRANSLATE("The HSM %s took the reboot and restarts now.")), {address}));
}

int MIClient::Halt() {
  ChangingOperationScope operation(FillIn(Tr(wxTRANSLATE("The power-off of the HSM %s")), {address}),
                                   Tr("the HSM may turn itself off"));
  return ChangeOutcome(&operation, Request("MI_HALT", true),
                       FillIn(Tr(wxTRANSLATE("The HSM %s took the power-off and turns itself off now.")), {address}));
}

int MIClient::ResetDatabase() {
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The reset of the HSM %s to its first-boot state")), {address}),
      Tr("the HSM may erase its key database and restart in its first-boot state"));
  return ChangeOutcome(&operation, Request("MI_RESET_HSM", true),
                       FillIn(Tr(wxTRANSLATE("The HSM %s took the reset: it erases its key database and restarts in "
                                             "its first-boot state.")),
                              {address}));
}

int MIClient::SetMode() {
  const std::string name = ModeName(mode);
  ChangingOperationScope operation(FillIn(Tr(wxTRANSLATE("The change of the HSM %s to %s")), {address, name}),
                                   FillIn(Tr(wxTRANSLATE("the HSM may erase its key database and restart in %s")),
                                          {name}));
  return ChangeOutcome(&operation, Request("MI_SET_MODE " + std::to_string(mode), true),
                       FillIn(Tr(wxTRANSLATE("The HSM %s took the change to %s: it erases its key database and "
                                             "restarts.")),
                              {address, name}));
}

int MIClient::UnblockMaster() {
  ChangingOperationScope operation(FillIn(Tr(wxTRANSLATE("The unblocking of the user master on the HSM %s")), {address}),
                                   Tr("the user master may be unblocked"));
  bool sent = false;
  const std::string reply = Request("MI_UNBLOCK_MASTER", true, &sent);
  const int32_t code =
      ChangeOutcome(&operation, reply, FillIn(Tr(wxTRANSLATE("The HSM %s unblocked the user master.")), {address}));
  // No answer to a command sent (-2) is told apart from a status the
  // console does not know (-1, a refusal) and from nothing sent: the device
  // may have done it.
  return sent && MiSplitReply(reply, nullptr).empty() ? -2 : code;
}

void MIClient::GetReplicationNodes(std::vector<std::string>* list) {
  std::string payload;
  MiSplitReply(Request("MI_REPL_NODES", true), &payload);
  for (auto& token : Tokens(payload)) list->push_back(token);
}

int MIClient::StartLiveSync(const std::string& source_address) {
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The start of the live synchronisation of the HSM %s from the HSM %s")),
             {address, source_address}),
      FillIn(Tr(wxTRANSLATE("the HSM may replace its data with the data of the HSM %s")), {source_address}));
  const std::string reply = Request("MI_REPL_LSYNC " + source_address, true);
  if (reply.empty()) {
    operation.SetOutcomeLost(Tr("no reply came from its management interface"));
    return -1;
  }
  if (ParseSyncReply(reply).empty()) {
    operation.SetOutcomeRefused(Tr("it could not start the synchronisation"));
    return -1;
  }
  operation.SetOutcome(FillIn(Tr(wxTRANSLATE("The HSM %s started replacing its data with the data of the HSM %s: the "
                                             "synchronisation goes on without the console.")),
                              {address, source_address}));
  return 0;
}

int MIClient::ReadSyncProgress() {
  MiTransport& transport = CurrentMiTransport();
  MiRead read;
  // The device's next progress message may be a while coming: waited for
  // off the window's thread.
  const bool arrived = RunHsmCall([&] {
    int silent_waits = 0;
    for (;;) {
      if (!transport.WaitReadable(this, kSyncWaitMs)) {
        if (++silent_waits >= kSyncSilentWaits) return false;
        continue;
      }
      read = transport.Read(this, kSyncRead);
      if (read.error == MiReadError::kNone && !read.data.empty()) return true;
      if (read.error != MiReadError::kWantRead) return false;
    }
  });
  const std::string text = arrived ? std::string(read.data.c_str()) : std::string();
  if (text.size() < kPrefixLength) {
    // Only the device's own error token is shown by the parser: a lost,
    // silent or garbled connection would otherwise end the progress
    // window without a word while the device may still be copying.
    Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("The HSM %s sent no readable progress of the live synchronisation: the "
                                           "connection was lost, or the HSM stayed silent for a minute. The "
                                           "synchronisation may still be under way on that HSM: check it before "
                                           "starting another one.")),
                            {address}),
                     Tr("Error"), MessageKind::kError);
    return -1;
  }
  const std::string value = ParseSyncReply(text.substr(kPrefixLength));
  if (value.empty()) return -1;
  return static_cast<int>(vq::ReadLeadingNumber(value, INT_MIN, INT_MAX).value);
}

bool MIClient::NeedsFirstBoot() { return CodeOf(Request("MI_FIRST_BOOT", false)) != 0; }

bool MIClient::GetWarnings() {
  const std::string status = MiSplitReply(Request("MI_GET_WARNING", false), nullptr);
  if (status.empty()) return false;
  size_t digits = 0;
  while (digits < status.size() && std::isxdigit(static_cast<unsigned char>(status[digits])) != 0) {
    ++digits;
  }
  // The warning word is 32 bits: a longer run is no reply this reads.
  uint64_t value = 0;
  if (digits > 0 && !vq::ParseHexNumber(std::string_view(status).substr(0, digits), 0xFFFFFFFFu, &value)) return false;
  warning = static_cast<int32_t>(static_cast<uint32_t>(value));
  return true;
}

int MIClient::GetSelfTestResult(std::string* status_text) {
  const std::string status = MiSplitReply(Request("MI_HSM_AT_RCODE", false), nullptr);
  if (status_text != nullptr) *status_text = status;
  return MiStatusCode(status);
}

bool MIClient::Refresh() {
  alias.clear();
  std::string payload;
  if (MiStatusCode(MiSplitReply(Request("MI_HW_PROFILE", false), &payload)) != 0) return false;
  const std::vector<std::string> w = Words(payload);
  const size_t n = w.size();
  if (n < 5) return false;
  model = w[0];
  profile = w[1];
  mode = static_cast<int32_t>(vq::ReadLeadingNumber(w[n - 1], INT32_MIN, INT32_MAX).value);
  serial = w[n - 2];
  firmware = w[2];
  for (size_t i = 3; i + 2 < n; ++i) firmware += " " + w[i];
  if (model == "(RQE)") portable = true;
  GetWarnings();
  service_running = GetServiceStatus() != 0;
  GetAlias();
  return true;
}

bool MIClient::GetAlias() {
  alias.clear();
  if (address.empty() && host[0] != '\0') address = host;
  if (address.empty()) return false;
  const std::string reply = Request("MI_GET_ALIAS", false);
  if (!reply.empty()) {
    std::string payload;
    const int32_t code = MiStatusCode(MiSplitReply(reply, &payload));
    if (code == 0 || code == 1) {
      alias = MiExtractAlias(payload);
      return true;
    }
  }
  return MiReadAliasViaLibrary(address, &alias);
}

vq::SecureString MIClient::GetDrbgMaterial() {
  std::string reply = Request("MI_GET_DRBG_MAT", false);
  std::string payload;
  MiSplitReply(reply, &payload);
  vq::SecureString material(payload);
  vq::SecureZero(reply.data(), reply.size());
  vq::SecureZero(payload.data(), payload.size());
  return material;
}

int MIClient::SendShadow(const vq::SecureString& share_hex, int first, int second, int third,
                         std::string* status_text) {
  if (!address.empty()) ConnectDefaultPort(address);
  // The device keeps the count of the custodians it took: the answer says
  // whether it waits for the next one.
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The authentication of a custodian to the HSM %s")), {address}),
      Tr("the HSM may count this custodian's shadow and wait for the next custodian"));
  std::string reply;
  if (sock != -1) reply = MiBuildShadowCommand(this, share_hex, first, second, third);
  if (MiStatusCode(MiSplitReply(reply, nullptr)) == 2) {
    operation.SetOutcome(FillIn(Tr(wxTRANSLATE("The HSM %s took the custodian's shadow and waits for the next "
                                               "custodian.")),
                                {address}));
  } else {
    ChangeOutcome(&operation, reply,
                  FillIn(Tr(wxTRANSLATE("The HSM %s took the custodian's shadow: the console is authenticated.")),
                         {address}));
  }
  const std::string status = MiSplitReply(reply, nullptr);
  if (status_text != nullptr) *status_text = status;
  return MiStatusCode(status);
}

std::vector<std::string> MIClient::GetNic(int interface_number) {
  return WordsWhenOk(Request("MI_GET_NIC " + std::to_string(interface_number), false));
}

std::vector<std::string> MIClient::GetDns() { return WordsWhenOk(Request("MI_GET_DNS", false)); }

std::vector<std::string> MIClient::GetProxy() { return WordsWhenOk(Request("MI_GET_PROXY", false)); }

int MiApplyNetworkCommands(MIClient* record, const std::string& nic_command,
                           const std::string& dns_command) {
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The change of the network settings of the HSM %s")), {record->address}),
      Tr("the HSM may restart its network with the new settings, or with some of them only"));
  int result = 0;
  bool sent = false;
  const std::string dns = record->Request(dns_command, true, &sent);
  if (CodeOf(dns) != 0) {
    // A refused step stops the change: sent on, the new address would move
    // a device that kept its old name servers, and no word of ours could
    // then say what it holds. A step sent whose answer never came may have
    // been carried out: the words must not say the device kept its servers.
    ChangeOutcome(&operation, dns, std::string());
    return sent && MiSplitReply(dns, nullptr).empty() ? 10 : 2;
  }
  // The device answers the interface's new address on that address only:
  // its taking it is seen when it answers there.
  if (CodeOf(record->Request(nic_command, true)) != 0) {
    result += 4;
    if (result == 4) operation.SetOutcomeRefused(Tr("the new address of its network interface was not sent"));
  }
  if (result == 0) {
    operation.SetOutcome(FillIn(Tr(wxTRANSLATE("The HSM %s took the new network settings and restarts its network "
                                               "with them.")),
                                {record->address}));
  }
  return result;
}

std::string ParseSyncReply(const std::string& text) {
  const std::vector<std::string> tokens = Tokens(text);
  if (tokens.empty()) return std::string();
  if (tokens[0] == "RESS") return tokens.size() > 1 ? tokens[1] : std::string();
  const int code = static_cast<int>(vq::ReadLeadingNumber(tokens[0], INT_MIN, INT_MAX).value);
  const std::string message =
      Tr("Error trying to sync, try to stop and start the service before start the live sync again, error code: ") +
      std::to_string(code);
  g_error_reporter(message, code, tokens[0]);
  return std::string();
}

std::string MiExtractAlias(const std::string& payload) {
  const std::string text = MiTrimLineEnd(payload);
  if (text.empty()) return text;
  const size_t first = text.find('\x1F');
  const size_t last = text.rfind('\x1F');
  if (first == std::string::npos || last == std::string::npos || first >= last) return text;
  return text.substr(first + 1, last - first - 1);
}

bool MiReadAliasViaLibrary(const std::string& address, std::string* alias) {
  AUTH_PWD auth = {};
  // A cut address would reach another host: refuse it whole.
  if (address.empty() || address.size() >= sizeof(auth.szAddr)) return false;
  std::memcpy(auth.szAddr, address.data(), address.size());
  auth.nPort = kLibraryPort;
  char buffer[kAliasBuffer] = {};
  const bool ok = RunHsmCall([&] {
    HSESSIONCTX session = nullptr;
    if (DOpenSession(&session, 1, reinterpret_cast<BYTE*>(&auth), sizeof(auth), 25) != 0) return false;
    HP11ATTRCTX info = nullptr;
    bool read = DGetHSMP11Info(session, &info, 0) == 0;
    DWORD length = sizeof(buffer);
    if (read) read = DGetHSMP11InfoAttr(info, 36, buffer, &length, 0) == 0;
    if (info != nullptr) DDestroyHSMP11Info(&info, 0);
    DCloseSession(&session, 0);
    return read;
  });
  if (!ok) return false;
  alias->append(buffer, strnlen(buffer, sizeof(buffer)));
  return true;
}

std::string MiBuildShadowCommand(MIClient* record, const vq::SecureString& share_hex, int first,
                                 int second, int third) {
  vq::SecureString command("MI_SHADOW ");
  command.append(share_hex.view());
  const std::string numbers =
      " " + std::to_string(first) + " " + std::to_string(second) + " " + std::to_string(third) + "\n";
  command.append(numbers);
  return record->Transact(command.view());
}

}  // namespace velkorcon
