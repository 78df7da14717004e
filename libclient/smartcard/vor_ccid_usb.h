// SPDX-License-Identifier: Apache-2.0
// vor_ccid_usb.h - the USB transport of the smart-card reader: libusb 1.0
// loaded at run time by its soname, and one reader per process opened,
// written to, read from and closed with bulk transfers. Callers serialise
// every use (the share manager's lock).
#ifndef VQ_SMARTCARD_VOR_CCID_USB_H
#define VQ_SMARTCARD_VOR_CCID_USB_H

#include <cstdint>

#include "smartcard/usb_abi.h"

// The soname looked up in the system's library search path.
inline constexpr const char* kLibUsbSoname = "libusb-1.0.so.0";
// The only port the reader is opened on.
inline constexpr int kPCTwinPort = 171;
inline constexpr int kDefaultUsbTimeoutSec = 7;

struct LibUsbFunctions {
  libusb_get_device_list_fn get_device_list = nullptr;
  libusb_error_name_fn error_name = nullptr;
  libusb_get_device_descriptor_fn get_device_descriptor = nullptr;
  libusb_open_fn open = nullptr;
  libusb_free_device_list_fn free_device_list = nullptr;
  libusb_get_device_fn get_device = nullptr;
  libusb_get_active_config_descriptor_fn get_active_config_descriptor = nullptr;
  libusb_free_config_descriptor_fn free_config_descriptor = nullptr;
  libusb_claim_interface_fn claim_interface = nullptr;
  libusb_release_interface_fn release_interface = nullptr;
  libusb_reset_device_fn reset_device = nullptr;
  libusb_close_fn close = nullptr;
  libusb_clear_halt_fn clear_halt = nullptr;
  libusb_set_configuration_fn set_configuration = nullptr;
  libusb_init_fn init = nullptr;
  libusb_exit_fn exit = nullptr;
  libusb_bulk_transfer_fn bulk_transfer = nullptr;
};

// Tests only: the file the loader opens in place of the soname (the path of
// a stand-in, or a name found nowhere), so no test depends on whether the
// machine has libusb. Counts only before the process's first card call, which
// loads the table once; null goes back to the soname.
void SetLibUsbFileForTesting(const char* file);

// The table of the loaded library: all null when it cannot be loaded or
// lacks any of the seventeen functions.
LibUsbFunctions LoadLibUsb();
// The process's table, loaded on the first call (safe when threads race).
LibUsbFunctions GetLibUsbCalls();
bool IsLibUsbLoaded();

// Vendor and product of a supported reader; true with its ISO-escape need.
bool supported_dev(uint16_t vendor, uint16_t product, bool* need_set_iso);

int Set_PCTwin_Timeout(int seconds);  // returns the previous timeout
inline int sec_2_ms(int seconds) { return seconds * 1000; }
bool Open_PCTwin(int port);
bool Close_PCTwin();
bool Write_PCTwin(const uint8_t* buffer, int len);
bool Read_PCTwin(int* len, uint8_t* buffer);
bool NeedSetISO_PCTwin();

#endif  // VQ_SMARTCARD_VOR_CCID_USB_H
