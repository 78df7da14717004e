// SPDX-License-Identifier: Apache-2.0
/*
 * velkor.h - public C interface of voraxlib.
 *
 * Every exported function returns a signed 32-bit result code (0 = success).
 * Handles are opaque; buffers the library allocates for a caller are released
 * with DFree. Records are plain structures owned by the caller.
 */
#ifndef VELKOR_H
#define VELKOR_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header and of the library built from it. */
#define VQ_VERSION_MAJOR 4
#define VQ_VERSION_MINOR 31
#define VQ_VERSION_PATCH 0
#define VQ_VERSION_STRING "4.31.0"
/* One number for compile-time checks: 4.31.0 is 43100. */
#define VQ_VERSION_NUMBER (VQ_VERSION_MAJOR * 10000 + VQ_VERSION_MINOR * 100 + VQ_VERSION_PATCH)

#if defined(__GNUC__)
#define VQ_EXPORT __attribute__((visibility("default")))
#else
#define VQ_EXPORT
#endif

#ifndef VQ_BASIC_TYPES_DEFINED
#define VQ_BASIC_TYPES_DEFINED
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef int BOOL;
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ------------------------------------------------------------------ */
/* Result codes                                                        */
/* ------------------------------------------------------------------ */
#define D_SOCKET_FAILED                                  (-10)
#define D_GETHOSTNAME_FAILED                             (-11)
#define D_CONNECT_FAILED                                 (-12)
#define D_SEND_FAILED                                    (-13)
#define D_RECV_FAILED                                    (-14)
#define D_INVALID_PACKAGE_SIZE                           (-15)
#define D_SETSOCKOPT_FAILED                              (-16)
#define D_GETSOCKOPT_FAILED                              (-17)
#define D_ALL_LOAD_BALANCE_HSM_FAILED                    (-18)
#define D_RESET_BY_PEER_ERROR                            (-19)
#define D_CONNECTION_REFUSED_ERROR                       (-20)
#define D_CONNECTION_TIMEDOUT_ERROR                      (-21)
#define D_NETWORK_DOWN_ERROR                             (-22)
#define D_SSL_ZERO_RETURN_ERROR                          (-23)
#define D_SSL_ERROR                                      (-24)
#define D_SUCCESS                                        0
#define D_SSL_CTX_NEW_FAILED                             1
#define D_SSL_NEW_FAILED                                 2
#define D_SSL_CONNECT_FAILED                             3
#define D_SSL_GENERAL_ERROR                              4
#define D_PIX_HTTP_CACHE_FULL                            5
#define D_CRL_GENERAL_ERROR                              101
#define D_CRL_SSL_CACERT_BADFILE                         102
#define D_CRL_COULDNT_RESOLVE_HOST                       103
#define D_CRL_COULDNT_CONNECT                            104
#define D_CRL_OPERATION_TIMEDOUT                         105
#define D_CRL_PEER_FAILED_VERIFICATION                   106
#define D_CRL_SSL_CONNECT_ERROR                          107
#define D_CRL_SEND_ERROR                                 108
#define D_CRL_RECV_ERROR                                 109
#define D_CRL_SSL_CERTPROBLEM                            110
#define D_CRL_SSL_ISSUER_ERROR                           111
#define D_CRL_AUTH_ERROR                                 112
#define D_CRL_GOT_NOTHING                                113
#define D_CRL_UNSUPPORTED_PROTOCOL                       114
#define D_CRL_URL_MALFORMAT                              115
#define D_CRL_WEIRD_SERVER_REPLY                         116
#define D_CRL_REMOTE_ACCESS_DENIED                       117
#define D_CRL_HTTP2                                      118
#define D_CRL_WRITE_ERROR                                119
#define D_CRL_READ_ERROR                                 120
#define D_CRL_HTTP_POST_ERROR                            121
#define D_CRL_ABORTED_BY_CALLBACK                        122
#define D_CRL_TOO_MANY_REDIRECTS                         123
#define D_CRL_SSL_CIPHER                                 124
#define D_CRL_BAD_CONTENT_ENCODING                       125
#define D_CRL_LOGIN_DENIED                               126
#define D_CRL_INSTALL_SIGN_CALL_FAILED                   127
#define D_CRL_CERT_LOAD_FAILED                           128
#define D_CRL_CHAIN_LOAD_FAILED                          129
#define D_CRL_PRIVATE_KEY_LOAD_FAILED                    130
#define D_INVALID_PARAM                                  1001
#define D_INVALID_TYPE                                   1002
#define D_INVALID_STATE                                  1003
#define D_LOGGING_NOT_STARTED                            1004
#define D_MORE_DATA                                      1005
#define D_INVALID_RESPONSE                               1006
#define D_INVALID_CONTEXT                                1007
#define D_KEY_GEN_ERROR                                  1008
#define D_KEY_DEL_ERROR                                  1009
#define D_KEY_NOT_EXISTS                                 1010
#define D_INVALID_DATA_LENGTH                            1011
#define D_INVALID_KEY_ALG                                1012
#define D_INVALID_PADDING                                1013
#define D_INVALID_KEY                                    1014
#define D_BAD_DATA                                       1015
#define D_INVALID_PUBKEY                                 1016
#define D_INVALID_ALG_ID                                 1017
#define D_INVALID_HASH                                   1018
#define D_INIT_HASH_FAILED                               1019
#define D_INVALID_HASH_STATE                             1020
#define D_END_HASH_FAILED                                1021
#define D_GET_INFO_ERROR                                 1022
#define D_INVALID_PIN_LEN                                1023
#define D_OPEN_FILE_FAILED                               1025
#define D_BACKUP_FAILED                                  1026
#define D_RESTORE_FAILED                                 1027
#define D_INVALID_CALLBACK                               1028
#define D_NOT_IMPLEMENTED                                1029
#define D_AUTH_FAILED                                    1030
#define D_INVALID_CLEAR_OP                               1031
#define D_CHANGE_PWD_ERROR                               1032
#define D_PWD_SIZE_ERROR                                 1033
#define D_IMPORT_KEY_ERROR                               1034
#define D_INVALID_KEY_ID                                 1035
#define D_INVALID_FLAG                                   1036
#define D_INVALID_SIGNATURE                              1037
#define D_INVALID_PUB_KEY                                1038
#define D_INVALID_KEY_STATE                              1039
#define D_CREATE_USER_ERROR                              1040
#define D_NO_MORE_OBJECT                                 1041
#define D_PUT_ENV_VAR_FAILED                             1042
#define D_INVALID_FILE_SIZE                              1043
#define D_INVALID_TEXT_SIZE                              1044
#define D_FILE_ACCESS_ERROR                              1045
#define D_INVALID_COUNTER                                1046
#define D_INVALID_MODE                                   1047
#define D_INVALID_STRUCT_ID                              1048
#define D_INVALID_IP_ADDRESS                             1049
#define D_GET_PEER_IP_ERROR                              1050
#define D_CERTIFICATE_PARSE_FAILED                       1051
#define D_INVALID_KEY_PART_1                             1052
#define D_INVALID_KEY_PART_2                             1053
#define D_INVALID_KEY_PART_3                             1054
#define D_VERIFY_DAC_FAILED                              1055
#define D_DEPRECATED                                     1056
#define D_NO_MATCHING_KEY_FOUND                          1057
#define D_CALLBACK_ERROR                                 1058
#define D_INTERNAL_ERROR                                 1059
#define D_KEY_NOT_EXPORTABLE_ERROR                       1060
#define D_INVALID_SPB_ID                                 1062
#define D_JSON_PARSE_ERROR                               1063
#define D_JSON_PARSE_WRONG_TYPE_ERROR                    1064
#define D_JSON_SET_VALUE_ERROR                           1065
#define D_JSON_UNSET_VALUE_ERROR                         1066
#define D_JSON_VALUE_NOT_FOUND                           1067
#define D_JSON_OBJ_CREATE_ERROR                          1068
#define D_SLP_PARSE_ERROR                                1069
#define D_SLP_INTERNAL_ERROR                             1070
#define D_SLP_TOO_MANY_SERVERS_ERROR                     1071
#define D_INVALID_SERVER_VERSION                         1072
#define D_GENERATE_PKCS12_ERROR                          1073
#define D_SET_LOAD_BALANCE_LIST_ERROR                    1074
#define D_OATH_BLOB_UPDATE                               1075
#define D_GZIP_DEFLATE_ERROR                             1076
#define D_HTTP_UNEXPECTED_STATUS_CODE                    1077
#define D_BASE64_ERROR                                   1078
#define D_SC_READER_NOT_READY                            1079
#define D_SC_NOT_FORMATTED                               1080
#define D_SC_INVALID_PIN                                 1081
#define D_SC_READ_FAILED                                 1082
#define D_SC_UNEXPECTED_SVMK_STATUS                      1083
#define D_SC_FAILED_USB_LIB_LOAD                         1084
#define D_SC_INVALID_ATR_LEN                             1085
#define D_SC_PIN_LOCKED                                  1086
#define D_SC_KATS_NEGOTIATION_FAILED                     1087
#define D_SC_CHANGE_PIN_FAILED                           1088
#define D_INVALID_DATA_FORMAT                            1089
#define D_SC_FREEZE_FAILED                               1090
#define D_SC_LEGACY_CARD_NOT_SUPPORTED                   1091
#define D_SC_WOULD_OVERWRITE_SVMK                        1092
#define D_SC_INVALID_SVMK_TYPE                           1093
#define D_SC_WRITE_FAILED                                1094
#define D_SC_ERASE_FAILED                                1095
#define D_SC_SELECT_FAILED                               1096
#define D_INVALID_HSM_OP_MODE                            1097
#define D_HSM_CERT_NOT_TRUSTED                           1098
#define D_KNOWN_HSMS_UNUSABLE                            1099
#define D_MALFORMED_SIGNATURE                            1100
#define D_WSASTARTUP                                     2001
#define D_MEMORY_ALLOC                                   2002
#define D_KEEP_ALIVE_ERROR                               3001
#define D_RECEIVE_LOG_ERROR                              3002
#define D_ERROR_NOTIFY                                   3003
#define D_ERR_UNKNOWN                                    5000
#define D_ERR_NET_FAIL                                   5001
#define D_ERR_ACCESS_DENIED                              5002
#define D_ERR_CANNOT_CREATE_OBJ                          5003
#define D_ERR_CANNOT_OPEN_OBJ                            5004
#define D_ERR_CANNOT_DEL_OBJ                             5005
#define D_ERR_CANNOT_ALLOC_RES                           5006
#define D_ERR_INVALID_CTX                                5007
#define D_ERR_INVALID_OPERATION                          5008
#define D_ERR_INVALID_KEY                                5009
#define D_ERR_NO_TLS_USED                                5010
#define D_ERR_CANNOT_CHANGE_PWD                          5011
#define D_ERR_OBJ_NOT_EXPORTABLE                         5012
#define D_ERR_USR_ALREADY_EXISTS                         5013
#define D_ERR_INVALID_USR_NAME                           5014
#define D_ERR_CANNOT_CREATE_USR                          5015
#define D_ERR_NO_MORE_LOG_SLOTS                          5016
#define D_ERR_CANNOT_DELETE_USR                          5017
#define D_ERR_CANNOT_DELETE_MASTER                       5018
#define D_ERR_NOT_IMPLEMENTED                            5019
#define D_ERR_USR_NOT_FOUND                              5020
#define D_ERR_INVALID_PAYLOAD                            5021
#define D_ERR_OBJ_ALREADY_EXISTS                         5022
#define D_ERR_INVALID_OBJ_NAME                           5023
#define D_ERR_OBJ_IN_USE                                 5024
#define D_ERR_CANNOT_WRITE_BACKUP_BLOB                   5025
#define D_ERR_CANNOT_OPEN_BACKUP_BLOB                    5026
#define D_ERR_CANNOT_RESTORE_BACKUP_BLOB                 5027
#define D_ERR_INVALID_BACKUP_PIN_OR_LEN                  5028
#define D_ERR_INVALID_XML_SIGNATURE                      5029
#define D_ERR_INVALID_CERTIFICATE                        5030
#define D_ERR_VERIFY_XML_FAILED                          5031
#define D_ERR_INVALID_XML                                5032
#define D_ERR_SIGN_XML_FAILED                            5033
#define D_ERR_UPACK_VERIFY_FAILED                        5034
#define D_ERR_CANNOT_TRUNCATE_LOG                        5035
#define D_ERR_CANNOT_BACKUP_OLD_LOG                      5036
#define D_ERR_CERTIFICATE_EXPIRED                        5037
#define D_ERR_CERTIFICATE_FAILED                         5038
#define D_ERR_CERTIFICATE_NOT_FOUND                      5039
#define D_ERR_CERTIFICATE_REVOKED                        5040
#define D_ERR_CERT_REVOKED                               5040
#define D_ERR_CERTIFICATE_ISSUER_FAILED                  5041
#define D_ERR_CERTIFICATE_NOT_YET_VALID                  5042
#define D_ERR_CERT_EXPIRED_SIGN_VALID                    5043
#define D_ERR_CRL_EXPIRED                                5044
#define D_ERR_INVALID_CRL_SIGN                           5045
#define D_ERR_CRL_CERT_MISMATCH                          5046
#define D_ERR_CERT_REVOKED_LIBCLIENT_FIX1                5047
#define D_ERR_ACCESS_DENIED_TOKEN_NOT_NEEDED             5048
#define D_ERR_ACCESS_DENIED_TOKEN_NEEDED                 5049
#define D_ERR_CERT_REVOKED_CRL_VAL_UNUSED                5050
#define D_ERR_CERT_VALID_CRL_VAL_UNUSED                  5051
#define D_ERR_CANNOT_PARSE_XML                           5052
#define D_ERR_CANNOT_CREATE_XML_SIG_TEMPL                5053
#define D_ERR_CANNOT_ADD_XML_SIG_TEMPL_REF               5054
#define D_ERR_CANNOT_ADD_XML_SIG_TEMPL_TRANS             5055
#define D_ERR_CANNOT_ADD_XML_SIG_KEY_INFO                5056
#define D_ERR_CANNOT_ADD_XML_SIG_KEY_CERT                5057
#define D_ERR_CANNOT_ALLOC_XML_SIG_CTX                   5058
#define D_ERR_CANNOT_PARSE_DER_PRIV_KEY                  5059
#define D_ERR_XML_CANNOT_LOAD_PRIV_KEY                   5060
#define D_ERR_XML_CANNOT_LOAD_CERT                       5061
#define D_ERR_XML_CANNOT_CREATE_KEY_MNG                  5062
#define D_ERR_XML_CANNOT_INIT_KEY_MNG                    5063
#define D_ERR_XML_CANNOT_LOAD_TRUSTED_CERTS              5064
#define D_ERR_XML_SIG_NODE_NOT_FOUND                     5065
#define D_ERR_XML_CERT_NODE_NOT_FOUND                    5066
#define D_ERR_XML_CANNOT_DECODE_CERT_NODE                5067
#define D_ERR_CANNOT_PARSE_DER_CERT                      5068
#define D_ERR_DEPRECATED_XML_COMPRESS                    5069
#define D_ERR_INVALID_CERTIFICATE_NULL_RES               5070
#define D_ERR_CANNOT_RECREATE_MASTER                     5071
#define D_ERR_CANNOT_CREATE_USR_STORAGE1                 5072
#define D_ERR_CANNOT_CREATE_USR_STORAGE2                 5073
#define D_ERR_CANNOT_CREATE_USR_DEFAULT_ACL              5074
#define D_ERR_CANNOT_ALLOC_CTX                           5075
#define D_ERR_CANNOT_LOAD_PRIV_KEY                       5076
#define D_ERR_CANNOT_DECODE_PUB_KEY                      5077
#define D_ERR_CANNOT_GENERATE_RND_DATA                   5078
#define D_ERR_SYSTEM_EXHAUSTED                           5079
#define D_ERR_RSA_POWER_SIGN_FAILED                      5080
#define D_ERR_CANNOT_DEMOTE_MASTER                       5081
#define D_ERR_CANNOT_GET_SYS_INFO                        5100
#define D_ERR_CANNOT_ALLOC_UPACK_ID                      5101
#define D_ERR_CANNOT_ALLOC_UPACK_PATH                    5102
#define D_ERR_CANNOT_WRITE_UPACK_OBJ                     5103
#define D_ERR_INVALID_CRL                                5104
#define D_ERR_OPERATION_FAILED                           5105
#define D_ERR_GET_USR_ACL_FAILED                         5106
#define D_ERR_INVALID_SIGNATURE                          5107
#define D_ERR_CANNOT_GENERATE_SOFT_TOKEN                 5108
#define D_ERR_INVALID_SECRET                             5109
#define D_ERR_ACCESS_DENIED_USR_BLOCKED                  5120
#define D_ERR_INVALID_IMEI                               5121
#define D_ERR_REPLAY_DETECTED                            5122
#define D_ERR_NON_APPROVED_OPERATION                     5123
#define D_ERR_ACCESS_DENIED_OBJ_BLOCKED                  5124
#define D_ERR_DRBG_CONTINUOUS_TEST                       5125
#define D_ERR_RSA_CONTINUOUS_TEST                        5126
#define D_ERR_ECC_CONTINUOUS_TEST                        5127
#define D_ERR_DES_CONTINUOUS_TEST                        5128
#define D_ERR_AES_CONTINUOUS_TEST                        5129
#define D_ERR_ALT_BN128_CONTINUOUS_TEST                  5130
#define D_ERR_CANNOT_UPDATE_OBJ                          5175
#define D_ERR_CANNOT_GET_PWD_POLICY                      5176
#define D_ERR_PWD_BLOCKED_BY_POLICY                      5177
#define D_ERR_PWD_EXPIRED                                5178
#define D_ERR_CERT_VALID_CRL_VAL_UNUSED_CRL_EXPIRED      5179
#define D_ERR_CERT_VALID_CRL_EXPIRED                     5180
#define D_ERR_INVALID_CERT_SIGN                          5181
#define D_ERR_CANNOT_LOAD_CORRUPTED_OBJ                  5200
#define D_ERR_INVALID_CERT_ISPB_MISMATCH                 5230
#define D_ERR_INVALID_CA                                 5231
#define D_ERR_OPERATION_BLOCKED_BY_SEPOL                 5232
#define D_ERR_DEPRECATED_FUNCTION                        5303
#define D_ERR_SERVER_BUSY                                5304
#define D_ERR_SL_BE_BUSY                                 5305
#define D_ERR_SVMK_MISMATCH                              5306
#define D_ERR_INVALID_CERT_SN_MISMATCH                   5307
#define D_ERR_CANNOT_DEC_SYM_KEY                         5308
#define D_ERR_CANNOT_REC_SYM_KEY                         5309
#define D_SUCCESS_CANNOT_OPEN_OBJ_AT_REPL                5401
#define D_ERR_CANNOT_OPEN_INVALID_OBJ_AT_REPL            5402
#define D_ERR_CANNOT_SL_BE_CHECK_OBJ                     5500
#define D_ERR_CANNOT_WRITE_AUTH_INFO_OBJ                 5501
#define D_ERR_CANNOT_GEN_RSA_KEY                         5502
#define D_ERR_CANNOT_GEN_ECC_CURVE                       5503
#define D_ERR_CANNOT_GEN_ECC_KEY                         5504
#define D_ERR_CANNOT_GEN_ECC_DER                         5505
#define D_ERR_CANNOT_GEN_ECC_DER_KEY                     5506
#define D_ERR_CANNOT_CREATE_UNKNOWN_OBJ                  5507
#define D_ERR_CANNOT_WRITE_HSM_MODE                      5508
#define D_ERR_CANNOT_WRITE_LOGIN_BLOCK_INFO              5509
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_OBJ                 5510
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_OBJ                5511
#define D_ERR_CANNOT_OPEN_LOG                            5512
#define D_ERR_COULD_NOT_OPEN_OBJ                         5513
#define D_ERR_CANNOT_EXPORT_RAW_OBJ                      5514
#define D_ERR_CANNOT_RENAME_OBJ                          5515
#define D_ERR_REPLICATION_CANNOT_OPEN_OBJ                5516
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_IMG                 5517
#define D_ERR_CANNOT_LOAD_LIVE_SYNC_IMG                  5518
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_USR             5519
#define D_ERR_CANNOT_DEL_LIVE_SYNC_USR                   5520
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_CONFIG          5521
#define D_ERR_CANNOT_DEL_LIVE_SYNC_CONFIG                5522
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_CONFIG              5523
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_CONFIG             5524
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_USER                5525
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_USER               5526
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_ACL                 5527
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_ACL                5528
#define D_ERR_CANNOT_DEL_AUTH_INFO_OBJ                   5529
#define D_ERR_INVALID_KEY_NULL_RES                       5530
#define D_ERR_INVALID_MSG_NULL_RES                       5531
#define D_ERR_CANNOT_GEN_SYM_KEY                         5532
#define D_ERR_CANNOT_SETUP_USR_AUTH_INFO                 5533
#define D_ERR_CANNOT_BIND_USR_AUTH_INFO                  5534
#define D_ERR_CANNOT_GET_CERT_SN                         5535
#define D_ERR_CANNOT_GET_CERT_ISPB                       5536
#define D_ERR_INVALID_HASH                               5537
#define D_ERR_INVALID_SIG_LEN                            5538
#define D_ERR_INVALID_PUBKEY_LEN                         5539
#define D_ERR_INVALID_PSKC_XML                           5540
#define D_ERR_CANNOT_FIND_PSKC_XML_NODE                  5541
#define D_ERR_CANNOT_FIND_PSKC_XML_ATTR                  5542
#define D_ERR_INVALID_PSKC_KEY_DERIVATION                5543
#define D_ERR_INVALID_PSKC_KEY_DERIVATION_IT             5544
#define D_ERR_INVALID_PSKC_KEY_DERIVATION_LEN            5545
#define D_ERR_INVALID_PSKC_KEY_DERIVATION_SALT_LEN       5546
#define D_ERR_PSKC_KEY_DERIVATION_FAILED                 5547
#define D_ERR_INVALID_PSKC_KEY_ALG                       5548
#define D_ERR_INVALID_PSKC_KEY_METHOD                    5549
#define D_ERR_INVALID_OATH_EPOCH                         5550
#define D_ERR_INVALID_OATH_TIMESTEP                      5551
#define D_ERR_INVALID_OATH_DRIFT                         5552
#define D_ERR_INVALID_PSKC_SECRET_LEN                    5553
#define D_ERR_UNKNOWN_PADDING_TYPE                       5554
#define D_ERR_DATA_TOO_LARGE_FOR_MODULUS                 5555
#define D_ERR_DATA_GREATER_THAN_MODULUS_LEN              5556
#define D_ERR_PADDING_CHECK_FAILED                       5557
#define D_ERR_DATA_TOO_LARGE_FOR_KEY_SIZE                5558
#define D_ERR_DATA_TOO_SMALL_FOR_KEY_SIZE                5559
#define D_ERR_INVALID_TYPE1_PADDING                      5560
#define D_ERR_INVALID_TYPE2_PADDING                      5561
#define D_ERR_BAD_FIXED_HDR_PADDING                      5562
#define D_ERR_MISSING_NULL_PADDING                       5563
#define D_ERR_BAD_PAD_BYTE_COUNT                         5564
#define D_ERR_DATA_TOO_LARGE_FOR_PADDING                 5565
#define D_ERR_BN_NO_INVERSE                              5566
#define D_ERR_STATIC_BN_CANNOT_EXPAND                    5567
#define D_ERR_BN_IS_NOT_PRIME                            5568
#define D_ERR_TOO_MANY_BN_ITERATIONS                     5569
#define D_ERR_BN_IS_NOT_A_SQUARE                         5570
#define D_ERR_BN_DIV_BY_ZERO                             5571
#define D_ERR_BN_NOT_INITIALIZED                         5572
#define D_ERR_BN_INVALID_RANGE                           5573
#define D_ERR_BN_BAD_RECIPROCAL                          5574
#define D_ERR_BN_CALLED_WITH_EVEN_MODULUS                5575
#define D_ERR_BN_INPUT_NOT_REDUCED                       5576
#define D_ERR_BN_TOO_MANY_TMP_VARIABLES                  5577
#define D_ERR_BN_INVALID_LEN                             5578
#define D_ERR_BN_ENCODING_ERROR                          5579
#define D_ERR_INVALID_PUBLIC_EXP                         5580
#define D_ERR_INVALID_SPB_HDR_LEN                        5581
#define D_ERR_INVALID_SPB_HDR_VER                        5582
#define D_ERR_INVALID_SPB_HDR_SPECIAL_TREATMENT          5583
#define D_ERR_INVALID_SPB_HDR_R0                         5584
#define D_ERR_INVALID_SPB_HDR_DST_ASYM_ALG               5585
#define D_ERR_INVALID_SPB_HDR_DST_SYM_ALG                5586
#define D_ERR_INVALID_SPB_HDR_SIGN_KEY_TYPE              5587
#define D_ERR_INVALID_SPB_HDR_DST_CA                     5588
#define D_ERR_INVALID_SPB_HDR_SIGN_CA                    5589
#define D_ERR_INVALID_SIGN_CERT_SN_MISMATCH              5590
#define D_ERR_INVALID_DST_CERT_SN_MISMATCH               5591
#define D_ERR_INVALID_SPB_MSG_LEN                        5592
#define D_ERR_CANNOT_PARSE_JSON                          5593
#define D_ERR_INVALID_SPB_CHARSET_SIG_OK                 5594
#define D_ERR_JSON_MORE_DATA                             5595
#define D_ERR_CANNOT_VIRTUALIZE_JSON                     5596
#define D_ERR_CANNOT_CHANGE_OEM_JSON                     5597
#define D_ERR_CANNOT_MERGE_JSON                          5598
#define D_ERR_INVALID_SPB_CHARSET                        5599
#define D_ERR_CANNOT_GET_JSON                            5600
#define D_ERR_INVALID_SPB_CHARSET_SIG_ERR                5601
#define D_ERR_INVALID_SPB_DOMAIN                         5602
#define D_ERR_CANNOT_GEN_DSA_KEY                         5603
#define D_ERR_DSA_CONTINUOUS_TEST                        5604
#define D_ERR_CANNOT_GEN_DH_KEY                          5605
#define D_ERR_DH_CONTINUOUS_TEST                         5606
#define D_ERR_CANNOT_GEN_ML_DSA_KEY                      5607
#define D_ERR_CANNOT_GEN_ML_KEM_KEY                      5608
#define D_ERR_CANNOT_GEN_SLH_DSA_KEY                     5609
#define D_ERR_KEY_CONTINUOUS_TEST                        5699
#define D_ERR_SERVER_STARTED                             5700
#define D_ERR_HSM_AUTO_TEST_FAILURE                      5701
#define D_ERR_SERVER_NOT_STARTED                         5702
#define D_ERR_UNAPPROVED_TSP_OPERATION                   5703
#define D_ERR_INVALID_LCRYPTO_R_OPERATION                5704
#define D_ERR_OBJ_BLOCKED_BY_VS_POLICY                   7000
#define D_ERR_TRUNCATING_VS_LOG                          7001
#define D_ERR_THROTTLED_VM_SIZE                          10000
#define D_ERR_THROTTLED_RAM                              10001
#define D_ERR_CANNOT_ALLOC_SOCKET                        11000
#define D_ERR_CANNOT_ALLOC_MEM                           11001
#define D_ERR_CANNOT_ALLOC_KEY                           11002
#define D_ERR_CANNOT_ALLOC_SL_BE_HANDLE                  11003
#define D_ERR_CANNOT_ALLOC_IOM                           11004
#define D_ERR_CANNOT_INIT_DRBG                           11005
#define D_ERR_CANNOT_SEED_DRBG                           11006
#define D_ERR_CANNOT_USE_IOM                             11007
#define D_ERR_CANNOT_ALLOC_OBJ_HANDLE                    11008
#define D_ERR_REPL_CANNOT_ALLOC_SL_BE_HANDLE             11009
#define D_ERR_CANNOT_ALLOC_TLS_CTX                       11010
#define D_ERR_CANNOT_ALLOC_TLS_SOCKET                    11011
#define D_ERR_CANNOT_SERIALIZE_XML                       11012
#define D_ERR_CANNOT_ALLOC_BN                            11013
#define D_ERR_CANNOT_ALLOC_JSON                          11014
#define D_ERR_CRYPTOHW_OPEN_FAILURE                      12001
#define D_ERR_CRYPTOHW_SETUP_FAILURE                     12002
#define D_ERR_CRYPTOHW_READ_FAILURE                      12003
#define D_ERR_CRYPTOHW_INVALID_CRC                       12004
#define D_ERR_CRYPTOHW_WRITE_FAILURE                     12005
#define D_ERR_CRYPTOHW_UNEXPECTED_MSG                    12006
#define D_ERR_CRYPTOHW_CONNECT_FAILED                    12007
#define D_ERR_CRYPTOHW_SEND_FAILED                       12008
#define D_ERR_CRYPTOHW_RECV_FAILED                       12009
#define D_ERR_REPLICATION_BUSY                           36000
#define D_ERR_REPLICATION_D_BUSY                         36001
#define D_ERR_REPLICATION_S_BUSY                         36002
#define D_ERR_REPLICATION_STORAGE_LAYER_BUSY             36003
#define D_ERR_REPLICATION_SEC_LAYER_BUSY                 36004
#define D_ERR_REPLICATION_PEER_NOT_SYNCED                36500
#define D_ERR_REPLICATION_CANNOT_PREPARE_TRANS           37001
#define D_ERR_REPLICATION_CANNOT_P2P_HANDSHAKE           37002
#define D_ERR_REPLICATION_CANNOT_P2P_FIND                37003
#define D_ERR_REPLICATION_CANNOT_P2P_CONNECT             37004
#define D_ERR_REPLICATION_CANNOT_P2P_SEND                37005
#define D_ERR_REPLICATION_CANNOT_P2P_RECV                37006
#define D_ERR_REPLICATION_CANNOT_P2P_SEND_ALL            37007
#define D_ERR_REPLICATION_CANNOT_P2P_RECV_ALL            37008
#define D_ERR_REPLICATION_CANNOT_P2P_SCONNECT            37009
#define D_ERR_REPLICATION_CANNOT_P2P_SSEND               37010
#define D_ERR_REPLICATION_CANNOT_P2P_SRECV               37011
#define D_ERR_REPLICATION_CANNOT_P2P_SSEND_ALL           37012
#define D_ERR_REPLICATION_CANNOT_P2P_SRECV_ALL           37013
#define D_ERR_REPLICATION_CANNOT_P2P_WORK                37014
#define D_ERR_REPLICATION_NOT_FOUND                      37015
#define D_ERR_REPLICATION_ACK_NOT_FOUND                  37016
#define D_ERR_REPLICATION_INVALID_OPERATION              37017
#define D_ERR_REPLICATION_INVALID_EVENT                  37018
#define D_ERR_REPLICATION_OPERATION_FAILED               37019
#define D_ERR_REPLICATION_COMMIT_FAILED                  37020
#define D_ERR_REPLICATION_ERASE_FAILED                   37021
#define D_ERR_REPLICATION_INQUIRE_FAILED                 37022
#define D_ERR_REPLICATION_UPDATE_ACK_FAILED              37023
#define D_ERR_REPLICATION_DISPATCH_FAILED                37024
#define D_ERR_REPLICATION_CANNOT_SL_BE_TRANSP            37025
#define D_ERR_REPLICATION_CANNOT_PRUNE_LOG               37026
#define D_ERR_REPLICATION_CANNOT_LOAD_LOG                37027
#define D_ERR_REPLICATION_CANNOT_WORK                    37028
#define D_ERR_REPLICATION_CANNOT_VALIDATE_EVENT          37029
#define D_ERR_REPLICATION_TRANS_MISMATCH                 37030
#define D_ERR_REPLICATION_CANNOT_SYNC_POINT              37031
#define D_ERR_REPLICATION_UNDEFINED_LIVE_SYNC            37032
#define D_ERR_REPLICATION_CONNECTED_LIVE_SYNC            37033
#define D_ERR_REPLICATION_SELF_LIVE_SYNC                 37034
#define D_ERR_REPLICATION_OBJ_IN_USE                     37035
#define D_ERR_REPLICATION_CANNOT_BEGIN_TRANS             37036
#define D_ERR_REPLICATION_MAX_NODE_COUNT_REACHED         37037
#define D_ERR_REPL_CANNOT_PREPARE_LS_TRANS               37038
#define D_ERR_REPL_PART_CANNOT_ADD_LOG                   37039
#define D_ERR_REPL_COOR_CANNOT_ADD_LOG                   37040

