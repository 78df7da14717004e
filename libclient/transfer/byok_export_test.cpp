// SPDX-License-Identifier: Apache-2.0
#include "transfer/byok_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

TEST(ByokAzureJson, ValuesAreEscapedAndTheTemplateKeptWhole) {
  std::string doc;
  ASSERT_EQ(MakeByokAzureJson("", "", "", doc), D_SUCCESS);
  EXPECT_EQ(doc.size(), 157u);
  EXPECT_EQ(doc.substr(0, 30), "{\n  \"schema_version\": \"1.0.0\",");

  const std::string kid = "a\"b\\c\n\x01/e";
  const std::string generator = "gen \"x\" \xc3\xa9";  // UTF-8 passes as it is
  ASSERT_EQ(MakeByokAzureJson(kid, "AbC-_", generator, doc), D_SUCCESS);
  auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["header"]["kid"], kid);
  EXPECT_EQ(j["ciphertext"], "AbC-_");
  EXPECT_EQ(j["generator"], generator);
  EXPECT_EQ(j["header"]["enc"], "CKM_RSA_AES_KEY_WRAP");
  // Text that is not UTF-8 cannot be written as a JSON string.
  EXPECT_EQ(MakeByokAzureJson("\xff\xfe", "", "", doc), D_INVALID_PARAM);
}

TEST(ByokAzureJson, WrappedKeySizeEstimates) {
  EXPECT_EQ(GetEstimatedKwpWrappedKeySize(6), 1380u);   // rsa-2048
  EXPECT_EQ(GetEstimatedKwpWrappedKeySize(9), 48u);     // aes-256: 32 + 16
  EXPECT_EQ(GetEstimatedKwpWrappedKeySize(30), 192u);   // P-256: 2 * 32 + 128
  EXPECT_EQ(GetEstimatedKwpWrappedKeySize(0), 0u);
}

}  // namespace
