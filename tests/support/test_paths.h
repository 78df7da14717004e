// SPDX-License-Identifier: Apache-2.0
// Where the tests find the source tree (scripts, the simulated HSM) and the
// build tree (programs they start). The paths live in one generated file of
// the build tree, not in every test file's flags, so that a clone elsewhere
// compiles the same test files to the same objects (compiler-cache hits).
#pragma once

namespace vq_test {
const char* SourceDir();
const char* BinaryDir();
// The option that gives a Python program the tests start ("-X" and this) the
// build tree's bytecode folder: the first start compiles the simulator's
// modules and stores them there, every later one loads them (a simulator
// starts for each of several hundred tests); the source tree gets no
// __pycache__ folders.
const char* PythonCacheOption();
}  // namespace vq_test