typedef enum tag_RetCodeMsgType {
    CODE_MSG = 1,
    DESC_MSG = 2
} RetCodeMsgType;

/* ------------------------------------------------------------------ */
/* Opaque handles                                                      */
/* ------------------------------------------------------------------ */
typedef void *HSESSIONCTX;
typedef void *HKEYCTX;
typedef void *HHASHCTX;

/* ------------------------------------------------------------------ */
/* Library life cycle, configuration and log                           */
/* ------------------------------------------------------------------ */

/* DSetLogParam / DGetLogParam parameters */
#define LP_LOG_PATH                                      1
#define LP_LOG_LEVEL                                     2

/* Reference-counted start and stop; call DInitialize before anything else.
 * dwReserved 128 selects quick-connect presets (connect timeout 2000 ms, no
 * connect retries); any other value behaves as 0. */
VQ_EXPORT int DInitialize(DWORD dwReserved);
VQ_EXPORT int DFinalize(void);

/* Write HSM_LOG_PATH (pbData: text within dwDataLen) or HSM_LOG_LEVEL
 * (pbData: 32-bit level, dwDataLen 4) into the process environment; they
 * take effect at the next first DInitialize. hSession may be NULL. */
VQ_EXPORT int DSetLogParam(HSESSIONCTX hSession, DWORD dwParam, const BYTE *pbData,
                           DWORD dwDataLen, DWORD dwFlags);
/* Read them back from the environment; NULL pbData asks for the length;
 * a short buffer gives D_MORE_DATA with the needed length. */
VQ_EXPORT int DGetLogParam(HSESSIONCTX hSession, DWORD dwParam, BYTE *pbData,
                           DWORD *pdwDataLen, DWORD dwFlags);

/* ------------------------------------------------------------------ */
/* Result code texts                                                   */
/* ------------------------------------------------------------------ */

/* Name (CODE_MSG, or any other type) or description (DESC_MSG) of a result
 * code; a constant text, never null. Unlisted codes give "NOT_LISTED_ERROR"
 * and "Error is not listed.". */
VQ_EXPORT const char *DGetReturnCodeString(int nErrorValue, DWORD eErrorType);

/* Copies the name (at most 43 characters) and the description (at most 61)
 * with their terminators into the caller's buffers (44 and 62 bytes always
 * suffice). Returns 0 for a listed code, -999999 for an unlisted one (texts
 * still copied), D_INVALID_PARAM when a buffer is null. */
VQ_EXPORT int DGetErrorString(int nErrorValue, char *szErrorCode, char *szErrorDesc);

/* ------------------------------------------------------------------ */
/* Library memory                                                      */
/* ------------------------------------------------------------------ */

/* Buffers the library hands out come from DAlloc and go back with DFree,
 * which overwrites the whole block before releasing it. DFree(NULL) is a
 * no-op; DAlloc returns NULL when memory is exhausted. */
VQ_EXPORT void *DAlloc(DWORD dwSize);
VQ_EXPORT void DFree(void *pvBuffer);

/* ------------------------------------------------------------------ */
/* Sessions, authentication and session parameters                    */
/* ------------------------------------------------------------------ */

/* Authentication types (dwParam of DOpenSession). */
#define AUTH_TYPE_ANONYMOUS        1
#define AUTH_TYPE_USER_PWD         2
#define AUTH_TYPE_USER_PWD_EX      16
#define AUTH_TYPE_ATOKEN           32
#define AUTH_TYPE_HTTP             64
#define AUTH_TYPE_WIN_CREDENTIAL   128

/* Second factors (dwAuthType of AUTH_PWD_EX). */
#define STRONG_AUTH_NONE           0
#define STRONG_AUTH_OTP            1
#define STRONG_AUTH_MTLS           2
#define STRONG_AUTH_HSM_CERT       4

/* Open flags (dwFlags of DOpenSession). */
#define ENCRYPTED_CONN             0x01
#define USER_INTERACTIVE           0x02
#define CLEAR_CONN                 0x04
#define LB_BYPASS                  0x08
#define CACHE_BYPASS               0x10
#define VS_BYPASS                  0x20
#define TELL_ADDR_BYPASS           0x40

/* Close flags (dwFlags of DCloseSession), compared as a whole value. */
#define CLOSE_REMOVE_FROM_CACHE    8

/* Session parameters (DSetSessionParam / DGetSessionParam). */
#define SP_SEND_TIMEOUT                    2
#define SP_RECV_TIMEOUT                    4
#define SP_SESSION_CID                     32
#define SP_SESSION_TYPE                    64
#define SP_SESSION_CIPHER                  128
#define SP_SESSION_PIX_HTTP_RET            256
#define SP_SESSION_PIX_HTTP_REQ_DETAILS    512
#define SP_HSM_OP_MODE                     1024
#define SP_SESSION_CACHE_TIMEOUT           2048

/* Values of SP_SESSION_TYPE. */
#define SESSION_TYPE_CLEAR         1
#define SESSION_TYPE_SSL2          2
#define SESSION_TYPE_SSL3          3
#define SESSION_TYPE_TLS10         4
#define SESSION_TYPE_TLS11         5
#define SESSION_TYPE_TLS12         6
#define SESSION_TYPE_TLS13         7
#define SESSION_TYPE_OTHER         8

/* HSM operation modes (SP_HSM_OP_MODE). */
typedef enum hsm_mode_t {
    HSM_MODE_NRM = 0,
    HSM_MODE_STD = 0,
    HSM_MODE_RM1 = 1,
    HSM_MODE_RM2 = 2,
    HSM_MODE_RM3 = 3
} hsm_mode_t;

#define AUTH_ADDR_LEN              128
#define AUTH_USER_LEN              16
#define AUTH_PWD_LEN               16
#define AUTH_HTTP_ADDR_LEN         2049
#define AUTH_HTTP_TOKEN_LEN        129

/* Byte blob passed in and out of the library. */
typedef struct tag_DBLOB {
    void *pvData;
    DWORD dwDataLen;
} DBLOB;

#pragma pack(push, 1)

typedef struct tag_AUTH_PWD {
    char szAddr[AUTH_ADDR_LEN];     /* HSM host name or dotted IPv4 address */
    int32_t nPort;
    char szUserId[AUTH_USER_LEN];   /* 16 characters need no terminator */
    char szPassword[AUTH_PWD_LEN];
} AUTH_PWD;

typedef struct tag_AUTH_PWD_EX {
    char szAddr[AUTH_ADDR_LEN];
    int32_t nPort;
    char szUserId[AUTH_USER_LEN];
    char szPassword[AUTH_PWD_LEN];
    DWORD dwAuthType;               /* STRONG_AUTH_* */
    BYTE *pbStrongAuth;
    int32_t nStrongAuthLen;
} AUTH_PWD_EX;

typedef struct tag_VQ_A_TOKEN {
    char pcUserName[AUTH_USER_LEN];
    BYTE pbKey[16];
} VQ_A_TOKEN;

typedef struct tag_AUTH_ATOKEN {
    char szAddr[AUTH_ADDR_LEN];
    int32_t nPort;
    VQ_A_TOKEN stAToken;
} AUTH_ATOKEN;

typedef struct tag_AUTH_WIN_CREDENTIAL {
    char szAddr[AUTH_ADDR_LEN];
    int32_t nPort;
} AUTH_WIN_CREDENTIAL;

typedef struct tag_AUTH_HTTP {
    char szAddr[AUTH_HTTP_ADDR_LEN];
    char szAPIToken[AUTH_HTTP_TOKEN_LEN];
    DWORD dwTimeout;
} AUTH_HTTP;

/* Timing and size details of the last PIX transfer of a session. */
typedef struct tag_PIX_HTTP_REQUEST_DETAILS {
    uint64_t name_lookup_time;
    uint64_t connect_time;
    uint64_t tls_connect_time;
    uint64_t pretransfer_time;
    uint64_t starttransfer_time;
    uint64_t total_time;
    uint64_t redirect_time;
    uint64_t upload_content_length;
    uint64_t download_content_length;
    uint64_t upload_speed;
    uint64_t download_speed;
    uint64_t upload_size;
    uint64_t download_size;
    uint64_t redirect_count;
    uint64_t connection_count;
    uint64_t request_size;
    uint64_t header_size;
    uint64_t http_response_code;
} PIX_HTTP_REQUEST_DETAILS;

#pragma pack(pop)

/* Client certificate login (pbStrongAuth of STRONG_AUTH_MTLS). */
typedef struct tag_TLS_MUTUAL_AUTH_INFO {
    DBLOB dbPrivateKey;       /* PEM */
    char *szPrivateKeyPwd;    /* pass phrase of the key, or NULL */
    DBLOB dbPrivateKeyCert;   /* PEM or DER */
    DBLOB dbHSMCert;          /* expected HSM certificate, PEM or DER, optional */
} TLS_MUTUAL_AUTH_INFO;

#ifdef __cplusplus
static_assert(sizeof(AUTH_PWD) == 164, "AUTH_PWD is 164 bytes");
static_assert(sizeof(AUTH_PWD_EX) == 180, "AUTH_PWD_EX is 180 bytes");
static_assert(sizeof(AUTH_ATOKEN) == 164, "AUTH_ATOKEN is 164 bytes");
static_assert(sizeof(AUTH_WIN_CREDENTIAL) == 132, "AUTH_WIN_CREDENTIAL is 132 bytes");
static_assert(sizeof(AUTH_HTTP) == 2182, "AUTH_HTTP is 2182 bytes");
static_assert(sizeof(PIX_HTTP_REQUEST_DETAILS) == 144, "PIX details are 144 bytes");
#else
_Static_assert(sizeof(AUTH_PWD) == 164, "AUTH_PWD is 164 bytes");
_Static_assert(sizeof(AUTH_PWD_EX) == 180, "AUTH_PWD_EX is 180 bytes");
_Static_assert(sizeof(AUTH_ATOKEN) == 164, "AUTH_ATOKEN is 164 bytes");
_Static_assert(sizeof(AUTH_WIN_CREDENTIAL) == 132, "AUTH_WIN_CREDENTIAL is 132 bytes");
_Static_assert(sizeof(AUTH_HTTP) == 2182, "AUTH_HTTP is 2182 bytes");
_Static_assert(sizeof(PIX_HTTP_REQUEST_DETAILS) == 144, "PIX details are 144 bytes");
#endif

VQ_EXPORT int DOpenSession(HSESSIONCTX *phSession, DWORD dwParam, BYTE *pbData,
                           DWORD dwDataLen, DWORD dwFlags);
VQ_EXPORT int DCloseSession(HSESSIONCTX *phSession, DWORD dwFlags);
VQ_EXPORT int DSetSessionParam(HSESSIONCTX hSession, DWORD dwParam, BYTE *pbData,
                               DWORD dwDataLen, DWORD dwFlags);
VQ_EXPORT int DGetSessionParam(HSESSIONCTX hSession, DWORD dwParam, BYTE *pbData,
                               DWORD *pdwDataLen, DWORD dwFlags);

/* ------------------------------------------------------------------ */
/* Session cache and load balancing                                    */
/* ------------------------------------------------------------------ */

#define LB_MAX_LISTS          16   /* lists of servers */
#define LB_MAX_SERVERS        16   /* servers in one list */
#define LB_ADDR_LEN           128  /* szAddr, terminator included */
#define LB_PARAM_LIST         1    /* dwParam of DSetLBList and DGetLBList */

/* One server of a load-balancing list (natural alignment, 152 bytes). */
typedef struct tag_HSM_ADDR {
  char szAddr[LB_ADDR_LEN]; /* host name or dotted IPv4 address */
  int32_t nPort;            /* TCP port, > 0 */
  int64_t tmNow;            /* last failed connection attempt, seconds since 1970; 0 none */
  int32_t nqtdcache;        /* cached sessions connected to this server */
} HSM_ADDR;

/* One list; pstLBList points to LB_MAX_SERVERS records for DGetLBList. */
typedef struct tag_LOAD_BALANCE_LIST {
  HSM_ADDR *pstLBList;
  DWORD dwLBListCount;
} LOAD_BALANCE_LIST;

#if defined(__cplusplus)
static_assert(sizeof(HSM_ADDR) == 152, "HSM_ADDR is 152 bytes");
static_assert(sizeof(LOAD_BALANCE_LIST) == 16, "LOAD_BALANCE_LIST is 16 bytes");
#else
_Static_assert(sizeof(HSM_ADDR) == 152, "HSM_ADDR is 152 bytes");
_Static_assert(sizeof(LOAD_BALANCE_LIST) == 16, "LOAD_BALANCE_LIST is 16 bytes");
#endif

/* Replaces the load-balancing lists (dwParam LB_PARAM_LIST); the caller's
 * entries are sanitized in place. 1074 when the set is refused. */
VQ_EXPORT int DSetLBList(DWORD dwParam, LOAD_BALANCE_LIST *pvList, DWORD dwListCount, DWORD dwReserved);
/* Copies the installed lists out; null pvList asks for the number of lists. */
VQ_EXPORT int DGetLBList(DWORD dwParam, LOAD_BALANCE_LIST *pvList, DWORD *pdwListCount, DWORD dwReserved);
/* Number of sessions in the session cache, held or idle (not a result code). */
VQ_EXPORT int DGetSessionCacheCount(void);

/* ------------------------------------------------------------------ */
/* Algorithm identifiers and key information                          */
/* ------------------------------------------------------------------ */

/* Algorithm identifiers of keys, objects and public-key blobs. */
/* Symmetric keys */
#define ALG_DES                                  1
#define ALG_3DES_112                             2
#define ALG_3DES_168                             3
#define ALG_DESX                                 91
#define ALG_AES_128                              7
#define ALG_AES_192                              8
#define ALG_AES_256                              9
#define ALG_ARC4                                 10
#define ALG_ARC5                                 89
/* RSA private keys */
#define ALG_RSA_512                              4
#define ALG_RSA_1024                             5
#define ALG_RSA_2048                             6
#define ALG_RSA_4096                             11
#define ALG_RSA_1152                             121
#define ALG_RSA_1408                             122
#define ALG_RSA_1536                             131
#define ALG_RSA_1976                             130
#define ALG_RSA_1984                             123
#define ALG_RSA_8192                             124
#define ALG_RSA_2304                             126
#define ALG_RSA_2560                             127
#define ALG_RSA_2816                             128
#define ALG_RSA_3072                             129
/* DSA and DH private keys */
#define ALG_DSA_2048                             150
#define ALG_DSA_3072                             151
#define ALG_DH_RFC5114_2048                      152
#define ALG_DH_RFC7919_2048                      153
#define ALG_DH_RFC7919_3072                      154
/* CSP container object */
#define ALG_OBJ_CSP                              193
/* Edwards and Montgomery curve keys */
#define ALG_ECX_ED25519                          201
#define ALG_ECX_ED448                            202
#define ALG_ECX_X25519                           203
#define ALG_ECX_X448                             204
/* ECC private keys, SEC 2 curves */
#define ALG_ECC_SECP112R1                        18
#define ALG_ECC_SECP112R2                        19
#define ALG_ECC_SECP128R1                        20
#define ALG_ECC_SECP128R2                        21
#define ALG_ECC_SECP160K1                        22
#define ALG_ECC_SECP160R1                        23
#define ALG_ECC_SECP160R2                        24
#define ALG_ECC_SECP192K1                        25
#define ALG_ECC_SECP192R1                        26
#define ALG_ECC_SECP224K1                        27
#define ALG_ECC_SECP224R1                        28
#define ALG_ECC_SECP256K1                        29
#define ALG_ECC_SECP256R1                        30
#define ALG_ECC_SECP384R1                        31
#define ALG_ECC_SECP521R1                        32
/* ECC private keys, X9.62 curves */
#define ALG_ECC_X9_62_PRIME192V2                 33
#define ALG_ECC_X9_62_PRIME192V3                 34
#define ALG_ECC_X9_62_PRIME239V1                 35
#define ALG_ECC_X9_62_PRIME239V2                 36
#define ALG_ECC_X9_62_PRIME239V3                 37
/* ECC private keys, Brainpool curves */
#define ALG_ECC_BRAINPOOL_P160R1                 38
#define ALG_ECC_BRAINPOOL_P160T1                 39
#define ALG_ECC_BRAINPOOL_P192R1                 40
#define ALG_ECC_BRAINPOOL_P192T1                 41
#define ALG_ECC_BRAINPOOL_P224R1                 42
#define ALG_ECC_BRAINPOOL_P224T1                 43
#define ALG_ECC_BRAINPOOL_P256R1                 44
#define ALG_ECC_BRAINPOOL_P256T1                 45
#define ALG_ECC_BRAINPOOL_P320R1                 46
#define ALG_ECC_BRAINPOOL_P320T1                 47
#define ALG_ECC_BRAINPOOL_P384R1                 48
#define ALG_ECC_BRAINPOOL_P384T1                 49
#define ALG_ECC_BRAINPOOL_P512R1                 50
#define ALG_ECC_BRAINPOOL_P512T1                 51
/* Blockchain keys */
#define ALG_BLKC_BTC_MINI_KEY                    1771
#define ALG_BLKC_BIP32_SXPRIV                    1772
#define ALG_BLKC_BIP39_SXPRIV                    1773
#define ALG_BLKC_BIP32_XPRIV                     1774
#define ALG_BLKC_BIP32_ED25519_XPRIV             1775
#define ALG_BLKC_BIP32_P256_XPRIV                1776
#define ALG_ALT_BN128                            2771
/* Post-quantum private keys */
#define ALG_ML_DSA_44                            500
#define ALG_ML_DSA_65                            501
#define ALG_ML_DSA_87                            502
#define ALG_ML_KEM_512                           503
#define ALG_ML_KEM_768                           504
#define ALG_ML_KEM_1024                          505
#define ALG_SLH_DSA_SHA2_128S                    506
#define ALG_SLH_DSA_SHAKE_128S                   507
#define ALG_SLH_DSA_SHA2_128F                    508
#define ALG_SLH_DSA_SHAKE_128F                   509
#define ALG_SLH_DSA_SHA2_192S                    510
#define ALG_SLH_DSA_SHAKE_192S                   511
#define ALG_SLH_DSA_SHA2_192F                    512
#define ALG_SLH_DSA_SHAKE_192F                   513
#define ALG_SLH_DSA_SHA2_256S                    514
#define ALG_SLH_DSA_SHAKE_256S                   515
#define ALG_SLH_DSA_SHA2_256F                    516
#define ALG_SLH_DSA_SHAKE_256F                   517
/* Data objects */
#define ALG_OBJ_BLOB                             12
#define ALG_OBJ_X509                             13
#define ALG_OBJ_PKCS7                            14
#define ALG_OBJ_CRL                              15
#define ALG_OBJ_HOTP                             16
#define ALG_OBJ_DPGO3                            17
#define ALG_OBJ_MAP                              90
#define ALG_OBJ_EXT_MAP_2_OBJ                    125
/* Public-key blob objects */
#define ALG_OBJ_PUBKEY                           350
#define ALG_OBJ_PUBKEY_RSA                       351
#define ALG_OBJ_PUBKEY_ECC                       352
#define ALG_OBJ_PUBKEY_SPKI_RSA                  353
#define ALG_OBJ_PUBKEY_ECC_ED                    354
#define ALG_OBJ_PUBKEY_ECC_X                     355
#define ALG_OBJ_PUBKEY_DSA                       356
#define ALG_OBJ_PUBKEY_DH                        357
#define ALG_OBJ_PUBKEY_ML_DSA                    358
#define ALG_OBJ_PUBKEY_ML_KEM                    359
#define ALG_OBJ_PUBKEY_SLH_DSA                   360
/* MAC keys */
#define ALG_HMAC_MD5                             92
#define ALG_HMAC_SHA1                            93
#define ALG_HMAC_SHA2_256                        94
#define ALG_HMAC_SHA2_384                        95
#define ALG_HMAC_SHA2_512                        96
#define ALG_HMAC_SHA2_224                        97
#define ALG_HMAC_SHA3_224                        98
#define ALG_HMAC_SHA3_256                        99
#define ALG_HMAC_SHA3_384                        100
#define ALG_HMAC_SHA3_512                        101
#define ALG_CMAC_AES                             250
#define ALG_CMAC_DES                             251
/* PKCS#11 map object */
#define ALG_OBJ_P11_MAP                          120
/* No type */
#define ALG_INVALID_TYPE                         0
/* Public halves: the private identifier with the top bit set. */
#define ALG_PUB_KEY_FLAG                         0x80000000u
#define ALG_RSA_512_PUB                          (ALG_PUB_KEY_FLAG | ALG_RSA_512)
#define ALG_RSA_1024_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_1024)
#define ALG_RSA_2048_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_2048)
#define ALG_RSA_4096_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_4096)
#define ALG_RSA_1152_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_1152)
#define ALG_RSA_1408_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_1408)
#define ALG_RSA_1536_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_1536)
#define ALG_RSA_1976_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_1976)
#define ALG_RSA_1984_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_1984)
#define ALG_RSA_8192_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_8192)
#define ALG_RSA_2304_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_2304)
#define ALG_RSA_2560_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_2560)
#define ALG_RSA_2816_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_2816)
#define ALG_RSA_3072_PUB                         (ALG_PUB_KEY_FLAG | ALG_RSA_3072)
#define ALG_ECX_ED25519_PUB                      (ALG_PUB_KEY_FLAG | ALG_ECX_ED25519)
#define ALG_ECX_ED448_PUB                        (ALG_PUB_KEY_FLAG | ALG_ECX_ED448)
#define ALG_ECX_X25519_PUB                       (ALG_PUB_KEY_FLAG | ALG_ECX_X25519)
#define ALG_ECX_X448_PUB                         (ALG_PUB_KEY_FLAG | ALG_ECX_X448)
#define ALG_ECC_SECP112R1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP112R1)
#define ALG_ECC_SECP112R2_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP112R2)
#define ALG_ECC_SECP128R1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP128R1)
#define ALG_ECC_SECP128R2_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP128R2)
#define ALG_ECC_SECP160K1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP160K1)
#define ALG_ECC_SECP160R1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP160R1)
#define ALG_ECC_SECP160R2_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP160R2)
#define ALG_ECC_SECP192K1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP192K1)
#define ALG_ECC_SECP192R1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP192R1)
#define ALG_ECC_SECP224K1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP224K1)
#define ALG_ECC_SECP224R1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP224R1)
#define ALG_ECC_SECP256K1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP256K1)
#define ALG_ECC_SECP256R1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP256R1)
#define ALG_ECC_SECP384R1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP384R1)
#define ALG_ECC_SECP521R1_PUB                    (ALG_PUB_KEY_FLAG | ALG_ECC_SECP521R1)
#define ALG_ECC_X9_62_PRIME192V2_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_X9_62_PRIME192V2)
#define ALG_ECC_X9_62_PRIME192V3_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_X9_62_PRIME192V3)
#define ALG_ECC_X9_62_PRIME239V1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_X9_62_PRIME239V1)
#define ALG_ECC_X9_62_PRIME239V2_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_X9_62_PRIME239V2)
#define ALG_ECC_X9_62_PRIME239V3_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_X9_62_PRIME239V3)
#define ALG_ECC_BRAINPOOL_P160R1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P160R1)
#define ALG_ECC_BRAINPOOL_P160T1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P160T1)
#define ALG_ECC_BRAINPOOL_P192R1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P192R1)
#define ALG_ECC_BRAINPOOL_P192T1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P192T1)
#define ALG_ECC_BRAINPOOL_P224R1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P224R1)
#define ALG_ECC_BRAINPOOL_P224T1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P224T1)
#define ALG_ECC_BRAINPOOL_P256R1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P256R1)
#define ALG_ECC_BRAINPOOL_P256T1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P256T1)
#define ALG_ECC_BRAINPOOL_P320R1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P320R1)
#define ALG_ECC_BRAINPOOL_P320T1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P320T1)
#define ALG_ECC_BRAINPOOL_P384R1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P384R1)
#define ALG_ECC_BRAINPOOL_P384T1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P384T1)
#define ALG_ECC_BRAINPOOL_P512R1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P512R1)
#define ALG_ECC_BRAINPOOL_P512T1_PUB             (ALG_PUB_KEY_FLAG | ALG_ECC_BRAINPOOL_P512T1)
#define ALG_ML_DSA_44_PUB                        (ALG_PUB_KEY_FLAG | ALG_ML_DSA_44)
#define ALG_ML_DSA_65_PUB                        (ALG_PUB_KEY_FLAG | ALG_ML_DSA_65)
#define ALG_ML_DSA_87_PUB                        (ALG_PUB_KEY_FLAG | ALG_ML_DSA_87)
#define ALG_ML_KEM_512_PUB                       (ALG_PUB_KEY_FLAG | ALG_ML_KEM_512)
#define ALG_ML_KEM_768_PUB                       (ALG_PUB_KEY_FLAG | ALG_ML_KEM_768)
#define ALG_ML_KEM_1024_PUB                      (ALG_PUB_KEY_FLAG | ALG_ML_KEM_1024)
#define ALG_SLH_DSA_SHA2_128S_PUB                (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHA2_128S)
#define ALG_SLH_DSA_SHAKE_128S_PUB               (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHAKE_128S)
#define ALG_SLH_DSA_SHA2_128F_PUB                (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHA2_128F)
#define ALG_SLH_DSA_SHAKE_128F_PUB               (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHAKE_128F)
#define ALG_SLH_DSA_SHA2_192S_PUB                (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHA2_192S)
#define ALG_SLH_DSA_SHAKE_192S_PUB               (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHAKE_192S)
#define ALG_SLH_DSA_SHA2_192F_PUB                (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHA2_192F)
#define ALG_SLH_DSA_SHAKE_192F_PUB               (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHAKE_192F)
#define ALG_SLH_DSA_SHA2_256S_PUB                (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHA2_256S)
#define ALG_SLH_DSA_SHAKE_256S_PUB               (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHAKE_256S)
#define ALG_SLH_DSA_SHA2_256F_PUB                (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHA2_256F)
#define ALG_SLH_DSA_SHAKE_256F_PUB               (ALG_PUB_KEY_FLAG | ALG_SLH_DSA_SHAKE_256F)

