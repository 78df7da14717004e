// SPDX-License-Identifier: Apache-2.0
// vq_system_helper_test.cpp
#include "vq_system_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Sets TZ for one scope and restores it, so a test can run in any zone.
class ScopedTimeZone {
 public:
  // Copies the old TZ into old_ before the change, because setenv may invalidate the pointer that
  // getenv returned. The tzset call makes the C library take up the new zone at once. TZ belongs
  // to the whole process, so scopes must nest or follow one another.
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back exactly the state found: a variable that was set gets its text back, one that was
  // not set is removed again.
  ~ScopedTimeZone() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ means the system's default zone, which setting it to an empty text would not
      // restore.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

// Takes a calendar year and a month counted from 1 and stores them in the struct tm form, so
// 2024-02 becomes tm_year 124 and tm_mon 1. Nothing is checked or normalised, which lets the
// rejection test pass month 0 or hour 24 through unchanged.
struct tm MakeTm(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -7 is outside the range of both fields, so a later check of weekday or year day passes only if
  // aix_timegm has written them.
  tm.tm_wday = -7;
  tm.tm_yday = -7;
  // Starts at 1 so that the test for tm_isdst being 0 shows that the conversion cleared it.
  tm.tm_isdst = 1;
  return tm;
}

TEST(AixTimegm, Table) {
  struct Case {
    int year, month, day, hour, minute, second;
    // The row for 1969-12-31 23:59:59 rightly expects -1, the same value that reports a rejected
    // input, so for that moment the return value alone cannot tell the two apart.
    int64_t expected;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {1969, 12, 31, 23, 59, 59, -1},
      {2024, 2, 29, 23, 59, 59, 1709251199},
      {2000, 2, 29, 12, 0, 0, 951825600},
      {2038, 1, 19, 3, 14, 7, 2147483647},
      {2038, 1, 19, 3, 14, 8, 2147483648LL},  // past the signed 32-bit range
      {2106, 2, 7, 6, 28, 16, 4294967296LL},
      {1901, 12, 13, 20, 45, 52, -2147483648LL},
      {9999, 12, 31, 23, 59, 59, 253402300799LL},
      {0, 1, 1, 0, 0, 0, -62167219200LL},
  };
  for (const auto& c : cases) {
    struct tm tm = MakeTm(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(aix_timegm(&tm), c.expected) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(tm.tm_isdst, 0);
  }
}

// Checks the fields that aix_timegm fills in besides its result, on the epoch, on a leap day and
// on a date before 1970.
TEST(AixTimegm, SetsWeekdayAndYearDay) {
  struct tm epoch = MakeTm(1970, 1, 1, 0, 0, 0);
  EXPECT_EQ(aix_timegm(&epoch), 0);
  EXPECT_EQ(epoch.tm_wday, 4);  // Thursday
  EXPECT_EQ(epoch.tm_yday, 0);

  struct tm leap = MakeTm(2000, 2, 29, 0, 0, 0);
  aix_timegm(&leap);
  EXPECT_EQ(leap.tm_wday, 2);  // Tuesday
  // January has 31 days and year days count from 0, so 29 February is 31 + 29 - 1 = 59.
  EXPECT_EQ(leap.tm_yday, 59);

  struct tm before = MakeTm(1969, 12, 31, 0, 0, 0);
  aix_timegm(&before);
  // 1970-01-01 is weekday 4, so the day before it must be 3, and it is the last day of a 365-day
  // year: 364.
  EXPECT_EQ(before.tm_wday, 3);
  EXPECT_EQ(before.tm_yday, 364);
}

// Each row breaks one limit of an otherwise valid date. 1900 is no leap year because it divides by
// 100 but not by 400, and second 60 is refused too, so leap seconds have no representation. No row
// lies near 1970, so a -1 here can only mean rejection and not a real time one second before the
// epoch.
TEST(AixTimegm, RejectsOutOfRangeFields) {
  struct Case {
    int year, month, day, hour, minute, second;
  } cases[] = {
      {2024, 2, 30, 0, 0, 0},  {2023, 2, 29, 0, 0, 0}, {1900, 2, 29, 0, 0, 0}, {2024, 4, 31, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0},   {2024, 0, 1, 0, 0, 0},  {2024, 13, 1, 0, 0, 0}, {2024, 1, 1, 24, 0, 0},
      {2024, 1, 1, -1, 0, 0},  {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60}, {10000, 1, 1, 0, 0, 0},
      {-1, 12, 31, 0, 0, 0},
  };
  for (const auto& c : cases) {
    struct tm tm = MakeTm(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(aix_timegm(&tm), -1) << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute
                                   << ":" << c.second;
  }
  EXPECT_EQ(aix_timegm(nullptr), -1);
}

TEST(TextDate2tm, ReadsFieldsMissingTimeIsZero) {
  struct tm tm {};
  TextDate2tm("20240229 235958", &tm);
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 1);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_hour, 23);
  EXPECT_EQ(tm.tm_min, 59);
  EXPECT_EQ(tm.tm_sec, 58);
  EXPECT_EQ(tm.tm_isdst, 0);

  // Reuses the struct that still holds 23:59:58 from the first text, so the zeros below show that
  // TextDate2tm clears the time fields when the text has none.
  TextDate2tm("20251231", &tm);
  EXPECT_EQ(tm.tm_year, 125);
  EXPECT_EQ(tm.tm_mon, 11);
  EXPECT_EQ(tm.tm_mday, 31);
  EXPECT_EQ(tm.tm_hour, 0);
  EXPECT_EQ(tm.tm_min, 0);
  EXPECT_EQ(tm.tm_sec, 0);
}

// Runs the same table in every listed zone and expects the same seconds, so any use of local time
// in the conversion would show. For example, 30 February 2024 is one day past the leap day and
// gives 1709251200, which is 1 March 00:00 UTC.
TEST(StrDate2Timet64, ReadsTextAsUtcInEveryTimeZone) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"19700101 000000", 0},
      {"20240229 235959", 1709251199},
      {"20240230 000000", 1709251200},  // carries over into March like mktime
      {"20251231", 1767139200},
      {"20380119 031408", 2147483648LL},
      {"21060207 062816", 4294967296LL},
      {"20240710 233000", 1720654200},  // a date when many zones keep summer time
  };
  // UTC, far east and far west (local date differs from the UTC date for
  // much of the day), and a zone with daylight saving.
  for (const char* tz : {"UTC0", "XYZ-14", "ABC+12", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    // Declared inside the loop so that the old zone is restored before the next one is set.
    ScopedTimeZone zone(tz);
    for (const auto& c : cases) EXPECT_EQ(StrDate2Timet64(c.text), c.expected) << tz << " " << c.text;
  }
  EXPECT_EQ(StrDate2Timet64(nullptr), -1);
}

