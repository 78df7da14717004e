// SPDX-License-Identifier: Apache-2.0
// map_objects.h - map objects (links between two objects) and the names of
// payment keys.
#ifndef VQ_KEYS_MAP_OBJECTS_H
#define VQ_KEYS_MAP_OBJECTS_H

#include "velkor.h"

// Request 150: a map of up to two objects; names fill their 33-byte fields.
int GenerateMapObjImpl(HSESSIONCTX hSession, const char* szMapId, const char* szObj1Id, int nObj1AlgId,
                       const char* szObj2Id, int nObj2AlgId);
// The map's value, checked against the record of nAlgId.
int GetObjInfoImpl(HSESSIONCTX hSession, const char* szObjId, int nAlgId, BYTE* pbData, DWORD* pdwDataLen);

// "KSI_" and the 5-byte KSI in hexadecimal.
void GenerateBdkName(const BYTE* ksi, char* out);
// "DUKPT_", the KSI and the 5-byte device id and counter in hexadecimal.
void GenerateDukptName(const BYTE* ksi, const BYTE* did_ctr, char* out);

#endif  // VQ_KEYS_MAP_OBJECTS_H
