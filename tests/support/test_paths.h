// SPDX-License-Identifier: Apache-2.0
// Where the tests find the source tree (scripts, the simulated HSM) and the
// build tree (programs they start). The paths live in one generated file of
// the build tree, not in every test file's flags, so that a clone elsewhere
// compiles the same test files to the same objects (compiler-cache hits).
#pragma once

namespace vq_test {
const char* SourceDir();
const char* BinaryDir();
}  // namespace vq_test
