// SPDX-License-Identifier: Apache-2.0
#include "certificates/cert_store_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <wx/intl.h>

#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "provider/container_rows.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "hsm/hsm_cert_loaders.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

// Counted in hex digits, so the limit is a 64-byte hash. HexToHashBlob checks the text against it
// before parsing.
constexpr size_t kMaxHashDigits = 128;
// Counted in hex digits of the container name: ten digits spell the first five bytes of a hash.
constexpr size_t kPrefixDigits = 10;
// This number and the next select the attributes read from an object's metadata with
// ReadTextAttribute. AssociationSteps uses the label to see whether an association was begun, and
// the id to see whether it was finished.
constexpr DWORD kLabelAttribute = 27;
constexpr DWORD kIdAttribute = 28;
// Either of these two usages in a certificate makes IsEfsCertificate true, and MakeContainerLink
// then records a key-exchange key instead of a signature key.
constexpr char kFileEncryptionUsage[] = "1.3.6.1.4.1.311.10.3.4";
constexpr char kFileRecoveryUsage[] = "1.3.6.1.4.1.311.10.3.4.1";


// Null means that AssociateKeyCertificateOnce calls AssociateKeyCertificate.
KeyCertificateAssociator g_associator = nullptr;
// The return code alone cannot tell whether the HSM was changed, so the step reached is kept
// beside it. Both are per thread: they must be read on the thread that made the association, and
// before its next one.
thread_local AssociationStep t_association_step = AssociationStep::kAssociation;
thread_local int t_association_code = D_SUCCESS;
// Set by CheckLeftoverContainer when it answers kStoreContainerBlocked, and put into that code's
// sentence by StoreCopySentence. Each new check on the thread clears it, so the sentence has to be
// made before another link is tried.
thread_local std::string t_blocking_container;

// A write to a store: a stored file whose folder could not be synced is in
// place (the write holds), and the person is told at once that it may be
// missing after a crash, before a later write of the same operation (the
// provider's file) takes the thread's record for its own.
template <typename Write>
bool StoreWrite(Write write) {
  // Drops a sync failure left on this thread by earlier work, so that what is reported after the
  // write belongs to this write.
  vq::platform::TakeFolderSyncFailure();
  const bool written = write();
  // A failed write is told by the return value alone. The sync notice is for a file that is in
  // place.
  if (written) ReportFolderSyncFailure();
  return written;
}

bool SetStoredDescription(CertStore* store, const std::string& thumbprint, const std::string& description) {
  return StoreWrite([&] { return store->SetDescription(thumbprint, description); });
}

bool SetStoredKeyProvInfo(CertStore* store, const std::string& thumbprint, const KeyProvInfo& info) {
  return StoreWrite([&] { return store->SetKeyProvInfo(thumbprint, info); });
}

bool AddToStore(CertStore* store, const std::vector<uint8_t>& der, vq::platform::AddDisposition disposition,
                StoredCertificate* stored) {
  return StoreWrite([&] { return store->Add(der, disposition, stored); });
}

void ShowNotInStore() {
  Ui().ShowMessage(Tr("ERROR!!!\n\nCould not find certificate in store\n"), Tr("ERROR"), MessageKind::kError);
}

int AssociateThroughHsm(const std::string& key_name, const std::string& public_key_name,
                        const std::string& certificate_object) {
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) {
    // A session that never opened sent nothing to the HSM. Without this mark AssociationFailure
    // would take the code for a refused or lost association.
    t_association_step = AssociationStep::kSession;
    return rv;
  }
  return AssociateKeyCertificateInSession(session.get(), key_name, public_key_name, certificate_object);
}

}  // namespace

// With pattern 1 the key "alpha" gives "alpha_cer", with any other pattern "alpha_cert".
// InstallIssuedCertificate writes the object under this name and the link functions associate the
// key with the same name, so both must keep taking it from here.
std::string CertificateObjectFor(const std::string& key_name) {
  return key_name + (GetPatternCert() == 1 ? "_cer" : "_cert");
}

// Hands back the earlier associator so that a caller can put it back afterwards. Passing null
// returns to the built-in association.
KeyCertificateAssociator SetKeyCertificateAssociator(KeyCertificateAssociator associator) {
  KeyCertificateAssociator previous = g_associator;
  g_associator = associator;
  return previous;
}

int AssociateKeyCertificateOnce(const std::string& key_name, const std::string& public_key_name,
                                const std::string& certificate_object) {
  KeyCertificateAssociator associate = g_associator != nullptr ? g_associator : AssociateKeyCertificate;
  // The step is reset before the call because an associator set from outside need not report one.
  // Its failure then counts as a failure of the association itself, the case in which the HSM may
  // have been changed.
  t_association_step = AssociationStep::kAssociation;
  t_association_code = associate(key_name, public_key_name, certificate_object);
  return t_association_code;
}

AssociationStep LastAssociationStep() { return t_association_step; }

// AddCertificateToStore and LinkCertificateToContainer set this to D_SUCCESS at their start, so a
// link that ends before the HSM is asked does not show the code of an earlier one.
int LastAssociationCode() { return t_association_code; }

std::string GetCertThumbprint(const CertRef& certificate) { return certificate.cert.thumbprint; }

std::string HashBytesToHex(const uint8_t* bytes, size_t length) { return vq::platform::HexLower(bytes, length); }

