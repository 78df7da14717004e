// SPDX-License-Identifier: Apache-2.0
#include "native_host.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace velkornh {
namespace {

// The announced length is separate from the body, so a test can claim a size the body does not
// have. Byte i holds bits 8*i to 8*i+7, lowest first, which is the order recv_msg puts together:
// 40 becomes 28 00 00 00 in hex.
std::string Frame(const std::string& body, uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out + body;
}
std::string Frame(const std::string& body) { return Frame(body, static_cast<uint32_t>(body.size())); }

// Runs serve over the given input; returns the exit code and the output.
struct Served {
  int code;
  std::string out;
};
// Runs the whole loop in memory: serve reads the frames from the input string and its replies
// collect in a growing buffer, so the exit code and the exact output bytes can be compared.
Served Serve(const std::string& input) {
  FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "rb");
  // fmemopen may refuse a size of zero, so an empty input is read from /dev/null, which is at its
  // end from the first byte.
  if (input.empty()) in = fopen("/dev/null", "rb");
  char* out_buf = nullptr;
  size_t out_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  const int code = serve(in, out);
  fclose(in);
  // The buffer pointer and length of open_memstream are dependable only after a flush or close, so
  // the stream is closed before they are read. The buffer then belongs to the caller, hence the
  // free below.
  fclose(out);
  std::string result(out_buf, out_len);
  free(out_buf);
  return {code, result};
}

// Goes past the framing straight to handle_message and drops go_on. The reply is copied into a
// std::string because Reply has another allocator and the expected texts are ordinary strings.
std::string Handle(const std::string& message) {
  bool go_on = true;
  const Reply r = handle_message(message, go_on);
  return std::string(r.data(), r.size());
}

// Only an input that ends before the first length byte is a normal end: exit code 0 and no output.
// Every other case gives exit code 1 and one error frame. The oversized length, 1048577, is
// refused before a body byte is read; the short body holds 24 bytes where 40 are announced, so
// fread_all reports 0.
TEST(Framing, EndsAndRefusals) {
  const std::string error = Frame(R"({"error":"Error receiving message","status":1})");
  struct Case {
    const char* name;
    std::string input;
    int code;
    std::string out;
  } cases[] = {
      {"empty input", "", 0, ""},
      {"one length byte", std::string(1, '\x05'), 1, error},
      {"three length bytes", std::string("\x05\x00\x00", 3), 1, error},
      {"length zero", Frame("", 0), 1, error},
      {"length above 1 MiB", Frame("{}", kMaxMessageLen + 1), 1, error},
      {"short body", Frame("{\"command\":\"getVersion\"}", 40), 1, error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Served s = Serve(c.input);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.out, c.out);
  }
}

// The second request differs only in its capital G, gets status 2 and does not stop the loop.
// After "close" dispatch returns false, so the fourth frame gets no reply and serve returns 0, as
// it does at the end of the input.
TEST(Framing, RepliesInOrderAndStopsAtClose) {
  const Served s = Serve(Frame(R"({"command":"getVersion"})") + Frame(R"({"command":"GetVersion"})") +
                         Frame(R"({"command":"close"})") + Frame(R"({"command":"getVersion"})"));
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.out, Frame(R"({"status":0,"version":"4.31.0.0"})") +
                       Frame(R"({"error":"Unknown command","status":2})") +
                       Frame(R"({"message":"closing","status":3})"));
}

TEST(Framing, LargestFrameIsRead) {
  std::string body = R"({"command":"getVersion","pad":")";
  // The 2 leaves room for the closing quote and brace, so the body is exactly 1048576 bytes, the
  // largest length recv_msg accepts.
  body += std::string(kMaxMessageLen - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxMessageLen);
  const Served s = Serve(Frame(body));
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.out, Frame(R"({"status":0,"version":"4.31.0.0"})"));
}

// The arguments are checked before the stream is touched, so the calls on stdin cannot block and
// those on stdout write nothing.
TEST(Framing, ReadWriteHelpersRefuseNothingToDo) {
  char buf[4];
  EXPECT_EQ(fread_all(nullptr, buf, 4), 0u);
  EXPECT_EQ(fread_all(stdin, nullptr, 4), 0u);
  EXPECT_EQ(fread_all(stdin, buf, 0), 0u);
  EXPECT_FALSE(fwrite_all(nullptr, "a", 1));
  EXPECT_FALSE(fwrite_all(stdout, nullptr, 1));
  EXPECT_FALSE(fwrite_all(stdout, "a", 0));
}

