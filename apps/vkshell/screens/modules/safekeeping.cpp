// SPDX-License-Identifier: Apache-2.0
// SafeKeeping and blockchain: secrets kept in the HSM and handed to
// custodians as M-of-N shares, one custodian per screen; a 32-byte hash
// signed with a blockchain key.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "held_step.h"
#include "screens/keys/object_screen.h"
#include "screens/screens.h"
#include "screens/modules/spb.h"
#include "util.h"
#include "wrapper/velkor_client.h"
#include "vq_alg_helper.h"
#include "reports/vq_report_obj.h"
#include "vq_secure.h"
#include "vq_string_helper.h"

namespace {

// The algorithm id that AskExistingSecret requires of an object before probing it; an object with
// another id is refused as an invalid key.
constexpr int kSecretAlg = 193;
constexpr BYTE kMinParts = 2;
constexpr BYTE kMaxParts = 16;
// Wrong entries allowed for one share. The count starts again at zero for the next custodian's
// share.
constexpr int kChecksumTries = 3;
// Longest share accepted, without its terminator: a text buffer for a share needs kShareChars + 1
// bytes.
constexpr size_t kShareChars = 64;
constexpr DWORD kBlockchainAttr = 0x4000;
// In bytes, so the prompt asks for twice as many hexadecimal characters, 64.
constexpr int kHashLen = 32;
// Room offered to the library for a signature, in bytes. The signing screen prints 65 of them: 1 +
// 32 + 32.
constexpr DWORD kSignatureRoom = 128;

void Cancelled() { fprintf(stderr, "\n%s\n", kOperationCancelled); }

void Screen(const SMenuOption* option) { PrintNewScreenWithSubTitle(option); }

// The console's session inside a client wrapper that leaves it open.
struct AttachedClient {
  VelkorClient client;
  explicit AttachedClient(HSESSIONCTX session) { client.Attach(session, true); }
};

// Shares live in memory only while their screen runs.
struct Shares {
  std::vector<SKeepShare> list;
  Shares() = default;
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;
  Shares(Shares&& other) noexcept : list(std::move(other.list)) {}
  // Wipes first, because taking over the other vector would release the old buffer with its shares
  // still readable. The move hands the buffer over, so no second copy of the shares is made.
  Shares& operator=(Shares&& other) noexcept {
    Wipe();
    list = std::move(other.list);
    return *this;
  }
  ~Shares() { Wipe(); }
  void Wipe() {
    // Zeroes the elements before clear(), which alone would set the size to 0 and leave the bytes
    // in the buffer. Just size() elements are covered, so do not shrink or regrow the list while
    // it holds shares: a buffer given up that way keeps them.
    if (!list.empty()) vq::SecureZero(list.data(), list.size() * sizeof(SKeepShare));
    list.clear();
  }
};

// Overwrites the characters before the string is emptied, since clear() alone may leave them in
// its buffer. An empty string has nothing to overwrite.
void WipeString(std::string* s) {
  if (!s->empty()) vq::SecureZero(&(*s)[0], s->size());
  s->clear();
}

void PrintSKeepSecretInfo(const SKeepProbeInfo& info) {
  printf("%22s%s\n", "Security level: ", GetSKeepSecLevelString(info.bSecLevel).c_str());
  printf("%22s%s\n", "Authentication type: ", GetSKeepAuthType(info.wAuthType).c_str());
}

// An HSM object's name and algorithm. A name too long for its field is
// refused rather than cut: a cut name could be another object's.
int AskObject(HSESSIONCTX session, const char* prompt, char* name, int* alg) {
  if (AskName(prompt, name, kKeyIdBufLen) != 0) return 1;
  const int rv = GetObjAlgId(session, name, alg);
  if (rv != 0) PrintLibErrorLine("Error accessing key.", rv);
  return rv;
}

// Asks for an existing secret and reads its properties: 0, 1 after a cancel
// or an object that is not a secret, or the library's code.
int AskExistingSecret(HSESSIONCTX session, VelkorClient& client, char* name, SKeepProbeInfo* info) {
  int alg = 0;
  int rv = AskObject(session, "Secret Name (HSM): ", name, &alg);
  if (rv != 0) return rv;
  // Tested before the probe, so that SKeepProbeSecret is asked about objects of the secret type
  // alone.
  if (alg != kSecretAlg) {
    PrintLibErrorLine("Error invalid key.");
    return 1;
  }
  *info = client.SKeepProbeSecret(name, rv);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  printf("\n");
  PrintSKeepSecretInfo(*info);
  printf("\n");
  return 0;
}

// The level is the code paired with the chosen label, not the number of bits: "128 bits" gives 4.
// On false, level is left untouched and the caller must stop.
bool GetSKeepSecLevel(BYTE* level) {
  static const OptionList<unsigned char> kLevels = {
      {"64 bits", 1}, {"96 bits", 2}, {"112 bits", 3}, {"128 bits", 4}, {"160 bits", 5}};
  unsigned char value = 0;
  if (!GetListOption("Security level (bits)", kLevels, &value, false, nullptr)) return false;
  *level = value;
  return true;
}

// Builds the mask from up to three questions. M of N combines freely with the others, but X.509 is
// asked about only after a "no" to OATH, so those two bits are never set together. Three times
// "no" gives a mask of 0. There is no cancel code, so the caller checks for ended input itself.
void GetSKeepAuthTypeFlags(WORD* mask) {
  *mask = 0;
  if (YesNo("M of N any state (y/[n]):", 0) == 1) *mask |= SKEEP_AUTH_M_OF_N;
  if (YesNo("OATH (y/[n]):", 0) == 1) {
    *mask |= SKEEP_AUTH_OAUTH;
  } else if (YesNo("X.509 (y/[n]):", 0) == 1) {
    *mask |= SKEEP_AUTH_X509;
  }
}

// A number of parts from 2 to 16: a number outside is refused and asked
// again, an empty answer cancels.
int AskPartCount(const char* prompt, BYTE* out) {
  const int rv = GetByteNumAnswerUntilValid(prompt, out, kMinParts, kMaxParts);
  if (rv != 0) Cancelled();
  return rv;
}

void PrintNameLine(const char* name) { printf("%s%s\n", "Secret Name (HSM): ", name); }

// The page between two custodians: it names the secret and the share's number but not the share,
// which appears only after ENTER.
void ShowSKeepShareSplashScreen(const SMenuOption* option, int index, const char* name) {
  Screen(option);
  PrintNameLine(name);
  printf("\n%s %d %s\n\n", "Share", index, "successfully split.");
  printf("\n%s\n\n", "This share will be shown on the next screen.");
  printf("\n\n");
  EnterToContinue();
}

// Puts a share and its checksum on one page, since its custodian needs both when GetSecretShare
// later asks for them.
void ShowSKeepShare(const SMenuOption* option, int index, const char* share, const char* checksum,
                    const char* name) {
  Screen(option);
  PrintNameLine(name);
  printf("%s %d:\n\n", "Share", index);
  printf("%s", share);
  printf("\n\n%s:\n\n", "Checksum");
  printf("%s\n\n", checksum);
  EnterToContinue();
}

// Shows the warning, then two pages for each share: the splash page and, after ENTER, the share
// itself. The shares stay owned by the caller, whose Shares object wipes them on return.
int PrintSKeepParts(const SMenuOption* option, const char* name, const Shares& shares) {
  Screen(option);
  static const char* const kWarning[] = {
      "Warning", "\n", "This split procedure will generate N shares of the secret and it's",
      "corresponding checksums (not actually N shares of the clear text secret).",
      "It is strongly recommended to designate N different custodians",
      "to hold the secret shares and allow each custodian know only", "the proper share.", ""};
  PrintFrameMsg('*', kWarning);
  printf("\n\n");
  EnterToContinue();
  for (size_t i = 0; i < shares.list.size(); ++i) {
    // Custodians see numbers from 1, so list element 0 is share 1. GetSKeepShares counts the same
    // way.
    const int index = static_cast<int>(i + 1);
    ShowSKeepShareSplashScreen(option, index, name);
    int rv = 0;
    // Computed from the share's text without a session. GetSecretShare makes the same call on what
    // is typed back, so the two values can be compared.
    std::string checksum = VelkorClient::SKeepCalcShareCks(shares.list[i].szShare, rv);
    if (rv != 0) {
      PrintLibErrorLine("Error generating secret's cks.", rv);
      return rv;
    }
    ShowSKeepShare(option, index, shares.list[i].szShare, checksum.c_str(), name);
    WipeString(&checksum);
  }
  // The last custodian's share must not stay on the screen.
  Screen(option);
  return 0;
}

// One share typed by its custodian, checked against the checksum when one is
// given: 0 with the share, 1 after a cancel or three mismatches, or the
// library's code.
int GetSecretShare(const SMenuOption* option, const char* name, int index, SKeepShare* share) {
  Screen(option);
  PrintNameLine(name);
  int status = 1;
  int mismatches = 0;
  while (mismatches < kChecksumTries) {
    printf("%s %d (%s):\n\n", "Share", index, "base62 characters");
    // Declared inside the loop, so that each try starts from an empty buffer.
    char text[kShareChars + 1] = {};
    // A share is a secret: read unechoed, and a longer entry is a cancel,
    // never cut.
    const SecretAnswer typed_share = ReadSecret("", kShareChars);
    if (!typed_share.typed() || !CopySecret(typed_share, text, sizeof(text))) {
      status = 1;
      break;
    }
    printf("\n%s (%d %s) (%s):\n\n", "Checksum", 4, "numbers", "Optional, press ENTER to skip checksum");
    // Room for the four digits and the terminator.
    char typed[5] = {};
    // ENTER skips the check; a longer answer is refused, which is no skip.
    const int answered = GetStringAnswer("", typed, sizeof(typed));
    // An answer code of 1 accepts the share unchecked and 0 has it compared. A refused answer
    // falls through to the mismatch branch: it costs one of the three tries, and the share has to
    // be typed again as well.
    bool accepted = answered == 1;
    if (answered == 0) {
      int rv = 0;
      std::string checksum = VelkorClient::SKeepCalcShareCks(text, rv);
      if (rv != 0) {
        vq::SecureZero(text, sizeof(text));
        PrintLibErrorLine("Error generating secret's cks.", rv);
        status = rv;
        break;
      }
      accepted = checksum == typed;
      WipeString(&checksum);
    }
    if (accepted) {
      // Copies the whole field, terminator and zero filling included. The field must therefore not
      // be larger than text, or the copy would read past its end.
      memcpy(share->szShare, text, sizeof(share->szShare));
      vq::SecureZero(text, sizeof(text));
      printf("\n\n%s %d %s.\n", "Share", index, "entered ok");
      status = 0;
      break;
    }
    vq::SecureZero(text, sizeof(text));
    fprintf(stderr, "\n%s\n\n\n", "Secret and Checksum doesn't match. Please try again...");
    ++mismatches;
  }
  if (mismatches == kChecksumTries) {
    fprintf(stderr, "%s %d %s %d %s\n", "Share", index, "and its checksum did not match", kChecksumTries,
            "times: operation ended, nothing was sent.");
  }
  // A failed entry leaves no part of a share in the caller's slot. After three mismatches status
  // still holds its initial 1, so that case is cleared here too.
  if (status != 0) vq::SecureZero(share, sizeof(*share));
  return status;
}

// Collects m shares, one screen each, into a list in the order typed. The result is complete with
// status 0, or empty with a nonzero status: one failed share discards those entered before it.
Shares GetSKeepShares(HSESSIONCTX session, const SMenuOption* option, BYTE m, const char* name, int* status) {
  Screen(option);
  static const char* const kWarning[] = {"Warning",
                                         "\n",
                                         "This import procedure will receive N shares of the secret and",
                                         "the checksums. It is strongly recommended that each custodian",
                                         "enter the respective share and checksum separately and",
                                         "isolated of the others.",
                                         "The screen will reset after each share in order to not show",
                                         "the entered material to the next custodian.",
                                         ""};
  PrintFrameMsg('*', kWarning);
  printf("\n\n");
  EnterToContinue();
  Shares shares;
  // Sized once for all m shares, so the vector never reallocates while they are typed and leaves
  // no unwiped copy behind.
  shares.list.assign(m, SKeepShare{});
  *status = 0;
  for (BYTE i = 0; i < m; ++i) {
    ProbeHSMConnection(session);
    *status = GetSecretShare(option, name, i + 1, &shares.list[i]);
    if (*status != 0) {
      shares.Wipe();
      return shares;
    }
    EnterToContinue();
  }
  // The last custodian's share must not stay on the screen.
  Screen(option);
  return shares;
}

// The common start of recover and match: find the secret, ask for the quorum, collect that many
// shares. The name buffer is filled for the caller, which needs it for its own request. When
// status is nonzero the list is empty and the error has already been reported.
Shares GetSKeepSharesFlow(HSESSIONCTX session, VelkorClient& client, const SMenuOption* option, char* name,
                          int* status) {
  Screen(option);
  SKeepProbeInfo info{};
  *status = AskExistingSecret(session, client, name, &info);
  if (*status != 0) return Shares();
  // M comes from the operator, not from the probed properties, and it decides how many shares are
  // asked for.
  BYTE m = 0;
  *status = AskPartCount("Quorum to recover the secret (M): ", &m);
  if (*status != 0) return Shares();
  return GetSKeepShares(session, option, m, name, status);
}

// Warns first and waits for ENTER, then clears the screen and prints the secret in clear. The
// caller still holds the structure and must wipe it.
void PrintSKeepSecret(const SMenuOption* option, const SKeepRecoverInfo& secret) {
  Screen(option);
  printf("\n");
  static const char* const kWarning[] = {"Warning", "\n", "The secret will be shown in the next screen.", ""};
  PrintFrameMsg('*', kWarning);
  printf("\n\n");
  EnterToContinue();
  Screen(option);
  printf("\n");
  printf("%s", secret.szSecret);
  printf("\n");
}

// Handed to CheckKeyType as the test a key's algorithm must pass before the blockchain screen goes
// on.
bool IsSupportedBlockchainSignAlg(int alg) {
  return alg == 29 || IsBip32XprivKey(static_cast<DWORD>(alg));
}

}  // namespace