// Writes the hash in upper-case hex and keeps the start of it. The bytes 0A 1B 2C 3D 4E followed
// by the rest of a 20-byte SHA-1 hash give 40 digits, cut to "0A1B2C3D4E". Container names are
// compared with upper-case text, so the case of the digits matters.
std::string ContainerPrefixFromHash(const uint8_t* hash, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[hash[i] >> 4]);
    text.push_back(kDigits[hash[i] & 15]);
  }
  if (length >= kPrefixDigits) text.resize(kPrefixDigits);
  return text;
}

// Empty when the thumbprint is not readable hex, is too long or holds no bytes. Callers get no
// other sign of the failure.
std::string ContainerPrefixOf(const CertRef& certificate) {
  std::vector<uint8_t> hash;
  if (!HexToHashBlob(certificate.cert.thumbprint, &hash) || hash.empty()) return {};
  return ContainerPrefixFromHash(hash.data(), hash.size());
}

// Text of more than 128 digits is refused before it is parsed, and the blob is then left as it
// was.
bool HexToHashBlob(const std::string& text, std::vector<uint8_t>* blob) {
  if (text.size() > kMaxHashDigits) return false;
  return vq::platform::ParseHex(text, blob);
}

// Shares the digit limit of HexToHashBlob, so it does not suit hex text longer than a hash.
bool HexToBytes(const std::string& text, std::vector<uint8_t>* bytes) { return HexToHashBlob(text, bytes); }

// Looks only at the extended key usages. A certificate that cannot be parsed, or that lists no
// such usage, counts as not for EFS and so gets a signature key specification in its link.
bool IsEfsCertificate(const std::vector<uint8_t>& der) {
  std::optional<vq::platform::CertificateInfo> info = vq::platform::ReadCertificateInfo(der);
  if (!info) return false;
  for (const std::string& usage : info->extended_key_usage) {
    if (usage == kFileEncryptionUsage || usage == kFileRecoveryUsage) return true;
  }
  return false;
}

namespace {
bool HasContainerFor(const CertRef& certificate, bool cloud);

// The key name as both key ids of the container a link writes (named
// after the certificate's hash, as MakeContainerLink names it); said when
// the provider's file cannot hold it.
bool KeyIdsFitAContainer(const CertRef& certificate, const std::string& key_name) {
  // The full container name is made later, in MakeContainerLink. The prefix and the underscore are
  // enough here, because the question is whether the key name fits as a key id.
  return CheckCspContainerKeys(ContainerPrefixOf(certificate) + "_", key_name, key_name);
}
int AssociationFailure(int code);
int MakeContainerLink(const CertRef& certificate, const std::string& key_name, bool cloud,
                      const std::string& reuse);

// A container the provider's file holds for this certificate from before
// (an earlier link whose copy went) decides the local half before anything
// is written: one naming this key is linked again, one naming another key
// blocks the link, and then nothing is sent or written.
struct LeftoverContainer {
  // kStoreLinked here means only that nothing blocks the link. With an empty `reuse` a new
  // container is to be made.
  int code = kStoreLinked;
  std::string reuse;
};
LeftoverContainer CheckLeftoverContainer(const CertRef& certificate, const std::string& key_name, bool cloud) {
  LeftoverContainer found;
  t_blocking_container.clear();
  const std::string prefix = ContainerPrefixOf(certificate);
  // Cut to the length of the prefix, since only that much of the hash stands in a container name.
  const std::string cut = GetCertThumbprint(certificate).substr(0, prefix.size());
  std::string blocking;
  for (const std::string& name : ListCspContainerNames(cloud)) {
    // A list of one name puts each container through the same comparison that HasContainerFor
    // uses, so the two cannot disagree about what belongs to this certificate.
    if (!HasContainerWithPrefix({name}, cut, prefix)) continue;
    // A link writes the key name as both key ids, so the key "alpha" reads back as "alpha;alpha".
    // Any other content, even one with "alpha" in a single place, counts as another key.
    if (GetCspContainer(name, cloud) == key_name + ";" + key_name) {
      found.reuse = name;
      // A container of this key wins over a blocking one met earlier in the list. With
      // "0A1B2C3D4E_x" holding "beta;beta" and "0A1B2C3D4E_y" holding "alpha;alpha", a link of
      // "alpha" reuses the second and is not blocked.
      return found;
    }
    if (blocking.empty()) blocking = name;
  }
  if (!blocking.empty()) {
    found.code = kStoreContainerBlocked;
    t_blocking_container = blocking;
  }
  return found;
}
}  // namespace

std::string LastBlockingContainer() { return t_blocking_container; }

