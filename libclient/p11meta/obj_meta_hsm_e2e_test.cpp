// SPDX-License-Identifier: Apache-2.0
// Metadata documents of HSM objects end to end against the simulated HSM:
// read, merge and write through contexts and JSON text, the three output
// forms, the search cursor in batches to the end mark, failing search steps,
// and the HMAC key length that key handles take from the metadata. What the
// HSM holds and what went on the wire are asked of the simulator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keys/key_handle.h"
#include "velkor.h"
#include "vq_aap.h"
#include "vq_client_helper_keys.h"

#include "meta_sim_test_support.h"

namespace {

using namespace meta_e2e;

// Runs the exported metadata calls against a simulator and compares what the caller gets back with
// the requests the simulator recorded and the documents it stores. Tests typically generate keys,
// call Mark so that earlier traffic is not counted, make the calls, and then read RequestsOf.
// Replies the simulator would not give by itself are scripted before the call that is to receive
// them. Where an error must leave the connection usable, ExpectSessionInStep follows, naming an
// object that exists.
struct ObjMetaHsm : MetaSimTest<ObjMetaHsm> {
  static const char* Addr() { return "127.0.19.10"; }
};

// -- reading and writing ----------------------------------------------------------

TEST_F(ObjMetaHsm, ReadMergeAndWriteThroughContexts) {
  Generate("aes_obj", ALG_AES_256, EXPORTABLE_KEY);
  Mark();
  Meta read;
  ASSERT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>("aes_obj"), nullptr, &read.h, 0),
            D_SUCCESS);
  auto req = RequestsOf(VQ_REQ_MANAGE_P11);
  ASSERT_EQ(req.size(), 1u);
  // One op byte and the 50-byte name field make 51; a read carries no text after them.
  EXPECT_EQ(req[0]["len"], 51);
  EXPECT_EQ(req[0]["payload_hex"], Hex("\x01" + Field("aes_obj", 50)));
  // The test has written no metadata so far, so these members come from the key generation itself.
  EXPECT_EQ(read.Ulong(kClass), 4u);      // CKO_SECRET_KEY
  EXPECT_EQ(read.Ulong(kKeyType), 0x1Fu);  // CKK_AES
  EXPECT_EQ(read.Str(kHsmObjId), "aes_obj");

  // Only the members given travel; the HSM keeps the others.
  Meta update;
  ASSERT_EQ(DCreateObjMetadata(&update.h, 0), D_SUCCESS);
  // The lengths leave out the NUL: "new label" has 9 characters and "0A0B" has 4.
  ASSERT_EQ(DSetObjMetadata(update.h, kLabel, "new label", 9, 0), D_SUCCESS);
  ASSERT_EQ(DSetObjMetadata(update.h, kId, "0A0B", 4, 0), D_SUCCESS);
  Mark();
  ASSERT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_UPDATE, const_cast<char*>("aes_obj"), update.h, nullptr, 0),
            D_SUCCESS);
  req = RequestsOf(VQ_REQ_MANAGE_P11);
  ASSERT_EQ(req.size(), 1u);
  const std::string text = update.Json();
  // The document follows the name field directly, with no length or separator of its own, so the
  // request grows by exactly the size of the text.
  EXPECT_EQ(req[0]["len"], 51 + text.size());
  EXPECT_EQ(req[0]["payload_hex"], Hex("\x03" + Field("aes_obj", 50) + text));

  json stored = StoredDoc("aes_obj");
  EXPECT_EQ(stored["CKA_LABEL"], "new label");
  EXPECT_EQ(stored["CKA_ID"], "0A0B");
  // Class and object id were not part of the update; finding them shows that the HSM merged the
  // members and did not replace the document.
  EXPECT_EQ(stored["CKA_CLASS"], 4);
  EXPECT_EQ(stored["HSM_OBJ_ID"], "aes_obj");

  Meta again;
  ASSERT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>("aes_obj"), nullptr, &again.h, 0),
            D_SUCCESS);
  EXPECT_EQ(again.Str(kLabel), "new label");
  EXPECT_EQ(again.Ulong(kKeyType), 0x1Fu);
}