int HSMSubSafeKeepingOptInfo(HSESSIONCTX session, SMenuOption* option) {
  Screen(option);
  AttachedClient c(session);
  char name[kKeyIdBufLen] = {};
  SKeepProbeInfo info{};
  const int rv = AskExistingSecret(session, c.client, name, &info);
  if (rv != 0) return rv;
  printf("\n%s\n\n", "Secret info recovered successfully.");
  return 0;
}

int HSMSubSafeKeepingOptNew(HSESSIONCTX session, SMenuOption* option) {
  Screen(option);
  AttachedClient c(session);
  char name[kKeyIdBufLen] = {};
  if (AskName("Secret Name (HSM): ", name, sizeof(name)) != 0) return 1;
  BYTE level = 0;
  if (!GetSKeepSecLevel(&level)) return 1;
  WORD mask = 0;
  GetSKeepAuthTypeFlags(&mask);
  // The authentication questions above have no cancel result, so ended input is looked for once,
  // before anything is created on the HSM.
  if (CancelledAtEndOfInput()) return 1;
  // The sentence is prepared before the request, because it is needed when the console is ended
  // while the answer is still awaited.
  HeldStep step(std::string("Secret '") + name +
                "' may have been created: the console was ended before the HSM answered. Check the secrets.");
  const int rv = step.Run([&] { return c.client.SKeepNewSecret(name, level, mask); });
  if (rv != 0) {
    PrintLibErrorLine("Error creating secret.", rv);
    // After a lost connection the outcome is unknown, so the operator is told to look rather than
    // that nothing was created.
    PrintMayHaveLine(rv, "Secret", name,
        "may have been created: the connection ended before the HSM answered. Check the secrets.");
    return rv;
  }
  printf("\n%s\n", "Secret created successfully.");
  return 0;
}

