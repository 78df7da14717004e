// SPDX-License-Identifier: Apache-2.0
// Blob creation against the simulated HSM: the request bytes for both name
// forms, the conversions the options ask for, and what the HSM then holds
// (read back through the object export).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hex_text.h"
#include "hsm_sim_fixture.h"
#include "keys/blob_create.h"
#include "keys/object_ops.h"
#include "openssl_cli.h"
#include "velkor.h"
#include "vq_ossl_helper.h"

// Drives blob creation and the file calls end to end against a simulated HSM, checking return
// codes, the request log the simulator keeps, and the object contents read back through the export
// call. The suite starts the library and the simulator once and has the openssl tool make the
// certificates for the conversion cases. Each test then starts from cleared keys and blobs, a
// freshly added user and its own session. Requests go out through Create, the log comes back
// through Received and contents through Stored, so a wrong record layout and a wrong stored result
// show up separately.
extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace {

using nlohmann::json;
using vq_test::HsmSim;
using Bytes = std::vector<BYTE>;

// Also serves as the owner prefix of qualified names: "blob_user/" takes 10 characters, which the
// name lengths in the tests build on.
constexpr const char* kUser = "blob_user";
constexpr const char* kPassword = "Blob-Pass-0001";

using vq_test::Hex;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The simulator and the openssl helper are shared by the whole suite, while the session belongs to
// one test.
class BlobE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    sim_ = new HsmSim({.addr = "127.0.18.2"});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    cli_ = new OpensslCli();
    ASSERT_TRUE(cli_->Run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k1.pem -out c1.pem "
                          "-days 5 -subj /CN=one"));
    ASSERT_TRUE(cli_->Run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k2.pem -out c2.pem "
                          "-days 5 -subj /CN=two"));
    ASSERT_TRUE(cli_->Run("x509 -in c1.pem -outform DER -out c1.der"));
    // The order matters: c1 goes first, and the chain_first_cert case expects exactly c1.der when
    // this chain is stored as a single certificate.
    ASSERT_TRUE(cli_->Shell("cat c1.pem c2.pem > chain.pem"));
    ASSERT_TRUE(cli_->Run("crl2pkcs7 -nocrl -certfile chain.pem -outform DER -out chain.p7b"));
  }
  static void TearDownTestSuite() {
    delete cli_;
    delete sim_;
    sim_ = nullptr;
    DFinalize();
  }

  // Resets the simulator before logging in: the old accounts go first, then the user is added,
  // because it must exist by the time DOpenSession presents its credentials.
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    Control({{"cmd", "keys"}, {"op", "clear"}});
    Control({{"cmd", "blobs"}, {"op", "clear"}});
    Control({{"cmd", "auth"}, {"op", "reset"}});
    Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", kPassword}});
    // Starts zeroed, so the strncpy of at most size - 1 bytes and the two memcpy calls, which copy
    // no terminator, still leave terminated strings.
    AUTH_PWD rec{};
    std::strncpy(rec.szAddr, sim_->addr().c_str(), sizeof(rec.szAddr) - 1);
    rec.nPort = sim_->port();
    memcpy(rec.szUserId, kUser, strlen(kUser));
    memcpy(rec.szPassword, kPassword, strlen(kPassword));
    ASSERT_EQ(DOpenSession(&session_, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN),
              D_SUCCESS);
  }
  void TearDown() override {
    // The session is still null when SetUp stopped before or during the login.
    if (session_ != nullptr) DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);
  }

  static json Control(const json& command) { return json::parse(sim_->Control(command.dump())); }
  static std::vector<json> Received() {
    // A reply without a "requests" entry counts as an empty log.
    return Control({{"cmd", "blobs"}, {"op", "log"}}).value("requests", std::vector<json>{});
  }

  // Passes the arguments through unchecked, so the tests can hand the library bad names, options
  // and codes and see its own refusal.
  int Create(const std::string& name, const Bytes& data, DWORD options, DWORD code = kCreateBlobRequest) {
    return mod_core_create_blob(session_, code, name.c_str(), data.data(), static_cast<DWORD>(data.size()), options);
  }
  // The stored bytes, read back with the object export.
  Bytes Stored(const std::string& name) {
    BYTE* out = nullptr;
    DWORD len = 0;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. With out null and len 0 the result is then simply empty.
    EXPECT_EQ(Mod_Core_Obj_Exp(session_, 0, name.c_str(), &out, &len, FALSE), D_SUCCESS) << name;
    Bytes bytes(out, out + len);
    DFree(out);
    return bytes;
  }

  static HsmSim* sim_;
  static OpensslCli* cli_;
  HSESSIONCTX session_ = nullptr;
};

HsmSim* BlobE2E::sim_ = nullptr;
OpensslCli* BlobE2E::cli_ = nullptr;

