// SPDX-License-Identifier: Apache-2.0
// Users - Access Tokens screens: issue, revoke, details, list, count and the
// HSM's token garbage collector.
#include <cstdio>
#include <cstring>
#include <string>

#include "held_step.h"
#include "menu_framework.h"
#include "screens/screens.h"
#include "util.h"
#include "velkor.h"
#include "vq_alg_helper.h"
#include "vq_secure.h"
#include "vq_string_helper.h"
#include "vq_system_helper.h"

namespace {

// Lets an operator issue, revoke, look up, list and count access tokens and start their garbage
// collection, all through two HSM calls. DManageAToken takes an operation number: 1 issues, 2
// revokes and 3 walks the tokens through a callback, which either prints each one or picks out a
// single key. A token is typed and shown as Base64 but travels as a binary record, and the screens
// wipe their records when they return. Steps that change the HSM run inside a HeldStep, so that an
// operator whose console ends meanwhile is told the outcome is uncertain.
constexpr DWORD kTokenTextSize = 270;
constexpr int kDateSize = 32;

std::string FormatExpiration(QWORD expiration) {
  // Starts zeroed, so the returned string is valid and empty even if the formatter writes nothing.
  char date[kDateSize] = {};
  FormatATokenDateTime(static_cast<int64_t>(expiration), date, sizeof(date), "none");
  return date;
}

// The Base64 text of a token's 32 bytes; empty when the encoding gives none.
vq::SecureString TokenText(const VQ_A_TOKEN& token) {
  // 32 bytes make 44 Base64 characters with padding, so the text and its terminator fit well
  // within the 270 bytes.
  char text[kTokenTextSize] = {};
  DWORD len = sizeof(text);
  // The encoder takes a non-const pointer while the token is const, so it works on a copy, which
  // then needs a wipe of its own.
  VQ_A_TOKEN copy = token;
  vq::SecureString out;
  if (DByteArray2Base64(reinterpret_cast<BYTE*>(&copy), sizeof(copy), text, &len, TRUE) != nullptr) out.assign(text);
  // Both plain buffers are cleared whether or not the encoding worked; from here on only the
  // SecureString holds the text.
  vq::SecureZero(&copy, sizeof(copy));
  vq::SecureZero(text, sizeof(text));
  return out;
}

// Asks for a token's text and decodes it into the record's first 32 bytes;
// a text that does not decode leaves the record zeroed. 1 on an empty answer.
int ReadToken(VQ_A_TOKEN_FULL& token) {
  char text[kTokenTextSize] = {};
  // The destructor clears the typed text on each return below, including the early one for an
  // empty answer.
  struct Wipe {
    char* p;
    ~Wipe() { vq::SecureZero(p, kTokenTextSize); }
  } wipe{text};
  // The limit of 269 characters leaves the last byte of the buffer for the terminator.
  const SecretAnswer typed = ReadSecret("Access Token: ", sizeof(text) - 1);
  if (!typed.typed() || !CopySecret(typed, text, sizeof(text))) return 1;
  // Passes in the room available, so the decoder is bounded by the token part and cannot reach the
  // expiration behind it.
  DWORD len = sizeof(token.stAToken);
  if (DBase642ByteArray(text, static_cast<DWORD>(strlen(text)), reinterpret_cast<BYTE*>(&token.stAToken), &len) ==
      nullptr) {
    // Clears the whole record, so no partly decoded bytes stay behind. The function still returns
    // 0, so callers cannot tell this case from a decoded token by the return value.
    vq::SecureZero(&token, sizeof(token));
  }
  return 0;
}

}  // namespace

void PrintATokenDateTime(int64_t time) { printf("%s\n", FormatExpiration(static_cast<QWORD>(time)).c_str()); }

// Called once per token by DManageAToken, with param pointing to the caller's counter. The closing
// call is recognised by is_last before the token is looked at, so it may come with a null token,
// and a record delivered with it is neither printed nor counted.
int ListATokensCallback(VQ_A_TOKEN_FULL* token, void* param, BOOL is_last) {
  auto* count = static_cast<unsigned long*>(param);
  if (is_last) {
    printf("\n%s%lu\n\n", "Total of Access Tokens: ", *count);
    return 0;
  }
  if (token == nullptr) return 0;
  // The heading waits for the first token, so an empty list prints just the total of 0.
  if (*count == 0) {
    printf("%-21s %-20s\n", "Expiration Date", "Access Token");
    printf("%s\n", std::string(79, '=').c_str());
  }
  const vq::SecureString text = TokenText(token->stAToken);
  printf("%-21s %-20s\n", FormatExpiration(token->qwExpiration).c_str(), text.c_str());
  ++*count;
  return 0;
}

