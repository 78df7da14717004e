// SPDX-License-Identifier: Apache-2.0
// Load-balancing lists without a network: list files, installation,
// round-robin order, suspension and the exported list functions.
#include "session/load_balance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/code_section_lock.h"
#include "core/config.h"
#include "core/monotonic_clock.h"
#include "session/session_cache.h"
#include "core_test_util.h"
#include "load_balance_forms.h"

// The wall clock of this binary's objects, library and tests alike (the
// binary is linked with --wrap=time): the system's, plus a step a test sets.
namespace {
// Seconds added to what time() returns, zero for the system's own clock. It outlives a test, so
// the fixture's TearDown sets it back to 0.
std::atomic<long long> g_wall_step{0};
}  // namespace
// With --wrap=time the linker sends calls of time to __wrap_time and resolves __real_time to the C
// library's function. It matches plain symbol names, so both need C linkage.
extern "C" time_t __real_time(time_t* out);
// The real clock is asked with a null pointer and *out is filled afterwards, so a caller sees the
// same stepped value through the pointer as through the return value.
extern "C" time_t __wrap_time(time_t* out) {
  const time_t now = __real_time(nullptr) + static_cast<time_t>(g_wall_step.load());
  if (out != nullptr) *out = now;
  return now;
}

namespace {

// The record starts zeroed, so its failure mark tmNow is clear. Copying at most size - 1
// characters leaves the last byte as terminator; a longer address would be cut without notice.
HSM_ADDR Entry(const char* addr, int port) {
  HSM_ADDR e{};
  std::strncpy(e.szAddr, addr, sizeof(e.szAddr) - 1);
  e.nPort = port;
  return e;
}

// The list tables, the suspension time and the clock step are process-wide. Each test therefore
// starts from stopped load balancing, and TearDown puts all three back, or the next test would
// inherit servers, marks or a shifted clock.
class LoadBalanceTest : public ::testing::Test {
 protected:
  void SetUp() override { StopLoadBalancingSystem(); }
  void TearDown() override {
    StepWallClock(0);
    // Clearing the tables needs lock 1. It is held to the end of the function, so the suspension
    // time is restored under it too.
    VQLibLock lock(kCodeSectionCache);
    StopLoadBalancingSystem();
    g_dBalanceSuspendTime = 120.0;
  }
  // With 0 a mark is already over at the next selection, which lets a test see a suspension end
  // without sleeping.
  static void SuspendFor(double seconds) { g_dBalanceSuspendTime = seconds; }
  static void StepWallClock(long long seconds);
  // The stream is a temporary that closes at the end of its statement, so the content is on file
  // before the path is returned. A name used again replaces the old content, and NUL bytes inside
  // content are written too.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  // Reads the files named in path; the lists' servers as "addr:port".
  bool Read(const std::string& path, std::vector<std::vector<std::string>>* out) {
    static HSM_ADDR entries[kLBMaxLists][kLBMaxServers];
    // The array is static, so records of an earlier call would still be in it without this.
    std::memset(entries, 0, sizeof(entries));
    LOAD_BALANCE_LIST lists[kLBMaxLists];
    for (DWORD i = 0; i < kLBMaxLists; ++i) lists[i] = {entries[i], 0};
    // The count goes in as the number of lists there is room for and comes back as the number of
    // files read. When reading is refused, *out keeps what it held before.
    DWORD count = kLBMaxLists;
    if (!ReadLoadBalancingLists(path.c_str(), lists, &count)) return false;
    out->clear();
    for (DWORD i = 0; i < count; ++i) {
      out->emplace_back();
      for (DWORD j = 0; j < lists[i].dwLBListCount; ++j)
        out->back().push_back(std::string(entries[i][j].szAddr) + ":" + std::to_string(entries[i][j].nPort));
    }
    return true;
  }
  // Selects once and returns the selected server's port (0 on failure).
  static int Select(int* rv = nullptr) {
    int ret = 0, port = 0;
    char addr[128];
    // TRUE asks for a round-robin step before the record is returned, so each call moves the
    // selection on.
    HSM_ADDR* rec = GetLBServer(nullptr, nullptr, &ret, addr, &port, TRUE);
    if (rv != nullptr) *rv = ret;
    // Installed ports start at 1, so 0 cannot be mistaken for a selected server.
    return rec != nullptr ? port : 0;
  }
  // The servers are taken by value because installing sanitizes the entries in place; the caller's
  // vector stays as it was. A failed ASSERT here ends only this helper, not the test that called
  // it.
  static void InstallOne(std::vector<HSM_ADDR> servers) {
    LOAD_BALANCE_LIST list{servers.data(), static_cast<DWORD>(servers.size())};
    ASSERT_TRUE(SetLoadBalancingLists(&list, 1));
  }

