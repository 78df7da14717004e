// SPDX-License-Identifier: Apache-2.0
// container_name_values.h - generated container names and key ids for the
// tests that write them into the provider's file through each writer and
// read them back through each reader. Values are made from the pieces the
// file's line form gives a meaning to ('=', '#', ';', '[', blanks, line
// ends...) mixed with plain and non-ASCII text, so each run meets every
// kind of fault. The seed is fixed (the run is the same every time); the
// environment variable VQ_TEST_SEED gives another, and a failure names the
// seed to run it again with.
#ifndef VQ_TEST_CONTAINER_NAME_VALUES_H
#define VQ_TEST_CONTAINER_NAME_VALUES_H

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vq_number.h"

namespace vq_test {

inline constexpr uint64_t kDefaultValueSeed = 116;

// The seed of this run: VQ_TEST_SEED when set (decimal), else the fixed one.
inline uint64_t ValueSeed() {
  const char* text = std::getenv("VQ_TEST_SEED");
  if (text == nullptr || *text == '\0') return kDefaultValueSeed;
  uint64_t seed = kDefaultValueSeed;
  if (!vq::ParseUnsignedNumber(text, 0, UINT64_MAX, &seed)) ADD_FAILURE() << "VQ_TEST_SEED is no number: " << text;
  return seed;
}

// What a failure says so that the run can be made again.
inline std::string SeedNote(uint64_t seed, int index) {
  return "value " + std::to_string(index) + " of seed " + std::to_string(seed) + " (VQ_TEST_SEED=" +
         std::to_string(seed) + " runs it again)";
}

class ContainerValues {
 public:
  explicit ContainerValues(uint64_t seed) : rng_(seed) {}

  // A container name: empty now and then, sometimes about the provider's
  // 255-byte limit, else a few pieces.
  std::string Name() {
    const unsigned roll = Below(20);
    if (roll == 0) return std::string();
    if (roll == 1) return Long(254 + Below(4));
    return Pieces(1 + Below(5));
  }

  // A key id: empty often (a container may lack a key), sometimes about the
  // 80-byte limit.
  std::string KeyId() {
    const unsigned roll = Below(10);
    if (roll < 2) return std::string();
    if (roll == 2) return Long(79 + Below(3));
    return Pieces(1 + Below(3));
  }

 private:
  unsigned Below(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  std::string Pieces(unsigned count) {
    // Each piece as a person or a program may type it; the marks of the
    // line form more often than their share, at any place.
    static constexpr std::string_view kPieces[] = {
        "web01", "CN", "John Doe", "k_sig", "01", "x", "alice/Key1", "{8F3A-11C2}", "%s", "-",
        "=", "#", ";", "[", "]", "[2024]", "$HOME", "${X}", "\\", "\"", "'", " ", "\t", "  ",
        "\r", "\n", "\r\n", "é", "Ω", "日本", "\xF0\x9F\x94\x91", "ção", "=x", "; y", "#old", "[x]",
    };
    std::string out;
    for (unsigned i = 0; i < count; ++i) out += kPieces[Below(sizeof(kPieces) / sizeof(kPieces[0]))];
    return out;
  }

  std::string Long(size_t n) {
    std::string out;
    while (out.size() < n) out += static_cast<char>('a' + Below(26));
    return out;
  }

  std::mt19937_64 rng_;
};

}  // namespace vq_test

#endif  // VQ_TEST_CONTAINER_NAME_VALUES_H
