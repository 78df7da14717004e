// SPDX-License-Identifier: Apache-2.0
// util.h - the console's prompt and choice toolkit: every screen asks for
// numbers, hexadecimal values, texts, passwords, yes/no answers, key names,
// files and list choices through these functions, and shows binary results
// and library errors through them.
//
// Results: 0 answered; 1 empty answer (a cancel, or the default where the
// caller says so); 2 refused (out of range, too long; for the yes/no family
// an empty answer); 5 a number outside an option's bounds or an invalid
// numbered choice. Secrets have a reader of their own whose answer is no
// number (secret_reader.h).
//
// Prompts go to standard output, "Operation cancelled!" and error lines to
// standard error. End of input counts as an empty answer everywhere (see
// console_io.h).
#ifndef VKSHELL_UTIL_H
#define VKSHELL_UTIL_H

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "local_files.h"
#include "number_reader.h"
#include "secret_reader.h"
#include "velkor.h"

inline constexpr const char* kOperationCancelled = "Operation cancelled!";

// ---- the end of input ------------------------------------------------------
// The rule of every screen that asks several values and then changes
// something: called after its last question and before its first change.
// Once the input has ended, every later question took its default ("n", the
// shown value, none), so what would be sent is not what anyone answered:
// true (said with "Operation cancelled!"), and the screen sends nothing.
bool CancelledAtEndOfInput();

// ---- text limits -----------------------------------------------------------
// Every text limit is counted in bytes, as the HSM's fields are: the words
// say so, and that a letter outside plain ASCII takes more than one.
inline constexpr const char* kBytesNote = "(an accented letter takes 2, some symbols 3 or 4)";
// "16 bytes", "1 byte".
std::string BytesLimit(size_t max_bytes);
// A text longer than its field, refused whole: "Invalid string length. At
// most N bytes (...)." on the error stream, counted as a failed operation.
// Returns 2.
int RefuseTooLong(size_t max_bytes);

// ---- line input ----------------------------------------------------------
// Prints the prompt, reads one line (at most 4095 bytes) and copies at most
// size-1 bytes into out, always terminated. 0 with the answer, 1 for an
// empty line (or end of input), 2 for a longer answer (refused whole, said
// with the limit, out empty).
int GetStringAnswer(const char* prompt, char* out, size_t size);

// What ends a screen when GetStringAnswer gave no answer: a refusal (2,
// said by the reader with its limit) counts as a failed operation and is
// never called a cancel; anything else is the operator's cancel, said
// ("Operation cancelled!"). Returns 2 or 1.
int EndUnanswered(int answered);

// ---- numbers ---------------------------------------------------------------
// One rule for every number prompt: a refused answer (2, said with "Invalid
// number value.") ends the operation undone and counts as a failed operation
// for the console's exit status; a question that is asked again instead uses
// the ...UntilValid forms, whose refusals are no failure.
int GetIntAnswer(const char* prompt, int* out, int min, int max, bool show_range);
// The same for a 64-bit field; a refusal names min and max, the prompt's own
// range.
int GetInt64Answer(const char* prompt, int64_t* out, int64_t min, int64_t max);
int GetByteNumAnswer(const char* prompt, BYTE* out, BYTE min, BYTE max);
int EditIntOption(const char* label, int current, int width, int min, int max, int* out);
// A 32-bit hexadecimal value ("0x" optional): 0 with *out set, 1 for an
// empty answer, 2 (with "Invalid number value.") for text that is not one;
// *out is set only on 0.
int GetHexaAnswer(const char* prompt, DWORD* out);
// The question asked again while the answer is refused: 0 with *out set, or
// 1 for an empty answer (the caller's default) or the end of input.
int GetHexaAnswerUntilValid(const char* prompt, DWORD* out);
int GetIntAnswerUntilValid(const char* prompt, int* out, int min, int max);
int GetByteNumAnswerUntilValid(const char* prompt, BYTE* out, BYTE min, BYTE max);
// A numbered choice between min and max: 0 with the value, 5 for an empty,
// non-numeric or out-of-range line (number_reader.h).
int GetUserOption(int min, int max, int* value);
// The numbered choice of a screen, asked once, with the one rule of refused
// answers: 0 with the value; 1 for an empty line or the end of input
// (nothing said: the caller's default or cancel); 2 for a line that is no
// number from min to max, said with that range ("Invalid option. Choose a
// number from 1 to 3.") and counted as a failed operation, never as the
// operator's cancel.
int ReadOption(int min, int max, int* value);
// ReadOption where an empty line is the operator's cancel: 5 after
// "Operation cancelled!" for it, 2 for a refusal (said by ReadOption).
int ChooseOption(int min, int max, int* value);

