// SPDX-License-Identifier: Apache-2.0
// Test-only stand-in for libusb 1.0: see fake_libusb.h. Single-threaded use
// (the library serialises every USB call).
#include "fake_libusb.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fake_reader.h"
#include "smartcard/usb_abi.h"

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even
// when the library is built with hidden symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

struct libusb_device {
  int index;
};
struct libusb_device_handle {
  libusb_device* dev;
};

namespace {

std::vector<FakeUsbDevice> g_devices;
// The device pointers handed to callers point into this vector, so it is refilled only when a new
// list is taken.
std::vector<libusb_device> g_nodes;
std::string g_fail;
// Replies queued by a test. They go out first in, first out, ahead of the emulated reader's
// answer.
std::deque<std::vector<uint8_t>> g_replies;
std::vector<uint8_t> g_last_write;
std::vector<uint8_t> g_answer;  // the emulated reader's answer to the last message
int g_open_index = -1;
FakeUsbStats g_stats;
libusb_device_handle g_handle;

// The interrupt endpoint must stay last, because a device without one is described by giving an
// endpoint count of 2 over the same table.
const libusb_endpoint_descriptor kEndpoints[] = {
    {7, 5, 0x02, 2, 64, 0, 0, 0, nullptr, 0},
    {7, 5, 0x81, 2, 64, 0, 0, 0, nullptr, 0},
    {7, 5, 0x83, 3, 8, 24, 0, 0, nullptr, 0},
};

void ResetAll() {
  g_devices.clear();
  g_nodes.clear();
  g_fail.clear();
  g_replies.clear();
  g_last_write.clear();
  g_answer.clear();
  g_open_index = -1;
  g_stats = FakeUsbStats{};
  // Zero is a valid device index and interface number, so -1 stands for none.
  g_stats.opened_index = -1;
  g_stats.claimed_interface = -1;
  g_stats.last_out_endpoint = g_stats.last_in_endpoint = -1;
}

// Puts the -1 values in place when the library is loaded, before any control call. It has to stay
// below the globals it resets, since objects in one source file are constructed in the order they
// are defined.
struct Init {
  Init() { ResetAll(); }
} g_init;

}  // namespace

FAKE_EXPORT void fake_usb_reset() {
  ResetAll();
  fake_usb::ReadersReset();
}
FAKE_EXPORT void fake_usb_set_devices(const FakeUsbDevice* devices, int count) {
  g_devices.assign(devices, devices + count);
}
// One step fails at a time, on each call until another name is set. Null counts as no fault.
FAKE_EXPORT void fake_usb_fail(const char* step) { g_fail = step ? step : ""; }
FAKE_EXPORT void fake_usb_push_reply(const uint8_t* data, int len) { g_replies.emplace_back(data, data + len); }
FAKE_EXPORT int fake_usb_last_write(uint8_t* out, int room) {
  const int n = static_cast<int>(g_last_write.size());
  // Copies no more than fits but returns the full length, so a caller can ask for the size with a
  // null pointer first.
  if (out != nullptr) std::memcpy(out, g_last_write.data(), static_cast<size_t>(n < room ? n : room));
  return n;
}
FAKE_EXPORT const FakeUsbStats* fake_usb_stats() { return &g_stats; }

#ifndef FAKE_USB_WITHOUT_INIT
// The state from the environment is loaded even when the call is set to fail.
FAKE_EXPORT int libusb_init(libusb_context** ctx) {
  ++g_stats.init_calls;
  if (ctx != nullptr) *ctx = nullptr;
  fake_usb::LoadStateFromEnv();
  return g_fail == "init" ? -99 : 0;
}
#endif
FAKE_EXPORT void libusb_exit(libusb_context*) { ++g_stats.exit_calls; }
FAKE_EXPORT const char* libusb_error_name(int) { return "LIBUSB_ERROR_FAKE"; }

