// SPDX-License-Identifier: Apache-2.0
/* A user's program built against an installed voraxlib: the header compiles
 * as C, the version macros match the library, and the library loads and
 * answers without an HSM. */
#include <stdio.h>
#include <string.h>

#include <velkor.h>

#if VQ_VERSION_NUMBER < 43100
#error "voraxlib 4.31.0 or newer is needed"
#endif

int main(void) {
  const char *name = DGetReturnCodeString(D_MORE_DATA, CODE_MSG);
  if (name == NULL || strcmp(name, "D_MORE_DATA") != 0) {
    fprintf(stderr, "unexpected name for 1005: %s\n", name ? name : "(null)");
    return 1;
  }
  int rv = DInitialize(0);
  if (rv != D_SUCCESS) {
    fprintf(stderr, "DInitialize: %d\n", rv);
    return 1;
  }
  DFinalize();
  printf("voraxlib %s ok\n", VQ_VERSION_STRING);
  return 0;
}