// Works from what can refuse without a trace to what must be undone: leftover containers, the fit
// of the key name, the HSM's association, then the store's copy and its container. For a cloud key
// the HSM step is left out. A null store returns 0 before anything is read or written.
int AddCertificateToStore(const CertRef& certificate, const std::string& key_name, CertStore* store, bool cloud) {
  if (store == nullptr) return 0;
  if (certificate.store != nullptr)
    SetStoredDescription(certificate.store, certificate.cert.thumbprint, kHsmCertificateDescription);
  t_association_code = D_SUCCESS;
  const LeftoverContainer leftover = CheckLeftoverContainer(certificate, key_name, cloud);
  if (leftover.code != kStoreLinked) return leftover.code;
  // A key name the provider's file cannot hold as a container's key id is
  // refused (and said) before the HSM or the store hears of the link.
  if (!KeyIdsFitAContainer(certificate, key_name)) return kStoreContainerFailed;
  // The HSM's answer comes before the first local write: a refused or
  // unknown association leaves the store and the provider's file as they were.
  if (!cloud) {
    // A container the provider's file already has does not make the HSM's
    // refusal or silence any less of a failure.
    const int associated = AssociateKeyCertificateOnce(key_name, "", CertificateObjectFor(key_name));
    if (associated != D_SUCCESS) return AssociationFailure(associated);
  }
  // A copy the store holds without a link to its key (one whose link failed
  // before) is linked: a second copy could never be added beside it.
  if (std::optional<CertRef> held = FindCertificateByEncoding(store, certificate.cert.der)) {
    // An empty container name counts as no link, because clearing a link stores an empty record
    // instead of removing it. A copy that does have a link goes on to the kAddNew call below,
    // which takes no second copy.
    if (!held->cert.key_prov || held->cert.key_prov->container.empty()) {
      SetStoredDescription(store, held->cert.thumbprint, kHsmCertificateDescription);
      return MakeContainerLink(*held, key_name, cloud, leftover.reuse);
    }
  }
  StoredCertificate added;
  if (!AddToStore(store, certificate.cert.der, vq::platform::AddDisposition::kAddNew, &added)) return kStoreAddFailed;
  SetStoredDescription(store, added.thumbprint, kHsmCertificateDescription);
  // `added` was filled by the store before the description was written, so the same text is set
  // here to keep the reference passed on in step with the store.
  added.description = kHsmCertificateDescription;
  const int linked = MakeContainerLink(CertRef{store, added}, key_name, cloud, leftover.reuse);
  // A copy with no container would look enabled to the user's programs and
  // lead them to no key: the copy made here goes again.
  if (linked == kStoreContainerFailed && !store->Delete(added.thumbprint)) return kStoreContainerFailedCopyKept;
  return linked;
}

// An empty result means that there is no store to ask or that it recorded no failed write.
// StoreCopySentence then falls back to a general sentence.
std::string StoreWriteCause(const CertStore* store) {
  if (store == nullptr) return "";
  const vq::platform::StoreWriteFailure failure = store->LastWriteFailure();
  if (failure.path.empty()) return "";
  return FillIn(Tr(wxTRANSLATE("the store could not write %s: %s")),
                {failure.path, FileWriteCause(failure.path, failure.error)});
}

namespace {
// Why a copy is not whole, the step alone.
std::string StoreCopySentence(int stored, bool already_held, const CertStore* store);
}  // namespace

std::string StoreCopyCause(int stored, bool already_held, const CertStore* store, int hsm_code) {
  const std::string sentence = StoreCopySentence(stored, already_held, store);
  // Only these outcomes come from talking to the HSM. For the others, such as a failed store
  // write, `hsm_code` has no bearing and must not be added as the cause.
  const bool from_hsm = stored == kStoreNotAssociated || stored == kStoreAssociationUnknown ||
                        stored == kStoreHalfAssociated || stored == kStoreKeyMetadataUnknown ||
                        stored == kStoreAttributesUnread || stored == kStoreNoHsmSession;
  if (!from_hsm || hsm_code == D_SUCCESS) return sentence;
  return sentence + ": " + HsmErrorCause(hsm_code);
}

namespace {
std::string StoreCopySentence(int stored, bool already_held, const CertStore* store) {
  switch (stored) {
    case kStoreLinked: return "";
    case kStoreAddFailed: {
      // The caller has to say whether the copy was there before, since kStoreAddFailed covers both
      // a duplicate and a failed write. The duplicate is told first, without looking for a write
      // error.
      if (already_held) return Tr(wxTRANSLATE("the store already holds this certificate"));
      const std::string why = StoreWriteCause(store);
      return why.empty() ? Tr(wxTRANSLATE("the store could not save it")) : why;
    }
    case kStoreContainerFailed:
      return Tr(wxTRANSLATE("the provider's file could not take the container that links it to its key"));
    case kStoreContainerFailedCopyKept:
      return Tr(wxTRANSLATE("the provider's file could not take the container that links it to its key, and the "
                            "copy stays in the personal store without a link to its key"));
    case kStoreNotAssociated:
      return Tr(wxTRANSLATE("the HSM did not associate the key with its certificate object"));
    case kStoreAssociationUnknown:
      return Tr(wxTRANSLATE("the HSM's reply to the association of the key with its certificate object was lost: "
                            "it may have been written"));
    case kStoreHalfAssociated:
      return Tr(wxTRANSLATE("the HSM wrote the metadata of the certificate object (its label and id) but refused "
                            "the key's, so the key is not yet associated with its certificate object"));
    case kStoreKeyMetadataUnknown:
      return Tr(wxTRANSLATE("the HSM wrote the metadata of the certificate object (its label and id), but its reply "
                            "to the key's metadata was lost: the key may not be associated with its certificate "
                            "object"));
    case kStoreContainerBlocked:
      return FillIn(Tr(wxTRANSLATE("the provider's file already has the container %s for this certificate, linked "
                                   "to another key, so nothing was sent to the HSM")),
                    {t_blocking_container});
    // This sentence speaks of an existing container, but MakeContainerLink also returns the code
    // when the store's key record could not be written.
    case kStoreNotLinked:
      return Tr(wxTRANSLATE("the provider already has a container for this certificate, so the copy was left "
                            "unlinked"));
    case kStoreAttributesUnread:
      return Tr(wxTRANSLATE("could not read the attributes of the key and its certificate object on the HSM, so "
                            "the association was not sent: nothing was associated"));
    case kStoreNoHsmSession:
      return Tr(wxTRANSLATE("could not open a session with the HSM, so the association was not sent: nothing was "
                            "associated"));
    default: return Tr(wxTRANSLATE("the store could not be opened"));
  }
}
}  // namespace

