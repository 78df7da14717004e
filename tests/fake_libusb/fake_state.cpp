// SPDX-License-Identifier: Apache-2.0
// The persistent part of an emulated card as text, for the state file that
// lets a card outlive the process that wrote to it (a browser may start one
// native-messaging host per message).
//
//   atr <hex>
//   info <hex>
//   pin <hex of the PIN> <sm 0/1> <max tries> <failed presentations>
//   file <fid> <parent> <is_df> <sfi> <fdb> <rec_len> <read rule> <ac hex> <body hex or ->
#include <cstdio>
#include <sstream>

#include "fake_card.h"

namespace fake_usb {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out.empty() ? "-" : out;
}

bool Unhex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

std::string FakeCard::SaveState() const {
  std::ostringstream s;
  s << "atr " << Hex(atr_.data(), atr_.size()) << "\n";
  s << "info " << Hex(card_info_, sizeof(card_info_)) << "\n";
  s << "pin " << Hex(reinterpret_cast<const uint8_t*>(pin_.data()), pin_.size()) << " " << (pin_sm_ ? 1 : 0) << " "
    << pin_max_tries_ << " " << pin_failures_ << "\n";
  for (const File& f : files_) {
    s << "file " << f.fid << " " << f.parent << " " << (f.is_df ? 1 : 0) << " " << int(f.sfi) << " " << int(f.fdb)
      << " " << int(f.rec_len) << " " << static_cast<int>(f.read) << " " << Hex(f.ac, 6) << " "
      << Hex(f.body.data(), f.body.size()) << "\n";
  }
  return s.str();
}

bool FakeCard::LoadState(const std::vector<std::string>& lines) {
  std::vector<uint8_t> atr, info, pin;
  bool sm = false;
  int tries = 0, failures = 0;
  std::vector<File> files;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind, hex;
    in >> kind;
    if (kind == "atr") {
      if (!(in >> hex) || !Unhex(hex, atr)) return false;
    } else if (kind == "info") {
      if (!(in >> hex) || !Unhex(hex, info) || info.size() != sizeof(card_info_)) return false;
    } else if (kind == "pin") {
      int sm_int = 0;
      if (!(in >> hex >> sm_int >> tries >> failures) || !Unhex(hex, pin)) return false;
      sm = sm_int != 0;
    } else if (kind == "file") {
      unsigned fid = 0, parent = 0, is_df = 0, sfi = 0, fdb = 0, rec_len = 0, read = 0;
      std::string ac_hex, body_hex;
      std::vector<uint8_t> ac, body;
      if (!(in >> fid >> parent >> is_df >> sfi >> fdb >> rec_len >> read >> ac_hex >> body_hex) ||
          !Unhex(ac_hex, ac) || ac.size() != 6 || !Unhex(body_hex, body) || read > 2) {
        return false;
      }
      File f{static_cast<uint16_t>(fid), static_cast<uint16_t>(parent), is_df != 0, static_cast<uint8_t>(sfi),
             static_cast<uint8_t>(fdb), static_cast<uint8_t>(rec_len), static_cast<ReadRule>(read), body, {}};
      std::copy(ac.begin(), ac.end(), f.ac);
      files.push_back(std::move(f));
    } else if (!kind.empty()) {
      return false;
    }
  }
  if (info.empty() || pin.size() != 8 || files.empty()) return false;
  atr_ = atr;
  std::copy(info.begin(), info.end(), card_info_);
  pin_.assign(pin.begin(), pin.end());
  pin_sm_ = sm;
  pin_max_tries_ = tries;
  pin_failures_ = failures;
  files_ = std::move(files);
  return true;
}

}  // namespace fake_usb
