// SPDX-License-Identifier: Apache-2.0
// The key storage provider's heap, text and log helpers and its unsupported
// slots.
#include "ksp/ksp_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ksp/ksp_key.h"
#include "ksp/ksp_provider.h"

namespace {

// Fills 8 bytes with 0xAB and grows the block to 4096, so that a tail left unfilled or old bytes
// lost in the move would show up.
TEST(KspHeap, ReAllocZeroFillsTheGrownTail) {
  auto* block = static_cast<BYTE*>(KSPAlloc(8, false));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 8);
  block = static_cast<BYTE*>(KSPReAlloc(block, 4096, true));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0xAB);
  for (int i = 8; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  KSPSecureFree(block, 4096);
  // A null block takes the allocation path, and the zero request must hold there as well.
  auto* zeroed = static_cast<BYTE*>(KSPReAlloc(nullptr, 16, true));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zeroed[i], 0);
  // The header sits in front of the block, so its size must keep the payload on the strictest
  // fundamental alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % alignof(std::max_align_t), 0u);
  // The CNG slot and KSPAlloc share one heap, so a block allocated here can be released through
  // the slot.
  EXPECT_EQ(VQCngKspFreeBuffer(zeroed), 0);
  KSPFree(nullptr);
  KSPZeroMemory(nullptr, 4);
  EXPECT_EQ(VQCngKspFreeBuffer(nullptr), 0);
}

// Checks the exact-fit edge, the refusal of characters beyond US-ASCII, and the log form of absent
// and accented text.
TEST(KspText, WideCharToAscii) {
  // Room for 16 characters and the terminator: the 16-character text fits, the same text with one
  // more letter does not.
  char out[17];
  EXPECT_STREQ(WideCharToAscii(u"0123456789abcdef", out, sizeof(out)), "0123456789abcdef");
  EXPECT_EQ(WideCharToAscii(u"0123456789abcdefg", out, sizeof(out)), nullptr);
  EXPECT_EQ(WideCharToAscii(u"caf\u00e9", out, sizeof(out)), nullptr);
  EXPECT_STREQ(WideCharToAscii(u"", out, sizeof(out)), "");
  EXPECT_EQ(WideForLog(nullptr), "NULL");
  // U+00E9 becomes the two UTF-8 bytes C3 A9, so the log conversion keeps what WideCharToAscii
  // refuses.
  EXPECT_EQ(WideForLog(u"cl\u00e9"), "cl\xc3\xa9");
}

// Covers a name with an extension, one without, a dot in a directory name, and null.
TEST(KspText, GenCNGFileName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/var/log/voraxcsp.log", "/var/log/voraxcsp_cng.log"},
               {"/var/log/csplog", "/var/log/csplog_cng"},
               {"/var/my.logs/csplog", "/var/my_cng.logs/csplog"},
               {nullptr, "_cng"}};
  for (const Case& c : cases) EXPECT_EQ(GenCNGFileName(c.in), c.out) << (c.in ? c.in : "null");
}

