// SPDX-License-Identifier: Apache-2.0
// HSM - Smart-card screens and the M-of-N partition authorization of the
// Users column: the custodians' card dialogue (PIN entry, reading and
// writing one card or a whole set) and the partition's state transitions.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "console_io.h"
#include "held_step.h"
#include "menu_framework.h"
#include "screens/screens.h"
#include "screens/users/users.h"
#include "screens/users/smart_cards.h"
#include "util.h"
#include "velkor.h"
#include "vkshell.h"
#include "vq_client_helper_sc.h"
#include "reports/vq_report_user.h"
#include "vq_secure.h"

namespace {

// Reads, writes, copies and erases custodians' smart cards and uses sets of them to change the M
// of N state of a partition. A set is a vector of shadows in position order of reading, whose size
// comes from the N stored in its first card; the helpers in sc_helper ask for each PIN and move
// one card or the whole set. State changes read a full set first and only then send it to the HSM.
// Card writes cannot be undone, so the code tracks how many cards are written and says so on
// errors, aborts and signals. The flag g_is_ephemeral records a session-only authorization and
// overrides the state the HSM reports.
constexpr int kPinLen = 8;
// Label buffers are declared one byte longer to keep room for the terminator.
constexpr int kLabelLen = 32;
// Serves both as the upper limit for N in AskSetSize and as the size of the arrays handed to
// DGenerateSVMK, which receives no array length. The two uses must stay in step, or a large N
// could outgrow the array.
constexpr int kMaxCards = 16;

const char kInsertCard[] = "!! Please insert your smart card !!";
const char kRemoveCard[] = "!! Please remove your smart card !!";
const char kCompleted[] = "Operation completed successfully.";

// Prints the words only; the caller still has to return its own status.
void Cancelled() { fprintf(stderr, "\n%s\n", "Operation cancelled!"); }

// Reads the shadow's bytes in place as M, N and position. Nothing is copied, so the reference is
// good only as long as the shadow it came from.
const VQ_SC_M_OF_N_SHADOW_DETAILS& Details(const VQ_SC_M_OF_N_SHADOW& s) {
  return *reinterpret_cast<const VQ_SC_M_OF_N_SHADOW_DETAILS*>(s.pbShadow);
}

void PrintCompleted() {
  printf("\n%s\n\n", kCompleted);
  printf("%s\n\n", kRemoveCard);
}

// The typed line is thrown away and an ended input is not reported here; a caller that goes on to
// act must ask CancelledAtEndOfInput itself.
void PauseAfterSet() {
  printf("%s\n", "Press ENTER key to continue...");
  // The prompt has to be on the screen before the read blocks.
  fflush(stdout);
  std::string line;
  ReadConsoleLine(line, 4095);
}

// Shadows and PINs live in wiped storage for the run of one screen.
using ShadowSet = std::vector<VQ_SC_M_OF_N_SHADOW, vq::ZeroingAllocator<VQ_SC_M_OF_N_SHADOW>>;

}  // namespace

namespace sc_helper {

// Declared ahead because GetCardShadow uses it before its definition further down.
void PrintMofNScreenHeader(SMenuOption* option, MofNActions action);

// Returns the PIN, or an empty string both when nothing was typed and when CheckScPin refuses the
// text. The message has been printed by then, so callers just test for empty and return.
vq::SecureString GetPin(const std::string& prompt) {
  const SecretAnswer answer = ReadSecret((prompt + ": ").c_str(), kPinLen);
  vq::SecureString out;
  if (!answer.typed()) return out;  // the reader said why
  if (CheckScPin(answer.c_str()) != 0) {
    // A typed answer the card cannot take ends the operation with nothing
    // done: a failure, never the status of a PIN that was changed.
    fprintf(stderr, "\n%s\n", "Invalid PIN! Must be 8 digits.");
    NoteOperationFailed();
  } else {
    out = answer.text();
  }
  return out;
}

void WaitForSmartCard() {
  printf("%s\n\n", kInsertCard);
  EnterToContinue();
}

int GetCardLabel(SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("%s\n\n", kInsertCard);
  const vq::SecureString pin = GetPin("PIN");
  if (pin.empty()) return 1;
  // Zeroed and one byte longer than a label, so a full 32-character label still ends in a
  // terminator.
  char label[kLabelLen + 1] = {};
  const int rv = DSCGetLabel(pin.c_str(), label, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error recovering smart-card label.", rv);
    return rv;
  }
  printf("\n%s: %s\n\n", "Label", label);
  PrintCompleted();
  return 0;
}

// Reads one card after asking for its PIN. The result is reported through err, which is set on
// every path: 1 without a usable PIN, otherwise the code of the card read. On an error the
// returned shadow is all zeros and must not be used. A null action gives the plain screen title,
// otherwise the title names the transition.
VQ_SC_M_OF_N_SHADOW GetCardShadow(SMenuOption* option, int& err, const MofNActions* action, const char* text,
                                  bool show_position) {
  if (action != nullptr) {
    PrintMofNScreenHeader(option, *action);
  } else {
    PrintNewScreenWithSubTitle(option);
  }
  if (text != nullptr && text[0] != '\0') printf("%s\n", text);
  printf("%s\n\n", kInsertCard);
  VQ_SC_M_OF_N_SHADOW shadow{};
  const vq::SecureString pin = GetPin("PIN");
  if (pin.empty()) {
    err = 1;
    return shadow;
  }
  err = DSCReadShadow(pin.c_str(), &shadow, 0);
  if (err != 0) {
    PrintLibErrorLine("Error recovering smart-card shadow.", err);
    // A failed read may have filled part of the record; clearing it keeps those bytes from
    // reaching the caller.
    vq::SecureZero(&shadow, sizeof(shadow));
    return shadow;
  }
  if (show_position) {
    printf("\n\n%s: %d\n", "M", Details(shadow).bM);
    printf("%s: %d\n", "N", Details(shadow).bN);
    printf("%s: %d\n", "Pos", Details(shadow).bPos);
  }
  PrintCompleted();
  return shadow;
}

}  // namespace sc_helper

