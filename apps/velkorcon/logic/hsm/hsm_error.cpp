// SPDX-License-Identifier: Apache-2.0
#include "hsm/hsm_error.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "files/known_hsms.h"
#include "stores/catalogue.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"
#include "velkor.h"

namespace velkorcon {
namespace {

// Turns a numeric result code into what a person reads: a description, a documentation link, or a
// cause that fits inside a sentence. NameAndDescription is the common step: it asks the library
// for the name and text, then prefers the translated table row. DescribeHsmError and HsmErrorCause
// build on it, and ReportHsmError sends the result to the installed presenter or, without one, to
// the user interaction. The presenter pointer is the one piece of changing state here; the
// documentation host is read from the settings for each link.
constexpr const char* kLibraryCodesPath = "/hsm/local_ops/lib_codes_pt_BR/#";
constexpr const char* kHsmCodesPath = "/hsm/local_ops/hsm_codes_pt_BR/#";
// Codes from here up link to the HSM page and lower ones, negatives included, to the library page:
// 5003 goes to the first, 4999 and -21 to the second.
constexpr int kFirstHsmCode = 5000;

// Null until SetHsmErrorPresenter is called. It is atomic so that installing a presenter and
// reporting an error may happen on different threads.
std::atomic<HsmErrorPresenter> g_presenter{nullptr};

// The library's descriptions of the codes the error dialog shows most
// (transport, TLS, the API's own and the common HSM refusals), word for word,
// so that they reach the person through the catalogue in their language.
struct TranslatedDescription {
  // The text is the English catalogue key: wxTRANSLATE just marks it for extraction, and Tr looks
  // it up when the error is shown.
  int code;
  const char* text;
};
// A changed word here breaks the match with the translations. Codes may share a text, as 1007 and
// 5007 do, and then share its translation. A code without a row, such as 1009, is shown in the
// library's own words.
constexpr TranslatedDescription kTranslatedDescriptions[] = {
    {-10, wxTRANSLATE("Failed to create socket.")},
    {-11, wxTRANSLATE("Failed to resolve HSM address.")},
    {-12, wxTRANSLATE("Failed to connect to the HSM.")},
    {-13, wxTRANSLATE("Failed to send data.")},
    {-14, wxTRANSLATE("Failed to receive data.")},
    {-15, wxTRANSLATE("Invalid package size.")},
    {-16, wxTRANSLATE("Failed to set socket options.")},
    {-17, wxTRANSLATE("Failed to get socket options.")},
    {-18, wxTRANSLATE("All HSM in the load balance list are unavailable.")},
    {-19, wxTRANSLATE("Connection reset by peer.")},
    {-20, wxTRANSLATE("Connection refused.")},
    {-21, wxTRANSLATE("Connection timedout.")},
    {-22, wxTRANSLATE("Network down.")},
    {-23, wxTRANSLATE("Zero return.")},
    {-24, wxTRANSLATE("SSL error.")},
    {1, wxTRANSLATE("Failed to create new SSL context.")},
    {2, wxTRANSLATE("Failed to create TLS structure.")},
    {3, wxTRANSLATE("Failed to initiate TLS handshake with HSM.")},
    {4, wxTRANSLATE("General underlying crypto library error.")},
    {1001, wxTRANSLATE("Invalid parameter passed to the API.")},
    {1002, wxTRANSLATE("Invalid type passed to the API.")},
    {1003, wxTRANSLATE("The handle state is invalid.")},
    {1004, wxTRANSLATE("Logging not started.")},
    {1005, wxTRANSLATE("More data required.")},
    {1006, wxTRANSLATE("Invalid response from the HSM.")},
    {1007, wxTRANSLATE("Invalid context.")},
    {1008, wxTRANSLATE("Failure at key generation.")},
    {1010, wxTRANSLATE("Key does not exist.")},
    {1011, wxTRANSLATE("Invalid input data size.")},
    {1012, wxTRANSLATE("Invalid key algorithm.")},
    {5000, wxTRANSLATE("Unknown condition/scenario found.")},
    {5001, wxTRANSLATE("Network failure on the HSM.")},
    {5002, wxTRANSLATE("Security subsystem access-denied.")},
    {5003, wxTRANSLATE("Object could not be created.")},
    {5004, wxTRANSLATE("Object could not be opened.")},
    {5005, wxTRANSLATE("Object could not be deleted.")},
    {5006, wxTRANSLATE("Resource could not be allocated.")},
    {5007, wxTRANSLATE("Invalid context.")},
    {5008, wxTRANSLATE("Invalid operation.")},
    {5009, wxTRANSLATE("Invalid key.")},
    {5010, wxTRANSLATE("Requested operation must be made through encrypted channel.")},
    {5011, wxTRANSLATE("Password could not be changed.")},
    {5012, wxTRANSLATE("Object is not exportable.")},
    {5013, wxTRANSLATE("User already exists.")},
    {5014, wxTRANSLATE("Invalid user name.")},
    {5015, wxTRANSLATE("User could not be created.")},
    {5016, wxTRANSLATE("No more log slots available.")},
    {5017, wxTRANSLATE("User could not be deleted.")},
    {5018, wxTRANSLATE("The master user cannot be deleted.")},
    {5019, wxTRANSLATE("Operation not implemented.")},
    {5020, wxTRANSLATE("User not found.")},
    {5021, wxTRANSLATE("Invalid payload.")},
    {5022, wxTRANSLATE("Object already exists.")},
    {5023, wxTRANSLATE("Invalid object name.")},
    {5024, wxTRANSLATE("Object is in use.")},
    {5037, wxTRANSLATE("Certificate expired.")},
    {5039, wxTRANSLATE("Certificate not found.")},
    {5071, wxTRANSLATE("The master user cannot be recreated.")},
    {5120, wxTRANSLATE("Security subsystem access-denied and user blocked.")},
    {5176, wxTRANSLATE("Password policy could not be read.")},
    {5177, wxTRANSLATE("Password blocked by policy.")},
    {5178, wxTRANSLATE("Password expired.")},
};

// A host name or address with an optional port: anything else in the
// setting would let it choose more of the link than its host.
bool IsUsableHost(const std::string& host) {
  // 253 is the longest a DNS name can be in text form. An empty setting fails here too, which is
  // how a missing host leads to no link.
  if (host.empty() || host.size() > 253) return false;
  // The unsigned type matters: std::isalnum has undefined behaviour for a negative char, which a
  // non-ASCII byte could be.
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':')) return false;
  }
  return true;
}

