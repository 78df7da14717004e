// SPDX-License-Identifier: Apache-2.0
#include "util.h"

#include <sys/stat.h>

#include <cerrno>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "console_io.h"
#include "menu_framework.h"
#include "secret_reader.h"
#include "helpers/vq_client_helper_params.h"
#include "vq_secure.h"
#include "vq_string_helper.h"

namespace {

// Longest line the text readers take. The hexadecimal readers size their buffers as kLongLine + 1,
// so a full line and its terminator fit in 4096 bytes; raise the two together.
constexpr size_t kLongLine = 4095;
// Enough for a menu number, a yes/no or a one-letter answer. A longer line is reported as too
// long, not cut down to something that might match.
constexpr size_t kShortLine = 63;
constexpr const char* kYesNoHint = "Please, answer 'y' for yes or 'n' for no: ";

// Says the operation was cancelled but does not count a failure: an operator who backs out has not
// had an operation fail.
void Cancelled() { fprintf(stderr, "\n%s\n", kOperationCancelled); }

// Empties typed-ahead input first, so an answer typed as soon as the prompt
// shows is never thrown away, then prints the prompt and reads the line. A
// line longer than max_chars comes back empty with *too_long set.
bool PromptLine(const char* prompt, std::string& line, size_t max_chars, bool* too_long = nullptr) {
  FlushConsoleInput();
  if (prompt != nullptr) printf("%s", prompt);
  // A prompt usually ends without a newline, so on a line-buffered stdout it could stay unseen
  // while the read already waits.
  fflush(stdout);
  return ReadConsoleLine(line, max_chars, too_long);
}

// Prints only. The caller of GetStringAnswer gets 2 for this case and decides whether it counts as
// a failed operation, which lets a question that is asked again leave the count alone.
void AnswerTooLong(size_t max_bytes) {
  fprintf(stderr, "\n%s%s%s%s.\n", "Answer too long! At most ", BytesLimit(max_bytes).c_str(), " may be typed ",
          kBytesNote);
}

// A NUL byte (Ctrl-@ on a terminal, or a script's input) would end the
// answer where the HSM reads it: the rest would be dropped without a word.
bool RefusedForNul(std::string& line) {
  if (line.find('\0') == std::string::npos) return false;
  // The refused line may hold something private, so its bytes are wiped before the string lets go
  // of them.
  vq::SecureZero(line.data(), line.size());
  fprintf(stderr, "\n%s\n", "Answer refused: it holds a NUL character (byte 0), which would cut it short.");
  NoteOperationFailed();
  return true;
}

// 's' is taken as yes too, although the hint names just 'y' and 'n'.
bool IsYes(const std::string& a) { return a == "y" || a == "Y" || a == "s" || a == "S"; }
bool IsNo(const std::string& a) { return a == "n" || a == "N"; }

}  // namespace

// Returns true, with the message printed and the failure counted, at the first control character
// found; the caller just has to stop. It looks for bytes below 0x20, for 0x7F, and for the UTF-8
// form of U+0080 to U+009F. For example C2 85 is refused, while C3 A9 (an accented e) and C2 A0 (a
// no-break space) pass.
bool RefusedForControl(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Reading p[1] stays inside the string: *p is not the terminator here, so p[1] is at worst the
    // terminator, and 0 fails the >= 0x80 test.
    const bool c1 = c == 0xC2 && static_cast<unsigned char>(p[1]) >= 0x80 && static_cast<unsigned char>(p[1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      fprintf(stderr, "\n%s\n",
              "Answer refused: it holds a control character (an arrow or function key, Escape, Tab), which the HSM "
              "would keep as typed.");
      NoteOperationFailed();
      return true;
    }
  }
  return false;
}

std::string BytesLimit(size_t max_bytes) {
  return std::to_string(max_bytes) + (max_bytes == 1 ? " byte" : " bytes");
}

// Returns 2, the readers' code for a refused answer, so a caller can return the result directly.
// The failure is already counted here.
int RefuseTooLong(size_t max_bytes) {
  fprintf(stderr, "\n%s%s %s.\n", "Invalid string length. At most ", BytesLimit(max_bytes).c_str(), kBytesNote);
  NoteOperationFailed();
  return 2;
}

