// SPDX-License-Identifier: Apache-2.0
// remote_auth.h - authenticating to a device over its management interface
// before the commands that need it: the portable model with its
// initialization password (or two custodian shadows typed by hand in the
// restricted modes), every other model with custodian smart cards, one
// custodian per call. Dialogs go through the user interaction; the two
// windows logic cannot build (the picture message and the first-boot wizard)
// come from hooks the views install.
#ifndef VELKORCON_REMOTE_AUTH_H
#define VELKORCON_REMOTE_AUTH_H

#include <string>
#include <vector>

#include "device/mi_client.h"
#include "stores/saved_credentials.h"
#include "velkor.h"
#include "vq_secure.h"

namespace velkorcon {

// Results of the authentication steps.
enum RemoteAuthResult : int {
  kAuthFailed = -1,        // failure or cancellation
  kAuthDone = 0,           // authenticated
  kAuthNextCustodian = 2,  // one custodian accepted; the device waits for the next
  kAuthTimedOut = 3,       // the device's time for the custodians ran out
  kAuthCardError = 5,      // the smart card could not be read
  kAuthNotApproved = 7,    // the device refused a non-approved operation
  kAuthNoCard = 8,         // the person declined to insert a card
};

// One authentication; built by the calling page and dropped afterwards.
struct RemoteAuthContext {
  RemoteAuthContext(void* parent_window, MIClient* record) : client(record), parent(parent_window) {}
  MIClient* client;
  // What the person typed (initialization password or shadows), in order;
  // wiped when cleared or dropped.
  std::vector<vq::SecureString> secrets;
  void* parent;  // the window that owns the dialogs, or null
  // Why the login is asked again (the device ended the last one); it leads
  // the password or shadow dialog's text. Empty for a first login.
  std::string reason;
};

// Hooks of the views. The picture message of a finished custodian
// authentication (without it, an information message); the first-boot
// wizard (without it, a device that needs its first boot cannot be logged
// into: the wizard counts as cancelled).
struct RemoteAuthHooks {
  void (*show_authenticated)(void* parent, const std::string& title, const std::string& message) = nullptr;
  bool (*run_first_boot)(void* parent, MIClient* client) = nullptr;
};
void SetRemoteAuthHooks(const RemoteAuthHooks& hooks);

// The portable model's password login or one custodian; -1 also shows
// "Could not authenticate".
int RemoteAuthenticate(RemoteAuthContext* context);
// 0 when authenticated, else -1 (no answer to MI_HELLO even after
// reconnecting, a cancelled dialog or wizard, a refused login not retried).
int PortableRemoteLogin(RemoteAuthContext* context);
// 0 at once when already authenticated, else one custodian.
int CustodianLogin(RemoteAuthContext* context);
int AuthenticateCustodian(RemoteAuthContext* context);
// The PIN dialog, then the card. A PIN whose encoded form is longer than 8
// bytes is refused here with D_INVALID_DATA_LENGTH, without the library.
int ReadCardShadow(RemoteAuthContext* context, VQ_SC_M_OF_N_SHADOW* shadow);
// Fills `pin` (9 bytes) with the typed PIN, or an empty text when cancelled
// or too long; false in the second case.
bool AskSmartCardPin(RemoteAuthContext* context, char pin[9]);
void AskInitializationSecrets(RemoteAuthContext* context);

// "HSM IP: <address>\nSerial Number: <serial>", the start of every dialog
// text that names the device.
std::string HsmLine(const MIClient& client);
// The card's used key material as upper-case hexadecimal: 24 bytes for a
// version-1 shadow, 56 for version 2, nothing for another version.
vq::SecureString ShadowMaterialHex(const VQ_SC_M_OF_N_SHADOW& shadow);

// The factory-default password of the device's "master" user, from the
// setting "factory_master_password" of group "/mi" (the factory value when
// unset). Never logged or shown.
vq::SecureString FactoryMasterPassword();

// The card read behind ReadCardShadow (DSCReadShadow); tests install their
// own. Null puts the library's back; returns the one installed before.
using CardShadowReader = int (*)(const char* pin, VQ_SC_M_OF_N_SHADOW* shadow, DWORD reserved);
CardShadowReader SetCardShadowReader(CardShadowReader reader);

}  // namespace velkorcon

#endif  // VELKORCON_REMOTE_AUTH_H
