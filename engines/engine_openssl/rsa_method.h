// SPDX-License-Identifier: Apache-2.0
// rsa_method.h - the engine's RSA method: private-key encryption (signing)
// and decryption in the HSM, public-key operations in OpenSSL's software RSA.
#ifndef VELKOR_RSA_METHOD_H
#define VELKOR_RSA_METHOD_H

#include <openssl/rsa.h>

#include "key_record.h"

namespace velkor {

// "Velkor PKCS#1 RSA"; null when OpenSSL cannot make it. Freed with
// RSA_meth_free once no key uses it.
RSA_METHOD* NewVelkorRsaMethod();

// The key record lives in the RSA object's application-data slot; the
// method's finish releases it with the key.
bool AttachRsaKeyRecord(RSA* rsa, PRIV_KEY_VOR_APP_DATA* record);

// The result length, or -1 after any failure (never 0, which OpenSSL would
// take for an empty result).
int velkor_private_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
int velkor_private_decrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);

}  // namespace velkor

#endif  // VELKOR_RSA_METHOD_H