/* Hash identifiers. */
#define ALG_MD5                                  1
#define ALG_SHA1                                 2
#define ALG_SSL3_SHAMD5                          3
#define ALG_SHA2_256                             4
#define ALG_SHA2_384                             5
#define ALG_SHA2_512                             6
#define ALG_SHA2_224                             7
#define ALG_SHA3_224                             8
#define ALG_SHA3_256                             9
#define ALG_SHA3_384                             10
#define ALG_SHA3_512                             11
#define ALG_IDENTITY_FUNC                        255

/* Big numbers: big-endian, without leading zero bytes (binary form), or
 * upper-case hexadecimal text (hex form, dwDataLen = number of characters). */
typedef struct tag_VQ_EC_BIG_NUMBER {
    BYTE pbData[1024];
    DWORD dwDataLen;
} VQ_EC_BIG_NUMBER;

typedef struct tag_VQ_EC_POINT_INFO {
    VQ_EC_BIG_NUMBER bnX;
    VQ_EC_BIG_NUMBER bnY;
} VQ_EC_POINT_INFO;

#define VQ_EC_FIELD_OTHER                        0
#define VQ_EC_FIELD_PRIME                        1
#define VQ_EC_FIELD_BINARY                       2

typedef struct tag_VQ_EC_GROUP_INFO {
    int nFieldType;
    VQ_EC_BIG_NUMBER bnP;
    VQ_EC_BIG_NUMBER bnA;
    VQ_EC_BIG_NUMBER bnB;
    VQ_EC_BIG_NUMBER bnCofactor;
    VQ_EC_BIG_NUMBER bnOrder;
    VQ_EC_POINT_INFO stGeneratorPoint;
} VQ_EC_GROUP_INFO;

typedef struct tag_VQ_EC_PUB_KEY_INFO {
    VQ_EC_GROUP_INFO stGroupInfo;
    VQ_EC_POINT_INFO stPublicPoint;
} VQ_EC_PUB_KEY_INFO;

typedef struct tag_VQ_EC_PRIV_KEY_INFO {
    VQ_EC_GROUP_INFO stGroupInfo;
    VQ_EC_BIG_NUMBER bnPrivatevalue;
} VQ_EC_PRIV_KEY_INFO;

/* An EC point as raw octets, with the SPKI of any key on the same curve. */
typedef struct tag_VQ_EC_RAW_OCTET_WITH_HINT {
    BYTE *pbRawOctetString;
    DWORD dwRawOctetStringLen;
    BYTE *pbHintSPKI;
    DWORD dwHintSPKILen;
} VQ_EC_RAW_OCTET_WITH_HINT;

/* The PKCS#11 form of an EC public key: CKA_EC_POINT and CKA_EC_PARAMS. */
typedef struct tag_EC_PUB_KEY_PARTS {
    DBLOB dbEcPoint;
    DBLOB dbEcParams;
} EC_PUB_KEY_PARTS;

typedef struct tag_VQ_RSA_BIG_NUMBER {
    BYTE pbData[1024];
    DWORD dwDataLen;
} VQ_RSA_BIG_NUMBER;

typedef struct tag_VQ_RSA_PUB_KEY_INFO {
    VQ_RSA_BIG_NUMBER bnModulus;
    VQ_RSA_BIG_NUMBER bnPubExponent;
} VQ_RSA_PUB_KEY_INFO;

/* 8256 bytes; also travels as a key blob, so the layout is fixed: each
 * number takes 1032 bytes (1025 bytes, 3 zero bytes, the length). */
typedef struct tag_VQ_RSA_PRIVATE_KEY_INFO {
    BYTE pbModulus[1025];
    DWORD dwModulusLen;
    BYTE pbPubExponent[1025];
    DWORD dwPubExponentLen;
    BYTE pbPrivExponent[1025];
    DWORD dwPrivExponentLen;
    BYTE pbPrime1[1025];
    DWORD dwPrime1Len;
    BYTE pbPrime2[1025];
    DWORD dwPrime2Len;
    BYTE pbExponent1[1025];
    DWORD dwExponent1Len;
    BYTE pbExponent2[1025];
    DWORD dwExponent2Len;
    BYTE pbCoefficient[1025];
    DWORD dwCoefficientLen;
} VQ_RSA_PRIVATE_KEY_INFO;

/* Forms of DECPublicKey2Info, DECPrivateKey2Info and the RSA conversions. */
#define VQ_KEY_IN_DER                            1
#define VQ_EC_IN_RAW_OCTET_WITH_HINT             2
#define VQ_EC_IN_PUB_KEY_PARTS                   3
#define VQ_EC_OUT_BINARY                         1
#define VQ_EC_OUT_HEX                            2
#define VQ_EC_OUT_P11_POINT                      3
#define VQ_EC_OUT_SPKI                           4

VQ_EXPORT int DECPubKeyDER2AlgId(BYTE *pbECPubKeyDER, DWORD dwECPubKeyDERLen, int *pnAlgId, DWORD dwFlags);
VQ_EXPORT int DECPrivKeyDER2AlgId(const BYTE *pbDER, DWORD dwDERLen, int *pnAlgId, DWORD dwFlags);
VQ_EXPORT int DECParam2AlgId(BYTE *pbECParam, DWORD dwECParamLen, int *pnAlgId, DWORD dwFlags);
VQ_EXPORT int DECPublicKey2Info(BYTE *pbEC, DWORD dwECLen, DWORD dwInForm, void *pvPubKeyInfo, DWORD dwOutForm,
                                DWORD dwReserved);
VQ_EXPORT int DECPrivateKey2Info(BYTE *pbEC, DWORD dwECLen, DWORD dwInForm, void *pvPrivKeyInfo, DWORD dwOutForm,
                                 DWORD dwReserved);
VQ_EXPORT int DRSAPrivateKey2Info(const BYTE *pbRsa, DWORD dwRsaLen, DWORD dwInForm, VQ_RSA_PRIVATE_KEY_INFO *stRsaInfo,
                                  DWORD dwReserved);
VQ_EXPORT int DRSAPublicKey2Info(BYTE *pbKey, DWORD dwKeyLen, DWORD dwInForm, void *pvPubKeyInfo, DWORD dwReserved);

/* ------------------------------------------------------------------ */
/* PKCS#11 object metadata                                             */
/* ------------------------------------------------------------------ */
typedef void *HOBJMETACTX;   /* one object's metadata document */
typedef void *HP11ATTRCTX;   /* the HSM's PKCS#11 information document */

#ifndef VQ_ULONG_DEFINED
#define VQ_ULONG_DEFINED
typedef uint32_t VQ_ULONG;
#endif

/* Value types of an attribute-table row (dwType). */
#define MNG_OBJ_META_TYPE_ULONG     1  /* JSON integer; read as 4 bytes, written from 1, 4 or 8 */
#define MNG_OBJ_META_TYPE_STRING    2  /* JSON string; bytes, no terminator */
#define MNG_OBJ_META_TYPE_BOOL      3  /* JSON true/false; exactly 1 byte */
#define MNG_OBJ_META_TYPE_INT_BOOL  4  /* JSON integer; read as 1 byte (non-zero -> 1) */

/* One row of an attribute table; the tables are the library's, read-only. */
typedef struct tag_OBJ_MET_ATTR {
    DWORD dwId;        /* attribute id (the option number) */
    char *pszString;   /* JSON member name */
    DWORD dwType;      /* MNG_OBJ_META_TYPE_* */
} OBJ_MET_ATTR;

VQ_EXPORT int DCreateObjMetadata(HOBJMETACTX *phOutMeta, DWORD dwParam);
VQ_EXPORT int DDestroyObjMetadata(HOBJMETACTX *phMeta, DWORD dwParam);
/* Releases a PKCS#11 information context and sets *phMeta to NULL; NULL is accepted. */
VQ_EXPORT int DDestroyHSMP11Info(HP11ATTRCTX *phMeta, DWORD dwParam);
VQ_EXPORT int DSetObjMetadata(HOBJMETACTX hInMeta, DWORD dwOption, const void *pvOptionData,
                              DWORD dwOptionDataLen, DWORD dwParam);
/* A null pvOptionData asks for the size. */
VQ_EXPORT int DGetObjMetadata(HOBJMETACTX hInMeta, DWORD dwOption, void *pvOptionData,
                              DWORD *pdwOptionDataLen, DWORD dwParam);
VQ_EXPORT int DUnsetObjMetadata(HOBJMETACTX hInMeta, DWORD dwOption, DWORD dwParam);
/* Compact JSON text, no terminator; a null szData asks for the size. */
VQ_EXPORT int DGetObjMetadataJson(HOBJMETACTX hInMeta, char *szData, DWORD *pdwDataLen, DWORD dwParam);
/* Replaces the whole document; on failure the old document stays. */
VQ_EXPORT int DSetObjMetadataJson(HOBJMETACTX hInMeta, const char *szData, DWORD dwDataLen, DWORD dwParam);
VQ_EXPORT int DGetObjMetadataTypeInfo(DWORD dwOption, void *pvData, DWORD *pdwDataLen, DWORD dwReserved);
/* The object-metadata table (46 rows) and the HSM PKCS#11 information table
   (36 rows); null when pnOutLen is null. */
VQ_EXPORT const OBJ_MET_ATTR *DGetObjMetadataTypeInfoList(int *pnOutLen);
VQ_EXPORT const OBJ_MET_ATTR *DGetHSMP11TypeInfoList(int *pnOutLen);

/* Metadata documents of HSM objects. DManageObjMetadata operations: */
#define MNG_OBJ_META_READ    1  /* read the document into a new context (*phOutMeta) */
#define MNG_OBJ_META_UPDATE  3  /* apply the members of hInMeta, keeping the others */
VQ_EXPORT int DManageObjMetadata(HSESSIONCTX hSession, BYTE bOP, char *szObjName, HOBJMETACTX hInMeta,
                                 HOBJMETACTX *phOutMeta, DWORD dwParam);
/* dwOutType: 0 pretty (indent 2, members sorted), 1 as stored in the HSM,
 * 2 compact (members sorted). The text ends with a NUL that the length
 * counts; release it with DFree. */
VQ_EXPORT int DGetJsonObjMetadata(HSESSIONCTX hSession, const char *szId, DWORD dwOutType, char **pszOutJson,
                                  DWORD *pdwOutJsonLen);
/* szJson must be a JSON object; dwJsonLen 0: NUL-terminated text. */
VQ_EXPORT int DSetJsonObjMetadata(HSESSIONCTX hSession, const char *szId, const char *szJson, DWORD dwJsonLen,
                                  DWORD dwReserved);

/* Search by metadata. While a search is open its session carries the
 * search's replies: finish it with DFindObjMetadataEnd before sending
 * anything else on that session. */
typedef void *HOBJMETASEARCHCTX;
/* hInMeta null: every object. */
VQ_EXPORT int DFindObjMetadataInit(HSESSIONCTX hSession, HOBJMETACTX hInMeta, HOBJMETASEARCHCTX *phMetaSearchCtx,
                                   DWORD dwParam);
/* Up to dwOutMetaMaxCount new contexts (release each with
 * DDestroyObjMetadata); a count of 0 means the search has ended. On an error
 * no context is handed out and *pdwOutMetaDataCount is 0. */
VQ_EXPORT int DFindObjMetadataCont(HOBJMETASEARCHCTX hMetaSearchCtx, HOBJMETACTX *phOutMeta,
                                   DWORD dwOutMetaMaxCount, DWORD *pdwOutMetaDataCount, DWORD dwParam);
/* Reads and drops what the search has not delivered; *phMetaSearchCtx is
 * null afterwards, also on an error. */
VQ_EXPORT int DFindObjMetadataEnd(HOBJMETASEARCHCTX *phMetaSearchCtx, DWORD dwParam);

/* PKCS#12. DExportPKCS12 dwFlags: */
#define PKCS12_EXPORT_LOCAL  1  /* assembled by the library from the exported key and certificate (RSA keys);
                                   any other value: assembled by the HSM */
/* Passwords have at most 17 characters (longer: D_PWD_SIZE_ERROR); key and
 * certificate ids at most 50. The buffer is released with DFree. */
VQ_EXPORT int DExportPKCS12(HSESSIONCTX hSession, const char *szPkcs12Pwd, const char *szKeyId, const char *szCertId,
                            const char *szReserved, BYTE **ppbPkcs12, DWORD *pdwPkcs12Len, DWORD dwFlags);
/* The HSM unpacks the PKCS#12; szPubKeyId null or empty: no public key object. */
VQ_EXPORT int DImportPKCS12Buffer(HSESSIONCTX hSession, BYTE *pbPkcs12, DWORD dwPkcs12Len, const char *szPkcs12Pwd,
                                  const char *szKeyId, DWORD dwKeyAttr, const char *szCertId,
                                  const char *szPubKeyId, DWORD dwFlags);
/* Decodes a PKCS#12 file here, imports its RSA key and stores its
 * certificate as a file object. Writes no PKCS#11 metadata. */
VQ_EXPORT int DImportPKCS12(HSESSIONCTX hSession, const char *szPkcs12File, const char *szPkcs12Pwd,
                            const char *szKeyId, DWORD dwKeyAttr, const char *szCertId);
/* DImportPKCS12 that also says which of its steps failed: pvReport, when
 * not null, points to an IMPORT_P12_REPORT. A key import whose reply was
 * lost may have made the key: the HSM's objects then look the same as after
 * a failed certificate write, and only the step tells them apart. */
#define IMPORT_P12_STEP_DECODE 1  /* the file read and taken apart here; nothing was sent */
#define IMPORT_P12_STEP_KEY    2  /* the private key's import */
#define IMPORT_P12_STEP_CERT   3  /* the certificate object's write, after the key was imported */
typedef struct {
  DWORD dwFailedStep;  /* IMPORT_P12_STEP_* of the step that failed; 0: none did, or the arguments were refused */
} IMPORT_P12_REPORT;
VQ_EXPORT int DImportPKCS12Ex(HSESSIONCTX hSession, const char *szPkcs12File, const char *szPkcs12Pwd,
                              const char *szKeyId, DWORD dwKeyAttr, const char *szCertId, void *pvReport);
/* Ties a private key, an optional public key (made from the private key when
 * szPubKey is given and does not exist) and a certificate together by
 * PKCS#11 metadata: one CKA_ID, the certificate id as CKA_LABEL, the
 * certificate's subject on the private key. Steps done before a failed one
 * stay done; pvReport, when not null, points to an ASSOCIATE_REPORT that
 * says which step failed and whether the public key object was made. */
#define ASSOCIATE_NEW_PUBKEY 1  /* dwFlags: the public key object is made by this call; a name taken is
                                   D_ERR_OBJ_ALREADY_EXISTS, and that object is left as it is */
#define ASSOCIATE_STEP_KEY        1  /* the private key opened */
#define ASSOCIATE_STEP_PUB_EXPORT 2  /* its public part read */
#define ASSOCIATE_STEP_PUB_IMPORT 3  /* the public key object made */
#define ASSOCIATE_STEP_READ       4  /* the certificate's and the key's metadata read, the id computed */
#define ASSOCIATE_STEP_PUB_META   5  /* the public key's metadata written */
#define ASSOCIATE_STEP_CERT_META  6  /* the certificate's metadata written */
#define ASSOCIATE_STEP_KEY_META   7  /* the private key's metadata written */
typedef struct {
  DWORD dwFailedStep;  /* ASSOCIATE_STEP_* of the step that failed, 0 when none failed */
  DWORD dwPubKeyMade;  /* 1: this call made the public key object */
} ASSOCIATE_REPORT;
VQ_EXPORT int DAssociatePKCS11Key(HSESSIONCTX hSession, char *szPriKey, char *szPubKey, char *szCert,
                                  void *pvReport, DWORD dwFlags);
/* The HSM's PKCS#11 information document (request 57): read once into a
 * context, then by information id (1 to 36, the rows of
 * DGetHSMP11TypeInfoList) with the typed reads of DGetObjMetadata. */
VQ_EXPORT int DGetHSMP11Info(HSESSIONCTX hSession, HP11ATTRCTX *phOutMeta, DWORD dwParam);
VQ_EXPORT int DGetHSMP11InfoAttr(HP11ATTRCTX hInMeta, DWORD dwOption, void *pvOptionData,
                                 DWORD *pdwOptionDataLen, DWORD dwParam);


/* ------------------------------------------------------------------ */
/* Keys and objects                                                    */
/* ------------------------------------------------------------------ */

/* Key parameters of DGetKeyParam and DSetKeyParam. */
#define DKP_ALGID                  1
#define DKP_IV                     2
#define DKP_PADDING                3
#define DKP_MODE                   4
#define DKP_OWNER                  5
#define DKP_USER                   6
#define DKP_READ_LOCK              7
#define DKP_ENCRYPTED              8
#define DKP_KEYLEN                 9
#define DKP_TEMPORARY_KEY          10
#define DKP_MAP_VALUE              11
#define DKP_BLOCKED                12
#define DKP_CERT_X509_INFO         13
#define DKP_SESSION                14
#define DKP_KEY_ID                 15
#define DKP_PUB_KEY_EXP            16
#define DKP_SP80057_INFO           17
#define DKP_KEY_INFO               18
#define DKP_BLOCK_SIZE             19
#define DKP_OBJ_ATTRIBUTES         20
#define DKP_OBJ_STATS              21
#define DKP_PQC_SIG_DET            22
#define DKP_PQC_SIG_PH             23
#define DKP_PQC_CTX                24
#define DKP_IV_AUTO_GEN            25

/* DSetKeyParam flag, only logged. */
#define DKP_REMOVE_ATTRIBUTE       0x40

/* Values of DKP_BLOCKED. */
#define OP_OBJ_UNBLOCKED           0
#define OP_OBJ_BLOCKED             1

/* Key attribute word (DGenerateKey, key import, DKP_OBJ_ATTRIBUTES). Bits 24
 * to 31 carry a key usage profile number that the library passes through. */
#define EXPORTABLE_KEY             0x00000001
#define NO_CRYPTO                  0x00000002
#define TEMPORARY_KEY              0x00000004
#define RSA_PUB_EXP3               0x00000800
#define BLOCKCHAIN_KEY             0x00004000
#define NO_HMAC_LEN_LOOKUP         0x00008000

/* DGetUserKey flags, compared as whole values. */
#define USR_KEY_OFFLINE            1
#define USR_KEY_NO_PUBLIC_PART     2

/* DDestroyKey flag: remove the key from the HSM before closing the handle. */
#define REMOVE_FROM_HSM            0x20

/* Object names: plain names up to 32 characters, fully qualified
 * "user/name" names up to 49. */
#define MAX_OBJ_ID_LEN             32
#define MAX_OBJ_ID_FQN_LEN         49
#define MAX_MAP_OBJ_ID_LEN         33

/* Version, algorithm and attribute word of an HSM object. */
typedef struct tag_KEY_INFO {
    DWORD dwKeyVersion;
    DWORD dwKeyType;
    DWORD dwKeyAttr;
} KEY_INFO;

/* Passed in place of the key id to DGetUserKey with USR_KEY_OFFLINE, and
 * read back with DKP_KEY_INFO (pbPubKey then comes from the library and is
 * released with DFree). */
typedef struct tag_GET_USR_KEY_OFFLINE {
    char szKeyId[50];
    int nAlgId;
    DWORD dwFlags;
    BOOL bTempKey;
    BYTE *pbPubKey;
    DWORD dwPubKeyLen;
} GET_USR_KEY_OFFLINE;

typedef struct tag_VQ_OBJ_STAT_INFO {
    QWORD tFirst;
    QWORD uFirst;
    QWORD uLast;
    QWORD uCount;
} VQ_OBJ_STAT_INFO;

/* Usage statistics of an object, as the HSM reports them (DKP_OBJ_STATS). */
typedef struct tag_VQ_OBJ_STATS {
    VQ_OBJ_STAT_INFO stTouch;
    VQ_OBJ_STAT_INFO stUsage;
} VQ_OBJ_STATS;

/* PKCS#11 date: decimal digits, no terminators. */
typedef struct tag_P11_DATE {
    char year[4];
    char month[2];
    char day[2];
} P11_DATE;

#pragma pack(push, 1)

/* SP 800-57 life cycle of an object (DKP_SP80057_INFO). */
typedef struct tag_OBJ_SP80057_INFO {
    QWORD qwInit;
    QWORD qwActiv;
    QWORD qwProc_s;
    QWORD qwProtect_s;
    QWORD qwDeactiv;
    QWORD qwC_occur;
    QWORD qwComprom;
    QWORD qwArchive;
    QWORD qwLast_change;
    QWORD qwOrig_creat;
    QWORD qwMask;
    BYTE bState;
} OBJ_SP80057_INFO;

/* Content of a map object (algorithm 90). Names are zero-padded and hold
 * no terminator when they fill their field. */
typedef struct tag_MAP_2_OBJ_INFO {
    DWORD dwObj1AlgId;
    char szObj1Id[33];
    DWORD dwObj2AlgId;
    char szObj2Id[33];
} MAP_2_OBJ_INFO;

/* Content of an extended map object (algorithm 125). */
typedef struct tab_EXT_MAP_2_OBJ_INFO {
    DWORD dwObjAlgId1;
    char szObjId1[50];
    DWORD dwObjAlgId2;
    char szObjId2[50];
} EXT_MAP_2_OBJ_INFO;

/* Certificate summary of a certificate object (DKP_CERT_X509_INFO); the
 * blobs belong to the library and are released with DCleanCERT_X509_INFO. */
typedef struct tag_CERT_X509_INFO {
    int nVersion;
    DBLOB dbSubject;
    DBLOB dbIssuer;
    DBLOB dbSerialNumber;
    P11_DATE dtNotBefore;
    P11_DATE dtNotAfter;
} CERT_X509_INFO;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(KEY_INFO) == 12, "KEY_INFO is 12 bytes");
static_assert(sizeof(GET_USR_KEY_OFFLINE) == 80, "GET_USR_KEY_OFFLINE is 80 bytes");
static_assert(sizeof(VQ_OBJ_STATS) == 64, "VQ_OBJ_STATS is 64 bytes");
static_assert(sizeof(OBJ_SP80057_INFO) == 89, "OBJ_SP80057_INFO is 89 bytes");
static_assert(sizeof(MAP_2_OBJ_INFO) == 74, "MAP_2_OBJ_INFO is 74 bytes");
static_assert(sizeof(EXT_MAP_2_OBJ_INFO) == 108, "EXT_MAP_2_OBJ_INFO is 108 bytes");
static_assert(sizeof(CERT_X509_INFO) == 68, "CERT_X509_INFO is 68 bytes");
#else
_Static_assert(sizeof(KEY_INFO) == 12, "KEY_INFO is 12 bytes");
_Static_assert(sizeof(GET_USR_KEY_OFFLINE) == 80, "GET_USR_KEY_OFFLINE is 80 bytes");
_Static_assert(sizeof(VQ_OBJ_STATS) == 64, "VQ_OBJ_STATS is 64 bytes");
_Static_assert(sizeof(OBJ_SP80057_INFO) == 89, "OBJ_SP80057_INFO is 89 bytes");
_Static_assert(sizeof(MAP_2_OBJ_INFO) == 74, "MAP_2_OBJ_INFO is 74 bytes");
_Static_assert(sizeof(EXT_MAP_2_OBJ_INFO) == 108, "EXT_MAP_2_OBJ_INFO is 108 bytes");
_Static_assert(sizeof(CERT_X509_INFO) == 68, "CERT_X509_INFO is 68 bytes");
#endif

/* Key handles. */
VQ_EXPORT int DGetUserKey(HSESSIONCTX hSession, char *szKeyId, DWORD dwFlags, HKEYCTX *phKey);
VQ_EXPORT int DDuplicateKey(HKEYCTX hKey, DWORD dwFlags, HKEYCTX *phKey);
VQ_EXPORT int DDestroyKey(HKEYCTX *phKey, DWORD dwFlags);
VQ_EXPORT int DRemoveObj(HSESSIONCTX hSession, char *szKeyId);
VQ_EXPORT int DRemoveKey(HSESSIONCTX hSession, char *szKeyId);

