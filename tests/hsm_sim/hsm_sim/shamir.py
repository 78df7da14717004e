# SPDX-License-Identifier: Apache-2.0
"""Shamir secret sharing over GF(2^8) (the field of AES: x^8 + x^4 + x^3 + x + 1).

Every byte of a secret is the constant term of its own random polynomial of
degree m - 1; share x (1 to 255) holds the value of every polynomial at x.
Any m shares give the secret back by Lagrange interpolation at 0; fewer give
bytes unrelated to it.
"""
import os

_EXP = [0] * 512
_LOG = [0] * 256


def _init_tables():
    x = 1
    for i in range(255):
        _EXP[i] = x
        _LOG[x] = i
        # multiply by the generator 3: x * 2 ^ x
        x2 = x << 1
        if x2 & 0x100:
            x2 ^= 0x11B
        x = x2 ^ x
    for i in range(255, 512):
        _EXP[i] = _EXP[i - 255]


_init_tables()


def mul(a, b):
    if a == 0 or b == 0:
        return 0
    return _EXP[_LOG[a] + _LOG[b]]


def div(a, b):
    if b == 0:
        raise ZeroDivisionError("division by 0 in GF(2^8)")
    if a == 0:
        return 0
    return _EXP[(_LOG[a] - _LOG[b]) % 255]


def _eval(coeffs, x):
    y = 0
    for c in reversed(coeffs):
        y = mul(y, x) ^ c
    return y


def split(secret, m, n):
    """n shares (x, bytes) of which any m give secret back."""
    if not 2 <= m <= n <= 255:
        raise ValueError(f"threshold {m} of {n}")
    polys = [[b] + list(os.urandom(m - 1)) for b in secret]
    return [(x, bytes(_eval(p, x) for p in polys)) for x in range(1, n + 1)]


def combine(shares):
    """The secret from shares [(x, bytes)]: distinct non-zero x, equal lengths."""
    xs = [x for x, _ in shares]
    if len(set(xs)) != len(xs) or 0 in xs:
        raise ValueError("share positions repeat or are 0")
    length = len(shares[0][1])
    if any(len(y) != length for _, y in shares):
        raise ValueError("shares of different lengths")
    out = bytearray(length)
    for i, (xi, yi) in enumerate(shares):
        # Lagrange basis at 0: prod x_j / (x_j - x_i); subtraction is xor.
        num, den = 1, 1
        for j, xj in enumerate(xs):
            if j != i:
                num = mul(num, xj)
                den = mul(den, xj ^ xi)
        w = div(num, den)
        for k in range(length):
            out[k] ^= mul(w, yi[k])
    return bytes(out)
