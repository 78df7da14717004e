// SPDX-License-Identifier: Apache-2.0
#include "common/config_bag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/log_file.h"
#include "files/profile_ini.h"
#include "vq_csp_helper.h"
#include "vq_pwd_cipher.h"

namespace {

// The stored-password form computed here with a plain RC4 of the test's own.
std::string StoredForm(const std::string& password, const std::string& key_hex) {
  unsigned char key[16], s[256];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % 16]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out;
  char hex[3];
  for (size_t k = 0, i = 0, j = 0; k < password.size(); ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    std::snprintf(hex, sizeof(hex), "%02X", static_cast<unsigned char>(password[k]) ^ s[(s[i] + s[j]) & 0xFF]);
    out += hex;
  }
  return out;
}

class ConfigBagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vq-cbag-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/velkor_hsm_csp.ini";
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "HSM_LOG_DIR", "HSM_LOG_DEBUG", "HSM_LOG_LEVEL",
                             "HSM_CSP_LOGLEVEL", "HSM_PWD_CIPHER_KEY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::string("=") + v : "");
      ::unsetenv(name);
    }
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value.empty()) ::unsetenv(name.c_str());
      else ::setenv(name.c_str(), value.c_str() + 1, 1);
    }
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ConfigBagTest, NoFileKeepsTheDefaults) {
  auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  CConfigBag& bag = *bag_owner;
  EXPECT_FALSE(bag.IsLoaded());
  EXPECT_EQ(bag.GetPort(), 4433);
  EXPECT_EQ(bag.GetSessionTimeout(), 240);
  EXPECT_EQ(bag.GetDebugLevel(), 1000);
  EXPECT_EQ(bag.GetEncSession(), 1);
  EXPECT_EQ(bag.GetAutoReconnect(), 1);
  EXPECT_STREQ(bag.GetLogFile(), (dir_ + "/state/VelkorNetworks/log/VQ_HsmCsp.log").c_str());
  EXPECT_FALSE(std::filesystem::exists(path_)) << "an unread file is never written";
}