// Rebuilds the record by hand and compares it byte for byte: the zero-padded name field, a 4-byte
// data count, then the data. The length word is the sum of these: 33 + 4 + 10 = 47 for the short
// field, and 50 + 4 + 10 = 64 with bit 31 set for the long one.
TEST_F(BlobE2E, RequestBytesForBothNameForms) {
  const Bytes data = Text("file bytes");
  struct Case {
    std::string name;
    size_t field;
    DWORD len_word;
  } cases[] = {
      {std::string(32, 'a'), 33, 37 + 10},
      {std::string(kUser) + "/" + std::string(23, 'b'), 50, 0x80000000u | (54 + 10)},  // 33 characters
      {std::string(kUser) + "/" + std::string(32, 'c'), 50, 0x80000000u | (54 + 10)},  // 49 characters
  };
  for (const Case& c : cases) {
    // Clears the log, so that exactly one request is expected per case, and the blobs of earlier
    // cases with it.
    Control({{"cmd", "blobs"}, {"op", "clear"}});
    ASSERT_EQ(Create(c.name, data, kBlobAsIs), D_SUCCESS) << c.name;
    std::vector<json> got = Received();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]["code"], 25);
    EXPECT_EQ(got[0]["len"], c.len_word) << c.name;
    // The field is zero-filled first, so the bytes after the name are compared as padding too.
    Bytes field(c.field, 0);
    memcpy(field.data(), c.name.data(), c.name.size());
    const DWORD count = static_cast<DWORD>(data.size());
    Bytes expected = field;
    // The count is taken straight from the DWORD's memory, so it is in the byte order of the
    // machine running the test.
    expected.insert(expected.end(), reinterpret_cast<const BYTE*>(&count), reinterpret_cast<const BYTE*>(&count) + 4);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(got[0]["payload_hex"], Hex(expected)) << c.name;
    EXPECT_EQ(Stored(c.name), data) << c.name;
  }
}

// Each call breaks one rule and must return its own code. SetUp cleared the log, so the empty log
// at the end shows that no refused call reached the HSM.
TEST_F(BlobE2E, RefusedBeforeAnythingIsSent) {
  const Bytes data = Text("x");
  EXPECT_EQ(Create("opts", data, 3), D_INVALID_PARAM);
  // A name longer than the longest field is refused, never cut.
  EXPECT_EQ(Create(std::string(kUser) + "/" + std::string(40, 'd'), data, kBlobAsIs), D_INVALID_KEY_ID);
  EXPECT_EQ(Create("", data, kBlobAsIs), D_INVALID_KEY_ID);
  EXPECT_EQ(Create("code", data, kBlobAsIs, 26), D_INVALID_PARAM);
  EXPECT_EQ(mod_core_create_blob(session_, 25, "empty", data.data(), 0, kBlobAsIs), D_INVALID_PARAM);
  EXPECT_EQ(mod_core_create_blob(nullptr, 25, "nosession", data.data(), 1, kBlobAsIs), D_INVALID_CONTEXT);
  EXPECT_TRUE(Received().empty());
}

// Covers the three options with input that can be converted and input that cannot: bytes that are
// no certificate are stored unchanged even under kBlobReencodeDer, and a PKCS#7 that is already
// DER stays as it is.
TEST_F(BlobE2E, OptionsChooseWhatIsStored) {
  const Bytes pem = cli_->Read("c1.pem");
  const Bytes der = cli_->Read("c1.der");
  const Bytes chain = cli_->Read("chain.pem");
  const Bytes junk = Text("not a certificate at all");
  struct Case {
    const char* name;
    // A reference, yet the temporary that Read returns for pkcs7_kept stays alive as long as the
    // array, because brace initialisation of an aggregate extends it. Giving Case a constructor
    // would end that and leave the reference dangling.
    const Bytes& data;
    DWORD options;
    Bytes expected;
  } cases[] = {
      {"pem_as_der", pem, kBlobReencodeDer, der},
      {"der_as_der", der, kBlobReencodeDer, der},
      {"junk_unchanged", junk, kBlobReencodeDer, junk},
      {"chain_first_cert", chain, kBlobReencodeDer, der},
      {"chain_pkcs7", chain, kBlobChainPkcs7, Convert2Der(chain, true)},
      {"pkcs7_kept", cli_->Read("chain.p7b"), kBlobChainPkcs7, cli_->Read("chain.p7b")},
      {"pem_as_is", pem, kBlobAsIs, pem},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Create(c.name, c.data, c.options), D_SUCCESS) << c.name;
    EXPECT_EQ(Stored(c.name), c.expected) << c.name;
  }
  // The chain really is a certificates-only PKCS#7 that openssl reads.
  ASSERT_TRUE(cli_->Write("stored.p7b", Stored("chain_pkcs7")));
  // The expected value of chain_pkcs7 came from the library's own Convert2Der, so openssl serves
  // as the independent check that both certificates are inside.
  ASSERT_TRUE(cli_->Run("pkcs7 -inform DER -in stored.p7b -print_certs -out printed.pem"));
  const std::string printed = cli_->ReadText("printed.pem");
  // The match includes the spaces around "=", so it depends on how the installed openssl prints
  // names.
  EXPECT_NE(printed.find("subject=CN = one"), std::string::npos) << printed;
  EXPECT_NE(printed.find("subject=CN = two"), std::string::npos) << printed;
}