// True only when the operator picks the next custodian. On an abort it returns false and leaves
// choice as it was.
bool GetMofNNextCustodianActions(MofNNextCustodianActions& choice) {
  const OptionList<MofNNextCustodianActions> list = {{"Next custodian", MofNNextCustodianActions::kNextCustodian}};
  MofNNextCustodianActions picked{};
  if (!GetListOption("Actions", list, &picked, true, "Abort")) return false;
  choice = picked;
  return picked == MofNNextCustodianActions::kNextCustodian;
}

namespace sc_helper {

// Reads every card of a set (its N cards, from the first card's N), asking
// between two cards whether the next custodian follows.
ShadowSet GetCardShadows(SMenuOption* option, int& err, const MofNActions* action, const char* text) {
  ShadowSet set;
  // The first card is read outside the loop because its N decides how many more follow.
  set.push_back(GetCardShadow(option, err, action, text, true));
  // An error drops the cards read so far. The empty set must not be taken for a result, so callers
  // check err first.
  if (err != 0) return ShadowSet();
  // With N = 3 the loop runs for i = 1 and 2, asking twice for the next custodian and ending with
  // three shadows. All N cards are read, not just M of them.
  const int count = Details(set[0]).bN;
  for (int i = 1; i < count; ++i) {
    printf("\n");
    MofNNextCustodianActions choice{};
    if (!GetMofNNextCustodianActions(choice)) {
      err = 1;
      return ShadowSet();
    }
    set.push_back(GetCardShadow(option, err, action, text, true));
    if (err != 0) return ShadowSet();
  }
  if (count >= 2) {
    PauseAfterSet();
    // The HSM's step follows this pause: the end of input there is the
    // operator leaving, and the set read is not sent.
    if (CancelledAtEndOfInput()) {
      err = 1;
      return ShadowSet();
    }
  }
  return set;
}

// Fetches label and shadow with a single PIN entry. The shadow goes straight into the caller's
// record, so wiping it is the caller's job, also after an error.
int GetCardShadowAndLabel(SMenuOption* option, std::string& label, VQ_SC_M_OF_N_SHADOW& shadow, const char* text) {
  PrintNewScreenWithSubTitle(option);
  if (text != nullptr && text[0] != '\0') printf("%s\n", text);
  printf("%s\n\n", kInsertCard);
  const vq::SecureString pin = GetPin("PIN");
  if (pin.empty()) return 1;
  char buffer[kLabelLen + 1] = {};
  int rv = DSCGetLabel(pin.c_str(), buffer, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error recovering smart-card label.", rv);
    return rv;
  }
  // Set before the shadow is read, so the caller's label may have changed even when the function
  // then fails.
  label = buffer;
  rv = DSCReadShadow(pin.c_str(), &shadow, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error recovering smart-card shadow.", rv);
    return rv;
  }
  PrintCompleted();
  return 0;
}

// Writes one shadow, then the label. A null label makes it ask the operator; a given one is set
// without a question. The return value alone does not tell what the card holds: a label error
// comes after the shadow is written, so shadow_written reports that part separately. It is
// dereferenced at once and must not be null.
int WriteCardSvmkAndLabel(SMenuOption* option, const VQ_SC_M_OF_N_SHADOW& shadow, const char* label,
                          const char* text, bool* shadow_written, const std::function<void()>& on_written = {}) {
  *shadow_written = false;
  PrintNewScreenWithSubTitle(option);
  if (text != nullptr && text[0] != '\0') printf("%s\n", text);
  printf("%s\n\n", kInsertCard);
  // Not const, because a retry below replaces it; the write lambda captures it by reference and so
  // uses the newly typed PIN. The format check of GetPin is not applied here: a wrong PIN comes
  // back as the card's own error.
  SecretAnswer pin = ReadSecret("PIN: ", kPinLen);
  if (!pin.typed()) return 1;
  // Each write waits for the card's answer whatever signal comes; the
  // card counts as written (on_written) before a signal ends the console.
  const auto write_shadow = [&](BOOL overwrite) {
    // Created anew for each attempt and gone when the lambda returns, so a signal is held back
    // during the write but not during the questions between attempts.
    HeldStep step("This card may hold its new shadow: the console was ended before the card answered.");
    const int written = step.Run([&] { return DSCWriteShadow(&shadow, pin.c_str(), overwrite, 0); });
    if (written == 0) {
      *shadow_written = true;
      // Runs while the step still holds signals back, so the caller's account of the set is up to
      // date before the console can end.
      if (on_written) on_written();
      // The label's question is not asked: the signal ends the console.
      if (step.Arrived() != 0) fprintf(stderr, "\n%s\n", "The card holds its new shadow; its label was not changed.");
    }
    return written;
  };
  // The first attempt does not allow overwriting, so a card that already has a shadow refuses and
  // the operator is asked first.
  int rv = write_shadow(FALSE);
  // A mistyped PIN must not end a set whose earlier cards are written
  // already: the same card is asked again for as long as the operator wants.
  while (rv == D_SC_INVALID_PIN) {
    fprintf(stderr, "\n%s %s (%d)\n", "Error writing smart-card shadow.", GetErrorString(rv), rv);
    // Yes is the default. Declining leaves the PIN error in rv, which the general error branch
    // below then prints and returns.
    if (YesNoPostfixed("Type the PIN of this card again?", 1) != 1) break;
    pin = ReadSecret("PIN: ", kPinLen);
    if (!pin.typed()) return 1;
    // Still without permission to overwrite: a corrected PIN must not skip the warning for a card
    // in use.
    rv = write_shadow(FALSE);
  }
  // Placed after the PIN loop so that it also catches a refusal that shows up only once the right
  // PIN was typed.
  if (rv == D_SC_WOULD_OVERWRITE_SVMK) {
    printf("\n");
    const char* lines[] = {"Warning",
                           "\n",
                           "Your card already has a recorded shadow.",
                           "The set of smart cards is critical for the correct and safe operation of",
                           "the HSM. In case of doubt consult the technical support of of your vendor.",
                           ""};
    PrintFrameMsg('*', lines);
    printf("\n\n");
    // No is the default here, since overwriting destroys the share the card holds.
    if (YesNoPostfixed("Would you like to overwrite the current shadow of the smart card?", 0) != 1) {
      // The card keeps its shadow and its label; a set write ends here.
      Cancelled();
      return 1;
    }
    rv = write_shadow(TRUE);
  }
  if (rv != 0) {
    PrintLibErrorLine("Error writing smart-card shadow.", rv);
    return rv;
  }
  char new_label[kLabelLen + 1] = {};
  const char* to_set = label;
  if (to_set == nullptr) {
    // Without a yes, to_set stays null, the label step is skipped and the card keeps its label.
    if (YesNoPostfixed("Change label?", 0) == 1) {
      const int ret = GetStringAnswerLimited("Label", new_label, kLabelLen, 0, true);
      // By now the shadow is on the card, so the caller sees a nonzero status together with
      // shadow_written set.
      if (ret == 2) return 2;  // said with its limit, and counted, by the reader
      to_set = new_label;
    }
  }
  if (to_set != nullptr) {
    HeldStep step("The card holds its new shadow; its label may have been changed: the console was ended before the "
                  "card answered.");
    // Reuses the PIN that the card just accepted for the shadow.
    rv = step.Run([&] { return DSCSetLabel(pin.c_str(), to_set, 0); });
    if (rv != 0) {
      // The shadow is on the card already and cannot be taken back.
      PrintLibErrorLine("Error writing smart-card label.", rv);
      fprintf(stderr, "\n%s\n", "The card holds its new shadow; its label was not changed.");
      // Returned as an error although the shadow is in place; the set writer uses the flag to
      // still count this card.
      return rv;
    }
    PrintCompleted();
    return rv;
  }
  PrintCompleted();
  return rv;
}

// The index counts from 0 and the text from 1: index 0 of 5 gives "Now writing card 1/5...". A
// text, if given, goes on a line before it.
std::string MakeNowWritingCardString(const char* text, int index, int count) {
  std::string out = (text != nullptr && text[0] != '\0') ? std::string(text) + "\n" : std::string();
  return out + "Now writing card " + std::to_string(index + 1) + "/" + std::to_string(count) + "...\n";
}

// What the cards hold when the console ends once the last card's share is
// written (at its label questions, or while the label is written).
constexpr const char* kWholeSetWritten =
    "Every card of the set holds its share; the last card's label may not have been changed.";

// What the cards hold when a set's writing stops after `written` of its
// `count` cards (a line of its own): a card cannot be unwritten, so the
// operator is told.
std::string IncompleteSetWords(int written, int count) {
  // Zero is handled first because the sentence below needs at least one written card to name.
  if (written == 0) return "No card of the new set was written.";
  const int left = count - written;
  // Written 2 of 5 gives "Cards 1 to 2 of 5 now hold shares of the new set; the other 3 hold
  // none"; written 1 of 2 gives "Card 1 of 2 now holds a share" and "the other 1 holds none". The
  // words suit only an unfinished set, so callers handle a complete one separately.
  return std::string(written == 1 ? "Card " : "Cards 1 to ") + std::to_string(written) + " of " +
         std::to_string(count) +
         (written == 1 ? " now holds a share of the new set; the other " : " now hold shares of the new set; the other ") +
         std::to_string(left) +
         (left == 1 ? " holds none. The set is incomplete and cannot be used: write a whole set again."
                    : " hold none. The set is incomplete and cannot be used: write a whole set again.");
}

void PrintIncompleteSet(int written, int count) {
  NoteOperationFailed();
  fprintf(stderr, "\n%s\n", IncompleteSetWords(written, count).c_str());
}

// Writes the shadows in array order and stops at the first error or abort. The number of cards
// comes from the first shadow's N, so the array must hold at least that many filled entries.
int WriteCardSvmkAndLabelSet(SMenuOption* option, const VQ_SC_M_OF_N_SHADOW* shadows, const char* text) {
  const int count = Details(shadows[0]).bN;
  // A signal between two cards (at a question, at a PIN) ends the console
  // at once: it says first what the cards hold, as an abort would.
  SaidIfEndedBySignal words;
  for (int i = 0; i < count; ++i) {
    // Fresh for each card, so that a flag left from the previous card cannot be counted again.
    bool written = false;
    // Called by the card writer as soon as the shadow is on the card. For N = 3 the first call
    // stores the words for 1 of 3, and the third stores those for a whole set whose last label is
    // open. Each call replaces the previous words.
    const auto now_written = [&words, i, count] {
      words.Set("\n" + (i + 1 < count ? IncompleteSetWords(i + 1, count) : std::string(kWholeSetWritten)) + "\n");
    };
    const int rv = WriteCardSvmkAndLabel(option, shadows[i], nullptr,
                                         MakeNowWritingCardString(text, i, count).c_str(), &written, now_written);
    if (rv != 0) {
      // The flag separates three cases. With N = 5 and an error at i = 2, three cards count as
      // written if only the label failed, two if the shadow failed. At the last card with its
      // shadow written the set is complete, so it must not be called incomplete.
      if (written && i + 1 == count) {
        NoteOperationFailed();
        fprintf(stderr, "\n%s\n", "Every card of the set holds its share; the last card's label was not changed.");
      } else {
        PrintIncompleteSet(written ? i + 1 : i, count);
      }
      return rv;
    }
    // Asked only between cards; after the last one there is no next custodian.
    if (i + 1 < count) {
      printf("\n");
      MofNNextCustodianActions choice{};
      if (!GetMofNNextCustodianActions(choice)) {
        // The current card is done at this point, so an abort counts i + 1 cards.
        PrintIncompleteSet(i + 1, count);
        return 1;
      }
    }
  }
  // Replaces the words about the last label before the pause, since a signal there would otherwise
  // report a doubt that is settled.
  words.Set("\nEvery card of the set holds its share.\n");
  if (count >= 2) PauseAfterSet();
  return 0;
}

}  // namespace sc_helper

