// SPDX-License-Identifier: Apache-2.0
// A test program that makes one change through a shared writer the
// deliverables use, for the tests that run it under the file-fault shim:
//   file_writer_probe ini <file> <section> <line>...    a section of a settings file
//   file_writer_probe cred <target> <user> <secret>     a login in the credential store
//   file_writer_probe new <file> <text>                 a new file, never over an existing one
//                                                       (as the provider's registrations are made)
// It prints "written" and ends with 0 only when the writer said so;
// otherwise it prints the writer's cause and ends with 1. A file in place
// whose folder could not be synced is written, and the thread's record of
// that sync is printed on the error stream, as a caller that tells would.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "files/atomic_file.h"
#include "stores/credential_store.h"
#include "files/profile_ini.h"

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "ini") == 0) {
    std::string lines;
    for (int i = 4; i < argc; ++i) lines.append(argv[i]).push_back('\0');
    errno = 0;
    if (vq::platform::WritePrivateProfileSection(argv[3], lines.c_str(), argv[2]) == FALSE) {
      std::fprintf(stderr, "not written: %s\n", std::strerror(errno));
      return 1;
    }
  } else if (argc == 5 && std::strcmp(argv[1], "cred") == 0) {
    std::string error;
    const auto status = vq::platform::CredStoreWrite(argv[2], argv[3], argv[4], std::strlen(argv[4]), &error);
    if (status != vq::platform::CredStatus::kOk) {
      std::fprintf(stderr, "not written: %s\n", error.c_str());
      return 1;
    }
  } else if (argc == 4 && std::strcmp(argv[1], "new") == 0) {
    if (!vq::platform::WriteFileAtomically(argv[2], argv[3], 0644, true)) {
      std::fprintf(stderr, "not written: %s\n", vq::platform::DescribeFileError(argv[2], errno).c_str());
      return 1;
    }
  } else {
    std::fprintf(stderr, "usage: file_writer_probe ini <file> <section> <line>... | cred <target> <user> <secret> | "
                 "new <file> <text>\n");
    return 2;
  }
  std::printf("written\n");
  if (const vq::platform::FolderSyncFailure f = vq::platform::TakeFolderSyncFailure(); f.error != 0)
    std::fprintf(stderr, "folder not synced: %s: %s\n", f.path.c_str(), std::strerror(f.error));
  return 0;
}
