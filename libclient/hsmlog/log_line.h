// SPDX-License-Identifier: Apache-2.0
// log_line.h - one raw HSM log line rewritten into the display layout the
// consoles print: "YYYY/MM/DD hh:mm:ss FFFFFFFF [CCCCCCCC SSSSSSSS ]message".
#ifndef VQ_HSMLOG_LOG_LINE_H
#define VQ_HSMLOG_LOG_LINE_H

// out must hold at least 47 bytes and strlen(in) + 9. D_BAD_DATA (out not
// written) when the line is in none of the known forms.
int LogLineFormat(const char* in, char* out);

#endif  // VQ_HSMLOG_LOG_LINE_H
