// SPDX-License-Identifier: Apache-2.0
#include "certificates/certificate_disable.h"

#include <wx/intl.h>

#include <optional>

#include "certificates/cert_store_helpers.h"
#include "stores/catalogue.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"

namespace velkorcon {

DisableOutcome DisableCertificate(CertStore* personal, const std::string& thumbprint, const std::string& key,
                                  const std::string& container, const std::string& hsm_address) {
  DisableOutcome out;
  // The files' own lines, in the one box after the Disable's words.
  std::string files;
  auto fail = [&](const std::string& cause, const std::string& state) {
    out.error = hsm_address.empty()
                    ? FillIn(Tr(wxTRANSLATE("Disabling the certificate of the key %s failed: %s.")), {key, cause})
                    : FillIn(Tr(wxTRANSLATE("Disabling the certificate of the key %s on the HSM %s failed: %s.")),
                             {key, hsm_address, cause});
    if (!files.empty()) out.error += "\n\n" + files;
    out.error += "\n\n" + state;
    return out;
  };
  const std::string unchanged =
      Tr(wxTRANSLATE("Nothing was changed: the certificate stays in the personal store, linked to its key."));
  // The container entry goes first: a copy in the store without its entry
  // is harmless, an entry whose copy went is not known to be one any more.
  // What the entry said is kept to put it back.
  std::string entry;
  bool read = true;
  bool dropped = true;
  CspFileRemoval removal;
  {
    CollectFailureReports said;
    if (!container.empty()) read = ReadCspContainer(container, false, &entry);
    if (read && !entry.empty()) {
      removal.Before();
      dropped = DeleteCspContainer(container, false);
      removal.After();
    }
    files = said.Text();
    out.notes_caption = said.Caption();
  }
  // A file that tells nothing may still hold the entry: the copy stays
  // with it.
  if (!read)
    return fail(FillIn(Tr(wxTRANSLATE("the provider's file could not be read to drop the container %s")), {container}),
                unchanged);
  if (!dropped)
    return fail(FillIn(Tr(wxTRANSLATE("the provider's file could not drop the container %s")), {container}), unchanged);
  if (!personal->Delete(thumbprint)) {
    std::string cause = StoreWriteCause(personal);
    if (cause.empty()) cause = Tr(wxTRANSLATE("the store could not delete its copy"));
    bool back = true;
    {
      CollectFailureReports said;
      if (!entry.empty()) {
        // In its place, when the file holds just what the removal left.
        const std::optional<bool> in_place = removal.TakeBackInPlace();
        back = in_place ? *in_place : SetCspContainer(container, entry, false);
      }
      if (!said.Text().empty()) files += (files.empty() ? "" : "\n") + said.Text();
    }
    if (back) return fail(cause, unchanged);
    out.container_gone = true;
    return fail(cause, FillIn(Tr(wxTRANSLATE("The certificate stays in the personal store, but the provider no longer "
                                             "has its container %s: the copy is not linked to its key.")),
                              {container}));
  }
  out.disabled = true;
  out.container_gone = true;
  out.notes = files;
  return out;
}

}  // namespace velkorcon
