// SPDX-License-Identifier: Apache-2.0
#include "device/device_texts.h"
#include "vq_number.h"

#include <string_view>

#include <wx/intl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "stores/csp_config.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/saved_credentials.h"
#include "hsm/validators.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

// Builds the texts the screens show about an HSM, with the small rules behind them for firmware
// majors and chooser entries. The two header functions also read stored logins and settings; they
// return early under load balancing and otherwise may open a session through ReadRemote for the
// remote-management flag. They share the global hsmReachable: ReadRemote rewrites it with the
// outcome of each attempt, and the certificates header reads it first, so one failed session keeps
// that header from trying again until something sets the flag.
constexpr DWORD kP11InfoRemote = 30;

std::string Format(const char* format, const std::string& value) {
  return std::string(wxString::Format(wxGetTranslation(format), wxString::FromUTF8(value)).utf8_str());
}

// "Remote Yes" or "Remote No" from the HSM's remote-management flag; a
// failed read counts as 0.
std::string RemoteText(HSESSIONCTX session) {
  uint32_t flag = 0;
  HP11ATTRCTX info = nullptr;
  if (DGetHSMP11Info(session, &info, 0) == 0 && info != nullptr) {
    // Tells the call how many bytes flag can hold.
    DWORD length = sizeof(flag);
    if (DGetHSMP11InfoAttr(info, kP11InfoRemote, &flag, &length, 0) != 0) flag = 0;
    // Runs whether or not the attribute was read, so the info handle is released on both paths.
    DDestroyHSMP11Info(&info, 0);
  }
  return Tr("Remote ") + (flag != 0 ? Tr("Yes") : Tr("No"));
}

// Opens a session with the login, reads the remote text; hsmReachable follows.
bool ReadRemote(const std::string& address, const std::string& user, std::string_view password,
                std::string* remote) {
  ScopedHsmSession session;
  if (OpenHsmSession(address, user, password, session.out(), true, false) != 0) {
    // *remote is left untouched here, so the header keeps its empty remote text.
    hsmReachable = false;
    return false;
  }
  hsmReachable = true;
  *remote = RunHsmCall([&] { return RemoteText(session.get()); });
  return true;
}

}  // namespace

std::string ModeText(int32_t mode) {
  switch (mode) {
    case 0:
      return Tr("Non Restricted Mode");
    case 1:
      return Tr("Restricted Mode 1");
    case 2:
      return Tr("Restricted Mode 2");
    default:
      return std::string();
  }
}

std::string PendingOperationsText(int32_t warning) {
  // wxTRANSLATE only marks the strings for the catalog; Tr looks them up at each call, so the
  // static table holds no translated text.
  static const char* const kTexts[] = {wxTRANSLATE("None"), wxTRANSLATE("Pending Backup"),
                                       wxTRANSLATE("Pending Firmware Update"),
                                       wxTRANSLATE("Pending Backup and Firmware Update")};
  // The unsigned cast keeps the sign bit from being smeared by the shift, and the mask keeps the
  // index within 0 to 3: 0x02000000 gives 2, and -1 gives 3.
  return Tr(kTexts[(static_cast<uint32_t>(warning) >> 24) & 3u]);
}

std::string LoginEndedWords(const std::string& address, bool portable) {
  if (portable) {
    return FillIn(Tr(wxTRANSLATE("The HSM %s ended the console's login: it restarted, or its login time ran out. "
                                 "Nothing was done there. Type the password again, and the command goes on.")),
                  {address});
  }
  return FillIn(Tr(wxTRANSLATE("The HSM %s ended the console's login: it restarted, or its login time ran out. "
                               "Nothing was done there. The custodians must authenticate again.")),
                {address});
}

std::optional<long> FirmwareMajor(const std::string& firmware) {
  // The cast matters because isdigit is undefined for negative char values, which UTF-8 bytes can
  // be.
  if (firmware.empty() || std::isdigit(static_cast<unsigned char>(firmware[0])) == 0) return std::nullopt;
  size_t digits = 0;
  while (digits < firmware.size() && std::isdigit(static_cast<unsigned char>(firmware[digits])) != 0) ++digits;
  // A longer run than any version has is not a number this check can use.
  if (digits > 9) return std::nullopt;
  long major = 0;
  // Nine digits at most fit even a 32-bit long; "10.1.0" passes "10" and yields 10.
  if (!vq::ParseNumberAs<long>(std::string_view(firmware).substr(0, digits), 0, 999999999, &major)) return std::nullopt;
  return major;
}

