// SPDX-License-Identifier: Apache-2.0
// Object, blob and session listings, the IP filter and HSM files against the
// simulated HSM.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "user_sim_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::IsCode;

// Drives the public listing, IP filter and file calls over a session with the simulated HSM and
// checks what the callbacks receive. The callbacks keep their state in a small struct passed
// through param, which the test then inspects. Control changes or reads the simulator's state,
// Script gives it a prepared reply, and comparing Seen before and after shows that a refused call
// sent nothing. For files, Source feeds the write callback's data and Sink takes what a read
// delivers. Several tests end with an ordinary request to prove the session is still usable.
class ListingsE2E : public vq_test::UserSimTest {};

TEST_F(ListingsE2E, ObjectsAndBlobs) {
  // With nothing created yet there are no items, but the one closing call still comes.
  Listed none;
  ASSERT_THAT(DListObjs(session_, CollectText, &none), IsCode(D_SUCCESS));
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.finals, 1);

  // The key is made through the simulator and the blob through the API; the object listing must
  // show both, the blob listing just the blob.
  Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", "sim_user"}, {"name", "aes_key"}, {"alg", 7}});
  BYTE bytes[] = {1, 2, 3};
  ASSERT_THAT(DWriteFileBuffer(session_, const_cast<char*>("a_blob"), bytes, sizeof(bytes), 2), IsCode(D_SUCCESS));
  Listed all, blobs;
  ASSERT_THAT(DListObjs(session_, CollectText, &all), IsCode(D_SUCCESS));
  // The blob is expected first although the key was created before it.
  EXPECT_EQ(all.items, (std::vector<std::string>{"a_blob", "aes_key"}));
  ASSERT_THAT(DListBlobs(session_, CollectText, &blobs), IsCode(D_SUCCESS));
  EXPECT_EQ(blobs.items, (std::vector<std::string>{"a_blob"}));
  EXPECT_EQ(blobs.finals, 1);

  EXPECT_THAT(DListObjsFilter(session_, 1, nullptr, CollectText, &all), IsCode(D_DEPRECATED));
  EXPECT_THAT(DListObjs(session_, nullptr, nullptr), IsCode(D_INVALID_CALLBACK));
  EXPECT_THAT(DListBlobs(nullptr, CollectText, &all), IsCode(D_INVALID_CONTEXT));
}

TEST_F(ListingsE2E, MalformedItemEndsTheListingAndTheSessionStaysInStep) {
  // An item without its terminator, then one more item and the end: all read.
  Script({{"for_code", VQ_REQ_LIST_OBJS}, {"kind", "raw"},
          {"hex", "0000000003000000616263" "0000000003000000646500" "00000000ffffff7f"}});
  Listed got;
  EXPECT_THAT(DListObjs(session_, CollectText, &got), IsCode(D_INVALID_RESPONSE));
  // The well-formed second item is not handed over either, yet the closing call is made, which is
  // not so when an IP filter callback stops its listing.
  EXPECT_TRUE(got.items.empty());
  EXPECT_EQ(got.finals, 1);
  BYTE random[4];
  // A normal request would read leftover listing bytes as its own reply, so success here shows the
  // stream was drained.
  EXPECT_THAT(DGetRandom(session_, random, sizeof(random)), IsCode(D_SUCCESS));
}

