// SPDX-License-Identifier: Apache-2.0
// The certificates page's cloud side: the cloud key matching, the upload of
// a certificate to the cloud, the provider switch of a Windows link, the
// enable-all and disable-all commands and the cloud's certificate report.
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "hsm/busy_cursor.h"
#include "stores/cert_store.h"
#include "certificates/certificate_panel.h"
#include "cloud/cloud_client.h"
#include "hsm/console_helpers.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "transfer/launcher.h"
#include "widgets/page_parts.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

// The certificates' DER bytes, as far as the record holds valid ones.
std::vector<uint8_t> RecordBytes(const HsmCertRecord& record) {
  std::vector<uint8_t> bytes = record.bytes;
  // A `count` of zero, or one not below the buffer's size, leaves the bytes whole; a 4096-byte
  // buffer with a count of 1200 is cut to its first 1200.
  if (record.count > 0 && record.count < bytes.size()) bytes.resize(record.count);
  return bytes;
}

}  // namespace

bool CertificatePanel::IsOnPage(const std::string& thumbprint) {
  return FindCertificateBySha1Text(pageStore.get(), thumbprint).has_value();
}

bool CertificatePanel::IsInWindowsStore(const std::string& thumbprint) {
  // The scope opens the store for this one lookup, or uses it as it is when a caller already holds
  // it open. A store that could not be opened answers false, the same as a certificate that is not
  // there.
  PersonalStoreScope personal(&personalStore);
  return personalStore && FindCertificateBySha1Text(personalStore.get(), thumbprint).has_value();
}

bool CertificatePanel::IsInCloudStore(const std::string& thumbprint) const {
  return FindCertificateBySha1Text(cloudStore.get(), thumbprint).has_value();
}

// Changes the first matching entry of `rows` and not the list control, so a caller that wants it
// seen refreshes the rows afterwards, as OnUploadToCloud does.
void CertificatePanel::SetCloudCellCode(const std::string& thumbprint) {
  for (CertificateRow& row : rows) {
    if (row.cells[kColFingerprint] != thumbprint) continue;
    row.cells[kColCloud] = "2";
    return;
  }
}

void CertificatePanel::RemoveRowsOfThumbprint(const std::string& thumbprint) {
  // Every row with the thumbprint goes, not just the first, and only from `rows`; the list control
  // is left as it was.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const CertificateRow& row) { return row.cells[kColFingerprint] == thumbprint; }),
             rows.end());
}

int CertificatePanel::FindRowOfThumbprint(const std::string& thumbprint) const {
  // `rows` and the list can differ in length, so the smaller one bounds the search: with 25 rows
  // and 20 list items, only 0 to 19 are looked at.
  const size_t shown = std::min(rows.size(), static_cast<size_t>(list->GetItemCount()));
  for (size_t row = 0; row < shown; ++row)
    if (Utf8(Cell(static_cast<int>(row), kColFingerprint)) == thumbprint) return static_cast<int>(row);
  return -1;
}

// The row needs both a cloud key and an HSM key and must now be linked through the cloud provider.
// The cell checks come first, so the personal store is opened only for a row that passed them.
bool CertificatePanel::OffersProviderChange() {
  const int row = SelectedRow();
  if (row < 0) return false;
  if (Cell(row, kColCloudKey).empty() || Cell(row, kColHsmKey).empty()) return false;
  if (Utf8(Cell(row, kColKeyProvider)) != kCloudProviderName) return false;
  return IsInWindowsStore(Utf8(Cell(row, kColFingerprint)));
}

void CertificatePanel::OnEnableAll(wxCommandEvent&) {
  const size_t shown = std::min(rows.size(), static_cast<size_t>(list->GetItemCount()));
  // Rows outside the page store are skipped, so the cloud store fallback in EnableRowCertificate
  // is not reached from here. A row that fails shows its own message and the loop goes on.
  for (size_t row = 0; row < shown; ++row)
    if (IsOnPage(Utf8(Cell(static_cast<int>(row), kColFingerprint)))) EnableRowCertificate(static_cast<int>(row), false);
}

void CertificatePanel::OnDisableAll(wxCommandEvent&) {
  const size_t shown = std::min(rows.size(), static_cast<size_t>(list->GetItemCount()));
  for (size_t row = 0; row < shown; ++row) {
    const std::string thumbprint = Utf8(Cell(static_cast<int>(row), kColFingerprint));
    if (!IsInWindowsStore(thumbprint) || !IsOnPage(thumbprint)) continue;
    // DisableSelected takes no row and works on the selection, so the row must be selected before
    // the call.
    list->SelectRow(static_cast<unsigned>(row));
    DisableSelected();
  }
}