// Not the negation of IsFirmwareOutdated: when the major is unknown, both return false.
bool ShowsHsmConsoleEntry(const std::string& firmware) {
  const std::optional<long> major = FirmwareMajor(firmware);
  return major.has_value() && *major > 3;
}

bool IsFirmwareOutdated(const std::string& firmware) {
  const std::optional<long> major = FirmwareMajor(firmware);
  return major.has_value() && *major <= 3;
}

std::vector<std::string> ChooserCandidates(const std::vector<SLP_SRVR_INFO>& discovered,
                                           const std::vector<std::string>& remembered,
                                           const std::string& enter_text) {
  std::vector<std::string> out;
  // strnlen stops at the end of the array, so a field filled without a terminator is not read past
  // its end.
  auto field = [](const char* text, size_t room) { return std::string(text, strnlen(text, room)); };
  for (const SLP_SRVR_INFO& hsm : discovered) {
    out.push_back(field(hsm.szIP, sizeof(hsm.szIP)) + " " + field(hsm.szId, sizeof(hsm.szId)) + " (" +
                  field(hsm.szModel, sizeof(hsm.szModel)) + ")");
  }
  out.insert(out.end(), remembered.begin(), remembered.end());
  out.push_back(enter_text);
  return out;
}

ChosenHsm SplitChosenEntry(const std::string& entry) {
  std::vector<std::string> words;
  size_t i = 0;
  // Stops after three words, so "a b c d" drops "d"; trailing blanks add no word because end then
  // equals i.
  while (i < entry.size() && words.size() < 3) {
    while (i < entry.size() && entry[i] == ' ') ++i;
    size_t end = i;
    while (end < entry.size() && entry[end] != ' ') ++end;
    if (end > i) words.push_back(entry.substr(i, end - i));
    i = end;
  }
  // Pads missing words with empty strings, so the three indexes below are valid even for an empty
  // entry.
  words.resize(3);
  return {words[0], words[1], words[2]};
}

void ShowConnectError(int code) {
  if (code == D_SSL_CONNECT_FAILED) return;
  // The message goes out with its %d unfilled; the code and its text travel beside it.
  ReportHsmError(Tr("Could not connect to HSM.\nMake sure the service is started.\n\nError %d"), code,
                 std::to_string(code));
}

ModeHeaderTexts CertificatesHeaderTexts(const MIClient& record) {
  ModeHeaderTexts texts;
  texts.user = GetCspUser();
  if (IsLoadBalancingEnabled()) {
    texts.balance = Tr("Load balancing enabled");
    return texts;
  }
  texts.address = GetCspHost();
  vq::SecureString password(GetCspPassword());
  // A session needs a full login and a device not already marked unreachable.
  if (!texts.address.empty() && !texts.user.empty() && !password.empty() && hsmReachable) {
    ReadRemote(texts.address, texts.user, password.view(), &texts.remote);
    texts.alias = record.alias;
  }
  texts.serial = Format(wxTRANSLATE("NS %s"), record.serial);
  texts.firmware = Format(wxTRANSLATE("v.%s"), record.firmware);
  texts.model = record.model;
  return texts;
}

ModeHeaderTexts LocalHeaderTexts(MIClient* record, bool reachable) {
  ModeHeaderTexts texts;
  // Set before the load-balancing return, so the caller's answer is stored in that case too.
  hsmReachable = reachable;
  std::string stored_user;
  vq::SecureString password;
  // A failed load leaves no user name, which also rules out the session below.
  if (!LoadSecret(kHsmUserTarget, &stored_user, &password)) stored_user.clear();
  const StoredLogin login = SplitStoredUser(stored_user);
  texts.user = login.user;
  texts.model = record->model;
  // Returns before record->address is written, so the record keeps its former address under load
  // balancing.
  if (IsLoadBalancingEnabled()) {
    texts.balance = Tr("Load balancing enabled");
    return texts;
  }
  record->address = login.address;
  texts.address = login.address;
  if (!record->serial.empty()) texts.serial = Format(wxTRANSLATE("NS %s"), record->serial);
  if (!record->firmware.empty()) texts.firmware = Format(wxTRANSLATE("v.%s"), record->firmware);
  if (reachable && !login.address.empty() && !login.user.empty() && !password.empty()) {
    // The alias appears only when the session opened.
    if (ReadRemote(login.address, login.user, password.view(), &texts.remote)) texts.alias = record->alias;
  }
  return texts;
}

}  // namespace velkorcon
