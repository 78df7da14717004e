// SPDX-License-Identifier: Apache-2.0
#include "certs/pkcs12.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <atomic>

#include "core/lib_log.h"
#include "crypto/ecc_sig.h"
#include "keys/object_ops.h"
#include "transport/wire.h"
#include "vq_secure.h"
#include "vq_system_helper.h"
#include "vq_memory.h"
#include "files/file_reader.h"
#include "stores/pkcs12_context.h"
#include "ssl_error_queue.h"

namespace {

using Pkcs12Ptr = VQUniquePtr<PKCS12, &PKCS12_free>;
using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;

// Frees the certificates as well as the stack that holds them, in the one-argument form that
// CertStackPtr needs for its deleter.
void FreeCertStack(STACK_OF(X509)* certs) { sk_X509_pop_free(certs, X509_free); }
using CertStackPtr = VQUniquePtr<STACK_OF(X509), &FreeCertStack>;

// The same count is used for the key and certificate encryption and for the MAC.
constexpr int kPkcs12Iterations = PKCS12_DEFAULT_ITER;  // 2048

// The PKCS#12 files' context (default and legacy providers); a legacy
// provider that could not be loaded is said once.
OSSL_LIB_CTX* Pkcs12Context() {
  bool legacy = false;
  OSSL_LIB_CTX* ctx = vq::platform::Pkcs12ReadContext(&legacy);
  // Said by the first caller alone; not a std::call_once, which a fork
  // during another thread's saying would leave under way in the child.
  static std::atomic<bool> said{false};
  // exchange sets the flag and returns its old value, so of several threads arriving together only
  // one sees false. It stands last in the condition so that a call which has nothing to report
  // doesn't use up the single message.
  if (ctx != nullptr && !legacy && !said.exchange(true)) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Can't load the legacy provider; older PKCS#12 files will not open.",
                 nullptr);
  }
  return ctx;
}

// Resets the pointer and the length along with the release, so a caller that looks at its outputs
// after an error finds null and 0 rather than freed memory.
void FreeOutput(BYTE** out, DWORD* out_len) {
  if (out != nullptr) {
    Free(*out);
    *out = nullptr;
  }
  if (out_len != nullptr) *out_len = 0;
}