  vq_test::TempDir dir_;
};

// Each hand-written form of the list the console's editor keeps reads as
// its servers (the same table holds the editor to the same reading).
TEST_F(LoadBalanceTest, EachHandWrittenFormReadsAsItsServers) {
  for (const vq_test::LoadBalanceForm& form : vq_test::LoadBalanceForms()) {
    SCOPED_TRACE(form.name);
    std::vector<std::vector<std::string>> lists;
    ASSERT_TRUE(Read(WriteFile("form", form.text), &lists));
    std::vector<std::string> expected;
    for (const auto& [address, port] : form.servers) expected.push_back(address + ":" + std::to_string(port));
    // One file name gives one list, hence the single inner vector whatever the layout of the text.
    EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{expected}));
  }
}

TEST_F(LoadBalanceTest, ListFileWhiteSpaceAndSeveralFiles) {
  std::vector<std::vector<std::string>> lists;
  std::string two_lines = WriteFile("a", "127.0.0.1 3344\n127.0.0.2 3344\n");
  ASSERT_TRUE(Read(two_lines, &lists));
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"127.0.0.1:3344", "127.0.0.2:3344"}}));
  // Address and port are paired by white space of any kind, not by line: two servers share a line
  // here, with a tab, repeated blanks and empty lines around them.
  std::string one_line = WriteFile("b", "\n  127.0.0.1\t3344 127.0.0.2   3344\n\n");
  ASSERT_TRUE(Read(one_line, &lists));
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"127.0.0.1:3344", "127.0.0.2:3344"}}));
  std::string third = WriteFile("c", "localhost 7\n");
  // Empty names between or after separators are skipped: this path has four fields but yields two
  // lists, in the order of the names.
  ASSERT_TRUE(Read(third + ";;" + two_lines + ";", &lists));
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], (std::vector<std::string>{"localhost:7"}));
  EXPECT_EQ(lists[1].size(), 2u);
}

TEST_F(LoadBalanceTest, ListFileRefusals) {
  std::string sixteen, seventeen;
  // Sixteen servers are exactly kLBMaxServers and must still be read; the seventeenth makes the
  // whole file refused rather than cut short.
  for (int i = 1; i <= 16; ++i) sixteen += "127.0.0." + std::to_string(i) + " 4000\n";
  seventeen = sixteen + "127.0.0.17 4000\n";
  std::vector<std::vector<std::string>> lists;
  EXPECT_TRUE(Read(WriteFile("sixteen", sixteen), &lists));
  EXPECT_EQ(lists[0].size(), 16u);
  ASSERT_TRUE(Read(WriteFile("edges", "127.0.0.1 1\n127.0.0.2 65535\n"), &lists));
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"127.0.0.1:1", "127.0.0.2:65535"}}));
  // Some rows aim at a particular slip. 4294971729 is 2^32 + 4433, so a port narrowed to 32 bits
  // would pass as 4433. The NUL row gives its length, 20, because a string built from the bare
  // literal would end at the NUL.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"comment", "# servers\n127.0.0.1 3344\n"},
      {"port0", "127.0.0.1 0\n"},
      // No TCP port lies past 65535: taken, every connect to it would fail.
      {"port65536", "127.0.0.1 65536\n"},
      {"port_past_int", "127.0.0.1 4294971729\n"},
      {"port_300_digits", "127.0.0.1 " + std::string(300, '9') + "\n"},
      {"not_utf8", "127.0.0.\xff 3344\n"},
      // Cut at the NUL, the record would name 127.0.0.1, not the file's server.
      {"nul_in_address", std::string("127.0.0.1\0evil 3344\n", 20)},
      {"negative", "127.0.0.1 -5\n"},
      {"not_a_number", "127.0.0.1 http\n"},
      {"trailing_junk", "127.0.0.1 33x\n"},
      {"no_port", "127.0.0.1\n"},
      {"unresolvable", "no-such-host.invalid 3344\n"},
      {"too_long", std::string(128, 'a') + " 3344\n"},
      {"seventeen", seventeen},
  };
  for (const auto& c : cases) EXPECT_FALSE(Read(WriteFile(c.name, c.content), &lists)) << c.name;
  EXPECT_FALSE(Read(dir_.path() + "/missing", &lists));
  EXPECT_FALSE(Read(std::string(2049, 'x'), &lists));
  // A file without entries reads as an empty list, which installing refuses.
  ASSERT_TRUE(Read(WriteFile("empty", "\n"), &lists));
  EXPECT_TRUE(lists[0].empty());
  // Reading and installing are separate steps: the blank file passes the first as a list of no
  // servers and fails the second, so nothing becomes active.
  EXPECT_FALSE(StartLoadBalancingSystem(WriteFile("empty2", " ").c_str()));
  EXPECT_FALSE(IsLoadBalancingActive());
}

