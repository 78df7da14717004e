// SPDX-License-Identifier: Apache-2.0
// The HSM lost under every entry point of the function list, as an
// application meets it: the rows come from the list the module hands out,
// one per entry point that reaches the HSM and per place the loss can
// happen (before the call, which for a multi-part operation is between its
// calls, and at each request the call makes), with one or two sessions,
// automatic reconnection on or off, and the HSM coming back as it was,
// with the user's password changed, with the keys the call uses deleted,
// or not at all. Each row holds the answer to Cryptoki 2.40's list for the
// function, finds nothing left in the HSM by a failed call, counts at most
// one refused login made by the module, and has an application that follows
// the answers (reopen on a lost session, log in on a missing login) sign
// again, verified outside the module, within three steps once the HSM is
// back with credentials it knows.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "p11_module_sim.h"
#include "p11_rv_240.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;
using nlohmann::json;

constexpr const char* kNewPin = "p11-new";
constexpr const char* kAnchorId = "anchor";

enum class Comeback { kSame, kPasswordChanged, kKeysDeleted, kDown };
const char* ComebackName(Comeback c) {
  switch (c) {
    case Comeback::kSame: return "same";
    case Comeback::kPasswordChanged: return "password changed";
    case Comeback::kKeysDeleted: return "keys deleted";
    case Comeback::kDown: return "down for good";
  }
  return "?";
}

// What a row's call works on; handles are found again for every row.
struct Ctx {
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE h = 0;      // the call's session
  CK_SESSION_HANDLE other = 0;  // the second session, when there is one
  CK_OBJECT_HANDLE ec = 0, ec_pub = 0, aes = 0, kek = 0, data = 0, doomed = 0;
  Bytes wrapped;                // aes wrapped under kek
  Bytes peer_point;             // an outside P-256 public point
  CK_OBJECT_HANDLE made[2] = {0, 0};
  CK_SESSION_HANDLE opened = 0;
};

struct Scenario {
  std::function<CK_RV(Ctx&)> prepare;  // what must hold before the loss
  std::function<CK_RV(Ctx&)> call;     // the call the loss meets
};

// One entry of the function list: its name and address, and how a row
// drives it, or why no row has anything to lose under it.
struct EntryPoint {
  const char* name;
  void* address;
  const Scenario* scenario;  // null: needs no HSM
  const char* why_none;
};

CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;
CK_MECHANISM kEcb{CKM_AES_ECB, nullptr, 0};
CK_MECHANISM kSha{CKM_SHA256, nullptr, 0};
CK_MECHANISM kEcdsa{CKM_ECDSA, nullptr, 0};
CK_MECHANISM kEcdsaSha{CKM_ECDSA_SHA256, nullptr, 0};
CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
CK_BYTE kBlock[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

CK_RV CreateData(Ctx& c, const char* id, CK_OBJECT_HANDLE* out) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                      {CKA_TOKEN, &kTrue, 1},
                      {CKA_PRIVATE, &kTrue, 1},
                      {CKA_ID, const_cast<char*>(id), static_cast<CK_ULONG>(strlen(id))},
                      {CKA_VALUE, kBlock, sizeof(kBlock)}};
  return c.f->C_CreateObject(c.h, t, 5, out);
}

CK_RV GenAes(Ctx& c, const char* id, CK_OBJECT_HANDLE* out) {
  CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG len = 16;
  CK_ATTRIBUTE t[] = {{CKA_TOKEN, &kTrue, 1},
                      {CKA_VALUE_LEN, &len, sizeof(len)},
                      {CKA_EXTRACTABLE, &kTrue, 1},
                      {CKA_SENSITIVE, &kFalse, 1},
                      {CKA_ID, const_cast<char*>(id), static_cast<CK_ULONG>(strlen(id))}};
  return c.f->C_GenerateKey(c.h, &gen, t, 5, out);
}

CK_RV GenEc(Ctx& c, const char* id, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
  CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  const CK_ULONG id_len = static_cast<CK_ULONG>(strlen(id));
  CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_EC_PARAMS, kP256, sizeof(kP256)},
                       {CKA_ID, const_cast<char*>(id), id_len}, {CKA_VERIFY, &kTrue, 1}};
  CK_ATTRIBUTE st[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_SIGN, &kTrue, 1}, {CKA_DERIVE, &kTrue, 1},
                       {CKA_ID, const_cast<char*>(id), id_len}};
  return c.f->C_GenerateKeyPair(c.h, &gen, pt, 4, st, 4, pub, priv);
}

