// SPDX-License-Identifier: Apache-2.0
// clear_transfer.cpp - import and export screens for keys in clear, PKCS#8 and
// PKCS#12 forms, public keys, certificates, chains and files, the
// certificate request and the PSKC translation.
#include "screens/keys/clear_transfer.h"
#include "screens/owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_io.h"
#include "held_step.h"
#include "screens/keys/key_attributes.h"
#include "vq_alg_helper.h"
#include "helpers/vq_client_crypto_helper.h"
#include "vq_client_helper.h"
#include "vq_client_helper_keys.h"
#include "helpers/vq_client_helper_holds.h"
#include "helpers/vq_client_helper_params.h"
#include "vq_ossl_helper.h"
#include "vq_public_parts.h"
#include "vq_system_helper.h"

namespace {

constexpr size_t kNameField = 50;      // up to 49 bytes, the object name field
constexpr size_t kWideNameField = 50;  // the PKCS#12 and public-key names: up to 49 bytes, as the library takes
constexpr size_t kPathField = kLocalPathField;
constexpr size_t kLongPathField = 2048;
constexpr int kP8PwdField = 17;     // up to 16 characters
constexpr int kP12PwdField = 129;   // up to 128 characters
constexpr int kHexKeyMax = 2048;

int ObjAlgId(HSESSIONCTX session, const char* name, DWORD* alg) {
  int rv = 0;
  *alg = GetKeyAlgId(session, name, rv);
  return rv;
}

// Reads a local file whole through the library's allocator.
int AskAndReadFile(const char* prompt, char* path, size_t path_size, LibBuffer* file) {
  int rv = AskName(prompt, path, path_size);
  if (rv != 0) return rv;
  const FileResult r = ReadFileToBuffer(path, &file->data, &file->len);
  r.Report("Error reading the file.");
  return r.HandlerCode();
}

// The ids of certificates and chains (obj_type of ImportFileScreen).
constexpr int kObjFile = 0;
constexpr int kObjCertificate = 13;
constexpr int kObjCertChain = 14;

// The output question of an export that may show its result instead. Only
// ENTER typed shows it: a script that runs out of answers (the end of input)
// cancels and gets nothing on its screen. 0 with `to_screen` set, or 1 when
// the answer ended the screen.
int AskOutputOrScreen(char* path, size_t size, bool* to_screen) {
  const int answered = GetStringAnswer("Output File (local) (ENTER to dump on screen): ", path, size);
  if (answered == 2) {
    NoteOperationFailed();
    return 1;
  }
  if (answered != 0 && ConsoleInputEnded()) {
    PrintCancelled();
    return 1;
  }
  *to_screen = answered != 0 || path[0] == '\0';
  return 0;
}

int ExportObjScreen(HSESSIONCTX session, SMenuOption* option, bool secret) {
  PrintNewScreenWithSubTitle(option);
  char name[kNameField] = {};
  int rv = AskName("Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  char path[kPathField] = {};
  bool to_screen = false;
  if (AskOutputOrScreen(path, sizeof(path), &to_screen) != 0) return 1;
  if (to_screen) {
    printf("\n");
    rv = DReadFile(session, name, PrintFileCallback, nullptr);
  } else {
    // The target is checked, and the question asked, before the request;
    // exported key bytes are readable by their owner only.
    LocalOutput out;
    FileResult r = out.Open(path, secret ? Secrecy::kOwnerOnly : Secrecy::kPublic);
    if (!r.ok()) {
      r.Report();
      return r.HandlerCode();
    }
    rv = DReadFile(session, name, WriteLocalFileCallback, &out);
    // A write that failed stopped the transfer: the path and the system's
    // cause are told, not the library's text for a stopped callback.
    if (!out.first_error().ok()) {
      out.first_error().Report();
      return 1;
    }
    if (rv != 0) {
      PrintLibErrorLine("Error exporting key.", rv);
      return rv;
    }
    r = out.Commit();
    if (!r.ok()) {
      r.Report();
      return r.HandlerCode();
    }
    PrintDone("File exported successfully.");
    return 0;
  }
  // Shown on the screen: no file was written, so none is announced.
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  PrintDone(secret ? "Key shown on the screen." : "Object shown on the screen.");
  return 0;
}

// The typed clear key of the symmetric import.
int GetHexKeyPart(SMenuOption* option, int alg, BYTE* key, DWORD* len, const char* name, DWORD flags) {
  DWORD expected = 0;
  if (IsHMACObj(static_cast<DWORD>(alg))) {
    int size = 0;
    const int rv = GetIntAnswer("Key size (bytes)", &size, 8, 256, true);
    if (rv != 0) return rv;
    expected = static_cast<DWORD>(size);
  } else {
    expected = GetKeySize(static_cast<DWORD>(alg));
    if (expected == 0) expected = 1;
  }
  PrintNewScreenWithSubTitle(option);
  printf("%s%s\n", "Key Name (HSM): ", name);
  printf("%s%s\n\n", "Exportable: ", (flags & kKeyAttrExportable) != 0 ? "yes" : "no");
  char prompt[128];
  snprintf(prompt, sizeof(prompt), "%s (%lu %s):\n\n", "Key material", static_cast<unsigned long>(expected) * 2,
           "hexadecimal characters");
  unsigned long typed = *len;
  const int read = GetHexaSecretAnswer(prompt, key, &typed);
  if (read == 1) PrintCancelled();
  if (read != 0) return 1;
  if (typed != expected) {
    NoteOperationFailed();
    printf(
        "\nError! the entered key material has %lu bytes (%lu hexadecimal characters), %lu bytes (%lu hexadecimal "
        "characters) are expected.\n",
        typed, typed * 2, static_cast<unsigned long>(expected), static_cast<unsigned long>(expected) * 2);
    return 1;
  }
  *len = static_cast<DWORD>(typed);
  return 0;
}

// From the name on: attributes, the typed key and its import.
int ImportTypedKey(HSESSIONCTX session, SMenuOption* option, const char* name, int alg) {
  DWORD flags = 0;
  if (!GetKeyAttributeFlags(&flags, alg)) return 1;
  printf("%s%s\n\n", "Exportable: ", (flags & kKeyAttrExportable) != 0 ? "yes" : "no");
  ProbeHSMConnection(session);
  std::vector<BYTE> key(kHexKeyMax);
  DWORD key_len = kHexKeyMax;
  int rv = GetHexKeyPart(option, alg, key.data(), &key_len, name, flags);
  if (rv == 0) {
    KeyHandle h;
    HeldStep step(std::string("Key '") + name +
                  "' may have been imported: the console was ended before the HSM answered. Check the object list.");
    rv = step.Run([&] {
      return DImportKey(session, const_cast<char*>(name), nullptr, PLAINTEXTKEY_BLOB, alg, flags, key.data(), key_len,
          &h.key);
    });
    if (rv != 0) {
      PrintLibErrorLine("Error importing key.", rv);
      PrintMayHaveLine(rv, "Key", name,
          "may have been imported: the connection ended before the HSM answered. Check the object list.");
    } else {
      // The key is on the HSM from here on: a failed read of what is shown
      // must not hide that, nor follow the success line.
      char told[kNameField + 96];
      snprintf(told, sizeof(told), "Key '%s' was imported, but its attributes could not be read:", name);
      printf("\n");
      rv = PrintKeyStatusFromKeyid(session, name, told);
      if (rv == 0) printf("\n%s\n\n", "Key imported successfully.");
    }
  }
  explicit_bzero(key.data(), key.size());
  return rv;
}

int GetSymKey(HSESSIONCTX session, SMenuOption* option, int alg) {
  PrintNewScreenWithSubTitle(option);
  char name[kNameField] = {};
  const int rv = AskName("Key Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  return ImportTypedKey(session, option, name, alg);
}

int GetSizedSymKey(HSESSIONCTX session, SMenuOption* option, const char* options, int count, int first_alg) {
  PrintNewScreenWithSubTitle(option);
  char name[kNameField] = {};
  int rv = AskName("Key Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  printf("%s: \n", "Size (bits)");
  printf("%s", options);
  printf("%s: ", "Option");
  int choice = 0;
  rv = ChooseOption(1, count, &choice);
  if (rv != 0) {
    return rv;
  }
  printf("\n");
  return ImportTypedKey(session, option, name, first_alg + choice - 1);
}

int Get3DESKey(HSESSIONCTX session, SMenuOption* option) {
  return GetSizedSymKey(session, option, " 1 - 112\n 2 - 168\n", 2, 2);
}

int GetAESKey(HSESSIONCTX session, SMenuOption* option) {
  return GetSizedSymKey(session, option, " 1 - 128\n 2 - 192\n 3 - 256\n", 3, 7);
}

int GetHMACKey(HSESSIONCTX session, SMenuOption* option) {
  int alg = 0;
  if (!GetHMACKeyAlg(&alg)) return 1;
  return GetSymKey(session, option, alg);
}

// Control characters of a key id shown as '?'.
std::string Printable(const char* text) {
  std::string out(text);
  for (char& c : out) {
    if (iscntrl(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

}  // namespace

std::string DefaultCsrDn(const char* user, const char* key_id) {
  std::string dn = "/CN=";
  const char* slash = strchr(key_id, '/');
  if (slash != nullptr) {
    std::string id(key_id);
    id[static_cast<size_t>(slash - key_id)] = '_';
    dn += id;
  } else {
    dn += std::string(user) + "_" + key_id;
  }
  if (dn.size() > 2047) dn.resize(2047);
  return dn;
}

bool IsPlainKeyIdFileName(const char* key_id) {
  if (key_id == nullptr || key_id[0] == '\0') return false;
  if (strcmp(key_id, ".") == 0 || strcmp(key_id, "..") == 0) return false;
  for (const char* p = key_id; *p != '\0'; ++p) {
    if (*p == '/' || iscntrl(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

std::string OathBlobPath(const std::string& dir, const char* key_id) {
  if (!dir.empty() && dir.back() == '/') return dir + key_id;
  return dir + "/" + key_id;
}

bool IsAlgCorrect(int alg) {
  printf("%s: %s\n", "Algorithm", alg_helper::ObjAlgId2String(alg).c_str());
  return YesNoPostfixed("Is the algorithm correct", 1) == 1;
}

int IsObjectInHsm(HSESSIONCTX session, const char* name) {
  KeyHandle h;
  return DGetUserKey(session, const_cast<char*>(name), 0, &h.key);
}

// The export password: typed, empty (ENTER alone: a clear-text export) or
// cancelled (nothing is exported).
SecretAnswer GetNewPKCS8Pwd() {
  NewSecretPrompt ask{"Password (8-16 characters or ENTER for clear text export): ", "Confirm password: ",
                      kP8PwdField - 1};
  ask.enter = EnterAlone::kOffered;
  ask.acceptable = [](const char* text) { return IsValidPkcs8Pwd(text); };
  return ReadNewSecret(ask);
}

int ExportP10CSR(HSESSIONCTX session, SMenuOption* option, const char* key_id) {
  PrintNewScreenWithSubTitle(option);
  printf("%s%s\n", "Private Key name (HSM): ", key_id);
  char dn[kLongPathField] = {};
  const int answered = GetStringAnswer("DN (ENTER for default, /CN=<user_id>_<key_id>): ", dn, sizeof(dn));
  if (answered == 2) return EndUnanswered(answered);
  if (answered != 0 || dn[0] == '\0') {
    snprintf(dn, sizeof(dn), "%s", DefaultCsrDn(GetUserId(), key_id).c_str());
  }
  printf("%s\n", "Hash:");
  printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n 5 - %s\n 6 - %s\n", "Default", "SHA-1", "SHA-224", "SHA-256",
         "SHA-384", "SHA-512");
  printf("%s: ", "Option");
  int choice = 0;
  int rv = ChooseOption(1, 6, &choice);
  if (rv != 0) {
    return rv;
  }
  LibBuffer csr;
  rv = DGeneratePKCS10CSR(session, key_id, 0, dn, 2, &csr.len, &csr.data, static_cast<DWORD>(choice - 1));
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  bool to_file = false;
  rv = PrintDumpBuffer(csr.data, csr.len, 2, &to_file);
  if (rv == 0 && to_file) PrintDone("File exported successfully.");
  return rv;
}

int ObjSubExportSubAsymOptClearText(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char name[kNameField] = {};
  if (AskName("Key name (HSM): ", name, sizeof(name)) != 0) return 0;
  KeyHandle h;
  int rv = DGetUserKey(session, name, 0, &h.key);
  DWORD alg = 0;
  DWORD len = sizeof(alg);
  if (rv == 0) rv = DGetKeyParam(h.key, DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return 0;
  }
  if (!IsAsymPrivKey(alg)) {
    PrintLibErrorLine("Error invalid key.");
    return 0;
  }
  printf("\n%s: \n", "Blob type");
  printf(" 1 - Private key\n 2 - Public key\n 3 - Public key (X.509)\n");
  printf("%s: ", "Option");
  int choice = 0;
  if (ChooseOption(1, 3, &choice) != 0) return 0;
  DWORD blob_type = PUBLICKEY_BLOB;
  if (choice == 1) {
    blob_type = (IsRSAKey(alg) && alg != 124) ? PRIVATEKEY_BLOB_STRICT : PRIVATEKEY_BLOB;
  } else if (choice == 3) {
    blob_type = PUBLICKEY_BLOB_X509;
  }
  // The private blob goes to a file of the owner's only, or to the screen;
  // the file is named and checked before the HSM is asked for the key.
  char answer[kPathField] = {};
  LocalOutput out;
  bool to_screen = false;
  if (choice == 1) {
    if (AskOutputOrScreen(answer, sizeof(answer), &to_screen) != 0) return 1;
    if (!to_screen) {
      const FileResult opened = out.Open(answer, Secrecy::kOwnerOnly);
      if (!opened.ok()) {
        opened.Report();
        return opened.HandlerCode();
      }
    }
  }
  printf("\n");
  LibBuffer blob;
  rv = DExportKey(h.key, nullptr, blob_type, 0, nullptr, &blob.len);
  if (rv != 0 && rv != D_MORE_DATA) {
    PrintLibErrorLine("Error exporting key.", rv);
    return 0;
  }
  blob.data = static_cast<BYTE*>(DAlloc(blob.len));
  if (blob.data == nullptr) {
    PrintLibErrorLine("Error allocating memory.");
    return 0;
  }
  rv = DExportKey(h.key, nullptr, blob_type, 0, blob.data, &blob.len);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return 0;
  }
  if (choice != 1) {
    bool to_file = false;
    if (PrintDumpBuffer(blob.data, blob.len, 1, &to_file) == 0 && to_file) PrintDone("File exported successfully.");
    return 0;
  }
  if (to_screen) {
    for (DWORD i = 0; i < blob.len; ++i) {
      printf("%02X ", blob.data[i]);
      if ((i + 1) % 8 == 0 && (i + 1) % 16 != 0) printf(" ");
      if ((i + 1) % 16 == 0) printf("\n");
    }
    printf("\n");
    PrintDone("Key shown on the screen.");
    return 0;
  }
  FileResult r = out.Write(blob.data, blob.len);
  if (r.ok()) r = out.Commit();
  if (!r.ok()) {
    r.Report();
    return r.HandlerCode();
  }
  PrintDone("File exported successfully.");
  return 0;
}

int ObjSubExportSubAsymOptExportP8(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char name[kNameField] = {};
  int rv = AskName("Asymmetric Key name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  rv = IsObjectInHsm(session, name);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  SecretText<kP8PwdField> password;
  const SecretAnswer answer = GetNewPKCS8Pwd();
  if (answer.cancelled() || !CopySecret(answer, password.text, kP8PwdField)) return 1;
  const bool clear = answer.empty();
  // The target is named and checked before the HSM is asked. A protected
  // envelope is key material all the same: owner-only.
  char path[kPathField] = {};
  rv = AskName("Output File (local): ", path, sizeof(path));
  if (rv != 0) return rv;
  LocalOutput out;
  FileResult written = out.Open(path, Secrecy::kOwnerOnly);
  if (!written.ok()) {
    written.Report();
    return written.HandlerCode();
  }
  printf("\n");
  LibBuffer envelope;
  rv = DPKCS8ExportKey(session, name, clear ? nullptr : password.text, &envelope.data, &envelope.len);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  written = out.Write(envelope.data, envelope.len);
  if (written.ok()) written = out.Commit();
  if (!written.ok()) {
    written.Report();
    return written.HandlerCode();
  }
  PrintDone("File exported successfully.");
  return 0;
}

int ObjSubImportSubAsymOptImportP8(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char path[kPathField] = {};
  LibBuffer file;
  if (AskAndReadFile("File (local): ", path, sizeof(path), &file) != 0) return 1;
  printf("\n%s: \n", "Key Type");
  printf(" 1 - RSA\n 2 - ECC\n");
  printf("%s: ", "Option");
  int type = 0;
  int rv = ChooseOption(1, 2, &type);
  if (rv != 0) {
    return rv;
  }
  int alg = 0;
  if (!(type == 1 ? GetRSAKeyAlg(&alg) : GetECCKeyAlg(&alg))) return 1;
  SecretText<kP8PwdField> password;
  const SecretAnswer answer =
      ReadSecret("Password (ENTER for clear text import): ", kP8PwdField - 1, EnterAlone::kOffered);
  if (answer.cancelled() || !CopySecret(answer, password.text, kP8PwdField)) return 1;
  DWORD flags = 0;
  if (!GetKeyAttributeFlags(&flags, alg)) return 1;
  char name[kNameField] = {};
  rv = AskName("Key Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  printf("\n");
  HeldStep step(std::string("Key '") + name +
                "' may have been imported: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] {
    return DPKCS8ImportKey(session, name, password.text[0] != '\0' ? password.text : nullptr, static_cast<DWORD>(alg),
        flags, file.data, file.len);
  });
  if (rv != 0) {
    PrintLibErrorLine("Error importing key.", rv);
    PrintMayHaveLine(rv, "Key", name,
        "may have been imported: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  PrintDone("File imported successfully.");
  return 0;
}

int ObjSubExportSubAsymOptExportP12(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char key[kNameField] = {};
  if (AskName("Private key name: ", key, sizeof(key)) != 0) return 0;
  DWORD alg = 0;
  int rv = ObjAlgId(session, key, &alg);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return 0;
  }
  if (!IsRSAKey(alg)) {
    PrintLibErrorLine("Error invalid key.");
    return 0;
  }
  char cert[kNameField] = {};
  if (AskName("X.509 certificate name (HSM): ", cert, sizeof(cert)) != 0) return 0;
  rv = ObjAlgId(session, cert, &alg);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return 0;
  }
  if (!IsCertificate(alg)) {
    PrintLibErrorLine("Error invalid key.");
    return 0;
  }
  SecretText<kP12PwdField> password;
  NewSecretPrompt ask{"Password (ENTER for clear text export): ", "Confirm password: ", kP12PwdField - 1, 1};
  ask.enter = EnterAlone::kOffered;
  const SecretAnswer answer = ReadNewSecret(ask);
  // Only ENTER typed alone exports in clear; a cancel exports nothing.
  if (answer.cancelled() || !CopySecret(answer, password.text, kP12PwdField)) return 1;
  const bool with_password = answer.typed();
  // The target is named and checked before the HSM is asked.
  char path[kPathField] = {};
  if (AskName("Output File (local): ", path, sizeof(path)) != 0) return 1;
  LocalOutput out;
  FileResult written = out.Open(path, Secrecy::kOwnerOnly);
  if (!written.ok()) {
    written.Report();
    return written.HandlerCode();
  }
  printf("\n");
  LibBuffer p12;
  rv = DExportPKCS12(session, with_password ? password.text : nullptr, key, cert, nullptr, &p12.data, &p12.len, 1);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  written = out.Write(p12.data, p12.len);
  if (written.ok()) written = out.Commit();
  if (!written.ok()) {
    written.Report();
    return written.HandlerCode();
  }
  PrintDone("File exported successfully.");
  return 0;
}

// The private key a certificate's metadata names (empty when it names
// none). A read that fails is a failed step, not a certificate without a
// key.
int GetAssociatedObject(HSESSIONCTX session, const char* name, char* out, DWORD size) {
  HOBJMETACTX meta = nullptr;
  const int rv = DManageObjMetadata(session, MNG_OBJ_META_READ, const_cast<char*>(name), nullptr, &meta, 0);
  if (rv != 0) return rv;
  DWORD len = size - 1;
  if (DGetObjMetadata(meta, 35, out, &len, 0) == 0) out[len < size ? len : size - 1] = '\0';
  else out[0] = '\0';
  DDestroyObjMetadata(&meta, 0);
  return 0;
}

namespace {

// The public key object the association is to make (empty for none); 1
// when the answer is too long (said and counted as a failed operation).
int AskPublicKeyName(char* pub, size_t size) {
  pub[0] = '\0';
  char answer[4096] = {};
  const int answered = GetStringAnswer("Public key name (ENTER for none): ", answer, sizeof(answer));
  if (answered == 2) {
    NoteOperationFailed();
    return 1;
  }
  if (CancelledAtEndOfInput()) return 1;
  if (answered == 0 && answer[0] != '\0') {
    if (strlen(answer) >= size) {
      RefuseTooLong(size - 1);
      return 1;
    }
    snprintf(pub, size, "%s", answer);
  }
  return 0;
}

// A public key name already taken would make the association fail after
// the import, and its removal would then take someone's key: refused
// before anything is written.
int CheckPublicKeyNameFree(HSESSIONCTX session, const char* pub) {
  if (!g_bolMetaData || pub[0] == '\0') return 0;
  const int rv = IsObjectInHsm(session, pub);
  if (rv == D_ERR_CANNOT_OPEN_OBJ) return 0;
  if (rv == 0) {
    fprintf(stderr, "\n%s '%s' %s\n", "Public key", pub, "already exists. Nothing was imported.");
    NoteOperationFailed();
    return 1;
  }
  PrintLibErrorLine("Error accessing key.", rv);
  return rv;
}

}  // namespace

int AssociateP11Keys(HSESSIONCTX session, const char* private_key, const char* pub, const char* cert,
                     ASSOCIATE_REPORT* report) {
  *report = {};
  if (!g_bolMetaData || private_key[0] == '\0') return 0;
  // The public key must be this operation's own: one made by someone else
  // since the name was checked is refused and left alone.
  const int rv = DAssociatePKCS11Key(session, const_cast<char*>(private_key), const_cast<char*>(pub),
                                     const_cast<char*>(cert), report, pub[0] != '\0' ? ASSOCIATE_NEW_PUBKEY : 0);
  if (rv == 0) return 0;
  switch (report->dwFailedStep) {
    case ASSOCIATE_STEP_KEY:
      PrintLibErrorLine("Error opening the private key.", rv);
      break;
    case ASSOCIATE_STEP_PUB_EXPORT:
      PrintLibErrorLine("Error reading the public key from the private key.", rv);
      break;
    case ASSOCIATE_STEP_PUB_IMPORT:
      if (rv == D_ERR_OBJ_ALREADY_EXISTS) {
        fprintf(stderr, "\n%s '%s' %s\n", "Public key", pub,
                "exists now (made after its name was checked): it was left as it is.");
        NoteOperationFailed();
      } else {
        PrintLibErrorLine("Error creating the public key.", rv);
      }
      break;
    default:
      PrintLibErrorLine("Error defining object's metadata.", rv);
      break;
  }
  return rv;
}

namespace {

std::string QuotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

// What an association cut short left on one object: its metadata written,
// not written, or unknown (the write whose answer was lost).
enum class Tie { kWith, kWithout, kMaybe };

// The objects of one import in the order the association writes them: the
// public key, the certificate, the private key.
enum class Role { kPublic = ASSOCIATE_STEP_PUB_META, kCert = ASSOCIATE_STEP_CERT_META, kKey = ASSOCIATE_STEP_KEY_META };

struct Made {
  std::string name;
  Role role;
  // What this operation put under the name: the public half of a key or of
  // a public key, a certificate's bytes. Empty when it is not known here.
  std::vector<uint8_t> holds;
};

// A failure before the association wrote anything.
constexpr ASSOCIATE_REPORT kNothingTied{ASSOCIATE_STEP_KEY, 0};

Tie TieOf(Role role, const ASSOCIATE_REPORT& report, bool answer_lost) {
  const DWORD at = report.dwFailedStep, own = static_cast<DWORD>(role);
  if (at == 0 || at > own) return Tie::kWith;
  if (at == own && answer_lost) return Tie::kMaybe;
  return Tie::kWithout;
}

// Whether the object under m's name is still what this operation made
// (0 with *same set), or the read's code.
int StillAsMade(HSESSIONCTX session, const Made& m, bool* same) {
  *same = false;
  if (m.holds.empty()) return D_SUCCESS;
  if (m.role == Role::kCert) return HoldsObjectBytes(session, m.name.c_str(), m.holds, same);
  const KeyObjectKind kind = m.role == Role::kKey ? KeyObjectKind::kPrivateKey : KeyObjectKind::kPublicKey;
  return HoldsPublicKey(session, m.name.c_str(), kind, m.holds, same);
}

// A step after the import failed (failed: its code): what this operation
// made is removed again, and the operator is told what is left on the HSM.
// The public key (what it holds: pub_key) counts only when the association
// made it; its import whose answer was lost may or may not have made it.
// Another program may have put its own object under one of the names
// meanwhile: an object is removed only when it still holds what this
// operation put there. Returns the code of a removal or read whose answer
// was lost (negative: the session is gone), else 0.
// What a second ending signal says while the take-back is at the HSM: the
// objects removed so far, the one whose removal was sent (removing: true),
// and those of the import still there (stay: kept so far, rest: not yet
// reached).
std::string TakeBackCutWords(const std::vector<std::string>& removed, const std::string& at, bool removing,
                             std::vector<std::string> stay, const std::vector<Made>& rest) {
  std::vector<std::string> there = std::move(stay);
  if (!removing) there.push_back(at);
  for (const Made& m : rest) there.push_back(m.name);
  std::string words = "\n";
  if (!removed.empty()) words += QuotedList(removed) + " removed from the HSM again; ";
  if (removing) words += "'" + at + "' may have been removed" + (there.empty() ? "" : "; ");
  if (!there.empty()) words += QuotedList(there) + (there.size() == 1 ? " is" : " are") + " on the HSM";
  return words + ": the console was ended before the HSM answered. Check the object list.\n";
}

int TakeBackImport(HSESSIONCTX session, int failed, std::vector<Made> made, const char* pub,
                   const std::vector<uint8_t>& pub_key, const ASSOCIATE_REPORT& report,
                   SaidIfEndedBySignal* words = nullptr) {
  if (report.dwPubKeyMade != 0) made.insert(made.begin(), Made{pub, Role::kPublic, pub_key});
  const bool lost = failed < 0;
  std::vector<std::string> removed, unknown, replaced, unchecked;
  std::vector<Made> left;
  if (lost && report.dwFailedStep == ASSOCIATE_STEP_PUB_IMPORT) unknown.push_back(pub);
  int undo = 0;
  int check_failed = 0;
  int undo_lost = 0;
  if (lost) {
    // The connection is gone: nothing can be removed.
    left = made;
  } else {
    for (size_t i = 0; i < made.size(); ++i) {
      const Made& m = made[i];
      // Once an answer is lost the session is gone: the objects after it
      // were never asked to go, so they are on the HSM still.
      if (undo_lost != 0) {
        left.push_back(m);
        continue;
      }
      const std::vector<Made> rest(made.begin() + static_cast<std::ptrdiff_t>(i) + 1, made.end());
      std::vector<std::string> stay = unchecked;
      for (const Made& kept : left) stay.push_back(kept.name);
      if (words != nullptr) words->Set(TakeBackCutWords(removed, m.name, false, stay, rest));
      bool same = false;
      // An object the HSM cannot open is answered alike whether it is gone
      // or only not opened: it is not said to be gone.
      const int check = StillAsMade(session, m, &same);
      if (check != 0) {
        check_failed = check;
        if (check < 0) {
          // A read changes nothing: the object is there as before.
          undo_lost = check;
          left.push_back(m);
        } else {
          unchecked.push_back(m.name);
        }
        continue;
      }
      if (!same) {
        (m.holds.empty() ? unchecked : replaced).push_back(m.name);
        continue;
      }
      if (words != nullptr) words->Set(TakeBackCutWords(removed, m.name, true, stay, rest));
      const int rv = DRemoveObj(session, const_cast<char*>(m.name.c_str()));
      if (rv == 0) {
        removed.push_back(m.name);
      } else {
        undo = rv;
        if (rv < 0) {
          undo_lost = rv;
          unknown.push_back(m.name);
        } else {
          left.push_back(m);
        }
      }
    }
  }
  if (!removed.empty()) {
    if (left.empty() && unknown.empty() && unchecked.empty()) {
      fprintf(stderr, "\n%s %s %s\n", "Nothing was imported:", QuotedList(removed).c_str(),
              "removed from the HSM again.");
    } else {
      fprintf(stderr, "\n%s %s\n", "Removed from the HSM again:", QuotedList(removed).c_str());
    }
  }
  if (!replaced.empty()) {
    fprintf(stderr, "\n%s %s%s\n", "Not removed, as another program has replaced it since the import:",
            QuotedList(replaced).c_str(), ".");
  }
  if (!unchecked.empty()) {
    fprintf(stderr, "\n%s %s%s\n", "Not removed, as it could not be checked to be what this import made:",
            QuotedList(unchecked).c_str(), ".");
  }
  if (check_failed != 0) {
    fprintf(stderr, "%s %s (%d)\n", "Reading it back failed:", GetErrorString(check_failed), check_failed);
  }
  std::vector<std::string> with, without, maybe;
  for (const Made& m : left) {
    const Tie tie = TieOf(m.role, report, lost);
    (tie == Tie::kWith ? with : tie == Tie::kMaybe ? maybe : without).push_back(m.name);
  }
  const char* why = lost ? " (the connection ended)." : ".";
  if (!with.empty()) {
    fprintf(stderr, "\n%s %s%s\n", "Now on the HSM, with their PKCS#11 association:", QuotedList(with).c_str(), why);
  }
  if (!maybe.empty()) {
    fprintf(stderr, "\n%s %s%s\n", "Now on the HSM, and may have their PKCS#11 association:",
            QuotedList(maybe).c_str(), " (the HSM did not answer).");
  }
  if (!without.empty()) {
    fprintf(stderr, "\n%s %s%s\n", "Now on the HSM, without their PKCS#11 association:",
            QuotedList(without).c_str(), why);
  }
  if (!unknown.empty()) {
    fprintf(stderr, "\n%s %s%s\n", "May be on the HSM:", QuotedList(unknown).c_str(),
            " (the HSM did not answer). Check the object list.");
  }
  if (undo != 0) fprintf(stderr, "%s %s (%d)\n", "Removing them failed:", GetErrorString(undo), undo);
  return undo_lost;
}

// A lost answer to an import leaves its result unknown.
void SayMaybeImported(int rv, const std::vector<std::string>& names) {
  if (rv >= 0) return;
  fprintf(stderr, "\n%s %s\n", QuotedList(names).c_str(),
          "may have been imported: the connection ended before the HSM answered. Check the object list.");
}

}  // namespace

int ObjSubImportSubAsymOptImportPKCS12(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char path[kPathField] = {};
  int rv = AskName("File (local): ", path, sizeof(path));
  if (rv != 0) return rv;
  SecretText<128> password;
  const SecretAnswer answer = ReadSecret("Private key password: ", 127, EnterAlone::kOffered);
  if (answer.cancelled() || !CopySecret(answer, password.text, 128)) return 1;
  LibBuffer file;
  const FileResult read = ReadFileToBuffer(path, &file.data, &file.len);
  if (!read.ok()) {
    read.Report("Error opening the file.");
    return read.HandlerCode();
  }
  DWORD flags = 0;
  if (!GetKeyAttributeFlags(&flags, 0)) return 1;
  char key[kWideNameField] = {};
  char cert[kWideNameField] = {};
  rv = AskName("Private key name: ", key, sizeof(key));
  if (rv == 0) rv = AskName("X.509 certificate name (HSM): ", cert, sizeof(cert));
  if (rv != 0) return rv;
  char pub[kNameField] = {};
  if (AskPublicKeyName(pub, sizeof(pub)) != 0) return 1;
  rv = CheckPublicKeyNameFree(session, pub);
  if (rv != 0) return rv;
  // From the import to the association's last answer an ending signal
  // waits: the objects are left whole or taken back, and said, first.
  // A second signal ends the console at once, whatever the HSM does: it
  // says first what may exist at that step.
  SaidIfEndedBySignal words;
  words.Set("\n" + QuotedList({key, cert}) +
            " may have been imported: the console was ended before the HSM answered. Check the object list.\n");
  EndingSignalsHeld held;
  // The password goes as typed, the empty text included.
  rv = DImportPKCS12Buffer(session, file.data, file.len, password.text, key, flags, cert, nullptr, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error importing file.", rv);
    SayMaybeImported(rv, {key, cert});
    return rv;
  }
  // Interrupted before the association, nothing of it was written.
  ASSOCIATE_REPORT report = kNothingTied;
  words.Set("\n" + QuotedList({key, cert}) + " now exist, and public key '" + pub +
            "' may exist: the console was ended before the HSM answered. Check the object list.\n");
  if (held.Arrived() != 0) {
    PrintLibErrorLine("The console was interrupted before the PKCS#11 association was made.");
    rv = 1;
  } else {
    rv = AssociateP11Keys(session, key, pub, cert, &report);
  }
  if (rv != 0) {
    // What the import put under the names, taken from the file: only an
    // object that still holds it is taken back.
    std::vector<uint8_t> key_spki, cert_der;
    Pkcs12PublicParts(file.data, file.len, password.text, &key_spki, &cert_der);
    // A removal whose answer was lost ends the session like any lost answer.
    const int lost =
        TakeBackImport(session, rv, {{key, Role::kKey, key_spki}, {cert, Role::kCert, cert_der}}, pub, key_spki,
                       report, &words);
    return lost < 0 ? lost : rv;
  }
  // Answered: a second signal while the words below cannot get out (a
  // stopped terminal, a pipe nobody reads) says what the HSM holds.
  words.Set("\n" + QuotedList({key, cert}) + " were imported, with their PKCS#11 association: the console was "
            "ended after the HSM answered, before this was shown.\n");
  PrintDone("File loaded successfully.");
  return 0;
}

int ObjSubImportSubAsymOptImportHsmPubKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char path[kPathField] = {};
  LibBuffer file;
  if (AskAndReadFile("File (local): ", path, sizeof(path), &file) != 0) return 1;
  DWORD flags = 0;
  if (!GetKeyAttributeFlags(&flags, 0)) return 1;
  char name[kWideNameField] = {};
  int rv = AskName("Public key name: ", name, sizeof(name));
  if (rv != 0) return rv;
  KeyHandle h;
  HeldStep step(std::string("Public key '") + name +
                "' may have been imported: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] {
    return DImportKey(session, name, nullptr, PUBLICKEY_BLOB_HSM, 350, flags, file.data, file.len, &h.key);
  });
  if (rv != 0) {
    PrintLibErrorLine("Error importing file.", rv);
    PrintMayHaveLine(rv, "Public key", name,
        "may have been imported: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  PrintDone("File loaded successfully.");
  return 0;
}

int ObjSubImportSubAsymOptClearText(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char path[kPathField] = {};
  LibBuffer file;
  if (AskAndReadFile("File (local): ", path, sizeof(path), &file) != 0) return 1;
  int alg = PrivKeyDer2AlgId(file.data, static_cast<int>(file.len));
  if (alg == 0 || !IsAlgCorrect(alg)) {
    if (!GetAsymKeyAlg(&alg)) return 1;
  }
  DWORD flags = 0;
  if (!GetKeyAttributeFlags(&flags, alg)) return 1;
  char name[kWideNameField] = {};
  int rv = AskName("Private key name: ", name, sizeof(name));
  if (rv != 0) return rv;
  KeyHandle h;
  HeldStep step(std::string("Key '") + name +
                "' may have been imported: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] {
    return DImportKey(session, name, nullptr, PRIVATEKEY_BLOB, alg, flags, file.data, file.len, &h.key);
  });
  if (rv != 0) {
    PrintLibErrorLine("Error importing file.", rv);
    PrintMayHaveLine(rv, "Key", name,
        "may have been imported: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  PrintDone("File loaded successfully.");
  return 0;
}

int ObjSubImportSubSymKeyOptImportClearText(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf(" 1 - DES\n 2 - 3DES\n 3 - DESX\n 4 - AES\n 5 - ARC4\n 6 - ARC5\n 7 - HMAC\n\n");
  printf("%s: ", "Option");
  int choice = 0;
  const int rv = ChooseOption(1, 7, &choice);
  if (rv != 0) {
    return rv;
  }
  // The import's own result: a lost session ends the console as any other.
  switch (choice) {
    case 1:
      return GetSymKey(session, option, 1);
    case 2:
      return Get3DESKey(session, option);
    case 3:
      return GetSymKey(session, option, 91);
    case 4:
      return GetAESKey(session, option);
    case 5:
      return GetSymKey(session, option, 10);
    case 6:
      return GetSymKey(session, option, 89);
    default:
      return GetHMACKey(session, option);
  }
}

int ImportFileScreen(HSESSIONCTX session, SMenuOption* option, int obj_type) {
  PrintNewScreenWithSubTitle(option);
  char path[kPathField] = {};
  char name[kNameField] = {};
  int rv = AskName("File (local): ", path, sizeof(path));
  if (rv == 0) rv = AskName("File name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  std::vector<uint8_t> data;
  const FileResult read = ReadLocalFile(path, &data);
  if (!read.ok()) {
    read.Report("Error opening the file.");
    return read.HandlerCode();
  }
  if (data.empty()) {
    fprintf(stderr, "%s %s\n", "Error opening the file.", path);
    return 1;
  }
  {
    HeldStep step("'" + std::string(name) +
                  "' may have been imported: the console was ended before the HSM answered. Check the object list.");
    rv = step.Run([&] {
      return DWriteFileBuffer(session, name, data.data(), static_cast<DWORD>(data.size()),
                              obj_type == kObjCertChain ? 1 : 0);
    });
    if (rv != 0) {
      PrintLibErrorLine("Error importing file.", rv);
      SayMaybeImported(rv, {name});
      return rv;
    }
    if (obj_type != kObjCertificate) {
      PrintDone("File loaded successfully.");
      return 0;
    }
    // Said before the step ends: a first signal while the HSM answered ends
    // the console after these words, before the association's questions.
    printf("\n%s '%s' %s\n", "Certificate", name, "is on the HSM.");
  }
  {
    // The certificate of a key already here is tied to it for PKCS#11;
    // when that fails the certificate is taken back. The library stores a
    // certificate as DER; the public key the association makes is the
    // certificate's key.
    std::vector<uint8_t> stored = Convert2Der(data, false);
    if (stored.empty()) stored = data;
    const Made written{name, Role::kCert, stored};
    const std::vector<uint8_t> cert_key = CertPublicKeyInfo(stored.data(), stored.size());
    char key[kNameField] = {};
    rv = GetAssociatedObject(session, name, key, sizeof(key));
    if (rv != 0) PrintLibErrorLine("Error reading the certificate's metadata.", rv);
    char pub[kNameField] = {};
    const std::string on_hsm = "Certificate '" + std::string(name) + "' is on the HSM";
    if (rv == 0 && key[0] != '\0') {
      if (AskPublicKeyName(pub, sizeof(pub)) != 0) {
        HeldStep undo(on_hsm + " and may have been removed again: the console was ended before the HSM answered. "
                      "Check the object list.");
        const int lost = undo.Run([&] { return TakeBackImport(session, 0, {written}, pub, cert_key, kNothingTied); });
        return lost < 0 ? lost : 1;
      }
      rv = CheckPublicKeyNameFree(session, pub);
    }
    HeldStep step(on_hsm + "; its PKCS#11 association, and public key '" + pub +
                  "', may have been made: the console was ended before the HSM answered. Check the object list.");
    ASSOCIATE_REPORT report = kNothingTied;
    if (rv == 0 && key[0] != '\0') rv = step.Run([&] { return AssociateP11Keys(session, key, pub, name, &report); });
    if (rv != 0) {
      const int lost = step.Run(on_hsm + " and may have been removed again: the console was ended before the HSM "
                                "answered. Check the object list.",
                                [&] { return TakeBackImport(session, rv, {written}, pub, cert_key, report); });
      return lost < 0 ? lost : rv;
    }
    PrintDone("File loaded successfully.");
    return 0;
  }
}

int ObjSubImportSubOtherOptImportFile(HSESSIONCTX session, SMenuOption* option) {
  return ImportFileScreen(session, option, kObjFile);
}

int ObjSubImportSubOtherOptImportCertificate(HSESSIONCTX session, SMenuOption* option) {
  return ImportFileScreen(session, option, kObjCertificate);
}

int ObjSubImportSubOtherOptImportCertChain(HSESSIONCTX session, SMenuOption* option) {
  return ImportFileScreen(session, option, kObjCertChain);
}

int ObjSubExportSubOtherOptExportObj(HSESSIONCTX session, SMenuOption* option) {
  return ExportObjScreen(session, option, false);
}

int ObjSubExportSubSymOptExportClear(HSESSIONCTX session, SMenuOption* option) {
  return ExportObjScreen(session, option, true);
}

int ObjSubImportSubOtherOptPSKC(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char master[kNameField] = {};
  int rv = AskName("AES Key Id (HSM): ", master, sizeof(master));
  if (rv != 0) return rv;
  DWORD alg = 0;
  rv = ObjAlgId(session, master, &alg);
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  if (!IsAESKey(static_cast<int>(alg))) {
    PrintLibErrorLine("Error invalid key.");
    return 1;
  }
  int psk_len = 0;
  rv = GetIntAnswer("Transport Key length (1-255): ", &psk_len, 1, 255, false);
  if (rv == 1) {
    PrintCancelled();
    return 1;
  }
  // A refused number was said with its range by the reader: one refusal.
  if (rv != 0) return 1;
  ProbeHSMConnection(session);
  SecretText<258> psk;  // room for one character more than the longest key
  const SecretAnswer typed_psk = ReadSecret("Transport Key Value: ", sizeof(psk.text) - 1);
  if (!typed_psk.typed() || !CopySecret(typed_psk, psk.text, sizeof(psk.text))) return 1;
  if (strlen(psk.text) != static_cast<size_t>(psk_len)) {
    PrintLibErrorLine("Error invalid shared key len.");
    return 1;
  }
  char path[kPathField] = {};
  rv = AskName("PSKC file (local): ", path, sizeof(path));
  if (rv != 0) return rv;
  LibBuffer pskc;
  FileId input;
  FileResult read = CheckLocalInput(path, &input);
  if (read.ok()) read = ReadFileToBuffer(path, &pskc.data, &pskc.len);
  if (!read.ok()) {
    read.Report("Error opening the file.");
    return read.HandlerCode();
  }
  char dir[kPathField] = {};
  rv = AskName("Output OATH Blobs directory (local): ", dir, sizeof(dir));
  if (rv != 0) return rv;
  {
    // A folder that cannot take a file is told before the HSM is asked: a
    // file is made there and removed at once.
    struct stat st {};
    int err = stat(dir, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    vq::platform::ScratchFile probe;
    if (err == 0) err = probe.Create(OathBlobPath(dir, "blob"));
    if (err != 0) {
      FileResult::Failed("Error opening the file.", dir, err).Report();
      return 1;
    }
    // The trial file that stays is named, and nothing is asked of the HSM.
    const std::string trial = probe.path();
    if ((err = probe.Remove()) != 0) {
      FileResult::Failed("Error removing the working file.", trial, err).Report();
      return 1;
    }
  }
  void* list = nullptr;
  DWORD count = 0;
  rv = DOATHPskcTranslate(session, master, reinterpret_cast<const BYTE*>(psk.text), static_cast<BYTE>(psk_len),
                          pskc.data, pskc.len, &list, &count, 0);
  if (rv != 0) {
    // The library has released the list already.
    PrintLibErrorLine("Error translating file.", rv);
    return rv;
  }
  const auto* records = static_cast<const OATH_PSKC_TRANSLATE_OUTPUT*>(list);
  // Every blob is made ready first and all take their names at the end, so
  // that a refused one leaves none of them behind.
  std::vector<std::unique_ptr<LocalOutput>> outs;
  for (DWORD i = 0; i < count; ++i) {
    char key_id[sizeof(records[i].szKeyId) + 1] = {};
    memcpy(key_id, records[i].szKeyId, sizeof(records[i].szKeyId));
    // A key id names a file inside the chosen directory, never a path.
    if (!IsPlainKeyIdFileName(key_id)) {
      NoteOperationFailed();
      fprintf(stderr, "%s %s\n", "Invalid key id.", Printable(key_id).c_str());
      rv = 1;
      break;
    }
    const std::string out = OathBlobPath(dir, key_id);
    outs.push_back(std::make_unique<LocalOutput>());
    // The names come from the document: a link there (placed before or
    // while the HSM translated) is refused, never written through.
    FileResult r = outs.back()->Open(out, Secrecy::kPublic, {input}, AskOverwriteNamed, vq::platform::Links::kRefuse);
    if (!r.ok()) {
      r.Report("Error opening the file.");
      rv = 1;
      break;
    }
    r = outs.back()->Write(records[i].stOATHBlob, sizeof(records[i].stOATHBlob));
    if (!r.ok()) {
      r.Report();
      rv = 1;
      break;
    }
  }
  size_t written = 0;
  // A blob in place whose folder could not be synced is written: it is
  // said, and the others still take their names.
  bool unsynced = false;
  for (size_t i = 0; rv == 0 && i < outs.size(); ++i) {
    const FileResult r = outs[i]->Commit();
    r.Report();
    if (r.written()) ++written;
    if (r.status() == FileStatus::kUnsynced) unsynced = true;
    else if (!r.ok()) rv = 1;
  }
  if (unsynced) rv = 1;
  if (rv != 0 && count > 1) {
    // Each blob takes its name on its own, and one already in place may
    // have replaced a file the operator agreed to replace: it cannot be
    // taken back, so the screen says which blobs exist now.
    std::string done, left;
    for (DWORD i = 0; i < count; ++i) {
      char key_id[sizeof(records[i].szKeyId) + 1] = {};
      memcpy(key_id, records[i].szKeyId, sizeof(records[i].szKeyId));
      std::string& into = i < written ? done : left;
      into += (into.empty() ? "" : ", ") + OathBlobPath(dir, Printable(key_id).c_str());
    }
    if (written == 0) {
      fprintf(stderr, "\n%s\n", "No OATH blob was written.");
    } else if (left.empty()) {
      fprintf(stderr, "\n%s %s\n", "OATH blobs written:", done.c_str());
    } else {
      fprintf(stderr, "\n%s %s\n%s %s\n", "OATH blobs written:", done.c_str(), "OATH blobs not written:", left.c_str());
    }
  }
  if (list != nullptr) DFree(list);
  if (rv == 0) PrintDone("File translated successfully.");
  return rv;
}
