// SPDX-License-Identifier: Apache-2.0
// mi_client.h - the record every device-management page shares: the
// connection to a device's management interface and what the console last
// read of the device. The connection and the commands are declared below the
// record by the management-interface code; the record itself is plain data.
#ifndef VELKORCON_MI_CLIENT_H
#define VELKORCON_MI_CLIENT_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vq_secure.h"

struct addrinfo;
struct ssl_st;

namespace velkorcon {

// Which device certificates a connection accepts. A connection the person
// started may ask whether to trust an unknown certificate; the keep-alive and
// the probes of the wait accept only certificates already trusted.
enum class MiTrust { kAskUser, kTrustedOnly };

struct MIClient {
  MIClient();
  // Copies every field. The connection part is copied by value: a copy shares
  // the socket and TLS session of its source and must never close them.
  void CopyFrom(const MIClient& source);

  // Connection part.
  char host[128];               // address text of the current connection
  int32_t sock;                 // -1 without a connection
  struct addrinfo* resolved;    // owned from a successful connect until Close
  struct ssl_st* ssl;           // owned; null without a session

  // State part.
  std::string address;          // where the record reconnects to
  std::string model;            // "(RQE)" form
  std::string profile;          // second token of the hardware profile
  std::string serial;
  std::string firmware;         // may hold blanks
  std::string alias;
  int32_t mode;                 // -1 unknown, 0 NRM, 1 RM1, 2 RM2
  int32_t warning;              // -1 unknown
  bool service_running;
  bool service_state_known;
  bool portable;                // model "(RQE)"
  bool authenticated;           // an authentication succeeded and nothing failed since
  // The device ended the console's login (it refused a command for want of
  // it: it restarted, or its login time ran out); the next login says so.
  bool login_ended;
  bool directory_integrated;

  // ---- Connection (mi_connection.cpp) ----
  // TCP and TLS to the device's management port; only 3344 is accepted.
  bool Connect(const std::string& address, int port, MiTrust trust = MiTrust::kAskUser);
  bool ConnectDefaultPort(const std::string& address, MiTrust trust = MiTrust::kAskUser);
  void Close();
  // Close when a record is given; false when none is.
  static bool Disconnect(MIClient* record);
  // One write and one read; the command ends in a line feed already. The
  // reply comes without its 7-character prefix; empty when none came.
  std::string Transact(std::string_view command);
  // Connects when needed, refuses a command that needs authentication on a
  // record that has none (nothing sent), adds the line feed. A command the
  // device refuses for want of its login clears the record's login and asks
  // for it again once (SetMiLoginEndedHandler); when that login is made the
  // command is sent again, as the device carried nothing out. A record whose
  // login the device ended asks the same way before a command that needs it.
  // `sent`, when given, says whether the command went to a connection: an
  // empty reply then may follow a command the device carried out.
  std::string Request(const std::string& command, bool needs_authentication, bool* sent = nullptr);
  bool Hello(int port);
  // Closes a connection the device ended, or one holding a reply nobody
  // waits for: the next command opens a new one.
  void CloseIfSpent();

  // ---- Commands (mi_commands.cpp) ----
  bool MiniAuth(const std::vector<vq::SecureString>& secrets);
  bool Authenticate(const std::vector<vq::SecureString>& secrets);
  int GetServiceStatus();
  int ToggleService();
  int Reboot(bool skip_confirmation);
  int Halt();
  int ResetDatabase();
  int SetMode();
  int UnblockMaster();
  void GetReplicationNodes(std::vector<std::string>* list);
  int StartLiveSync(const std::string& source_address);
  int ReadSyncProgress();
  bool NeedsFirstBoot();
  bool GetWarnings();
  int GetSelfTestResult(std::string* status_text);
  bool Refresh();
  bool GetAlias();
  vq::SecureString GetDrbgMaterial();
  int SendShadow(const vq::SecureString& share_hex, int first, int second, int third,
                 std::string* status_text);
  std::vector<std::string> GetNic(int interface_number);
  std::vector<std::string> GetDns();
  // The network settings page shows no proxy yet, so nothing reads these words.
  std::vector<std::string> GetProxy();
};

// ---- Process-wide MI state (mi_connection.cpp, mi_tls_transport.cpp) ----
int MiInitTlsContext();
// Connect and handshake-step waits, in milliseconds (1000 each at start).
void MiSetTimeouts(int connect_ms, int handshake_ms);
int MiConnectWaitMs();
int MiHandshakeWaitMs();

// ---- Reply handling (mi_connection.cpp) ----
// The 8-character status; the payload (from the tenth character) when asked.
std::string MiSplitReply(const std::string& reply, std::string* payload);
int32_t MiStatusCode(const std::string& status);
std::string MiTrimLineEnd(std::string text);
// One MI_HELLO on a temporary connection; true only for status 0.
bool MiProbeHost(const std::string& address);
// One-shot service state and start, for a page that checks the service first; none does yet.
bool MiProbeServiceStatus(const std::string& address);
bool MiProbeServiceStart(const std::string& address);

// ---- Socket helpers (mi_tls_transport.cpp) ----
bool MiTcpConnect(MIClient* record, int port);
void MiCloseSocket(int32_t* sock);
bool MiSetBlocking(int32_t sock, bool blocking);
int MiSocketError(int32_t sock);

// ---- Command helpers (mi_commands.cpp) ----
// The DNS command, then the NIC command, both needing authentication:
// 2 when the DNS one failed (the NIC one is then not sent), 10 when it was
// sent and no answer came (the device may have taken the name servers; the
// NIC one is not sent), 4 when the NIC one could not be sent.
int MiApplyNetworkCommands(MIClient* record, const std::string& nic_command,
                           const std::string& dns_command);
std::string ParseSyncReply(const std::string& text);
std::string MiExtractAlias(const std::string& payload);
bool MiReadAliasViaLibrary(const std::string& address, std::string* alias);
std::string MiBuildShadowCommand(MIClient* record, const vq::SecureString& share_hex, int first,
                                 int second, int third);
// Reads serial, model ("(" + model + ")"), firmware and alias of the HSM at
// the stored address (the CSP's host when asked) into the record through an
// anonymous session; sets the service-running flag once the HSM answers and
// the portable flag for "(RQE)". Touches no other field.
int ReadHsmIdentity(MIClient* record, bool use_csp_host);
// Asked when the device ended the record's login (login_ended set, the
// login cleared): logs in again, with words saying why, and answers whether
// the record is logged in now. Installed by the windows; none: nothing is asked.
using MiLoginEndedHandler = std::function<bool(MIClient* record)>;
void SetMiLoginEndedHandler(MiLoginEndedHandler handler);
// The status a device answers a command that needs its login with when it
// holds none for this console.
inline constexpr const char* kMiLoginNeeded = "80001389";
// Told before a service start or stop is sent, with the state it asks for
// (the console's "HSM reachable" flag follows it). Null: nobody is told.
void SetMiServiceStateHook(void (*hook)(bool running));
// Service start and stop set the console's "HSM reachable" flag to the
// state they ask for (the main-screen entries read it). Installed once at
// start-up.
void InstallServiceReachability();
// The live-sync failure report: (message, code, code text). The default
// shows the code through the user interaction; tests install their own.
using MiErrorReporter = void (*)(const std::string& message, int code, const std::string& code_text);
void SetMiErrorReporter(MiErrorReporter reporter);

}  // namespace velkorcon

#endif