// ---- hexadecimal byte strings -----------------------------------------------
// 0 with the bytes, 1 for an empty answer or the end of input (a cancel),
// 2 for text that is too long or not hexadecimal (said, and counted as a
// failed operation).
int GetHexaBufferAnswer(const char* prompt, int n, std::vector<uint8_t>& out);
int GetHexaBufferAnswer(const char* prompt, BYTE* out, int n);
int GetHexaBufferAnswerEx2(const char* prompt, BYTE* out, unsigned long* length, unsigned long* digits);
int GetHexaBufferAnswerEx(const char* prompt, BYTE* out, unsigned long* length);
// The same for key material in clear: read without echo.
int GetHexaSecretAnswer(const char* prompt, BYTE* out, unsigned long* length);
int IsHexString(const char* text);
int IsHexaMetaAttribute(DWORD attribute_id);

// Refuses a text holding a control character (an arrow or function key's
// escape sequence, Escape, Tab, a C1 control): the HSM would keep the bytes
// as typed, and every screen that shows them later. Says so, counts the
// refusal as a failed operation, and returns true.
bool RefusedForControl(const char* text);

// ---- text -------------------------------------------------------------------
// out holds max + 1 bytes; an answer longer than max bytes gives 2, said with
// RefuseTooLong (a failed operation).
int GetStringAnswerLimited(const char* prompt, char* out, int max, int min, bool show_bounds);
size_t getstrnlen(const char* text, size_t limit);

// ---- passwords ----------------------------------------------------------------
// Every secret is read by ReadSecret / ReadNewSecret (secret_reader.h).

// ---- yes/no and masks ---------------------------------------------------------
int YesNoAbort(const char* question, int default_answer);
int YesNo(const char* question, int default_answer);
int YesNoPostfixed(const char* question, int default_answer);
int GetFlag(const char* question, DWORD bit, DWORD* flags);
void MakeMaskEx(const char* question, DWORD* mask, DWORD bit, DWORD allowed);
void MakeMask(const char* question, DWORD* mask, DWORD bit);
// A choice of two letters (either case), asked again after any other answer
// with the two letters named: 1 for first, 0 for second; the Abort form gives
// 2 for an empty answer or the end of input, the other the default.
int Only2Options(const char* question, char first, char second, int default_answer);
int Only2OptionsAbort(const char* question, char first, char second, int default_answer);
DWORD GetUseCIPFlag();

// ---- HSM keys -----------------------------------------------------------------
inline constexpr size_t kKeyIdBufLen = 50;
int GetKeyId(char* name, const char* prompt);  // name: kKeyIdBufLen bytes
int GetKey(HSESSIONCTX session, const char* prompt, char* name, int* algorithm, bool check);
int GetKeyId(HSESSIONCTX session, char* name, bool check);
int GetObjAlgId(HSESSIONCTX session, const char* name, int* algorithm);
bool CheckKeyType(HSESSIONCTX session, const char* name, bool (*accepts)(int algorithm));
bool CheckKey(HSESSIONCTX session, const char* name, bool (*accepts)(int algorithm));
bool CheckKeyAttributes(HSESSIONCTX session, const char* name, DWORD attribute_mask);

