// SPDX-License-Identifier: Apache-2.0
#include "hsm/hsm_cert_loaders.h"
#include "vq_number.h"

#include <climits>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include <wx/string.h>

#include "stores/cert_store.h"
#include "stores/csp_config.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"
#include "hsm/validators.h"
#include "velkor.h"

namespace velkorcon {

using vq::platform::CertStore;
using vq::platform::StoredCertificate;

namespace {

// Reads certificate objects and RSA keys from the HSM into lists and answers lookups on those
// lists. A caller passes a name list and a cursor; the page reader walks forward from the cursor,
// and the rewind walks back with the same test for what counts as a certificate. Both open the
// stored session first and do their object reads through the HSM work helpers. Failures on single
// objects gather in an UnreadObjects, so one bad object does not end a page, while a failed
// connection does. The remaining functions work without the HSM: they merge, slice and trim lists,
// turn key names into certificate names and back, describe records, and compare firmware versions.
constexpr DWORD kCertificateAlgorithm = 13;
constexpr DWORD kBlobAlgorithm = 12;
constexpr DWORD kAssociatedKeyAttribute = 35;

// Owns one key handle and destroys it when the scope ends, so an early return needs no cleanup. It
// must not be copied: both copies would destroy the same handle.
struct KeyHandle {
  HKEYCTX handle = nullptr;
  ~KeyHandle() {
    if (handle != nullptr) DDestroyKey(&handle, 0);
  }
};

int ReadAlgorithm(HKEYCTX key, DWORD* algorithm) {
  // The call takes the buffer size in and may write a length back, so this has to be a variable
  // set anew for each read.
  DWORD length = sizeof(*algorithm);
  return DGetKeyParam(key, DKP_ALGID, reinterpret_cast<BYTE*>(algorithm), &length, 0);
}

// Opens the object and reads its algorithm: the first failing call's code.
int ReadObjectAlgorithm(HSESSIONCTX session, const std::string& name, DWORD* algorithm) {
  std::string id = name;
  KeyHandle key;
  if (const int rv = DGetUserKey(session, id.data(), 0, &key.handle); rv != D_SUCCESS) return rv;
  return ReadAlgorithm(key.handle, algorithm);
}

// Fills the record's fixed buffer in a single call: the buffer's size goes in, the exported length
// comes out.
int ExportPublicKey(HKEYCTX key, HsmKeyRecord* record) {
  DWORD exported = sizeof(record->public_key);
  const int rv = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, record->public_key, &exported);
  // After a failure the length must not stay at the buffer's full size, or FindKeyByPublicKey
  // would compare bytes that were never exported.
  if (rv != D_SUCCESS) exported = 0;
  record->public_key_length = exported;
  return rv;
}

int ReadCertificateObject(HSESSIONCTX session, const std::string& name, HsmCertRecord* record) {
  std::string id = name;
  const int rv = DReadFile(session, id.data(), ReadFileIntoRecord, record);
  if (rv != D_SUCCESS) {
    // A failed read may have filled part of the record. Both fields are reset together, since
    // readers take the smaller of count and bytes.size().
    record->bytes.clear();
    record->count = 0;
  }
  // Set on failure too, so the record still says which object it stands for.
  record->object_name = name;
  return rv;
}

// The key the certificate object's metadata names, with the certificate's
// namespace in front, whole (a name cut short could open another key); ""
// when it names none. The code of a failed read of the metadata (a
// metadata without the member names none).
int AssociatedKeyName(HSESSIONCTX session, const std::string& object_name, const std::string& name_space,
                      std::string* name) {
  // Emptied first, so each return without a key leaves "" and not the caller's earlier text.
  name->clear();
  std::string id = object_name;
  HOBJMETACTX meta = nullptr;
  if (const int rv = DManageObjMetadata(session, MNG_OBJ_META_READ, id.data(), nullptr, &meta, 0); rv != D_SUCCESS)
    return rv;
  std::string associated;
  const int rv = ReadTextAttribute(meta, kAssociatedKeyAttribute, &associated);
  // Freed before the result is looked at, so that none of the returns below leaks the metadata.
  DDestroyObjMetadata(&meta, 0);
  if (rv == D_JSON_VALUE_NOT_FOUND) return D_SUCCESS;
  // An empty member also ends here, with rv being D_SUCCESS: the caller sees success and no name,
  // just as when the member is absent.
  if (rv != D_SUCCESS || associated.empty()) return rv;
  *name = associated;
  // For certificate "ns/b_cert" whose metadata says "a_key" this gives "ns/a_key"; a certificate
  // without a namespace leaves "a_key" as it is.
  if (!name_space.empty()) *name = name_space + "/" + *name;
  return D_SUCCESS;
}

// The library keeps the certificate of an imported PKCS#12 file (and an
// issued one) as a blob: a blob whose bytes are a certificate counts as a
// certificate object too. An object whose bytes could not be read is none:
// its code goes to `read_error`.
bool ReadCertificateRecord(HSESSIONCTX session, const std::string& name, DWORD algorithm, HsmCertRecord* record,
                           int* read_error) {
  *read_error = D_SUCCESS;
  // Other kinds of object return false with read_error still D_SUCCESS. That is how callers tell
  // "not a certificate" from "could not be read", and only the latter is noted.
  if (algorithm != kCertificateAlgorithm && algorithm != kBlobAlgorithm) return false;
  if ((*read_error = ReadCertificateObject(session, name, record)) != D_SUCCESS) return false;
  // A certificate object counts by its algorithm alone and its bytes are not parsed here, so later
  // code must cope with bytes that do not parse.
  if (algorithm == kCertificateAlgorithm) return true;
  // Only the first count bytes belong to the object, and the smaller of the two sizes keeps the
  // copy inside the buffer.
  std::vector<uint8_t> bytes(record->bytes.begin(),
                             record->bytes.begin() + std::min<size_t>(record->count, record->bytes.size()));
  return vq::platform::ReadCertificateInfo(bytes).has_value();
}

// A key listed with its public part. Without that part the key matches no
// certificate: it is listed all the same, and the failed read is noted.
void AddKeyRecord(HKEYCTX key, const std::string& name, DWORD algorithm, HsmCertList* list, UnreadObjects* unread) {
  HsmKeyRecord record;
  record.name = name;
  record.algorithm = algorithm;
  if (const int exported = ExportPublicKey(key, &record); exported != D_SUCCESS) unread->Note(name, exported);
  list->keys.push_back(record);
}

// A null pointer means the caller gave no way to stop, so the read runs to its end.
bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

}  // namespace