TEST_F(ConfigBagTest, GeneralSectionRoundTrip) {
  Write("[general]\r\nuser=operator\r\nhost=10.1.2.3\r\nport=4434\r\ntimeout=7\r\nvs_url=https://vs.example\r\n"
        "vs_timeout=900\r\ndebug=2\r\nlog_path=/var/log/csp.log\r\nshow_dlg=1\r\nenc_section=0\r\nefs_check=1\r\n"
        "spb_mode=1\r\nkeep_alive=1\r\nsess_timeout=30\r\nauto_reconnect=0\r\nshort_lived_session=1\r\n"
        "thread_safe=1\r\nforce_legacy_key_spec=1\r\nother_program_key=kept\r\n");
  auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  CConfigBag& bag = *bag_owner;
  ASSERT_TRUE(bag.IsLoaded());
  EXPECT_STREQ(bag.GetUserId(), "operator");
  EXPECT_STREQ(bag.GetHost(), "10.1.2.3");
  EXPECT_EQ(bag.GetPort(), 4434);
  EXPECT_EQ(bag.GetTimeout(), 7);
  EXPECT_STREQ(bag.GetVSAddress(), "https://vs.example");
  EXPECT_EQ(bag.GetVSTimeout(), 900u);
  EXPECT_EQ(bag.GetDebugLevel(), 2);
  EXPECT_STREQ(bag.GetLogFile(), "/var/log/csp.log");
  EXPECT_EQ(bag.GetShowDlg(), 1);
  EXPECT_EQ(bag.GetEncSession(), 0);
  EXPECT_EQ(bag.GetSPBMode(), 1);
  EXPECT_EQ(bag.GetKeepAlive(), 1);
  EXPECT_EQ(bag.GetSessionTimeout(), 30);
  // Reconnection follows short-lived sessions whatever the file says.
  EXPECT_EQ(bag.GetAutoReconnect(), 1);
  EXPECT_EQ(bag.GetShortLivedSession(), 1);
  EXPECT_EQ(bag.GetThreadLock(), 1);
  EXPECT_EQ(bag.GetForceLegacyKeySpec(), 1);
  ASSERT_TRUE(bag.write());
  const std::string text = Read();
  // Lines the provider does not own stay; its own keys are written back,
  // with the file's CR LF line ends.
  for (const char* line : {"user=operator\r\n", "other_program_key=kept\r\n", "auto_reconnect=0\r\n", "debug=2\r\n",
                           "log_path=/var/log/csp.log\r\n", "host=10.1.2.3\r\n", "port=4434\r\n",
                           "sess_timeout=30\r\n", "short_lived_session=1\r\n", "force_legacy_key_spec=1\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("\n", text.find("\n") + 1) - 1, text.find("\r", text.find("\n") + 1)) << "CR LF kept";
  auto again_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  CConfigBag& again = *again_owner;
  EXPECT_STREQ(again.GetHost(), "10.1.2.3");
  EXPECT_EQ(again.GetShortLivedSession(), 1);
}

TEST_F(ConfigBagTest, ValueRules) {
  struct Case {
    const char* line;
    int enc;
    int timeout;
    const char* host;
  } cases[] = {
      {"enc_section=\nsess_timeout=abc\n", 1, 240, ""},
      {"enc_section=x1\nsess_timeout=0\n", 1, 240, ""},
      {"enc_section=0\nsess_timeout=-5\n", 0, 240, ""},
      {"sess_timeout=10\nhost=h\nhost=last-wins\n", 1, 10, "last-wins"},
      // A host longer than its field is refused, never cut.
      {"host=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
       1, 240, ""},
  };
  for (const Case& c : cases) {
    Write(std::string("[general]\n") + c.line);
    auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  CConfigBag& bag = *bag_owner;
    bag.disable_autosave();
    EXPECT_EQ(bag.GetEncSession(), c.enc) << c.line;
    EXPECT_EQ(bag.GetSessionTimeout(), c.timeout) << c.line;
    EXPECT_STREQ(bag.GetHost(), c.host) << c.line;
  }
}

// Each number field takes the range of the library's setting it stands for
// (the port: 1 to 65535); a value past it is refused as text that is not a
// number is: the field reads 0, the port keeps 4433. A sign the field has no
// use for ('+' always, '-' where no value is negative) is refused too.
TEST_F(ConfigBagTest, NumberFieldsTakeTheLibrarysRanges) {
  struct Case {
    const char* line;
    int32_t port, timeout;
    DWORD vs_timeout;
    int32_t debug;
  } cases[] = {
      // debug -1 is the library's "not set": no log.
      {"port=1\ntimeout=0\nvs_timeout=0\ndebug=-1\n", 1, 0, 0, 1000},
      {"port=65535\ntimeout=2147483647\nvs_timeout=2147483647\ndebug=1000\n", 65535, 2147483647, 2147483647u, 1000},
      {"port=0\ntimeout=-1\nvs_timeout=-1\ndebug=-2\n", 4433, 0, 0, 0},
      {"port=65536\ntimeout=2147483648\nvs_timeout=2147483648\ndebug=1001\n", 4433, 0, 0, 0},
      {"port=-1\nvs_timeout=4294967295\n", 4433, 0, 0, 1000},
      {"port=70000\nvs_timeout=4294967297\n", 4433, 0, 0, 1000},
      {"port=007\nvs_timeout=9\n", 7, 0, 9, 1000},
      {"port=+1\nvs_timeout=+9\ntimeout=+5\n", 4433, 0, 0, 1000},
      {"port=4434\ndebug=+2\n", 4434, 0, 0, 0},
      {"port=-0\nvs_timeout=1e3\n", 4433, 0, 0, 1000},
      // Blanks around '=' and at a line's end are the file's, dropped as the
      // line is read.
      {"port=0x10\nvs_timeout= 7\ntimeout=7 \n", 4433, 7, 7, 1000},
      {"port=1abc\nvs_timeout=18446744073709551616\n", 4433, 0, 0, 1000},
      {"port=\n", 4433, 0, 0, 1000},
  };
  for (const Case& c : cases) {
    Write(std::string("[general]\n") + c.line);
    auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
    CConfigBag& bag = *bag_owner;
    bag.disable_autosave();
    EXPECT_EQ(bag.GetPort(), c.port) << c.line;
    EXPECT_EQ(bag.GetTimeout(), c.timeout) << c.line;
    EXPECT_EQ(bag.GetVSTimeout(), c.vs_timeout) << c.line;
    EXPECT_EQ(bag.GetDebugLevel(), c.debug) << c.line;
  }
  Write("[general]\nport=" + std::string(300, '9') + "\n");
  auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  bag_owner->disable_autosave();
  EXPECT_EQ(bag_owner->GetPort(), 4433);
}

TEST_F(ConfigBagTest, StoredPasswordAndCredentials) {
  const std::string stored = StoredForm("s3cret-pw", vq::kDefaultPwdKeyHex);
  uint8_t key[vq::kPwdKeyLen];
  ASSERT_TRUE(vq::LoadPwdCipherKey(key));
  EXPECT_EQ(vq::cipher_usr_pwd("s3cret-pw", key), stored);
  Write("[general]\nuser=fileuser\npassword=" + stored + "\nhost=h\n");
  {
    auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  CConfigBag& bag = *bag_owner;
    EXPECT_STREQ(bag.GetPwd(), "s3cret-pw");
    EXPECT_TRUE(bag.IsPwdFromIni());
  }
  // The credential store wins over the file.
  ASSERT_TRUE(write_csp_credential(false, "storeuser", "from-store"));
  ASSERT_TRUE(write_csp_credential(true, "ignored", "api-token-1"));
  auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  CConfigBag& bag = *bag_owner;
  EXPECT_STREQ(bag.GetUserId(), "storeuser");
  EXPECT_STREQ(bag.GetPwd(), "from-store");
  EXPECT_FALSE(bag.IsPwdFromIni());
  EXPECT_STREQ(bag.GetVSAPIToken(), "api-token-1");
  ASSERT_TRUE(bag.write());
  EXPECT_EQ(Read().find("from-store"), std::string::npos);
  EXPECT_EQ(Read().find("api-token-1"), std::string::npos);
}

// A store that others may read is refused; the provider's log names it with
// the mode found and the one needed. The first read of the configuration
// comes before the log is open, so the provider's Log() must tell it again.
TEST_F(ConfigBagTest, RefusedCredentialStoreIsNamedInTheLog) {
  struct Case {
    const char* part;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"/credentials", 0644, "must be owned by the user with mode 0600 (has 0644)"},
      {"", 0755, "must be owned by the user with mode 0700 (has 0755)"},
  };
  const std::string log_path = dir_ + "/csp.log";
  for (const Case& c : cases) {
    Write("[general]\nuser=fileuser\nhost=h\n");
    ASSERT_TRUE(write_csp_credential(false, "storeuser", "from-store"));
    ASSERT_TRUE(write_csp_credential(true, "ignored", "api-token-1"));
    const std::string target = dir_ + "/config/velkor" + c.part;
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0) << target;
    auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
    EXPECT_STREQ(bag->GetUserId(), "fileuser") << c.reason;
    EXPECT_STREQ(bag->GetPwd(), "");
    EXPECT_STREQ(bag->GetVSAPIToken(), "");
    EXPECT_NE(bag->store_refusal().find(c.reason), std::string::npos) << bag->store_refusal();

    std::filesystem::remove(log_path);
    ASSERT_TRUE(CLogFile::instance().OpenLog(log_path.c_str(), CLogFile::LERROR, false));
    bag->Log();
    CLogFile::instance().CloseLog();
    std::ifstream in(log_path);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("Credential store not read: "), std::string::npos) << log.str();
    EXPECT_NE(log.str().find(c.reason), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("from-store"), std::string::npos);
    std::filesystem::remove_all(dir_ + "/config");
  }
}