/* Key generation. */
VQ_EXPORT int DGenerateKey(HSESSIONCTX hSession, char *szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX *phKey);
VQ_EXPORT int DGenerateKeyMaterial(HSESSIONCTX hSession, int nAlgId, BYTE *pbData, DWORD *pdwDataLen,
                                   DWORD dwReserved);

/* Key parameters. */
VQ_EXPORT int DSetKeyParam(HKEYCTX hKey, DWORD dwParam, BYTE *pbData, DWORD dwDataLen, DWORD dwFlags);
VQ_EXPORT int DGetKeyParam(HKEYCTX hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);

/* Objects. */
VQ_EXPORT int DRenameObj(HSESSIONCTX hSession, char *szOldObjName, char *szNewObjName, DWORD dwFlags);

/* Map objects and payment key names. */
VQ_EXPORT int DGenerateMapObj(HSESSIONCTX hSession, const char *szMapId, const char *szObj1Id, int nObj1AlgId,
                              const char *szObj2Id, int nObj2AlgId);
VQ_EXPORT int DGetObjInfo(HSESSIONCTX hSession, const char *szObjId, int nAlgId, BYTE *pbData, DWORD *pdwDataLen);
VQ_EXPORT int DRemoveMapObj(HSESSIONCTX hSession, const char *szMapObjId);
VQ_EXPORT void DGenerateBDKName(BYTE *pbKSI, char *szBDKName, DWORD dwParam);
VQ_EXPORT void DGenerateDUKPTName(BYTE *pbKSI, BYTE *pbDID_CTR, char *szDUKPTName, DWORD dwParam);

/* Releases the blobs of a certificate summary and zeroes it. */
VQ_EXPORT void DCleanCERT_X509_INFO(CERT_X509_INFO *pstCert);

/* Output types of DCert2CertInfo. */
#define P2C_SPB_CERT_INFO          1   /* SPB_CERT_X509_INFO */
#define P2C_CERT_BASIC_INFO        2   /* CERT_X509_BASIC_INFO */

#define CERT_INFO_ALG_ID_LEN       256
#define CERT_INFO_NAME_LEN         1024
#define SPB_CERT_ISPB_LEN          9   /* 8 digits and the terminator */
#define SPB_CERT_CA_LEN            3   /* 2 hexadecimal digits and the terminator */
#define SPB_CERT_SN_LEN            33  /* 32 hexadecimal digits and the terminator */

/* Summary of any certificate. Texts are NUL-terminated within their field
 * (a longer value is cut); names are in one-line slash form ("/C=BR/CN=x").
 * dbPublicKey holds the SubjectPublicKeyInfo DER in a library buffer that the
 * caller releases with DFree. Dates are UTC. */
typedef struct tag_CERT_X509_BASIC_INFO {
    DWORD dwVersion;                       /* as stored: 0 for v1, 2 for v3 */
    char szAlgId[CERT_INFO_ALG_ID_LEN];    /* signature algorithm, long name */
    char szSubject[CERT_INFO_NAME_LEN];
    char szIssuer[CERT_INFO_NAME_LEN];
    char szSN[CERT_INFO_NAME_LEN];         /* serial, upper-case hexadecimal */
    struct tm tmNotBefore;
    struct tm tmNotAfter;
    DBLOB dbPublicKey;
    int nPubKeyHSMAlgId;                   /* public-key algorithm id, 0 when unknown */
    char szEmail[CERT_INFO_NAME_LEN];      /* subject e-mail address, empty when none */
} CERT_X509_BASIC_INFO;

/* Summary of an SPB certificate (RSA keys only). dbPublicKey holds a
 * "PUBLIC KEY" PEM text (no terminator) released with DFree. */
typedef struct tag_SPB_CERT_X509_INFO {
    DWORD dwVersion;
    char szAlgId[CERT_INFO_ALG_ID_LEN];
    char szISPB[SPB_CERT_ISPB_LEN];
    char szCA[SPB_CERT_CA_LEN];
    char szSN[SPB_CERT_SN_LEN];            /* left-padded with '0' to 32 digits */
    char szSubject[CERT_INFO_NAME_LEN];
    char szIssuer[CERT_INFO_NAME_LEN];
    struct tm tmNotBefore;
    struct tm tmNotAfter;
    DBLOB dbPublicKey;
} SPB_CERT_X509_INFO;

/* Decodes a certificate (PEM or DER) into the record of dwOutType; no
 * session is involved. dwFlags is unused. */
VQ_EXPORT int DCert2CertInfo(BYTE *pbCert, DWORD dwCertLen, DWORD dwOutType, void *pvCertInfo, DWORD dwFlags);

/* Random bytes drawn from the HSM. */
VQ_EXPORT int DGetRandom(HSESSIONCTX hSession, BYTE *pbData, DWORD dwDataLen);

/* Key blob types of DImportKey and DExportKey. */
#define PRIVATEKEY_BLOB            1   /* the HSM's private-key blob; with a KEK wrapped */
#define PUBLICKEY_BLOB             2   /* DER/PEM public key, local handle only */
#define SIMPLE_BLOB_PKCS1          3   /* key wrapped under an RSA key, PKCS#1 v1.5 */
#define PLAINTEXTKEY_BLOB          4   /* key bytes in clear */
#define RAW_BLOB                   5   /* deprecated */
#define HOTP_BLOB                  6
#define SIMPLE_BLOB_OAEP           7   /* key wrapped under an RSA key, OAEP */
#define PUBLICKEY_BLOB_X509        8   /* the same as PUBLICKEY_BLOB, local handle only */
#define SYM_WRAPPED_KEY_BLOB       9   /* key wrapped under a symmetric KEK */
#define OPAQUE_BLOB                10  /* the object's stored bytes */
#define PUBLICKEY_BLOB_HSM         11  /* public key stored as an HSM object */
#define PUBLICKEY_RSA_PARTS_HSM    12  /* RSA_PUB_KEY_PARTS stored as an HSM object */
#define PRIVATEKEY_BLOB_P8         13  /* PKCS#8 private key; on export wrapped under a KEK */
#define PRIVATEKEY_BLOB_STRICT     14  /* PKCS#1 RSAPrivateKey only */
#define SYM_WRAPPED_KEY_BLOB_P11   15
#define WRAPPED_KEY_BLOB           16  /* key wrapped under a KEK of the HSM */
#define PRIVATE_RSA_KEY_INFO       17  /* one VQ_RSA_PRIVATE_KEY_INFO (import only) */
#define WRAPPED_KEY_BLOB_P8        18  /* PKCS#8 wrapped under a KEK (export only) */
#define WRAPPED_KEY_KMIP           19
#define PUBLICKEY_BLOB_KMIP        20  /* export only */

/* dwKeyLen, pbData: the blob. phKey receives a handle to close with
 * DDestroyKey. A null szKeyId makes a temporary key where the blob type
 * stores a key in the HSM. */
VQ_EXPORT int DImportKey(HSESSIONCTX hSession, char *szKeyId, HKEYCTX hKEKey, DWORD dwBlobType, int nAlgId,
                         DWORD dwFlags, BYTE *pbData, DWORD dwDataLen, HKEYCTX *phKey);
/* A null pbData asks for the size where the blob type allows it; a short
 * buffer gives D_MORE_DATA with the needed length. */
VQ_EXPORT int DExportKey(HKEYCTX hKey, HKEYCTX hKEKey, DWORD dwBlobType, DWORD dwFlags, BYTE *pbData,
                         DWORD *pdwDataLen);

/* Cloud key-vault exports of DByokExport: type 1 (pvData one
 * VQ_EXPORT_BYOK_AZURE) gives the JSON key-transfer text, type 2 (pvData
 * one DWORD RSA padding, 3 or 8) the key wrapped under the RSA KEK. */
typedef struct tag_VQ_EXPORT_BYOK_AZURE {
    char *szKeKKid;          /* the vault's key-exchange key identifier */
    int nEphemeralKekAlg;    /* AES algorithm of the ephemeral KEK */
    char *szGenerator;       /* generator text of the document, or NULL for the library's own */
} VQ_EXPORT_BYOK_AZURE;
/* *ppbOutData is a new buffer released with DFree (the JSON text is
 * NUL-terminated; its length excludes the terminator). */
VQ_EXPORT int DByokExport(HSESSIONCTX hSession, const char *cszKeyId, const char *cszKekId, DWORD dwType,
                          const void *pvData, BYTE **ppbOutData, DWORD *pdwOutDataLen, DWORD dwReserved);
/* DByokExport that also says what the export left on the HSM. The Azure
 * export makes a temporary AES key of its own and removes it at the end; a
 * removal the HSM refuses (or an id of it that cannot be read) leaves that
 * key until the session ends, when the HSM drops it with the session. The
 * document was made before and does not depend on the removal: it is whole
 * and the call answers its own result (D_SUCCESS with the document), and
 * *pvReport, when not null, a BYOK_EXPORT_REPORT, says the key left, also
 * when the export failed. A connection lost during the removal took the key
 * with its session: nothing is reported then. The AWS export makes nothing
 * on the HSM and reports nothing. */
typedef struct tag_BYOK_EXPORT_REPORT {
    int nLeftRv;                              /* 0: nothing left; else the code of the refused removal or read */
    char szLeftId[MAX_OBJ_ID_FQN_LEN + 1];    /* the key left; empty when its id could not be read */
} BYOK_EXPORT_REPORT;
VQ_EXPORT int DByokExportEx(HSESSIONCTX hSession, const char *cszKeyId, const char *cszKekId, DWORD dwType,
                            const void *pvData, BYTE **ppbOutData, DWORD *pdwOutDataLen, void *pvReport);

/* PKCS#8 envelopes made and opened by the HSM. The password is NULL, empty
 * or 8 to 16 characters. *ppbKeyEnvelope is released with DFree. */
VQ_EXPORT int DPKCS8ExportKey(HSESSIONCTX hSession, char *szKeyId, char *szSecret, BYTE **ppbKeyEnvelope,
                              DWORD *pdwKeyEnvelopeLen);
VQ_EXPORT int DPKCS8ImportKey(HSESSIONCTX hSession, char *szKeyId, char *szSecret, DWORD dwKeyAlg, DWORD dwAttrib,
                              BYTE *pbKeyEnvelope, DWORD dwKeyEnvelopeLen);

/* A new symmetric key from the first key-length bytes of a hash value
 * (the hash operation ends). */
VQ_EXPORT int DDeriveKey(HHASHCTX hHash, char *szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX *phKey);
/* Feeds a symmetric key's bytes into a hash; flags 1: last byte first. */
VQ_EXPORT int DHashSessionKey(HKEYCTX hKey, HHASHCTX hHash, DWORD dwFlags);

/* Tokenization: bFlags 0 no mask, 1 mask the token, 2 mask the secret;
 * bCKS check-digit rule 0 none, 1 CPF, 2 CNPJ, 3 PAN, 4 voter registration;
 * bType 1; bFrom, bTo: 10 (digits) or 62 (letters and digits). */
typedef struct tag_SVAULT_GEN_TOKEN {
    BYTE bFlags;
    BYTE bCKS;
    BYTE bType;
    BYTE bFrom;
    BYTE bTo;
    char szSecret[257];  /* 6 to 256 characters */
    char szMK[50];
} SVAULT_GEN_TOKEN;
#ifdef __cplusplus
static_assert(sizeof(SVAULT_GEN_TOKEN) == 312, "SVAULT_GEN_TOKEN is 312 bytes");
#endif
/* pbInData: one SVAULT_GEN_TOKEN. *pdwTokenBlobLen: room (at least 805)
 * on entry, blob length on return. szToken: NULL or 257 bytes. */
VQ_EXPORT int DSVaultGenToken(HSESSIONCTX hSession, DWORD dwOp, BYTE *pbInData, BYTE *pbTokenBlob,
                              DWORD *pdwTokenBlobLen, char *szToken, DWORD dwReserved);
/* The secret (op 1) or the token (op 2) of a blob as a NUL-terminated text;
 * a null szData asks for the text length; the room must take the text and
 * its terminator. szMask: NULL or 256 bytes. */
VQ_EXPORT int DSVaultGetData(HSESSIONCTX hSession, DWORD dwOp, const char *szMK, const char *szMask,
                             BYTE *pbTokenBlob, DWORD dwTokenBlobLen, char *szData, DWORD *pdwDataLen,
                             DWORD dwReserved);

/* An RSA public key by its numbers (big-endian, unsigned). */
typedef struct tag_RSA_PUB_KEY_PARTS {
    DBLOB dbModulus;
    DBLOB dbPubExponent;
} RSA_PUB_KEY_PARTS;

/* ------------------------------------------------------------------ */
/* Hashing, signing, verification, encryption and random numbers      */
/* ------------------------------------------------------------------ */

/* DCreateHash flag: compute the digest on this machine (MD5, SHA-1, SHA-2). */
#define OFFLINE_HASH               0x00000001

/* Hash parameters of DGetHashParam and DSetHashParam. */
#define DHP_ALGID                  1
#define DHP_HASH_VALUE             2
#define DHP_HASH_SIZE              4
#define DHP_RESET                  5

/* Signing flags of DSignHash and DSignHashedData. */
#define NO_HASH_OID                0x00000001  /* RSA: bare hash, no DigestInfo */
#define DISABLE_LEGACY_SIGN        0x00000002  /* RSA: the engine's signer, not local PKCS#1 */
#define SIGN_ECC_P11_FORMAT        0x00000004  /* ECDSA: r || s instead of DER */

/* Asymmetric padding of RSA key handles (DKP_PADDING). */
#define D_NO_PADDING               0
#define D_PKCS1_PADDING            4
#define D_PSS_PADDING              5
#define D_X931_PADDING             6
#define D_PSS_SALTLEN_MD_PADDING   7

/* Hash handles. A hash handle is used by one caller at a time. */
VQ_EXPORT int DCreateHash(HSESSIONCTX hSession, int nAlgId, HKEYCTX hKey, DWORD dwFlags, HHASHCTX *phHash);
VQ_EXPORT int DHashData(HHASHCTX hHash, BYTE *pbData, DWORD dwDataLen, DWORD dwFlags);
VQ_EXPORT int DSetHashParam(HHASHCTX hHash, DWORD dwParam, BYTE *pbData, DWORD dwDataLen, DWORD dwFlags);
VQ_EXPORT int DGetHashParam(HHASHCTX hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
VQ_EXPORT int DDestroyHash(HHASHCTX *phHash);
VQ_EXPORT int DDuplicateHash(HHASHCTX hHash, DWORD dwFlags, HHASHCTX *phHash);

/* Signing. DSignHash with a null pbSignature answers D_MORE_DATA and the
 * estimate; DSignHashedData answers 0 and the estimate. */
VQ_EXPORT int DSignHash(HHASHCTX hHash, HKEYCTX hKey, DWORD dwFlags, BYTE *pbSignature, DWORD *pdwSignatureLen);
VQ_EXPORT int DSignHashedData(HKEYCTX hKey, BYTE *pbHash, DWORD dwHashLen, int nHashAlgId, DWORD dwFlags,
                              BYTE *pbSignature, DWORD *pdwSignatureLen);
/* Raw RSA private-key operation on dwBlockCount pre-formatted blocks. The
 * buffer is the whole request: DBATCH_SIGN_HEADER_LEN bytes the library
 * fills, then the blocks (key size each); the results replace the blocks. */
#define DBATCH_SIGN_HEADER_LEN     58
VQ_EXPORT int DBatchSign(HKEYCTX hKey, BYTE *pbBlocks, DWORD dwBlockCount, DWORD dwFlags);
/* The signature comes in a DAlloc buffer, released with DFree. */
VQ_EXPORT int DPowerSignHash(HSESSIONCTX hSession, char *szKeyId, int nHashAlgId, DWORD dwDataLen, BYTE *pbData,
                             DWORD *pdwSignatureLen, BYTE **ppbSignature);

/* Verification flags of DVerifySignature (NO_HASH_OID as above). A valid
 * signature gives 0; a non-matching one 1037, 1015 or the HSM's 5107. */
#define VERIFY_ECC_P11_FORMAT      0x00000002  /* ECDSA: r || s instead of DER (local road) */
#define OFFLINE_VERIFY             0x00000004  /* verify here with the public key */
VQ_EXPORT int DVerifySignature(HHASHCTX hHash, BYTE *pbSignature, DWORD dwSigLen, HKEYCTX hPubKey,
                               DWORD dwFlags);

/* Flags of DEncrypt and DDecrypt. */
#define RAW_RSA                    0x00000003  /* either bit: RSA without padding */
#define RSA_SIGN_OP                0x00000004  /* private-key encryption / public-key decryption */
/* In place on pbData; DEncrypt's dwBufLen is the room of pbData (a null
 * pbData asks for the size). DDecrypt's output is never longer than its
 * input; a null pbData does nothing. */
VQ_EXPORT int DEncrypt(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE *pbData,
                       DWORD *pdwDataLen, DWORD dwBufLen);
VQ_EXPORT int DDecrypt(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, DWORD dwFlags, BYTE *pbData,
                       DWORD *pdwDataLen);

/* PKCS#1 v1.5 encoding block of dwBlockSize bytes into pbBlock; dwFlag is
 * the DigestInfo type (2 MD5, 3 SHA-1, 4 SHA-256, 5 SHA-384, 6 SHA-512,
 * 7 SHA-224, other: none). TRUE when done. */
VQ_EXPORT BOOL DDoRSAPadding(HSESSIONCTX hSession, DWORD dwPadding, BYTE *pbBlock, BYTE *pbData,
                             DWORD *pdwDataLen, DWORD dwBlockSize, DWORD dwFlag);

/* ---- M-of-N secret splitting, server-master-key shadows, secret keeping
 * and XML signatures (family: mofn, skeep, xmlsig) ---- */

/* M-of-N: the HSM splits a 24-byte secret into N parts of which any M
 * recombine it (2 <= M <= N <= 16). */
#define VQ_M_OF_N_SECRET_LEN       24
#define VQ_M_OF_N_ENTROPY_LEN      32
#define VQ_M_OF_N_PART_LEN         27
#define VQ_M_OF_N_MAX_PARTS        16
#define VQ_M_OF_N_MIN_PARTS        2
/* Smart-card shadows of the server master key: version 1 carries 24 bytes
 * of key material, version 2 carries 56. */
#define VQ_SC_SHADOW_V1            1
#define VQ_SC_SHADOW_V2            2
#define VQ_SC_SHADOW_LEN           59
#define VQ_SC_SHADOW_V1_MATERIAL   24
#define VQ_SC_SHADOW_V2_MATERIAL   56

#pragma pack(push, 1)
/* One part: position, M, N, then 24 bytes of share material. */
typedef struct tag_VQ_M_OF_N_PART {
    BYTE pbPart[VQ_M_OF_N_PART_LEN];
} VQ_M_OF_N_PART;

typedef struct tag_VQ_M_OF_N_SPLIT_INFO {
    BYTE pbSecret[VQ_M_OF_N_SECRET_LEN];
    BYTE pbEntropy[VQ_M_OF_N_ENTROPY_LEN];
    VQ_M_OF_N_PART pstParts[VQ_M_OF_N_MAX_PARTS];
    DWORD dwPartCount;                       /* valid entries of pstParts */
} VQ_M_OF_N_SPLIT_INFO;

typedef struct tag_VQ_SC_M_OF_N_SHADOW {
    int32_t nVersion;                        /* VQ_SC_SHADOW_V1 or VQ_SC_SHADOW_V2 */
    BYTE pbShadow[VQ_SC_SHADOW_LEN];         /* v1: bytes 0..26 (one part); v2: all 59 */
} VQ_SC_M_OF_N_SHADOW;

typedef struct tag_VQ_SC_M_OF_N_SHADOW_DETAILS {
    BYTE bPos;
    BYTE bM;
    BYTE bN;
    BYTE pbMaterial[VQ_SC_SHADOW_V2_MATERIAL];
} VQ_SC_M_OF_N_SHADOW_DETAILS;

/* Secret keeping: shares are texts of up to 64 characters. */
typedef struct tag_SKeepShare {
    char szShare[65];
} SKeepShare;

typedef struct tag_SKeepProbeInfo {
    WORD wAuthType;
    BYTE bSecLevel;
} SKeepProbeInfo;

typedef struct tag_SKeepRecoverInfo {
    BYTE bSecLevel;
    char szSecret[65];
} SKeepRecoverInfo;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(VQ_M_OF_N_PART) == 27, "VQ_M_OF_N_PART is 27 bytes");
static_assert(sizeof(VQ_M_OF_N_SPLIT_INFO) == 492, "VQ_M_OF_N_SPLIT_INFO is 492 bytes");
static_assert(sizeof(VQ_SC_M_OF_N_SHADOW) == 63, "VQ_SC_M_OF_N_SHADOW is 63 bytes");
static_assert(sizeof(VQ_SC_M_OF_N_SHADOW_DETAILS) == 59, "VQ_SC_M_OF_N_SHADOW_DETAILS is 59 bytes");
static_assert(sizeof(SKeepShare) == 65, "SKeepShare is 65 bytes");
static_assert(sizeof(SKeepProbeInfo) == 3, "SKeepProbeInfo is 3 bytes");
static_assert(sizeof(SKeepRecoverInfo) == 66, "SKeepRecoverInfo is 66 bytes");
#endif

/* Splits pbSecret (24 bytes, or NULL: the HSM makes it) into bN parts with
 * threshold bM; the split info receives the secret, entropy and parts. */
VQ_EXPORT int DMofNSplit(HSESSIONCTX hSession, BYTE bM, BYTE bN, const BYTE *pbSecret, DWORD dwSecretLen,
                         VQ_M_OF_N_SPLIT_INFO *pstSplitInfo, DWORD dwReserved);
/* Recombines 2 to 16 parts into the 24-byte secret. */
VQ_EXPORT int DMofNRecover(HSESSIONCTX hSession, const VQ_M_OF_N_PART *pstParts, DWORD dwPartsCount,
                           BYTE *pbSecret, DWORD dwReserved);
/* Splits key material (24 bytes for version 1, 56 for version 2, or NULL)
 * into n shadows; shadows has room for n entries. reserved must be 0. */
VQ_EXPORT int DGenerateSVMK(HSESSIONCTX session, int version, const BYTE *key, BYTE m, BYTE n,
                            VQ_SC_M_OF_N_SHADOW *shadows, DWORD reserved);
/* Recombines 2 to 16 shadows (the first one's version chooses the road)
 * into key (24 or 56 bytes). reserved must be 0. */
VQ_EXPORT int DRecoverSVMK(HSESSIONCTX session, const VQ_SC_M_OF_N_SHADOW *shadows, BYTE shadows_count, BYTE *key,
                           DWORD reserved);

/* Secret keeping. Authorization type: a mask of SKEEP_AUTH_* (0: not
 * limited); security level 1 (64 bits) to 5 (160 bits); ids of 1 to 49
 * characters. */
#define SKEEP_AUTH_M_OF_N          0x0001
#define SKEEP_AUTH_OAUTH           0x0002
#define SKEEP_AUTH_X509            0x0004
#define SKEEP_SEC_LEVEL_64         1
#define SKEEP_SEC_LEVEL_96         2
#define SKEEP_SEC_LEVEL_112        3
#define SKEEP_SEC_LEVEL_128        4
#define SKEEP_SEC_LEVEL_160        5
#define SKEEP_CKS_TYPE_DEFAULT     1   /* checksum type of DSKeepCalcShareCks */
#define SKEEP_CKS_LEN              5   /* four digits and a terminator */

VQ_EXPORT int DSKeepNewSecret(HSESSIONCTX hSession, const char *cszId, BYTE bSecLevel, WORD wAuthType,
                              DWORD dwReserved);
/* pstShares has room for bN shares. */
VQ_EXPORT int DSKeepSplitSecret(HSESSIONCTX hSession, const char *cszId, BYTE bSecLevel, WORD wAuthType, BYTE bM,
                                BYTE bN, SKeepShare *pstShares, DWORD dwReserved);
VQ_EXPORT int DSKeepProbeSecret(HSESSIONCTX hSession, const char *cszId, SKeepProbeInfo *pstInfo, DWORD dwReserved);
VQ_EXPORT int DSKeepMatchSecret(HSESSIONCTX hSession, const char *cszId, const SKeepShare *cpstShares,
                                DWORD dwSharesCount, DWORD dwReserved);
VQ_EXPORT int DSKeepRecoverSecret(HSESSIONCTX hSession, const char *cszId, const SKeepShare *pstShares,
                                  DWORD dwSharesCount, SKeepRecoverInfo *pstRecoverInfo, DWORD dwReserved);
VQ_EXPORT int DSKeepRemoveSecret(HSESSIONCTX hSession, const char *cszId, BYTE bSecLevel, WORD wAuthType,
                                 DWORD dwReserved);
/* Four-digit checksum of a share text into szCks (room for SKEEP_CKS_LEN
 * bytes); no session. */
VQ_EXPORT int DSKeepCalcShareCks(DWORD dwType, const char *cszShare, char *szCks);

/* XML signatures made and checked in the HSM. Flags of DSignXml2. */
#define XML_SIGN_NO_ONE_LINER          0x40000000
#define XML_SIGN_NO_RELATIVE_NAMESPACE 0x20000000
/* Signing: the signed document comes in a DAlloc buffer, released with
 * DFree. DSignXml takes the hash algorithm (MD5, SHA-1 or SHA-256) of
 * hHash; DSignXml2 passes bHashMode to the HSM unchanged. */
VQ_EXPORT int DSignXml(HKEYCTX hKey, HHASHCTX hHash, const char *szCertId, DWORD dwSizeUnsignedXml,
                       const BYTE *pbUnsignedXml, DWORD dwFilterLen, const BYTE *pbFilter,
                       DWORD *pdwSizeSignedXml, BYTE **ppbSignedXml);
VQ_EXPORT int DSignXml2(HSESSIONCTX hSession, BYTE bHashMode, DWORD dwFlags, const char *szKeyId,
                        const char *szCertId, DWORD dwSizeUnsignedXml, const BYTE *pbUnsignedXml, DWORD dwFilterLen,
                        const BYTE *pbFilter, DWORD *pdwSizeSignedXml, BYTE **ppbSignedXml);
/* Verification against a certificate chain kept in the HSM (and a CRL kept
 * there when szCRL is not NULL): 0 when the signature holds. */
VQ_EXPORT int DVerifySignedXmlEx(HSESSIONCTX hSession, const char *szCertsId, DWORD dwSizeSignedXml,
                                 const BYTE *pbSignedXml, DWORD dwFilterLen, const BYTE *pbFilter,
                                 const char *szCRL);
VQ_EXPORT int DVerifySignedXml(HSESSIONCTX hSession, const char *szCertsId, DWORD dwSizeSignedXml,
                               const BYTE *pbSignedXml, DWORD dwFilterLen, const BYTE *pbFilter);

/* Smart-card shares: one share of the server master key, a label and the
 * PIN on a card in a USB CCID reader (libusb-1.0.so.0, loaded from the
 * system's library search path on the first card call). A PIN is exactly 8
 * decimal digits. Card operations of a process run one at a time. */
#define VQ_SC_PIN_LEN              8
#define VQ_SC_LABEL_LEN            32   /* a label buffer holds VQ_SC_LABEL_LEN + 1 bytes */

