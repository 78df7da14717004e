// SPDX-License-Identifier: Apache-2.0
// The console's HTTP transfers and update checks against the fake download
// service (tests/support/download_service.py).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <csignal>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "download_service_fixture.h"
#include "transfer/http_transfer.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "transfer/update_check.h"
#include "stores/file_writes.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Cancels once the bar reaches `cancel_at` per cent, or after
// `cancel_unknown` calls that left the bar as it was (the size not known).
class FakeProgress final : public TransferProgress {
 public:
  // Both limits default to -1, which switches them off, so a plain FakeProgress() never asks for a
  // cancel. FakeProgress(40) sets only the percentage limit, and FakeProgress(-1, 3) only the
  // limit on calls without a percentage.
  explicit FakeProgress(int cancel_at = -1, int cancel_unknown = -1)
      : cancel_at_(cancel_at), cancel_unknown_(cancel_unknown) {}
  // The call that reaches a limit is itself answered with false, and cancelled_ is never reset, so
  // later calls get false too. With FakeProgress(-1, 3) the first two Show(-1) return true and the
  // third returns false.
  bool Show(int percent) override {
    if (percent < 0) ++unknown;
    else last = percent;
    // The `>= 0` guards matter: without them the first Show(0) would satisfy 0 >= -1 and cancel a
    // download that set no limit.
    if ((cancel_at_ >= 0 && percent >= cancel_at_) || (cancel_unknown_ >= 0 && unknown >= cancel_unknown_))
      cancelled_ = true;
    return !cancelled_;
  }
  // Only records the call, so that a test can tell a cancelled download (Finish expected) from a
  // complete one (not expected).
  void Finish() override { finished = true; }
  bool WasCancelled() const override { return cancelled_; }
  // Stays -1 until a real percentage is shown, which is how a test sees that the bar never moved.
  int last = -1;
  int unknown = 0;
  bool finished = false;

 private:
  int cancel_at_;
  int cancel_unknown_;
  bool cancelled_ = false;
};

// Runs the command through the shell and returns its standard output. The pipe is read to its end
// before pclose, so a command with much output can't block on a full pipe or be cut short.
// Standard error is not captured.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // pclose waits for the command and gives its wait status, which is 0 only for a normal exit with
  // code 0; anything else fails the test and names the command.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

class HttpServiceTest : public vq_test::ConsoleEnvTest {
 protected:
  // The base class goes first because root_ is used right after it. If the service doesn't start,
  // the fatal assertion leaves this function before the settings are written, and googletest then
  // skips the test body but still calls TearDown.
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    Save("XDG_CACHE_HOME", root_ + "/cache");
    ASSERT_TRUE(service_.Start()) << service_.error();
    WriteSetting(kHttpCaFileKey, "/general", service_.ca_path());
    WriteSetting(kDownloadHostKey, "/general", service_.host());
  }
  // Takes things down in the reverse order of SetUp: the service stops while the base environment
  // still stands.
  void TearDown() override {
    service_.Stop();
    vq_test::ConsoleEnvTest::TearDown();
  }
  // The last argument turns parse exceptions off, so a reply that isn't JSON gives a discarded
  // value instead of throwing here.
  static nlohmann::json Echoed(const std::string& reply) { return nlohmann::json::parse(reply, nullptr, false); }

  vq_test::DownloadService service_;
};

TEST_F(HttpServiceTest, A404IsACompletedTransferWithItsHtml) {
  // The text already in `reply` shows that the transfer appends and does not clear.
  std::string reply = "kept ";
  EXPECT_TRUE(HttpGetToString(service_.url("/nothing/here"), &reply));
  // rfind with position 0 can match only at the start, so this is a "starts with" check: the old
  // text first, then the page directly after it.
  EXPECT_EQ(reply.rfind("kept <html>", 0), 0u) << reply;
  EXPECT_NE(reply.find("404 Not Found"), std::string::npos);
}