int ReadTextAttribute(void* meta, uint32_t attribute, std::string* value) {
  value->clear();
  DWORD length = 0;
  // The first call passes no buffer and only learns the length; the second one fetches the text.
  int rv = DGetObjMetadata(meta, attribute, nullptr, &length, 0);
  if (rv != D_SUCCESS) return rv;
  // One byte more than reported, zero-filled, so the text ends in a NUL even if the reported
  // length does not count one: 5 reported gives a buffer of 6.
  std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
  rv = DGetObjMetadata(meta, attribute, text.data(), &length, 0);
  if (rv == D_SUCCESS) value->assign(text.data());
  return rv;
}

void ReportCertLoadResult(CertLoadResult result) {
  // Only a missing session is shown. For every other result this does nothing, so a caller that
  // must tell of unread objects or a lost connection has to do so itself.
  if (result == CertLoadResult::kNoSession) {
    Ui().ShowMessage(Tr("Could not connect to HSM."), Tr("ERROR"), MessageKind::kInfo);
  }
}

int ReadHsmKeyPublicInfo(HsmCertList* list, const std::string& key_name) {
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(true, session.out()); rv != D_SUCCESS) {
    ReportCertLoadResult(CertLoadResult::kNoSession);
    return rv;
  }
  // The key's opening and reads ask the HSM: off the window's thread.
  return RunHsmCall([&] {
    std::string id = key_name;
    KeyHandle key;
    if (const int rv = DGetUserKey(session.get(), id.data(), 0, &key.handle); rv != D_SUCCESS) return rv;
    HsmKeyRecord record;
    record.name = key_name;
    DWORD algorithm = 0;
    // Only the opening of the key decides the call's result. If this read or the export fails, the
    // key is still appended, with the record's default algorithm or a public key length of 0.
    if (ReadAlgorithm(key.handle, &algorithm) == D_SUCCESS) record.algorithm = algorithm;
    ExportPublicKey(key.handle, &record);
    list->keys.push_back(record);
    return D_SUCCESS;
  });
}

