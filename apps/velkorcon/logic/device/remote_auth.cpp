// SPDX-License-Identifier: Apache-2.0
#include "device/remote_auth.h"

#include <wx/intl.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "device/first_boot.h"
#include "hsm/console_helpers.h"
#include "hsm/hsm_error.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"
#include "vq_client_helper_sc.h"

namespace velkorcon {
namespace {

// Logs the console in to a device, by one of two paths that RemoteAuthenticate picks from the
// record's portable flag. The portable path greets the device, runs the first-boot hook if needed,
// and otherwise loops over typed secrets until the device accepts them or the person stops. The
// other path handles one smart card per call: it asks for the PIN, reads the shadow, sends it as
// hex and turns the device's reply into a dialog and a result code. The hooks and the card reader
// are process-wide and shared by all logins, while typed secrets live in the caller's context and
// are cleared after each attempt.
constexpr int kMiPort = 3344;
constexpr size_t kPinLength = 8;
constexpr const char* kFactoryPasswordKey = "factory_master_password";
constexpr const char* kFactoryPasswordGroup = "/mi";
// The device's factory value; the setting above replaces it.
constexpr const char* kFactoryPasswordDefault = "58206914";

RemoteAuthHooks g_hooks;
// Null means the library's DSCReadShadow. Being atomic, an exchange installs a reader and returns
// the earlier one in a single step.
std::atomic<CardShadowReader> g_reader{nullptr};

// A typed secret moves into the wiped buffer; the dialog's copy is wiped too.
void Keep(std::optional<vq::SecureString>* typed, std::vector<vq::SecureString>* into) {
  // The caller must have checked that `typed` holds a value; a cancelled dialog leaves it empty,
  // and dereferencing it then is undefined.
  into->push_back(std::move(**typed));
  typed->reset();
}

void ClearSecrets(RemoteAuthContext* context) {
  // Each SecureString wipes its buffer when it goes.
  context->secrets.clear();
}

}  // namespace

void SetRemoteAuthHooks(const RemoteAuthHooks& hooks) { g_hooks = hooks; }

CardShadowReader SetCardShadowReader(CardShadowReader reader) { return g_reader.exchange(reader); }

std::string HsmLine(const MIClient& client) {
  return Tr("HSM IP: ") + client.address + Tr("\nSerial Number: ") + client.serial;
}

vq::SecureString ShadowMaterialHex(const VQ_SC_M_OF_N_SHADOW& shadow) {
  static const char kDigits[] = "0123456789ABCDEF";
  const DWORD length = GetScMofNShadowMaterialLen(shadow.nVersion);
  const auto* details = reinterpret_cast<const VQ_SC_M_OF_N_SHADOW_DETAILS*>(shadow.pbShadow);
  vq::SecureString hex;
  char pair[3] = {};
  // Two limits apply: the length that belongs to the shadow's version and the size of the array,
  // so the loop cannot read past pbMaterial. A byte 0xA5 gives "A" from its high half and "5" from
  // its low half.
  for (DWORD i = 0; i < length && i < sizeof(details->pbMaterial); ++i) {
    pair[0] = kDigits[details->pbMaterial[i] >> 4];
    pair[1] = kDigits[details->pbMaterial[i] & 0x0F];
    hex.append(std::string_view(pair, 2));
  }
  vq::SecureZero(pair, sizeof(pair));
  return hex;
}

vq::SecureString FactoryMasterPassword() {
  std::string value = ReadSetting(kFactoryPasswordKey, kFactoryPasswordGroup);
  vq::SecureString password(value.empty() ? std::string_view(kFactoryPasswordDefault) : std::string_view(value));
  // The wipe has to follow the construction of `password`, which reads from `value` through a
  // view.
  vq::SecureZero(value.data(), value.size());
  return password;
}

void AskInitializationSecrets(RemoteAuthContext* context) {
  const MIClient& client = *context->client;
  const std::string lead = context->reason.empty() ? std::string() : context->reason + "\n\n";
  if (client.mode == 0) {
    std::optional<vq::SecureString> typed = Ui().AskSecret(
        lead + HsmLine(client) + Tr("\n\nPlease enter Initialization Password:"), Tr("Initialization Password"));
    if (typed) Keep(&typed, &context->secrets);
    return;
  }
  // Any other mode asks for nothing; the secrets stay empty, which PortableRemoteLogin treats as a
  // cancelled login.
  if (client.mode != 1 && client.mode != 2) return;
  // wxTRANSLATE only marks the texts for the catalogue; Tr translates them when the dialog text is
  // built.
  for (const char* request : {wxTRANSLATE("\n\nPlease enter first custodian shadow:"),
                              wxTRANSLATE("\n\nPlease enter second custodian shadow:")}) {
    // The reason leads the first dialog only.
    const std::string text = (context->secrets.empty() ? lead : std::string()) + HsmLine(client) + Tr(request);
    std::optional<vq::SecureString> typed = Ui().AskSecret(text, Tr("Initialization shadow"));
    if (!typed) return;  // cancelling the first dialog skips the second
    Keep(&typed, &context->secrets);
  }
}

int PortableRemoteLogin(RemoteAuthContext* context) {
  MIClient* client = context->client;
  if (!client->Hello(kMiPort)) return kAuthFailed;
  if (client->NeedsFirstBoot()) {
    const bool finished = g_hooks.run_first_boot != nullptr && g_hooks.run_first_boot(context->parent, client);
    if (!finished) return kAuthFailed;
    // The login belongs under the HSM's own target (none without a serial).
    std::string serial = GetLastHsmSerial();
    // Without a last-used serial, the credential is stored under the serial of the record being
    // logged in.
    if (serial.empty()) serial = client->serial;
    StoreFactoryMasterCredential(serial);
    return kAuthDone;
  }
  for (;;) {
    AskInitializationSecrets(context);
    // Mode 0 needs one secret, the other modes two. Cancelling the second shadow dialog leaves one
    // entry, which is dropped here and never sent.
    if (context->secrets.empty() || (client->mode != 0 && context->secrets.size() < 2)) {
      ClearSecrets(context);
      return kAuthFailed;
    }
    const bool accepted = client->Authenticate(context->secrets);
    // Cleared before a retry because AskInitializationSecrets appends: old shadows would be sent
    // again with the new ones, and a non-empty list would also suppress the reason in the first
    // dialog.
    ClearSecrets(context);
    if (accepted) return kAuthDone;
    if (!Ui().AskYesNo(Tr("Access Denied\nDo you want to try it again?"), Tr("Access Denied"))) return kAuthFailed;
  }
}

bool AskSmartCardPin(RemoteAuthContext* context, char pin[9]) {
  // All nine bytes are zeroed first, so a PIN of eight bytes still ends in a null, and a cancelled
  // or overlong entry leaves an empty text.
  std::memset(pin, 0, kPinLength + 1);
  std::optional<vq::SecureString> typed =
      Ui().AskSecret(HsmLine(*context->client) + Tr("\n\nPlease enter PIN"), Tr("Smart Card PIN"));
  // A cancelled dialog counts as success with an empty PIN, so ReadCardShadow still calls the
  // reader and the result comes from there.
  if (!typed) return true;
  const bool fits = typed->size() <= kPinLength;
  if (fits) std::memcpy(pin, typed->data(), typed->size());
  return fits;
}

int ReadCardShadow(RemoteAuthContext* context, VQ_SC_M_OF_N_SHADOW* shadow) {
  char pin[kPinLength + 1];
  if (!AskSmartCardPin(context, pin)) return D_INVALID_DATA_LENGTH;
  CardShadowReader reader = g_reader.load();
  const int code = reader != nullptr ? reader(pin, shadow, 0) : DSCReadShadow(pin, shadow, 0);
  vq::SecureZero(pin, sizeof(pin));
  return code;
}

int AuthenticateCustodian(RemoteAuthContext* context) {
  MIClient* client = context->client;
  if (!Ui().AskYesNo(Tr("Please insert the smart card."), Tr("Insert smart card"))) return kAuthNoCard;
  VQ_SC_M_OF_N_SHADOW shadow;
  std::memset(&shadow, 0, sizeof(shadow));
  const int read = ReadCardShadow(context, &shadow);
  if (read != 0) {
    vq::SecureZero(&shadow, sizeof(shadow));
    const std::string code = std::to_string(read);
    ReportHsmError(Tr("Error reading card, try again.\n\nERRORCODE: %d"), read, code);
    return kAuthCardError;
  }
  const auto* details = reinterpret_cast<const VQ_SC_M_OF_N_SHADOW_DETAILS*>(shadow.pbShadow);
  // The hex text is a separate copy in a wiping buffer, but `details` still points into `shadow`,
  // so `shadow` can be wiped only after SendShadow has taken the position, M and N from it.
  const vq::SecureString hex = ShadowMaterialHex(shadow);
  std::string status;
  const int code = client->SendShadow(hex, details->bPos, details->bM, details->bN, &status);
  vq::SecureZero(&shadow, sizeof(shadow));
  switch (code) {
    case 0:
      if (g_hooks.show_authenticated != nullptr) {
        g_hooks.show_authenticated(context->parent, Tr("Authenticated"),
                                   Tr("Successful authentication, you can start operating now."));
      } else {
        Ui().ShowMessage(Tr("Successful authentication, you can start operating now."), Tr("Authenticated"),
                         MessageKind::kInfo);
      }
      client->authenticated = true;
      client->login_ended = false;
      return kAuthDone;
    case 2:
      Ui().ShowMessage(Tr("Successful authentication!\nThe HSM will wait for the next Custodian."),
                       Tr("Next Custodian"), MessageKind::kInfo);
      // More custodians are needed, so `authenticated` stays unset and the connection is closed;
      // the next custodian comes in through a new call.
      MIClient::Disconnect(client);
      return kAuthNextCustodian;
    case 3:
      Ui().ShowMessage(Tr("Password entry timed out, try to authenticate again."), Tr("Password entry expired"),
                       MessageKind::kError);
      return kAuthTimedOut;
    case 7:
      ReportHsmError(Tr("Non approved operation refused."), 5123, "5123");
      return kAuthNotApproved;
    default:
      Ui().ShowMessage(Tr("Error, try to authenticate again.\nERRORCODE: ") + status, Tr("Error"),
                       MessageKind::kWarning);
      // An unlisted code goes back to the caller unchanged, so it need not be one of the
      // RemoteAuthResult values. If it is -1, RemoteAuthenticate shows its own message as well.
      return code;
  }
}

int CustodianLogin(RemoteAuthContext* context) {
  if (context->client->authenticated) return kAuthDone;
  return AuthenticateCustodian(context);
}

int RemoteAuthenticate(RemoteAuthContext* context) {
  const int result = context->client->portable ? PortableRemoteLogin(context) : CustodianLogin(context);
  // Only kAuthFailed gets this general message. The custodian path has already explained its card
  // and device errors, and a declined card (kAuthNoCard) ends without a message.
  if (result == kAuthFailed) Ui().ShowMessage(Tr("Could not authenticate"), Tr("Error"), MessageKind::kError);
  return result;
}

}  // namespace velkorcon
