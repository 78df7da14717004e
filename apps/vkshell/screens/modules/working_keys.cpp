// SPDX-License-Identifier: Apache-2.0
// Working keys under a KEK and EMV certificate requests.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "console_io.h"
#include "held_step.h"
#include "screens/keys/key_attributes.h"
#include "screens/keys/object_info.h"
#include "screens/payment_screen.h"
#include "screens/screens.h"
#include "reports/vq_report_obj.h"
#include "vq_secure.h"

namespace {

constexpr size_t kWorkingNameLen = 34;
constexpr size_t kBlockLen = 32;
constexpr size_t kDesPartLen = 8;

void Err(const char* text) { fprintf(stderr, "\n%s\n", text); }

const char* KeyTypeName(int alg) {
  switch (alg) {
    case 1:
      return "DES";
    case 2:
      return "3DES-112";
    case 3:
      return "3DES-168";
    default:
      return "";
  }
}

size_t WorkingKeyLen(int alg) { return alg == 1 ? 8 : alg == 2 ? 16 : alg == 3 ? 24 : 0; }

// Asks a DES or 3DES key by name and checks its algorithm.
int AskDesKey(HSESSIONCTX session, const char* prompt, char* name) {
  if (AskName(prompt, name, kWorkingNameLen) != 0) return 1;
  ScopedKey key;
  int rv = DGetUserKey(session, name, 0, key.Out());
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  DWORD alg = 0;
  DWORD len = sizeof(alg);
  rv = DGetKeyParam(key.Get(), DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error recovering key param.", rv);
    return rv;
  }
  if (alg < 1 || alg > 3) {
    Err("Error invalid key.");
    return 1;
  }
  return 0;
}

// The numbered mode list: 1 raw, 2 VISA 1, 3 JCB (mode 4).
int AskMode(const char* heading, BYTE& mode) {
  FlushConsoleInput();
  printf("%s", heading);
  printf(" 1 - Raw\n 2 - VISA 1\n 3 - JCB\n");
  printf("%s: ", "Option");
  int choice = 0;
  if (ChooseOption(1, 3, &choice) != 0) return 5;
  mode = choice == 1 ? EFT_EXPORT_RAW : choice == 2 ? EFT_EXPORT_VISA1 : EFT_EXPORT_JCB;
  return 0;
}

struct WorkingKeyScreen {
  SMenuOption* option;
  int alg;
  const char* key_name;
  const char* kek_name;
  bool multiple;
  BYTE mode;
  DWORD flags;
};

void PrintSummary(const WorkingKeyScreen& s) {
  PrintNewScreenWithSubTitle(s.option);
  printf("%-25s%s\n", "Key Type: ", KeyTypeName(s.alg));
  printf("%-25s%s\n", "Key Encryption Key: ", s.kek_name);
  printf("%-25s%s\n", "Operation Type: ", s.mode == EFT_EXPORT_VISA1 ? "VISA 1" : "Raw");
  printf("%-25s%s\n", "Key Name (HSM): ", s.key_name);
  printf("%-25s%s\n", "Exportable: ", (s.flags & 0x1) ? "yes" : "no");
  printf("%-25s%s\n\n", "Multiple parts: ", s.multiple ? "yes" : "no");
}

// One encrypted component (or the whole block) and its check value.
int GetEFTKeKKeyPart(const WorkingKeyScreen& s, int part, int part_alg, BYTE* component, BYTE* kcv) {
  const size_t len = WorkingKeyLen(part_alg);
  if (len == 0) return 1;
  PrintSummary(s);
  char prompt[96];
  snprintf(prompt, sizeof(prompt), "%s %d (%d %s):\n\n", "Key material Part", part, static_cast<int>(len * 2),
           "hexadecimal characters");
  int rv = AskHexExactOrCancel(prompt, component, len);
  if (rv != 0) return rv;
  snprintf(prompt, sizeof(prompt), "\n%s (%d %s):\n\n", "Key Check Value", 6, "hexadecimal characters");
  rv = AskHexExactOrCancel(prompt, kcv, EFT_KCV_LEN);
  if (rv != 0) memset(component, 0, len);
  return rv;
}

void GetEFTKeKWarning(const WorkingKeyScreen& s) {
  static const char* const kWarning[] = {"Warning",
                                         "\n",
                                         "This import procedure will receive the component(s) of the key and",
                                         "the key check values. It is strongly recommended that each custodian",
                                         "enter the respective component and key check value separately and",
                                         "isolated of the others.",
                                         "The screen will reset after each component in order to not show",
                                         "the entered material to the next custodian.",
                                         ""};
  PrintSummary(s);
  PrintFrameMsg('*', kWarning);
}

// 0 when a final check value was typed, 1 for none (ENTER), 2 for a refused
// one (said and counted) and 3 for the end of input (a cancel, said).
int GetEFTKeKFinalCheckValue(const WorkingKeyScreen& s, BYTE* kcv) {
  PrintSummary(s);
  char prompt[128];
  snprintf(prompt, sizeof(prompt), "\n%s (%d %s):\n\n", "Final Key Check Value", 6,
           "hexadecimal characters or ENTER for none");
  const int rv = AskHexExact(prompt, kcv, EFT_KCV_LEN);
  if (rv == 1 && ConsoleInputEnded()) {
    Err(kOperationCancelled);
    return 3;
  }
  return rv;
}

// A typed value refused: the key is not imported, and the screen says so.
void PrintNotImported(const char* name) { fprintf(stderr, "\nKey '%s' was not imported.\n", name); }

void GetEFTKeKImported(const WorkingKeyScreen& s) {
  PrintSummary(s);
  printf("%s\n", "Key imported successfully.");
}

// Key material typed for the import, wiped however the screen ends.
struct ImportMaterial {
  BYTE block[kBlockLen] = {};
  BYTE kcv[3][EFT_KCV_LEN] = {};
  BYTE final_kcv[EFT_KCV_LEN] = {};
  ~ImportMaterial() {
    vq::SecureZero(block, sizeof(block));
    vq::SecureZero(kcv, sizeof(kcv));
    vq::SecureZero(final_kcv, sizeof(final_kcv));
  }
};

// ---- EMV certificate requests ------------------------------------------------------
class LibraryBlob {
 public:
  LibraryBlob() { memset(&blob_, 0, sizeof(blob_)); }
  ~LibraryBlob() {
    if (blob_.pvData != nullptr) DFree(blob_.pvData);
  }
  DBLOB* Get() { return &blob_; }

