// SPDX-License-Identifier: Apache-2.0
// csp_config.h - the console's side of the CryptoAPI provider's
// configuration file "velkor_hsm_csp.ini": the per-user file the provider
// reads (beside it, read-only, the provider's machine file), group
// [general] and the container groups [containers] and [vs_containers].
// Every call opens the file, does its one read or write, flushes and
// closes: changes made meanwhile by the provider are seen.
#ifndef VELKORCON_CSP_CONFIG_H
#define VELKORCON_CSP_CONFIG_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vq_csp_ini.h"
#include "vq_secure.h"

namespace velkorcon {

inline constexpr size_t kCspPasswordMaxChars = 47;

struct CspContainer {
  std::string name;
  std::string signature_key;
  std::string exchange_key;
};

std::string GetUserCspDir();
std::string GetSystemProfileCspDir();
std::string GetCspConfigDir();
std::string GetCspIniPath();
std::string GetCspIniPathFor(bool system_profile);
// Where the provider logs by default, for a page that opens its log; none does yet.
std::string GetCspLogFile();

bool WriteCspSetting(const std::string& key, const std::string& value);
// Several keys of [general] set and removed in one write: all or none.
bool WriteCspSettings(const std::vector<std::pair<std::string, std::string>>& values,
                      const std::vector<std::string>& remove = {});
std::string ReadCspSetting(const std::string& key);
bool DeleteCspSetting(const std::string& key);

// The provider's file around one removal of lines (a key, a container), to
// take the removal back in place: every other line stays where it is.
class CspFileRemoval {
 public:
  CspFileRemoval() = default;
  CspFileRemoval(const CspFileRemoval&) = delete;
  CspFileRemoval& operator=(const CspFileRemoval&) = delete;
  ~CspFileRemoval();
  void Before();  // just before the removal
  void After();   // just after it
  // The file as it was before, when it still holds just what the removal
  // left: true when written back, false when that write failed (said by
  // the writer); nullopt when the file changed otherwise since (or the
  // removal was more than one run of lines): the caller writes its lines
  // again instead.
  std::optional<bool> TakeBackInPlace() const;

 private:
  std::string before_;
  std::string after_;
  bool read_ = false;
};

bool SetCspPort(const std::string& value);
bool SetCspDebug(const std::string& value);
bool SetCspShowDlg(const std::string& value);
bool SetCspSpbMode(const std::string& value);
bool SetCspSessTimeout(const std::string& value);
bool SetCspAutoReconnect(const std::string& value);
bool SetCspKeepAlive(const std::string& value);
bool SetCspRetpd(const std::string& value);
bool SetCspEncSection(const std::string& value);
bool SetCspThreadSafe(const std::string& value);
bool SetCspForceLegacyKeySpec(const std::string& value);
bool SetCspShortLivedSession(const std::string& value);
bool SetCspVsUrl(const std::string& value);
// A start's cloud address: `url` written when the user's file has no
// vs_url line (the machine's file is not asked), or when its line holds
// another address `replaceable` takes for one the console wrote. Chosen
// under the folder's lock from the file as it is then: an address another
// program set just before stays.
bool FollowCspVsUrl(const std::string& url, const std::function<bool(const std::string&)>& replaceable);
bool SetCspVsTimeout(const std::string& value);
// The host, and port "4433" before it unless the file already names this
// host and has a port, which then stays as it is.
bool SetCspHost(const std::string& host);
// The next three are offered to the pages for the provider's login and token; none calls them yet.
bool SetCspUser(const std::string& value);
// Kept in the credential `velkor_cspcloud` (its user name stays).
bool SetCspVsApiToken(const std::string& token);
// The stored form of the password; over 47 characters is refused.
bool SetCspPassword(const std::string& password);

// One reader per key of [general], also for the keys no page reads yet.
std::string GetCspHost();
std::string GetCspPort();
std::string GetCspDebug();
std::string GetCspShowDlg();
std::string GetCspSpbMode();
std::string GetCspSessTimeout();
std::string GetCspThreadSafe();
std::string GetCspForceLegacyKeySpec();
std::string GetCspShortLivedSession();
std::string GetCspLogPath();
std::string GetCspVsUrl();
std::string GetCspVsTimeout();
vq::SecureString GetCspVsApiToken();

bool SetCspCredential(const std::string& user, std::string_view password);
std::string GetCspUser();
vq::SecureString GetCspPassword();

// The entry `name` = `value` (the signature key id, ';', the exchange key
// id), written where the provider reads it. A line the provider would read
// otherwise (vq::CspContainerValueFault) is refused before the file is
// touched: false, errno EINVAL, and the person told why.
bool SetCspContainer(const std::string& name, const std::string& value, bool cloud);
// The same from the entry's parts, each checked as the provider splits the
// line (vq::CspContainerFault): a signature key id holding ';' is refused.
bool SetCspContainerKeys(const std::string& name, const std::string& signature_key, const std::string& exchange_key,
                         bool cloud);
// Whether the provider's file can hold that entry; when it cannot, the
// person is told why (as SetCspContainerKeys would), for an operation that
// must know before it changes anything elsewhere (on the HSM).
bool CheckCspContainerKeys(const std::string& name, const std::string& signature_key,
                           const std::string& exchange_key);
// Why the provider's file cannot hold a container line, in the person's
// language (empty for vq::CspLineFault::kNone).
std::string CspLineFaultWords(vq::CspLineFault fault);
// One container's value; the dialogs read the group whole.
std::string GetCspContainer(const std::string& name, bool cloud);
// The same for an operation that must know: "" in `value` when the file,
// the group or the entry is missing; false, said naming the file and why,
// when the file is there but cannot be read (no regular file, no right to
// read it, past the limit).
bool ReadCspContainer(const std::string& name, bool cloud, std::string* value);
// False when the entry was not there, or was not removed: the file that
// could not be read or written is said.
bool DeleteCspContainer(const std::string& name, bool cloud);
std::vector<CspContainer> ListCspContainers(bool cloud);
std::vector<std::string> ListCspContainerNames(bool cloud);
// The containers of one key, for a page that drops a key's containers; none does yet.
void ListContainersBySignatureKey(std::vector<std::string>* names, const std::string& key, bool cloud);
// The container whose signature key is `key_name`, in file order; empty when none.
std::string FindContainerByKey(const std::string& key_name, bool cloud);

// The provider's default file, written when the user's file is missing:
// one write that leaves a file made meanwhile by another program as it is.
// False, said naming the file, when it could not be written.
bool ResetCspIni();
int ConfigureCspForHsm(const std::string& host, const std::string& user, std::string_view password);
bool CopySystemProfileCspIni();
bool CopyCspIniToVirtualStore();
// A user and password left in the file move to the credential store; the
// file's lines go only once the store holds them (false otherwise).
bool MoveCspCredentialsToStore();

}  // namespace velkorcon

#endif  // VELKORCON_CSP_CONFIG_H