TEST_F(ConfigBagTest, EnvironmentDecidesTheLog) {
  Write("[general]\ndebug=0\nlog_path=/file/log.txt\n");
  struct Case {
    const char* dir;
    const char* debug_dir;
    const char* level;
    const char* csp_level;
    int expected_level;
    std::string expected_file;
    bool to_stdout;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, 0, "/file/log.txt", false},
      {"StdOut", nullptr, nullptr, nullptr, 2, "StdOut", true},
      {"stdout", nullptr, "3", nullptr, 2, "stdout", true},
      {"stdout", nullptr, "3", "0", 0, "stdout", true},
      {nullptr, "/logs", "1000", nullptr, 1000, "/logs/voraxcsp.log", false},
      // An empty folder is ignored (it would mean the root folder).
      {"", nullptr, nullptr, nullptr, 0, "/file/log.txt", false},
      {"", "/logs", nullptr, nullptr, 2, "/logs/voraxcsp.log", false},
  };
  for (const Case& c : cases) {
    for (auto [name, value] : {std::pair{"HSM_LOG_DIR", c.dir}, std::pair{"HSM_LOG_DEBUG", c.debug_dir},
                               std::pair{"HSM_LOG_LEVEL", c.level}, std::pair{"HSM_CSP_LOGLEVEL", c.csp_level}}) {
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
    auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  CConfigBag& bag = *bag_owner;
    EXPECT_EQ(bag.GetDebugLevel(), c.expected_level) << c.expected_file;
    EXPECT_EQ(bag.GetLogFile(), c.expected_file);
    EXPECT_EQ(bag.IsStdoutLog(), c.to_stdout);
    // What the environment chose never reaches the file.
    ASSERT_TRUE(bag.write());
    EXPECT_NE(Read().find("debug=0\n"), std::string::npos);
    EXPECT_NE(Read().find("log_path=/file/log.txt\n"), std::string::npos);
  }
}

