// SPDX-License-Identifier: Apache-2.0
// fork() with the module initialised, logged in and sessions open: the child
// is uninitialised until its own C_Initialize (every call before it answers
// CKR_CRYPTOKI_NOT_INITIALIZED), then works on sessions of its own; parent
// and child each sign and verify 100 times and the parent's sessions survive
// the child. A session object the parent was making at the fork stays the
// parent's: the child's searches never list it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_within_bound.h"
#include "delayed_rwlock_unlocks.h"
#include "p11_module_sim.h"
#include "object/attr_map.h"
#include "operation/sign_verify.h"
#include "time_bounds.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;
constexpr int kRounds = 100;
constexpr const char* kKeyName = "p11fork_ec";

CK_RV SignAndVerify(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, int round) {
  CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
  Bytes data(48, static_cast<CK_BYTE>(round));
  data[0] = static_cast<CK_BYTE>(round >> 8);
  CK_RV rv = vp11::C_SignInit(session, &mech, key);
  Bytes sig(128);
  CK_ULONG len = sig.size();
  if (rv == CKR_OK) rv = vp11::C_Sign(session, data.data(), data.size(), sig.data(), &len);
  if (rv == CKR_OK) rv = vp11::C_VerifyInit(session, &mech, key);
  if (rv == CKR_OK) rv = vp11::C_Verify(session, data.data(), data.size(), sig.data(), len);
  return rv;
}

CK_RV Rounds(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, int seed) {
  for (int i = 0; i < kRounds; ++i)
    if (CK_RV rv = SignAndVerify(session, key, seed + i); rv != CKR_OK) return rv;
  return CKR_OK;
}

enum ChildStep : int {
  kChildOk = 0,
  kChildNotUninitialised = 10,
  kChildFinalizeBeforeInit,
  kChildInitialize,
  kChildRounds,
  kChildFinalize,
  kChildInheritedSession,
  kChildSearch,
  kChildListedParentsObject,
  kChildInheritedConnectionClosed,
};

// The descriptors of this process connected to the HSM's port.
std::set<int> HsmConnections() {
  std::set<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == 4433)
      out.insert(fd);
  }
  return out;
}

// Lets an answer the simulator holds go after a while, whatever the test
// does meanwhile, so that a call that waits for it ends; Now() lets it go at
// once. released() tells whether it went.
class Releaser {
 public:
  Releaser(vq_test::HsmSim& sim, std::string name, std::chrono::seconds after)
      : sim_(sim), name_(std::move(name)), thread_([this, after] {
          std::unique_lock<std::mutex> lock(mutex_);
          waiting_ = true;
          cv_.notify_all();
          cv_.wait_for(lock, after, [this] { return now_; });
          released_.store(true);
          sim_.Control(R"({"cmd": "release", "name": ")" + name_ + R"("})");
        }) {
    // Returns once the thread waits, past its start: a fork while a thread
    // starts can leave the child an allocator lock held for ever (the
    // address sanitizer's allocator has no fork handlers).
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return waiting_; });
  }
  ~Releaser() { Now(); }
  void Now() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool released() const { return released_.load(); }

 private:
  vq_test::HsmSim& sim_;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool now_ = false;
  bool waiting_ = false;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

class ModuleForkTest : public vq_test::P11ModuleSimTest {
 protected:
  ModuleForkTest() : P11ModuleSimTest("127.0.29.") {}

  int Child(CK_SESSION_HANDLE inherited, CK_OBJECT_HANDLE inherited_key) {
    CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
    CK_SESSION_INFO info{};
    CK_INFO module_info{};
    if (vp11::C_SignInit(inherited, &mech, inherited_key) != CKR_CRYPTOKI_NOT_INITIALIZED ||
        vp11::C_GetSessionInfo(inherited, &info) != CKR_CRYPTOKI_NOT_INITIALIZED ||
        vp11::C_GetInfo(&module_info) != CKR_CRYPTOKI_NOT_INITIALIZED)
      return kChildNotUninitialised;
    if (vp11::C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) return kChildFinalizeBeforeInit;
    if (vp11::C_Initialize(nullptr) != CKR_OK) return kChildInitialize;
    // The parent's sessions are gone with the child's own initialisation.
    if (vp11::C_GetSessionInfo(inherited, &info) != CKR_SESSION_HANDLE_INVALID) return kChildInheritedSession;
    const CK_SESSION_HANDLE own = LoggedIn();
    if (own == 0) return kChildInitialize;
    const CK_OBJECT_HANDLE key = Enter(kKeyName, HM_PRIVATE_KEY);
    if (Rounds(own, key, 1000) != CKR_OK) return kChildRounds;
    if (vp11::C_Finalize(nullptr) != CKR_OK) return kChildFinalize;
    return kChildOk;
  }

