# SPDX-License-Identifier: Apache-2.0
"""scripts/check-ossl-gate on the tree, and on small trees of its own."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(tree):
    return subprocess.run(["/usr/bin/python3", os.path.join(tree, "scripts", "check-ossl-gate"), tree],
                          capture_output=True, text=True)


def make_tree(tmp_path, files, allow=""):
    (tmp_path / "scripts").mkdir(parents=True)
    shutil.copy2(os.path.join(ROOT, "scripts", "check-ossl-gate"), tmp_path / "scripts" / "check-ossl-gate")
    (tmp_path / "scripts" / "ossl-gate-allow.txt").write_text(allow)
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return str(tmp_path)


def named(result):
    """(file, line, image, name) of each call the check printed."""
    out = []
    for line in result.stdout.splitlines():
        where, rest = line.split(": ", 1)
        path, number = where.rsplit(":", 1)
        image, name = rest[1:].split("] ", 1)
        out.append((path, int(number), image, name.split(" ")[0]))
    return sorted(out)


def test_every_openssl_call_of_every_image_is_gated_or_listed_with_a_reason():
    result = run(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


# One row per image: a call planted in its code is named with its image.
@pytest.mark.parametrize("rel,image", [
    ("libclient/certs/late.cpp", "library"),
    ("engines/pkcs11/object/late.cpp", "PKCS#11 module"),
    ("engines/engine_openssl/late.cpp", "OpenSSL engine"),
    ("engines/csp/ksp/late.cpp", "provider"),
    ("common/late.cpp", "common code (library, module, engine, provider)"),
    ("client/late.cpp", "client code (module, engine, provider)"),
    ("platform/late.h", "platform code (every image)"),
])
def test_a_call_outside_the_gate_fails_in_every_image(tmp_path, rel, image):
    tree = make_tree(tmp_path, {rel: "X509* Read(const unsigned char* p, long n) {\n"
                                     "  return d2i_X509(nullptr, &p, n);\n}\n"})
    result = run(tree)
    assert result.returncode == 1
    assert named(result) == [(rel, 2, image, "d2i_X509")]


def test_the_gate_covers_what_follows_it_in_its_block_and_the_blocks_inside(tmp_path):
    tree = make_tree(tmp_path, {"engines/pkcs11/object/attrs.cpp": """
std::vector<CK_BYTE> Field(const std::vector<CK_BYTE>& der) {
  EVP_PKEY* early = EVP_PKEY_new();          // before the gate: outside
  {
    vq::platform::OsslCall gate;
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, (long)der.size());
    if (cert != nullptr) {
      X509_free(cert);
    }
  }
  OPENSSL_free(early);                        // after its block: outside
  return {};
}
void Other() {
  OsslCall gate;
  EVP_MD_CTX_free(EVP_MD_CTX_new());
}
"""})
    result = run(tree)
    assert result.returncode == 1
    assert [(n[1], n[3]) for n in named(result)] == [(3, "EVP_PKEY_new"), (12, "OPENSSL_free")]


# Each rule of the gate's reach, as planted breaches (the calls the check
# must name, by line) and passes (none named): a gate reaches to the end of
# the block that declares it, the function's body included, and no further.
GATE_REACH = {
    "a gate in a function's body, a call in the next function": ("""
void First() {
  OsslCall gate;
  EVP_MD_CTX_free(EVP_MD_CTX_new());
}
void Second() {
  X509_free(nullptr);
}
""", [7]),
    "a gate in a member function's body, a call in the next member": ("""
struct Digest {
  void Make() {
    vq::platform::OsslCall gate;
    EVP_MD_CTX_free(EVP_MD_CTX_new());
  }
  void Free() { X509_free(nullptr); }
};
""", [7]),
    "a gate in a lambda's body, a call after the lambda": ("""
void Outer() {
  auto f = [] {
    OsslCall gate;
    EVP_MD_CTX_free(EVP_MD_CTX_new());
  };
  f();
  X509_free(nullptr);
}
""", [8]),
    "a gate in an if's body, a call after the if": ("""
void Outer(bool b) {
  if (b) {
    OsslCall gate{};
    EVP_MD_CTX_free(EVP_MD_CTX_new());
  }
  X509_free(nullptr);
}
""", [7]),
    "a gate in a namespace's function, a call in a later namespace": ("""
namespace a {
void First() { OsslCall gate; X509_free(nullptr); }
}  // namespace a
namespace b {
void Second() { X509_free(nullptr); }
}  // namespace b
""", [6]),
    "a gate at a function's start covers its loops and branches": ("""
void Outer(int n) {
  OsslCall gate;
  for (int i = 0; i < n; ++i) {
    if (i) { X509_free(nullptr); } else { EVP_MD_CTX_free(nullptr); }
  }
  [&] { BN_free(nullptr); }();
}
""", []),
    "each function with its own gate": ("""