// Tells an empty answer from input that has run out: nothing is printed and false comes back while
// there may still be more to read.
bool CancelledAtEndOfInput() {
  if (!ConsoleInputEnded()) return false;
  Cancelled();
  return true;
}

// ---- line input ----------------------------------------------------------
int GetStringAnswer(const char* prompt, char* out, size_t size) {
  // Returns 0 with the text in out, 1 for an empty line or no line at all, and 2 for a refused
  // answer whose reason is already on the screen. After 1 or 2, out is an empty string, except
  // that size 0 returns 1 before anything is asked or written.
  std::string line;
  if (size == 0) return 1;
  out[0] = '\0';
  // Keeps one byte for the terminator: a 32-byte buffer takes 31 characters. A buffer larger than
  // 4096 bytes still takes no more than 4095.
  const size_t max_chars = size - 1 < kLongLine ? size - 1 : kLongLine;
  bool too_long = false;
  const bool got = PromptLine(prompt, line, max_chars, &too_long);
  // Must come before the empty test. A line that is too long comes back empty, and would otherwise
  // be taken for the operator pressing ENTER.
  if (too_long) {
    AnswerTooLong(max_chars);
    return 2;
  }
  if (!got || line.empty()) return 1;
  if (RefusedForNul(line)) return 2;
  memcpy(out, line.data(), line.size());
  out[line.size()] = '\0';
  // The caller now owns the one copy it asked for; this one is wiped because the answer may be
  // private.
  vq::SecureZero(line.data(), line.size());
  return 0;
}

// For a nonzero result of GetStringAnswer. A refusal (2) has already been explained on the screen,
// so it is just counted; anything else is reported as a cancel. Do not call it with 0, which would
// print the cancel message too.
int EndUnanswered(int answered) {
  if (answered == 2) {
    NoteOperationFailed();
    return 2;
  }
  Cancelled();
  return 1;
}

// ---- numbers ---------------------------------------------------------------
namespace {

// The readers below, without the count of a refusal: for a question asked
// again until its answer is taken.
int ReadInt64Answer(const char* prompt, int64_t* out, int64_t min, int64_t max) {
  // Longer than any number of the widest range: past it the answer is out of
  // every range, and is refused with the prompt's range like any other.
  constexpr size_t kNumberChars = 31;
  std::string line;
  bool too_long = false;
  const bool got = PromptLine(prompt, line, kNumberChars, &too_long);
  // An overlong answer also arrives empty, so too_long is looked at first; it then falls through
  // to the range message below instead of passing for a cancel.
  if (!too_long && (!got || line.empty())) return 1;
  int64_t value = 0;
  if (too_long || !vq::ParseNumber(line, min, max, &value)) {
    // Shared by counts, lengths, times and sizes alike: "number" is right for each.
    fprintf(stderr, "\n%s %s%lld %s%lld.\n", "Invalid number value.", "Enter a number from ",
            static_cast<long long>(min), "to ", static_cast<long long>(max));
    return 2;
  }
  *out = value;
  return 0;
}

int ReadIntAnswer(const char* prompt, int* out, int min, int max, bool show_range) {
  std::string text = prompt ? prompt : "";
  if (show_range) text += " [" + std::to_string(min) + "-" + std::to_string(max) + "]: ";
  int64_t value = 0;
  const int r = ReadInt64Answer(text.c_str(), &value, min, max);
  // The cast loses nothing: min and max are ints, so an accepted value fits in one. On a cancel or
  // a refusal *out keeps what the caller had in it.
  if (r == 0) *out = static_cast<int>(value);
  return r;
}

int ReadHexaAnswer(const char* prompt, DWORD* out) {
  char buf[32];
  int r = GetStringAnswer(prompt, buf, sizeof(buf));
  if (r != 0) return r;
  std::string_view text(buf);
  // The size test leaves a bare "0x" whole, so that it is judged as typed and not as an empty
  // number. "0x1F" and "1F" give the same value.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  uint64_t value = 0;
  // Bound by the 32-bit field it fills, so a longer value cannot wrap onto
  // another.
  if (!ParseHexNumber(text, 0xFFFFFFFFu, &value)) {
    fprintf(stderr, "\n%s\n", "Invalid number value.");
    return 2;
  }
  *out = static_cast<DWORD>(value);
  return 0;
}

// A refused number that is not asked again ends its operation undone: the
// operation failed, whichever screen asked.
int Counted(int r) {
  // Just the refusal (2) is counted. A cancel (1) passes through uncounted, as does success.
  if (r == 2) NoteOperationFailed();
  return r;
}

}  // namespace

