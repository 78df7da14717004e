// SPDX-License-Identifier: Apache-2.0
// One table of key ids run against every key and object sender that takes
// one: what goes on the wire (or that nothing does) for each form.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keys/key_gen.h"
#include "keys/object_ops.h"
#include "keys/public_key.h"
#include "core/session_context.h"
#include "socket_peer_test.h"

namespace {

// How wide the id field must be on the wire. With kByLength an id of up to 32 characters goes in
// the short field and one of 33 in the long field; with kLong even a one-character id takes the
// long field.
enum class Width { kByLength, kLong };

struct Sender {
  const char* name;
  DWORD code;
  // For example, "rename to" puts its id after a full-width first id, and "create" puts it after
  // the fixed meta information.
  size_t id_offset;  // where the id field starts in the body
  Width width;
  std::function<int(SESSION_CTX*, const char*)> call;
};

std::vector<Sender> Senders() {
  // Static outputs can be used by the lambdas without a capture and outlive this function, which
  // matters because the lambdas run after it has returned.
  static BYTE byte_out;
  static KEY_INFO info;
  static OBJ_SP80057_INFO sp;
  static VQ_OBJ_STATS stats;
  return {
      {"export", VQ_REQ_EXPORT_OBJ, 0, Width::kByLength,
       [](SESSION_CTX* s, const char* id) {
         BYTE* out = nullptr;
         DWORD len = 0;
         int rv = Mod_Core_Obj_Exp(s, 0, id, &out, &len, FALSE);
         DFree(out);
         return rv;
       }},
      {"block", VQ_REQ_BLOCK_OBJ, 0, Width::kByLength,
       [](SESSION_CTX* s, const char* id) { return Mod_Stat_Block_Obj(s, id, VQ_BLOCK_OP_QUERY, &byte_out); }},
      {"remove", VQ_REQ_REMOVE_OBJ, 0, Width::kByLength,
       [](SESSION_CTX* s, const char* id) { return RemoveObj(s, 0, id); }},
      {"rename from", VQ_REQ_RENAME_OBJ, 0, Width::kLong,
       [](SESSION_CTX* s, const char* id) { return Mod_Core_Rename_Obj(s, id, "new"); }},
      {"rename to", VQ_REQ_RENAME_OBJ, VQ_OBJ_FQN_FIELD, Width::kLong,
       [](SESSION_CTX* s, const char* id) { return Mod_Core_Rename_Obj(s, "old", id); }},
      {"info", VQ_REQ_GET_OBJ_INFO, 0, Width::kByLength,
       [](SESSION_CTX* s, const char* id) { return Mod_Core_Get_Obj_Info(s, id, &info); }},
      {"sp800-57", VQ_REQ_GET_OBJ_SP80057, 0, Width::kLong,
       [](SESSION_CTX* s, const char* id) { return Mod_Core_Get_Obj_SP80057(s, id, &sp); }},
      {"stats", VQ_REQ_GET_OBJ_STAT, 0, Width::kLong,
       [](SESSION_CTX* s, const char* id) { return Mod_Core_Get_Obj_Stat(s, id, &stats); }},
      {"public key", VQ_REQ_ASYM_EXP, 0, Width::kByLength,
       [](SESSION_CTX* s, const char* id) {
         // Sixteen bytes are enough because the peer's reply is an error without payload, so no
         // key is written here.
         BYTE out[16];
         DWORD len = sizeof(out);
         return ModCoreAsymExp(s, id, out, &len, 0);
       }},
      {"create", VQ_REQ_CREATE_KEY, sizeof(CORE_CREATE_KEY_META_INFO), Width::kLong,
       [](SESSION_CTX* s, const char* id) { return ModCoreCreateKey(s, id, ALG_AES_256, 0); }},
  };
}

// The test plays the HSM's end of the connection.
class KeyIdSenders : public vq_test::SocketPeerTest {};

// Runs ten senders against six id forms, sixty exchanges over one connection, so bytes left behind
// by one case would upset the next.
TEST_F(KeyIdSenders, EveryFormOfIdIsSentWholeOrRefusedUnsent) {
  // An id of exactly 50 characters with no terminator anywhere near it.
  char unterminated[VQ_OBJ_FQN_FIELD];
  memset(unterminated, 'u', sizeof(unterminated));
  struct IdForm {
    const char* name;
    std::string text;
    // When set, replaces text as the argument; a std::string cannot stand in for the unterminated
    // form because c_str() adds a terminator.
    const char* id;
  };
  // The lengths sit on both sides of each limit: 32 and 33 around the change of field width, 49
  // and 50 around the longest id accepted.
  std::vector<IdForm> forms = {{"empty", "", nullptr},
                               {"32", std::string(32, 'a'), nullptr},
                               {"33", std::string(33, 'b'), nullptr},
                               {"49", std::string(49, 'c'), nullptr},
                               {"50", std::string(50, 'd'), nullptr},
                               {"unterminated", "", unterminated}};
  for (const Sender& sender : Senders()) {
    for (const IdForm& form : forms) {
      SCOPED_TRACE(std::string(sender.name) + " / id " + form.name);
      const char* id = form.id != nullptr ? form.id : form.text.c_str();
      const size_t len = form.id != nullptr ? 50 : form.text.size();
      const bool fits = len >= 1 && len <= 49;
      // A reply the exchange can take: error 5013 ends it without payload.
      const uint32_t reply[2] = {VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5013};
      if (fits) {
        // The reply is queued before the call because the sender waits for it on this same thread.
        // For an id that must be refused nothing is queued, since no one would read it.
        PeerWrite(reply, sizeof(reply));
      }
      int rv = sender.call(ctx_.get(), id);
      std::string sent = PeerDrain();
      if (!fits) {
        EXPECT_EQ(rv, D_INVALID_KEY_ID);
        EXPECT_TRUE(sent.empty()) << "nothing is sent for an id that does not fit";
        continue;
      }
      // The error bit is stripped on the way back: the reply carries the bit together with 5013
      // and the caller sees plain 5013.
      EXPECT_EQ(rv, 5013);
      ASSERT_GE(sent.size(), 8u);
      uint32_t code = 0;
      memcpy(&code, sent.data(), 4);
      EXPECT_EQ(code, sender.code);
      const size_t width = sender.width == Width::kLong || len > 32 ? VQ_OBJ_FQN_FIELD : VQ_OBJ_ID_FIELD;
      // The first eight bytes are the message header, whose first four hold the request code;
      // offsets in the table count from the body after it.
      const std::string body = sent.substr(8);
      ASSERT_GE(body.size(), sender.id_offset + width);
      const std::string field = body.substr(sender.id_offset, width);
      EXPECT_EQ(field.substr(0, len), form.text) << "the id whole";
      EXPECT_EQ(field.substr(len), std::string(width - len, '\0')) << "zero-filled and terminated";
    }
  }
  // Neither the error replies nor the local refusals may mark the connection as broken.
  EXPECT_EQ(ctx_->nStreamFault, 0);
}

}  // namespace
