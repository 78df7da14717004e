// SPDX-License-Identifier: Apache-2.0
// The tools calls that need no HSM: update pack headers, the library
// version, Base64 of caller buffers and the network tool's argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "result_code.h"
#include "tools/net_tool.h"
#include "vq_aap.h"
#include "velkor.h"

namespace {

// Exercises the exported tools calls on data built here and compares codes, lengths and bytes with
// values worked out in advance. The version and encoding tests follow the two-step use of such
// calls: ask for the size with a null buffer, try one byte too few, then call with the full room.
// The network tool tests go through the argument checker and through an option that leaves its
// outputs alone. The tests share no state.
TEST(UPackInfo, HeaderFieldsAndShortPacks) {
  std::vector<BYTE> pack(UPACK_HEADER_LEN, 0);
  const DWORD version = 0x01020304;
  std::memcpy(pack.data(), &version, 4);
  // The offsets follow the header's fields: 4 bytes of version and 256 of description put the
  // signature at 260 and, 128 bytes on, t_key at 388.
  for (size_t i = 0; i < 256; ++i) pack[4 + i] = static_cast<BYTE>('a' + i % 26);
  for (size_t i = 0; i < 128; ++i) pack[260 + i] = static_cast<BYTE>(i);
  std::memset(pack.data() + 388, 0xEE, 128);  // t_key: not read

  DWORD got_version = 7;
  BYTE* description = nullptr;
  BYTE* signature = nullptr;
  ASSERT_THAT(DUPackInfo(UPACK_HEADER_LEN, pack.data(), &got_version, &description, &signature),
              vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(got_version, version);
  EXPECT_EQ(std::memcmp(description, pack.data() + 4, UPACK_DESCRIPTION_LEN), 0);
  EXPECT_EQ(std::memcmp(signature, pack.data() + 260, UPACK_SIGNATURE_LEN), 0);
  DFree(description);
  DFree(signature);

  description = signature = nullptr;
  // UPackInfo allocates both buffers before it looks at the size, and one code covers a failed
  // allocation and a short pack.
  EXPECT_THAT(DUPackInfo(UPACK_HEADER_LEN - 1, pack.data(), &got_version, &description, &signature),
              vq_test::IsCode(D_MEMORY_ALLOC));
  DFree(description);  // handed out even on failure
  DFree(signature);
  EXPECT_THAT(DUPackInfo(UPACK_HEADER_LEN, pack.data(), nullptr, &description, &signature),
              vq_test::IsCode(D_INVALID_PARAM));
}

TEST(LibVersion, TextAndNumbers) {
  char text[16] = {};
  DWORD len = 0;
  EXPECT_THAT(DGetLibVersion(nullptr, nullptr, &len, 0), vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(len, 9u);
  len = 8;
  EXPECT_THAT(DGetLibVersion(nullptr, text, &len, 0), vq_test::IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 9u);
  len = 9;
  EXPECT_THAT(DGetLibVersion(nullptr, text, &len, 0), vq_test::IsCode(D_SUCCESS));
  EXPECT_STREQ(text, "4.31.0.0");
  // Revision and build are 0 in this version; they start at 9 so that a call leaving them alone
  // fails the comparison.
  DWORD major = 0, minor = 0, revision = 9, build = 9;
  EXPECT_EQ(DVersion(0, &major, &minor, &revision, &build), D_SUCCESS);
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision) + "." +
                std::to_string(build),
            std::string(text));
}

TEST(Base64Exports, LineBreaksAndSizes) {
  const struct {
    DWORD bytes;
    BOOL no_new_lines;
    DWORD needed;
    std::vector<size_t> breaks;
  } cases[] = {
      {48, TRUE, 65, {}},
      {48, FALSE, 66, {64}},
      {49, FALSE, 71, {64, 69}},
  };
  // 48 bytes make 64 characters, 65 with the terminator and 66 with a line break. 49 bytes make 68
  // characters: a break after the first 64, one after the last 4 (index 69) and the terminator
  // give 71.
  for (const auto& c : cases) {
    std::vector<BYTE> data(c.bytes, 0xA5);
    DWORD len = 0;
    EXPECT_EQ(DByteArray2Base64(data.data(), c.bytes, nullptr, &len, c.no_new_lines), nullptr);
    EXPECT_EQ(len, c.needed) << c.bytes;
    std::vector<char> text(len);
    len = c.needed - 1;
    EXPECT_EQ(DByteArray2Base64(data.data(), c.bytes, text.data(), &len, c.no_new_lines), nullptr) << "too short";
    EXPECT_EQ(len, c.needed);
    ASSERT_EQ(DByteArray2Base64(data.data(), c.bytes, text.data(), &len, c.no_new_lines), text.data());
    std::vector<size_t> breaks;
    for (size_t i = 0; text[i] != '\0'; ++i)
      if (text[i] == '\n') breaks.push_back(i);
    EXPECT_EQ(breaks, c.breaks) << c.bytes << " bytes";
  }
  DWORD len = 0;
  EXPECT_EQ(DByteArray2Base64(nullptr, 3, nullptr, &len, TRUE), nullptr);
}

TEST(Base64Exports, Decoding) {
  char text[] = "QUJD";  // "ABC", no padding
  DWORD len = 0;
  EXPECT_EQ(DBase642ByteArray(text, 4, nullptr, &len), nullptr);
  // The size query gives room for the decoding, not its exact length: 4 here, while 3 bytes come
  // out below.
  EXPECT_EQ(len, 4u);
  BYTE out[4] = {};
  len = sizeof(out);
  EXPECT_EQ(DBase642ByteArray(text, 4, out, &len), out);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
  // Success set len to 3; the full room is restored so that only the two-character text, less than
  // a group of four, can cause the refusal.
  len = sizeof(out);
  EXPECT_EQ(DBase642ByteArray(text, 2, out, &len), nullptr);
  EXPECT_EQ(DBase642ByteArray(nullptr, 4, out, &len), nullptr);
}

TEST(NetTool, ArgumentChecks) {
  char* result = nullptr;
  DWORD len = 0;
  // 250 letters and 5 more characters make 255, the longest target accepted; the tail adds a
  // digit, the allowed signs and a capital.
  const std::string longest = std::string(250, 'a') + "0._-Z";
  const struct {
    const char* name;
    BYTE tool;
    std::string target;
    int rv;
  } cases[] = {
      {"ping, 255 allowed characters", 1, longest, D_SUCCESS},
      {"trace route", 2, "host.example-1_a", D_SUCCESS},
      {"tool 3", 3, "host", D_INVALID_PARAM},
      {"256 characters", 1, longest + "a", D_INVALID_PARAM},
      {"semicolon", 1, "host;reboot", D_BAD_DATA},
      {"blank", 1, "host name", D_BAD_DATA},
  };
  for (const auto& c : cases)
    EXPECT_THAT(CheckStaticNetToolParams(c.tool, c.target.c_str(), &result, &len), vq_test::IsCode(c.rv)) << c.name;
  EXPECT_THAT(CheckStaticNetToolParams(1, nullptr, &result, &len), vq_test::IsCode(D_INVALID_PARAM));
  EXPECT_THAT(CheckStaticNetToolParams(1, "host", &result, nullptr), vq_test::IsCode(D_INVALID_PARAM));
}

TEST(NetTool, OtherOptionsDoNothing) {
  // Markers that show whether the call writes its outputs. The session is only the address of a
  // local int, so this option has to return before using it.
  void* result = reinterpret_cast<void*>(0x1);
  DWORD len = 77;
  int dummy = 0;
  EXPECT_THAT(VIRITool(reinterpret_cast<HSESSIONCTX>(&dummy), 3, const_cast<char*>("host"), &result, &len, 0),
              vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(result, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(len, 77u);
}

}  // namespace
