// SPDX-License-Identifier: Apache-2.0
#include "output_check.h"
#include "vkshell.h"

// Descriptors come first; VkshellMain's result then becomes the exit status.
int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  return StatusAfterOutputCheck(ExitStatusFor(VkshellMain(argc, argv)));
}
