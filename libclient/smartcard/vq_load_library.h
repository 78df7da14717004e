// SPDX-License-Identifier: Apache-2.0
// vq_load_library.h - loading a shared library by name and taking its
// functions by name (the platform loader's search path only).
#ifndef VQ_SMARTCARD_VQ_LOAD_LIBRARY_H
#define VQ_SMARTCARD_VQ_LOAD_LIBRARY_H

// Handle of the loaded library, or null. Never unloaded by its users.
void* DL_Open(const char* file_name);
// Address of an exported symbol, or null.
void* DL_GetSymbol(void* handle, const char* name);

#endif  // VQ_SMARTCARD_VQ_LOAD_LIBRARY_H
