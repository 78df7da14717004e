// SPDX-License-Identifier: Apache-2.0
// log_line.h - one raw HSM log line rewritten into the display layout the
// consoles print: "YYYY/MM/DD hh:mm:ss FFFFFFFF [CCCCCCCC SSSSSSSS ]message".
#ifndef VQ_HSMLOG_LOG_LINE_H
#define VQ_HSMLOG_LOG_LINE_H

// A text of at most 4 characters right-aligned over "0000" and read as four
// decimal digits (each character minus '0', unchecked); 5 or more give 0.
int DigitStr2Int(const char* text);

// out must hold at least 47 bytes and strlen(in) + 9. D_BAD_DATA (out not
// written) when the line is in none of the known forms.
int LogLineFormat(const char* in, char* out);

#endif  // VQ_HSMLOG_LOG_LINE_H
