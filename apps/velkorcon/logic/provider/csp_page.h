// SPDX-License-Identifier: Apache-2.0
// csp_page.h - what the CryptoAPI provider page reads, decides and writes:
// its four switches as stored, the rule of its buttons and its Apply.
#ifndef VELKORCON_CSP_PAGE_H
#define VELKORCON_CSP_PAGE_H

#include <string>
#include <string_view>

namespace velkorcon {

// A switch of the provider's file is on when its leading decimal integer is
// not 0 (missing, empty or not a number: off).
bool CspFlagOn(const std::string& value);

// Host, user name and password of the provider's login are all set.
bool CspLoginComplete();

struct CspPageButtons {
  bool apply = false;
  bool test_and_containers = false;  // "Test Connection" and "Containers"
};
CspPageButtons CspButtonsFor(bool unapplied_changes, bool login_complete);

struct CspPageSwitches {
  bool cng_enabled = false;  // the CNG provider is registered
  bool short_sessions = false;
  bool thread_safe = false;
  bool compatibility = false;  // force_legacy_key_spec
};
// What the page shows: first a user and password left in the provider's file
// move to the credential store.
CspPageSwitches ReadCspPageSwitches();

// The CryptoAPI page's Apply; also registers the CNG key storage provider
// or removes its registration (the outcome is not checked). 0, or -1 when
// the login or the file could not be written (the switches then stay).
int ApplyCspSettings(const std::string& host, const std::string& user, std::string_view password,
                     const std::string& session_timeout, bool cng_enabled, bool short_lived_sessions,
                     bool thread_safe, bool force_legacy_key_spec);

// Apply: the stored login again (port forced to 4433), an empty session
// time-out and the four switches, the CNG registration included. False
// when a step failed (already said, in one box); nothing is written with a
// refused store. What the writers said of an Apply that went through (a
// folder not synced) goes to `notes` for the page's one Success box, else
// is said alone.
bool ApplyCspPage(const CspPageSwitches& switches, std::string* notes = nullptr);

// The cloud provider page's Apply: the API key as the current account's key
// and as the provider's cloud credential, then the time-out `vs_timeout`.
// False when a step failed (already said); the steps done before it are put
// back, so a refused store writes nothing. What the writers said of an
// Apply that went through (a folder not synced) goes to `notes` for the
// page's one Success box, else is said alone.
bool ApplyCloudCspSettings(const std::string& timeout, std::string_view api_key, std::string* notes = nullptr);

// The CSP credential dialog's questions: whether the provider's stored
// login can be used with the HSM at `address`. A host that differs from it
// (letter case counts) asks "Different CSP configuration"; a missing host,
// user or password asks "Missing CSP configuration". False when the last
// answer given was Yes (configure now), true otherwise.
bool CspLoginUsableFor(const std::string& address);

// The CSP credential dialog's OK: with user and password both given, the
// provider's host (port 4433) and credential are stored and told in one
// box, with what the writers noted (a folder not synced); false, nothing
// written, when either is empty, and false when a write failed (said).
bool StoreCspLogin(const std::string& address, const std::string& user, std::string_view password);

}  // namespace velkorcon

#endif  // VELKORCON_CSP_PAGE_H