// Lists a program installs are held to the same ports as the files: a
// record past 65535 names no TCP port.
// A list chooses where logins go: one another user may write or plant is
// refused whole, as the known-HSMs file is.
TEST_F(LoadBalanceTest, AListFileOthersMayWriteIsRefused) {
  std::vector<std::vector<std::string>> lists;
  // The folder counts as well as the file: whoever may write a plain folder can replace a 0644
  // file in it. The sticky bit stops users from renaming or deleting files of others, so that row
  // is read.
  const struct {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    uid_t file_owner;  // -1: the user's
    bool read;
  } rows[] = {
      {"the user's, private", 0700, 0600, static_cast<uid_t>(-1), true},
      {"the user's, readable by all", 0755, 0644, static_cast<uid_t>(-1), true},
      {"group may write it (made under umask 0002)", 0755, 0664, static_cast<uid_t>(-1), false},
      {"others may write it", 0755, 0646, static_cast<uid_t>(-1), false},
      {"another user's", 0755, 0644, 4242, false},
      {"in a team folder others may write", 0775, 0644, static_cast<uid_t>(-1), false},
      {"in a shared sticky folder", 01777, 0644, static_cast<uid_t>(-1), true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = dir_.path() + "/rule" + std::to_string(n++);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask, that given to chmod is not; only so does the
    // folder get exactly 0775 or 01777. The file is treated the same way below.
    ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);
    const std::string path = folder + "/lb.txt";
    std::ofstream(path) << "127.0.0.1 3344\n";
    ASSERT_EQ(::chmod(path.c_str(), row.file_mode), 0);
    if (row.file_owner != static_cast<uid_t>(-1)) {
      // Giving a file to another user needs the privilege to do so; without it this assertion ends
      // the test at that row. The group argument -1 leaves the group unchanged.
      ASSERT_EQ(::chown(path.c_str(), row.file_owner, -1), 0);
    }
    EXPECT_EQ(Read(path, &lists), row.read);
  }
}

TEST_F(LoadBalanceTest, InstalledListsTakeOnlyPortsFrom1To65535) {
  for (const int port : {0, -1, 65536, 70000}) {
    SCOPED_TRACE(port);
    // The first server is valid, so the refusal shows that one bad port rejects the whole list.
    std::vector<HSM_ADDR> servers = {Entry("127.0.0.1", 4433), Entry("127.0.0.2", port)};
    LOAD_BALANCE_LIST list{servers.data(), static_cast<DWORD>(servers.size())};
    EXPECT_FALSE(SetLoadBalancingLists(&list, 1));
  }
  std::vector<HSM_ADDR> edges = {Entry("127.0.0.1", 1), Entry("127.0.0.2", 65535)};
  LOAD_BALANCE_LIST list{edges.data(), static_cast<DWORD>(edges.size())};
  EXPECT_TRUE(SetLoadBalancingLists(&list, 1));
}

