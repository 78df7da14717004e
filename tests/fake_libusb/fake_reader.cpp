// SPDX-License-Identifier: Apache-2.0
// The emulated CCID readers and the card control calls of the stand-in.
#include "fake_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <cstring>
#include <memory>

#include "fake_card.h"

// Emulates the CCID readers and serves the card control calls. ReaderMessage checks the header of
// a message, acts on the addressed slot and its card, and builds the reply with Answer. Cards live
// in g_cards and a slot names its card by index, so the reader and the exported calls work on the
// same objects. The sequence number and ISO mode are shared by all readers and start afresh in
// ReaderOpened. With a state file, LoadStateFromEnv fills the cards and slots once, and each card
// command answered by ReaderMessage writes them back.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake_usb {
namespace {

constexpr uint8_t kPowerOn = 0x62;
constexpr uint8_t kPowerOff = 0x63;
constexpr uint8_t kEscape = 0x6B;
constexpr uint8_t kTransferBlock = 0x6F;
constexpr uint8_t kDataBlock = 0x80;
constexpr uint8_t kSlotStatus = 0x81;
constexpr uint8_t kEscapeAnswer = 0x83;

constexpr uint8_t kFailed = 0x40;  // command status bit of the answer's status byte
// The card state is OR-ed with kFailed: 0x40 | 2 = 0x42 means a failed command with no card in the
// slot.
constexpr uint8_t kActive = 0, kInactive = 1, kNoCard = 2;
// Error byte: the offset of the faulty header field, or one of the class's codes.
constexpr uint8_t kErrLength = 1, kErrSlot = 5, kErrSeq = 6, kErrVoltage = 7;
// Successful answers carry 0 in the error byte too, so only the kFailed bit tells them from
// kErrNotSupported.
constexpr uint8_t kErrNotSupported = 0x00, kErrMute = 0xFE;

constexpr uint8_t kIsoEscape[2] = {0x1F, 0x01};

struct Slot {
  // Index into g_cards; -1 is an empty slot.
  int card = -1;
  bool powered = false;
};

// A card's id is its position here. Cards are only appended until ReadersReset clears them all, so
// ids stay valid, and the pointers keep a card in place when the vector grows.
std::vector<std::unique_ptr<FakeCard>> g_cards;
std::vector<Slot> g_slots;
int g_open_index = -1;
bool g_needs_iso = false;
bool g_iso_mode = false;
// Wraps from 255 to 0, like the one-byte field it is compared with.
uint8_t g_next_seq = 0;

// Grows the list on demand: index 2 on an empty list makes three slots. The reference holds only
// until a later call grows the list, and the index must not be negative.
Slot& SlotOf(int device_index) {
  if (static_cast<size_t>(device_index) >= g_slots.size()) g_slots.resize(static_cast<size_t>(device_index) + 1);
  return g_slots[static_cast<size_t>(device_index)];
}

// Null for -1 and for unknown ids, so callers use it both as lookup and as the test for a card
// being present.
FakeCard* Card(int card_id) {
  if (card_id < 0 || static_cast<size_t>(card_id) >= g_cards.size()) return nullptr;
  return g_cards[static_cast<size_t>(card_id)].get();
}

// Finds the card through the slot, so it must run before slot.card is changed. An empty slot is
// fine.
void PowerOff(Slot& slot) {
  if (FakeCard* card = Card(slot.card)) card->PowerReset();
  slot.powered = false;
}

uint8_t CardStatus(const Slot& slot) {
  if (Card(slot.card) == nullptr) return kNoCard;
  return slot.powered ? kActive : kInactive;
}

std::vector<uint8_t> Answer(uint8_t type, const uint8_t* header, uint8_t status, uint8_t error,
                            const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> a(10 + data.size(), 0);
  a[0] = type;
  const uint32_t n = static_cast<uint32_t>(data.size());
  // The length goes out lowest byte first: 258 data bytes (0x102) give 02 01 00 00.
  for (int i = 0; i < 4; ++i) a[static_cast<size_t>(1 + i)] = static_cast<uint8_t>(n >> (8 * i));
  // Slot and sequence number are echoed from the request, in refusals as well.
  a[5] = header[5];
  a[6] = header[6];
  a[7] = status;
  a[8] = error;
  std::copy(data.begin(), data.end(), a.begin() + 10);
  return a;
}

// Chosen from the command alone, so a refused command still gets the answer type that belongs to
// it.
uint8_t AnswerType(uint8_t command) {
  switch (command) {
    case kPowerOn:
    case kTransferBlock:
      return kDataBlock;
    case kEscape:
      return kEscapeAnswer;
    default:
      return kSlotStatus;
  }
}

}  // namespace