int GetInt64Answer(const char* prompt, int64_t* out, int64_t min, int64_t max) {
  return Counted(ReadInt64Answer(prompt, out, min, max));
}

int GetIntAnswer(const char* prompt, int* out, int min, int max, bool show_range) {
  return Counted(ReadIntAnswer(prompt, out, min, max, show_range));
}

// Reads into an int and narrows after the range check. With a range of 0 to 255, an answer of 300
// is refused; narrowed first, it would have become 44.
int GetByteNumAnswer(const char* prompt, BYTE* out, BYTE min, BYTE max) {
  int value = 0;
  int r = GetIntAnswer(prompt, &value, min, max, false);
  if (r == 0) *out = static_cast<BYTE>(value);
  return r;
}

// Shows the current value in brackets but does not store it: ENTER returns 1 and leaves *out
// alone, so keeping the old value is up to the caller. A refused number returns 5 here instead of
// the reader's 2.
int EditIntOption(const char* label, int current, int width, int min, int max, int* out) {
  char text[512];
  snprintf(text, sizeof(text), "%s (int %d-%d) [%d]: ", label, min, max, current);
  char prompt[1024];
  // Pads on the left up to width, so that the prompts of several options end in the same column. A
  // text already longer than width is printed whole.
  snprintf(prompt, sizeof(prompt), "%*s", width, text);
  // Refused with the option's own range, never the reader's.
  const int r = GetIntAnswer(prompt, out, min, max, false);
  return r > 1 ? 5 : r;
}

int GetHexaAnswer(const char* prompt, DWORD* out) { return Counted(ReadHexaAnswer(prompt, out)); }

int GetHexaAnswerUntilValid(const char* prompt, DWORD* out) {
  int r = 0;
  // Uses the uncounted reader, so a mistyped answer that is then corrected leaves no failed
  // operation behind. An empty answer or the end of input gives 1 and leaves the loop, so a script
  // that runs out of input cannot spin here.
  while ((r = ReadHexaAnswer(prompt, out)) > 1) {
  }
  return r;
}

int GetIntAnswerUntilValid(const char* prompt, int* out, int min, int max) {
  int r = 0;
  while ((r = ReadIntAnswer(prompt, out, min, max, false)) > 1) {
  }
  return r;
}

int GetByteNumAnswerUntilValid(const char* prompt, BYTE* out, BYTE min, BYTE max) {
  int value = 0;
  // The loop's result is 0 or 1, so *out is either a value within min and max or left as it was.
  const int r = GetIntAnswerUntilValid(prompt, &value, min, max);
  if (r == 0) *out = static_cast<BYTE>(value);
  return r;
}

// The caller empties typed-ahead input before it prints its prompt.
int GetUserOption(int min, int max, int* value) {
  // Prints nothing and folds every unusable answer, ENTER included, into 5; the caller does the
  // talking. ReadOption below is the reader that explains a refusal and keeps ENTER apart from it.
  std::string line;
  bool too_long = false;
  if (!ReadConsoleLine(line, kShortLine, &too_long) || too_long || line.empty()) return 5;
  // A number past the range, however many digits, is refused before it
  // could wrap into the range.
  return ParseNumberAs<int>(line, min, max, value) ? 0 : 5;
}

// Neither prompts nor empties typed-ahead input, so the caller does both before its list is shown.
// Returns 0 with *value set, 1 for ENTER or no input, and 2 for an answer that was refused,
// reported and counted.
int ReadOption(int min, int max, int* value) {
  std::string line;
  bool too_long = false;
  const bool got = ReadConsoleLine(line, kShortLine, &too_long);
  if (!too_long && (!got || line.empty())) return 1;
  if (!too_long && ParseNumberAs<int>(line, min, max, value)) return 0;
  fprintf(stderr, "\n%s %d %s %d.\n", "Invalid option. Choose a number from", min, "to", max);
  NoteOperationFailed();
  return 2;
}