// Only the length of `prefix` is used; the text compared is the thumbprint in upper case. For the
// cut "0a1b2c3d4e" the name "0A1B2C3D4E_x" matches, while the same name in lower case does not. If
// either text is empty, nothing is compared and any listed name matches.
bool HasContainerWithPrefix(const std::vector<std::string>& names, const std::string& cut_thumbprint,
                            const std::string& prefix) {
  std::string wanted = cut_thumbprint;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t n = std::min(wanted.size(), prefix.size());
  for (const std::string& name : names) {
    if (name.size() >= n && name.compare(0, n, wanted, 0, n) == 0) return true;
  }
  return false;
}

namespace {

bool HasContainerFor(const CertRef& certificate, bool cloud) {
  const std::string prefix = ContainerPrefixOf(certificate);
  const std::string cut = GetCertThumbprint(certificate).substr(0, prefix.size());
  return HasContainerWithPrefix(ListCspContainerNames(cloud), cut, prefix);
}

// Turns the step and the code into what the person must know about the HSM's state. After the
// certificate object's metadata went through, a clear refusal of the key's gives
// kStoreHalfAssociated and a lost reply kStoreKeyMetadataUnknown. It reads this thread's last
// step, so call it right after the failed association.
int AssociationFailure(int code) {
  // A read, or a session never opened, changed nothing on the HSM, whatever
  // became of its reply.
  switch (LastAssociationStep()) {
    case AssociationStep::kSession: return kStoreNoHsmSession;
    case AssociationStep::kMetadataRead: return kStoreAttributesUnread;
    case AssociationStep::kKeyMetadata:
      return ReplyMayBeLost(code) ? kStoreKeyMetadataUnknown : kStoreHalfAssociated;
    case AssociationStep::kAssociation: break;
  }
  return ReplyMayBeLost(code) ? kStoreAssociationUnknown : kStoreNotAssociated;
}

// The local half of a link: the store's key record, then the provider's
// container entry (the record is put back when the entry fails); `reuse`
// names a container of this key the provider's file holds already.
int MakeContainerLink(const CertRef& certificate, const std::string& key_name, bool cloud,
                      const std::string& reuse) {
  const std::string provider = cloud ? kCloudProviderName : kHsmProviderName;
  if (!reuse.empty()) {
    const std::optional<KeyProvInfo> now = GetCertKeyProvInfo(certificate);
    // The record is read again from the store. If it already names this container and provider,
    // the link is whole and nothing is written.
    if (now && now->container == reuse && now->provider == provider) return kStoreLinked;
    KeyProvInfo info{reuse, provider, kProvRsaFull, 0,
                     IsEfsCertificate(certificate.cert.der) ? kAtKeyExchange : kAtSignature};
    // The container already names this key, so only the store's record is missing. If that write
    // fails the container is left alone, as this call did not make it.
    if (certificate.store == nullptr || !SetStoredKeyProvInfo(certificate.store, certificate.cert.thumbprint, info)) {
      return kStoreNotLinked;
    }
    return kStoreLinked;
  }
  // Looks again, because the list may have changed since the leftover check while the HSM was
  // being asked. A second container for the same certificate is not made.
  if (HasContainerFor(certificate, cloud)) return kStoreNotLinked;
  const std::string prefix = ContainerPrefixOf(certificate);
  std::string container = prefix;
  const std::string uuid = NewContainerName();
  // Keeps the name under 255 characters. With a ten-digit prefix, 10 + 1 + 243 = 254 still fits,
  // and a longer suffix is dropped so that the container is named by the prefix alone.
  if (prefix.size() + 1 + uuid.size() < 255) container = prefix + "_" + uuid;
  KeyProvInfo info{container, provider, kProvRsaFull, 0,
                   IsEfsCertificate(certificate.cert.der) ? kAtKeyExchange : kAtSignature};
  if (certificate.store == nullptr || !SetStoredKeyProvInfo(certificate.store, certificate.cert.thumbprint, info)) {
    return kStoreNotLinked;
  }
  // The entry is written after the store's record, so this is the last step of a new link and the
  // only one here whose failure calls for undoing an earlier one.
  if (SetCspContainerKeys(container, key_name, key_name, cloud)) return kStoreLinked;
  // A record naming a container the provider does not have would
  // send the user's programs to a key that is not there.
  SetStoredKeyProvInfo(certificate.store, certificate.cert.thumbprint, KeyProvInfo{});
  return kStoreContainerFailed;
}

}  // namespace

