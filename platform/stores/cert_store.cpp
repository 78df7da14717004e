// SPDX-License-Identifier: Apache-2.0
#include "stores/cert_store.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>

#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "stores/pkcs12_context.h"
#include "vq_number.h"
#include "ssl_error_queue.h"

namespace vq::platform {
namespace {

// Keeps lists of X.509 certificates, each with a description and a key-provider record, in memory
// or in a folder, and reads certificates and PKCS#12 files with OpenSSL. A certificate being added
// is parsed and encoded again as DER, so its thumbprint is the same whether it came as DER or PEM.
// ListStore holds the list and its rules, and changes the list only after Persist or Remove has
// agreed; FolderStore overrides those two to write and delete files. Lookups read the list in
// memory alone, so Load has to fill it before a folder store is handed out.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Tries DER first, then PEM, and gives null when neither fits. DER counts only when the decoder
// used up every byte: a DER certificate with one more byte behind it is not accepted as DER and
// goes on to the PEM reader.
X509Ptr ParseCertificate(const std::vector<uint8_t>& bytes) {
  // The application's OpenSSL errors are set aside; what the conversion queues is dropped at the end.
  const SslErrorsSetAside aside;
  if (bytes.empty()) return nullptr;
  // d2i_X509 moves this pointer past what it decoded, which is what the comparison with the end of
  // the bytes relies on.
  const unsigned char* p = bytes.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (x != nullptr && p == bytes.data() + bytes.size()) return X509Ptr(x);
  // Reached with null or with a certificate that had bytes left over; X509_free takes both.
  X509_free(x);
  // The BIO reads straight from `bytes` without copying them, so it must not outlive them.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) return nullptr;
  x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

// Encodes in two passes: the call with a null target only measures, the second writes into a
// buffer of just that length. Empty when the certificate cannot be encoded.
std::vector<uint8_t> ToDer(X509* x) {
  int length = i2d_X509(x, nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  // i2d_X509 advances the pointer it is given, so it gets a copy and not the vector's own.
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  return der;
}

// The hash as lower-case hexadecimal: 20 bytes of SHA-1 give 40 digits, 32 of SHA-256 give 64.
// Empty when hashing fails, which Add takes as a refusal.
std::string Digest(const std::vector<uint8_t>& der, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), out, &length, md, nullptr) != 1) return {};
  return HexLower(out, length);
}

// The folder store writes one property per line, so a line break inside a value would read back as
// a further property: a description of "a", a line break and "flags=1" would set the flags. An
// equals sign is allowed, since the reader splits at the first one only.
bool ValidProperty(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// The operations on one certificate list, shared by both kinds of store.
class ListStore : public CertStore {
 public:
  // Looks the certificate up by its thumbprint and lets the disposition decide what an equal one
  // means. Replacing goes the same way as adding, with a fresh entry, which is why the old
  // description and key record are gone afterwards. `stored` may be null when the caller does not
  // need the entry.
  bool Add(const std::vector<uint8_t>& certificate, AddDisposition disposition, StoredCertificate* stored) override {
    X509Ptr x = ParseCertificate(certificate);
    if (!x) return false;
    StoredCertificate entry;
    entry.der = ToDer(x.get());
    entry.thumbprint = Digest(entry.der, EVP_sha1());
    if (entry.der.empty() || entry.thumbprint.empty()) return false;
    auto found = Find(entry.thumbprint);
    if (found != certificates_.end()) {
      if (disposition == AddDisposition::kAddNew) return false;
      if (disposition == AddDisposition::kUseExisting) {
        if (stored != nullptr) *stored = *found;
        return true;
      }
    }
    // Persist comes before the list is touched, so a refused write leaves the list as it was. It
    // does not alter the list, so `found` still holds after it.
    if (!Persist(entry, true)) return false;
    if (found != certificates_.end()) {
      *found = entry;
    } else {
      certificates_.push_back(entry);
    }
    if (stored != nullptr) *stored = entry;
    return true;
  }

  // A copy: the caller may delete from the store while walking the result.
  std::vector<StoredCertificate> Enumerate() const override {
    return certificates_;
  }

  // Turns the hash into the same lower-case text the entries carry and compares that. A hash that
  // is not 20 bytes long gives a text of another length and finds nothing.
  std::optional<StoredCertificate> FindBySha1(const std::vector<uint8_t>& sha1) const override {
    std::string thumbprint = HexLower(sha1.data(), sha1.size());
    for (const StoredCertificate& entry : certificates_) {
      if (entry.thumbprint == thumbprint) return entry;
    }
    return std::nullopt;
  }

  // The thumbprint is compared as text, so upper-case digits find nothing. Remove goes first: when
  // it refuses, the entry stays in the list.
  bool Delete(const std::string& thumbprint) override {
    auto found = Find(thumbprint);
    if (found == certificates_.end()) return false;
    if (!Remove(thumbprint)) return false;
    certificates_.erase(found);
    return true;
  }

  // Changes a copy and puts it in the list only once Persist has taken it, so a refused write
  // leaves the old description in force. An empty description is allowed.
  bool SetDescription(const std::string& thumbprint, const std::string& description) override {
    auto found = Find(thumbprint);
    if (found == certificates_.end() || !ValidProperty(description)) return false;
    StoredCertificate changed = *found;
    changed.description = description;
    if (!Persist(changed, false)) return false;
    *found = changed;
    return true;
  }

  // Works like SetDescription, on a copy. Both texts must be free of line breaks, as they go into
  // the same file of lines.
  bool SetKeyProvInfo(const std::string& thumbprint, const KeyProvInfo& info) override {
    auto found = Find(thumbprint);
    if (found == certificates_.end() || !ValidProperty(info.container) || !ValidProperty(info.provider)) return false;
    StoredCertificate changed = *found;
    // Only when all five fields are empty or zero is the record cleared; with a key_spec of 2 and
    // nothing else set, it is kept.
    bool empty = info.container.empty() && info.provider.empty() && info.provider_type == 0 && info.flags == 0 &&
                 info.key_spec == 0;
    changed.key_prov = empty ? std::nullopt : std::optional<KeyProvInfo>(info);
    if (!Persist(changed, false)) return false;
    *found = changed;
    return true;
  }

 protected:
  // Writes the entry where the store keeps it; the memory store keeps nothing else.
  virtual bool Persist(const StoredCertificate& /*entry*/, bool /*with_der*/) { return true; }
  // Called by Delete before the entry leaves the list; an override that returns false keeps it
  // there.
  virtual bool Remove(const std::string& /*thumbprint*/) { return true; }

  // A plain search from the front, with end() when nothing matches. At most one entry can match,
  // because Add looks here before it appends.
  std::vector<StoredCertificate>::iterator Find(const std::string& thumbprint) {
    return std::find_if(certificates_.begin(), certificates_.end(),
                        [&thumbprint](const StoredCertificate& entry) { return entry.thumbprint == thumbprint; });
  }

  // In the order the certificates were added (the folder: thumbprint order).
  std::vector<StoredCertificate> certificates_;
};

// Files: <thumbprint>.der and <thumbprint>.props ("key=value" lines).
class FolderStore : public ListStore {
 public:
  // Only notes the path; the list stays empty until Load has run.
  explicit FolderStore(std::string folder) : folder_(std::move(folder)) {}

  // Fills the list from the folder. It fails only when the folder cannot be created or opened; a
  // single file that does not fit is passed over and left where it is.
  bool Load() {
    if (!CreateFolder(folder_, 0700)) return false;
    DIR* dir = opendir(folder_.c_str());
    if (dir == nullptr) return false;
    while (dirent* item = readdir(dir)) {
      std::string name = item->d_name;
      // 40 digits of thumbprint and the 4 characters of ".der" make 44; this also passes over the
      // .props files and the entries "." and "..".
      if (name.size() != 44 || name.compare(40, 4, ".der") != 0) continue;
      StoredCertificate entry;
      if (!ReadFile(folder_ + "/" + name, &entry.der)) continue;
      entry.thumbprint = Digest(entry.der, EVP_sha1());
      // The name must be the hash of the contents, so a renamed or altered file is not listed, nor
      // is one named in upper-case digits.
      if (entry.thumbprint != name.substr(0, 40) || !ParseCertificate(entry.der)) continue;
      ReadProperties(&entry);
      certificates_.push_back(std::move(entry));
    }
    closedir(dir);
    // readdir promises no order; sorting gives the same listing at every opening. Certificates
    // added later go behind these.
    std::sort(certificates_.begin(), certificates_.end(),
              [](const StoredCertificate& a, const StoredCertificate& b) { return a.thumbprint < b.thumbprint; });
    return true;
  }

 protected:
  // Tells of the last refusal, not of the last call: a later success does not reset it.
  StoreWriteFailure LastWriteFailure() const override { return failure_; }

  // Add passes with_der as true; a change of properties passes false and rewrites the .props file
  // alone. The whole property file is written each time, so `entry` has to carry every property
  // that is to remain.
  bool Persist(const StoredCertificate& entry, bool with_der) override {
    std::string base = folder_ + "/" + entry.thumbprint;
    if (with_der && !WriteFileAtomically(base + ".der", std::string_view(reinterpret_cast<const char*>(entry.der.data()),
                                                                         entry.der.size()))) {
      return Refused(base + ".der");
    }
    // The description line is written even when empty, the five record lines only when there is a
    // record: ReadProperties makes a record as soon as it meets one of them.
    std::ostringstream props;
    props << "description=" << entry.description << "\n";
    if (entry.key_prov) {
      props << "container=" << entry.key_prov->container << "\n"
            << "provider=" << entry.key_prov->provider << "\n"
            << "provider_type=" << entry.key_prov->provider_type << "\n"
            << "flags=" << entry.key_prov->flags << "\n"
            << "key_spec=" << entry.key_prov->key_spec << "\n";
    }
    if (WriteFileAtomically(base + ".props", props.str())) return true;
    // Refused reads errno, so it has to come before RemoveFile, which may change it.
    Refused(base + ".props");
    // A new certificate without its properties is not added: its file goes again.
    if (with_der) RemoveFile(base + ".der");
    return false;
  }

  // The .der file decides: when it is missing or cannot be removed, the removal is refused and the
  // .props file is not touched.
  bool Remove(const std::string& thumbprint) override {
    std::string base = folder_ + "/" + thumbprint;
    // Only a stored certificate is removed; its properties go with it.
    struct stat st {};
    if (::lstat((base + ".der").c_str(), &st) != 0) return Refused(base + ".der");
    // RemoveFile returns its error number; it is put into errno because Refused looks for the
    // reason there.
    if (const int error = RemoveFile(base + ".der"); error != 0) {
      errno = error;
      return Refused(base + ".der");
    }
    // The result is not looked at: Load goes by the .der names, so properties left alone are not
    // read.
    RemoveFile(base + ".props");
    return true;
  }

 private:
  // A certificate or its properties: far below these sizes. A file of
  // another kind (a FIFO put there) is passed over without waiting on it.
  static constexpr size_t kMaxCertificateBytes = 1024 * 1024;
  static constexpr size_t kMaxPropertiesBytes = 64 * 1024;

  // ReadWholeFile returns 0 for success; on failure `bytes` stays as it was.
  static bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
    std::string text;
    if (ReadWholeFile(path, kMaxCertificateBytes, &text) != 0) return false;
    bytes->assign(text.begin(), text.end());
    return true;
  }

  // Reads the lines Persist wrote. A file that is missing or cannot be read leaves the entry with
  // an empty description and no record. Unknown keys and lines without an equals sign are skipped,
  // and of a repeated key the last one counts.
  void ReadProperties(StoredCertificate* entry) const {
    std::string text;
    if (ReadWholeFile(folder_ + "/" + entry->thumbprint + ".props", kMaxPropertiesBytes, &text) != 0) return;
    KeyProvInfo info;
    bool has_info = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // A last line without a line break is read too; `pos` then lands past the end and the loop
      // stops.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      // Split at the first equals sign: "description=a=b" gives the value "a=b".
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      std::string value = line.substr(eq + 1);
      // These files hold what this code wrote: a number that is not one
      // reads as 0.
      auto number = [&value] {
        // 64 bits wide, so that the full range up to 4294967295 fits before it is narrowed.
        int64_t n = 0;
        return vq::ParseNumber(value, 0, UINT32_MAX, &n) ? static_cast<uint32_t>(n) : 0u;
      };
      if (key == "description") {
        entry->description = value;
      } else if (key == "container") {
        info.container = value, has_info = true;
      } else if (key == "provider") {
        info.provider = value, has_info = true;
      } else if (key == "provider_type") {
        info.provider_type = number(), has_info = true;
      } else if (key == "flags") {
        info.flags = number(), has_info = true;
      } else if (key == "key_spec") {
        info.key_spec = number(), has_info = true;
      }
    }
    // One record line is enough for a record; fields whose lines are absent keep their defaults.
    if (has_info) entry->key_prov = info;
  }

