// SPDX-License-Identifier: Apache-2.0
// The secret reader on a real terminal (a pseudo-terminal): the terminal's
// editing keys edit, control keys and escape sequences are never kept.
//
// The expected text of an edited entry is not written down by hand: the
// same keys are typed on a second pseudo-terminal in its ordinary line
// mode, and the line the kernel's own line editing hands out is the
// reference.
#include "secret_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console_input.h"
#include "console_io.h"

namespace {

using vq_test::CaptureConsole;
using vq_test::ConsoleOutput;

constexpr unsigned char kKill = 0x15;       // Ctrl-U
constexpr unsigned char kWordErase = 0x17;  // Ctrl-W
constexpr unsigned char kLiteral = 0x16;    // Ctrl-V
constexpr unsigned char kErase = 0x7f;      // Backspace

// A pseudo-terminal pair; the slave end is what a program reads.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    struct termios mode;
    EXPECT_EQ(tcgetattr(slave_, &mode), 0);
    // The usual keys of a Linux terminal, whatever this one was given.
    mode.c_cc[VINTR] = 3;
    mode.c_cc[VQUIT] = 0x1c;
    mode.c_cc[VERASE] = kErase;
    mode.c_cc[VKILL] = kKill;
    mode.c_cc[VEOF] = 4;
    mode.c_cc[VWERASE] = kWordErase;
    mode.c_cc[VLNEXT] = kLiteral;
    mode.c_cc[VSUSP] = 0x1a;
    mode.c_lflag |= ICANON | ISIG | IEXTEN;
    mode.c_iflag |= IUTF8;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    EXPECT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int slave() const { return slave_; }