TEST_F(HttpServiceTest, RedirectsAreFollowed) {
  service_.Put("a.txt", "alpha");
  std::string reply;
  EXPECT_TRUE(HttpGetToString(service_.url("/redirect/a.txt"), &reply));
  // The exact match also shows that the redirect's own answer adds nothing to the reply.
  EXPECT_EQ(reply, "alpha");
}

// Each of the two calls may take up to kTextTimeoutSeconds before it gives up, so this test can
// last about ten seconds.
TEST_F(HttpServiceTest, AServerThatDoesNotAnswerEndsTheTextTransfers) {
  const std::string url = "https://" + service_.silent_host() + "/echo";
  std::string reply;
  EXPECT_FALSE(HttpGetToString(url, &reply));
  EXPECT_FALSE(HttpGetWithHeaders(url, {}, &reply));
  EXPECT_TRUE(reply.empty());
}

// The self-signed server is refused even while the setting names the test's CA. Then one and the
// same address fails with the setting emptied and works with it restored, so the CA setting alone
// decides, and a change counts from the next transfer on.
TEST_F(HttpServiceTest, TheTestCaIsTrustedOnlyThroughTheSettingAndASelfSignedServerNever) {
  service_.Put("a.txt", "alpha");
  std::string reply;
  EXPECT_FALSE(HttpGetToString("https://" + service_.self_signed_host() + "/a.txt", &reply));
  WriteSetting(kHttpCaFileKey, "/general", "");
  EXPECT_FALSE(HttpGetToString(service_.url("/a.txt"), &reply));
  // Two refused transfers have gone by; neither may have added a byte, since the certificate check
  // comes before any body is exchanged.
  EXPECT_TRUE(reply.empty());
  WriteSetting(kHttpCaFileKey, "/general", service_.ca_path());
  EXPECT_TRUE(HttpGetToString(service_.url("/a.txt"), &reply));
  EXPECT_EQ(reply, "alpha");
  // Plain HTTP is not spoken at all.
  reply.clear();
  EXPECT_FALSE(HttpGetToString("http://" + service_.host() + "/a.txt", &reply));
}

TEST_F(HttpServiceTest, PostSendsNoCookieWhenEmptyAndReturnsThisTransfersCookies) {
  std::string reply, cookies;
  const std::string body = "{\"a\":1}";
  ASSERT_TRUE(HttpPost(service_.url("/cookies"), {"Content-Type: application/json"}, &body, &reply, &cookies));
  // The POST itself carried no cookie; the redirect carried the one it set.
  const nlohmann::json first = nlohmann::json::parse(service_.Requests().substr(0, service_.Requests().find('\n')));
  // `first` is the first line of the service's request log, one JSON object a line, so it
  // describes the POST as sent and not the request that followed the redirect.
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["body_len"], body.size());
  EXPECT_FALSE(first["headers"].contains("Cookie")) << first.dump();
  // The reply echoes the request made after the redirect. Its cookie was set during this same
  // transfer, so cookies are already in use between the hops.
  EXPECT_EQ(Echoed(reply)["headers"]["Cookie"], "first=one");
  // Cookie lines carry the host without a port, so everything from the colon on is cut off.
  const std::string host = service_.host().substr(0, service_.host().find(':'));
  // The seven fields of a Netscape cookie line are split by tabs; the 0 in the fifth is the expiry
  // of a session cookie, the last two are name and value.
  const std::string one = host + "\tFALSE\t/\tFALSE\t0\tfirst\tone";
  const std::string two = host + "\tFALSE\t/\tFALSE\t0\tsecond\ttwo";
  // Either order is accepted, because HttpPost promises the lines and the CR LF between them but
  // no order.
  EXPECT_TRUE(cookies == one + "\r\n" + two || cookies == two + "\r\n" + one) << cookies;

  // The next POST sends the cookie text it is given, and learns only its own.
  std::string again = "session=abc";
  reply.clear();
  ASSERT_TRUE(HttpPost(service_.url("/echo"), {}, nullptr, &reply, &again));
  EXPECT_EQ(Echoed(reply)["headers"]["Cookie"], "session=abc");
  EXPECT_EQ(Echoed(reply)["body"], "");
  // `cookies` works both ways: the text that was sent is replaced by what the transfer was given.
  // This answer set no cookie, so "session=abc" must not come back.
  EXPECT_EQ(again, "");
}