// Leaves g_state_loaded as it is, so a reset does not make the state file load again.
void ReadersReset() {
  g_cards.clear();
  g_slots.clear();
  g_open_index = -1;
  g_needs_iso = g_iso_mode = false;
  g_next_seq = 0;
}

void ReaderOpened(int device_index, bool needs_iso_escape) {
  g_open_index = device_index;
  g_needs_iso = needs_iso_escape;
  g_iso_mode = false;
  g_next_seq = 0;
  PowerOff(SlotOf(device_index));
}

void ReaderReset(int device_index) { PowerOff(SlotOf(device_index)); }

std::vector<uint8_t> ReaderMessage(int device_index, const uint8_t* msg, int len, FakeUsbStats& stats) {
  uint8_t header[10] = {};
  // A short message fills only part of the header and the rest stays zero, which still gives
  // Answer something to echo.
  std::memcpy(header, msg, static_cast<size_t>(len < 10 ? (len < 0 ? 0 : len) : 10));
  ++stats.ccid_messages;
  Slot& slot = SlotOf(device_index);
  const uint8_t type = AnswerType(header[0]);
  uint32_t data_len = 0;
  for (int i = 0; i < 4; ++i) data_len |= static_cast<uint32_t>(header[1 + i]) << (8 * i);
  // The declared length must match what follows the header: 15 bytes in all must declare 5.
  // Testing len < 10 first keeps the subtraction from going negative.
  if (len < 10 || data_len != static_cast<uint32_t>(len - 10))
    return Answer(type, header, kFailed | CardStatus(slot), kErrLength);
  if (header[5] != 0) return Answer(type, header, kFailed | CardStatus(slot), kErrSlot);
  // The host numbers its messages 0, 1, 2, ... from the opening of the reader.
  if (header[6] != g_next_seq) return Answer(type, header, kFailed | CardStatus(slot), kErrSeq);
  // Messages refused above do not use up a number; a command refused further down does.
  ++g_next_seq;
  const uint8_t* data = msg + 10;
  FakeCard* card = Card(slot.card);

  switch (header[0]) {
    case kPowerOn:
      // A reader opened with needs_iso_escape refuses power until kIsoEscape has arrived.
      if (g_needs_iso && !g_iso_mode) return Answer(type, header, kFailed | CardStatus(slot), kErrNotSupported);
      if (header[7] > 3) return Answer(type, header, kFailed | CardStatus(slot), kErrVoltage);
      if (card == nullptr) return Answer(type, header, kFailed | kNoCard, kErrMute);
      // Powering on a card that is already on resets it again.
      card->PowerReset();
      slot.powered = true;
      return Answer(type, header, kActive, 0, card->Atr());
    case kPowerOff:
      PowerOff(slot);
      return Answer(type, header, CardStatus(slot), 0);
    case kTransferBlock:
      // Status is 0x42 for an empty slot and 0x41 for a card without power, both with kErrMute.
      if (card == nullptr || !slot.powered) return Answer(type, header, kFailed | CardStatus(slot), kErrMute);
      {
        ++stats.apdus;
        const std::vector<uint8_t> reply = card->Command(data, data_len);
        AppendCommandLog(data, static_cast<int>(data_len), reply);
        std::vector<uint8_t> answer = Answer(type, header, kActive, 0, reply);
        // Saved before the answer is returned, so the file already holds the command's effect when
        // the host sees the reply.
        SaveStateToEnv();
        return answer;
      }
    case kEscape:
      ++stats.escapes;
      // Only this exact sequence switches the mode. Other escapes are answered as successful and
      // change nothing.
      if (data_len == sizeof(kIsoEscape) && std::memcmp(data, kIsoEscape, sizeof(kIsoEscape)) == 0) g_iso_mode = true;
      return Answer(type, header, CardStatus(slot), 0);
    default:
      return Answer(type, header, kFailed | CardStatus(slot), kErrNotSupported);
  }
}

}  // namespace fake_usb

using fake_usb::Card;
using fake_usb::g_cards;