  void Type(const std::string& keys) const {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Keys reach the slave as they are typed (the reader's own mode), so they
  // can be typed before the reader starts without the kernel editing them.
  void PassKeysThrough() const {
    struct termios mode;
    ASSERT_EQ(tcgetattr(slave_, &mode), 0);
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
  }

  // The line the kernel's line editing makes of keys (typed with a newline).
  std::string KernelLine(const std::string& keys) const {
    Type(keys + "\n");
    pollfd p{slave_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    char buf[512];
    const ssize_t n = read(slave_, buf, sizeof(buf));
    EXPECT_GT(n, 0);
    std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// The reader's answer to keys typed on a terminal.
struct Read {
  SecretAnswer answer;
  ConsoleOutput shown;
};

Read ReadOnTerminal(const std::string& keys, size_t max_chars = 16, EnterAlone enter = EnterAlone::kCancels) {
  Pty pty;
  pty.PassKeysThrough();
  pty.Type(keys);
  ResetConsoleInput();
  SetConsoleInputFd(pty.slave());
  SecretAnswer answer = SecretAnswer::Cancelled();
  ConsoleOutput shown = CaptureConsole([&] { answer = ReadSecret("Password: ", max_chars, enter); });
  SetConsoleInputFd(STDIN_FILENO);
  ResetConsoleInput();
  return {std::move(answer), shown};
}

std::string KernelEdit(const std::string& keys) {
  Pty pty;
  return pty.KernelLine(keys);
}

std::string Keys(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

const std::string kill_key(1, static_cast<char>(kKill));
const std::string word_erase(1, static_cast<char>(kWordErase));
const std::string literal(1, static_cast<char>(kLiteral));
const std::string erase(1, static_cast<char>(kErase));

TEST(ReadSecretOnATerminal, EditingKeysEditAsTheTerminalsOwnLineEditingDoes) {
  const std::vector<std::string> rows = {
      Keys({"ab", kill_key, "Right-pass1"}),
      Keys({"Right-pass1", kill_key}) + "again",
      Keys({"Right-pass1 oops", word_erase}),
      Keys({"Right-pass1-oops", word_erase}),
      Keys({"two words  ", word_erase}),
      Keys({"a x_y9.z!!", word_erase, word_erase}),
      Keys({"ab-\xC3\xB8", word_erase}),
      Keys({"ab \xC3\xB8\xC3\xB8!", word_erase}),
      Keys({"sn\xC3\xB8w-sn\xC3\xB8", word_erase}),
      Keys({"abc", erase, "d"}),
      Keys({"p\xC3\xA9", erase, "e"}),
      Keys({"ab", literal, "c", "d"}),
      Keys({"ab", literal, "@", "d"}),
      Keys({"one two", word_erase, word_erase, "three"}),
      Keys({"x", kill_key, kill_key, "y", erase, erase, "zz"}),
      // Characters of three and four bytes: one erase takes all of one back.
      Keys({"ab\xE2\x82\xAC", erase, "c"}),
      Keys({"ab\xF0\x9F\x98\x80", erase, "c"}),
      Keys({"\xE2\x82\xAC\xF0\x9F\x98\x80x", erase, erase, "y"}),
      Keys({"a\xF0\x9F\x98\x80\xE2\x82\xAC", erase, erase, erase, "b"}),
      Keys({"ab-\xE2\x82\xAC\xF0\x9F\x98\x80", word_erase}),
      Keys({"ab \xF0\x9F\x98\x80\xE2\x82\xAC!", word_erase, "c"}),
      Keys({"p\xE2\x82\xAC\xF0\x9F\x98\x80q", literal, "\xE2\x82\xAC"}),
  };
  for (const std::string& keys : rows) {
    const std::string expected = KernelEdit(keys);
    ASSERT_FALSE(expected.empty());
    Read r = ReadOnTerminal(keys + "\r");
    ASSERT_TRUE(r.answer.typed()) << testing::PrintToString(keys) << "\n" << r.shown.err;
    EXPECT_EQ(std::string(r.answer.text().view()), expected) << testing::PrintToString(keys);
    EXPECT_EQ(r.shown.err, "");
  }
}

TEST(ReadSecretOnATerminal, TheStarsOnTheScreenFollowTheEdits) {
  Read r = ReadOnTerminal(Keys({"ab", kill_key, "cd e", word_erase, "\xC3\xA9", erase, "f\r"}));
  ASSERT_TRUE(r.answer.typed());
  EXPECT_EQ(r.shown.out, "Password: **\b \b\b \b****\b \b*\b \b*\n");
  // One star for a character of three or four bytes, one taken back.
  r = ReadOnTerminal(Keys({"\xE2\x82\xAC\xF0\x9F\x98\x80", erase, erase, "g\r"}));
  ASSERT_TRUE(r.answer.typed());
  EXPECT_EQ(r.shown.out, "Password: **\b \b\b \b*\n");
}

TEST(ReadSecretOnATerminal, ControlKeysAndEscapeSequencesAreRefusedAndNeverKept) {
  const std::string refused = "\nControl keys and arrow or function keys cannot be part of a secret.\n";
  struct Row {
    const char* what;
    std::string keys;
  };
  const std::vector<Row> rows = {
      {"left arrow", "Right-\x1b[Dpass1\r"},
      {"up arrow (application mode)", "Right-pass1\x1bOA\r"},
      {"delete key", "Right\x1b[3~-pass1\r"},
      {"function key F5", "\x1b[15~Right-pass1\r"},
      {"escape alone", "Right\x1b-pass1\r"},
      {"tab", "Right\t-pass1\r"},
      {"literal-next then a control key", Keys({"Right", literal, "\x01", "-pass1\r"})},
      {"literal-next then ENTER", Keys({"Right-pass1", literal, "\r", "\r"})},
      {"literal-next then DEL", Keys({"Right", literal, erase, "-pass1\r"})},
      {"literal-next then backspace", Keys({"Right", literal, "\b", "-pass1\r"})},
      {"literal-next then tab", Keys({"Right", literal, "\t", "-pass1\r"})},
      {"literal-next then escape", Keys({"Right", literal, "\x1b", "-pass1\r"})},
      {"literal-next then kill-line", Keys({"Right", literal, kill_key, "-pass1\r"})},
      {"literal-next then word-erase", Keys({"Right", literal, word_erase, "-pass1\r"})},
      {"literal-next then literal-next", Keys({"Right", literal, literal, "-pass1\r"})},
      {"literal-next then suspend", Keys({"Right", literal, "\x1a", "-pass1\r"})},
      {"literal-next then interrupt", Keys({"Right", literal, "\x03", "-pass1\r"})},
      {"literal-next then end-of-file", Keys({"Right", literal, "\x04", "-pass1\r"})},
      {"literal-next then quit", Keys({"Right", literal, "\x1c", "-pass1\r"})},
      {"literal-next then line feed", Keys({"Right-pass1", literal, "\n", "\r"})},
      {"a control key erased again", "Right-pass1\x02\x7f\r"},
  };
  for (const Row& row : rows) {
    Read r = ReadOnTerminal(row.keys);
    EXPECT_TRUE(r.answer.cancelled()) << row.what;
    EXPECT_EQ(r.answer.size(), 0u) << row.what;
    EXPECT_EQ(r.shown.err, refused) << row.what;
  }
}

TEST(ReadSecretOnATerminal, KillLineStartsARefusedEntryAfresh) {
  Read r = ReadOnTerminal(Keys({"Right\x1b[D", kill_key, "Right-pass1\r"}));
  ASSERT_TRUE(r.answer.typed()) << r.shown.err;
  EXPECT_EQ(std::string(r.answer.text().view()), "Right-pass1");
}

TEST(ReadSecretOnATerminal, CancelKeysStillActInsideABrokenEscapeSequence) {
  for (const char* keys : {"ab\x1b[\x03", "ab\x1b\x04", "ab\x1bO\x1c"}) {
    Read r = ReadOnTerminal(keys);
    EXPECT_TRUE(r.answer.cancelled()) << testing::PrintToString(std::string(keys));
    EXPECT_EQ(r.shown.err, "\nOperation cancelled!\n");
  }
  // ENTER ends a sequence cut short; the entry is refused, not continued.
  Read r = ReadOnTerminal("ab\x1b[1;\rcd\r");
  EXPECT_TRUE(r.answer.cancelled());
}

TEST(ReadSecretOnATerminal, EditedAwayEntriesAreEmptyOrCancelledAsThePromptSays) {
  for (const std::string& keys : {Keys({"abc", kill_key, "\r"}), Keys({"abc", word_erase, "\r"})}) {
    EXPECT_TRUE(ReadOnTerminal(keys).answer.cancelled());
    EXPECT_TRUE(ReadOnTerminal(keys, 16, EnterAlone::kOffered).answer.empty());
  }
}

TEST(ReadSecretOnATerminal, TheFieldsLimitCountsWhatIsLeftAfterTheEdits) {
  // Nineteen keys typed, sixteen left: within a field of sixteen.
  Read r = ReadOnTerminal(Keys({"abc", kill_key, "0123456789abcdef\r"}));
  ASSERT_TRUE(r.answer.typed()) << r.shown.err;
  EXPECT_EQ(r.answer.size(), 16u);
  r = ReadOnTerminal("0123456789abcdefg\r");
  EXPECT_TRUE(r.answer.cancelled());
  EXPECT_EQ(r.shown.err, "\nToo many bytes! At most 16 may be typed (an accented letter takes 2, some symbols 3 or 4).\n");
}

TEST(ReadSecretOnATerminal, TheTerminalsOwnKeysAreTheEditingKeys) {
  // A terminal whose kill key is '@' and erase key is '#' (old settings):
  // those edit; Ctrl-U is still no text.
  Pty pty;
  struct termios mode;
  ASSERT_EQ(tcgetattr(pty.slave(), &mode), 0);
  mode.c_cc[VKILL] = '@';
  mode.c_cc[VERASE] = '#';
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &mode), 0);
  pty.PassKeysThrough();
  pty.Type("xy@Right-pass1#1\r");
  ResetConsoleInput();
  SetConsoleInputFd(pty.slave());
  SecretAnswer a = SecretAnswer::Cancelled();
  CaptureConsole([&] { a = ReadSecret("Password: ", 16); });
  pty.Type("ab" + kill_key + "cd\r");
  SecretAnswer b = SecretAnswer::Cancelled();
  CaptureConsole([&] { b = ReadSecret("Password: ", 16); });
  SetConsoleInputFd(STDIN_FILENO);
  ResetConsoleInput();
  ASSERT_TRUE(a.typed());
  EXPECT_EQ(std::string(a.text().view()), "Right-pass1");
  ASSERT_TRUE(b.typed());
  EXPECT_EQ(std::string(b.text().view()), "cd");
}

TEST(ReadNewSecretOnATerminal, BothEntriesAreEditedBeforeTheyAreCompared) {
  Pty pty;
  pty.PassKeysThrough();
  pty.Type(Keys({"ab", kill_key, "Right-pass1\r", "Right-pass1 x", word_erase, erase, "\r"}));
  ResetConsoleInput();
  SetConsoleInputFd(pty.slave());
  SecretAnswer a = SecretAnswer::Cancelled();
  NewSecretPrompt ask{"Password: ", "Confirm password: ", 16};
  ConsoleOutput o = CaptureConsole([&] { a = ReadNewSecret(ask); });
  SetConsoleInputFd(STDIN_FILENO);
  ResetConsoleInput();
  ASSERT_TRUE(a.typed()) << o.err;
  EXPECT_EQ(std::string(a.text().view()), "Right-pass1");
}

// The prompts of the console whose typed value the pseudo-terminal tests of
// tests/e2e cannot see where it lands (test_console_secret_editing.py keeps
// the inventory of every caller and points here by name): each prompt with
// its field and its ENTER rule, edited as a person would.
TEST(ReadSecretOnATerminal, EveryPromptOfTheInventoryKeepsOnlyWhatTheEditsLeave) {
  struct Prompt {
    const char* name;
    const char* prompt;
    size_t max_chars;
    EnterAlone enter;
  };
  const Prompt prompts[] = {
      {"client certificate key password", "Private key password:", 128, EnterAlone::kOffered},
      {"login OTP", "OTP [optional, ENTER for none]: ", 16, EnterAlone::kOffered},
      {"other HSM password", "HSM User Password:", 16, EnterAlone::kCancels},
      {"other HSM OTP", "OTP [optional, ENTER for none]: ", 16, EnterAlone::kOffered},
      {"SafeKeeping share", "", 64, EnterAlone::kCancels},
      {"SPB PKCS#12 import", "Private key password: ", 128, EnterAlone::kOffered},
      {"SPB PKCS#12 export", "Password (ENTER for clear text export): ", 128, EnterAlone::kOffered},
      {"SPB PKCS#8 import", "Password (ENTER for clear text import): ", 16, EnterAlone::kOffered},
      {"HSM backup", "Password: ", 32, EnterAlone::kCancels},
      {"HSM restore", "Password: ", 32, EnterAlone::kCancels},
      {"replication password", "HSM User Password:", 16, EnterAlone::kCancels},
      {"self-test SVault secret", "Secret: ", 256, EnterAlone::kCancels},
      {"self-test OTP", "OTP: ", 16, EnterAlone::kCancels},
      {"access token", "Access Token: ", 269, EnterAlone::kCancels},
      {"smart-card PIN change", "Please, enter current PIN: ", 8, EnterAlone::kCancels},
      {"smart-card PIN", "PIN: ", 8, EnterAlone::kCancels},
      {"token resync OTP", "Enter OTP: ", 16, EnterAlone::kCancels},
      {"token resync next OTP", "Enter Next OTP: ", 16, EnterAlone::kCancels},
      {"key backup", "\nPassword: ", 32, EnterAlone::kCancels},
      {"key restore", "Password: ", 32, EnterAlone::kCancels},
      {"PKCS#8 export", "Password (8-16 characters or ENTER for clear text export): ", 16, EnterAlone::kOffered},
      {"PKCS#8 import", "Password (ENTER for clear text import): ", 16, EnterAlone::kOffered},
      {"PKCS#12 export", "Password (ENTER for clear text export): ", 128, EnterAlone::kOffered},
      {"PKCS#12 import", "Private key password: ", 127, EnterAlone::kOffered},
      {"transport key value", "Transport Key Value: ", 257, EnterAlone::kCancels},
      {"telemetry bind key", "Bind key: ", 1023, EnterAlone::kCancels},
      {"clear key material", "Key material (32 hexadecimal characters):\n\n", 4095, EnterAlone::kCancels},
      {"clear key part", "Key material Part 1 (32 hexadecimal characters):\n\n", 4095, EnterAlone::kCancels},
  };
  const std::string typed = "Pw-12";
  const struct {
    const char* what;
    std::string keys;
  } edits[] = {
      {"kill-line", "wrong" + kill_key + typed},
      {"word-erase", typed + " oops" + word_erase},
      {"arrow key", typed.substr(0, 2) + "\x1b[D" + typed.substr(2)},
  };
  for (const Prompt& p : prompts) {
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(p.name) + ", " + e.what);
      Pty pty;
      pty.PassKeysThrough();
      pty.Type(e.keys + "\r");
      ResetConsoleInput();
      SetConsoleInputFd(pty.slave());
      SecretAnswer a = SecretAnswer::Cancelled();
      const ConsoleOutput o = CaptureConsole([&] { a = ReadSecret(p.prompt, p.max_chars, p.enter); });
      SetConsoleInputFd(STDIN_FILENO);
      ResetConsoleInput();
      EXPECT_EQ(o.out.rfind(p.prompt, 0), 0u) << o.out;
      if (e.keys.find('\x1b') != std::string::npos) {
        EXPECT_TRUE(a.cancelled());
        EXPECT_EQ(a.size(), 0u);
        continue;
      }
      ASSERT_TRUE(a.typed()) << o.err;
      EXPECT_EQ(std::string(a.text().view()), KernelEdit(e.keys));
    }
  }
}

// A field takes a secret only with room for its terminator; one that does
// not fit leaves the field wiped, never a text without its end.
TEST(CopySecret, NeedsRoomForTheTerminator) {
  const struct {
    const char* typed;
    size_t size;
    bool fits;
  } cases[] = {
      {"abcd", 5, true},   // 4 characters and the terminator
      {"abcd", 4, false},  // no room for the terminator
      {"abcd", 3, false},
      {"", 1, true},
      {"a", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " into " + std::to_string(c.size));
    char field[8];
    std::memset(field, 'x', sizeof(field));
    const SecretAnswer answer = SecretAnswer::Typed(vq::SecureString(std::string_view(c.typed)));
    EXPECT_EQ(CopySecret(answer, field, c.size), c.fits);
    if (c.fits) {
      EXPECT_EQ(std::string(field), c.typed);
    } else {
      for (size_t i = 0; i < c.size; ++i) EXPECT_EQ(field[i], '\0') << i;
    }
    EXPECT_EQ(field[c.size], 'x') << "nothing past the field is written";
  }
  // Not typed: the field is wiped and taken as empty.
  char field[4] = {'x', 'x', 'x', 'x'};
  EXPECT_TRUE(CopySecret(SecretAnswer::Cancelled(), field, 3));
  EXPECT_EQ(std::string(field, 3), std::string(3, '\0'));
}

}  // namespace