TEST_F(ListingsE2E, UserSessions) {
  HSESSIONCTX clear = nullptr;
  // A second connection of the same user, this one in clear, so the list must hold an entry with
  // TLS and one without.
  ASSERT_THAT(OpenAs("sim_user", "Sim-Pass-0001", &clear, CLEAR_CONN | CACHE_BYPASS), IsCode(D_SUCCESS));
  struct Got {
    std::vector<std::pair<DWORD, std::string>> items;
    int finals = 0;
  } got;
  // A lambda without captures converts to the plain function pointer the API takes, so its state
  // has to travel through p.
  auto cb = [](DWORD start, char* text, void* p, BOOL final_flag) -> int {
    auto* g = static_cast<Got*>(p);
    if (final_flag)
      ++g->finals;
    else
      g->items.emplace_back(start, text);
    return 0;
  };
  ASSERT_THAT(DListUserSessions(session_, cb, &got), IsCode(D_SUCCESS));
  ASSERT_GE(got.items.size(), 2u);
  EXPECT_EQ(got.finals, 1);
  bool tls = false, plain = false;
  for (const auto& [start, text] : got.items) {
    char user[64] = {}, addr[64] = {};
    int id = 0;
    char flag = 0;
    // The text holds address, id, TLS flag and user in that order, and all four must scan. A width
    // of 63 leaves room for the NUL in the 64-byte buffers.
    ASSERT_EQ(std::sscanf(text.c_str(), "%63[^,], id: %d, tls: %c, %63s", addr, &id, &flag, user), 4) << text;
    EXPECT_STREQ(user, "sim_user");
    EXPECT_GT(start, 1700000000u);
    tls |= flag == 'y';
    plain |= flag == 'n';
  }
  EXPECT_TRUE(tls && plain);
  EXPECT_THAT(DListUserSessions(session_, nullptr, nullptr), IsCode(D_INVALID_CALLBACK));
}

// What CollectIp has received so far. The default stop_at of -1 equals no index, so every entry is
// accepted.
struct IpEntries {
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<DWORD> lengths;
  int finals = 0;
  int stop_at = -1;  // refuse the entry with this index
};
int CollectIp(IP_FILTER_INFO* info, DWORD len, void* param, BOOL final_flag) {
  auto* e = static_cast<IpEntries*>(param);
  // The closing call passes a null info, so the flag has to be tested before info is touched.
  if (final_flag) {
    ++e->finals;
    return 0;
  }
  e->items.emplace_back(info->szUser, info->szIp);
  e->lengths.push_back(len);
  // size() - 1 is the index of the entry just added. With stop_at 0 the first entry gives 1 - 1 ==
  // 0 and returns 7, and a non-zero result ends the listing.
  return static_cast<int>(e->items.size()) - 1 == e->stop_at ? 7 : 0;
}

