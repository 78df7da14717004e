// SPDX-License-Identifier: Apache-2.0
// The two HTML reports: their lines, file names, folder and file mode.
#include "hsm/reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// The password here is the escaped form of a<b&c"'>: five of its characters become the entities
// &lt; &amp; &quot; &#39; and &gt;, and the letters stay. Neighbouring literals join with nothing
// between them, so the expected text is one unbroken line, without the CR LF that the saved file
// ends with.
constexpr const char* kInitLine =
    "<h2 style=\"text-align: center;\">This is your Tessel Initialization password:</h2>"
    "<h1 style=\"text-align: center;\"><span style=\"color: #ff0000;\">a&lt;b&amp;c&quot;&#39;&gt;</span></h1>"
    "<h2 style=\"text-align: center;\">Please keep it in a safe place!</h2>"
    "<h2 style=\"text-align: center;\">Serial Number: SN-1</h2>"
    "<h2 style=\"text-align: center;\">Date: 01/02/26 03:04:05 UTC</h2>"
    "<h2 style=\"text-align: center;\">Only the device administrators should have access to this password</h2>"
    "<h2 style=\"text-align: center;\">Atention! Without it you will not be able to initialize or recover the "
    "device</h2>";

// Both outside values are escaped here, the key K<script> and the & of the e-mail address, so
// neither can add markup to the page.
constexpr const char* kMasterLine =
    "<h2 style=\"text-align: center;\">This is the masterkey for your account:</h2>"
    "<h1 style=\"text-align: center;\"><span style=\"color: #ff0000;\">K&lt;script&gt;</span></h1>"
    "<h2 style=\"text-align: center;\">Please keep it in a safe place!</h2>"
    "<h2 style=\"text-align: center;\">email: a&amp;b@example.com</h2>"
    "<h2 style=\"text-align: center;\">Date: 01/02/26 03:04:05 UTC</h2>";

// The date is passed in as fixed text, which lets the whole line be compared without depending on
// the clock.
TEST(ReportLines, ExactHtmlWithOutsideTextsEscaped) {
  EXPECT_EQ(InitPasswordReportLine("a<b&c\"'>", "SN-1", "01/02/26 03:04:05 UTC").view(), kInitLine);
  EXPECT_EQ(MasterKeyReportLine("K<script>", "a&b@example.com", "01/02/26 03:04:05 UTC").view(), kMasterLine);
}

TEST(ReportLines, FileNamePartsKeepOnlySafeCharacters) {
  EXPECT_EQ(ReportFileNamePart("SN-0001_a"), "SN-0001_a");
  // With dots and slashes dropped, a serial number shaped like a path cannot lead out of the
  // reports folder.
  EXPECT_EQ(ReportFileNamePart("../../etc/passwd"), "etcpasswd");
  EXPECT_EQ(ReportFileNamePart("a b\\c/d.e\n"), "abcde");
  EXPECT_EQ(ReportFileNamePart(""), "");
}

// TZ is set to UTC so that the zone name can be matched literally. The variable is removed again
// afterwards, and tzset is called after each change because the C library keeps the zone it last
// read.
TEST(ReportLines, DateHasTwoDigitYearAndZoneName) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_TRUE(std::regex_match(ReportDate(), std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d UTC)"))) << ReportDate();
  ::unsetenv("TZ");
  ::tzset();
}

class ReportFiles : public vq_test::ConsoleEnvTest {
 protected:
  // The base SetUp comes first because every path here is built on the root_ it supplies. The two
  // ASSERT lines end SetUp on failure, and the test body is then skipped.
  void SetUp() override {
    ConsoleEnvTest::SetUp();
    Save("HOME", root_ + "/home");
    ASSERT_TRUE(MakeFolderPath(root_ + "/home/Docs"));
    ASSERT_TRUE(MakeFolderPath(root_ + "/config"));
    // $HOME is written out literally and is expanded only when the folder is looked up, so a test
    // that changes HOME moves the documents folder too.
    vq_test::WriteWholeFile(root_ + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  }
};

TEST_F(ReportFiles, WrittenOnceIntoTheDocumentsFolderForTheUserAlone) {
  EXPECT_EQ(GetAppDocumentsFolder(), root_ + "/home/Docs");
  vq_test::ScriptedInteraction ui;
  ASSERT_TRUE(SaveInitPasswordReport("Init-Pass-1", "SN/../77", "10.0.0.1"));
  // The second save has the same serial and so the same file. It must replace the first report,
  // not append to it: only Init-Pass-2 may be found below.
  ASSERT_TRUE(SaveInitPasswordReport("Init-Pass-2", "SN/../77", "10.0.0.1"));
  // "SN/../77" reaches the file name as SN77.
  const std::string path = root_ + "/home/Docs/tessel_init_password_SN77.html";
  const std::string content = vq_test::ReadWholeFile(path);
  EXPECT_EQ(content.find("Init-Pass-1"), std::string::npos);
  EXPECT_NE(content.find("Init-Pass-2"), std::string::npos);
  EXPECT_EQ(content.find("10.0.0.1"), std::string::npos);
  // The first CR LF lies at the last two bytes, which proves that the file is a single line and
  // that its end is written.
  EXPECT_EQ(content.find("\r\n"), content.size() - 2);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits alone; 0600 is read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].text, "A file with the initialization password has been saved to: " + path);
  EXPECT_EQ(ui.messages[0].title, "Initialization password file");
  EXPECT_EQ(ui.messages[0].kind, MessageKind::kInfo);

  ASSERT_TRUE(SaveMasterKeyReport("Master-Key", "me@example.com", "acc-9"));
  // The account id follows "key" directly, with no mark between them.
  const std::string master = root_ + "/home/Docs/velkor_cloud_master_keyacc-9.html";
  EXPECT_NE(vq_test::ReadWholeFile(master).find("Master-Key"), std::string::npos);
  ASSERT_EQ(ui.messages.size(), 3u);
  EXPECT_EQ(ui.messages[2].text, "A backup file with your master key been saved to: " + master);
  EXPECT_EQ(ui.messages[2].title, "Masterkey file");
  EXPECT_EQ(ui.messages[2].kind, MessageKind::kWarning);
}

TEST_F(ReportFiles, UnwritableFolderGivesFalseAndSaysWhereAndWhy) {
  // Neither the configured documents folder nor the home folder exists. The look-up falls back to
  // the home folder, so the message must name a path right under no-home, with the system's cause.
  vq_test::WriteWholeFile(root_ + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/missing\"\n");
  Save("HOME", root_ + "/no-home");
  vq_test::ScriptedInteraction ui;
  EXPECT_FALSE(SaveMasterKeyReport("Master-Key", "me@example.com", "acc"));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Error: The file " + root_ + "/no-home/velkor_cloud_master_keyacc.html could not be "
                                   "written: No such file or directory.");
  EXPECT_EQ(ui.messages[0].kind, MessageKind::kError);
}

}  // namespace
}  // namespace velkorcon