// Each reply is compared byte for byte, so texts and status numbers are part of the contract with
// the caller. The parser runs without comment support, so a trailing comment spoils the request; a
// PIN given as a number is refused because string_member takes strings only; extra members are
// ignored.
TEST(Dispatch, RequestsTheHostRefuses) {
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {"not json", R"({"error":"Invalid JSON request","status":1})"},
      {R"({"command":"getVersion"} // comment)", R"({"error":"Invalid JSON request","status":1})"},
      {R"(["getVersion"])", R"({"error":"Invalid JSON request","status":1})"},
      {"\"\xff\"", R"({"error":"Invalid JSON request","status":1})"},
      {R"({"cmd":"getVersion"})", R"({"error":"Missing or invalid field: command","status":1})"},
      {R"({"command":7})", R"({"error":"Missing or invalid field: command","status":1})"},
      {R"({"command":"getShadow"})", R"({"error":"Missing or invalid field: pin","status":1})"},
      {R"({"command":"getLabel","pin":12345678})", R"({"error":"Missing or invalid field: pin","status":1})"},
      {R"({"command":"changePin","old_pin":"12345678"})",
       R"({"error":"Missing or invalid field: new_pin","status":1})"},
      {R"({"command":"changePin","new_pin":"12345678"})",
       R"({"error":"Missing or invalid field: old_pin","status":1})"},
      {R"({"command":"setLabel","pin":"12345678"})", R"({"error":"Missing or invalid field: label","status":1})"},
      {R"({"command":"setLabel","label":"x"})", R"({"error":"Missing or invalid field: pin","status":1})"},
      {R"({"command":"eraseSmartCard"})", R"({"error":"Missing required field: pin","status":1})"},
      {R"({"command":"eraseSmartCard","pin":null})", R"({"error":"Missing or invalid field: pin","status":1})"},
      {R"({"command":"nope","extra":1})", R"({"error":"Unknown command","status":2})"},
      {R"({"extra":[1,2],"command":"getVersion"})", R"({"status":0,"version":"4.31.0.0"})"},
      {R"({"command":"setLabel","pin":"1234567","label":"x"})",
       R"({"error":"PIN length must be exactly 8 characters","status":1})"},
      {R"({"command":"setLabel","pin":"12345678","label":"123456789012345678901234567890123"})",
       R"({"error":"Label length exceeds maximum allowed","status":1})"},
      {R"({"command":"setLabel","pin":"12345678","label":"a\u0000b"})",
       R"({"error":"Label must not contain a NUL character","status":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Handle(c.request), c.reply);
  }
}

TEST(Dispatch, CommandTableIsExact) {
  // The whole table, with the numbers the extension's protocol gives them.
  const struct {
    const char* name;
    int number;
  } table[] = {
      {"getVersion", 1}, {"close", 2},      {"getShadow", 3},       {"getScInfo", 4},
      {"changePin", 5},  {"generateSvmk", 6}, {"setLabel", 7},      {"getLabel", 8},
      {"writeSvmk", 9},  {"eraseSmartCard", 10}, {"recoverSvmk", 11}, {"pix", 12},
  };
  for (const auto& row : table) {
    const std::string name = row.name;
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<int>(get_command(name)), row.number);
    // Only the exact text: no other case, no prefix, no trailing character.
    std::string upper = name;
    upper[0] = static_cast<char>(toupper(static_cast<unsigned char>(upper[0])));
    // The variant ending in NUL would match in a C-string comparison. It fails here because
    // get_command compares a string_view, whose length counts.
    for (const std::string& near : {upper, name.substr(0, name.size() - 1), name + " ", " " + name, name + '\0'})
      EXPECT_EQ(get_command(near), CMD_UNKNOWN) << "[" << near << "]";
  }
  EXPECT_EQ(get_command(""), CMD_UNKNOWN);
  EXPECT_EQ(get_command("unknown"), CMD_UNKNOWN);
}

// Keys come out in byte order because the objects are std::map: "Z" (0x5A) stands before "a"
// (0x61). Control characters are escaped, while valid UTF-8 such as the two bytes C3 A9 passes
// unchanged.
TEST(Replies, CompactSortedAndEscaped) {
  EXPECT_EQ(error_reply("q\" b\\ t\t c\x01 \xc3\xa9"),
            "{\"error\":\"q\\\" b\\\\ t\\t c\\u0001 \xc3\xa9\",\"status\":1}");
  EXPECT_EQ(serialize(Json{{"status", 0}, {"Z", 1}, {"a", 2}}), R"({"Z":1,"a":2,"status":0})");
  // Invalid bytes from a card become U+FFFD.
  EXPECT_EQ(serialize(Json{{"label", "a\xff"}}), "{\"label\":\"a\xef\xbf\xbd\"}");
  EXPECT_EQ(rcode_reply(-20), R"({"rcode":-20,"status":1})");
}

