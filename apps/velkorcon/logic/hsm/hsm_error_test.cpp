// SPDX-License-Identifier: Apache-2.0
// The error dialog's texts and links for library, transport, HSM and
// unlisted codes.
#include "hsm/hsm_error.h"

#include <gtest/gtest.h>

#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

class HsmErrorText : public vq_test::ConsoleEnvTest {};

TEST_F(HsmErrorText, DescriptionAndLinkPerCode) {
  ASSERT_TRUE(WriteSetting(kDocumentationHostKey, "/general", "docs.example.test"));
  struct Case {
    int code;
    const char* code_text;
    const char* description_start;
    const char* link;
  } cases[] = {
      {1003, "1003", "Error Code: 1003\nError Description: ",
       "https://docs.example.test/hsm/local_ops/lib_codes_pt_BR/#1003"},
      {5003, "5003", "Error Code: 5003\nError Description: ",
       "https://docs.example.test/hsm/local_ops/hsm_codes_pt_BR/#5003"},
      {4999, "4999", "Error Code: ", "https://docs.example.test/hsm/local_ops/lib_codes_pt_BR/#4999"},
      {-21, "-21", "Error Code: -21\nError Description: ",
       "https://docs.example.test/hsm/local_ops/lib_codes_pt_BR/#-21"},
      {777777, "x777", "Error Code: x777\nError Description: Error is not listed.",
       "https://docs.example.test/hsm/local_ops/hsm_codes_pt_BR/#x777"},
  };
  for (const Case& c : cases) {
    const auto text = DescribeHsmError(c.code, c.code_text);
    EXPECT_EQ(text.description.rfind(c.description_start, 0), 0u) << text.description;
    EXPECT_EQ(text.link, c.link);
  }
  EXPECT_EQ(DescribeHsmError(777777, "x").name, "NOT_LISTED_ERROR");
  EXPECT_NE(DescribeHsmError(1003, "1003").description, "Error Code: 1003\nError Description: ");
}

TEST_F(HsmErrorText, NoLinkWithoutAUsableHost) {
  EXPECT_EQ(HsmErrorLink(1003, "1003"), "");
  for (const char* bad : {"host/path", "host?x", "a b", "evil.test#", "user@host"}) {
    ASSERT_TRUE(WriteSetting(kDocumentationHostKey, "/general", bad));
    EXPECT_EQ(HsmErrorLink(1003, "1003"), "") << bad;
  }
  ASSERT_TRUE(WriteSetting(kDocumentationHostKey, "/general", "docs.test:8443"));
  EXPECT_EQ(HsmErrorLink(5003, "5003\"><x"), "https://docs.test:8443/hsm/local_ops/hsm_codes_pt_BR/#5003x");
}

TEST_F(HsmErrorText, ReportedThroughTheInteractionUntilADialogIsInstalled) {
  vq_test::ScriptedInteraction ui;
  ReportHsmError("Could not connect to HSM.\nError Code: %d", -1, "-1");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].title, "Error");
  EXPECT_EQ(ui.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(ui.messages[0].text.rfind("Error Code: -1\n", 0), 0u);
  EXPECT_EQ(ui.messages[0].text.find("Could not connect"), std::string::npos);
}

}  // namespace
}  // namespace velkorcon