// The table's scenarios, one per entry point that reaches the HSM.
const std::map<std::string, Scenario>& Scenarios() {
  static const std::map<std::string, Scenario> s = {
      {"C_GetSlotInfo", {nullptr, [](Ctx& c) { CK_SLOT_INFO i; return c.f->C_GetSlotInfo(1, &i); }}},
      {"C_GetTokenInfo", {nullptr, [](Ctx& c) { CK_TOKEN_INFO i; return c.f->C_GetTokenInfo(1, &i); }}},
      {"C_OpenSession",
       {nullptr, [](Ctx& c) { return c.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                        &c.opened); }}},
      {"C_CloseSession", {nullptr, [](Ctx& c) { return c.f->C_CloseSession(c.h); }}},
      {"C_CloseAllSessions", {nullptr, [](Ctx& c) { return c.f->C_CloseAllSessions(1); }}},
      {"C_GetSessionInfo", {nullptr, [](Ctx& c) { CK_SESSION_INFO i; return c.f->C_GetSessionInfo(c.h, &i); }}},
      {"C_Login",
       {[](Ctx& c) { return c.f->C_Logout(c.h); },
        [](Ctx& c) {
          return c.f->C_Login(c.h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("p11-pin")), 7);
        }}},
      {"C_Logout", {nullptr, [](Ctx& c) { return c.f->C_Logout(c.h); }}},
      {"C_CreateObject", {nullptr, [](Ctx& c) { return CreateData(c, "made", &c.made[0]); }}},
      {"C_DestroyObject",
       {[](Ctx& c) { return CreateData(c, "doomed", &c.doomed); },
        [](Ctx& c) { return c.f->C_DestroyObject(c.h, c.doomed); }}},
      {"C_GetAttributeValue",
       {nullptr, [](Ctx& c) {
          Bytes v(64);
          CK_ATTRIBUTE a{CKA_VALUE, v.data(), static_cast<CK_ULONG>(v.size())};
          return c.f->C_GetAttributeValue(c.h, c.data, &a, 1);
        }}},
      {"C_SetAttributeValue",
       {nullptr, [](Ctx& c) {
          char label[] = "relabelled";
          CK_ATTRIBUTE a{CKA_LABEL, label, sizeof(label) - 1};
          return c.f->C_SetAttributeValue(c.h, c.data, &a, 1);
        }}},
      {"C_FindObjectsInit",
       {nullptr, [](Ctx& c) {
          CK_OBJECT_CLASS cls = CKO_DATA;
          CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof(cls)};
          return c.f->C_FindObjectsInit(c.h, &a, 1);
        }}},
      {"C_FindObjects",
       {[](Ctx& c) {
          CK_OBJECT_CLASS cls = CKO_DATA;
          CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof(cls)};
          return c.f->C_FindObjectsInit(c.h, &a, 1);
        },
        [](Ctx& c) {
          CK_OBJECT_HANDLE found[4];
          CK_ULONG n = 0;
          return c.f->C_FindObjects(c.h, found, 4, &n);
        }}},
      {"C_FindObjectsFinal",
       {[](Ctx& c) {
          CK_OBJECT_CLASS cls = CKO_DATA;
          CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof(cls)};
          return c.f->C_FindObjectsInit(c.h, &a, 1);
        },
        [](Ctx& c) { return c.f->C_FindObjectsFinal(c.h); }}},
      {"C_EncryptInit", {nullptr, [](Ctx& c) { return c.f->C_EncryptInit(c.h, &kEcb, c.aes); }}},
      {"C_Encrypt",
       {[](Ctx& c) { return c.f->C_EncryptInit(c.h, &kEcb, c.aes); },
        [](Ctx& c) {
          CK_BYTE out[64];
          CK_ULONG n = sizeof(out);
          return c.f->C_Encrypt(c.h, kBlock, 32, out, &n);
        }}},
      {"C_EncryptUpdate",
       {[](Ctx& c) { return c.f->C_EncryptInit(c.h, &kEcb, c.aes); },
        [](Ctx& c) {
          CK_BYTE out[64];
          CK_ULONG n = sizeof(out);
          return c.f->C_EncryptUpdate(c.h, kBlock, 32, out, &n);
        }}},
      {"C_EncryptFinal",
       {[](Ctx& c) {
          CK_BYTE out[64];
          CK_ULONG n = sizeof(out);
          CK_RV rv = c.f->C_EncryptInit(c.h, &kEcb, c.aes);
          return rv == CKR_OK ? c.f->C_EncryptUpdate(c.h, kBlock, 16, out, &n) : rv;
        },
        [](Ctx& c) {
          CK_BYTE out[64];
          CK_ULONG n = sizeof(out);
          return c.f->C_EncryptFinal(c.h, out, &n);
        }}},
      {"C_DecryptInit", {nullptr, [](Ctx& c) { return c.f->C_DecryptInit(c.h, &kEcb, c.aes); }}},
      {"C_Decrypt",
       {[](Ctx& c) { return c.f->C_DecryptInit(c.h, &kEcb, c.aes); },
        [](Ctx& c) {
          CK_BYTE out[64];
          CK_ULONG n = sizeof(out);
          return c.f->C_Decrypt(c.h, kBlock, 32, out, &n);
        }}},
      {"C_DecryptUpdate",
       {[](Ctx& c) { return c.f->C_DecryptInit(c.h, &kEcb, c.aes); },
        [](Ctx& c) {
          CK_BYTE out[64];
          CK_ULONG n = sizeof(out);
          return c.f->C_DecryptUpdate(c.h, kBlock, 32, out, &n);
        }}},
      {"C_DecryptFinal",
       {[](Ctx& c) {
          CK_BYTE out[64];
          CK_ULONG n = sizeof(out);
          CK_RV rv = c.f->C_DecryptInit(c.h, &kEcb, c.aes);
          return rv == CKR_OK ? c.f->C_DecryptUpdate(c.h, kBlock, 16, out, &n) : rv;
        },
        [](Ctx& c) {
          CK_BYTE out[64];
          CK_ULONG n = sizeof(out);
          return c.f->C_DecryptFinal(c.h, out, &n);
        }}},
      {"C_DigestInit", {nullptr, [](Ctx& c) { return c.f->C_DigestInit(c.h, &kSha); }}},
      {"C_Digest",
       {[](Ctx& c) { return c.f->C_DigestInit(c.h, &kSha); },
        [](Ctx& c) {
          CK_BYTE out[32];
          CK_ULONG n = sizeof(out);
          return c.f->C_Digest(c.h, kBlock, 32, out, &n);
        }}},
      {"C_DigestUpdate",
       {[](Ctx& c) { return c.f->C_DigestInit(c.h, &kSha); },
        [](Ctx& c) { return c.f->C_DigestUpdate(c.h, kBlock, 32); }}},
      {"C_DigestKey",
       {[](Ctx& c) { return c.f->C_DigestInit(c.h, &kSha); }, [](Ctx& c) { return c.f->C_DigestKey(c.h, c.aes); }}},
      {"C_DigestFinal",
       {[](Ctx& c) {
          CK_RV rv = c.f->C_DigestInit(c.h, &kSha);
          return rv == CKR_OK ? c.f->C_DigestUpdate(c.h, kBlock, 32) : rv;
        },
        [](Ctx& c) {
          CK_BYTE out[32];
          CK_ULONG n = sizeof(out);
          return c.f->C_DigestFinal(c.h, out, &n);
        }}},
      {"C_SignInit", {nullptr, [](Ctx& c) { return c.f->C_SignInit(c.h, &kEcdsa, c.ec); }}},
      {"C_Sign",
       {[](Ctx& c) { return c.f->C_SignInit(c.h, &kEcdsa, c.ec); },
        [](Ctx& c) {
          CK_BYTE sig[64];
          CK_ULONG n = sizeof(sig);
          return c.f->C_Sign(c.h, kBlock, 32, sig, &n);
        }}},
      {"C_SignUpdate",
       {[](Ctx& c) { return c.f->C_SignInit(c.h, &kEcdsaSha, c.ec); },
        [](Ctx& c) { return c.f->C_SignUpdate(c.h, kBlock, 32); }}},
      {"C_SignFinal",
       {[](Ctx& c) {
          CK_RV rv = c.f->C_SignInit(c.h, &kEcdsaSha, c.ec);
          return rv == CKR_OK ? c.f->C_SignUpdate(c.h, kBlock, 32) : rv;
        },
        [](Ctx& c) {
          CK_BYTE sig[64];
          CK_ULONG n = sizeof(sig);
          return c.f->C_SignFinal(c.h, sig, &n);
        }}},
      {"C_VerifyInit", {nullptr, [](Ctx& c) { return c.f->C_VerifyInit(c.h, &kEcdsa, c.ec_pub); }}},
      {"C_Verify",
       {[](Ctx& c) { return c.f->C_VerifyInit(c.h, &kEcdsa, c.ec_pub); },
        [](Ctx& c) {
          CK_BYTE sig[64] = {1};
          return c.f->C_Verify(c.h, kBlock, 32, sig, sizeof(sig));
        }}},
      {"C_VerifyUpdate",
       {[](Ctx& c) { return c.f->C_VerifyInit(c.h, &kEcdsaSha, c.ec_pub); },
        [](Ctx& c) { return c.f->C_VerifyUpdate(c.h, kBlock, 32); }}},
      {"C_VerifyFinal",
       {[](Ctx& c) {
          CK_RV rv = c.f->C_VerifyInit(c.h, &kEcdsaSha, c.ec_pub);
          return rv == CKR_OK ? c.f->C_VerifyUpdate(c.h, kBlock, 32) : rv;
        },
        [](Ctx& c) {
          CK_BYTE sig[64] = {1};
          return c.f->C_VerifyFinal(c.h, sig, sizeof(sig));
        }}},
      {"C_GenerateKey", {nullptr, [](Ctx& c) { return GenAes(c, "made", &c.made[0]); }}},
      {"C_GenerateKeyPair", {nullptr, [](Ctx& c) { return GenEc(c, "made", &c.made[0], &c.made[1]); }}},
      {"C_WrapKey",
       {nullptr, [](Ctx& c) {
          CK_BYTE out[64];
          CK_ULONG n = sizeof(out);
          return c.f->C_WrapKey(c.h, &kEcb, c.kek, c.aes, out, &n);
        }}},
      {"C_UnwrapKey",
       {nullptr, [](Ctx& c) {
          CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
          CK_KEY_TYPE type = CKK_AES;
          CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)},
                              {CKA_TOKEN, &kTrue, 1}};
          return c.f->C_UnwrapKey(c.h, &kEcb, c.kek, c.wrapped.data(), static_cast<CK_ULONG>(c.wrapped.size()), t,
                                  3, &c.made[0]);
        }}},
      {"C_DeriveKey",
       {nullptr, [](Ctx& c) {
          CK_ECDH1_DERIVE_PARAMS p{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(c.peer_point.size()),
                                   c.peer_point.data()};
          CK_MECHANISM m{CKM_ECDH1_DERIVE, &p, sizeof(p)};
          CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
          CK_KEY_TYPE type = CKK_AES;
          CK_ULONG len = 32;
          CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)},
                              {CKA_VALUE_LEN, &len, sizeof(len)}, {CKA_TOKEN, &kTrue, 1}};
          return c.f->C_DeriveKey(c.h, &m, c.ec, t, 4, &c.made[0]);
        }}},
      {"C_GenerateRandom",
       {nullptr, [](Ctx& c) {
          CK_BYTE out[16];
          return c.f->C_GenerateRandom(c.h, out, sizeof(out));
        }}},
  };
  return s;
}