int HSMSubSafeKeepingOptSplit(HSESSIONCTX session, SMenuOption* option) {
  Screen(option);
  AttachedClient c(session);
  char name[kKeyIdBufLen] = {};
  SKeepProbeInfo info{};
  // The probed level and authentication type are kept in info, because the split request has to
  // carry both.
  int rv = AskExistingSecret(session, c.client, name, &info);
  if (rv != 0) return rv;
  BYTE n = 0, m = 0;
  if ((rv = AskPartCount("Total number of parts (N): ", &n)) != 0) return rv;
  for (;;) {
    if ((rv = AskPartCount("Quorum to recover the secret (M): ", &m)) != 0) return rv;
    // M equal to N is allowed and makes each share necessary. With N = 5, an M of 6 is refused and
    // only M is asked again; 5 goes through.
    if (m <= n) break;
    // The HSM would only answer "invalid parameter".
    fprintf(stderr, "\nThe quorum M (%d) cannot be greater than the number of parts N (%d).\n\n", static_cast<int>(m),
            static_cast<int>(n));
  }
  Shares shares;
  {
    // The shares are shown only after the hold: a signal that came while
    // the HSM split the secret ends the console before they are.
    HeldStep step(std::string("Secret '") + name +
                  "' may have been split: the console was ended before the HSM answered. Check the secrets.");
    // The call hands back the list and sets rv through the captured reference, so the list means
    // something only after rv has been checked.
    shares.list = step.Run([&] { return c.client.SKeepSplitSecret(name, info.bSecLevel, info.wAuthType, m, n, rv); });
    if (rv != 0) {
      PrintLibErrorLine("Error splitting secret.", rv);
      PrintMayHaveLine(rv, "Secret", name,
          "may have been split: the connection ended before the HSM answered. Check the secrets.");
      return rv;
    }
    // The split has already happened on the HSM, so this message has to come before the block
    // closes and the held signal takes effect.
    if (step.Arrived() != 0) {
      fprintf(stderr, "\n%s '%s' %s\n", "Secret", name,
              "was split, but the console was ended before its shares were shown: split it again.");
      NoteOperationFailed();
    }
  }
  return PrintSKeepParts(option, name, shares);
}