TEST_F(HttpServiceTest, DeleteAndGetCarryTheCallersHeadersAndNothingReachesStandardError) {
  std::string reply;
  // Takes in the standard error of the whole process, so trace output from inside libcurl would
  // show up here as well.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(HttpDelete(service_.url("/echo"), {"Authorization: Bearer t0ken", "x-api-key: k3y"}, &reply));
  const nlohmann::json deleted = Echoed(reply);
  // The GET appends to the same string, so without this the two JSON replies would run together
  // and no longer parse.
  reply.clear();
  ASSERT_TRUE(HttpGetWithHeaders(service_.url("/echo"), {"Authorization: Bearer t0ken"}, &reply));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(deleted["method"], "DELETE");
  EXPECT_EQ(deleted["headers"]["Authorization"], "Bearer t0ken");
  EXPECT_EQ(deleted["headers"]["x-api-key"], "k3y");
  EXPECT_EQ(Echoed(reply)["method"], "GET");
  // The header's name and the token's value are looked for separately, so a trace that masks one
  // of them still fails.
  EXPECT_EQ(err.find("Authorization"), std::string::npos) << err;
  EXPECT_EQ(err.find("t0ken"), std::string::npos) << err;
}

// Starts each test with an older file at target_ and a 200000-byte payload on the service, so a
// test can tell from the target's content whether it was replaced or left alone.
class DownloadTest : public HttpServiceTest {
 protected:
  void SetUp() override {
    HttpServiceTest::SetUp();
    target_ = root_ + "/target.bin";
    vq_test::WriteWholeFile(target_, "older file");
    payload_.assign(200000, 'p');
    // Every seventh byte becomes the low byte of its index: 7 at index 7, 3 at index 259. The
    // payload thus holds zero bytes and high bytes, and text handling or a shifted block would
    // show in the comparison.
    for (size_t i = 0; i < payload_.size(); i += 7) payload_[i] = static_cast<char>(i);
    service_.Put("pack.bin", payload_);
  }
  // Nothing but the target in the folder: no temporary file stays behind.
  void ExpectNoLeftovers() {
    // Whatever the working file is called, nothing hidden or named after
    // the target is left beside it.
    const std::string base = std::filesystem::path(target_).filename().string();
    // Looks only at the folder itself, not below it. Other entries may stand there as long as they
    // don't begin with a dot or contain the target's name: "target.bin.part" and ".x" would both
    // fail.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      // The target contains its own name, so it has to be passed over before the checks below.
      if (name == base) continue;
      EXPECT_NE(name.front(), '.') << entry.path() << " left behind";
      EXPECT_EQ(name.find(base), std::string::npos) << entry.path() << " left behind";
    }
  }
  std::string target_;
  std::string payload_;
};

TEST_F(DownloadTest, ACompleteDownloadReplacesTheFileAndReportsItsProgress) {
  FakeProgress progress;
  EXPECT_TRUE(DownloadToFile(service_.url("/redirect/pack.bin"), target_, &progress));
  EXPECT_EQ(vq_test::ReadWholeFile(target_), payload_);
  EXPECT_EQ(progress.last, 100);
  // Finish belongs to a cancel only; a complete download ends with the bar at 100 and no such
  // call.
  EXPECT_FALSE(progress.finished);
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, CancelledAtFortyPerCentReturnsFalseAndKeepsTheOlderFile) {
  // Show returns false at the first report of 40 or more. Reports may jump, say from 38 to 45, so
  // the checks below accept 40 to 99; staying under 100 shows that the transfer stopped before its
  // end.
  FakeProgress progress(40);
  EXPECT_FALSE(DownloadToFile(service_.url("/slow/pack.bin"), target_, &progress));
  EXPECT_TRUE(progress.WasCancelled());
  EXPECT_TRUE(progress.finished);
  EXPECT_GE(progress.last, 40);
  EXPECT_LT(progress.last, 100);
  EXPECT_EQ(vq_test::ReadWholeFile(target_), "older file");
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, ABodyWithoutALengthLeavesTheBarAndCanBeCancelled) {
  // Without a length there is no percentage to compare, so this cancel counts calls: the third
  // Show(-1) ends the download.
  FakeProgress progress(-1, 3);
  EXPECT_FALSE(DownloadToFile(service_.url("/nolength/pack.bin"), target_, &progress));
  EXPECT_GE(progress.unknown, 2);
  EXPECT_EQ(progress.last, -1) << "the bar never moved";
  EXPECT_TRUE(progress.WasCancelled());
  EXPECT_EQ(vq_test::ReadWholeFile(target_), "older file");

  // The same address with no limit set runs to its end: a missing length alone is no failure.
  FakeProgress patient;
  EXPECT_TRUE(DownloadToFile(service_.url("/nolength/pack.bin"), target_, &patient));
  EXPECT_EQ(vq_test::ReadWholeFile(target_), payload_);
}

