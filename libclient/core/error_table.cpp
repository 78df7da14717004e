// SPDX-License-Identifier: Apache-2.0
// error_table.cpp - names and descriptions of every result code.
//
// Generated from the result-code list; keep rows in list order: a code that
// appears twice (5040) is answered from its first row.
#include "core/error_table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "velkor.h"

namespace vq {
namespace {

// Maps a result code to its name and description by binary search over a constant table. The rows
// stay in list order, and a separate array of row positions, sorted by code at compile time, gives
// the search its order. A lookup goes from the code through that array to a row and hands back its
// texts, or a fixed not-listed entry where the caller must always get an answer. Compile-time
// assertions pin the header's constants and the row count, so a new code touches its row, the
// header, an assertion and the count.
constexpr ErrorRow kErrorRows[] = {
    {-10, {"D_SOCKET_FAILED", "Failed to create socket."}},
    {-11, {"D_GETHOSTNAME_FAILED", "Failed to resolve HSM address."}},
    {-12, {"D_CONNECT_FAILED", "Failed to connect to the HSM."}},
    {-13, {"D_SEND_FAILED", "Failed to send data."}},
    {-14, {"D_RECV_FAILED", "Failed to receive data."}},
    {-15, {"D_INVALID_PACKAGE_SIZE", "Invalid package size."}},
    {-16, {"D_SETSOCKOPT_FAILED", "Failed to set socket options."}},
    {-17, {"D_GETSOCKOPT_FAILED", "Failed to get socket options."}},
    {-18, {"D_ALL_LOAD_BALANCE_HSM_FAILED", "All HSM in the load balance list are unavailable."}},
    {-19, {"D_RESET_BY_PEER_ERROR", "Connection reset by peer."}},
    {-20, {"D_CONNECTION_REFUSED_ERROR", "Connection refused."}},
    {-21, {"D_CONNECTION_TIMEDOUT_ERROR", "Connection timedout."}},
    {-22, {"D_NETWORK_DOWN_ERROR", "Network down."}},
    {-23, {"D_SSL_ZERO_RETURN_ERROR", "Zero return."}},
    {-24, {"D_SSL_ERROR", "SSL error."}},
    {0, {"D_SUCCESS", "Success return code."}},
    {1, {"D_SSL_CTX_NEW_FAILED", "Failed to create new SSL context."}},
    {2, {"D_SSL_NEW_FAILED", "Failed to create TLS structure."}},
    {3, {"D_SSL_CONNECT_FAILED", "Failed to initiate TLS handshake with HSM."}},
    {4, {"D_SSL_GENERAL_ERROR", "General underlying crypto library error."}},
    {5, {"D_PIX_HTTP_CACHE_FULL", "PIX HTTP connection cache is full."}},
    {101, {"D_CRL_GENERAL_ERROR", "General underlying crypto connection library error."}},
    {102, {"D_CRL_SSL_CACERT_BADFILE", "Could not load peer chain file."}},
    {103, {"D_CRL_COULDNT_RESOLVE_HOST", "Could not resolve host."}},
    {104, {"D_CRL_COULDNT_CONNECT", "Could not connect to host."}},
    {105, {"D_CRL_OPERATION_TIMEDOUT", "Operation timed out."}},
    {106, {"D_CRL_PEER_FAILED_VERIFICATION", "Failed to verify peer certificate/fingerprint."}},
    {107, {"D_CRL_SSL_CONNECT_ERROR", "Failed do SSL handshake."}},
    {108, {"D_CRL_SEND_ERROR", "Failed send data."}},
    {109, {"D_CRL_RECV_ERROR", "Failed receive data."}},
    {110, {"D_CRL_SSL_CERTPROBLEM", "Failure using the local certificate."}},
    {111, {"D_CRL_SSL_ISSUER_ERROR", "Failed to check the certificate's issuer."}},
    {112, {"D_CRL_AUTH_ERROR", "Failed authenticate."}},
    {113, {"D_CRL_GOT_NOTHING", "Nothing was returned from HTTP server."}},
    {114, {"D_CRL_UNSUPPORTED_PROTOCOL", "Unsupported protocol."}},
    {115, {"D_CRL_URL_MALFORMAT", "URL malformat."}},
    {116, {"D_CRL_WEIRD_SERVER_REPLY", "Unrecognized server reply."}},
    {117, {"D_CRL_REMOTE_ACCESS_DENIED", "Access denied to remote resource."}},
    {118, {"D_CRL_HTTP2", "Error in HTTP2 framing layer."}},
    {119, {"D_CRL_WRITE_ERROR", "Internal write callback failed."}},
    {120, {"D_CRL_READ_ERROR", "Internal send callback failed."}},
    {121, {"D_CRL_HTTP_POST_ERROR", "Error in HTTP POST."}},
    {122, {"D_CRL_ABORTED_BY_CALLBACK", "Operation aborted by internal callback."}},
    {123, {"D_CRL_TOO_MANY_REDIRECTS", "Too many redirects."}},
    {124, {"D_CRL_SSL_CIPHER", "Failed to use the specified cipher."}},
    {125, {"D_CRL_BAD_CONTENT_ENCODING", "Unrecognized content encoding."}},
    {126, {"D_CRL_LOGIN_DENIED", "Login denied."}},
    {127, {"D_CRL_INSTALL_SIGN_CALL_FAILED", "Signature calls instalation failed."}},
    {128, {"D_CRL_CERT_LOAD_FAILED", "Failed to load TLS certificate."}},
    {129, {"D_CRL_CHAIN_LOAD_FAILED", "Failed to load TLS certificate chain."}},
    {130, {"D_CRL_PRIVATE_KEY_LOAD_FAILED", "Failed to load TLS private key."}},
    {1001, {"D_INVALID_PARAM", "Invalid parameter passed to the API."}},
    {1002, {"D_INVALID_TYPE", "Invalid type passed to the API."}},
    {1003, {"D_INVALID_STATE", "The handle state is invalid."}},
    {1004, {"D_LOGGING_NOT_STARTED", "Logging not started."}},
    {1005, {"D_MORE_DATA", "More data required."}},
    {1006, {"D_INVALID_RESPONSE", "Invalid response from the HSM."}},
    {1007, {"D_INVALID_CONTEXT", "Invalid context."}},
    {1008, {"D_KEY_GEN_ERROR", "Failure at key generation."}},
    {1009, {"D_KEY_DEL_ERROR", "Falha ao remover chave."}},
    {1010, {"D_KEY_NOT_EXISTS", "Key does not exist."}},
    {1011, {"D_INVALID_DATA_LENGTH", "Invalid input data size."}},
    {1012, {"D_INVALID_KEY_ALG", "Invalid key algorithm."}},
    {1013, {"D_INVALID_PADDING", "Invalid padding."}},
    {1014, {"D_INVALID_KEY", "Invalid key."}},
    {1015, {"D_BAD_DATA", "Invalid input data."}},
    {1016, {"D_INVALID_PUBKEY", "Invalid public key."}},
    {1017, {"D_INVALID_ALG_ID", "Invalid algorithm."}},
    {1018, {"D_INVALID_HASH", "Invalid hash."}},
    {1019, {"D_INIT_HASH_FAILED", "Failed to initiate hash operation."}},
    {1020, {"D_INVALID_HASH_STATE", "Invalid hash state."}},
    {1021, {"D_END_HASH_FAILED", "Failed to end hash operation."}},
    {1022, {"D_GET_INFO_ERROR", "Failed to recover HSM informations."}},
    {1023, {"D_INVALID_PIN_LEN", "Invalid PIN length."}},
    {1025, {"D_OPEN_FILE_FAILED", "Failed to open local machine file."}},
    {1026, {"D_BACKUP_FAILED", "Failed to backup HSM."}},
    {1027, {"D_RESTORE_FAILED", "Failed to restore HSM."}},
    {1028, {"D_INVALID_CALLBACK", "Invalid callback function."}},
    {1029, {"D_NOT_IMPLEMENTED", "Functionality not implemented."}},
    {1030, {"D_AUTH_FAILED", "Authentication failed."}},
    {1031, {"D_INVALID_CLEAR_OP", "Invalid clear session operation."}},
    {1032, {"D_CHANGE_PWD_ERROR", "Failed to change user's password."}},
    {1033, {"D_PWD_SIZE_ERROR", "Invalid password size."}},
    {1034, {"D_IMPORT_KEY_ERROR", "Failed to import key."}},
    {1035, {"D_INVALID_KEY_ID", "Invalid key name."}},
    {1036, {"D_INVALID_FLAG", "Invalid flag passed to the API."}},
    {1037, {"D_INVALID_SIGNATURE", "Invalid signature."}},
    {1038, {"D_INVALID_PUB_KEY", "Invalid public key."}},
    {1039, {"D_INVALID_KEY_STATE", "Invalid key state."}},
    {1040, {"D_CREATE_USER_ERROR", "Failed to create user."}},
    {1041, {"D_NO_MORE_OBJECT", "No more objects to receive from HSM."}},
    {1042, {"D_PUT_ENV_VAR_FAILED", "Failed to set environment variable."}},
    {1043, {"D_INVALID_FILE_SIZE", "Invalid file size."}},
    {1044, {"D_INVALID_TEXT_SIZE", "Invalid text size."}},
    {1045, {"D_FILE_ACCESS_ERROR", "Failed to access file."}},
    {1046, {"D_INVALID_COUNTER", "Invalid counter."}},
    {1047, {"D_INVALID_MODE", "Invalid encryption mode."}},
    {1048, {"D_INVALID_STRUCT_ID", "Invalid structure ID."}},
    {1049, {"D_INVALID_IP_ADDRESS", "Invalid IP Address."}},
    {1050, {"D_GET_PEER_IP_ERROR", "Failed to get peer IP address."}},
    {1051, {"D_CERTIFICATE_PARSE_FAILED", "Failed to parse certificate."}},
    {1052, {"D_INVALID_KEY_PART_1", "Invalid key part 1."}},
    {1053, {"D_INVALID_KEY_PART_2", "Invalid key part 2."}},
    {1054, {"D_INVALID_KEY_PART_3", "Invalid key part 3."}},
    {1055, {"D_VERIFY_DAC_FAILED", "DAC verification failed."}},
    {1056, {"D_DEPRECATED", "This functionality is deprecated."}},
    {1057, {"D_NO_MATCHING_KEY_FOUND", "No matching key found."}},
    {1058, {"D_CALLBACK_ERROR", "Callback function failed."}},
    {1059, {"D_INTERNAL_ERROR", "Internal failure."}},
    {1060, {"D_KEY_NOT_EXPORTABLE_ERROR", "The key is not exportable."}},
    {1062, {"D_INVALID_SPB_ID", "Invalid SPB ID."}},
    {1063, {"D_JSON_PARSE_ERROR", "The JSON parse has failed."}},
    {1064, {"D_JSON_PARSE_WRONG_TYPE_ERROR", "The JSON parse has failed because of a wrong type request."}},
    {1065, {"D_JSON_SET_VALUE_ERROR", "The JSON has failed to set new value to object."}},
    {1066, {"D_JSON_UNSET_VALUE_ERROR", "The JSON has failed to unset the value from the object."}},
    {1067, {"D_JSON_VALUE_NOT_FOUND", "The JSON value was not found in the requested object."}},
    {1068, {"D_JSON_OBJ_CREATE_ERROR", "The JSON object could not be created."}},
    {1069, {"D_SLP_PARSE_ERROR", "Failed to parse server SLP response."}},
    {1070, {"D_SLP_INTERNAL_ERROR", "Failed to execute SLP operation."}},
    {1071, {"D_SLP_TOO_MANY_SERVERS_ERROR", "Failure due to excessive HSM server responses."}},
    {1072, {"D_INVALID_SERVER_VERSION", "The server version is not compatible with the operation."}},
    {1073, {"D_GENERATE_PKCS12_ERROR", "Failed to generate PKCS#12."}},
    {1074, {"D_SET_LOAD_BALANCE_LIST_ERROR", "Failed to set load balance list."}},
    {1075, {"D_OATH_BLOB_UPDATE", "The OATH blob must be updated."}},
    {1076, {"D_GZIP_DEFLATE_ERROR", "Failed to deflate buffer."}},
    {1077, {"D_HTTP_UNEXPECTED_STATUS_CODE", "Unexpected HTTP status code."}},
    {1078, {"D_BASE64_ERROR", "Base64 error."}},
    {1079, {"D_SC_READER_NOT_READY", "Smart-card reader is not ready."}},
    {1080, {"D_SC_NOT_FORMATTED", "Smart-card is not formatted."}},
    {1081, {"D_SC_INVALID_PIN", "Smart-card PIN is invalid."}},
    {1082, {"D_SC_READ_FAILED", "Smart-card read operation failed."}},
    {1083, {"D_SC_UNEXPECTED_SVMK_STATUS", "Unexpected smart-card SVMK status."}},
    {1084, {"D_SC_FAILED_USB_LIB_LOAD", "Failed to load USB library."}},
    {1085, {"D_SC_INVALID_ATR_LEN", "Invalid ATR length."}},
    {1086, {"D_SC_PIN_LOCKED", "PIN blocked."}},
    {1087, {"D_SC_KATS_NEGOTIATION_FAILED", "KATS negotiation failed."}},
    {1088, {"D_SC_CHANGE_PIN_FAILED", "PIN change failed."}},
    {1089, {"D_INVALID_DATA_FORMAT", "Data format is invalid."}},
    {1090, {"D_SC_FREEZE_FAILED", "Freeze operation failed."}},
    {1091, {"D_SC_LEGACY_CARD_NOT_SUPPORTED", "Legacy card is not supported."}},
    {1092, {"D_SC_WOULD_OVERWRITE_SVMK", "This operation would overwrite the card's SVMK."}},
    {1093, {"D_SC_INVALID_SVMK_TYPE", "Invalid SVMK type."}},
    {1094, {"D_SC_WRITE_FAILED", "Failed to write to card."}},
    {1095, {"D_SC_ERASE_FAILED", "Erase card failed."}},
    {1096, {"D_SC_SELECT_FAILED", "Select operation failed."}},
    {1097, {"D_INVALID_HSM_OP_MODE", "Invalid HSM operation mode."}},
    {1098, {"D_HSM_CERT_NOT_TRUSTED", "The HSM's certificate is not trusted for its name or address."}},
    {1099, {"D_KNOWN_HSMS_UNUSABLE", "Known-HSMs file unusable (owner, mode, folder or a line)."}},
    {1100, {"D_MALFORMED_SIGNATURE", "The HSM's reply carries a malformed signature."}},
    {2001, {"D_WSASTARTUP", "Invalid Winsock (Windows Socket) DLL version."}},
    {2002, {"D_MEMORY_ALLOC", "Memory allocation failure."}},
    {3001, {"D_KEEP_ALIVE_ERROR", "Keep alive error."}},
    {3002, {"D_RECEIVE_LOG_ERROR", "Failed to receive logs."}},
    {3003, {"D_ERROR_NOTIFY", "Notification failure from server."}},
    {5000, {"D_ERR_UNKNOWN", "Unknown condition/scenario found."}},
    {5001, {"D_ERR_NET_FAIL", "Network failure on the HSM."}},
    {5002, {"D_ERR_ACCESS_DENIED", "Security subsystem access-denied."}},
    {5003, {"D_ERR_CANNOT_CREATE_OBJ", "Object could not be created."}},
    {5004, {"D_ERR_CANNOT_OPEN_OBJ", "Object could not be opened."}},
    {5005, {"D_ERR_CANNOT_DEL_OBJ", "Object could not be deleted."}},
    {5006, {"D_ERR_CANNOT_ALLOC_RES", "Resource could not be allocated."}},
    {5007, {"D_ERR_INVALID_CTX", "Invalid context."}},
    {5008, {"D_ERR_INVALID_OPERATION", "Invalid operation."}},
    {5009, {"D_ERR_INVALID_KEY", "Invalid key."}},
    {5010, {"D_ERR_NO_TLS_USED", "Requested operation must be made through encrypted channel."}},
    {5011, {"D_ERR_CANNOT_CHANGE_PWD", "Password could not be changed."}},
    {5012, {"D_ERR_OBJ_NOT_EXPORTABLE", "Object is not exportable."}},
    {5013, {"D_ERR_USR_ALREADY_EXISTS", "User already exists."}},
    {5014, {"D_ERR_INVALID_USR_NAME", "Invalid user name."}},
    {5015, {"D_ERR_CANNOT_CREATE_USR", "User could not be created."}},
    {5016, {"D_ERR_NO_MORE_LOG_SLOTS", "No more log slots available."}},
    {5017, {"D_ERR_CANNOT_DELETE_USR", "User could not be deleted."}},
    {5018, {"D_ERR_CANNOT_DELETE_MASTER", "The master user cannot be deleted."}},
    {5019, {"D_ERR_NOT_IMPLEMENTED", "Operation not implemented."}},
    {5020, {"D_ERR_USR_NOT_FOUND", "User not found."}},
    {5021, {"D_ERR_INVALID_PAYLOAD", "Invalid payload."}},
    {5022, {"D_ERR_OBJ_ALREADY_EXISTS", "Object already exists."}},
    {5023, {"D_ERR_INVALID_OBJ_NAME", "Invalid object name."}},
    {5024, {"D_ERR_OBJ_IN_USE", "Object is in use."}},
    {5025, {"D_ERR_CANNOT_WRITE_BACKUP_BLOB", "Backup blob could not be written."}},
    {5026, {"D_ERR_CANNOT_OPEN_BACKUP_BLOB", "Backup blob could not be opened."}},
    {5027, {"D_ERR_CANNOT_RESTORE_BACKUP_BLOB", "Backup blob could not be restored."}},
    {5028, {"D_ERR_INVALID_BACKUP_PIN_OR_LEN", "Invalid backup PIN or PIN length."}},
    {5029, {"D_ERR_INVALID_XML_SIGNATURE", "Invalid XML signature."}},
    {5030, {"D_ERR_INVALID_CERTIFICATE", "Invalid certificate."}},
    {5031, {"D_ERR_VERIFY_XML_FAILED", "XML verification failed."}},
    {5032, {"D_ERR_INVALID_XML", "Invalid XML."}},
    {5033, {"D_ERR_SIGN_XML_FAILED", "XML signing failed."}},
    {5034, {"D_ERR_UPACK_VERIFY_FAILED", "Update pack verification failed."}},
    {5035, {"D_ERR_CANNOT_TRUNCATE_LOG", "Log could not be truncated."}},
    {5036, {"D_ERR_CANNOT_BACKUP_OLD_LOG", "Old log could not be backed up."}},
    {5037, {"D_ERR_CERTIFICATE_EXPIRED", "Certificate expired."}},
    {5038, {"D_ERR_CERTIFICATE_FAILED", "Certificate check failed."}},
    {5039, {"D_ERR_CERTIFICATE_NOT_FOUND", "Certificate not found."}},
    {5040, {"D_ERR_CERTIFICATE_REVOKED", "Certificate revoked."}},
    {5040, {"D_ERR_CERT_REVOKED", "Certificate revoked."}},
    {5041, {"D_ERR_CERTIFICATE_ISSUER_FAILED", "Certificate issuer check failed."}},
    {5042, {"D_ERR_CERTIFICATE_NOT_YET_VALID", "Certificate not yet valid."}},
    {5043, {"D_ERR_CERT_EXPIRED_SIGN_VALID", "Certificate expired, signature valid."}},
    {5044, {"D_ERR_CRL_EXPIRED", "CRL expired."}},
    {5045, {"D_ERR_INVALID_CRL_SIGN", "Invalid CRL signature."}},
    {5046, {"D_ERR_CRL_CERT_MISMATCH", "CRL does not match the certificate."}},
    {5047, {"D_ERR_CERT_REVOKED_LIBCLIENT_FIX1", "Certificate revoked."}},
    {5048, {"D_ERR_ACCESS_DENIED_TOKEN_NOT_NEEDED", "Access denied: access token not needed."}},
    {5049, {"D_ERR_ACCESS_DENIED_TOKEN_NEEDED", "Access denied: access token needed."}},
    {5050, {"D_ERR_CERT_REVOKED_CRL_VAL_UNUSED", "Certificate revoked, CRL validation not used."}},
    {5051, {"D_ERR_CERT_VALID_CRL_VAL_UNUSED", "Certificate valid, CRL validation not used."}},
    {5052, {"D_ERR_CANNOT_PARSE_XML", "XML could not be parsed."}},
    {5053, {"D_ERR_CANNOT_CREATE_XML_SIG_TEMPL", "XML signature template could not be created."}},
    {5054, {"D_ERR_CANNOT_ADD_XML_SIG_TEMPL_REF", "XML signature template reference could not be added."}},
    {5055, {"D_ERR_CANNOT_ADD_XML_SIG_TEMPL_TRANS", "XML signature template transform could not be added."}},
    {5056, {"D_ERR_CANNOT_ADD_XML_SIG_KEY_INFO", "XML signature key information could not be added."}},
    {5057, {"D_ERR_CANNOT_ADD_XML_SIG_KEY_CERT", "XML signature key certificate could not be added."}},
    {5058, {"D_ERR_CANNOT_ALLOC_XML_SIG_CTX", "XML signature context could not be allocated."}},
    {5059, {"D_ERR_CANNOT_PARSE_DER_PRIV_KEY", "DER private key could not be parsed."}},
    {5060, {"D_ERR_XML_CANNOT_LOAD_PRIV_KEY", "XML: private key could not be loaded."}},
    {5061, {"D_ERR_XML_CANNOT_LOAD_CERT", "XML: certificate could not be loaded."}},
    {5062, {"D_ERR_XML_CANNOT_CREATE_KEY_MNG", "XML: key manager could not be created."}},
    {5063, {"D_ERR_XML_CANNOT_INIT_KEY_MNG", "XML: key manager could not be initialised."}},
    {5064, {"D_ERR_XML_CANNOT_LOAD_TRUSTED_CERTS", "XML: trusted certificates could not be loaded."}},
    {5065, {"D_ERR_XML_SIG_NODE_NOT_FOUND", "XML signature node not found."}},
    {5066, {"D_ERR_XML_CERT_NODE_NOT_FOUND", "XML certificate node not found."}},
    {5067, {"D_ERR_XML_CANNOT_DECODE_CERT_NODE", "XML certificate node could not be decoded."}},
    {5068, {"D_ERR_CANNOT_PARSE_DER_CERT", "DER certificate could not be parsed."}},
    {5069, {"D_ERR_DEPRECATED_XML_COMPRESS", "XML compression is deprecated."}},
    {5070, {"D_ERR_INVALID_CERTIFICATE_NULL_RES", "Invalid certificate (null result)."}},
    {5071, {"D_ERR_CANNOT_RECREATE_MASTER", "The master user cannot be recreated."}},
    {5072, {"D_ERR_CANNOT_CREATE_USR_STORAGE1", "User storage could not be created (stage 1)."}},
    {5073, {"D_ERR_CANNOT_CREATE_USR_STORAGE2", "User storage could not be created (stage 2)."}},
    {5074, {"D_ERR_CANNOT_CREATE_USR_DEFAULT_ACL", "User default ACL could not be created."}},
    {5075, {"D_ERR_CANNOT_ALLOC_CTX", "Context could not be allocated."}},
    {5076, {"D_ERR_CANNOT_LOAD_PRIV_KEY", "Private key could not be loaded."}},
    {5077, {"D_ERR_CANNOT_DECODE_PUB_KEY", "Public key could not be decoded."}},
    {5078, {"D_ERR_CANNOT_GENERATE_RND_DATA", "Random data could not be generated."}},
    {5079, {"D_ERR_SYSTEM_EXHAUSTED", "System resources exhausted."}},
    {5080, {"D_ERR_RSA_POWER_SIGN_FAILED", "RSA power-on signature test failed."}},
    {5081, {"D_ERR_CANNOT_DEMOTE_MASTER", "The master user cannot be demoted."}},
    {5100, {"D_ERR_CANNOT_GET_SYS_INFO", "System information could not be read."}},
    {5101, {"D_ERR_CANNOT_ALLOC_UPACK_ID", "Update pack ID could not be allocated."}},
    {5102, {"D_ERR_CANNOT_ALLOC_UPACK_PATH", "Update pack path could not be allocated."}},
    {5103, {"D_ERR_CANNOT_WRITE_UPACK_OBJ", "Update pack object could not be written."}},
    {5104, {"D_ERR_INVALID_CRL", "Invalid CRL."}},
    {5105, {"D_ERR_OPERATION_FAILED", "Operation failed."}},
    {5106, {"D_ERR_GET_USR_ACL_FAILED", "User ACL could not be read."}},
    {5107, {"D_ERR_INVALID_SIGNATURE", "Invalid signature."}},
    {5108, {"D_ERR_CANNOT_GENERATE_SOFT_TOKEN", "Soft token could not be generated."}},
    {5109, {"D_ERR_INVALID_SECRET", "Invalid secret."}},
    {5120, {"D_ERR_ACCESS_DENIED_USR_BLOCKED", "Security subsystem access-denied and user blocked."}},
    {5121, {"D_ERR_INVALID_IMEI", "Invalid IMEI."}},
    {5122, {"D_ERR_REPLAY_DETECTED", "Replay detected."}},
    {5123, {"D_ERR_NON_APPROVED_OPERATION", "Operation not approved in the current mode."}},
    {5124, {"D_ERR_ACCESS_DENIED_OBJ_BLOCKED", "Access denied: object blocked."}},
    {5125, {"D_ERR_DRBG_CONTINUOUS_TEST", "DRBG continuous test failed."}},
    {5126, {"D_ERR_RSA_CONTINUOUS_TEST", "RSA continuous test failed."}},
    {5127, {"D_ERR_ECC_CONTINUOUS_TEST", "ECC continuous test failed."}},
    {5128, {"D_ERR_DES_CONTINUOUS_TEST", "DES continuous test failed."}},
    {5129, {"D_ERR_AES_CONTINUOUS_TEST", "AES continuous test failed."}},
    {5130, {"D_ERR_ALT_BN128_CONTINUOUS_TEST", "ALT-BN128 continuous test failed."}},
    {5175, {"D_ERR_CANNOT_UPDATE_OBJ", "Object could not be updated."}},
    {5176, {"D_ERR_CANNOT_GET_PWD_POLICY", "Password policy could not be read."}},
    {5177, {"D_ERR_PWD_BLOCKED_BY_POLICY", "Password blocked by policy."}},
    {5178, {"D_ERR_PWD_EXPIRED", "Password expired."}},
    {5179, {"D_ERR_CERT_VALID_CRL_VAL_UNUSED_CRL_EXPIRED", "Certificate valid, CRL validation not used, CRL expired."}},
    {5180, {"D_ERR_CERT_VALID_CRL_EXPIRED", "Certificate valid, CRL expired."}},
    {5181, {"D_ERR_INVALID_CERT_SIGN", "Invalid certificate signature."}},
    {5200, {"D_ERR_CANNOT_LOAD_CORRUPTED_OBJ", "Corrupted object could not be loaded."}},
    {5230, {"D_ERR_INVALID_CERT_ISPB_MISMATCH", "Invalid certificate: ISPB mismatch."}},
    {5231, {"D_ERR_INVALID_CA", "Invalid certificate authority."}},
    {5232, {"D_ERR_OPERATION_BLOCKED_BY_SEPOL", "Operation blocked by security policy."}},
    {5303, {"D_ERR_DEPRECATED_FUNCTION", "Function deprecated."}},
    {5304, {"D_ERR_SERVER_BUSY", "Server is overloaded."}},
    {5305, {"D_ERR_SL_BE_BUSY", "Storage layer back end is busy."}},
    {5306, {"D_ERR_SVMK_MISMATCH", "SVMK mismatch."}},
    {5307, {"D_ERR_INVALID_CERT_SN_MISMATCH", "Invalid certificate: serial number mismatch."}},
    {5308, {"D_ERR_CANNOT_DEC_SYM_KEY", "Symmetric key could not be decrypted."}},
    {5309, {"D_ERR_CANNOT_REC_SYM_KEY", "Symmetric key could not be recovered."}},
    {5401, {"D_SUCCESS_CANNOT_OPEN_OBJ_AT_REPL", "Object could not be opened during replication."}},
    {5402, {"D_ERR_CANNOT_OPEN_INVALID_OBJ_AT_REPL", "Invalid object could not be opened during replication."}},
    {5500, {"D_ERR_CANNOT_SL_BE_CHECK_OBJ", "Storage layer back end could not check the object."}},
    {5501, {"D_ERR_CANNOT_WRITE_AUTH_INFO_OBJ", "Authentication information object could not be written."}},
    {5502, {"D_ERR_CANNOT_GEN_RSA_KEY", "RSA key could not be generated."}},
    {5503, {"D_ERR_CANNOT_GEN_ECC_CURVE", "ECC curve could not be generated."}},
    {5504, {"D_ERR_CANNOT_GEN_ECC_KEY", "ECC key could not be generated."}},
    {5505, {"D_ERR_CANNOT_GEN_ECC_DER", "ECC DER could not be generated."}},
    {5506, {"D_ERR_CANNOT_GEN_ECC_DER_KEY", "ECC DER key could not be generated."}},
    {5507, {"D_ERR_CANNOT_CREATE_UNKNOWN_OBJ", "Object of unknown type could not be created."}},
    {5508, {"D_ERR_CANNOT_WRITE_HSM_MODE", "HSM mode could not be written."}},
    {5509, {"D_ERR_CANNOT_WRITE_LOGIN_BLOCK_INFO", "Login block information could not be written."}},
    {5510, {"D_ERR_CANNOT_SETUP_LIVE_SYNC_OBJ", "Live sync object could not be set up."}},
    {5511, {"D_ERR_CANNOT_CREATE_LIVE_SYNC_OBJ", "Live sync object could not be created."}},
    {5512, {"D_ERR_CANNOT_OPEN_LOG", "Log could not be opened."}},
    {5513, {"D_ERR_COULD_NOT_OPEN_OBJ", "Object could not be opened."}},
    {5514, {"D_ERR_CANNOT_EXPORT_RAW_OBJ", "Raw object could not be exported."}},
    {5515, {"D_ERR_CANNOT_RENAME_OBJ", "Object could not be renamed."}},
    {5516, {"D_ERR_REPLICATION_CANNOT_OPEN_OBJ", "Replication could not open the object."}},
    {5517, {"D_ERR_CANNOT_SETUP_LIVE_SYNC_IMG", "Live sync image could not be set up."}},
    {5518, {"D_ERR_CANNOT_LOAD_LIVE_SYNC_IMG", "Live sync image could not be loaded."}},
    {5519, {"D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_USR", "Live sync user deletion could not be set up."}},
    {5520, {"D_ERR_CANNOT_DEL_LIVE_SYNC_USR", "Live sync user could not be deleted."}},
    {5521, {"D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_CONFIG", "Live sync configuration deletion could not be set up."}},
    {5522, {"D_ERR_CANNOT_DEL_LIVE_SYNC_CONFIG", "Live sync configuration could not be deleted."}},
    {5523, {"D_ERR_CANNOT_SETUP_LIVE_SYNC_CONFIG", "Live sync configuration could not be set up."}},
    {5524, {"D_ERR_CANNOT_CREATE_LIVE_SYNC_CONFIG", "Live sync configuration could not be created."}},
    {5525, {"D_ERR_CANNOT_SETUP_LIVE_SYNC_USER", "Live sync user could not be set up."}},
    {5526, {"D_ERR_CANNOT_CREATE_LIVE_SYNC_USER", "Live sync user could not be created."}},
    {5527, {"D_ERR_CANNOT_SETUP_LIVE_SYNC_ACL", "Live sync ACL could not be set up."}},
    {5528, {"D_ERR_CANNOT_CREATE_LIVE_SYNC_ACL", "Live sync ACL could not be created."}},
    {5529, {"D_ERR_CANNOT_DEL_AUTH_INFO_OBJ", "Authentication information object could not be deleted."}},
    {5530, {"D_ERR_INVALID_KEY_NULL_RES", "Invalid key (null result)."}},
    {5531, {"D_ERR_INVALID_MSG_NULL_RES", "Invalid message (null result)."}},
    {5532, {"D_ERR_CANNOT_GEN_SYM_KEY", "Symmetric key could not be generated."}},
    {5533, {"D_ERR_CANNOT_SETUP_USR_AUTH_INFO", "User authentication information could not be set up."}},
    {5534, {"D_ERR_CANNOT_BIND_USR_AUTH_INFO", "User authentication information could not be bound."}},
    {5535, {"D_ERR_CANNOT_GET_CERT_SN", "Certificate serial number could not be read."}},
    {5536, {"D_ERR_CANNOT_GET_CERT_ISPB", "Certificate ISPB could not be read."}},
    {5537, {"D_ERR_INVALID_HASH", "Invalid hash."}},
    {5538, {"D_ERR_INVALID_SIG_LEN", "Invalid signature length."}},
    {5539, {"D_ERR_INVALID_PUBKEY_LEN", "Invalid public key length."}},
    {5540, {"D_ERR_INVALID_PSKC_XML", "Invalid PSKC XML."}},
    {5541, {"D_ERR_CANNOT_FIND_PSKC_XML_NODE", "PSKC XML node not found."}},
    {5542, {"D_ERR_CANNOT_FIND_PSKC_XML_ATTR", "PSKC XML attribute not found."}},
    {5543, {"D_ERR_INVALID_PSKC_KEY_DERIVATION", "Invalid PSKC key derivation."}},
    {5544, {"D_ERR_INVALID_PSKC_KEY_DERIVATION_IT", "Invalid PSKC key derivation iteration count."}},
    {5545, {"D_ERR_INVALID_PSKC_KEY_DERIVATION_LEN", "Invalid PSKC key derivation length."}},
    {5546, {"D_ERR_INVALID_PSKC_KEY_DERIVATION_SALT_LEN", "Invalid PSKC key derivation salt length."}},
    {5547, {"D_ERR_PSKC_KEY_DERIVATION_FAILED", "PSKC key derivation failed."}},
    {5548, {"D_ERR_INVALID_PSKC_KEY_ALG", "Invalid PSKC key algorithm."}},
    {5549, {"D_ERR_INVALID_PSKC_KEY_METHOD", "Invalid PSKC key method."}},
    {5550, {"D_ERR_INVALID_OATH_EPOCH", "Invalid OATH epoch."}},
    {5551, {"D_ERR_INVALID_OATH_TIMESTEP", "Invalid OATH time step."}},
    {5552, {"D_ERR_INVALID_OATH_DRIFT", "Invalid OATH drift."}},
    {5553, {"D_ERR_INVALID_PSKC_SECRET_LEN", "Invalid PSKC secret length."}},
    {5554, {"D_ERR_UNKNOWN_PADDING_TYPE", "Unknown padding type."}},
    {5555, {"D_ERR_DATA_TOO_LARGE_FOR_MODULUS", "Data too large for the modulus."}},
    {5556, {"D_ERR_DATA_GREATER_THAN_MODULUS_LEN", "Data greater than the modulus length."}},
    {5557, {"D_ERR_PADDING_CHECK_FAILED", "Padding check failed."}},
    {5558, {"D_ERR_DATA_TOO_LARGE_FOR_KEY_SIZE", "Data too large for the key size."}},
    {5559, {"D_ERR_DATA_TOO_SMALL_FOR_KEY_SIZE", "Data too small for the key size."}},
    {5560, {"D_ERR_INVALID_TYPE1_PADDING", "Invalid type 1 padding."}},
    {5561, {"D_ERR_INVALID_TYPE2_PADDING", "Invalid type 2 padding."}},
    {5562, {"D_ERR_BAD_FIXED_HDR_PADDING", "Bad fixed header in padding."}},
    {5563, {"D_ERR_MISSING_NULL_PADDING", "Missing null separator in padding."}},
    {5564, {"D_ERR_BAD_PAD_BYTE_COUNT", "Bad padding byte count."}},
    {5565, {"D_ERR_DATA_TOO_LARGE_FOR_PADDING", "Data too large for the padding."}},
    {5566, {"D_ERR_BN_NO_INVERSE", "Big number has no inverse."}},
    {5567, {"D_ERR_STATIC_BN_CANNOT_EXPAND", "Static big number cannot expand."}},
    {5568, {"D_ERR_BN_IS_NOT_PRIME", "Big number is not prime."}},
    {5569, {"D_ERR_TOO_MANY_BN_ITERATIONS", "Too many big number iterations."}},
    {5570, {"D_ERR_BN_IS_NOT_A_SQUARE", "Big number is not a square."}},
    {5571, {"D_ERR_BN_DIV_BY_ZERO", "Big number division by zero."}},
    {5572, {"D_ERR_BN_NOT_INITIALIZED", "Big number not initialised."}},
    {5573, {"D_ERR_BN_INVALID_RANGE", "Big number out of range."}},
    {5574, {"D_ERR_BN_BAD_RECIPROCAL", "Bad big number reciprocal."}},
    {5575, {"D_ERR_BN_CALLED_WITH_EVEN_MODULUS", "Big number operation called with an even modulus."}},
    {5576, {"D_ERR_BN_INPUT_NOT_REDUCED", "Big number input not reduced."}},
    {5577, {"D_ERR_BN_TOO_MANY_TMP_VARIABLES", "Too many temporary big number variables."}},
    {5578, {"D_ERR_BN_INVALID_LEN", "Invalid big number length."}},
    {5579, {"D_ERR_BN_ENCODING_ERROR", "Big number encoding error."}},
    {5580, {"D_ERR_INVALID_PUBLIC_EXP", "Invalid public exponent."}},
    {5581, {"D_ERR_INVALID_SPB_HDR_LEN", "Invalid SPB header length."}},
    {5582, {"D_ERR_INVALID_SPB_HDR_VER", "Invalid SPB header version."}},
    {5583, {"D_ERR_INVALID_SPB_HDR_SPECIAL_TREATMENT", "Invalid SPB header special treatment."}},
    {5584, {"D_ERR_INVALID_SPB_HDR_R0", "Invalid SPB header reserved field."}},
    {5585, {"D_ERR_INVALID_SPB_HDR_DST_ASYM_ALG", "Invalid SPB header destination asymmetric algorithm."}},
    {5586, {"D_ERR_INVALID_SPB_HDR_DST_SYM_ALG", "Invalid SPB header destination symmetric algorithm."}},
    {5587, {"D_ERR_INVALID_SPB_HDR_SIGN_KEY_TYPE", "Invalid SPB header signing key type."}},
    {5588, {"D_ERR_INVALID_SPB_HDR_DST_CA", "Invalid SPB header destination CA."}},
    {5589, {"D_ERR_INVALID_SPB_HDR_SIGN_CA", "Invalid SPB header signing CA."}},
    {5590, {"D_ERR_INVALID_SIGN_CERT_SN_MISMATCH", "Invalid signing certificate: serial number mismatch."}},
    {5591, {"D_ERR_INVALID_DST_CERT_SN_MISMATCH", "Invalid destination certificate: serial number mismatch."}},
    {5592, {"D_ERR_INVALID_SPB_MSG_LEN", "Invalid SPB message length."}},
    {5593, {"D_ERR_CANNOT_PARSE_JSON", "JSON could not be parsed."}},
    {5594, {"D_ERR_INVALID_SPB_CHARSET_SIG_OK", "Invalid SPB character set, signature valid."}},
    {5595, {"D_ERR_JSON_MORE_DATA", "More JSON data required."}},
    {5596, {"D_ERR_CANNOT_VIRTUALIZE_JSON", "JSON could not be virtualised."}},
    {5597, {"D_ERR_CANNOT_CHANGE_OEM_JSON", "OEM JSON could not be changed."}},
    {5598, {"D_ERR_CANNOT_MERGE_JSON", "JSON could not be merged."}},
    {5599, {"D_ERR_INVALID_SPB_CHARSET", "Invalid SPB character set."}},
    {5600, {"D_ERR_CANNOT_GET_JSON", "JSON could not be read."}},
    {5601, {"D_ERR_INVALID_SPB_CHARSET_SIG_ERR", "Invalid SPB character set, signature invalid."}},
    {5602, {"D_ERR_INVALID_SPB_DOMAIN", "Invalid SPB domain."}},
    {5603, {"D_ERR_CANNOT_GEN_DSA_KEY", "DSA key could not be generated."}},
    {5604, {"D_ERR_DSA_CONTINUOUS_TEST", "DSA continuous test failed."}},
    {5605, {"D_ERR_CANNOT_GEN_DH_KEY", "DH key could not be generated."}},
    {5606, {"D_ERR_DH_CONTINUOUS_TEST", "DH continuous test failed."}},
    {5607, {"D_ERR_CANNOT_GEN_ML_DSA_KEY", "ML-DSA key could not be generated."}},
    {5608, {"D_ERR_CANNOT_GEN_ML_KEM_KEY", "ML-KEM key could not be generated."}},
    {5609, {"D_ERR_CANNOT_GEN_SLH_DSA_KEY", "SLH-DSA key could not be generated."}},
    {5699, {"D_ERR_KEY_CONTINUOUS_TEST", "Key continuous test failed."}},
    {5700, {"D_ERR_SERVER_STARTED", "Server already started."}},
    {5701, {"D_ERR_HSM_AUTO_TEST_FAILURE", "HSM self-test failure."}},
    {5702, {"D_ERR_SERVER_NOT_STARTED", "Server not started."}},
    {5703, {"D_ERR_UNAPPROVED_TSP_OPERATION", "Unapproved TSP operation."}},
    {5704, {"D_ERR_INVALID_LCRYPTO_R_OPERATION", "Invalid local crypto operation."}},
    {7000, {"D_ERR_OBJ_BLOCKED_BY_VS_POLICY", "Object usage error."}},
    {7001, {"D_ERR_TRUNCATING_VS_LOG", "VS log is being truncated."}},
    {10000, {"D_ERR_THROTTLED_VM_SIZE", "Service memory safe operation threshold reached."}},
    {10001, {"D_ERR_THROTTLED_RAM", "Service RAM safe operation threshold reached."}},
    {11000, {"D_ERR_CANNOT_ALLOC_SOCKET", "Network descriptor could not be allocated."}},
    {11001, {"D_ERR_CANNOT_ALLOC_MEM", "Memory could not be allocated."}},
    {11002, {"D_ERR_CANNOT_ALLOC_KEY", "Key could not be allocated."}},
    {11003, {"D_ERR_CANNOT_ALLOC_SL_BE_HANDLE", "Storage layer back end handle could not be allocated."}},
    {11004, {"D_ERR_CANNOT_ALLOC_IOM", "IOM could not be allocated."}},
    {11005, {"D_ERR_CANNOT_INIT_DRBG", "DRBG could not be initialised."}},
    {11006, {"D_ERR_CANNOT_SEED_DRBG", "DRBG could not be seeded."}},
    {11007, {"D_ERR_CANNOT_USE_IOM", "IOM could not be used."}},
    {11008, {"D_ERR_CANNOT_ALLOC_OBJ_HANDLE", "Object handle could not be allocated."}},
    {11009, {"D_ERR_REPL_CANNOT_ALLOC_SL_BE_HANDLE", "Replication storage back end handle could not be allocated."}},
    {11010, {"D_ERR_CANNOT_ALLOC_TLS_CTX", "TLS context could not be allocated."}},
    {11011, {"D_ERR_CANNOT_ALLOC_TLS_SOCKET", "TLS socket could not be allocated."}},
    {11012, {"D_ERR_CANNOT_SERIALIZE_XML", "XML could not be serialised."}},
    {11013, {"D_ERR_CANNOT_ALLOC_BN", "Big number could not be allocated."}},
    {11014, {"D_ERR_CANNOT_ALLOC_JSON", "JSON could not be allocated."}},
    {12001, {"D_ERR_CRYPTOHW_OPEN_FAILURE", "VOR_ERR_CRYPTOHW_OPEN_FAILURE"}},
    {12002, {"D_ERR_CRYPTOHW_SETUP_FAILURE", "VOR_ERR_CRYPTOHW_SETUP_FAILURE"}},
    {12003, {"D_ERR_CRYPTOHW_READ_FAILURE", "VOR_ERR_CRYPTOHW_READ_FAILURE"}},
    {12004, {"D_ERR_CRYPTOHW_INVALID_CRC", "VOR_ERR_CRYPTOHW_INVALID_CRC"}},
    {12005, {"D_ERR_CRYPTOHW_WRITE_FAILURE", "VOR_ERR_CRYPTOHW_WRITE_FAILURE"}},
    {12006, {"D_ERR_CRYPTOHW_UNEXPECTED_MSG", "VOR_ERR_CRYPTOHW_UNEXPECTED_MSG"}},
    {12007, {"D_ERR_CRYPTOHW_CONNECT_FAILED", "VOR_ERR_CRYPTOHW_CONNECT_FAILED"}},
    {12008, {"D_ERR_CRYPTOHW_SEND_FAILED", "VOR_ERR_CRYPTOHW_SEND_FAILED"}},
    {12009, {"D_ERR_CRYPTOHW_RECV_FAILED", "VOR_ERR_CRYPTOHW_RECV_FAILED"}},
    {36000, {"D_ERR_REPLICATION_BUSY", "Replication layer access failure."}},
    {36001, {"D_ERR_REPLICATION_D_BUSY", "Replication layer busy (D)."}},
    {36002, {"D_ERR_REPLICATION_S_BUSY", "Replication layer busy (S)."}},
    {36003, {"D_ERR_REPLICATION_STORAGE_LAYER_BUSY", "Replication storage layer busy."}},
    {36004, {"D_ERR_REPLICATION_SEC_LAYER_BUSY", "Replication security layer busy."}},
    {36500, {"D_ERR_REPLICATION_PEER_NOT_SYNCED", "Replication peer not synchronised."}},
    {37001, {"D_ERR_REPLICATION_CANNOT_PREPARE_TRANS", "Replication layer transaction failure."}},
    {37002, {"D_ERR_REPLICATION_CANNOT_P2P_HANDSHAKE", "Replication peer handshake failed."}},
    {37003, {"D_ERR_REPLICATION_CANNOT_P2P_FIND", "Replication peer not found."}},
    {37004, {"D_ERR_REPLICATION_CANNOT_P2P_CONNECT", "Replication peer connection failed."}},
    {37005, {"D_ERR_REPLICATION_CANNOT_P2P_SEND", "Replication peer send failed."}},
    {37006, {"D_ERR_REPLICATION_CANNOT_P2P_RECV", "Replication peer receive failed."}},
    {37007, {"D_ERR_REPLICATION_CANNOT_P2P_SEND_ALL", "Replication peer could not send all data."}},
    {37008, {"D_ERR_REPLICATION_CANNOT_P2P_RECV_ALL", "Replication peer could not receive all data."}},
    {37009, {"D_ERR_REPLICATION_CANNOT_P2P_SCONNECT", "Replication secure peer connection failed."}},
    {37010, {"D_ERR_REPLICATION_CANNOT_P2P_SSEND", "Replication secure peer send failed."}},
    {37011, {"D_ERR_REPLICATION_CANNOT_P2P_SRECV", "Replication secure peer receive failed."}},
    {37012, {"D_ERR_REPLICATION_CANNOT_P2P_SSEND_ALL", "Replication secure peer could not send all data."}},
    {37013, {"D_ERR_REPLICATION_CANNOT_P2P_SRECV_ALL", "Replication secure peer could not receive all data."}},
    {37014, {"D_ERR_REPLICATION_CANNOT_P2P_WORK", "Replication peer work failed."}},
    {37015, {"D_ERR_REPLICATION_NOT_FOUND", "Replication entry not found."}},
    {37016, {"D_ERR_REPLICATION_ACK_NOT_FOUND", "Replication acknowledgement not found."}},
    {37017, {"D_ERR_REPLICATION_INVALID_OPERATION", "Invalid replication operation."}},
    {37018, {"D_ERR_REPLICATION_INVALID_EVENT", "Invalid replication event."}},
    {37019, {"D_ERR_REPLICATION_OPERATION_FAILED", "Replication operation failed."}},
    {37020, {"D_ERR_REPLICATION_COMMIT_FAILED", "Replication commit failed."}},
    {37021, {"D_ERR_REPLICATION_ERASE_FAILED", "Replication erase failed."}},
    {37022, {"D_ERR_REPLICATION_INQUIRE_FAILED", "Replication inquiry failed."}},
    {37023, {"D_ERR_REPLICATION_UPDATE_ACK_FAILED", "Replication acknowledgement update failed."}},
    {37024, {"D_ERR_REPLICATION_DISPATCH_FAILED", "Replication dispatch failed."}},
    {37025, {"D_ERR_REPLICATION_CANNOT_SL_BE_TRANSP", "Replication storage layer transport failed."}},
    {37026, {"D_ERR_REPLICATION_CANNOT_PRUNE_LOG", "Replication log could not be pruned."}},
    {37027, {"D_ERR_REPLICATION_CANNOT_LOAD_LOG", "Replication log could not be loaded."}},
    {37028, {"D_ERR_REPLICATION_CANNOT_WORK", "Replication could not work."}},
    {37029, {"D_ERR_REPLICATION_CANNOT_VALIDATE_EVENT", "Replication event could not be validated."}},
    {37030, {"D_ERR_REPLICATION_TRANS_MISMATCH", "Replication transaction mismatch."}},
    {37031, {"D_ERR_REPLICATION_CANNOT_SYNC_POINT", "Replication sync point could not be set."}},
    {37032, {"D_ERR_REPLICATION_UNDEFINED_LIVE_SYNC", "Replication live sync undefined."}},
    {37033, {"D_ERR_REPLICATION_CONNECTED_LIVE_SYNC", "Replication live sync already connected."}},
    {37034, {"D_ERR_REPLICATION_SELF_LIVE_SYNC", "Replication live sync to itself."}},
    {37035, {"D_ERR_REPLICATION_OBJ_IN_USE", "Replication object in use."}},
    {37036, {"D_ERR_REPLICATION_CANNOT_BEGIN_TRANS", "Replication transaction could not begin."}},
    {37037, {"D_ERR_REPLICATION_MAX_NODE_COUNT_REACHED", "Replication maximum node count reached."}},
    {37038, {"D_ERR_REPL_CANNOT_PREPARE_LS_TRANS", "Live sync transaction could not be prepared."}},
    {37039, {"D_ERR_REPL_PART_CANNOT_ADD_LOG", "Replication participant could not add log."}},
    {37040, {"D_ERR_REPL_COOR_CANNOT_ADD_LOG", "Replication coordinator could not add log."}},
};

// The public header's constants must agree with the table.
static_assert(D_SOCKET_FAILED == -10);
// Each assertion compares a header constant with a literal and does not read kErrorRows.
// Renumbering a code therefore means changing the row, the assertion and the header together; a
// change in the row alone still compiles. Removing or renaming a constant in the header stops the
// build here.
static_assert(D_GETHOSTNAME_FAILED == -11);
// The negative codes are listed downwards, from -10 in row 0 to -24 in row 14. They are the only
// rows that change place in kIndexByCode: position 0 holds row 14 and position 14 holds row 0.
// From row 15 on the list already ascends, so position and row number are the same.
static_assert(D_CONNECT_FAILED == -12);
static_assert(D_SEND_FAILED == -13);
static_assert(D_RECV_FAILED == -14);
static_assert(D_INVALID_PACKAGE_SIZE == -15);
static_assert(D_SETSOCKOPT_FAILED == -16);
static_assert(D_GETSOCKOPT_FAILED == -17);
static_assert(D_ALL_LOAD_BALANCE_HSM_FAILED == -18);
// Several connection failures have a counterpart among the D_CRL_ codes: -12 and 104 for a failed
// connect, -21 and 105 for a timeout, -11 and 103 for a name that does not resolve. Code that
// reacts to such a condition has to test both values, since the table does not link them.
static_assert(D_RESET_BY_PEER_ERROR == -19);
static_assert(D_CONNECTION_REFUSED_ERROR == -20);
static_assert(D_CONNECTION_TIMEDOUT_ERROR == -21);
static_assert(D_NETWORK_DOWN_ERROR == -22);
static_assert(D_SSL_ZERO_RETURN_ERROR == -23);
// This is the smallest code in the table. For anything lower, such as -100, the search stops at
// position 0, finds -24 there instead of -100 and reports no match.
static_assert(D_SSL_ERROR == -24);
// Zero has a row like any other code, at row 15, so asking for the text of a success gives
// "D_SUCCESS" and not the not-listed entry. The codes from -9 to -1 have no rows: a search for -5
// also stops at this row, and the mismatch between 0 and -5 makes it a miss.
static_assert(D_SUCCESS == 0);
// Codes 1 to 5 are failures although they are small positive numbers next to zero. A caller that
// takes only negative values as errors would miss them, as well as everything from 101 upwards.
static_assert(D_SSL_CTX_NEW_FAILED == 1);
static_assert(D_SSL_NEW_FAILED == 2);
static_assert(D_SSL_CONNECT_FAILED == 3);
static_assert(D_SSL_GENERAL_ERROR == 4);
// The table jumps from 5 to 101 here. Row 20 holds code 5 and row 21 holds code 101, so a code
// cannot be used as a row number and every lookup has to go through the search.
static_assert(D_PIX_HTTP_CACHE_FULL == 5);
// In the names from 101 to 130 the letters CRL are the prefix of a connection library's errors:
// the texts speak of hosts, handshakes and HTTP. Errors about a certificate's revocation list are
// elsewhere, at 5044 to 5046 and 5104, under names that begin with D_ERR_.
static_assert(D_CRL_GENERAL_ERROR == 101);
static_assert(D_CRL_SSL_CACERT_BADFILE == 102);
static_assert(D_CRL_COULDNT_RESOLVE_HOST == 103);
static_assert(D_CRL_COULDNT_CONNECT == 104);
static_assert(D_CRL_OPERATION_TIMEDOUT == 105);
static_assert(D_CRL_PEER_FAILED_VERIFICATION == 106);
// The texts of 3 and 107 both tell of a TLS or SSL handshake that failed, one with the plain SSL
// prefix and one with the connection library's prefix. They are separate rows with separate names.
static_assert(D_CRL_SSL_CONNECT_ERROR == 107);
static_assert(D_CRL_SEND_ERROR == 108);
static_assert(D_CRL_RECV_ERROR == 109);
static_assert(D_CRL_SSL_CERTPROBLEM == 110);
static_assert(D_CRL_SSL_ISSUER_ERROR == 111);
static_assert(D_CRL_AUTH_ERROR == 112);
static_assert(D_CRL_GOT_NOTHING == 113);
static_assert(D_CRL_UNSUPPORTED_PROTOCOL == 114);
static_assert(D_CRL_URL_MALFORMAT == 115);
static_assert(D_CRL_WEIRD_SERVER_REPLY == 116);
// The text of 117 is about a remote resource and the text of 126 about a login. Neither belongs to
// the D_ERR_ACCESS_DENIED names, which start at 5002.
static_assert(D_CRL_REMOTE_ACCESS_DENIED == 117);
static_assert(D_CRL_HTTP2 == 118);
static_assert(D_CRL_WRITE_ERROR == 119);
static_assert(D_CRL_READ_ERROR == 120);
static_assert(D_CRL_HTTP_POST_ERROR == 121);
static_assert(D_CRL_ABORTED_BY_CALLBACK == 122);
static_assert(D_CRL_TOO_MANY_REDIRECTS == 123);
static_assert(D_CRL_SSL_CIPHER == 124);
static_assert(D_CRL_BAD_CONTENT_ENCODING == 125);
static_assert(D_CRL_LOGIN_DENIED == 126);
static_assert(D_CRL_INSTALL_SIGN_CALL_FAILED == 127);
// The three load failures at 128, 129 and 130 tell the certificate, its chain and the private key
// apart. Code 110 covers a failure in using the local certificate, and 102 a peer chain file that
// could not be loaded.
static_assert(D_CRL_CERT_LOAD_FAILED == 128);
static_assert(D_CRL_CHAIN_LOAD_FAILED == 129);
// Row 50 is the end of the 101 to 130 block, and row 51 holds 1001. A search for a code between
// them, such as 500, stops at 1001 and counts as a miss.
static_assert(D_CRL_PRIVATE_KEY_LOAD_FAILED == 130);
// DGetErrorString also returns this value itself when one of its buffers is null. Its return value
// describes the lookup, not the code that was asked about: asking for the text of 1001 with two
// good buffers returns D_SUCCESS.
static_assert(D_INVALID_PARAM == 1001);
static_assert(D_INVALID_TYPE == 1002);
static_assert(D_INVALID_STATE == 1003);
static_assert(D_LOGGING_NOT_STARTED == 1004);
// A second code for missing input exists at 5595, for JSON data. Both are nonzero, so a plain test
// against D_SUCCESS treats a request for more data like a failure; a caller that means to go on
// has to name the code.
static_assert(D_MORE_DATA == 1005);
static_assert(D_INVALID_RESPONSE == 1006);
// The description "Invalid context." belongs to this code and also to 5007. The name string is
// what tells the two apart in a log, so a log that keeps only the description loses the
// difference.
static_assert(D_INVALID_CONTEXT == 1007);
static_assert(D_KEY_GEN_ERROR == 1008);
static_assert(D_KEY_DEL_ERROR == 1009);
static_assert(D_KEY_NOT_EXISTS == 1010);
static_assert(D_INVALID_DATA_LENGTH == 1011);
static_assert(D_INVALID_KEY_ALG == 1012);
static_assert(D_INVALID_PADDING == 1013);
// Code 5009 has the same description, "Invalid key.", and 5530 adds "(null result)" to it. A
// search through the texts would therefore not lead back to a single code; only the way from code
// to text is unambiguous.
static_assert(D_INVALID_KEY == 1014);
static_assert(D_BAD_DATA == 1015);
// Two constants differ by one underscore: D_INVALID_PUBKEY is 1016 and D_INVALID_PUB_KEY is 1038.
// Both carry the text "Invalid public key.", but they are not aliases, so swapping one name for
// the other changes the value a caller sees.
static_assert(D_INVALID_PUBKEY == 1016);
static_assert(D_INVALID_ALG_ID == 1017);
// The text "Invalid hash." is shared with 5537, whose constant has the D_ERR_ prefix. The prefix
// is part of the name, and the two values are not interchangeable.
static_assert(D_INVALID_HASH == 1018);
static_assert(D_INIT_HASH_FAILED == 1019);
static_assert(D_INVALID_HASH_STATE == 1020);
static_assert(D_END_HASH_FAILED == 1021);
static_assert(D_GET_INFO_ERROR == 1022);
// There is no row for 1024, and the sequence goes on with 1025. A search for 1024 stops at
// position 74, which holds 1025, and the equality test turns that near hit into a miss; without
// the test the caller would get the text of D_OPEN_FILE_FAILED.
static_assert(D_INVALID_PIN_LEN == 1023);
// From here to 1060 the row number is the code minus 951: 1025 is row 74 and 1060 is row 109. The
// offset differs from the block before it, where 1001 is row 51, because of the missing 1024.
static_assert(D_OPEN_FILE_FAILED == 1025);
static_assert(D_BACKUP_FAILED == 1026);
static_assert(D_RESTORE_FAILED == 1027);
static_assert(D_INVALID_CALLBACK == 1028);
// Operations that are not implemented are reported under two codes, 1029 and 5019, and deprecated
// ones under 1056 and 5303. In both pairs the second constant has the D_ERR_ prefix.
static_assert(D_NOT_IMPLEMENTED == 1029);
static_assert(D_AUTH_FAILED == 1030);
static_assert(D_INVALID_CLEAR_OP == 1031);
static_assert(D_CHANGE_PWD_ERROR == 1032);
static_assert(D_PWD_SIZE_ERROR == 1033);
static_assert(D_IMPORT_KEY_ERROR == 1034);
static_assert(D_INVALID_KEY_ID == 1035);
static_assert(D_INVALID_FLAG == 1036);
// The text "Invalid signature." also stands at 5107. A malformed signature in a reply has a code
// of its own, 1100, so a test for 1037 alone does not cover it.
static_assert(D_INVALID_SIGNATURE == 1037);
static_assert(D_INVALID_PUB_KEY == 1038);
// See 1016 for the constant that is spelled almost the same. The name string returned by a lookup
// keeps the underscore, so it shows which of the two codes was meant.
static_assert(D_INVALID_KEY_STATE == 1039);
static_assert(D_CREATE_USER_ERROR == 1040);
// The text tells of the end of a listing rather than of a fault, but the value is nonzero. A loop
// that fetches objects has to compare with this constant to tell a normal end from an error.
static_assert(D_NO_MORE_OBJECT == 1041);
static_assert(D_PUT_ENV_VAR_FAILED == 1042);
static_assert(D_INVALID_FILE_SIZE == 1043);
static_assert(D_INVALID_TEXT_SIZE == 1044);
static_assert(D_FILE_ACCESS_ERROR == 1045);
static_assert(D_INVALID_COUNTER == 1046);
static_assert(D_INVALID_MODE == 1047);
static_assert(D_INVALID_STRUCT_ID == 1048);
static_assert(D_INVALID_IP_ADDRESS == 1049);
static_assert(D_GET_PEER_IP_ERROR == 1050);
static_assert(D_CERTIFICATE_PARSE_FAILED == 1051);
// The three key parts are numbered in step with their codes: part n has the code 1051 + n, so part
// 3 is 1054. The names and texts carry the same digit, and all three have to be kept in agreement
// when a row is edited.
static_assert(D_INVALID_KEY_PART_1 == 1052);
static_assert(D_INVALID_KEY_PART_2 == 1053);
static_assert(D_INVALID_KEY_PART_3 == 1054);
static_assert(D_VERIFY_DAC_FAILED == 1055);
static_assert(D_DEPRECATED == 1056);
static_assert(D_NO_MATCHING_KEY_FOUND == 1057);
static_assert(D_CALLBACK_ERROR == 1058);
static_assert(D_INTERNAL_ERROR == 1059);
// A similar condition exists for objects at 5012. The search for 1061, which has no row, begins
// between this code and the next: it stops at position 110, finds 1062 and reports no match.
static_assert(D_KEY_NOT_EXPORTABLE_ERROR == 1060);
// The gap at 1061 moves the offset again: from here to 1100 the row number is the code minus 952,
// so 1062 is row 110 and 1100 is row 148.
static_assert(D_INVALID_SPB_ID == 1062);
// The JSON codes up to 1068 describe parsing and object handling, while a second group with the
// D_ERR_ prefix lies at 5593, 5595 to 5598 and 5600. A parse failure can thus appear as 1063 or as
// 5593.
static_assert(D_JSON_PARSE_ERROR == 1063);
static_assert(D_JSON_PARSE_WRONG_TYPE_ERROR == 1064);
static_assert(D_JSON_SET_VALUE_ERROR == 1065);
static_assert(D_JSON_UNSET_VALUE_ERROR == 1066);
static_assert(D_JSON_VALUE_NOT_FOUND == 1067);
static_assert(D_JSON_OBJ_CREATE_ERROR == 1068);
static_assert(D_SLP_PARSE_ERROR == 1069);
static_assert(D_SLP_INTERNAL_ERROR == 1070);
static_assert(D_SLP_TOO_MANY_SERVERS_ERROR == 1071);
static_assert(D_INVALID_SERVER_VERSION == 1072);
static_assert(D_GENERATE_PKCS12_ERROR == 1073);
static_assert(D_SET_LOAD_BALANCE_LIST_ERROR == 1074);
// The text asks for the blob to be updated rather than naming a failed step. It is still a nonzero
// code with an ordinary row, and the table has no field that would mark it as a notice.
static_assert(D_OATH_BLOB_UPDATE == 1075);
static_assert(D_GZIP_DEFLATE_ERROR == 1076);
static_assert(D_HTTP_UNEXPECTED_STATUS_CODE == 1077);
static_assert(D_BASE64_ERROR == 1078);
// The D_SC_ names run from 1079 to 1096, but 1089 in their middle is D_INVALID_DATA_FORMAT. A test
// by range would therefore take in a code that is not named for smart cards.
static_assert(D_SC_READER_NOT_READY == 1079);
static_assert(D_SC_NOT_FORMATTED == 1080);
// A wrong PIN and a blocked one are separate conditions, 1081 and 1086. Code that offers another
// try after 1081 should not treat 1086 in the same way, as its text says that the PIN is blocked.
static_assert(D_SC_INVALID_PIN == 1081);
static_assert(D_SC_READ_FAILED == 1082);
static_assert(D_SC_UNEXPECTED_SVMK_STATUS == 1083);
static_assert(D_SC_FAILED_USB_LIB_LOAD == 1084);
static_assert(D_SC_INVALID_ATR_LEN == 1085);
static_assert(D_SC_PIN_LOCKED == 1086);
static_assert(D_SC_KATS_NEGOTIATION_FAILED == 1087);
static_assert(D_SC_CHANGE_PIN_FAILED == 1088);
static_assert(D_INVALID_DATA_FORMAT == 1089);
static_assert(D_SC_FREEZE_FAILED == 1090);
static_assert(D_SC_LEGACY_CARD_NOT_SUPPORTED == 1091);
// The texts tell a write that would replace the card's SVMK (1092) from a write that failed
// (1094). A mismatch of the SVMK has yet another code, 5306, far outside this block.
static_assert(D_SC_WOULD_OVERWRITE_SVMK == 1092);
static_assert(D_SC_INVALID_SVMK_TYPE == 1093);
static_assert(D_SC_WRITE_FAILED == 1094);
static_assert(D_SC_ERASE_FAILED == 1095);
static_assert(D_SC_SELECT_FAILED == 1096);
static_assert(D_INVALID_HSM_OP_MODE == 1097);
static_assert(D_HSM_CERT_NOT_TRUSTED == 1098);
static_assert(D_KNOWN_HSMS_UNUSABLE == 1099);
// Row 148 is the end of the block that starts at 1001, and the next row holds 2001. A search for
// 1500 stops at 2001 in position 149 and counts as a miss.
static_assert(D_MALFORMED_SIGNATURE == 1100);
static_assert(D_WSASTARTUP == 2001);
// Memory failures are reported under more than one code: 2002 here, and 11001 with the D_ERR_
// prefix. The general text for a resource that could not be allocated is at 5006.
static_assert(D_MEMORY_ALLOC == 2002);
static_assert(D_KEEP_ALIVE_ERROR == 3001);
static_assert(D_RECEIVE_LOG_ERROR == 3002);
// After 3003 the list jumps to 5000. The whole range from 3004 to 4999 has no rows, so each code
// in it leads the search to position 154 and fails the equality test there.
static_assert(D_ERROR_NOTIFY == 3003);
// An unknown condition is itself a listed code. Asking for 5000 finds row 154 and DGetErrorString
// returns D_SUCCESS, while a code without a row gives NOT_LISTED_ERROR and -999999. The two cases
// must not be merged.
static_assert(D_ERR_UNKNOWN == 5000);
static_assert(D_ERR_NET_FAIL == 5001);
// Five constants start with D_ERR_ACCESS_DENIED: 5002, 5048, 5049, 5120 and 5124. The later ones
// add a detail, such as a token that is needed or a user who is blocked. Because they lie apart, a
// check for denied access has to name each value.
static_assert(D_ERR_ACCESS_DENIED == 5002);
static_assert(D_ERR_CANNOT_CREATE_OBJ == 5003);
// The description "Object could not be opened." also belongs to 5513. Variants for replication are
// at 5401, 5402 and 5516, each with its own name and text.
static_assert(D_ERR_CANNOT_OPEN_OBJ == 5004);
static_assert(D_ERR_CANNOT_DEL_OBJ == 5005);
static_assert(D_ERR_CANNOT_ALLOC_RES == 5006);
static_assert(D_ERR_INVALID_CTX == 5007);
static_assert(D_ERR_INVALID_OPERATION == 5008);
static_assert(D_ERR_INVALID_KEY == 5009);
static_assert(D_ERR_NO_TLS_USED == 5010);
static_assert(D_ERR_CANNOT_CHANGE_PWD == 5011);
static_assert(D_ERR_OBJ_NOT_EXPORTABLE == 5012);
static_assert(D_ERR_USR_ALREADY_EXISTS == 5013);
static_assert(D_ERR_INVALID_USR_NAME == 5014);
static_assert(D_ERR_CANNOT_CREATE_USR == 5015);
static_assert(D_ERR_NO_MORE_LOG_SLOTS == 5016);
// Deleting a user has two outcomes here: 5017 is the general failure and 5018 says that the master
// user cannot be deleted. Codes 5071 and 5081 state that this user can be neither recreated nor
// demoted.
static_assert(D_ERR_CANNOT_DELETE_USR == 5017);
static_assert(D_ERR_CANNOT_DELETE_MASTER == 5018);
static_assert(D_ERR_NOT_IMPLEMENTED == 5019);
static_assert(D_ERR_USR_NOT_FOUND == 5020);
static_assert(D_ERR_INVALID_PAYLOAD == 5021);
static_assert(D_ERR_OBJ_ALREADY_EXISTS == 5022);
static_assert(D_ERR_INVALID_OBJ_NAME == 5023);
static_assert(D_ERR_OBJ_IN_USE == 5024);
// The backup blob has one code for each step, 5025 for writing, 5026 for opening and 5027 for
// restoring. The wider codes 1026 and 1027 describe a failed backup or restore as a whole.
static_assert(D_ERR_CANNOT_WRITE_BACKUP_BLOB == 5025);
static_assert(D_ERR_CANNOT_OPEN_BACKUP_BLOB == 5026);
static_assert(D_ERR_CANNOT_RESTORE_BACKUP_BLOB == 5027);
static_assert(D_ERR_INVALID_BACKUP_PIN_OR_LEN == 5028);
static_assert(D_ERR_INVALID_XML_SIGNATURE == 5029);
// A certificate with a null result has its own row at 5070. Mismatches of the ISPB and the serial
// number also have codes of their own, 5230 and 5307, so 5030 does not stand for every rejected
// certificate.
static_assert(D_ERR_INVALID_CERTIFICATE == 5030);
static_assert(D_ERR_VERIFY_XML_FAILED == 5031);
static_assert(D_ERR_INVALID_XML == 5032);
static_assert(D_ERR_SIGN_XML_FAILED == 5033);
static_assert(D_ERR_UPACK_VERIFY_FAILED == 5034);
static_assert(D_ERR_CANNOT_TRUNCATE_LOG == 5035);
static_assert(D_ERR_CANNOT_BACKUP_OLD_LOG == 5036);
static_assert(D_ERR_CERTIFICATE_EXPIRED == 5037);
static_assert(D_ERR_CERTIFICATE_FAILED == 5038);
static_assert(D_ERR_CERTIFICATE_NOT_FOUND == 5039);
// Two constants share the value 5040, in rows 194 and 195. They are interchangeable in
// comparisons, and a switch statement with a case for both would not compile, since its case
// values must differ.
static_assert(D_ERR_CERTIFICATE_REVOKED == 5040);
// A lookup of 5040 gives the name D_ERR_CERTIFICATE_REVOKED even where the caller wrote
// D_ERR_CERT_REVOKED. The second name string is reachable only through ErrorTableRows. Exchanging
// the two rows would change the name that callers get.
static_assert(D_ERR_CERT_REVOKED == 5040);
// The repeated code shifts what follows by one row: 5000 to 5040 lie at the code minus 4846, while
// 5041 to 5081 lie at the code minus 4845. So 5040 is first found at 194 and 5041 at 196.
static_assert(D_ERR_CERTIFICATE_ISSUER_FAILED == 5041);
static_assert(D_ERR_CERTIFICATE_NOT_YET_VALID == 5042);
// The text names two findings at once: the certificate has expired, but the signature is valid.
// Code 5037 says only that the certificate has expired, so replacing one with the other loses the
// result for the signature.
static_assert(D_ERR_CERT_EXPIRED_SIGN_VALID == 5043);
static_assert(D_ERR_CRL_EXPIRED == 5044);
static_assert(D_ERR_INVALID_CRL_SIGN == 5045);
static_assert(D_ERR_CRL_CERT_MISMATCH == 5046);
// This code has the same description as 5040, "Certificate revoked.", but it is a different value.
// Testing only for D_ERR_CERT_REVOKED does not catch it, and neither does it catch 5050, the
// revoked case with CRL validation not used.
static_assert(D_ERR_CERT_REVOKED_LIBCLIENT_FIX1 == 5047);
static_assert(D_ERR_ACCESS_DENIED_TOKEN_NOT_NEEDED == 5048);
static_assert(D_ERR_ACCESS_DENIED_TOKEN_NEEDED == 5049);
// The codes 5050 and 5051 are neighbours with opposite meanings: the first text says that the
// certificate is revoked, the second that it is valid. Treating the pair as one range would mix
// the two.
static_assert(D_ERR_CERT_REVOKED_CRL_VAL_UNUSED == 5050);
// Here a nonzero code goes with a text that says the certificate is valid; 5179 and 5180 are of
// the same kind. A caller that compares only with D_SUCCESS handles all three as failures,
// whatever the text says.
static_assert(D_ERR_CERT_VALID_CRL_VAL_UNUSED == 5051);
static_assert(D_ERR_CANNOT_PARSE_XML == 5052);
static_assert(D_ERR_CANNOT_CREATE_XML_SIG_TEMPL == 5053);
static_assert(D_ERR_CANNOT_ADD_XML_SIG_TEMPL_REF == 5054);
static_assert(D_ERR_CANNOT_ADD_XML_SIG_TEMPL_TRANS == 5055);
static_assert(D_ERR_CANNOT_ADD_XML_SIG_KEY_INFO == 5056);
static_assert(D_ERR_CANNOT_ADD_XML_SIG_KEY_CERT == 5057);
static_assert(D_ERR_CANNOT_ALLOC_XML_SIG_CTX == 5058);
// Three codes concern a private key that cannot be used: 5059 for parsing its DER form, 5060 for
// loading it in XML work and 5076 for loading it in general. The XML names from 5060 to 5064 put
// XML right after the prefix.
static_assert(D_ERR_CANNOT_PARSE_DER_PRIV_KEY == 5059);
static_assert(D_ERR_XML_CANNOT_LOAD_PRIV_KEY == 5060);
static_assert(D_ERR_XML_CANNOT_LOAD_CERT == 5061);
static_assert(D_ERR_XML_CANNOT_CREATE_KEY_MNG == 5062);
static_assert(D_ERR_XML_CANNOT_INIT_KEY_MNG == 5063);
static_assert(D_ERR_XML_CANNOT_LOAD_TRUSTED_CERTS == 5064);
static_assert(D_ERR_XML_SIG_NODE_NOT_FOUND == 5065);
static_assert(D_ERR_XML_CERT_NODE_NOT_FOUND == 5066);
static_assert(D_ERR_XML_CANNOT_DECODE_CERT_NODE == 5067);
static_assert(D_ERR_CANNOT_PARSE_DER_CERT == 5068);
static_assert(D_ERR_DEPRECATED_XML_COMPRESS == 5069);
static_assert(D_ERR_INVALID_CERTIFICATE_NULL_RES == 5070);
static_assert(D_ERR_CANNOT_RECREATE_MASTER == 5071);
// The digit at the end of the name is the stage given in the text: 5072 is stage 1 and 5073 is
// stage 2. A failure with the default ACL of the user follows as 5074.
static_assert(D_ERR_CANNOT_CREATE_USR_STORAGE1 == 5072);
static_assert(D_ERR_CANNOT_CREATE_USR_STORAGE2 == 5073);
static_assert(D_ERR_CANNOT_CREATE_USR_DEFAULT_ACL == 5074);
static_assert(D_ERR_CANNOT_ALLOC_CTX == 5075);
static_assert(D_ERR_CANNOT_LOAD_PRIV_KEY == 5076);
static_assert(D_ERR_CANNOT_DECODE_PUB_KEY == 5077);
static_assert(D_ERR_CANNOT_GENERATE_RND_DATA == 5078);
static_assert(D_ERR_SYSTEM_EXHAUSTED == 5079);
// The RSA test at power-on is separate from the RSA continuous test at 5126. The failure of the
// HSM's self-test as a whole is 5701.
static_assert(D_ERR_RSA_POWER_SIGN_FAILED == 5080);
// After 5081 in row 236 the numbering jumps to 5100 in row 237. A search for 5090 stops at 5100
// and is a miss, like any other value inside a gap.
static_assert(D_ERR_CANNOT_DEMOTE_MASTER == 5081);
static_assert(D_ERR_CANNOT_GET_SYS_INFO == 5100);
static_assert(D_ERR_CANNOT_ALLOC_UPACK_ID == 5101);
static_assert(D_ERR_CANNOT_ALLOC_UPACK_PATH == 5102);
static_assert(D_ERR_CANNOT_WRITE_UPACK_OBJ == 5103);
// An invalid CRL is listed here among unrelated codes, not next to 5044 to 5046, which cover an
// expired CRL, its signature and its match with the certificate. A check for CRL trouble has to
// include all four.
static_assert(D_ERR_INVALID_CRL == 5104);
static_assert(D_ERR_OPERATION_FAILED == 5105);
static_assert(D_ERR_GET_USR_ACL_FAILED == 5106);
static_assert(D_ERR_INVALID_SIGNATURE == 5107);
static_assert(D_ERR_CANNOT_GENERATE_SOFT_TOKEN == 5108);
static_assert(D_ERR_INVALID_SECRET == 5109);
// The text reports both a denied access and a blocked user, so it says more than 5002. Code 5124
// is the matching case for a blocked object. The codes from 5110 to 5119 before this one have no
// rows.
static_assert(D_ERR_ACCESS_DENIED_USR_BLOCKED == 5120);
static_assert(D_ERR_INVALID_IMEI == 5121);
static_assert(D_ERR_REPLAY_DETECTED == 5122);
static_assert(D_ERR_NON_APPROVED_OPERATION == 5123);
static_assert(D_ERR_ACCESS_DENIED_OBJ_BLOCKED == 5124);
// The continuous tests are not in one range. The codes 5125 to 5130 cover DRBG, RSA, ECC, DES, AES
// and ALT-BN128, and further ones follow at 5604 for DSA, 5606 for DH and 5699 for a key in
// general.
static_assert(D_ERR_DRBG_CONTINUOUS_TEST == 5125);
static_assert(D_ERR_RSA_CONTINUOUS_TEST == 5126);
static_assert(D_ERR_ECC_CONTINUOUS_TEST == 5127);
static_assert(D_ERR_DES_CONTINUOUS_TEST == 5128);
static_assert(D_ERR_AES_CONTINUOUS_TEST == 5129);
static_assert(D_ERR_ALT_BN128_CONTINUOUS_TEST == 5130);
// This block runs from 5175 to 5181 in rows 258 to 264. The codes from 5131 to 5174 have no rows,
// so a search for 5150 stops at 5175.
static_assert(D_ERR_CANNOT_UPDATE_OBJ == 5175);
static_assert(D_ERR_CANNOT_GET_PWD_POLICY == 5176);
static_assert(D_ERR_PWD_BLOCKED_BY_POLICY == 5177);
static_assert(D_ERR_PWD_EXPIRED == 5178);
// The name joins the conditions of 5051 and 5180: CRL validation was not used and the CRL has
// expired. All three texts begin with "Certificate valid", and the name alone shows which
// combination applies.
static_assert(D_ERR_CERT_VALID_CRL_VAL_UNUSED_CRL_EXPIRED == 5179);
static_assert(D_ERR_CERT_VALID_CRL_EXPIRED == 5180);
static_assert(D_ERR_INVALID_CERT_SIGN == 5181);
// A single row, number 265, with gaps on both sides: 5199 stops at it and 5201 stops at 5230.
// Neither passes the equality test, so a lone code does not answer for its neighbours.
static_assert(D_ERR_CANNOT_LOAD_CORRUPTED_OBJ == 5200);
static_assert(D_ERR_INVALID_CERT_ISPB_MISMATCH == 5230);
static_assert(D_ERR_INVALID_CA == 5231);
static_assert(D_ERR_OPERATION_BLOCKED_BY_SEPOL == 5232);
static_assert(D_ERR_DEPRECATED_FUNCTION == 5303);
// Busy states are spread over the table: 5304 for the server, 5305 for the storage back end and
// 36000 to 36004 for the replication layers. Code that waits and tries again has to list those it
// wants to cover.
static_assert(D_ERR_SERVER_BUSY == 5304);
static_assert(D_ERR_SL_BE_BUSY == 5305);
static_assert(D_ERR_SVMK_MISMATCH == 5306);
// Serial number mismatches have three codes. This one speaks of a certificate in general, 5590 of
// the signing certificate and 5591 of the destination certificate.
static_assert(D_ERR_INVALID_CERT_SN_MISMATCH == 5307);
static_assert(D_ERR_CANNOT_DEC_SYM_KEY == 5308);
static_assert(D_ERR_CANNOT_REC_SYM_KEY == 5309);
// The name starts with D_SUCCESS, but the value is 5401 and not zero. A comparison with D_SUCCESS
// is false for it, and its text says that the object could not be opened during replication.
static_assert(D_SUCCESS_CANNOT_OPEN_OBJ_AT_REPL == 5401);
static_assert(D_ERR_CANNOT_OPEN_INVALID_OBJ_AT_REPL == 5402);
// From here to 5609 the list has no gaps: 110 codes fill rows 278 to 387, so the row number is the
// code minus 5222. For example, 5566 is row 344.
static_assert(D_ERR_CANNOT_SL_BE_CHECK_OBJ == 5500);
static_assert(D_ERR_CANNOT_WRITE_AUTH_INFO_OBJ == 5501);
// Failed key generation is reported by algorithm: 5502 for RSA, 5504 for ECC, 5532 for symmetric
// keys, 5603 for DSA, 5605 for DH and 5607 to 5609 for ML-DSA, ML-KEM and SLH-DSA. The general
// code is 1008.
static_assert(D_ERR_CANNOT_GEN_RSA_KEY == 5502);
static_assert(D_ERR_CANNOT_GEN_ECC_CURVE == 5503);
static_assert(D_ERR_CANNOT_GEN_ECC_KEY == 5504);
static_assert(D_ERR_CANNOT_GEN_ECC_DER == 5505);
static_assert(D_ERR_CANNOT_GEN_ECC_DER_KEY == 5506);
static_assert(D_ERR_CANNOT_CREATE_UNKNOWN_OBJ == 5507);
static_assert(D_ERR_CANNOT_WRITE_HSM_MODE == 5508);
static_assert(D_ERR_CANNOT_WRITE_LOGIN_BLOCK_INFO == 5509);
// The live sync codes come in pairs, the failed setup first and the failed action one higher: 5510
// and 5511 for an object, 5517 and 5518 for an image, then five more pairs up to 5528. The codes
// 5512 to 5516 in between are about other things.
static_assert(D_ERR_CANNOT_SETUP_LIVE_SYNC_OBJ == 5510);
static_assert(D_ERR_CANNOT_CREATE_LIVE_SYNC_OBJ == 5511);
static_assert(D_ERR_CANNOT_OPEN_LOG == 5512);
// The description is word for word that of 5004, and the names differ only in CANNOT and
// COULD_NOT. Only the code or the name string tells them apart.
static_assert(D_ERR_COULD_NOT_OPEN_OBJ == 5513);
static_assert(D_ERR_CANNOT_EXPORT_RAW_OBJ == 5514);
static_assert(D_ERR_CANNOT_RENAME_OBJ == 5515);
static_assert(D_ERR_REPLICATION_CANNOT_OPEN_OBJ == 5516);
static_assert(D_ERR_CANNOT_SETUP_LIVE_SYNC_IMG == 5517);
static_assert(D_ERR_CANNOT_LOAD_LIVE_SYNC_IMG == 5518);
// In the pairs at 5519 and 5521 the action is a deletion, so DEL stands in both names of each
// pair. The pairs at 5523 and 5525 cover creating a configuration and a user.
static_assert(D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_USR == 5519);
static_assert(D_ERR_CANNOT_DEL_LIVE_SYNC_USR == 5520);
static_assert(D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_CONFIG == 5521);
static_assert(D_ERR_CANNOT_DEL_LIVE_SYNC_CONFIG == 5522);
static_assert(D_ERR_CANNOT_SETUP_LIVE_SYNC_CONFIG == 5523);
static_assert(D_ERR_CANNOT_CREATE_LIVE_SYNC_CONFIG == 5524);
static_assert(D_ERR_CANNOT_SETUP_LIVE_SYNC_USER == 5525);
static_assert(D_ERR_CANNOT_CREATE_LIVE_SYNC_USER == 5526);
static_assert(D_ERR_CANNOT_SETUP_LIVE_SYNC_ACL == 5527);
static_assert(D_ERR_CANNOT_CREATE_LIVE_SYNC_ACL == 5528);
static_assert(D_ERR_CANNOT_DEL_AUTH_INFO_OBJ == 5529);
// The two codes with a null result, 5530 and 5531, concern a key and a message. The one for a
// certificate is at 5070.
static_assert(D_ERR_INVALID_KEY_NULL_RES == 5530);
static_assert(D_ERR_INVALID_MSG_NULL_RES == 5531);
static_assert(D_ERR_CANNOT_GEN_SYM_KEY == 5532);
static_assert(D_ERR_CANNOT_SETUP_USR_AUTH_INFO == 5533);
static_assert(D_ERR_CANNOT_BIND_USR_AUTH_INFO == 5534);
static_assert(D_ERR_CANNOT_GET_CERT_SN == 5535);
static_assert(D_ERR_CANNOT_GET_CERT_ISPB == 5536);
static_assert(D_ERR_INVALID_HASH == 5537);
static_assert(D_ERR_INVALID_SIG_LEN == 5538);
static_assert(D_ERR_INVALID_PUBKEY_LEN == 5539);
// The codes from 5540 to 5549 and 5553 are named for PSKC, while 5550 to 5552 between them are
// named for OATH. A range from 5540 to 5553 would therefore take in both kinds.
static_assert(D_ERR_INVALID_PSKC_XML == 5540);
static_assert(D_ERR_CANNOT_FIND_PSKC_XML_NODE == 5541);
static_assert(D_ERR_CANNOT_FIND_PSKC_XML_ATTR == 5542);
// Key derivation has a general code, 5543, and one each for the iteration count, the length and
// the salt length. Code 5547 says that the derivation itself failed, not that one of its
// parameters was invalid.
static_assert(D_ERR_INVALID_PSKC_KEY_DERIVATION == 5543);
static_assert(D_ERR_INVALID_PSKC_KEY_DERIVATION_IT == 5544);
static_assert(D_ERR_INVALID_PSKC_KEY_DERIVATION_LEN == 5545);
static_assert(D_ERR_INVALID_PSKC_KEY_DERIVATION_SALT_LEN == 5546);
static_assert(D_ERR_PSKC_KEY_DERIVATION_FAILED == 5547);
static_assert(D_ERR_INVALID_PSKC_KEY_ALG == 5548);
static_assert(D_ERR_INVALID_PSKC_KEY_METHOD == 5549);
static_assert(D_ERR_INVALID_OATH_EPOCH == 5550);
static_assert(D_ERR_INVALID_OATH_TIMESTEP == 5551);
static_assert(D_ERR_INVALID_OATH_DRIFT == 5552);
static_assert(D_ERR_INVALID_PSKC_SECRET_LEN == 5553);
static_assert(D_ERR_UNKNOWN_PADDING_TYPE == 5554);
// Five codes tell of data that does not fit, with different limits: 5555 and 5556 name the
// modulus, 5558 and 5559 the key size and 5565 the padding. Of these only 5559 is for data that is
// too small.
static_assert(D_ERR_DATA_TOO_LARGE_FOR_MODULUS == 5555);
static_assert(D_ERR_DATA_GREATER_THAN_MODULUS_LEN == 5556);
static_assert(D_ERR_PADDING_CHECK_FAILED == 5557);
static_assert(D_ERR_DATA_TOO_LARGE_FOR_KEY_SIZE == 5558);
static_assert(D_ERR_DATA_TOO_SMALL_FOR_KEY_SIZE == 5559);
static_assert(D_ERR_INVALID_TYPE1_PADDING == 5560);
static_assert(D_ERR_INVALID_TYPE2_PADDING == 5561);
static_assert(D_ERR_BAD_FIXED_HDR_PADDING == 5562);
static_assert(D_ERR_MISSING_NULL_PADDING == 5563);
static_assert(D_ERR_BAD_PAD_BYTE_COUNT == 5564);
static_assert(D_ERR_DATA_TOO_LARGE_FOR_PADDING == 5565);
// The big number errors fill 5566 to 5579 without a gap. A failure to allocate a big number is not
// among them; it has the code 11013.
static_assert(D_ERR_BN_NO_INVERSE == 5566);
static_assert(D_ERR_STATIC_BN_CANNOT_EXPAND == 5567);
static_assert(D_ERR_BN_IS_NOT_PRIME == 5568);
static_assert(D_ERR_TOO_MANY_BN_ITERATIONS == 5569);
static_assert(D_ERR_BN_IS_NOT_A_SQUARE == 5570);
static_assert(D_ERR_BN_DIV_BY_ZERO == 5571);
static_assert(D_ERR_BN_NOT_INITIALIZED == 5572);
static_assert(D_ERR_BN_INVALID_RANGE == 5573);
static_assert(D_ERR_BN_BAD_RECIPROCAL == 5574);
static_assert(D_ERR_BN_CALLED_WITH_EVEN_MODULUS == 5575);
static_assert(D_ERR_BN_INPUT_NOT_REDUCED == 5576);
static_assert(D_ERR_BN_TOO_MANY_TMP_VARIABLES == 5577);
static_assert(D_ERR_BN_INVALID_LEN == 5578);
static_assert(D_ERR_BN_ENCODING_ERROR == 5579);
static_assert(D_ERR_INVALID_PUBLIC_EXP == 5580);
// The nine codes from 5581 to 5589 each name one field or property of the SPB header. An invalid
// length of the message, as opposed to that of the header, is 5592.
static_assert(D_ERR_INVALID_SPB_HDR_LEN == 5581);
static_assert(D_ERR_INVALID_SPB_HDR_VER == 5582);
static_assert(D_ERR_INVALID_SPB_HDR_SPECIAL_TREATMENT == 5583);
static_assert(D_ERR_INVALID_SPB_HDR_R0 == 5584);
static_assert(D_ERR_INVALID_SPB_HDR_DST_ASYM_ALG == 5585);
static_assert(D_ERR_INVALID_SPB_HDR_DST_SYM_ALG == 5586);
static_assert(D_ERR_INVALID_SPB_HDR_SIGN_KEY_TYPE == 5587);
static_assert(D_ERR_INVALID_SPB_HDR_DST_CA == 5588);
static_assert(D_ERR_INVALID_SPB_HDR_SIGN_CA == 5589);
static_assert(D_ERR_INVALID_SIGN_CERT_SN_MISMATCH == 5590);
static_assert(D_ERR_INVALID_DST_CERT_SN_MISMATCH == 5591);
static_assert(D_ERR_INVALID_SPB_MSG_LEN == 5592);
static_assert(D_ERR_CANNOT_PARSE_JSON == 5593);
// Three codes report an invalid SPB character set. With 5594 the signature is valid, with 5601 it
// is invalid, and 5599 says nothing about it. They are not neighbours, and handling them as one
// would drop the result for the signature.
static_assert(D_ERR_INVALID_SPB_CHARSET_SIG_OK == 5594);
static_assert(D_ERR_JSON_MORE_DATA == 5595);
static_assert(D_ERR_CANNOT_VIRTUALIZE_JSON == 5596);
static_assert(D_ERR_CANNOT_CHANGE_OEM_JSON == 5597);
static_assert(D_ERR_CANNOT_MERGE_JSON == 5598);
static_assert(D_ERR_INVALID_SPB_CHARSET == 5599);
static_assert(D_ERR_CANNOT_GET_JSON == 5600);
static_assert(D_ERR_INVALID_SPB_CHARSET_SIG_ERR == 5601);
static_assert(D_ERR_INVALID_SPB_DOMAIN == 5602);
static_assert(D_ERR_CANNOT_GEN_DSA_KEY == 5603);
static_assert(D_ERR_DSA_CONTINUOUS_TEST == 5604);
static_assert(D_ERR_CANNOT_GEN_DH_KEY == 5605);
static_assert(D_ERR_DH_CONTINUOUS_TEST == 5606);
static_assert(D_ERR_CANNOT_GEN_ML_DSA_KEY == 5607);
static_assert(D_ERR_CANNOT_GEN_ML_KEM_KEY == 5608);
static_assert(D_ERR_CANNOT_GEN_SLH_DSA_KEY == 5609);
// This code stands alone after a gap from 5610 to 5698, but 5700 follows it directly. Rows 388 to
// 393 hold 5699 to 5704.
static_assert(D_ERR_KEY_CONTINUOUS_TEST == 5699);
// The text says that the server is already started, so this code and 5702 mark opposite states.
// The HSM self-test failure at 5701 lies between them.
static_assert(D_ERR_SERVER_STARTED == 5700);
static_assert(D_ERR_HSM_AUTO_TEST_FAILURE == 5701);
static_assert(D_ERR_SERVER_NOT_STARTED == 5702);
static_assert(D_ERR_UNAPPROVED_TSP_OPERATION == 5703);
static_assert(D_ERR_INVALID_LCRYPTO_R_OPERATION == 5704);
// The next two codes are followed by a gap up to 10000. A search for 9000 stops at position 396,
// which holds 10000, and ends as a miss.
static_assert(D_ERR_OBJ_BLOCKED_BY_VS_POLICY == 7000);
static_assert(D_ERR_TRUNCATING_VS_LOG == 7001);
// The two throttling codes tell apart which threshold was reached: 10000 for the memory size of
// the service and 10001 for its RAM. Both names begin with D_ERR_THROTTLED.
static_assert(D_ERR_THROTTLED_VM_SIZE == 10000);
static_assert(D_ERR_THROTTLED_RAM == 10001);
// Most codes from 11000 to 11014 report something that could not be allocated. The exceptions are
// 11005 and 11006 for the DRBG, 11007 for using an IOM and 11012 for serialising XML.
static_assert(D_ERR_CANNOT_ALLOC_SOCKET == 11000);
static_assert(D_ERR_CANNOT_ALLOC_MEM == 11001);
static_assert(D_ERR_CANNOT_ALLOC_KEY == 11002);
static_assert(D_ERR_CANNOT_ALLOC_SL_BE_HANDLE == 11003);
static_assert(D_ERR_CANNOT_ALLOC_IOM == 11004);
static_assert(D_ERR_CANNOT_INIT_DRBG == 11005);
static_assert(D_ERR_CANNOT_SEED_DRBG == 11006);
static_assert(D_ERR_CANNOT_USE_IOM == 11007);
static_assert(D_ERR_CANNOT_ALLOC_OBJ_HANDLE == 11008);
// The storage back end handle has two codes, 11003 in general and 11009 for replication. Only the
// second has REPL in its name.
static_assert(D_ERR_REPL_CANNOT_ALLOC_SL_BE_HANDLE == 11009);
static_assert(D_ERR_CANNOT_ALLOC_TLS_CTX == 11010);
static_assert(D_ERR_CANNOT_ALLOC_TLS_SOCKET == 11011);
static_assert(D_ERR_CANNOT_SERIALIZE_XML == 11012);
static_assert(D_ERR_CANNOT_ALLOC_BN == 11013);
static_assert(D_ERR_CANNOT_ALLOC_JSON == 11014);
// The descriptions from 12001 to 12009 are identifiers that begin with VOR_ERR_, not sentences.
// Showing them to a user gives a symbol, whichever of the two texts is chosen. The part after the
// prefix is the same in name and description.
static_assert(D_ERR_CRYPTOHW_OPEN_FAILURE == 12001);
static_assert(D_ERR_CRYPTOHW_SETUP_FAILURE == 12002);
static_assert(D_ERR_CRYPTOHW_READ_FAILURE == 12003);
static_assert(D_ERR_CRYPTOHW_INVALID_CRC == 12004);
static_assert(D_ERR_CRYPTOHW_WRITE_FAILURE == 12005);
static_assert(D_ERR_CRYPTOHW_UNEXPECTED_MSG == 12006);
static_assert(D_ERR_CRYPTOHW_CONNECT_FAILED == 12007);
static_assert(D_ERR_CRYPTOHW_SEND_FAILED == 12008);
static_assert(D_ERR_CRYPTOHW_RECV_FAILED == 12009);
// The codes from here on exceed 32767, the largest value of a signed 16-bit integer. A caller that
// stores result codes in such a type cannot hold them, while the int taken by the lookup functions
// can.
static_assert(D_ERR_REPLICATION_BUSY == 36000);
static_assert(D_ERR_REPLICATION_D_BUSY == 36001);
static_assert(D_ERR_REPLICATION_S_BUSY == 36002);
static_assert(D_ERR_REPLICATION_STORAGE_LAYER_BUSY == 36003);
static_assert(D_ERR_REPLICATION_SEC_LAYER_BUSY == 36004);
// A single row between two gaps: 36005 to 36499 before it and 36501 to 37000 after it have no
// rows. It is row 427, and 37001 follows in row 428.
static_assert(D_ERR_REPLICATION_PEER_NOT_SYNCED == 36500);
static_assert(D_ERR_REPLICATION_CANNOT_PREPARE_TRANS == 37001);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_HANDSHAKE == 37002);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_FIND == 37003);
// The peer codes for plain and secure transfer run in parallel, five apart: connect is 37004 and
// 37009, send 37005 and 37010, receive 37006 and 37011. The two _ALL forms follow the same rule,
// with 37007 and 37012, then 37008 and 37013.
static_assert(D_ERR_REPLICATION_CANNOT_P2P_CONNECT == 37004);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_SEND == 37005);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_RECV == 37006);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_SEND_ALL == 37007);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_RECV_ALL == 37008);
// The extra S before CONNECT, SEND and RECV marks the secure variants, as the texts show. It is
// easy to overlook: D_ERR_REPLICATION_CANNOT_P2P_SEND and D_ERR_REPLICATION_CANNOT_P2P_SSEND
// differ by one letter.
static_assert(D_ERR_REPLICATION_CANNOT_P2P_SCONNECT == 37009);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_SSEND == 37010);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_SRECV == 37011);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_SSEND_ALL == 37012);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_SRECV_ALL == 37013);
static_assert(D_ERR_REPLICATION_CANNOT_P2P_WORK == 37014);
// A missing replication entry is 37015 and a missing acknowledgement is 37016. A peer that was not
// found is a different case with the code 37003.
static_assert(D_ERR_REPLICATION_NOT_FOUND == 37015);
static_assert(D_ERR_REPLICATION_ACK_NOT_FOUND == 37016);
static_assert(D_ERR_REPLICATION_INVALID_OPERATION == 37017);
static_assert(D_ERR_REPLICATION_INVALID_EVENT == 37018);
// The general failure of a replication operation is followed by codes for single steps: commit,
// erase, inquiry, acknowledgement update and dispatch, from 37020 to 37024.
static_assert(D_ERR_REPLICATION_OPERATION_FAILED == 37019);
static_assert(D_ERR_REPLICATION_COMMIT_FAILED == 37020);
static_assert(D_ERR_REPLICATION_ERASE_FAILED == 37021);
static_assert(D_ERR_REPLICATION_INQUIRE_FAILED == 37022);
static_assert(D_ERR_REPLICATION_UPDATE_ACK_FAILED == 37023);
static_assert(D_ERR_REPLICATION_DISPATCH_FAILED == 37024);
static_assert(D_ERR_REPLICATION_CANNOT_SL_BE_TRANSP == 37025);
static_assert(D_ERR_REPLICATION_CANNOT_PRUNE_LOG == 37026);
static_assert(D_ERR_REPLICATION_CANNOT_LOAD_LOG == 37027);
static_assert(D_ERR_REPLICATION_CANNOT_WORK == 37028);
static_assert(D_ERR_REPLICATION_CANNOT_VALIDATE_EVENT == 37029);
// A transaction can fail in several ways with separate codes: 37001 for preparing it, 37030 for a
// mismatch, 37036 for beginning it and 37038 for preparing one for live sync.
static_assert(D_ERR_REPLICATION_TRANS_MISMATCH == 37030);
static_assert(D_ERR_REPLICATION_CANNOT_SYNC_POINT == 37031);
static_assert(D_ERR_REPLICATION_UNDEFINED_LIVE_SYNC == 37032);
static_assert(D_ERR_REPLICATION_CONNECTED_LIVE_SYNC == 37033);
static_assert(D_ERR_REPLICATION_SELF_LIVE_SYNC == 37034);
// An object in use has a code for replication here and a general one at 5024. The names differ
// only by the word REPLICATION.
static_assert(D_ERR_REPLICATION_OBJ_IN_USE == 37035);
static_assert(D_ERR_REPLICATION_CANNOT_BEGIN_TRANS == 37036);
static_assert(D_ERR_REPLICATION_MAX_NODE_COUNT_REACHED == 37037);
static_assert(D_ERR_REPL_CANNOT_PREPARE_LS_TRANS == 37038);
static_assert(D_ERR_REPL_PART_CANNOT_ADD_LOG == 37039);
// This is the largest code and the last row, number 467. For a larger value the search runs off
// the end of the index, which is why FindErrorTexts tests for the end before it reads an entry.
static_assert(D_ERR_REPL_COOR_CANNOT_ADD_LOG == 37040);

