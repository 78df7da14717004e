// SPDX-License-Identifier: Apache-2.0
// The error dialog's texts and links for library, transport, HSM and
// unlisted codes.
#include "hsm/hsm_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "test_catalogue.h"
#include "velkor.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Checks the texts and links built for result codes, and which failures leave a request's outcome
// unknown or still open. The tests run in the console environment because the documentation host
// comes from the settings, so a test that expects a link writes the host first. English texts are
// compared with the library's own, and translated ones by placing a small catalogue in the test.
// The last tests cover the message shown while no dialog is installed and the two questions asked
// about a failed request.
class HsmErrorText : public vq_test::ConsoleEnvTest {};

TEST_F(HsmErrorText, DescriptionAndLinkPerCode) {
  // Without this host the links would be empty and the link comparisons below would fail.
  ASSERT_TRUE(WriteSetting(kDocumentationHostKey, "/general", "docs.example.test"));
  // The codes lie on both sides of 5000, with 4999 just below it, and include a negative and an
  // unlisted one. For 4999 just the start of the text is fixed, so the case holds whether or not
  // the library lists that code.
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
    // auto is needed here: inside this namespace the name HsmErrorText means the fixture above,
    // which hides the struct that is returned.
    const auto text = DescribeHsmError(c.code, c.code_text);
    // rfind with position 0 can match at the very start alone, so this is a test for a prefix.
    EXPECT_EQ(text.description.rfind(c.description_start, 0), 0u) << text.description;
    EXPECT_EQ(text.link, c.link);
  }
  EXPECT_EQ(DescribeHsmError(777777, "x").name, "NOT_LISTED_ERROR");
  // The prefix checks above would also pass with nothing after the label; this one requires a
  // description.
  EXPECT_NE(DescribeHsmError(1003, "1003").description, "Error Code: 1003\nError Description: ");
}

// The transport, TLS, API and common HSM codes reach the person through the
// catalogue, in the library's own English words on an English screen.
TEST_F(HsmErrorText, CommonDescriptionsGoThroughTheCatalogue) {
  std::vector<int> codes;
  for (int code = -24; code <= -10; ++code) codes.push_back(code);
  // 1009 is left out because the table has no row for it.
  for (int code : {1, 2, 3, 4, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1010, 1011, 1012}) codes.push_back(code);
  for (int code = 5000; code <= 5024; ++code) codes.push_back(code);
  for (int code : {5120, 5176, 5177, 5178}) codes.push_back(code);
  for (int code : codes) {
    char name[2048] = {};
    char library[2048] = {};
    // The expected words come from the library at run time, so a text that differs between it and
    // the table fails here.
    DGetErrorString(code, name, library);
    const char* marked = TranslatableErrorDescription(code);
    ASSERT_NE(marked, nullptr) << code;
    EXPECT_STREQ(marked, library) << code;
    EXPECT_EQ(DescribeHsmError(code, std::to_string(code)).description,
              "Error Code: " + std::to_string(code) + "\nError Description: " + library);
  }
  // Installed after the loop, since the loop expects English. The labels and the description are
  // separate entries, each looked up by its exact English text, line break and full stop included.
  vq_test::TestCatalogue catalogue({{"Error Code: ", "Código do erro: "},
                                    {"\nError Description: ", "\nDescrição do erro: "},
                                    {"Failed to receive data.", "Falha ao receber dados."},
                                    {"Connection reset by peer.", "Conexão reiniciada pelo outro lado."}});
  EXPECT_EQ(DescribeHsmError(D_RECV_FAILED, "-14").description,
            "Código do erro: -14\nDescrição do erro: Falha ao receber dados.");
  EXPECT_EQ(DescribeHsmError(D_RESET_BY_PEER_ERROR, "-19").description,
            "Código do erro: -19\nDescrição do erro: Conexão reiniciada pelo outro lado.");
}