// Runs in one fixed order because CNGLogger is shared by the whole process: first unbound, then
// bound at debug level, then at error level, and at last disabled. The name lookups depend on that
// state as much as the log lines do.
TEST(KspLog, LevelsAndNames) {
  EXPECT_EQ(CSPLogLevel2LoggerLevel(0), Logger::kError);
  EXPECT_EQ(CSPLogLevel2LoggerLevel(1), Logger::kError);
  EXPECT_EQ(CSPLogLevel2LoggerLevel(2), Logger::kDebug);
  EXPECT_EQ(CSPLogLevel2LoggerLevel(1000), Logger::kDisabled);
  EXPECT_EQ(CSPLogLevel2LoggerLevel(7), Logger::kDisabled);

  char name[kAlgNameLen] = "untouched";
  // Not bound yet: nothing would be logged, so the buffer stays as it is.
  EXPECT_STREQ(GetKeyAlgName(26, name, Logger::kDebug), "untouched");
  char path[] = "/tmp/vq-ksplog-XXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  // The sink is local while the logger outlives the test, so the logger must be closed before this
  // scope ends.
  VQFileLog sink;
  sink.Init((std::string(path) + "/k.log").c_str(), true);
  CNGLogger().Init(&sink, Logger::kDebug);
  // Id 26 stands in the table twice, and so does 30 below; the expected names fix that the first
  // row is the one reported.
  EXPECT_STREQ(GetKeyAlgName(26, name, Logger::kDebug), "ecc_secp192r1");
  EXPECT_STREQ(GetKeyAlgName(30, name, Logger::kDebug), "ecc_secp256r1");
  EXPECT_STREQ(GetKeyAlgName(124, name, Logger::kDebug), "rsa8192");
  EXPECT_STREQ(GetKeyAlgName(9999, name, Logger::kDebug), "");
  EXPECT_STREQ(GetHashAlgName(255, name, Logger::kDebug), "identity-func");
  EXPECT_STREQ(GetHashAlgName(11, name, Logger::kDebug), "sha3-512");
  EXPECT_EQ(GetHashAlgName(4, nullptr, Logger::kDebug), nullptr);

  // Every unsupported slot answers the same, whatever it is given.
  const SECURITY_STATUS ns = kNteStatus(NTE_NOT_SUPPORTED);
  // The value 7 is looked for in the log further down, which proves that the slot read the length
  // but gave back only its refusal.
  DWORD result = 7;
  EXPECT_EQ(VQCngKspPromptUser(0, 0, nullptr, 0), ns);
  EXPECT_EQ(VQCngKspPromptUser(1, 2, u"op", 0xFFFFFFFF), ns);
  EXPECT_EQ(VQCngKspNotifyChangeKey(0, nullptr, 0), ns);
  EXPECT_EQ(VQCngKspSecretAgreement(1, 2, 3, nullptr, 4), ns);
  EXPECT_EQ(VQCngKspDeriveKey(0, 0, u"kdf", nullptr, nullptr, 0, &result, 0), ns);
  EXPECT_EQ(VQCngKspDeriveKey(0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0), ns);
  EXPECT_EQ(VQCngKspFreeSecret(0, 0), ns);
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
  // The same refusals are then checked through the function table, the way CNG reaches them.
  ASSERT_EQ(GetKeyStorageInterface(u"whatever", &table, 0), 0);
  EXPECT_EQ(table->Version.MajorVersion, 1);
  EXPECT_EQ(table->Version.MinorVersion, 0);
  EXPECT_EQ(table->PromptUser(0, 0, nullptr, 0), ns);
  EXPECT_EQ(table->GetProviderProperty(0, u"x", nullptr, 0, nullptr, 0), ns);
  EXPECT_EQ(table->SetProviderProperty(0, u"x", nullptr, 0, 0), ns);
  EXPECT_EQ(table->KeyDerivation, nullptr);
  EXPECT_EQ(GetKeyStorageInterface(nullptr, nullptr, 0), kNteStatus(NTE_INVALID_PARAMETER));

  // The sink was opened as k.log, and the text is read from a file that has the process id in its
  // name.
  const std::string file = std::string(path) + "/k_" + std::to_string(::getpid()) + ".log";
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find("VQCngKspDeriveKey fpos=\"i\" provider_handle=(nil) shared_secret_handle=(nil) "
                            "kdf=\"kdf\" parameter_list=(nil) derived_key=(nil) derived_key_len=0 result=7"),
            std::string::npos)
      << text.str();
  // The status is logged as 32-bit hexadecimal, and fpos is e for the closing line of a call.
  EXPECT_NE(text.str().find("VQCngKspFreeSecret fpos=\"e\" rv=0x80090029"), std::string::npos);

  // At the error level only failures reach the file.
  CNGLogger().Init(&sink, Logger::kError);
  // A real failure is logged as an error, whereas the unsupported slot after it logs its refusal
  // as debug. That gives one line that must appear and one that must not.
  EXPECT_EQ(VQCngKspFreeProvider(0), kNteStatus(NTE_INVALID_HANDLE));
  EXPECT_EQ(VQCngKspFreeSecret(0, 0), ns);
  std::stringstream after;
  after << std::ifstream(file).rdbuf();
  // Cuts off what was already in the file, so just the lines written since the level changed are
  // searched.
  const std::string added = after.str().substr(text.str().size());
  EXPECT_NE(added.find("error VQCngKspFreeProvider"), std::string::npos) << added;
  EXPECT_EQ(added.find("VQCngKspFreeSecret"), std::string::npos) << added;
  // Detaches the shared logger before the sink is destroyed and its directory removed; later tests
  // then run with the log off.
  CNGLogger().Init(&sink, Logger::kDisabled);
  CNGLogger().Close();
  std::filesystem::remove_all(path);
}

