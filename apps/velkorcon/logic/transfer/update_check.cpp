// SPDX-License-Identifier: Apache-2.0
#include "transfer/update_check.h"
#include "vq_number.h"

#include <stdio.h>
#include <unistd.h>
#include <wx/intl.h>
#include <wx/string.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "files/atomic_file.h"
#include "hsm/busy_cursor.h"
#include "hsm/hsm_keys.h"
#include "transfer/package_signature.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

// Both version files are named `ver`. FirmwareFileUrl swaps that last part for the pack's own
// name, so a pack must sit in the same folder as the version file of its channel.
constexpr const char* kStableVersionPath = "/bin/firmware/tessel/ver";
constexpr const char* kBetaVersionPath = "/bin/firmware/.tesselbeta/ver";
constexpr const char* kClientVersionPath = "/latest/.version.json";
constexpr const char* kLatestFolder = "/latest/";
// The local name is the same for both channels and for every version, so a later pack goes to the
// same path as an earlier one.
constexpr const char* kFirmwarePackName = "firmware.upack";

// Read anew on each call, so a changed setting takes effect at the next address built. ServiceUrl
// turns an unusable host into an empty address, which the fetching functions test for before they
// fetch.
std::string DownloadHost() { return ReadGeneralSetting(kDownloadHostKey); }

// A plain decimal conversion: blanks, an optional sign, the leading digits;
// no digits give 0 and a number out of range stops at the limit.
long long LeadingNumber(const std::string& text) {
  return vq::ReadLeadingNumber(text, INT64_MIN, INT64_MAX).value;
}

// Split at "."; an empty field between two dots counts, a trailing empty
// one does not.
std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  // "4..31" gives "4", "" and "31"; the empty field later compares as 0.
  for (;;) {
    const size_t dot = text.find('.', start);
    if (dot == std::string::npos) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  // An empty text first yields one empty field, which is dropped here too. An empty second version
  // therefore has no fields to compare, and every version is at least that.
  if (!fields.empty() && fields.back().empty()) fields.pop_back();
  return fields;
}

void ReportNotesError() { Ui().ShowMessage(Tr("Error downloading notes file."), Tr("Error"), MessageKind::kError); }

// The text member `name` when it is a plain file name.
bool PlainMember(const nlohmann::json& object, const char* name, std::string* out) {
  const auto it = object.find(name);
  // The type is tested first because get<std::string>() throws on a member of another type.
  if (it == object.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  // `out` already holds the text when this check refuses it, so a caller must not use it after
  // false.
  return IsPlainFileName(*out);
}

}  // namespace

std::string DownloadFolder() {
  const std::string pack = FirmwarePackPath();
  return pack.substr(0, pack.rfind('/'));
}

std::string FirmwareVersionUrl(bool beta) {
  return ServiceUrl(DownloadHost(), beta ? kBetaVersionPath : kStableVersionPath);
}

std::string FirmwareFileUrl(bool beta, const std::string& file_name) {
  const std::string url = FirmwareVersionUrl(beta);
  if (url.empty()) return url;
  return url.substr(0, url.rfind('/') + 1) + file_name;
}

bool IsPlainFileName(const std::string& text) {
  // The two dot names consist of allowed characters, so the loop below would let them through.
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    // isalnum is undefined for negative values, which a plain char may hold for bytes above 127;
    // hence the cast.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

void ParseVersionJson(std::string* text) {
  if (text == nullptr) return;
  // The two false arguments turn off exceptions and comments: bad JSON comes back as a discarded
  // value, and a text with a comment in it counts as bad.
  const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false, false);
  std::string version;
  // The clear is needed even after PlainMember ran, because it leaves a refused text in `version`.
  if (parsed.is_discarded() || !parsed.is_object() || !PlainMember(parsed, "version", &version)) version.clear();
  *text = version;
}

// The download folder, made when missing. One that cannot be (its name
// taken by a file, a folder above it refused) is said with the file that
// was to be written there.
static bool DownloadFolderReady(const std::string& file) {
  // Cleared so that a value left by some earlier call is not reported as the reason.
  errno = 0;
  if (MakeFolderPath(DownloadFolder())) return true;
  // Without a telling errno, or with EEXIST, the path is blocked by something that is not a
  // folder, so ENOTDIR is what gets reported.
  ReportFileWriteFailure(file, errno != 0 && errno != EEXIST ? errno : ENOTDIR);
  return false;
}

bool FetchFirmwareVersion(std::string* version, bool beta) {
  if (version == nullptr) return false;
  const std::string url = FirmwareVersionUrl(beta);
  if (url.empty() || !HttpGetToString(url, version)) return false;
  // The reply is replaced in place by its version. An unusable reply still returns true with an
  // empty text, which DownloadFirmwarePack then refuses.
  ParseVersionJson(version);
  return true;
}

bool DownloadFirmwarePack(bool beta, const std::string& version, TransferProgress* progress) {
  BusyCursor busy;
  if (!IsPlainFileName(version)) return false;
  const std::string url = FirmwareFileUrl(beta, version);
  const std::string local = DownloadFolder() + "/" + kFirmwarePackName;
  if (url.empty() || !DownloadFolderReady(local)) return false;
  return DownloadToFile(url, local, progress);
}

void NormalizeVersion(std::string* text) {
  if (text == nullptr || text->find('-') == std::string::npos) return;
  static const std::regex kVersion(R"(([0-9]+\.)([0-9]+\.)([0-9]+\.)(([0-9]+)(-[0-9]+)|([0-9]+)))",
                                   std::regex::extended);
  std::smatch match;
  // str(0) makes a separate string before `*text`, which the match points into, is overwritten.
  if (std::regex_search(*text, match, kVersion)) *text = match.str(0);
}