void First() { OsslCall gate; X509_free(nullptr); }
void Second() { OsslCall gate(); X509_free(nullptr); }
""", []),
}


@pytest.mark.parametrize("name", list(GATE_REACH))
def test_a_gate_reaches_the_end_of_its_block_and_no_further(tmp_path, name):
    source, lines = GATE_REACH[name]
    result = run(make_tree(tmp_path, {"libclient/certs/reach.cpp": source}))
    assert result.returncode == (1 if lines else 0), result.stdout
    assert sorted({n[1] for n in named(result)}) == lines, result.stdout


def test_a_deleter_named_outside_a_block_counts_as_a_call_outside(tmp_path):
    tree = make_tree(tmp_path, {
        "common/ptrs.h": "using X509Ptr = VQUniquePtr<X509, &X509_free>;\n",
        "engines/pkcs11/object/deleters.cpp": "struct KeyFree {\n  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }\n};\n",
    })
    result = run(tree)
    assert result.returncode == 1
    assert [(n[0], n[3]) for n in named(result)] == [
        ("common/ptrs.h", "X509_free"), ("engines/pkcs11/object/deleters.cpp", "EVP_PKEY_free")]


def test_types_constants_comments_strings_tests_and_programs_are_no_calls(tmp_path):
    tree = make_tree(tmp_path, {
        "libclient/transport/types.cpp": (
            "// d2i_X509 in a comment, /* SSL_read */ too\n"
            "const char* text = \"EVP_DigestInit_ex\";\n"
            "EVP_PKEY* key = nullptr; SSL_CTX* ctx = nullptr; int e = SSL_ERROR_WANT_READ;\n"
            "unsigned char md[EVP_MAX_MD_SIZE]; STACK_OF(X509)* chain = nullptr;\n"
            "void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }\n"),
        "libclient/transport/tls_io_test.cpp": "void T() { SSL_read(ssl, buf, 1); }\n",
        "libclient/auth/testing/fake.h": "void F() { EVP_MD_CTX_new(); }\n",
        "apps/vkshell/main.cpp": "void M() { SSL_CTX_new(TLS_client_method()); }\n",
    })
    result = run(tree)
    assert result.returncode == 0, result.stdout


def test_one_shot_digests_and_stack_functions_are_calls(tmp_path):
    tree = make_tree(tmp_path, {"libclient/skeep/names.cpp": (
        "void N(const unsigned char* d, size_t n, unsigned char* out, STACK_OF(X509)* s) {\n"
        "  SHA256(d, n, out);\n  sk_X509_pop_free(s, X509_free);\n}\n")})
    result = run(tree)
    assert [(n[1], n[3]) for n in named(result)] == [(2, "SHA256"), (3, "X509_free"), (3, "sk_X509_pop_free")]


def test_the_allow_list_leaves_out_a_file_or_one_function_and_must_stay_true(tmp_path):
    files = {
        "libclient/certs/convert.cpp": "void C() { X509_free(X509_new()); }\n",
        "engines/engine_openssl/method.cpp": "int S() { return RSA_size(nullptr); }\nvoid E() { ERR_clear_error(); }\n",
    }
    allow = ("libclient/certs/convert.cpp | * | a local conversion\n"
             "engines/engine_openssl/method.cpp | RSA_size | the application's call\n")
    result = run(make_tree(tmp_path / "a", files, allow))
    assert result.returncode == 1
    assert [(n[0], n[3]) for n in named(result)] == [("engines/engine_openssl/method.cpp", "ERR_clear_error")]

    # An entry that matches nothing fails, as does one without its reason.
    stale = allow + "engines/engine_openssl/method.cpp | ERR_clear_error | the application's call\n" \
                    "libclient/gone.cpp | * | removed since\n"
    result = run(make_tree(tmp_path / "b", files, stale))
    assert result.returncode == 1
    assert "'libclient/gone.cpp | *' names no OpenSSL call outside the gate" in result.stdout
    assert len(result.stdout.splitlines()) == 1
    result = run(make_tree(tmp_path / "c", files, allow + "libclient/x.cpp | *\n"))
    assert result.returncode == 1
    assert "want 'file | OpenSSL function or * | reason'" in result.stdout


def exported_openssl_functions():
    """Every function libcrypto and libssl export, from their own symbol
    tables (nm -D): the names the check must know, whatever their form."""
    listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    paths = {}
    for line in listing.splitlines():
        for lib in ("libcrypto.so.3", "libssl.so.3"):
            if line.strip().startswith(lib + " ") and "x86-64" in line and lib not in paths:
                paths[lib] = line.rsplit("=> ", 1)[1].strip()
    assert len(paths) == 2, listing
    symbols = subprocess.run(["nm", "-D", "--defined-only", *paths.values()],
                             capture_output=True, text=True, check=True).stdout
    names = set()
    for line in symbols.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in ("T", "W"):
            names.add(parts[2].split("@")[0])
    return sorted(names)


# Each OpenSSL function is a call, whatever its prefix: the certificate
# extensions' (X509V3_, X509v3_), key forms (RSAPublicKey_dup, DHparams_dup),
# hash tables (lh_), names without a lowercase letter (PKCS5_PBKDF2_HMAC).
def test_every_function_openssl_exports_is_a_call(tmp_path):
    functions = exported_openssl_functions()
    assert len(functions) > 4000
    text = "".join(f"void F{i}() {{ {name}(); }}\n" for i, name in enumerate(functions))
    result = run(make_tree(tmp_path, {"engines/pkcs11/object/all.cpp": text}))
    missed = sorted(set(functions) - {n[3] for n in named(result)} - {"OPENSSL_cleanse"})
    assert missed == [], f"{len(missed)} not seen as calls: {missed[:40]}"