 private:
  DBLOB blob_;
};

int AskHexField(const char* prompt, BYTE* out, size_t len) {
  return AskHexExactOrCancel(prompt, out, len) == 0 ? 0 : 1;
}

}  // namespace

int ExportWorkingKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char name[kWorkingNameLen] = {};
  int rv = AskDesKey(session, "Key name (HSM): ", name);
  if (rv != 0) return rv;
  char kek[kWorkingNameLen] = {};
  rv = AskDesKey(session, "Key Encryption Key (DES or 3DES) (HSM): ", kek);
  if (rv != 0) return rv;
  BYTE mode = EFT_EXPORT_VISA1;
  char heading[32];
  snprintf(heading, sizeof(heading), "\n%s: \n", "Mode");
  rv = AskMode(heading, mode);
  if (rv != 0) return rv;
  BYTE block[kBlockLen] = {};
  DWORD block_len = sizeof(block);
  BYTE kcv[EFT_JCB_KCV_LEN] = {};
  rv = DEFTExportKey(session, mode, kek, name, block, &block_len, kcv, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  printf("\n\n%s: \n\n", "Out Block");
  for (DWORD i = 0; i < block_len && i < sizeof(block); ++i) printf("%02X", block[i]);
  printf("\n\n%s:\n\n", "Key Check Value");
  if (mode == EFT_EXPORT_JCB) {
    printf("%02X%02X%02X%02X%02X%02X%02X%02X\n", kcv[0], kcv[1], kcv[2], kcv[3], kcv[4], kcv[5], kcv[6], kcv[7]);
  } else {
    printf("%02X%02X%02X\n", kcv[0], kcv[1], kcv[2]);
  }
  return 0;
}

int ImportWorkingKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char kek[kWorkingNameLen] = {};
  int rv = AskDesKey(session, "Key Encryption Key (DES or 3DES) (HSM): ", kek);
  if (rv != 0) return rv;
  char name[kWorkingNameLen] = {};
  if (AskName("Imported Key Name (HSM): ", name, sizeof(name)) != 0) return 1;
  FlushConsoleInput();
  printf("%s: \n", "Key Type");
  printf(" 1 - DES\n 2 - 3DES 112\n 3 - 3DES 168\n");
  printf("%s: ", "Option");
  int alg = 0;
  if (ChooseOption(1, 3, &alg) != 0) return 5;
  DWORD flags = 0;
  if (!GetKeyAttributeFlags(&flags, alg)) return 1;
  BYTE mode = EFT_EXPORT_VISA1;
  char heading[32];
  snprintf(heading, sizeof(heading), "\n%s\n", "Operation Type:");
  rv = AskMode(heading, mode);
  if (rv != 0) return rv;
  const bool multiple = alg != 1 && YesNo("Multiple keys (y/[n]): ", 0) == 1;
  EnterToContinue();
  WorkingKeyScreen screen{option, alg, name, kek, multiple, mode, flags};
  ImportMaterial m;
  bool have_final = false;
  bool have_part_kcvs = false;
  if (!multiple) {
    // ENTER at the block or its check value cancels: nothing is sent.
    rv = GetEFTKeKKeyPart(screen, 1, alg, m.block, m.final_kcv);
    if (rv == 2) PrintNotImported(name);
    if (rv != 0) return 1;
    have_final = true;
  } else {
    GetEFTKeKWarning(screen);
    EnterToContinue();
    const int parts = alg == 2 ? 2 : 3;
    for (int i = 0; i < parts; ++i) {
      // A component left out would send a block of zeros in its place.
      rv = GetEFTKeKKeyPart(screen, i + 1, 1, m.block + kDesPartLen * i, m.kcv[i]);
      if (rv == 2) PrintNotImported(name);
      if (rv != 0) return 1;
      EnterToContinue();
    }
    have_part_kcvs = true;
    // Only ENTER means "no final check": a value that cannot be read is
    // refused, never imported without the check it was meant to be.
    rv = GetEFTKeKFinalCheckValue(screen, m.final_kcv);
    if (rv == 2) PrintNotImported(name);
    if (rv > 1) return 1;
    have_final = rv == 0;
    EnterToContinue();
    // The end of input at the pause is the operator's cancel, as at a question.
    if (CancelledAtEndOfInput()) return 1;
  }
  const int parts = alg == 2 ? 2 : 3;
  HeldStep step(std::string("Key '") + name +
                "' may have been imported: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] {
    return DEFTKeKImport(session, mode, static_cast<DWORD>(alg), kek, name, flags, have_part_kcvs ? m.kcv[0] : nullptr,
        have_part_kcvs ? m.kcv[1] : nullptr, have_part_kcvs && parts == 3 ? m.kcv[2] : nullptr,
        have_final ? m.final_kcv : nullptr, m.block, 0);
  });
  if (rv != 0) {
    PrintLibErrorLine("Error importing key.", rv);
    PrintMayHaveLine(rv, "Key", name,
        "may have been imported: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  GetEFTKeKImported(screen);
  return 0;
}

int ExportEMVCSR(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char name[kWorkingNameLen] = {};
  if (AskName("RSA Key Name (HSM): ", name, sizeof(name)) != 0) return 1;
  printf("\n");
  int rv = PrintCommonObjInfo(session, name, "25", 0);
  if (rv == 0) rv = PrintSpecificObjInfo(session, name, "25", 0);
  if (rv != 0) {
    // The reports say their own failures, which the menus do not count:
    // no request is made, and the session's exit status must say so.
    NoteOperationFailed();
    return rv;
  }
  FlushConsoleInput();
  printf("\n%s \n", "CSR type: ");
  printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n", "Visa", "MasterCard", "ELO", "JCB");
  printf("%s: ", "Option");
  int type = 0;
  if (ChooseOption(1, 4, &type) != 0) return 5;
  BYTE id[3] = {};
  const char* id_prompt = type == EFT_CSR_OP_VISA  ? "Tracking Number(6): "
                          : type == EFT_CSR_OP_ELO ? "Key ID(6): "
                                                   : "Cert. Serial Number(6): ";
  if (AskHexField(id_prompt, id, sizeof(id)) != 0) return 1;
  BYTE param[4] = {};
  if (type == EFT_CSR_OP_MASTERCARD || type == EFT_CSR_OP_JCB) {
    if (AskHexField("Issuer Public Key File Index(6): ", param, 3) != 0) return 1;
  } else if (type == EFT_CSR_OP_VISA) {
    if (AskHexField("Service ID(8): ", param, 4) != 0) return 1;
  }
  BYTE issuer[4] = {};
  if (AskHexField("Issuer ID(BIN)(8): ", issuer, sizeof(issuer)) != 0) return 1;
  char expiry[6] = {};
  if (const int answered = GetStringAnswer("Cert. Exp. Date(MMYY): ", expiry, sizeof(expiry)); answered != 0) {
    EndUnanswered(answered);
    return 1;
  }
  if (strlen(expiry) != 4) {
    Err("Invalid date. Type four characters, MMYY.");
    NoteOperationFailed();
    return 1;
  }
  LibraryBlob request;
  BYTE hash[EFT_CSR_MC_HASH_LEN] = {};
  rv = DGenerateEMV_CSREx(session, static_cast<BYTE>(type), name, id, param, issuer,
                          reinterpret_cast<const BYTE*>(expiry), request.Get(), hash, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  char path[kLocalPathField] = {};
  if (const int answered = GetStringAnswer("File (local): ", path, sizeof(path)); answered != 0) {
    if (answered == 2) NoteOperationFailed();
    else Err(kOperationCancelled);
    return 1;
  }
  static const char* const kExtensions[] = {"", ".INP", ".SIP", ".CSR", ""};
  // Both files are made ready before either takes its name, so that a
  // refused second file leaves no first one behind.
  LocalOutput out;
  FileResult local = out.Open(std::string(path) + kExtensions[type], Secrecy::kPublic);
  const DBLOB* blob = request.Get();
  if (local.ok()) local = out.Write(blob->pvData, blob->dwDataLen);
  LocalOutput second;
  if (local.ok() && (type == EFT_CSR_OP_VISA || type == EFT_CSR_OP_MASTERCARD)) {
    const bool visa = type == EFT_CSR_OP_VISA;
    local = second.Open(std::string(path) + (visa ? ".hash" : ".HIP"), Secrecy::kPublic);
    if (local.ok() && visa) {
      std::string text;
      for (size_t i = 0; i < EFT_CSR_VISA_HASH_LEN; ++i) {
        char value[8];
        snprintf(value, sizeof(value), "0x%02X ", hash[i]);
        text += value;
      }
      local = second.Write(text.data(), text.size());
    } else if (local.ok()) {
      local = second.Write(hash, EFT_CSR_MC_HASH_LEN);
    }
  }
  // A second file in place whose folder could not be synced is said, and
  // the request file still takes its name: both are ready and whole.
  FileResult second_done = FileResult::Ok();
  bool second_written = false;
  if (local.ok() && second.is_open()) {
    local = second.Commit();
    second_written = local.written();
    if (local.status() == FileStatus::kUnsynced) std::swap(second_done, local);
  }
  if (local.ok()) local = out.Commit();
  second_done.Report();
  if (!local.ok()) {
    local.Report();
    // The hash took its name before the request failed to: it stays (it
    // may have replaced a file the operator agreed to replace), so both
    // are named.
    if (second_written && !local.written()) {
      fprintf(stderr, "\n%s %s\n%s %s\n", "Hash file written:", second.path().c_str(), "Request file not written:",
              out.path().c_str());
    }
    return 1;
  }
  if (!second_done.ok()) return 1;
  printf("\n%s\n", "File exported successfully.");
  return 0;
}