  // Notes the path and errno, and returns false so that callers can return its result directly.
  // Must be called before anything else can change errno. EIO stands in when errno is 0, so a
  // noted refusal carries a non-zero error.
  bool Refused(const std::string& path) {
    failure_ = {path, errno != 0 ? errno : EIO};
    return false;
  }

  std::string folder_;
  StoreWriteFailure failure_;
};

// The first attribute of the given kind as UTF-8, whatever string type the certificate used. Empty
// when the name has none or its text cannot be converted.
std::string NameEntry(X509_NAME* name, int nid) {
  // The -1 starts the search before the first entry; a 0 would pass over that entry.
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // Allocates the text, which is why it is copied and then released with OPENSSL_free.
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string NameLine(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // Without the ESC_MSB flag, letters outside ASCII stay as UTF-8 and are not turned into
  // backslash escapes.
  X509_NAME_print_ex(bio, name, 0, (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before BIO_free.
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(std::max(0L, length)));
  BIO_free(bio);
  return text;
}

// Seconds since 1970 in UTC, or 0 when the time is missing or cannot be read. The null check
// matters: ASN1_TIME_to_tm would take null as the current time.
std::time_t AsnTime(const ASN1_TIME* time) {
  struct tm parts = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  return timegm(&parts);
}

}  // namespace

std::unique_ptr<CertStore> OpenMemoryCertStore() { return std::make_unique<ListStore>(); }

// The store is handed out only after Load has succeeded; null otherwise.
std::unique_ptr<CertStore> OpenFolderCertStore(const std::string& folder) {
  auto store = std::make_unique<FolderStore>(folder);
  if (!store->Load()) return nullptr;
  return store;
}

// XDG_DATA_HOME counts only as an absolute path: a value such as "data" is passed over as if it
// were not set. Empty when HOME is needed but unset or empty.
std::string PersonalCertStorePath() {
  std::string base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    base = std::string(home) + "/.local/share";
  }
  return base + "/velkor/certstore/my";
}

