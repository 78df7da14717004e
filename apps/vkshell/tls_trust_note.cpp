// SPDX-License-Identifier: Apache-2.0
#include "tls_trust_note.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/known_hsms.h"
#include "menu_framework.h"
#include "velkor.h"

namespace {

// The HSM as the library records it: the name as typed, in lower case (a
// host name in any letter case is one name), and the port.
std::string NamedPeer(const char* addr, int port) {
  std::string name = addr;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name + ":" + std::to_string(port);
}

// The address the name resolves to, and the port: the library checks a
// line under it too.
std::string AddressPeer(const char* addr, int port) {
  std::string host = addr;
  char text[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  if (inet_pton(AF_INET, addr, &a) == 1) {
    inet_ntop(AF_INET, &a, text, sizeof(text));
    host = text;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(addr, nullptr, &hints, &found) == 0 && found != nullptr) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof(text));
      host = text;
    }
    if (found != nullptr) freeaddrinfo(found);
  }
  return host + ":" + std::to_string(port);
}

}  // namespace

TlsTrustNote::TlsTrustNote(const char* addr, int port, bool checked_by_setting) {
  if (!checked_by_setting) return;
  const char* setting = std::getenv("HSM_TLS_TRUST");
  if (setting != nullptr && strcmp(setting, "off") == 0) {
    mode_ = Mode::kOff;
    return;
  }
  if (setting != nullptr && strcmp(setting, "tofu") != 0) return;  // ca: and pin: need no word here
  mode_ = Mode::kTofu;
  file_ = vq::platform::KnownHsmsPath();
  peer_ = NamedPeer(addr, port);
  address_ = AddressPeer(addr, port);
  known_before_ = vq::platform::KnownHsmFind(file_, peer_).found || vq::platform::KnownHsmFind(file_, address_).found;
}

void TlsTrustNote::Report(int result) const {
  if (mode_ == Mode::kOff) {
    // A transport failure (negative) opened no TLS session.
    if (result >= 0 && result != D_HSM_CERT_NOT_TRUSTED) {
      const char* warning = "Warning: HSM_TLS_TRUST=off, the HSM's TLS certificate was not checked.";
      fprintf(stderr, "\n%s\n", warning);
      KeepOnNextScreen(std::string(warning) + "\n");
    }
    return;
  }
  if (mode_ != Mode::kTofu) return;
  const vq::platform::KnownHsmEntry entry = vq::platform::KnownHsmFind(file_, peer_);
  if (result == D_HSM_CERT_NOT_TRUSTED) {
    fprintf(stderr, "\n%s %s %s\n", "The HSM at", peer_.c_str(),
            "presented another TLS certificate than the one recorded for it; nothing was sent.");
    // The line under the name, and the one under its address: either may
    // be the one that differs.
    bool said = false;
    for (const std::string* form : {&peer_, &address_}) {
      if (form == &address_ && address_ == peer_) break;
      const vq::platform::KnownHsmEntry line = form == &peer_ ? entry : vq::platform::KnownHsmFind(file_, *form);
      if (!line.found) continue;
      fprintf(stderr, "%s %s%s %d%s\n%s\n", "Recorded in", file_.c_str(), ", line", line.line, ":",
              (*form + " " + line.fingerprint).c_str());
      said = true;
    }
    if (said) fprintf(stderr, "%s\n", "If the change is expected, remove that line and connect again.");
    return;
  }
  if (!known_before_ && entry.found) {
    char note[2048];
    snprintf(note, sizeof(note), "%s\n  %s %s\n  %s %s\n  %s %s\n",
             "First connection to this HSM: its TLS certificate was recorded as known.", "Address:", peer_.c_str(),
             "SHA-256 fingerprint:", entry.fingerprint.c_str(), "Recorded in:", file_.c_str());
    printf("\n%s", note);
    KeepOnNextScreen(note);
  }
}
