# SPDX-License-Identifier: Apache-2.0
"""PKCS#11 metadata documents cross between the library's JSON code and
Python's json module in both directions (through ctypes on libvoraxlib.so)."""
import ctypes
import json
import os

import pytest

D_SUCCESS = 0
D_JSON_PARSE_ERROR = 1063

CKA_CLASS = 2
CKA_LABEL = 27
CKA_ID = 28
CKA_SIGN = 20
HSM_OBJ_LEN = 505


@pytest.fixture(scope="module")
def lib(build_dir):
    path = os.path.join(build_dir, "libclient", "libvoraxlib.so")
    assert os.path.exists(path), path
    so = ctypes.CDLL(path)
    u32 = ctypes.c_uint32
    so.DCreateObjMetadata.argtypes = [ctypes.POINTER(ctypes.c_void_p), u32]
    so.DDestroyObjMetadata.argtypes = [ctypes.POINTER(ctypes.c_void_p), u32]
    so.DSetObjMetadata.argtypes = [ctypes.c_void_p, u32, ctypes.c_void_p, u32, u32]
    so.DGetObjMetadataJson.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(u32), u32]
    so.DSetObjMetadataJson.argtypes = [ctypes.c_void_p, ctypes.c_char_p, u32, u32]
    return so


class Meta:
    def __init__(self, so):
        self.so = so
        self.handle = ctypes.c_void_p()
        assert so.DCreateObjMetadata(ctypes.byref(self.handle), 0) == D_SUCCESS

    def close(self):
        self.so.DDestroyObjMetadata(ctypes.byref(self.handle), 0)

    def set_json(self, text: bytes) -> int:
        return self.so.DSetObjMetadataJson(self.handle, text, len(text), 0)

    def get_json(self) -> bytes:
        size = ctypes.c_uint32(0)
        assert self.so.DGetObjMetadataJson(self.handle, None, ctypes.byref(size), 0) == D_SUCCESS
        buf = ctypes.create_string_buffer(size.value)
        assert self.so.DGetObjMetadataJson(self.handle, buf, ctypes.byref(size), 0) == D_SUCCESS
        return buf.raw[: size.value]

    def set_bytes(self, attr: int, data: bytes) -> int:
        buf = ctypes.create_string_buffer(data, len(data))
        return self.so.DSetObjMetadata(self.handle, attr, buf, len(data), 0)


@pytest.fixture
def meta(lib):
    m = Meta(lib)
    yield m
    m.close()


# Documents without floats: the library's compact text equals Python's.
PYTHON_DOCS = [
    {},
    {"CKA_CLASS": 3, "CKA_LABEL": "key one", "CKA_SIGN": 1, "CKA_ID": "0A1B2C"},
    {"s": "quote \" backslash \\ slash / tab \t nl \n cr \r ff \f bs \b ctl \x01\x1f del \x7f"},
    {"s": "caf\u00e9 \u20ac \u4e2d\u6587 \U0001F600 \U0010FFFF"},
    {"n": [0, -1, 2**31, -(2**63), 2**63 - 1], "b": [True, False, None]},
    {"nested": {"a": [[], {}, [{"b": [1, {"c": None}]}]]}, "": "empty key"},
    {"deep": json.loads("[" * 24 + "1" + "]" * 24)},  # 25 levels with the object
]


@pytest.mark.parametrize("doc", PYTHON_DOCS)
@pytest.mark.parametrize("ensure_ascii", [True, False])
@pytest.mark.parametrize("indent", [None, 2])
def test_python_documents_parse_in_library(meta, doc, ensure_ascii, indent):
    text = json.dumps(doc, ensure_ascii=ensure_ascii, indent=indent).encode("utf-8")
    assert meta.set_json(text) == D_SUCCESS
    out = meta.get_json()
    assert json.loads(out) == doc
    # Python escapes DEL, the library writes it as it is; both are valid.
    assert out == json.dumps(doc, separators=(",", ":")).replace("\\u007f", "\x7f").encode("ascii")


def test_python_floats_parse_in_library(meta):
    values = [1.5, -0.25, 100.0, 3.25, 123456.789, 0.001, 1e20, 1e300, -1.7976931348623157e308]
    text = json.dumps({"f": values}).encode()
    assert meta.set_json(text) == D_SUCCESS
    out = meta.get_json()
    assert json.loads(out) == {"f": values}
    # Fixed-point text, however large the number.
    assert b"e" not in out.lower()


def test_library_documents_parse_in_python(meta):
    label = "l\u00e9 \"q\" \\ / \t\n\x01 \U0001F600".encode("utf-8")
    assert meta.set_bytes(CKA_LABEL, label) == D_SUCCESS
    assert meta.set_bytes(CKA_ID, b"0102ABCD") == D_SUCCESS
    assert meta.set_bytes(CKA_CLASS, (4).to_bytes(4, "little")) == D_SUCCESS
    assert meta.set_bytes(CKA_SIGN, b"\x01") == D_SUCCESS
    assert meta.set_bytes(HSM_OBJ_LEN, (-5).to_bytes(8, "little", signed=True)) == D_SUCCESS
    out = meta.get_json()
    out.decode("ascii")  # every character above U+007F is escaped
    assert json.loads(out) == {
        "CKA_LABEL": label.decode("utf-8"),
        "CKA_ID": "0102ABCD",
        "CKA_CLASS": 4,
        "CKA_SIGN": 1,
        "HSM_OBJ_LEN": -5,
    }


def test_library_replaces_malformed_utf8(meta):
    assert meta.set_bytes(CKA_LABEL, b"a\xffb\xed\xa0\x80c\xef\xbf\xbf") == D_SUCCESS
    assert json.loads(meta.get_json()) == {"CKA_LABEL": "a\ufffdb\ufffdc\ufffd"}


@pytest.mark.parametrize(
    "text",
    [
        b"[1, 2]",
        b'"just a string"',
        b"42",
        b'{"a": 1,}',
        b'{"a": NaN}',
        b'{"a": Infinity}',
        b'{"a": "\\ud83d"}',
        b"{\"a\": \"tab\there\"}",
    ],
)
def test_library_refuses_what_is_not_a_metadata_object(meta, text):
    assert meta.set_json(b'{"keep":1}') == D_SUCCESS
    assert meta.set_json(text) == D_JSON_PARSE_ERROR
    assert meta.get_json() == b'{"keep":1}'