std::unique_ptr<CertStore> OpenPersonalCertStore() {
  std::string path = PersonalCertStorePath();
  if (path.empty()) return nullptr;
  // The parents are the user's own; only the store itself is kept private.
  std::string partial;
  // The search starts at position 1, so the leading slash gives no empty path. For
  // /home/u/.local/share/velkor/certstore/my this makes each folder from /home to certstore in
  // turn; "my" has no slash behind it and is left to Load.
  size_t at = 0;
  while ((at = path.find('/', at + 1)) != std::string::npos) {
    partial = path.substr(0, at);
    // The result is not looked at, since most parents usually exist already; a parent that could
    // not be made shows when Load fails.
    mkdir(partial.c_str(), 0700);
  }
  return OpenFolderCertStore(path);
}

std::optional<CertificateInfo> ReadCertificateInfo(const std::vector<uint8_t>& certificate) {
  X509Ptr x = ParseCertificate(certificate);
  if (!x) return std::nullopt;
  CertificateInfo info;
  X509_NAME* subject = X509_get_subject_name(x.get());
  info.subject = NameLine(subject);
  info.issuer = NameLine(X509_get_issuer_name(x.get()));
  // The first kind that has a text wins, in this order and not in the order of the subject.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    info.display_name = NameEntry(subject, nid);
    if (!info.display_name.empty()) break;
  }
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  // BN_bn2hex writes whole bytes, so the serial 0x0abc reads "0ABC".
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      info.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  info.not_before = AsnTime(X509_get0_notBefore(x.get()));
  info.not_after = AsnTime(X509_get0_notAfter(x.get()));
  // Hashed from the DER form, so a PEM input gives the same hashes, and sha1 equals the thumbprint
  // a store uses.
  std::vector<uint8_t> der = ToDer(x.get());
  info.sha1 = Digest(der, EVP_sha1());
  info.sha256 = Digest(der, EVP_sha256());
  uint32_t usage = X509_get_key_usage(x.get());
  static const struct {
    uint32_t bit;
    const char* name;
  } kUsages[] = {{KU_DIGITAL_SIGNATURE, "Digital Signature"}, {KU_NON_REPUDIATION, "Non-Repudiation"},
                 {KU_KEY_ENCIPHERMENT, "Key Encipherment"},   {KU_DATA_ENCIPHERMENT, "Data Encipherment"},
                 {KU_KEY_AGREEMENT, "Key Agreement"},         {KU_KEY_CERT_SIGN, "Certificate Signing"},
                 {KU_CRL_SIGN, "CRL Signing"},                {KU_ENCIPHER_ONLY, "Encipher Only"},
                 {KU_DECIPHER_ONLY, "Decipher Only"}};
  // UINT32_MAX means the certificate has no key usage extension; without this check all nine names
  // would be listed for it.
  if (usage != UINT32_MAX) {
    for (const auto& item : kUsages) {
      if ((usage & item.bit) != 0) info.key_usage.push_back(item.name);
    }
  }
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
  if (eku != nullptr) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      char oid[128];
      // The 1 asks for the dotted form even where OpenSSL knows a name for the identifier.
      if (OBJ_obj2txt(oid, sizeof(oid), sk_ASN1_OBJECT_value(eku, i), 1) > 0) info.extended_key_usage.push_back(oid);
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  return info;
}