// The anchor is written by the caller; only the characters of a code pass.
std::string AnchorText(const std::string& text) {
  std::string out;
  // Other characters are dropped, not escaped, so 5003"><x becomes 5003x and cannot end the link
  // early.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-') out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

// The listed codes are failures during or after sending, when the HSM may already have had the
// request. A refused connection falls to the default because nothing was sent, and so does a
// refusal by the HSM, which is itself an answer.
bool ReplyMayBeLost(int code) {
  switch (code) {
    case D_SEND_FAILED:
    case D_RECV_FAILED:
    case D_INVALID_PACKAGE_SIZE:
    case D_RESET_BY_PEER_ERROR:
    case D_CONNECTION_TIMEDOUT_ERROR:
    case D_NETWORK_DOWN_ERROR:
    case D_SSL_ZERO_RETURN_ERROR:
    case D_SSL_ERROR:
    case D_INVALID_RESPONSE:
      return true;
    default:
      return false;
  }
}

// Narrower than ReplyMayBeLost: a time-out is true in both, but after a reset or an unreadable
// reply the outcome is unknown yet no longer moving.
bool OutcomeMayStillChange(int code) { return code == D_CONNECTION_TIMEDOUT_ERROR; }

// The result points to a string literal, so it stays valid and must not be freed. It is still
// English; the caller passes it to Tr.
const char* TranslatableErrorDescription(int code) {
  for (const TranslatedDescription& row : kTranslatedDescriptions) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}

std::string HsmErrorLink(int code, const std::string& code_text) {
  const std::string host = ReadGeneralSetting(kDocumentationHostKey);
  // The host is checked before it is joined to the link, so an unusable setting gives no link
  // instead of a wrong one.
  if (!IsUsableHost(host)) return std::string();
  // The caller's text becomes the anchor just for these codes: 777777 with "x777" ends in #x777.
  // Below 5000 the number itself is used and the text is ignored.
  if (code >= kFirstHsmCode) return "https://" + host + kHsmCodesPath + AnchorText(code_text);
  return "https://" + host + kLibraryCodesPath + std::to_string(code);
}

namespace {

// The library's name and description of `code`, the description in the
// person's language where the catalogue has it.
void NameAndDescription(int code, std::string* name_out, std::string* description_out) {
  // The library writes at most 44 and 62 bytes; the buffers stay generous.
  char name[2048] = {};
  char description[2048] = {};
  // Both buffers start zeroed, so they read as empty strings even if nothing is written to them.
  DGetErrorString(code, name, description);
  *name_out = name;
  const char* translatable = TranslatableErrorDescription(code);
  *description_out = translatable != nullptr ? Tr(translatable) : std::string(description);
  // The code alone cannot say which of the file's rules is broken; the file
  // is this user's, so the page says it.
  if (code == D_KNOWN_HSMS_UNUSABLE) {
    // The fault goes on a line of its own after the description, and nothing is added when no
    // fault is found.
    const std::string fault = vq::platform::KnownHsmsFileFault(vq::platform::KnownHsmsPath());
    if (!fault.empty()) *description_out += "\n" + fault;
  }
}

}  // namespace

HsmErrorText DescribeHsmError(int code, const std::string& code_text) {
  HsmErrorText out;
  std::string description;
  NameAndDescription(code, &out.name, &description);
  // The library marks a code it does not know by this name. The caller's text then replaces the
  // number, so 777777 with "x777" reads "Error Code: x777".
  const bool listed = out.name != "NOT_LISTED_ERROR";
  // The trailing space and the leading line break belong to the catalogue keys, so a translation
  // has to carry them as well.
  out.description = Tr("Error Code: ") + (listed ? std::to_string(code) : code_text) +
                    Tr("\nError Description: ") + description;
  out.link = HsmErrorLink(code, code_text);
  return out;
}

std::string HsmErrorCause(int code) {
  std::string name;
  std::string description;
  NameAndDescription(code, &name, &description);
  while (!description.empty() && (description.back() == '.' || description.back() == ' ')) description.pop_back();
  // This follows the trimming so that a description made of nothing but dots and spaces also
  // counts as unknown. The number is still added: "unknown error (error 777777)".
  if (description.empty() || name == "NOT_LISTED_ERROR") description = Tr(wxTRANSLATE("unknown error"));
  // The template is translated as a whole, which lets a language word the part in brackets its own
  // way.
  return FillIn(Tr(wxTRANSLATE("%s (error %s)")), {description, std::to_string(code)});
}

// The new presenter replaces the former one, and nullptr brings back the plain message.
void SetHsmErrorPresenter(HsmErrorPresenter presenter) { g_presenter.store(presenter); }

void ReportHsmError(const std::string& message, int code, const std::string& code_text) {
  // The pointer is loaded once into a local, so the one tested is the one called even if another
  // thread changes it in between.
  if (HsmErrorPresenter presenter = g_presenter.load(); presenter != nullptr) {
    presenter(message, code, code_text);
    return;
  }
  const HsmErrorText text = DescribeHsmError(code, code_text);
  // The link gets its own line, and without one no empty line is left behind. The caller's message
  // is not used on this path.
  Ui().ShowMessage(text.link.empty() ? text.description : text.description + "\n" + text.link, Tr(kHsmErrorTitle),
                   MessageKind::kError);
}

}  // namespace velkorcon