TEST_F(DownloadTest, ARefusedOrUnreachableDownloadReturnsFalseAndKeepsTheOlderFile) {
  // Unlike the text functions, a download counts a 404 as a failure, since its error page must not
  // replace the older file.
  EXPECT_FALSE(DownloadToFile(service_.url("/no/such/pack"), target_, nullptr));
  EXPECT_FALSE(DownloadToFile("https://" + service_.self_signed_host() + "/pack.bin", target_, nullptr));
  // The pack exists on the service, so only the missing target folder can make this one fail.
  EXPECT_FALSE(DownloadToFile(service_.url("/pack.bin"), root_ + "/no/such/folder/x", nullptr));
  EXPECT_EQ(vq_test::ReadWholeFile(target_), "older file");
  ExpectNoLeftovers();
}

// A package that cannot be written (a file-size limit, as a shell's
// `ulimit -f` sets) is said with the file and its cause, and with SIGXFSZ at
// its default the program is not ended by it; the disposition is put back
// as it was. Run in a child, which the signal would end.
TEST_F(DownloadTest, AFileSizeLimitIsReportedAndEndsNothing) {
  // The lowered limit and the changed signal disposition stay in the child; the parent, which runs
  // the remaining tests, keeps its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered. The payload has 200000 bytes, so the write fails part of the
    // way through, after 4096 bytes at most.
    limit.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    vq_test::LogLines log;
    const bool ok = DownloadToFile(service_.url("/pack.bin"), target_, nullptr);
    // wxLog may hold messages back, so they are flushed before log.lines is read.
    wxLog::FlushActive();
    // With no new action given, sigaction only reads the current disposition.
    struct sigaction now {};
    ::sigaction(SIGXFSZ, nullptr, &now);
    // A failed EXPECT in the child would not reach the parent's results, so each check sets a bit
    // of the exit code instead. An exit code of 6, for example, means 2 + 4: not reported, and the
    // signal not put back.
    int code = 0;
    if (ok) code |= 1;
    if (log.lines.empty() || log.lines.back().find(target_) == std::string::npos ||
        log.lines.back().find(std::strerror(EFBIG)) == std::string::npos)
      code |= 2;
    if (now.sa_handler != SIG_DFL) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Must hold before WEXITSTATUS is read, which has a meaning only for a normal exit. A child
  // ended by SIGXFSZ stops here, with the signal's number in the message.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: said success, 2: not reported with the file and cause, 4: signal not put back";
  EXPECT_EQ(vq_test::ReadWholeFile(target_), "older file");
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, ASilentServerIsEndedOnlyByTheCancel) {
  // A download has no time limit, so nothing else ends this one. The cancel needs three calls of
  // Show, so progress must be reported even while no data arrives.
  FakeProgress progress(-1, 3);
  EXPECT_FALSE(DownloadToFile("https://" + service_.silent_host() + "/pack.bin", target_, &progress));
  EXPECT_TRUE(progress.WasCancelled());
  EXPECT_EQ(vq_test::ReadWholeFile(target_), "older file");
}

