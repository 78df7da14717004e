// SPDX-License-Identifier: Apache-2.0
// Removing a user's objects and writing file objects, through the library's
// exported functions against the simulated HSM.
#include "helpers/vq_client_helper_objects.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim_session_test.h"
#include "velkor.h"

namespace {

using json = nlohmann::json;
using vq_test::IsCode;

constexpr int kRemoveObjRequest = 3;
constexpr int kListObjsRequest = 16;
constexpr int kHsmError = D_ERR_CANNOT_OPEN_OBJ;

class ObjectHelpersSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  static void Put(const std::string& name) {
    const json answer = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", name},
                                 {"alg", ALG_AES_128}, {"attrs", 0}, {"data_hex", std::string(32, '1')}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  // The names the simulator holds for the test user.
  static std::set<std::string> Stored() {
    std::set<std::string> names;
    const json list = Control({{"cmd", "keys"}, {"op", "list"}, {"user", "sim_user"}});
    for (const auto& o : list["objects"]) names.insert(o["name"].get<std::string>());
    return names;
  }
  // The simulator lists names sorted, so the n-th removal is that of the
  // n-th name: the actions below hit the objects they name.
  static void PassRemovals(int n) {
    for (int i = 0; i < n; ++i) Script({{"kind", "pass"}, {"for_code", kRemoveObjRequest}});
  }
};

TEST_F(ObjectHelpersSim, AnHsmErrorOnOneObjectKeepsNoOtherFromGoing) {
  for (const char* name : {"obj_a", "obj_b", "obj_c", "obj_d"}) Put(name);
  const size_t before = Seen(kRemoveObjRequest);
  PassRemovals(1);
  Script({{"kind", "error"}, {"code", kHsmError}, {"for_code", kRemoveObjRequest}});  // obj_b
  EXPECT_THAT(RemoveAllUserObjects(session_), IsCode(kHsmError));
  EXPECT_EQ(Stored(), std::set<std::string>{"obj_b"});
  EXPECT_EQ(Seen(kRemoveObjRequest) - before, 4u);

  // The one left goes on a second run; then the empty list gives the
  // listing's result.
  EXPECT_THAT(RemoveAllUserObjects(session_), IsCode(D_SUCCESS));
  EXPECT_TRUE(Stored().empty());
  EXPECT_THAT(RemoveAllUserObjects(session_), IsCode(D_SUCCESS));
  EXPECT_EQ(Seen(kRemoveObjRequest) - before, 5u);
}

TEST_F(ObjectHelpersSim, AFailedListingReturnsItsCode) {
  Put("obj_a");
  Script({{"kind", "error"}, {"code", kHsmError}, {"for_code", kListObjsRequest}});
  EXPECT_THAT(RemoveAllUserObjects(session_), IsCode(kHsmError));
  EXPECT_EQ(Stored(), std::set<std::string>{"obj_a"});
  EXPECT_THAT(RemoveAllUserObjects(nullptr), IsCode(D_INVALID_CONTEXT));
}

TEST_F(ObjectHelpersSim, ADroppedConnectionStopsTheRemovals) {
  for (const char* name : {"obj_a", "obj_b", "obj_c", "obj_d"}) Put(name);
  size_t before = Seen(kRemoveObjRequest);
  PassRemovals(1);
  Script({{"kind", "close"}, {"for_code", kRemoveObjRequest}});  // obj_b
  const int rv = RemoveAllUserObjects(session_);
  EXPECT_LT(rv, 0) << rv;
  EXPECT_EQ(Stored(), (std::set<std::string>{"obj_b", "obj_c", "obj_d"}));
  EXPECT_EQ(Seen(kRemoveObjRequest) - before, 2u);
  DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);

  // An HSM error first, then the drop: the first failure is reported and
  // nothing after the drop is tried.
  ReopenSession();
  before = Seen(kRemoveObjRequest);
  Script({{"kind", "error"}, {"code", kHsmError}, {"for_code", kRemoveObjRequest}});  // obj_b
  Script({{"kind", "close"}, {"for_code", kRemoveObjRequest}});                      // obj_c
  EXPECT_THAT(RemoveAllUserObjects(session_), IsCode(kHsmError));
  EXPECT_EQ(Stored(), (std::set<std::string>{"obj_b", "obj_c", "obj_d"}));
  EXPECT_EQ(Seen(kRemoveObjRequest) - before, 2u);
  DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);
}

int CollectFile(BYTE* pbData, DWORD dwDataLen, void* pParam, BOOL) {
  auto* out = static_cast<std::vector<BYTE>*>(pParam);
  if (pbData != nullptr) out->insert(out->end(), pbData, pbData + dwDataLen);
  return 0;
}

TEST_F(ObjectHelpersSim, ImportBlobWritesAFileObjectThatReadsBackEqual) {
  for (DWORD size : {1u, 1000u, 70000u}) {
    SCOPED_TRACE(size);
    std::vector<BYTE> data(size);
    for (DWORD i = 0; i < size; ++i) data[i] = static_cast<BYTE>(i * 7 + 3);
    const std::string id = "file_" + std::to_string(size);
    ASSERT_THAT(ImportBlob(session_, id.c_str(), data.data(), size), IsCode(D_SUCCESS));
    std::vector<BYTE> back;
    ASSERT_THAT(DReadFile(session_, const_cast<char*>(id.c_str()), CollectFile, &back), IsCode(D_SUCCESS));
    EXPECT_EQ(back, data);
  }
  const BYTE one = 1;
  EXPECT_THAT(ImportBlob(session_, "file_1", &one, 1), IsCode(D_ERR_OBJ_ALREADY_EXISTS));
  EXPECT_THAT(ImportBlob(session_, "no_data", nullptr, 4), IsCode(D_CALLBACK_ERROR));
  EXPECT_EQ(Stored().count("no_data"), 0u);
}

}  // namespace