TEST_F(LoadBalanceTest, MoreThanSixteenFilesIgnoreTheRest) {
  std::string file = WriteFile("one", "127.0.0.1 1\n");
  std::string path;
  // Seventeen names of a readable file, then a missing one. A missing file fails the whole read,
  // so success with 16 lists proves that reading stopped at kLBMaxLists.
  for (int i = 0; i < 17; ++i) path += file + ";";
  path += dir_.path() + "/missing";  // the 18th name is never opened
  std::vector<std::vector<std::string>> lists;
  ASSERT_TRUE(Read(path, &lists));
  EXPECT_EQ(lists.size(), 16u);
}

TEST_F(LoadBalanceTest, RoundRobinOrderAndSuspension) {
  InstallOne({Entry("127.0.0.1", 1), Entry("127.0.0.1", 2), Entry("127.0.0.1", 3)});
  // Installing leaves the position at index 0 and a selection steps before it picks, so the first
  // server chosen is index 1, port 2. The order is then 3, 1, 2.
  EXPECT_EQ(Select(), 2);
  EXPECT_EQ(Select(), 3);
  EXPECT_EQ(Select(), 1);
  EXPECT_EQ(Select(), 2);
  // Server 3 failed: skipped while its suspension lasts (the date of the
  // failure is what DGetLBList shows); once it is over, chosen and cleared.
  HSM_ADDR* lst = GetLoadBalancingSystemLst();
  const time_t before = time(nullptr);
  SetLBServerConnectionError(&lst[2]);
  EXPECT_GE(lst[2].tmNow, before);
  EXPECT_LE(lst[2].tmNow, time(nullptr));
  // The position is at index 1, so index 2 would be next; its mark makes the step go on to index
  // 0, port 1.
  EXPECT_EQ(Select(), 1);
  SuspendFor(0);
  EXPECT_EQ(Select(), 2);
  EXPECT_EQ(Select(), 3);
  EXPECT_EQ(lst[2].tmNow, 0);
}

// What the library's objects in this binary take for the wall clock (the
// binary is linked with --wrap=time): the system's, stepped by a test.
TEST_F(LoadBalanceTest, AWallClockStepNeitherEndsNorStretchesASuspension) {
  InstallOne({Entry("127.0.0.1", 1), Entry("127.0.0.1", 2), Entry("127.0.0.1", 3)});
  HSM_ADDR* lst = GetLoadBalancingSystemLst();
  // A day forward: the server that just failed stays suspended.
  SetLBServerConnectionError(&lst[1]);
  // If the suspension were measured with time(), 86400 s would seem to have passed, far more than
  // the 120 s it lasts, and port 2 would be chosen next.
  StepWallClock(24 * 3600);
  EXPECT_EQ(Select(), 3);
  EXPECT_EQ(Select(), 1);
  EXPECT_NE(lst[1].tmNow, 0);
  // An hour back: a suspension of 0 s is over at once, not an hour later.
  SuspendFor(0);
  // The step is set, not added: time() now reads about an hour before the date in tmNow. Port 2 is
  // next in turn after port 1, so it is chosen as soon as its suspension counts as over.
  StepWallClock(-3600);
  EXPECT_EQ(Select(), 2);
  EXPECT_EQ(lst[1].tmNow, 0);
}

TEST_F(LoadBalanceTest, AllSuspendedGivesMinus18AndClearsTheMarks) {
  InstallOne({Entry("127.0.0.1", 1), Entry("127.0.0.1", 2)});
  HSM_ADDR* lst = GetLoadBalancingSystemLst();
  // The marks are written straight into the records, without SetLBServerConnectionError; a
  // non-zero recent date alone is enough to suspend a server.
  lst[0].tmNow = lst[1].tmNow = time(nullptr);
  int rv = 0;
  EXPECT_EQ(Select(&rv), 0);
  EXPECT_EQ(rv, D_ALL_LOAD_BALANCE_HSM_FAILED);
  EXPECT_EQ(lst[0].tmNow, 0);
  EXPECT_EQ(lst[1].tmNow, 0);
  // Failing clears the marks of the list just tried, so the very next selection finds a server
  // again instead of failing until the suspensions run out.
  EXPECT_NE(Select(&rv), 0);
  EXPECT_EQ(rv, D_SUCCESS);
}