class ClientUpdateTest : public HttpServiceTest {
 protected:
  // The notes are stored as notes.txt whatever `notes_name` says, so another name publishes a
  // version file that points to notes which don't exist.
  void Publish(const std::string& version, const std::string& notes_name = "notes.txt") {
    service_.Put("latest/.version.json",
                 R"({"version": ")" + version + R"(", "release_notes_file": ")" + notes_name + R"("})");
    service_.Put("latest/notes.txt", "What is new:\n- everything\n");
  }
  // Clears both results first, so that a value left by an earlier check can't pass for a new one.
  // The date is fixed, which makes repeated calls checks of the same day.
  int Check(bool forced = false) {
    version_.clear();
    notes_.clear();
    return CheckClientUpdate("4.31.0.0", &version_, &notes_, forced, "2026-12-14");
  }
  vq_test::ScriptedInteraction ui_;
  std::string version_, notes_;
};

TEST_F(ClientUpdateTest, ANewerVersionIsOfferedOnceADay) {
  Publish("4.32.0.0");
  ui_.AnswerYes();
  EXPECT_EQ(Check(), kUpdateAccepted);
  EXPECT_EQ(version_, "4.32.0.0");
  EXPECT_EQ(notes_, "What is new:\n- everything\n");
  ASSERT_EQ(ui_.questions.size(), 1u);
  EXPECT_EQ(ui_.questions[0].Line(),
            "Update client: A new version of VELKOR Client is available, would you like to update it now?");
  EXPECT_EQ(GetAskForUpdates(), "yes");
  EXPECT_EQ(Check(), kNoUpdateWanted) << "the second check of the day";
  // Both the daily limit and a declined question give kNoUpdateWanted. This check is forced to get
  // past the limit, so that the No is what decides.
  ui_.AnswerNo();
  EXPECT_EQ(Check(true), kNoUpdateWanted) << "declined";
}

TEST_F(ClientUpdateTest, NeverAskAgainStoresNoWhicheverTheAnswer) {
  Publish("4.31.0.0-3");
  ui_.AnswerYes();
  ui_.checks = {true};
  EXPECT_EQ(Check(), kUpdateAccepted);
  EXPECT_EQ(GetAskForUpdates(), "no");
  // The date is a day later, so the daily limit can't be the reason; the stored "no" is.
  EXPECT_EQ(CheckClientUpdate("4.31.0.0", &version_, &notes_, false, "2026-12-15"), kNoUpdateWanted);
  EXPECT_EQ(ui_.questions.size(), 1u);
}

