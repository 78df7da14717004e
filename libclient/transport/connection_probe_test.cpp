// SPDX-License-Identifier: Apache-2.0
// The connection probe the session cache asks before it hands a session on.
#include <gtest/gtest.h>

#include "core/session_context.h"
#include "socket_peer_test.h"
#include "transport/connection.h"

namespace {

class ConnectionProbe : public vq_test::SocketPeerTest {};

TEST_F(ConnectionProbe, UnreadBytesOrAClosedPeerMakeTheSessionUnfit) {
  EXPECT_FALSE(ConnectionHasUnreadInput(ctx_.get()));  // and it did not block
  PeerWrite("x", 1);
  EXPECT_TRUE(ConnectionHasUnreadInput(ctx_.get()));
  char c;
  ASSERT_EQ(recv(fds_[0], &c, 1, 0), 1);
  EXPECT_FALSE(ConnectionHasUnreadInput(ctx_.get()));

  // Bytes already taken into the session's own buffer count too.
  ctx_->i_buff_len = 3;
  EXPECT_TRUE(ConnectionHasUnreadInput(ctx_.get()));
  ctx_->i_buff_len = 0;

  PeerShutdownWrite();  // the HSM closed the connection
  EXPECT_TRUE(ConnectionHasUnreadInput(ctx_.get()));
}

}  // namespace