int ChooseOption(int min, int max, int* value) {
  const int r = ReadOption(min, max, value);
  // Turns ENTER into 5 after saying the operation was cancelled. A refusal stays 2, so callers can
  // treat any nonzero result as no choice made.
  if (r == 1) {
    Cancelled();
    return 5;
  }
  return r;
}

// ---- hexadecimal byte strings -----------------------------------------------
// An answer with more digits than the caller's buffer takes is refused, never
// cut: a cut value would be a different value.
// A refused hexadecimal answer is said and counts as a failed operation,
// never taken for the operator's cancel.
int RefusedHexa(const char* why) {
  fprintf(stderr, "\n%s\n", why);
  NoteOperationFailed();
  return 2;
}

constexpr const char* kHexaTooLong = "Invalid length. Too many hexadecimal characters.";
constexpr const char* kNotHexa = "Invalid hexadecimal value. Type two hexadecimal digits for each byte.";

int GetHexaBufferAnswer(const char* prompt, int n, std::vector<uint8_t>& out) {
  out.clear();
  std::vector<char> buf(kLongLine + 1);
  if (GetStringAnswer(prompt, buf.data(), buf.size()) != 0) return 1;
  // n is the most bytes the caller takes, not a required length: with n = 16, up to 32 digits
  // pass. The sign is tested first because a negative n cast to size_t would become a huge limit.
  if (n < 0 || strlen(buf.data()) > 2 * static_cast<size_t>(n)) return RefusedHexa(kHexaTooLong);
  out = ConvertHexStrToByteVector(buf.data());
  // An empty result can stand for a failed conversion because GetStringAnswer returns 0 only for
  // text that is not empty.
  if (out.empty()) return RefusedHexa(kNotHexa);
  return 0;
}

// Same limits as the overload above, but the bytes go straight into the caller's array, which must
// hold n of them. The digit count has to be checked before the conversion writes there.
int GetHexaBufferAnswer(const char* prompt, BYTE* out, int n) {
  std::vector<char> buf(kLongLine + 1);
  if (GetStringAnswer(prompt, buf.data(), buf.size()) != 0) return 1;
  size_t len = strlen(buf.data());
  if (n < 0 || len > 2 * static_cast<size_t>(n)) return RefusedHexa(kHexaTooLong);
  return ConvertHexStrToByteVector(buf.data(), out) ? 0 : RefusedHexa(kNotHexa);
}

// *length goes in as the capacity of out in bytes and comes out as the bytes typed: with 32 going
// in, up to 64 digits are taken, and 48 digits bring back 24. digits may be null. Both are set
// before the digits are checked, so use them only when the result is 0, and set *length again
// before asking a second time.
int GetHexaBufferAnswerEx2(const char* prompt, BYTE* out, unsigned long* length, unsigned long* digits) {
  std::vector<char> buf(kLongLine + 1);
  if (GetStringAnswer(prompt, buf.data(), buf.size()) != 0) return 1;
  size_t len = strlen(buf.data());
  if (len > 2 * static_cast<size_t>(*length)) return RefusedHexa(kHexaTooLong);
  if (digits != nullptr) *digits = len;
  *length = len / 2;
  return ConvertHexStrToByteVector(buf.data(), out) ? 0 : RefusedHexa(kNotHexa);
}

int GetHexaBufferAnswerEx(const char* prompt, BYTE* out, unsigned long* length) {
  return GetHexaBufferAnswerEx2(prompt, out, length, nullptr);
}

// Like GetHexaBufferAnswerEx, with *length as capacity in and byte count out, but the digits are
// read by ReadSecret and stay in its answer object instead of being copied into a plain buffer
// here.
int GetHexaSecretAnswer(const char* prompt, BYTE* out, unsigned long* length) {
  const SecretAnswer answer = ReadSecret(prompt, kLongLine);
  if (!answer.typed()) return 1;
  if (answer.size() > 2 * static_cast<size_t>(*length)) return RefusedHexa(kHexaTooLong);
  *length = answer.size() / 2;
  return ConvertHexStrToByteVector(answer.c_str(), out) ? 0 : RefusedHexa(kNotHexa);
}

// Checks the characters and nothing else: an empty text returns 1, and so does an odd number of
// digits. The cast matters because isxdigit is undefined for a negative char.
int IsHexString(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (!isxdigit(static_cast<unsigned char>(*p))) return 0;
  }
  return 1;
}

