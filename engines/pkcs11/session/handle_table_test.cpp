// SPDX-License-Identifier: Apache-2.0
#include "session/handle_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "locks.h"
#include "session/making_names.h"

namespace vp11 {
namespace {

class HandleTableTest : public ::testing::Test {
 protected:
  void SetUp() override { HM_ResetTableForTest(); }
  void TearDown() override { HM_ResetTableForTest(); }
  int marker_ = 0;
};

TEST_F(HandleTableTest, FirstPassIsSequentialThenTheLeastRecentlyFreedIsReused) {
  EXPECT_EQ(HM_GenerateHandle(&marker_, HM_SESSION, 0), 1u);
  EXPECT_EQ(HM_GenerateHandle(&marker_, HM_SESSION, 0), 2u);
  HM_FreeHandle(1);
  EXPECT_EQ(HM_GenerateHandle(&marker_, HM_SESSION, 0), 3u);
  for (CK_ULONG expected = 4; expected <= kHandleTableSize; ++expected)
    ASSERT_EQ(HM_GenerateHandle(&marker_, HM_DATA, 0), expected);
  EXPECT_EQ(HM_GenerateHandle(&marker_, HM_SESSION, 0), 1u);  // the only free one
  EXPECT_EQ(HM_GenerateHandle(&marker_, HM_SESSION, 0), 0u);  // full: no handle
  // Freed in this order, taken again in this order: never the newest
  // freed while one freed before it is free.
  for (CK_ULONG h : {500u, 7u, 16000u, 300u}) HM_FreeHandle(h);
  for (CK_ULONG h : {500u, 7u, 16000u, 300u}) EXPECT_EQ(HM_GenerateHandle(&marker_, HM_SESSION, 0), h);
}

// A closed handle stays invalid while others are free: with n handles
// free, a handle closed now is handed out again only after every one of
// those n (a server that opens a session per request never gives a stale
// handle the next request's session).
TEST_F(HandleTableTest, AClosedHandleComesBackOnlyAfterEveryHandleFreedBeforeIt) {
  while (HM_GenerateHandle(&marker_, HM_DATA, 0) != 0) {
  }
  constexpr CK_ULONG kFree = 1000;
  for (CK_ULONG h = 1; h <= kFree; ++h) HM_FreeHandle(h * 16);
  const CK_ULONG closed = 5;  // a low number, freed last
  HM_FreeHandle(closed);
  for (CK_ULONG i = 0; i < kFree; ++i) {
    const CK_ULONG h = HM_GenerateHandle(&marker_, HM_SESSION, 0);
    ASSERT_NE(h, closed) << "handed out again after " << i << " others, with " << kFree - i << " more free";
    HM_FreeHandle(h);  // a session per request: opened, closed
  }
  EXPECT_EQ(HM_GetHandleType(closed), -1);
}

// A session object's name carries 20 bits of its draw (the first five
// hexadecimal digits as four digits of 5 bits, worked out by hand here): a
// process holding thousands of session objects seldom draws a name it holds.
TEST_F(HandleTableTest, ASessionObjectNameCarriesTwentyBitsOfItsDraw) {
  struct DrawCase {
    const char* drawn;
    const char* ends;
  };
  const DrawCase cases[] = {
      {"00000000000000", "0000"}, {"0000f000000000", "000f"}, {"00010000000000", "000g"},
      {"10000000000000", "2000"}, {"abcde000000000", "lf6u"}, {"ffffffffffffff", "vvvv"},
  };
  const std::string first = SessionObjectName("00000000000000");
  const std::string mark = first.substr(0, 24);
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.drawn);
    const std::string name = SessionObjectName(c.drawn);
    ASSERT_EQ(name.size(), 32u);
    EXPECT_EQ(name.substr(0, 24), mark);
    EXPECT_EQ(name.substr(24, 4), c.ends);
    EXPECT_EQ(MakerOfName(name), NameMaker::kThisProcess);
  }
}

