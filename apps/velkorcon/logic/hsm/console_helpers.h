// SPDX-License-Identifier: Apache-2.0
// console_helpers.h - small functions the console's pages share: the
// stored user's permission mask, the last HSM's serial number, a digest
// and random numbers, the program's own path and translation catalog.
#ifndef VELKORCON_CONSOLE_HELPERS_H
#define VELKORCON_CONSOLE_HELPERS_H

#include <cstdint>
#include <string>

#include "stores/saved_credentials.h"

namespace velkorcon {

// Appends "Telemetry activated." or "Telemetry not activated.".
void TelemetryStatusText(std::string* text, bool activated);

// The permission mask of the stored HSM user: 1 when no session opens or
// the credential store cannot be read, 0 when the HSM refuses the request
// (after the message "Error getting user permissons.").
uint32_t GetStoredUserAcl();

// The serial number of the HSM at "lastip"; empty when it cannot be read,
// and then `result`, when given, holds the failing request's code.
std::string GetLastHsmSerial(int* result = nullptr);

// SHA-256 of the text's bytes computed by the HSM, as lower-case
// hexadecimal. A session that cannot be opened shows "Could not connect to
// HSM." and gives false.
bool HsmDigest(const std::string& text, std::string* digest);
std::string HsmDigestHex(const std::string& text);
// The same digest without a message: the HSM's or the library's result,
// for a caller that words the failure itself.
int HsmDigestQuiet(const std::string& text, std::string* digest);

// Uniform in [low, high], both included, from an engine made and seeded
// for this call. With high < low the range is read the other way round.
int RandomInRange(int low, int high);

vq::SecureString GetP11CredentialPassword();

// The running program's full path ("/proc/self/exe").
std::string GetExecutablePath();
// "pt_BR/VelkorCon.mo" beside the program.
bool HasTranslationCatalog();
// The same test for a given program path.
bool HasTranslationCatalogBeside(const std::string& program_path);

}  // namespace velkorcon

#endif  // VELKORCON_CONSOLE_HELPERS_H