int IsHexaMetaAttribute(DWORD attribute_id) {
  return (attribute_id == 12 || attribute_id == 24 || attribute_id == 28) ? 1 : 0;
}

// ---- text -------------------------------------------------------------------
int GetStringAnswerLimited(const char* prompt, char* out, int max, int min, bool show_bounds) {
  // out must have room for max + 1 bytes, since the terminator is written after the text. The
  // bounds are appended to the prompt, so with show_bounds the caller passes a prompt without its
  // own ending.
  std::string text = prompt ? prompt : "";
  if (show_bounds) text += " [" + std::to_string(min) + "-" + std::to_string(max) + " bytes]: ";
  std::string line;
  bool too_long = false;
  // Reads up to the long limit, not up to max, so that a line somewhat over max arrives whole and
  // is refused below with the caller's own limit.
  if (!PromptLine(text.c_str(), line, kLongLine, &too_long)) return 1;
  if (!too_long && line.empty()) return 1;
  // A negative max is caught before the cast, which would turn it into an enormous limit; it is
  // then reported as a limit of 0 bytes.
  if (too_long || max < 0 || line.size() > static_cast<size_t>(max)) {
    vq::SecureZero(line.data(), line.size());
    return RefuseTooLong(max < 0 ? 0 : static_cast<size_t>(max));
  }
  if (RefusedForNul(line)) return 2;
  memcpy(out, line.data(), line.size());
  out[line.size()] = '\0';
  vq::SecureZero(line.data(), line.size());
  return 0;
}

size_t getstrnlen(const char* text, size_t limit) { return strnlen(text, limit); }

// ---- yes/no and masks ---------------------------------------------------------
int YesNoAbort(const char* question, int /*default_answer*/) {
  // Returns 1 for yes, 0 for no and 2 when the operator gave no answer. The default is left to
  // YesNo, which needs the 2 to know when to apply it.
  for (;;) {
    std::string line;
    bool too_long = false;
    if (!PromptLine(question, line, kShortLine, &too_long)) return 2;
    // An overlong line is empty as well, but it is not a request to stop: it matches neither yes
    // nor no and the question is asked again.
    if (line.empty() && !too_long) return 2;
    if (IsYes(line)) return 1;
    if (IsNo(line)) return 0;
    printf("%s\n", kYesNoHint);
  }
}

int YesNo(const char* question, int default_answer) {
  int r = YesNoAbort(question, default_answer);
  // ENTER takes the default. Input that has run out gives 0 even when the default is 1, so a
  // script that ends early does not agree to anything.
  if (r != 2) return r;
  // At the end of input the answer is the one that changes nothing.
  return ConsoleInputEnded() ? 0 : default_answer;
}

int YesNoPostfixed(const char* question, int default_answer) {
  char text[1024];
  // The brackets mark what ENTER will do, so they have to follow the default_answer passed on to
  // YesNo.
  snprintf(text, sizeof(text), default_answer == 1 ? "%s ([y]/n): " : "%s (y/[n]): ", question);
  return YesNo(text, default_answer);
}

int GetFlag(const char* question, DWORD bit, DWORD* flags) {
  // The bit's present state becomes the default, so ENTER keeps it as it is.
  int current = (*flags & bit) ? 1 : 0;
  if (YesNoPostfixed(question, current) == 1) {
    *flags |= bit;
    return 1;
  }
  *flags &= ~bit;
  return 0;
}

void MakeMaskEx(const char* question, DWORD* mask, DWORD bit, DWORD allowed) {
  // The question is asked when allowed holds the bit, or holds 0x80, which opens every bit. With
  // bit 0x04, an allowed of 0x03 just prints "no" and leaves *mask alone, while 0x83 asks.
  if ((bit & allowed) || (allowed & 0x80)) {
    GetFlag(question, bit, mask);
    return;
  }
  printf("%s: %s\n", question, "no");
}

void MakeMask(const char* question, DWORD* mask, DWORD bit) { MakeMaskEx(question, mask, bit, 0xFFFFFFFF); }