TEST_F(ClientUpdateTest, ACurrentConsoleIsUpToDateEvenWhenItWasToldNotToAsk) {
  Publish("4.31.0.0");
  WriteSetting("askforupdates", "/general", "no");
  // Equal versions are told apart from a refused update: the result is kUpToDate and not
  // kNoUpdateWanted, although asking is switched off.
  EXPECT_EQ(Check(true), kUpToDate);
  EXPECT_TRUE(ui_.questions.empty());
  EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(ClientUpdateTest, AnUnusableVersionFileIsReportedAndNothingIsOffered) {
  // From the third entry on, each is valid JSON with a single flaw: no notes name, a version that
  // is a number, a path in the version, a path in the notes name, a space in the notes name.
  const std::string files[] = {
      "",  // none: the service's 404 page
      "not json",
      R"({"version": "4.32.0.0"})",
      R"({"version": 5, "release_notes_file": "notes.txt"})",
      R"({"version": "../4.32.0.0", "release_notes_file": "notes.txt"})",
      R"({"version": "4.32.0.0", "release_notes_file": "../../secret"})",
      R"({"version": "4.32.0.0", "release_notes_file": "a b"})",
  };
  for (const std::string& file : files) {
    // The empty entry puts no file, so one from an earlier run must not stay behind. Removing a
    // file that isn't there is no error.
    std::filesystem::remove(service_.root() + "/latest/.version.json");
    if (!file.empty()) service_.Put("latest/.version.json", file);
    ui_.messages.clear();
    // Forced, because all these checks fall on the same day.
    EXPECT_EQ(Check(true), kVersionFileUnusable) << file;
    ASSERT_EQ(ui_.messages.size(), 1u) << file;
    EXPECT_EQ(ui_.messages[0].Line(), "Error: Error downloading notes file.");
    EXPECT_EQ(ui_.messages[0].kind, MessageKind::kError);
  }
  EXPECT_TRUE(ui_.questions.empty());
}

TEST_F(ClientUpdateTest, MissingNotesAreTheServicesErrorPage) {
  Publish("4.32.0.0", "gone.txt");
  ui_.AnswerNo();
  EXPECT_EQ(Check(), kNoUpdateWanted);
  EXPECT_TRUE(ui_.messages.empty()) << "a 404 page is a completed transfer: its HTML is the notes";
  EXPECT_NE(notes_.find("404"), std::string::npos);
  // Shows that the result above came from the No and not from a failure before the question.
  EXPECT_EQ(ui_.questions.size(), 1u);
}

class InstallerTest : public ClientUpdateTest {
 protected:
  void SetUp() override {
    ClientUpdateTest::SetUp();
    package_ = "package bytes of 4.32.0.0\n" + std::string(50000, 'x');
    service_.Put("latest/velkor-client_4.32.0.0_amd64.deb", package_);
  }
  // A key pair of the given kind and the package's signature by it.
  void Sign(const std::string& kind, const std::string& folder_file, bool good = true) {
    // Each call writes a new key pair over the last one and points the setting to it, so
    // signatures from earlier calls no longer match the key. With `good` false the signature is
    // well formed but made over other bytes; the published package itself is not changed.
    const std::string dir = service_.dir();
    const std::string key = dir + "/release.key";
    const std::string pub = dir + "/release.pub";
    const std::string signed_file = dir + "/signed";
    vq_test::WriteWholeFile(signed_file, good ? package_ : package_ + "tampered");
    // `kind` goes into the command unquoted on purpose of its use below: "EC -pkeyopt
    // ec_paramgen_curve:P-256" has to split into the algorithm and an option of its own.
    RunCommand("openssl genpkey -algorithm " + kind + " -out " + key + " 2>/dev/null");
    RunCommand("openssl pkey -in " + key + " -pubout -out " + pub);
    const std::string sig = service_.root() + "/latest/" + folder_file + ".sig";
    // Ed25519 signs the message itself, the other kinds a SHA-256 digest of it. These are the two
    // ways VerifyDetachedSignature checks.
    if (kind == "ed25519")
      RunCommand("openssl pkeyutl -sign -rawin -inkey " + key + " -in " + signed_file + " -out " + sig);
    else
      RunCommand("openssl dgst -sha256 -sign " + key + " -out " + sig + " " + signed_file);
    WriteSetting(kReleaseKeyFileKey, "/general", pub);
  }
  std::string package_;
};

TEST_F(InstallerTest, AVerifiedPackageStaysAndABadOneIsDeleted) {
  const std::string name = "velkor-client_4.32.0.0_amd64.deb";
  for (const char* kind : {"ed25519", "EC -pkeyopt ec_paramgen_curve:P-256", "RSA"}) {
    for (bool good : {true, false}) {
      Sign(kind, name, good);
      std::string path;
      FakeProgress progress;
      // The download succeeds with a bad signature too; judging the package, and deleting it, is
      // left to VerifyDownloadedInstaller.
      ASSERT_TRUE(DownloadInstaller("4.32.0.0", &path, &progress)) << kind;
      EXPECT_EQ(path, root_ + "/cache/velkor/" + name);
      EXPECT_EQ(vq_test::ReadWholeFile(path), package_);
      EXPECT_EQ(VerifyDownloadedInstaller("4.32.0.0", path), good) << kind;
      EXPECT_EQ(std::filesystem::exists(path), good) << kind;
    }
  }
  // No key, or a key that did not sign it: refused.
  Sign("ed25519", name);
  std::string path;
  ASSERT_TRUE(DownloadInstaller("4.32.0.0", &path, nullptr));
  // Package and signature match here, so only the missing key can cause the refusal.
  WriteSetting(kReleaseKeyFileKey, "/general", "");
  EXPECT_FALSE(VerifyDownloadedInstaller("4.32.0.0", path));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::string missing;
  EXPECT_FALSE(DownloadInstaller("4.33.0.0", &missing, nullptr));
  // A version that holds a path is refused, although the package it would lead to has a valid
  // name.
  EXPECT_FALSE(DownloadInstaller("../4.32.0.0", &missing, nullptr));
}

// A download folder whose name a file took: the package and the firmware
// pack are said with their file and cause, and the file is left alone.
TEST_F(InstallerTest, ADownloadFolderThatIsAFileIsSaid) {
  Sign("ed25519", "velkor-client_4.32.0.0_amd64.deb");
  service_.Put("bin/firmware/tessel/velkor-fw-t_5.2.0.7-1234", std::string(600, 's'));
  std::filesystem::create_directories(root_ + "/cache");
  // A plain file takes the place of the folder, so creating anything below it fails with "Not a
  // directory".
  vq_test::WriteWholeFile(root_ + "/cache/velkor", "a file\n");
  std::vector<std::string> said;
  SetFileWriteFailureHandler([&](const std::string& text, const std::string&) { said.push_back(text); });
  std::string path;
  EXPECT_FALSE(DownloadInstaller("4.32.0.0", &path, nullptr));
  EXPECT_FALSE(DownloadFirmwarePack(false, "velkor-fw-t_5.2.0.7-1234", nullptr));
  // The handler holds a reference to `said`, so it must be removed before that vector goes out of
  // scope.
  SetFileWriteFailureHandler(nullptr);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "The file " + path + " could not be written: Not a directory.",
                      "The file " + root_ + "/cache/velkor/firmware.upack could not be written: Not a directory."}));
  EXPECT_EQ(vq_test::ReadWholeFile(root_ + "/cache/velkor"), "a file\n");
}