  // Once the parent has made its key (a byte on go), a search of secret
  // keys lists nothing: the parent's session key is another application's.
  int ListingChild(int go) {
    if (vp11::C_Initialize(nullptr) != CKR_OK) return kChildInitialize;
    const CK_SESSION_HANDLE own = LoggedIn();
    if (own == 0) return kChildInitialize;
    char byte = 0;
    if (::read(go, &byte, 1) != 1) return kChildSearch;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    CK_OBJECT_HANDLE found[8] = {};
    CK_ULONG count = 0;
    if (::C_FindObjectsInit(own, tmpl, 1) != CKR_OK || ::C_FindObjects(own, found, 8, &count) != CKR_OK ||
        ::C_FindObjectsFinal(own) != CKR_OK)
      return kChildSearch;
    if (count != 0) return kChildListedParentsObject;
    if (vp11::C_Finalize(nullptr) != CKR_OK) return kChildFinalize;
    return kChildOk;
  }

  // Searches secret keys and removes every one it finds, as a child that
  // cleans up what it does not know would: it must find none.
  int RemovingChild() {
    if (vp11::C_Initialize(nullptr) != CKR_OK) return kChildInitialize;
    const CK_SESSION_HANDLE own = LoggedIn();
    if (own == 0) return kChildInitialize;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    CK_OBJECT_HANDLE found[8] = {};
    CK_ULONG count = 0;
    if (::C_FindObjectsInit(own, tmpl, 1) != CKR_OK || ::C_FindObjects(own, found, 8, &count) != CKR_OK ||
        ::C_FindObjectsFinal(own) != CKR_OK)
      return kChildSearch;
    for (CK_ULONG i = 0; i < count; ++i) ::C_DestroyObject(own, found[i]);
    if (count != 0) return kChildListedParentsObject;
    if (vp11::C_Finalize(nullptr) != CKR_OK) return kChildFinalize;
    return kChildOk;
  }

  // The child's first requests: its own initialisation, a login and a
  // signature.
  int ChildSigns() {
    if (vp11::C_Initialize(nullptr) != CKR_OK) return kChildInitialize;
    const CK_SESSION_HANDLE own = LoggedIn();
    if (own == 0) return kChildInitialize;
    if (SignAndVerify(own, Enter(kKeyName, HM_PRIVATE_KEY), 7) != CKR_OK) return kChildRounds;
    if (vp11::C_Finalize(nullptr) != CKR_OK) return kChildFinalize;
    return kChildOk;
  }

  bool Held(const std::string& name) {
    const std::string answer =
        sim_->Control(R"({"cmd": "held", "name": ")" + name + R"(", "timeout_ms": 20000})");
    return vq_test::HsmSim::IsOk(answer) && answer.find(R"("held": true)") != std::string::npos;
  }

  // The child's status, or -1 when it hung.
  static int WaitChild(pid_t pid, std::chrono::seconds quiet_bound = std::chrono::seconds(60)) {
    return vq_test::ChildStatusWithin(pid, quiet_bound);
  }
};

