// quickstart: start the library, say what happened, stop it.
//
// Configuration comes from the environment, e.g.
//   HSM_LOG_DIR=stdout ./quickstart      # log to standard output
#include <cstdio>

#include "velkor.h"

int main() {
  int rv = DInitialize(0);
  if (rv != D_SUCCESS) {
    std::fprintf(stderr, "voraxlib initialisation failed: %d\n", rv);
    return 1;
  }
  std::printf("voraxlib initialised\n");

  char log_path[1024];
  DWORD len = sizeof(log_path);
  if (DGetLogParam(nullptr, LP_LOG_PATH, reinterpret_cast<BYTE*>(log_path), &len, 0) ==
      D_SUCCESS) {
    std::printf("log path setting: %s\n", log_path);
  }

  rv = DFinalize();
  std::printf("voraxlib finalised: %d\n", rv);
  return rv == D_SUCCESS ? 0 : 1;
}
