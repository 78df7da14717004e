/*
 * Forwards the library's exported allocate and free calls to Malloc and Free.
 */
#include "velkor.h"
#include "vq_memory.h"

VQ_EXPORT void* DAlloc(DWORD dwSize) { return Malloc(dwSize); }

VQ_EXPORT void DFree(void* pvBuffer) { Free(pvBuffer); }
