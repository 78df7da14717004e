// SPDX-License-Identifier: Apache-2.0
// Two threads on one session, and C_Finalize while a call is in flight,
// through the exported entry points (the function list), against the
// simulated HSM. Run under ASan and TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "p11_module_sim.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;
constexpr const char* kKeyName = "p11thr_ec";

struct Signed {
  Bytes data;
  Bytes signature;
};

class SessionThreads : public vq_test::P11ModuleSimTest {
 protected:
  SessionThreads() : P11ModuleSimTest("127.0.31.") {}

  void SetUp() override {
    P11ModuleSimTest::SetUp();
    ASSERT_EQ(::C_GetFunctionList(&f_), CKR_OK);
    key_ = MakeKey(kKeyName, ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
  }

  // One SignInit and Sign; a signature made is kept with its data.
  CK_RV SignOnce(int thread, int round, std::vector<Signed>* made) {
    CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
    Bytes data(40, static_cast<CK_BYTE>(round));
    data[0] = static_cast<CK_BYTE>(thread);
    CK_RV rv = f_->C_SignInit(session_, &mech, key_);
    if (rv != CKR_OK) return rv;
    Bytes sig(64);
    CK_ULONG len = sig.size();
    rv = f_->C_Sign(session_, data.data(), data.size(), sig.data(), &len);
    if (rv == CKR_OK) {
      sig.resize(len);
      made->push_back({data, sig});
    }
    return rv;
  }

  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_OBJECT_HANDLE key_ = 0;
};

// Both threads sign on the one session: each call runs whole before the
// other's (the other's init may find the operation busy or already ended),
// and every signature returned is one over the data it was asked for.
TEST_F(SessionThreads, TwoThreadsShareOneSession) {
  constexpr int kRounds = 30;
  std::vector<Signed> made[2];
  std::vector<CK_RV> unexpected[2];
  auto run = [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      const CK_RV rv = SignOnce(t, i, &made[t]);
      if (rv != CKR_OK && rv != CKR_OPERATION_ACTIVE && rv != CKR_OPERATION_NOT_INITIALIZED)
        unexpected[t].push_back(rv);
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_TRUE(unexpected[0].empty() && unexpected[1].empty());
  EXPECT_GT(made[0].size() + made[1].size(), 0u);
  CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
  for (auto& list : made)
    for (Signed& s : list) {
      ASSERT_EQ(f_->C_VerifyInit(session_, &mech, key_), CKR_OK);
      EXPECT_EQ(f_->C_Verify(session_, s.data.data(), s.data.size(), s.signature.data(), s.signature.size()),
                CKR_OK);
    }
}

// C_Finalize while the other thread keeps calling: it waits for the call in
// flight; every later call answers that the module is not initialised.
TEST_F(SessionThreads, FinalizeWaitsForCallsInFlight) {
  std::atomic<int> signed_count{0};
  std::atomic<bool> finalized{false};
  std::vector<CK_RV> unexpected;
  std::thread worker([&] {
    std::vector<Signed> made;
    for (int i = 0; i < 500; ++i) {
      const bool after = finalized.load();
      const CK_RV rv = SignOnce(0, i, &made);
      if (rv == CKR_OK) {
        if (after) unexpected.push_back(rv);
        ++signed_count;
      } else if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
        if (after) break;
      } else {
        unexpected.push_back(rv);
      }
    }
  });
  while (signed_count.load() < 3) std::this_thread::yield();
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  finalized.store(true);
  worker.join();
  EXPECT_TRUE(unexpected.empty());
  CK_SESSION_INFO info{};
  EXPECT_EQ(f_->C_GetSessionInfo(session_, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// A session closed by one thread while the other signs on it: the signer
// either finishes its call or finds the handle gone.
TEST_F(SessionThreads, CloseWhileAnotherThreadSigns) {
  CK_SESSION_HANDLE extra = 0;
  ASSERT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &extra), CKR_OK);
  std::atomic<int> signed_count{0};
  std::vector<CK_RV> unexpected;
  std::thread worker([&] {
    std::vector<Signed> made;
    for (int i = 0; i < 500; ++i) {
      const CK_RV rv = SignOnce(0, i, &made);
      if (rv == CKR_OK) {
        ++signed_count;
      } else if (rv == CKR_SESSION_HANDLE_INVALID) {
        break;
      } else {
        unexpected.push_back(rv);
      }
    }
  });
  while (signed_count.load() < 3) std::this_thread::yield();
  EXPECT_EQ(f_->C_CloseSession(session_), CKR_OK);
  worker.join();
  EXPECT_TRUE(unexpected.empty());
}

// Threads of their own sessions read attributes and sign while another
// thread makes, relabels and destroys objects: the look-ups share the handle
// table, the changes hold it alone.
TEST_F(SessionThreads, ReadersShareTheTableWithAWriter) {
  constexpr int kReaders = 4;
  std::vector<CK_SESSION_HANDLE> sessions(kReaders);
  for (CK_SESSION_HANDLE& h : sessions) ASSERT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  std::atomic<bool> stop{false};
  std::vector<std::vector<CK_RV>> unexpected(kReaders + 1);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
      for (int i = 0; i < 20 || !stop.load(); ++i) {
        CK_BBOOL modifiable = CK_FALSE, destroyable = CK_FALSE;
        CK_ATTRIBUTE a[] = {{CKA_MODIFIABLE, &modifiable, 1}, {CKA_DESTROYABLE, &destroyable, 1}};
        CK_RV rv = f_->C_GetAttributeValue(sessions[t], key_, a, 2);
        if (rv != CKR_OK || modifiable != CK_TRUE || destroyable != CK_TRUE) unexpected[t].push_back(rv);
        Bytes data(40, static_cast<CK_BYTE>(i)), sig(64);
        CK_ULONG len = sig.size();
        rv = f_->C_SignInit(sessions[t], &mech, key_);
        if (rv == CKR_OK) rv = f_->C_Sign(sessions[t], data.data(), data.size(), sig.data(), &len);
        if (rv != CKR_OK) unexpected[t].push_back(rv);
        if (i > 2000) break;
      }
    });
  }
  CK_OBJECT_CLASS data_class = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  char label[] = "p11thr_data";
  for (int i = 0; i < 20; ++i) {
    CK_BYTE value[] = {1, 2, 3};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data_class, sizeof(data_class)}, {CKA_TOKEN, &no, 1},
                        {CKA_LABEL, label, sizeof(label) - 1}, {CKA_VALUE, value, sizeof(value)}};
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = f_->C_CreateObject(session_, t, 4, &h);
    char other_label[] = "p11thr_other";
    CK_ATTRIBUTE relabel{CKA_LABEL, other_label, sizeof(other_label) - 1};
    if (rv == CKR_OK) rv = f_->C_SetAttributeValue(session_, h, &relabel, 1);
    if (rv == CKR_OK) rv = f_->C_DestroyObject(session_, h);
    if (rv != CKR_OK) unexpected[kReaders].push_back(rv);
  }
  stop.store(true);
  for (std::thread& r : readers) r.join();
  for (const auto& list : unexpected) EXPECT_TRUE(list.empty()) << list.size() << " unexpected, first 0x" << std::hex << list[0];
}

