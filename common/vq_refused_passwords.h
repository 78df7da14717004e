// SPDX-License-Identifier: Apache-2.0
// vq_refused_passwords.h - a kept or configured password the HSM refused
// is presented once per process, not at every operation.
//
// A service keeps a password for as long as it runs: the PKCS#11 module's
// remembered one, the password the OpenSSL engine keeps with a loaded key,
// the providers' configured one, the console's saved credential. When the
// HSM user's password changes, every later login with the kept one is one
// more refused login, and the HSM blocks the user after a few: the new,
// right password is then refused too, for every program of that user.
//
// So every image asks here before it presents such a password, and tells
// the HSM's answer afterwards. A password refused for a user at an address
// is not presented again by this process: the caller answers the refusal's
// own code at once, until a login of that user at that address succeeds
// (with this password or another one, e.g. typed anew). An answer that
// says nothing of the password (a lost connection, a silent HSM, a busy
// one) changes nothing.
//
// The process keeps no copy of a refused password: each is named by a
// keyed digest (HMAC-SHA256 with a key drawn at random for this process,
// which never leaves it), a few microseconds to make, made outside the
// record's lock. A process with no refusal recorded pays one atomic load.
#ifndef VQ_REFUSED_PASSWORDS_H
#define VQ_REFUSED_PASSWORDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// How many refusals the record keeps; past that the oldest is forgotten
// (its password is then presented once more).
inline constexpr size_t kRefusedPasswordsKeptPerProcess = 64;

// Whether the HSM's answer to a login refuses the user or the password: a
// wrong password, an unknown user. An expired password or a blocked user
// is not one (the password may be right: presenting it again costs no
// refused try, and must work once an officer unblocks the user), nor a
// login answer the library could not read (D_AUTH_FAILED: the HSM may have
// accepted the password).
bool IsPasswordRefusal(int code);

// HMAC-SHA256 of password keyed with key: 32 raw bytes, empty when it
// cannot be made.
std::string KeyedPasswordDigest(const unsigned char* key, size_t key_len, std::string_view password);

// SipHash-2-4 (Aumasson and Bernstein): 128-bit key, 64-bit output.
uint64_t SipHash24(const unsigned char key[16], const unsigned char* data, size_t len);

// A keyed fingerprint of password for this process only (SipHash-2-4 with
// the process's random key, a few hundred instructions): tells whether a
// password is the one something was made of (a slower digest kept beside
// it), without keeping the password. 0 only when no key could be drawn.
uint64_t PasswordFingerprint(std::string_view password);

// The code the HSM refused this password of user at address with, since the
// last login of that user there that succeeded; 0 when none.
int RefusedLoginCode(std::string_view address, std::string_view user, std::string_view password);

// Tells the HSM's answer to one presentation of password for user at
// address: a refusal (IsPasswordRefusal) is recorded with its code; a
// success (0) forgets every refusal of that user at that address; anything
// else changes nothing.
void NoteLoginAnswer(std::string_view address, std::string_view user, std::string_view password, int code);

// Forgets every refusal of the process (a program that starts its
// configuration anew).
void ForgetRefusedLogins();

}  // namespace vq

#endif  // VQ_REFUSED_PASSWORDS_H
