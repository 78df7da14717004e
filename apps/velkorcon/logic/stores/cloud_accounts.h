// SPDX-License-Identifier: Apache-2.0
// cloud_accounts.h - the non-secret side of the console's cloud accounts
// (groups "acc1", "acc2" ... under "/services") and the cloud service
// address that follows the "environment"/"server" setting.
#ifndef VELKORCON_CLOUD_ACCOUNTS_H
#define VELKORCON_CLOUD_ACCOUNTS_H

#include <string>
#include <vector>

namespace velkorcon {

inline constexpr const char* kCloudServiceBase = "https://cloud.velkor.com";
inline constexpr const char* kCloudServiceLocalBase = "https://localhost:8080/";

std::string GetServiceUrl(const std::string& address);
// Whether `url` is the cloud service's address for one of the settings'
// servers (what a start writes), not one set by hand.
bool IsAServersCloudAddress(const std::string& url);
std::string GetCurrentCloudAccount();
std::string GetCloudAccountGroup();
std::string GetCloudAccountEmail();
std::string GetCloudAccountId();
std::string GetCloudBindId(const std::string& group);
void AddCloudAccount(const std::string& email);
// The group name ("acc" and a number) a new account would be given.
std::string NextCloudAccountGroup();
std::string FindCloudAccountGroup(const std::string& key, const std::string& value);
void ListCloudAccountEmails(std::vector<std::string>* list);
// Makes the stored account of `email` the current one: false when there is
// none, or when the setting could not be written (said in one box with the
// write's cause).
bool MakeCloudAccountCurrent(const std::string& email);
// The account groups' names ("acc1" ...), in order.
std::vector<std::string> ListCloudAccountGroups();
void RemoveCurrentCloudAccount();

}  // namespace velkorcon

#endif  // VELKORCON_CLOUD_ACCOUNTS_H