FAKE_EXPORT void fake_card_defaults(FakeCardConfig* c) {
  static const uint8_t kAtr[] = {0x3B, 0xA7, 0x00, 0x40, 0x18, 0x80, 0x65, 0xA2, 0x08, 0x01, 0x02, 0x52};
  static const uint8_t kInfo[13] = {0xA2, 0x00, 0x10, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  static const uint8_t kSerial[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x01, 0x02, 0x03, 0x04};
  std::memset(c, 0, sizeof(*c));
  std::memcpy(c->atr, kAtr, sizeof(kAtr));
  c->atr_len = sizeof(kAtr);
  c->kind = FAKE_CARD_CURRENT;
  // Sixteen bytes leave out the literal's terminator; the nine copied for the PIN include it.
  std::memcpy(c->transport_key, "DEMO PADDEMO PAD", 16);
  std::memcpy(c->pin, "11223344", 9);
  c->pin_sm = true;
  c->pin_max_tries = 3;
  c->has_label_file = true;
  std::memcpy(c->card_info, kInfo, sizeof(kInfo));
  std::memcpy(c->serial, kSerial, sizeof(kSerial));
  c->has_serial = true;
}

// Returns the new card's id, or -1 for a null or refused configuration. The PIN must be exactly 8
// characters, and strnlen stops at 9 so an unterminated one is not read further.
FAKE_EXPORT int fake_card_new(const FakeCardConfig* c) {
  if (c == nullptr || c->atr_len < 1 || c->atr_len > static_cast<int>(sizeof(c->atr)) || c->kind < FAKE_CARD_CURRENT ||
      c->kind > FAKE_CARD_BLANK || c->pin_max_tries < 1 || c->pin_max_tries > 15 || strnlen(c->pin, 9) != 8)
    return -1;
  g_cards.push_back(std::make_unique<fake_usb::FakeCard>(*c));
  return static_cast<int>(g_cards.size()) - 1;
}

FAKE_EXPORT void fake_card_insert(int device_index, int card_id) {
  if (device_index < 0) return;
  // A card sits in one reader at a time: taking it elsewhere pulls it out here.
  for (fake_usb::Slot& s : fake_usb::g_slots) {
    // Without the card_id >= 0 test, -1 would match the empty slots.
    if (card_id >= 0 && s.card == card_id) {
      fake_usb::PowerOff(s);
      s.card = -1;
    }
  }
  fake_usb::Slot& slot = fake_usb::SlotOf(device_index);
  // The card being replaced is powered off while the slot still names it.
  fake_usb::PowerOff(slot);
  // An unknown id, such as -1, empties the slot.
  slot.card = Card(card_id) != nullptr ? card_id : -1;
  fake_usb::PowerOff(slot);  // a card goes in cold
}

FAKE_EXPORT int fake_card_file(int card_id, uint16_t fid, uint8_t* out, int room) {
  const fake_usb::FakeCard* card = Card(card_id);
  return card != nullptr ? card->FileBody(fid, out, room) : -1;
}

FAKE_EXPORT int fake_card_set_file(int card_id, uint16_t fid, const uint8_t* data, int len) {
  fake_usb::FakeCard* card = Card(card_id);
  return card != nullptr ? card->SetFileBody(fid, data, len) : -1;
}

FAKE_EXPORT int fake_card_pin(int card_id, char* out9) {
  const fake_usb::FakeCard* card = Card(card_id);
  return card != nullptr ? card->Pin(out9) : -1;
}

FAKE_EXPORT void fake_card_fault(int card_id, const char* faults) {
  if (fake_usb::FakeCard* card = Card(card_id)) card->SetFaults(faults);
}

FAKE_EXPORT int fake_card_log(int card_id, char* out, int room) {
  const fake_usb::FakeCard* card = Card(card_id);
  return card != nullptr ? card->Log(out, room) : -1;
}

FAKE_EXPORT void fake_card_access(int card_id, uint16_t fid, uint8_t* ac6) {
  if (const fake_usb::FakeCard* card = Card(card_id)) {
    card->Access(fid, ac6);
  } else if (ac6 != nullptr) {
    // There is no return value to report an unknown card, so the caller gets six zero bytes.
    std::memset(ac6, 0, 6);
  }
}

FAKE_EXPORT void fake_usb_set_devices(const FakeUsbDevice* devices, int count);  // fake_libusb.cpp

// ---- the state file (FAKE_USB_STATE) ----
//
//   device <vendor hex> <product hex> <smart-card interface 0/1> <interrupt endpoint 0/1>
//   newcard <PIN> [<transport key hex>]   a card from fake_card_defaults with that PIN (and key)
//   card ... end                          a card as FakeCard::SaveState wrote it
//   insert <device index> <card id>       card ids count the newcard and card entries from 0
//
// Written back whole, cards in the saved form, after every card command.
namespace fake_usb {
namespace {

// Lines are kept as read so that saving reproduces them unchanged.
std::vector<std::string> g_state_devices;
std::vector<std::string> g_state_inserts;
bool g_state_loaded = false;

const char* StatePath() {
  const char* path = std::getenv("FAKE_USB_STATE");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

}  // namespace

void LoadStateFromEnv() {
  const char* path = StatePath();
  if (path == nullptr || g_state_loaded) return;
  // Set before the file is opened, so a file that cannot be read is not tried again.
  g_state_loaded = true;
  std::ifstream in(path);
  std::string line;
  std::vector<FakeUsbDevice> devices;
  std::vector<std::pair<int, int>> inserts;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "device") {
      unsigned vendor = 0, product = 0, sci = 0, intr = 0;
      s >> std::hex >> vendor >> product >> std::dec >> sci >> intr;
      devices.push_back(FakeUsbDevice{static_cast<uint16_t>(vendor), static_cast<uint16_t>(product), sci != 0,
                                      intr != 0});
      g_state_devices.push_back(line);
    } else if (kind == "newcard") {
      FakeCardConfig c;
      fake_card_defaults(&c);
      std::string pin, key;
      s >> pin >> key;
      std::snprintf(c.pin, sizeof(c.pin), "%s", pin.c_str());
      // A key is taken only when it has exactly 32 hex digits; otherwise the default stays. Byte 1
      // comes from digits 2 and 3.
      for (size_t i = 0; key.size() == 32 && i < 16; ++i) {
        c.transport_key[i] = static_cast<uint8_t>(std::stoul(key.substr(2 * i, 2), nullptr, 16));
      }
      fake_card_new(&c);
    } else if (kind == "card") {
      std::vector<std::string> lines;
      while (std::getline(in, line) && line != "end") lines.push_back(line);
      FakeCardConfig c;
      fake_card_defaults(&c);
      // The defaults only serve to construct the card; LoadState then puts the saved values in. A
      // block it refuses adds no card.
      auto card = std::make_unique<FakeCard>(c);
      if (card->LoadState(lines)) g_cards.push_back(std::move(card));
    } else if (kind == "insert") {
      int device = -1, card = -1;
      s >> device >> card;
      // Applied after the whole file is read, so an insert line may stand before the card it
      // names.
      inserts.emplace_back(device, card);
      g_state_inserts.push_back(line);
    }
  }
  fake_usb_set_devices(devices.data(), static_cast<int>(devices.size()));
  for (const auto& [device, card] : inserts) fake_card_insert(device, card);
}

void SaveStateToEnv() {
  const char* path = StatePath();
  // Saving before a load would replace the file's contents with an empty state.
  if (path == nullptr || !g_state_loaded) return;
  std::ostringstream out;
  for (const std::string& d : g_state_devices) out << d << "\n";
  for (const auto& card : g_cards) out << "card\n" << card->SaveState() << "end\n";
  for (const std::string& i : g_state_inserts) out << i << "\n";
  // Written beside the file and then renamed over it, so a reader of the path does not meet a
  // half-written state.
  const std::string tmp = std::string(path) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << out.str();
    if (!f) return;
  }
  std::rename(tmp.c_str(), path);
}