#pragma pack(push, 1)
typedef struct tag_VQ_SC_INFO {
    BYTE pbATR[255];                         /* answer to reset */
    int nATRSize;
    BYTE pbCSN1[4];                          /* card serial number */
    BYTE pbCSN2[4];
    BYTE pbIRN[4];
    char szCardFamily[128];
    char szCardProductName[128];             /* "Unknown Card" when the answer to reset is not known */
    char szCardOSVersion[64];                /* "OSvNN" */
    BYTE bCardProgramVersion;
    BYTE bCardChipVersion;
    BYTE bLockByte1;
    BYTE bLockByte2;
    BOOL bHasLegacyCard;
    BOOL bIsOEMKeyAvailable;                 /* keyed with the OEM transport key */
    BOOL bIsFormatted;
    BOOL bIsPINLocked;
    BOOL bHasPINInfo;                        /* the four PIN fields below could be read */
    BOOL bIsPINSMCOn;                        /* the PIN is presented under secure messaging */
    BYTE bPINMMPN;                           /* most PIN presentations */
    BYTE bPINSCR;                            /* failed presentations counted by the card */
    BYTE bPINUCR;
    BYTE bPINCKS;
} VQ_SC_INFO;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(VQ_SC_INFO) == 623, "VQ_SC_INFO is 623 bytes");
#endif

/* Reads the card's share into pstShadow. */
VQ_EXPORT int DSCReadShadow(const char *szPin, VQ_SC_M_OF_N_SHADOW *pstShadow, DWORD dwReserved);
/* Writes a share; with bOverwrite 0 a stored share is never replaced (1092). */
VQ_EXPORT int DSCWriteShadow(const VQ_SC_M_OF_N_SHADOW *pstShadow, const char *szPin, BOOL bOverwrite,
                             DWORD dwReserved);
/* Fills pstInfo; needs no PIN. */
VQ_EXPORT int DSCGetInfo(VQ_SC_INFO *pstInfo, DWORD dwReserved);
/* TRUE when the USB library could be loaded; loads it on the first call. */
VQ_EXPORT BOOL DSCIsLibLoaded(void);
VQ_EXPORT int DSCChangePIN(const char *szCurrentPin, const char *szNewPin, DWORD dwReserved);
/* Marks the share erased, clears the label, and sets the PIN back to the
 * card's default (the HSM_SC_DEFAULT_PIN setting) unless the PIN is locked. */
VQ_EXPORT int DSCErase(const char *szPin, DWORD dwReserved);
/* A label of at most VQ_SC_LABEL_LEN characters. */
VQ_EXPORT int DSCSetLabel(const char *szPin, const char *szLabel, DWORD dwReserved);
/* szLabel must hold VQ_SC_LABEL_LEN + 1 bytes. */
VQ_EXPORT int DSCGetLabel(const char *szPin, char *szLabel, DWORD dwReserved);

/* ------------------------------------------------------------------ */
/* HSM logs, tools, update packs, remote-service binding, backups      */
/* ------------------------------------------------------------------ */

/* Download context of DGetHSMLogInit .. DGetHSMLogEnd. */
typedef void *HLOGCTX;

/* Stream callbacks: one call per item with bFinal FALSE, then one more with
 * bFinal TRUE when the stream ends. Return values are ignored. */
typedef int (*LogEventCallback)(char *szEvent, void *pParam, BOOL bFinal);
typedef int (*ListLoadedModulesCallback)(char *szModule, void *pParam, BOOL bFinal);

/* Turns the session into a log listener and hands every event to the
 * callback until the stream ends; returns the code that ended it. The
 * session then carries nothing else (D_INVALID_STATE) until closed. */
VQ_EXPORT int DGetLogEvents(HSESSIONCTX hSession, LogEventCallback fnCallback, void *pParam);
VQ_EXPORT int DGetStatLogSize(HSESSIONCTX hSession, DWORD *pdwLogLen);
/* The bytes from dwStart to dwStart + dwOffset in a DAlloc buffer (DFree);
 * null and 0 for an empty range. */
VQ_EXPORT int DGetStatLog(HSESSIONCTX hSession, DWORD dwStart, DWORD dwOffset, DWORD *pdwLogSize,
                          BYTE **ppbLog);
/* Streamed download: Init, Cont until it delivers 0 bytes, End. Cont's
 * *pdwLogSize is the buffer's capacity in (not 0), the bytes delivered out.
 * End reads and drops what is left unread and sets *phLogCtx to null. */
VQ_EXPORT int DGetHSMLogInit(HSESSIONCTX hSession, DWORD dwStart, DWORD dwOffset, HLOGCTX *phLogCtx,
                             DWORD dwParam);
VQ_EXPORT int DGetHSMLogCont(HLOGCTX hLogCtx, BYTE *pbLog, DWORD *pdwLogSize);
VQ_EXPORT int DGetHSMLogEnd(HLOGCTX *phLogCtx);
VQ_EXPORT int DTruncateLog(HSESSIONCTX hSession);
/* Rewrites one raw HSM log line into the display layout; szOut holds at
 * least 47 bytes and strlen(szIn) + 9. */
#define LOG_LINE_DISPLAY_MIN       47
VQ_EXPORT int DLogLineFormat(char *szIn, char *szOut);

/* Options of VIRITool. */
#define VIRI_TOOL_PING             1
#define VIRI_TOOL_TRACEROUTE       2
#define VIRI_TOOL_REPL_CROSS_CHECK 100
#define VIRI_TOOL_TARGET_MAX       255
/* *pvResult is a DAlloc buffer (DFree): the tool's NUL-terminated output, or
 * an array of CROSS_CHECK_NODE records. Other options do nothing. */
VQ_EXPORT int VIRITool(HSESSIONCTX hSession, DWORD dwOption, char *szTarget, void **pvResult,
                       DWORD *pdwResultLen, DWORD dwFlags);

#pragma pack(push, 1)
typedef struct tag_CROSS_CHECK_NODE {
    DWORD dwCount;
    DWORD dwIp;
    DWORD pdwNodes[16];
    DWORD dwRCode;
    char szVersion[256];
} CROSS_CHECK_NODE;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(CROSS_CHECK_NODE) == 332, "CROSS_CHECK_NODE is 332 bytes");
#endif

/* Update packs: DUPackPush uploads one; DUPackInfo reads its header here
 * (description of UPACK_DESCRIPTION_LEN, signature of UPACK_SIGNATURE_LEN
 * bytes, both DAlloc buffers released with DFree, also on failure). */
#define UPACK_HEADER_LEN           516
#define UPACK_DESCRIPTION_LEN      256
#define UPACK_SIGNATURE_LEN        128
VQ_EXPORT int DUPackPush(HSESSIONCTX hSession, DWORD dwPackSize, BYTE *pbPack);
VQ_EXPORT int DUPackInfo(DWORD dwPackSize, BYTE *pbPack, DWORD *pdwVersion, BYTE **ppbDescription,
                         BYTE **ppbSignature);

/* 0 when the HSM accepts the certificate szCertId against the CRL szCRL
 * (names of at most 32 characters), else the HSM's code. */
VQ_EXPORT int DCRLCertCheck(HSESSIONCTX hSession, char *szCRL, char *szCertId, char *szCertOrChain);
VQ_EXPORT int DListLoadedModules(HSESSIONCTX hSession, ListLoadedModulesCallback fnCallback, void *pParam);

/* The library's version, "4.31.0.0". */
VQ_EXPORT int DGetLibVersion(HSESSIONCTX hSession, char *szVersion, DWORD *pdwVersionLen, DWORD dwFlags);
VQ_EXPORT int DVersion(DWORD dwType, DWORD *pdwMajor, DWORD *pdwMinor, DWORD *pdwRevision, DWORD *pdwBuild);

/* Base64 of caller buffers: the caller's buffer on success, null otherwise
 * (a null buffer asks for the size). */
VQ_EXPORT char *DByteArray2Base64(BYTE *pbData, DWORD dwDataLen, char *szBase64, DWORD *pdwBase64Len,
                                  BOOL bNoNewLines);
VQ_EXPORT BYTE *DBase642ByteArray(char *szBase64, DWORD dwBase64Len, BYTE *pbData, DWORD *pdwDataLen);

/* Binds the HSM to the remote key service with the bind string it hands
 * out ("version|hsm|account|key in 32 hex digits|url", or its Base64), and
 * removes the binding. */
VQ_EXPORT int DVSBindHSM(HSESSIONCTX hSession, char *szBindKey, DWORD dwReserved);
VQ_EXPORT int DVSUnbindHSM(HSESSIONCTX hSession, DWORD dwReserved);

/* Object backup (dwOP 1: the HSM's backup blob of szObjectId into pbData,
 * capacity *pdwDataLen) and restore (dwOP 2: *pdwDataLen bytes at pbData
 * become szObjectId). PINs of 8 to 32 characters. */
#define BACKUP_OBJ_EXPORT          1
#define BACKUP_OBJ_IMPORT          2
VQ_EXPORT int DBackupObject(HSESSIONCTX hSession, DWORD dwOP, char *szObjectId, char *szPin, BYTE *pbData,
                            DWORD *pdwDataLen, DWORD dwReserved);

/* Directions of DBackupData; with BACKUP_PIN_FROM_CREDENTIAL szPin names the
 * saved credential whose secret is the PIN. A backup file is written with
 * mode 0600 and appears only once whole. */
#define BACKUP_HSM                 0
#define RESTORE_HSM                1
#define RESTORE_HSM_NO_NET         2
#define BACKUP_PIN_FROM_CREDENTIAL 0x80000000
VQ_EXPORT int DBackupData(HSESSIONCTX hSession, char *szBackupFile, char *szPin, int nDirection);

/* Deprecated: return D_DEPRECATED. */
typedef struct tag_HIP_PARAM HIP_PARAM;
typedef struct tag_HIP_OUTPUT HIP_OUTPUT;
VQ_EXPORT int DGenBarCode(HSESSIONCTX hSession, DWORD dwBarCode, DWORD dwModeScale, BYTE *pbText,
                          DWORD dwTextSize, BYTE **ppbImageBlob, DWORD *pdwImageBlobSize);
VQ_EXPORT int DGenerateHIP(HSESSIONCTX hSession, const HIP_PARAM *phpParam, HIP_OUTPUT *phoOutput);
/* ---- Key agreement, certificates made in the HSM, key encapsulation ---- */

/* Operations of DGenEcdhKey and DGenDhKey. Operation 1 takes the peer's
 * public key as input and returns the raw shared secret; operation 2 takes
 * one GEN_ECDH_X9_63 / GEN_DH_KDF record and runs the ANSI X9.63 KDF over
 * the secret: the derived key becomes a new HSM object named
 * szTargetKeyName, or (empty name) its bytes are returned. A null
 * pbOutData asks for the largest output length without contacting the HSM
 * (operation 2 only without a target name). */
#define ECDH_GEN_KEY_RAW_SECRET      1
#define ECDH_GEN_KEY_X9_63_SHA256    2
#define DH_GEN_KEY_RAW_SECRET        1
#define DH_GEN_KEY_X9_63             2
#define ECDH_GEN_KEY_MAX_OUT_LEN     128
#define DH_GEN_KEY_MAX_OUT_LEN       512

#pragma pack(push, 1)
/* 90 bytes. szTargetKeyName: 0 to 49 characters and a terminator. */
typedef struct GEN_ECDH_X9_63_ {
    char szTargetKeyName[50];
    DWORD dwTargetKeyAlg;
    DWORD dwTargetKeyAttributes;
    DBLOB dbPubKey;
    DBLOB dbKDFData;
} GEN_ECDH_X9_63;
typedef struct GEN_DH_KDF_ {
    char szTargetKeyName[50];
    DWORD dwTargetKeyAlg;
    DWORD dwTargetKeyAttributes;
    DBLOB dbPubKey;
    DBLOB dbKDFData;
} GEN_DH_KDF;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(GEN_ECDH_X9_63) == 90, "GEN_ECDH_X9_63 is 90 bytes");
static_assert(sizeof(GEN_DH_KDF) == 90, "GEN_DH_KDF is 90 bytes");
#else
_Static_assert(sizeof(GEN_ECDH_X9_63) == 90, "GEN_ECDH_X9_63 is 90 bytes");
_Static_assert(sizeof(GEN_DH_KDF) == 90, "GEN_DH_KDF is 90 bytes");
#endif

/* Private key names have 1 to 49 characters (longer: D_INVALID_KEY_ID).
 * dwFlags is reserved. */
VQ_EXPORT int DGenEcdhKey(HSESSIONCTX hSession, DWORD dwOP, const char *szPriKey, void *pvInData,
                          DWORD dwInDataLen, BYTE *pbOutData, DWORD *pdwOutDataLen, DWORD dwFlags);
VQ_EXPORT int DGenDhKey(HSESSIONCTX hSession, DWORD dwOP, const char *szPriKey, void *pvInData,
                        DWORD dwInDataLen, BYTE *pbOutData, DWORD *pdwOutDataLen, DWORD dwFlags);

/* Certificates and certificate requests made with HSM keys. Encodings of
 * DGeneratePKCS10CSR and DCertEncodingConvert: */
#define CERT_OUT_DER                 1
#define CERT_OUT_PEM                 2

#pragma pack(push, 1)
/* Broken-down local time as the C library gives it (month from 0, year
 * from 1900). */
typedef struct tag_CNS_HL_DATE {
    int32_t sec;
    int32_t min;
    int32_t hour;
    int32_t day;
    int32_t month;
    int32_t year;
} CNS_HL_DATE;
/* 192 bytes: the HSM's ISO 9796 signature over a user's RSA public key,
 * user id and user name, dated when it was made. */
typedef struct tag_CNS_HL_CERTIFICATE {
    char certifier_id[32];        /* "ROOT" */
    DWORD certifier_key_size;     /* length of the signature */
    DWORD certificate_type;       /* 2 */
    BYTE certificate[128];        /* the signature, zero-filled behind it */
    CNS_HL_DATE cert_date;
} CNS_HL_CERTIFICATE;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(CNS_HL_CERTIFICATE) == 192, "CNS_HL_CERTIFICATE is 192 bytes");
#else
_Static_assert(sizeof(CNS_HL_CERTIFICATE) == 192, "CNS_HL_CERTIFICATE is 192 bytes");
#endif

/* Key id, user id and user name: 1 to 32 characters (a longer key id:
 * D_INVALID_KEY_ID, a longer user text: D_INVALID_TEXT_SIZE). Modulus 64 to
 * 512 bytes, exponent 1 to 8. pdwCertLen: room in, 192 out; a null pbCert
 * asks for the size. dwParam is reserved. */
VQ_EXPORT int DGenerateCNSCert(HSESSIONCTX hSession, const char *szKeyID, const char *szUsrID, const char *szUsrName,
                               WORD wModulusLen, const BYTE *pbModulus, BYTE bExponentLen, const BYTE *pbExponent,
                               DWORD *pdwCertLen, BYTE *pbCert, DWORD dwParam);
/* A certificate (DER or PEM) as DER or PEM in a new buffer (DFree). */
VQ_EXPORT int DCertEncodingConvert(BYTE *pbCert, DWORD dwCertLen, DWORD dwOutFormat, BYTE **ppbOutCert,
                                   DWORD *pdwOutCertLen, DWORD dwReserved);
/* A PKCS#10 request for an HSM private key (1 to 49 characters), signed by
 * the HSM. szDN: slash-separated subject ("/CN=name/O=org"), at most 2048
 * characters. The low byte of dwParam chooses the hash: 0 the HSM's
 * default, 1 SHA-1, 2 SHA-224, 3 SHA-256, 4 SHA-384, 5 SHA-512. *ppbCSR is
 * released with DFree (PEM: no terminator counted). */
VQ_EXPORT int DGeneratePKCS10CSR(HSESSIONCTX hSession, const char *szPrivateKeyName, BYTE bVersion, const char *szDN,
                                 DWORD dwOutType, DWORD *pdwCSRLen, BYTE **ppbCSR, DWORD dwParam);

/* Attribute bits of DPKCS7Sign, passed to the HSM as they are. */
#define PKCS7_SIGN_TEXT              0x00000001  /* text with a MIME header prepended */
#define PKCS7_SIGN_NO_CERTS          0x00000002  /* signer certificate not included */
#define PKCS7_SIGN_DETACHED          0x00000040
#define PKCS7_SIGN_BINARY            0x00000080  /* no MIME translation */
#define PKCS7_SIGN_NO_ATTRIBUTES     0x00000100
#define PKCS7_SIGN_NO_SMIME_CAPS     0x00000200
#define PKCS7_SIGN_COSIGN            0x80000000
/* A PKCS#7 signature (DER) of the content by an HSM key, with its
 * certificate object and optionally a chain object (NULL or empty: none);
 * ids of 1 to 32 characters. *ppbSignature is released with DFree. */
VQ_EXPORT int DPKCS7Sign(HSESSIONCTX hSession, const char *szKeyName, const char *szKeyCert, const char *szCerts,
                         DWORD dwAttrib, const BYTE *pbContent, DWORD dwContentLen, DWORD *pdwSignatureLen,
                         BYTE **ppbSignature, DWORD dwParam);

/* Key encapsulation with ML-KEM keys (algorithms 503 to 505) in the HSM.
 * dwOpt of DKemEncaps and DKemDecaps: */
#define KEM_OPT_INFO                 1   /* pvDataIn: VQ_KEM_INFO; pvDataOut: the result record */
/* bOp of VQ_KEM_INFO: */
#define KEM_OP_SHARED_SECRET         1   /* the shared secret comes back to the caller */
#define KEM_OP_NEW_KEY               2   /* the shared secret becomes a new HSM object */
#define KEM_OP_NEW_KEY_2             3
#define KEM_MAX_DATA_LEN             8192
#define KEM_SHARED_SECRET_LEN        32

#pragma pack(push, 1)
typedef struct tag_VQ_KEM_INFO {
    BYTE bOp;
    char szDst[50];      /* operations 2 and 3: id of the new object, 1 to 49 characters */
    BYTE bCtxLen;
    BYTE pbCtx[255];
    DWORD dwType;        /* operations 2 and 3: a symmetric key, MAC key or CSP container id */
    DWORD dwAttr;
} VQ_KEM_INFO;
typedef struct tag_VQ_KEM_ENCAPS_RESULT {
    BYTE pbSharedSecret[64];
    BYTE pbCiphertext[KEM_MAX_DATA_LEN];
    DWORD dwSharedSecretLen;   /* 32 for operation 1, else 0 */
    DWORD dwCiphertextLen;
} VQ_KEM_ENCAPS_RESULT;
typedef struct tab_VQ_KEM_DECAPS_RESULT {
    BYTE pbSharedSecret[64];
    DWORD dwSharedSecretLen;
} VQ_KEM_DECAPS_RESULT;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(VQ_KEM_INFO) == 315, "VQ_KEM_INFO is 315 bytes");
static_assert(sizeof(VQ_KEM_ENCAPS_RESULT) == 8264, "VQ_KEM_ENCAPS_RESULT is 8264 bytes");
static_assert(sizeof(VQ_KEM_DECAPS_RESULT) == 68, "VQ_KEM_DECAPS_RESULT is 68 bytes");
#else
_Static_assert(sizeof(VQ_KEM_INFO) == 315, "VQ_KEM_INFO is 315 bytes");
_Static_assert(sizeof(VQ_KEM_ENCAPS_RESULT) == 8264, "VQ_KEM_ENCAPS_RESULT is 8264 bytes");
_Static_assert(sizeof(VQ_KEM_DECAPS_RESULT) == 68, "VQ_KEM_DECAPS_RESULT is 68 bytes");
#endif

/* pbEncapsKey: the ML-KEM public key in DER (1 to 8192 bytes). The result's
 * ciphertext length is the one the HSM returned; the shared secret (wiped
 * by the caller when done) is 32 bytes for operation 1. dwReserved: 0. */
VQ_EXPORT int DKemEncaps(HSESSIONCTX hSession, DWORD dwOpt, void *pvDataIn, const BYTE *pbEncapsKey,
                         DWORD dwEncapsKeyLen, void *pvDataOut, DWORD dwReserved);
/* szDecapsKey: the ML-KEM private key in the HSM (1 to 49 characters).
 * pvDataOut may be NULL for operations 2 and 3. */
VQ_EXPORT int DKemDecaps(HSESSIONCTX hSession, DWORD dwOpt, void *pvDataIn, const char *szDecapsKey,
                         const BYTE *pbCiphertext, DWORD dwCiphertextLen, void *pvDataOut, DWORD dwReserved);

/* ---- end of key agreement, certificates made in the HSM, key encapsulation ---- */

/* ------------------------------------------------------------------ */
/* Administration: operations and HSM information                      */
/* ------------------------------------------------------------------ */

/* Operation codes of DAdmOperation. */
#define AO_KEEPALIVE               4
#define AO_ADD_CLUSTER_LIST        16
#define AO_DEL_CLUSTER_LIST        18
#define AO_GET_CLUSTER_LIST        20
#define AO_RST_CLUSTER_LIST        24
#define AO_SET_DATE_TIME           8
#define AO_SET_PWD_SEC_POLICY      25
#define AO_GET_PWD_SEC_POLICY      32
#define AO_REPL_UPDATE             33
#define AO_REPL_NODE_MESSAGE       34
#define AO_LOG_CACHE_STATE         35
#define AO_LOG_CACHE_ENABLE        36
#define AO_LOG_CACHE_DISABLE       37
#define AO_SET_TLS_BUNDLE          38
#define AO_EFTD_ACTIVATE           39
#define AO_EFTD_DEACTIVATE         40
#define AO_EFTD_RESET_CONF         41
#define AO_EFTD_GET_CONF           42
#define AO_EFTD_SET_MSG_HEADER_LEN 43
#define AO_EFTD_SET_PIN_LEN        44
#define AO_GET_GLOBAL_OBJ_STATS    45
#define AO_GET_SEC_POLICY_GFLAGS   46
#define AO_SET_SEC_POLICY_GFLAGS   47
#define AO_GET_HMON_INFO           48
#define AO_DRBG_HEALTH_TEST        49
#define AO_TSSP_ZERO_COMPLETED     50
#define AO_EFTD_SET_ALIAS          54
#define AO_EFTD_SET_RESTRICT_KCV   55
#define AO_SET_REPL_DOMAIN         56
#define AO_EFTD_GET_CONF_JSON      57

/* Replication node operations (bOP of REPL_NODE_MSG). */
#define REPL_NODE_OP_TEST          1
#define REPL_NODE_OP_DOWN          2
#define REPL_NODE_OP_ADD           3
#define REPL_NODE_OP_REMOVE        4

#define REPL_DOMAIN_MAX_LEN        32
#define TLS_BUNDLE_ID_LEN          50
#define GLOBAL_OBJ_STATS_TYPES     39
#define EFTD_KEY_NAME_FIELD        160   /* at most 159 characters and a terminator */
/* Only bits 0 to 2 of the security-policy global flags may be set. */
#define SEC_POLICY_GFLAGS_MASK     0x7u

#pragma pack(push, 1)

/* AO_SET_PWD_SEC_POLICY / AO_GET_PWD_SEC_POLICY; 0 disables a rule. */
typedef struct tag_PWD_SEC_POLICY {
    BYTE bMaxInvalidLogins;
    BYTE bExpiration;        /* days */
    BYTE bHistory;
    BYTE bMinLength;
    BYTE bMinSpecial;
    BYTE bUpper;
    BYTE bLower;
} PWD_SEC_POLICY;

/* AO_REPL_NODE_MESSAGE: dwPeer is the node's IPv4 address in network byte
 * order (as inet_addr gives it). */
typedef struct tag_REPL_NODE_MSG {
    BYTE bOP;
    DWORD dwPeer;
} REPL_NODE_MSG;

/* AO_SET_TLS_BUNDLE: HSM object ids of the TLS key and its certificate; a
 * 50-character id fills its field without a terminator. */
typedef struct tag_TLS_BUNDLE_INFO {
    char szKEY[TLS_BUNDLE_ID_LEN];
    char szCERT[TLS_BUNDLE_ID_LEN];
} TLS_BUNDLE_INFO;

/* AO_EFTD_SET_ALIAS and the alias table of a payment-daemon partition. */
typedef struct tag_VQ_EFTD_KEY_ALIAS {
    char szKey[EFTD_KEY_NAME_FIELD];
    char szAlias[EFTD_KEY_NAME_FIELD];
} VQ_EFTD_KEY_ALIAS;

#pragma pack(pop)

/* AO_GET_HMON_INFO: health-monitor counters; times in seconds since 1970 UTC. */
typedef struct tag_VQ_HMON_INFO {
    QWORD qwRunCounter;
    QWORD qwCheckCounter;
    QWORD qwHealCounter;
    QWORD dtLastRun;
    QWORD dtLastCheck;
    QWORD dtLastHeal;
} VQ_HMON_INFO;

/* AO_GET_GLOBAL_OBJ_STATS: totals, then one entry per object type in the
 * HSM's order. */
typedef struct tag_VQ_GLOBAL_OBJ_STATS {
    VQ_OBJ_STATS stGlobal;
    VQ_OBJ_STATS pstPerType[GLOBAL_OBJ_STATS_TYPES];
} VQ_GLOBAL_OBJ_STATS;

/* One payment-daemon partition (AO_EFTD_GET_CONF). pstKeyAlias is null
 * when the HSM gives no aliases. */
typedef struct tag_VQ_EFTD_CONF {
    DWORD dwPartition;
    BYTE bIsActive;
    BYTE bMsgHeaderLen;
    BYTE bPinLen;
    BYTE bRestrictKcv;
    DWORD dwKeyAliasCount;
    VQ_EFTD_KEY_ALIAS *pstKeyAlias;
} VQ_EFTD_CONF;

/* AO_EFTD_GET_CONF fills it with library arrays; release them with
 * DEFTFreeEftdConfList. */
typedef struct tag_VQ_EFTD_CONF_LIST {
    DWORD dwCount;
    VQ_EFTD_CONF *pstConf;
} VQ_EFTD_CONF_LIST;

#ifdef __cplusplus
static_assert(sizeof(PWD_SEC_POLICY) == 7, "PWD_SEC_POLICY is 7 bytes");
static_assert(sizeof(REPL_NODE_MSG) == 5, "REPL_NODE_MSG is 5 bytes");
static_assert(sizeof(TLS_BUNDLE_INFO) == 100, "TLS_BUNDLE_INFO is 100 bytes");
static_assert(sizeof(VQ_HMON_INFO) == 48, "VQ_HMON_INFO is 48 bytes");
static_assert(sizeof(VQ_GLOBAL_OBJ_STATS) == 2560, "VQ_GLOBAL_OBJ_STATS is 2560 bytes");
static_assert(sizeof(VQ_EFTD_KEY_ALIAS) == 320, "VQ_EFTD_KEY_ALIAS is 320 bytes");
#endif

/* Releases the arrays of a list that AO_EFTD_GET_CONF filled and leaves it
 * {0, NULL}; a null list or a second call does nothing. */
VQ_EXPORT void DEFTFreeEftdConfList(VQ_EFTD_CONF_LIST *pstList);

/* Runs one administration operation on an open session. Each code fixes
 * what pbData holds: an input or output record of at least a minimum length
 * (AO_EFTD_GET_CONF and AO_EFTD_GET_CONF_JSON: exactly the record's size),
 * or nothing (pbData must be NULL). Unknown codes give D_INVALID_PARAM, the
 * cluster-list codes D_DEPRECATED, a session that carries a log stream
 * D_INVALID_STATE. AO_KEEPALIVE probes the session (dwFlags 0, or
 * 0xFFFFF6BD for the information probe; pbData is not looked at): 0 while
 * the session answers, a negative code when its connection is lost.
 * dwFlags is ignored by every other code. */
