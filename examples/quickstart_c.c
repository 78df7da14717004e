// SPDX-License-Identifier: Apache-2.0
/* quickstart_c: the C counterpart of quickstart.cpp, with the HSM's identity
 * checked.
 *
 * A TLS session alone encrypts the traffic but does not check who answers.
 * Here the session is opened with AUTH_PWD_EX and STRONG_AUTH_HSM_CERT: the
 * HSM's certificate (PEM or DER, read from a file) is pinned, and a server
 * that presents any other certificate is refused before the password is sent.
 * Then a temporary P-256 key is generated in the HSM, signs a SHA-256 hash,
 * and everything is closed again.
 *
 * Environment: HSM_TEST_ADDR, HSM_TEST_PORT, HSM_TEST_USER, HSM_TEST_PASSWORD
 * and HSM_TEST_SERVER_CERT (the HSM's certificate file).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velkor.h"

static const char *env(const char *name) {
  const char *value = getenv(name);
  return value != NULL ? value : "";
}

static int fail(const char *what, int rv) {
  char name[64] = {0};
  char desc[128] = {0};
  DGetErrorString(rv, name, desc);
  fprintf(stderr, "%s failed: %d %s (%s)\n", what, rv, name, desc);
  return 1;
}

/* Whole file into a malloc'd buffer; NULL when it cannot be read. */
static BYTE *read_file(const char *path, long *len) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  BYTE *data = NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (*len = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = malloc((size_t)*len);
    if (data != NULL && fread(data, 1, (size_t)*len, f) != (size_t)*len) {
      free(data);
      data = NULL;
    }
  }
  fclose(f);
  return data;
}

/* Copies text into a fixed field; refuses what does not fit. */
static int put_field(char *field, size_t size, const char *text) {
  size_t n = strlen(text);
  if (n > size) return 0;
  memcpy(field, text, n);
  return 1;
}

static int sign_with_temporary_key(HSESSIONCTX session) {
  HKEYCTX key = NULL;
  int rv = DGenerateKey(session, NULL, ALG_ECC_SECP256R1, 0x4 /* temporary */, &key);
  if (rv != D_SUCCESS) return fail("DGenerateKey", rv);
  printf("generated a temporary P-256 key\n");

  HHASHCTX hash = NULL;
  static const char message[] = "hello from the C quickstart";
  rv = DCreateHash(session, ALG_SHA2_256, NULL, 0, &hash);
  if (rv == D_SUCCESS) rv = DHashData(hash, (BYTE *)message, (DWORD)(sizeof(message) - 1), 0);
  BYTE signature[160] = {0};
  DWORD sig_len = sizeof(signature);
  if (rv == D_SUCCESS) rv = DSignHash(hash, key, 0, signature, &sig_len);
  DDestroyHash(&hash);
  DDestroyKey(&key, 0);
  if (rv != D_SUCCESS) return fail("hash and sign", rv);
  printf("P-256 SHA-256 signature: %u bytes\n", sig_len);
  return 0;
}

int main(void) {
  long cert_len = 0;
  BYTE *cert = read_file(env("HSM_TEST_SERVER_CERT"), &cert_len);
  if (cert == NULL) {
    fprintf(stderr, "set HSM_TEST_SERVER_CERT to the HSM's certificate file\n");
    return 2;
  }

  AUTH_PWD_EX auth;
  memset(&auth, 0, sizeof(auth));
  if (!put_field(auth.szAddr, sizeof(auth.szAddr) - 1, env("HSM_TEST_ADDR")) || auth.szAddr[0] == '\0' ||
      !put_field(auth.szUserId, sizeof(auth.szUserId), env("HSM_TEST_USER")) ||
      !put_field(auth.szPassword, sizeof(auth.szPassword), env("HSM_TEST_PASSWORD"))) {
    fprintf(stderr, "set HSM_TEST_ADDR, HSM_TEST_PORT, HSM_TEST_USER and HSM_TEST_PASSWORD\n");
    free(cert);
    return 2;
  }
  auth.nPort = atoi(env("HSM_TEST_PORT"));
  auth.dwAuthType = STRONG_AUTH_HSM_CERT;
  auth.pbStrongAuth = cert;
  auth.nStrongAuthLen = (int32_t)cert_len;

  int rv = DInitialize(0);
  if (rv != D_SUCCESS) {
    free(cert);
    return fail("DInitialize", rv);
  }
  printf("voraxlib %s initialised\n", VQ_VERSION_STRING);

  HSESSIONCTX session = NULL;
  rv = DOpenSession(&session, AUTH_TYPE_USER_PWD_EX, (BYTE *)&auth, sizeof(auth), ENCRYPTED_CONN);
  memset(&auth, 0, sizeof(auth)); /* the password is not kept around */
  free(cert);
  if (rv != D_SUCCESS) {
    DFinalize();
    return fail("DOpenSession", rv);
  }
  printf("TLS session opened; the HSM presented the pinned certificate\n");

  int status = sign_with_temporary_key(session);
  DCloseSession(&session, 0);
  printf("session closed\n");
  DFinalize();
  return status;
}