// The limit is inclusive: 1048576 bytes pass unchanged, and one byte more swaps the whole reply
// for the short error.
TEST(Replies, NoneLargerThanTheBrowserTakes) {
  const Reply at_limit(kMaxReplyLen, 'x');
  EXPECT_EQ(bounded_reply(at_limit), at_limit);
  EXPECT_EQ(bounded_reply(Reply(kMaxReplyLen + 1, 'x')), R"({"error":"Reply too large","status":1})");
}

// The character scan comes before the length check, so 999999 digits followed by 0x7F report the
// character and not the length. Eight spaces pass, 0x20 being the lowest accepted value. The
// literal after \x1f is split because the digits that follow would otherwise be read as part of
// the escape.
TEST(Helpers, PinCheck) {
  const struct {
    std::string pin;
    const char* error;
  } cases[] = {
      {"        ", nullptr},
      {"~~~~~~~~", nullptr},  // 0x7E, the last printable character
      {"1234567\x7f", "PIN must contain only printable ASCII characters"},  // DEL
      {"\x1f" "2345678", "PIN must contain only printable ASCII characters"},
      {"1234567", "PIN length must be exactly 8 characters"},
      {"123456789", "PIN length must be exactly 8 characters"},
      {"1234\t678", "PIN must contain only printable ASCII characters"},
      {"1234\xc3\xa9" "78", "PIN must contain only printable ASCII characters"},
      {"", "PIN cannot be empty"},
      // Long texts are scanned, not matched by a recursive pattern.
      {std::string(40000, '7'), "PIN length must be exactly 8 characters"},
      {std::string(1000000, '7'), "PIN length must be exactly 8 characters"},
      {std::string(999999, '7') + "\x7f", "PIN must contain only printable ASCII characters"},
  };
  for (const auto& c : cases) {
    std::string error;
    // The failure message shows 16 characters at most, as some of these PINs are a million long.
    EXPECT_EQ(is_valid_pin(c.pin, &error), c.error == nullptr) << c.pin.substr(0, 16);
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(Helpers, HexAndBoundedText) {
  const uint8_t b = 0x0A;
  // Three characters are the least that hold one byte: two digits and the closing NUL.
  char one[3];
  ASSERT_TRUE(bin_2_hex(&b, 1, one));
  EXPECT_STREQ(one, "0A");
  char small[3] = {'x', 'x', 'x'};
  const uint8_t two[2] = {1, 2};
  // Two bytes need five characters; (3 - 1) / 2 allows one, so the call refuses before it writes
  // and the array keeps its content.
  EXPECT_FALSE(bin_2_hex(two, 2, small));
  EXPECT_EQ(small[0], 'x');

  uint8_t out[2] = {0xEE, 0xEE};
  ASSERT_TRUE(hex_2_bin("0a1B", 4, out, 2));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x1B);
  uint8_t untouched[2] = {0xEE, 0xEE};
  // Odd length, a bad digit and too little capacity are all found before the first write, so the
  // output stays as it was, even for "0g" whose first digit is valid.
  EXPECT_FALSE(hex_2_bin("0a1", 3, untouched, 2));
  EXPECT_FALSE(hex_2_bin("0g", 2, untouched, 2));
  EXPECT_FALSE(hex_2_bin("0a1b", 4, untouched, 1));
  EXPECT_EQ(untouched[0], 0xEE);

  // No NUL in the array: the scan stops at its size, 4, and does not read past it.
  const char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(bounded_c_string(full), "abcd");
  const char cut[4] = {'a', '\0', 'c', 'd'};
  EXPECT_EQ(bounded_c_string(cut), "a");
  EXPECT_TRUE(is_valid_atr_length(0));
  EXPECT_TRUE(is_valid_atr_length(255));
  EXPECT_FALSE(is_valid_atr_length(256));
  EXPECT_FALSE(is_valid_atr_length(-1));
  EXPECT_EQ(get_sc_m_of_n_shadow_len(1), 27u);
  EXPECT_EQ(get_sc_m_of_n_shadow_len(2), 59u);
  // An unknown version has no material but still gets the 3 fixed bytes, so a result above zero
  // does not prove that the version is known.
  EXPECT_EQ(get_sc_m_of_n_shadow_len(3), 3u);
}

}  // namespace
}  // namespace velkornh
