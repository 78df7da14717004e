// SPDX-License-Identifier: Apache-2.0
// mi_connection.cpp - the management-interface client's connection rules:
// connecting, one exchange, the guarded request, the keep-alive, the probe,
// and how a reply is split and its status read. The bytes travel through
// the installed MiTransport.
#include <atomic>
#include <cstring>

#include "device/mi_client.h"
#include "device/mi_transport.h"
#include "hsm/hsm_work.h"
#include "hsm/user_interaction.h"
#include "stores/catalogue.h"

#include <wx/intl.h>

namespace velkorcon {
namespace {

constexpr int kMiPort = 3344;
constexpr size_t kPrefixLength = 7;
constexpr size_t kMaxReply = 4095;

std::atomic<int> g_connect_wait_ms{1000};
std::atomic<int> g_handshake_wait_ms{1000};

// Window thread only, as every use of a record.
MiLoginEndedHandler& LoginEndedHandler() {
  static MiLoginEndedHandler handler;
  return handler;
}

// Whether the login is there now: asked again, once, of a record whose login
// the device ended.
bool LoggedInAgain(MIClient* record) {
  if (!record->login_ended || !LoginEndedHandler()) return false;
  return LoginEndedHandler()(record) && record->authenticated;
}

}  // namespace

void SetMiLoginEndedHandler(MiLoginEndedHandler handler) { LoginEndedHandler() = std::move(handler); }

void MiSetTimeouts(int connect_ms, int handshake_ms) {
  g_connect_wait_ms = connect_ms;
  g_handshake_wait_ms = handshake_ms;
}

int MiConnectWaitMs() { return g_connect_wait_ms; }
int MiHandshakeWaitMs() { return g_handshake_wait_ms; }

bool MIClient::Connect(const std::string& address_text, int port, MiTrust trust) {
  MiTransport& transport = CurrentMiTransport();
  if (port != kMiPort || !transport.Ready()) return false;
  // The host buffer holds at most 127 characters: a longer text cannot be a
  // numeric IPv4 address nor a host name the resolver takes.
  std::memset(host, 0, sizeof(host));
  std::memcpy(host, address_text.data(), std::min(address_text.size(), sizeof(host) - 1));
  if (sock != -1) return true;  // the existing connection stays
  // The connect and the handshake wait on the device: off the window's
  // thread (a trust question goes to the window through the interaction).
  return RunHsmCall([&] { return transport.Open(this, port, trust); });
}

bool MIClient::ConnectDefaultPort(const std::string& address_text, MiTrust trust) {
  return Connect(address_text, kMiPort, trust);
}

void MIClient::Close() { CurrentMiTransport().Close(this); }

bool MIClient::Disconnect(MIClient* record) {
  if (record == nullptr) return false;
  record->Close();
  return true;
}

std::string MIClient::Transact(std::string_view command) {
  if (sock == -1) {
    Ui().ShowMessage(Tr("Invalid socket value."), Tr("ERROR"), MessageKind::kError);
    return std::string();
  }
  MiTransport& transport = CurrentMiTransport();
  // The device answers a new interface address on the new address only.
  const bool answered_elsewhere = command.find("MI_SET_NIC") != std::string_view::npos;
  // A silent device holds this read for the [mi] read bound: off the
  // window's thread, as every wait on a device or an HSM.
  //
  // An exchange that failed (nothing written, no reply, a dropped or cut
  // one) leaves the connection in no known state: a reply the device sends
  // late would be read as the answer to the next command. It is closed
  // here, on the work's own thread, before the window thread (or anything
  // it hands input to) can send on it; the next command opens a new one.
  MiRead read;
  const bool written = RunHsmCall([&] {
    if (transport.Write(this, command) <= 0) {
      Close();
      return false;
    }
    if (answered_elsewhere) return true;
    read = transport.Read(this, kMaxReply);
    if (read.error != MiReadError::kNone || std::strlen(read.data.c_str()) < kPrefixLength) Close();
    return true;
  });
  if (!written) return std::string();
  if (answered_elsewhere) return "00000000 \n";
  std::string text(read.data.c_str());  // up to the first zero byte
  vq::SecureZero(read.data.data(), read.data.size());
  if (read.error != MiReadError::kNone || text.size() < kPrefixLength) {
    vq::SecureZero(text.data(), text.size());
    return std::string();
  }
  std::string reply = text.substr(kPrefixLength);
  vq::SecureZero(text.data(), text.size());
  return reply;
}

void MIClient::CloseIfSpent() {
  if (sock != -1 && CurrentMiTransport().Spent(this)) Close();
}

std::string MIClient::Request(const std::string& command, bool needs_authentication, bool* sent) {
  if (sent != nullptr) *sent = false;
  auto connected = [this] {
    CloseIfSpent();
    if (sock <= 0 && !address.empty() && !ConnectDefaultPort(address)) {
      Disconnect(this);
      return false;
    }
    return true;
  };
  if (!connected()) return std::string();
  // Nothing is sent without the login; one the device ended is asked again.
  bool asked = false;
  if (needs_authentication && !authenticated) {
    asked = true;
    if (!LoggedInAgain(this) || !connected()) {
      Disconnect(this);
      return std::string();
    }
  }
  if (sent != nullptr) *sent = true;
  std::string reply = Transact(command + "\n");
  // A lost reply closed the connection (Transact); the device's login is its
  // own to end, not a lost reply's: it says so by refusing the command.
  if (reply.empty()) {
    Disconnect(this);
    return reply;
  }
  auto login_refused = [&] {
    if (!needs_authentication || MiSplitReply(reply, nullptr) != kMiLoginNeeded) return false;
    // The device restarted or its login time ran out: it carried nothing
    // out.
    authenticated = false;
    login_ended = true;
    return true;
  };
  if (!login_refused()) return reply;
  // Once logged in again the command goes to it again, once: a refusal of
  // that one ends the new login as well.
  if (asked || !LoggedInAgain(this) || !connected()) return reply;
  reply = Transact(command + "\n");
  if (reply.empty()) Disconnect(this);
  login_refused();
  return reply;
}

bool MIClient::Hello(int port) {
  // A connection closed by a failed exchange is opened anew first: the
  // keep-alive of a device that went away for a moment finds it back.
  CloseIfSpent();
  if (sock == -1 && !Connect(address, port, MiTrust::kTrustedOnly)) return false;
  const std::string reply = Transact("MI_HELLO\n");
  if (MiStatusCode(MiSplitReply(reply, nullptr)) != -1) return true;
  // The device may have dropped this connection only: a new one, on which
  // the device's login still holds unless it refuses the next guarded
  // command.
  return Connect(address, port, MiTrust::kTrustedOnly);
}

std::string MiTrimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string MiSplitReply(const std::string& reply, std::string* payload) {
  if (reply.empty()) return std::string();
  const std::string trimmed = MiTrimLineEnd(reply);
  if (payload != nullptr) {
    *payload = trimmed.size() > 9 ? MiTrimLineEnd(trimmed.substr(9)) : std::string();
  }
  return trimmed.substr(0, 8);
}

int32_t MiStatusCode(const std::string& status) {
  static const struct {
    const char* text;
    int32_t code;
  } kCodes[] = {
      {"00000000", 0}, {"00000001", 1}, {"800013B9", 2}, {"8000143A", 3},
      {"8000138A", 4}, {"80001645", 6}, {"00005123", 7},
  };
  for (const auto& entry : kCodes) {
    if (status == entry.text) return entry.code;
  }
  return -1;
}

namespace {

// One command on a temporary connection that accepts only trusted devices.
int32_t OneShot(const std::string& address, const char* command) {
  MIClient probe;
  if (!probe.ConnectDefaultPort(address, MiTrust::kTrustedOnly)) return -1;
  const std::string reply = probe.Transact(command);
  probe.Close();
  return MiStatusCode(MiSplitReply(reply, nullptr));
}

}  // namespace

bool MiProbeHost(const std::string& address) {
  if (address.empty()) return false;
  return OneShot(address, "MI_HELLO\n") == 0;
}

bool MiProbeServiceStatus(const std::string& address) {
  if (address.empty()) return false;
  return OneShot(address, "MI_SVC_STATUS\n") != 0;
}

bool MiProbeServiceStart(const std::string& address) {
  if (address.empty()) return false;
  ChangingOperationScope operation(FillIn(Tr(wxTRANSLATE("The start of the service of the HSM %s")), {address}),
                                   Tr("the HSM service may be running"));
  const int32_t code = OneShot(address, "MI_SVC_START\n");
  if (code == 0) {
    operation.SetOutcome(FillIn(Tr(wxTRANSLATE("The HSM %s started its service.")), {address}));
  } else {
    operation.SetOutcomeLost(Tr("no reply came from its management interface, or it refused the start"));
  }
  return code == 0;
}

}  // namespace velkorcon