TEST_F(LoadBalanceTest, SecondListTakesOverThenMinus18ReturnsToTheFirst) {
  std::vector<HSM_ADDR> a = {Entry("127.0.0.1", 1), Entry("127.0.0.1", 2)};
  std::vector<HSM_ADDR> b = {Entry("127.0.0.2", 11), Entry("127.0.0.2", 12), Entry("127.0.0.2", 13)};
  LOAD_BALANCE_LIST lists[2] = {{a.data(), 2}, {b.data(), 3}};
  ASSERT_TRUE(SetLoadBalancingLists(lists, 2));
  HSM_ADDR (*tables)[kLBMaxServers] = LoadBalancingSystemSetLst();
  time_t now = time(nullptr);
  tables[0][0].tmNow = tables[0][1].tmNow = now;
  int port = Select();
  // Any server of the second list will do; where in that list the selection starts is not fixed
  // here.
  EXPECT_GE(port, 11);
  // This is the index of the current list, not a number of lists: 1 means the second one.
  EXPECT_EQ(*GetLoadBalancingSystemLstSetCount(), 1u);
  for (DWORD i = 0; i < 3; ++i) tables[1][i].tmNow = now;
  tables[0][0].tmNow = tables[0][1].tmNow = now;
  int rv = 0;
  EXPECT_EQ(Select(&rv), 0);
  EXPECT_EQ(rv, D_ALL_LOAD_BALANCE_HSM_FAILED);
  // After the failure the index is back at 0, so the next selection starts with the first list.
  EXPECT_EQ(*GetLoadBalancingSystemLstSetCount(), 0u);
  EXPECT_EQ(tables[1][0].tmNow, 0);
  // List 0 was never tried in that call: its marks stay.
  EXPECT_NE(tables[0][0].tmNow, 0);
}

TEST_F(LoadBalanceTest, EqualListsChangeNothingAndRefusedSetsKeepTheOld) {
  std::vector<HSM_ADDR> a = {Entry("127.0.0.1", 1), Entry("127.0.0.1", 2), Entry("127.0.0.1", 3)};
  InstallOne(a);
  EXPECT_EQ(Select(), 2);
  // An arbitrary mark that a real reinstallation would wipe; finding it later shows that the table
  // was left alone.
  GetLoadBalancingSystemLst()[0].tmNow = 42;
  BYTE hash[16];
  // The accessor returns a pointer into the live state, so the digest is copied to have something
  // to compare with after later installations.
  std::memcpy(hash, GetLoadBalancingSystemLstHash(0), 16);
  // Same content with other failure times and counts: equal.
  a[0].tmNow = 7;
  a[1].nqtdcache = 9;
  InstallOne(a);
  // The digest leaves out tmNow and nqtdcache, so these lists count as equal: the position stays
  // at 1, where the selection above left it, and the mark of 42 survives.
  EXPECT_EQ(*GetLoadBalancingSystemServer(), 1u);
  EXPECT_EQ(GetLoadBalancingSystemLst()[0].tmNow, 42);
  EXPECT_EQ(std::memcmp(hash, GetLoadBalancingSystemLstHash(0), 16), 0);
  // A set with one bad list (a port of 0, or 17 servers) is refused whole.
  std::vector<HSM_ADDR> good = {Entry("127.0.0.9", 9)};
  std::vector<HSM_ADDR> bad = {Entry("127.0.0.9", 0)};
  std::vector<HSM_ADDR> big(17, Entry("127.0.0.9", 9));
  // The good list stands first on purpose: had lists been installed one by one as they were
  // checked, it would already have replaced the old one when the second was refused.
  LOAD_BALANCE_LIST with_bad[2] = {{good.data(), 1}, {bad.data(), 1}};
  LOAD_BALANCE_LIST with_big[2] = {{good.data(), 1}, {big.data(), 17}};
  EXPECT_FALSE(SetLoadBalancingLists(with_bad, 2));
  EXPECT_FALSE(SetLoadBalancingLists(with_big, 2));
  EXPECT_EQ(*GetLoadBalancingSystemLstSetTotal(), 1u);
  EXPECT_EQ(std::memcmp(hash, GetLoadBalancingSystemLstHash(0), 16), 0);
  EXPECT_EQ(*GetLoadBalancingSystemServer(), 1u);
  // A changed port replaces everything.
  a[2].nPort = 4;
  InstallOne(a);
  EXPECT_NE(std::memcmp(hash, GetLoadBalancingSystemLstHash(0), 16), 0);
  EXPECT_EQ(*GetLoadBalancingSystemServer(), 0u);
  EXPECT_EQ(GetLoadBalancingSystemLst()[0].tmNow, 0);
}

