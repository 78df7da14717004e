// SPDX-License-Identifier: Apache-2.0
// certificate_disable.h - the certificates page's Disable without its
// window: the link between a copy in the personal store and its key on the
// HSM undone, in two steps that either both happen or leave the link.
#ifndef VELKORCON_CERTIFICATE_DISABLE_H
#define VELKORCON_CERTIFICATE_DISABLE_H

#include <string>

#include "stores/cert_store.h"

namespace velkorcon {

using vq::platform::CertStore;

struct DisableOutcome {
  bool disabled = false;        // both steps done
  bool container_gone = false;  // the provider no longer has the container: the row shows none
  std::string error;            // the one error box's text, when not disabled
  std::string notes;            // what the writers said of a Disable that went through
  std::string notes_caption;
};

// 1 the provider's container entry removed (none to remove when
// `container` is empty or the file has no entry of it); 2 the copy
// `thumbprint` deleted from `personal`. A provider's file that cannot be
// read (a FIFO, no right to read it) stops before step 1: it may hold the
// entry. When step 2 fails the entry is put back in its place, or written
// again when the file changed since. `hsm_address` names the HSM in the
// error ("" leaves it out).
DisableOutcome DisableCertificate(CertStore* personal, const std::string& thumbprint, const std::string& key,
                                  const std::string& container, const std::string& hsm_address);

}  // namespace velkorcon

#endif  // VELKORCON_CERTIFICATE_DISABLE_H
