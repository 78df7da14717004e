# SPDX-License-Identifier: Apache-2.0
"""New RSA keys, from primes kept for the test run when it asks for it.

Searching for the primes is nearly all of an RSA key generation's cost (a
fifth of a second for 2048 bits, seconds for 4096), and the tests start
thousands of simulators that each make a few keys. With HSM_SIM_PRIME_POOL
naming a folder, the primes of the first keys of each size and exponent are
kept there (PRIME_COUNT of them, shared by every simulator of the run, under
a file lock), and later keys are made of two of them drawn at random: real
keys, their private part computed as a generation computes it, never the
same pair twice in one simulator. Without the variable every key is
generated from scratch.
"""
import fcntl
import math
import os
import random
import threading

from cryptography.hazmat.primitives.asymmetric import rsa

POOL_ENV = "HSM_SIM_PRIME_POOL"
PRIME_COUNT = 32

_lock = threading.Lock()
_used_pairs = set()   # (bits, exponent, p, q) made by this simulator
_rng = random.SystemRandom()


def _pool_path(folder, bits, exponent):
    return os.path.join(folder, f"rsa-{bits}-{exponent}.primes")


def _read_primes(path):
    try:
        with open(path, "r", encoding="ascii") as f:
            fcntl.flock(f, fcntl.LOCK_SH)
            text = f.read()
    except FileNotFoundError:
        return []
    primes = []
    for line in text.splitlines():
        line = line.strip()
        if line:
            primes.append(int(line, 16))
    return primes


def _add_primes(path, primes):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "a", encoding="ascii") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write("".join(f"{p:x}\n" for p in primes))
        f.flush()


_unchecked_backend = None


def _key_of_pool_numbers(numbers):
    """The private key of numbers made from two of the pool's primes.

    The library checks every RSA key it is given, testing both primes again:
    most of the cost of a key made from known primes (a thirtieth of a second
    at 2048 bits, a quarter at 4096, on every key a test asks for). The
    pool's primes come from the library's own prime search, so where the
    library lets a caller skip that check, these keys skip it; a key a
    client sends is still checked (it never comes here)."""
    global _unchecked_backend
    try:
        return numbers.private_key(unsafe_skip_rsa_key_validation=True)
    except TypeError:
        pass  # a library without the argument
    if _unchecked_backend is None:
        try:
            from cryptography.hazmat.backends.openssl.backend import Backend
            candidate = Backend()
            if not hasattr(candidate, "_rsa_skip_check_key"):
                raise AttributeError("_rsa_skip_check_key")
            candidate._rsa_skip_check_key = True
            _unchecked_backend = candidate
        except (ImportError, AttributeError, TypeError):
            _unchecked_backend = False
    if _unchecked_backend:
        return _unchecked_backend.load_rsa_private_numbers(numbers)
    return numbers.private_key()


def _from_primes(p, q, exponent):
    lam = (p - 1) * (q - 1) // math.gcd(p - 1, q - 1)
    d = pow(exponent, -1, lam)
    public = rsa.RSAPublicNumbers(exponent, p * q)
    return _key_of_pool_numbers(rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                                      rsa.rsa_crt_iqmp(p, q), public))


def new_key(exponent, bits):
    """A new RSA private key of this size and public exponent (ValueError as
    the library raises it for sizes or exponents it refuses)."""
    folder = os.environ.get(POOL_ENV)
    if not folder or bits % 2:
        return rsa.generate_private_key(public_exponent=exponent, key_size=bits)
    path = _pool_path(folder, bits, exponent)
    primes = _read_primes(path)
    if len(primes) >= PRIME_COUNT:
        with _lock:
            for _ in range(16):
                p, q = _rng.sample(primes, 2)
                if p == q or (p * q).bit_length() != bits:
                    continue
                p, q = max(p, q), min(p, q)
                if (bits, exponent, p, q) in _used_pairs:
                    continue
                _used_pairs.add((bits, exponent, p, q))
                return _from_primes(p, q, exponent)
    key = rsa.generate_private_key(public_exponent=exponent, key_size=bits)
    numbers = key.private_numbers()
    with _lock:
        _used_pairs.add((bits, exponent, max(numbers.p, numbers.q), min(numbers.p, numbers.q)))
    if len(primes) < PRIME_COUNT:
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            _add_primes(path, [numbers.p, numbers.q])
        except OSError:
            pass  # the pool is only a saving
    return key
