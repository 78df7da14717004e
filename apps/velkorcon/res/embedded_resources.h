// SPDX-License-Identifier: Apache-2.0
// embedded_resources.h - the console's pictures, compiled into the program
// from the files of apps/velkorcon/res (embed_resources.cmake).
#ifndef VELKORCON_EMBEDDED_RESOURCES_H
#define VELKORCON_EMBEDDED_RESOURCES_H

#include <cstddef>

namespace velkorcon {

struct EmbeddedResource {
  const char* name;  // the file name, as "model_rqa.png"
  const unsigned char* data;
  size_t size;
};

// The resource of that file name, or nullptr.
const EmbeddedResource* FindEmbeddedResource(const char* name);

}  // namespace velkorcon

#endif  // VELKORCON_EMBEDDED_RESOURCES_H
