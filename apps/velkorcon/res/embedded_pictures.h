// embedded_pictures.h - the PNG pictures built into the program, by the file
// name they have in apps/velkorcon/res/ ("logo_light.png").
#ifndef VELKORCON_EMBEDDED_PICTURES_H
#define VELKORCON_EMBEDDED_PICTURES_H

#include <cstddef>

namespace velkorcon {

// False when no picture of that name was built in.
bool FindEmbeddedPicture(const char* name, const unsigned char** data, size_t* size);

}  // namespace velkorcon

#endif  // VELKORCON_EMBEDDED_PICTURES_H