// The refusals come first and share one Mark, so a single check for no requests covers them
// together. The read without an output does send one and therefore has to stay behind that check.
TEST_F(ObjMetaHsm, RefusedArgumentsSendNothing) {
  Generate("obj", ALG_AES_128);
  Meta ctx;
  ASSERT_EQ(DCreateObjMetadata(&ctx.h, 0), D_SUCCESS);
  Mark();
  // The accepted ops are 1, 3 and 4, so 0, 2 and 5 are their closest neighbours. The unary plus
  // prints the BYTE as a number, not as a character.
  for (BYTE op : {0, 2, 5}) {
    HOBJMETACTX out = nullptr;
    EXPECT_EQ(DManageObjMetadata(session_, op, const_cast<char*>("obj"), ctx.h, &out, 0), D_INVALID_PARAM) << +op;
    EXPECT_EQ(out, nullptr);
  }
  // ManageObjMetadata itself would send an empty update for a null context, so this refusal has to
  // come from the exported call in front of it.
  EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_UPDATE, const_cast<char*>("obj"), nullptr, nullptr, 0),
            D_INVALID_PARAM);
  EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, nullptr, nullptr, &ctx.h, 0), D_INVALID_PARAM);
  EXPECT_EQ(DManageObjMetadata(nullptr, MNG_OBJ_META_READ, const_cast<char*>("obj"), nullptr, &ctx.h, 0),
            D_INVALID_CONTEXT);

  // A name longer than the field is refused, never cut to another name.
  const std::string long_name = std::string(kUser) + "/" + std::string(40, 'n');  // 50 characters
  std::string sixty(60, 'x');
  // The 50-character name would fill the 50-byte field without room for a NUL and is already
  // refused. The other two are a name well past the field and an empty one.
  for (const std::string& name : {long_name, sixty, std::string()}) {
    HOBJMETACTX out = nullptr;
    EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>(name.c_str()), nullptr, &out, 0),
              D_INVALID_KEY_ID)
        << name;
    char* text = nullptr;
    DWORD len = 0;
    EXPECT_EQ(DGetJsonObjMetadata(session_, name.c_str(), 1, &text, &len), D_INVALID_KEY_ID);
    // A failed call does not touch the output, so the null set before it must still be there.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(DSetJsonObjMetadata(session_, name.c_str(), "{}", 0, 0), D_INVALID_KEY_ID);
  }
  char* text = nullptr;
  DWORD len = 0;
  // Form 3 is one past the compact form, the highest one accepted.
  EXPECT_EQ(DGetJsonObjMetadata(session_, "obj", 3, &text, &len), D_INVALID_PARAM);
  EXPECT_EQ(DGetJsonObjMetadata(session_, "obj", 1, nullptr, &len), D_INVALID_PARAM);
  // Valid JSON is not enough: an array is refused like a truncated object. The empty string fails
  // earlier, since its measured length is 0, and so gets D_INVALID_PARAM and not a parse error.
  EXPECT_EQ(DSetJsonObjMetadata(session_, "obj", "[1,2]", 0, 0), D_JSON_PARSE_ERROR);
  EXPECT_EQ(DSetJsonObjMetadata(session_, "obj", "{\"a\":", 0, 0), D_JSON_PARSE_ERROR);
  EXPECT_EQ(DSetJsonObjMetadata(session_, "obj", "", 0, 0), D_INVALID_PARAM);
  EXPECT_TRUE(RequestsOf(VQ_REQ_MANAGE_P11).empty());

  // A read without an output context still takes the reply, keeping the session in step.
  EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>("obj"), nullptr, nullptr, 0),
            D_INVALID_CONTEXT);
  EXPECT_EQ(RequestsOf(VQ_REQ_MANAGE_P11).size(), 1u);
  ExpectSessionInStep("obj");
}

