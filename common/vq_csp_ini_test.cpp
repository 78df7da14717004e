// SPDX-License-Identifier: Apache-2.0
#include "vq_csp_ini.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Container lines as people write them; a line commented out with '#' or
// ';' (after blanks too) is no container.
TEST(CspContainerLine, LinesAndCommentedOutLines) {
  // A row's name, sig and exc matter only when container is true. The "CN=John Doe=k_sig" row
  // shows the split at the first '=': the name is "CN", and the second '=' stays in the signature
  // key id.
  const struct {
    const char* line;
    bool container;
    const char* name;
    const char* sig;
    const char* exc;
  } rows[] = {
      {"web01=s;e", true, "web01", "s", "e"},
      {"  web01 = s ; e  ", true, "web01", "s", "e"},
      {"web01=s", true, "web01", "s", ""},
      {"web01=;e", true, "web01", "", "e"},
      {"web01=s;e;f", true, "web01", "s", "e;f"},
      {"CN=John Doe=k_sig", true, "CN", "John Doe=k_sig", ""},
      {"# web01=s;e", false, "", "", ""},
      {"#web01=s;e", false, "", "", ""},
      {"  # web01=s;e", false, "", "", ""},
      {"\t#web01=s;e", false, "", "", ""},
      {"; web01=s;e", false, "", "", ""},
      {"  ;web01=s;e", false, "", "", ""},
      {"web01", false, "", "", ""},
      {"=s;e", false, "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    vq::CspContainerLine c;
    // ASSERT rather than EXPECT, because the field checks below mean nothing if the line was
    // judged wrongly.
    ASSERT_EQ(vq::ParseCspContainerLine(row.line, &c), row.container);
    if (!row.container) continue;
    EXPECT_EQ(c.name, row.name);
    EXPECT_EQ(c.signature_key, row.sig);
    EXPECT_EQ(c.exchange_key, row.exc);
  }
}

// The one check every writer of a container line asks: what the line form
// cannot hold, and why.
TEST(CspContainerLine, WhatTheFormCannotHold) {
  using vq::CspLineFault;
  // The limits are tested on both sides: 255 and 80 bytes pass, 256 and 81 do not. The NUL row
  // gives its length, 6, since a plain literal would end at the NUL, and the literal is split so
  // that "\0" is not read together with "01" as one octal escape.
  const struct {
    std::string name, sig, exc;
    CspLineFault fault;
  } rows[] = {
      {"web01", "s", "e", CspLineFault::kNone},
      {"web01 [2024]", "", "", CspLineFault::kNone},
      {"a#b;c$d\\e\"f'g", "k$", "k;x", CspLineFault::kNone},
      {"Ω 日本", "é", "", CspLineFault::kNone},
      {std::string(255, 'n'), std::string(80, 'k'), "", CspLineFault::kNone},
      {"", "s", "e", CspLineFault::kNoName},
      {std::string(256, 'n'), "", "", CspLineFault::kNameTooLong},
      {"web01", std::string(81, 'k'), "", CspLineFault::kKeyIdTooLong},
      {"web01", "", std::string(81, 'k'), CspLineFault::kKeyIdTooLong},
      {"web01\n[x]", "", "", CspLineFault::kLineBreak},
      {"web01\r", "", "", CspLineFault::kLineBreak},
      {"web01", "s\ne", "", CspLineFault::kLineBreak},
      {std::string("web\0" "01", 6), "", "", CspLineFault::kNul},
      {"CN=web01", "", "", CspLineFault::kEqualsInName},
      {"#retired web01", "", "", CspLineFault::kMarkFirst},
      {";web01", "", "", CspLineFault::kMarkFirst},
      {"[x]", "", "", CspLineFault::kMarkFirst},
      {" web01", "", "", CspLineFault::kBlankAtEnd},
      {"web01\t", "", "", CspLineFault::kBlankAtEnd},
      {"web01", " s", "", CspLineFault::kBlankAtEnd},
      {"web01", "", "e ", CspLineFault::kBlankAtEnd},
      {"web01", "a;b", "", CspLineFault::kSemicolonInSignatureKey},
  };
  for (const auto& row : rows) {
    // PrintToString escapes control characters, so the rows with a line break or a NUL stay
    // readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(row.name) + " " + testing::PrintToString(row.sig) + " " +
                 testing::PrintToString(row.exc));
    EXPECT_EQ(vq::CspContainerFault(row.name, row.sig, row.exc), row.fault);
    // Ties the texts to the faults: kNone has the empty text, and each fault in the table has
    // words.
    EXPECT_EQ(*vq::CspLineFaultText(row.fault) == '\0', row.fault == CspLineFault::kNone);
  }
  // A whole value as a person wrote it: blanks around its ';' are theirs.
  EXPECT_EQ(vq::CspContainerValueFault("web01", "s ; e"), CspLineFault::kNone);
  // Valid because the exchange key id is then "e;f", the same split the parser makes.
  EXPECT_EQ(vq::CspContainerValueFault("web01", "s;e;f"), CspLineFault::kNone);
  // A blank at the value's outer edge is refused, since trimming the line would lose it; the
  // blanks beside ';' above are inside the value.
  EXPECT_EQ(vq::CspContainerValueFault("web01", " s;e"), CspLineFault::kBlankAtEnd);
  EXPECT_EQ(vq::CspContainerValueFault("web01", "s;e\n"), CspLineFault::kLineBreak);
  // Only the part before ';' is too long, so this shows that the ids are measured one by one and
  // not the value as a whole.
  EXPECT_EQ(vq::CspContainerValueFault("web01", std::string(81, 'k') + ";e"), CspLineFault::kKeyIdTooLong);
  // The value is fine here; the name rules apply to this form as well.
  EXPECT_EQ(vq::CspContainerValueFault("#web01", "s;e"), CspLineFault::kMarkFirst);
}

}  // namespace