void CertificatePanel::MatchCloudKeys() {
  HsmCertList* page = pager.mutable_page();
  // A page without certificates keeps the matches found earlier; otherwise they are rebuilt from
  // the service's reply below.
  if (!page->certificates.empty()) cloudMatches.clear();
  std::vector<std::vector<uint8_t>> certificates;
  for (HsmCertRecord& record : page->certificates) {
    // This matching replaces what an earlier one found.
    record.cloud_key_id.clear();
    record.cloud_key_label.clear();
    StoredCertificate stored;
    const std::vector<uint8_t> bytes = RecordBytes(record);
    // A record the store cannot take is left out of the request; its cloud key fields are already
    // empty by then.
    if (!viewStore->Add(bytes, vq::platform::AddDisposition::kReplaceExisting, &stored)) continue;
    record.thumbprint = GetCertThumbprint(CertRef{viewStore.get(), stored});
    certificates.push_back(stored.der);
  }
  std::string reply;
  std::map<std::string, std::string> digests;
  BusyCursor busy;
  // On failure the page's records stay without cloud keys, as the loop above has cleared them.
  if (!CheckCloudKeyDigests(certificates, cloudAccount.token, &reply, &digests)) return;
  // With exceptions turned off, malformed text gives a discarded value, which the array test below
  // turns away.
  const nlohmann::json elements = nlohmann::json::parse(reply, nullptr, false);
  if (!elements.is_array()) return;
  for (const nlohmann::json& element : elements) {
    if (!element.is_object() || !element.contains("md") || !element["md"].is_string()) continue;
    // The service sends the digest in base64 while `digests` is keyed by hex: "q80=" stands for
    // the two bytes AB CD. The value found is the certificate's thumbprint, which leads back to
    // the page's records.
    const auto found = digests.find(Base64ToHex(element["md"].get<std::string>()));
    if (found == digests.end()) continue;
    // Only type 3 gives the record a key id and label. An element of another type still puts the
    // certificate in the matches and the cloud store, with both fields empty.
    const bool ownKey = element.contains("type") && element["type"].is_number_integer() && element["type"] == 3;
    for (HsmCertRecord& record : page->certificates) {
      if (record.thumbprint != found->second) continue;
      if (ownKey) {
        record.cloud_key_id = element.value("id", std::string());
        record.cloud_key_label = element.value("label", std::string());
      }
      // The vector takes a copy, so the id and label have to be set on the record before this.
      cloudMatches.push_back(record);
      cloudStore->Add(RecordBytes(record), vq::platform::AddDisposition::kReplaceExisting, nullptr);
    }
  }
}

void CertificatePanel::OnUploadToCloud(wxCommandEvent&) {
  const int row = SelectedRow();
  if (row < 0) return TellNoSelection();
  const std::string thumbprint = Utf8(Cell(row, kColFingerprint));
  std::vector<uint8_t> hash;
  if (!HexToHashBlob(thumbprint, &hash)) return;
  const std::optional<StoredCertificate> stored = pageStore->FindBySha1(hash);
  if (!stored) return;
  const HsmCertRecord* record = nullptr;
  // The loop runs on after a match, so every record still lacking a thumbprint gets one; if
  // several match, the last is used.
  for (HsmCertRecord& candidate : pager.mutable_page()->certificates) {
    // A record the key matching has not seen yet gets its thumbprint here.
    if (candidate.thumbprint.empty()) {
      StoredCertificate copy;
      if (viewStore->Add(RecordBytes(candidate), vq::platform::AddDisposition::kUseExisting, &copy))
        candidate.thumbprint = copy.thumbprint;
    }
    if (candidate.thumbprint == thumbprint) record = &candidate;
  }
  const std::string name = record != nullptr ? record->object_name : std::string();
  // An object named "web" is uploaded as "web_cer" when the pattern is 1 and as "web_cert"
  // otherwise.
  const std::string label = name + (GetPatternCert() == 1 ? "_cer" : "_cert");
  bool uploaded;
  {
    // The block ends the busy cursor as soon as the upload returns.
    BusyCursor busy;
    uploaded = ImportCertificateToCloud(stored->der, cloudAccount.token, label);
  }
  if (!uploaded) return;
  // The local cloud store and the row's cell change only after the service took the certificate,
  // so a failed upload leaves both as they were.
  cloudStore->Add(record != nullptr ? RecordBytes(*record) : stored->der,
                  vq::platform::AddDisposition::kReplaceExisting, nullptr);
  SetCloudCellCode(thumbprint);
  RefreshRows();
}

void CertificatePanel::OnChangeProvider(wxCommandEvent&) {
  const int row = SelectedRow();
  if (row < 0) return TellNoSelection();
  // Switches to the other provider: a row linked through the cloud provider goes to its HSM key,
  // any other to its cloud key.
  EnableRowCertificate(row, Utf8(Cell(row, kColKeyProvider)) != kCloudProviderName);
}