VQ_EXPORT int DAdmOperation(HSESSIONCTX hSession, DWORD dwParam, BYTE *pbData, DWORD dwDataLen,
                            DWORD dwFlags);

/* Information items of DGetHsmInfo (compared as whole values). */
#define HI_MODULE_INFO             0x4
#define HI_HSM_INFO                0x8
#define HI_SYS_HEALTH              0x20
#define HI_FIPS_MODE               0x40
#define HI_DISK_INFO               0x80
#define HI_REPL_INFO               0x100
#define HI_CURRENT_DATE            0x200
#define HI_HW_STR                  0x400
#define HI_NTP_INFO                0x800
#define HI_STATS_INFO              0x1000
#define HI_COUNTER_INFO            0x2000
#define HI_FIPS_RCODE_INFO         0x4000
#define HI_PENDING_INFO            0x8000
#define HI_ALL_INFO                0x10000

#define SYS_NTP_SERVER_COUNT       16
#define SYS_REPL_SLOTS             256

#pragma pack(push, 1)

typedef struct tag_SYS_STATUS_INFO {
    DWORD dwSessions;
    DWORD dwCPU;
    DWORD dwUnit;
    DWORD dwMemTotal;
    DWORD dwMemUsed;
    DWORD dwSwapTotal;
    DWORD dwSwapUsed;
} SYS_STATUS_INFO;

typedef struct tag_SYS_DISK_INFO {
    DWORD dwBlockSize;
    DWORD dwTotalBlocks;
    DWORD dwFreeBlocks;
} SYS_DISK_INFO;

typedef struct tag_SYS_REPL_INFO {
    char szDomain[1025];
    DWORD dwBoundEth;
    uint64_t qwGuid;
    uint64_t qwDateTime;
    uint64_t qwEventType;
    DWORD dwState;
    DWORD dwaPeers[SYS_REPL_SLOTS];
    DWORD dwaPendingAcks[SYS_REPL_SLOTS];
    uint64_t qwSpVal;
    uint16_t wSpvv;
    DWORD dwDiscoveryReset;
    DWORD dwManagerPulse;
    DWORD dwRecoveryPulse;
    DWORD dwDiscoveryPulse;
    DWORD dwaNodes[SYS_REPL_SLOTS];
} SYS_REPL_INFO;

typedef struct tag_SYS_HW_STR_INFO {
    char szSerialNumber[256];
    char szHardwareString[256];
    char szTpKey[17];
} SYS_HW_STR_INFO;

typedef struct tag_SYS_NTP_SVR_INFO {
    char szAddr[16];
    char szNtpqInfo[257];
    uint16_t wKeyIndex;
    DWORD dwKeyLen;
    char szKeyType[17];
    char szKeyMat[65];
} SYS_NTP_SVR_INFO;

typedef struct tag_SYS_NTP_INFO {
    BYTE bENABLED;
    SYS_NTP_SVR_INFO pstNtpSvrInfo[SYS_NTP_SERVER_COUNT];
} SYS_NTP_INFO;

typedef struct tag_SYS_COUNTER_INFO {
    uint64_t qwUsers;
    uint64_t qwObjects;
    uint64_t qwSLBeFileSize;
    uint64_t qwTasks;
    uint64_t qwVMSize;
} SYS_COUNTER_INFO;

typedef struct tag_SYS_PENDING_INFO {
    BYTE bPendingBackup;
    char szPendingUpackDescription[256];
    char szHsmAlias[129];
} SYS_PENDING_INFO;

typedef struct tag_SYS_HEALTH {
    DWORD dwUptime;
    DWORD dwBatteryOK;
} SYS_HEALTH;

/* Every item of the information block; nFilledCount tells how many leading
 * items the last HI_ALL_INFO read filled (zero the record first). */
typedef struct tag_SYS_ALL_INFO {
    int32_t nFilledCount;
    SYS_STATUS_INFO stStatusInfo;
    DWORD dwFIPSMode;
    SYS_DISK_INFO stDiskInfo;
    SYS_REPL_INFO stReplicationInfo;
    uint64_t qwCurrentDateTime;
    SYS_HW_STR_INFO stHardwareInfo;
    SYS_NTP_INFO stNTPInfo;
    SYS_COUNTER_INFO stCounterInfo;
    DWORD dwFIPSReturnCode;
    SYS_PENDING_INFO stPendingInfo;
} SYS_ALL_INFO;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SYS_STATUS_INFO) == 28, "SYS_STATUS_INFO is 28 bytes");
static_assert(sizeof(SYS_DISK_INFO) == 12, "SYS_DISK_INFO is 12 bytes");
static_assert(sizeof(SYS_REPL_INFO) == 4155, "SYS_REPL_INFO is 4155 bytes");
static_assert(sizeof(SYS_HW_STR_INFO) == 529, "SYS_HW_STR_INFO is 529 bytes");
static_assert(sizeof(SYS_NTP_SVR_INFO) == 361, "SYS_NTP_SVR_INFO is 361 bytes");
static_assert(sizeof(SYS_NTP_INFO) == 5777, "SYS_NTP_INFO is 5777 bytes");
static_assert(sizeof(SYS_COUNTER_INFO) == 40, "SYS_COUNTER_INFO is 40 bytes");
static_assert(sizeof(SYS_PENDING_INFO) == 386, "SYS_PENDING_INFO is 386 bytes");
static_assert(sizeof(SYS_HEALTH) == 8, "SYS_HEALTH is 8 bytes");
static_assert(sizeof(SYS_ALL_INFO) == 10947, "SYS_ALL_INFO is 10947 bytes");
#endif

/* One network interface as DGetNetInfo delivers it. szDefGateway holds
 * "hot standby", "balance" or "aggregation" for a bonded interface. */
#define NET_INFO_INFO_0            0   /* interfaces only */
#define NET_INFO_INFO_1            1   /* interfaces and the extended record */
#define NET_INFO_ROUTES            48
#define NET_INFO_ROUTE_LEN         53
#define NET_INFO_TARGETS           16

#pragma pack(push, 1)

typedef struct tag_SYS_NET_INFO {
    BYTE pbMac[6];
    char szIp[16];
    char szMask[16];
    char szDefGateway[16];
    BYTE bUp;
    DWORD dwSpeed;
    char szName[17];
} SYS_NET_INFO;

/* NET_INFO_INFO_1: the caller's record; pstSysNetInfo receives a library
 * array released with DFree. Trap targets that are unset are empty. */
typedef struct tag_SYS_NET_INFO_1 {
    SYS_NET_INFO *pstSysNetInfo;
    DWORD dwSysNetInfoCount;
    char pszStaticRoutes[NET_INFO_ROUTES][NET_INFO_ROUTE_LEN];
    char szCommunity[65];
    char szSysContact[256];
    char szSyaLocation[256];
    char pszTARGETS[NET_INFO_TARGETS][17];
} SYS_NET_INFO_1;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SYS_NET_INFO) == 76, "SYS_NET_INFO is 76 bytes");
static_assert(sizeof(SYS_NET_INFO_1) == 3405, "SYS_NET_INFO_1 is 3405 bytes");
#endif

/* Network configuration. dwFlags NET_INFO_INFO_0: *ppbNetInfo receives a
 * new array of SYS_NET_INFO (release with DFree) and *pdwNetInfoCount its
 * length. NET_INFO_INFO_1: *ppbNetInfo points to the caller's SYS_NET_INFO_1,
 * which is filled; *pdwNetInfoCount receives 1. */
VQ_EXPORT int DGetNetInfo(HSESSIONCTX hSession, BYTE **ppbNetInfo, DWORD *pdwNetInfoCount, DWORD dwFlags);

/* The HSM's statistics (HI_STATS_INFO) into the outputs that are not NULL. */
VQ_EXPORT int DGetStatInfo(HSESSIONCTX hSession, DWORD *pdwSessions, DWORD *pdwCPU, DWORD *pdwUnit,
                           DWORD *pdwMemTotal, DWORD *pdwMemUsed, DWORD *pdwSwapTotal, DWORD *pdwSwapUsed);

/* Reads one information item of the HSM into pbData (see HI_*). A null
 * pbData asks for the item's size; a shorter buffer gives D_MORE_DATA with
 * the size. *pbFinal is set after a read (TRUE only for HI_SYS_HEALTH). */
VQ_EXPORT int DGetHsmInfo(HSESSIONCTX hSession, BOOL *pbFinal, DWORD dwParam, BYTE *pbData,
                          DWORD *pdwDataLen, DWORD dwFlags);

/* ------------------------------------------------------------------ */
/* Users, passwords, access tokens, PKCS#11 maps, listings and files  */
/* ------------------------------------------------------------------ */

/* User access mask bit that DCreateUser refuses (deprecated). */
#define ACL_LOCAL_CRYPTO           0x00000800

/* Selectors of DSetUserParam / DGetUserParam. */
#define UP_AUTH_MASK               0x002
#define UP_CERTIFICATE             0x008
#define UP_PASSWORD                0x010
#define UP_INVALID_LOGIN_ATTEMPTS  0x020
#define UP_BLOCK_USR               0x040
#define UP_UNBLOCK_USR             0x080
#define UP_USR_PASSWORD            0x100
#define UP_USR_PA_STATE            0x200
#define UP_USR_OBJ_COUNT           0x400

/* USER_INFO_CERT.bOP */
#define USER_CERT_ADD              1
#define USER_CERT_REMOVE           2

/* DListUserTrusts bType */
#define USER_TRUST_TRUSTERS        1
#define USER_TRUST_TRUSTEES        2

/* DManageAToken bOP and DManageATokenCache dwOP. */
#define VQ_ATOKEN_ISSUE            1
#define VQ_ATOKEN_REVOKE           2
#define VQ_ATOKEN_LIST             3
#define VQ_ATOKEN_CACHE_GET_COUNT  0
#define VQ_ATOKEN_CACHE_GC         1
#define VQ_ATOKEN_NO_EXPIRATION    0xFFFFFFFFFFFFFFFFULL

/* Blob type of the PKCS#11 map calls. */
#define P11_BLOB                   1

/* DIPFilterOperation bOP. */
#define IP_FILTER_ENABLE           1
#define IP_FILTER_DISABLE          2
#define IP_FILTER_LIST             33
#define IP_FILTER_ADD              44
#define IP_FILTER_DEL              55

/* Output formats of DGetHSMTLSCert. */
#define VQ_CERT_FORMAT_DER         1
#define VQ_CERT_FORMAT_PEM         2

#define VQ_USER_ID_FIELD           17  /* at most 16 characters */

#pragma pack(push, 1)

typedef struct tag_USER_INFO {
    char szUserId[VQ_USER_ID_FIELD];
    char szPassword[VQ_USER_ID_FIELD];
    DWORD dwAuthMask;
} USER_INFO;

typedef struct tag_USER_BLOCK {
    char szUserId[VQ_USER_ID_FIELD];
    int32_t nBlocked;
    DWORD dwAttempts;
} USER_BLOCK;

typedef struct tag_USER_PA_INFO {
    char szUserId[VQ_USER_ID_FIELD];
    DWORD dwState;
    DWORD dwACL;
} USER_PA_INFO;

typedef struct tag_IP_FILTER_INFO {
    char szUser[VQ_USER_ID_FIELD];
    char szIp[16];
} IP_FILTER_INFO;

/* Content of a PKCS#11 map object: the attributes of its target object. */
typedef struct tag_PKCS11_OBJ_MAP {
    BYTE target[50];
    BYTE associate[50];
    DWORD Class;
    BYTE App[129];
    BYTE Id[129];              /* byte 0: the id's length; then the id */
    BYTE Label[129];
    BYTE Trusted;
    BYTE WrapWithTrusted;
    BYTE Local;
    DWORD CertificateCategory;
    DWORD JavaMidpSecDomain;
    DWORD KeyGenMechanism;
} PKCS11_OBJ_MAP;

#pragma pack(pop)

/* Map update mask of DUpdatePkcs11Map, one bit per field in field order. */
#define P11_MAP_TARGET             0x001
#define P11_MAP_ASSOCIATE          0x002
#define P11_MAP_CLASS              0x004
#define P11_MAP_APP                0x008
#define P11_MAP_ID                 0x010
#define P11_MAP_LABEL              0x020
#define P11_MAP_TRUSTED            0x040
#define P11_MAP_WRAP_WITH_TRUSTED  0x080
#define P11_MAP_LOCAL              0x100
#define P11_MAP_CERT_CATEGORY      0x200
#define P11_MAP_JAVA_MIDP_SEC      0x400
#define P11_MAP_KEY_GEN_MECHANISM  0x800

typedef struct tag_USER_INFO_CERT {
    char szUserId[VQ_USER_ID_FIELD];
    BYTE bOP;                  /* USER_CERT_ADD or USER_CERT_REMOVE */
    DBLOB dbCert;              /* DER or PEM */
} USER_INFO_CERT;

typedef struct tag_VQ_OBJ_COUNT {
    int32_t nAlgId;
    QWORD qwCount;
} VQ_OBJ_COUNT;

/* pstObjCount is a library buffer: release it with DFree. */
typedef struct tag_VQ_USER_OBJ_COUNT {
    char szUserId[50];
    VQ_OBJ_COUNT *pstObjCount;
    DWORD dwObjCountCount;
} VQ_USER_OBJ_COUNT;

typedef struct tag_VQ_A_TOKEN_FULL {
    VQ_A_TOKEN stAToken;
    QWORD qwExpiration;        /* seconds since 1970 UTC; VQ_ATOKEN_NO_EXPIRATION: none */
} VQ_A_TOKEN_FULL;

#ifdef __cplusplus
static_assert(sizeof(USER_INFO) == 38, "USER_INFO is 38 bytes");
static_assert(sizeof(USER_BLOCK) == 25, "USER_BLOCK is 25 bytes");
static_assert(sizeof(USER_PA_INFO) == 25, "USER_PA_INFO is 25 bytes");
static_assert(sizeof(IP_FILTER_INFO) == 33, "IP_FILTER_INFO is 33 bytes");
static_assert(sizeof(PKCS11_OBJ_MAP) == 506, "PKCS11_OBJ_MAP is 506 bytes");
static_assert(sizeof(USER_INFO_CERT) == 40, "USER_INFO_CERT is 40 bytes");
static_assert(sizeof(VQ_OBJ_COUNT) == 16, "VQ_OBJ_COUNT is 16 bytes");
static_assert(sizeof(VQ_USER_OBJ_COUNT) == 72, "VQ_USER_OBJ_COUNT is 72 bytes");
static_assert(sizeof(VQ_A_TOKEN_FULL) == 40, "VQ_A_TOKEN_FULL is 40 bytes");
#endif

/* Listing callbacks: one call per item with bFinal FALSE, then one call with
 * an empty item and bFinal TRUE (also when the list breaks off). Items are
 * valid only during the call. */
typedef int (*ListUsersCallback_t)(char *szUserId, void *pParam, BOOL bFinal);
typedef int (*ListUserTrustCallback_t)(char *szUserId, DWORD dwPermission, void *pParam, BOOL bFinal);
typedef int (*ListObjCallback_t)(char *szObjId, void *pParam, BOOL bFinal);
typedef int (*ListUserSessionsCallback_t)(DWORD dwStartTime, char *szSession, void *pParam, BOOL bFinal);
/* A non-zero return stops the listing with D_CALLBACK_ERROR. */
typedef int (*ListIpFilterCallback_t)(IP_FILTER_INFO *pstInfo, DWORD dwInfoLen, void *pParam, BOOL bFinal);
typedef int (*funcListAKeysCallback)(VQ_A_TOKEN_FULL *pstATokenFull, void *pvCallbackParam, BOOL bFinal);
/* Fills pbBuffer with at most *pdwLen bytes, sets *pdwLen to what it
 * delivered and *pbFinal at the end of the input; 0 on success. */
typedef int (*ReadLocalFileCallback_t)(BYTE *pbBuffer, DWORD *pdwLen, void *pParam, BOOL *pbFinal);
/* Receives the whole object once; 0 on success. */
typedef int (*WriteLocalFileCallback_t)(BYTE *pbData, DWORD dwDataLen, void *pParam, BOOL bFinal);

/* Users. Creating users and changing passwords need a TLS session. */
VQ_EXPORT int DCreateUser(HSESSIONCTX hSession, USER_INFO userInfo);
VQ_EXPORT int DRemoveUser(HSESSIONCTX hSession, char *szUserId);
VQ_EXPORT int DSetUserParam(HSESSIONCTX hSession, DWORD dwParam, BYTE *pbData, DWORD dwDataLen,
                            DWORD dwFlags);
/* *pdwDataLen must hold the selector's record size; it is never written. */
VQ_EXPORT int DGetUserParam(HSESSIONCTX hSession, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                            DWORD dwFlags);
VQ_EXPORT int DGetUserAcl(HSESSIONCTX hSession, char *szUser, DWORD *pdwUserAcl);
VQ_EXPORT int DListUsers(HSESSIONCTX hSession, ListUsersCallback_t ListUsersCallback, void *pParam);
VQ_EXPORT int DListUserTrusts(HSESSIONCTX hSession, char *szUserId, BYTE bType,
                              ListUserTrustCallback_t ListUserTrustCallback, void *pParam);
/* M-of-N authorization state of the session user's partition: dwAcl below
 * 32, bState 1 to 5, one or more shadows of one version (1 or 2). */
VQ_EXPORT int DNSAuthSetState(HSESSIONCTX hSession, DWORD dwAcl, BYTE bState,
                              VQ_SC_M_OF_N_SHADOW *pstShadows, DWORD dwShadowsCount,
                              DWORD dwReserved);

/* Access tokens of the session's user (issuing one needs a TLS session). */
VQ_EXPORT int DManageAToken(HSESSIONCTX hSession, BYTE bOP, VQ_A_TOKEN_FULL *pstATokenFull,
                            funcListAKeysCallback fnCallBack, void *pvCallbackParam, DWORD dwParam);
VQ_EXPORT int DManageATokenCache(HSESSIONCTX hSession, DWORD dwOP, void *pOutData, DWORD dwParam);

/* PKCS#11 maps (dwBlobType P11_BLOB, data a PKCS11_OBJ_MAP). */
VQ_EXPORT int DGeneratePkcs11Map(HSESSIONCTX hSession, char *szP11MapId, BYTE bTemporary, DWORD dwBlobType,
                                 DWORD dwFlags, BYTE *pbData, DWORD dwDataLen);
VQ_EXPORT int DUpdatePkcs11Map(HSESSIONCTX hSession, char *szP11MapId, DWORD dwBlobType, DWORD dwFlags,
                               DWORD dwUpdateMask, BYTE *pbData, DWORD dwDataLen);
/* *ppbData is a library buffer: release it with DFree. */
VQ_EXPORT int DGetPkcs11Map(HSESSIONCTX hSession, char *szP11MapId, DWORD dwBlobType, DWORD dwFlags,
                            BYTE **ppbData, DWORD *pdwDataLen);
VQ_EXPORT int DListPkcs11Maps(HSESSIONCTX hSession, ListObjCallback_t ListP11MapCallback, void *pParam);

/* Listings of the session user's objects and of the HSM's sessions. */
VQ_EXPORT int DListObjs(HSESSIONCTX hSession, ListObjCallback_t ListObjCallback, void *pParam);
VQ_EXPORT int DListBlobs(HSESSIONCTX hSession, ListObjCallback_t ListObjCallback, void *pParam);
VQ_EXPORT int DListObjsFilter(HSESSIONCTX hSession, DWORD dwFilterType, void *pvFilter,
                              ListObjCallback_t ListObjCallback, void *pParam);   /* deprecated */
VQ_EXPORT int DListUserSessions(HSESSIONCTX hSession, ListUserSessionsCallback_t ListUserSessionsCallback,
                                void *pParam);

/* The HSM's IP filter. szIP is a dotted IPv4 address (or NULL); operation
 * IP_FILTER_LIST delivers the entries and writes the filter state to
 * *pdwStatus (0 off). */
VQ_EXPORT int DIPFilterOperation(HSESSIONCTX hSession, BYTE bOP, char *szUser, char *szIP,
                                 ListIpFilterCallback_t ListIpFilterCallback, void *pParam, DWORD *pdwStatus,
                                 DWORD dwReserved);

/* Files kept as blob objects. */
VQ_EXPORT int DWriteFile(HSESSIONCTX hSession, char *szFileId, DWORD dwFileSize,
                         ReadLocalFileCallback_t ReadLocalFileCallback, void *pParam);
VQ_EXPORT int DWriteFileBuffer(HSESSIONCTX hSession, char *szFileId, BYTE *pbFile, DWORD dwFileSize,
                               DWORD dwOptions);
VQ_EXPORT int DReadFile(HSESSIONCTX hSession, char *szFileId, WriteLocalFileCallback_t WriteLocalFileCallback,
                        void *pParam);
/* *ppbData is a library buffer: release it with DFree. */
VQ_EXPORT int DReadFileBuffer(HSESSIONCTX hSession, char *szFileId, BYTE **ppbData, DWORD *pdwDataLen,
                              DWORD dwReserved);

/* The TLS certificate an HSM presents, fetched over a connection of its own
 * without logging in, in a library buffer (release with DFree). It is
 * handed to the caller to confirm; the library never trusts it by itself. */
VQ_EXPORT int DGetHSMTLSCert(char *szAddress, int nPort, DWORD dwOutFormat, BYTE **ppbOutCert,
                             DWORD *pdwOutCertLen, DWORD dwFlags);
/* HSM discovery                                                       */
/* ------------------------------------------------------------------ */

/* Service types of DFindHSM. */
#define VQ_FIND_SRVC_TYPE_IP       1
#define VQ_FIND_SRVC_TYPE_AAP      2
#define VQ_FIND_SRVC_TYPE_ALL      3

/* Filter bits of DFindHSM. With VQ_FIND_SRVC_TYPE_IP the model bits keep
 * HSMs of that model code ("RQE", "RQA", "RQB", "RQF", "RQHS"); with
 * VQ_FIND_SRVC_TYPE_AAP the portable bit keeps the "$tessel" service. */
#define VQ_FIND_FILTER_TYPE_PORTABLE 0x00000001
#define VQ_FIND_FILTER_TYPE_RQA    0x00000002
#define VQ_FIND_FILTER_TYPE_RQB    0x00000004
#define VQ_FIND_FILTER_TYPE_RQF    0x00000008
#define VQ_FIND_FILTER_TYPE_RQHS   0x00000010
#define VQ_FIND_FILTER_TYPE_OTHERS 0x40000000
#define VQ_FIND_FILTER_TYPE_ALL    0x80000000

#pragma pack(push, 1)
/* One HSM found; DFindHSM hands out an array of these (88 bytes apart). */
typedef struct tag_SLP_SRVR_INFO {
    int nPort;
    char szIP[16];
    char szId[33];
    char szModel[33];
    BYTE bReserved[2];
} SLP_SRVR_INFO;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SLP_SRVR_INFO) == 88, "SLP_SRVR_INFO is 88 bytes");
#endif

/* Finds the HSMs that announce themselves on the local network. On success
 * *ppvOutputData is a DAlloc array of *pdwOutputDataLen SLP_SRVR_INFO
 * records (release it with DFree), or null and 0 when none answered. */
VQ_EXPORT int DFindHSM(DWORD dwServiceType, DWORD dwFilter, void **ppvOutputData, DWORD *pdwOutputDataLen,
                       DWORD dwFlags);

/* ------------------------------------------------------------------ */
/* Payment (EFT): PINs and card values, check values, key exchange,    */
/* TR-31 key blocks                                                    */
/* ------------------------------------------------------------------ */

/* DPINBlockTranslate: the block type that sends no PAN. */
#define EFT_TRANSLATE_NO_PAN       0xFF
/* DGeneratePIN operations: PIN field of "0"s, the caller's PIN, "R"s. */
#define EFT_GEN_PIN_ZEROS          1
#define EFT_GEN_PIN_GIVEN          2
#define EFT_GEN_PIN_RANDOM         3
#define EFT_MAX_PVKI               6
/* Check value types of DEFTGetKcv and DEFTGenKCVOffline, and the length. */
#define EFT_KCV_TYPE_ECB           1
#define EFT_KCV_TYPE_CMAC          2
#define EFT_KCV_LEN                3
/* DEFTExportKey and DEFTKeKImport modes. */
#define EFT_EXPORT_RAW             1
#define EFT_EXPORT_VISA1           2
#define EFT_EXPORT_NO_KEK          3  /* no KEK name; the reply is the envelope alone */
#define EFT_EXPORT_JCB             4  /* 8-byte check value */
#define EFT_JCB_KCV_LEN            8
#define EFT_DUKPT_LEN              33
/* What the size queries of DEFTLmkEncrypt and DEFTExportTR31 answer. */
#define EFT_LMK_ENCRYPT_OUT_LEN    160
#define EFT_TR31_MAX_BLOCK_LEN     12288

/* Secret-bearing texts (PAN, PIN, CVV, dates) never reach the log. Key
 * names are at most 32 characters, the PAN at most 24; a longer text is
 * refused with D_INVALID_DATA_LENGTH before anything is sent. */
VQ_EXPORT int DPINBlockTranslate(HSESSIONCTX hSession, const char *szSrcPEK, const char *szDstPEK,
                                 BYTE bTransBlockType, const char *szPAN, const BYTE *pbInPinBlock,
                                 BYTE *pbOutPinBlock, DWORD dwParam);
/* szCVV: 4 bytes out (3 digits and the terminator). */
VQ_EXPORT int DGenerateCVV(HSESSIONCTX hSession, const char *szKeyId, const char *szPAN,
                           const char *szExpirationDate, const char *szServiceCode, char *szCVV, DWORD dwParam);
VQ_EXPORT int DVerifyCVV(HSESSIONCTX hSession, const char *szKeyId, const char *szPAN,
                         const char *szExpirationDate, const char *szServiceCode, const char *szCVV,
                         DWORD dwParam);
/* szOffset and szOutPin receive nPinLen + 1 bytes each. */
VQ_EXPORT int DGeneratePIN(HSESSIONCTX hSession, const char *szPGK, const char *szPAN, DWORD dwOperation,
                           int nPinLen, const char *szInPin, char *szOffset, char *szOutPin, DWORD dwParam);
VQ_EXPORT int DGenerateDAC(HSESSIONCTX hSession, const char *szIMKDAC, const char *szPAN, const BYTE *pbSEQ,
                           BYTE *pbDAC, DWORD dwParam);
/* 0 when the HSM's DAC equals pbDAC, else D_VERIFY_DAC_FAILED. */
VQ_EXPORT int DVerifyDAC(HSESSIONCTX hSession, const char *szIMKDAC, const char *szPAN, const BYTE *pbSEQ,
                         const BYTE *pbDAC, DWORD dwParam);
VQ_EXPORT int DVerifyPINBlock(HSESSIONCTX hSession, const char *szPTK, const char *szPGK, const char *szPAN,
                              const char *szOffset, const BYTE *pbInPinBlock, DWORD dwParam);
/* szPVV: 5 bytes out (4 digits and the terminator). */
VQ_EXPORT int DGeneratePVV(HSESSIONCTX hSession, const char *szPGK, BYTE bPVKI, const char *szPAN,
                           const char *szPIN, char *szPVV, DWORD dwParam);

/* Check value of a key the HSM holds (names of 1 to 49 characters); a null
 * pbKcv asks for the length (3) without a request. */
VQ_EXPORT int DEFTGetKcv(HSESSIONCTX hSession, BYTE bType, const char *szKeyId, BYTE *pbKcv, DWORD *pdwKcvLen,
                         DWORD dwReserved);