// The result is in hours, whatever the function's name suggests. The two outer zones exercise both
// ends of the range, +14 and -12.
TEST(TimezoneDifference, WholeHours) {
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(GetTimezoneDifferenceInSec(), 0);
  }
  {
    // A POSIX TZ text gives the hours to add to local time to reach UTC, so its sign is the
    // reverse of the expected result: "XYZ-14" lies 14 hours east.
    ScopedTimeZone zone("XYZ-14");
    EXPECT_EQ(GetTimezoneDifferenceInSec(), 14);
  }
  {
    ScopedTimeZone zone("ABC+12");
    EXPECT_EQ(GetTimezoneDifferenceInSec(), -12);
  }
}

// Only characters and length count here, not the calendar. "235959" passes because its length is
// 6, "20251231T235959" has an accepted length of 15 but fails on the letter, and seven blanks fail
// on length alone.
TEST(CheckATokenDateTime, Table) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"20251231 235959", 1}, {"20251231", 1}, {"235959", 1}, {"2025-12-31", 0}, {"20251231T235959", 0},
      {"2025123", 0},         {"", 0},         {"       ", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckATokenDateTime(c.text), c.expected) << c.text;
  // A null text is accepted although an empty one is not; callers that need a date must test for
  // null themselves.
  EXPECT_EQ(CheckATokenDateTime(nullptr), 1);
}

