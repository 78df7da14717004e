// SPDX-License-Identifier: Apache-2.0
// device_page_parts.h - the parts of the main window that the device
// management pages read and change: the header cells, the status bar, the
// side menu, the main screen and work area, the keep-alive timer and the
// device record. None of them is owned by a page.
#ifndef VELKORCON_DEVICE_PAGE_PARTS_H
#define VELKORCON_DEVICE_PAGE_PARTS_H

class wxSimplebook;
class wxStaticText;
class wxStatusBar;
class wxTimer;
class wxWindow;

namespace velkorcon {

struct MIClient;

struct DevicePageParts {
  wxSimplebook* deviceBook = nullptr;
  wxStaticText* headerServiceText = nullptr;
  wxStaticText* headerAddressText = nullptr;
  wxStaticText* headerModeText = nullptr;
  wxStaticText* headerFirmwareText = nullptr;
  wxStatusBar* statusBar = nullptr;
  MIClient* miClient = nullptr;
  wxWindow* mainScreen = nullptr;
  wxWindow* sideMenu = nullptr;
  wxWindow* splitter = nullptr;
  wxTimer* keepAliveTimer = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_DEVICE_PAGE_PARTS_H