// Decodes the key and the certificate, wraps both in a PKCS#12 and encodes that into a Malloc
// buffer. The outputs are set only once the whole encoding has succeeded, and the buffer then
// belongs to the caller.
int BuildPkcs12(const char* password, const vq::SecureVector& pkcs1, const BYTE* cert_der, DWORD cert_len,
                BYTE** out, DWORD* out_len) {
  // The application's OpenSSL errors are set aside; what the conversion queues is dropped at the end.
  const vq::platform::SslErrorsSetAside aside;
  // The d2i calls advance the pointer they are given, so they work on a copy and the start of the
  // data stays known.
  const unsigned char* p = pkcs1.data();
  VQEvpPkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size())));
  if (key.Get() == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_KEY, "Failed to decode RSA private key(DER).", nullptr);
    return D_INVALID_KEY;
  }
  const unsigned char* c = cert_der;
  VQX509Ptr cert(d2i_X509(nullptr, &c, static_cast<long>(cert_len)));
  if (cert.Get() == nullptr) {
    VQ_LOG_ERROR(nullptr, D_CERTIFICATE_PARSE_FAILED, "Failed to decode X509 certificate.", nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  // The MAC is set separately so its digest and iteration count are ours,
  // whatever this OpenSSL's defaults are.
  Pkcs12Ptr p12(PKCS12_create(password, kPkcs12FriendlyName, key.Get(), cert.Get(), nullptr, NID_aes_256_cbc,
                              NID_aes_256_cbc, kPkcs12Iterations, -1, 0));
  // PKCS12_create was given -1 as the MAC iteration count, which makes it leave the MAC out;
  // PKCS12_set_mac adds it here. Its own -1 is the password length and means that the password
  // ends at its NUL.
  if (p12.Get() == nullptr ||
      PKCS12_set_mac(p12.Get(), password, -1, nullptr, 0, kPkcs12Iterations, EVP_sha256()) != 1) {
    VQ_LOG_ERROR(nullptr, D_GENERATE_PKCS12_ERROR, "Failed to generate PKCS12.", nullptr);
    return D_GENERATE_PKCS12_ERROR;
  }
  // With a null output, i2d_PKCS12 writes nothing and returns the size needed.
  const int len = i2d_PKCS12(p12.Get(), nullptr);
  if (len < 1) {
    VQ_LOG_ERROR(nullptr, D_GENERATE_PKCS12_ERROR, "Failed retrieve PKCS#12 buffer size.", nullptr);
    return D_GENERATE_PKCS12_ERROR;
  }
  auto* buf = static_cast<BYTE*>(Malloc(static_cast<DWORD>(len)));
  if (buf == nullptr) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Can't allocate PKCS#12 output memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  // The encoder moves q past the bytes it wrote, so buf must be kept separately as the start of
  // the allocation.
  unsigned char* q = buf;
  if (i2d_PKCS12(p12.Get(), &q) != len) {
    Free(buf);
    VQ_LOG_ERROR(nullptr, D_GENERATE_PKCS12_ERROR, "Failed retrieve PKCS#12 buffer.", nullptr);
    return D_GENERATE_PKCS12_ERROR;
  }
  *out = buf;
  *out_len = static_cast<DWORD>(len);
  return D_SUCCESS;
}

// The DER of an OpenSSL object in a new DAlloc buffer.
template <class T, int (*Encode)(const T*, unsigned char**)>
int EncodeAlloc(const T* object, BYTE** out, DWORD* out_len, const char* len_msg, const char* alloc_msg,
                const char* der_msg) {
  // Encodes twice, first for the length and then into a buffer of that size. A second result that
  // differs from the first is treated as an error, and the buffer is freed before returning.
  const int len = Encode(object, nullptr);
  if (len < 0) {
    VQ_LOG_FN(Logger::kError, "Pkcs12ToHSM", nullptr, Logger::kMid, D_INTERNAL_ERROR, true, len_msg, nullptr);
    return D_INTERNAL_ERROR;
  }
  auto* buf = static_cast<BYTE*>(Malloc(static_cast<DWORD>(len)));
  if (buf == nullptr) {
    VQ_LOG_FN(Logger::kError, "Pkcs12ToHSM", nullptr, Logger::kMid, D_MEMORY_ALLOC, true, alloc_msg, nullptr);
    return D_MEMORY_ALLOC;
  }
  // Only this copy is advanced by the encoder; buf remains the pointer to free or to hand out.
  unsigned char* p = buf;
  if (Encode(object, &p) != len) {
    Free(buf);
    VQ_LOG_FN(Logger::kError, "Pkcs12ToHSM", nullptr, Logger::kMid, D_INTERNAL_ERROR, true, der_msg, nullptr);
    return D_INTERNAL_ERROR;
  }
  *out = buf;
  *out_len = static_cast<DWORD>(len);
  return D_SUCCESS;
}

// EncodeAlloc takes its encoder as a template argument, which must have exactly the type int(const
// T*, unsigned char**). These two wrappers provide that.
int EncodePrivateKey(const EVP_PKEY* key, unsigned char** out) { return i2d_PrivateKey(key, out); }
int EncodeCert(const X509* cert, unsigned char** out) { return i2d_X509(cert, out); }

// Loads the file into memory, decodes it, opens it with the password and encodes the certificate
// and then the RSA key as DER. It may fail with some outputs already allocated and doesn't release
// them; Pkcs12ToHSM does that for every error.
int ReadPkcs12(const char* path, const char* password, BYTE** pri_key, DWORD* pri_key_len, int* alg_id,
               BYTE** cert_out, DWORD* cert_len, char* ispb, spb_pmode_t* mode) {
  // A PKCS#12 file holds a key and its chain: a few kilobytes, far below
  // this. Only a regular file is read (a FIFO is refused at once).
  constexpr size_t kPkcs12FileLimit = size_t{16} << 20;
  std::string bytes;
  // A null path is turned into an error code, so it takes the same exit as a file that can't be
  // read.
  const int read_err = path != nullptr ? vq::platform::ReadWholeFile(path, kPkcs12FileLimit, &bytes) : EINVAL;
  // The file holds a private key, protected or not: wiped once decoded.
  struct Wiper {
    // Declared before the BIO and so destroyed after it: the BIO reads straight from the string's
    // memory and must be gone before that is wiped.
    std::string* s;
    ~Wiper() {
      // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
      // to be freed.
      if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    }
  } wipe{&bytes};
  if (read_err != 0) {
    VQ_LOG_ERROR(nullptr, D_FILE_ACCESS_ERROR, "File access error.", "path='%s' cause=\"%s\"",
                 path != nullptr ? path : "(null)", vq::platform::ReadErrorText(read_err).c_str());
    return D_FILE_ACCESS_ERROR;
  }
  // The memory BIO takes an int length. The limit passed to ReadWholeFile is 16 << 20 = 16777216
  // bytes, well inside that range. The BIO makes no copy, so bytes must not change while it is in
  // use.
  std::unique_ptr<BIO, int (*)(BIO*)> file(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                           BIO_free);
  if (!file) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Memory allocation error.", nullptr);
    return D_MEMORY_ALLOC;
  }
  OSSL_LIB_CTX* ctx = Pkcs12Context();
  const vq::platform::SslErrorsSetAside aside;
  if (ctx == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Can't create the PKCS#12 library context.", nullptr);
    return D_INTERNAL_ERROR;
  }
  // The object is made in our context first, so decoding and every
  // decryption below fetch their algorithms from it.
  PKCS12* raw = PKCS12_init_ex(NID_pkcs7_data, ctx, nullptr);
  // Decoding fills the object made above instead of creating a new one, which is how our context
  // is kept. raw is passed by address, so it is also up to date after a failed decode, and
  // PKCS12_free accepts null.
  if (raw == nullptr || d2i_PKCS12_bio(file.get(), &raw) == nullptr) {
    PKCS12_free(raw);
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Bad data.", nullptr);
    return D_BAD_DATA;
  }
  Pkcs12Ptr p12(raw);
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  const int parsed = PKCS12_parse(p12.Get(), password, &raw_key, &raw_cert, &raw_ca);
  // The results pass to their owners before the outcome is checked, so each return below frees
  // whatever PKCS12_parse delivered.
  VQEvpPkeyPtr key(raw_key);
  VQX509Ptr cert(raw_cert);
  CertStackPtr ca(raw_ca);
  // PKCS12_parse can succeed without finding a certificate for the key. That case is reported with
  // the same code as a failed parse, so D_AUTH_FAILED doesn't always mean a wrong password.
  if (parsed != 1 || cert.Get() == nullptr) {
    VQ_LOG_ERROR(nullptr, D_AUTH_FAILED, "Authentication failed.", nullptr);
    return D_AUTH_FAILED;
  }
  // The extra parentheses are needed: without them the preprocessor would split the macro's
  // argument at the comma between the template arguments.
  VQ_RETURN_IF_ERROR(
      (EncodeAlloc<X509, EncodeCert>(cert.Get(), cert_out, cert_len, "Can't recover X509 DER length.",
                                     "Can't allocate X509 DER memory.", "Can't recover X509 DER from PKCS#12.")));
  // A PKCS#12 may hold no private key, so null is tested before the type is asked for. The
  // certificate output is already allocated here and is released by Pkcs12ToHSM.
  if (key.Get() == nullptr || EVP_PKEY_get_base_id(key.Get()) != EVP_PKEY_RSA) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Can't recover RSA key from PKCS#12.", nullptr);
    return D_INTERNAL_ERROR;
  }
  VQ_RETURN_IF_ERROR(
      (EncodeAlloc<EVP_PKEY, EncodePrivateKey>(key.Get(), pri_key, pri_key_len, "Can't recover Private Key DER length.",
                                               "Can't allocate memory.", "Can't recover Private Key DER.")));
  *alg_id = GetRSAKeyAlgFromByteSize(static_cast<DWORD>((EVP_PKEY_get_bits(key.Get()) + 7) / 8));
  // The bit count was rounded up to whole bytes, so 2048 bits give (2048 + 7) / 8 = 256, and 2047
  // bits give 256 too. A result of 0 means there is no algorithm id for that size.
  if (*alg_id == 0) {
    VQ_LOG_ERROR(nullptr, D_INVALID_KEY_ALG, "Invalid key algorithm.", "key_bits=%d", EVP_PKEY_get_bits(key.Get()));
    return D_INVALID_KEY_ALG;
  }
  // The lookup is optional. With a null ispb it is skipped, and mode is then never written, even
  // when it was given.
  if (ispb != nullptr) {
    const char* found = GetX5092ISPB(cert.Get(), mode);
    if (found == nullptr) {
      VQ_LOG_ERROR(nullptr, D_CERTIFICATE_PARSE_FAILED, "Error recovering certificate ISPB.", nullptr);
      return D_CERTIFICATE_PARSE_FAILED;
    }
    // Exactly kSpbIspbLen bytes are copied and no terminator is added, so the caller's buffer
    // needs at least that size and must be ended by the caller if it is used as text.
    memcpy(ispb, found, kSpbIspbLen);
  }
  return D_SUCCESS;
}

}  // namespace

