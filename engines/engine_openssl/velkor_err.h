// SPDX-License-Identifier: Apache-2.0
// velkor_err.h - the engine's own OpenSSL error library: function and reason
// codes, their texts, and the one function that raises an error.
//
// OpenSSL 3.0 no longer packs a function code into an error, so the function
// text travels as the error's function name (ERR_set_debug) and shows in
// ERR_print_errors next to the reason text.
#ifndef VELKOR_ERR_H
#define VELKOR_ERR_H

namespace velkor {

// Function codes.
constexpr int kFuncBnrefModExp = 100;
constexpr int kFuncLoadPrivateKey = 101;
constexpr int kFuncModExp = 102;
constexpr int kFuncPrivateDecrypt = 103;
constexpr int kFuncPrivateEncrypt = 104;
constexpr int kFuncPublicDecrypt = 105;
constexpr int kFuncPublicEncrypt = 106;
constexpr int kFuncRsaPrivateDecrypt = 108;
constexpr int kFuncRsaPrivateEncrypt = 109;
constexpr int kFuncRsaPublicDecrypt = 110;
constexpr int kFuncRsaPublicEncrypt = 111;
constexpr int kFuncCtrl = 112;
constexpr int kFuncEcdsaSign = 113;

// Reason codes.
constexpr int kReasonContentEncoding = 100;
constexpr int kReasonData = 101;
constexpr int kReasonDigestAlgorithm = 102;
constexpr int kReasonEncoding = 103;
constexpr int kReasonEncryptionAlgorithm = 104;
constexpr int kReasonKey = 105;
constexpr int kReasonKeyEncoding = 106;
constexpr int kReasonLen = 107;
constexpr int kReasonModulusLen = 108;
constexpr int kReasonNeedRandom = 109;
constexpr int kReasonPrivateKey = 110;
constexpr int kReasonPublicKey = 111;
constexpr int kReasonSignature = 112;
constexpr int kReasonSignatureEncoding = 113;
constexpr int kReasonLengthNotBlockAligned = 114;
constexpr int kReasonUnknownFault = 115;
constexpr int kReasonPkeyAlloc = 116;
constexpr int kReasonSessionNetwork = 117;
constexpr int kReasonSession = 118;
constexpr int kReasonAccessKey = 119;
constexpr int kReasonExportPublicKey = 120;
constexpr int kReasonAlloc = 121;
constexpr int kReasonPrivateDecrypt = 122;
constexpr int kReasonPrivateEncrypt = 123;
constexpr int kReasonNoPassword = 124;
constexpr int kReasonUnknownCommand = 125;
constexpr int kReasonNoString = 126;
constexpr int kReasonKeyKind = 127;
constexpr int kReasonNoKeyRecord = 128;
constexpr int kReasonAttachRecord = 129;
constexpr int kReasonAssignKey = 130;
constexpr int kReasonTooLong = 131;
constexpr int kReasonBadPadding = 132;
constexpr int kReasonCredentials = 133;
constexpr int kReasonKeyNotFound = 134;
constexpr int kReasonPasswordRefused = 135;
constexpr int kReasonAddressRefused = 136;
constexpr int kReasonUserRefused = 137;
constexpr int kReasonUserBlocked = 138;
constexpr int kReasonPasswordExpired = 139;
constexpr int kReasonConnectionLost = 140;
constexpr int kReasonCredentialsUsrPwd = 141;
constexpr int kReasonCredentialsAsked = 142;
constexpr int kReasonCredentialsCallerText = 143;
constexpr int kReasonNoAnswer = 144;

// Text of a function code, or null when it has none.
const char* FunctionText(int function);

// The engine's error library code, taken from OpenSSL the first time it is
// needed and kept for the life of the process.
int LibraryCode();

}  // namespace velkor

// Raises one error on the calling thread's error queue.
void ERR_VELKOR_error(int function, int reason, const char* file, int line);
// The same, with the library's result code as the error's data
// ("library result=<code>"), so the cause reaches ERR_print_errors.
void ERR_VELKOR_error_result(int function, int reason, int result, const char* file, int line);
// Registers and unregisters the library name and the reason texts.
void ERR_load_VELKOR_strings();
void ERR_unload_VELKOR_strings();

// The location is the raising statement's own file and line.
#define VELKOR_RAISE(function, reason) ERR_VELKOR_error((function), (reason), __FILE_NAME__, __LINE__)
#define VELKOR_RAISE_RESULT(function, reason, result) \
  ERR_VELKOR_error_result((function), (reason), (result), __FILE_NAME__, __LINE__)

#endif  // VELKOR_ERR_H
