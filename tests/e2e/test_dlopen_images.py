# SPDX-License-Identifier: Apache-2.0
"""The images other programs load with dlopen (the PKCS#11 module by
pkcs11-tool, p11-kit and PyKCS11, the engine by openssl, the library by a
program that finds it at run time) load in a fresh process that has none of
them yet: the process's static thread storage is no bigger than glibc makes
it, and an image that asks for its thread storage there is refused with
"cannot allocate memory in static TLS block"."""
import os
import subprocess

import pytest

from time_bounds import bound

LOAD = "import ctypes, sys\nctypes.CDLL(sys.argv[1])\nprint('loaded')\n"

IMAGES = [
    ("PKCS#11 module", ("engines", "pkcs11", "libvoraxp11.so")),
    ("OpenSSL engine", ("engines", "engine_openssl", "velkor.so")),
    ("library", ("libclient", "libvoraxlib.so")),
    ("provider", ("engines", "csp", "libvoraxcsp.so")),
]


@pytest.mark.parametrize("name,parts", IMAGES, ids=[name for name, _ in IMAGES])
def test_an_image_loads_with_dlopen_in_a_fresh_process(build_dir, name, parts):
    path = os.path.join(build_dir, *parts)
    assert os.path.exists(path), f"{name} not built: {path}"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(["/usr/bin/python3", "-c", LOAD, path], env=env, capture_output=True, text=True,
                          timeout=bound(30))
    assert done.returncode == 0 and done.stdout.strip() == "loaded", f"{name}: {done.stderr.strip()}"
