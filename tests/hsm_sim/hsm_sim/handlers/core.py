# SPDX-License-Identifier: Apache-2.0
"""Session-level requests that every connection may send."""
from .. import framing
from . import handler

PROBE = 1
INFO_MARKER = 0xFFFFF6BD

# A list of NUL-terminated texts ended by an empty one; the first names the
# device and its firmware version, which the client reads to gate features.
FIRMWARE_VERSION = "6.10.0.0"
INFO_TEXTS = (f"Dori Vovuda Davoze {FIRMWARE_VERSION}", "model=SIM-1", "serial=SIM0000001")


def info_text():
    return b"".join(t.encode() + b"\0" for t in INFO_TEXTS) + b"\0"


@handler(PROBE, marker=True, anonymous=True)
def probe(conn, request):
    """Keep-alive probe; with the information marker it also returns the information text."""
    if request.length_field == INFO_MARKER:
        return framing.message(0, info_text())
    return framing.pack_header(0, 0)
