// SPDX-License-Identifier: Apache-2.0
// tls_trust_note.h - the library's check of the HSM's TLS certificate, on
// the console's screen. The library records the certificate an HSM shows
// the first time (HSM_TLS_TRUST tofu, its default), checks nothing with
// HSM_TLS_TRUST=off and refuses a certificate other than the recorded one
// (1098); its log says so, and an operator at the console must see it too:
// the first session prints the name (or address) and the fingerprint
// recorded, off prints a warning line, and a refusal names the file and the
// line to remove if the change is expected. The note and the warning are shown
// again under the header of the next cleared screen (the main menu), so the
// clear does not take them away before the operator has read them.
#ifndef VKSHELL_TLS_TRUST_NOTE_H
#define VKSHELL_TLS_TRUST_NOTE_H

#include <string>

class TlsTrustNote {
 public:
  // Taken just before a session is opened to addr:port. checked_by_setting:
  // a TLS session whose HSM certificate the operator gave no file for, so
  // HSM_TLS_TRUST decides.
  TlsTrustNote(const char* addr, int port, bool checked_by_setting);

  // Once the session was opened (or refused) with result.
  void Report(int result) const;

 private:
  enum class Mode { kNone, kTofu, kOff };
  Mode mode_ = Mode::kNone;
  std::string file_;
  std::string peer_;     // the name as typed, lower case, and the port
  std::string address_;  // the address it resolves to, and the port
  bool known_before_ = false;
};

#endif  // VKSHELL_TLS_TRUST_NOTE_H
