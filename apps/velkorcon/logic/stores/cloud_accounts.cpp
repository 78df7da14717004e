// SPDX-License-Identifier: Apache-2.0
#include "stores/cloud_accounts.h"
#include "vq_number.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "stores/catalogue.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"

namespace velkorcon {
namespace {

// Keeps the cloud accounts as numbered setting groups under one parent group, whose "currentacc"
// entry names the account in use. The getters for the e-mail and the id go through that entry to
// the account's own group, while searching and listing walk the groups in number order. Adding an
// account also makes it current, and removing works on the current one only. The service address
// depends on the server setting, not on the accounts.
constexpr const char* kServices = "/services";

// The account groups that exist ("acc" and a number), by number. Removed
// accounts leave gaps; numbers are never reused while a higher one exists.
std::vector<std::pair<unsigned long, std::string>> AccountGroups() {
  std::vector<std::pair<unsigned long, std::string>> groups;
  for (const std::string& name : ListSettingGroups(kServices)) {
    if (name.size() <= 3 || name.compare(0, 3, "acc") != 0) continue;
    const std::string digits = name.substr(3);
    unsigned long number = 0;
    // A leading zero is refused, so "acc01" cannot stand beside "acc1" for number 1. The length
    // check above leaves at least one character to look at.
    if (digits[0] == '0' || !vq::ParseNumberAs<unsigned long>(digits, 1, 999999999, &number)) continue;
    groups.emplace_back(number, name);
  }
  // Sorted as numbers, "acc10" follows "acc9"; NextCloudAccountGroup needs the highest number
  // last.
  std::sort(groups.begin(), groups.end());
  return groups;
}

}  // namespace

std::string GetServiceUrl(const std::string& address) {
  std::string url = address;
  const std::string server = ReadSetting("server", "environment");
  if (server == "homologacao") {
    if (url.size() >= 8) url.insert(8, "dev.");
  } else if (server == "local") {
    const std::string base = kCloudServiceBase;
    for (size_t at = url.find(base); at != std::string::npos; at = url.find(base, at)) {
      url.replace(at, base.size(), kCloudServiceLocalBase);
      // The search goes on after the text put in, so a replacement is not searched again.
      at += std::char_traits<char>::length(kCloudServiceLocalBase);
    }
  }
  return url;
}

bool IsAServersCloudAddress(const std::string& url) {
  std::string dev = kCloudServiceBase;
  dev.insert(8, "dev.");
  // The whole address must match: the base with a path behind it counts as one set by hand.
  return url == kCloudServiceBase || url == dev || url == kCloudServiceLocalBase;
}

std::string GetCurrentCloudAccount() { return ReadSetting("currentacc", kServices); }
std::string GetCloudAccountGroup() { return std::string(kServices) + "/" + GetCurrentCloudAccount(); }

std::string GetCloudAccountEmail() {
  const std::string current = GetCurrentCloudAccount();
  // Without this check the read would go to "/services/", which is no account's group.
  return current.empty() ? std::string() : ReadSetting("email", GetCloudAccountGroup());
}

std::string GetCloudAccountId() {
  const std::string current = GetCurrentCloudAccount();
  return current.empty() ? std::string() : ReadSetting("accountid", GetCloudAccountGroup());
}

std::string GetCloudBindId(const std::string& group) { return ReadSetting("bindid", group); }

std::string NextCloudAccountGroup() {
  const auto groups = AccountGroups();
  const unsigned long next = groups.empty() ? 1 : groups.back().first + 1;
  return "acc" + std::to_string(next);
}

void AddCloudAccount(const std::string& email) {
  const std::string name = NextCloudAccountGroup();
  WriteSetting("currentacc", kServices, name);
  WriteSetting("email", std::string(kServices) + "/" + name, email);
}

std::string FindCloudAccountGroup(const std::string& key, const std::string& value) {
  for (const auto& group : AccountGroups()) {
    const std::string path = std::string(kServices) + "/" + group.second;
    // The comparison is exact, case included, and among equal values the lowest account number
    // wins.
    if (ReadSetting(key, path) == value) return path;
  }
  return std::string();
}

bool MakeCloudAccountCurrent(const std::string& email) {
  const std::string group = FindCloudAccountGroup("email", email);
  if (group.empty()) return false;
  std::string causes;
  {
    // The failed write alone would not say that the choice was lost.
    CollectFailureReports said;
    // The search gives a path such as "/services/acc1", but the setting holds only its last part,
    // "acc1".
    if (WriteSetting("currentacc", kServices, group.substr(group.rfind('/') + 1))) return true;
    causes = said.Text();
  }
  std::string text = FillIn(Tr("The cloud account %s was not made the current one."), {email});
  if (!causes.empty()) text += "\n\n" + causes;
  ReportFailureText(text, FileWriteFailureCaption());
  return false;
}

void ListCloudAccountEmails(std::vector<std::string>* list) {
  for (const auto& group : AccountGroups())
    list->push_back(ReadSetting("email", std::string(kServices) + "/" + group.second));
}

std::vector<std::string> ListCloudAccountGroups() {
  std::vector<std::string> names;
  for (const auto& group : AccountGroups()) names.push_back(group.second);
  return names;
}

void RemoveCurrentCloudAccount() {
  const std::string name = GetCurrentCloudAccount();
  // With no current account, "/services/" would name every account.
  if (name.empty()) return;
  DeleteSecret("velkor_cloud_password_" + name);
  DeleteSettingGroup(std::string(kServices) + "/" + name);
  // No other account moves up: the choice stays empty until one is added or chosen.
  WriteSetting("currentacc", kServices, "");
}

}  // namespace velkorcon
