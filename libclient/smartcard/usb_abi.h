// SPDX-License-Identifier: Apache-2.0
// usb_abi.h - the part of libusb 1.0's public interface the reader layer
// calls, declared here because libusb is loaded at run time (its headers
// are not needed to build). Layouts follow the USB descriptors libusb hands
// out; handles and devices stay opaque.
#ifndef VQ_SMARTCARD_USB_ABI_H
#define VQ_SMARTCARD_USB_ABI_H

#include <cstddef>
#include <cstdint>

extern "C" {

// Mirrors the binary layout libusb uses, so field order, widths and padding must match the library
// that gets loaded; a mismatch would compile and then read the wrong bytes. The usual path runs
// from a context to a device list, from a device to its descriptors or an open handle, and from
// the handle to claimed interfaces and bulk transfers. Release runs the other way: interface,
// handle, then context.
struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

struct libusb_device_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};

struct libusb_endpoint_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
  uint8_t bRefresh;
  uint8_t bSynchAddress;
  // Descriptor bytes libusb did not parse itself; extra_length gives their count, and the block
  // has no terminator.
  const unsigned char* extra;
  int extra_length;
};

struct libusb_interface_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
  // Points to an array of bNumEndpoints entries, so an index must stay below that count.
  const libusb_endpoint_descriptor* endpoint;
  const unsigned char* extra;
  int extra_length;
};

struct libusb_interface {
  // One interface number can have several alternate settings; this array holds num_altsetting of
  // them.
  const libusb_interface_descriptor* altsetting;
  int num_altsetting;
};

// libusb allocates this tree and libusb_free_config_descriptor releases it whole, so pointers into
// it must not outlive that call.
struct libusb_config_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t MaxPower;
  // Array of bNumInterfaces entries, each with its own list of alternate settings.
  const libusb_interface* interface;
  const unsigned char* extra;
  int extra_length;
};

using libusb_get_device_list_fn = ptrdiff_t (*)(libusb_context*, libusb_device***);
using libusb_error_name_fn = const char* (*)(int);
using libusb_get_device_descriptor_fn = int (*)(libusb_device*, libusb_device_descriptor*);
using libusb_open_fn = int (*)(libusb_device*, libusb_device_handle**);
using libusb_free_device_list_fn = void (*)(libusb_device**, int);
using libusb_get_device_fn = libusb_device* (*)(libusb_device_handle*);
using libusb_get_active_config_descriptor_fn = int (*)(libusb_device*, libusb_config_descriptor**);
using libusb_free_config_descriptor_fn = void (*)(libusb_config_descriptor*);
using libusb_claim_interface_fn = int (*)(libusb_device_handle*, int);
using libusb_release_interface_fn = int (*)(libusb_device_handle*, int);
using libusb_reset_device_fn = int (*)(libusb_device_handle*);
using libusb_close_fn = void (*)(libusb_device_handle*);
using libusb_clear_halt_fn = int (*)(libusb_device_handle*, unsigned char);
using libusb_set_configuration_fn = int (*)(libusb_device_handle*, int);
using libusb_init_fn = int (*)(libusb_context**);
using libusb_exit_fn = void (*)(libusb_context*);
using libusb_bulk_transfer_fn = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int);

}  // extern "C"

#endif  // VQ_SMARTCARD_USB_ABI_H
