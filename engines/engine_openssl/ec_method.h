// SPDX-License-Identifier: Apache-2.0
// ec_method.h - the engine's EC key method: ECDSA signatures made in the HSM,
// verification and everything else by OpenSSL's own EC code.
//
// OpenSSL 3 signs with a key's own method only when the key carries one
// other than the default, so every EC key this engine builds is made with
// this method (EC_KEY_new_method on the engine).
#ifndef VELKOR_EC_METHOD_H
#define VELKOR_EC_METHOD_H

#include <openssl/ec.h>

#include "key_record.h"

namespace velkor {

// "Velkor ECDSA" and the EC_KEY slot of the key record, made together and
// released together (FreeVelkorEcMethod also releases the slot, whose
// callbacks live in this module).
EC_KEY_METHOD* NewVelkorEcMethod();
void FreeVelkorEcMethod(EC_KEY_METHOD* method);

// Hands the record to the key: copies of the key get their own copy, and it
// is wiped and freed with the key.
bool AttachEcKeyRecord(EC_KEY* key, PRIV_KEY_VOR_APP_DATA* record);

ECDSA_SIG* velkor_ecdsa_do_sign(const unsigned char* dgst, int dgst_len, const BIGNUM* inv, const BIGNUM* rp,
                                EC_KEY* key);

}  // namespace velkor

#endif  // VELKOR_EC_METHOD_H