// Converts the key from the HSM's form to PKCS#1 in a SecureVector, then has BuildPkcs12 do the
// rest. On success the caller owns the buffer in *out.
int HSMToPkcs12(const char* password, const BYTE* pri_key, DWORD pri_key_len, const BYTE* cert, DWORD cert_len,
                BYTE** out, DWORD* out_len) {
  VQ_LOG_ENTRY(nullptr,
               "pwd_ptr=%p pri_key_ptr=%p pri_key_len=%u cert_ptr=%p cert_len=%u pkcs12_ptr=%p pkcs12_len_ptr=%p",
               static_cast<const void*>(password), static_cast<const void*>(pri_key), pri_key_len,
               static_cast<const void*>(cert), cert_len, static_cast<void*>(out), static_cast<void*>(out_len));
  // The lengths are limited because the certificate's is later cast to long, which may have only
  // 32 bits. The outputs are cleared after this check, so a call refused here leaves them as they
  // were.
  if (pri_key == nullptr || cert == nullptr || out == nullptr || out_len == nullptr ||
      pri_key_len > static_cast<DWORD>(INT32_MAX) || cert_len > static_cast<DWORD>(INT32_MAX)) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid parameters.", nullptr);
    return D_INVALID_PARAM;
  }
  *out = nullptr;
  *out_len = 0;
  // Sized by the length query, so any key size fits.
  DWORD pkcs1_len = 0;
  // A null output asks for the length only; the second call then fills a buffer of that size.
  int rv = HSMPri2Pkcs1(pri_key, pri_key_len, nullptr, &pkcs1_len);
  vq::SecureVector pkcs1;
  if (rv == D_SUCCESS) {
    pkcs1.resize(pkcs1_len);
    rv = HSMPri2Pkcs1(pri_key, pri_key_len, pkcs1.data(), &pkcs1_len);
  }
  // Either call can bring us here, and its own code is replaced by D_INVALID_KEY. No output has
  // been allocated yet, so there is nothing to free.
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_KEY, "Failed to decode RSA private key(remove pub key).", nullptr);
    return D_INVALID_KEY;
  }
  // The second call may have set a smaller length than the query did. Trimming to it keeps unused
  // bytes at the end away from the decoder.
  pkcs1.resize(pkcs1_len);
  rv = BuildPkcs12(password, pkcs1, cert, cert_len, out, out_len);
  if (rv != D_SUCCESS) FreeOutput(out, out_len);
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Checks and clears the outputs, then leaves the work to ReadPkcs12. On success the caller owns
// both buffers; password, ispb and mode may be null, as they are not checked here.
int Pkcs12ToHSM(const char* path, const char* password, BYTE** pri_key, DWORD* pri_key_len, int* alg_id,
                BYTE** cert, DWORD* cert_len, char* ispb, spb_pmode_t* mode) {
  VQ_LOG_ENTRY(nullptr,
               "pkcs12_file_path=\"%s\" pri_key_ptr=%p pri_key_len_ptr=%p pri_key_alg_id_ptr=%p cert_ptr=%p "
               "cert_len_ptr=%p ispb_ptr=%p mode_ptr=%p",
               path != nullptr ? path : "NULL", static_cast<void*>(pri_key), static_cast<void*>(pri_key_len),
               static_cast<void*>(alg_id), static_cast<void*>(cert), static_cast<void*>(cert_len),
               static_cast<void*>(ispb), static_cast<void*>(mode));
  if (path == nullptr || pri_key == nullptr || pri_key_len == nullptr || alg_id == nullptr || cert == nullptr ||
      cert_len == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid parameters.", nullptr);
    return D_INVALID_PARAM;
  }
  *pri_key = nullptr;
  *pri_key_len = 0;
  *cert = nullptr;
  *cert_len = 0;
  *alg_id = 0;
  const int rv = ReadPkcs12(path, password, pri_key, pri_key_len, alg_id, cert, cert_len, ispb, mode);
  // Makes the call all or nothing: a certificate that was encoded before the key failed is freed
  // too, and every length and the algorithm id go back to 0.
  if (rv != D_SUCCESS) {
    *alg_id = 0;
    FreeOutput(pri_key, pri_key_len);
    FreeOutput(cert, cert_len);
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Hands out the record's data piece by piece, keeping its position in the record itself. With 10
// bytes left and a 4-byte buffer, three calls return 4, 4 and 2 bytes, and the third sets *final.
// With 8 bytes, the second call already sets it, so no empty call follows.
int ReadPFXLocalFileCallback(BYTE* buffer, DWORD* len, void* record, BOOL* final) {
  auto* rec = static_cast<PfxLocalFileRecord*>(record);
  if (buffer == nullptr || len == nullptr || rec == nullptr || final == nullptr) return D_INVALID_PARAM;
  // *len is the buffer's capacity on entry and the number of bytes delivered on return.
  const DWORD n = rec->len < *len ? rec->len : *len;
  // An empty record skips the copy, as its data pointer may be null; the call then reports 0 bytes
  // and *final as TRUE.
  if (n > 0) memcpy(buffer, rec->data, n);
  // The record is used up as it is read, so reading the data again takes a record set back to the
  // start. Only the pointer moves; the data itself isn't changed or freed.
  rec->data += n;
  rec->len -= n;
  *len = n;
  *final = rec->len == 0 ? TRUE : FALSE;
  return D_SUCCESS;
}
