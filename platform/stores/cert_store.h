// SPDX-License-Identifier: Apache-2.0
// cert_store.h - certificate stores of the programs: the user's personal
// store (one DER file per certificate, named by its SHA-1 thumbprint, beside
// a file of its properties) and in-memory stores with the same operations.
// Certificate texts (thumbprints, names, dates, usages) and PKCS#12 reading
// are done with OpenSSL.
#ifndef PLATFORM_CERT_STORE_H
#define PLATFORM_CERT_STORE_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq::platform {

// The key-provider record a certificate can carry: which container of which
// provider holds its private key.
struct KeyProvInfo {
  std::string container;
  std::string provider;
  uint32_t provider_type = 0;
  uint32_t flags = 0;
  uint32_t key_spec = 0;
};

// One certificate of a store with its properties.
struct StoredCertificate {
  std::vector<uint8_t> der;
  std::string thumbprint;  // 40 lower-case hexadecimal digits of the SHA-1 hash
  std::string description;
  std::optional<KeyProvInfo> key_prov;
};

enum class AddDisposition {
  kAddNew,           // refused when the store already holds the certificate
  kUseExisting,      // an equal certificate already there is kept, properties and all
  kReplaceExisting,  // an equal certificate is replaced (its properties are dropped)
};

// Which file a store's refused write was for, and errno's reason.
struct StoreWriteFailure {
  std::string path;  // empty: no write was refused
  int error = 0;
};

class CertStore {
 public:
  virtual ~CertStore() = default;

  // The last write (or removal) of a file this store refused; a store kept
  // in memory refuses none.
  virtual StoreWriteFailure LastWriteFailure() const { return {}; }

  // Adds a DER (or PEM) certificate; the stored copy is handed back. False
  // when the bytes are no certificate, when kAddNew meets an equal one, or
  // when the store cannot be written.
  virtual bool Add(const std::vector<uint8_t>& certificate, AddDisposition disposition, StoredCertificate* stored) = 0;
  // Every certificate: a memory store in the order of adding, the folder in
  // thumbprint order (then the order of adding).
  virtual std::vector<StoredCertificate> Enumerate() const = 0;
  // By the 20 bytes of its SHA-1 hash.
  virtual std::optional<StoredCertificate> FindBySha1(const std::vector<uint8_t>& sha1) const = 0;
  virtual bool Delete(const std::string& thumbprint) = 0;
  virtual bool SetDescription(const std::string& thumbprint, const std::string& description) = 0;
  // An empty container, provider and zero fields clear the record.
  virtual bool SetKeyProvInfo(const std::string& thumbprint, const KeyProvInfo& info) = 0;
};

// An empty store that lives as long as the object.
std::unique_ptr<CertStore> OpenMemoryCertStore();
// The store kept in `folder` (created with mode 0700 when missing).
std::unique_ptr<CertStore> OpenFolderCertStore(const std::string& folder);
// $XDG_DATA_HOME/velkor/certstore/my, else ~/.local/share/velkor/certstore/my.
std::string PersonalCertStorePath();
std::unique_ptr<CertStore> OpenPersonalCertStore();

// What the programs show of a certificate.
struct CertificateInfo {
  std::string subject;        // one line in the certificate's order ("C=BR, O=b, CN=a")
  std::string issuer;
  std::string serial;         // upper-case hexadecimal
  std::string display_name;   // common name, else unit, organisation, e-mail
  std::time_t not_before = 0; // UTC
  std::time_t not_after = 0;  // UTC
  std::string sha1;           // lower-case hexadecimal
  std::string sha256;
  std::vector<std::string> key_usage;          // "Digital Signature", ...
  std::vector<std::string> extended_key_usage;  // dotted identifiers
};

// DER or PEM bytes; nullopt when they are no certificate.
std::optional<CertificateInfo> ReadCertificateInfo(const std::vector<uint8_t>& certificate);
// The contents of the subject public key's bit string (for RSA, the DER
// RSAPublicKey); empty when the bytes are no certificate.
std::vector<uint8_t> SubjectPublicKeyBits(const std::vector<uint8_t>& certificate);
// The DER form of DER or PEM bytes; empty when they are no certificate.
std::vector<uint8_t> CertificateToDer(const std::vector<uint8_t>& certificate);

// kNoMac: the file has no MAC, so its password cannot be checked; the
// library's import and the HSM's refuse such a file. kNoKeyOrCertificate:
// the file opened but lacks the private key or the certificate that goes
// with it, which an import needs both of.
enum class PfxResult { kOk, kWrongPassword, kDamaged, kNoMac, kNoKeyOrCertificate };
// The certificates of a PKCS#12 file's bytes (the key is not kept), the
// holder's own certificate last. An empty password also opens a file whose
// MAC was made with no password at all, as the library's import does.
PfxResult ReadPfxCertificates(const std::vector<uint8_t>& pfx, const std::string& password,
                              std::vector<std::vector<uint8_t>>* certificates);

// 40 lower-case digits from 20 bytes, and back (false on a wrong text).
std::string HexLower(const uint8_t* bytes, size_t count);
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes);

}  // namespace vq::platform

#endif  // PLATFORM_CERT_STORE_H
