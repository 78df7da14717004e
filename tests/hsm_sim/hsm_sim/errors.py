"""HSM result codes the simulator answers with."""

D_ERR_UNKNOWN = 5000
D_ERR_ACCESS_DENIED = 5002
D_ERR_INVALID_OPERATION = 5008
D_ERR_NOT_IMPLEMENTED = 5019
D_ERR_USR_NOT_FOUND = 5020
D_ERR_INVALID_PAYLOAD = 5021
D_ERR_NON_APPROVED_OPERATION = 5123

# The device drops the connection after answering with one of these, and the
# client counts on it (it never reuses such a session).
CLOSING_ERRORS = frozenset({D_ERR_ACCESS_DENIED, D_ERR_NOT_IMPLEMENTED, D_ERR_NON_APPROVED_OPERATION})