TEST(Environment, GetIntEnvVar) {
  // Removes the variable first, so a value inherited from the environment cannot hide the default.
  unsetenv("VQ_TEST_INT_VAR");
  EXPECT_EQ(GetIntEnvVar("VQ_TEST_INT_VAR", 17), 17);
  setenv("VQ_TEST_INT_VAR", "42", 1);
  EXPECT_EQ(GetIntEnvVar("VQ_TEST_INT_VAR", 17), 42);
  // The default stands in only for a variable that is not set; text that is not a number gives 0,
  // not 17.
  setenv("VQ_TEST_INT_VAR", "x", 1);
  EXPECT_EQ(GetIntEnvVar("VQ_TEST_INT_VAR", 17), 0);  // atoi of a non-number
  unsetenv("VQ_TEST_INT_VAR");
}

TEST(Process, ThreadIdText) {
  // Eight digits and the terminator need nine bytes, which is why a size of 8 is refused below.
  char buffer[9];
  EXPECT_EQ(GetFormattedThreadId(buffer, 8), nullptr);
  EXPECT_EQ(GetFormattedThreadId(nullptr, 9), nullptr);
  ASSERT_EQ(GetFormattedThreadId(buffer, sizeof(buffer)), buffer);
  const auto tid = static_cast<uint32_t>(gettid());
  char expected[9];
  // Lowest byte first: a thread id of 0x00012345 is expected as "45230100", not as the usual
  // hexadecimal number.
  std::snprintf(expected, sizeof(expected), "%02X%02X%02X%02X", tid & 0xFF, (tid >> 8) & 0xFF, (tid >> 16) & 0xFF,
                tid >> 24);
  EXPECT_STREQ(buffer, expected);
}

TEST(Process, ExecutablePathAndIds) {
  char path[4096];
  ASSERT_EQ(VQ_GetModulePath(path, sizeof(path)), path);
  // canonical follows the /proc/self/exe link, giving an independent reading of the path to
  // compare with.
  EXPECT_EQ(std::filesystem::path(path), std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(VQ_GetModuleDir(), std::filesystem::path(path).parent_path().string());

  // Too small for any real path: four characters and the terminator fit. The call still returns
  // the buffer, so a shortened path is not reported as a failure.
  char small[5];
  ASSERT_EQ(VQ_GetModulePath(small, sizeof(small)), small);
  EXPECT_EQ(std::strlen(small), 4u);
  EXPECT_EQ(VQ_GetModulePath(nullptr, 10), nullptr);

  EXPECT_EQ(VQ_GetProcessId(), static_cast<uint32_t>(getpid()));
  const std::wstring user = VQ_GetCurrentUser();
  EXPECT_NE(user.find(L'\\'), std::wstring::npos);
  EXPECT_EQ(user, GetCurrentSidUser());
}

// Gives each test its own new folder, held in dir_, and deletes it with its contents afterwards,
// so tests need not remove the files they write.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place. If it fails, the fatal
    // assertion keeps the test body from running.
    char tmpl[] = "/tmp/vq_sys_helper_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, WriteThenReadEveryForm) {
  const std::string name = dir_ + "/data.bin";
  // Zero bytes at the start and in the middle, and 0xFF, show up code that treats the contents as
  // terminated text or mistakes a byte for end of file.
  const std::vector<uint8_t> data = {0, 1, 2, 0xFF, 0, 'x'};
  ASSERT_TRUE(WriteBufferToFile(name.c_str(), data.data(), data.size()));

  EXPECT_EQ(ReadFile2Buffer(name.c_str()), data);
  std::vector<uint8_t> vec;
  EXPECT_TRUE(ReadFile2Buffer(name.c_str(), vec));
  EXPECT_EQ(vec, data);

  uint8_t* raw = nullptr;
  size_t raw_len = 0;
  ASSERT_TRUE(ReadFile2Buffer(name.c_str(), &raw, &raw_len));
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + raw_len), data);
  // This form returns malloc'd memory, so it must go back through free and not delete.
  std::free(raw);

  // Truncates an existing file.
  ASSERT_TRUE(WriteBufferToFile(name.c_str(), data.data(), 2));
  // Two bytes instead of the earlier six: nothing of the old contents may remain after the shorter
  // write.
  EXPECT_EQ(ReadFile2Buffer(name.c_str()).size(), 2u);
}

