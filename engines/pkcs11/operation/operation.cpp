// SPDX-License-Identifier: Apache-2.0
#include "operation/operation.h"

#include <utility>

#include "operation/cipher_buffer.h"
#include "session/handle_table.h"

namespace vp11 {

// Moves, frees and hands on the key copies, hashes and held bytes of operations. Each handle has
// one owner, so a move empties the source, and Keep takes the key out so that a later End finds
// null.
Operation& Operation::operator=(Operation&& other) noexcept {
  if (this != &other) {
    // Overwriting the pointers first would leak what this record still holds.
    End();
    mechanism = std::exchange(other.mechanism, 0);
    key_handle = std::exchange(other.key_handle, 0);
    key = std::exchange(other.key, nullptr);
    hash = std::exchange(other.hash, nullptr);
    hash_id = std::exchange(other.hash_id, 0);
    alg = std::exchange(other.alg, 0);
    flags = std::exchange(other.flags, 0);
    block = std::exchange(other.block, 0);
    buffer = std::exchange(other.buffer, nullptr);
    key_generation = std::exchange(other.key_generation, 0);
    ctx_epoch = std::exchange(other.ctx_epoch, 0);
    sign_traits = std::exchange(other.sign_traits, 0u);
  }
  return *this;
}

// Operation has no destructor, so its holder must call this; a second call finds nulls and frees
// nothing.
void Operation::End() {
  delete buffer;
  buffer = nullptr;
  if (hash != nullptr) DDestroyHash(&hash);
  hash = nullptr;
  if (key != nullptr) HM_ReleaseHsmKeyCtx(&key);
  key = nullptr;
  mechanism = 0;
  key_handle = 0;
  hash_id = 0;
  alg = 0;
  flags = 0;
  block = 0;
  key_generation = 0;
  ctx_epoch = 0;
  sign_traits = 0;
}

// Must run before the operation's End, which zeroes the handle, generation and algorithm read
// here.
void SpareKey::Keep(Operation& operation, HSESSIONCTX session) {
  Drop();
  bound = session;
  handle = operation.key_handle;
  generation = operation.key_generation;
  alg = operation.alg;
  key = std::exchange(operation.key, nullptr);
}

void SpareKey::Drop() {
  if (key != nullptr) HM_ReleaseHsmKeyCtx(&key);
  key = nullptr;
  handle = 0;
  generation = 0;
  alg = 0;
  bound = nullptr;
}

}  // namespace vp11