// The makings every search walks: each ended making leaves the list, in
// any order of ends, so it never grows with the objects made.
TEST_F(HandleTableTest, EndedMakingsLeaveTheListOfMakings) {
  for (int round = 0; round < 3; ++round) {
    for (const char* name : {"first", "second", "third"}) HM_NoteSessionObjectMaking(name, 1);
    EXPECT_EQ(HM_SessionObjectMakingCount(), 3u);
    for (const char* name : {"second", "third", "first"}) HM_EndSessionObjectMaking(name);
    EXPECT_EQ(HM_SessionObjectMakingCount(), 0u);
  }
  HM_NoteSessionObjectMaking("only", 1);
  HM_EndSessionObjectMaking("only");
  EXPECT_EQ(HM_SessionObjectMakingCount(), 0u);
}

TEST_F(HandleTableTest, LookUpsRefuseOutOfRangeFreeAndWrongTypes) {
  const CK_ULONG session = HM_GenerateHandle(&marker_, HM_SESSION, 0);
  EXPECT_EQ(HM_GetHandleType(0), -1);
  EXPECT_EQ(HM_GetHandleType(kHandleTableSize + 1), -1);
  EXPECT_EQ(HM_GetHandleType(session), HM_SESSION);
  EXPECT_EQ(HM_GetAddressByHandleOfType(session, HM_SESSION), &marker_);
  EXPECT_EQ(HM_GetAddressByHandleOfType(session, HM_SECRET_KEY), nullptr);
  EXPECT_EQ(HM_GetKeyType(session), 0);  // a session is no object
  EXPECT_EQ(HM_DetachKeyHandle(session), nullptr);
  EXPECT_EQ(HM_GetHandleType(session), HM_SESSION);
  EXPECT_EQ(HM_GetAddressByHandle(99, 0), nullptr);
}

TEST_F(HandleTableTest, EnumeratorsAndOwners) {
  int a = 0, b = 0;
  const CK_ULONG s1 = HM_GenerateHandle(&a, HM_SESSION, 0);
  const CK_ULONG obj = HM_GenerateHandle(&b, HM_SECRET_KEY, s1);
  const CK_ULONG s2 = HM_GenerateHandle(&a, HM_SESSION, 0);
  int position = 0;
  EXPECT_EQ(HM_HandleEnum(HM_SESSION, &position), s1);
  EXPECT_EQ(HM_HandleEnum(HM_SESSION, &position), s2);
  EXPECT_EQ(HM_HandleEnum(HM_SESSION, &position), 0u);
  position = 0;
  EXPECT_EQ(HM_ChildHandleEnum(s1, &position), obj);
  HM_FreeHandle(obj);  // freeing what was just returned does not disturb the walk
  EXPECT_EQ(HM_ChildHandleEnum(s1, &position), 0u);
  EXPECT_EQ(HM_GetAddressByHandle(obj, 0), nullptr);
}