// Returns 1 for the first letter, 0 for the second and 2 for ENTER or no input. Letter case does
// not matter, and an answer of more than one character is asked again even if it begins with the
// right letter.
int Only2OptionsAbort(const char* question, char first, char second, int /*default_answer*/) {
  for (;;) {
    std::string line;
    bool too_long = false;
    if (!PromptLine(question, line, kShortLine, &too_long)) return 2;
    if (line.empty() && !too_long) return 2;
    if (line.size() == 1) {
      const int c = toupper(static_cast<unsigned char>(line[0]));
      if (c == toupper(static_cast<unsigned char>(first))) return 1;
      if (c == toupper(static_cast<unsigned char>(second))) return 0;
    }
    // Asked again with its own two letters: the yes/no hint would ask for
    // answers this question never takes.
    printf("Please, answer '%c' or '%c':\n", toupper(static_cast<unsigned char>(first)),
           toupper(static_cast<unsigned char>(second)));
  }
}

// ENTER and the end of input both give default_answer here, so choose a default that suits a
// script whose input stops.
int Only2Options(const char* question, char first, char second, int default_answer) {
  int r = Only2OptionsAbort(question, first, second, default_answer);
  return r == 2 ? default_answer : r;
}

DWORD GetUseCIPFlag() { return YesNo("Use CIP(y/[n]):", 0) == 1 ? 0x80000000u : 0u; }

// ---- HSM keys -----------------------------------------------------------------
int GetKeyId(char* name, const char* prompt) {
  // name must point to at least kKeyIdBufLen bytes; the parameter is a bare pointer, so nothing
  // else tells the caller.
  if (GetStringAnswer(prompt, name, kKeyIdBufLen) != 0) {
    Cancelled();
    return 1;
  }
  return 0;
}

int GetKey(HSESSIONCTX session, const char* prompt, char* name, int* algorithm, bool check) {
  int r = GetKeyId(name, prompt);
  // Without check the key is not looked up, and *algorithm stays as the caller set it. With check,
  // a nonzero result may be the library's own error code, already printed.
  if (r != 0 || !check) return r;
  r = GetObjAlgId(session, name, algorithm);
  if (r != 0) PrintLibErrorLine("Error accessing key.", r);
  return r;
}

int GetKeyId(HSESSIONCTX session, char* name, bool check) {
  int algorithm = 0;
  return GetKey(session, "Key name (HSM): ", name, &algorithm, check);
}

// Turns GetKeyAlgId, which reports its error through a reference, into a function that returns the
// error. *algorithm is written on success only.
int GetObjAlgId(HSESSIONCTX session, const char* name, int* algorithm) {
  int ret = 0;
  DWORD alg = GetKeyAlgId(session, name, ret);
  if (ret == 0) *algorithm = static_cast<int>(alg);
  return ret;
}

// The caller supplies the rule as a function, so one lookup serves every kind of key. The reason
// for a false result is already printed, whether the lookup failed or the algorithm was not
// accepted.
bool CheckKeyType(HSESSIONCTX session, const char* name, bool (*accepts)(int algorithm)) {
  int algorithm = 0;
  int r = GetObjAlgId(session, name, &algorithm);
  if (r != 0) {
    PrintLibErrorLine("Error accessing key.", r);
    return false;
  }
  if (!accepts(algorithm)) {
    fprintf(stderr, "\n%s\n", "Error invalid key alg.");
    return false;
  }
  return true;
}

bool CheckKey(HSESSIONCTX session, const char* name, bool (*accepts)(int algorithm)) {
  return CheckKeyType(session, name, accepts);
}

bool CheckKeyAttributes(HSESSIONCTX session, const char* name, DWORD attribute_mask) {
  int ret = 0;
  DWORD flags = GetKeyFlags(session, name, ret);
  if (ret != 0) {
    PrintLibErrorLine("Error accessing key.", ret);
    return false;
  }
  // One matching bit is enough: with a mask of 0x6, flags of 0x2 pass. A mask of 0 fails for any
  // key.
  if ((flags & attribute_mask) == 0) {
    fprintf(stderr, "\n%s\n", "Error invalid key attribute.");
    return false;
  }
  return true;
}