void RefreshInsertsFromEnv() {
  const char* path = StatePath();
  if (path == nullptr || !g_state_loaded) return;
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("insert ", 0) == 0) lines.push_back(line);
  }
  // No insert lines, as when the file cannot be opened, leaves the slots alone. Unchanged lines
  // must return too, because inserting a card again would power it off.
  if (lines.empty() || lines == g_state_inserts) return;
  g_state_inserts = lines;
  for (const std::string& l : lines) {
    std::istringstream s(l);
    std::string kind;
    int device = -1, card = -1;
    s >> kind >> device >> card;
    fake_card_insert(device, card);
  }
}

void AppendCommandLog(const uint8_t* apdu, int len, const std::vector<uint8_t>& answer) {
  const char* path = std::getenv("FAKE_USB_LOG");
  // The last two bytes of the answer are the status word, so shorter answers are not logged.
  if (path == nullptr || *path == '\0' || answer.size() < 2) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  const size_t n = answer.size();
  // Header bytes missing from a short command are printed as 00.
  std::fprintf(f, "%02X %02X %02X %02X -> %02X%02X\n", len > 0 ? apdu[0] : 0, len > 1 ? apdu[1] : 0,
               len > 2 ? apdu[2] : 0, len > 3 ? apdu[3] : 0, answer[n - 2], answer[n - 1]);
  std::fclose(f);
}

}  // namespace fake_usb
