// SPDX-License-Identifier: Apache-2.0
// fake_usb_control.h - reaching the control calls of the libusb stand-in
// from a test. The stand-in is opened by its path (VQ_FAKE_LIBUSB_FILE, set
// by the build), never looked up on the search path, so whether the machine
// has a real libusb changes nothing; a test that drives the library hands the
// same path to the loader with SetLibUsbFileForTesting.
#pragma once

#include <dlfcn.h>

#include <type_traits>

#include "fake_libusb.h"

inline constexpr const char* kFakeUsbFile = VQ_FAKE_LIBUSB_FILE;

// The control calls of the stand-in, or null when it cannot be loaded or
// lacks one of them. The stand-in stays loaded for the life of the process.
inline const FakeUsbControl* LoadFakeUsbControl() {
  static const FakeUsbControl* const control = []() -> const FakeUsbControl* {
    void* lib = dlopen(kFakeUsbFile, RTLD_NOW);
    if (lib == nullptr) return nullptr;
    static FakeUsbControl c;
    bool all = true;
    auto take = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      all = all && fn != nullptr;
    };
    take(c.reset, "fake_usb_reset");
    take(c.set_devices, "fake_usb_set_devices");
    take(c.fail, "fake_usb_fail");
    take(c.push_reply, "fake_usb_push_reply");
    take(c.last_write, "fake_usb_last_write");
    take(c.stats, "fake_usb_stats");
    take(c.card_defaults, "fake_card_defaults");
    take(c.card_new, "fake_card_new");
    take(c.card_insert, "fake_card_insert");
    take(c.card_file, "fake_card_file");
    take(c.card_set_file, "fake_card_set_file");
    take(c.card_pin, "fake_card_pin");
    take(c.card_fault, "fake_card_fault");
    take(c.card_log, "fake_card_log");
    take(c.card_access, "fake_card_access");
    return all ? &c : nullptr;
  }();
  return control;
}