TEST_F(ModuleForkTest, ChildReinitialisesAndBothSignAndVerify) {
  const CK_OBJECT_HANDLE key = MakeKey(kKeyName, ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
  ASSERT_EQ(SignAndVerify(session_, key, 0), CKR_OK);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(Child(session_, key));

  EXPECT_EQ(Rounds(session_, key, 2000), CKR_OK);
  EXPECT_EQ(WaitChild(pid), kChildOk) << "-1: the child hung; otherwise the ChildStep that failed";
  // The child's C_Initialize and C_Finalize let go of its copies quietly.
  EXPECT_EQ(SignAndVerify(session_, key, 4000), CKR_OK);
  CK_SESSION_INFO info{};
  EXPECT_EQ(vp11::C_GetSessionInfo(session_, &info), CKR_OK);
}

// A thread of the parent makes a session key (CKA_TOKEN false) while the
// process forks: the making is under way in the parent (its metadata write
// held by the HSM), so the child inherits it as under way. The child is
// another application: once the key is made, its search does not list it.
TEST_F(ModuleForkTest, AChildNeverListsASessionObjectItsParentWasMaking) {
  ASSERT_TRUE(sim_->Script(R"({"kind": "pass", "for_code": 54, "hold": "metadata"})"));
  CK_RV made_rv = CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE made = 0;
  std::thread maker([&] {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_ULONG len = 16;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_KEY_TYPE, &type, sizeof(type)},
                           {CKA_VALUE_LEN, &len, sizeof(len)},
                           {CKA_TOKEN, &no, 1}};
    CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
    made_rv = ::C_GenerateKey(session_, &mech, tmpl, 4, &made);
  });
  const bool held = Ok(R"({"cmd": "held", "name": "metadata", "timeout_ms": 30000})");
  int go[2] = {-1, -1};
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = held ? ::fork() : -1;
  if (pid == 0) {
    ::close(go[1]);
    ::_exit(ListingChild(go[0]));
  }
  ::close(go[0]);
  EXPECT_TRUE(Ok(R"({"cmd": "release", "name": "metadata"})"));
  maker.join();
  ASSERT_TRUE(held);
  ASSERT_GE(pid, 0);
  EXPECT_EQ(made_rv, CKR_OK);
  EXPECT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  EXPECT_EQ(WaitChild(pid), kChildOk) << "-1: the child hung; otherwise the ChildStep that failed";
  // The parent's own session still has it.
  CK_ATTRIBUTE token{CKA_TOKEN, nullptr, 0};
  CK_BBOOL value = CK_TRUE;
  token.pValue = &value;
  token.ulValueLen = 1;
  EXPECT_EQ(::C_GetAttributeValue(session_, made, &token, 1), CKR_OK);
  EXPECT_EQ(value, CK_FALSE);
}

// The same, earlier: the HSM has made the session key and its answer is on
// the way (held) when the process forks, so the object has no metadata yet
// and says nothing of what it is. The child, which searches and removes
// every secret key it finds while the parent still waits, neither lists nor
// removes it; the parent's making then ends well.
TEST_F(ModuleForkTest, AChildNeitherListsNorRemovesAnObjectItsParentWasMakingBeforeItsMetadata) {
  ASSERT_TRUE(sim_->Script(R"({"kind": "pass", "for_code": 2, "hold_answer": "made"})"));
  CK_RV made_rv = CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE made = 0;
  std::thread maker([&] {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_ULONG len = 16;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_KEY_TYPE, &type, sizeof(type)},
                           {CKA_VALUE_LEN, &len, sizeof(len)},
                           {CKA_TOKEN, &no, 1}};
    CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
    made_rv = ::C_GenerateKey(session_, &mech, tmpl, 4, &made);
  });
  const bool held = Held("made");
  int child = -2;
  {
    Releaser releaser(*sim_, "made", std::chrono::seconds(60));
    if (held) {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(RemovingChild());
      child = WaitChild(pid);
    }
  }
  maker.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(child, kChildOk) << "-1: the child hung; otherwise the ChildStep that failed";
  EXPECT_EQ(made_rv, CKR_OK);
  CK_BBOOL value = CK_TRUE;
  CK_ATTRIBUTE token{CKA_TOKEN, &value, 1};
  EXPECT_EQ(::C_GetAttributeValue(session_, made, &token, 1), CKR_OK);
  EXPECT_EQ(value, CK_FALSE);
}

