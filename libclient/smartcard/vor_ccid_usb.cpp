// SPDX-License-Identifier: Apache-2.0
#include "smartcard/vor_ccid_usb.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "fork_locks.h"
#include "made_once.h"
#include "smartcard/vq_load_library.h"

namespace {

// Finds a supported smart-card reader through libusb, claims its smart-card interface and moves
// bytes over its bulk endpoints. The open reader lives in one process-wide state record, which the
// open fills, the transfers read and the close clears. Opening runs in a fixed order: start
// libusb, open the device, set its configuration, claim the interface, look up the endpoints; a
// failed step undoes the earlier ones in reverse. The libusb calls go through a table of function
// pointers resolved at run time, which is either complete or all null.
constexpr uint8_t kSmartCardClass = 0x0B;
constexpr uint8_t kTransferBulk = 2;
constexpr uint8_t kTransferInterrupt = 3;
constexpr uint8_t kEndpointIn = 0x80;

struct SupportedReader {
  uint16_t vendor;
  uint16_t product;
  bool need_set_iso;
};
constexpr SupportedReader kSupported[] = {{0x08E6, 0x3437, true}, {0x058F, 0x9540, false}};

// In the integer fields -1 means none, and the release and transfer code tests for it. The init
// flag records that libusb was started and still needs its matching exit.
struct DeviceState {
  libusb_device_handle* h = nullptr;
  int interface = -1;
  int timeout = kDefaultUsbTimeoutSec;
  int endpoint_in = -1;
  int endpoint_out = -1;
  int endpoint_int = -1;
  bool need_set_iso = false;
  bool init = false;
};
DeviceState g_dstate;

template <class F>
bool Take(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(DL_GetSymbol(lib, name));
  return *out != nullptr;
}

// A null init pointer means the library could not be loaded, because the table is all or nothing.
// The flag keeps starts and exits paired.
bool InitUsbBus(const LibUsbFunctions& usb) {
  if (usb.init == nullptr) return false;
  if (!g_dstate.init) {
    if (usb.init(nullptr) != 0) return false;
    g_dstate.init = true;
  }
  return true;
}

void FinishUsbBus(const LibUsbFunctions& usb) {
  if (g_dstate.init) usb.exit(nullptr);
  g_dstate.init = false;
}

// Opens the first supported reader libusb lists, whether or not that open
// succeeds.
libusb_device_handle* FindGemPCTwin(const LibUsbFunctions& usb) {
  libusb_device** list = nullptr;
  if (usb.get_device_list(nullptr, &list) < 0 || list == nullptr) return nullptr;
  libusb_device_handle* handle = nullptr;
  // The list libusb returns ends with a null pointer, so the count is needed only to detect an
  // error.
  for (libusb_device** d = list; *d != nullptr; ++d) {
    libusb_device_descriptor desc{};
    // A device whose descriptor cannot be read is passed over, so it does not hide a reader later
    // in the list.
    if (usb.get_device_descriptor(*d, &desc) != 0) continue;
    bool iso = false;
    if (!supported_dev(desc.idVendor, desc.idProduct, &iso)) continue;
    g_dstate.need_set_iso = iso;
    if (usb.open(*d, &handle) != 0) handle = nullptr;
    break;
  }
  // The 1 also drops the list's reference on each device. An opened handle holds its own
  // reference, so it stays valid.
  usb.free_device_list(list, 1);
  return handle;
}

void UsbClose(const LibUsbFunctions& usb) {
  if (g_dstate.h == nullptr) return;
  usb.reset_device(g_dstate.h);
  usb.close(g_dstate.h);
  g_dstate.h = nullptr;
}

// Needs the handle, so it has to run before UsbClose. The interface number is cleared even when
// there was nothing to release.
void UsbReleaseInterface(const LibUsbFunctions& usb) {
  if (g_dstate.h != nullptr && g_dstate.interface >= 0) usb.release_interface(g_dstate.h, g_dstate.interface);
  g_dstate.interface = -1;
}

bool ClaimGemPCTwinInterface(const LibUsbFunctions& usb, libusb_device_handle* h) {
  libusb_config_descriptor* config = nullptr;
  if (usb.get_active_config_descriptor(usb.get_device(h), &config) != 0 || config == nullptr) return false;
  int found = -1;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    if (itf.num_altsetting > 0 && itf.altsetting[0].bInterfaceClass == kSmartCardClass) {
      // The number is copied out because the descriptor is freed before it is used. It comes from
      // the descriptor, as it need not equal the loop index.
      found = itf.altsetting[0].bInterfaceNumber;
      break;
    }
  }
  usb.free_config_descriptor(config);
  if (found < 0) return false;
  g_dstate.interface = found;
  if (usb.claim_interface(h, found) != 0) {
    // Back to -1, so that later cleanup does not release an interface that was never claimed.
    g_dstate.interface = -1;
    return false;
  }
  return true;
}