TEST_F(ListingsE2E, IpFilterEntriesAndState) {
  char user[] = "sim_user";
  // 99 is neither state expected below, so the 0 checked after the listing must have been written
  // by it.
  DWORD status = 99;
  ASSERT_THAT(DIPFilterOperation(session_, IP_FILTER_ADD, user, const_cast<char*>("10.1.2.3"), nullptr, nullptr,
                                 nullptr, 0),
              IsCode(D_SUCCESS));
  ASSERT_THAT(DIPFilterOperation(session_, IP_FILTER_ADD, user, const_cast<char*>("192.168.0.254"), nullptr,
                                 nullptr, nullptr, 0),
              IsCode(D_SUCCESS));
  // The address travels in network byte order.
  auto state = Control({{"cmd", "user_admin"}, {"op", "state"}})["ip_filter"];
  // inet_addr yields a word already in that order, so the two compare without a swap.
  EXPECT_EQ(state["entries"][0][1].get<uint32_t>(), inet_addr("10.1.2.3"));

  IpEntries got;
  ASSERT_THAT(DIPFilterOperation(session_, IP_FILTER_LIST, nullptr, nullptr, CollectIp, &got, &status, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(got.items, (std::vector<std::pair<std::string, std::string>>{{"sim_user", "10.1.2.3"},
                                                                         {"sim_user", "192.168.0.254"}}));
  // The length passed on is the size of the IP_FILTER_INFO record given to the callback, not that
  // of the received item.
  EXPECT_EQ(got.lengths, (std::vector<DWORD>{33, 33}));
  EXPECT_EQ(got.finals, 1);
  EXPECT_EQ(status, 0u);

  ASSERT_THAT(DIPFilterOperation(session_, IP_FILTER_ENABLE, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              IsCode(D_SUCCESS));
  // No callback this time: the entries go nowhere, but the state, now 1 after the enable, still
  // arrives.
  ASSERT_THAT(DIPFilterOperation(session_, IP_FILTER_LIST, nullptr, nullptr, nullptr, nullptr, &status, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(status, 1u);

  // A callback that stops: D_CALLBACK_ERROR, no final call, and the rest of
  // the stream is not left on the session.
  IpEntries stopped;
  stopped.stop_at = 0;
  EXPECT_THAT(DIPFilterOperation(session_, IP_FILTER_LIST, nullptr, nullptr, CollectIp, &stopped, &status, 0),
              IsCode(D_CALLBACK_ERROR));
  EXPECT_EQ(stopped.items.size(), 1u);
  EXPECT_EQ(stopped.finals, 0);
  DWORD acl = 0;
  EXPECT_THAT(DGetUserAcl(session_, user, &acl), IsCode(D_SUCCESS));

  ASSERT_THAT(DIPFilterOperation(session_, IP_FILTER_DEL, user, const_cast<char*>("10.1.2.3"), nullptr, nullptr,
                                 nullptr, 0),
              IsCode(D_SUCCESS));
  // The entry is gone after the first delete, so the same call now reports that it finds no such
  // object.
  EXPECT_THAT(DIPFilterOperation(session_, IP_FILTER_DEL, user, const_cast<char*>("10.1.2.3"), nullptr, nullptr,
                                 nullptr, 0),
              IsCode(D_ERR_CANNOT_OPEN_OBJ));
  ASSERT_THAT(DIPFilterOperation(session_, IP_FILTER_DISABLE, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              IsCode(D_SUCCESS));
}

TEST_F(ListingsE2E, IpFilterRefusesBadTextBeforeSending) {
  // Taken first so that the last check can show that none of the refused calls reached the HSM.
  const size_t before = Seen(VQ_REQ_IP_FILTER);
  char user[] = "sim_user";
  // Too few parts, a part above 255, trailing characters and an IPv6 address all fail. Empty text
  // fails too, whereas a null address is accepted and stands for none.
  for (const char* ip : {"10.1.2", "10.1.2.300", "255.255.255.255x", "", "::1", "1.2.3.4 "})
    EXPECT_THAT(DIPFilterOperation(session_, IP_FILTER_ADD, user, const_cast<char*>(ip), nullptr, nullptr, nullptr,
                                   0),
                IsCode(D_INVALID_PARAM))
        << '"' << ip << '"';
  // The address is good here and the 17-character user id is not, which gives a different code
  // from bad address text.
  std::string long_user(17, 'u');
  EXPECT_THAT(DIPFilterOperation(session_, IP_FILTER_ADD, long_user.data(), const_cast<char*>("1.2.3.4"), nullptr,
                                 nullptr, nullptr, 0),
              IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_EQ(Seen(VQ_REQ_IP_FILTER), before);
}

// Supplies data in pieces of at most chunk bytes. fail_at and end_at are positions in data, and
// SIZE_MAX keeps either from taking effect.
struct Source {
  std::string data;
  size_t pos = 0;
  size_t chunk = 5;
  size_t fail_at = SIZE_MAX;
  size_t end_at = SIZE_MAX;
};
int ReadSource(BYTE* buf, DWORD* len, void* param, BOOL* final_flag) {
  auto* s = static_cast<Source*>(param);
  // Tested before copying: with fail_at 5 and chunk 5 the first call delivers 5 bytes and the
  // second returns 42.
  if (s->pos >= s->fail_at) return 42;
  const size_t stop = std::min(s->data.size(), s->end_at);
  // *len comes in as the room in buf and goes out as the bytes supplied. With 50 bytes, chunk 5
  // and enough room, ten calls give 5 each, and the tenth sets the final flag as pos reaches 50.
  const size_t n = std::min<size_t>({*len, s->chunk, stop - s->pos});
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  *len = static_cast<DWORD>(n);
  *final_flag = s->pos >= stop ? TRUE : FALSE;
  return 0;
}

// result is what WriteSink returns, so a test can make it refuse. data keeps the bytes of the
// latest call that had some, since assign replaces the contents.
struct Sink {
  std::string data;
  int calls = 0;
  bool null_data = false;
  int result = 0;
};
int WriteSink(BYTE* data, DWORD len, void* param, BOOL final_flag) {
  auto* s = static_cast<Sink*>(param);
  ++s->calls;
  s->null_data = data == nullptr;
  if (data != nullptr) s->data.assign(reinterpret_cast<char*>(data), len);
  // A file is expected to arrive in one piece, so any call that is not the final one fails the
  // test.
  EXPECT_TRUE(final_flag);
  return s->result;
}

class FilesE2E : public vq_test::UserSimTest {};

TEST_F(FilesE2E, RoundTripThroughCallbacksAndBuffers) {
  Source src;
  src.data = "the contents of a local file, read in small pieces";
  char id[] = "file_one";
  ASSERT_THAT(DWriteFile(session_, id, static_cast<DWORD>(src.data.size()), ReadSource, &src), IsCode(D_SUCCESS));
  Sink sink;
  ASSERT_THAT(DReadFile(session_, id, WriteSink, &sink), IsCode(D_SUCCESS));
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(sink.data, src.data);

  BYTE* data = nullptr;
  DWORD len = 0;
  ASSERT_THAT(DReadFileBuffer(session_, id, &data, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), src.data);
  // The buffer belongs to the caller after a successful read and must be released before data is
  // reused below.
  DFree(data);

  std::string bytes(3000, '\0');
  // As 7 is odd, i * 7 cut to a byte runs through all 256 values, so NULs and high bytes are
  // covered.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  char id2[] = "file_two";
  ASSERT_THAT(DWriteFileBuffer(session_, id2, reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                               2),
              IsCode(D_SUCCESS));
  ASSERT_THAT(DReadFileBuffer(session_, id2, &data, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), bytes);
  DFree(data);
}

TEST_F(FilesE2E, EarlyEndIsPaddedAndFailingCallbacksAreReported) {
  Source early;
  early.data = "abcdef";
  // The source ends after 4 of the 8 bytes announced to DWriteFile, and the file is expected to
  // keep its announced size.
  early.end_at = 4;
  char id[] = "padded";
  ASSERT_THAT(DWriteFile(session_, id, 8, ReadSource, &early), IsCode(D_SUCCESS));
  Sink sink;
  ASSERT_THAT(DReadFile(session_, id, WriteSink, &sink), IsCode(D_SUCCESS));
  // The explicit length of 8 keeps the four NULs, which a plain C string would drop.
  EXPECT_EQ(sink.data, std::string("abcd\0\0\0\0", 8));

  // A read callback that fails creates nothing.
  Source failing;
  failing.data = std::string(20, 'x');
  failing.fail_at = 5;
  char id2[] = "never";
  EXPECT_THAT(DWriteFile(session_, id2, 20, ReadSource, &failing), IsCode(D_CALLBACK_ERROR));
  BYTE* data = nullptr;
  DWORD len = 0;
  // Five bytes had been supplied before the failure, and still the id must not exist.
  EXPECT_THAT(DReadFileBuffer(session_, id2, &data, &len, 0), IsCode(D_ERR_CANNOT_OPEN_OBJ));

  // A write callback that fails.
  Sink refusing;
  refusing.result = 3;
  EXPECT_THAT(DReadFile(session_, id, WriteSink, &refusing), IsCode(D_CALLBACK_ERROR));
  EXPECT_EQ(refusing.calls, 1);

  Source empty;
  // A size of 0 is refused as a parameter, before the question of what the callback supplies.
  EXPECT_THAT(DWriteFile(session_, id2, 0, ReadSource, &empty), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DReadFile(session_, const_cast<char*>("no_such_file"), WriteSink, &sink), IsCode(D_ERR_CANNOT_OPEN_OBJ));
  EXPECT_THAT(DReadFileBuffer(session_, nullptr, &data, &len, 0), IsCode(D_INVALID_PARAM));
}

}  // namespace
