// SPDX-License-Identifier: Apache-2.0
// smart_card_commands.cpp - the commands on the custodian's smart card: one
// library call each, no HSM session.
#include <cstring>

#include "native_host.h"

namespace velkornh {
namespace {

// Wipes a plain record or array when the command is done with it.
template <class T>
struct WipeOnExit {
  // A reference, not a copy: the guard must be declared after the record it wipes, so that it is
  // destroyed first, while the record still exists.
  T& value;
  // Runs on every way out of the scope, early returns and exceptions included. For an array T is
  // the array type itself, so sizeof covers the whole buffer and not a pointer.
  ~WipeOnExit() { vq::SecureZero(&value, sizeof(value)); }
};

// N is the size of the text buffer with its terminator: 119 holds 59 bytes as 118 digits and a
// NUL. A conversion that bin_2_hex refuses becomes an exception, so a shortened value never
// reaches a reply.
template <size_t N>
SecureStdString hex_of(const uint8_t* bytes, size_t count) {
  char text[N] = {};
  // The returned string is built before this guard runs, so the wipe clears only the stack copy.
  WipeOnExit<char[N]> wipe{text};
  if (!bin_2_hex(bytes, count, text)) throw std::length_error("bytes do not fit their hexadecimal form");
  return SecureStdString(text);
}

std::string hex_byte(uint8_t b) {
  char text[3] = {};
  bin_2_hex(&b, 1, text);
  return text;
}

// Reads exactly four bytes, so the caller must pass at least that many; the buffer takes eight
// digits and the NUL.
std::string hex_4(const uint8_t* bytes) {
  char text[9] = {};
  bin_2_hex(bytes, 4, text);
  return text;
}

// A C string for the library; a NUL inside would cut the text short.
bool has_nul(const SecureStdString& s) { return s.find('\0') != SecureStdString::npos; }

}  // namespace

// Reads the shadow from the card and reports it twice: whole, and split into its m, n, position
// and material. The version the card returned decides how many bytes of each are printed.
Reply get_shadow(const SecureStdString& pin) {
  std::string error;
  if (!is_valid_pin(std::string_view(pin.data(), pin.size()), &error)) return error_reply(error);
  VQ_SC_M_OF_N_SHADOW shadow{};
  // Set before the card is read, so whatever a failed read left in the record is wiped as well.
  WipeOnExit<VQ_SC_M_OF_N_SHADOW> wipe{shadow};
  const int rc = DSCReadShadow(pin.c_str(), &shadow, 0);
  if (rc != 0) return rcode_reply(rc);
  VQ_SC_M_OF_N_SHADOW_DETAILS details{};
  WipeOnExit<VQ_SC_M_OF_N_SHADOW_DETAILS> wipe_details{details};
  // The details are the same bytes seen through another layout. Copying them avoids reading the
  // shadow buffer through a pointer of another type, and makes a second secret that needs its own
  // guard.
  std::memcpy(&details, shadow.pbShadow, sizeof(details));
  Json reply{{"m", details.bM},
             {"n", details.bN},
             {"pos", details.bPos},
             {"shadow", hex_of<119>(shadow.pbShadow, get_sc_m_of_n_shadow_len(shadow.nVersion))},
             {"shadow_material", hex_of<113>(details.pbMaterial, get_sc_m_of_n_shadow_material_len(shadow.nVersion))},
             {"status", STATUS_SUCCESS},
             {"version", static_cast<int>(shadow.nVersion)}};
  return serialize(reply);
}

Reply get_sc_info() {
  VQ_SC_INFO info{};
  const int rc = DSCGetInfo(&info, 0);
  if (rc != 0) return rcode_reply(rc);
  // Must come before the ATR is printed: the size is cast to size_t there, and a negative one
  // would turn into a huge count.
  if (!is_valid_atr_length(info.nATRSize)) return error_reply("Invalid smart card ATR length");
  // Fields of the packed record are read by value: a reference to one may be
  // misaligned.
  Json reply{{"ATR", hex_of<511>(info.pbATR, static_cast<size_t>(info.nATRSize))},
             {"CSN1", hex_4(info.pbCSN1)},
             {"CSN2", hex_4(info.pbCSN2)},
             {"CardChipVersion", hex_byte(info.bCardChipVersion)},
             {"CardFamily", bounded_c_string(info.szCardFamily)},
             {"CardOSVersion", bounded_c_string(info.szCardOSVersion)},
             {"CardProductName", bounded_c_string(info.szCardProductName)},
             {"CardProgramVersion", hex_byte(info.bCardProgramVersion)},
             {"HasLegacyCard", static_cast<int>(info.bHasLegacyCard)},
             {"HasPINInfo", static_cast<int>(info.bHasPINInfo)},
             {"IRN", hex_4(info.pbIRN)},
             {"IsFormatted", static_cast<int>(info.bIsFormatted)},
             {"IsOEMKeyAvailable", static_cast<int>(info.bIsOEMKeyAvailable)},
             {"IsPINLocked", static_cast<int>(info.bIsPINLocked)},
             {"IsPINSMCOn", static_cast<int>(info.bIsPINSMCOn)},
             {"LockByte1", hex_byte(info.bLockByte1)},
             {"LockByte2", hex_byte(info.bLockByte2)},
             {"PINCKS", info.bPINCKS},
             {"PINMMPN", info.bPINMMPN},
             {"PINSCR", info.bPINSCR},
             {"PINUCR", info.bPINUCR},
             {"status", STATUS_SUCCESS}};
  return serialize(reply);
}

Reply change_pin(const SecureStdString& old_pin, const SecureStdString& new_pin) {
  std::string error;
  // The second PIN is looked at only when the first is valid, so error describes the first one
  // that failed.
  if (!is_valid_pin(std::string_view(old_pin.data(), old_pin.size()), &error) ||
      !is_valid_pin(std::string_view(new_pin.data(), new_pin.size()), &error)) {
    return error_reply(error);
  }
  const int rc = DSCChangePIN(old_pin.c_str(), new_pin.c_str(), 0);
  return rc != 0 ? rcode_reply(rc) : success_reply();
}

Reply set_label(const SecureStdString& pin, const SecureStdString& label) {
  std::string error;
  if (!is_valid_pin(std::string_view(pin.data(), pin.size()), &error)) return error_reply(error);
  // The length is counted in bytes, not characters, so a label with accented letters in UTF-8
  // reaches the limit sooner.
  if (label.size() > VQ_SC_LABEL_LEN) return error_reply("Label length exceeds maximum allowed");
  if (has_nul(label)) return error_reply("Label must not contain a NUL character");
  const int rc = DSCSetLabel(pin.c_str(), label.c_str(), 0);
  return rc != 0 ? rcode_reply(rc) : success_reply();
}

Reply get_label(const SecureStdString& pin) {
  std::string error;
  if (!is_valid_pin(std::string_view(pin.data(), pin.size()), &error)) return error_reply(error);
  // One byte more than the longest label, and zeroed, so a label of full length still ends in a
  // NUL.
  char label[VQ_SC_LABEL_LEN + 1] = {};
  const int rc = DSCGetLabel(pin.c_str(), label, 0);
  if (rc != 0) return rcode_reply(rc);
  return serialize(Json{{"label", bounded_c_string(label)}, {"status", STATUS_SUCCESS}});
}

// Takes the raw request, unlike the other commands here, and so checks the member itself: an
// absent pin and one of the wrong type get different messages. The PIN must be valid before the
// erase call is made.
Reply erase_smart_card(const Json& request) {
  if (!request.contains("pin")) return error_reply("Missing required field: pin");
  const SecureStdString* pin = string_member(request, "pin");
  if (pin == nullptr) return error_reply("Missing or invalid field: pin");
  std::string error;
  if (!is_valid_pin(std::string_view(pin->data(), pin->size()), &error)) return error_reply(error);
  const int rc = DSCErase(pin->c_str(), 0);
  return rc != 0 ? rcode_reply(rc) : success_reply();
}

}  // namespace velkornh
