// SPDX-License-Identifier: Apache-2.0
// fake_libusb.h - control calls of the test-only stand-in for libusb 1.0
// (libusb-1.0.so.0 built from fake_libusb.cpp and fake_card.cpp). It lists
// made-up USB devices, each a CCID smart-card reader into which a test can
// insert emulated cards (files, answer to reset, PIN, transport key, secure
// messaging). Tests put its folder on the library search path
// (LD_LIBRARY_PATH); the library then loads it by soname, and the test
// reaches these calls with dlopen("libusb-1.0.so.0") + dlsym.
#pragma once

#include <cstdint>

extern "C" {

struct FakeUsbDevice {
  uint16_t vendor;
  uint16_t product;
  bool smart_card_interface;  // else a vendor-specific interface
  bool interrupt_endpoint;
};

struct FakeUsbStats {
  int init_calls, exit_calls, open_calls, close_calls, reset_calls;
  int claim_calls, release_calls, clear_halt_calls, set_configuration_calls;
  int lists_taken, lists_freed;
  int opened_index;           // index of the device opened last, -1 none
  int claimed_interface;      // -1 none
  unsigned int last_timeout_ms;
  int last_out_endpoint, last_in_endpoint;
  int ccid_messages;          // CCID messages the emulated readers answered
  int apdus;                  // card commands (transfer blocks) the emulated cards answered
  int escapes;                // escape messages (0x6B) received
};

// Card kinds.
enum FakeCardKind {
  FAKE_CARD_CURRENT = 0,   // master file, serial dir 0100, 3F01 key, 3F03 PIN, 3F05 label, 3F06 share (+3F07 if asked)
  FAKE_CARD_LEGACY = 1,    // as current but 3F04 (legacy share file, 28-byte body) instead of 3F06
  FAKE_CARD_BLANK = 2,     // master file and key file only: no PIN file, no share file (not formatted)
};

struct FakeCardConfig {
  uint8_t atr[40];
  int atr_len;
  int kind;                  // FakeCardKind
  uint8_t transport_key[16]; // the card's transport key (key file 3F01): the OEM key, or the test key
  char pin[9];               // current PIN, 8 characters
  bool pin_sm;               // PIN presented under secure messaging (PIN information byte 0 bit 6)
  int pin_max_tries;         // 1..15; PIN information byte 0 low 4 bits
  bool pin_locked;           // the PIN file's three group access conditions start with 0xC0 or more
  bool has_label_file;       // 3F05 exists (32-byte body)
  bool has_svmk2;            // 3F07 exists from the start (48-byte body)
  uint8_t card_info[13];     // answer to 80 C0 02 A4 0D
  uint8_t serial[12];        // body of the serial file (SFI 1 under 0100)
  bool has_serial;           // 0100 and its serial file exist
};

// Faults a test can switch on for one card ("" clears them all; names can be
// combined with ','): "read_mac" (answers to secure reads carry a wrong MAC),
// "block_cks" (key blocks read back with a wrong checksum byte),
// "cryptogram" (a wrong card cryptogram in the key selection),
// "update_sfi7" (writes to the second share file fail with 65 81),
// "create" (creating 3F07 fails), "change_pin" (the PIN update fails),
// "freeze" (freezing a file fails), "select_3f05" (the label file cannot be selected).

using FakeUsbResetFn = void (*)();  // no devices, no cards, no faults, statistics zeroed
using FakeUsbSetDevicesFn = void (*)(const FakeUsbDevice* devices, int count);
// "init", "open", "claim", "write", "read", "short_write", or "" (none)
using FakeUsbFailFn = void (*)(const char* step);
// Raw mode for transport tests: while replies are queued, a bulk-in
// transfer takes the next one instead of the emulated reader's answer.
using FakeUsbPushReplyFn = void (*)(const uint8_t* data, int len);
using FakeUsbLastWriteFn = int (*)(uint8_t* out, int room);  // bytes of the last bulk-out transfer
using FakeUsbStatsFn = const FakeUsbStats* (*)();

using FakeCardDefaultsFn = void (*)(FakeCardConfig* config);   // a formatted current card, GPK 8000 ATR, test key, PIN "11223344"
using FakeCardNewFn = int (*)(const FakeCardConfig* config);   // card id (>= 0)
using FakeCardInsertFn = void (*)(int device_index, int card_id);  // card_id -1 empties the reader
using FakeCardFileFn = int (*)(int card_id, uint16_t fid, uint8_t* out, int room);  // body length, -1 no such file
using FakeCardSetFileFn = int (*)(int card_id, uint16_t fid, const uint8_t* data, int len);  // 0, -1 no such file
using FakeCardPinFn = int (*)(int card_id, char* out9);        // current PIN; returns failed-presentation count
using FakeCardFaultFn = void (*)(int card_id, const char* faults);
// The card's command log since the last reset: one line per APDU, "CLA INS P1 P2" in upper-case hex
// separated by blanks, then " -> SW1SW2" (e.g. "04 D6 86 00 -> 9000\n"). Returns the full length.
using FakeCardLogFn = int (*)(int card_id, char* out, int room);
using FakeCardAccessFn = void (*)(int card_id, uint16_t fid, uint8_t* ac6);  // the file's six access-condition bytes
}

// The control calls, taken from the loaded stand-in.
struct FakeUsbControl {
  FakeUsbResetFn reset;
  FakeUsbSetDevicesFn set_devices;
  FakeUsbFailFn fail;
  FakeUsbPushReplyFn push_reply;
  FakeUsbLastWriteFn last_write;
  FakeUsbStatsFn stats;
  FakeCardDefaultsFn card_defaults;
  FakeCardNewFn card_new;
  FakeCardInsertFn card_insert;
  FakeCardFileFn card_file;
  FakeCardSetFileFn card_set_file;
  FakeCardPinFn card_pin;
  FakeCardFaultFn card_fault;
  FakeCardLogFn card_log;
  FakeCardAccessFn card_access;
};