// A token object is every application's: one the parent was making at the
// fork is listed by the child's search once it is made, as any other
// application's.
TEST_F(ModuleForkTest, AChildListsATokenObjectItsParentWasMakingOnceMade) {
  ASSERT_TRUE(sim_->Script(R"({"kind": "pass", "for_code": 2, "hold_answer": "made"})"));
  CK_RV made_rv = CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE made = 0;
  std::thread maker([&] {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_ULONG len = 16;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_KEY_TYPE, &type, sizeof(type)},
                           {CKA_VALUE_LEN, &len, sizeof(len)},
                           {CKA_TOKEN, &yes, 1}};
    CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
    made_rv = ::C_GenerateKey(session_, &mech, tmpl, 4, &made);
  });
  const bool held = Held("made");
  int go[2] = {-1, -1};
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = held ? ::fork() : -1;
  if (pid == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(kChildSearch);
    if (vp11::C_Initialize(nullptr) != CKR_OK) ::_exit(kChildInitialize);
    const CK_SESSION_HANDLE own = LoggedIn();
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    CK_OBJECT_HANDLE found[8] = {};
    CK_ULONG count = 0;
    if (own == 0 || ::C_FindObjectsInit(own, tmpl, 1) != CKR_OK || ::C_FindObjects(own, found, 8, &count) != CKR_OK ||
        ::C_FindObjectsFinal(own) != CKR_OK)
      ::_exit(kChildSearch);
    ::_exit(count == 1 ? kChildOk : kChildListedParentsObject);
  }
  ::close(go[0]);
  EXPECT_TRUE(Ok(R"({"cmd": "release", "name": "made"})"));
  maker.join();
  ASSERT_TRUE(held);
  ASSERT_GE(pid, 0);
  EXPECT_EQ(made_rv, CKR_OK);
  EXPECT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  EXPECT_EQ(WaitChild(pid), kChildOk) << "-1: the child hung; " << kChildListedParentsObject
                                      << ": the child did not list the token object once";
  EXPECT_EQ(::C_DestroyObject(session_, made), CKR_OK);
}

// Another thread's login waits for the HSM's answer (C_OpenSession on a
// logged-in token presents the remembered password): a fork neither waits
// for that answer nor hands the child a lock of the user's shared refusal
// count. The child's own login waits for the parent's presentation as any
// process of the user does (while the parent lives, within the turn's
// bound), and then logs in and signs; a child that kept a copy of a lock
// would wait on itself for ever.
TEST_F(ModuleForkTest, ForkDuringAHeldLoginNeitherWaitsForItNorHandsItsLockToTheChild) {
  char folder[] = "/tmp/p11fork-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);  // 0700: the refusal count is shared there
  ::setenv("XDG_RUNTIME_DIR", folder, 1);
  MakeKey(kKeyName, ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
  ASSERT_TRUE(Ok(R"({"cmd": "script", "actions": [{"kind": "pass", "for_code": 17, "hold": "login"}]})"));
  CK_RV opened = CKR_GENERAL_ERROR;
  CK_SESSION_HANDLE second = 0;
  std::thread opener([&] {
    opened = vp11::C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &second);
  });
  const bool held = Held("login");
  int child = -2;
  bool fork_waited = false;
  {
    Releaser releaser(*sim_, "login", std::chrono::seconds(15));
    if (held) {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(ChildSigns());
      fork_waited = releaser.released();
      child = WaitChild(pid);
    }
  }
  opener.join();
  ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(held);
  EXPECT_FALSE(fork_waited) << "fork() waited for the HSM's answer to another thread's login";
  EXPECT_EQ(child, kChildOk) << "-1: the child hung; otherwise the ChildStep that failed";
  EXPECT_EQ(opened, CKR_OK);
  EXPECT_EQ(vp11::C_CloseSession(second), CKR_OK);
}

// A signature of another thread is under way at the fork: the child cannot
// know how far such a call had changed the parent's records (a session half
// closed would be freed twice), so its C_Initialize forgets them rather than
// freeing them, its copies of their connections included, and then works on
// its own.
TEST_F(ModuleForkTest, ChildForgetsRatherThanFreesWhatACallInFlightHeld) {
  const CK_OBJECT_HANDLE key = MakeKey(kKeyName, ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
  ASSERT_EQ(SignAndVerify(session_, key, 0), CKR_OK);
  // The signer's first request is the next one the HSM gets.
  ASSERT_TRUE(Ok(R"({"cmd": "script", "actions": [{"kind": "pass", "hold": "sign"}]})"));
  CK_RV signed_rv = CKR_GENERAL_ERROR;
  // Through the exported entry points, as an application calls them.
  std::thread signer([&] {
    CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
    Bytes data(48, 1), sig(128);
    CK_ULONG len = sig.size();
    signed_rv = ::C_SignInit(session_, &mech, key);
    if (signed_rv == CKR_OK) signed_rv = ::C_Sign(session_, data.data(), data.size(), sig.data(), &len);
  });
  const bool held = Held("sign");
  int child = -2;
  {
    Releaser releaser(*sim_, "sign", std::chrono::seconds(30));
    if (held) {
      const std::set<int> sockets = HsmConnections();
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (sockets.empty()) ::_exit(kChildInheritedConnectionClosed);
        if (::C_Initialize(nullptr) != CKR_OK) ::_exit(kChildInitialize);
        for (int fd : sockets)
          if (::fcntl(fd, F_GETFD) == -1) ::_exit(kChildInheritedConnectionClosed);
        if (::C_Finalize(nullptr) != CKR_OK) ::_exit(kChildFinalize);
        ::_exit(ChildSigns());
      }
      child = WaitChild(pid);
    }
  }
  signer.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(child, kChildOk) << "-1: the child hung; otherwise the ChildStep that failed";
  EXPECT_EQ(signed_rv, CKR_OK);
  EXPECT_EQ(SignAndVerify(session_, key, 2), CKR_OK);
}

