// SPDX-License-Identifier: Apache-2.0
// hsm_cert_loaders.h - the certificates page reads the partition's
// certificate objects (and the RSA keys met on the way) page by page into
// certificate lists; these are the loaders, the list operations the paging
// needs, and the naming rules that tie a key to its certificate object.
#ifndef VELKORCON_HSM_CERT_LOADERS_H
#define VELKORCON_HSM_CERT_LOADERS_H

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hsm/hsm_cert_records.h"

namespace velkorcon {

// Outcome of a read that may run on a worker thread: the window thread
// tells the user (`ReportCertLoadResult`).
// kListFailed: the HSM did not give its list of objects (the pager keeps
// the code); an empty page then would pass for an HSM without certificates.
// kObjectsUnread: read, but some objects could not be (UnreadObjects says
// how many and why); the page shows the others, and must say it is not whole.
// kConnectionLost: the connection failed (cut, or no answer within the
// receive time-out) while an object was read: the read ended there, the
// position names that object (UnreadObjects' lost_name and lost_error), and
// every name from it on is still to be read.
enum class CertLoadResult { kLoaded, kNoSession, kStopped, kListFailed, kObjectsUnread, kConnectionLost };

// A failure of the connection (the library's transport codes), not an
// answer of the HSM about one object.
inline bool IsConnectionFailure(int code) { return code < 0; }

// The objects a read passed over because the HSM did not give what they
// are (opening the object, its algorithm, or a certificate's bytes): how
// many, and the first one with its code. Objects are counted, not failed
// reads: a key met twice (listed, and named by certificates) whose reads
// fail each time is one object.
struct UnreadObjects {
  int count = 0;
  int first_error = 0;
  std::string first_name;
  std::set<std::string> names;
  // The first failure of the connection itself (a transport code): every
  // later read on that session fails the same way, whatever the object.
  int lost_error = 0;
  std::string lost_name;
  int connection_failures = 0;
  void Note(const std::string& name, int error) {
    if (IsConnectionFailure(error) && connection_failures++ == 0) {
      lost_error = error;
      lost_name = name;
    }
    if (!names.insert(name).second) return;
    if (count++ == 0) {
      first_error = error;
      first_name = name;
    }
  }
};

// Append one key record / one certificate record read from the HSM; the
// session's or the call's code. They show "Could not connect to HSM." when
// no session can be had (window thread only).
int ReadHsmKeyPublicInfo(HsmCertList* list, const std::string& key_name);
int ReadHsmCertificate(std::vector<HsmCertRecord>* certificates, const std::string& object_name);

// One page: examines names from `*position` on until `page_size`
// certificates were read (at least one when one remains), collecting RSA
// keys on the way and, with `with_associated_keys`, the key each
// certificate's metadata names. After a full page the position names the
// first object not looked at; after the names ran out it is their count + 1.
// `stop`, when given, is checked between objects. An object whose reads
// fail is passed over and counted in `unread` (when given): the result is
// then kObjectsUnread. A failed connection ends the read at the object it
// failed on (kConnectionLost): the position stays on that name, and that
// object adds nothing to the list.
CertLoadResult ReadHsmCertificates(HsmCertList* list, bool with_associated_keys, int page_size,
                                   const std::vector<std::string>& names, uint64_t* position,
                                   const std::atomic<bool>* stop = nullptr, UnreadObjects* unread = nullptr);
// The same on the window thread, telling a failed session; true when read
// (some objects may have been passed over).
// The certificates page reads from its worker and reports itself, so it does not use this.
bool LoadHsmCertificates(HsmCertList* list, bool with_associated_keys, int page_size,
                         const std::vector<std::string>& names, uint64_t* position);
void ReportCertLoadResult(CertLoadResult result);

void MergeCertificateLists(HsmCertList* destination, const HsmCertList& source);
void CopyCertificatePage(HsmCertList* page, const HsmCertList& all, size_t start, size_t page_size);
void TrimCertificateList(HsmCertList* list, size_t n);
// Moves the position back over `n` certificate objects (towards the first
// name, never before it); kNoSession (nothing moved) without a session. An
// object whose reads fail counts as no certificate, and in `unread`.
CertLoadResult RewindCertificateCursor(int n, const std::vector<std::string>& names, uint64_t* position,
                                       UnreadObjects* unread = nullptr);
// The same telling a failed session, for a window-thread caller; the page rewinds with the cursor form.
bool RewindCertificateIndex(int n, const std::vector<std::string>& names, uint64_t* position);

// A text attribute of an object's metadata whole, whatever its length (up
// to its first NUL byte); the library's code, D_JSON_VALUE_NOT_FOUND when
// the metadata has no such member.
int ReadTextAttribute(void* meta, uint32_t attribute, std::string* value);

std::string StripObjectNamespace(const std::string& name);
std::string CertificateObjectName(const std::string& key_name);
std::string KeyNameFromCertificateName(const std::string& certificate_name);
// Everything after the first "CN=" of a subject line; "" without one.
std::string CommonNameOfSubject(const std::string& subject);
// These three serve a page listing certificates by record; the certificates page draws its own rows.
void FindCertificateCommonName(std::string* common_name, const std::string& key_name,
                               const std::vector<HsmCertRecord>& certificates);
void DescribeCertificateRecord(std::string* name, std::string* common_name, std::string* expiry,
                               const HsmCertRecord& record);
void GetStoreCertificateStatus(const std::string& object_name, std::string* status, const HsmCertRecord& record);

// The first key whose exported public part equals the bits; "" when none.
std::string FindKeyByPublicKey(const HsmCertList& list, const std::vector<uint8_t>& public_key_bits);
// The first certificate record with exactly these bytes; "" when none.
std::string FindCertificateObjectByEncoding(const HsmCertList& list, const std::vector<uint8_t>& der);

// Firmware texts: "5.0.38.1" -> {5, 0, 38, 1}; each part read as a decimal
// integer (sign allowed, stopping at the first non-digit).
std::vector<long> ParseVersionNumbers(const std::string& text);
bool IsVersionGreater(const std::vector<long>& a, const std::vector<long>& b);
// Firmware above 5.0.38.0 lists blobs and counts them.
bool UsesBlobListing(const std::string& firmware);

// The page label: the page number, or "first-last of total" with "*" while
// names remain.
struct PageLabelState {
  bool count_mode = false;
  int page_number = 1;
  int first_shown = 0;
  int last_shown = 0;
  int total = 0;           // names listed
  bool names_remain = false;
  int certificates_held = 0;  // certificates of the all list
};
std::string PageLabelText(const PageLabelState& state);

}  // namespace velkorcon

#endif  // VELKORCON_HSM_CERT_LOADERS_H
