# SPDX-License-Identifier: Apache-2.0
"""The RSA keys made from the run's kept primes: real keys of the size and
exponent asked, never twice the same in one simulator, and the same keys
without a pool."""
import subprocess

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from hsm_sim import rsa_pool


def openssl_checks(key):
    """openssl's own check of the private key's parts (primes, d, CRT values)."""
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
    out = subprocess.run(["openssl", "rsa", "-inform", "DER", "-check", "-noout"], input=der,
                         capture_output=True, check=True).stdout
    return b"RSA key ok" in out


@pytest.mark.parametrize("pooled", [False, True])
@pytest.mark.parametrize("exponent,bits", [(65537, 2048), (3, 1024), (65537, 1976)])
def test_keys_are_whole_distinct_and_of_the_size_asked(tmp_path, monkeypatch, pooled, exponent, bits):
    if pooled:
        monkeypatch.setenv(rsa_pool.POOL_ENV, str(tmp_path / "pool"))
    else:
        monkeypatch.delenv(rsa_pool.POOL_ENV, raising=False)
    count = rsa_pool.PRIME_COUNT // 2 + 8 if pooled else 3  # past the point where the pool is full
    keys = [rsa_pool.new_key(exponent, bits) for _ in range(count)]
    moduli = {k.public_key().public_numbers().n for k in keys}
    assert len(moduli) == count
    for key in keys[-3:]:
        numbers = key.private_numbers()
        assert key.key_size == bits and numbers.public_numbers.e == exponent
        assert numbers.p * numbers.q == numbers.public_numbers.n
        signature = key.sign(b"message", padding.PKCS1v15(), hashes.SHA256())
        key.public_key().verify(signature, b"message", padding.PKCS1v15(), hashes.SHA256())
        assert openssl_checks(key)
    pool = tmp_path / "pool" / f"rsa-{bits}-{exponent}.primes"
    assert pool.exists() == pooled
    if pooled:
        assert len(pool.read_text().split()) >= rsa_pool.PRIME_COUNT
