// SPDX-License-Identifier: Apache-2.0
// mi_trust.cpp - which device certificates the console trusts, and the
// settings of its device connections. Trust follows the certificate, not the
// address: a device that moved to a new address stays trusted.
#include <algorithm>
#include "vq_number.h"
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "device/mi_transport.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

constexpr const char* kGroup = "/mi";
constexpr int kDefaultReadTimeoutS = 30;

std::string Grouped(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

bool IsFingerprint(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return std::isdigit(c) != 0 || (c >= 'A' && c <= 'F');
         });
}

std::vector<std::string> ParseFingerprints(const std::string& stored) {
  std::vector<std::string> list;
  std::stringstream in(stored);
  std::string item;
  while (std::getline(in, item, ',')) {
    std::string cleaned;
    for (unsigned char c : item) {
      if (std::isxdigit(c) != 0) cleaned.push_back(static_cast<char>(std::toupper(c)));
    }
    if (IsFingerprint(cleaned)) list.push_back(cleaned);
  }
  return list;
}

}  // namespace

std::vector<std::string> MiTrustedFingerprints() { return ParseFingerprints(ReadSetting("trusted_certs", kGroup)); }

bool MiAddTrustedFingerprint(const std::string& fingerprint) {
  if (!IsFingerprint(fingerprint)) return false;
  // Added to the list the file holds now: the one read at the start may
  // lack fingerprints (a read cut short, another console's since).
  return UpdateSetting("trusted_certs", kGroup, [&fingerprint](const std::string& stored) -> std::optional<std::string> {
    std::vector<std::string> list = ParseFingerprints(stored);
    if (std::find(list.begin(), list.end(), fingerprint) != list.end()) return std::nullopt;
    list.push_back(fingerprint);
    std::string joined;
    for (const auto& item : list) joined += (joined.empty() ? "" : ",") + item;
    return joined;
  });
}

std::string MiCaFile() { return ReadSetting("ca_file", kGroup); }

int MiReadTimeoutSeconds() {
  const std::string text = ReadSetting("read_timeout", kGroup);
  if (text.empty()) return kDefaultReadTimeoutS;
  int value = 0;
  return vq::ParseNumberAs<int>(text, 1, 3600, &value) ? value : kDefaultReadTimeoutS;
}

bool MiDecideTrust(const std::string& address, const std::string& fingerprint, MiTrust trust) {
  const std::vector<std::string> list = MiTrustedFingerprints();
  if (std::find(list.begin(), list.end(), fingerprint) != list.end()) return true;
  if (trust != MiTrust::kAskUser) return false;
  const std::string question = Tr("The device at ") + address +
                               Tr(" presented a certificate this console does not know.\n\n"
                                  "SHA-256 fingerprint:\n") +
                               Grouped(fingerprint) + Tr("\n\nTrust this device certificate and connect?");
  if (!Ui().AskYesNo(question, Tr("Unknown Device Certificate"))) return false;
  MiAddTrustedFingerprint(fingerprint);
  return true;
}

}  // namespace velkorcon