// Every entry point of Cryptoki 2.40's list, each with its scenario, or the
// reason none is needed.
std::vector<EntryPoint> Catalogue() {
  const auto& s = Scenarios();
  const auto row = [&](const char* name, void* address) {
    auto it = s.find(name);
    return EntryPoint{name, address, it == s.end() ? nullptr : &it->second, nullptr};
  };
  const auto none = [](const char* name, void* address, const char* why) {
    return EntryPoint{name, address, nullptr, why};
  };
  const char* const kLocal = "answers from the module alone";
  const char* const kUnsupported = "answers CKR_FUNCTION_NOT_SUPPORTED";
#define VP11_ENTRY(fn) reinterpret_cast<void*>(&::fn)
  return {
      none("C_Initialize", VP11_ENTRY(C_Initialize), "reads the configuration; the rows run it"),
      none("C_Finalize", VP11_ENTRY(C_Finalize), "releases without asking the HSM; the rows run it"),
      none("C_GetInfo", VP11_ENTRY(C_GetInfo), kLocal),
      none("C_GetFunctionList", VP11_ENTRY(C_GetFunctionList), kLocal),
      none("C_GetSlotList", VP11_ENTRY(C_GetSlotList), kLocal),
      row("C_GetSlotInfo", VP11_ENTRY(C_GetSlotInfo)),
      row("C_GetTokenInfo", VP11_ENTRY(C_GetTokenInfo)),
      none("C_GetMechanismList", VP11_ENTRY(C_GetMechanismList), kLocal),
      none("C_GetMechanismInfo", VP11_ENTRY(C_GetMechanismInfo), kLocal),
      none("C_InitToken", VP11_ENTRY(C_InitToken), kUnsupported),
      none("C_InitPIN", VP11_ENTRY(C_InitPIN), kUnsupported),
      none("C_SetPIN", VP11_ENTRY(C_SetPIN), kUnsupported),
      row("C_OpenSession", VP11_ENTRY(C_OpenSession)),
      row("C_CloseSession", VP11_ENTRY(C_CloseSession)),
      row("C_CloseAllSessions", VP11_ENTRY(C_CloseAllSessions)),
      row("C_GetSessionInfo", VP11_ENTRY(C_GetSessionInfo)),
      none("C_GetOperationState", VP11_ENTRY(C_GetOperationState), kUnsupported),
      none("C_SetOperationState", VP11_ENTRY(C_SetOperationState), kUnsupported),
      row("C_Login", VP11_ENTRY(C_Login)),
      row("C_Logout", VP11_ENTRY(C_Logout)),
      row("C_CreateObject", VP11_ENTRY(C_CreateObject)),
      none("C_CopyObject", VP11_ENTRY(C_CopyObject), kUnsupported),
      row("C_DestroyObject", VP11_ENTRY(C_DestroyObject)),
      none("C_GetObjectSize", VP11_ENTRY(C_GetObjectSize), kUnsupported),
      row("C_GetAttributeValue", VP11_ENTRY(C_GetAttributeValue)),
      row("C_SetAttributeValue", VP11_ENTRY(C_SetAttributeValue)),
      row("C_FindObjectsInit", VP11_ENTRY(C_FindObjectsInit)),
      row("C_FindObjects", VP11_ENTRY(C_FindObjects)),
      row("C_FindObjectsFinal", VP11_ENTRY(C_FindObjectsFinal)),
      row("C_EncryptInit", VP11_ENTRY(C_EncryptInit)),
      row("C_Encrypt", VP11_ENTRY(C_Encrypt)),
      row("C_EncryptUpdate", VP11_ENTRY(C_EncryptUpdate)),
      row("C_EncryptFinal", VP11_ENTRY(C_EncryptFinal)),
      row("C_DecryptInit", VP11_ENTRY(C_DecryptInit)),
      row("C_Decrypt", VP11_ENTRY(C_Decrypt)),
      row("C_DecryptUpdate", VP11_ENTRY(C_DecryptUpdate)),
      row("C_DecryptFinal", VP11_ENTRY(C_DecryptFinal)),
      row("C_DigestInit", VP11_ENTRY(C_DigestInit)),
      row("C_Digest", VP11_ENTRY(C_Digest)),
      row("C_DigestUpdate", VP11_ENTRY(C_DigestUpdate)),
      row("C_DigestKey", VP11_ENTRY(C_DigestKey)),
      row("C_DigestFinal", VP11_ENTRY(C_DigestFinal)),
      row("C_SignInit", VP11_ENTRY(C_SignInit)),
      row("C_Sign", VP11_ENTRY(C_Sign)),
      row("C_SignUpdate", VP11_ENTRY(C_SignUpdate)),
      row("C_SignFinal", VP11_ENTRY(C_SignFinal)),
      none("C_SignRecoverInit", VP11_ENTRY(C_SignRecoverInit), kUnsupported),
      none("C_SignRecover", VP11_ENTRY(C_SignRecover), kUnsupported),
      row("C_VerifyInit", VP11_ENTRY(C_VerifyInit)),
      row("C_Verify", VP11_ENTRY(C_Verify)),
      row("C_VerifyUpdate", VP11_ENTRY(C_VerifyUpdate)),
      row("C_VerifyFinal", VP11_ENTRY(C_VerifyFinal)),
      none("C_VerifyRecoverInit", VP11_ENTRY(C_VerifyRecoverInit), kUnsupported),
      none("C_VerifyRecover", VP11_ENTRY(C_VerifyRecover), kUnsupported),
      none("C_DigestEncryptUpdate", VP11_ENTRY(C_DigestEncryptUpdate), kUnsupported),
      none("C_DecryptDigestUpdate", VP11_ENTRY(C_DecryptDigestUpdate), kUnsupported),
      none("C_SignEncryptUpdate", VP11_ENTRY(C_SignEncryptUpdate), kUnsupported),
      none("C_DecryptVerifyUpdate", VP11_ENTRY(C_DecryptVerifyUpdate), kUnsupported),
      row("C_GenerateKey", VP11_ENTRY(C_GenerateKey)),
      row("C_GenerateKeyPair", VP11_ENTRY(C_GenerateKeyPair)),
      row("C_WrapKey", VP11_ENTRY(C_WrapKey)),
      row("C_UnwrapKey", VP11_ENTRY(C_UnwrapKey)),
      row("C_DeriveKey", VP11_ENTRY(C_DeriveKey)),
      none("C_SeedRandom", VP11_ENTRY(C_SeedRandom), kUnsupported),
      row("C_GenerateRandom", VP11_ENTRY(C_GenerateRandom)),
      none("C_GetFunctionStatus", VP11_ENTRY(C_GetFunctionStatus), kUnsupported),
      none("C_CancelFunction", VP11_ENTRY(C_CancelFunction), kUnsupported),
      none("C_WaitForSlotEvent", VP11_ENTRY(C_WaitForSlotEvent), kUnsupported),
  };
#undef VP11_ENTRY
}

// The entry points in the order the module's function list holds them.
std::vector<void*> ListedEntryPoints(CK_FUNCTION_LIST_PTR f) {
  static_assert((sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) % sizeof(void*) == 0);
  const size_t n = (sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void*);
  std::vector<void*> out(n);
  std::memcpy(out.data(), reinterpret_cast<const char*>(f) + offsetof(CK_FUNCTION_LIST, C_Initialize),
              n * sizeof(void*));
  return out;
}

TEST(LostHsmCatalogue, EveryEntryPointOfTheFunctionListHasARow) {
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(::C_GetFunctionList(&f), CKR_OK);
  const std::vector<EntryPoint> catalogue = Catalogue();
  const std::vector<void*> listed = ListedEntryPoints(f);
  EXPECT_EQ(listed.size(), catalogue.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    const EntryPoint* found = nullptr;
    for (const EntryPoint& e : catalogue)
      if (e.address == listed[i]) found = &e;
    ASSERT_NE(found, nullptr) << "an entry point of the function list has no row";
    EXPECT_TRUE(found->scenario != nullptr || found->why_none != nullptr) << found->name;
    if (found->scenario != nullptr) {
      EXPECT_FALSE(vq_test::Rv240(found->name).empty()) << found->name;
    }
  }
  // Every scenario belongs to an entry point of the list.
  for (const auto& [name, scenario] : Scenarios()) {
    bool listed_name = false;
    for (const EntryPoint& e : catalogue) listed_name |= e.scenario == &scenario;
    EXPECT_TRUE(listed_name) << name;
  }
}

struct Row {
  const EntryPoint* entry;
  int loss;  // -1: before the call; i: at the call's i-th request
  int sessions;
  bool reconnect;
  Comeback comeback;
  bool acted = false;  // the HSM does the request, then the reply is lost
  std::string Name() const {
    return std::string(entry->name) +
           (loss < 0 ? " loss before the call"
                     : (acted ? " reply lost after the HSM acted at request " : " loss at request ") +
                           std::to_string(loss)) +
           ", " + std::to_string(sessions) + " session(s), reconnection " + (reconnect ? "on" : "off") + ", HSM " +
           ComebackName(comeback);
  }
};

class LostHsmTable : public vq_test::P11ModuleSimTest {
 protected:
  LostHsmTable() : P11ModuleSimTest("127.0.36.") {}