/* Check value of a clear DES, 3DES or AES key, computed here. */
VQ_EXPORT int DEFTGenKCVOffline(DWORD dwType, int nAlgId, const BYTE *pbKey, DWORD dwKeyLen, BYTE *pbKCV,
                                DWORD *pdwKCVLen, DWORD reserved);

/* A null pbEncryptedBlock asks for the envelope's length after the HSM has
 * made it. pbKeyCheckValue: 3 bytes, 8 in mode EFT_EXPORT_JCB. */
VQ_EXPORT int DEFTExportKey(HSESSIONCTX hSession, BYTE bExportMode, const char *szKEKId, const char *szKeyId,
                            BYTE *pbEncryptedBlock, DWORD *pdwEncryptedBlockLen, BYTE *pbKeyCheckValue,
                            DWORD dwParam);
/* dwAlgId ALG_DES, ALG_3DES_112 or ALG_3DES_168; check values of 3 bytes:
 * pbKCVFinal, or (3DES only) those of the DES components. */
VQ_EXPORT int DEFTKeKImport(HSESSIONCTX hSession, BYTE bOP, DWORD dwAlgId, const char *szKeKName,
                            const char *szKeyName, DWORD dwAttr, const BYTE *pbKCV1, const BYTE *pbKCV2,
                            const BYTE *pbKCV3, const BYTE *pbKCVFinal, const BYTE *pbBlob, DWORD dwFlags);
VQ_EXPORT int DEFTLmkEncrypt(HSESSIONCTX hSession, const char *szLmk, BYTE bVariant, const char *szKey, BYTE bKs,
                             char *szOut, DWORD *pdwOutLen, DWORD dwParam);
/* dwParam: flag bits of the request's length word; the low 16 bits must be 0. */
VQ_EXPORT int DGenerateDUKPT(HSESSIONCTX hSession, const BYTE *pbKSI, const BYTE *pbDID_CTR, char *szDUKPT,
                             DWORD dwParam);

VQ_EXPORT int DEFTImportTR31(HSESSIONCTX hSession, const char *szKBPK, const char *szKey, DWORD dwKeyAttributes,
                             const BYTE *pbKeyBlock, DWORD dwKeyBlockLen, DWORD dwParam);
/* wUsage: the two usage characters, the first in the low byte. */
VQ_EXPORT int DEFTExportTR31(HSESSIONCTX hSession, const char *szKBPK, const char *szKey, void *pvReserved,
                             WORD wUsage, BYTE bMode, BYTE bExport, BYTE *pbOutBlock, DWORD *pdwOutBlockLen,
                             DWORD dwParam);

/* Payment (EFT) II: key parts, EMV cryptograms, MACs and encryption, EMV
 * issuer certificates and keys. Key names given to the 33-byte fields are
 * at most 32 characters and the PAN at most 24; the record-form calls
 * (AES parts, X9.24 merge) take names of 1 to 49 characters. A longer text
 * is refused before anything is sent, never cut. */
#define EFT_FULL_KCV_LEN           8   /* DEFTExportZPK with dwParam != 0 */
#define EFT_AES_IMPORT_CMAC_KCV    1   /* DEFTImportKey (AES) dwParam: CMAC check values */
#define EFT_ARPC_OP_METHOD_1       1   /* VQ_CALC_ARPC_EMV_METHOD_1, nonce and option not sent */
#define EFT_ARPC_OP_METHOD_1_EX    2   /* VQ_CALC_ARPC_EMV_METHOD_1 whole */
#define EFT_ARPC_OP_METHOD_2       3   /* VQ_CALC_ARPC_EMV_METHOD_2: an EMV MAC */
#define EFT_CSR_OP_VISA            1
#define EFT_CSR_OP_MASTERCARD      2
#define EFT_CSR_OP_ELO             3
#define EFT_CSR_OP_JCB             4
#define EFT_CSR_VISA_HASH_LEN      20
#define EFT_CSR_MC_HASH_LEN        28
#define EFT_ISO9797_1_ALG1         1   /* DMAC_ISO9797_1_Met2: single-DES CBC MAC */
#define EFT_ISO9797_1_ALG3         2   /* ... and the retail MAC (K2 decipher, K1 encipher) */

#pragma pack(push, 1)
/* Three DES/3DES parts and their 3-byte check values (the first bytes of
 * the part's encryption of a zero block); only the first key-size bytes of
 * each part count. */
typedef struct tag_EFT_VISA_KEY_PARTS {
    BYTE pbKeyPart1[24];
    BYTE pbKeyPart1Checksum[3];
    BYTE pbKeyPart2[24];
    BYTE pbKeyPart2Checksum[3];
    BYTE pbKeyPart3[24];
    BYTE pbKeyPart3Checksum[3];
    BYTE pbMKCheckSum[3];
} EFT_VISA_KEY_PARTS;

/* The same with 8-byte check values. */
typedef struct tag_EFT_FULL_CKS_KEY_PARTS {
    BYTE pbKeyPart1[24];
    BYTE pbKeyPart1Checksum[8];
    BYTE pbKeyPart2[24];
    BYTE pbKeyPart2Checksum[8];
    BYTE pbKeyPart3[24];
    BYTE pbKeyPart3Checksum[8];
    BYTE pbMKCheckSum[8];
} EFT_FULL_CKS_KEY_PARTS;

typedef struct tag_EFT_AES_KEY_PARTS {
    BYTE pbKeyPart1[32];
    BYTE pbKeyPart2[32];
    BYTE pbKeyPart3[32];
    BYTE pbMKCheckSum[3];
} EFT_AES_KEY_PARTS;

typedef struct tag_EFT_AES_KEY_PARTS_DATA {
    DWORD dwAttributes;
    EFT_AES_KEY_PARTS stParts;
} EFT_AES_KEY_PARTS_DATA;

/* ARPC operations 1 and 2; sent byte for byte (70 bytes, or all 79). */
typedef struct tag_VQ_CALC_ARPC_EMV_METHOD_1 {
    char szIssuerMK[33];
    char szPAN[25];
    BYTE pbSEQ[2];
    BYTE pbARQC[8];
    BYTE pbARC[2];
    BYTE pbNONCE[8];
    BYTE bOP;
} VQ_CALC_ARPC_EMV_METHOD_1;

/* ARPC operation 3: the MAC of ARQC, dwCSULen (0 to 4) bytes of pbCSU and
 * dwPADLen (0 to 8) bytes of pbPAD. */
typedef struct tag_VQ_CALC_ARPC_EMV_METHOD_2 {
    char szIssuerMK[33];
    char szPAN[25];
    BYTE pbSEQ[2];
    BYTE pbNONCE[8];
    BYTE bOP;
    BYTE pbARQC[8];
    BYTE pbCSU[4];
    DWORD dwCSULen;
    BYTE pbPAD[8];
    DWORD dwPADLen;
} VQ_CALC_ARPC_EMV_METHOD_2;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(EFT_VISA_KEY_PARTS) == 84, "EFT_VISA_KEY_PARTS is 84 bytes");
static_assert(sizeof(EFT_FULL_CKS_KEY_PARTS) == 104, "EFT_FULL_CKS_KEY_PARTS is 104 bytes");
static_assert(sizeof(EFT_AES_KEY_PARTS) == 99, "EFT_AES_KEY_PARTS is 99 bytes");
static_assert(sizeof(EFT_AES_KEY_PARTS_DATA) == 103, "EFT_AES_KEY_PARTS_DATA is 103 bytes");
static_assert(sizeof(VQ_CALC_ARPC_EMV_METHOD_1) == 79, "VQ_CALC_ARPC_EMV_METHOD_1 is 79 bytes");
static_assert(sizeof(VQ_CALC_ARPC_EMV_METHOD_2) == 97, "VQ_CALC_ARPC_EMV_METHOD_2 is 97 bytes");
#endif

/* Checks the three part check values locally: 0, or D_INVALID_KEY_PART_1
 * to _3 for the first part that does not match. */
VQ_EXPORT int DEFTCheckKeyParts(int nKeyAlgId, const EFT_VISA_KEY_PARTS *pstKeyParts, DWORD dwParam);
/* AES ids: pstKeyParts is an EFT_AES_KEY_PARTS_DATA; DES/3DES ids: an
 * EFT_VISA_KEY_PARTS, its part check values verified before sending. */
VQ_EXPORT int DEFTImportKey(HSESSIONCTX hSession, const char *szKeyId, int nKeyAlgId, const void *pstKeyParts,
                            DWORD dwParam);
/* pstKeyParts: EFT_VISA_KEY_PARTS, or EFT_FULL_CKS_KEY_PARTS when dwParam is
 * not 0. Written only on success. */
VQ_EXPORT int DEFTExportZPK(HSESSIONCTX hSession, const char *szKeyId, int *pnKeyAlg, int *pnKeySize,
                            void *pstKeyParts, DWORD dwParam);
VQ_EXPORT int DEFTExportAESKeyParts(HSESSIONCTX hSession, BYTE bKcvType, const char *szKeyId,
                                    EFT_AES_KEY_PARTS *pvKeyParts, DWORD dwReserved);
/* The HSM XORs the part keys into szDestKey; a type-1 check value other
 * than pbExpectedKcv (dwKcvLen 3) removes it again: D_INVALID_KEY. */
VQ_EXPORT int DEFTMergeX9_24KeyParts(HSESSIONCTX hSession, const char *szDestKey, DWORD dwAttributes,
                                     const char *szPart1, const char *szPart2, const char *szPart3,
                                     const BYTE *pbExpectedKcv, DWORD dwKcvLen, DWORD dwReserved);

/* dwOp EFT_ARPC_OP_*: pvInData the record of the method; pbARPC 8 bytes. */
VQ_EXPORT int DCalculateARPC_Ex(HSESSIONCTX hSession, DWORD dwOp, const void *pvInData, BYTE *pbARPC,
                                DWORD dwParam);
VQ_EXPORT int DCalculateARPC(HSESSIONCTX hSession, const char *szIssuerMK, const char *szPAN, const BYTE *pbSEQ,
                             const BYTE *pbARQC, const BYTE *pbARC, BYTE *pbARPC, DWORD dwParam);
/* PAN, sequence number and nonce may be null. pbMAC: 8 bytes; the reply
 * fills as many as the option gives. */
VQ_EXPORT int DGenerateEMV_HMAC(HSESSIONCTX hSession, BYTE bOP, const char *szIK, const char *szPAN,
                                const BYTE *pbSEQ, const BYTE *pbNONCE, DWORD dwDataLen, const BYTE *pbData,
                                BYTE *pbMAC, DWORD dwParam);
VQ_EXPORT int DGenerateEMV_MAC(HSESSIONCTX hSession, BYTE bOP, const char *szIK, const char *szPAN,
                               const BYTE *pbSEQ, const BYTE *pbNONCE, DWORD dwDataLen, const BYTE *pbData,
                               BYTE *pbMAC, DWORD dwParam);
VQ_EXPORT int DGenerateEMV_PinBlock(HSESSIONCTX hSession, BYTE bOP, const BYTE *pbNONCE, const char *szTransportKey,
                                    const char *szISSUER_MK, const char *szISSUER_SMC_MK, const char *szPAN,
                                    const BYTE *pbSEQ, const BYTE *pbOLD_PB, const BYTE *pbNEW_PB,
                                    BYTE *pbOutBlock, DWORD *pdwOutBlockLen, DWORD dwParam);
VQ_EXPORT int DCheckIDN(HSESSIONCTX hSession, const char *szIK, const char *szPAN, const BYTE *pbSEQ,
                        const BYTE *pbATC, const BYTE *pbUN, const BYTE *pbIDN, DWORD dwParam);
/* The MAC fields travel only when szMacIK and pbMacNONCE are both given;
 * pbMAC (8 bytes, optional) is written before the ciphertext is handed out. */
VQ_EXPORT int DEncryptEMV(HSESSIONCTX hSession, BYTE bEncOP, const char *szEncIK, const BYTE *pbEncNONCE,
                          BYTE bMacOP, const char *szMacIK, const BYTE *pbMacNONCE, const char *szPAN,
                          const BYTE *pbSEQ, DWORD dwDataLen, const BYTE *pbData, DWORD *pdwEncDataLen,
                          BYTE *pbEncData, BYTE *pbMAC, DWORD dwParam);
/* wBufferLen 8, 16 or 24. *phKey: the new key, opened once the HSM made it. */
VQ_EXPORT int DDeriveEMV_Key(HSESSIONCTX hSession, const char *szSrcKey, WORD wBufferLen, const BYTE *pbBuffer,
                             BYTE bOP, DWORD dwAttrib, const char *szDstKey, HKEYCTX *phKey, DWORD dwParam);
/* Local: ISO/IEC 9797-1 padding method 2, single-DES CBC under the first
 * half of the 16-byte key; dwType 2 adds the retail-MAC final step.
 * dwAlg must be ALG_3DES_112. */
VQ_EXPORT int DMAC_ISO9797_1_Met2(DWORD dwType, const BYTE *pbKey, DWORD dwAlg, const BYTE *pbMsg, DWORD dwMsgLen,
                                  BYTE *pbMAC);

VQ_EXPORT int DSignSDA(HSESSIONCTX hSession, const char *szIK, const BYTE *pbDAC, DWORD dwSDA_DATALen,
                       const BYTE *pbSDA_DATA, DWORD *pdwSigLen, BYTE *pbSig, DWORD dwParam);
VQ_EXPORT int DGenerateDDA_ICCCert(HSESSIONCTX hSession, BYTE bOP, const char *szIK, const char *szPAN,
                                   DWORD dwDDA_DATALen, const BYTE *pbDDA_DATA, DWORD *pdwSigLen, BYTE *pbSig,
                                   DWORD dwParam);
VQ_EXPORT int DGenerateICCMK(HSESSIONCTX hSession, BYTE bOP, const char *szIK, const char *szKeK, const char *szPAN,
                             const BYTE *pbSEQ, DWORD *pdwEnvelopeLen, BYTE *pbEnvelope, DWORD dwParam);
/* bOP EFT_CSR_OP_*: pbTrackNum 3 bytes, pbServiceID 4 (3 used by
 * MasterCard and JCB, none by ELO), pbIssuerID and pbExpDate 4. */
VQ_EXPORT int DGenerateEMV_CSR(HSESSIONCTX hSession, BYTE bOP, const char *szIK, const BYTE *pbTrackNum,
                               const BYTE *pbServiceID, const BYTE *pbIssuerID, const BYTE *pbExpDate,
                               DWORD *pdwCSRLen, BYTE *pbCSR, DWORD dwParam);
/* The request in a library buffer (release with DFree); for VISA and
 * MasterCard the hash the HSM appends goes to pbHash (20 or 28 bytes). */
VQ_EXPORT int DGenerateEMV_CSREx(HSESSIONCTX hSession, BYTE bOP, const char *szIK, const BYTE *pbTrackNum,
                                 const BYTE *pbServiceID, const BYTE *pbIssuerID, const BYTE *pbExpDate,
                                 DBLOB *pdbCSR, BYTE *pbHash, DWORD dwParam);
/* OATH one-time passwords                                             */
/* ------------------------------------------------------------------ */

/* Issue types of DOATHIssueBlob: the seed made in the HSM (180-byte blobs)
 * or imported by the caller (160-byte blobs built in the library). */
#define ISSUE_OATH_GENERATE_HOTP   1
#define ISSUE_OATH_GENERATE_TOTP   2
#define ISSUE_OATH_IMPORT_HOTP     3
#define ISSUE_OATH_IMPORT_TOTP     4

#define OATH_MAX_SEED_LEN          128
#define OATH_BLOB_V1_LEN           160   /* first layout (CBC, "OAT1" tag) */
#define OATH_BLOB_V2_LEN           180   /* second layout (mode 32, IV and tag) */
#define OATH_BLOB_TAG_WORD         0x3154414Fu   /* "OAT1" */
#define OATH_MAX_OTP_LEN           16

/* Output types of DOATHGetBlobInfo. */
#define OATH_BLOB_INFO_BLOB        1     /* 160 bytes: ISSUE_OATH_BLOB_t, decrypted */
#define OATH_BLOB_INFO_TOKEN       2     /* 148 bytes: ISSUE_OATH_INFO_t */

/* Flags of DOATHCheckOTP and DOATHBlobResync: the low byte is the
 * look-ahead window (check only); this bit says the buffer holds a
 * first-layout blob while *pdwOATHBlobLen gives its larger capacity. */
#define OATH_FLAG_V1_BLOB_IN_LARGER_BUFFER 0x80000000u
#define OATH_LOOK_AHEAD_MASK       0x000000FFu

/* Token types of DAssignToken and DUnassignToken. */
#define AT_GO3_TOKEN               1     /* retired */
#define AT_OATH_TOKEN              2     /* OATH_SA_v1 */
#define AT_OATH_TOKEN_TOTP         3     /* MOD_OATH_SA_v2 */

/* PIN-hash bits of DOATHOcraGen's setup word (at most one). */
#define OATH_OCRA_PIN_SHA1         0x00000002u
#define OATH_OCRA_PIN_SHA256       0x00000004u
#define OATH_OCRA_PIN_SHA512       0x00000008u
#define OATH_OCRA_MIN_OTP_LEN      6
#define OATH_OCRA_MAX_OTP_LEN      16
#define OATH_OCRA_MAX_QUESTION_LEN 128

#pragma pack(push, 1)
/* A token's state as it lies inside a blob. */
typedef struct tag_ISSUE_OATH_INFO_t {
    BYTE seed_len;
    BYTE seed[OATH_MAX_SEED_LEN];
    uint64_t moving_factor;      /* HOTP counter or TOTP time-step counter */
    BYTE truncation_offset;
    WORD time_step;              /* TOTP seconds; 0 for HOTP */
    uint64_t T0;                 /* TOTP start (Unix seconds); 0 for HOTP */
} ISSUE_OATH_INFO_t;

/* First blob layout before encryption: the token and three tag words. */
typedef struct tab_ISSUE_OATH_BLOB_t {
    ISSUE_OATH_INFO_t stInfo;
    DWORD pad_cks_tag[3];
} ISSUE_OATH_BLOB_t;

/* Second blob layout, as the HSM issues it. */
typedef struct tag_ISSUE_OATH_BLOB_t_v2 {
    BYTE stInfo[sizeof(ISSUE_OATH_INFO_t)];   /* encrypted in mode 32 */
    BYTE pbIV[16];
    BYTE pad_cks_tag[16];
} ISSUE_OATH_BLOB_t_v2;

/* What DOATHIssueBlob takes. */
typedef struct tag_ISSUE_OTP_BLOB {
    BYTE bSeedLen;
    BYTE pbSeed[OATH_MAX_SEED_LEN];
    BYTE bTruncationOffset;
    WORD wTimeStep;
    uint64_t otT0;
    BYTE bUseDefaultMovingFactor;   /* type 4: 1 starts five steps before now */
    uint64_t otMovingFactor;
} ISSUE_OTP_BLOB;

/* One entry of DOATHPskcTranslate's result. */
typedef struct tag_OATH_PSKC_TRANSLATE_OUTPUT {
    BYTE stOATHBlob[OATH_BLOB_V1_LEN];
    char szKeyId[256];
} OATH_PSKC_TRANSLATE_OUTPUT;

/* Token data of DAssignToken: HOTP (AT_OATH_TOKEN) and TOTP. */
typedef struct tag_OATH_SA_v1 {
    BYTE type;
    BYTE key_len;
    BYTE key[OATH_MAX_SEED_LEN];
    BYTE truncation_offset;
} OATH_SA_v1;

typedef struct tag_MOD_OATH_SA_v2 {
    OATH_SA_v1 sa_v1;
    WORD time_step;
    uint64_t T0;
} MOD_OATH_SA_v2;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ISSUE_OATH_INFO_t) == 148, "ISSUE_OATH_INFO_t is 148 bytes");
static_assert(sizeof(ISSUE_OATH_BLOB_t) == OATH_BLOB_V1_LEN, "ISSUE_OATH_BLOB_t is 160 bytes");
static_assert(sizeof(ISSUE_OATH_BLOB_t_v2) == OATH_BLOB_V2_LEN, "ISSUE_OATH_BLOB_t_v2 is 180 bytes");
static_assert(sizeof(ISSUE_OTP_BLOB) == 149, "ISSUE_OTP_BLOB is 149 bytes");
static_assert(sizeof(OATH_PSKC_TRANSLATE_OUTPUT) == 416, "OATH_PSKC_TRANSLATE_OUTPUT is 416 bytes");
static_assert(sizeof(OATH_SA_v1) == 131, "OATH_SA_v1 is 131 bytes");
static_assert(sizeof(MOD_OATH_SA_v2) == 141, "MOD_OATH_SA_v2 is 141 bytes");
#endif

/* Types of the retired one-time-password calls; nothing reads them. */
typedef struct tag_HOTP_INFO_EX HOTP_INFO_EX;
typedef struct tag_HOTP_CHAP HOTP_CHAP;
typedef struct tag_HOTP_SYNC HOTP_SYNC;
typedef void *HCHAPCTX;

/* Blobs under the master key szMasterKeyId. *pdwOTPBlobLen is the blob
 * buffer's capacity on entry and the blob's length on return; a null
 * buffer asks for the length (180 for types 1 and 2, 160 for 3 and 4). */
VQ_EXPORT int DOATHIssueBlob(HSESSIONCTX hSession, const char *szMasterKeyId, DWORD dwParamBlobType,
                             void *pvParamBlob, DWORD dwParamBlobLen, BYTE *pbOTPBlob, DWORD *pdwOTPBlobLen,
                             DWORD dwFlags);
VQ_EXPORT int DOATHIssueHOTPBlob(HSESSIONCTX hSession, const char *szMasterKeyId, DWORD dwParamBlobType,
                                 void *pvParamBlob, DWORD dwParamBlobLen, BYTE *pbOTPBlob, DWORD *pdwOTPBlobLen,
                                 DWORD dwFlags);   /* deprecated: DOATHIssueBlob */
/* Decrypts a 160- or 180-byte blob into OATH_BLOB_INFO_BLOB or _TOKEN. */
VQ_EXPORT int DOATHGetBlobInfo(HSESSIONCTX hSession, const char *szMasterKey, const BYTE *pbInBlob,
                               DWORD dwInBlobLen, DWORD dwOutBlobType, BYTE *pbOutInfo, DWORD *pdwOutInfoLen,
                               DWORD dwParam);
/* Checks an OTP (at most 16 characters) and writes the updated blob back:
 * 1075 (D_OATH_BLOB_UPDATE) asks for a larger buffer than 160 bytes. */
VQ_EXPORT int DOATHCheckOTP(HSESSIONCTX hSession, const char *szMasterKeyId, const char *szOTP, BYTE *pbOATHBlob,
                            DWORD *pdwOATHBlobLen, DWORD dwFlags);
VQ_EXPORT int DOATHCheckHOTP(HSESSIONCTX hSession, const char *szMasterKeyId, const char *szOTP,
                             BYTE *pbOATHBlob, DWORD *pdwOATHBlobLen, DWORD dwFlags);   /* deprecated */
VQ_EXPORT int DOATHBlobResync(HSESSIONCTX hSession, const char *szMasterKeyId, const char *szOTP1,
                              const char *szOTP2, BYTE *pbOATHBlob, DWORD *pdwOATHBlobLen, DWORD dwFlags);
/* szOTP has room for bOTPLen (at most 16) characters and a terminator. */
VQ_EXPORT int DOATHGetNextOTP(HSESSIONCTX hSession, const char *szMasterKeyId, BYTE bOTPLen,
                              const BYTE *pbOATHBlob, DWORD dwOATHBlobLen, char *szOTP, DWORD dwFlags);
/* Blobs from a PSKC container protected by a pre-shared key: *pvBlobList
 * is a DAlloc array of *pdwBlobListQuantity OATH_PSKC_TRANSLATE_OUTPUT
 * (release it with DFree). */
VQ_EXPORT int DOATHPskcTranslate(HSESSIONCTX hSession, const char *szMasterKey, const BYTE *pbPSK, BYTE bPSKLen,
                                 const BYTE *pbPSKC, DWORD dwPSKCLen, void **pvBlobList,
                                 DWORD *pdwBlobListQuantity, DWORD dwParam);
/* HOTP without an HSM; szResult has room for 10 bytes. */
VQ_EXPORT void DGenerateHOTPOffline(const BYTE *pbSecret, DWORD dwSecretLen, uint64_t nuiMovingFactor,
                                    int nCodeDigits, BOOL bAddChecksum, int nTruncOff, char *szResult);
/* OCRA response of bOTPLen (6 to 16) characters into szOTP. */
VQ_EXPORT int DOATHOcraGen(HSESSIONCTX hSession, DWORD dwSetup, BYTE bOTPLen, const char *szSK,
                           const char *szSuite, const BYTE *pbCounter, const BYTE *pbQuestion, BYTE bQuestionLen,
                           const BYTE *pbPinHash, const char *szSession, const BYTE *pbTimestamp, char *szOTP,
                           DWORD dwFlags);
/* OATH tokens of HSM users (their second factor). */
VQ_EXPORT int DAssignToken(HSESSIONCTX hSession, const char *szUserId, DWORD dwParam, BYTE *pbData,
                           DWORD dwDataLen);
VQ_EXPORT int DUnassignToken(HSESSIONCTX hSession, DWORD dwParam, const char *szUserId);
VQ_EXPORT int DOATHResync(HSESSIONCTX hSession, const char *szUser, const char *szOTP1, const char *szOTP2,
                          DWORD dwParam);
/* Retired: each returns D_DEPRECATED and reads nothing. */
VQ_EXPORT int DGenerateHOTPTokenEx(HSESSIONCTX hSession, HOTP_INFO_EX *pstData, DWORD dwOutDataType,
                                   DBLOB *blOutData);
VQ_EXPORT int DGenerateHOTPToken(HSESSIONCTX hSession, char *szObjId, DWORD dwObjAttr, char *szPin, DWORD dwFlags,
                                 DBLOB *blData);
VQ_EXPORT int DAuthenticateHOTPToken(HSESSIONCTX hSession, char *szObjId, char *szOTP);
VQ_EXPORT int DExtractDPXInfo(char *szDpxFile, DWORD dwParam, BYTE *pbDpxOut, int *pnDpxOutCount);
VQ_EXPORT int DGenerateFixedHOTP(HSESSIONCTX hSession, char *szObjId, DWORD dwCounter, DBLOB *blData);
VQ_EXPORT int DCheckFixedHOTP(HSESSIONCTX hSession, char *szObjId, DWORD dwCounter, char *szPwd);
VQ_EXPORT int DGetHOTPProperty(HSESSIONCTX hSession, char *szObjId, DWORD dwParam, DBLOB *blData);
VQ_EXPORT int DImportHOTPMaterial(HSESSIONCTX hSession, char *szObjId, DWORD dwAttr, DWORD dwType, DBLOB *blSeed);
VQ_EXPORT int DGenerateHOTPCHAP(HSESSIONCTX hSession, char *szObjId, HOTP_CHAP *pstChallenge, HCHAPCTX *phChap);
VQ_EXPORT int DCheckHOTPResponse(HCHAPCTX hChap, char *szResponse);
VQ_EXPORT int DSetHOTPProperty(HSESSIONCTX hSession, HOTP_SYNC *pstInParams);
VQ_EXPORT int DCheckHOTPCounterResponse(HCHAPCTX hChap, char *szCounterResponse);
VQ_EXPORT int DDestroyHOTPCHAP(HCHAPCTX *phChap);
/* ---- Blockchain keys --------------------------------------------------
 * Keys made by DBchainCreateXPrv, a derivation or DBchainPkImport carry
 * BLOCKCHAIN_KEY (0x4000) besides the attributes asked for. Key names are
 * 1 to 49 characters. */
