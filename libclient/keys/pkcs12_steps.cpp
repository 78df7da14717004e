// pkcs12_steps.cpp - the PKCS#12 paths' steps done by other families.
#include "keys/pkcs12_steps.h"

// The five steps answer D_NOT_IMPLEMENTED without reading an argument, so buffers, lengths and the
// DecodedPkcs12 stay as the caller set them and nothing goes to the session.
int AssemblePkcs12(const char*, const BYTE*, DWORD, const BYTE*, DWORD, BYTE**, DWORD*) { return D_NOT_IMPLEMENTED; }

int DecodePkcs12File(const char*, const char*, DecodedPkcs12*) { return D_NOT_IMPLEMENTED; }

int ImportDecodedKey(HSESSIONCTX, const char*, const DecodedPkcs12&, DWORD) { return D_NOT_IMPLEMENTED; }

int StoreCertificate(HSESSIONCTX, const char*, const DecodedPkcs12&) { return D_NOT_IMPLEMENTED; }

int CreatePublicKeyObject(HSESSIONCTX, HKEYCTX, const char*, DWORD) { return D_NOT_IMPLEMENTED; }