// Relies on the interface number stored by ClaimGemPCTwinInterface to pick the descriptor to
// search, so the claim must come first.
bool GetGemPCTwinEndpoints(const LibUsbFunctions& usb, libusb_device_handle* h) {
  libusb_config_descriptor* config = nullptr;
  if (usb.get_active_config_descriptor(usb.get_device(h), &config) != 0 || config == nullptr) return false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    if (itf.num_altsetting <= 0 || itf.altsetting[0].bInterfaceNumber != g_dstate.interface) continue;
    const libusb_interface_descriptor& alt = itf.altsetting[0];
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      // The low two bits of bmAttributes hold the transfer type; the higher bits are masked off.
      const uint8_t type = ep.bmAttributes & 3;
      if (type == kTransferInterrupt) {
        g_dstate.endpoint_int = ep.bEndpointAddress;
      } else if (type == kTransferBulk) {
        (ep.bEndpointAddress & kEndpointIn ? g_dstate.endpoint_in : g_dstate.endpoint_out) = ep.bEndpointAddress;
      }
    }
    break;
  }
  usb.free_config_descriptor(config);
  // All three endpoints are required, although only the bulk pair carries transfers here. A
  // partial set is cleared, so Transfer refuses to run on it.
  if (g_dstate.endpoint_in < 0 || g_dstate.endpoint_out < 0 || g_dstate.endpoint_int < 0) {
    g_dstate.endpoint_in = g_dstate.endpoint_out = g_dstate.endpoint_int = -1;
    return false;
  }
  // Clearing a halt also resets the endpoint's data toggle, so a stall left from earlier use does
  // not block the first transfer. The results are not checked.
  usb.clear_halt(h, static_cast<unsigned char>(g_dstate.endpoint_in));
  usb.clear_halt(h, static_cast<unsigned char>(g_dstate.endpoint_out));
  usb.clear_halt(h, static_cast<unsigned char>(g_dstate.endpoint_int));
  return true;
}

// With no open reader the handle is null and the endpoints are -1, so the call fails before
// reaching libusb. The timeout is kept in seconds and converted for each call: the default 7
// becomes 7000 ms.
bool Transfer(int endpoint, uint8_t* buffer, int len, int* done) {
  if (g_dstate.h == nullptr || endpoint < 0 || buffer == nullptr || len < 0) return false;
  const LibUsbFunctions usb = GetLibUsbCalls();
  *done = 0;
  return usb.bulk_transfer(g_dstate.h, static_cast<unsigned char>(endpoint), buffer, len, done,
                           static_cast<unsigned int>(sec_2_ms(g_dstate.timeout))) == 0;
}

// Empty: the soname, as the product always loads it.
vq::platform::ListedMutex g_file_lock("USB library file name", vq::platform::fork_order::kLibUsbLoad);
std::string g_file_for_testing;

// Returns a copy, so the caller can use the name after the lock is released.
std::string LibUsbFile() {
  std::lock_guard hold(g_file_lock);
  return g_file_for_testing.empty() ? kLibUsbSoname : g_file_for_testing;
}

}  // namespace

void SetLibUsbFileForTesting(const char* file) {
  std::lock_guard hold(g_file_lock);
  g_file_for_testing = file != nullptr ? file : "";
}

// The library is left open after a successful load, because the returned pointers lead into its
// code.
LibUsbFunctions LoadLibUsb() {
  LibUsbFunctions f;
  void* lib = DL_Open(LibUsbFile().c_str());
  if (lib == nullptr) return f;
  const bool all =
      Take(lib, "libusb_get_device_list", &f.get_device_list) && Take(lib, "libusb_error_name", &f.error_name) &&
      Take(lib, "libusb_get_device_descriptor", &f.get_device_descriptor) && Take(lib, "libusb_open", &f.open) &&
      Take(lib, "libusb_free_device_list", &f.free_device_list) && Take(lib, "libusb_get_device", &f.get_device) &&
      Take(lib, "libusb_get_active_config_descriptor", &f.get_active_config_descriptor) &&
      Take(lib, "libusb_free_config_descriptor", &f.free_config_descriptor) &&
      Take(lib, "libusb_claim_interface", &f.claim_interface) &&
      Take(lib, "libusb_release_interface", &f.release_interface) &&
      Take(lib, "libusb_reset_device", &f.reset_device) && Take(lib, "libusb_close", &f.close) &&
      Take(lib, "libusb_clear_halt", &f.clear_halt) && Take(lib, "libusb_set_configuration", &f.set_configuration) &&
      Take(lib, "libusb_init", &f.init) && Take(lib, "libusb_exit", &f.exit) &&
      Take(lib, "libusb_bulk_transfer", &f.bulk_transfer);
  // A library without every entry point is treated as absent.
  return all ? f : LibUsbFunctions{};
}

