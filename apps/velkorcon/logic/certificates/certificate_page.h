// SPDX-License-Identifier: Apache-2.0
// certificate_page.h - what the certificates page works out without a
// window: the paging over the partition's object names (names listed once
// per load, certificates read only as far as the page on show needs, pages
// already read served from memory), the rows with their store links, and
// the colour band of an expiration date.
#ifndef VELKORCON_CERTIFICATE_PAGE_H
#define VELKORCON_CERTIFICATE_PAGE_H

#include <wx/datetime.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "certificates/cert_store_helpers.h"
#include "hsm/hsm_cert_loaders.h"

namespace velkorcon {

// Rows per page from the page's client height.
inline int RowsPerPageFor(int client_height) { return client_height / 41; }

class CertificatePager {
 public:
  // A new load from the first name: lists the names (blobs and count mode
  // for firmware above 5.0.38.0) and reads the first page. Runs on the
  // page's worker; `stop` is checked between objects. A failed listing
  // leaves the names empty: kNoSession when no session could be opened,
  // kListFailed (with list_error() and list_address()) when the HSM did not list.
  // kObjectsUnread (with unread()) when some objects could not be read: the
  // page holds the others. Next and Repaginate say the same of their reads.
  CertLoadResult Load(const std::string& firmware, int rows_per_page, bool maximized,
                      const std::atomic<bool>* stop);
  // ">": the next page, read from the HSM only past what was read before.
  // False when there was no next page to show, or when the connection
  // failed while it was read (kConnectionLost: the move is refused whole,
  // the page shown stays and ">" reads from the failed object again).
  bool Next(CertLoadResult* result);
  // "<": from memory only.
  bool Previous();
  // The top-level window was maximized or restored: re-page for the new
  // number of rows, the page keeping its number (a restore reads nothing).
  // False when the state did not change.
  bool Repaginate(bool maximized, int rows_per_page, CertLoadResult* result);

  std::string Label() const;
  bool next_enabled() const { return next_enabled_; }
  bool previous_enabled() const { return page_number_ > 1; }
  int page_number() const { return page_number_; }
  int rows_per_page() const { return rows_per_page_; }
  bool count_mode() const { return count_mode_; }
  bool names_remain() const { return cursor_ < names_.size(); }
  uint64_t cursor() const { return cursor_; }
  const std::vector<std::string>& names() const { return names_; }
  const HsmCertList& page() const { return page_; }
  HsmCertList* mutable_page() { return &page_; }
  const HsmCertList& all() const { return all_; }
  int list_error() const { return list_error_; }
  const std::string& list_address() const { return list_address_; }
  // The objects the last Load, Next or Repaginate could not read.
  const UnreadObjects& unread() const { return unread_; }

 private:
  CertLoadResult ListNames(const std::string& firmware);
  void UpdateShown();
  // Reads until the list holds `wanted` certificates or the names ran out;
  // false (nothing kept, the cursor back where it was) when the connection
  // failed on the way.
  bool FillTo(size_t wanted, CertLoadResult* result);

  std::vector<std::string> names_;
  uint64_t cursor_ = 0;
  bool count_mode_ = false;
  int total_ = 0;
  int rows_per_page_ = 0;
  bool maximized_ = false;
  int page_number_ = 1;
  int first_shown_ = 0;
  int last_shown_ = 0;
  bool next_enabled_ = true;
  int list_error_ = 0;
  std::string list_address_;
  UnreadObjects unread_;
  HsmCertList page_;
  HsmCertList all_;
};

// One list row, in the column order of the page.
enum CertificateColumn {
  kColIssuedTo = 0,
  kColHsm,
  kColWindows,
  kColCloud,
  kColExpiration,
  kColHsmKey,
  kColCloudKey,
  kColKeyProvider,
  kColContainer,
  kColFingerprint,
  kColObject,
  kCertificateColumns
};
struct CertificateRow {
  std::string cells[kCertificateColumns];
  // The personal store copy's link the row repaired: kStoreLinked, or the
  // code of the step that failed (container entry or key association).
  int link_result = kStoreLinked;
  // The HSM's or the connection's code of a failed association (0 for none).
  int link_code = 0;
};

// The row of certificate `certificate` (from the page store) and its HSM
// object, repairing the personal-store links on the way: a certificate whose
// key is on the page is linked to it through the HSM provider (unless
// linked to the cloud), a link to the HSM provider whose key is gone is
// removed, a key and certificate found only in the HSM are associated.
CertificateRow BuildCertificateRow(const StoredCertificate& certificate, const std::string& object_name,
                                   const HsmCertList& page, CertStore* personal, CertStore* page_store);
// Every certificate record of the page that its page store holds, in order.
std::vector<CertificateRow> BuildCertificateRows(const HsmCertList& page, CertStore* personal, CertStore* page_store);
// Page store and view store refilled: the page's certificates, and in the
// view store also the personal store's.
void FillPageStores(const HsmCertList& page, CertStore* page_store, CertStore* view_store, CertStore* personal);

// Widths of the list's shown columns for `available` pixels: the preferred
// widths when they fit; otherwise each is cut in proportion to what it could
// give up, never below its minimum (its header's width). What the minimums
// alone exceed scrolls.
std::vector<int> FitColumnWidths(const std::vector<int>& preferred, const std::vector<int>& minimum, int available);

// The expiration date's colour band.
enum class ExpiryBand { kNormal, kBlue, kAmber, kRed, kRedStruck };
ExpiryBand ClassifyExpiry(const wxDateTime& date, const wxDateTime& now);

}  // namespace velkorcon

#endif  // VELKORCON_CERTIFICATE_PAGE_H