// ---- local files ----------------------------------------------------------------
// Room for any local path the system takes (PATH_MAX counts the NUL).
inline constexpr size_t kLocalPathField = PATH_MAX;
// Every file is read and written through local_files.h; these are the
// toolkit's forms of it. A failure is a FileResult naming the path and the
// cause, never a library code.
// The most a kind of file can hold, and the words that refuse a larger one.
struct FileLimit {
  uint64_t bytes = 0;  // 0: what a 32-bit length carries
  const char* words = "";
};
// A login file (-pri, -pri_cer, -hsm_cer): a PEM or DER key or certificate,
// a few KiB; a file of any size would otherwise be read whole before the
// password is even asked.
inline constexpr FileLimit kLoginFileLimit = {64 * 1024,
                                              "larger than 64 KiB, the most a login key or certificate file holds"};
// The DAlloc-based reader (the caller frees *out with DFree); a file past
// `limit` is refused with its words.
FileResult ReadFileToBuffer(const char* path, BYTE** out, DWORD* length, const FileLimit& limit = {});
// Ask for a path and read the file; a cancel or a refused file is told here.
int GetFileContent(const char* prompt, BYTE** out, DWORD* length);
int GetFile(BYTE** out, DWORD* length);
std::vector<uint8_t> GetFile(int* result, const char* prompt);
// A whole buffer to a file, through LocalOutput (asks before replacing).
FileResult WriteBufferToFile(const char* path, const BYTE* bytes, size_t length, Secrecy secrecy);
// DReadFile's consumer: appends to the LocalOutput given as context; the
// first failed write is kept there and stops the rest.
int WriteLocalFileCallback(BYTE* bytes, DWORD length, void* output, BOOL final_call);
int PrintFileCallback(BYTE* bytes, DWORD length, void* context, BOOL final_call);

// ---- binary results -------------------------------------------------------------
enum DumpType { kDumpHex = 1, kDumpChars = 2, kDumpHexString = 3, kDumpFileOnly = 4 };
// 0 when the bytes were written to the named file or shown on the screen;
// *to_file (when given) tells which, so "File exported successfully." is
// said only of a file. ENTER typed alone shows them; the end of input is a
// cancel (nothing shown), so a script that runs out of answers never gets
// the bytes on its screen.
int PrintDumpBufferEx(const char* prompt, const BYTE* bytes, size_t length, int dump_type, bool* to_file = nullptr);
int PrintDumpBuffer(const BYTE* bytes, size_t length, int dump_type, bool* to_file = nullptr);

// ---- error text -------------------------------------------------------------------
// The library's description of code, in one buffer the next call overwrites.
const char* GetErrorString(int code);

// ---- choice lists -------------------------------------------------------------------
template <class T>
using OptionList = std::vector<std::pair<std::string, T>>;

void PrintOptionRows(const std::vector<std::string>& texts, bool with_zero, const char* zero_text);
bool ReadListChoice(const char* title, const std::vector<std::string>& texts, int* index, bool with_zero,
                    const char* zero_text);

template <class T>
void PrintOptionList(const OptionList<T>& list, bool with_zero, const char* zero_text) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const auto& entry : list) texts.push_back(entry.first);
  PrintOptionRows(texts, with_zero, zero_text);
}

template <class T>
bool GetListChoiceIndex(const char* title, const OptionList<T>& list, int* index, bool with_zero,
                        const char* zero_text) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const auto& entry : list) texts.push_back(entry.first);
  return ReadListChoice(title, texts, index, with_zero, zero_text);
}

template <class T>
bool GetListOption(const char* title, const OptionList<T>& list, T* value, bool with_zero, const char* zero_text) {
  int index = 0;
  if (!GetListChoiceIndex(title, list, &index, with_zero, zero_text)) return false;
  *value = list[static_cast<size_t>(index)].second;
  return true;
}

#endif  // VKSHELL_UTIL_H