std::vector<uint8_t> SubjectPublicKeyBits(const std::vector<uint8_t>& certificate) {
  X509Ptr x = ParseCertificate(certificate);
  if (!x) return {};
  // Belongs to the certificate and goes with it, so the bytes are copied out while `x` is alive.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
  if (bits == nullptr) return {};
  return std::vector<uint8_t>(bits->data, bits->data + bits->length);
}

std::vector<uint8_t> CertificateToDer(const std::vector<uint8_t>& certificate) {
  X509Ptr x = ParseCertificate(certificate);
  return x ? ToDer(x.get()) : std::vector<uint8_t>{};
}

// Decodes the file, checks that it has a MAC, checks the password against that MAC, and only then
// opens the contents. This order tells a wrong password from a damaged file. Whatever was
// allocated is released on every way out.
PfxResult ReadPfxCertificates(const std::vector<uint8_t>& pfx, const std::string& password,
                              std::vector<std::vector<uint8_t>>* certificates) {
  // Cleared before anything can fail, so a refusal leaves the list empty and not with an earlier
  // file's certificates.
  certificates->clear();
  const SslErrorsSetAside aside;
  // Made in the PKCS#12 context first, so that decoding and every
  // decryption below fetch their algorithms there (an older file's RC2 or
  // 3DES from the legacy provider).
  OSSL_LIB_CTX* ctx = Pkcs12ReadContext();
  const unsigned char* p = pfx.data();
  PKCS12* p12 = pfx.empty() || ctx == nullptr ? nullptr : PKCS12_init_ex(NID_pkcs7_data, ctx, nullptr);
  if (p12 != nullptr && d2i_PKCS12(&p12, &p, static_cast<long>(pfx.size())) == nullptr) {
    PKCS12_free(p12);
    p12 = nullptr;
  }
  if (p12 == nullptr) {
    // An empty input and a missing context end here as well as bytes that do not decode.
    return PfxResult::kDamaged;
  }
  // Without a MAC no password can be told right or wrong, and the import
  // that follows refuses the file: said as it is, not as a wrong password.
  if (PKCS12_mac_present(p12) != 1) {
    PKCS12_free(p12);
    return PfxResult::kNoMac;
  }
  // Some tools write the MAC of a file without a password with no password
  // at all, others with an empty one: both are what the person typed here.
  const bool verified = password.empty()
                            ? PKCS12_verify_mac(p12, nullptr, 0) == 1 || PKCS12_verify_mac(p12, "", 0) == 1
                            : PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size())) == 1;
  if (!verified) {
    PKCS12_free(p12);
    return PfxResult::kWrongPassword;
  }
  EVP_PKEY* key = nullptr;
  X509* own = nullptr;
  STACK_OF(X509)* others = nullptr;
  // With an empty password PKCS12_parse tries both forms itself, no password and an empty one, as
  // the check above does.
  int parsed = PKCS12_parse(p12, password.c_str(), &key, &own, &others);
  PKCS12_free(p12);
  const bool has_key = key != nullptr;
  EVP_PKEY_free(key);  // the key reaches the HSM by its own path, never kept here
  // The password was already right here, so a failure is put down to the contents.
  if (parsed != 1) {
    return PfxResult::kDamaged;
  }
  // The import takes the key and the certificate that goes with it: a file
  // without either is refused here, before anything is sent.
  if (!has_key || own == nullptr) {
    X509_free(own);
    sk_X509_pop_free(others, X509_free);
    return PfxResult::kNoKeyOrCertificate;
  }
  // sk_X509_num gives -1 for a null stack, so a file without further certificates skips the loop.
  // The holder's own is added after these, because callers take it from the back.
  for (int i = 0; i < sk_X509_num(others); ++i) certificates->push_back(ToDer(sk_X509_value(others, i)));
  if (own != nullptr) certificates->push_back(ToDer(own));
  X509_free(own);
  sk_X509_pop_free(others, X509_free);
  return PfxResult::kOk;
}

// Two digits for each byte, the high half first: 0x1b gives "1b".
std::string HexLower(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

// Takes digits of either case, two to a byte: "0A" gives 0 * 16 + 10 = 10. An odd length or any
// other character, a "0x" prefix included, is refused. An empty text succeeds with no bytes.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Collected apart, so that `*bytes` is left as it was when a later digit is refused.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  *bytes = std::move(out);
  return true;
}

}  // namespace vq::platform