TEST_F(ObjMetaHsm, HsmRefusalsAndUnknownObjects) {
  HOBJMETACTX out = nullptr;
  // The code passes through ManageObjMetadata unchanged, and no context is made.
  EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>("missing"), nullptr, &out, 0), 5004);
  EXPECT_EQ(out, nullptr);
  // A reply with a non-zero id is a notification, not a document.
  Generate("obj", ALG_AES_128);
  ASSERT_TRUE(sim_->Script(json({{"kind", "reply"}, {"id", 7}, {"for_code", VQ_REQ_MANAGE_P11},
                                 {"payload_hex", Hex("{}")}}).dump()));
  EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>("obj"), nullptr, &out, 0),
            D_ERROR_NOTIFY);
  EXPECT_EQ(out, nullptr);
  // That reply was not the request's: the session is out of step for good.
  EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>("obj"), nullptr, &out, 0),
            D_ERROR_NOTIFY);
  // A new session is needed from here on, because the old one would answer the remaining calls
  // with D_ERROR_NOTIFY.
  DCloseSession(&session_, 0);
  ASSERT_EQ(vq_test::OpenPasswordSession(*sim_, kUser, kPassword, ENCRYPTED_CONN, &session_), D_SUCCESS);
  // A reply that is not a JSON object gives no context.
  ASSERT_TRUE(sim_->Script(json({{"kind", "reply"}, {"id", 0}, {"for_code", VQ_REQ_MANAGE_P11},
                                 {"payload_hex", Hex("[1]")}}).dump()));
  // This reply has id 0 and was read completely; the failure comes from parsing it afterwards.
  // That is why the session is still in step, unlike after the notification above.
  EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>("obj"), nullptr, &out, 0),
            D_JSON_PARSE_ERROR);
  EXPECT_EQ(out, nullptr);
  ExpectSessionInStep("obj");
}

TEST_F(ObjMetaHsm, ThreeOutputForms) {
  Generate("forms", ALG_AES_128);
  // The members are stored with b before a, so the stored form can be told apart from the two
  // sorted ones.
  StoreDocText("forms", R"({"b":1,"a":"x"})");
  struct Case {
    DWORD form;
    std::string text;
  } cases[] = {
      {1, R"({"b":1,"a":"x"})"},
      {2, R"({"a":"x","b":1})"},
      {0, "{\n  \"a\": \"x\",\n  \"b\": 1\n}"},
  };
  for (const auto& c : cases) {
    char* text = nullptr;
    DWORD len = 0;
    ASSERT_EQ(DGetJsonObjMetadata(session_, "forms", c.form, &text, &len), D_SUCCESS) << c.form;
    ASSERT_NE(text, nullptr);
    // The returned length counts the NUL. Building the string from len bytes puts the terminator
    // into the comparison too.
    EXPECT_EQ(len, c.text.size() + 1) << c.form;
    EXPECT_EQ(std::string(text, len), c.text + '\0') << c.form;
    DFree(text);
  }
  // Non-ASCII text stays as it is in the re-serialised forms.
  StoreDocText("forms", "{\"CKA_LABEL\":\"cl\xC3\xA9\"}");
  char* text = nullptr;
  DWORD len = 0;
  ASSERT_EQ(DGetJsonObjMetadata(session_, "forms", 2, &text, &len), D_SUCCESS);
  EXPECT_EQ(std::string(text), "{\"CKA_LABEL\":\"cl\xC3\xA9\"}");
  DFree(text);
}

