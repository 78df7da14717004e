// SPDX-License-Identifier: Apache-2.0
// A new object met by another session's search before its maker gave it a
// handle, through the exported function list against the simulated HSM.
// The simulator holds one of the maker's metadata requests for the new
// object (the write, or the read that is its last request before the
// handle is made) while the other session searches, so the order is the
// same on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "p11_module_sim.h"
#include "test_cert_builder.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;

class NewObjectSearch : public vq_test::P11ModuleSimTest {
 protected:
  NewObjectSearch() : P11ModuleSimTest("127.0.38.") {}

  void SetUp() override {
    P11ModuleSimTest::SetUp();
    ASSERT_EQ(::C_GetFunctionList(&f_), CKR_OK);
  }

  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }

  std::set<std::string> StoredNames() {
    std::set<std::string> out;
    const nlohmann::json store = nlohmann::json::parse(sim_->Control(R"({"cmd": "keys", "op": "list"})"));
    for (const auto& o : store["objects"]) out.insert(o["name"].get<std::string>());
    return out;
  }

  // The handles a search of session for every object meets.
  std::set<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE session) {
    std::vector<CK_OBJECT_HANDLE> found(256);
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    EXPECT_EQ(f_->C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(session), CKR_OK);
    EXPECT_LT(count, found.size());
    return {found.begin(), found.begin() + count};
  }

  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// Every call that makes an object, as a token object and as a session