// Other threads sign over TLS sessions of the module (its default), with
// OpenSSL's locks held long (delayed_rwlock_unlocks.h), half of them on one
// session each, half opening and closing a session every round
// (a handshake and a TLS close each time), while the process forks again and
// again at moments of their work. Each child initialises the module again,
// opens a session, logs in and signs, within its bound.
TEST_F(ModuleForkTest, EveryChildOfThreadsSigningOverTlsInitialisesLogsInAndSigns) {
  setenv("MIRVAX_PKCS11_ENCRYPTED", "1", 1);
  Reinitialize();
  const CK_OBJECT_HANDLE key = MakeKey(kKeyName, ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
  ASSERT_EQ(SignAndVerify(session_, key, 0), CKR_OK);
  constexpr int kWorkers = 4;
  constexpr int kForks = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  vq_test::g_rwlock_hold_us.store(2000);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Through the exported entry points, as an application calls them.
      const bool fresh = w % 2 == 1;
      CK_SESSION_HANDLE own = 0;
      CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
      for (int round = 0; !stop.load(); ++round) {
        CK_RV rv = CKR_OK;
        if (own == 0) rv = ::C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own);
        Bytes data(48, static_cast<CK_BYTE>(w + round)), sig(128);
        CK_ULONG len = sig.size();
        if (rv == CKR_OK) rv = ::C_SignInit(own, &mech, key);
        if (rv == CKR_OK) rv = ::C_Sign(own, data.data(), data.size(), sig.data(), &len);
        if (rv == CKR_OK) rv = ::C_VerifyInit(own, &mech, key);
        if (rv == CKR_OK) rv = ::C_Verify(own, data.data(), data.size(), sig.data(), len);
        if (own != 0 && (fresh || rv != CKR_OK)) {
          ::C_CloseSession(own);
          own = 0;
        }
        if (rv != CKR_OK) failures.fetch_add(1);
        rounds.fetch_add(1);
      }
      if (own != 0) ::C_CloseSession(own);
    });
  }
  // Each fork comes at a random moment of the workers' signatures.
  const std::vector<int> statuses = vq_test::ForkAtMomentsOf(rounds, kForks, 129, [&] {
    vq_test::g_rwlock_hold_us.store(0);
    return ChildSigns();
  }, std::chrono::seconds(20));
  stop.store(true);
  for (std::thread& t : workers) t.join();
  vq_test::g_rwlock_hold_us.store(0);
  EXPECT_EQ(failures.load(), 0);
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], kChildOk) << "child " << i << ": -1 hung; otherwise the ChildStep that failed";
  EXPECT_EQ(SignAndVerify(session_, key, 1), CKR_OK);
  unsetenv("MIRVAX_PKCS11_ENCRYPTED");
}