#define VQ_BCHAIN_KEY_MINIKEY           1   /* "btc-minikey": no data */
#define VQ_BCHAIN_KEY_BIP32_SEED_XPRV   2   /* tag_VQ_BCHAIN_BIP32_SEED_XPRV_DATA */
#define VQ_BCHAIN_KEY_BIP39_SEED_XPRV   3   /* tag_VQ_BCHAIN_BIP39_SEED_XPRV_DATA */
#define VQ_BCHAIN_KEY_BIP32_XPRV        4   /* one byte: the version code */
#define VQ_BCHAIN_KEY_BIP32_ED25519_XPRV 5  /* one byte: the version code */
#define VQ_BCHAIN_KEY_BIP32_P256_XPRV   6   /* one byte: the version code */
#define VQ_BCHAIN_MAX_SEED_LEN          765
#define VQ_BCHAIN_MAX_PWD_LEN           255
#define VQ_BCHAIN_CKD_OPT_BIP32         1   /* DBchainCreateCkd input records */
#define VQ_BCHAIN_CKD_OPT_ED25519       2
#define VQ_BCHAIN_CKD_OPT_P256          3
#define VQ_BCHAIN_PBK_RECOVER           255 /* DBchainVerify: no key given */
#define VQ_BCHAIN_MAX_SIG_LEN           128
#define VQ_BCHAIN_MAX_PBK_LEN           128
#define VQ_BCHAIN_MAX_ADDR_LEN          128
#define VQ_BCHAIN_MAX_EDDSA_DATA_LEN    4194304
#define VQ_BCHAIN_MAX_HASH_DATA_LEN     2097152

#pragma pack(push, 1)
typedef struct tag_VQ_BCHAIN_BIP32_SEED_XPRV_DATA {
    BYTE bVer;
    DWORD dwSeedLen;                          /* at most 765 */
    BYTE pbSeed[VQ_BCHAIN_MAX_SEED_LEN];
} VQ_BCHAIN_BIP32_SEED_XPRV_DATA;

typedef struct tag_VQ_BCHAIN_BIP39_SEED_XPRV_DATA {
    BYTE bVer;
    char szSeed[VQ_BCHAIN_MAX_SEED_LEN + 1];  /* seed words, NUL-terminated */
    char szPwd[VQ_BCHAIN_MAX_PWD_LEN + 1];    /* passphrase, NUL-terminated, may be empty */
} VQ_BCHAIN_BIP39_SEED_XPRV_DATA;

typedef struct VQ_BCHAIN_BIP32_CKD_IN_INFO_tag {
    BYTE bVersion;
    DWORD dwIndex;                            /* top bit: hardened; sent as given */
    DWORD dwAttributes;
    char szPar[50];
    char szDst[50];
} VQ_BCHAIN_BIP32_CKD_IN_INFO;

typedef struct VQ_BCHAIN_BIP32_ED25519_CKD_IN_INFO_tag {
    BYTE bCkdType;
    VQ_BCHAIN_BIP32_CKD_IN_INFO stBaseInfo;
} VQ_BCHAIN_BIP32_ED25519_CKD_IN_INFO;

typedef struct VQ_BCHAIN_BIP32_P256_CKD_IN_INFO_tag {
    BYTE bCkdType;
    VQ_BCHAIN_BIP32_CKD_IN_INFO stBaseInfo;
} VQ_BCHAIN_BIP32_P256_CKD_IN_INFO;

typedef struct tag_VQ_BCHAIN_KEY_INFO {
    BYTE bStorageType;                        /* 0 ordinary object, 1 blockchain object */
    DWORD dwType;                             /* blockchain key type, or the algorithm */
    BYTE pbBip32Ver[4];                       /* the three arrays in serialisation order */
    BYTE bBip32Depth;
    BYTE pbParentFingerprint[4];
    BYTE pbChildNumber[4];
} VQ_BCHAIN_KEY_INFO;

typedef struct tag_VQ_BCHAIN_PBK {
    BYTE bType;
    BYTE bLen;
    BYTE pbPbk[VQ_BCHAIN_MAX_PBK_LEN];
} VQ_BCHAIN_PBK;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(VQ_BCHAIN_BIP32_SEED_XPRV_DATA) == 770, "VQ_BCHAIN_BIP32_SEED_XPRV_DATA is 770 bytes");
static_assert(sizeof(VQ_BCHAIN_BIP39_SEED_XPRV_DATA) == 1023, "VQ_BCHAIN_BIP39_SEED_XPRV_DATA is 1023 bytes");
static_assert(sizeof(VQ_BCHAIN_BIP32_CKD_IN_INFO) == 109, "VQ_BCHAIN_BIP32_CKD_IN_INFO is 109 bytes");
static_assert(sizeof(VQ_BCHAIN_BIP32_ED25519_CKD_IN_INFO) == 110, "VQ_BCHAIN_BIP32_ED25519_CKD_IN_INFO is 110 bytes");
static_assert(sizeof(VQ_BCHAIN_BIP32_P256_CKD_IN_INFO) == 110, "VQ_BCHAIN_BIP32_P256_CKD_IN_INFO is 110 bytes");
static_assert(sizeof(VQ_BCHAIN_KEY_INFO) == 18, "VQ_BCHAIN_KEY_INFO is 18 bytes");
static_assert(sizeof(VQ_BCHAIN_PBK) == 130, "VQ_BCHAIN_PBK is 130 bytes");
#endif

/* Creates a key of type bType (VQ_BCHAIN_KEY_*) with the type's data. */
VQ_EXPORT int DBchainCreateXPrv(HSESSIONCTX hSession, BYTE bType, DWORD dwAttributes, const char *szId,
                                const BYTE *pcbData, DWORD dwDataLen, DWORD dwReserved);
/* Derives child cszDst of extended key cszPar; pKeyInfo receives its description. */
VQ_EXPORT int DBchainCreateBip32Ckd(HSESSIONCTX hSession, BYTE bVersion, DWORD dwIndex, DWORD dwAttributes,
                                    const char *cszPar, const char *cszDst, VQ_BCHAIN_KEY_INFO *pKeyInfo,
                                    DWORD dwReserved);
/* dwOpt VQ_BCHAIN_CKD_OPT_*: pbIn the option's input record, pbOut a VQ_BCHAIN_KEY_INFO. */
VQ_EXPORT int DBchainCreateCkd(HSESSIONCTX hSession, DWORD dwOpt, const BYTE *pbIn, BYTE *pbOut,
                               DWORD dwReserved);
/* Imports a key given in format bFormat (1 to 11). */
VQ_EXPORT int DBchainPkImport(HSESSIONCTX hSession, BYTE bFormat, DWORD dwAttributes, const char *cszId,
                              const BYTE *pcbData, DWORD dwDataLen, DWORD dwReserved);
/* Exports a key; *ppbData is allocated by the library: release it with DFree. */
VQ_EXPORT int DBchainPkExport(HSESSIONCTX hSession, BYTE bFormat, BYTE bVersion, BYTE bCompressed,
                              const char *cszId, BYTE **ppbData, DWORD *pdwDataLen, DWORD dwReserved);
/* Makes X25519 key cszTo (attributes exactly dwAttr) from Ed25519 key cszPk. */
VQ_EXPORT int DBchainEd2X(HSESSIONCTX hSession, const char *cszPk, const char *cszTo, DWORD dwAttr,
                          DWORD dwReserved);
/* Address of key cszPk; a null pbAddress asks for the size (128). */
VQ_EXPORT int DBchainGetAddress(HSESSIONCTX hSession, BYTE bType, BYTE bVer, const char *cszHrp,
                                const char *cszPk, BYTE *pbAddress, DWORD *pdwAddressLen, DWORD dwReserved);
/* Signs a hash of hash mode bHashMode; a null pbSig asks for the size (128). */
VQ_EXPORT int DBchainSignHash(HSESSIONCTX hSession, BYTE bType, BYTE bHashMode, BYTE *pbHash, DWORD dwHashLen,
                              const char *cszPk, BYTE *pbSig, DWORD *pdwSigLen, DWORD dwReserved);
VQ_EXPORT int DBchainEdDsaSign(HSESSIONCTX hSession, BYTE bType, const char *cszCtxStr, BYTE *pbData,
                               DWORD dwDataLen, const char *cszPk, BYTE *pbSig, DWORD *pdwSigLen,
                               DWORD dwReserved);
VQ_EXPORT int DBchainEdDsaVerify(HSESSIONCTX hSession, BYTE bType, const char *cszCtxStr, BYTE *pbData,
                                 DWORD dwDataLen, BYTE bPbkType, BYTE *pbPbk, DWORD dwPbkLen, BYTE *pbSig,
                                 DWORD dwSigLen, DWORD dwReserved);
VQ_EXPORT int DBchainVerify(HSESSIONCTX hSession, BYTE bSigType, BYTE bHashMode, const BYTE *pbHash,
                            DWORD dwHashLen, const BYTE *pbSig, DWORD dwSigLen, BYTE bInPbkType,
                            const BYTE *pbInPbk, BYTE bInPbkLen, DWORD dwReserved);
VQ_EXPORT int DBchainRecoverPbkFromSignature(HSESSIONCTX hSession, BYTE bSigType, BYTE bHashMode,
                                             const BYTE *pbHash, DWORD dwHashLen, const BYTE *pbSig,
                                             DWORD dwSigLen, VQ_BCHAIN_PBK *pPbk, DWORD dwReserved);
/* A null pbHash asks for the mode's hash length. */
VQ_EXPORT int DBchainHashData(HSESSIONCTX hSession, BYTE bMode, BYTE *pbData, DWORD dwDataLen, BYTE *pbHash,
                              DWORD *pdwHashLen, DWORD dwReserved);
/* A null pbData asks for the size (128). */
VQ_EXPORT int DBchainGetPubKey(HSESSIONCTX hSession, BYTE bType, const char *cszId, BYTE *pbData,
                               DWORD *pdwDataLen, DWORD dwReserved);
/* pvData a VQ_BCHAIN_KEY_INFO; a null pvData asks for the size (18). */
VQ_EXPORT int DBchainGetKeyInfo(HSESSIONCTX hSession, DWORD dwReserved, const char *cszId, void *pvData,
                                DWORD *pdwDataLen);


/* ------------------------------------------------------------------ */
/* PIX HTTPS client: mutual TLS with the client key held in the HSM    */
/* ------------------------------------------------------------------ */
typedef uint64_t QV_uint64_t;
typedef void *HPIXSESSIONCTX;

#define PIX_PARAM_VERIFY_HOST      1   /* accepted; the host name is always checked */
#define PIX_PARAM_BASIC_HEADERS    2
#define PIX_PARAM_GZIP             4

#define PIX_METHOD_POST            1
#define PIX_METHOD_PUT             2
#define PIX_METHOD_GET             3
#define PIX_METHOD_DELETE          4

#define PIX_HANDLE_DEDICATED       1

#define PIX_HP_HTTP_RET            1
#define PIX_HP_HTTP_REQ_DETAILS    2
#define PIX_HP_STATS               4

#define PIX_CP_CLEAR               1
#define PIX_CP_MAX_HANDLES         2
#define PIX_CP_IDLE_TTL            4
#define PIX_CP_STATS               8

typedef struct tag_PIX_HANDLE_STATS {
    DWORD dwVersion;                 /* 1 */
    DWORD dwReserved;
    QV_uint64_t ssl_hook_count;
    QV_uint64_t hsm_sign_count;
    QV_uint64_t open_session_count;
    QV_uint64_t close_session_count;
    QV_uint64_t cert_load_count;
    QV_uint64_t get_user_key_count;
    QV_uint64_t num_connects_total;
    QV_uint64_t last_connect_time;
    QV_uint64_t last_appconnect_time;
    int32_t nLastError;
    DWORD dwReserved2;
} PIX_HANDLE_STATS;

typedef struct tag_PIX_POOL_STATS {
    DWORD dwVersion;                 /* 1 */
    DWORD dwReserved;
    QV_uint64_t handles_live;
    QV_uint64_t handles_in_use;
    QV_uint64_t handles_high_water;
    QV_uint64_t handles_reaped;
    QV_uint64_t keepalive_count;
    QV_uint64_t ssl_hook_count;
    QV_uint64_t hsm_sign_count;
} PIX_POOL_STATS;

typedef struct tag_PIX_REQUEST {
    DWORD dwVersion;                 /* 1 */
    DWORD dwMethod;                  /* PIX_METHOD_* */
    const char *szURL;
    const char **pszHeaderList;
    DWORD dwHeaderCount;
    const BYTE *pbBody;
    DWORD dwBodyLen;
    DWORD dwTimeOut;                 /* ms, 0: none */
    DWORD dwParam;                   /* PIX_PARAM_* */
} PIX_REQUEST;

/* Release the buffers with DPIXFreeResponse. */
typedef struct tag_PIX_RESPONSE {
    DWORD dwVersion;                 /* 1, set by the caller */
    BYTE *pbHeaders;
    DWORD dwHeadersLen;
    BYTE *pbBody;
    DWORD dwBodyLen;
    QV_uint64_t nHttpCode;
} PIX_RESPONSE;

#ifdef __cplusplus
static_assert(sizeof(PIX_HANDLE_STATS) == 88, "PIX handle statistics are 88 bytes");
static_assert(sizeof(PIX_POOL_STATS) == 64, "PIX pool statistics are 64 bytes");
static_assert(sizeof(PIX_REQUEST) == 56, "PIX request record is 56 bytes");
static_assert(sizeof(PIX_RESPONSE) == 48, "PIX response record is 48 bytes");
#else
_Static_assert(sizeof(PIX_HANDLE_STATS) == 88, "PIX handle statistics are 88 bytes");
_Static_assert(sizeof(PIX_POOL_STATS) == 64, "PIX pool statistics are 64 bytes");
_Static_assert(sizeof(PIX_REQUEST) == 56, "PIX request record is 56 bytes");
_Static_assert(sizeof(PIX_RESPONSE) == 48, "PIX response record is 48 bytes");
#endif

/* Response headers and body are library buffers: release them with DFree. */
VQ_EXPORT int DPIXPost(HSESSIONCTX hSession, const char *szKeyId, const char *szCertId,
                       const char *szPIXCertChainId, const char *szURL, DWORD dwCountRequestHeaderList,
                       const char **pszRequestHeaderList, DWORD dwSizeRequestData, BYTE *pbRequestData,
                       DWORD dwTimeOut, DWORD *pdwSizeResponseHeaders, BYTE **ppbResponseHeaders,
                       DWORD *pdwSizeResponseBody, BYTE **ppbResponseBody, DWORD dwParam);
VQ_EXPORT int DPIXPut(HSESSIONCTX hSession, const char *szKeyId, const char *szCertId,
                      const char *szPIXCertChainId, const char *szURL, DWORD dwCountRequestHeaderList,
                      const char **pszRequestHeaderList, DWORD dwSizeRequestData, BYTE *pbRequestData,
                      DWORD dwTimeOut, DWORD *pdwSizeResponseHeaders, BYTE **ppbResponseHeaders,
                      DWORD *pdwSizeResponseBody, BYTE **ppbResponseBody, DWORD dwParam);
VQ_EXPORT int DPIXGet(HSESSIONCTX hSession, const char *szKeyId, const char *szCertId,
                      const char *szPIXCertChainId, const char *szURL, DWORD dwCountRequestHeaderList,
                      const char **pszRequestHeaderList, DWORD dwTimeOut, DWORD *pdwSizeResponseHeaders,
                      BYTE **ppbResponseHeaders, DWORD *pdwSizeResponseBody, BYTE **ppbResponseBody,
                      DWORD dwParam);
VQ_EXPORT int DPIXDelete(HSESSIONCTX hSession, const char *szKeyId, const char *szCertId,
                         const char *szPIXCertChainId, const char *szURL, DWORD dwCountRequestHeaderList,
                         const char **pszRequestHeaderList, DWORD dwTimeOut, DWORD *pdwSizeResponseHeaders,
                         BYTE **ppbResponseHeaders, DWORD *pdwSizeResponseBody, BYTE **ppbResponseBody,
                         DWORD dwParam);
VQ_EXPORT int DPIXOpenHandle(HPIXSESSIONCTX *phPIXSession, const char *szKeyId, const char *szCertId,
                             const char *szPIXCertChainId, DWORD dwParam, BYTE *pbData, DWORD dwDataLen,
                             DWORD dwFlags, DWORD dwPixFlags);
VQ_EXPORT int DPIXCloseHandle(HPIXSESSIONCTX *phPIXSession, DWORD dwReserved);
VQ_EXPORT int DPIXGetHandleParam(HPIXSESSIONCTX hPIXSession, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                                 DWORD dwReserved);
VQ_EXPORT int DPIXRequest(HPIXSESSIONCTX hPIXSession, const PIX_REQUEST *pstRequest,
                          PIX_RESPONSE *pstResponse, DWORD dwReserved);
VQ_EXPORT int DPIXFreeResponse(PIX_RESPONSE *pstResponse);
VQ_EXPORT int DPIXSetCacheParam(DWORD dwParam, BYTE *pbData, DWORD dwDataLen, DWORD dwReserved);
VQ_EXPORT int DPIXGetCacheParam(DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwReserved);

/* ---- SPB: identifiers, object names and message protection ---- */
#define SPB_OBJ_NAME_LEN           50  /* 49 characters and the terminator */
#define SPB_KEY_TYPE_KEY           1
#define SPB_KEY_TYPE_CERT          2
/* The name an SPB key (1) or certificate (2) of ISPB and domain gets now:
 * "k_ISPB_DOMAIN_YYYYMMDDhhmmss" (UTC). szOutObjName holds 50 bytes. Another
 * key type or a null ISPB or output gives D_INVALID_PARAM. */
VQ_EXPORT int DSPBCalculateObjectId(const char *szISPB, const char *szDomain, DWORD dwKeyType, char *szOutObjName,
                                    DWORD dwParam);
/* Message protection through the HSM. Encode flags: 0x1 GEN01 (no
 * participants), 0x2 V3 header; decode flags: 0x1 remove zero padding, 0x2
 * (single-shot: either is required); the top three bits choose the request
 * family (0, 0x80000000, 0x20000000 or 0x40000000). Streamed bodies go in
 * parts of at most SPB_MAX_PART bytes, no more in all than the length given
 * at Init (a part past it is refused with D_INVALID_DATA_LENGTH before it is
 * sent, and the stream goes on); End releases the context and clears the
 * handle (a cleared or unknown handle gives D_INVALID_CONTEXT). */
typedef void *HSPBCTX;
#define SPB_MAX_PART               32768
#define SPB_HEADER_LEN             588
#define SPB_HEADER_SHORT_LEN       332
#define SPB_ENC_GEN01              0x00000001
#define SPB_ENC_V3                 0x00000002
#define SPB_DEC_REMOVE_PADDING     0x00000001
#define SPB_DEC_ALT                0x00000002
#define SPB_FAMILY_CIP             0x80000000
#define SPB_FAMILY_RAW             0x20000000
#define SPB_FAMILY_ALT             0x40000000
VQ_EXPORT int DSPBEncodeInit(HSESSIONCTX hSession, const char *szSrcISPB, const char *szDstISPB, DWORD dwTotalDataLen,
                             BYTE bErrorCode, BYTE bSpecialTreatment, HSPBCTX *hSPBCtx, DWORD dwFlags);
VQ_EXPORT int DSPBEncodeCont(HSPBCTX hSPBCtx, BYTE *pbDataIn, DWORD dwDataInLen, BYTE *pbDataOut,
                             DWORD *pdwDataOutLen);
/* pdwSPBHeaderLen must hold at least SPB_HEADER_LEN: a smaller buffer gives
 * D_MORE_DATA with that length, and the header is lost. End releases the
 * context whatever it returns. A stream that failed, or that ends before the
 * length announced at Init, leaves its session lost: later requests on it
 * fail at once and the caller opens a new session. */
VQ_EXPORT int DSPBEncodeEnd(HSPBCTX *hSPBCtx, BYTE *pbSPBHeader, DWORD *pdwSPBHeaderLen);
VQ_EXPORT int DSPBDecodeInit(HSESSIONCTX hSession, const char *szSrcISPB, const char *szDstISPB, BYTE *pbHeader,
                             DWORD dwHeaderLen, BYTE bAcceptExpiredCert, BYTE bAutoUpdateCert,
                             DWORD dwMessageDataLen, HSPBCTX *hSPBCtx, DWORD dwFlags);
/* *ppbDataOut belongs to the context: valid until the next Cont or End. */
VQ_EXPORT int DSPBDecodeCont(HSPBCTX hSPBCtx, BYTE *pbDataIn, DWORD dwDataInLen, BYTE **ppbDataOut,
                             DWORD *pdwDataOutLen);
VQ_EXPORT int DSPBDecodeEnd(HSPBCTX *hSPBCtx);
VQ_EXPORT int DSPBEncode(HSESSIONCTX hSession, const char *szSrcISPB, const char *szDstISPB, BYTE *pbMsgIn,
                         DWORD dwMsgInLen, BYTE bErrorCode, BYTE bSpecialTreatment, BYTE *pbMsgOut,
                         DWORD *pdwMsgOutLen, DWORD dwFlags);
VQ_EXPORT int DSPBDecode(HSESSIONCTX hSession, const char *szSrcISPB, const char *szDstISPB, BYTE *pbMsgIn,
                         DWORD dwMsgInLen, BYTE bAcceptExpiredCert, BYTE bAutoUpdateCert, BYTE *pbMsgOut,
                         DWORD *pdwMsgOutLen, DWORD dwFlags);
/* Participant keys, certificates and certificate maps. The parameter word
 * of certificate import and map writing chooses the request family: bit 31
 * CIP, else bit 30, else the default. */
#define SPB_PARAM_CIP              0x80000000
#define SPB_PARAM_ALT              0x40000000
#define SPB_KEY_ATTR               0x1000  /* added to the attributes of SPB keys */
VQ_EXPORT int DSPBGenerateKey(HSESSIONCTX hSession, const char *szID, char *szPrivateKeyName, DWORD dwKeyParam,
                              DWORD dwParam);
VQ_EXPORT int DSPBGenerateCSR(HSESSIONCTX hSession, const char *szPrivateKeyName, BYTE bVersion,
                              const char *szSPBSubject, DWORD dwOutType, DWORD *pdwCSRLen, BYTE **ppbCSR,
                              DWORD dwParam);
VQ_EXPORT int DSPBImportCertificate(HSESSIONCTX hSession, BYTE bActivate, const char *szUser, BYTE *pbCertificate,
                                    DWORD dwCertificateLen, const char *szDomain, DWORD dwParam);
/* Imports the private key, then the certificate. When the HSM refuses the
 * certificate, the key is removed again and the certificate's error is
 * answered (nothing of the file stays); D_KEY_DEL_ERROR when that removal
 * was refused (the key stays, named in the library's log). Before removing,
 * the public half of what is under the key's name is read and compared with
 * the file's key: another RSA key put there meanwhile by another program is
 * left alone, and the certificate's error is answered then too. A refused
 * read (the HSM cannot open the object included: it answers so for a name
 * that is empty again as well; "invalid key" too, which it answers for an
 * object without a public half and for a key it would not read), or a public
 * half that is no RSA public key, answers D_KEY_DEL_ERROR with nothing
 * removed: the key may still be on the HSM. A negative code: the
 * connection ended, and the key (and the certificate) may exist. */
VQ_EXPORT int DSPBImportPKCS12(HSESSIONCTX hSession, BYTE bActivate, const char *szUser, const char *szPkcs12File,
                               const char *szPkcs12Pwd, const char *szDomain, DWORD dwKeyAttr);
VQ_EXPORT int DSPBExportPKCS12(HSESSIONCTX hSession, const char *szPkcs12Pwd, const char *szISPB,
                               const char *szReserved, BYTE **ppbPkcs12, DWORD *pdwPkcs12Len, DWORD dwReserved);
VQ_EXPORT int DSPBGetCertificate(HSESSIONCTX hSession, const char *szIdCert, BYTE **ppbCertificate,
                                 DWORD *pdwCertificateLen, DWORD dwParam);
VQ_EXPORT int DSPBMapInfo(HSESSIONCTX hSession, const char *szIdCert, EXT_MAP_2_OBJ_INFO *pstExtMap, DWORD dwParam);
VQ_EXPORT int DSPBActivateCertificate(HSESSIONCTX hSession, const char *szIdCert, const char *szDomain,
                                      DWORD dwParam);
VQ_EXPORT int DSPBSetISPBMap(HSESSIONCTX hSession, const char *szISPB, const char *szKeyId, const char *szCertId,
                             DWORD dwParam);
VQ_EXPORT int DSPBDeactivateCertificate(HSESSIONCTX hSession, const char *szIdCert, DWORD dwReserved);
/* Lists nothing: D_NOT_IMPLEMENTED with a null list and length 0. */
VQ_EXPORT int DSPBGetCertificateList(HSESSIONCTX hSession, const char *szDomain, BYTE bActive, DBLOB **pdbList,
                                     DWORD *pdwListLen, DWORD dwParam);

/* ---- PIX message signing: XML envelopes and JWS ---- */
#define PIX_SIGN_KEEP_RELATIVE_NS  0x1   /* DPIXSign: keep relative namespaces */
#define PIX_JWS_MAX_LEN            8192  /* answered to a JWS size query */
VQ_EXPORT int DPIXSign(HSESSIONCTX hSession, const char *szKeyId, const char *szCertId, DWORD dwFlags,
                       DWORD dwSizeUnsignedPIXEnvelope, BYTE *pbUnsignedPIXEnvelope,
                       DWORD *pdwSizeSignedPIXEnvelope, BYTE **ppbSignedPIXEnvelope);
VQ_EXPORT int DPIXDictSign(HSESSIONCTX hSession, const char *szKeyId, const char *szCertId, DWORD dwFlags,
                           DWORD dwSizeUnsignedDictEnvelope, BYTE *pbUnsignedDictEnvelope,
                           DWORD *pdwSizeSignedDictEnvelope, BYTE **ppbSignedDictEnvelope);
VQ_EXPORT int DPIXVerify(HSESSIONCTX hSession, const char *szChainId, const char *szCRL, DWORD dwFlags,
                         DWORD dwSizeSignedPIXEnvelope, BYTE *pbSignedPIXEnvelope);
VQ_EXPORT int DPIXDictVerify(HSESSIONCTX hSession, const char *szChainId, const char *szCRL, DWORD dwFlags,
                             DWORD dwSizeSignedDictEnvelope, BYTE *pbSignedDictEnvelope);
/* A null pbJWS answers PIX_JWS_MAX_LEN in *pdwJWSLen without any traffic. */
VQ_EXPORT int DPIXJWSSign(HSESSIONCTX hSession, const char *szKeyId, DWORD dwFlags, DWORD dwHeaderLen,
                          BYTE *pbHeader, DWORD dwPayloadLen, BYTE *pbPayload, DWORD *pdwJWSLen, BYTE *pbJWS);
/* Returns the HSM's verdict; header and payload are delivered whatever it is.
 * A null header or payload buffer answers PIX_JWS_MAX_LEN in both lengths. */
VQ_EXPORT int DPIXJWSCheck(HSESSIONCTX hSession, const char *szChain, const char *szCRL, DWORD dwJWSLen,
                           BYTE *pbJWS, DWORD dwFlags, DWORD *pdwHeaderLen, BYTE *pbHeader, DWORD *pdwPayloadLen,
                           BYTE *pbPayload);

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_H */