int ReadHsmCertificate(std::vector<HsmCertRecord>* certificates, const std::string& object_name) {
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(true, session.out()); rv != D_SUCCESS) {
    ReportCertLoadResult(CertLoadResult::kNoSession);
    return rv;
  }
  HsmCertRecord record;
  std::string id = object_name;
  const int rv = RunHsmCall([&] { return DReadFile(session.get(), id.data(), ReadFileIntoRecord, &record); });
  // The list grows only on success, so a failed read leaves the caller's vector as it was. The
  // thumbprint is not filled in here; ReadHsmCertificates does that for its pages.
  if (rv == D_SUCCESS) {
    record.object_name = object_name;
    certificates->push_back(std::move(record));
  }
  return rv;
}

CertLoadResult ReadHsmCertificates(HsmCertList* list, bool with_associated_keys, int page_size,
                                   const std::vector<std::string>& names, uint64_t* position,
                                   const std::atomic<bool>* stop, UnreadObjects* unread) {
  UnreadObjects own;
  if (unread == nullptr) unread = &own;
  // A caller may carry one UnreadObjects through several pages. The count at the start lets the
  // result speak only of objects added by this call.
  const int unread_before = unread->count;
  // Cleared before the session is opened, so a read that gets no session leaves an empty list and
  // not the previous page.
  list->certificates.clear();
  list->keys.clear();
  list->index.clear();
  list->keys_listed = !with_associated_keys;
  // Only to compute thumbprints; an equal certificate already there is reused.
  std::unique_ptr<CertStore> thumbprints = vq::platform::OpenMemoryCertStore();
  ScopedHsmSession session;
  if (OpenStoredSession(true, session.out()) != D_SUCCESS) return CertLoadResult::kNoSession;
  // Each object's reads ask the HSM: the page is read off the window's
  // thread (a loader's own thread runs it in place).
  enum class Ended { kRead, kStopped, kConnectionLost };
  const Ended ended = RunHsmCall([&] {
    int page = 0;
    while (*position < names.size()) {
      // Checked before the object is touched: a stopped read leaves the position on a name that
      // has not been looked at, and a later call can go on from there.
      if (Stopped(stop)) return Ended::kStopped;
      const std::string& name = names[*position];
      // Once the connection failed every later object would fail the same
      // way and be passed over: the read ends on this name instead, which
      // stays the next to read, and what it began for it is not kept.
      const int failures_before = unread->connection_failures;
      // Compares counters instead of one return code, because the failure may come from any read
      // made for this object, including those inside AddKeyRecord.
      const auto lost = [&] { return unread->connection_failures > failures_before; };
      std::string id = name;
      // Lives for one pass of the loop, so each handle is gone before the next object is opened
      // and before the session's scope ends.
      KeyHandle key;
      DWORD algorithm = 0;
      int rv = DGetUserKey(session.get(), id.data(), 0, &key.handle);
      if (rv == D_SUCCESS) rv = ReadAlgorithm(key.handle, &algorithm);
      // Passed over without a word, the object would leave a page that looks whole.
      if (rv != D_SUCCESS) unread->Note(name, rv);
      int read_error = D_SUCCESS;
      if (rv == D_SUCCESS) {
        if (IsRsaAlgorithm(algorithm)) {
          AddKeyRecord(key.handle, name, algorithm, list, unread);
        } else if (HsmCertRecord record; ReadCertificateRecord(session.get(), name, algorithm, &record, &read_error)) {
          // "ns/b_cert" gives the namespace "ns"; a name without a slash gives "", and the
          // associated key is then looked up without a prefix.
          const size_t slash = name.find('/');
          const std::string name_space = slash == std::string::npos ? std::string() : name.substr(0, slash);
          StoredCertificate stored;
          std::vector<uint8_t> bytes(record.bytes.begin(),
                                     record.bytes.begin() + std::min<size_t>(record.count, record.bytes.size()));
          // When the store does not take the bytes the certificate is still listed, only without a
          // computed thumbprint.
          if (thumbprints->Add(bytes, vq::platform::AddDisposition::kUseExisting, &stored)) {
            record.thumbprint = stored.thumbprint;
          }
          if (with_associated_keys) {
            std::string associated;
            // A failed metadata read is noted under the certificate's name, but the certificate
            // stays in the page unless the connection itself failed. The name is then empty and no
            // key is opened.
            if (const int read = AssociatedKeyName(session.get(), name, name_space, &associated); read != D_SUCCESS) {
              unread->Note(name, read);
            }
            KeyHandle associated_key;
            std::string associated_id = associated;
            // A key the metadata names may be gone: the certificate then has
            // none, and that is no failed read (a failed connection is).
            if (!associated.empty()) {
              const int opened = DGetUserKey(session.get(), associated_id.data(), 0, &associated_key.handle);
              if (opened == D_SUCCESS) {
                // Recorded with the certificate algorithm, not the key's own, so the entry differs
                // from the one made when the key itself is met in the list. The same key may
                // therefore appear twice under one name.
                AddKeyRecord(associated_key.handle, associated, kCertificateAlgorithm, list, unread);
              } else if (IsConnectionFailure(opened)) {
                unread->Note(associated, opened);
              }
            }
          }
          // Must come before the push: a certificate whose metadata or key reads lost the
          // connection is read again later, and would otherwise be listed twice.
          if (lost()) return Ended::kConnectionLost;
          list->certificates.push_back(std::move(record));
          ++page;
          // A page size of 0 still brings one certificate.
          if (page >= page_size) break;
        } else if (read_error != D_SUCCESS) {
          unread->Note(name, read_error);
        }
      }
      // Catches a connection lost while opening the object, exporting a listed key or reading a
      // certificate's bytes, before the position can move past the name.
      if (lost()) return Ended::kConnectionLost;
      ++*position;
    }
    return Ended::kRead;
  });
  // These two returns skip the increment below, so the position still names the object to read
  // next.
  if (ended == Ended::kStopped) return CertLoadResult::kStopped;
  if (ended == Ended::kConnectionLost) return CertLoadResult::kConnectionLost;
  // Serves both ways out of the loop. A full page breaks with the position still on its last
  // certificate, so index 1 becomes 2; when 4 names run out the position is 4 and becomes 5.
  ++*position;
  return unread->count > unread_before ? CertLoadResult::kObjectsUnread : CertLoadResult::kLoaded;
}