TEST_F(HandleTableTest, SessionsAndTheirObjectsAreWalkedInHandleOrderFromTheirOwnLists) {
  int a = 0, b = 0;
  // Past the first pass, freed handles are taken lowest first, so a
  // session's objects come in any order of numbers.
  std::vector<CK_ULONG> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(HM_GenerateHandle(&a, HM_SESSION, 0));
  const CK_ULONG s1 = sessions[0], s2 = sessions[1];
  std::vector<CK_ULONG> made;
  for (int i = 0; i < 6; ++i) made.push_back(HM_GenerateHandle(&b, HM_DATA, i % 2 == 0 ? s1 : s2));
  const CK_ULONG token_object = HM_GenerateHandle(&b, HM_DATA, 0);
  while (HM_GenerateHandle(&b, HM_DATA, 0) != 0) {
  }
  HM_FreeHandle(made[4]);
  HM_FreeHandle(made[0]);
  HM_FreeHandle(sessions[2]);
  // Least recently freed first: made[4]'s number, then made[0]'s, then
  // sessions[2]'s.
  const CK_ULONG high = HM_GenerateHandle(&b, HM_DATA, s1);
  const CK_ULONG low = HM_GenerateHandle(&b, HM_DATA, s1);
  const CK_ULONG session3 = HM_GenerateHandle(&a, HM_SESSION, 0);
  EXPECT_EQ(high, made[4]);
  EXPECT_EQ(low, made[0]);
  EXPECT_EQ(session3, sessions[2]);
  EXPECT_EQ(HM_SessionCount(), 3u);
  const auto children = [](CK_ULONG owner) {
    std::vector<CK_ULONG> out;
    int position = 0;
    for (CK_ULONG h = HM_ChildHandleEnum(owner, &position); h != 0; h = HM_ChildHandleEnum(owner, &position))
      out.push_back(h);
    return out;
  };
  EXPECT_EQ(children(s1), (std::vector<CK_ULONG>{low, made[2], high}));
  EXPECT_EQ(children(s2), (std::vector<CK_ULONG>{made[1], made[3], made[5]}));
  EXPECT_TRUE(children(session3).empty());
  std::vector<CK_ULONG> listed;
  int position = 0;
  for (CK_ULONG h = HM_HandleEnum(HM_SESSION, &position); h != 0; h = HM_HandleEnum(HM_SESSION, &position))
    listed.push_back(h);
  EXPECT_EQ(listed, (std::vector<CK_ULONG>{s1, s2, session3}));  // session3 is the highest of them
  // Freeing each object the walk answers, as a close does, walks them all.
  position = 0;
  std::vector<CK_ULONG> freed;
  for (CK_ULONG h = HM_ChildHandleEnum(s2, &position); h != 0; h = HM_ChildHandleEnum(s2, &position)) {
    freed.push_back(h);
    HM_FreeHandle(h);
  }
  EXPECT_EQ(freed, (std::vector<CK_ULONG>{made[1], made[3], made[5]}));
  EXPECT_TRUE(children(s2).empty());
  // A freed session's number taken again names none of the old one's objects.
  HM_FreeHandle(s1);
  EXPECT_EQ(HM_SessionCount(), 2u);
  // made[1], made[3] and made[5] were freed before it.
  for (int i = 0; i < 3; ++i) EXPECT_NE(HM_GenerateHandle(&a, HM_DATA, 0), s1);
  EXPECT_EQ(HM_GenerateHandle(&a, HM_SESSION, 0), s1);
  EXPECT_TRUE(children(s1).empty());
  EXPECT_EQ(HM_GetHandleType(token_object), HM_DATA);
}

TEST_F(HandleTableTest, ClockHasOneHandle) {
  CK_OBJECT_HANDLE first = 0, second = 0;
  ASSERT_EQ(HM_GetClockObjectHandle(&first), CKR_OK);
  ASSERT_EQ(HM_GetClockObjectHandle(&second), CKR_OK);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(HM_IsHwFeature(first));
  EXPECT_EQ(HM_GetClockObjectHandle(nullptr), CKR_ARGUMENTS_BAD);
  HM_DestroyP11Key(HM_DetachKeyHandle(first), nullptr, 0);
  // Once freed, the clock gets a new record, found again by its digest.
  CK_OBJECT_HANDLE third = 0, fourth = 0;
  EXPECT_NE(HM_GenerateHandle(&marker_, HM_DATA, 0), 0u);  // another object between the two
  ASSERT_EQ(HM_GetClockObjectHandle(&third), CKR_OK);
  ASSERT_EQ(HM_GetClockObjectHandle(&fourth), CKR_OK);
  EXPECT_NE(third, first);
  EXPECT_EQ(third, fourth);
  EXPECT_TRUE(HM_IsHwFeature(third));
  HM_DestroyP11Key(HM_DetachKeyHandle(third), nullptr, 0);
}

