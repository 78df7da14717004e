# SPDX-License-Identifier: Apache-2.0
"""Reads a cloud key-transfer JSON document the way a key vault would and
checks it against what the test knows.

    python3 byok_check.py DOC.json VAULT_KEY.pem KID EXPECTED [GENERATOR]

DOC.json is the document; VAULT_KEY.pem the vault's RSA private key; KID the
key-exchange key id the document must name; EXPECTED the target key as
the vault must recover it: "spki:HEX", a DER SubjectPublicKeyInfo for a key
pair (the private key found in the document must have this public key), or
"key:HEX", the bytes of a symmetric key. GENERATOR, when given, is the generator text the
document must carry. Exit status 0 and "OK" when everything holds.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap_with_padding


def fail(why):
    print(f"FAIL: {why}")
    sys.exit(1)


def main(argv):
    doc_path, vault_pem, kid, expected_arg = argv[1:5]
    generator = argv[5] if len(argv) > 5 else None
    with open(doc_path, encoding="utf-8") as f:
        doc = json.load(f)
    if list(doc) != ["schema_version", "header", "ciphertext", "generator"]:
        fail(f"members {list(doc)}")
    if doc["schema_version"] != "1.0.0":
        fail("schema_version")
    if doc["header"] != {"kid": kid, "alg": "dir", "enc": "CKM_RSA_AES_KEY_WRAP"} or list(doc["header"]) != [
            "kid", "alg", "enc"]:
        fail(f"header {doc['header']}")
    if generator is not None and doc["generator"] != generator:
        fail(f"generator {doc['generator']!r}")
    text = doc["ciphertext"]
    if any(c in text for c in "+/="):
        fail("ciphertext is not unpadded Base64url")
    blob = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    with open(vault_pem, "rb") as f:
        vault = serialization.load_pem_private_key(f.read(), None)
    k = vault.key_size // 8
    oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    aes_key = vault.decrypt(blob[:k], oaep)
    material = aes_key_unwrap_with_padding(aes_key, blob[k:])
    kind, _, expected_hex = expected_arg.partition(":")
    expected = bytes.fromhex(expected_hex)
    if kind == "spki":
        key = serialization.load_der_private_key(material, None)
        got = key.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    else:
        got = material
    if got != expected:
        fail("the recovered key is not the target key")
    print("OK")


if __name__ == "__main__":
    main(sys.argv)