// The compiler takes the count from the array itself, and it sizes both the index and the span. It
// counts rows and not codes: 5040 takes two rows, so 468 rows hold 467 different codes. Adding a
// row also means raising the number in the assertion that follows.
constexpr size_t kRowCount = sizeof(kErrorRows) / sizeof(kErrorRows[0]);
// The device's table, the two codes of the HSM identity check (1098, 1099)
// and the malformed signature of a reply (1100).
static_assert(kRowCount == 468);

// Row indexes ordered by code, then by row position, so the first row of a
// repeated code comes first; built at compile time, so lookups need no lock
// and no allocation whatever thread calls first.
constexpr std::array<uint16_t, kRowCount> kIndexByCode = [] {
  // The entries are row positions, not codes. Positions go up to 467, too many for 8 bits but well
  // within 16, whereas the codes run from -24 to 37040 and include negative values that an
  // unsigned type would not keep.
  std::array<uint16_t, kRowCount> index{};
  // The array starts as 0, 1, 2 and so on up to 467, each row once. Sorting only rearranges these
  // numbers, so each row stays reachable and kErrorRows itself is not touched.
  for (size_t i = 0; i < kRowCount; ++i) index[i] = static_cast<uint16_t>(i);
  // Sorting in a constant expression needs a standard library whose std::sort is constexpr, as it
  // is from C++20 on. The comparison reads only constant rows, which lets the whole lambda run in
  // the compiler.
  std::sort(index.begin(), index.end(), [](uint16_t a, uint16_t b) {
    // The row position breaks ties because std::sort does not keep the order of equal elements.
    // For the two 5040 rows, 194 < 195 puts row 194 first; without the tie-break either could come
    // first. Comparing the codes with < rather than subtracting them also rules out overflow.
    return kErrorRows[a].code != kErrorRows[b].code ? kErrorRows[a].code < kErrorRows[b].code : a < b;
  });
  // The finished order begins with rows 14, 13, 12 and so on down to 0, for the codes -24 to -10,
  // and goes on with 15, 16, 17 up to 467. A new row may stand anywhere in the list, since the
  // order is worked out again at each build.
  return index;
}();