TEST_F(InstallerTest, FirmwareVersionFilesAndPacksOfBothChannels) {
  // The packs are filled with different letters, so the content of firmware.upack shows which
  // channel it came from.
  service_.Put("bin/firmware/tessel/ver", R"({"version": "velkor-fw-t_5.2.0.7-1234"})");
  service_.Put("bin/firmware/tessel/velkor-fw-t_5.2.0.7-1234", std::string(600, 's'));
  service_.Put("bin/firmware/.tesselbeta/ver", R"({"version": "velkor-fw-t_5.3.0.0-1"})");
  service_.Put("bin/firmware/.tesselbeta/velkor-fw-t_5.3.0.0-1", std::string(600, 'b'));
  std::string stable, beta;
  ASSERT_TRUE(FetchFirmwareVersion(&stable, false));
  ASSERT_TRUE(FetchFirmwareVersion(&beta, true));
  EXPECT_EQ(stable, "velkor-fw-t_5.2.0.7-1234");
  EXPECT_EQ(beta, "velkor-fw-t_5.3.0.0-1");
  EXPECT_TRUE(DownloadFirmwarePack(true, beta, nullptr));
  EXPECT_EQ(vq_test::ReadWholeFile(root_ + "/cache/velkor/firmware.upack"), std::string(600, 'b'));
  EXPECT_FALSE(DownloadFirmwarePack(false, "velkor-fw-t_9.9.9.9-1", nullptr));
  // The failed download of the other channel must leave the earlier pack in place.
  EXPECT_EQ(vq_test::ReadWholeFile(root_ + "/cache/velkor/firmware.upack"), std::string(600, 'b'));

  // A version file that is not one: fetched, but no version.
  service_.Put("bin/firmware/tessel/ver", "<html>oops</html>");
  std::string none;
  // True means only that the transfer completed; callers must also check for an empty version.
  EXPECT_TRUE(FetchFirmwareVersion(&none, false));
  EXPECT_EQ(none, "");
  WriteSetting(kDownloadHostKey, "/general", service_.silent_host());
  EXPECT_FALSE(FetchFirmwareVersion(&none, false));
}

}  // namespace
}  // namespace velkorcon
