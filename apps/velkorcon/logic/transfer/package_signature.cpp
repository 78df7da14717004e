// SPDX-License-Identifier: Apache-2.0
#include "transfer/package_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "files/file_reader.h"

namespace velkorcon {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Appends to `data`. fread gives 0 both at the end and on an error, so ferror decides which it
// was.
bool ReadAll(std::FILE* file, std::vector<unsigned char>* data) {
  unsigned char block[65536];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) data->insert(data->end(), block, block + got);
  return std::ferror(file) == 0;
}

}  // namespace

// False stands for a wrong signature as well as for a key or package that could not be read; the
// caller can't tell them apart.
bool VerifyDetachedSignature(const std::string& path, const std::string& signature, const std::string& key_file) {
  if (signature.empty() || key_file.empty()) return false;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  {
    // A public key in PEM: well under a kilobyte or two.
    constexpr size_t kKeyFileLimit = 64 * 1024;
    std::string pem_text;
    if (vq::platform::ReadWholeFile(key_file, kKeyFileLimit, &pem_text) != 0) return false;
    // The BIO reads pem_text in place without a copy, so the string must outlive it. The size
    // limit keeps the cast to int within range.
    std::unique_ptr<BIO, int (*)(BIO*)> pem(BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())),
                                            BIO_free);
    if (!pem) return false;
    key.reset(PEM_read_bio_PUBKEY(pem.get(), nullptr, nullptr, nullptr));
  }
  if (!key) return false;
  // The package is read in pieces; only a regular file is opened.
  int fd = -1;
  if (vq::platform::OpenRegularFileForReading(path, &fd) != 0) return false;
  File file(fdopen(fd, "rb"));
  // fdopen takes over the descriptor only when it succeeds; after a failure it must be closed
  // here.
  if (!file) {
    ::close(fd);
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  const int type = EVP_PKEY_get_base_id(key.get());
  if (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) {
    // These sign the message itself, in one piece.
    std::vector<unsigned char> data;
    if (!ReadAll(file.get(), &data)) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only 1 means a match; OpenSSL reports a mismatch or an error with other values, so the
    // result must not be used as a plain truth value.
    return EVP_DigestVerify(ctx.get(), sig, signature.size(), data.data(), data.size()) == 1;
  }
  // Other key types, such as RSA and EC, are checked over a SHA-256 digest, so the package can be
  // fed in blocks of 64 KiB and never sits in memory whole.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  unsigned char block[65536];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) {
    if (EVP_DigestVerifyUpdate(ctx.get(), block, got) != 1) return false;
  }
  // A read error ends the loop just as the end of the file does; without this check the digest of
  // a partly read package would go on to the comparison.
  if (std::ferror(file.get()) != 0) return false;
  return EVP_DigestVerifyFinal(ctx.get(), sig, signature.size()) == 1;
}

}  // namespace velkorcon