// Other threads read the attributes the module computes with OpenSSL from
// what the HSM stores (an EC public key's CKA_EC_POINT, a certificate's
// subject, issuer, serial number and dates), with OpenSSL's locks held long
// (delayed_rwlock_unlocks.h), while the process forks at moments of their
// reads. Each child initialises the module, logs in over TLS and signs,
// within its bound: no child finds one of OpenSSL's locks held by a reader
// it does not have.
TEST_F(ModuleForkTest, EveryChildOfThreadsReadingComputedAttributesInitialisesLogsInAndSigns) {
  setenv("MIRVAX_PKCS11_ENCRYPTED", "1", 1);
  Reinitialize();
  MakeKey(kKeyName, ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
  const auto put = [&](const char* name, int alg, const std::string& hex) {
    return Ok(nlohmann::json{{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", name}, {"alg", alg},
                             {"attrs", EXPORTABLE_KEY}, {"data_hex", hex}}
                  .dump());
  };
  const auto hex = [](const auto& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto byte : bytes) {
      const auto b = static_cast<uint8_t>(byte);
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  };
  const std::string spki_hex = hex(SimKey(kKeyName, "spki_hex"));
  std::ifstream der_file(sim_->pki().server_cert_der, std::ios::binary);
  const std::string cert_hex = hex(std::string(std::istreambuf_iterator<char>(der_file), {}));
  ASSERT_FALSE(spki_hex.empty());
  ASSERT_FALSE(cert_hex.empty());
  ASSERT_TRUE(put("p11fork_ecpub", ALG_OBJ_PUBKEY_ECC, spki_hex));
  ASSERT_TRUE(put("p11fork_cert", ALG_OBJ_X509, cert_hex));
  // Entered as the module enters what it finds: the public key's record says
  // its key type.
  auto* record = new vp11::P11Key{};
  ASSERT_EQ(DCreateObjMetadata(&record->hObjectMeta, 0), 0);
  const char* pub_name = "p11fork_ecpub";
  ASSERT_EQ(DSetObjMetadata(record->hObjectMeta, 506, pub_name, static_cast<DWORD>(strlen(pub_name) + 1), 0), 0);
  const uint32_t ec = CKK_EC;
  ASSERT_EQ(DSetObjMetadata(record->hObjectMeta, kMetaKeyType, &ec, sizeof(ec), 0), 0);
  record->nHandleManagerObjType = HM_PUBLIC_KEY;
  const CK_OBJECT_HANDLE pub = vp11::HM_GenerateHandle(record, HM_PUBLIC_KEY, 0);
  const CK_OBJECT_HANDLE cert = Enter("p11fork_cert", HM_CERTIFICATE);
  const CK_OBJECT_HANDLE key = Enter(kKeyName, HM_PRIVATE_KEY);
  const CK_ATTRIBUTE_TYPE cert_fields[] = {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_START_DATE};
  // One read of each, answered in full, before any fork.
  const auto read = [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_BYTE value[512];
    CK_ATTRIBUTE a{type, value, sizeof(value)};
    const CK_RV rv = ::C_GetAttributeValue(h, object, &a, 1);
    if (rv != CKR_OK) return rv;
    return a.ulValueLen != 0 && a.ulValueLen != CK_UNAVAILABLE_INFORMATION ? CKR_OK : CKR_GENERAL_ERROR;
  };
  ASSERT_EQ(read(session_, pub, CKA_EC_POINT), CKR_OK);
  for (CK_ATTRIBUTE_TYPE type : cert_fields) ASSERT_EQ(read(session_, cert, type), CKR_OK) << type;
  constexpr int kReaders = 4;
  constexpr int kForks = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  vq_test::g_rwlock_hold_us.store(2000);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      CK_SESSION_HANDLE own = 0;
      if (::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
        failures.fetch_add(1);
        return;
      }
      for (int round = 0; !stop.load(); ++round) {
        const CK_RV rv = r % 2 == 0 ? read(own, pub, CKA_EC_POINT) : read(own, cert, cert_fields[round % 4]);
        if (rv != CKR_OK) failures.fetch_add(1);
        rounds.fetch_add(1);
      }
      ::C_CloseSession(own);
    });
  }
  const std::vector<int> statuses = vq_test::ForkAtMomentsOf(rounds, kForks, 137, [&] {
    vq_test::g_rwlock_hold_us.store(0);
    return ChildSigns();
  }, std::chrono::seconds(20));
  stop.store(true);
  for (std::thread& t : readers) t.join();
  vq_test::g_rwlock_hold_us.store(0);
  EXPECT_EQ(failures.load(), 0);
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], kChildOk) << "child " << i << ": -1 hung; otherwise the ChildStep that failed";
  EXPECT_EQ(SignAndVerify(session_, key, 2), CKR_OK);
  unsetenv("MIRVAX_PKCS11_ENCRYPTED");
}

}  // namespace
}  // namespace vp11
