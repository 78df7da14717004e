// SPDX-License-Identifier: Apache-2.0
// wire_reader_fuzz.cpp - libFuzzer target for the reply reader, which every
// sender uses on payloads the HSM sent.
//
// The input is a script of reads (first bytes) over a payload (the rest).
// Checks: no read outside the payload, a failed read yields zero (or null)
// and is remembered, remaining() only shrinks, and Finish() is clean only
// when everything was read without a failure.
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t script_len = data[0] % 32;
  if (size < 1 + script_len) return 0;
  const uint8_t* script = data + 1;
  // A copy of exactly the payload's size, so that any read past it is seen.
  std::vector<uint8_t> payload(data + 1 + script_len, data + size);
  vq::wire::Reader rd(payload.empty() ? nullptr : payload.data(), payload.size());
  size_t left = payload.size();
  for (size_t i = 0; i < script_len; ++i) {
    const int before = rd.status();
    bool ok = true;
    size_t want = 0;
    switch (script[i] % 7) {
      case 0: want = 1; ok = rd.U8() == 0 || rd.status() == 0; break;
      case 1: want = 2; ok = rd.U16() == 0 || rd.status() == 0; break;
      case 2: want = 4; ok = rd.U32() == 0 || rd.status() == 0; break;
      case 3: want = 8; ok = rd.U64() == 0 || rd.status() == 0; break;
      case 4: {
        want = script[i] / 7;
        const BYTE* p = rd.Bytes(want);
        ok = (p == nullptr) == (rd.status() != 0);
        if (p != nullptr && want != 0 && (p < payload.data() || p + want > payload.data() + payload.size()))
          __builtin_trap();
        break;
      }
      case 5: {
        want = script[i] / 7;
        std::vector<uint8_t> out(want);
        ok = rd.CopyTo(out.data(), want) == (rd.status() == 0);
        break;
      }
      default: {
        uint32_t rec = 0;
        want = sizeof(rec);
        ok = rd.Record(&rec) == (rd.status() == 0);
        break;
      }
    }
    if (!ok) __builtin_trap();
    if (before != 0 && rd.status() != before) __builtin_trap();  // the first failure stays
    if (rd.status() == 0) {
      if (want > left) __builtin_trap();
      left -= want;
    } else if (rd.remaining() != 0) {
      __builtin_trap();
    }
    if (rd.status() == 0 && rd.remaining() != left) __builtin_trap();
  }
  const int fin = rd.Finish();
  if ((fin == 0) != (rd.status() == 0 && rd.remaining() == 0)) __builtin_trap();
  return 0;
}