// object. While the HSM has the new object but the maker waits for the write
// of its metadata, or for the read after it, a second session's search meets
// it and gives it its handle. The making call succeeds and answers that very
// handle, which shows the metadata the maker wrote and is of the class the
// maker gave; the object stays on the HSM, and a session object belongs to
// the session that made it: it ends with that session, not with the one
// that searched.
TEST_F(NewObjectSearch, TheMakerAnswersTheHandleTheSearchGave) {
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL token = CK_TRUE;
  CK_ULONG len16 = 16;
  CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ATTRIBUTE kek_t[] = {{CKA_TOKEN, &yes, 1}, {CKA_VALUE_LEN, &len16, sizeof(len16)}, {CKA_EXTRACTABLE, &yes, 1}};
  CK_OBJECT_HANDLE kek = 0, ec = 0, ec_pub = 0;
  ASSERT_EQ(f_->C_GenerateKey(session_, &aes_gen, kek_t, 3, &kek), CKR_OK);
  CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE base_pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, p256, sizeof(p256)}};
  CK_ATTRIBUTE base_st[] = {{CKA_TOKEN, &yes, 1}, {CKA_DERIVE, &yes, 1}};
  CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  ASSERT_EQ(f_->C_GenerateKeyPair(session_, &ec_gen, base_pt, 2, base_st, 2, &ec_pub, &ec), CKR_OK);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  Bytes wrapped(64);
  CK_ULONG wrapped_len = wrapped.size();
  ASSERT_EQ(f_->C_WrapKey(session_, &ecb, kek, kek, wrapped.data(), &wrapped_len), CKR_OK);
  CK_ATTRIBUTE point_a{CKA_EC_POINT, nullptr, 0};
  ASSERT_EQ(f_->C_GetAttributeValue(session_, ec_pub, &point_a, 1), CKR_OK);
  Bytes point_der(point_a.ulValueLen);
  point_a.pValue = point_der.data();
  ASSERT_EQ(f_->C_GetAttributeValue(session_, ec_pub, &point_a, 1), CKR_OK);
  Bytes point(point_der.begin() + 2, point_der.end());  // the key agrees with itself

  std::string label;  // the new object's, one per case
  std::string other_label;
  const auto label_of = [](std::string* text) {
    return CK_ATTRIBUTE{CKA_LABEL, text->data(), static_cast<CK_ULONG>(text->size())};
  };
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY, data_class = CKO_DATA;
  CK_KEY_TYPE aes = CKK_AES;
  CK_ULONG len32 = 32;
  CK_BYTE value[] = {'v', 'a', 'l', 'u', 'e'};
  std::vector<uint8_t> certificate = vq_test::MakeCert(vq_test::CertSpec{}, vq_test::TestEcKey());
  CK_ECDH1_DERIVE_PARAMS ecdh{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(point.size()), point.data()};
  CK_MECHANISM derive{CKM_ECDH1_DERIVE, &ecdh, sizeof(ecdh)};
  using Make = std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*)>;
  const struct {
    const char* call;
    // The call's metadata requests (a write and a read per object) before
    // the write of the object whose handle it answers first.
    int requests_before;
    int type;  // that object's handle type, after its class
    Make make;
  } makers[] = {
      {"C_GenerateKey", 0, HM_SECRET_KEY, [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE*) {
         CK_ATTRIBUTE t[] = {{CKA_TOKEN, &token, 1}, {CKA_VALUE_LEN, &len16, sizeof(len16)}, label_of(&label)};
         return f_->C_GenerateKey(h, &aes_gen, t, 3, a);
       }},
      {"C_GenerateKeyPair (private half)", 0, HM_PRIVATE_KEY,
       [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE* b) {
         CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &token, 1}, {CKA_EC_PARAMS, p256, sizeof(p256)}, label_of(&other_label)};
         CK_ATTRIBUTE st[] = {{CKA_TOKEN, &token, 1}, {CKA_SIGN, &yes, 1}, label_of(&label)};
         return f_->C_GenerateKeyPair(h, &ec_gen, pt, 3, st, 3, b, a);
       }},
      {"C_GenerateKeyPair (public half)", 2, HM_PUBLIC_KEY,
       [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE* b) {
         CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &token, 1}, {CKA_EC_PARAMS, p256, sizeof(p256)}, label_of(&label)};
         CK_ATTRIBUTE st[] = {{CKA_TOKEN, &token, 1}, {CKA_SIGN, &yes, 1}, label_of(&other_label)};
         return f_->C_GenerateKeyPair(h, &ec_gen, pt, 3, st, 3, a, b);
       }},
      {"C_CreateObject", 0, HM_DATA, [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE*) {
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &data_class, sizeof(data_class)}, {CKA_TOKEN, &token, 1},
                             {CKA_VALUE, value, sizeof(value)}, label_of(&label)};
         return f_->C_CreateObject(h, t, 4, a);
       }},
      {"C_UnwrapKey", 0, HM_SECRET_KEY, [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE*) {
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &aes, sizeof(aes)},
                             {CKA_TOKEN, &token, 1}, label_of(&label)};
         return f_->C_UnwrapKey(h, &ecb, kek, wrapped.data(), wrapped_len, t, 4, a);
       }},
      {"C_DeriveKey", 0, HM_SECRET_KEY, [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE*) {
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &aes, sizeof(aes)},
                             {CKA_TOKEN, &token, 1}, {CKA_VALUE_LEN, &len32, sizeof(len32)}, label_of(&label)};
         return f_->C_DeriveKey(h, &derive, ec, t, 5, a);
       }},
      // A data object the HSM first describes as the certificate it holds.
      {"C_CreateObject (data holding a certificate)", 0, HM_DATA,
       [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE*) {
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &data_class, sizeof(data_class)}, {CKA_TOKEN, &token, 1},
                             {CKA_VALUE, certificate.data(), certificate.size()}, label_of(&label)};
         return f_->C_CreateObject(h, t, 4, a);
       }},
  };
  const struct {
    const char* what;
    int requests_after_write;  // 0: the write is held, 1: the read after it
  } held_requests[] = {{"metadata write held", 0}, {"metadata read held", 1}};
  int round = 0;
  for (const CK_BBOOL kind : {CK_TRUE, CK_FALSE}) {
    token = kind;
    for (const auto& held_request : held_requests) {
      for (const auto& m : makers) {
        SCOPED_TRACE(std::string(m.call) + (token ? ", token object, " : ", session object, ") + held_request.what);
        label = "new_" + std::to_string(round);
        other_label = "other_" + std::to_string(round++);
        const CK_SESSION_HANDLE maker = Open(), searcher = Open();
        const std::set<CK_OBJECT_HANDLE> before = FindAll(searcher);
        nlohmann::json actions = nlohmann::json::array();
        for (int i = 0; i < m.requests_before + held_request.requests_after_write; ++i)
          actions.push_back({{"kind", "pass"}, {"for_code", 54}});
        actions.push_back({{"kind", "pass"}, {"for_code", 54}, {"hold", "meta"}});
        ASSERT_TRUE(Ok(nlohmann::json{{"cmd", "script"}, {"actions", actions}}.dump()));
        CK_OBJECT_HANDLE made = 0, other = 0;
        auto call = std::async(std::launch::async, [&] { return m.make(maker, &made, &other); });
        const nlohmann::json held =
            nlohmann::json::parse(sim_->Control(R"({"cmd": "held", "name": "meta", "timeout_ms": 20000})"));
        EXPECT_TRUE(held.value("held", false)) << "no metadata request";
        const std::set<CK_OBJECT_HANDLE> during = FindAll(searcher);
        ASSERT_TRUE(Ok(R"({"cmd": "release", "name": "meta"})"));
        const CK_RV rv = call.get();
        ASSERT_TRUE(sim_->Clear());
        EXPECT_EQ(rv, CKR_OK);
        if (made == 0) {
          ADD_FAILURE() << "no handle answered";
          f_->C_CloseSession(searcher);
          f_->C_CloseSession(maker);
          continue;
        }
        EXPECT_FALSE(before.count(made));
        EXPECT_TRUE(during.count(made)) << "the search did not give the maker's handle";
        EXPECT_EQ(HM_GetHandleType(made), m.type);
        EXPECT_EQ(HM_GetKeyType(made), m.type);
        const std::string name = HM_GetHSMObjId(made);
        EXPECT_TRUE(StoredNames().count(name)) << name << " removed from the HSM";
        // Either session reads the object, with the label its maker gave it,
        // through the one handle.
        for (const CK_SESSION_HANDLE h : {maker, searcher}) {
          std::string read(label.size(), '\0');
          CK_ATTRIBUTE a{CKA_LABEL, read.data(), static_cast<CK_ULONG>(read.size())};
          EXPECT_EQ(f_->C_GetAttributeValue(h, made, &a, 1), CKR_OK);
          EXPECT_EQ(read, label);
        }
        EXPECT_EQ(f_->C_CloseSession(searcher), CKR_OK);
        EXPECT_TRUE(StoredNames().count(name)) << name << " ended with the session that searched";
        EXPECT_EQ(f_->C_CloseSession(maker), CKR_OK);
        EXPECT_EQ(StoredNames().count(name), token ? 1u : 0u) << name;
      }
    }
  }
}