// Links a copy that is already in a store, with the same checks and the same order as
// AddCertificateToStore. It never adds or deletes a copy, so after a failure the certificate stays
// where it was.
int LinkCertificateToContainer(const CertRef& certificate, const std::string& key_name, bool cloud) {
  t_association_code = D_SUCCESS;
  const LeftoverContainer leftover = CheckLeftoverContainer(certificate, key_name, cloud);
  if (leftover.code != kStoreLinked) return leftover.code;
  if (!KeyIdsFitAContainer(certificate, key_name)) return kStoreContainerFailed;
  if (!cloud) {
    const int associated = AssociateKeyCertificateOnce(key_name, "", CertificateObjectFor(key_name));
    if (associated != D_SUCCESS) return AssociationFailure(associated);
  }
  return MakeContainerLink(certificate, key_name, cloud, leftover.reuse);
}

// The store's record is emptied first. If that fails the provider's file is not touched, so the
// record is not left naming a container removed here.
int ClearCertificateKeyLink(const CertRef& certificate) {
  const std::string prefix = ContainerPrefixOf(certificate);
  if (certificate.store == nullptr || !SetStoredKeyProvInfo(certificate.store, certificate.cert.thumbprint, KeyProvInfo{})) {
    return kStoreNotLinked;
  }
  DeleteCspContainer(prefix, false);
  return kStoreLinked;
}

// Asks the store afresh instead of trusting the record held in `certificate`, which may be older
// than the last link. No value means that the certificate could not be looked up; an empty record
// means that it is there but has no link.
std::optional<KeyProvInfo> GetCertKeyProvInfo(const CertRef& certificate) {
  if (certificate.store == nullptr) return std::nullopt;
  std::vector<uint8_t> hash;
  if (!HexToHashBlob(certificate.cert.thumbprint, &hash)) return std::nullopt;
  std::optional<StoredCertificate> now = certificate.store->FindBySha1(hash);
  if (!now) return std::nullopt;
  return now->key_prov.value_or(KeyProvInfo{});
}

// True says only that the certificate was found: an unlinked one gives two empty strings. On false
// neither output is changed.
bool GetCertKeyContainer(const CertRef& certificate, std::string* container, std::string* provider) {
  std::optional<KeyProvInfo> info = GetCertKeyProvInfo(certificate);
  if (!info) return false;
  *container = info->container;
  *provider = info->provider;
  return true;
}

// Compares hash bytes, so the thumbprint need not be spelled as the store spells it.
// FindCertificateByThumbprint compares the text itself and is strict about case.
std::optional<CertRef> FindCertificateBySha1Text(CertStore* store, const std::string& thumbprint) {
  std::vector<uint8_t> hash;
  if (store == nullptr || !HexToHashBlob(thumbprint, &hash)) return std::nullopt;
  std::optional<StoredCertificate> found = store->FindBySha1(hash);
  if (!found) return std::nullopt;
  return CertRef{store, *found};
}

int LinkCertificateByThumbprint(CertStore* store, const std::string& thumbprint, const std::string& key_name,
                                bool cloud) {
  std::optional<CertRef> found = FindCertificateBySha1Text(store, thumbprint);
  if (!found) {
    ShowNotInStore();
    return kStoreNotLinked;
  }
  const int linked = LinkCertificateToContainer(*found, key_name, cloud);
  // Taken before any window is shown, so that the cause in the message belongs to this link.
  const int code = LastAssociationCode();
  // These outcomes are told to the person here. The others go back to the caller by code alone.
  // The store is passed as null to StoreCopyCause because no copy is added on this path, so there
  // is no failed addition to explain.
  if (linked == kStoreContainerFailed || linked == kStoreNotAssociated || linked == kStoreAssociationUnknown ||
      linked == kStoreHalfAssociated || linked == kStoreKeyMetadataUnknown || linked == kStoreContainerBlocked) {
    Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("The certificate of the key %s could not be linked to it: %s.")),
                            {key_name, StoreCopyCause(linked, false, nullptr, code)}),
                     Tr("Error"), MessageKind::kError);
  }
  return linked;
}

std::optional<CertRef> FindCertificateByThumbprint(CertStore* store, const std::string& thumbprint) {
  if (store == nullptr) return std::nullopt;
  for (const StoredCertificate& entry : store->Enumerate()) {
    if (entry.thumbprint == thumbprint) return CertRef{store, entry};
  }
  return std::nullopt;
}

// Compares the whole encoding, so a match is the same certificate byte for byte and not just one
// with the same subject or key.
std::optional<CertRef> FindCertificateByEncoding(CertStore* store, const std::vector<uint8_t>& der) {
  if (store == nullptr) return std::nullopt;
  for (const StoredCertificate& entry : store->Enumerate()) {
    if (entry.der == der) return CertRef{store, entry};
  }
  return std::nullopt;
}