// ---- local files ----------------------------------------------------------------
FileResult ReadFileToBuffer(const char* path, BYTE** out, DWORD* length, const FileLimit& limit) {
  // On success the caller owns *out and releases it with DFree. On any failure *out and *length
  // are left untouched, so there is nothing to release.
  LocalInput in;
  FileResult r = in.Open(path != nullptr ? path : "");
  if (!r.ok()) return r;
  // length is a 32-bit DWORD. Without this test a file of exactly 4 GiB would be cast to size 0
  // and pass for an empty one.
  if (in.size() > 0xFFFFFFFEu) return FileResult::Failed("Error reading the file.", in.path(), EFBIG);
  // Refused before a byte is read or memory is taken for it.
  if (limit.bytes != 0 && in.size() > limit.bytes) return FileResult::Refused("Error reading the file.", in.path(), limit.words);
  const DWORD size = static_cast<DWORD>(in.size());
  // An empty file still gets one byte, so success gives a non-null pointer even when *length is 0.
  BYTE* buf = static_cast<BYTE*>(DAlloc(size > 0 ? size : 1));
  if (buf == nullptr) return FileResult::Failed("Error reading the file.", in.path(), ENOMEM);
  size_t got = 0;
  r = in.Read(buf, size, &got);
  // The file may have become shorter since its size was taken. A short read is an error, because
  // the rest of the buffer would hold bytes that are not from the file.
  if (r.ok() && got != size) r = FileResult::Failed("Error reading the file.", in.path(), EIO);
  if (!r.ok()) {
    DFree(buf);
    return r;
  }
  *out = buf;
  *length = size;
  return FileResult::Ok();
}

int GetFileContent(const char* prompt, BYTE** out, DWORD* length) {
  char path[kLocalPathField];
  // An overlong path was already explained by GetStringAnswer and is counted as a failure; an
  // empty one is a cancel. Both return 1, with *out and *length untouched.
  if (int answered = GetStringAnswer(prompt, path, sizeof(path)); answered != 0) {
    if (answered == 2) NoteOperationFailed();
    else Cancelled();
    return 1;
  }
  const FileResult r = ReadFileToBuffer(path, out, length);
  r.Report("Error opening the file.");
  return r.HandlerCode();
}

int GetFile(BYTE** out, DWORD* length) {
  char path[kLocalPathField];
  if (int answered = GetStringAnswer("File (local): ", path, sizeof(path)); answered != 0) {
    if (answered == 2) NoteOperationFailed();
    else Cancelled();
    return 1;
  }
  const FileResult r = ReadFileToBuffer(path, out, length);
  r.Report("Error reading the file.");
  return r.HandlerCode();
}

// The code goes through result because the bytes are the return value. Check *result, not whether
// the vector is empty, to learn if the read worked.
std::vector<uint8_t> GetFile(int* result, const char* prompt) {
  char path[kLocalPathField];
  *result = 0;
  if (int answered = GetStringAnswer(prompt, path, sizeof(path)); answered != 0) {
    if (answered == 2) NoteOperationFailed();
    else Cancelled();
    *result = 1;
    return {};
  }
  std::vector<uint8_t> data;
  const FileResult r = ReadLocalFile(path, &data);
  r.Report("Error reading the file.");
  *result = r.HandlerCode();
  return data;
}

FileResult WriteBufferToFile(const char* path, const BYTE* bytes, size_t length, Secrecy secrecy) {
  return WriteLocalFile(path != nullptr ? path : "", bytes, length, secrecy);
}

// Receives the library's output piece by piece, with the LocalOutput passed as the untyped
// context. Once a write has failed, later pieces are turned away unwritten, and first_error()
// still holds the cause for the caller to report. A call with no bytes succeeds without writing.
int WriteLocalFileCallback(BYTE* bytes, DWORD length, void* output, BOOL /*final_call*/) {
  auto* out = static_cast<LocalOutput*>(output);
  if (out == nullptr || !out->first_error().ok()) return 1;
  if (length > 0 && !out->Write(bytes, length).ok()) return 1;
  return 0;
}

int PrintFileCallback(BYTE* bytes, DWORD length, void* /*context*/, BOOL final_call) {
  for (DWORD i = 0; i < length; ++i) printf("%02X", bytes[i]);
  // The pieces form one unbroken run of digits, so the newline waits for the last call.
  if (final_call) printf("\n");
  return 0;
}

