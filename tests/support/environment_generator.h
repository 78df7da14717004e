// SPDX-License-Identifier: Apache-2.0
// environment_generator.h - systemd's environment.d generator, run as the
// user's service manager runs it at login, as the reference reader of the
// environment files: it reads $XDG_CONFIG_HOME/environment.d and the
// machine's folders, and prints what it sets, one NAME=value a line, a
// value with other characters than [A-Za-z0-9_/.,:@%+=-] and non-ASCII
// letters in double quotes with C escapes (\n, \t, \ooo) and "\" before
// " \ ` $. The manager reads that output as an environment file, where a
// "\" in double quotes takes only " \ ` $ and a line break: a C escape
// reaches the session as its text ("\t", "\001"), and so it is read here.
#ifndef VQ_TESTS_SUPPORT_ENVIRONMENT_GENERATOR_H
#define VQ_TESTS_SUPPORT_ENVIRONMENT_GENERATOR_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vq_test {

inline constexpr const char* kEnvironmentGenerator =
    "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";

// One line of the generator's output as name and value; false for a line
// it would not print.
inline bool ReadGeneratorLine(const std::string& line, std::string* name, std::string* value) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = line.substr(0, eq);
  const std::string rest = line.substr(eq + 1);
  value->clear();
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') {
    *value = rest;
    return true;
  }
  for (size_t i = 1; i + 1 < rest.size(); ++i) {
    const char c = rest[i];
    if (c != '\\') {
      value->push_back(c);
      continue;
    }
    const char e = rest[++i];
    if (e == '"' || e == '\\' || e == '`' || e == '$') {
      value->push_back(e);
    } else {
      value->push_back('\\');
      value->push_back(e);
    }
  }
  return true;
}

// What the generator sets with XDG_CONFIG_HOME=`config_home` and
// `environment` as its own environment (nothing else); nothing when it
// cannot be run or fails.
inline std::optional<std::map<std::string, std::string>> RunEnvironmentGenerator(
    const std::string& config_home, std::map<std::string, std::string> environment) {
  environment["XDG_CONFIG_HOME"] = config_home;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(out[1], 1);
    // It says each line it drops on standard error: not the test's output.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::close(out[0]);
    ::close(out[1]);
    char* argv[] = {const_cast<char*>(kEnvironmentGenerator), nullptr};
    ::execve(kEnvironmentGenerator, argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::map<std::string, std::string> set;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string name, value;
    if (ReadGeneratorLine(text.substr(pos, end - pos), &name, &value)) set[name] = value;
    pos = end + 1;
  }
  return set;
}

}  // namespace vq_test

#endif  // VQ_TESTS_SUPPORT_ENVIRONMENT_GENERATOR_H