int RemoveCertificatesFromMyStore(const std::string& name, const std::vector<HsmCertRecord>& list) {
  // Stays 1 until a certificate has really been deleted. One deletion is enough for 0, even if
  // other records of the same name had no copy in the store.
  int result = 1;
  std::unique_ptr<CertStore> store = vq::platform::OpenPersonalCertStore();
  if (!store) return result;
  for (const HsmCertRecord& record : list) {
    if (record.object_name != name) continue;
    // `count` is the number of bytes in use and may differ from the size of the buffer. A count of
    // 900 in a buffer of 1024 compares 900 bytes, and a count above the buffer's size is held to
    // that size.
    const std::vector<uint8_t> bytes(record.bytes.begin(), record.bytes.begin() + std::min<size_t>(record.count,
                                                                                                   record.bytes.size()));
    std::optional<CertRef> found = FindCertificateByEncoding(store.get(), bytes);
    if (!found) continue;
    const std::string prefix = ContainerPrefixOf(*found);
    if (store->Delete(found->cert.thumbprint)) {
      // The container goes only after its certificate is gone. A failed deletion keeps both, so
      // the copy does not lose its key.
      DeleteCspContainer(prefix, false);
      result = 0;
    }
  }
  return result;
}

bool ReadEfsCurrentKeyHash(std::string* /*hash*/) { return false; }

// Returns 0 with the certificates in a memory store, or a code that tells a wrong password from an
// unreadable or damaged file. `last` points into `*store` without owning it, so it must not be
// used after that store is released. It is left unset by a file that yields no certificates.
int OpenPfxFile(const std::string& path, const std::string& password, std::unique_ptr<CertStore>* store,
                std::optional<CertRef>* last, int* read_error) {
  // A PFX file holds a key and its chain: a few kilobytes. Only a regular
  // file is read; it holds a private key, so every copy is wiped.
  constexpr size_t kPfxFileLimit = size_t{16} << 20;
  std::string text;
  // A file that cannot be read stops the import here, before the HSM is asked anything.
  if (const int err = vq::platform::ReadWholeFile(path, kPfxFileLimit, &text); err != 0) {
    store->reset();
    // Filled only for kPfxUnreadable. The other failures concern the content of the file and have
    // no system error to pass on.
    if (read_error != nullptr) *read_error = err;
    return kPfxUnreadable;
  }
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // explicit_bzero is used because the compiler may drop an ordinary clearing of memory that is
  // not read again.
  explicit_bzero(text.data(), text.size());
  std::vector<std::vector<uint8_t>> certificates;
  const vq::platform::PfxResult read = vq::platform::ReadPfxCertificates(bytes, password, &certificates);
  // Wiped before the result is looked at, so that the failure returns below leave no key bytes
  // behind either.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  if (read != vq::platform::PfxResult::kOk) {
    store->reset();
    switch (read) {
      case vq::platform::PfxResult::kWrongPassword:
        return kPfxWrongPassword;
      case vq::platform::PfxResult::kNoMac:
        return kPfxNoMac;
      case vq::platform::PfxResult::kNoKeyOrCertificate:
        return kPfxNoKeyOrCertificate;
      default:
        return kPfxDamaged;
    }
  }
  std::unique_ptr<CertStore> opened = vq::platform::OpenMemoryCertStore();
  for (const std::vector<uint8_t>& der : certificates) {
    opened->Add(der, vq::platform::AddDisposition::kUseExisting, nullptr);
  }
  // The holder's certificate is added last, so it is the last one listed.
  std::vector<StoredCertificate> listed = opened->Enumerate();
  *store = std::move(opened);
  if (!listed.empty()) *last = CertRef{store->get(), listed.back()};
  return 0;
}

// `der` is replaced only on success. The output buffer comes from the library and is given back
// with DFree once it has been copied.
int ConvertCertificateToDer(const std::string& text, std::vector<uint8_t>* der) {
  std::vector<BYTE> input(text.begin(), text.end());
  BYTE* out = nullptr;
  DWORD out_length = 0;
  const int rv = DCertEncodingConvert(input.data(), static_cast<DWORD>(input.size()), CERT_OUT_DER, &out,
                                      &out_length, 0);
  if (rv != D_SUCCESS) return rv;
  der->assign(out, out + out_length);
  DFree(out);
  return rv;
}

int WriteHsmCertificateObject(const std::string& object_name, const std::vector<uint8_t>& bytes) {
  HsmCertRecord record;
  record.object_name = object_name;
  record.bytes = bytes;
  // Kept equal to the size of the bytes, since RemoveCertificatesFromMyStore compares only as many
  // bytes as `count` says.
  record.count = static_cast<uint32_t>(bytes.size());
  return WriteHsmFile(object_name, record);
}

namespace {
// The issuance's sentence is made far from the store it opened here.
thread_local vq::platform::StoreWriteFailure t_issued_store_failure;
}  // namespace

// The store opened by AddIssuedCertificateToMyStore is closed when that call returns, so its
// failure is kept here. Read it on the same thread, before the next issued certificate is added.
vq::platform::StoreWriteFailure LastIssuedStoreFailure() { return t_issued_store_failure; }

