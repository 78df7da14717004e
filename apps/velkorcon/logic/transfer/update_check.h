// SPDX-License-Identifier: Apache-2.0
// update_check.h - the download service as the console sees it: version
// files, version comparison, the once-a-day client check, and the
// downloads of the client package and the portable model's firmware pack.
//
// The service's host is the setting "downloadhost" of "/general" (a host
// name with an optional port; without it nothing is fetched). Downloads go
// to $XDG_CACHE_HOME/velkor (else ~/.cache/velkor). A version text or a
// release-notes name from a version file becomes part of an address and of
// a file name, so it is used only when it is one plain path component.
#ifndef VELKORCON_UPDATE_CHECK_H
#define VELKORCON_UPDATE_CHECK_H

#include <string>

#include "transfer/http_transfer.h"

namespace velkorcon {

inline constexpr const char* kDownloadHostKey = "downloadhost";
// A PEM public key: the signature of every client package must verify
// against it before the package is opened.
inline constexpr const char* kReleaseKeyFileKey = "release_key_file";

// Results of CheckClientUpdate.
inline constexpr int kUpdateAccepted = 0;
inline constexpr int kUpToDate = 1;
inline constexpr int kVersionFileUnusable = -1;
inline constexpr int kNoUpdateWanted = -2;

std::string DownloadFolder();
std::string FirmwareVersionUrl(bool beta);
std::string FirmwareFileUrl(bool beta, const std::string& file_name);

// Letters, digits, ".", "-" and "_" only, not empty, not "." or "..".
bool IsPlainFileName(const std::string& text);

// Replaces the text with the "version" member of the JSON object it holds
// (strict JSON); empty when it does not parse, is not an object, or the
// member is missing, not a text or not a plain file name.
void ParseVersionJson(std::string* text);
// True when the version file was fetched (its version may still be empty).
bool FetchFirmwareVersion(std::string* version, bool beta);
// Into DownloadFolder()/firmware.upack; false unless the whole pack came.
bool DownloadFirmwarePack(bool beta, const std::string& version, TransferProgress* progress);

// Keeps "a.b.c.d" or "a.b.c.d-build" out of a text that holds a "-".
void NormalizeVersion(std::string* text);
// True when `first` is not older than `second`.
bool IsVersionAtLeast(const std::string& first, const std::string& second);
// The decimal number at the start of the text (blanks skipped, optional
// sign); 0 without digits.
int ParseVersionField(const std::string& text);

// This platform's package of the client suite for a version, appended.
void InstallerFileName(const std::string& version, std::string* name);
// Into DownloadFolder(); appends the local path. False unless the whole
// package came.
bool DownloadInstaller(const std::string& version, std::string* path, TransferProgress* progress);
// Fetches "<package>.sig" from the package's folder on the service and
// checks it against the release key. A package that does not verify is
// deleted.
bool VerifyDownloadedInstaller(const std::string& version, const std::string& path);

// The local date "YYYY-MM-DD".
std::string TodayText();
// True when "lastcheck" already holds `today` (empty: the real date);
// otherwise stores it and returns false.
bool CheckUpdatesToday(const std::string& today = std::string());
// The client check: kUpToDate, kUpdateAccepted (the person chose to update;
// `new_version` and `notes` are filled), kVersionFileUnusable or
// kNoUpdateWanted (no check due, or declined). `forced` ignores
// "askforupdates" = "no" and the once-a-day rule.
int CheckClientUpdate(const std::string& current, std::string* new_version, std::string* notes, bool forced,
                      const std::string& today = std::string());

}  // namespace velkorcon

#endif  // VELKORCON_UPDATE_CHECK_H