TEST_F(ObjMetaHsm, DocumentLargerThanTheReadBufferIsMoreData) {
  Generate("big", ALG_AES_128);
  Generate("small", ALG_AES_128);
  const std::string prefix = R"({"CKA_LABEL":")", suffix = R"("})";
  // The prefix has 14 bytes and the suffix 2, so 15344 filler characters make a document of
  // exactly 15360 bytes, the largest that can be read. The second document is one byte longer.
  const std::string fits = prefix + std::string(15360 - prefix.size() - suffix.size(), 'a') + suffix;
  const std::string over = prefix + std::string(15361 - prefix.size() - suffix.size(), 'a') + suffix;
  StoreDocText("big", fits);
  char* text = nullptr;
  DWORD len = 0;
  ASSERT_EQ(DGetJsonObjMetadata(session_, "big", 1, &text, &len), D_SUCCESS);
  // 15360 bytes of text plus the NUL.
  EXPECT_EQ(len, 15361u);
  DFree(text);
  // The variable still holds the old address after DFree; without this reset the null check after
  // the failing read would prove nothing.
  text = nullptr;

  StoreDocText("big", over);
  EXPECT_EQ(DGetJsonObjMetadata(session_, "big", 1, &text, &len), D_MORE_DATA);
  EXPECT_EQ(text, nullptr);
  // The context route reads with the same limit as the JSON route, so it fails with the same code.
  HOBJMETACTX out = nullptr;
  EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>("big"), nullptr, &out, 0),
            D_MORE_DATA);
  EXPECT_EQ(out, nullptr);
  // The check uses the other object, as the document of "big" is now too long to be read.
  ExpectSessionInStep("small");  // the long reply was taken whole
}

TEST_F(ObjMetaHsm, SetJsonSendsTheCompactForm) {
  Generate("obj", ALG_AES_128);
  const std::string given = "{ \"CKA_LABEL\" :  \"L\" }";
  const std::string compact = R"({"CKA_LABEL":"L"})";
  ASSERT_EQ(compact.size(), 17u);
  Mark();
  // Length 0 makes the call measure the text up to its NUL.
  ASSERT_EQ(DSetJsonObjMetadata(session_, "obj", given.c_str(), 0, 0), D_SUCCESS);
  // The same text with its NUL counted sends the same bytes.
  ASSERT_EQ(DSetJsonObjMetadata(session_, "obj", given.c_str(), static_cast<DWORD>(given.size() + 1), 0), D_SUCCESS);
  auto req = RequestsOf(VQ_REQ_MANAGE_P11);
  ASSERT_EQ(req.size(), 2u);
  // Both requests must be identical: 51 bytes of op and name, then the 17 bytes of the compact
  // text, 68 in all.
  for (const auto& q : req) {
    EXPECT_EQ(q["len"], 51 + 17);
    EXPECT_EQ(q["payload_hex"], Hex("\x03" + Field("obj", 50) + compact));
  }
  EXPECT_EQ(StoredDoc("obj")["CKA_LABEL"], "L");
  // The class was not in the text sent, so it survives from the generated document.
  EXPECT_EQ(StoredDoc("obj")["CKA_CLASS"], 4);
}

// -- search ---------------------------------------------------------------------------

