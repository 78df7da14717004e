// SPDX-License-Identifier: Apache-2.0
// generated_values.h - values made up for the property tests: a random
// source with a fixed seed (VQ_TEST_SEED sets another), whose seed each
// failure prints (PROPERTY_SEED_TRACE), and the pieces people put into
// names and values.
#ifndef VQ_TESTS_SUPPORT_GENERATED_VALUES_H
#define VQ_TESTS_SUPPORT_GENERATED_VALUES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vq_number.h"

namespace vq_test {

// The seed: `fixed`, or VQ_TEST_SEED when it is a number.
inline uint64_t PropertySeed(uint64_t fixed) {
  uint64_t seed = fixed;
  if (const char* text = std::getenv("VQ_TEST_SEED"); text != nullptr && *text != '\0') {
    if (!vq::ParseNumberAs<uint64_t>(text, 0, UINT64_MAX, &seed)) ADD_FAILURE() << "VQ_TEST_SEED is no number";
  }
  return seed;
}

class Generated {
 public:
  explicit Generated(uint64_t seed) : seed_(seed), rng_(seed) {}
  uint64_t seed() const { return seed_; }
  // 0 .. n-1
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }
  // Pieces of `pieces`, 0 .. max_pieces of them, and one time in
  // `break_one_in` a line break between two of them (0: never).
  std::string Text(const std::vector<std::string>& pieces, size_t max_pieces, size_t break_one_in) {
    std::string out = Text(pieces, max_pieces);
    if (break_one_in == 0 || !OneIn(break_one_in)) return out;
    static const std::vector<std::string> breaks = {"\n", "\r", "\r\n"};
    return out + Pick(breaks) + Text(pieces, max_pieces);
  }
  // Pieces of `pieces`, 0 .. max_pieces of them.
  std::string Text(const std::vector<std::string>& pieces, size_t max_pieces) {
    std::string out;
    const size_t n = Below(max_pieces + 1);
    for (size_t i = 0; i < n; ++i) out += Pick(pieces);
    return out;
  }

 private:
  uint64_t seed_;
  std::mt19937_64 rng_;
};

// What values hold: the separators and markers of the line forms
// ("=", "#", ";", "[", "]"), references and escapes ("$", "${...}", "\"),
// quotes, blanks (at the ends too), non-ASCII, plain text.
inline const std::vector<std::string>& ValuePieces() {
  static const std::vector<std::string> pieces = {
      "a", "B", "z9", "_", "-", ".", "/", ":", "=", "#", ";", "[", "]", "[x]", "$", "$$", "${", "}",
      "${HOME}", "$HOME", "${NOPE:-d}", "${HOME:+alt}", "\\", "\\\\", "\"", "'", " ", "  ", "\t", "%",
      "@", "+", "~", "`", "!", "*", "?", ",", "é", "ü", "日本", "€", "0", "17", "C:\\dir"};
  return pieces;
}

}  // namespace vq_test

// Puts the seed into every failure of the scope, with how to run it again.
#define PROPERTY_SEED_TRACE(gen) \
  SCOPED_TRACE(::testing::Message() << "seed " << (gen).seed() << " (run again with VQ_TEST_SEED=" << (gen).seed() << ")")

#endif  // VQ_TESTS_SUPPORT_GENERATED_VALUES_H