// Covers the two ways to an HSM id, the one-block key name, the size limits of a key record, and
// the small flag helpers. None of it needs an HSM.
TEST(KspNaming, KeyIdsAndKeyNames) {
  char id[kKspKeyIdLen];
  std::string utf8;
  EXPECT_STREQ(ConvertKeyId(u"MyKey_01", id, &utf8), "MyKey_01");
  // An empty UTF-8 name tells the caller that the CNG name was usable as the id and no metadata
  // has to be stored.
  EXPECT_TRUE(utf8.empty());
  EXPECT_STREQ(ConvertKeyId(u"alice/Key1", id, &utf8), "alice/Key1");
  // The SHA-256 of "abc" begins ba7816bf8f01cfea414140de5dae2223b00361a3...
  ASSERT_NE(ConvertKeyId(u"abc def", id, &utf8), nullptr);
  EXPECT_EQ(utf8, "abc def");
  CalculateCNGKeyId("abc", id);
  // Four characters of prefix and 28 digits, thus the first 14 bytes of the digest in upper case.
  EXPECT_STREQ(id, "CNG_BA7816BF8F01CFEA414140DE5DAE");
  // A name that already reads as a hashed id is a valid id of its own.
  EXPECT_STREQ(ConvertKeyId(u"CNG_BA7816BF8F01CFEA414140DE5DAE", id, &utf8), "CNG_BA7816BF8F01CFEA414140DE5DAE");
  EXPECT_TRUE(utf8.empty());
  EXPECT_EQ(ConvertKeyId(u"", id, &utf8), nullptr);
  EXPECT_EQ(ConvertKeyId(nullptr, id, &utf8), nullptr);
  // MD5 of "a" as UTF-16LE (61 00).
  CalculateKeyId(u"a", id);
  EXPECT_STREQ(id, "4144E195F46DE78A3623DA7364D04F11");

  NCryptKeyName* name = NewNcryptKeyName(u"Key", u"RSA", AT_SIGNATURE, 0x20);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name->pszName), u"Key");
  EXPECT_EQ(std::u16string(name->pszAlgid), u"RSA");
  // Three characters of Key and two terminators put the algorithm name at offset 5 in the same
  // block, so a single free releases both texts.
  EXPECT_EQ(name->pszAlgid, name->pszName + 5);
  EXPECT_EQ(name->dwLegacyKeySpec, AT_SIGNATURE);
  EXPECT_EQ(name->dwFlags, 0x20u);
  EXPECT_EQ(VQCngKspFreeBuffer(name), 0);

  KspKey* key = nullptr;
  // One past each limit: 50 characters for the id, then 256 for the container and 257 for the
  // UTF-8 name. The handle must stay null in all three cases.
  EXPECT_EQ(GenerateKeyHandle(std::string(50, 'k').c_str(), nullptr, "", kCurrentUser, &key, true),
            kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(GenerateKeyHandle("k", std::string(256, 'c').c_str(), "", kCurrentUser, &key, true),
            kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(GenerateKeyHandle("k", nullptr, std::string(257, 'u'), kCurrentUser, &key, true),
            kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(key, nullptr);
  // Both lengths are exactly at their limits, 49 and 256, and must be accepted.
  ASSERT_EQ(GenerateKeyHandle(std::string(49, 'k').c_str(), nullptr, std::string(256, 'u'), kLocalMachine, &key,
                              false),
            0);
  EXPECT_EQ(CheckKspKeyHandle(reinterpret_cast<NCRYPT_KEY_HANDLE>(key)), key);
  EXPECT_EQ(key->location_, kLocalMachine);
  KSPFree(key);

  // The usage mask does not include bit 0x1, so no usage is restricted and all are reported.
  EXPECT_EQ(KeyFlags2KeyUsageFlags(0x1), 0x00FFFFFFu);
  // 0x05000000 holds the bits 0x01000000 and 0x04000000, which give signing (2) and key agreement
  // (4), together 6.
  EXPECT_EQ(KeyFlags2KeyUsageFlags(0x05000000), 6u);
  EXPECT_EQ(KeyFlags2KeyUsageFlags(0x02000000), 1u);
  EXPECT_TRUE(ShouldAddContainer(true, 0, 0));
  EXPECT_TRUE(ShouldAddContainer(false, AT_SIGNATURE, NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG));
  EXPECT_FALSE(ShouldAddContainer(false, AT_SIGNATURE, 0));
  // 4 has neither of the two low bits that stand for a container slot, so the legacy store flag
  // alone does not add one.
  EXPECT_FALSE(ShouldAddContainer(false, 4, NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG));
  EXPECT_EQ(GetDefaultGenKeyAlgId(u"RSA"), 6);
  EXPECT_EQ(GetDefaultGenKeyAlgId(u"rsa"), 0);
  EXPECT_EQ(GetDefaultGenKeyAlgId(nullptr), 0);
}

}  // namespace