// While a maker waits between its metadata write and its handle, a second
// session's search gives the new object its handle, a third session starts
// a search (reading the object's record), and the second session changes
// the object's label. The third search's record is older than the change:
// when that search hands the handle out, and when the maker then takes the
// handle, the change stays, in every session.
TEST_F(NewObjectSearch, AChangeBetweenTheMakersWriteAndItsHandleIsKept) {
  CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG len16 = 16;
  int round = 0;
  for (const CK_BBOOL kind : {CK_TRUE, CK_FALSE}) {
    CK_BBOOL token = kind;
    SCOPED_TRACE(token ? "token object" : "session object");
    std::string made_label = "made_" + std::to_string(round);
    std::string changed = "changed_" + std::to_string(round++);
    const CK_SESSION_HANDLE maker = Open(), finder = Open(), late_search = Open();
    const std::set<CK_OBJECT_HANDLE> before = FindAll(finder);
    // The maker's read after its write waits.
    ASSERT_TRUE(Ok(nlohmann::json{{"cmd", "script"},
                                  {"actions",
                                   {{{"kind", "pass"}, {"for_code", 54}},
                                    {{"kind", "pass"}, {"for_code", 54}, {"hold", "meta"}}}}}
                       .dump()));
    CK_OBJECT_HANDLE made = 0;
    auto call = std::async(std::launch::async, [&] {
      CK_ATTRIBUTE t[] = {{CKA_TOKEN, &token, 1},
                          {CKA_VALUE_LEN, &len16, sizeof(len16)},
                          {CKA_LABEL, made_label.data(), static_cast<CK_ULONG>(made_label.size())}};
      return f_->C_GenerateKey(maker, &aes_gen, t, 3, &made);
    });
    const nlohmann::json held =
        nlohmann::json::parse(sim_->Control(R"({"cmd": "held", "name": "meta", "timeout_ms": 20000})"));
    EXPECT_TRUE(held.value("held", false)) << "no metadata request";
    std::set<CK_OBJECT_HANDLE> during = FindAll(finder);
    for (CK_OBJECT_HANDLE h : before) during.erase(h);
    ASSERT_EQ(during.size(), 1u) << "the search did not meet the new object";
    const CK_OBJECT_HANDLE object = *during.begin();
    EXPECT_EQ(f_->C_FindObjectsInit(late_search, nullptr, 0), CKR_OK);
    CK_ATTRIBUTE change{CKA_LABEL, changed.data(), static_cast<CK_ULONG>(changed.size())};
    EXPECT_EQ(f_->C_SetAttributeValue(finder, object, &change, 1), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found(256);
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_FindObjects(late_search, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(late_search), CKR_OK);
    EXPECT_NE(std::find(found.begin(), found.begin() + count, object), found.begin() + count);
    ASSERT_TRUE(Ok(R"({"cmd": "release", "name": "meta"})"));
    EXPECT_EQ(call.get(), CKR_OK);
    ASSERT_TRUE(sim_->Clear());
    EXPECT_EQ(made, object) << "the maker did not answer the handle the search gave";
    for (const CK_SESSION_HANDLE h : {maker, finder, late_search}) {
      std::string read(64, '\0');
      CK_ATTRIBUTE a{CKA_LABEL, read.data(), static_cast<CK_ULONG>(read.size())};
      EXPECT_EQ(f_->C_GetAttributeValue(h, object, &a, 1), CKR_OK);
      read.resize(a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
      EXPECT_EQ(read, changed) << "in session " << h;
    }
    if (token) {
      EXPECT_EQ(f_->C_DestroyObject(maker, object), CKR_OK);
    }
    for (const CK_SESSION_HANDLE h : {late_search, finder, maker}) {
      EXPECT_EQ(f_->C_CloseSession(h), CKR_OK);
    }
  }
}

// The maker's read after its write is answered with the label it gave, and
// that answer is held; meanwhile a second session's search gives the object
// its handle and changes its label. The maker's record, read before the
// change, never replaces the changed one the handle took.
TEST_F(NewObjectSearch, TheMakersRecordReadBeforeAChangeDoesNotReplaceIt) {
  CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG len16 = 16;
  int round = 0;
  for (const CK_BBOOL kind : {CK_TRUE, CK_FALSE}) {
    CK_BBOOL token = kind;
    SCOPED_TRACE(token ? "token object" : "session object");
    std::string made_label = "early_" + std::to_string(round);
    std::string changed = "later_" + std::to_string(round++);
    const CK_SESSION_HANDLE maker = Open(), finder = Open();
    const std::set<CK_OBJECT_HANDLE> before = FindAll(finder);
    ASSERT_TRUE(Ok(nlohmann::json{{"cmd", "script"},
                                  {"actions",
                                   {{{"kind", "pass"}, {"for_code", 54}},
                                    {{"kind", "pass"}, {"for_code", 54}, {"hold_answer", "meta"}}}}}
                       .dump()));
    CK_OBJECT_HANDLE made = 0;
    auto call = std::async(std::launch::async, [&] {
      CK_ATTRIBUTE t[] = {{CKA_TOKEN, &token, 1},
                          {CKA_VALUE_LEN, &len16, sizeof(len16)},
                          {CKA_LABEL, made_label.data(), static_cast<CK_ULONG>(made_label.size())}};
      return f_->C_GenerateKey(maker, &aes_gen, t, 3, &made);
    });
    const nlohmann::json held =
        nlohmann::json::parse(sim_->Control(R"({"cmd": "held", "name": "meta", "timeout_ms": 20000})"));
    EXPECT_TRUE(held.value("held", false)) << "no metadata request";
    std::set<CK_OBJECT_HANDLE> during = FindAll(finder);
    for (CK_OBJECT_HANDLE h : before) during.erase(h);
    ASSERT_EQ(during.size(), 1u) << "the search did not meet the new object";
    const CK_OBJECT_HANDLE object = *during.begin();
    CK_ATTRIBUTE change{CKA_LABEL, changed.data(), static_cast<CK_ULONG>(changed.size())};
    EXPECT_EQ(f_->C_SetAttributeValue(finder, object, &change, 1), CKR_OK);
    ASSERT_TRUE(Ok(R"({"cmd": "release", "name": "meta"})"));
    EXPECT_EQ(call.get(), CKR_OK);
    ASSERT_TRUE(sim_->Clear());
    EXPECT_EQ(made, object) << "the maker did not answer the handle the search gave";
    for (const CK_SESSION_HANDLE h : {maker, finder}) {
      std::string read(64, '\0');
      CK_ATTRIBUTE a{CKA_LABEL, read.data(), static_cast<CK_ULONG>(read.size())};
      EXPECT_EQ(f_->C_GetAttributeValue(h, object, &a, 1), CKR_OK);
      read.resize(a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
      EXPECT_EQ(read, changed) << "in session " << h;
    }
    if (token) {
      EXPECT_EQ(f_->C_DestroyObject(maker, object), CKR_OK);
    }
    for (const CK_SESSION_HANDLE h : {finder, maker}) {
      EXPECT_EQ(f_->C_CloseSession(h), CKR_OK);
    }
  }
}

// A search reads every record the HSM has for it in C_FindObjectsInit, and
// hands the handles out in C_FindObjects. When, between the two, a session
// makes an object with a label or changes an object's label, the search's
// record is the older one: the handle keeps the label written after the
// search read, in the session that wrote it and in the one that searched.
// Another session's write is held by the simulator until the search has
// read its records; the searching session's own change needs no hold.
TEST_F(NewObjectSearch, ARecordReadBeforeAWriteDoesNotReplaceIt) {
  CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG len16 = 16;
  const struct {
    const char* what;
    CK_BBOOL token;
    bool make;            // true: C_GenerateKey with the label; false: C_SetAttributeValue of it
    bool other_session;   // the write is another session's (held), else the searcher's own
  } rows[] = {
      {"C_GenerateKey, token object", CK_TRUE, true, true},
      {"C_GenerateKey, session object", CK_FALSE, true, true},
      {"C_SetAttributeValue, token object", CK_TRUE, false, true},
      {"C_SetAttributeValue, session object", CK_FALSE, false, true},
      {"C_SetAttributeValue by the searching session, token object", CK_TRUE, false, false},
      {"C_SetAttributeValue by the searching session, session object", CK_FALSE, false, false},
  };
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CK_BBOOL token = row.token;
    std::string label = "written_" + std::to_string(round);
    std::string first_label = "first_" + std::to_string(round++);
    const CK_SESSION_HANDLE searcher = Open();
    const CK_SESSION_HANDLE writer = row.other_session ? Open() : searcher;
    const auto label_attr = [](std::string* text) {
      return CK_ATTRIBUTE{CKA_LABEL, text->data(), static_cast<CK_ULONG>(text->size())};
    };
    CK_OBJECT_HANDLE object = 0;
    if (!row.make) {
      CK_ATTRIBUTE t[] = {{CKA_TOKEN, &token, 1}, {CKA_VALUE_LEN, &len16, sizeof(len16)}, label_attr(&first_label)};
      ASSERT_EQ(f_->C_GenerateKey(writer, &aes_gen, t, 3, &object), CKR_OK);
      EXPECT_TRUE(FindAll(searcher).count(object));
    }
    const auto write = [&] {
      if (row.make) {
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &token, 1}, {CKA_VALUE_LEN, &len16, sizeof(len16)}, label_attr(&label)};
        return f_->C_GenerateKey(writer, &aes_gen, t, 3, &object);
      }
      CK_ATTRIBUTE t[] = {label_attr(&label)};
      return f_->C_SetAttributeValue(writer, object, t, 1);
    };
    if (row.other_session) {
      // The write's metadata request waits while the searcher reads.
      ASSERT_TRUE(Ok(nlohmann::json{{"cmd", "script"},
                                    {"actions", {{{"kind", "pass"}, {"for_code", 54}, {"hold", "meta"}}}}}
                         .dump()));
      auto call = std::async(std::launch::async, write);
      const nlohmann::json held =
          nlohmann::json::parse(sim_->Control(R"({"cmd": "held", "name": "meta", "timeout_ms": 20000})"));
      EXPECT_TRUE(held.value("held", false)) << "no metadata request";
      EXPECT_EQ(f_->C_FindObjectsInit(searcher, nullptr, 0), CKR_OK);
      ASSERT_TRUE(Ok(R"({"cmd": "release", "name": "meta"})"));
      EXPECT_EQ(call.get(), CKR_OK);
      ASSERT_TRUE(sim_->Clear());
    } else {
      EXPECT_EQ(f_->C_FindObjectsInit(searcher, nullptr, 0), CKR_OK);
      EXPECT_EQ(write(), CKR_OK);
    }
    ASSERT_NE(object, 0u);
    std::vector<CK_OBJECT_HANDLE> found(256);
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_FindObjects(searcher, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(searcher), CKR_OK);
    EXPECT_LT(count, found.size());
    EXPECT_NE(std::find(found.begin(), found.begin() + count, object), found.begin() + count)
        << "the search did not meet the object";
    for (const CK_SESSION_HANDLE h : {writer, searcher}) {
      std::string read(64, '\0');
      CK_ATTRIBUTE a{CKA_LABEL, read.data(), static_cast<CK_ULONG>(read.size())};
      EXPECT_EQ(f_->C_GetAttributeValue(h, object, &a, 1), CKR_OK);
      read.resize(a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
      EXPECT_EQ(read, label) << (h == writer ? "in the writing session" : "in the searching session");
    }
    if (row.token) {
      EXPECT_EQ(f_->C_DestroyObject(writer, object), CKR_OK);
    }
    if (writer != searcher) {
      EXPECT_EQ(f_->C_CloseSession(writer), CKR_OK);
    }
    EXPECT_EQ(f_->C_CloseSession(searcher), CKR_OK);
  }
}

}  // namespace
}  // namespace vp11
