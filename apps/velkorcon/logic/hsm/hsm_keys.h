// SPDX-License-Identifier: Apache-2.0
// hsm_keys.h - the pages' HSM keys, file objects, random bytes and the
// firmware-pack upload. Each wrapper opens its own session (or uses the
// caller's where it takes one), does its work and closes it; every key
// handle and library buffer is released before it returns.
#ifndef VELKORCON_HSM_KEYS_H
#define VELKORCON_HSM_KEYS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "hsm/hsm_cert_records.h"
#include "velkor.h"

namespace velkorcon {

// Answers of UploadFirmwarePack's questions, as the toolkit numbers them.
inline constexpr int kAnswerYes = 2;
inline constexpr int kAnswerNo = 8;
inline constexpr const char* kAdIntegrationFile = "IntegracaoAD/addb";
inline constexpr size_t kRandomHexMaxBytes = 15;

int GenerateHsmKey(const std::string& name);
bool GetHsmRandom(uint8_t* buffer, uint32_t length);
// n random bytes as 2n upper-case hexadecimal digits; empty when they
// cannot be had or n is over 15.
void RandomHex(std::string* out, size_t n);
// 12 digits (6 bytes) for a page that needs a short random tag; none does yet.
bool RandomHex6(std::string* out);
// Lets a page check a name before creating an object; no page asks yet.
// Also true when no session opens.
bool HsmObjectExists(const std::string& name);
// Every object name of the partition, through the provider's login or the console's.
int ListHsmObjectNames(bool use_csp_credential, std::vector<std::string>* names);
int ListHsmCertificateNames(std::vector<std::string>* list);
// The partition's RSA keys (busy cursor), for a page's key choice; none offers one yet.
int ListHsmRsaKeys(std::vector<std::string>* list);
// Every name's record, in order (a record that could not be read is empty);
// the code of the session or of the first read that failed, else 0: an
// empty record then is no answer of the HSM.
int ListHsmCertificateFiles(const std::vector<std::string>& names, std::vector<HsmCertRecord>* records);
// ListHsmCertificateFiles into a certificate list, for a page that holds one; none does yet.
void CollectHsmFileRecords(const std::vector<std::string>& names, HsmCertList* list);
// The step of ImportPkcs12ToHsm that failed, for its caller's words.
enum class Pkcs12ImportStep { kNone, kSession, kFile, kKey, kCertificate };
int ImportPkcs12ToHsm(const std::string& path, const std::string& password, const std::string& key_name,
                      const std::string& cert_name, Pkcs12ImportStep* failed_step = nullptr);
// Replaces an object of that name (removed through the CSP's login).
int WriteHsmFile(const std::string& name, const HsmCertRecord& record);
// Removes an HSM object through a session of the CSP's login.
int RemoveHsmObject(const std::string& name);
// Appends the directory-integration file's text, read whole.
int ReadAdIntegrationFile(HSESSIONCTX session, std::string* text);
// A key's certificate object name under the "_cer" pattern, for pages that build it by hand; none does yet.
void AppendCerSuffix(const std::string& name, std::string* out);
// Copies the whole HSM log into `file` on the caller's session, for a log download no page offers yet.
int DumpHsmLog(HSESSIONCTX session, std::FILE* file);

// "firmware.upack" in the console's download folder
// ($XDG_CACHE_HOME/velkor, else ~/.cache/velkor).
std::string FirmwarePackPath();
// Shows the pack's header, asks before the push and, after it, whether to
// reboot: the push's failure code, else the last answer (kAnswerYes or
// kAnswerNo). A missing or unreadable pack gives D_OPEN_FILE_FAILED and a
// buffer that cannot be had D_MEMORY_ALLOC, both before any session. A push
// whose reply was lost (ReplyMayBeLost) is said to have maybe reached the
// device, naming it, before its code is returned.
int UploadFirmwarePack(const std::string& address, const std::string& user, std::string_view password);

// Callbacks handed to the library, each with a record as its parameter.
int CollectObjectName(char* name, void* list, BOOL final_call);
int ReadFileIntoRecord(BYTE* data, DWORD length, void* record, BOOL final_call);
int WriteFileFromRecord(BYTE* buffer, DWORD* length, void* record, BOOL* end);
// A view of data to write: the library keeps asking until it has `count`.
struct FileDataView {
  const uint8_t* data = nullptr;
  uint32_t count = 0;
  uint32_t offset = 0;
};
// For data held outside a record; the pages write whole records and do not use it yet.
int WriteFileFromView(BYTE* buffer, DWORD* length, void* view, BOOL* end);

}  // namespace velkorcon

#endif  // VELKORCON_HSM_KEYS_H