TEST_F(ObjMetaHsm, SearchInBatchesToTheEndMark) {
  for (const char* n : {"k1", "k2", "k3"}) Generate(n, ALG_AES_128);
  // This key is there to be left out: its key type differs from the one in the template.
  Generate("hmac", ALG_HMAC_SHA2_256);
  Meta tmpl;
  ASSERT_EQ(DCreateObjMetadata(&tmpl.h, 0), D_SUCCESS);
  const DWORD aes = 0x1F;
  // The value is passed as raw bytes, and 4 is the size of a DWORD.
  ASSERT_EQ(DSetObjMetadata(tmpl.h, kKeyType, &aes, 4, 0), D_SUCCESS);

  // Three objects match. With a maximum of 2 the calls give 2, 1 and 0. With 3 the first batch is
  // full before the end mark is reached, so it takes the empty batch to read it; with 10 the first
  // call already meets the mark.
  struct Case {
    DWORD max;
    std::vector<size_t> batches;
  } cases[] = {{10, {3, 0}}, {2, {2, 1, 0}}, {3, {3, 0}}, {1, {1, 1, 1, 0}}};
  for (const auto& c : cases) {
    Mark();
    Search s;
    ASSERT_EQ(DFindObjMetadataInit(session_, tmpl.h, &s.h, 0), D_SUCCESS);
    std::vector<std::string> names;
    for (size_t want : c.batches) {
      // Starting at -1 makes a step that leaves rv unset show up as a failure.
      int rv = -1;
      auto got = Cont(s.h, c.max, &rv);
      ASSERT_EQ(rv, D_SUCCESS);
      EXPECT_EQ(got.size(), want) << "max " << c.max;
      names.insert(names.end(), got.begin(), got.end());
    }
    auto req = RequestsOf(VQ_REQ_FIND_P11);  // recorded once answered
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["payload_hex"], Hex(tmpl.Json()));
    // The joined batches must hold the three names once and in order, so nothing is lost or
    // repeated where one batch ends and the next begins.
    EXPECT_EQ(names, (std::vector<std::string>{"k1", "k2", "k3"}));
    // A fresh Mark limits the check below to what End itself sends.
    Mark();
    EXPECT_EQ(DFindObjMetadataEnd(&s.h, 0), D_SUCCESS);
    EXPECT_EQ(s.h, nullptr);
    EXPECT_TRUE(Requests().empty());  // the end mark was already read
  }
  // A maximum of 0 reads nothing.
  Search s;
  // Here the results are still unread when End is called, so End has to take them off the
  // connection before the session can be used again.
  ASSERT_EQ(DFindObjMetadataInit(session_, tmpl.h, &s.h, 0), D_SUCCESS);
  int rv = -1;
  EXPECT_TRUE(Cont(s.h, 0, &rv).empty());
  EXPECT_EQ(rv, D_SUCCESS);
  EXPECT_EQ(DFindObjMetadataEnd(&s.h, 0), D_SUCCESS);
  ExpectSessionInStep("k1");
}

