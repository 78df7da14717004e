// SPDX-License-Identifier: Apache-2.0
#include "provider/csp_helpers.h"

#include <wx/intl.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "hsm/hsm_error.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/saved_credentials.h"
#include "hsm/user_interaction.h"
#include "velkor.h"
#include "vq_secure.h"

namespace velkorcon {
namespace {

// Carries out single HSM actions on behalf of other pages. Backup, restore, binding and unbinding
// share one path: open a session with the stored login, start a ChangingOperationScope, make one
// library call through RunHsmCall, then hand its code to SetOutcomeByCode and return it. A session
// that fails to open returns before the scope exists, so no operation is announced for it. The
// connection test opens no session here and takes its result from a child process.
constexpr const char* kRestorePrompt = wxTRANSLATE("Please enter the backup file password");
// wxTRANSLATE only marks the literal for the catalogue; the lookup happens in Tr at the call, so
// the constant keeps the English text.
constexpr const char* kBackupPrompt =
    wxTRANSLATE("Please enter a password for the backup file with at least 8 caracters and maximum of 32");
constexpr const char* kCspTestFailedText = "Could not connect to CSP/HSM.\nError Code: %d";

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. For "é",
// bytes C3 A9, C3 masks to C0 and counts while A9 masks to 80 and does not, giving 1.
size_t CharCount(std::string_view text) {
  size_t chars = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars;
}

// A text the library takes as a writable C string.
std::vector<char> CText(const std::string& text) {
  std::vector<char> out(text.begin(), text.end());
  // The range copy brings no terminator. With it, even an empty text gives a one-byte buffer with
  // a valid data().
  out.push_back('\0');
  return out;
}

}  // namespace

int BackupHsmData(const std::string& path, int direction) {
  const char* prompt = direction != 0 ? kRestorePrompt : kBackupPrompt;
  std::optional<vq::SecureString> typed = Ui().AskSecret(Tr(prompt), Tr("Enter password"));
  // A cancelled prompt, a password too long and one too short all return -1, so a caller cannot
  // tell them apart.
  if (!typed) return -1;
  vq::SecureString password(std::move(*typed));
  typed.reset();
  // A longer password is refused, never cut: a cut one would protect the
  // file with a password the person never typed.
  if (!SecretFits(password.view(), kBackupPasswordMaxChars, Tr("Enter password"))) return -1;
  if (CharCount(password.view()) < kBackupPasswordMinChars) {
    Ui().ShowMessage(Tr("Please enter a password with 8 or more caracters"), Tr("Enter 8 or more caracters"),
                     MessageKind::kWarning);
    return -1;
  }
  // Opened only after the password has passed both length checks, so a refused one costs no
  // connection.
  ScopedHsmSession session;
  const int opened = OpenStoredSession(false, session.out());
  if (opened != D_SUCCESS) return opened;
  std::vector<char> file = CText(path);
  // A backup reads the HSM, a restore writes it: either is waited for by a
  // quit, the backup for its file.
  ChangingOperationScope operation(
      direction != 0 ? FillIn(Tr(wxTRANSLATE("The restore of the HSM's data from \"%s\"")), {path})
                     : FillIn(Tr(wxTRANSLATE("The backup of the HSM's data to \"%s\"")), {path}),
      direction != 0 ? Tr(wxTRANSLATE("the HSM may hold part of the backup's data"))
                     : FillIn(Tr(wxTRANSLATE("the file \"%s\" may be left incomplete")), {path}));
  // The library takes the password as a writable text: the wiped buffer
  // itself, NUL-terminated, so no other copy is made.
  const int rv = RunHsmCall([&] { return DBackupData(session.get(), file.data(), password.data(), direction); });
  operation.SetOutcomeByCode(rv, direction != 0 ? Tr(wxTRANSLATE("The HSM took the backup's data."))
                                                : FillIn(Tr(wxTRANSLATE("The HSM's data is in \"%s\".")), {path}));
  return rv;
}

int BindHsm(const std::string& bind_string) {
  ScopedHsmSession session;
  const int opened = OpenStoredSession(false, session.out());
  if (opened != D_SUCCESS) return opened;
  std::vector<char> text = CText(bind_string);
  ChangingOperationScope operation(Tr(wxTRANSLATE("The telemetry binding of the HSM")),
                                   Tr(wxTRANSLATE("the HSM may be bound to the telemetry service")));
  const int rv = RunHsmCall([&] { return DVSBindHSM(session.get(), text.data(), 0); });
  // Zeroed whatever the call returned; size() includes the terminator.
  vq::SecureZero(text.data(), text.size());
  operation.SetOutcomeByCode(rv, Tr(wxTRANSLATE("The HSM is bound to the telemetry service.")));
  return rv;
}

int UnbindHsm() {
  ScopedHsmSession session;
  const int opened = OpenStoredSession(false, session.out());
  if (opened != D_SUCCESS) return opened;
  ChangingOperationScope operation(Tr(wxTRANSLATE("The telemetry unbinding of the HSM")),
                                   Tr(wxTRANSLATE("the HSM may still be bound to the telemetry service")));
  const int rv = RunHsmCall([&] { return DVSUnbindHSM(session.get(), 0); });
  operation.SetOutcomeByCode(rv, Tr(wxTRANSLATE("The HSM is no longer bound to the telemetry service.")));
  return rv;
}

int TestCspConnection(bool cloud) {
  const int code = RunCallTestMode(cloud ? kCloudCallTestArgument : kCspCallTestArgument);
  // Success is 100 and not the usual 0, so a child that merely exits normally is reported as an
  // error.
  if (code == kCspCallTestPassed)
    Ui().ShowMessage(Tr("Connection OK!"), Tr("OK"), MessageKind::kInfo);
  else
    ReportHsmError(kCspTestFailedText, code, std::to_string(code));
  return code;
}

}  // namespace velkorcon