int HSMSubSafeKeepingOptRecover(HSESSIONCTX session, SMenuOption* option) {
  AttachedClient c(session);
  char name[kKeyIdBufLen] = {};
  int rv = 0;
  Shares shares = GetSKeepSharesFlow(session, c.client, option, name, &rv);
  if (rv != 0) return rv;
  SKeepRecoverInfo secret = c.client.SKeepRecoverSecret(name, shares.list, rv);
  // The shares are no longer needed once the HSM has answered, so they go before the result is
  // shown, whether it succeeded or not.
  shares.Wipe();
  if (rv != 0) {
    PrintLibErrorLine("Error recovering secret.", rv);
    return rv;
  }
  printf("\n%s\n\n", "Secret recovered successfully.");
  PrintSKeepSecret(option, secret);
  vq::SecureZero(&secret, sizeof(secret));
  return 0;
}

// Tests a set of shares against the stored secret. The request returns a code alone, so unlike
// recovery nothing secret has to be shown or wiped afterwards.
int HSMSubSafeKeepingOptMatch(HSESSIONCTX session, SMenuOption* option) {
  AttachedClient c(session);
  char name[kKeyIdBufLen] = {};
  int rv = 0;
  Shares shares = GetSKeepSharesFlow(session, c.client, option, name, &rv);
  if (rv != 0) return rv;
  rv = c.client.SKeepMatchSecret(name, shares.list);
  shares.Wipe();
  if (rv != 0) {
    PrintLibErrorLine("Error match secret.", rv);
    return rv;
  }
  Screen(option);
  printf("\n%s\n\n", "Secret matched successfully.");
  return 0;
}

