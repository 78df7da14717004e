// SPDX-License-Identifier: Apache-2.0
#include "certificates/certificate_page.h"

#include <algorithm>

#include <cstdio>
#include <ctime>
#include <utility>

#include "stores/cert_store.h"
#include "stores/crypt_api.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/saved_credentials.h"

namespace velkorcon {

// ---- paging ----

CertLoadResult CertificatePager::ListNames(const std::string& firmware) {
  std::string stored_user;
  vq::SecureString password;
  LoadSecret(kHsmUserTarget, &stored_user, &password);
  const StoredLogin login = SplitStoredUser(stored_user);
  list_error_ = 0;
  list_address_ = login.address;
  ScopedHsmSession session;
  if (OpenHsmSession(login.address, login.user, password.view(), session.out(), true, true) != D_SUCCESS) {
    return CertLoadResult::kNoSession;
  }
  const bool blobs = UsesBlobListing(firmware);
  const int rv = RunHsmCall([&] {
    return blobs ? DListBlobs(session.get(), CollectObjectName, &names_)
                 : DListObjs(session.get(), CollectObjectName, &names_);
  });
  if (rv != D_SUCCESS) {
    // Names of a list cut short are not the HSM's objects.
    names_.clear();
    count_mode_ = false;
    list_error_ = rv;
    return CertLoadResult::kListFailed;
  }
  count_mode_ = blobs;
  if (blobs) total_ = static_cast<int>(names_.size());
  return CertLoadResult::kLoaded;
}

void CertificatePager::UpdateShown() {
  int named = 0;
  for (const HsmCertRecord& record : page_.certificates) named += record.object_name.empty() ? 0 : 1;
  first_shown_ = (page_number_ - 1) * rows_per_page_ + 1;
  last_shown_ = (page_number_ - 1) * rows_per_page_ + named;
}

CertLoadResult CertificatePager::Load(const std::string& firmware, int rows_per_page, bool maximized,
                                      const std::atomic<bool>* stop) {
  cursor_ = 0;
  page_number_ = 1;
  next_enabled_ = true;
  all_ = HsmCertList();
  page_ = HsmCertList();
  names_.clear();
  unread_ = UnreadObjects();
  maximized_ = maximized;
  first_shown_ = last_shown_ = 0;
  if (stop != nullptr && stop->load()) return CertLoadResult::kStopped;
  const CertLoadResult listed = ListNames(firmware);
  rows_per_page_ = rows_per_page;
  CertLoadResult result = listed;
  if (listed == CertLoadResult::kLoaded) {
    result = ReadHsmCertificates(&page_, count_mode_, rows_per_page_, names_, &cursor_, stop, &unread_);
  } else {
    // Nothing to read; the cursor still ends beyond the (empty) names.
    cursor_ = 1;
  }
  MergeCertificateLists(&all_, page_);
  if (count_mode_ && !page_.certificates.empty()) UpdateShown();
  if (cursor_ > names_.size()) next_enabled_ = false;
  return result;
}

bool CertificatePager::FillTo(size_t wanted, CertLoadResult* result) {
  const size_t held = all_.certificates.size();
  if (held >= wanted || !names_remain()) return true;
  HsmCertList read;
  const uint64_t was = cursor_;
  *result = ReadHsmCertificates(&read, count_mode_, static_cast<int>(wanted - held), names_, &cursor_, nullptr,
                                &unread_);
  if (*result == CertLoadResult::kConnectionLost) {
    // Refused whole: the names from the page's first on stay to be read,
    // and nothing half read joins the list.
    cursor_ = was;
    return false;
  }
  MergeCertificateLists(&all_, read);
  return true;
}

bool CertificatePager::Next(CertLoadResult* result) {
  *result = CertLoadResult::kLoaded;
  unread_ = UnreadObjects();
  const size_t rows = static_cast<size_t>(rows_per_page_);
  const size_t next_start = static_cast<size_t>(page_number_) * rows;
  // A page shown short while names remain (a read the connection cut, or a
  // maximize whose extra rows could not be read): ">" reads on from its
  // last certificate and shows this page whole first, so that no
  // certificate is passed over unseen by a person walking ">".
  const size_t shown_end = next_start - std::min(next_start, rows) + page_.certificates.size();
  if (names_remain() && shown_end < next_start) {
    if (!FillTo(next_start, result)) {
      next_enabled_ = true;
      return false;
    }
    if (all_.certificates.size() > shown_end) {
      CopyCertificatePage(&page_, all_, next_start - std::min(next_start, rows), rows);
      UpdateShown();
      next_enabled_ = names_remain() || all_.certificates.size() > next_start;
      return true;
    }
  }
  // Every page is a slice of the certificates read so far: what the page
  // after this one lacks is read first (a page cut short before, or a
  // window restored to fewer rows, leaves the list at no page's end).
  if (!FillTo(next_start + std::max<size_t>(rows, 1), result)) {
    next_enabled_ = true;
    return false;
  }
  if (all_.certificates.size() <= next_start) {
    // Nothing of the next page could be read: the page shown stays, and
    // Next stays offered while names are left to read.
    next_enabled_ = names_remain();
    return false;
  }
  CopyCertificatePage(&page_, all_, next_start, rows);
  ++page_number_;
  UpdateShown();
  next_enabled_ = names_remain() || all_.certificates.size() > static_cast<size_t>(page_number_) * rows;
  return true;
}

bool CertificatePager::Previous() {
  bool changed = false;
  if (page_number_ > 1) {
    CopyCertificatePage(&page_, all_, static_cast<size_t>(page_number_ - 2) * static_cast<size_t>(rows_per_page_),
                        static_cast<size_t>(rows_per_page_));
    --page_number_;
    UpdateShown();
    changed = true;
  }
  next_enabled_ = true;
  return changed;
}

bool CertificatePager::Repaginate(bool maximized, int rows_per_page, CertLoadResult* result) {
  *result = CertLoadResult::kLoaded;
  unread_ = UnreadObjects();
  if (maximized == maximized_) return false;
  maximized_ = maximized;
  rows_per_page_ = rows_per_page;
  const size_t rows = static_cast<size_t>(rows_per_page_);
  // The page keeps its number; its slice of the list is read as far as it
  // reaches (more rows), or simply shown shorter (fewer rows: what was
  // read stays in memory for the pages after it).
  FillTo(static_cast<size_t>(page_number_) * rows, result);
  size_t start = rows * static_cast<size_t>(page_number_ - 1);
  while (all_.certificates.size() <= start && page_number_ > 1) {
    --page_number_;
    start = rows * static_cast<size_t>(page_number_ - 1);
  }
  CopyCertificatePage(&page_, all_, start, rows);
  next_enabled_ = names_remain() || all_.certificates.size() > static_cast<size_t>(page_number_) * rows;
  UpdateShown();
  return true;
}

std::string CertificatePager::Label() const {
  PageLabelState state;
  state.count_mode = count_mode_;
  state.page_number = page_number_;
  state.first_shown = first_shown_;
  state.last_shown = last_shown_;
  state.total = total_;
  state.names_remain = names_remain();
  state.certificates_held = static_cast<int>(all_.certificates.size());
  return PageLabelText(state);
}

// ---- rows ----

namespace {

bool OtherProviderOpens(const std::string& provider, const std::string& container) {
  HCRYPTPROV context = 0;
  if (!vq::platform::CryptAcquireContextA(&context, container.c_str(), provider.c_str(), kProvRsaFull, 0)) {
    return false;
  }
  vq::platform::CryptReleaseContext(context, 0);
  return true;
}

std::string UtcDate(std::time_t when) {
  struct tm parts = {};
  gmtime_r(&when, &parts);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d/%02d/%d", parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900);
  return text;
}

}  // namespace

CertificateRow BuildCertificateRow(const StoredCertificate& certificate, const std::string& object_name,
                                   const HsmCertList& page, CertStore* personal, CertStore* page_store) {
  CertificateRow row;
  std::optional<vq::platform::CertificateInfo> info = vq::platform::ReadCertificateInfo(certificate.der);
  if (info) row.cells[kColIssuedTo] = info->display_name;
  row.cells[kColFingerprint] = certificate.thumbprint;
  std::string key_name, provider, container;
  std::optional<CertRef> personal_copy = FindCertificateBySha1Text(personal, certificate.thumbprint);
  bool cloud_linked = false;
  if (personal_copy) {
    GetCertKeyContainer(*personal_copy, &container, &provider);
    cloud_linked = provider == kCloudProviderName;
  }
  if (std::optional<CertRef> page_copy = FindCertificateBySha1Text(page_store, certificate.thumbprint)) {
    key_name = FindKeyByPublicKey(page, vq::platform::SubjectPublicKeyBits(page_copy->cert.der));
    const std::string object = FindCertificateObjectByEncoding(page, page_copy->cert.der);
    if (!key_name.empty()) {
      row.cells[kColHsm] = "1";
      if (personal_copy && !cloud_linked) {
        const int linked = LinkCertificateToContainer(*personal_copy, key_name, false);
        if (linked == kStoreContainerFailed || linked == kStoreNotAssociated || linked == kStoreAssociationUnknown ||
            linked == kStoreAttributesUnread || linked == kStoreNoHsmSession || linked == kStoreHalfAssociated ||
            linked == kStoreKeyMetadataUnknown) {
          row.link_result = linked;
          row.link_code = LastAssociationCode();
        }
        GetCertKeyContainer(*personal_copy, &container, &provider);
      }
      // A certificate with no copy in the personal store is associated by
      // Enable: showing the page writes nothing on the HSM for it.
      if (!object.empty()) row.cells[kColHsm] = "3";
    } else if (!object.empty()) {
      row.cells[kColHsm] = "2";
    }
  }
  if (personal_copy) {
    row.cells[kColWindows] = "2";
    if (provider != kHsmProviderName && provider != kCloudProviderName && key_name.empty()) {
      if (!provider.empty() && OtherProviderOpens(provider, container)) row.cells[kColWindows] = "4";
      container.clear();
    }
    // Only a listing that names the keys tells a key gone; on the other the
    // store copy's link is kept and shown as it is.
    if (provider == kHsmProviderName && key_name.empty() && page.keys_listed) {
      ClearCertificateKeyLink(*personal_copy);
      container.clear();
      provider.clear();
    }
  }
  if (info) row.cells[kColExpiration] = UtcDate(info->not_after);
  row.cells[kColHsmKey] = key_name;
  row.cells[kColKeyProvider] = provider;
  row.cells[kColContainer] = container;
  row.cells[kColObject] = object_name;
  return row;
}

std::vector<CertificateRow> BuildCertificateRows(const HsmCertList& page, CertStore* personal, CertStore* page_store) {
  std::vector<CertificateRow> rows;
  for (const HsmCertRecord& record : page.certificates) {
    std::optional<CertRef> found = FindCertificateBySha1Text(page_store, record.thumbprint);
    if (!found) continue;
    rows.push_back(BuildCertificateRow(found->cert, record.object_name, page, personal, page_store));
  }
  return rows;
}

void FillPageStores(const HsmCertList& page, CertStore* page_store, CertStore* view_store, CertStore* personal) {
  for (CertStore* store : {page_store, view_store}) {
    for (const StoredCertificate& entry : store->Enumerate()) store->Delete(entry.thumbprint);
  }
  for (const HsmCertRecord& record : page.certificates) {
    std::vector<uint8_t> bytes(record.bytes.begin(),
                               record.bytes.begin() + std::min<size_t>(record.count, record.bytes.size()));
    page_store->Add(bytes, vq::platform::AddDisposition::kUseExisting, nullptr);
    view_store->Add(bytes, vq::platform::AddDisposition::kUseExisting, nullptr);
  }
  if (personal == nullptr) return;
  for (const StoredCertificate& entry : personal->Enumerate()) {
    StoredCertificate copy;
    if (view_store->Add(entry.der, vq::platform::AddDisposition::kReplaceExisting, &copy)) {
      view_store->SetDescription(copy.thumbprint, entry.description);
      if (entry.key_prov) view_store->SetKeyProvInfo(copy.thumbprint, *entry.key_prov);
    }
  }
}

// ---- expiration ----

ExpiryBand ClassifyExpiry(const wxDateTime& date, const wxDateTime& now) {
  const wxDateSpan span = date.DiffAsDateSpan(now);
  const int months = 12 * span.GetYears() + span.GetMonths();
  const int days = 7 * span.GetWeeks() + span.GetDays();
  ExpiryBand band = ExpiryBand::kNormal;
  if (months < 2) band = days > 15 ? ExpiryBand::kBlue : ExpiryBand::kAmber;
  if (months < 1) band = (days < 0 || months < 0) ? ExpiryBand::kRedStruck : ExpiryBand::kRed;
  return band;
}

std::vector<int> FitColumnWidths(const std::vector<int>& preferred, const std::vector<int>& minimum, int available) {
  std::vector<int> widths(preferred.size());
  long total = 0, floor = 0;
  for (size_t i = 0; i < preferred.size(); ++i) {
    const int least = i < minimum.size() ? minimum[i] : 0;
    widths[i] = std::max(preferred[i], least);
    total += widths[i];
    floor += least;
  }
  if (total <= available) return widths;
  if (floor >= available) {
    for (size_t i = 0; i < widths.size(); ++i) widths[i] = i < minimum.size() ? minimum[i] : 0;
    return widths;
  }
  // Each column gives up the same share of what it has above its minimum.
  const long spare = total - floor;
  const long keep = available - floor;
  long given = 0;
  for (size_t i = 0; i < widths.size(); ++i) {
    const int least = i < minimum.size() ? minimum[i] : 0;
    widths[i] = least + static_cast<int>((static_cast<long>(widths[i] - least) * keep) / spare);
    given += widths[i];
  }
  // Rounding leaves a few pixels over: the first columns take them.
  for (size_t i = 0; given < available && !widths.empty(); i = (i + 1) % widths.size(), ++given) ++widths[i];
  return widths;
}

}  // namespace velkorcon
