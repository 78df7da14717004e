#include "vkshell.h"

int main(int argc, char** argv) { return VkshellMain(argc, argv); }
