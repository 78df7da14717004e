// SPDX-License-Identifier: Apache-2.0
// fake_reader.h - the CCID side of the libusb stand-in: every listed device
// is a reader with one slot, into which a test inserts emulated cards. The
// USB layer (fake_libusb.cpp) hands it the bulk-out messages and takes its
// answers for the next bulk-in.
#pragma once

#include <cstdint>
#include <vector>

#include "fake_libusb.h"

namespace fake_usb {

void ReadersReset();  // no cards, empty slots, nothing open
// A new USB session on a reader: sequence numbers start again at 0 and the
// reader leaves ISO mode until it receives the escape for it.
void ReaderOpened(int device_index, bool needs_iso_escape);
void ReaderReset(int device_index);  // the USB reset powers the card off
// One bulk-out message; returns the reader's answer and counts it in stats.
std::vector<uint8_t> ReaderMessage(int device_index, const uint8_t* msg, int len, FakeUsbStats& stats);

// The state file named by FAKE_USB_STATE (fake_state.cpp): readers and cards
// are taken from it on the first libusb_init of the process and every card
// is written back after each command it answers. No variable: nothing.
void LoadStateFromEnv();
void SaveStateToEnv();
// A process that reads several cards in turn (a custodian ceremony) sees a
// card moved by the test: the file's insert lines are read again each time
// the readers are listed, and applied when they changed.
void RefreshInsertsFromEnv();
// With FAKE_USB_LOG naming a file, every card command is appended to it as
// "CLA INS P1 P2 -> SW1SW2" (the card's own log line).
void AppendCommandLog(const uint8_t* apdu, int len, const std::vector<uint8_t>& answer);

}  // namespace fake_usb
