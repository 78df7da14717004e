// SPDX-License-Identifier: Apache-2.0
// EFT and VAR Udeduv.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>

#include "console_io.h"
#include "held_step.h"
#include "screens/payment_screen.h"
#include "screens/screens.h"
#include "vkshell.h"
#include "reports/vq_report.h"

namespace {

enum OptId { kAuthorize = 0, kDeauthorize = 1, kEdit = 2, kReset = 3, kResetAll = 4, kLmkEncrypt = 5 };

constexpr size_t kLmkPartitionLen = 17;
constexpr size_t kLmkNameLen = 50;
constexpr size_t kLmkKeyNameLen = 50;
constexpr DWORD kLmkOutLen = EFT_LMK_ENCRYPT_OUT_LEN;

void Err(const char* text) { fprintf(stderr, "\n%s\n", text); }

// The configuration list the library filled, released on every way out.
class EftdConfList {
 public:
  EftdConfList() { memset(&list_, 0, sizeof(list_)); }
  ~EftdConfList() { DEFTFreeEftdConfList(&list_); }
  EftdConfList(const EftdConfList&) = delete;
  EftdConfList& operator=(const EftdConfList&) = delete;
  VQ_EFTD_CONF_LIST& Get() { return list_; }

 private:
  VQ_EFTD_CONF_LIST list_;
};

int SetEftdActivation(HSESSIONCTX session, bool activate) {
  char question[128];
  snprintf(question, sizeof(question),
           activate ? "Do you want enable partition %s (y/[n])? " : "Do you want disable partition %s (y/[n])? ",
           GetUserId());
  if (YesNo(question, 0) != 1) {
    Err(kOperationCancelled);
    return 1;
  }
  HeldStep step("The EFTd activation of this partition may have changed: the console was ended before the HSM "
                "answered. Check the EFTd configuration.");
  int rv = step.Run([&] {
    return DAdmOperation(session, activate ? AO_EFTD_ACTIVATE : AO_EFTD_DEACTIVATE, nullptr, 0, 0);
  });
  if (rv != 0) {
    PrintLibErrorLine("Error altering EFTd configuration.", rv);
    PrintMayHaveLine(rv, "The EFTd activation of this partition may have changed: "
                     "the connection ended before the HSM answered. Check the EFTd configuration.");
    return rv;
  }
  printf("\n");
  printf("Partition %s is now", GetUserId());
  printf(" %s.\n\n", activate ? "authorized" : "unauthorized");
  return 0;
}

// One byte setting sent; a lost reply says the setting may have changed.
int SendByteSetting(HSESSIONCTX session, BYTE value, DWORD operation, const char* may_have) {
  const int rv = DAdmOperation(session, operation, &value, 1, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error defining EFTd configuration.", rv);
    PrintMayHaveLine(rv, may_have);
  }
  return rv;
}

// Asks for a key name and its alias: 0 with *alias filled, 1 for the
// operator's cancel, 2 for a refused answer (said and counted).
int AskAlias(VQ_EFTD_KEY_ALIAS* alias) {
  memset(alias, 0, sizeof(*alias));
  char key[4096] = {};
  const int named = GetStringAnswer("Key name: ", key, sizeof(key));
  if (named == 2) {
    NoteOperationFailed();
    return 2;
  }
  if (named != 0) return 1;
  // A name or alias longer than its field is refused, never cut, and said
  // with that field's limit.
  if (strlen(key) >= sizeof(alias->szKey)) return RefuseTooLong(sizeof(alias->szKey) - 1);
  char text[4096] = {};
  const int typed = GetStringAnswer("Alias (press ENTER to delete mapping): ", text, sizeof(text));
  if (typed == 1 && ConsoleInputEnded()) return 1;
  if (typed == 2) {
    NoteOperationFailed();
    return 2;
  }
  if (strlen(text) >= sizeof(alias->szAlias)) return RefuseTooLong(sizeof(alias->szAlias) - 1);
  memcpy(alias->szKey, key, strlen(key));
  memcpy(alias->szAlias, text, strlen(text));
  return 0;
}

int SendAlias(HSESSIONCTX session, VQ_EFTD_KEY_ALIAS* alias) {
  const int rv = DAdmOperation(session, AO_EFTD_SET_ALIAS, reinterpret_cast<BYTE*>(alias), sizeof(*alias), 0);
  if (rv != 0) {
    PrintLibErrorLine("Error setting EFTd key alias.", rv);
    PrintMayHaveLine(rv, "The EFTd key alias may have been set: "
                     "the connection ended before the HSM answered. Check the EFTd configuration.");
    return rv;
  }
  return 0;
}

constexpr const char* kNothingChanged = "The EFTd configuration was not changed.";

int EditEFTDConfig(HSESSIONCTX session, const VQ_EFTD_CONF& conf) {
  printf("%s\n\n", "Press ENTER to skip option.");
  // Every answer is taken and checked before the first change: a refused
  // one leaves the whole configuration as it was.
  int header = 0;
  const int header_read =
      EditIntOption("Message header length", conf.bMsgHeaderLen, 23, 1, 255, &header);
  if (header_read > 1) {
    Err(kNothingChanged);
    return 5;
  }
  int pin = 0;
  const int pin_read = ConsoleInputEnded() ? 1 : EditIntOption("PIN length", conf.bPinLen, 23, 5, 13, &pin);
  if (pin_read > 1) {
    Err(kNothingChanged);
    return 5;
  }
  BYTE restrict_kcv = YesNoPostfixed("Restrict KCV", conf.bRestrictKcv ? 1 : 0) == 1 ? 1 : 0;
  bool with_alias = false;
  VQ_EFTD_KEY_ALIAS alias;
  memset(&alias, 0, sizeof(alias));
  if (!ConsoleInputEnded() && YesNoPostfixed("Set/delete alias?", 0) == 1) {
    const int asked = AskAlias(&alias);
    if (asked == 2) {
      Err(kNothingChanged);
      return 1;
    }
    with_alias = asked == 0;
  }
  // The end of input is the operator's cancel, wherever it came.
  if (ConsoleInputEnded()) {
    Err(kOperationCancelled);
    return 1;
  }
  // Each setting is its own request: a failure names those already set.
  std::string changed;
  auto failed = [&changed](int rv) {
    if (!changed.empty()) fprintf(stderr, "%s %s.\n", "EFTd settings changed before the failure:", changed.c_str());
    return rv;
  };
  // From the first setting to the last an ending signal waits for the one
  // at the HSM, and no later one is sent; a second signal ends the console
  // at once, saying what was changed by then.
  SaidIfEndedBySignal words;
  EndingSignalsHeld held;
  auto at_hsm = [&](const char* setting) {
    words.Set("\n" + (changed.empty() ? std::string() : "EFTd settings changed: " + changed + "; ") + "the " +
              setting + " may have been changed: the console was ended before the HSM answered. " +
              "Check the EFTd configuration.\n");
  };
  auto interrupted = [&]() {
    if (held.Arrived() == 0) return false;
    PrintLibErrorLine("The console was interrupted: the later EFTd settings were not sent.");
    return true;
  };
  int rv = 0;
  if (header_read == 0) {
    at_hsm("message header length");
    rv = SendByteSetting(session, static_cast<BYTE>(header), AO_EFTD_SET_MSG_HEADER_LEN,
                         "The EFTd setting may have been changed: "
                         "the connection ended before the HSM answered. Check the EFTd configuration.");
    if (rv != 0) return failed(rv);
    changed = "message header length " + std::to_string(header);
  }
  if (interrupted()) return failed(1);
  if (pin_read == 0) {
    at_hsm("PIN length");
    rv = SendByteSetting(session, static_cast<BYTE>(pin), AO_EFTD_SET_PIN_LEN,
                         "The EFTd setting may have been changed: "
                         "the connection ended before the HSM answered. Check the EFTd configuration.");
    if (rv != 0) return failed(rv);
    changed += (changed.empty() ? "" : ", ") + std::string("PIN length ") + std::to_string(pin);
  }
  if (interrupted()) return failed(1);
  at_hsm("KCV restriction");
  rv = SendByteSetting(session, restrict_kcv, AO_EFTD_SET_RESTRICT_KCV,
                       "The EFTd KCV restriction may have been changed: "
                       "the connection ended before the HSM answered. Check the EFTd configuration.");
  if (rv != 0) return failed(rv);
  changed += (changed.empty() ? "" : ", ") + std::string("Restrict KCV ") + (restrict_kcv ? "yes" : "no");
  if (with_alias) {
    if (interrupted()) return failed(1);
    at_hsm("key alias");
    rv = SendAlias(session, &alias);
    if (rv != 0) return failed(rv);
    changed += ", key alias";
  }
  // Answered: a second signal while the words below cannot get out (a
  // stopped terminal, a pipe nobody reads) says what the HSM holds.
  words.Set("\nEFTd settings changed: " + changed + ": the console was ended after the HSM answered, before this "
            "was shown.\n");
  if (with_alias) printf("\n\n%s\n", "EFTd key alias completed successfully.");
  printf("\n\n%s\n", "EFTd configuration completed successfully.");
  return 0;
}

int RestEFTDConfig(HSESSIONCTX session, bool all) {
  if (YesNo(all ? "Reset the configuration of ALL EFTd partitions (y/[n])? " : "Reset configuration (y/[n])? ", 0) !=
      1) {
    Err(kOperationCancelled);
    return 1;
  }
  HeldStep step("The EFTd configuration may have been reset: the console was ended before the HSM answered. "
                "Check the EFTd configuration.");
  int rv = step.Run([&] { return DAdmOperation(session, AO_EFTD_RESET_CONF, nullptr, 0, 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error resetting EFTd configuration.", rv);
    PrintMayHaveLine(rv, "The EFTd configuration may have been reset: "
                     "the connection ended before the HSM answered. Check the EFTd configuration.");
    return rv;
  }
  printf("\n%s\n", "EFTd configuration completed successfully.");
  return 0;
}

// A refused answer (said by its reader, with its limit) ends the screen as a
// failed operation; nothing is sent.
int LmkRefused() {
  NoteOperationFailed();
  Err("Nothing was encrypted.");
  return 2;
}

int EFTLmkEncrypt(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char partition[kLmkPartitionLen] = {};
  // Only ENTER takes the default partition: an answer refused for its
  // length ends the screen, or the key would go under another LMK.
  int rv = GetStringAnswer("LMK Partition [eftd0]: ", partition, sizeof(partition));
  if (rv == 2) return LmkRefused();
  if (rv != 0) snprintf(partition, sizeof(partition), "%s", IsEftdUser(GetUserId()) ? GetUserId() : "eftd0");
  int pair = 0;
  rv = GetIntAnswer("LMK Pair Number (00..19): ", &pair, 0, 19, false);
  if (rv == 2) return LmkRefused();
  if (rv != 0) {
    Err(kOperationCancelled);
    return rv;
  }
  char lmk_name[16] = {};
  snprintf(lmk_name, sizeof(lmk_name), "LMK%02d", pair);
  // The longest partition the reader takes and the pair's name fit whole.
  static_assert(kLmkPartitionLen - 1 + sizeof("/LMK19") <= kLmkNameLen);
  char lmk[kLmkNameLen] = {};
  snprintf(lmk, sizeof(lmk), "%s/%s", partition, lmk_name);
  char key[kLmkKeyNameLen] = {};
  if (AskName("Key Name (HSM): ", key, sizeof(key)) != 0) return 1;
  BYTE variant = 0;
  // The range the prompt shows: the refusal says it, and the HSM is not
  // asked with a variant it refuses.
  rv = GetByteNumAnswer("Variant ([0]..9): ", &variant, 0, 9);
  if (rv == 2) return LmkRefused();
  if (rv != 0) variant = 0;
  char scheme[2] = {};
  rv = GetStringAnswer("Key Scheme (U/Z/T/Y/X/[0]): ", scheme, sizeof(scheme));
  if (rv == 2) return LmkRefused();
  if (rv != 0) scheme[0] = '0';
  // Only the schemes the prompt lists: any other letter would be sent for
  // the HSM to refuse, or to read as another scheme.
  if (scheme[0] == '\0' || strchr("UZTYX0", scheme[0]) == nullptr) {
    Err("Invalid key scheme. Type one of U, Z, T, Y, X or 0.");
    return LmkRefused();
  }
  // ENTER takes a default; the end of input is the operator's cancel.
  if (ConsoleInputEnded()) {
    Err(kOperationCancelled);
    return 1;
  }
  char out[kLmkOutLen + 1] = {};
  DWORD out_len = kLmkOutLen;
  rv = DEFTLmkEncrypt(session, lmk, variant, key, static_cast<BYTE>(scheme[0]), out, &out_len, 0);
  if (rv != 0) {
    PrintLibErrorLine("Encrypt under LMK error.", rv);
    return rv;
  }
  out[kLmkOutLen] = '\0';
  printf("\nEncrypt under %s successfully.\n\n%s\n", lmk_name, out);
  return 0;
}

}  // namespace

int EftdConfigOption(HSESSIONCTX session, SMenuOption* option) {
  EftdConfList conf;
  int rv = DAdmOperation(session, AO_EFTD_GET_CONF, reinterpret_cast<BYTE*>(&conf.Get()), sizeof(VQ_EFTD_CONF_LIST),
                         0);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving EFTd configuration info.", rv);
    return rv;
  }
  PrintEFTDConfigList(conf.Get());
  printf("\n");
  OptionList<OptId> choices;
  const bool owner = g_bolIsEFTDUser && conf.Get().dwCount == 1 && conf.Get().pstConf != nullptr;
  if (owner) {
    if (conf.Get().pstConf[0].bIsActive) {
      choices.emplace_back("Deauthorize Host Commands", kDeauthorize);
    } else {
      choices.emplace_back("Authorize Host Commands", kAuthorize);
    }
    choices.emplace_back("Edit", kEdit);
    choices.emplace_back("Reset", kReset);
  } else {
    DWORD acl = 0;
    rv = DGetUserAcl(session, const_cast<char*>(GetUserId()), &acl);
    if (rv != 0) {
      PrintLibErrorLine("Error retrieving user acl.", rv);
      return rv;
    }
    if (acl & 0x80) choices.emplace_back("Reset", kResetAll);
  }
  choices.emplace_back("Encrypt under LMK", kLmkEncrypt);
  OptId choice = kLmkEncrypt;
  int index = -1;
  if (!GetListChoiceIndex("", choices, &index, true, "Exit")) {
    if (index == 0) Err(kOperationCancelled);
    return 5;
  }
  choice = choices[static_cast<size_t>(index)].second;
  printf("\n");
  switch (choice) {
    case kAuthorize:
      return SetEftdActivation(session, true);
    case kDeauthorize:
      return SetEftdActivation(session, false);
    case kEdit:
      return EditEFTDConfig(session, conf.Get().pstConf[0]);
    case kReset:
      return RestEFTDConfig(session, false);
    case kResetAll:
      return RestEFTDConfig(session, true);
    case kLmkEncrypt: {
      SMenuOption lmk_option;
      memset(&lmk_option, 0, sizeof(lmk_option));
      lmk_option.dwAcl = option->dwAcl;
      lmk_option.szHeader = option->szHeader;
      std::string title = std::string(option->szTitle) + " - " + option->szText;
      title.resize(std::min(title.size(), sizeof(lmk_option.szTitle) - 1));
      memcpy(lmk_option.szTitle, title.data(), title.size());
      snprintf(lmk_option.szText, sizeof(lmk_option.szText), "%s", "Encrypt under LMK");
      return EFTLmkEncrypt(session, &lmk_option);
    }
  }
  return 5;
}