int AddIssuedCertificateToMyStore(const std::vector<uint8_t>& der, const std::string& key_name) {
  // Cleared first, so that an earlier failure is not told as the cause of this one.
  t_issued_store_failure = {};
  std::unique_ptr<CertStore> store = vq::platform::OpenPersonalCertStore();
  if (!store) return kStoreNotOpened;
  // A container that blocks the link is known before the copy is made.
  std::unique_ptr<CertStore> scratch = vq::platform::OpenMemoryCertStore();
  StoredCertificate probe;
  // Adding to a memory store yields the thumbprint that the container check needs, without
  // touching the personal store. If this fails the check is not lost: LinkCertificateToContainer
  // makes it again, though by then the copy has been added.
  if (scratch && scratch->Add(der, vq::platform::AddDisposition::kUseExisting, &probe)) {
    const LeftoverContainer leftover = CheckLeftoverContainer(CertRef{scratch.get(), probe}, key_name, false);
    if (leftover.code != kStoreLinked) return leftover.code;
  }
  StoredCertificate stored;
  if (!AddToStore(store.get(), der, vq::platform::AddDisposition::kUseExisting, &stored)) {
    t_issued_store_failure = store->LastWriteFailure();
    return kStoreAddFailed;
  }
  SetStoredDescription(store.get(), stored.thumbprint, kHsmCertificateDescription);
  const CertRef copy{store.get(), stored};
  const int linked = LinkCertificateToContainer(copy, key_name, false);
  if (linked == kStoreNotLinked) {
    // A copy the store already held may be linked from before.
    const std::optional<KeyProvInfo> info = GetCertKeyProvInfo(copy);
    // A whole earlier link to the HSM's provider is as good as a new one, so the failure to make
    // another is not reported. A record of another provider, or one without a container, does not
    // count.
    if (info && info->provider == kHsmProviderName && !info->container.empty()) return kStoreLinked;
  }
  return linked;
}

// The return value speaks for the HSM and `store_result` for the local copy, so one can fail
// without the other. Until the store is tried, `store_result` holds kStoreNotOpened.
int InstallIssuedCertificate(const std::string& pem, const std::string& key_name, int* store_result) {
  if (store_result != nullptr) *store_result = kStoreNotOpened;
  std::vector<uint8_t> der;
  // A reply that is no certificate installs nothing, and says so.
  if (const int converted = ConvertCertificateToDer(pem, &der); converted != D_SUCCESS) return converted;
  const int rv = WriteHsmCertificateObject(CertificateObjectFor(key_name), der);
  // An object that is already on the HSM does not stop the local half, so a repeated installation
  // can complete a missing copy or link. The caller still receives D_ERR_OBJ_ALREADY_EXISTS.
  if (rv == D_SUCCESS || rv == D_ERR_OBJ_ALREADY_EXISTS) {
    const int stored = AddIssuedCertificateToMyStore(der, key_name);
    if (store_result != nullptr) *store_result = stored;
  }
  return rv;
}

namespace {

// An object's CKA_ID as text, "" when it has none.
int ReadIdAttribute(HOBJMETACTX meta, std::string* id) {
  const int rv = ReadTextAttribute(meta, kIdAttribute, id);
  return rv == D_JSON_VALUE_NOT_FOUND ? D_SUCCESS : rv;
}

// Reads one object's metadata and its CKA_ID.
int ReadObjectId(HSESSIONCTX session, std::string name, std::string* id) {
  // The name is taken by value because the HSM library wants a pointer to writable characters.
  HOBJMETACTX meta = nullptr;
  int rv = DManageObjMetadata(session, MNG_OBJ_META_READ, name.data(), nullptr, &meta, 0);
  if (rv != D_SUCCESS) return rv;
  rv = ReadIdAttribute(meta, id);
  DDestroyObjMetadata(&meta, 0);
  return rv;
}

// Reads first and writes only if needed. `step` is moved on from kMetadataRead only when the HSM
// may have been changed, which is what lets AssociationFailure tell the person that nothing was
// associated.
int AssociationSteps(HSESSIONCTX session, const std::string& key_name, const std::string& public_key_name,
                     const std::string& certificate_object, AssociationStep* step) {
  std::string key = key_name;
  std::string public_key = public_key_name;
  std::string certificate = certificate_object;
  HOBJMETACTX meta = nullptr;
  *step = AssociationStep::kMetadataRead;
  int rv = DManageObjMetadata(session, MNG_OBJ_META_READ, certificate.data(), nullptr, &meta, 0);
  if (rv != D_SUCCESS) return rv;
  std::string label;
  rv = ReadTextAttribute(meta, kLabelAttribute, &label);
  std::string certificate_id;
  // The id matters only beside a label. Without a label the association is not known to have
  // begun, and it is made without reading the key.
  if (rv == D_SUCCESS && !label.empty()) rv = ReadIdAttribute(meta, &certificate_id);
  // Released before the result is checked, so a failed read does not leak the metadata.
  DDestroyObjMetadata(&meta, 0);
  if (rv != D_SUCCESS) return rv;
  if (!label.empty()) {
    // The certificate object's label is written before the key's metadata:
    // an association cut between the two has the label without the key's
    // id, and is made again.
    std::string key_id;
    if ((rv = ReadObjectId(session, key, &key_id)) != D_SUCCESS) return rv;
    // If both objects have the id "01AB", the association is complete and nothing is sent. If the
    // key's id is empty or different, it is made again. Two empty ids are no proof of a link,
    // hence the first test.
    if (!certificate_id.empty() && key_id == certificate_id) return D_SUCCESS;
  }
  // Up to its reads the association writes nothing on the HSM.
  ASSOCIATE_REPORT report{};
  // An empty public key name is passed as null, which is what the link functions in this code lead
  // to. The report tells how far the call came when it fails.
  rv = DAssociatePKCS11Key(session, key.data(), public_key.empty() ? nullptr : public_key.data(),
                           certificate.data(), &report, 0);
  // A failure that reports no step, 0, is counted as one that may have written, since nothing
  // shows that it stopped at the reads. Only a failure reported at a step up to
  // ASSOCIATE_STEP_READ leaves kMetadataRead standing.
  if (rv == D_SUCCESS || report.dwFailedStep == 0 || report.dwFailedStep > ASSOCIATE_STEP_READ)
    *step = AssociationStep::kAssociation;
  // The certificate object's metadata went through; the key's did not.
  if (rv != D_SUCCESS && report.dwFailedStep == ASSOCIATE_STEP_KEY_META)
    *step = AssociationStep::kKeyMetadata;
  return rv;
}

}  // namespace