TEST_F(BlobE2E, SpbCodeAndHsmErrors) {
  const Bytes data = Text("spb");
  ASSERT_EQ(Create("spb_blob", data, kBlobAsIs, kSpbCreateBlobRequest), D_SUCCESS);
  EXPECT_EQ(Received().back()["code"], 40004);
  EXPECT_EQ(Stored("spb_blob"), data);
  // The blob was made with the SPB code, and the ordinary code still collides with it: both forms
  // create objects in the same name space.
  EXPECT_EQ(Create("spb_blob", data, kBlobAsIs), 5022);  // already exists: the HSM's code
  EXPECT_EQ(Create("other_user/x", data, kBlobAsIs), 5002);
}

// A read callback that ends early: only what it delivered is stored.
int TwoChunks(BYTE* buffer, DWORD* len, void* param, BOOL* final) {
  // The counter in param selects the chunk: call 0 gives "abc" without the end flag, call 1 gives
  // "de" with it, 5 bytes in all. A test that reuses the counter must set it back to 0.
  auto* calls = static_cast<int*>(param);
  const char* chunk = *calls == 0 ? "abc" : "de";
  const DWORD n = static_cast<DWORD>(strlen(chunk));
  if (*len < n) return 1;
  memcpy(buffer, chunk, n);
  *len = n;
  *final = *calls == 1 ? TRUE : FALSE;
  ++*calls;
  return 0;
}

TEST_F(BlobE2E, CallbackFileEndingEarlyStoresWhatArrived) {
  int calls = 0;
  // 100 bytes are asked for and 5 arrive; the vector's size, not the request, becomes the blob's
  // length.
  Bytes got = ReadAllFileCallbackData(100, TwoChunks, &calls);
  ASSERT_EQ(Create("from_callback", got, kBlobAsIs), D_SUCCESS);
  EXPECT_EQ(Stored("from_callback"), Text("abcde"));
}

int Collect(BYTE* data, DWORD len, void* param, BOOL final) {
  auto* out = static_cast<std::pair<Bytes, int>*>(param);
  if (data != nullptr) out->first.insert(out->first.end(), data, data + len);
  // Encodes the number of calls and their flags in one integer: a single final call gives 1, while
  // one ordinary call followed by a final one gives 101.
  out->second += final ? 1 : 100;
  return 0;
}

// The HSM file calls: the whole content through the callbacks, the size the
// caller announced, refusals before anything is sent.
TEST_F(BlobE2E, FilesWrittenAndReadThroughCallbacks) {
  int calls = 0;
  ASSERT_EQ(DWriteFile(session_, const_cast<char*>("file1"), 8, TwoChunks, &calls), D_SUCCESS);
  // DWriteFile stores the announced 8 bytes, 3 + 2 delivered and 3 zeros, unlike
  // ReadAllFileCallbackData, which returns only what arrived.
  EXPECT_EQ(Stored("file1"), Text(std::string("abcde") + std::string(3, '\0')));  // announced size, zero-filled
  std::pair<Bytes, int> got;
  ASSERT_EQ(DReadFile(session_, const_cast<char*>("file1"), Collect, &got), D_SUCCESS);
  EXPECT_EQ(got.first, Stored("file1"));
  EXPECT_EQ(got.second, 1);  // one call, marked final
  // Rewinds the callback for the refusals below, so they fail for their own reason and not because
  // of a used-up source.
  calls = 0;
  EXPECT_EQ(DWriteFile(session_, const_cast<char*>("file1"), 5, TwoChunks, &calls), D_ERR_OBJ_ALREADY_EXISTS);
  EXPECT_EQ(DWriteFile(session_, const_cast<char*>("file2"), 0, TwoChunks, &calls), D_INVALID_PARAM);
  EXPECT_EQ(DReadFile(session_, const_cast<char*>("absent"), Collect, &got), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(DReadFile(session_, const_cast<char*>("file1"), nullptr, &got), D_INVALID_CALLBACK);
  // The key is generated with no attributes set, and reading it as a file has to be refused as not
  // exportable.
  Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", "inside"}, {"alg", 9}, {"attrs", 0}});
  EXPECT_EQ(DReadFile(session_, const_cast<char*>("inside"), Collect, &got), D_ERR_OBJ_NOT_EXPORTABLE);
}

}  // namespace