// Separates failure from an empty file. The form that returns a vector gives an empty one for
// both, so only the forms returning bool can tell them apart.
TEST_F(FileTest, MissingFilesAndEmptyFiles) {
  const std::string missing = dir_ + "/missing";
  uint8_t* raw = nullptr;
  size_t raw_len = 0;
  EXPECT_FALSE(ReadFile2Buffer(missing.c_str(), &raw, &raw_len));
  EXPECT_TRUE(ReadFile2Buffer(missing.c_str()).empty());
  std::vector<uint8_t> vec = {1};
  EXPECT_FALSE(ReadFile2Buffer(missing.c_str(), vec));
  EXPECT_FALSE(ReadFile2Buffer(dir_.c_str(), vec));  // a folder is not a file
  // The parent folder does not exist and the count is 0, so the failure must come from opening the
  // file, not from writing bytes.
  EXPECT_FALSE(WriteBufferToFile((dir_ + "/no/such/dir").c_str(), raw, 0));

  const std::string empty = dir_ + "/empty";
  // A null pointer is valid input when the count is 0, and the file is still created.
  ASSERT_TRUE(WriteBufferToFile(empty.c_str(), nullptr, 0));
  EXPECT_TRUE(ReadFile2Buffer(empty.c_str()).empty());
  ASSERT_TRUE(ReadFile2Buffer(empty.c_str(), &raw, &raw_len));
  EXPECT_EQ(raw_len, 0u);
  std::free(raw);
}

// A release function for library-style handles: receives the address of the
// caller's handle variable and nulls it, as the D* destroy functions do.
int g_handle_releases = 0;
// Counts only real releases: a second call on a variable that is already null changes nothing.
void ReleaseFakeHandle(void** handle) {
  if (handle != nullptr && *handle != nullptr) {
    ++g_handle_releases;
    *handle = nullptr;
  }
}

int g_object_releases = 0;
// A class type and not a pointer, so VQUniquePtr takes the branch that forgets the object after
// Free.
struct FakeObject {
  int value;
};
// Has no null check and counts every call, so a second release by the holder would raise the
// counter.
void ReleaseFakeObject(FakeObject* object) {
  ++g_object_releases;
  delete object;
}

// With T = void* the holder keeps the address of handle, not its value. Free therefore leaves the
// holder pointing at the variable, and whatever handle is stored there later is released by the
// destructor.
TEST(VQUniquePtr, HandleSlotStaysHeldAndCanBeReused) {
  g_handle_releases = 0;
  // The two integers only supply distinct non-null addresses to act as handles.
  int a = 1;
  int b = 2;
  void* handle = &a;
  {
    VQUniquePtr<void*, &ReleaseFakeHandle> owner(&handle);
    EXPECT_EQ(owner.Get(), &handle);
    owner.Free();
    EXPECT_EQ(g_handle_releases, 1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(owner.Get(), &handle);  // still points at the variable
    handle = &b;                      // the variable receives a new handle
  }
  // One release from Free and one from the destructor, which found the new handle in the variable.
  EXPECT_EQ(g_handle_releases, 2);
  EXPECT_EQ(handle, nullptr);
}

// Follows the count through three scopes: Free followed by the destructor releases once, Detach
// releases nothing, and Attach with CleanUp releases the detached object once.
TEST(VQUniquePtr, ObjectReleasedOnceDetachAndAttach) {
  g_object_releases = 0;
  {
    VQUniquePtr<FakeObject, &ReleaseFakeObject> owner(new FakeObject{7});
    EXPECT_EQ(owner.Get()->value, 7);
    owner.Free();
    EXPECT_EQ(g_object_releases, 1);
    EXPECT_EQ(owner.Get(), nullptr);
  }
  EXPECT_EQ(g_object_releases, 1);  // never twice

  FakeObject* kept = nullptr;
  {
    VQUniquePtr<FakeObject, &ReleaseFakeObject> owner(new FakeObject{8});
    // From here to Attach the test itself owns the object; the destructor of the emptied holder
    // must leave it alone.
    kept = owner.Detach();
    EXPECT_EQ(owner.Get(), nullptr);
  }
  EXPECT_EQ(g_object_releases, 1);
  {
    VQUniquePtr<FakeObject, &ReleaseFakeObject> owner;
    owner.Attach(kept);
    owner.CleanUp();
    EXPECT_EQ(g_object_releases, 2);
    EXPECT_EQ(owner.Get(), nullptr);
  }
  EXPECT_EQ(g_object_releases, 2);
}

// After the early Free of key, its destructor has nothing left to release; the other holders
// release theirs at the end of the scope.
TEST(VQUniquePtr, OpenSslAndLocalMemory) {
  VQEvpMdCtxPtr md(EVP_MD_CTX_new());
  ASSERT_NE(md.Get(), nullptr);
  VQX509Ptr cert(X509_new());
  VQEvpPkeyPtr key(EVP_PKEY_new());
  key.Free();
  EXPECT_EQ(key.Get(), nullptr);
  // void is not a pointer type, so plain memory is handled like an object: the address itself is
  // held and forgotten after release.
  VQUniquePtr<void, &DestroyLocalMemory> memory(std::malloc(16));
  EXPECT_NE(memory.Get(), nullptr);
}

}  // namespace

