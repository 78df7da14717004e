// SPDX-License-Identifier: Apache-2.0
// ca_issuance.cpp - the registration service client and the issuance
// procedure (see ca_issuance.h).
#include "certificates/ca_issuance.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "certificates/cert_store_helpers.h"
#include "hsm/console_helpers.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_work.h"
#include "stores/catalogue.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"
#include "velkor.h"
#include "vq_number.h"

namespace velkorcon {
namespace {

using nlohmann::json;

// One set of services is built from the defaults on first use and shared by the functions of this
// namespace. It is handed out by reference, so SetIssuanceServices can replace the posts, digests,
// key operations, waits and settings reads used below in one step.
IssuanceServices& Services() {
  static IssuanceServices services = DefaultIssuanceServices();
  return services;
}

// The result of the last digest asked for.
int& LastDigestResult() {
  // Digest returns text only, so the code of a failure waits here. It holds for the latest digest
  // alone: RequestIssue reads it right after the one that failed, before another call can
  // overwrite it.
  static int result = D_SUCCESS;
  return result;
}

// While set, a digest that cannot be had shows nothing: the issue request
// words its failure itself, naming what is left on the HSM.
bool& QuietDigests() {
  static bool quiet = false;
  return quiet;
}

// An empty return is the one sign of failure, and the reason is then in LastDigestResult. Unless
// QuietDigests is set, the failure has also been shown by the time this returns.
std::string Digest(const std::string& text) {
  std::string digest;
  LastDigestResult() = Services().digest(text, &digest);
  // A service that failed may still have written part of its output; clearing it keeps a failed
  // digest from being taken for a real one.
  if (LastDigestResult() != D_SUCCESS) digest.clear();
  if (digest.empty()) {
    // Success with no text counts as a failure too. It gets a failing code, so a caller that finds
    // an empty digest never goes on to report D_SUCCESS as the cause.
    if (LastDigestResult() == D_SUCCESS) LastDigestResult() = D_ERR_UNKNOWN;
    if (!QuietDigests()) Ui().ShowMessage(Tr("Could not connect to HSM."), Tr("ERROR"), MessageKind::kInfo);
  }
  return digest;
}

// A refused login: another try with the same password could lock the user.
bool LoginRefused(int code) {
  // Any other failing code, a lost reply among them, counts as not refused, so RunStages still
  // tries to remove the key it made after such an error.
  return code == D_ERR_ACCESS_DENIED || code == D_AUTH_FAILED || code == D_ERR_ACCESS_DENIED_USR_BLOCKED;
}

// A member path read from a parsed reply; null when a step is missing.
const json* Member(const json& root, std::initializer_list<const char*> path) {
  // The pointer returned points into root, so it holds only while the parsed document lives and is
  // not changed. An empty path gives root itself.
  const json* node = &root;
  for (const char* name : path) {
    // A step into an array, a string or a number counts as a missing member, the same as a name
    // that is not there.
    if (!node->is_object()) return nullptr;
    auto it = node->find(name);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// Missing, null and non-text members all give nullopt, while an empty string is a value of its
// own. A number is not turned into text: a stage sent as 2 instead of "2" is not accepted here.
std::optional<std::string> TextMember(const json& root, std::initializer_list<const char*> path) {
  const json* node = Member(root, path);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// The authority answers in its own language: the box says in the user's
// language that it refused, and quotes its text only as the detail.
// While the issuance's steps run, the refusal waits here and opens the
// step's one failure box.
std::optional<std::string>& HeldRefusal() {
  // No value means no refusal is waiting; that is not the same as a refusal whose text is empty,
  // which still opens a box.
  static std::optional<std::string> held;
  return held;
}
bool& HoldRefusals() {
  static bool hold = false;
  return hold;
}

// Shows the refusal at once, or stores it while a RefusalsHeld object is alive. ParseReply and
// FetchIssuedCertificate both report through here, so neither has to know whether the stage loop
// is running.
void ShowAuthorityRefusal(const std::string& authority_text) {
  std::string words =
      FillIn(Tr(wxTRANSLATE("The certificate authority refused the request. Its answer: \"%s\"")), {authority_text});
  if (HoldRefusals()) {
    // A second refusal is added below the first with a blank line between them, so a refusal met
    // while validating again does not push out the one already waiting.
    HeldRefusal() = HeldRefusal() ? *HeldRefusal() + "\n\n" + words : words;
    return;
  }
  Ui().ShowMessage(words, Tr("Failed"), MessageKind::kError);
}

// Holds the authority's refusals for the steps' failure box; one that no
// box took is shown as it was when the steps end.
struct RefusalsHeld {
  // Holding is a plain flag and not a count: a second object made inside the life of the first
  // would end the holding for both. Text left from before is dropped, so the first failure box
  // cannot open with an old refusal.
  RefusalsHeld() {
    HoldRefusals() = true;
    HeldRefusal().reset();
  }
  ~RefusalsHeld() {
    HoldRefusals() = false;
    if (HeldRefusal()) Ui().ShowMessage(*HeldRefusal(), Tr("Failed"), MessageKind::kError);
    HeldRefusal().reset();
  }
  // The refusal held, taken for the box.
  static std::string Take() {
    // Taking the text also empties the store, so the destructor does not show the same refusal a
    // second time.
    std::string words = HeldRefusal().value_or(std::string());
    HeldRefusal().reset();
    return words;
  }
};

// The parse, then the error-object test, as every request operation does
// them: 0 to go on, else the operation's result.
int ParseReply(const std::string& reply, json* parsed) {
  *parsed = json::parse(reply, nullptr, false);
  // The parse is asked not to throw: text that is not JSON comes back as a discarded value, which
  // is tested before any member is read.
  if (parsed->is_discarded()) return kRequestNotJson;
  if (!IsErrorReply(reply)) return kRequestOk;
  const json* code = Member(*parsed, {"mensagem", "erro", "codigo"});
  const auto text = TextMember(*parsed, {"mensagem", "erro", "mensagem"});
  // An error object counts only with both a whole-number code and a text; with either one missing
  // the reply is treated as unreadable.
  if (code == nullptr || !code->is_number_integer() || !text) return kRequestNotJson;
  const int64_t value = code->get<int64_t>();
  // The range is tested before the cast to int. A code of 4294967296 would otherwise be cut to 0
  // on a 32-bit int and pass for success.
  if (value < INT_MIN || value > INT_MAX) return kRequestNotJson;
  // A code of 0 is still an error: it must not read as success.
  const int rv = value == 0 ? kRequestNotJson : static_cast<int>(value);
  // A refused nonce is left to the caller: the stage loop validates again and repeats the step,
  // and ValidateOnServers shows its own words. Other codes are reported here, so callers need only
  // return them.
  if (rv != kServerNonceError) ShowAuthorityRefusal(*text);
  return rv;
}

// For a request "abc" this gives {"mensagem":"abc"}. The string made here is both digested and
// posted, so it must be built once and used for both. The request has to be valid UTF-8, as dump
// throws on anything else by default.
std::string MessageWithRequest(const std::string& request) { return json{{"mensagem", request}}.dump(); }

// Callers with no interest in cookies pass null; a local string then takes them, so the post
// service gets a valid pointer either way.
bool Post(const std::string& url, const HttpHeaders& headers, const std::string& body, std::string* reply,
          std::string* cookies) {
  std::string jar;
  return Services().post(url, headers, body, reply, cookies != nullptr ? cookies : &jar);
}

// Items keep their order, lose the blanks and tabs around them and are dropped when nothing is
// left: " a ; ;b" gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    // For an item of blanks alone both searches find nothing. The first erase then removes the
    // whole item, and the second starts at npos + 1, which is 0, and so does nothing to the empty
    // string.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

// False means that the user cancelled at a step whose table entry honours a cancel. At other steps
// a cancel is ignored, and a step number that is not in the table shows nothing and lets the work
// go on.
bool Progress(int step) {
  for (const IssuanceStep& s : kIssuanceSteps) {
    if (s.step != step) continue;
    const bool go_on = Ui().UpdateProgress(s.value, Tr(s.text));
    return go_on || !s.cancel_checked;
  }
  return true;
}

// Takes the untranslated text, which callers mark with wxTRANSLATE so that it reaches the
// catalogue, and translates it here. Text that is already translated must not be passed.
void ShowError(const char* text) { Ui().ShowMessage(Tr(text), Tr("Error"), MessageKind::kError); }

// What an issued certificate on the HSM lacks when its personal store
// copy is not whole.
std::string IssuedCopyCause(int stored) {
  // Each text finishes the sentence "... are on that HSM, but %s" in RunStages, which is why they
  // start in lower case. kStoreLinked has no case of its own and would get the general failure
  // text, so the caller tests for it first.
  switch (stored) {
    case kStoreContainerFailed:
      return Tr(wxTRANSLATE("the provider's file could not take the container that links it to its key: the "
                            "certificate in the personal store is not linked to the key."));
    case kStoreNotAssociated:
      return Tr(wxTRANSLATE("the HSM did not write the metadata that associates the key with its certificate: the "
                            "certificate is in the personal store, the metadata is not written."));
    case kStoreAssociationUnknown:
      return Tr(wxTRANSLATE("the HSM's reply to writing the metadata that associates the key with its certificate "
                            "was lost: the certificate is in the personal store, the metadata may have been "
                            "written."));
    case kStoreAttributesUnread:
      return Tr(wxTRANSLATE("could not read the attributes of the key and its certificate object on the HSM, "
                            "so no association was sent: the certificate is in the personal store, the metadata is not "
                            "written."));
    case kStoreNoHsmSession:
      return Tr(wxTRANSLATE("could not open a session with the HSM, so no association was sent: the certificate "
                            "is in the personal store, the metadata is not written."));
    case kStoreHalfAssociated:
      return Tr(wxTRANSLATE("the HSM wrote the certificate object's part of the metadata that associates the key "
                            "with its certificate but refused the key's: the certificate is in the personal store, "
                            "the key's metadata is not written."));
    case kStoreKeyMetadataUnknown:
      return Tr(wxTRANSLATE("the HSM wrote the certificate object's part of the metadata that associates the key "
                            "with its certificate, but its reply to the key's was lost: the certificate is in the "
                            "personal store, the key's metadata may have been written."));
    case kStoreContainerBlocked:
      // The container's name comes from what the last install left behind, so this has to be asked
      // before another certificate is installed.
      return FillIn(Tr(wxTRANSLATE("the provider's file already has the container %s for this certificate, linked "
                                   "to another key: the certificate is not in the personal store.")),
                    {LastBlockingContainer()});
    case kStoreNotLinked:
      return Tr(wxTRANSLATE("the certificate in the personal store could not be linked to its key."));
    default: {
      const vq::platform::StoreWriteFailure failure = LastIssuedStoreFailure();
      // The recorded file failure is quoted only when the add itself failed and a path was
      // recorded. Other codes get the general sentence, so a file that had no part in the outcome
      // is not blamed.
      if (stored == kStoreAddFailed && !failure.path.empty()) {
        return FillIn(Tr(wxTRANSLATE("the personal store could not write %s (%s): the certificate is not in the "
                                     "personal store.")),
                      {failure.path, FileWriteCause(failure.path, failure.error)});
      }
      return Tr(wxTRANSLATE("the personal store could not save it: the certificate is not in the personal store."));
    }
  }
}

// The HSM's result as the error dialog words it (code, translated
// description and the documentation link when one is set).
std::string HsmCause(int code) {
  const HsmErrorText text = DescribeHsmError(code, std::to_string(code));
  return text.link.empty() ? text.description : text.description + "\n" + text.link;
}

// Builds the paragraphs of a box. The blank line goes in only between two texts, and an empty
// sentence adds nothing, so callers can pass the result of a step that had nothing to say.
void AddSentence(std::string* text, const std::string& sentence) {
  if (!sentence.empty()) *text += (text->empty() ? "" : "\n\n") + sentence;
}

// Gives renamed keys their names back, the last renamed first; each key
// that keeps its new name is said.
std::string GiveNamesBack(const std::vector<std::pair<std::string, std::string>>& renamed, const std::string& serial,
                          bool* all_back = nullptr) {
  // Each pair is {old name, name it was given}. The order matters when one name was freed twice:
  // with K renamed to K_old_a and later another K to K_old_b, going backwards gives K to the
  // latest holder. The rename of K_old_a then finds the name taken, and the words say that it
  // keeps its new one.
  std::string words;
  if (all_back != nullptr) *all_back = true;
  for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
    const int rv = Services().rename_object(it->second, it->first);
    // One key that keeps its new name is enough to clear the flag, but the loop goes on, so the
    // remaining keys still get their try.
    if (rv != D_SUCCESS && all_back != nullptr) *all_back = false;
    if (rv == D_SUCCESS) {
      AddSentence(&words, FillIn(Tr(wxTRANSLATE("Your old key got its name %s back.")), {it->first}));
    } else {
      AddSentence(&words, FillIn(Tr(wxTRANSLATE("Your old key %s keeps the name %s on the HSM %s.")),
                                 {it->first, it->second, serial}));
    }
  }
  return words;
}

}  // namespace

// Binds each service to the real network, HSM, clock and settings functions. The lambdas also turn
// raw buffers into strings and vectors and release them, so the procedure itself owns no library
// memory.
IssuanceServices DefaultIssuanceServices() {
  IssuanceServices s;
  s.post = [](const std::string& url, const HttpHeaders& headers, const std::string& body, std::string* reply,
              std::string* cookies) { return HttpPost(url, headers, &body, reply, cookies); };
  s.digest = [](const std::string& text, std::string* digest) { return HsmDigestQuiet(text, digest); };
  s.random_in_range = [](int low, int high) { return RandomInRange(low, high); };
  s.unix_time = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  s.wait = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  s.read_setting = [](const std::string& key, const std::string& group) { return ReadSetting(key, group); };
  s.generate_csr = [](const std::string& key_name, std::string* pem) {
    BYTE* request = nullptr;
    DWORD length = 0;
    const int rv = GenerateKeyCsr(&request, &length, key_name);
    if (rv == D_SUCCESS && request != nullptr) {
      // The final line feed became a NUL: the text ends there.
      pem->assign(reinterpret_cast<const char*>(request), strnlen(reinterpret_cast<const char*>(request), length));
    }
    // The request is released whatever the result was, as a failing call may still have set the
    // pointer. On failure pem keeps what it held before.
    if (request != nullptr) DFree(request);
    return rv;
  };
  s.sign_hash = [](const std::vector<uint8_t>& hash, const std::string& key_name, std::vector<uint8_t>* out) {
    BYTE* signature = nullptr;
    DWORD length = 0;
    // The last argument is twice the number of bytes, the length the hash has when written in hex:
    // 64 for a hash of 32 bytes.
    const int rv = SignWithHsmKey(hash.data(), &signature, &length, key_name, hash.size() * 2);
    if (signature != nullptr) {
      if (rv == D_SUCCESS) out->assign(signature, signature + length);
      // This buffer is released with delete[], while the certificate request above goes back
      // through DFree. The two must not be exchanged, since each has to match the way its memory
      // was obtained.
      delete[] signature;
    }
    return rv;
  };
  s.install = [](const std::string& pem, const std::string& key_name, int* store_result) {
    return InstallIssuedCertificate(pem, key_name, store_result);
  };
  s.generate_key = [](const std::string& key_name) { return GenerateHsmKey(key_name); };
  s.rename_object = [](const std::string& from, const std::string& to) { return RenameHsmObject(from, to); };
  s.remove_object = [](const std::string& name) { return RemoveHsmObject(name); };
  s.random_hex = [](size_t bytes) {
    std::string out;
    RandomHex(&out, bytes);
    return out;
  };
  return s;
}

const IssuanceServices& CurrentIssuanceServices() { return Services(); }

// Returns the set that was in use, so a caller can put it back afterwards. The exchange takes no
// lock and so must not happen while an issuance is running.
IssuanceServices SetIssuanceServices(IssuanceServices services) {
  IssuanceServices before = std::move(Services());
  Services() = std::move(services);
  return before;
}

// The random part is not padded, so the length varies: 42 drawn at second 1700000000 gives
// "421700000000", and 7 gives "71700000000".
std::string MakeNonce1() {
  return std::to_string(Services().random_in_range(1, 9999)) + std::to_string(Services().unix_time());
}

std::string ComputeRequestHmac(bool issue, const std::string& nonce1, const std::string& nonce2,
                               std::string_view password, const std::string& message, const std::string& counter) {
  // The digest service takes a std::string: the text with the password is
  // built in one block, reserved up front so no reallocation leaves a copy,
  // and wiped once digested.
  std::string inner;
  // The sum covers the counter and the second nonce even when they are not used. That reserves at
  // most a few bytes too many and keeps one size for both forms.
  inner.reserve(nonce1.size() + password.size() + counter.size() + nonce2.size());
  inner.append(nonce1).append(password);
  // Only the issue request mixes in the counter and the server's nonce, and in that order. With
  // nonce1 "42", password "pw", counter "1" and nonce2 "n2" the inner text is "42pw1n2"; the other
  // requests digest "42pw" and ignore both arguments.
  if (issue) inner.append(counter).append(nonce2);
  const std::string first = Digest(inner);
  vq::SecureZero(inner.data(), inner.size());
  // A failed digest is not asked again: the HSM may have refused the login.
  if (first.empty()) return std::string();
  // The message joins in the second round, after the digest of the first. The result is empty when
  // this digest fails, and LastDigestResult then has the code.
  return Digest(first + message);
}

// Reads lines of fields parted by tabs and returns the first filled field after the name
// PHPSESSID. A line ending in "...0<tab>PHPSESSID<tab>abc" gives "abc"; a list without that name
// gives an empty string.
std::string ExtractSessionCookie(const std::string& cookie_list) {
  size_t start = 0;
  while (start < cookie_list.size()) {
    // Either character ends a line. A CR LF pair therefore yields an empty line between the two,
    // which the test below skips.
    size_t end = cookie_list.find_first_of("\r\n", start);
    if (end == std::string::npos) end = cookie_list.size();
    const std::string line = cookie_list.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.find("PHPSESSID") == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t f = 0;
    while (f <= line.size()) {
      size_t t = line.find('\t', f);
      if (t == std::string::npos) t = line.size();
      fields.push_back(line.substr(f, t - f));
      f = t + 1;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      // The earlier search accepts the name anywhere in the line; here the whole field must equal
      // it, so a field such as XPHPSESSID is passed over.
      if (fields[i] != "PHPSESSID") continue;
      for (size_t j = i + 1; j < fields.size(); ++j) {
        if (!fields[j].empty()) return fields[j];
      }
      // A line that has the name but no value ends the search with an empty result; later lines
      // are not looked at.
      return "";
    }
  }
  return "";
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Either the whole text converts or the buffer is left empty. An empty text succeeds with no
// bytes, so a caller that needs data must test for that itself, as SignTermHash does.
bool HexToNewBuffer(const std::string& hex, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      bytes->clear();
      return false;
    }
    // The first digit of a pair is the high half: "4F" becomes 4 * 16 + 15 = 79.
    bytes->push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

// The library is called twice, first without an output buffer to learn the size and then to fill
// one of that size. An empty string stands for every failure, and for empty input as well.
std::string BytesToBase64(const uint8_t* bytes, size_t length) {
  // The upper bound keeps the length within what the cast to DWORD can hold.
  if (length == 0 || length > 0xFFFFFFF) return "";
  std::vector<BYTE> data(bytes, bytes + length);
  DWORD size = 0;
  DByteArray2Base64(data.data(), static_cast<DWORD>(length), nullptr, &size, TRUE);
  if (size == 0) return "";
  std::string out(size, '\0');
  if (DByteArray2Base64(data.data(), static_cast<DWORD>(length), out.data(), &size, TRUE) == nullptr) return "";
  // The size asked for may count a closing NUL; cutting at the first one keeps it out of the
  // string.
  out.resize(strnlen(out.c_str(), out.size()));
  return out;
}

std::string UIntToHexText(uint32_t value) {
  // Eight hex digits hold the largest 32-bit value, and the ninth place is for the NUL. There is
  // no padding: 255 gives "FF" and 0 gives "0".
  char text[9];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// Leaves letters, digits and - . _ ~ as they are and writes every other byte as % and two hex
// digits. A space becomes %20, a plus %2B, and an e with an acute accent in UTF-8 becomes %C3%A9.
std::string PercentEncode(const std::string& value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned. With a signed char, bytes from 0x80 up would be negative,
  // which isalnum does not accept and which would index before the start of the digit table.
  for (const unsigned char c : value) {
    // Under some locales isalnum also accepts letters above 0x7F; the second test sends those
    // bytes to the escaping branch.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// The match is on the raw text, from the opening brace and without blanks. An error object spaced
// or ordered differently is not recognised here and reaches the callers' own member checks.
bool IsErrorReply(const std::string& reply) { return reply.find("{\"mensagem\":{\"erro\"") != std::string::npos; }

std::optional<int32_t> ParseStage(const std::string& text) {
  // The whole field is the number (blanks around it aside): "1abc" or "1e3"
  // is no stage, and every value the field holds reads back, its lowest too.
  int64_t value = 0;
  if (!vq::ParseTrimmedNumber(text, INT32_MIN, INT32_MAX, &value)) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Zeros lost from the front of a short number are put back: "1234567890" becomes "01234567890".
// Text of 11 characters or more, such as a CNPJ of 14 digits, is returned unchanged.
std::string PadCpfCnpj(std::string text) {
  while (text.size() < 11) text.insert(text.begin(), '0');
  return text;
}

// The service takes the key first and the group second. The value must match exactly; anything
// else, an absent setting included, selects the production servers.
bool IsTestServers() { return Services().read_setting("server", "environment") == "homologacao"; }

// The setting holds addresses parted by semicolons, and their order is the order in which they are
// tried. Each has to end in a slash, because QueryServerPool puts its path straight after it.
std::vector<std::string> RegistrationBaseUrls(bool test) {
  return SplitList(Services().read_setting(test ? kRegistrationUrlsTestKey : kRegistrationUrlsKey,
                                           kIssuanceSettingsGroup));
}

std::string DiscoveryBody(const std::string& request) { return "solicitacao=" + PercentEncode(request); }

// Carries the same four fields as SessionBody, with the hmac ahead of the message. The hmac is
// computed over the plain message, and the escaping is applied only here.
std::string ValidationBody(const std::string& request, const std::string& hmac, const std::string& message,
                           const std::string& nonce1) {
  return "solicitacao=" + PercentEncode(request) + "&hmac=" + PercentEncode(hmac) +
         "&mensagem=" + PercentEncode(message) + "&nonce1=" + PercentEncode(nonce1);
}

std::string SessionBody(const std::string& request, const std::string& message, const std::string& hmac,
                        const std::string& nonce1) {
  return "solicitacao=" + PercentEncode(request) + "&mensagem=" + PercentEncode(message) +
         "&hmac=" + PercentEncode(hmac) + "&nonce1=" + PercentEncode(nonce1);
}

// The dump writes the members in alphabetical order, not in the order listed. The hmac covers
// these exact characters, so RequestIssue has to post the very string it digested and not build
// the message again.
std::string IssueMessage(const std::string& app_id, const std::string& nonce1, const std::string& token,
                         const std::string& serial, const std::string& csr, const std::string& term_signature) {
  json message = {
      {"app", {{"appid", app_id}, {"nonce", nonce1}, {"token", token}}},
      {"computador", serial},
      {"csr", csr},
      {"interfaces", json::array({{{"ip", "127.0.0.1"}, {"mac", "AA:BB:CC:DD:EE:FF"}, {"nome", "eth0"}}})},
      {"sistema_operacional", "Windows"},
      {"tipo", "PEM"},
      {"token", "Velkor Tessel"},
      {"versao", "VelkorCon"},
  };
  // The member is left out altogether when no term had to be signed, instead of being sent empty.
  if (!term_signature.empty()) message["digitalterm_signature"] = term_signature;
  // Writes on one line, leaves non-ASCII text unescaped, and puts the replacement character in
  // place of bytes that are not valid UTF-8, where the default would throw.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Asks one base address for the list of registration servers. On false the caller's list is
// untouched, so the next base address can be tried with the same one.
bool QueryServerPool(const std::string& base, IssuanceContext* context, std::vector<std::string>* servers) {
  std::string reply;
  if (!Post(base + "pool/busca-urls", {}, DiscoveryBody(context->request), &reply, nullptr)) return false;
  const json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) return false;
  const json* status = Member(parsed, {"status"});
  // Only the text "error" in status is a refusal; a status that is absent or of another type is
  // let through, and the list of addresses then decides.
  if (status != nullptr && status->is_string() && status->get<std::string>() == "error") return false;
  const json* urls = Member(parsed, {"data", "urls"});
  if (urls == nullptr || !urls->is_array()) return false;
  std::vector<std::string> found;
  for (const json& url : *urls) {
    // One entry that is not text spoils the whole answer. The entries go into a local list first
    // so that no half-read answer reaches the caller.
    if (!url.is_string()) return false;
    found.push_back(url.get<std::string>());
  }
  servers->insert(servers->end(), found.begin(), found.end());
  return true;
}

// The first base address with a readable answer ends the search, even if its list is empty. With
// no address configured the result is false without any request being sent.
bool FindRegistrationServers(IssuanceContext* context, std::vector<std::string>* servers, bool test) {
  for (const std::string& base : RegistrationBaseUrls(test)) {
    if (QueryServerPool(base, context, servers)) return true;
  }
  return false;
}

int ValidateIssueData(IssuanceContext* context, std::string* reply) {
  // The reply is parsed whole: nothing of an earlier one may precede it.
  reply->clear();
  // The nonce here is local to this exchange. The one in the context belongs to the issue session,
  // and RequestIssue needs it unchanged.
  const std::string message = MessageWithRequest(context->request);
  const std::string nonce1 = MakeNonce1();
  const std::string hmac = ComputeRequestHmac(false, nonce1, "", context->requestPassword.view(), message, "");
  if (!Post(context->serverUrl + "/webservice/valida-dados-emissao", {},
            ValidationBody(context->request, hmac, message, nonce1), reply, nullptr)) {
    return kRequestExchangeFailed;
  }
  json parsed;
  if (const int rv = ParseReply(*reply, &parsed); rv != kRequestOk) return rv;
  std::optional<std::string> term;
  // The term is optional, but once its name appears in the reply it must be readable text at the
  // expected place; otherwise the reply is refused instead of going on without a signature.
  if (reply->find("\"digitalterm_hash\":") != std::string::npos) {
    term = TextMember(parsed, {"mensagem", "emissao", "digitalterm_hash"});
    if (!term) return kRequestNotJson;
  }
  const auto status = TextMember(parsed, {"mensagem", "emissao", "status"});
  if (!status) return kRequestNotJson;
  const auto stage = ParseStage(*status);
  if (!stage) return kRequestNotJson;
  // The context changes only after the whole reply has been read, so a refused or broken reply
  // leaves the former stage and term hash in place. A reply without a term also keeps the earlier
  // hash.
  if (term) context->termHash = *term;
  context->stage = *stage;
  return kRequestOk;
}

// Moves to the next server only when the exchange itself failed. Once a server has answered, its
// answer is final, be it a refusal.
bool ValidateOnServers(IssuanceContext* context, const std::vector<std::string>& servers, std::string* reply) {
  for (const std::string& server : servers) {
    // The address stays in the context, so the later session, issue and fetch requests go to the
    // server that answered here.
    context->serverUrl = server;
    const int rv = ValidateIssueData(context, reply);
    if (rv == kRequestExchangeFailed) {
      reply->clear();
      continue;
    }
    if (rv == kRequestOk) return true;
    // ParseReply shows nothing for this code, so the words come from here; other refusals by the
    // server were shown while its reply was parsed.
    if (rv == kServerNonceError) ShowError(wxTRANSLATE("Nonce error, please try again"));
    return false;
  }
  Ui().ShowMessage(Tr("Register Authorities servers seem to be down, try again later"), Tr("Server down"),
                   MessageKind::kInfo);
  return false;
}

// Opens the session that RequestIssue depends on: nonce1, nonce2 and the session cookie are left
// in the context, and the issue request must use these same three values.
int StartIssueSession(IssuanceContext* context) {
  const std::string message = json{{"session", kIssueSessionLabel}}.dump();
  context->nonce1 = MakeNonce1();
  const std::string hmac =
      ComputeRequestHmac(false, context->nonce1, "", context->requestPassword.view(), message, "");
  std::string reply;
  std::string cookies;
  if (!Post(context->serverUrl + "/webservice/emitir-certificado", {},
            SessionBody(context->request, message, hmac, context->nonce1), &reply, &cookies)) {
    return kRequestExchangeFailed;
  }
  json parsed;
  if (const int rv = ParseReply(reply, &parsed); rv != kRequestOk) return rv;
  // This nonce is at the top level of the reply, not inside "mensagem" like the other members read
  // here.
  const auto nonce2 = TextMember(parsed, {"nonce2"});
  if (!nonce2) return kRequestNotJson;
  context->nonce2 = *nonce2;
  // A reply without the cookie does not fail this step; the stored value is then empty.
  context->sessionCookie = ExtractSessionCookie(cookies);
  return kRequestOk;
}

// Empty means that there is no signature, and hsm_result says on which side it failed. It stays
// D_SUCCESS when the hash was not readable hex, so RunStages blames the HSM only when the HSM
// returned an error.
std::string SignTermHash(const std::string& term_hash, const std::string& key_name, int* hsm_result) {
  if (hsm_result != nullptr) *hsm_result = D_SUCCESS;
  std::vector<uint8_t> hash;
  if (!HexToNewBuffer(term_hash, &hash) || hash.empty()) return "";
  std::vector<uint8_t> signature;
  const int rv = Services().sign_hash(hash, key_name, &signature);
  if (hsm_result != nullptr) *hsm_result = rv;
  if (rv != D_SUCCESS || signature.empty()) return "";
  const std::string base64 = BytesToBase64(signature.data(), signature.size());
  if (base64.empty()) return "";
  return "-----BEGIN PKCS1-----\n" + base64 + "\n-----END PKCS1-----";
}

// StartIssueSession must have run first. The steps then go in a fixed order: the token from the
// secret and the request, the signed term if there is one, the message holding both, and last the
// hmac over that message. kRequestHsmFailed and kRequestNotSigned mean that nothing was posted.
int RequestIssue(IssuanceContext* context, const std::string& key_name, const std::string& csr,
                 const std::string& serial, bool test) {
  const std::string app_id = test ? kAppIdTest : kAppIdProduction;
  // Reset at the start, so that a code left by an earlier pass of the stage loop is not reported
  // for this one.
  context->hsmResult = D_SUCCESS;
  // Each digest that cannot be had ends the request before the next one is
  // asked for: the HSM may have refused the login.
  struct Quiet {
    // The member initialiser runs before the constructor's body, so this keeps the setting as it
    // was before it is switched on, and each return path restores it.
    bool before = QuietDigests();
    Quiet() { QuietDigests() = true; }
    ~Quiet() { QuietDigests() = before; }
  } quiet;
  auto hsm_failed = [context] {
    // Correct only directly after a failed digest, as a further digest would replace the code.
    context->hsmResult = LastDigestResult();
    return kRequestHsmFailed;
  };
  std::string token;
  {
    // The settings and digest services speak std::string: each text that
    // holds the secret or its digest is wiped once used.
    std::string secret = Services().read_setting(test ? kAppSecretTestKey : kAppSecretKey, kIssuanceSettingsGroup);
    // The token is Digest(app_id + Digest(secret) + Digest(csr) + nonce1). It is therefore tied to
    // this certificate request and this session, and a new pass has to compute it again.
    std::string secret_digest = Digest(secret);
    vq::SecureZero(secret.data(), secret.size());
    if (secret_digest.empty()) return hsm_failed();
    const std::string csr_digest = Digest(csr);
    if (csr_digest.empty()) {
      vq::SecureZero(secret_digest.data(), secret_digest.size());
      return hsm_failed();
    }
    std::string input;
    // The full size is reserved first, so that the appends do not move the text and leave the
    // secret's digest behind in a released block; the wipe below then reaches the only buffer
    // used.
    input.reserve(app_id.size() + secret_digest.size() + csr_digest.size() + context->nonce1.size());
    input.append(app_id).append(secret_digest).append(csr_digest).append(context->nonce1);
    vq::SecureZero(secret_digest.data(), secret_digest.size());
    token = Digest(input);
    vq::SecureZero(input.data(), input.size());
    if (token.empty()) return hsm_failed();
  }
  std::string signature;
  // A hash from the validation makes the signature mandatory: without one the request ends here.
  // With no hash the message simply goes out without that member.
  if (!context->termHash.empty()) {
    signature = SignTermHash(context->termHash, key_name, &context->hsmResult);
    if (signature.empty()) return kRequestNotSigned;
  }
  const std::string message = IssueMessage(app_id, context->nonce1, token, serial, csr, signature);
  // The count starts again at 1 for each issue request and is part of the hmac. It must be set
  // before the digest, and the server's count replaces it once the reply is read.
  context->counter = "1";
  const std::string hmac = ComputeRequestHmac(true, context->nonce1, context->nonce2, context->requestPassword.view(),
                                              message, context->counter);
  if (hmac.empty()) return hsm_failed();
  std::string reply;
  // Here the cookie string goes in filled, to carry the session opened by StartIssueSession; there
  // it went in empty and was read afterwards.
  std::string cookies = "PHPSESSID=" + context->sessionCookie + ";";
  if (!Post(context->serverUrl + "/webservice/emitir-certificado", {"Accept: application/json", "Expect:"},
            SessionBody(context->request, message, hmac, context->nonce1), &reply, &cookies)) {
    return kRequestExchangeFailed;
  }
  json parsed;
  if (const int rv = ParseReply(reply, &parsed); rv != kRequestOk) return rv;
  const json* counter = Member(parsed, {"mensagem", "contador"});
  // A reply without a whole-number count is not taken as an accepted request, even though it holds
  // no error object.
  if (counter == nullptr || !counter->is_number_integer()) return kRequestNotJson;
  context->counter = std::to_string(counter->get<int64_t>());
  return kRequestOk;
}

// Asks once for the certificate and writes it out only on success. It does not wait by itself:
// kRequestNotIssuedYet sends the stage loop round again.
int FetchIssuedCertificate(IssuanceContext* context, std::string* certificate) {
  const std::string message = MessageWithRequest(context->request);
  const std::string nonce1 = MakeNonce1();
  const std::string hmac = ComputeRequestHmac(false, nonce1, "", context->requestPassword.view(), message, "");
  std::string reply;
  if (!Post(context->serverUrl + "/webservice/recuperar-certificado", {},
            ValidationBody(context->request, hmac, message, nonce1), &reply, nullptr)) {
    return kRequestExchangeFailed;
  }
  json parsed;
  if (const int rv = ParseReply(reply, &parsed); rv != kRequestOk) return rv;
  // Looked for in the raw reply, and before the members are read, because such an answer need not
  // have the certificate member whose absence would otherwise make it unreadable.
  if (reply.find("Emitindo certificado") != std::string::npos) return kRequestNotIssuedYet;
  const auto status = TextMember(parsed, {"mensagem", "status"});
  // A second form of refusal, with a status beside the error object, which the test in ParseReply
  // does not match. A missing text is quoted as empty so that the refusal is still reported.
  if (status && *status == "erro") {
    const auto text = TextMember(parsed, {"mensagem", "erro", "mensagem"});
    ShowAuthorityRefusal(text.value_or(""));
    // The refusal has been reported or held by now, so RunStages finds it waiting and does not add
    // that the authority gave no answer.
    return kRequestExchangeFailed;
  }
  const auto data = TextMember(parsed, {"mensagem", "data"});
  if (!data) return kRequestNotJson;
  *certificate = *data;
  return kRequestOk;
}

// Returns the untranslated text of the step, or an empty string for a number that is not in the
// table.
std::string StepText(int step) {
  for (const IssuanceStep& s : kIssuanceSteps) {
    if (s.step == step) return s.text;
  }
  return "";
}

// Gives the question's text and, with it, the default name for the key: the padded CPF or CNPJ. On
// nullopt key_name is untouched.
std::optional<std::string> ConfirmationMessage(const std::string& validation_reply, std::string* key_name) {
  const json parsed = json::parse(validation_reply, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  const auto cnpj = TextMember(parsed, {"mensagem", "certificado", "cnpj"});
  const auto email = TextMember(parsed, {"mensagem", "certificado", "email"});
  const auto validade = TextMember(parsed, {"mensagem", "certificado", "validade"});
  const auto cn = TextMember(parsed, {"mensagem", "certificado", "CN"});
  const auto nome = TextMember(parsed, {"mensagem", "certificado", "nome"});
  const auto categoria = TextMember(parsed, {"mensagem", "certificado", "categoria"});
  // All six fields are needed before anything is written, so the person is never asked to confirm
  // data with a gap in it.
  if (!cnpj || !email || !validade || !cn || !nome || !categoria) return std::nullopt;
  *key_name = PadCpfCnpj(*cnpj);
  // CN, CPF/CNPJ and Email read the same in every language and stay as they are.
  return Tr("Please confirm the information") + Tr("\n\nAC: ") + *categoria + Tr("\nName: ") + *nome + "\nCN: " + *cn +
         Tr("\nExpirity Date: ") + *validade + "\nCPF/CNPJ: " + *key_name + "\nEmail: " + *email;
}

// False covers both a reply that could not be read and the answer "no"; RunIssuance stops in
// either case.
bool ConfirmCertificateData(const std::string& validation_reply, std::string* key_name) {
  const auto message = ConfirmationMessage(validation_reply, key_name);
  if (!message) return false;
  return Ui().AskYesNo(*message, Tr("Please confirm your information"));
}

// Returns 0 once a key of the final name has been made and 1 in every other case. The choice is
// asked once, and the loop then repeats for a typed name that is taken or for an older key that
// must make room. On 1 the function has tried to undo its own renames and has reported any HSM
// failure.
int ChooseKeyName(std::string* key_name, const KeyNameQuestion& ask,
                  std::vector<std::pair<std::string, std::string>>* renamed_keys, const std::string& serial) {
  // A caller that gives no question function gets the same result as a cancel, and nothing on the
  // HSM is touched.
  const KeyNameChoice choice = ask ? ask() : KeyNameChoice::kCancel;
  if (choice == KeyNameChoice::kCancel) return 1;
  // Older keys renamed by this call: they get their names back when no key
  // of the name could be made.
  std::vector<std::pair<std::string, std::string>> renamed_here;
  for (;;) {
    if (choice == KeyNameChoice::kTypeNew) {
      // Asked again on each pass of the loop. Leaving here needs no undoing, as keys are renamed
      // only under kUseCpf and the choice does not change within a call.
      auto typed = Ui().AskText(Tr("Please enter the desired key id name"), Tr("Enter key id"), "");
      if (!typed) return 1;
      *key_name = *typed;
    }
    int rv = Services().generate_key(*key_name);
    if (rv == D_SUCCESS) {
      // The renames are handed over only with a key that was made. On failure they are undone
      // here, so the caller must not try to undo them as well.
      if (renamed_keys != nullptr) renamed_keys->insert(renamed_keys->end(), renamed_here.begin(), renamed_here.end());
      return 0;
    }
    if (rv == D_ERR_OBJ_ALREADY_EXISTS && choice == KeyNameChoice::kUseCpf) {
      std::string renamed;
      // A new random ending is drawn while the name it forms is already in use; any other result
      // ends the loop. For K the new name is K_old_ followed by the random part.
      do {
        renamed = *key_name + "_old_" + Services().random_hex(4);
        rv = Services().rename_object(*key_name, renamed);
      } while (rv == D_ERR_OBJ_ALREADY_EXISTS);
      if (rv != D_SUCCESS) {
        // A lost reply is no refusal: the headline does not say the
        // rename failed, the sentences below say what holds.
        std::string words =
            ReplyMayBeLost(rv)
                ? FillIn(Tr(wxTRANSLATE("Issuing the certificate stopped: the HSM %s did not confirm the renaming of "
                                        "the key %s to make room for the new key.")),
                         {serial, *key_name})
                : FillIn(Tr(wxTRANSLATE("Issuing the certificate stopped: the key %s on the HSM %s could not be "
                                        "renamed to make room for the new key.")),
                         {*key_name, serial});
        AddSentence(&words, HsmCause(rv));
        if (ReplyMayBeLost(rv)) {
          // The HSM may have renamed it: a rename back tells, and undoes it.
          const int back = Services().rename_object(renamed, *key_name);
          // The attempt to rename back doubles as the question of what happened. Success means
          // that the lost request had taken effect and is now undone; an object that cannot be
          // opened means that no key has the new name at this moment.
          if (back == D_SUCCESS) {
            AddSentence(&words, FillIn(Tr(wxTRANSLATE("The HSM's reply was lost after it renamed the key to %s: the "
                                                      "key got its name %s back.")),
                                       {renamed, *key_name}));
          } else if (back == D_ERR_CANNOT_OPEN_OBJ && OutcomeMayStillChange(rv)) {
            // The HSM may still be renaming it: the old name free now does
            // not show that it stays free.
            AddSentence(&words, FillIn(Tr(wxTRANSLATE("The HSM did not answer in time and may still be at work: "
                                                      "the key %s may have been renamed to %s on the HSM %s. Look "
                                                      "for both names among the HSM's keys.")),
                                       {*key_name, renamed, serial}));
          } else if (back == D_ERR_CANNOT_OPEN_OBJ) {
            AddSentence(&words, FillIn(Tr(wxTRANSLATE("The HSM's reply was lost, but it did not rename the key: the "
                                                      "key keeps its name %s.")),
                                       {*key_name}));
          } else {
            AddSentence(&words, FillIn(Tr(wxTRANSLATE("The HSM's reply was lost: the key '%s' may have been renamed "
                                                      "to %s.")),
                                       {*key_name, renamed}));
          }
        }
        // Renames from earlier passes of this call are undone as well; the one that just failed is
        // not in the list.
        AddSentence(&words, GiveNamesBack(renamed_here, serial));
        Ui().ShowMessage(words, Tr("Error"), MessageKind::kError);
        return 1;
      }
      // Recorded only after the HSM confirmed it. The loop then tries to make the key again under
      // the same name, which is now free.
      renamed_here.emplace_back(*key_name, renamed);
      Ui().ShowMessage(Tr("This key name already exists, your old key has been renamed to: ") + renamed,
                       Tr("Key renamed"),
                       MessageKind::kWarning);
      continue;
    }
    // Reached with a name typed by the user: no key is renamed for it, and the next pass asks for
    // another name.
    if (rv == D_ERR_OBJ_ALREADY_EXISTS) {
      Ui().ShowMessage(Tr("This key name already exists, please enter another name"), Tr("Already Exists"),
                       MessageKind::kWarning);
      continue;
    }
    std::string words = FillIn(Tr(wxTRANSLATE("Issuing the certificate stopped: the key %s could not be made on "
                                              "the HSM %s.")),
                               {*key_name, serial});
    AddSentence(&words, HsmCause(rv));
    if (ReplyMayBeLost(rv)) {
      // This run freed the name by renaming the older key: a key of that
      // name now can only be the one the lost request made.
      const bool freed_here = !renamed_here.empty() && renamed_here.back().first == *key_name;
      // Without a rename in this call the name may belong to a key that was there before. It is
      // therefore not removed, and the words only say that the new key may exist.
      if (!freed_here) {
        AddSentence(&words, FillIn(Tr(wxTRANSLATE("The HSM's reply was lost: the key %s may have been made on "
                                                  "that HSM.")),
                                   {*key_name}));
      } else if (Services().remove_object(*key_name) != D_SUCCESS) {
        // The older key's name back tells that the name was free: then
        // the lost request made nothing.
        bool all_back = false;
        // If every older key got its name back, nothing held that name and there is no leftover
        // key to report. The words are kept aside so that a leftover key is named first.
        const std::string back = GiveNamesBack(renamed_here, serial, &all_back);
        if (!all_back) {
          AddSentence(&words, FillIn(Tr(wxTRANSLATE("The HSM's reply was lost: a key %s it may have made stays on "
                                                    "the HSM %s: it could not be removed.")),
                                     {*key_name, serial}));
        }
        AddSentence(&words, back);
        Ui().ShowMessage(words, Tr("Error"), MessageKind::kError);
        return 1;
      }
    }
    // Also reached after a leftover key was removed, which frees the name that the older key now
    // takes back.
    AddSentence(&words, GiveNamesBack(renamed_here, serial));
    Ui().ShowMessage(words, Tr("Error"), MessageKind::kError);
    return 1;
  }
}

namespace {

// What this run made in the HSM for a request the authority has not taken:
// taken back when the run fails.
struct MadeKey {
  // Empty means that there is no key to take back; TakeBack then does nothing and reports
  // everything as clean.
  std::string name;
  std::vector<std::pair<std::string, std::string>> renamed;  // {old name, name it was given}

  // Removes the key and gives renamed keys their names back, unless the HSM
  // refused the login: the same password again could lock the user out.
  // Returns what now holds, naming the keys and the HSM; `clean` tells
  // whether everything is as it was.
  std::string TakeBack(const std::string& serial, bool may_log_in, bool* clean) {
    *clean = true;
    if (name.empty()) return std::string();
    std::string words;
    // When logging in is ruled out, the HSM is not called at all and a refused-access code leads
    // into the branch for a key that stays.
    const int removed = may_log_in ? Services().remove_object(name) : D_ERR_ACCESS_DENIED;
    if (removed == D_SUCCESS) {
      words = FillIn(Tr(wxTRANSLATE("The key %s made for the certificate was removed from the HSM %s.")),
                     {name, serial});
      bool all_back = true;
      // The new key has to go first: the older key gets back the very name the new one was using.
      AddSentence(&words, GiveNamesBack(renamed, serial, &all_back));
      *clean = all_back;
    } else {
      *clean = false;
      if (!may_log_in) {
        words = FillIn(Tr(wxTRANSLATE("The key %s made for the certificate stays on the HSM %s: it was not "
                                      "removed, as the HSM refused the login.")),
                       {name, serial});
      } else if (LoginRefused(removed)) {
        words = FillIn(Tr(wxTRANSLATE("The key %s made for the certificate stays on the HSM %s: it could not be "
                                      "removed, as the HSM refused the stored login's password (%s). Set the HSM "
                                      "user's credentials again, then remove the key.")),
                       {name, serial, HsmErrorCause(removed)});
      } else {
        words = FillIn(Tr(wxTRANSLATE("The key %s made for the certificate stays on the HSM %s: it could not be "
                                      "removed: %s.")),
                       {name, serial, HsmErrorCause(removed)});
      }
      // The new key still holds the name, so the older keys cannot have it back; their present
      // names are only reported.
      for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
        AddSentence(&words, FillIn(Tr(wxTRANSLATE("Your old key %s keeps the name %s on the HSM %s.")),
                                   {it->first, it->second, serial}));
      }
    }
    // Forgets the key even when it could not be removed, so a later pass or a later failure
    // neither tries nor reports it a second time. The words above use both members, so the
    // clearing comes last.
    name.clear();
    renamed.clear();
    return words;
  }
};

// Why the certificate could not be fetched from the authority.
std::string FetchCause(int rv) {
  // Only an unreadable answer has words of its own. RunStages asks for this text when no refusal
  // is waiting, so other codes are worded as no answer.
  if (rv == kRequestNotJson) {
    return Tr(wxTRANSLATE("The certificate authority's answer to the fetch of the certificate could not be read."));
  }
  return FillIn(Tr(wxTRANSLATE("The certificate authority did not answer the fetch of the certificate (no "
                               "connection, or no answer within %s seconds).")),
                {std::to_string(kTextTimeoutSeconds)});
}

// The issuance's words for a quit: what is under way and what the HSM may
// keep (the new key without its certificate, an older key renamed for it).
// `renamed` is null while the key's name is still being had: an older key
// may then be renamed, and the words say so; once the key is made, they
// name the older keys that were renamed, and only those.
std::pair<std::string, std::string> IssuanceWords(const std::string& key_name, const std::string& serial,
                                                  const std::vector<std::pair<std::string, std::string>>* renamed) {
  std::string what = FillIn(Tr(wxTRANSLATE("The issuance of a certificate for the key %s on the HSM %s")),
                            {key_name, serial});
  std::string may_keep = FillIn(Tr(wxTRANSLATE("the HSM may keep the new key %s without its certificate")), {key_name});
  if (renamed != nullptr) {
    for (const auto& [old_name, new_name] : *renamed) {
      may_keep += FillIn(Tr(wxTRANSLATE(", and your older key %s under the name %s")), {old_name, new_name});
    }
  } else if (!key_name.empty()) {
    // For a key named K this warns of an older key K under a name K_old_..., the pattern
    // ChooseKeyName uses. The random ending is not known yet.
    may_keep += FillIn(Tr(wxTRANSLATE(", and an older key %s under a name %s_old_...")), {key_name, key_name});
  }
  return {std::move(what), std::move(may_keep)};
}

// The stage loop and the fetch (the procedure's steps 5 to 7).
bool RunStages(IssuanceContext* context, const std::string& serial, bool test, std::string* key_name,
               const KeyNameQuestion& ask, std::string* reply) {
  // This object has no destructor that cleans up. Once a key has been made, a failing exit before
  // the request is accepted must go through the fail function below, or the key stays on the HSM.
  MadeKey made;
  // Declared before the operation, so on return the operation ends first and a refusal that no box
  // took is shown after it.
  RefusalsHeld refusals;
  // The whole issuance is one operation for a quit, from the key's first
  // change to the end: a quit waits for the names to be put back, and is
  // told what the steps learnt.
  std::optional<ChangingOperationScope> operation;
  // A box the person reads, and what a quit that waited says; the box is
  // not shown once the console is to end.
  auto say = [&](const std::string& words, const std::string& title) {
    // The outcome is recorded before the decision about the box, so a waiting quit gets the words
    // even when the box is left out.
    if (operation) operation->SetOutcome(words);
    if (!QuitWaitsForOperation()) Ui().ShowMessage(words, title, MessageKind::kError);
  };
  // Once the authority took the request, the key is the one its
  // certificate is issued for: it stays.
  bool requested = false;
  // One box: what failed (when the step words it) and what now holds.
  auto fail = [&](std::string words = std::string(), int hsm_result = D_SUCCESS) {
    // The authority's refusal opens the box, under its own title.
    std::string title = Tr("Error");
    if (std::string refused = RefusalsHeld::Take(); !refused.empty()) {
      // The authority's text comes first and the step's own words, if any, follow it in the same
      // box.
      AddSentence(&refused, words);
      words = refused;
      title = Tr("Failed");
    }
    if (requested) {
      AddSentence(&words, FillIn(Tr("The certificate was requested for the key %s, which stays on the HSM %s; the "
                                    "certificate is not installed."),
                                 {*key_name, serial}));
      for (auto it = made.renamed.rbegin(); it != made.renamed.rend(); ++it) {
        AddSentence(&words, FillIn(Tr(wxTRANSLATE("Your old key %s keeps the name %s on the HSM %s.")),
                                   {it->first, it->second, serial}));
      }
      say(words, title);
    } else {
      bool clean = true;
      // A result that shows a refused login keeps TakeBack from logging in again; the default
      // D_SUCCESS lets it remove the key.
      const std::string back = made.TakeBack(serial, !LoginRefused(hsm_result), &clean);
      // A cancel with the keys put back as they were opens no box. Words from the step, or a key
      // that could not be put back, do open one.
      if (!words.empty() || !clean) {
        AddSentence(&words, back);
        say(words, title);
      } else if (operation) {
        operation->SetOutcome(back.empty() ? Tr(wxTRANSLATE("The issuance of the certificate stopped; the HSM's keys "
                                                            "are as they were."))
                                           : back);
      }
    }
    return false;
  };
  for (;;) {
    reply->clear();
    // Without a stage from a validation the value is -1, which matches no known stage and ends in
    // the unknown error below.
    const int32_t stage = context->stage.value_or(-1);
    // Declared ahead of the first goto: C++ does not allow a jump to the retry label past an
    // initialised variable of the same scope. A new variable at this level has to go above the
    // jumps or inside a block.
    bool fetch = false;
    if (stage == 0) {
      // A pass after a refused nonce starts again from a new key.
      if (!requested) {
        // On the first pass no key has been made and this does nothing. A key that could not be
        // removed is reported, and the pass goes on.
        bool clean = true;
        const std::string back = made.TakeBack(serial, true, &clean);
        if (!clean) Ui().ShowMessage(back, Tr("Error"), MessageKind::kError);
      }
      if (!Progress(2)) return fail();
      const int session = StartIssueSession(context);
      // Nothing has been changed on the HSM in this pass, so a refused nonce costs only another
      // validation.
      if (session == kServerNonceError) goto retry;
      if (session != kRequestOk) return fail();
      if (!Progress(3)) return fail();
      // A key name that could not be had leaves the HSM's keys as they
      // were, or says what is left.
      if (!operation) {
        // Opened once, before the first change to a key, and kept through later passes. At this
        // point the names are not settled, so the words speak of what may be renamed.
        const auto [what, may_keep] = IssuanceWords(*key_name, serial, nullptr);
        operation.emplace(what, may_keep);
      }
      if (ChooseKeyName(key_name, ask, &made.renamed, serial) != 0) {
        operation->SetOutcome(Tr(wxTRANSLATE("The issuance of the certificate stopped before a key was made for it; "
                                             "the HSM's older keys have their names.")));
        return false;
      }
      // From here on a failure removes this key, until the authority has accepted the request.
      made.name = *key_name;
      {
        const auto [what, may_keep] = IssuanceWords(*key_name, serial, &made.renamed);
        // The key is made now, so the words for a quit are replaced by ones that name the keys
        // actually renamed.
        operation->SetWords(what, may_keep);
      }
      std::string csr;
      if (const int rv = Services().generate_csr(*key_name, &csr); rv != D_SUCCESS) {
        std::string words = FillIn(Tr(wxTRANSLATE("Issuing the certificate stopped: the HSM %s could not make the "
                                                  "certificate request for the key %s.")),
                                   {serial, *key_name});
        AddSentence(&words, HsmCause(rv));
        return fail(words, rv);
      }
      if (!Progress(4)) return fail();
      const int issued = RequestIssue(context, *key_name, csr, serial, test);
      if (issued == kServerNonceError) goto retry;
      // A signature missing because of the HSM gets the HSM's cause, and its code decides whether
      // the key may be removed. With D_SUCCESS here the term itself was at fault and the general
      // text follows.
      if (issued == kRequestNotSigned && context->hsmResult != D_SUCCESS) {
        std::string words = FillIn(Tr(wxTRANSLATE("Issuing the certificate stopped: the key %s on the HSM %s could "
                                                  "not sign the authority's term.")),
                                   {*key_name, serial});
        AddSentence(&words, HsmCause(context->hsmResult));
        return fail(words, context->hsmResult);
      }
      if (issued == kRequestNotSigned) return fail(Tr(wxTRANSLATE("Error issuing certificate")));
      if (issued == kRequestHsmFailed) {
        std::string words = FillIn(Tr(wxTRANSLATE("Issuing the certificate stopped: the HSM %s could not compute the "
                                                  "digests of the request for the key %s.")),
                                   {serial, *key_name});
        AddSentence(&words, HsmCause(context->hsmResult));
        return fail(words, context->hsmResult);
      }
      if (issued != kRequestOk) return fail();
      // Set only after RequestIssue returned success. From then on a failure leaves the key and
      // the new names of the older keys in place, because the certificate will be for this key.
      requested = true;
      // The authority gets 20.5 seconds in all before the first fetch. The waits go through the
      // services, so a replaced set can shorten them.
      Services().wait(20000);
      Services().wait(500);
      fetch = true;
    } else if (stage == 1) {
      // The fetch is repeated through the retry below while the certificate is not ready; this
      // half second keeps the passes apart.
      Services().wait(500);
      fetch = true;
    } else if (stage == 2) {
      fetch = true;
    } else if (stage == 8 || stage == 9) {
      return fail(Tr(wxTRANSLATE("Error issuing certificate")));
    } else {
      return fail(Tr(wxTRANSLATE("Unknown error, please contact support")));
    }
    if (fetch) {
      if (!Progress(8)) return fail();
      std::string certificate;
      const int rv = FetchIssuedCertificate(context, &certificate);
      // Both cases go round again with a new validation, and its stage decides what the next pass
      // does.
      if (rv == kRequestNotIssuedYet || rv == kServerNonceError) goto retry;
      // The authority's own refusal is its cause; else the fetch says why.
      if (rv != kRequestOk) return fail(HeldRefusal() ? std::string() : FetchCause(rv));
      // Starts as a failure value, so the personal store copy counts as whole only if the install
      // reports kStoreLinked.
      int stored = kStoreNotOpened;
      if (const int installed = Services().install(certificate, *key_name, &stored); installed != D_SUCCESS) {
        std::string words = FillIn(Tr(wxTRANSLATE("Error installing certificate: the certificate issued for the key "
                                                  "%s could not be written to the HSM %s. The key stays on that "
                                                  "HSM; the certificate is not installed.")),
                                   {*key_name, serial});
        AddSentence(&words, HsmCause(installed));
        if (ReplyMayBeLost(installed)) {
          AddSentence(&words, FillIn(Tr(wxTRANSLATE("The HSM's reply was lost: the certificate may be on that HSM "
                                                    "as %s.")),
                                     {CertificateObjectFor(*key_name)}));
        }
        // Goes through say and not fail: the certificate has been issued for this key, so the key
        // must stay even when an earlier run made the request and this one has no record of it.
        say(words, Tr("Error"));
        return false;
      }
      // The HSM has both the key and the certificate, so nothing is taken back here; only the
      // personal store copy is incomplete, and the run still returns false.
      if (stored != kStoreLinked) {
        say(FillIn(Tr(wxTRANSLATE("The certificate was issued and written to the HSM %s: the key %s and the "
                                  "certificate %s are on that HSM, but %s")),
                   {serial, *key_name, CertificateObjectFor(*key_name), IssuedCopyCause(stored)}),
            Tr("Error"));
        return false;
      }
      // No operation is open when the run began at stage 1 or 2, since no key was made in it.
      if (operation) {
        operation->SetOutcome(FillIn(Tr(wxTRANSLATE("The HSM %s holds the key %s and its certificate %s.")),
                                     {serial, *key_name, CertificateObjectFor(*key_name)}));
      }
      // The answer is not looked at, as there is nothing left to cancel.
      Progress(9);
      return true;
    }
  retry:
    // The result is not used: a good reply brings a new stage, and a failed one leaves the last
    // stage for the next pass. A refusal met here is held and opens the next failure box, or is
    // shown when the steps end.
    ValidateIssueData(context, reply);
  }
}

}  // namespace

// Runs the whole procedure: find the servers, validate the request on one that answers, have the
// data confirmed, then go through the stages. True means that the certificate is on the HSM and
// linked in the personal store.
bool RunIssuance(IssuanceContext* context, const std::string& serial, const KeyNameQuestion& ask) {
  const bool test = IsTestServers();
  Ui().BeginProgress(Tr(kProgressTitle), Tr(kProgressFirstText), 100);
  bool done = false;
  std::string reply;
  std::string key_name;
  std::vector<std::string> servers;
  Progress(0);
  if (!FindRegistrationServers(context, &servers, test)) {
    ShowError(wxTRANSLATE("Could not connect to soluti endpoint to get the AR list of servers"));
  } else {
    Progress(1);
    // The order counts: the validation fills the reply, the confirmation reads it and sets the
    // key's default name, and no key is touched before the person has agreed.
    if (ValidateOnServers(context, servers, &reply) && ConfirmCertificateData(reply, &key_name)) {
      done = RunStages(context, serial, test, &key_name, ask, &reply);
    }
  }
  // Each path comes through here, so the progress window opened at the start is closed whether the
  // issuance succeeded or not.
  Ui().EndProgress();
  return done;
}

}  // namespace velkorcon