int AssociateKeyCertificateInSession(HSESSIONCTX session, const std::string& key_name,
                                     const std::string& public_key_name, const std::string& certificate_object) {
  // The reads and the association ask the HSM: off the window's thread. The
  // step reached is this thread's to tell.
  AssociationStep step = AssociationStep::kMetadataRead;
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The association of the key \"%s\" with its certificate \"%s\" on the HSM")),
             {key_name, certificate_object}),
      FillIn(Tr(wxTRANSLATE("the certificate \"%s\" may name the key \"%s\" while the key does not name it yet "
                            "(the association is made again the next time)")),
             {certificate_object, key_name}));
  const int rv = RunHsmCall(
      [&] { return AssociationSteps(session, key_name, public_key_name, certificate_object, &step); });
  // The variable is per thread, so it is set here, after the call, and not inside the lambda,
  // where a write could land in another thread's copy.
  t_association_step = step;
  operation.SetOutcomeByCode(
      rv, FillIn(Tr(wxTRANSLATE("The HSM associated the key \"%s\" with its certificate \"%s\".")),
                 {key_name, certificate_object}));
  return rv;
}

int AssociateKeyCertificate(const std::string& key_name, const std::string& public_key_name,
                            const std::string& certificate_object) {
  return AssociateThroughHsm(key_name, public_key_name, certificate_object);
}

// Replaces the last byte and leaves the length to the caller unchanged: "AB" with a line feed has
// length 3, and afterwards the third byte is zero. Null or empty text is left alone.
void DropFinalLineFeed(BYTE* text, DWORD length) {
  if (text != nullptr && length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
}

int GenerateKeyCsr(BYTE** request, DWORD* length, const std::string& key_name) {
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  const int rv = RunHsmCall(
      [&] { return DGeneratePKCS10CSR(session.get(), key_name.c_str(), 0, "", CERT_OUT_PEM, length, request, 0); });
  // Only a successful call has filled the request and its length, so the text is trimmed in that
  // case alone.
  if (rv == D_SUCCESS) DropFinalLineFeed(*request, *length);
  return rv;
}

// `digest` holds raw bytes, but its length is given in hex digits: 64 means 32 bytes. On success
// the signature is an array made with new[], which the caller must release with delete[].
int SignWithHsmKey(const BYTE* digest, BYTE** signature, DWORD* length, const std::string& key_name,
                   size_t digest_hex_length) {
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  std::string id = key_name;
  // The key's opening and both signing calls ask the HSM.
  return RunHsmCall([&] {
    HKEYCTX key = nullptr;
    if (const int rv = DGetUserKey(session.get(), id.data(), 0, &key); rv != D_SUCCESS) return rv;
    std::vector<BYTE> hash(digest, digest + digest_hex_length / 2);
    DWORD needed = 0;
    // The first call passes no buffer and only asks for the size; the second makes the signature.
    int rv = DSignHashedData(key, hash.data(), static_cast<DWORD>(hash.size()), 4, 1, nullptr, &needed);
    // A size of zero would lead to an empty signature reported as a success, so it is turned into
    // an error.
    if (rv == D_SUCCESS && needed == 0) rv = D_ERR_UNKNOWN;
    if (rv == D_SUCCESS) {
      *signature = new BYTE[needed];
      *length = needed;
      // A signature the HSM did not make must not go out as one.
      rv = DSignHashedData(key, hash.data(), static_cast<DWORD>(hash.size()), 4, 1, *signature, length);
      if (rv != D_SUCCESS) {
        delete[] *signature;
        *signature = nullptr;
        *length = 0;
      }
    }
    // Reached after success and after failure of the signing calls alike, so an opened key is
    // released in both cases.
    DDestroyKey(&key, 0);
    return rv;
  });
}

int RenameHsmObject(const std::string& old_name, const std::string& new_name) {
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  // Writable copies, because the library call takes pointers to non-const characters. They outlive
  // the lambda that uses them.
  std::string from = old_name;
  std::string to = new_name;
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The renaming of the object \"%s\" to \"%s\" on the HSM")), {old_name, new_name}),
      FillIn(Tr(wxTRANSLATE("the object may be under the name \"%s\" or \"%s\"")), {old_name, new_name}));
  const int rv = RunHsmCall([&] { return DRenameObj(session.get(), from.data(), to.data(), 0); });
  // The code settles how the renaming is told. The sentence given here is the one for a renaming
  // that the HSM confirmed.
  operation.SetOutcomeByCode(rv, FillIn(Tr(wxTRANSLATE("The HSM renamed the object \"%s\" to \"%s\".")),
                                        {old_name, new_name}));
  return rv;
}

}  // namespace velkorcon
