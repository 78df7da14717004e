// SPDX-License-Identifier: Apache-2.0
#include "vkshell.h"

int main(int argc, char** argv) { return ExitStatusFor(VkshellMain(argc, argv)); }