bool IsVersionAtLeast(const std::string& first, const std::string& second) {
  std::string a = first;
  std::string b = second;
  NormalizeVersion(&a);
  NormalizeVersion(&b);
  const std::vector<std::string> ours = SplitFields(a);
  const std::vector<std::string> theirs = SplitFields(b);
  std::string our_build;
  std::string their_build;
  for (size_t i = 0; i < theirs.size(); ++i) {
    std::string their_number = theirs[i];
    std::string our_number = i < ours.size() ? ours[i] : std::string();
    // Builds are split off only when the second version has one. Otherwise a build of the first is
    // skipped by the number reading: "0-3" reads as 0.
    const size_t dash = their_number.find('-');
    if (dash != std::string::npos) {
      their_build = their_number.substr(dash + 1);
      their_number.resize(dash);
      const size_t our_dash = our_number.find('-');
      if (our_dash != std::string::npos) {
        our_build = our_number.substr(our_dash + 1);
        our_number.resize(our_dash);
      }
    }
    const long long x = LeadingNumber(our_number);
    const long long y = LeadingNumber(their_number);
    // The first field that differs decides, and it does so as a number: 10 beats 9. Builds matter
    // only when all compared fields are equal.
    if (x < y) return false;
    if (x > y) return true;
  }
  if (their_build.empty()) return true;
  return LeadingNumber(our_build) >= LeadingNumber(their_build);
}

int ParseVersionField(const std::string& text) {
  const long long value = LeadingNumber(text);
  // Clamped before the cast, since a value outside int would not survive it.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void InstallerFileName(const std::string& version, std::string* name) {
  if (name != nullptr) name->append("velkor-client_" + version + "_amd64.deb");
}

bool DownloadInstaller(const std::string& version, std::string* path, TransferProgress* progress) {
  if (path == nullptr || !IsPlainFileName(version)) return false;
  std::string name;
  InstallerFileName(version, &name);
  const std::string url = ServiceUrl(DownloadHost(), kLatestFolder + name);
  const std::string local = DownloadFolder() + "/" + name;
  // The path is handed out before the address and the folder are tested, so it may be filled
  // although the result is false.
  path->append(local);
  if (url.empty() || !DownloadFolderReady(local)) return false;
  return DownloadToFile(url, local, progress);
}

bool VerifyDownloadedInstaller(const std::string& version, const std::string& path) {
  std::string name;
  InstallerFileName(version, &name);
  const std::string url = ServiceUrl(DownloadHost(), kLatestFolder + name + ".sig");
  std::string signature;
  // The order of the && chain matters: nothing is fetched for a version that is not a plain name
  // or without an address.
  bool good = IsPlainFileName(version) && !url.empty() && HttpGetToString(url, &signature) &&
              VerifyDetachedSignature(path, signature, ReadGeneralSetting(kReleaseKeyFileKey));
  // Any failure removes the package, also a signature that could not be fetched; the installer
  // must then be downloaded again.
  if (!good) vq::platform::RemoveFile(path);
  return good;
}

std::string TodayText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

bool CheckUpdatesToday(const std::string& today) {
  const std::string date = today.empty() ? TodayText() : today;
  // Any other stored date counts as a new day, a later one included.
  if (GetLastCheckDate() == date) return true;
  // Stored before anything is fetched, so an attempt that fails still uses up the day.
  WriteSetting("lastcheck", "/general", date);
  return false;
}

int CheckClientUpdate(const std::string& current, std::string* new_version, std::string* notes, bool forced,
                      const std::string& today) {
  if (new_version == nullptr || notes == nullptr) return kVersionFileUnusable;
  // This comes before the daily rule so that a person who wants no updates leaves "lastcheck"
  // untouched.
  if (GetAskForUpdates() == "no" && !forced) return kNoUpdateWanted;
  // CheckUpdatesToday stands first in the condition so that it also runs, and stores the date, for
  // a forced check.
  if (CheckUpdatesToday(today) && !forced) return kNoUpdateWanted;

  const std::string host = DownloadHost();
  const std::string url = ServiceUrl(host, kClientVersionPath);
  std::string text;
  if (url.empty() || !HttpGetToString(url, &text)) return kVersionFileUnusable;
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
  std::string version;
  std::string notes_file;
  // A version file whose members cannot name a file is as unusable as one
  // that does not parse.
  if (parsed.is_discarded() || !parsed.is_object() || !PlainMember(parsed, "version", &version) ||
      !PlainMember(parsed, "release_notes_file", &notes_file)) {
    ReportNotesError();
    return kVersionFileUnusable;
  }
  *new_version = version;
  // Missing notes are reported but do not stop the check; the version is known and can still be
  // offered.
  if (!HttpGetToString(ServiceUrl(host, kLatestFolder + notes_file), notes)) ReportNotesError();

  if (IsVersionAtLeast(current, version)) return kUpToDate;
  bool never = false;
  const bool yes = Ui().AskYesNoWithCheck(
      Tr("A new version of VELKOR Client is available, would you like to update it now?"), Tr("Update client"),
      Tr("Never ask for updates again"), &never);
  // The preference is stored whichever button was pressed. After a forced check, leaving the box
  // unticked turns an earlier "no" back into "yes".
  WriteSetting("askforupdates", "/general", never ? "no" : "yes");
  return yes ? kUpdateAccepted : kNoUpdateWanted;
}

}  // namespace velkorcon
