// SPDX-License-Identifier: Apache-2.0
// fake_card.h - one emulated smart card of the libusb stand-in: its files,
// PIN, transport key and secure messaging, answering card commands (APDUs)
// the way the real card does. The card keeps its files, PIN and failure
// counter for its whole life; PowerReset drops what a real card loses when
// it is powered off or reset.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fake_libusb.h"

namespace fake_usb {

class FakeCard {
 public:
  explicit FakeCard(const FakeCardConfig& config);

  std::vector<uint8_t> Atr() const { return atr_; }
  // Power-off or reset: PIN no longer presented, no session keys, no
  // current file, no data waiting for GET RESPONSE.
  void PowerReset();
  // One card command; the answer ends with SW1 SW2.
  std::vector<uint8_t> Command(const uint8_t* apdu, size_t len);

  // Control side.
  int FileBody(uint16_t fid, uint8_t* out, int room) const;
  int SetFileBody(uint16_t fid, const uint8_t* data, int len);
  int Pin(char* out9) const;
  void SetFaults(const char* faults);
  int Log(char* out, int room) const;
  void Access(uint16_t fid, uint8_t* ac6) const;

  // The persistent part of the card as text lines (fake_state.cpp), so a
  // card outlives the process that wrote to it.
  std::string SaveState() const;
  // Replaces the persistent part with one written by SaveState; false (and
  // the card unchanged) for a line it cannot read.
  bool LoadState(const std::vector<std::string>& lines);

 private:
  enum class ReadRule { kNever, kFree, kSecurePin };
  struct File {
    uint16_t fid;
    uint16_t parent;  // 0 for the master file
    bool is_df;
    uint8_t sfi;
    uint8_t fdb;
    uint8_t rec_len;
    ReadRule read;
    std::vector<uint8_t> body;
    uint8_t ac[6];
  };
  struct Apdu {
    uint8_t cla, ins, p1, p2;
    uint8_t p3;                 // Lc or Le
    bool has_p3;
    std::vector<uint8_t> data;  // command data (Lc bytes)
  };
  using Answer = std::vector<uint8_t>;

  File* Find(uint16_t fid);
  const File* Find(uint16_t fid) const;
  File* FindChild(uint16_t parent, uint16_t fid, bool is_df);
  File* FindBySfi(uint16_t parent, uint8_t sfi);
  void AddFile(File f);
  bool Fault(const char* name) const { return faults_.count(name) != 0; }
  bool PinLocked() const;

  Answer Dispatch(const Apdu& a);
  Answer Select(const Apdu& a);
  Answer GetData(const Apdu& a);
  Answer ReadBinary(const Apdu& a);
  Answer SelectKey(const Apdu& a);
  Answer SetKey(const Apdu& a);
  Answer Verify(const Apdu& a);
  Answer UpdateBinary(const Apdu& a);
  Answer UpdateKeyBlock(const Apdu& a, File& f);
  Answer ChangePin(const Apdu& a);
  Answer UpdateWithMac(const Apdu& a, File& f);
  Answer Freeze(const Apdu& a);
  Answer Create(const Apdu& a);
  // The three MAC bytes a protected command carries, checked over its
  // header, Lc and the data before them.
  bool MacOk(const Apdu& a) const;
  std::vector<uint8_t> SelectAnswer(const File& f) const;

  // persistent
  std::vector<uint8_t> atr_;
  std::vector<File> files_;
  uint8_t card_info_[13];
  std::string pin_;
  bool pin_sm_;
  int pin_max_tries_;
  int pin_failures_ = 0;
  std::set<std::string> faults_;
  std::string log_;

  // volatile
  uint16_t current_df_ = 0x3F00;
  uint16_t current_ef_ = 0;
  bool pin_presented_ = false;
  bool have_session_keys_ = false;
  uint8_t session_keys_[16] = {};
  std::vector<uint8_t> waiting_;  // data for GET RESPONSE
};

}  // namespace fake_usb