// The name string is also a marker: DGetErrorString compares the copied name with this text to
// decide whether to return -999999. Changing it here without changing it there would make every
// unlisted code look like a successful lookup. No row of the table uses this name.
constexpr SErrorTable kNotListed = {"NOT_LISTED_ERROR", "Error is not listed."};

}  // namespace

// The span refers to the static table without copying it, so it stays valid as long as the library
// is loaded. It shows the rows in list order, starting with -10, and not in the order of
// kIndexByCode. It includes both rows for 5040, so a caller that builds a map from it meets that
// code twice.
std::span<const ErrorRow> ErrorTableRows() noexcept { return {kErrorRows, kRowCount}; }

// Gives null for a code without a row, so the caller can tell a miss from a text; ErrorTexts
// builds on it for those who need an answer in any case. A hit points into the static table, so
// the caller must not free it. With 468 entries the search takes about nine comparisons.
const SErrorTable* FindErrorTexts(int code) noexcept {
  // The search finds the first position whose code is not less than the one asked for. For 5040
  // this is position 194, the earlier of its two rows. It relies on kIndexByCode being sorted by
  // code; searching kErrorRows directly would fail, as its first 15 rows descend.
  auto it = std::lower_bound(kIndexByCode.begin(), kIndexByCode.end(), code,
                             [](uint16_t row, int value) { return kErrorRows[row].code < value; });
  // The end test must come first, because *it may not be read at the end: 40000 is beyond every
  // row and stops there. The second test rejects a near hit, as when 1024 leads to the row for
  // 1025.
  if (it == kIndexByCode.end() || kErrorRows[*it].code != code) return nullptr;
  // The position is turned into a row number by *it, and the row's texts member is returned by
  // address. Since the row is static, the pointer outlives the call.
  return &kErrorRows[*it].texts;
}

// Turns the null of FindErrorTexts into the fixed not-listed entry, so callers such as
// DGetReturnCodeString can read the result without a check. To find out whether a code is listed,
// call FindErrorTexts instead of comparing strings.
const SErrorTable& ErrorTexts(int code) noexcept {
  const SErrorTable* texts = FindErrorTexts(code);
  // Both branches are constant objects of the same type with static storage, so the expression
  // yields a reference to one of them and no temporary copy. For 0 it refers to the texts of row
  // 15, for 1024 to kNotListed.
  return texts != nullptr ? *texts : kNotListed;
}

}  // namespace vq

