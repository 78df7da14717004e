# SPDX-License-Identifier: Apache-2.0
"""Every HSM result code the simulator answers with, and its one error type.

Handlers raise HsmError(code, why); the registry turns it into the device's
error reply {0xFFFFFFFF, 0x80000000 | code} and a log line with the reason.
Names are the device's own.
"""

D_ERR_UNKNOWN = 5000
D_ERR_ACCESS_DENIED = 5002
D_ERR_CANNOT_OPEN_OBJ = 5004
D_ERR_INVALID_CTX = 5007
D_ERR_INVALID_OPERATION = 5008
D_ERR_INVALID_KEY = 5009
D_ERR_OBJ_NOT_EXPORTABLE = 5012
D_ERR_USR_ALREADY_EXISTS = 5013
D_ERR_INVALID_USR_NAME = 5014
D_ERR_NOT_IMPLEMENTED = 5019
D_ERR_USR_NOT_FOUND = 5020
D_ERR_INVALID_PAYLOAD = 5021
D_ERR_OBJ_ALREADY_EXISTS = 5022
D_ERR_INVALID_OBJ_NAME = 5023
D_ERR_CANNOT_RESTORE_BACKUP_BLOB = 5027
D_ERR_INVALID_BACKUP_PIN_OR_LEN = 5028
D_ERR_INVALID_CERTIFICATE = 5030
D_ERR_UPACK_VERIFY_FAILED = 5034
D_ERR_CERT_REVOKED = 5040
D_ERR_INVALID_CRL_SIGN = 5045
D_ERR_INVALID_SIGNATURE = 5107
D_ERR_ACCESS_DENIED_USR_BLOCKED = 5120
D_ERR_NON_APPROVED_OPERATION = 5123
D_ERR_ACCESS_DENIED_OBJ_BLOCKED = 5124
D_ERR_PWD_EXPIRED = 5178
D_ERR_CANNOT_GEN_RSA_KEY = 5502
D_ERR_CANNOT_GEN_ECC_CURVE = 5503
D_ERR_INVALID_HASH = 5537

# The device drops the connection after answering with one of these, and the
# client counts on it (it never reuses such a session).
CLOSING_ERRORS = frozenset({D_ERR_ACCESS_DENIED, D_ERR_ACCESS_DENIED_USR_BLOCKED, D_ERR_NOT_IMPLEMENTED,
                            D_ERR_NON_APPROVED_OPERATION})

# Limits of what the device accepts in one request.
MAX_CHUNK = 2048          # a hash data chunk, random bytes asked at once
MAX_ONE_SHOT_DATA = 1192  # data of a one-shot symmetric operation (request 26)
SHORT_ID_FIELD = 33       # object id field for names of 1 to 32 characters
LONG_ID_FIELD = 50        # ... and for names of 33 to 49 characters


class HsmError(Exception):
    """Answered to the client as the HSM's error reply."""

    def __init__(self, code, why=""):
        super().__init__(f"{code} {why}")
        self.code = code