FAKE_EXPORT ptrdiff_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
  ++g_stats.lists_taken;
  fake_usb::RefreshInsertsFromEnv();
  // The nodes get their final number before any address is taken, since growing the vector later
  // would move them. The pointer array has one slot more for the null that ends a libusb list.
  g_nodes.assign(g_devices.size(), libusb_device{});
  auto** out = new libusb_device*[g_devices.size() + 1];
  for (size_t i = 0; i < g_devices.size(); ++i) {
    g_nodes[i].index = static_cast<int>(i);
    out[i] = &g_nodes[i];
  }
  out[g_devices.size()] = nullptr;
  *list = out;
  return static_cast<ptrdiff_t>(g_devices.size());
}
FAKE_EXPORT void libusb_free_device_list(libusb_device** list, int) {
  ++g_stats.lists_freed;
  // Only the array belongs to the caller. The nodes stay in g_nodes, so a device picked from the
  // list can still be opened.
  delete[] list;
}
FAKE_EXPORT int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  std::memset(desc, 0, sizeof(*desc));
  desc->bLength = 18;
  desc->bDescriptorType = 1;
  desc->idVendor = g_devices[static_cast<size_t>(dev->index)].vendor;
  desc->idProduct = g_devices[static_cast<size_t>(dev->index)].product;
  desc->bNumConfigurations = 1;
  return 0;
}
// There is a single handle, so opening a second device redirects the first one's handle as well.
// Dropping the old answer keeps a new session from reading what an earlier one left behind.
FAKE_EXPORT int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  ++g_stats.open_calls;
  if (g_fail == "open") return -3;
  g_stats.opened_index = dev->index;
  g_open_index = dev->index;
  g_handle.dev = dev;
  g_answer.clear();
  const FakeUsbDevice& d = g_devices[static_cast<size_t>(dev->index)];
  fake_usb::ReaderOpened(dev->index, d.vendor == 0x08E6 && d.product == 0x3437);
  *handle = &g_handle;
  return 0;
}
FAKE_EXPORT libusb_device* libusb_get_device(libusb_device_handle* h) { return h->dev; }
FAKE_EXPORT int libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
  const FakeUsbDevice& d = g_devices[static_cast<size_t>(dev->index)];
  // The descriptor is three separate allocations, which libusb_free_config_descriptor deletes from
  // the inside out. The endpoint table is static and must not be deleted.
  auto* alt = new libusb_interface_descriptor{};
  alt->bLength = 9;
  alt->bDescriptorType = 4;
  alt->bInterfaceNumber = 0;
  alt->bNumEndpoints = d.interrupt_endpoint ? 3 : 2;
  // 0x0B is the USB class for smart card readers, 0xFF the vendor-specific one.
  alt->bInterfaceClass = d.smart_card_interface ? 0x0B : 0xFF;
  alt->endpoint = kEndpoints;
  auto* itf = new libusb_interface{alt, 1};
  auto* c = new libusb_config_descriptor{};
  c->bNumInterfaces = 1;
  c->bConfigurationValue = 1;
  c->interface = itf;
  *config = c;
  return 0;
}
FAKE_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) {
  if (config == nullptr) return;
  delete config->interface->altsetting;
  delete config->interface;
  delete config;
}
FAKE_EXPORT int libusb_set_configuration(libusb_device_handle*, int) {
  ++g_stats.set_configuration_calls;
  return 0;
}
FAKE_EXPORT int libusb_claim_interface(libusb_device_handle*, int number) {
  ++g_stats.claim_calls;
  if (g_fail == "claim") return -6;  // busy: another process holds it
  g_stats.claimed_interface = number;
  return 0;
}
FAKE_EXPORT int libusb_release_interface(libusb_device_handle*, int) {
  ++g_stats.release_calls;
  g_stats.claimed_interface = -1;
  return 0;
}
FAKE_EXPORT int libusb_clear_halt(libusb_device_handle*, unsigned char) {
  ++g_stats.clear_halt_calls;
  return 0;
}
FAKE_EXPORT int libusb_reset_device(libusb_device_handle*) {
  ++g_stats.reset_calls;
  // After a close there is no open index, and the call is only counted.
  if (g_open_index >= 0) fake_usb::ReaderReset(g_open_index);
  return 0;
}
FAKE_EXPORT void libusb_close(libusb_device_handle*) {
  ++g_stats.close_calls;
  g_stats.opened_index = -1;
  g_open_index = -1;
  g_answer.clear();
}
FAKE_EXPORT int libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout) {
  g_stats.last_timeout_ms = timeout;
  *transferred = 0;
  // Bit 7 of a USB endpoint address gives the direction: 0x81 reads from the device, 0x02 writes
  // to it.
  if (endpoint & 0x80) {
    g_stats.last_in_endpoint = endpoint;
    if (g_fail == "read") return -7;  // timeout
    std::vector<uint8_t> reply;
    if (!g_replies.empty()) {
      reply = std::move(g_replies.front());
      g_replies.pop_front();
      g_answer.clear();  // the pushed reply stands in for the reader's answer
    } else if (!g_answer.empty()) {
      reply.swap(g_answer);
    } else {
      return -7;
    }
    // A reply longer than the caller's room is cut, and the rest is dropped instead of being kept
    // for the next read.
    const int n = static_cast<int>(reply.size()) < length ? static_cast<int>(reply.size()) : length;
    std::memcpy(data, reply.data(), static_cast<size_t>(n));
    *transferred = n;
    return 0;
  }
  g_stats.last_out_endpoint = endpoint;
  if (g_fail == "write") return -1;
  // The whole message is recorded even when a short write is reported below.
  g_last_write.assign(data, data + length);
  *transferred = g_fail == "short_write" ? length - 1 : length;
  // A reader answers whole messages only; a cut one leaves it waiting.
  g_answer.clear();
  // The answer is worked out during the write and kept for the next bulk-in transfer, so a second
  // write before a read replaces it.
  if (*transferred == length && g_open_index >= 0)
    g_answer = fake_usb::ReaderMessage(g_open_index, data, length, g_stats);
  return 0;
}
