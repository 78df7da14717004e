// SPDX-License-Identifier: Apache-2.0
// output_check.h - the console's own output: a standard stream that could
// not be written is a failed operation, said on the other stream, and the
// console never ends with 0 after one.
#ifndef VKSHELL_OUTPUT_CHECK_H
#define VKSHELL_OUTPUT_CHECK_H

// Opens each of descriptors 0-2 that is closed on /dev/null, for reading
// only: a write there fails as on the closed stream. Called first: a
// descriptor left closed would be taken by the next file opened (the HSM's
// connection), and the screen's text written into it.
void OpenClosedStandardDescriptors();

// True when a write to standard output or standard error failed since the
// last call (a full disk, a device error, /dev/full). The failure is said on
// the other stream where it can be, and remembered for the exit status.
bool TakeLostOutput();

// The exit status after the last check of the streams: a status of success
// becomes the failed operation's (100) when output was lost.
int StatusAfterOutputCheck(int status);

#endif  // VKSHELL_OUTPUT_CHECK_H