// The form the expiry prompt shows, as a calendar date: the length check
// alone let 20261399 through as a date in 2027 and 261231 as one in 2614.
TEST(IsATokenDateTime, OnlyRealDatesOfThePromptsForm) {
  // Rows cover the calendar, the range of years and the exact layout. 2000 is a leap year and 1900
  // is not. The row with two blanks and five digits is 15 characters long, so CheckATokenDateTime
  // would accept it, but here the second blank stands where a digit must be.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"20261231", true},         {"20240229", true},         {"20000229", true},
      {"20261231 235959", true},  {"20261231 000000", true},  {"19700101", true},
      {"99991231", true},         {"20261399", false},        {"20261301", false},
      {"20260001", false},        {"20260100", false},        {"20260132", false},
      {"20250229", false},        {"19000229", false},        {"20260431", false},
      {"261231", false},          {"19691231", false},        {"20261231 240000", false},
      {"20261231 236000", false}, {"20261231 235960", false}, {"20261231235959", false},
      {"20261231  23595", false}, {"2026123a", false},        {"-2026123", false},
      {"", false},                {"20261231 ", false},
  };
  // The quotes in the message make a trailing blank visible when a row fails.
  for (const auto& c : cases) EXPECT_EQ(IsATokenDateTime(c.text), c.ok) << '"' << c.text << '"';
  // Null is refused here, whereas CheckATokenDateTime returns 1 for it.
  EXPECT_FALSE(IsATokenDateTime(nullptr));
}

#include "writer_rows.h"

namespace {

TEST(WriterRows, WriteBufferToFile) {
  vq::test::CheckWriterRow({WRITER_ROW("common/vq_system_helper.cpp"),
                            [](const std::string& folder) { return folder + "/out.bin"; },
                            [](const std::string& target, const std::string& content) {
                              // Passes the size explicitly, so zero bytes inside the content are
                              // written as well.
                              return WriteBufferToFile(target.c_str(),
                                                       reinterpret_cast<const uint8_t*>(content.data()),
                                                       content.size());
                            },
                            nullptr, 0600});
}

TEST(ReaderRows, ReadFile2Buffer) {
  vq::test::CheckReaderRow({READER_ROW("common/vq_system_helper.cpp"),
                            [](const std::string& folder) { return folder + "/in.bin"; },
                            [] { return std::string("whole\0file", 10); },
                            [](const std::string& path) {
                              std::vector<uint8_t> vec;
                              uint8_t* raw = nullptr;
                              size_t len = 0;
                              // If the first read fails the second does not run, and raw stays
                              // null with len 0.
                              const bool both = ReadFile2Buffer(path.c_str(), vec) &&
                                                ReadFile2Buffer(path.c_str(), &raw, &len);
                              // The length must be given: 5 + 1 + 4 = 10 characters. Built from
                              // the literal alone, the string would end at "whole".
                              const std::string want("whole\0file", 10);
                              const bool ok = both && std::string(vec.begin(), vec.end()) == want &&
                                              std::string(reinterpret_cast<char*>(raw), len) == want;
                              // Runs whether or not the reads succeeded, since free accepts null.
                              std::free(raw);
                              return ok;
                            }});
}

}  // namespace