TEST_F(HandleTableTest, PublicKeyDigestDiffersFromPrivate) {
  uint8_t priv[kUnicityHashLen], pub[kUnicityHashLen], again[kUnicityHashLen];
  ASSERT_EQ(HM_GenerateUnicityData("key1", 4, HM_PRIVATE_KEY, priv), 0);
  ASSERT_EQ(HM_GenerateUnicityData("key1", 4, HM_PUBLIC_KEY, pub), 0);
  ASSERT_EQ(HM_GenerateUnicityData("key1", 4, HM_PRIVATE_KEY, again), 0);
  EXPECT_NE(0, memcmp(priv, pub, kUnicityHashLen));
  EXPECT_EQ(0, memcmp(priv, again, kUnicityHashLen));
}

// Past the first pass a freed low handle is taken again: the walks over
// every slot (every object, every object of a type) still reach the
// highest handle.
TEST_F(HandleTableTest, WalksOverEverySlotStillReachTheHighestAfterALowHandleIsTakenAgain) {
  int a = 0, b = 0;
  for (CK_ULONG expected = 1; expected <= kHandleTableSize; ++expected)
    ASSERT_EQ(HM_GenerateHandle(&b, HM_DATA, 0), expected);
  HM_FreeHandle(3);
  ASSERT_EQ(HM_GenerateHandle(&a, HM_CERTIFICATE, 0), 3u);
  HM_FreeHandle(kHandleTableSize - 1);
  ASSERT_EQ(HM_GenerateHandle(&a, HM_CERTIFICATE, 0), kHandleTableSize - 1);
  size_t objects = 0;
  CK_ULONG last = 0;
  int position = 0;
  for (CK_ULONG h = HM_HandleEnumObjects(&position); h != 0; h = HM_HandleEnumObjects(&position)) {
    ++objects;
    last = h;
  }
  EXPECT_EQ(objects, kHandleTableSize);
  EXPECT_EQ(last, kHandleTableSize);
  std::vector<CK_ULONG> certificates;
  position = 0;
  for (CK_ULONG h = HM_HandleEnum(HM_CERTIFICATE, &position); h != 0; h = HM_HandleEnum(HM_CERTIFICATE, &position))
    certificates.push_back(h);
  EXPECT_EQ(certificates, (std::vector<CK_ULONG>{3, kHandleTableSize - 1}));
}

// Objects a freed session still owned are on no list: freeing them later
// leaves the list of the session that took the freed session's number as
// it is.
TEST_F(HandleTableTest, ObjectsLeftByAFreedSessionStayOffTheListOfTheSessionThatTakesItsNumber) {
  int a = 0, b = 0;
  const CK_ULONG old_session = HM_GenerateHandle(&a, HM_SESSION, 0);
  std::vector<CK_ULONG> left;
  for (int i = 0; i < 3; ++i) left.push_back(HM_GenerateHandle(&b, HM_DATA, old_session));
  while (HM_GenerateHandle(&b, HM_DATA, 0) != 0) {
  }
  HM_FreeHandle(old_session);
  const CK_ULONG session = HM_GenerateHandle(&a, HM_SESSION, 0);
  ASSERT_EQ(session, old_session);
  HM_FreeHandle(kHandleTableSize);
  const CK_ULONG own = HM_GenerateHandle(&b, HM_DATA, session);
  ASSERT_EQ(own, kHandleTableSize);
  const auto children = [](CK_ULONG owner) {
    std::vector<CK_ULONG> out;
    int position = 0;
    for (CK_ULONG h = HM_ChildHandleEnum(owner, &position); h != 0; h = HM_ChildHandleEnum(owner, &position))
      out.push_back(h);
    return out;
  };
  EXPECT_EQ(children(session), (std::vector<CK_ULONG>{own}));
  HM_FreeHandle(left[0]);
  HM_FreeHandle(left[2]);
  EXPECT_EQ(children(session), (std::vector<CK_ULONG>{own}));
  HM_FreeHandle(left[1]);
  EXPECT_EQ(children(session), (std::vector<CK_ULONG>{own}));
  EXPECT_EQ(HM_SessionCount(), 1u);
}

}  // namespace
}  // namespace vp11