// ---- HSM - Smart-card screens ----------------------------------------------------------

int HSMSubSmartCardOptInspect(HSESSIONCTX /*session*/, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("%s\n\n", kInsertCard);
  EnterToContinue();
  PrintNewScreenWithSubTitle(option);
  VQ_SC_INFO info{};
  const int rv = DSCGetInfo(&info, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  printf("%s\n", ScInfo2String(info, 12).c_str());
  return 0;
}

// Collects the current PIN, the new one and its confirmation before the card is touched, so any
// refusal up to that point leaves the card as it was.
int HSMSubSmartCardOptChangePin(HSESSIONCTX /*session*/, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  sc_helper::WaitForSmartCard();
  PrintNewScreenWithSubTitle(option);
  const vq::SecureString current = sc_helper::GetPin("Please, enter current PIN");
  if (current.empty()) return 1;
  printf("\n%s\n\n", "The new PIN must be 8 digits in length.");
  const vq::SecureString fresh = sc_helper::GetPin("Please, enter new PIN");
  if (fresh.empty()) return 1;
  const vq::SecureString confirm = sc_helper::GetPin("Please, confirm the new PIN");
  if (confirm.empty()) return 1;
  // Compared here because the card receives just one new PIN: a typing slip would otherwise lock
  // the custodian out with a PIN nobody knows.
  if (fresh.view() != confirm.view()) {
    fprintf(stderr, "\n%s\n", "Invalid PIN confirmation.");
    NoteNewSecretUnconfirmed();
    return 1;
  }
  HeldStep step("The card's PIN may have been changed: the console was ended before the card answered. Try the new "
                "PIN to find out.");
  // Both PINs go in one call, so there is no separate login step to undo after an error.
  const int rv = step.Run([&] { return DSCChangePIN(current.c_str(), fresh.c_str(), 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error changing PIN.", rv);
    return rv;
  }
  printf("\n%s\n", "PIN changed successfully.");
  return 0;
}

int HSMSubSmartCardOptErase(HSESSIONCTX /*session*/, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  // Confirmed before the PIN is asked, with no as the default, because the erased content cannot
  // be brought back.
  if (YesNoPostfixed("Card critical information is about to be erased. Continue?", 0) != 1) {
    Cancelled();
    return 1;
  }
  const vq::SecureString pin = sc_helper::GetPin("PIN");
  if (pin.empty()) return 1;
  HeldStep step("The card may have been erased: the console was ended before the card answered. Inspect it to find "
                "out.");
  const int rv = step.Run([&] { return DSCErase(pin.c_str(), 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error erasing smart-card.", rv);
    return rv;
  }
  printf("\n%s\n\n", kCompleted);
  return 0;
}

int HSMSubSmartCardOptGetLabel(HSESSIONCTX /*session*/, SMenuOption* option) { return sc_helper::GetCardLabel(option); }

namespace {

// N, M and the card-count confirmation of a new set; 0 when all answered.
int AskSetSize(int& n, int& m) {
  // N must lie between 2 and 16. A result of 1 prints the cancel line; other nonzero results are
  // passed on without one.
  int rv = GetIntAnswer("N", &n, 2, kMaxCards, true);
  if (rv == 1) Cancelled();
  if (rv != 0) return rv;
  // The N just read is the upper limit, so M never exceeds N: for N = 5 it may be 2 to 5, for N =
  // 2 only 2.
  rv = GetIntAnswer("M", &m, 2, n, true);
  if (rv == 1) Cancelled();
  if (rv != 0) return rv;
  const std::string question = "\nYou will need " + std::to_string(n) + " formatted cards. Continue?";
  if (YesNoPostfixed(question.c_str(), 0) != 1) {
    Cancelled();
    return 1;
  }
  return 0;
}

}  // namespace

// Generates a new secret split into N shares and writes one share per card. The shares exist only
// in memory until then, so an error while writing leaves a set that cannot be completed later from
// here.
int HSMSubSmartCardOptCreateSvmk(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("%s\n\n", "An 'M of N' scheme will be generated.");
  int n = 0;
  int m = 0;
  int rv = AskSetSize(n, m);
  if (rv != 0) return rv;
  printf("\n");
  // Anything but a yes selects version 2.
  const int version = YesNoPostfixed("Generate SVMK v1?", 0) == 1 ? VQ_SC_SHADOW_V1 : VQ_SC_SHADOW_V2;
  // An ended input at the question would also give version 2, so it is caught here before the HSM
  // generates anything.
  if (CancelledAtEndOfInput()) return 1;
  // Sized for the largest N, because the call gets only a pointer. The card writer later takes the
  // real count from the first shadow.
  ShadowSet shadows(kMaxCards);
  {
    // The inner block ends this step before the cards are written; otherwise signals would stay
    // held through the whole card dialogue, whose writes have steps of their own.
    HeldStep step("No card was written: the console was ended before the HSM answered.");
    rv = step.Run([&] {
      // The null key makes this a new secret; CopySet passes a recovered one at the same place.
      return DGenerateSVMK(session, version, nullptr, static_cast<BYTE>(m), static_cast<BYTE>(n), shadows.data(), 0);
    });
    if (rv != 0) {
      PrintLibErrorLine("Error generating SVMK.", rv);
      return rv;
    }
    // Said before the step ends: a first signal while the HSM answered ends
    // the console after these words.
    printf("\n%s\n", "SVMK generated; no card was written yet.");
  }
  rv = sc_helper::WriteCardSvmkAndLabelSet(option, shadows.data(), nullptr);
  if (rv != 0) return rv;
  printf("\n%s\n\n", "Cards generation operation completed successfully.");
  return 0;
}

// Rebuilds the secret from a source set and splits it again for a target set. N and M are asked
// afresh and may differ from the source, so these are new shares of the same secret rather than
// card-by-card copies.
int HSMSubSmartCardOptCopySet(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  int err = 0;
  const ShadowSet source = sc_helper::GetCardShadows(option, err, nullptr, "Reading the source set\n");
  if (err != 0) return err;
  // Holds the recovered secret itself, hence the secure container; it is needed until the target
  // shares are generated.
  vq::SecureVector key(VQ_SC_SHADOW_LEN);
  int rv = 0;
  {
    HeldStep step("No card was written: the console was ended before the HSM answered.");
    // All the shadows read are sent, with their number taken from the vector.
    rv = step.Run(
        [&] { return DRecoverSVMK(session, source.data(), static_cast<BYTE>(source.size()), key.data(), 0); });
    if (rv != 0) {
      PrintLibErrorLine("Error recovering SVMK.", rv);
      return rv;
    }
    printf("\n%s\n", "SVMK recovered from the source set; no card of the target set was written yet.");
  }
  PrintNewScreenWithSubTitle(option);
  printf("%s\n", "Writing the target set\n");
  printf("%s\n\n", "Choose the values for N and M of the set.");
  int n = 0;
  int m = 0;
  rv = AskSetSize(n, m);
  if (rv != 0) return rv;
  printf("\n");
  ShadowSet target(kMaxCards);
  {
    HeldStep step("No card of the target set was written: the console was ended before the HSM answered.");
    rv = step.Run([&] {
      // The version comes from the first source card, so the target set keeps the format of the
      // source without asking.
      return DGenerateSVMK(session, source[0].nVersion, key.data(), static_cast<BYTE>(m), static_cast<BYTE>(n),
                           target.data(), 0);
    });
    if (rv != 0) {
      PrintLibErrorLine("Error generating SVMK.", rv);
      return rv;
    }
    printf("\n%s\n", "SVMK shares of the target set generated; no card of the target set was written yet.");
  }
  rv = sc_helper::WriteCardSvmkAndLabelSet(option, target.data(), "Writing the target set\n");
  if (rv != 0) return rv;
  printf("\n%s\n\n", "Copy set operation completed successfully.");
  return 0;
}

// Copies one card's share and label to another card. The target holds the same position as the
// source, so it replaces that card and does not count as a further share.
int HSMSubSmartCardOptCopyCard(HSESSIONCTX /*session*/, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  std::string label;
  VQ_SC_M_OF_N_SHADOW shadow{};
  // The shadow is a plain local outside the wiping containers, so this clears it on every return.
  struct Wipe {
    VQ_SC_M_OF_N_SHADOW* p;
    ~Wipe() { vq::SecureZero(p, sizeof(*p)); }
  } wipe{&shadow};
  int rv = sc_helper::GetCardShadowAndLabel(option, label, shadow, "Reading the source card\n");
  if (rv != 0) return rv;
  // Also gives the operator the moment to swap the cards: everything needed from the source is in
  // memory by now.
  if (YesNoPostfixed("Target copy information is about to be written. Continue?", 0) != 1) {
    Cancelled();
    return 1;
  }
  bool written = false;
  // The label read from the source is passed in, so no label question is asked. The flag is needed
  // by the callee but not used here, since there is no set to account for.
  rv = sc_helper::WriteCardSvmkAndLabel(option, shadow, label.c_str(), nullptr, &written);
  if (rv != 0) return rv;
  printf("\n%s\n\n", "Copy card operation completed successfully.");
  return 0;
}

// ---- M of N partition authorization ------------------------------------------------------

namespace sc_helper {

// The local flag wins over the number from the HSM, so a session authorization is shown whatever
// state is passed. Without it, 1 to 4 map to named states and any other value becomes kUnknown,
// for which GetMofNActions offers nothing.
MofNStates GetNsAuthState(DWORD state) {
  if (g_is_ephemeral) return MofNStates::kAuthorizedEphemeral;
  switch (state) {
    case 1: return MofNStates::kAbsent;
    case 2: return MofNStates::kInitial;
    case 3: return MofNStates::kAssociated;
    case 4: return MofNStates::kAuthorized;
    default: return MofNStates::kUnknown;
  }
}

// Feeds both the action menu and the screen titles, so an action carries the same name in both. An
// action not listed gives an empty string.
std::string GetStateMsg(MofNActions action) {
  switch (action) {
    case MofNActions::kAssociate: return "Associate";
    case MofNActions::kReassociate: return "Reassociate (Set Permissions)";
    case MofNActions::kAuthorize: return "Authorize";
    case MofNActions::kReauthorize: return "Reauthorize (Set Permissions)";
    case MofNActions::kAuthorizeEphemeral: return "Session Authorize";
    case MofNActions::kReset: return "Reset";
    case MofNActions::kCheck: return "Check";
    default: return "";
  }
}

void PrintMofNScreenHeader(SMenuOption* option, MofNActions action) {
  NewScreenHeader(option->szHeader);
  const std::string text = std::string(option->szText) + " - " + GetStateMsg(action);
  PrintSubTitle(option->szTitle, text.c_str());
}

// Reads the mask anew from the HSM, so after a change the screen shows what is in force there and
// not what was sent.
int PrintStateAndAcl(HSESSIONCTX session, SMenuOption* option) {
  NewScreenHeader(option->szHeader);
  PrintSubTitle(option);
  DWORD mask = 0;
  const int rv = DGetUserAcl(session, g_hsmAddr.szUserId, &mask);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return rv;
  }
  PrintUsrMofNProperties(session, g_hsmAddr.szUserId, mask);
  return rv;
}

int PrintAclNoOPtionSuccessScreen(HSESSIONCTX session, SMenuOption* option, BYTE state, MofNActions action) {
  PrintMofNScreenHeader(option, action);
  if (state == kSetStateReset) {
    // The reset is already done at this point. If reading the state fails, that error is returned
    // and the success line is not printed.
    const int rv = PrintStateAndAcl(session, option);
    if (rv != 0) return rv;
    printf("\n%s\n", "Reset operation completed successfully.");
  } else if (state == kSetStateCheck) {
    printf("\n%s\n", "Check operation completed successfully.");
  } else {
    printf("\n%s\n", kCompleted);
  }
  return 0;
}

// Starts from the permissions passed in and lets GetFlag work on this by-value copy, so the
// caller's value stays untouched. The four questions cover bits 0x1, 0x4, 0x8 and 0x10, together
// 0x1D. Key read is shown as a fixed yes and has no question.
DWORD GetAcl(DWORD acl) {
  printf("%s: %s\n", "Set Key Read", "yes");
  GetFlag("Set Key Export", 0x4, &acl);
  GetFlag("Set Key Destroy", 0x1, &acl);
  GetFlag("Set Key Block", 0x8, &acl);
  GetFlag("Set Partition Remove (destroy all keys)", 0x10, &acl);
  return acl;
}

// Gives the custodians the permissions to read before they enter a PIN. For reset and check the
// result is empty, and GetCardShadow then prints no extra line.
std::string GetStateHeaderMsg(HSESSIONCTX /*session*/, BYTE state, DWORD acl) {
  if (state == kSetStateAssociate || state == kSetStateAuthorize || state == kSetStateSession) return FormatMofNAcl(acl);
  return "";
}

namespace {

constexpr char kStateEndedWords[] =
    "The M of N access control may have been defined: the console was ended before the HSM answered. Check the M "
    "of N state.";

// Sends the state in the caller's step: the caller says the answer before
// its step ends, so a first signal ends the console after it.
int SendState(HeldStep& step, HSESSIONCTX session, DWORD acl, BYTE state, ShadowSet& shadows) {
  // Sends all shadows of the set in one call. The step belongs to the caller and outlives this
  // function, which is why it comes in by reference.
  const int rv = step.Run(
      [&] { return DNSAuthSetState(session, acl, state, shadows.data(), static_cast<DWORD>(shadows.size()), 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error defining M of N ACL.", rv);
    PrintMayHaveLine(rv, "The M of N access control may have been defined: "
                     "the connection ended before the HSM answered. Check the M of N state.");
  }
  return rv;
}

}  // namespace

// Serves association and authorization, which differ only in the state sent and the title shown.
// The order matters: current permissions, the operator's changes, then the cards, so each
// custodian sees the final permissions before giving a share.
int ChangeState2OptionWithAcl(HSESSIONCTX session, SMenuOption* option, DWORD /*user_mask*/, BYTE state,
                              MofNActions action) {
  PrintMofNScreenHeader(option, action);
  int rv = 0;
  // The error comes back through rv, not the return value, so info must not be used before rv is
  // tested.
  const USER_PA_INFO info = GetUserNsAuthInfo(session, g_hsmAddr.szUserId, rv);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return rv;
  }
  const DWORD acl = GetAcl(info.dwACL);
  // An ended input may have cut the permission questions short; a half-answered mask must not go
  // on to the cards.
  if (CancelledAtEndOfInput()) return 1;
  const std::string header = GetStateHeaderMsg(session, state, acl);
  int err = 0;
  ShadowSet shadows = GetCardShadows(option, err, &action, header.c_str());
  if (err != 0) return err;
  HeldStep step(kStateEndedWords);
  rv = SendState(step, session, acl, state, shadows);
  if (rv != 0) return rv;
  // Cleared only after the HSM accepted the state; on an error the earlier session authorization
  // is still what the menus report.
  g_is_ephemeral = false;
  // The step is still alive here, so a signal that arrived during the call ends the console after
  // the new state has been shown.
  return PrintStateAndAcl(session, option);
}

// Serves reset and check, which set no permissions: the header text is empty and the mask sent is
// 0.
int ChangeState2NoAclOption(HSESSIONCTX session, SMenuOption* option, BYTE state, MofNActions action) {
  PrintMofNScreenHeader(option, action);
  int err = 0;
  ShadowSet shadows = GetCardShadows(option, err, &action, "");
  if (err != 0) return err;
  HeldStep step(kStateEndedWords);
  const int rv = SendState(step, session, 0, state, shadows);
  if (rv != 0) return rv;
  // A check changes nothing, so it must not make the program forget a session authorization; a
  // reset does end it.
  if (state != kSetStateCheck) g_is_ephemeral = false;
  return PrintAclNoOPtionSuccessScreen(session, option, state, action);
}

// Used for both associating and reassociating: the HSM gets the same state, and the action changes
// just the title.
int ChangeState2Associate(HSESSIONCTX session, SMenuOption* option, DWORD user_mask, MofNActions action) {
  return ChangeState2OptionWithAcl(session, option, user_mask, kSetStateAssociate, action);
}

int ChangeState2Authorize(HSESSIONCTX session, SMenuOption* option, DWORD user_mask, MofNActions action) {
  return ChangeState2OptionWithAcl(session, option, user_mask, kSetStateAuthorize, action);
}

int ChangeState2EAuth(HSESSIONCTX session, SMenuOption* option, DWORD /*user_mask*/, MofNActions action) {
  PrintMofNScreenHeader(option, action);
  // The custodians see the partition's permissions they are authorizing
  // for this session (the permissions are not changed by this step).
  int rv = 0;
  const USER_PA_INFO info = GetUserNsAuthInfo(session, g_hsmAddr.szUserId, rv);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return rv;
  }
  const std::string header = GetStateHeaderMsg(session, kSetStateSession, info.dwACL);
  int err = 0;
  ShadowSet shadows = GetCardShadows(option, err, &action, header.c_str());
  if (err != 0) return err;
  HeldStep step(kStateEndedWords);
  // The mask is 0 because this step sets no permissions; those shown in the header were read for
  // the custodians' information.
  rv = SendState(step, session, 0, kSetStateSession, shadows);
  if (rv != 0) return rv;
  // From now on GetNsAuthState reports the ephemeral state, which changes the actions the menu
  // offers.
  g_is_ephemeral = true;
  return PrintStateAndAcl(session, option);
}

int ChangeState2Reset(HSESSIONCTX session, SMenuOption* option, DWORD /*user_mask*/, MofNActions action) {
  return ChangeState2NoAclOption(session, option, kSetStateReset, action);
}

int ChangeState2Check(HSESSIONCTX session, SMenuOption* option, DWORD /*user_mask*/, MofNActions action) {
  return ChangeState2NoAclOption(session, option, kSetStateCheck, action);
}

// Looks the action up in a table built on the first call. The user mask is handed along because
// the handlers share one signature, but none of them uses it.
int ExecNSAuthAction(MofNActions action, HSESSIONCTX session, SMenuOption* option, DWORD user_mask) {
  using Operation = std::function<int(HSESSIONCTX, SMenuOption*, DWORD, MofNActions)>;
  static const std::unordered_map<int, Operation> kActions = {
      {static_cast<int>(MofNActions::kAssociate), ChangeState2Associate},
      {static_cast<int>(MofNActions::kReassociate), ChangeState2Associate},
      {static_cast<int>(MofNActions::kAuthorize), ChangeState2Authorize},
      {static_cast<int>(MofNActions::kReauthorize), ChangeState2Authorize},
      {static_cast<int>(MofNActions::kAuthorizeEphemeral), ChangeState2EAuth},
      {static_cast<int>(MofNActions::kReset), ChangeState2Reset},
      {static_cast<int>(MofNActions::kCheck), ChangeState2Check},
  };
  // Looked up with find, so an action without an entry is refused instead of calling an empty
  // function.
  const auto it = kActions.find(static_cast<int>(action));
  if (it == kActions.end()) {
    fprintf(stderr, "\n%s\n", "Invalid option.");
    return 1;
  }
  return it->second(session, option, user_mask, action);
}

}  // namespace sc_helper

// Offers only the actions that fit the current state. Returns false when the operator leaves or
// the state allows nothing, and the action must not be used then.
bool GetMofNActions(MofNActions& action, MofNStates state) {
  using A = MofNActions;
  std::vector<A> actions;
  switch (state) {
    // Before association there is nothing to authorize or reset, so only two actions are listed.
    case MofNStates::kInitial: actions = {A::kAssociate, A::kCheck}; break;
    case MofNStates::kAssociated:
      actions = {A::kReassociate, A::kAuthorize, A::kAuthorizeEphemeral, A::kCheck, A::kReset};
      break;
    case MofNStates::kAuthorized:
      actions = {A::kAssociate, A::kReauthorize, A::kAuthorizeEphemeral, A::kCheck, A::kReset};
      break;
    // A partition authorized for the session can still be authorized in full, so the plain
    // authorization replaces the session one in the list.
    case MofNStates::kAuthorizedEphemeral: actions = {A::kAssociate, A::kAuthorize, A::kCheck, A::kReset}; break;
    // Catches the absent and unknown states, for which no list exists.
    default:
      fprintf(stderr, "\n%s\n", "Operation cancelled! Invalid M of N state.");
      return false;
  }
  OptionList<A> list;
  for (A a : actions) list.emplace_back(sc_helper::GetStateMsg(a), a);
  return GetListOption("Actions", list, &action, true, "Exit");
}

// Shows the partition's current state, lets the operator pick an action allowed in it and runs
// that action. Its status becomes the status of the screen.
int UsrsOptMySession(HSESSIONCTX session, SMenuOption* option) {
  NewScreenHeader(option->szHeader);
  PrintSubTitle(option);
  DWORD user_mask = 0;
  int rv = DGetUserAcl(session, g_hsmAddr.szUserId, &user_mask);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return rv;
  }
  PrintUsrMofNPropertiesLong(session, g_hsmAddr.szUserId, true);
  // Read after the properties are printed, and it supplies the state number that selects the menu
  // below.
  const USER_PA_INFO info = GetUserNsAuthInfo(session, g_hsmAddr.szUserId, rv);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return rv;
  }
  printf("\n");
  MofNActions action{};
  // Leaving the menu returns 1 before any card is asked for or any state is sent.
  if (!GetMofNActions(action, sc_helper::GetNsAuthState(info.dwState))) return 1;
  return sc_helper::ExecNSAuthAction(action, session, option, user_mask);
}