// The certificate comes from the personal store for a cloud link, otherwise from the page store
// or, failing that, the cloud store, which turns `cloud` on for the rest of the method. One found
// nowhere ends the call without a message.
void CertificatePanel::EnableRowCertificate(int row, bool cloud) {
  PersonalStoreScope personal(&personalStore);
  if (!personalStore) return;
  const std::string thumbprint = Utf8(Cell(row, kColFingerprint));
  std::string keyName;
  std::optional<CertRef> certificate;
  if (cloud) {
    certificate = FindCertificateBySha1Text(personalStore.get(), thumbprint);
    const std::string cloudKey = Utf8(Cell(row, kColCloudKey));
    // The key name is the cell's text up to the first space: "k17 web" gives "k17". Without a
    // space, `find` returns npos and the whole text is taken.
    keyName = cloudKey.substr(0, cloudKey.find(' '));
  } else {
    keyName = Utf8(Cell(row, kColHsmKey));
    if (IsOnPage(thumbprint)) {
      certificate = FindCertificateBySha1Text(pageStore.get(), thumbprint);
    } else if (IsInCloudStore(thumbprint)) {
      certificate = FindCertificateBySha1Text(cloudStore.get(), thumbprint);
      cloud = true;
    }
  }
  if (!certificate) return;
  // Has to be asked before the add, since afterwards a copy just added would look like one held
  // all along.
  const bool alreadyHeld = FindCertificateByEncoding(personalStore.get(), certificate->cert.der).has_value();
  auto said = std::make_unique<CollectFailureReports>();
  const int added = AddCertificateToStore(*certificate, keyName, personalStore.get(), cloud);
  const int associated = LastAssociationCode();
  const std::string files = said->Text();
  const std::string filesCaption = said->Caption();
  // Collecting ends before any box is shown; the text and caption were copied out first because
  // they go with the object.
  said.reset();
  // A cloud copy is linked to the copy the store already holds.
  const bool whole = added == kStoreLinked || (cloud && added == kStoreAddFailed && alreadyHeld);
  // File failures get a box of their own only when the link was made; otherwise they are appended
  // to the error text below.
  if (whole && !files.empty()) ReportFailureText(files, filesCaption);
  if (!whole) {
    const std::string cause = StoreCopyCause(added, alreadyHeld, personalStore.get(), associated);
    toldLinkFailures.insert(thumbprint);
    std::string words = FillIn(Utf8(_("Enabling the certificate of the key %s on the HSM %s failed: %s.")),
                               {keyName, GetCspHost(), cause});
    if (cloud) words = FillIn(Utf8(_("Enabling the certificate of the cloud key %s failed: %s.")), {keyName, cause});
    if (!files.empty()) words += "\n\n" + files;
    Ui().ShowMessage(words, Utf8(_("Error")), MessageKind::kError);
  }
  // The cells follow what the store holds now, even after a failure, and not what was attempted.
  // The Windows cell is left alone for a cloud link.
  if (!cloud && FindCertificateBySha1Text(personalStore.get(), thumbprint)) SetWindowsCellCode(thumbprint, false);
  if (std::optional<CertRef> linked = FindCertificateBySha1Text(personalStore.get(), thumbprint)) {
    std::string container, provider;
    GetCertKeyContainer(*linked, &container, &provider);
    SetKeyCells(thumbprint, provider, container);
  }
}

void CertificatePanel::OpenCertificateReport() {
  // The login is tried only when the account is not logged in yet; a result other than 0 ends here
  // with the warning.
  if (!cloudAccount.loggedIn && CloudLogin(&cloudAccount) != 0) {
    Ui().ShowMessage(Utf8(_("You must be connected to VELKOR Nimbral and telemetry activated to open the Certificate "
                            "Report option.")),
                     Utf8(_("Not connected to the cloud")), MessageKind::kWarning);
    return;
  }
  if (!cloudAccount.telemetryActive) PromptActivateTelemetry(&cloudAccount, GetLastIp(), hsmSerial);
  // Both flags are read again because the prompt was given the account and may have left telemetry
  // off.
  if (!cloudAccount.loggedIn || !cloudAccount.telemetryActive) return;
  const std::string web = CloudWebAddress();
  // No web host configured: nothing to open, and the token goes nowhere.
  if (web.empty()) return;
  const std::string address = web + "/#/login/partner?authToken=" + cloudAccount.token + "&page=certs-report";
  if (reportOpener)
    reportOpener(address);
  else
    OpenWithLauncher(address);
}

void CertificatePanel::OfferCloudImport(const CertRef& certificate, const std::string& key_name) {
  // Asks only about a certificate whose exact encoding is already in the cloud store, and only
  // with a token at hand.
  if (!FindCertificateByEncoding(cloudStore.get(), certificate.cert.der) || cloudAccount.token.empty()) return;
  GetLastHsmSerial();
  if (!IsHsmTelemetryEnabled()) return;
  if (!Ui().AskYesNo(Utf8(_("Do you want to add your certificate to the VELKOR Nimbral?")),
                     Utf8(_("Import to VELKOR Nimbral"))))
    return;
  // Set on success and not cleared on failure, so an earlier import stays noted.
  if (ImportCertificateToCloud(certificate.cert.der, cloudAccount.token, key_name)) cloudImported = true;
}

}  // namespace velkorcon
