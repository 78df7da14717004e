/*
 * vq_aap.h - packed little-endian records of the HSM request/reply protocol.
 *
 * Every record is declared with #pragma pack(1) and a static_assert on its
 * size, and is built field by field from the caller's values.
 */
#ifndef VQ_AAP_H
#define VQ_AAP_H

#include "velkor.h"

#ifdef __cplusplus
#define VQ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VQ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#pragma pack(push, 1)

/* ------------------------------------------------------------------ */
/* Framing                                                             */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* Sessions and authentication                                         */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* Keys and objects                                                    */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* Cryptographic operations                                            */
/* ------------------------------------------------------------------ */

#pragma pack(pop)

#endif /* VQ_AAP_H */