std::atomic<LibUsbFunctions*> g_libusb{nullptr};

// Made without a guard a fork could leave held in a child (made_once.h). A
// table made twice at once keeps the library loaded twice, which is one
// more reference and nothing else.
LibUsbFunctions GetLibUsbCalls() {
  // A failed load still produces a table, filled with nulls, so a missing library is remembered
  // like a loaded one. A null result here means there was no table to copy, and the caller gets an
  // empty one.
  const LibUsbFunctions* table = vq::platform::MadeOnce(
      g_libusb, [] { return new (std::nothrow) LibUsbFunctions(LoadLibUsb()); },
      [](LibUsbFunctions* unused) { delete unused; });
  return table != nullptr ? *table : LibUsbFunctions{};
}

// One pointer can stand for the whole table because LoadLibUsb returns either every function or
// none.
bool IsLibUsbLoaded() { return GetLibUsbCalls().init != nullptr; }

// On no match the output flag is left as it was.
bool supported_dev(uint16_t vendor, uint16_t product, bool* need_set_iso) {
  for (const SupportedReader& r : kSupported) {
    if (r.vendor == vendor && r.product == product) {
      if (need_set_iso != nullptr) *need_set_iso = r.need_set_iso;
      return true;
    }
  }
  return false;
}

// Takes effect from the next transfer, which reads the stored value. Close_PCTwin puts the default
// back, so a changed timeout does not outlive the session.
int Set_PCTwin_Timeout(int seconds) {
  const int old = g_dstate.timeout;
  g_dstate.timeout = seconds;
  return old;
}

bool Open_PCTwin(int port) {
  if (port != kPCTwinPort) return false;
  const LibUsbFunctions usb = GetLibUsbCalls();
  if (!InitUsbBus(usb)) return false;
  // A reader that cannot be used leaves libusb as it was before the open.
  g_dstate.h = FindGemPCTwin(usb);
  if (g_dstate.h == nullptr) {
    FinishUsbBus(usb);
    return false;
  }
  // Comes before the claim because libusb does not change the configuration while an interface is
  // claimed. The result is not checked; the steps below decide whether the reader is usable.
  usb.set_configuration(g_dstate.h, 1);
  if (!ClaimGemPCTwinInterface(usb, g_dstate.h)) {
    UsbClose(usb);
    FinishUsbBus(usb);
    return false;
  }
  if (!GetGemPCTwinEndpoints(usb, g_dstate.h)) {
    // The interface is released while the handle is still open, and libusb is shut down only after
    // the handle is closed.
    UsbReleaseInterface(usb);
    UsbClose(usb);
    FinishUsbBus(usb);
    return false;
  }
  return true;
}

// Returns false when no reader is open, so a second close does nothing.
bool Close_PCTwin() {
  if (g_dstate.h == nullptr) return false;
  const LibUsbFunctions usb = GetLibUsbCalls();
  UsbReleaseInterface(usb);
  UsbClose(usb);
  FinishUsbBus(usb);
  g_dstate.timeout = kDefaultUsbTimeoutSec;
  g_dstate.endpoint_in = g_dstate.endpoint_out = g_dstate.endpoint_int = -1;
  g_dstate.need_set_iso = false;
  return true;
}

bool Write_PCTwin(const uint8_t* buffer, int len) {
  // A short write counts as a failure: 10 bytes sent out of 20 returns false.
  int done = 0;
  // libusb takes a non-const buffer for both directions; an out transfer only
  // reads it.
  return Transfer(g_dstate.endpoint_out, const_cast<uint8_t*>(buffer), len, &done) && done == len;
}

// On entry *len is the buffer's capacity, on success the count received. With room for 548 bytes
// and an answer of 10, it returns true and sets *len to 10. On failure *len keeps its old value.
bool Read_PCTwin(int* len, uint8_t* buffer) {
  if (len == nullptr) return false;
  int done = 0;
  if (!Transfer(g_dstate.endpoint_in, buffer, *len, &done)) return false;
  *len = done;
  return true;
}

// Set from the table of supported readers while the device is being opened, and back to false
// after a close.
bool NeedSetISO_PCTwin() { return g_dstate.need_set_iso; }