// The log levels the provider reads: text that is not a whole number in int
// (2^31, 2^32 + 1, 1abc, yes, empty) leaves the level at its default instead
// of a wrapped or partial value.
TEST_F(ConfigBagTest, LogLevelNumbersAgainstTheHardTexts) {
  Write("[general]\ndebug=0\n");
  for (const char* name : {"HSM_LOG_LEVEL", "HSM_CSP_LOGLEVEL"}) {
    for (const char* text : {"2147483648", "4294967297", "1abc", "yes", "", "0x3", " 3"}) {
      ::setenv("HSM_LOG_DIR", "stdout", 1);
      ::unsetenv("HSM_LOG_LEVEL");
      ::unsetenv("HSM_CSP_LOGLEVEL");
      ::setenv(name, text, 1);
      auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
      EXPECT_EQ(bag->GetDebugLevel(), 2) << name << "=\"" << text << '"';
    }
    // The largest and the smallest the reading takes are read whole.
    for (const auto& [text, level] : {std::pair{"0", 0}, std::pair{"1000", 1000}}) {
      ::setenv(name, text, 1);
      auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
      EXPECT_EQ(bag->GetDebugLevel(), level) << name << "=\"" << text << '"';
    }
    ::unsetenv(name);
  }
}

TEST_F(ConfigBagTest, Containers) {
  Write("[general]\nhost=h\n[containers]\nc1=abc\nc2=;exc2\nc3=sig3;exc3\nno-equals-line\n[vs_containers]\nv1=vsig;\n");
  auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  CConfigBag& bag = *bag_owner;
  char* id = nullptr;
  int index = -1;
  ASSERT_TRUE(bag.find_container("c1", false, &id, &index, CConfigBag::ksig));
  EXPECT_STREQ(id, "abc");
  EXPECT_EQ(index, 0);
  ASSERT_TRUE(bag.find_container("c1", false, &id, nullptr, CConfigBag::kexc));
  EXPECT_STREQ(id, "");
  ASSERT_TRUE(bag.find_container("c2", false, &id, nullptr, CConfigBag::kexc));
  EXPECT_STREQ(id, "exc2");
  EXPECT_FALSE(bag.find_container("C1", false, nullptr, nullptr, CConfigBag::ksig));
  EXPECT_TRUE(bag.find_container("v1", true, nullptr, nullptr, CConfigBag::ksig));
  EXPECT_EQ(bag.get_non_empty_container_count(false), 3);
  EXPECT_EQ(bag.get_non_empty_container_count(true), 1);

  // Deleting the first removes its line; the next one added follows the
  // last container line, and lines the provider does not read stay.
  ASSERT_TRUE(bag.del_container("c1", false));
  char name[kContainerNameLen];
  ASSERT_TRUE(bag.get_container(0, name, false, nullptr, CConfigBag::ksig));
  EXPECT_STREQ(name, "c2");
  ASSERT_TRUE(bag.add_container("c4", false, "sig4", CConfigBag::ksig));
  ASSERT_TRUE(bag.find_container("c4", false, nullptr, &index, CConfigBag::ksig));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(bag.add_container("c4", false, "again", CConfigBag::ksig)) << "one line per name";
  ASSERT_TRUE(bag.update_container("c4", false, "exc4", CConfigBag::kexc));
  EXPECT_FALSE(bag.get_container(3, name, false, nullptr, CConfigBag::ksig));
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(bag.update_container("none", false, "x", CConfigBag::kexc));
  EXPECT_FALSE(bag.del_container("none", false));
  const std::string text = Read();
  EXPECT_NE(text.find("[containers]\nc2=;exc2\nc3=sig3;exc3\nno-equals-line\nc4=sig4;exc4\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[vs_containers]\nv1=vsig;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("host=h\n"), std::string::npos);
}

// Container lines commented out by hand, with '#' or ';' and after blanks:
// no container, and nothing the log would call a faulty line.
TEST_F(ConfigBagTest, CommentedOutContainersAreNeitherReadNorNoted) {
  Write("[general]\nhost=h\n[containers]\n# old=s0;e0\n#k=s1;e1\n  # k=s2\n\t;k=s3\n; k=s4\nlive=s5;e5\n");
  auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
  bag->disable_autosave();
  EXPECT_FALSE(bag->find_container("k", false, nullptr, nullptr, CConfigBag::ksig));
  EXPECT_FALSE(bag->find_container("old", false, nullptr, nullptr, CConfigBag::ksig));
  char name[kContainerNameLen];
  ASSERT_TRUE(bag->get_container(0, name, false, nullptr, CConfigBag::ksig));
  EXPECT_STREQ(name, "live");
  EXPECT_FALSE(bag->get_container(1, name, false, nullptr, CConfigBag::ksig));
  EXPECT_EQ(bag->read_notes(), std::vector<std::string>{});
}

// A name written twice, as a hand edit that adds the new keys below the old
// line leaves it: the last line wins, as for every key of the file.
TEST_F(ConfigBagTest, ARepeatedContainerNameTakesItsLastLine) {
  const struct {
    const char* name;
    const char* section;
    const char* sig;
    const char* exc;
    int count;
  } rows[] = {
      {"second line", "c1=A;B\nc1=C;D\n", "C", "D", 1},
      {"second in another form", "c1=A;B\nc2=X\n  c1 = C ; D \n", "C", "D", 2},
      {"second without exchange key", "c1=A;B\nc1=C\n", "C", "", 1},
      {"three lines", "c1=A;B\nc1=C;D\nc1=E;F\n", "E", "F", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Write(std::string("[general]\nhost=h\n[containers]\n") + row.section);
    auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
    char* id = nullptr;
    ASSERT_TRUE(bag->find_container("c1", false, &id, nullptr, CConfigBag::ksig));
    EXPECT_STREQ(id, row.sig);
    ASSERT_TRUE(bag->find_container("c1", false, &id, nullptr, CConfigBag::kexc));
    EXPECT_STREQ(id, row.exc);
    EXPECT_EQ(bag->get_non_empty_container_count(false), row.count);
    // A change goes to the line the reader takes.
    ASSERT_TRUE(bag->update_container("c1", false, "NEW", CConfigBag::kexc));
    ASSERT_TRUE(bag->find_container("c1", false, &id, nullptr, CConfigBag::kexc));
    EXPECT_STREQ(id, "NEW");
  }
}

TEST_F(ConfigBagTest, SixThousandContainersAtMost) {
  std::string text = "[general]\nhost=h\n[containers]\n";
  for (int i = 0; i < 6002; ++i) text += "k" + std::to_string(i) + "=id" + std::to_string(i) + "\n";
  Write(text);
  auto bag_owner = std::make_unique<CConfigBag>(kCurrentUser, path_);
  CConfigBag& bag = *bag_owner;
  EXPECT_EQ(bag.get_non_empty_container_count(false), 6000);
  EXPECT_FALSE(bag.find_container("k6000", false, nullptr, nullptr, CConfigBag::ksig));
  // Said in the log, with the count left out: never silence.
  const std::string log_path = dir_ + "/limit.log";
  ASSERT_TRUE(CLogFile::instance().OpenLog(log_path.c_str(), CLogFile::LERROR, false));
  bag.Log();
  CLogFile::instance().CloseLog();
  std::stringstream log;
  log << std::ifstream(log_path).rdbuf();
  EXPECT_NE(log.str().find("[containers] holds more than 6000 containers; the 2 after the 6000th are not read."),
            std::string::npos)
      << log.str();
  const auto before = std::filesystem::last_write_time(path_);
  EXPECT_FALSE(bag.add_container("one-more", false, "id", CConfigBag::ksig));
  EXPECT_EQ(std::filesystem::last_write_time(path_), before);
}

// Containers of the longest names and ids, written with blanks around '='
// and ';' as people write them: up to 6000 are read whatever room their
// lines take, and those past the 6000th are the ones left out.
TEST_F(ConfigBagTest, TheLongestContainersAreReadInEveryForm) {
  const struct {
    const char* name;
    int count;
    const char* form;  // name, key, key
  } rows[] = {
      {"6000, plain", 6000, "%s=%s;%s\n"},
      {"6000, blanks", 6000, "  %s  =  %s  ;  %s  \n"},
      {"6000, tabs", 6000, "\t%s\t=\t%s\t;\t%s\t\n"},
      {"6002, blanks", 6002, "  %s  =  %s  ;  %s  \n"},
  };
  const std::string sig(kContainerKeyIdLen - 1, 'S'), exc(kContainerKeyIdLen - 1, 'E');
  auto name_of = [](int i) {
    std::string n = std::to_string(i);
    return std::string(kContainerNameLen - 1 - n.size(), 'n') + n;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = "[general]\nhost=h\n[containers]\n";
    char line[1024];
    for (int i = 0; i < row.count; ++i) {
      std::snprintf(line, sizeof(line), row.form, name_of(i).c_str(), sig.c_str(), exc.c_str());
      text += line;
    }
    Write(text);
    auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
    EXPECT_EQ(bag->get_non_empty_container_count(false), 6000);
    char* id = nullptr;
    ASSERT_TRUE(bag->find_container(name_of(5999).c_str(), false, &id, nullptr, CConfigBag::kexc));
    EXPECT_EQ(std::string(id), exc);
    EXPECT_FALSE(bag->find_container(name_of(6000).c_str(), false, nullptr, nullptr, CConfigBag::ksig));
  }
}

// What the first read refuses comes before the provider opens its log: it
// is kept, and written once the log is there (once, not again at the next
// Log). The levels of `debug` each give a log, the library's included.
TEST_F(ConfigBagTest, RefusalsOfTheFirstReadReachTheLog) {
  Write("[general]\nport=70000\ntimeout=-5\nHost=h\nhost h\nvs_timeout = 9\n[containers]\nk=a;b\nno-equals\n");
  CLogFile::instance().CloseLog();
  auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
  bag->disable_autosave();
  EXPECT_EQ(bag->GetPort(), 4433);
  EXPECT_EQ(bag->GetVSTimeout(), 9u);
  const std::string log_path = dir_ + "/first.log";
  ASSERT_TRUE(CLogFile::instance().OpenLog(log_path.c_str(), CLogFile::LERROR, false));
  bag->Log();
  bag->Log();
  CLogFile::instance().CloseLog();
  std::stringstream log;
  log << std::ifstream(log_path).rdbuf();
  const std::string said = log.str();
  for (const char* words : {"Value of 'port' is not a whole number from 1 to 65535; ignored.",
                            "Value of 'timeout' is not a whole number from 0 to 2147483647; ignored.",
                            "Key 'Host' ignored: the key is 'host' (letter case counts).",
                            "Line of [general] without '=' ignored: 'host h'",
                            "Line of [containers] without '=' ignored: 'no-equals'"}) {
    const size_t at = said.find(words);
    EXPECT_NE(at, std::string::npos) << words << "\n" << said;
    EXPECT_EQ(said.find(words, at + 1), std::string::npos) << "said twice: " << words;
  }
}

TEST_F(ConfigBagTest, EveryDebugLevelOfThePageGivesALog) {
  const struct {
    const char* value;
    int32_t level;  // the provider's
    bool logged;
  } cases[] = {{"0", 0, true},     {"1", 1, true},      {"2", 2, true},   {"3", 2, true},
               {"4", 2, true},     {"-1", 1000, false}, {"1000", 1000, false},
               // Not a level: errors only, so the refusal is seen.
               {"5", 0, true},     {"999", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Write(std::string("[general]\nhost=h\ndebug=") + c.value + "\n");
    auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
    bag->disable_autosave();
    EXPECT_EQ(bag->GetDebugLevel(), c.level);
    const std::string log_path = dir_ + "/level.log";
    std::filesystem::remove(log_path);
    CLogFile::instance().CloseLog();
    EXPECT_TRUE(CLogFile::instance().OpenLog(log_path.c_str(), bag->GetDebugLevel(), false));
    CSP_LOG(CLogFile::LERROR, "an error line");
    CLogFile::instance().CloseLog();
    EXPECT_EQ(std::filesystem::exists(log_path), c.logged);
  }
}

// The provider's file is written by the provider in every program that
// loads it and by the graphical console. A change is made on the file as it
// is when the change is made: what another program wrote after this one
// read the file (a container, a setting, a comment) stays.
TEST_F(ConfigBagTest, TheOtherProgramsChangesAndCommentsAreKept) {
  Write("; made by hand\n[general]\nhost=h\nport=4433\n# mine\n[containers]\n; first note\nc1=s1;e1\n");
  auto first = std::make_unique<CConfigBag>(kCurrentUser, path_);
  auto second = std::make_unique<CConfigBag>(kCurrentUser, path_);
  ASSERT_TRUE(first->add_container("from-first", false, "sf", CConfigBag::ksig));
  ASSERT_TRUE(second->add_container("from-second", false, nullptr, CConfigBag::kexc));
  // The graphical console's way: one section written through the reader.
  ASSERT_TRUE(vq::platform::WritePrivateProfileSection("general", "host=h\0port=5000\0", path_.c_str()));
  ASSERT_TRUE(first->update_container("from-second", false, "ef", CConfigBag::kexc));
  ASSERT_TRUE(second->del_container("c1", false));
  ASSERT_TRUE(first->add_container("v1", true, "vs", CConfigBag::ksig));
  const std::string text = Read();
  EXPECT_EQ(text,
            "; made by hand\n[general]\nhost=h\nport=5000\n# mine\n[containers]\n; first note\n"
            "from-first=sf;\nfrom-second=;ef\n[vs_containers]\nv1=vs;\n");
  // Each program's list follows the file after its own change.
  EXPECT_TRUE(first->find_container("from-second", false, nullptr, nullptr, CConfigBag::kexc));
  EXPECT_FALSE(second->find_container("c1", false, nullptr, nullptr, CConfigBag::kexc));
}

TEST_F(ConfigBagTest, ProcessesAddingContainersAtOnceLoseNone) {
  Write("[general]\nhost=h\n");
  constexpr int kProcs = 4, kEach = 25;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each process reads the file once, as a program loading the provider.
      auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
      int bad = 0;
      for (int i = 0; i < kEach; ++i)
        if (!bag->add_container(("p" + std::to_string(p) + "c" + std::to_string(i)).c_str(), false, "id",
                                CConfigBag::ksig))
          ++bad;
      ::_exit(bad);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    int status = 0;
    ASSERT_GT(::wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
  EXPECT_EQ(bag->get_non_empty_container_count(false), kProcs * kEach);
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(bag->find_container(("p" + std::to_string(p) + "c" + std::to_string(i)).c_str(), false, nullptr,
                                      nullptr, CConfigBag::ksig));
}

}  // namespace

namespace {

// The provider's HSM sessions are TLS whatever enc_section says (the
// library opens TLS without a flag, and the provider asks for it): the log
// names the session as it is, and says when the file's 0 is not followed.
class ConfigBagLogTest : public ConfigBagTest {};

TEST_F(ConfigBagLogTest, TheLogSaysTheSessionIsEncryptedWhateverEncSectionSays) {
  const struct {
    const char* line;
    bool not_followed;
  } cases[] = {{"enc_section=0\n", true}, {"enc_section=1\n", false}, {"", false}, {"enc_section=7\n", false}};
  const std::string log_path = dir_ + "/csp-enc.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Write(std::string("[general]\nhost=h\n") + c.line);
    auto bag = std::make_unique<CConfigBag>(kCurrentUser, path_);
    std::filesystem::remove(log_path);
    ASSERT_TRUE(CLogFile::instance().OpenLog(log_path.c_str(), CLogFile::LINFO, false));
    bag->Log();
    CLogFile::instance().CloseLog();
    std::ifstream in(log_path);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("Encrypted session               :Yes"), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("Encrypted session               :No"), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("enc_section=0 is not followed") != std::string::npos, c.not_followed) << log.str();
  }
}

}  // namespace