// ---- binary results -------------------------------------------------------------
int PrintDumpBufferEx(const char* prompt, const BYTE* bytes, size_t length, int dump_type, bool* to_file) {
  // Cleared first, so *to_file is true only when a file was really written, not after a dump on
  // the screen, a cancel or a failed write.
  if (to_file != nullptr) *to_file = false;
  const char* ask = prompt ? prompt : "Output File (local) (ENTER to dump on screen): ";
  if (dump_type == kDumpFileOnly) ask = "Output File (local): ";
  char path[kLocalPathField];
  const int answered = GetStringAnswer(ask, path, sizeof(path));
  if (answered == 0) {
    const FileResult r = WriteLocalFile(path, bytes, length, Secrecy::kPublic);
    r.Report();
    if (to_file != nullptr) *to_file = r.ok();
    return r.HandlerCode();
  }
  if (answered == 2) {  // a path too long is no request for the screen
    NoteOperationFailed();
    return 1;
  }
  // GetStringAnswer returns 1 both for ENTER and for input that has run out. Only a real ENTER
  // asks for the dump on the screen, and not when the caller allows nothing but a file.
  if (ConsoleInputEnded() || dump_type == kDumpFileOnly) {
    Cancelled();
    return 1;
  }
  if (dump_type < kDumpHex || dump_type > kDumpFileOnly) {
    fprintf(stderr, "%s\n", "Invalid print type.");
    return 1;
  }
  printf("\n");
  switch (dump_type) {
    case kDumpHex:
      for (size_t i = 0; i < length; ++i) {
        printf("%02X ", bytes[i]);
        // Sixteen bytes to a row, with an extra space after each group of eight: 20 bytes print as
        // one full row and one of four.
        if ((i + 1) % 8 == 0) printf(" ");
        if ((i + 1) % 16 == 0) printf("\n");
      }
      printf("\n");
      break;
    case kDumpChars:
      for (size_t i = 0; i < length; ++i) printf("%c", bytes[i]);
      break;
    default:
      for (size_t i = 0; i < length; ++i) printf("%02X", bytes[i]);
      printf("\n");
      break;
  }
  return 0;
}

int PrintDumpBuffer(const BYTE* bytes, size_t length, int dump_type, bool* to_file) {
  return PrintDumpBufferEx(nullptr, bytes, length, dump_type, to_file);
}

// ---- error text -------------------------------------------------------------------
const char* GetErrorString(int code) {
  // The text lives in one static buffer that the next call overwrites. Use it or copy it before
  // asking for another code; the caller must not free it.
  static char text[512];
  char name[64] = {0};
  char desc[128] = {0};
  DGetErrorString(code, name, desc);
  snprintf(text, sizeof(text), "%s", desc);
  return text;
}

// ---- choice lists -------------------------------------------------------------------
void PrintOptionRows(const std::vector<std::string>& texts, bool with_zero, const char* zero_text) {
  std::string all;
  for (size_t i = 0; i < texts.size(); ++i) {
    char row[128];
    // Rows are numbered from 1, one more than the index in texts, and a row longer than 127
    // characters is cut to fit.
    snprintf(row, sizeof(row), "%2d - %s", static_cast<int>(i + 1), texts[i].c_str());
    all += row;
    all += "\n";
  }
  printf("%s", all.c_str());
  if (with_zero) printf("\n%2d - %s\n", 0, zero_text ? zero_text : "");
}

bool ReadListChoice(const char* title, const std::vector<std::string>& texts, int* index, bool with_zero,
                    const char* zero_text) {
  // Done before the list is printed, because ChooseOption does not empty the input itself. Later,
  // it would throw away an answer typed as soon as the list showed.
  FlushConsoleInput();
  if (title != nullptr && title[0] != '\0') printf("%s:\n", title);
  PrintOptionRows(texts, with_zero, zero_text);
  printf("%s: ", "Option");
  int value = 0;
  if (ChooseOption(with_zero ? 0 : 1, static_cast<int>(texts.size()), &value) != 0) return false;
  // The zero row returns false but sets *index to 0, while a cancel or a refusal leaves *index
  // alone. A caller that must tell them apart can set *index to -1 beforehand. Otherwise the
  // number shown becomes a position in texts: option 3 gives index 2.
  if (value == 0) {
    *index = 0;
    return false;
  }
  *index = value - 1;
  printf("\n");
  return true;
}