// Uses param both ways: the caller's record supplies the key to look for and receives the
// expiration of the match. It returns 0 even after a match, so if several tokens carried the key,
// the last one seen would set the expiration.
int FilterATokensCallback(VQ_A_TOKEN_FULL* token, void* param, BOOL is_last) {
  auto* wanted = static_cast<VQ_A_TOKEN_FULL*>(param);
  if (is_last || token == nullptr) return 0;
  // Matched on the key alone: the owner is whatever was typed.
  if (memcmp(token->stAToken.pbKey, wanted->stAToken.pbKey, sizeof(wanted->stAToken.pbKey)) == 0) {
    wanted->qwExpiration = token->qwExpiration;
  }
  return 0;
}

int UsrsSubAccessTokensOptIssue(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  VQ_A_TOKEN_FULL token{};
  // Clears the record on every way out, since after a successful call it holds a usable token.
  struct Wipe {
    VQ_A_TOKEN_FULL* p;
    ~Wipe() { vq::SecureZero(p, sizeof(*p)); }
  } wipe{&token};
  const char* lines[] = {"\n", "Please note: the HSM operator may revoke Access Tokens at any time!", ""};
  PrintFrameMsg('*', lines);
  printf("\n");
  // The longest accepted form, "YYYYMMDD hhmmss", has 15 characters, which with the terminator
  // fills the 16 bytes exactly.
  char date[16] = {};
  const int answered =
      GetStringAnswer("Expiration date (GMT): (YYYYMMDD [hhmmss] or ENTER for no expiration): ", date, sizeof(date));
  if (answered == 2) return EndUnanswered(answered);  // too long: refused, not taken for "no expiration"
  // Must come before the test below: an ended input would otherwise count as ENTER and issue a
  // token that never expires.
  if (CancelledAtEndOfInput()) return 1;
  if (answered != 0) {
    token.qwExpiration = VQ_ATOKEN_NO_EXPIRATION;
  } else {
    // The length check alone took 20261399 for a date in 2027 and 261231
    // for one in 2614: only a real date of the prompt's form is one.
    if (CheckATokenDateTime(date) == 0 || !IsATokenDateTime(date)) {
      fprintf(stderr, "\n%s\n", "Invalid date time format.");
      // Records the failure separately from the return value, which is also 1 when the operator
      // merely leaves.
      NoteOperationFailed();
      return 1;
    }
    // Converted only after both checks have passed, so the conversion never sees a malformed date.
    token.qwExpiration = static_cast<QWORD>(StrDate2Timet64(date));
  }
  printf("\n");
  HeldStep step("An Access Token may have been issued: the console was ended before the HSM answered. Check the "
                "Access Token list.");
  // The record goes in with just the expiration set; the token encoded and printed below is read
  // from the same record after the call.
  const int rv = step.Run([&] { return DManageAToken(session, 1, &token, nullptr, nullptr, 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error issuing Access Token.", rv);
    // An error code does not prove that nothing happened: the request may have reached the HSM
    // before the connection broke, so the operator is sent to the list.
    PrintMayHaveLine(rv, "An Access Token may have been issued: "
                     "the connection ended before the HSM answered. Check the Access Token list.");
    return rv;
  }
  const vq::SecureString text = TokenText(token.stAToken);
  printf("\n%s\n", text.c_str());
  printf("\n%s\n", "Access Token issued successfully.");
  printf("\n%s", "Expiration date: ");
  PrintATokenDateTime(static_cast<int64_t>(token.qwExpiration));
  printf("\n");
  return 0;
}

// Sends the typed token with operation 2. The record is filled by ReadToken alone, so its
// expiration stays 0 and the token bytes are what identifies the token to revoke.
int UsrsSubAccessTokensOptRevoke(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("\n");
  VQ_A_TOKEN_FULL token{};
  struct Wipe {
    VQ_A_TOKEN_FULL* p;
    ~Wipe() { vq::SecureZero(p, sizeof(*p)); }
  } wipe{&token};
  // Stops on an empty answer before the HSM is contacted.
  if (ReadToken(token) != 0) return 1;
  printf("\n");
  HeldStep step("The Access Token may have been revoked: the console was ended before the HSM answered. Check the "
                "Access Token list.");
  const int rv = step.Run([&] { return DManageAToken(session, 2, &token, nullptr, nullptr, 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error revoking Access Token.", rv);
    PrintMayHaveLine(rv, "The Access Token may have been revoked: "
                     "the connection ended before the HSM answered. Check the Access Token list.");
    return rv;
  }
  printf("\n%s\n", "Access Token revoked successfully.");
  return 0;
}

// Finds the token by walking the whole list with FilterATokensCallback, which copies the
// expiration into the typed record. Nothing changes on the HSM, so no HeldStep is needed.
int UsrsSubAccessTokensOptDetails(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("\n");
  VQ_A_TOKEN_FULL wanted{};
  struct Wipe {
    VQ_A_TOKEN_FULL* p;
    ~Wipe() { vq::SecureZero(p, sizeof(*p)); }
  } wipe{&wanted};
  if (ReadToken(wanted) != 0) return 1;
  const int rv = DManageAToken(session, 3, nullptr, FilterATokensCallback, &wanted, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving details of Access Token.", rv);
    return rv;
  }
  // ReadToken leaves the expiration at 0 and only a match in the callback overwrites it, so 0 here
  // means no listed token had this key. This relies on listed tokens reporting a nonzero
  // expiration.
  if (wanted.qwExpiration == 0) {
    printf("\n\n%s\n\n", "Error retrieving details of Access Token. Not Found!");
    return 1;
  }
  // The name field may be filled to its last byte without a terminator, so it is copied into a
  // zeroed buffer one byte longer.
  char owner[sizeof(wanted.stAToken.pcUserName) + 1] = {};
  memcpy(owner, wanted.stAToken.pcUserName, sizeof(wanted.stAToken.pcUserName));
  // Two hex digits for each key byte, plus the terminator.
  char key[2 * sizeof(wanted.stAToken.pbKey) + 1] = {};
  ConvertByteVectorToHexStr(wanted.stAToken.pbKey, sizeof(wanted.stAToken.pbKey), key);
  printf("\n");
  printf("%21s%s\n", "Expiration date: ", FormatExpiration(wanted.qwExpiration).c_str());
  printf("%21s%s\n", "Owner: ", owner);
  printf("%21s%s\n", "Key: ", key);
  printf("\n\n");
  // The Wipe above covers the binary record only; this hex copy of the key has to be cleared by
  // hand.
  vq::SecureZero(key, sizeof(key));
  return 0;
}

int UsrsSubAccessTokensOptList(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("\n\n");
  unsigned long count = 0;
  // The counter lives here and is passed by address; the callback prints the heading, the rows and
  // the total, which leaves this function just the error case.
  const int rv = DManageAToken(session, 3, nullptr, ListATokensCallback, &count, 0);
  if (rv != 0) PrintLibErrorLine("Error listing Access Token.", rv);
  return rv;
}

int UsrsSubAccessTokensOptInfo(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("\n");
  DWORD count = 0;
  // Asks the HSM for the number directly, without walking the tokens as the list screen does.
  const int rv = DManageATokenCache(session, VQ_ATOKEN_CACHE_GET_COUNT, &count, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving Access Token information.", rv);
    return rv;
  }
  printf("%21s%lu\n", "HSM Total of Access Tokens: ", static_cast<unsigned long>(count));
  printf("\n\n");
  return 0;
}

int UsrsSubAccessTokensOptRunGC(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("\n");
  // The default is no and only an explicit yes goes on. Declining returns 0, so a cancelled run
  // does not count as an error.
  if (YesNo("Run Access Tokens GC(y/[n]): ", 0) != 1) {
    fprintf(stderr, "\n%s\n", kOperationCancelled);
    return 0;
  }
  HeldStep step("The Access Token garbage collector may have run: the console was ended before the HSM answered. "
                "Check the Access Token information.");
  // The collector returns no count, hence the null pointer; its effect can be seen on the
  // information screen.
  const int rv = step.Run([&] { return DManageATokenCache(session, VQ_ATOKEN_CACHE_GC, nullptr, 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error running Access Token garbage collector.", rv);
    PrintMayHaveLine(rv, "The Access Token garbage collector may have run: "
                     "the connection ended before the HSM answered. Check the Access Token information.");
    return rv;
  }
  printf("\n%s\n", "Access Token GC executed successfully.");
  return 0;
}