TEST_F(LoadBalanceTest, SessionBindingNoticesAReplacedList) {
  std::vector<HSM_ADDR> a = {Entry("127.0.0.1", 1), Entry("127.0.0.1", 2)};
  std::vector<HSM_ADDR> b = {Entry("127.0.0.2", 1)};
  LOAD_BALANCE_LIST lists[2] = {{a.data(), 2}, {b.data(), 1}};
  ASSERT_TRUE(SetLoadBalancingLists(lists, 2));
  SESSION_CTX on_a, on_b;
  on_a.pstLBHSM = GetLBServer(&on_a.dwServer, &on_a.dwList, nullptr, on_a.szAddr, &on_a.nPort, TRUE);
  // A session keeps the digest its list had when the server was chosen; GetLBHsmAddr later
  // compares it with the digest now installed at that index.
  std::memcpy(on_a.pbLBListHash, GetLoadBalancingSystemLstHash(0), 16);
  // Bound by hand, because selection stays in list 0 while that list has a usable server.
  on_b.dwList = 1;
  on_b.pstLBHSM = &LoadBalancingSystemSetLst()[1][0];
  std::memcpy(on_b.pbLBListHash, GetLoadBalancingSystemLstHash(1), 16);
  EXPECT_EQ(GetLBHsmAddr(&on_a), on_a.pstLBHSM);
  // lists[0] points at this vector's records, so changing the record changes the set passed in
  // again.
  a[0].nPort = 5;  // list 0 changes, list 1 does not
  ASSERT_TRUE(SetLoadBalancingLists(lists, 2));
  EXPECT_EQ(GetLBHsmAddr(&on_a), nullptr);
  EXPECT_EQ(on_a.nRemovePhysically, 1);
  // The whole set was installed anew, but list 1 has the same content at the same index and so the
  // same digest; its session stays usable.
  EXPECT_NE(GetLBHsmAddr(&on_b), nullptr);
  EXPECT_EQ(on_b.nRemovePhysically, 0);
}

