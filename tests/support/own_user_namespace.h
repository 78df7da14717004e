// SPDX-License-Identifier: Apache-2.0
// Owner rules ("a file or link of another user is refused") tested the same
// whoever runs the tests, root included, without making files of another
// user: the check runs in a child process to which root's files belong to
// another user.
//
//   const std::string seen = vq_test::InOwnUserNamespace([&] {
//     return Outcome(CheckSomething(vq_test::RootOwnedLink()));
//   });
//   EXPECT_EQ(seen, "refused");
#pragma once

#include <functional>
#include <string>

namespace vq_test {

// The id the child has inside its user namespace.
constexpr unsigned kNamespaceUser = 4242;

// Runs `body` in a child process that is not root and has a user namespace
// of its own in which only its own user is mapped, as kNamespaceUser: every
// file of root's (and of any other user) then belongs to the namespace's
// overflow user, another user. A root parent's child first becomes a plain
// user, so it can no longer write root's private folders. Returns what
// `body` returned, or a text beginning "setup:" when the child could not be
// made so. `body` runs in the forked child: it reports through its text,
// never through test assertions.
std::string InOwnUserNamespace(const std::function<std::string()>& body);

// As InOwnUserNamespace, but the child stays in the system's user
// namespace: a plain user (kNamespaceUser, when the tests run as root) to
// whom root's files are root's, as an administrator's files are to a
// person. For rules that take root's files and refuse other users'.
std::string AsPlainUser(const std::function<std::string()>& body);

// A symbolic link owned by root that every Debian system has; empty if none.
std::string RootOwnedLink();

}  // namespace vq_test