// The cause inside a sentence: the description in the person's language
// without its full stop, and the code; an unlisted code is said unknown.
TEST_F(HsmErrorText, CauseInsideASentence) {
  EXPECT_EQ(HsmErrorCause(D_RECV_FAILED), "Failed to receive data (error -14)");
  EXPECT_EQ(HsmErrorCause(5013), "User already exists (error 5013)");
  EXPECT_EQ(HsmErrorCause(777777), "unknown error (error 777777)");
  // The description's key keeps its full stop because the lookup comes before the trimming; the
  // translated text then loses its own, as the next expectation shows.
  vq_test::TestCatalogue catalogue({{"Failed to receive data.", "Falha ao receber dados."},
                                    {"%s (error %s)", "%s (erro %s)"},
                                    {"unknown error", "erro desconhecido"}});
  EXPECT_EQ(HsmErrorCause(D_RECV_FAILED), "Falha ao receber dados (erro -14)");
  EXPECT_EQ(HsmErrorCause(777777), "erro desconhecido (erro 777777)");
}

TEST_F(HsmErrorText, NoLinkWithoutAUsableHost) {
  // No host has been written yet in this test, so the empty setting is covered first.
  EXPECT_EQ(HsmErrorLink(1003, "1003"), "");
  // Each value holds a character that would end or change the host part of a link: a slash, a
  // question mark, a space, a hash or an at sign.
  for (const char* bad : {"host/path", "host?x", "a b", "evil.test#", "user@host"}) {
    ASSERT_TRUE(WriteSetting(kDocumentationHostKey, "/general", bad));
    EXPECT_EQ(HsmErrorLink(1003, "1003"), "") << bad;
  }
  ASSERT_TRUE(WriteSetting(kDocumentationHostKey, "/general", "docs.test:8443"));
  // A port is accepted in the host. From the code text the quote and the angle brackets are
  // dropped and the letter stays, which gives 5003x.
  EXPECT_EQ(HsmErrorLink(5003, "5003\"><x"), "https://docs.test:8443/hsm/local_ops/hsm_codes_pt_BR/#5003x");
}

TEST_F(HsmErrorText, ReportedThroughTheInteractionUntilADialogIsInstalled) {
  // The scripted interaction has to exist before the report, as it collects the message. This file
  // installs no presenter, so the fallback path runs.
  vq_test::ScriptedInteraction ui;
  ReportHsmError("Could not connect to HSM.\nError Code: %d", -1, "-1");
  // An assertion that stops the test, because the lines below read the first message.
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].title, "Error");
  EXPECT_EQ(ui.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(ui.messages[0].text.rfind("Error Code: -1\n", 0), 0u);
  // The caller's context must not reach the person, not even as part of the text.
  EXPECT_EQ(ui.messages[0].text.find("Could not connect"), std::string::npos);
}

// A time-out leaves the HSM maybe still at work; a connection the HSM
// ended, a reply that came unreadable or a refusal do not.
TEST_F(HsmErrorText, OnlyATimeOutLeavesTheOutcomeOpen) {
  // The columns are what ReplyMayBeLost and OutcomeMayStillChange should return. An open outcome
  // implies a lost reply, but not the reverse: a reset gives true and false. A refused connection,
  // an HSM refusal and success are false in both.
  const struct {
    int code;
    bool lost;
    bool open;
  } rows[] = {
      {D_CONNECTION_TIMEDOUT_ERROR, true, true}, {D_RECV_FAILED, true, false},
      {D_RESET_BY_PEER_ERROR, true, false},      {D_SSL_ZERO_RETURN_ERROR, true, false},
      {D_INVALID_RESPONSE, true, false},         {D_CONNECTION_REFUSED_ERROR, false, false},
      {D_ERR_ACCESS_DENIED, false, false},       {D_SUCCESS, false, false},
  };
  for (const auto& row : rows) {
    // Adds the code to a failure's output, since the two checks below do not name the row.
    SCOPED_TRACE(row.code);
    EXPECT_EQ(ReplyMayBeLost(row.code), row.lost);
    EXPECT_EQ(OutcomeMayStillChange(row.code), row.open);
  }
}

}  // namespace
}  // namespace velkorcon