  void SetUp() override {
    // A row whose making request is cut before the HSM made anything has the
    // module watch its name for what the HSM may still make; the whole 30
    // seconds at each such row's end would not fit the suite's time.
    SetLateReplyWatchForTest(std::chrono::seconds(2));
    P11ModuleSimTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(::C_GetFunctionList(&c_.f), CKR_OK);
    DCloseSession(&lib_, CLOSE_REMOVE_FROM_CACHE);
    lib_ = nullptr;
    // An outside peer for the derivation.
    EVP_PKEY* peer = EVP_EC_gen("P-256");
    ASSERT_NE(peer, nullptr);
    c_.peer_point.resize(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(peer, "encoded-pub-key", c_.peer_point.data(), c_.peer_point.size(), &len);
    c_.peer_point.resize(len);
    EVP_PKEY_free(peer);
    Start(true, 1);
    ASSERT_FALSE(HasFatalFailure());
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(GenEc(c_, kAnchorId, &pub, &priv), CKR_OK);
    anchor_point_ = EcPoint(pub);
    ASSERT_EQ(anchor_point_.size(), 65u);
    anchor_names_ = StoreNames();
    MakeTargets();
  }

  void TearDown() override {
    P11ModuleSimTest::TearDown();
    SetLateReplyWatchForTest(kLateReplyWatch);
  }

  // The objects the calls use (not the anchor the application signs with).
  void MakeTargets() {
    CK_OBJECT_HANDLE h = 0, p = 0;
    ASSERT_EQ(GenEc(c_, "ec", &p, &h), CKR_OK);
    ASSERT_EQ(GenAes(c_, "aes", &h), CKR_OK);
    ASSERT_EQ(GenAes(c_, "kek", &h), CKR_OK);
    ASSERT_EQ(CreateData(c_, "data", &h), CKR_OK);
  }

  void Start(bool reconnect, int sessions) {
    setenv("MIRVAX_PKCS11_AUTO_RECONNECT", reconnect ? "1" : "0", 1);
    c_.f->C_Finalize(nullptr);
    ASSERT_EQ(c_.f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &c_.h), CKR_OK);
    ASSERT_EQ(Login(c_.h, pin_), CKR_OK);
    c_.other = 0;
    if (sessions == 2) {
      ASSERT_EQ(c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &c_.other), CKR_OK);
    }
  }

  CK_RV Login(CK_SESSION_HANDLE h, const std::string& pin) {
    return c_.f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                         static_cast<CK_ULONG>(pin.size()));
  }

  // One object by class and id on session h (0: none); rv out.
  CK_OBJECT_HANDLE Find(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const char* id, CK_RV* rv) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_ID, const_cast<char*>(id), static_cast<CK_ULONG>(strlen(id))}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    *rv = c_.f->C_FindObjectsInit(h, t, 2);
    if (*rv != CKR_OK) return 0;
    *rv = c_.f->C_FindObjects(h, &found, 1, &n);
    c_.f->C_FindObjectsFinal(h);
    return n == 1 ? found : 0;
  }

  void FindTargets() {
    CK_RV rv = CKR_OK;
    c_.ec = Find(c_.h, CKO_PRIVATE_KEY, "ec", &rv);
    c_.ec_pub = Find(c_.h, CKO_PUBLIC_KEY, "ec", &rv);
    c_.aes = Find(c_.h, CKO_SECRET_KEY, "aes", &rv);
    c_.kek = Find(c_.h, CKO_SECRET_KEY, "kek", &rv);
    c_.data = Find(c_.h, CKO_DATA, "data", &rv);
    ASSERT_TRUE(c_.ec && c_.ec_pub && c_.aes && c_.kek && c_.data);
    CK_BYTE out[64];
    CK_ULONG n = sizeof(out);
    ASSERT_EQ(c_.f->C_WrapKey(c_.h, &kEcb, c_.kek, c_.aes, out, &n), CKR_OK);
    c_.wrapped.assign(out, out + n);
  }

  Bytes EcPoint(CK_OBJECT_HANDLE pub) {
    Bytes der(80);
    CK_ATTRIBUTE a{CKA_EC_POINT, der.data(), static_cast<CK_ULONG>(der.size())};
    if (c_.f->C_GetAttributeValue(c_.h, pub, &a, 1) != CKR_OK) return {};
    der.resize(a.ulValueLen);
    // An OCTET STRING around the uncompressed point.
    if (der.size() < 2 || der[0] != 0x04) return {};
    return Bytes(der.begin() + 2, der.end());
  }

  std::set<std::string> StoreNames() {
    const json answer = json::parse(sim_->Control(R"({"cmd": "keys", "op": "list", "user": "operator"})"));
    std::set<std::string> names;
    for (const json& o : answer["objects"]) names.insert(o["name"].get<std::string>());
    return names;
  }

  // Every object of the user as the simulator holds it: its record and its
  // metadata document.
  std::map<std::string, std::string> StoreState() {
    const json answer = json::parse(sim_->Control(R"({"cmd": "keys", "op": "list", "user": "operator"})"));
    std::map<std::string, std::string> out;
    for (const json& o : answer["objects"]) {
      const std::string name = o["name"].get<std::string>();
      const json meta = json::parse(
          sim_->Control(json{{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", name}}.dump()));
      out[name] = o.dump() + meta.value("doc", json()).dump();
    }
    return out;
  }

  int RefusedLogins() {
    const json answer = json::parse(sim_->Control(R"({"cmd": "auth", "op": "log"})"));
    int refused = 0;
    for (const json& l : answer["logins"]) refused += l.value("ok", false) ? 0 : 1;
    return refused;
  }

  int RequestCount() {
    const json answer = json::parse(sim_->Records());
    int n = 0;
    for (const json& r : answer["records"]) n += r.value("request_count", 0);
    return n;
  }

  void SetPassword(const std::string& password) {
    ASSERT_TRUE(Ok(json{{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", password}}.dump()));
  }

  // The HSM's side of a loss: how it is when it answers again.
  void ApplyComeback(Comeback comeback) {
    switch (comeback) {
      case Comeback::kSame: break;
      case Comeback::kPasswordChanged:
        SetPassword(kNewPin);
        pin_ = kNewPin;
        break;
      case Comeback::kKeysDeleted:
        for (const std::string& name : StoreNames())
          if (!anchor_names_.count(name)) {
            ASSERT_TRUE(Ok(json{{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", name}}.dump()));
          }
        break;
      case Comeback::kDown:
        ASSERT_TRUE(sim_->Listen(false));
        break;
    }
  }

  // The anchor key signs a digest on h; the signature is checked here with
  // OpenSSL against the anchor's public point. The key is looked up each
  // time, as an application does after a login.
  CK_RV AnchorSign(CK_SESSION_HANDLE h) {
    CK_RV rv = CKR_OK;
    const CK_OBJECT_HANDLE key = Find(h, CKO_PRIVATE_KEY, kAnchorId, &rv);
    if (rv != CKR_OK) return rv;
    if (key == 0) {
      CK_SESSION_INFO info{};
      rv = c_.f->C_GetSessionInfo(h, &info);
      if (rv != CKR_OK) return rv;
      return info.state == CKS_RW_PUBLIC_SESSION || info.state == CKS_RO_PUBLIC_SESSION ? CKR_USER_NOT_LOGGED_IN
                                                                                       : CKR_KEY_HANDLE_INVALID;
    }
    Bytes digest(32);
    SHA256(kBlock, sizeof(kBlock), digest.data());
    if ((rv = c_.f->C_SignInit(h, &kEcdsa, key)) != CKR_OK) return rv;
    Bytes sig(64);
    CK_ULONG n = sig.size();
    if ((rv = c_.f->C_Sign(h, digest.data(), digest.size(), sig.data(), &n)) != CKR_OK) return rv;
    EXPECT_EQ(n, 64u);
    EXPECT_TRUE(VerifiedOutside(digest, sig)) << "the anchor's signature does not verify";
    return CKR_OK;
  }

  bool VerifiedOutside(const Bytes& digest, const Bytes& sig) {
    // A P-256 SubjectPublicKeyInfo around the point.
    Bytes spki = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08,
                  0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    spki.insert(spki.end(), anchor_point_.begin(), anchor_point_.end());
    const unsigned char* p = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(s, &der);
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    const bool ok = ctx != nullptr && der_len > 0 && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_len), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    EVP_PKEY_free(key);
    return ok;
  }

  // The application: sign; on a lost session reopen it, on a missing login
  // log in; three steps at most. The answers it met.
  std::vector<CK_RV> FollowTheCodes() {
    std::vector<CK_RV> seen;
    for (int step = 0; step <= 3; ++step) {
      const CK_RV rv = AnchorSign(c_.h);
      seen.push_back(rv);
      if (rv == CKR_OK || step == 3) break;
      // An operation the row left running ends with its session too.
      if (rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
          rv == CKR_OPERATION_ACTIVE) {
        c_.f->C_CloseSession(c_.h);
        c_.h = 0;
        const CK_RV open = c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &c_.h);
        seen.push_back(open);
        if (open != CKR_OK) break;
      } else if (rv == CKR_USER_NOT_LOGGED_IN) {
        seen.push_back(Login(c_.h, pin_));
      } else {
        break;
      }
    }
    return seen;
  }

  // How many requests the scenario's call makes with reconnection on or
  // off (one session, nothing lost).
  int Calibrate(const EntryPoint& e, bool reconnect) {
    const auto key = std::make_pair(std::string(e.name), reconnect);
    auto it = requests_.find(key);
    if (it != requests_.end()) return it->second;
    Start(reconnect, 1);
    FindTargets();
    if (e.scenario->prepare) {
      EXPECT_EQ(e.scenario->prepare(c_), CKR_OK) << e.name;
    }
    // Records of open connections stay: clearing them would lose the
    // requests that follow on those connections.
    const int before = RequestCount();
    const std::map<std::string, std::string> store_before = StoreState();
    const CK_RV rv = e.scenario->call(c_);
    EXPECT_TRUE(rv == CKR_OK || (std::string(e.name) == "C_Verify" || std::string(e.name) == "C_VerifyFinal"))
        << e.name << " answers " << rv << " with the HSM there";
    const int n = RequestCount() - before;
    // What the call changed, as the simulator records it: objects made,
    // removed, or with other data or metadata.
    const std::map<std::string, std::string> store_after = StoreState();
    std::set<std::string> changed;
    for (const auto& [name, state] : store_after)
      if (!store_before.count(name) || store_before.at(name) != state) changed.insert(name);
    for (const auto& [name, state] : store_before)
      if (!store_after.count(name)) changed.insert(name);
    changes_[e.name] = changed.size();
    RemoveMade();
    return requests_[key] = n;
  }

  // Objects a successful call made go again, through the simulator.
  void RemoveMade() {
    for (const std::string& name : StoreNames())
      if (!baseline_.count(name) && !anchor_names_.count(name) && !target_names_.count(name))
        Ok(json{{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", name}}.dump());
  }

  void RunRow(const Row& row) {
    SCOPED_TRACE(row.Name());
    const Scenario& sc = *row.entry->scenario;
    Start(row.reconnect, row.sessions);
    ASSERT_FALSE(HasFatalFailure());
    FindTargets();
    ASSERT_FALSE(HasFatalFailure());
    c_.made[0] = c_.made[1] = 0;
    c_.opened = 0;
    if (sc.prepare) {
      ASSERT_EQ(sc.prepare(c_), CKR_OK);
    }
    baseline_ = StoreNames();
    ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "reset_log"})"));
    sim_->Clear();
    CK_RV rv = CKR_OK;
    bool lost = true;
    if (row.loss < 0) {
      ApplyComeback(row.comeback);
      ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
      rv = sc.call(c_);
    } else {
      json actions = json::array();
      for (int i = 0; i < row.loss; ++i) actions.push_back({{"kind", "pass"}});
      actions.push_back({{"kind", row.acted ? "acted" : "close"}, {"hold", "loss"}});
      ASSERT_TRUE(Ok(json{{"cmd", "script"}, {"actions", actions}}.dump()));
      auto call = std::async(std::launch::async, [&] { return sc.call(c_); });
      const json held = json::parse(sim_->Control(R"({"cmd": "held", "name": "loss", "timeout_ms": 20000})"));
      lost = held.value("held", false);
      if (lost) {
        ApplyComeback(row.comeback);
        if (row.comeback == Comeback::kDown) Ok(R"({"cmd": "drop"})");
      }
      Ok(R"({"cmd": "release", "name": "loss"})");
      rv = call.get();
      sim_->Clear();
    }
    EXPECT_TRUE(lost) << "the call made fewer requests than when it was measured";
    // A lost HSM is something the application can act on: never the
    // unrecoverable general error, nor a device error. (Rows whose HSM comes
    // back without the keys also delete what the call itself just made.)
    if (row.comeback != Comeback::kKeysDeleted) {
      EXPECT_NE(rv, CKR_GENERAL_ERROR) << row.entry->name;
      EXPECT_NE(rv, CKR_DEVICE_ERROR) << row.entry->name;
    }
    const vq_test::RvSet allowed = vq_test::Rv240(row.entry->name);
    EXPECT_TRUE(allowed.count(rv)) << row.entry->name << " answered 0x" << std::hex << rv
                                   << ", which 2.40 does not list for it";
    // The state a failed call leaves is the one the next call meets: asked
    // twice, the session answers the same.
    if (rv != CKR_OK && c_.h != 0) {
      CK_SESSION_INFO first{}, second{};
      const CK_RV a = c_.f->C_GetSessionInfo(c_.h, &first);
      const CK_RV b = c_.f->C_GetSessionInfo(c_.h, &second);
      EXPECT_EQ(a, b);
      if (a == CKR_OK && b == CKR_OK) {
        EXPECT_EQ(first.state, second.state) << "the state reported first is not the state after the call";
      }
    }
    if (row.comeback == Comeback::kDown) {
      // While the HSM stays away the application gets nowhere, and the
      // module makes no login of its own.
      const std::vector<CK_RV> away = FollowTheCodes();
      EXPECT_NE(away.back(), CKR_OK);
      ASSERT_TRUE(sim_->Listen(true));
    }
    const std::vector<CK_RV> seen = FollowTheCodes();
    EXPECT_EQ(seen.back(), CKR_OK) << "answers while recovering: " << testing::PrintToString(seen);
    EXPECT_LE(RefusedLogins(), 1) << "the module presented refused credentials more than once";
    // A failed call leaves nothing in the HSM; a call that succeeded leaves
    // what it handed out and nothing more (no first try left behind by a
    // retry on a new connection).
    std::set<std::string> left;
    for (const std::string& name : StoreNames())
      if (!baseline_.count(name)) left.insert(name);
    if (rv != CKR_OK) {
      EXPECT_TRUE(left.empty()) << "objects left by a failed call: " << testing::PrintToString(left);
    } else {
      const size_t made = (c_.made[0] != 0 ? 1 : 0) + (c_.made[1] != 0 ? 1 : 0);
      EXPECT_EQ(left.size(), made) << "objects of the call's own making that it did not hand out: "
                                   << testing::PrintToString(left);
    }
    RemoveMade();
    // The next row starts from the HSM as it was.
    if (pin_ != kPin) {
      SetPassword(kPin);
      pin_ = kPin;
    }
    if (row.comeback == Comeback::kKeysDeleted) {
      Start(true, 1);
      MakeTargets();
    }
    target_names_ = StoreNames();
  }

  // Sessions 2..n beside c_.h, each logged in through the token.
  std::vector<CK_SESSION_HANDLE> OpenMore(int n) {
    std::vector<CK_SESSION_HANDLE> out{c_.h};
    for (int i = 1; i < n; ++i) {
      CK_SESSION_HANDLE h = 0;
      EXPECT_EQ(c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
      out.push_back(h);
    }
    return out;
  }

  // Runs one call per element on threads of their own, released together.
  template <class T, class F>
  std::vector<CK_RV> AllAtOnce(const std::vector<T>& items, F call) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<CK_RV> answers(items.size(), CKR_OK);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < items.size(); ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        answers[i] = call(items[i]);
      });
    while (ready.load() != static_cast<int>(items.size())) std::this_thread::yield();
    go.store(true);
    for (std::thread& t : threads) t.join();
    return answers;
  }

  Ctx c_;
  std::string pin_ = kPin;
  Bytes anchor_point_;
  std::set<std::string> anchor_names_;
  std::set<std::string> target_names_;
  std::set<std::string> baseline_;
  std::map<std::pair<std::string, bool>, int> requests_;
  std::map<std::string, size_t> changes_;  // objects a calibrated call changed
};

// Every entry point that reaches the HSM x every place of the loss; the
// session count, reconnection and the HSM's comeback go round with the row
// number, so each value meets every entry point's rows in turn and every
// combination of the three appears: the whole product, sixteen times the
// rows, would not fit the time a sanitizer run of the suite has on two cores.
TEST_F(LostHsmTable, EveryEntryPointEveryLossPoint) {
  target_names_ = StoreNames();
  const std::vector<EntryPoint> catalogue = Catalogue();
  std::vector<void*> listed = ListedEntryPoints(c_.f);
  int r = 0;
  int rows = 0;
  const char* only = getenv("VQ_LOST_HSM_ONLY");  // one entry point, when chasing a row
  for (void* address : listed) {
    const EntryPoint* e = nullptr;
    for (const EntryPoint& c : catalogue)
      if (c.address == address) e = &c;
    ASSERT_NE(e, nullptr);
    if (e->scenario == nullptr) continue;
    if (only != nullptr && std::string(only) != e->name) continue;
    for (int loss = -1;; ++loss, ++r) {
      const bool reconnect = (r / 2) % 2 == 0;
      if (loss >= 0 && loss >= Calibrate(*e, reconnect)) break;
      const Row row{e, loss, 1 + r % 2, reconnect, static_cast<Comeback>((r / 4) % 4)};
      RunRow(row);
      ++rows;
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(rows, 0);
  std::printf("lost-HSM rows: %d\n", rows);
}

// Every call that makes or changes objects, with the reply lost after the
// HSM did the request, at each request the call makes: the HSM made (or
// removed, or changed) what was asked, and the module never heard.
TEST_F(LostHsmTable, ReplyLostAfterTheHsmActed) {
  target_names_ = StoreNames();
  const std::vector<EntryPoint> catalogue = Catalogue();
  const char* only = getenv("VQ_LOST_HSM_ONLY");
  // The calls that change what the HSM holds, measured: each entry point
  // that reaches the HSM runs once with the HSM answering, and the
  // simulator's objects and metadata before and after tell.
  std::set<std::string> making;
  for (const EntryPoint& e : catalogue) {
    if (e.scenario == nullptr || (only != nullptr && std::string(only) != e.name)) continue;
    Calibrate(e, true);
    if (changes_[e.name] > 0) making.insert(e.name);
  }
  // The inventory the module's page and this table were written for: a
  // call that changes the HSM and is missing here (or one listed that no
  // longer does) is a table to write again.
  const std::set<std::string> inventory = {"C_CreateObject",    "C_DestroyObject", "C_SetAttributeValue",
                                           "C_GenerateKey",     "C_GenerateKeyPair", "C_UnwrapKey",
                                           "C_DeriveKey"};
  if (only == nullptr) {
    EXPECT_EQ(making, inventory) << "measured: " << testing::PrintToString(making);
  }
  for (const std::string& name : making)
    std::printf("inventory: %s changes %zu object(s)\n", name.c_str(), changes_[name]);
  int rows = 0;
  int r = 0;
  for (const EntryPoint& e : catalogue) {
    if (!making.count(e.name) || (only != nullptr && std::string(only) != e.name)) continue;
    for (const bool reconnect : {true, false}) {
      const int requests = Calibrate(e, reconnect);
      for (int loss = 0; loss < requests; ++loss, ++r) {
        const Row row{&e, loss, 1 + r % 2, reconnect, r % 3 == 2 ? Comeback::kPasswordChanged : Comeback::kSame, true};
        RunRow(row);
        ++rows;
        if (HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GT(rows, 0);
  std::printf("reply-lost rows: %d\n", rows);
}

// A making call whose request after the one that made the object gets an
// error reply on a working connection (the unwrapped key is made, then the
// request that reads it back is refused): the object goes at once, and the
// answer is one of the call's own that the application can act on.
TEST_F(LostHsmTable, ErrorReplyAfterTheObjectWasMade) {
  target_names_ = StoreNames();
  struct ErrorRow {
    const char* call;
    int at;  // the request of the call that gets the error (0: its first)
    bool reconnect;
  };
  const std::vector<EntryPoint> catalogue = Catalogue();
  for (const ErrorRow& row : {ErrorRow{"C_UnwrapKey", 6, true}}) {
    const EntryPoint* e = nullptr;
    for (const EntryPoint& c : catalogue)
      if (std::string(c.name) == row.call) e = &c;
    ASSERT_NE(e, nullptr);
    SCOPED_TRACE(std::string(row.call) + " error reply at request " + std::to_string(row.at));
    Start(row.reconnect, 1);
    ASSERT_FALSE(HasFatalFailure());
    FindTargets();
    ASSERT_FALSE(HasFatalFailure());
    c_.made[0] = c_.made[1] = 0;
    if (e->scenario->prepare) {
      ASSERT_EQ(e->scenario->prepare(c_), CKR_OK);
    }
    baseline_ = StoreNames();
    json actions = json::array();
    for (int i = 0; i < row.at; ++i) actions.push_back({{"kind", "pass"}});
    actions.push_back({{"kind", "error"}, {"code", 5021}});
    ASSERT_TRUE(Ok(json{{"cmd", "script"}, {"actions", actions}}.dump()));
    const CK_RV rv = e->scenario->call(c_);
    sim_->Clear();
    EXPECT_NE(rv, CKR_OK);
    EXPECT_NE(rv, CKR_GENERAL_ERROR);
    EXPECT_TRUE(vq_test::Rv240(row.call).count(rv)) << std::hex << rv;
    std::set<std::string> left;
    for (const std::string& name : StoreNames())
      if (!baseline_.count(name)) left.insert(name);
    EXPECT_TRUE(left.empty()) << "left: " << testing::PrintToString(left);
    const std::vector<CK_RV> seen = FollowTheCodes();
    EXPECT_EQ(seen.back(), CKR_OK) << testing::PrintToString(seen);
    RemoveMade();
    if (HasFatalFailure()) return;
  }
}

// A name left to remove for later goes before the module lets go of the
// HSM, when the application finalizes without opening another session.
TEST_F(LostHsmTable, ObjectOfALostReplyIsRemovedAtFinalize) {
  Start(false, 2);
  ASSERT_FALSE(HasFatalFailure());
  baseline_ = StoreNames();
  const std::vector<EntryPoint> catalogue = Catalogue();
  const EntryPoint* gen = nullptr;
  for (const EntryPoint& e : catalogue)
    if (std::string(e.name) == "C_GenerateKey") gen = &e;
  ASSERT_NE(gen, nullptr);
  // The name is drawn, then the key is made and its reply lost.
  json actions = json::array({{{"kind", "pass"}}, {{"kind", "acted"}}});
  ASSERT_TRUE(Ok(json{{"cmd", "script"}, {"actions", actions}}.dump()));
  c_.made[0] = 0;
  const CK_RV rv = gen->scenario->call(c_);
  EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
  sim_->Clear();
  EXPECT_EQ(c_.f->C_Finalize(nullptr), CKR_OK);
  std::set<std::string> left;
  for (const std::string& name : StoreNames())
    if (!baseline_.count(name)) left.insert(name);
  EXPECT_TRUE(left.empty()) << "objects left after C_Finalize: " << testing::PrintToString(left);
  ASSERT_EQ(c_.f->C_Initialize(nullptr), CKR_OK);
}

// Reconnection off: a making call's reply is lost after the HSM made the
// key, the user's password is changed meanwhile, and the removal the
// application's C_Login with the new PIN starts loses its connection too.
// The name is tried again at the next reachable moment: the logout when
// the application closes its session, with the login it still has. Nothing
// is left after C_Finalize, and the module presented the old password once.
TEST_F(LostHsmTable, ARemovalThatFailsAtTheLoginIsTriedAgainAtTheLogout) {
  Start(false, 1);
  ASSERT_FALSE(HasFatalFailure());
  baseline_ = StoreNames();
  ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "reset_log"})"));
  // The name is drawn, then the key is made and its reply lost.
  ASSERT_TRUE(Ok(json{{"cmd", "script"}, {"actions", json::array({{{"kind", "pass"}}, {{"kind", "acted"}}})}}.dump()));
  CK_OBJECT_HANDLE made = 0;
  EXPECT_EQ(GenAes(c_, "made", &made), CKR_DEVICE_REMOVED);
  sim_->Clear();
  SetPassword(kNewPin);
  pin_ = kNewPin;
  // The application closes the lost session and logs in again.
  EXPECT_EQ(c_.f->C_CloseSession(c_.h), CKR_OK);
  ASSERT_EQ(c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &c_.h), CKR_OK);
  ASSERT_TRUE(Ok(R"({"cmd": "script", "actions": [{"kind": "close", "for_code": 3}]})"));
  EXPECT_EQ(Login(c_.h, pin_), CKR_OK);
  sim_->Clear();
  EXPECT_EQ(c_.f->C_CloseSession(c_.h), CKR_OK);
  c_.h = 0;
  EXPECT_EQ(c_.f->C_Finalize(nullptr), CKR_OK);
  std::set<std::string> left;
  for (const std::string& name : StoreNames())
    if (!baseline_.count(name)) left.insert(name);
  EXPECT_TRUE(left.empty()) << "objects left after C_Finalize: " << testing::PrintToString(left);
  EXPECT_LE(RefusedLogins(), 1);
  ASSERT_EQ(c_.f->C_Initialize(nullptr), CKR_OK);
  SetPassword(kPin);
  pin_ = kPin;
}

// Every entry point that reaches the HSM, for each class of result the HSM
// can give it: an error reply at the call's first and at its last request
// (a working connection), and every connection dropped with the user's
// password changed meanwhile (reconnection on: the reopen is refused). The
// answer is one the function's 2.40 list holds, and never the unrecoverable
// CKR_GENERAL_ERROR for what the HSM said.
TEST_F(LostHsmTable, EveryEntryPointAnswersFromItsListForEachResult) {
  target_names_ = StoreNames();
  const std::vector<EntryPoint> catalogue = Catalogue();
  const char* only = getenv("VQ_LOST_HSM_ONLY");
  int rows = 0;
  for (void* address : ListedEntryPoints(c_.f)) {
    const EntryPoint* e = nullptr;
    for (const EntryPoint& c : catalogue)
      if (c.address == address) e = &c;
    ASSERT_NE(e, nullptr);
    if (e->scenario == nullptr || (only != nullptr && std::string(only) != e->name)) continue;
    // -1: every connection dropped with the password changed; else the
    // call's last request (counted with the HSM answering) gets an error
    // reply. The random request carries its count in its length word, so
    // a call that makes only that one has no error row.
    const int requests = Calibrate(*e, true);
    std::vector<int> results = {-1};
    if (requests > 0 && std::string(e->name) != "C_GenerateRandom") results.push_back(requests - 1);
    for (const int result : results) {
      SCOPED_TRACE(std::string(e->name) + (result < 0 ? ", every connection dropped, password changed"
                                                      : ", error reply at request " + std::to_string(result)));
      Start(true, 1);
      ASSERT_FALSE(HasFatalFailure());
      FindTargets();
      ASSERT_FALSE(HasFatalFailure());
      c_.made[0] = c_.made[1] = 0;
      c_.opened = 0;
      if (e->scenario->prepare) {
        ASSERT_EQ(e->scenario->prepare(c_), CKR_OK);
      }
      baseline_ = StoreNames();
      sim_->Clear();
      if (result < 0) {
        SetPassword(kNewPin);
        pin_ = kNewPin;
        ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
      } else {
        json actions = json::array();
        for (int i = 0; i < result; ++i) actions.push_back({{"kind", "pass"}});
        actions.push_back({{"kind", "error"}, {"code", D_ERR_INVALID_OPERATION}, {"read_payload", true}});
        ASSERT_TRUE(Ok(json{{"cmd", "script"}, {"actions", actions}}.dump()));
      }
      const CK_RV rv = e->scenario->call(c_);
      sim_->Clear();
      EXPECT_TRUE(vq_test::Rv240(e->name).count(rv))
          << e->name << " answered 0x" << std::hex << rv << ", which 2.40 does not list for it";
      EXPECT_NE(rv, CKR_GENERAL_ERROR) << e->name;
      ++rows;
      RemoveMade();
      if (pin_ != kPin) {
        SetPassword(kPin);
        pin_ = kPin;
      }
      target_names_ = StoreNames();
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(rows, 0);
  std::printf("result-class rows: %d\n", rows);
}

// The HSM out of reach from the start: every entry point that reaches it,
// called first after C_Initialize (on a session opened then, which needs no
// HSM before a login), with reconnection on and off, answers a value its
// 2.40 list holds; the slot is still described (hosts list it).
TEST_F(LostHsmTable, FirstCallsWithTheHsmOutOfReach) {
  const std::vector<EntryPoint> catalogue = Catalogue();
  ASSERT_TRUE(sim_->Listen(false));
  int rows = 0;
  for (const bool reconnect : {true, false}) {
    setenv("MIRVAX_PKCS11_AUTO_RECONNECT", reconnect ? "1" : "0", 1);
    for (void* address : ListedEntryPoints(c_.f)) {
      const EntryPoint* e = nullptr;
      for (const EntryPoint& c : catalogue)
        if (c.address == address) e = &c;
      ASSERT_NE(e, nullptr);
      if (e->scenario == nullptr) continue;
      SCOPED_TRACE(std::string(e->name) + ", reconnection " + (reconnect ? "on" : "off"));
      c_.f->C_Finalize(nullptr);
      ASSERT_EQ(c_.f->C_Initialize(nullptr), CKR_OK);
      ASSERT_EQ(c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &c_.h), CKR_OK);
      const CK_RV rv = e->scenario->call(c_);
      EXPECT_TRUE(vq_test::Rv240(e->name).count(rv))
          << e->name << " answered 0x" << std::hex << rv << ", which 2.40 does not list for it";
      EXPECT_NE(rv, CKR_GENERAL_ERROR) << e->name;
      ++rows;
    }
  }
  CK_SLOT_INFO slot{};
  EXPECT_EQ(c_.f->C_GetSlotInfo(1, &slot), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot.slotDescription), 10), "Velkor HSM");
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  std::printf("first-call rows: %d\n", rows);
  ASSERT_TRUE(sim_->Listen(true));
  Start(true, 1);
}

// N threads on N sessions meet the HSM back with the user's password
// changed: the module presents the old one once, the others hear its
// answer, and the user's account stays open for the right new PIN.
TEST_F(LostHsmTable, ThreadsMeetAChangedPassword) {
  for (const bool reconnect : {true, false}) {
    for (const int n : {2, 3, 8}) {
      SCOPED_TRACE(std::to_string(n) + " threads, reconnection " + (reconnect ? "on" : "off"));
      Start(reconnect, 1);
      ASSERT_FALSE(HasFatalFailure());
      std::vector<CK_SESSION_HANDLE> sessions = OpenMore(n + (reconnect ? 0 : 1));
      ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "reset_log"})"));
      SetPassword(kNewPin);
      pin_ = kNewPin;
      ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
      std::vector<CK_RV> answers;
      if (reconnect) {
        answers = AllAtOnce(sessions, [&](CK_SESSION_HANDLE h) {
          CK_BYTE out[16];
          return c_.f->C_GenerateRandom(h, out, sizeof(out));
        });
        for (CK_RV a : answers)
          EXPECT_TRUE(vq_test::Rv240("C_GenerateRandom").count(a)) << std::hex << a;
      } else {
        // One session keeps the token logged in; the others are closed and
        // opened again, each on its thread.
        const std::vector<CK_SESSION_HANDLE> cycled(sessions.begin() + 1, sessions.end());
        answers = AllAtOnce(cycled, [&](CK_SESSION_HANDLE h) {
          CK_RV rv = c_.f->C_CloseSession(h);
          CK_SESSION_HANDLE fresh = 0;
          if (rv == CKR_OK) rv = c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fresh);
          return rv;
        });
        for (CK_RV a : answers)
          EXPECT_TRUE(vq_test::Rv240("C_OpenSession").count(a)) << std::hex << a;
      }
      EXPECT_LE(RefusedLogins(), 1) << "the module presented the refused password more than once";
      // State first, as the docs advise: public, and the PIN is asked for.
      CK_SESSION_INFO info{};
      ASSERT_EQ(c_.f->C_GetSessionInfo(c_.h, &info), CKR_OK);
      EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
      EXPECT_EQ(Login(c_.h, kNewPin), CKR_OK) << "the right new PIN is refused: the account was blocked";
      const std::vector<CK_RV> seen = FollowTheCodes();
      EXPECT_EQ(seen.back(), CKR_OK) << testing::PrintToString(seen);
      EXPECT_LE(RefusedLogins(), 1);
      // The C_Login ended the refusal: after a second loss the module
      // presents the new password again, and the token stays logged in.
      ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
      const std::vector<CK_RV> again = FollowTheCodes();
      EXPECT_EQ(again.back(), CKR_OK) << testing::PrintToString(again);
      for (CK_RV a : again) EXPECT_NE(a, CKR_USER_NOT_LOGGED_IN) << testing::PrintToString(again);
      EXPECT_LE(RefusedLogins(), 1);
      SetPassword(kPin);
      pin_ = kPin;
      if (HasFatalFailure()) return;
    }
  }
}

// The HSM goes away, comes back, and goes away again: the second recovery
// works as the first, with no login refused and the signature verified.
TEST_F(LostHsmTable, SecondLossAfterARecovery) {
  for (const bool reconnect : {true, false}) {
    for (const int sessions : {1, 2}) {
      SCOPED_TRACE(std::to_string(sessions) + " session(s), reconnection " + (reconnect ? "on" : "off"));
      Start(reconnect, sessions);
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "reset_log"})"));
      for (int loss = 0; loss < 2; ++loss) {
        SCOPED_TRACE("loss " + std::to_string(loss + 1));
        ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
        if (!reconnect) {
          // Without reconnection a lost session stays lost until it is
          // closed, however often it is called.
          CK_BYTE out[16];
          EXPECT_EQ(c_.f->C_GenerateRandom(c_.h, out, sizeof(out)), CKR_DEVICE_REMOVED);
          EXPECT_EQ(c_.f->C_GenerateRandom(c_.h, out, sizeof(out)), CKR_DEVICE_REMOVED);
        }
        const std::vector<CK_RV> seen = FollowTheCodes();
        EXPECT_EQ(seen.back(), CKR_OK) << testing::PrintToString(seen);
        // Reopened by the call itself only when reconnection is on.
        EXPECT_EQ(seen.front(), reconnect ? CKR_OK : CKR_DEVICE_REMOVED) << testing::PrintToString(seen);
        // A closed last session ends the login: the application logs in.
        for (CK_RV a : seen)
          EXPECT_TRUE(a == CKR_OK || a == CKR_DEVICE_REMOVED || a == CKR_USER_NOT_LOGGED_IN) << std::hex << a;
      }
      EXPECT_EQ(RefusedLogins(), 0);
    }
  }
}

// A key deleted while the HSM was away, reconnection off: the application
// opens its lost session again while another keeps the token logged in,
// and the old handle is refused at the *Init, not at the signature.
TEST_F(LostHsmTable, KeyDeletedWhileAwayIsRefusedAtInitAfterAReopen) {
  for (const int sessions : {2, 3}) {
    SCOPED_TRACE(std::to_string(sessions) + " sessions");
    Start(false, 1);
    ASSERT_FALSE(HasFatalFailure());
    FindTargets();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<CK_SESSION_HANDLE> all = OpenMore(sessions);
    // The key is in use before the loss: the module keeps it open.
    CK_BYTE sig[64];
    CK_ULONG sig_len = sizeof(sig);
    ASSERT_EQ(c_.f->C_SignInit(c_.h, &kEcdsa, c_.ec), CKR_OK);
    ASSERT_EQ(c_.f->C_Sign(c_.h, kBlock, 32, sig, &sig_len), CKR_OK);
    ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
    ApplyComeback(Comeback::kKeysDeleted);
    CK_BYTE out[16];
    EXPECT_EQ(c_.f->C_GenerateRandom(c_.h, out, sizeof(out)), CKR_DEVICE_REMOVED);
    EXPECT_EQ(c_.f->C_CloseSession(c_.h), CKR_OK);
    ASSERT_EQ(c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &c_.h), CKR_OK);
    EXPECT_EQ(c_.f->C_SignInit(c_.h, &kEcdsa, c_.ec), CKR_KEY_HANDLE_INVALID);
    // The application follows: it finds the key again and it is gone; the
    // anchor still signs.
    const std::vector<CK_RV> seen = FollowTheCodes();
    EXPECT_EQ(seen.back(), CKR_OK) << testing::PrintToString(seen);
    // The next round starts from the HSM as it was.
    Start(true, 1);
    MakeTargets();
    target_names_ = StoreNames();
    if (HasFatalFailure()) return;
  }
}

// Every *Init on a session the HSM would not take the remembered password
// for (reconnection on): the session is public, the call answers that and
// starts nothing, so after C_Login with the new PIN the same operations
// start afresh and nothing from before the refusal is left to finish.
TEST_F(LostHsmTable, InitAfterARefusedReopenStartsNothing) {
  struct InitRow {
    const char* name;
    std::function<CK_RV(Ctx&)> init;
    std::function<CK_RV(Ctx&)> finish;  // the operation alone, no *Init
  };
  CK_BYTE out[128];
  CK_ULONG out_len = 0;
  const std::vector<InitRow> rows = {
      {"C_SignInit", [](Ctx& c) { return c.f->C_SignInit(c.h, &kEcdsa, c.ec); },
       [&](Ctx& c) { out_len = sizeof(out); return c.f->C_Sign(c.h, kBlock, 32, out, &out_len); }},
      {"C_VerifyInit", [](Ctx& c) { return c.f->C_VerifyInit(c.h, &kEcdsa, c.ec_pub); },
       [&](Ctx& c) { return c.f->C_Verify(c.h, kBlock, 32, out, 64); }},
      {"C_EncryptInit", [](Ctx& c) { return c.f->C_EncryptInit(c.h, &kEcb, c.aes); },
       [&](Ctx& c) { out_len = sizeof(out); return c.f->C_Encrypt(c.h, kBlock, 32, out, &out_len); }},
      {"C_DecryptInit", [](Ctx& c) { return c.f->C_DecryptInit(c.h, &kEcb, c.aes); },
       [&](Ctx& c) { out_len = sizeof(out); return c.f->C_Decrypt(c.h, kBlock, 32, out, &out_len); }},
  };
  for (const InitRow& row : rows) {
    SCOPED_TRACE(row.name);
    Start(true, 1);
    ASSERT_FALSE(HasFatalFailure());
    FindTargets();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "reset_log"})"));
    SetPassword(kNewPin);
    pin_ = kNewPin;
    ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
    EXPECT_EQ(row.init(c_), CKR_USER_NOT_LOGGED_IN);
    // The public session it left holds no key handle of the login.
    const CK_RV again = row.init(c_);
    EXPECT_TRUE(again == CKR_USER_NOT_LOGGED_IN || again == CKR_KEY_HANDLE_INVALID) << std::hex << again;
    EXPECT_NE(row.finish(c_), CKR_OK);
    EXPECT_EQ(Login(c_.h, kNewPin), CKR_OK);
    FindTargets();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(row.finish(c_), CKR_OPERATION_NOT_INITIALIZED) << "an operation from before the refusal ran";
    EXPECT_EQ(row.init(c_), CKR_OK) << "the operation cannot be started again";
    EXPECT_LE(RefusedLogins(), 1);
    const std::vector<CK_RV> seen = FollowTheCodes();
    EXPECT_EQ(seen.back(), CKR_OK) << testing::PrintToString(seen);
    SetPassword(kPin);
    pin_ = kPin;
    if (HasFatalFailure()) return;
  }
}

// Reconnection off: the HSM goes away while the module still holds a
// connection for the session; the first *Init that must open its key there
// meets the loss and answers it, not a missing key.
TEST_F(LostHsmTable, InitThatMeetsTheLossAnswersDeviceRemoved) {
  for (const int sessions : {1, 2}) {
    SCOPED_TRACE(std::to_string(sessions) + " session(s)");
    Start(false, sessions);
    ASSERT_FALSE(HasFatalFailure());
    FindTargets();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
    EXPECT_EQ(c_.f->C_SignInit(c_.h, &kEcdsa, c_.ec), CKR_DEVICE_REMOVED);
    // The session stays lost until the application reopens it.
    EXPECT_EQ(c_.f->C_SignInit(c_.h, &kEcdsa, c_.ec), CKR_DEVICE_REMOVED);
    const std::vector<CK_RV> seen = FollowTheCodes();
    EXPECT_EQ(seen.back(), CKR_OK) << testing::PrintToString(seen);
    if (HasFatalFailure()) return;
  }
}

// A key deleted on the HSM while the module saw no loss: the *Init asks
// nothing of the HSM, the operation finds the key gone and answers its own
// list's device error, and the handle is refused at the next *Init, so the
// application finds the key again (here: gone) and signs with the anchor.
TEST_F(LostHsmTable, KeyDeletedWithNoLossIsFoundAtTheOperation) {
  CK_BYTE out[128];
  struct OpRow {
    const char* name;
    std::function<CK_RV(Ctx&)> init;
    std::function<CK_RV(Ctx&)> run;
  };
  const std::vector<OpRow> rows = {
      {"sign", [](Ctx& c) { return c.f->C_SignInit(c.h, &kEcdsa, c.ec); },
       [&](Ctx& c) {
         CK_ULONG n = sizeof(out);
         return c.f->C_Sign(c.h, kBlock, 32, out, &n);
       }},
      {"encrypt", [](Ctx& c) { return c.f->C_EncryptInit(c.h, &kEcb, c.aes); },
       [&](Ctx& c) {
         CK_ULONG n = sizeof(out);
         return c.f->C_Encrypt(c.h, kBlock, 32, out, &n);
       }},
      {"decrypt", [](Ctx& c) { return c.f->C_DecryptInit(c.h, &kEcb, c.aes); },
       [&](Ctx& c) {
         CK_ULONG n = sizeof(out);
         return c.f->C_Decrypt(c.h, kBlock, 32, out, &n);
       }},
  };
  for (const bool reconnect : {false, true}) {
    for (const OpRow& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", reconnection " + (reconnect ? "on" : "off"));
      Start(reconnect, 1);
      ASSERT_FALSE(HasFatalFailure());
      FindTargets();
      ASSERT_FALSE(HasFatalFailure());
      // In use before: the module keeps the key open.
      ASSERT_EQ(row.init(c_), CKR_OK);
      ASSERT_EQ(row.run(c_), CKR_OK);
      ApplyComeback(Comeback::kKeysDeleted);
      const CK_RV init = row.init(c_);
      EXPECT_TRUE(init == CKR_OK || init == CKR_KEY_HANDLE_INVALID) << std::hex << init;
      if (init == CKR_OK) {
        EXPECT_EQ(row.run(c_), CKR_DEVICE_ERROR);
        EXPECT_EQ(row.run(c_), CKR_OPERATION_NOT_INITIALIZED) << "the failed operation was not ended";
        EXPECT_EQ(row.init(c_), CKR_KEY_HANDLE_INVALID);
      }
      const std::vector<CK_RV> seen = FollowTheCodes();
      EXPECT_EQ(seen.back(), CKR_OK) << testing::PrintToString(seen);
      EXPECT_LE(seen.size(), 3u) << testing::PrintToString(seen);
      Start(true, 1);
      MakeTargets();
      target_names_ = StoreNames();
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vp11
