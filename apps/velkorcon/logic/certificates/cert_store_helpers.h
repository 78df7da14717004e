// SPDX-License-Identifier: Apache-2.0
// cert_store_helpers.h - a certificate whose private key lives in the HSM
// (or in the cloud key service) is made usable by the user's programs by
// putting it into the personal certificate store and linking it, through
// its key-provider record, to a container of the console's CryptoAPI
// provider, whose line in the CSP configuration names the HSM key. These
// are those helpers, and the few HSM object operations the certificate
// flows need. All run on the calling thread and hold no locks; nothing
// here returns a shared buffer, so the loaders' worker threads may call
// them too.
#ifndef VELKORCON_CERT_STORE_HELPERS_H
#define VELKORCON_CERT_STORE_HELPERS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stores/cert_store.h"
#include "hsm/hsm_cert_records.h"
#include "velkor.h"

namespace velkorcon {

using vq::platform::CertStore;
using vq::platform::KeyProvInfo;
using vq::platform::StoredCertificate;

inline constexpr char kHsmProviderName[] = "Velkor HSM Cryptographic Provider";
inline constexpr char kCloudProviderName[] = "Velkor Cloud Cryptographic Provider";
inline constexpr uint32_t kProvRsaFull = 1;
inline constexpr uint32_t kAtKeyExchange = 1;
inline constexpr uint32_t kAtSignature = 2;
inline constexpr char kHsmCertificateDescription[] =
    "Chave de segurança armazenada dentro do HSM/Tessel da VELKOR Networks.";

// Result codes of the store helpers.
inline constexpr int kStoreLinked = 10;
inline constexpr int kStoreAddFailed = 13;
inline constexpr int kStoreNotLinked = 14;
// The provider's file did not take the container entry: the copy's key
// record is put back to none (AddCertificateToStore removes its new copy).
inline constexpr int kStoreContainerFailed = 15;
// As kStoreContainerFailed, but the new copy could not be removed: it stays
// in the personal store without a link to its key.
inline constexpr int kStoreContainerFailedCopyKept = 18;
// Linked, but the HSM did not associate the key with its certificate object.
inline constexpr int kStoreNotAssociated = 16;
// Linked, but the HSM's reply to the association was lost: it may have
// been written.
inline constexpr int kStoreAssociationUnknown = 17;
// Nothing associated and nothing local written: the HSM's metadata of the
// certificate object could not be read (the association was never sent).
inline constexpr int kStoreAttributesUnread = 19;
// Nothing associated and nothing local written: no session with the HSM.
inline constexpr int kStoreNoHsmSession = 20;
// The HSM wrote the certificate object's metadata (label, id) but refused
// the key's: half associated; nothing local written.
inline constexpr int kStoreHalfAssociated = 21;
// As kStoreHalfAssociated, but the reply to the key's metadata was lost: it
// may have been written.
inline constexpr int kStoreKeyMetadataUnknown = 22;
// Nothing sent to the HSM and nothing local written: the provider's file
// holds a container for this certificate that names another key
// (LastBlockingContainer names it).
inline constexpr int kStoreContainerBlocked = 23;
// The personal store could not be opened.
inline constexpr int kStoreNotOpened = -1;
inline constexpr int kPfxWrongPassword = -10;
// The file could not be read (OpenPfxFile's `read_error` says why).
inline constexpr int kPfxUnreadable = -11;
// The file is no PKCS#12 file, or a damaged one (an empty file included).
inline constexpr int kPfxDamaged = -12;
// The file has no MAC: its password cannot be checked and the import would refuse it.
inline constexpr int kPfxNoMac = -13;
// The file lacks the private key or the certificate that goes with it.
inline constexpr int kPfxNoKeyOrCertificate = -14;

// A certificate as it sits in one store: its properties are read from and
// written to that store.
struct CertRef {
  CertStore* store = nullptr;
  StoredCertificate cert;
};

// Certificate identity.
std::string GetCertThumbprint(const CertRef& certificate);
// Raw hash bytes in the thumbprint's form, for callers that hold bytes; none does yet.
std::string HashBytesToHex(const uint8_t* bytes, size_t length);
// The first 10 hexadecimal digits (upper case) of the SHA-1 hash; the whole
// text for a shorter hash.
std::string ContainerPrefixFromHash(const uint8_t* hash, size_t length);
std::string ContainerPrefixOf(const CertRef& certificate);
// At most 128 digits, an even count, hexadecimal only; false otherwise.
bool HexToHashBlob(const std::string& text, std::vector<uint8_t>* blob);
// HexToHashBlob under its plain name; the callers use that one.
bool HexToBytes(const std::string& text, std::vector<uint8_t>* bytes);
bool IsEfsCertificate(const std::vector<uint8_t>& der);

// Store and link.
int AddCertificateToStore(const CertRef& certificate, const std::string& key_name, CertStore* store, bool cloud);
int LinkCertificateToContainer(const CertRef& certificate, const std::string& key_name, bool cloud);
// Why a personal store copy is not whole, in the user's language: empty for
// kStoreLinked. `already_held` tells a refused add of a copy the store held;
// `store`, when given, names the file it refused and why. A step of the
// association on the HSM ends with `hsm_code`'s cause (the HSM's refusal or
// the connection's failure; LastAssociationCode), when it is not success.
std::string StoreCopyCause(int stored, bool already_held, const CertStore* store = nullptr, int hsm_code = 0);
// "the store could not write <file>: <reason>" for the last write `store`
// refused; "" when it refused none.
std::string StoreWriteCause(const CertStore* store);
// The container of this thread's last kStoreContainerBlocked.
std::string LastBlockingContainer();
bool HasContainerWithPrefix(const std::vector<std::string>& names, const std::string& cut_thumbprint,
                            const std::string& prefix);
int ClearCertificateKeyLink(const CertRef& certificate);
bool GetCertKeyContainer(const CertRef& certificate, std::string* container, std::string* provider);
// The record as the store holds it now; an all-empty one when the
// certificate has none, nullopt when the certificate is not in its store.
std::optional<KeyProvInfo> GetCertKeyProvInfo(const CertRef& certificate);
// By thumbprint text, for pages that keep only the thumbprint; the pages hold the certificate itself.
// LinkCertificateToContainer's code, kStoreNotLinked when the store does not hold it.
int LinkCertificateByThumbprint(CertStore* store, const std::string& thumbprint, const std::string& key_name,
                                bool cloud);
std::optional<CertRef> FindCertificateByThumbprint(CertStore* store, const std::string& thumbprint);
// The certificate with that SHA-1 hash (hexadecimal text), or none.
std::optional<CertRef> FindCertificateBySha1Text(CertStore* store, const std::string& thumbprint);
// The certificate with exactly these bytes, or none.
std::optional<CertRef> FindCertificateByEncoding(CertStore* store, const std::vector<uint8_t>& der);
// Drops `name`'s certificates and containers (0 when one went), for a removal no page offers yet.
int RemoveCertificatesFromMyStore(const std::string& name, const std::vector<HsmCertRecord>& list);
// For an encrypting-file-system flow no page offers yet.
// No such key exists here: always false, the text unchanged.
bool ReadEfsCurrentKeyHash(std::string* hash);

// PFX and issued certificates. The store holds the file's certificates (its
// key is never kept); `last` is the holder's certificate.
int OpenPfxFile(const std::string& path, const std::string& password, std::unique_ptr<CertStore>* store,
                std::optional<CertRef>* last, int* read_error = nullptr);
// The HSM's result of writing the certificate object; `store_result` gets
// what became of the personal store's copy (kStoreLinked when it is whole,
// kStoreNotOpened when none was tried).
int InstallIssuedCertificate(const std::string& pem, const std::string& key_name, int* store_result = nullptr);
int ConvertCertificateToDer(const std::string& text, std::vector<uint8_t>* der);
int WriteHsmCertificateObject(const std::string& object_name, const std::vector<uint8_t>& bytes);
// kStoreLinked, or the store helpers' code of the step that failed.
int AddIssuedCertificateToMyStore(const std::vector<uint8_t>& der, const std::string& key_name);
// The file the personal store refused in this thread's last
// AddIssuedCertificateToMyStore, and why (an empty path when none).
vq::platform::StoreWriteFailure LastIssuedStoreFailure();
// The HSM object that holds the certificate of a key.
std::string CertificateObjectFor(const std::string& key_name);

// HSM objects; each opens and closes its own session.
int AssociateKeyCertificate(const std::string& key_name, const std::string& public_key_name,
                            const std::string& certificate_object);
int AssociateKeyCertificateInSession(HSESSIONCTX session, const std::string& key_name,
                                     const std::string& public_key_name, const std::string& certificate_object);
// The request (a library buffer the caller frees with DFree) in PEM; a final
// line feed becomes a NUL, the length stays.
int GenerateKeyCsr(BYTE** request, DWORD* length, const std::string& key_name);
void DropFinalLineFeed(BYTE* text, DWORD length);
// The signature is allocated with new[]; the caller deletes it.
int SignWithHsmKey(const BYTE* digest, BYTE** signature, DWORD* length, const std::string& key_name,
                   size_t digest_hex_length);
int RenameHsmObject(const std::string& old_name, const std::string& new_name);

// What LinkCertificateToContainer calls to associate a key with its
// certificate object; the tests watch it. Null restores the HSM call.
using KeyCertificateAssociator = int (*)(const std::string& key_name, const std::string& public_key_name,
                                         const std::string& certificate_object);
KeyCertificateAssociator SetKeyCertificateAssociator(KeyCertificateAssociator associator);
// Where the last association of this thread stopped: the session, the
// read of the certificate object's metadata, or the association itself
// (an associator set above counts as the association), or the key's
// metadata after the certificate object's was written.
enum class AssociationStep { kSession, kMetadataRead, kAssociation, kKeyMetadata };
AssociationStep LastAssociationStep();
// The code the last association of this thread returned (0 when it went
// through): the cause its failure is said with.
int LastAssociationCode();
// AssociateKeyCertificate through the associator above.
int AssociateKeyCertificateOnce(const std::string& key_name, const std::string& public_key_name,
                                const std::string& certificate_object);

}  // namespace velkorcon

#endif  // VELKORCON_CERT_STORE_HELPERS_H