bool LoadHsmCertificates(HsmCertList* list, bool with_associated_keys, int page_size,
                         const std::vector<std::string>& names, uint64_t* position) {
  const CertLoadResult result = ReadHsmCertificates(list, with_associated_keys, page_size, names, position);
  ReportCertLoadResult(result);
  // No stop flag is passed above, so false here means that no session was had. A lost connection
  // returns true: the list holds what was read before it, and the position stays on the object
  // that failed.
  return result == CertLoadResult::kLoaded || result == CertLoadResult::kObjectsUnread ||
         result == CertLoadResult::kConnectionLost;
}

void MergeCertificateLists(HsmCertList* destination, const HsmCertList& source) {
  std::set<std::string> known;
  for (const HsmKeyRecord& key : destination->keys) known.insert(key.name);
  for (const HsmKeyRecord& key : source.keys) {
    // insert reports whether the name was new, so the destination's record wins over one of the
    // same name, and repeats within the source are dropped as well.
    if (known.insert(key.name).second) destination->keys.push_back(key);
  }
  // Stays true only if it was true for both lists; merging in one list read with associated keys
  // clears it for good.
  destination->keys_listed = destination->keys_listed && source.keys_listed;
  // Certificates are appended without a check for repeats: merging the same page twice lists its
  // certificates twice.
  destination->certificates.insert(destination->certificates.end(), source.certificates.begin(),
                                   source.certificates.end());
}

void CopyCertificatePage(HsmCertList* page, const HsmCertList& all, size_t start, size_t page_size) {
  page->certificates.clear();
  // The whole key list goes along, not a slice, so a lookup by public key finds the key of a
  // certificate on whichever page it falls.
  page->keys = all.keys;
  page->keys_listed = all.keys_listed;
  // With 7 certificates, start 5 and page size 5 this copies indexes 5 and 6. A start past the end
  // gives an empty page. Comparing i - start avoids a sum that could overflow.
  for (size_t i = start; i < all.certificates.size() && i - start < page_size; ++i) {
    page->certificates.push_back(all.certificates[i]);
  }
}

void TrimCertificateList(HsmCertList* list, size_t n) {
  // Dropping more than the list holds empties it: 3 held and n = 5 gives drop = 3. Without the
  // limit the unsigned subtraction below would wrap to a huge size.
  const size_t drop = std::min(n, list->certificates.size());
  list->certificates.resize(list->certificates.size() - drop);
}