// Threads of their own sessions read attributes of one key and sign with it
// while another thread changes that very key: its metadata replaced (label
// and usage flag), or the object destroyed. Each look-up meets the record
// either whole before the change or whole after it; once the destruction
// has returned, every call finds the handle gone.
TEST_F(SessionThreads, ReadersMeetAWriterOnTheirOwnKey) {
  constexpr int kReaders = 4;
  struct Row {
    const char* name;
    bool destroys;
  };
  const Row rows[] = {{"metadata replaced", false}, {"object destroyed", true}};
  std::vector<CK_SESSION_HANDLE> sessions(kReaders);
  for (CK_SESSION_HANDLE& h : sessions) ASSERT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "p11thr_own_" + std::to_string(number++);
    const CK_OBJECT_HANDLE key = MakeKey(name, ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
    std::atomic<bool> stop{false}, destroyed{false};
    std::atomic<int> rounds{0}, after{0};
    std::vector<std::vector<CK_RV>> unexpected(kReaders);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
        bool counted_after = false;
        for (int i = 0; !stop.load(); ++i) {
          const bool gone = destroyed.load();
          CK_BBOOL sign = CK_FALSE;
          char label[32] = {};
          CK_ATTRIBUTE a[] = {{CKA_SIGN, &sign, 1}, {CKA_LABEL, label, sizeof(label)}};
          const CK_RV got = f_->C_GetAttributeValue(sessions[t], key, a, 2);
          Bytes data(40, static_cast<CK_BYTE>(i)), sig(64);
          CK_ULONG len = sig.size();
          CK_RV rv = f_->C_SignInit(sessions[t], &mech, key);
          if (rv == CKR_OK) rv = f_->C_Sign(sessions[t], data.data(), data.size(), sig.data(), &len);
          if (gone) {
            if (got != CKR_OBJECT_HANDLE_INVALID) unexpected[t].push_back(got);
            if (rv != CKR_KEY_HANDLE_INVALID) unexpected[t].push_back(rv);
            if (!counted_after) after.fetch_add(1);
            counted_after = true;
          } else {
            if (got != CKR_OK && !(row.destroys && got == CKR_OBJECT_HANDLE_INVALID)) unexpected[t].push_back(got);
            // A signature started before the object went meets the HSM
            // without the key: the module drops the handle and answers a
            // device error.
            if (rv != CKR_OK && !(row.destroys && (rv == CKR_KEY_HANDLE_INVALID || rv == CKR_DEVICE_ERROR)))
              unexpected[t].push_back(rv);
          }
          rounds.fetch_add(1);
        }
      });
    }
    while (rounds.load() < 2 * kReaders) std::this_thread::yield();
    if (row.destroys) {
      EXPECT_EQ(f_->C_DestroyObject(session_, key), CKR_OK);
      destroyed.store(true);
      while (after.load() < kReaders) std::this_thread::yield();
      // The fixture's own handle of the key: the object it would remove at
      // the end is gone already.
      DDestroyKey(&keys_[name], 0);
    } else {
      for (int i = 0; i < 20; ++i) {
        const std::string label = "p11thr_own_label_" + std::to_string(i);
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE change[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}, {CKA_SIGN, &yes, 1}};
        EXPECT_EQ(f_->C_SetAttributeValue(session_, key, change, 2), CKR_OK);
      }
    }
    stop.store(true);
    for (std::thread& r : readers) r.join();
    for (const auto& list : unexpected)
      EXPECT_TRUE(list.empty()) << list.size() << " unexpected, first 0x" << std::hex << list[0];
  }
}

}  // namespace
}  // namespace vp11
