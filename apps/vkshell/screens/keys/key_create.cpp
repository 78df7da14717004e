// SPDX-License-Identifier: Apache-2.0
// key_create.cpp - the "Keys/Objects - Generate" screen: one handler per kind
// of key or object the HSM makes.
#include "screens/screens.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "console_io.h"
#include "held_step.h"
#include "screens/keys/key_attributes.h"
#include "vq_alg_helper.h"

namespace {

// Asks the operator for a name, an algorithm and attributes, then has the HSM make the key or map.
// A key handler draws its screen, reads the name, and settles on an algorithm number that is
// fixed, worked out from a menu position or taken from a shared chooser. Key handlers end in
// GenerateKey, all but RSA by way of FinishKey; the two map handlers call the library themselves.
// An abandoned name or algorithm question returns non-zero at once, so the request goes to the HSM
// after the questions, not between them.
constexpr size_t kKeyNameField = 50;  // up to 49 bytes, the object name field

// The end of input is checked before anything is sent, because earlier yes/no questions may have
// been settled by their defaults with nobody there to answer. Returns 1 for that cancel, otherwise
// the library's code.
int GenerateKey(HSESSIONCTX session, const char* name, int alg, DWORD flags) {
  if (CancelledAtEndOfInput()) return 1;
  HKEYCTX key = nullptr;
  // The text is built before the call, since it is meant for a console that ends while the HSM is
  // still working and the outcome is unknown.
  HeldStep step(std::string("Key '") + name +
                "' may have been generated: the console was ended before the HSM answered. Check the object list.");
  const int rv = step.Run([&] { return DGenerateKey(session, const_cast<char*>(name), alg, flags, &key); });
  if (rv != 0) {
    PrintLibErrorLine("Error generating key.", rv);
    PrintMayHaveLine(rv, "Key", name,
        "may have been generated: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  PrintDone("Key generated successfully.");
  PrintKeyStatus(key, name);
  // Flag 0 releases the handle and leaves the new key in the HSM. The result of this release
  // becomes the result of the whole screen, even though the key has already been reported as
  // generated.
  return DDestroyKey(&key, 0);
}

// Attributes and generation, after the name and the algorithm.
int FinishKey(HSESSIONCTX session, const char* name, int alg) {
  // Must start at zero: GetKeyAttributeFlags ORs its bits in and does not clear the word first.
  DWORD flags = 0;
  if (!GetKeyAttributeFlags(&flags, alg)) return 1;
  return GenerateKey(session, name, alg, flags);
}

// A key of one size: the size is shown, not asked.
int CreateFixedSizeKey(HSESSIONCTX session, SMenuOption* option, int alg, int bits) {
  PrintNewScreenWithSubTitle(option);
  char name[kKeyNameField] = {};
  const int rv = AskName("Key Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  printf("%s: (%d)\n", "Size (bits)", bits);
  return FinishKey(session, name, alg);
}

// The inline size question of the 3DES and AES screens.
int AskInlineSize(const char* options, int count, int* choice) {
  // Yields the 1-based menu position, not a size or an algorithm number; the caller does the
  // mapping, so the option text and that mapping must change together.
  printf("%s: \n", "Size (bits)");
  printf("%s", options);
  printf("%s: ", "Option");
  const int rv = ChooseOption(1, count, choice);
  if (rv != 0) {
    return rv;
  }
  printf("\n");
  return 0;
}

// Name, then a chooser, then attributes.
int CreateChosenKey(HSESSIONCTX session, SMenuOption* option, bool (*chooser)(int*)) {
  PrintNewScreenWithSubTitle(option);
  char name[kKeyNameField] = {};
  const int rv = AskName("Key Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  int alg = 0;
  // The chooser has already told the operator why it gave up, so this returns 1 without a message
  // of its own.
  if (!chooser(&alg)) return 1;
  return FinishKey(session, name, alg);
}

}  // namespace

int ObjSubCreateOptDESKey(HSESSIONCTX session, SMenuOption* option) {
  return CreateFixedSizeKey(session, option, 1, 56);
}

int ObjSubCreateOptDESXKey(HSESSIONCTX session, SMenuOption* option) {
  return CreateFixedSizeKey(session, option, 91, 184);
}

int ObjSubCreateOptARC4Key(HSESSIONCTX session, SMenuOption* option) {
  return CreateFixedSizeKey(session, option, 10, 128);
}

int ObjSubCreateOptARC5Key(HSESSIONCTX session, SMenuOption* option) {
  return CreateFixedSizeKey(session, option, 89, 128);
}

int ObjSubCreateOpt3DESKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char name[kKeyNameField] = {};
  int rv = AskName("Key Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  int choice = 0;
  rv = AskInlineSize(" 1 - 112\n 2 - 168\n", 2, &choice);
  if (rv != 0) return rv;
  // Position 1 (112 bits) becomes algorithm 2, and position 2 (168 bits) becomes algorithm 3.
  return FinishKey(session, name, choice == 1 ? 2 : 3);
}

int ObjSubCreateOptAESKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char name[kKeyNameField] = {};
  int rv = AskName("Key Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  int choice = 0;
  rv = AskInlineSize(" 1 - 128\n 2 - 192\n 3 - 256\n", 3, &choice);
  if (rv != 0) return rv;
  // The algorithm numbers follow the menu order: 128 bits is 6 + 1 = 7, 192 is 8 and 256 is 9.
  // Reordering the menu lines would make a key of another size than the one picked.
  return FinishKey(session, name, 6 + choice);
}

int ObjSubCreateOptHMACKey(HSESSIONCTX session, SMenuOption* option) {
  return CreateChosenKey(session, option, GetHMACKeyAlg);
}

int ObjSubCreateOptECXKey(HSESSIONCTX session, SMenuOption* option) {
  return CreateChosenKey(session, option, GetECXKeyAlg);
}

int ObjSubCreateOptPqc(HSESSIONCTX session, SMenuOption* option) {
  return CreateChosenKey(session, option, GetPqcAlg);
}

int ObjSubCreateOptRSAKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char name[kKeyNameField] = {};
  const int rv = AskName("Key Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  int alg = 0;
  if (!GetRSAKeyAlg(&alg)) return 1;
  DWORD flags = 0;
  if (!GetKeyAttributeFlags(&flags, alg)) return 1;
  // The exponent question appears just when g_bolExp3 is set, and no is its default. The bit is
  // added to the finished attribute word, which is why this handler calls GenerateKey directly
  // instead of FinishKey.
  if (g_bolExp3 && YesNo("Use public Exponent 3 (y/[n]):", 0) == 1) flags |= kKeyAttrRsaExp3;
  return GenerateKey(session, name, alg, flags);
}

int ObjSubCreateOptECCKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char name[kKeyNameField] = {};
  int rv = AskName("Key Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  int alg = 0;
  // Preset to 1 so that giving up on the curve still returns non-zero if the chooser leaves the
  // code untouched.
  rv = 1;
  if (!AskCreationCurve(&alg, &rv)) return rv;
  return FinishKey(session, name, alg);
}

int ObjSubCreateOptMAPObj(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char map[kKeyNameField] = {};
  char slot1[kKeyNameField] = {};
  char slot2[kKeyNameField] = {};
  int rv = AskName("MAP Name (HSM): ", map, sizeof(map));
  // Each question runs only if the one before it succeeded, so rv keeps the first failure and the
  // later prompts are skipped.
  if (rv == 0) rv = AskName("Slot 1: ", slot1, sizeof(slot1));
  if (rv == 0) rv = AskName("Slot 2: ", slot2, sizeof(slot2));
  if (rv != 0) return rv;
  HeldStep step(std::string("Map '") + map +
                "' may have been created: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] { return DGenerateMapObj(session, map, slot1, 0, slot2, 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error generating key.", rv);
    PrintMayHaveLine(rv, "Map", map,
        "may have been created: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  PrintDone("Map created successfully.");
  return rv;
}

namespace {

// An optional text answer copied into a fixed field; ENTER leaves it zero.
// A text that does not fit is refused, never cut: said with the field's
// limit, and the map is not made (a failed operation).
int AskOptionalField(const char* prompt, BYTE* field, size_t max_chars) {
  // Far larger than the fields it feeds, so an overlong text arrives with its real length and can
  // be refused with the field's limit.
  char answer[4096] = {};
  const int answered = GetStringAnswer(prompt, answer, sizeof(answer));
  if (answered == 2) {
    NoteOperationFailed();
    return 2;
  }
  // Codes other than 0 and 2 count as no answer and leave the field zero. The end of input is
  // therefore not caught here but by the ConsoleInputEnded check before the map is made.
  if (answered != 0 || answer[0] == '\0') return 0;
  const size_t len = strlen(answer);
  if (len > max_chars) return RefuseTooLong(max_chars);
  // Copies no terminator: a shorter text ends at the zeros already in the field, while one of
  // exactly max_chars fills it completely.
  memcpy(field, answer, len);
  return 0;
}

BYTE AskDefaultYes(const char* prompt) { return YesNo(prompt, 1) == 1 ? 1 : 0; }

}  // namespace

int ObjSubCreateOptP11MAPObj(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  PKCS11_OBJ_MAP map;
  // The whole structure is sent to the HSM as raw bytes, so whatever the operator skips has to be
  // zero already.
  memset(&map, 0, sizeof(map));
  char name[34] = {};  // up to 33 characters
  int rv = AskName("MAP Name (HSM): ", name, sizeof(name));
  if (rv != 0) return rv;
  printf("\n");
  char target[kKeyNameField] = {};
  rv = AskName("Target Object: ", target, sizeof(target));
  if (rv != 0) return rv;
  memcpy(map.target, target, strlen(target));
  rv = AskOptionalField("Associate(ENTER for none): ", map.associate, 50);
  if (rv != 0) return rv;
  printf("\n");
  DWORD value = 0;
  // A refused answer is asked again: taken as 0 it would build another map
  // than the one typed, and report it created.
  if (GetHexaAnswerUntilValid("CKA_CLASS(hexa/[0x0]): ", &value) == 0) map.Class = value;
  rv = AskOptionalField("CKA_APPLICATION(ENTER for none): ", map.App, sizeof(map.App));
  if (rv != 0) return rv;
  // The text starts at byte 1 because byte 0 holds its length. An ID of "abc" gives Id[0] = 3
  // followed by the three letters; ENTER gives a length of 0.
  rv = AskOptionalField("CKA_ID(ENTER for none): ", map.Id + 1, 128);
  if (rv != 0) return rv;
  map.Id[0] = static_cast<BYTE>(strlen(reinterpret_cast<const char*>(map.Id + 1)));
  rv = AskOptionalField("CKA_LABEL(ENTER for none): ", map.Label, sizeof(map.Label));
  if (rv != 0) return rv;
  map.Trusted = AskDefaultYes("CKA_TRUSTED([y]/n): ");
  map.WrapWithTrusted = AskDefaultYes("CKA_WRAP_WITH_TRUSTED([y]/n): ");
  map.Local = AskDefaultYes("CKA_LOCAL([y]/n): ");
  value = 0;
  if (GetHexaAnswerUntilValid("CKA_KEY_GEN_MECHANISM(hexa/[0x0]): ", &value) == 0) {
    map.KeyGenMechanism = value;
  }
  int category = 0;
  // The lower bound is written as a subtraction because 2147483648 does not fit an int, so the
  // minimum cannot be written as one int literal. A negative answer wraps when cast: with a 32-bit
  // DWORD, -1 is stored as 0xFFFFFFFF.
  if (GetIntAnswerUntilValid("CKA_CERTIFICATE_CATEGORY(n/[0]): ", &category, -2147483647 - 1, 2147483647) == 0) {
    map.CertificateCategory = static_cast<DWORD>(category);
  }
  // ENTER takes a default; the end of input is the operator's cancel.
  if (ConsoleInputEnded()) {
    fprintf(stderr, "\n%s\n", kOperationCancelled);
    return 1;
  }
  HeldStep step(std::string("Map '") + name +
                "' may have been created: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] { return DGeneratePkcs11Map(session, name, 0, 1, 0, reinterpret_cast<BYTE*>(&map), sizeof(map)); });
  if (rv != 0) {
    PrintLibErrorLine("Error generating key.", rv);
    PrintMayHaveLine(rv, "Map", name,
        "may have been created: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  PrintDone("Map created successfully.");
  return rv;
}