CertLoadResult RewindCertificateCursor(int n, const std::vector<std::string>& names, uint64_t* position,
                                       UnreadObjects* unread) {
  UnreadObjects own;
  if (unread == nullptr) unread = &own;
  const int unread_before = unread->count;
  ScopedHsmSession session;
  if (OpenStoredSession(true, session.out()) != D_SUCCESS) return CertLoadResult::kNoSession;
  // Has to precede the next line, where names.size() - 1 would wrap on an empty list.
  if (names.empty()) return CertLoadResult::kLoaded;
  // After a finished read the position lies past the end. With 4 names and position 5 the walk
  // starts at index 3, the last name.
  if (*position >= names.size()) *position = names.size() - 1;
  RunHsmWork([&] {
    int count = 0;
    while (true) {
      const std::string& name = names[*position];
      DWORD algorithm = 0;
      HsmCertRecord record;
      // Starts as the code of opening the object. ReadCertificateRecord runs only if that
      // succeeded and then puts its own code here, so one variable covers both failures.
      int read_error = ReadObjectAlgorithm(session.get(), name, &algorithm);
      if (read_error == D_SUCCESS && ReadCertificateRecord(session.get(), name, algorithm, &record, &read_error)) {
        ++count;
      } else if (read_error != D_SUCCESS) {
        unread->Note(name, read_error);
      }
      // With a key, a certificate, a blob and a certificate, position 3 and n = 2: index 3 counts
      // one, index 2 none, index 1 the second, and the position ends at 0.
      if (count >= n) {
        // One before the n-th certificate; at the first name it stays there.
        if (*position > 0) --*position;
        break;
      }
      // The position is unsigned, so the walk has to end here before the decrement could wrap.
      // Fewer than n certificates is no error.
      if (*position == 0) break;
      --*position;
    }
  });
  return unread->count > unread_before ? CertLoadResult::kObjectsUnread : CertLoadResult::kLoaded;
}

bool RewindCertificateIndex(int n, const std::vector<std::string>& names, uint64_t* position) {
  const CertLoadResult result = RewindCertificateCursor(n, names, position);
  ReportCertLoadResult(result);
  return result == CertLoadResult::kLoaded || result == CertLoadResult::kObjectsUnread;
}