int HSMSubSafeKeepingOptRemove(HSESSIONCTX session, SMenuOption* option) {
  Screen(option);
  AttachedClient c(session);
  char name[kKeyIdBufLen] = {};
  SKeepProbeInfo info{};
  int rv = AskExistingSecret(session, c.client, name, &info);
  if (rv != 0) return rv;
  // Keeps the secret's properties readable until ENTER, because the next call replaces the screen
  // with the warning.
  EnterToContinue();
  Screen(option);
  static const char* const kWarning[] = {"Warning", "\n", "If the secret is removed, it will be lost and cannot be",
                                         "recovered from the HSM again.", ""};
  PrintFrameMsg('*', kWarning);
  printf("\n\n");
  // Anything but an explicit yes cancels, and the default answer is no.
  if (YesNoPostfixed("Are you sure you want to remove this secret", 0) != 1) {
    Cancelled();
    return 1;
  }
  HeldStep step(std::string("Secret '") + name +
                "' may have been removed: the console was ended before the HSM answered. Check the secrets.");
  rv = step.Run([&] { return c.client.SKeepRemoveSecret(name, info.bSecLevel, info.wAuthType); });
  if (rv != 0) {
    PrintLibErrorLine("Error removing secret.", rv);
    PrintMayHaveLine(rv, "Secret", name,
        "may have been removed: the connection ended before the HSM answered. Check the secrets.");
    return rv;
  }
  printf("\n%s\n\n", "Secret removed successfully.");
  return 0;
}