TEST_F(ObjMetaHsm, TemplateForms) {
  Generate("only", ALG_AES_128);
  Mark();
  {
    Search s;
    // A null template is not serialised at all, which gives the request with length 0 checked
    // below.
    ASSERT_EQ(DFindObjMetadataInit(session_, nullptr, &s.h, 0), D_SUCCESS);
  }
  {
    Meta empty;
    // A context without members does get serialised, to the 2 bytes "{}". As a template it sets no
    // condition, so the object is still found.
    ASSERT_EQ(DCreateObjMetadata(&empty.h, 0), D_SUCCESS);
    Search s;
    ASSERT_EQ(DFindObjMetadataInit(session_, empty.h, &s.h, 0), D_SUCCESS);
    int rv = -1;
    EXPECT_EQ(Cont(s.h, 5, &rv), std::vector<std::string>{"only"});
  }
  auto req = RequestsOf(VQ_REQ_FIND_P11);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0]["len"], 0);
  EXPECT_EQ(req[0]["payload_len"], 0);
  EXPECT_EQ(req[1]["len"], 2);
  EXPECT_EQ(req[1]["payload_hex"], Hex("{}"));

  HOBJMETASEARCHCTX none = nullptr;
  // End accepts a handle that is already null as well as a null pointer, so cleanup code may call
  // it unconditionally.
  EXPECT_EQ(DFindObjMetadataEnd(&none, 0), D_SUCCESS);
  EXPECT_EQ(DFindObjMetadataEnd(nullptr, 0), D_SUCCESS);
  // With a good session the missing output is a parameter error; with a null session the context
  // error is reported and the output stays null.
  EXPECT_EQ(DFindObjMetadataInit(session_, nullptr, nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(DFindObjMetadataInit(nullptr, nullptr, &none, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(none, nullptr);
  DWORD count = 9;
  HOBJMETACTX out[1] = {};
  EXPECT_EQ(DFindObjMetadataCont(nullptr, out, 1, &count, 0), D_INVALID_CONTEXT);
}

TEST_F(ObjMetaHsm, EndDrainsAnUnreadStreamInBatches) {
  // Counting from 100 keeps the names equally long, d100 to d144.
  for (int i = 0; i < 45; ++i) Generate("d" + std::to_string(100 + i), ALG_AES_128);
  Search s;
  ASSERT_EQ(DFindObjMetadataInit(session_, nullptr, &s.h, 0), D_SUCCESS);
  // No Cont call came before, so End alone has to read the 45 results and the end mark.
  EXPECT_EQ(DFindObjMetadataEnd(&s.h, 0), D_SUCCESS);
  EXPECT_EQ(s.h, nullptr);
  ExpectSessionInStep("d100");
}

TEST_F(ObjMetaHsm, FailingSearchStepHandsOutNothingAndStaysInStep) {
  Generate("obj", ALG_AES_128);
  const std::string doc1 = R"({"HSM_OBJ_ID":"a"})", doc2 = R"({"HSM_OBJ_ID":"b"})", doc3 = R"({"HSM_OBJ_ID":"c"})";
  // A result that is not a JSON object, after two good ones: the two made
  // in this call are destroyed; the search stays open and goes on.
  ScriptSearchReply(Msg(doc1) + Msg(doc2, 77) + Msg("[1]") + Msg(doc3) + EndMark());
  {
    Search s;
    ASSERT_EQ(DFindObjMetadataInit(session_, nullptr, &s.h, 0), D_SUCCESS);
    int rv = -1;
    // The call reads a and b, then fails on the array. It returns none of them, because a failing
    // step hands out no partial batch.
    EXPECT_TRUE(Cont(s.h, 10, &rv).empty());
    EXPECT_EQ(rv, D_JSON_PARSE_ERROR);
    // The cursor now stands behind the bad document, so the next step goes on with c; a and b are
    // not offered again.
    EXPECT_EQ(Cont(s.h, 10, &rv), std::vector<std::string>{"c"});
    EXPECT_EQ(rv, D_SUCCESS);
    EXPECT_EQ(DFindObjMetadataEnd(&s.h, 0), D_SUCCESS);
  }
  ExpectSessionInStep("obj");

  // An HSM error reply ends the stream: End reads nothing more.
  ScriptSearchReply(Msg(doc1) + std::string("\xff\xff\xff\xff\x88\x13\x00\x80", 8));  // 5000
  {
    Search s;
    ASSERT_EQ(DFindObjMetadataInit(session_, nullptr, &s.h, 0), D_SUCCESS);
    int rv = -1;
    EXPECT_TRUE(Cont(s.h, 10, &rv).empty());
    // The last four bytes read little-endian as 0x80001388. The low part, 0x1388, is the 5000
    // returned; the top bit is not part of the code. The good result read before it is dropped.
    EXPECT_EQ(rv, 5000);
    EXPECT_EQ(DFindObjMetadataEnd(&s.h, 0), D_SUCCESS);
  }
  ExpectSessionInStep("obj");

  // Draining past a bad document still reaches the end mark; End reports it.
  ScriptSearchReply(Msg(doc1) + Msg("not json") + Msg(doc2) + EndMark());
  {
    Search s;
    ASSERT_EQ(DFindObjMetadataInit(session_, nullptr, &s.h, 0), D_SUCCESS);
    // The bad document does not stop the draining: End reads on through the second good one to the
    // mark, then returns the error. The handle is cleared even though the call reports a failure.
    EXPECT_EQ(DFindObjMetadataEnd(&s.h, 0), D_JSON_PARSE_ERROR);
    EXPECT_EQ(s.h, nullptr);
  }
  ExpectSessionInStep("obj");
}

TEST_F(ObjMetaHsm, ConnectionLostMidSearchEndsIt) {
  // One result, then the HSM drops the connection before the end mark.
  ASSERT_TRUE(sim_->Script(json({{"kind", "raw"}, {"for_code", VQ_REQ_FIND_P11},
                                 {"hex", Hex(Msg(R"({"HSM_OBJ_ID":"a"})"))}, {"then", "close"}}).dump()));
  Search s;
  ASSERT_EQ(DFindObjMetadataInit(session_, nullptr, &s.h, 0), D_SUCCESS);
  int rv = 0;
  // A maximum of 1 is met by the result that did arrive, so this step succeeds without noticing
  // the lost connection.
  EXPECT_EQ(Cont(s.h, 1, &rv), std::vector<std::string>{"a"});
  EXPECT_EQ(rv, D_SUCCESS);
  EXPECT_TRUE(Cont(s.h, 5, &rv).empty());
  // Only the sign is checked, which sets a failure of the connection apart from positive codes
  // such as the 5000 an HSM reply carries.
  EXPECT_LT(rv, 0);
  EXPECT_TRUE(Cont(s.h, 5, &rv).empty());  // ended: nothing more is read
  EXPECT_EQ(rv, D_SUCCESS);
  // The failed step already ended the search, so End has nothing to drain and succeeds. No further
  // use of the session follows, as its connection is gone.
  EXPECT_EQ(DFindObjMetadataEnd(&s.h, 0), D_SUCCESS);
  EXPECT_EQ(s.h, nullptr);
}

// -- HMAC key length ----------------------------------------------------------------------

TEST_F(ObjMetaHsm, HmacHandleTakesItsKeyLengthFromTheMetadata) {
  Generate("hm", ALG_HMAC_SHA2_256);
  Meta update;
  ASSERT_EQ(DCreateObjMetadata(&update.h, 0), D_SUCCESS);
  // A length that is not the algorithm's own size, so dwKeySize shows which of the two was used.
  const DWORD stored_len = 77;
  ASSERT_EQ(DSetObjMetadata(update.h, kHsmObjLen, &stored_len, 4, 0), D_SUCCESS);
  ASSERT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_UPDATE, const_cast<char*>("hm"), update.h, nullptr, 0),
            D_SUCCESS);
  Mark();
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("hm"), 0, &key), D_SUCCESS);
  EXPECT_EQ(AsKey(key)->dwKeySize, 77u);
  auto req = RequestsOf(VQ_REQ_MANAGE_P11);
  // Getting the key costs one extra request, a plain read of the object's metadata: op 1 and the
  // name field.
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["payload_hex"], Hex("\x01" + Field("hm", 50)));
  DDestroyKey(&key, 0);

  // Attribute bit 0x8000 keeps the algorithm's size and sends no lookup.
  json put = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", "hm_nolookup"},
                      {"alg", ALG_HMAC_SHA2_256}, {"attrs", NO_HMAC_LEN_LOOKUP}, {"data_hex", std::string(80, 'a')}});
  // The 80 hex digits are 40 bytes of key data. The key is put straight into the simulator so that
  // its attributes can be chosen.
  ASSERT_TRUE(put.value("ok", false)) << put.dump();
  HKEYCTX plain = nullptr;
  // The ordinary key is fetched again first, to show that the lookup still works; a missing lookup
  // for the other key is then due to its attribute.
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("hm"), 0, &plain), D_SUCCESS);
  // The size is copied out because the handle is destroyed before the check.
  const DWORD looked_up = AsKey(plain)->dwKeySize;
  DDestroyKey(&plain, 0);
  EXPECT_EQ(looked_up, 77u);
  // Placed after the fetch above, so that its lookup is not counted against the key without one.
  Mark();
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("hm_nolookup"), 0, &plain), D_SUCCESS);
  EXPECT_EQ(AsKey(plain)->dwKeySize, GetKeySize(ALG_HMAC_SHA2_256));
  EXPECT_TRUE(RequestsOf(VQ_REQ_MANAGE_P11).empty());
  DDestroyKey(&plain, 0);

  // A document without the length leaves the algorithm's size.
  StoreDocText("hm", R"({"CKA_LABEL":"x"})");
  // The missing member is not an error for the caller: the key is still handed out, with the
  // default size.
  ASSERT_EQ(DGetUserKey(session_, const_cast<char*>("hm"), 0, &plain), D_SUCCESS);
  EXPECT_EQ(AsKey(plain)->dwKeySize, GetKeySize(ALG_HMAC_SHA2_256));
  DDestroyKey(&plain, 0);
}

}  // namespace
