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

#ifdef __cplusplus
extern "C" {
#endif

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

/* ------------------------------------------------------------------ */
/* Result code texts                                                   */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* Library memory                                                      */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* Sessions, authentication and session parameters                    */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* Session cache and load balancing                                    */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* Algorithm identifiers and key information                          */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* PKCS#11 object metadata                                             */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* Keys and objects                                                    */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* Hashing, signing, verification, encryption and random numbers      */
/* ------------------------------------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_H */