int HSMSubBlockchainOptSign(HSESSIONCTX session, SMenuOption* option) {
  Screen(option);
  char name[kKeyIdBufLen] = {};
  int alg = 0;
  int rv = AskObject(session, "Key name (HSM): ", name, &alg);
  if (rv != 0) return rv;
  // The type and attribute checks come before the hash is asked for, so an unsuitable key ends the
  // screen early.
  if (!CheckKeyType(session, name, IsSupportedBlockchainSignAlg)) return 1;
  if (!CheckKeyAttributes(session, name, kBlockchainAttr)) return 1;
  std::vector<uint8_t> hash;
  const int typed = GetHexaBufferAnswer("Hash (64 hex chars): ", kHashLen, hash);
  if (typed == 1) Cancelled();
  if (typed != 0) return 1;
  // Shorter input can get through the reader: 62 characters give 31 bytes and are refused here,
  // since the signing call below is told a fixed length of 32.
  if (hash.size() != static_cast<size_t>(kHashLen)) {
    NoteOperationFailed();
    fprintf(stderr, "\n%s\n", "Invalid length. Type 64 hexadecimal characters.");
    return 1;
  }
  char checksum[kCheckValueLen] = {};
  // Shown before signing, so that the operator can compare the typed hash with a checksum obtained
  // elsewhere.
  sl_cks_dddd(hash.data(), hash.size(), checksum);
  printf("\n%s: %s\n", "Checksum", checksum);
  BYTE signature[kSignatureRoom] = {};
  // Goes in as the room available, 128, and comes back as the signature's length, which the second
  // checksum uses.
  DWORD sig_len = sizeof(signature);
  rv = DBchainSignHash(session, 2, 3, hash.data(), kHashLen, name, signature, &sig_len, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error signing hash.", rv);
    return rv;
  }
  printf("\n%s\n", "Signature (130 chars):");
  // The 130 characters are printed on three lines: byte 0, bytes 1 to 32 and bytes 33 to 64, which
  // makes 2 + 64 + 64.
  printf("\n%02x\n", signature[0]);
  printf("%s\n", Buff2HexString(signature + 1, 32).c_str());
  printf("%s\n", Buff2HexString(signature + 33, 32).c_str());
  sl_cks_dddd(signature, sig_len, checksum);
  printf("\n%s: %s\n", "Checksum", checksum);
  printf("\n%s\n", "Operation completed successfully.");
  return 0;
}