std::string StripObjectNamespace(const std::string& name) {
  const size_t slash = name.find('/');
  // Cuts at the first slash only: "ns/a_key" gives "a_key", and any later slash stays in the name.
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string CertificateObjectName(const std::string& key_name) {
  std::string base = key_name;
  // One trailing comma is dropped before the suffix is added, so "a_key," and "a_key" name the
  // same certificate object.
  if (!base.empty() && base.back() == ',') base.pop_back();
  return base + (GetPatternCert() == 1 ? "_cer" : "_cert");
}

// Undoes CertificateObjectName using the configured suffix, so both must read the same setting.
std::string KeyNameFromCertificateName(const std::string& certificate_name) {
  const std::string suffix = GetPatternCert() == 1 ? "_cer" : "_cert";
  if (certificate_name.size() >= suffix.size() &&
      certificate_name.compare(certificate_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return certificate_name.substr(0, certificate_name.size() - suffix.size());
  }
  // A name with some other ending is cut at its last underscore: "a_key_x" gives "a_key". Without
  // an underscore no key name can be derived and the result is "".
  const size_t underscore = certificate_name.rfind('_');
  return underscore == std::string::npos ? std::string() : certificate_name.substr(0, underscore);
}

std::string CommonNameOfSubject(const std::string& subject) {
  const size_t at = subject.find("CN=");
  return at == std::string::npos ? std::string() : subject.substr(at + 3);
}

void FindCertificateCommonName(std::string* common_name, const std::string& key_name,
                               const std::vector<HsmCertRecord>& certificates) {
  const std::string object = CertificateObjectName(key_name);
  for (const HsmCertRecord& record : certificates) {
    // The loop does not end at a match: among several records of this name the last one that
    // parses decides. With none, the caller's text is left unchanged.
    if (record.object_name != object) continue;
    std::vector<uint8_t> bytes(record.bytes.begin(),
                               record.bytes.begin() + std::min<size_t>(record.count, record.bytes.size()));
    if (auto info = vq::platform::ReadCertificateInfo(bytes)) *common_name = CommonNameOfSubject(info->subject);
  }
}

void DescribeCertificateRecord(std::string* name, std::string* common_name, std::string* expiry,
                               const HsmCertRecord& record) {
  *name = record.object_name;
  // A record without bytes has nothing to parse, so it gets fixed texts.
  if (record.count == 0) {
    *common_name = "Blocked certificate";
    *expiry = "-";
    return;
  }
  std::vector<uint8_t> bytes(record.bytes.begin(),
                             record.bytes.begin() + std::min<size_t>(record.count, record.bytes.size()));
  auto info = vq::platform::ReadCertificateInfo(bytes);
  // When the bytes do not parse only the name has been set; common name and expiry keep what the
  // caller passed in, so it should initialise them.
  if (!info) return;
  *common_name = CommonNameOfSubject(info->subject);
  struct tm parts = {};
  // The date is the UTC day, so it does not shift with the machine's time zone.
  gmtime_r(&info->not_after, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%d-%m-%Y", &parts);
  *expiry = text;
}

void GetStoreCertificateStatus(const std::string& object_name, std::string* status, const HsmCertRecord& record) {
  if (record.count == 0) {
    *status = "Blocked";
    return;
  }
  std::unique_ptr<CertStore> store = vq::platform::OpenPersonalCertStore();
  // Here, and when no entry matches, the status stays as the caller set it; only "Blocked" and
  // "Enabled" are ever written.
  if (!store) return;
  std::vector<uint8_t> bytes(record.bytes.begin(),
                             record.bytes.begin() + std::min<size_t>(record.count, record.bytes.size()));
  for (const StoredCertificate& entry : store->Enumerate()) {
    if (entry.der != bytes) continue;
    // "ns/a_key_cert" becomes "ns/a_key" and then "a_key", the name under which the container is
    // looked up.
    const std::string key_name = StripObjectNamespace(KeyNameFromCertificateName(object_name));
    // An equal certificate in the personal store is not enough: a container for its key must be
    // found too.
    if (!FindContainerByKey(key_name, false).empty()) {
      *status = "Enabled";
      return;
    }
  }
}

std::string FindKeyByPublicKey(const HsmCertList& list, const std::vector<uint8_t>& public_key_bits) {
  for (const HsmKeyRecord& key : list.keys) {
    // The lengths are compared first, so std::equal reads no further than the exported part, and
    // the sizeof test keeps it inside the fixed array.
    if (key.public_key_length == public_key_bits.size() && key.public_key_length <= sizeof(key.public_key) &&
        std::equal(public_key_bits.begin(), public_key_bits.end(), key.public_key)) {
      return key.name;
    }
  }
  return {};
}

std::string FindCertificateObjectByEncoding(const HsmCertList& list, const std::vector<uint8_t>& der) {
  for (const HsmCertRecord& record : list.certificates) {
    // The buffer may be longer than the certificate, so count must equal the size exactly while
    // bytes only has to be large enough.
    if (record.count == der.size() && record.bytes.size() >= der.size() &&
        std::equal(der.begin(), der.end(), record.bytes.begin())) {
      return record.object_name;
    }
  }
  return {};
}

std::vector<long> ParseVersionNumbers(const std::string& text) {
  std::vector<long> numbers;
  // Empty text gives an empty list and not one part, which IsVersionGreater never ranks above
  // another version.
  if (text.empty()) return numbers;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    numbers.push_back(static_cast<long>(vq::ReadLeadingNumber(part, LONG_MIN, LONG_MAX).value));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return numbers;
}

bool IsVersionGreater(const std::vector<long>& a, const std::vector<long>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  // With equal leading parts the longer version is the greater: {5, 0, 38, 0} is above {5, 0, 38},
  // though the extra part is 0.
  return a.size() > b.size();
}

bool UsesBlobListing(const std::string& firmware) {
  return IsVersionGreater(ParseVersionNumbers(firmware), ParseVersionNumbers("5.0.38.0"));
}

std::string PageLabelText(const PageLabelState& state) {
  if (!state.count_mode) return std::to_string(state.page_number);
  // The catalogue holds the whole format: a language may order the numbers
  // its own way.
  const std::string format = state.names_remain ? Tr("%d-%d of %d*") : Tr("%d-%d of %d");
  // While names remain the number of certificates is not yet known, so the label counts names, as
  // in "1-10 of 240*". Once all are read it counts certificates, as in "1-10 of 57".
  const int total = state.names_remain ? state.total : state.certificates_held;
  // A translated format must keep three integer placeholders, because exactly these three ints are
  // passed.
  return std::string(wxString::Format(wxString::FromUTF8(format), state.first_shown, state.last_shown, total)
                         .utf8_str());
}

}  // namespace velkorcon
