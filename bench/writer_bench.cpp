// SPDX-License-Identifier: Apache-2.0
// writer_bench - the shared file writer's cost per write: a number of whole
// writes of one small file into a folder that holds a number of other files
// (none of them the writer's). The system calls and instructions are
// counted from outside (bench/writer_instructions.sh); a write whose cost
// stays flat in the folder's size gives the same figures at 0 and 10,000.
//
//   writer_bench FOLDER FILES WRITES [THREADS, default 1]
// makes FOLDER's FILES other files when they are not there yet, then writes
// FOLDER/target WRITES times. THREADS 2 writes with a second thread alive
// (waiting, doing nothing), as in a program with threads: the writer's cost
// there is its cost in the graphical console, the provider, and any program
// with threads that loads the module.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "files/atomic_file.h"
#include "vq_number.h"

namespace {

bool Fill(const std::string& folder, unsigned long files) {
  ::mkdir(folder.c_str(), 0700);
  for (unsigned long i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "/file%06lu", i);
    const std::string path = folder + name;
    if (::access(path.c_str(), F_OK) == 0) continue;
    FILE* f = std::fopen(path.c_str(), "w");  // bench-only fixture files, never product output
    if (f == nullptr) return false;
    std::fclose(f);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long files = 0, writes = 0, threads = 1;
  if ((argc != 4 && argc != 5) || !vq::ParseNumberAs<unsigned long>(argv[2], 0, 1000000, &files) ||
      !vq::ParseNumberAs<unsigned long>(argv[3], 0, 1000000000, &writes) ||
      (argc == 5 && !vq::ParseNumberAs<unsigned long>(argv[4], 1, 2, &threads))) {
    std::fprintf(stderr, "usage: %s FOLDER FILES WRITES [THREADS: 1 or 2]\n", argv[0]);
    return 2;
  }
  // The second thread waits on a pipe the end of the run closes.
  int quit[2] = {-1, -1};
  std::thread second;
  if (threads == 2) {
    if (::pipe(quit) != 0) return 1;
    second = std::thread([fd = quit[0]] {
      char c;
      while (::read(fd, &c, 1) < 0) {
      }
    });
  }
  struct Join {
    int fd;
    std::thread& t;
    ~Join() {
      if (t.joinable()) {
        ::close(fd);
        t.join();
      }
    }
  } join{quit[1], second};
  const std::string folder = argv[1];
  if (!Fill(folder, files)) {
    std::perror(folder.c_str());
    return 1;
  }
  const std::string target = folder + "/target";
  const std::string content(64, 'x');
  for (unsigned long i = 0; i < writes; ++i) {
    if (!vq::platform::WriteFileAtomically(target, content, 0600)) {
      std::perror(target.c_str());
      return 1;
    }
  }
  return 0;
}