TEST_F(LoadBalanceTest, ExportedSetAndGet) {
  std::vector<HSM_ADDR> a = {Entry("127.0.0.1", 1), Entry("127.0.0.1", 2)};
  std::vector<HSM_ADDR> b = {Entry("127.0.0.2", 3)};
  LOAD_BALANCE_LIST lists[2] = {{a.data(), 2}, {b.data(), 1}};
  EXPECT_EQ(DSetLBList(2, lists, 2, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSetLBList(LB_PARAM_LIST, nullptr, 0, 0), D_SET_LOAD_BALANCE_LIST_ERROR);
  LOAD_BALANCE_LIST many[17];
  // Each of the 17 lists is valid by itself, so only their number can cause the refusal.
  for (auto& l : many) l = {a.data(), 2};
  EXPECT_EQ(DSetLBList(LB_PARAM_LIST, many, 17, 0), D_SET_LOAD_BALANCE_LIST_ERROR);
  ASSERT_EQ(DSetLBList(LB_PARAM_LIST, lists, 2, 0), D_SUCCESS);
  EXPECT_EQ(DSetLBList(LB_PARAM_LIST, lists, 2, 0), D_SUCCESS);  // equal: nothing changes

  DWORD count = 0;
  EXPECT_EQ(DGetLBList(2, nullptr, &count, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGetLBList(LB_PARAM_LIST, nullptr, nullptr, 0), D_INVALID_PARAM);
  ASSERT_EQ(DGetLBList(LB_PARAM_LIST, nullptr, &count, 0), D_SUCCESS);
  EXPECT_EQ(count, 2u);
  HSM_ADDR out[2][kLBMaxServers];
  // A fill pattern makes writes visible: an untouched nPort reads 0x5A5A5A5A, a cleared one 0.
  std::memset(out, 0x5A, sizeof(out));
  LOAD_BALANCE_LIST got[2] = {{out[0], 0}, {out[1], 0}};
  DWORD small = 1;
  EXPECT_EQ(DGetLBList(LB_PARAM_LIST, got, &small, 0), D_MORE_DATA);
  EXPECT_EQ(small, 2u) << "the needed count, as every D_MORE_DATA writes back";
  EXPECT_EQ(out[0][0].nPort, 0x5A5A5A5A) << "nothing written";
  {
    // The block releases the lock before DGetLBList is called, which takes it itself and must be
    // called without it.
    VQLibLock lock(kCodeSectionCache);
    LoadBalancingSystemSetLst()[1][0].tmNow = 77;
  }
  // The count of 2 from the earlier query serves here as the room available.
  ASSERT_EQ(DGetLBList(LB_PARAM_LIST, got, &count, 0), D_SUCCESS);
  EXPECT_EQ(got[0].dwLBListCount, 2u);
  EXPECT_STREQ(out[0][1].szAddr, "127.0.0.1");
  EXPECT_EQ(out[0][1].nPort, 2);
  EXPECT_EQ(out[1][0].tmNow, 77);
  EXPECT_EQ(out[0][5].nPort, 0);  // cleared over all 16 records
}

void LoadBalanceTest::StepWallClock(long long seconds) { g_wall_step = seconds; }

TEST_F(LoadBalanceTest, AWallClockStepDoesNotAgeAnIdleCachedSession) {
  // Given back just now (the cache's stamp), with 180 s to wait idle.
  auto ctx = std::make_unique<SESSION_CTX>();
  ctx->dwServer = kServerNotLoadBalanced;
  ctx->dSessionCacheTimeout = 180;
  // A session's tmNow is a monotonic reading, unlike the tmNow of a server record, which holds a
  // wall-clock date. The two must not be compared with each other.
  ctx->tmNow = MonotonicSeconds();
  // Measured with time(), the day forward would exceed the 180 s and end the session at once.
  for (long long step : {24 * 3600LL, -3600LL}) {
    StepWallClock(step);
    EXPECT_FALSE(ShouldRemoveSession(ctx.get())) << "wall clock stepped by " << step << " s";
  }
  ctx->dSessionCacheTimeout = 0;
  EXPECT_TRUE(ShouldRemoveSession(ctx.get())) << "an idle time of 0 s is over at once";
}

TEST(MonotonicSeconds, NeverZeroNeverBackwards) {
  time_t last = MonotonicSeconds();
  EXPECT_GT(last, 0);
  for (int i = 0; i < 1000; ++i) {
    const time_t now = MonotonicSeconds();
    EXPECT_GE(now, last);
    last = now;
  }
  timespec ts{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  // Both clocks are cut to whole seconds and read one after the other, so a small difference is
  // allowed; a larger one would mean another time base.
  EXPECT_LE(std::llabs(static_cast<long long>(last) - static_cast<long long>(ts.tv_sec)), 2);
}

}  // namespace

#include "writer_rows.h"

namespace {

// The row supplies the file's place, a valid content and a reader that succeeds only when that
// content came through whole. It needs no fixture, since reading fills the caller's arrays and
// installs nothing.
TEST(ReaderRows, LoadBalanceListFile) {
  vq::test::CheckReaderRow({READER_ROW("libclient/session/load_balance.cpp"),
                            [](const std::string& folder) { return folder + "/lb.txt"; },
                            [] { return std::string("10.0.0.1 3344\n10.0.0.2 3345\n"); },
                            [](const std::string& path) {
                              static HSM_ADDR entries[kLBMaxLists][kLBMaxServers];
                              LOAD_BALANCE_LIST lists[kLBMaxLists];
                              for (DWORD i = 0; i < kLBMaxLists; ++i) lists[i] = {entries[i], 0};
                              DWORD count = kLBMaxLists;
                              // The order of the tests matters: entries is static and may hold
                              // records of an earlier call, so the port is looked at only after a
                              // successful read of one list with two servers.
                              return ReadLoadBalancingLists(path.c_str(), lists, &count) && count == 1 &&
                                     lists[0].dwLBListCount == 2 && entries[0][1].nPort == 3345;
                            }});
}

}  // namespace
