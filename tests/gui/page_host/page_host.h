// SPDX-License-Identifier: Apache-2.0
// page_host.h - the test host of the console's pages and dialogs: one
// program that opens a single named page or dialog in a frame, with the
// parts of the window the main window would hand it, so the GUI driver can walk it
// without the main window reaching it. Pages and dialogs are added to the
// table of host_pages.cpp.
#ifndef VQ_TESTS_GUI_PAGE_HOST_H
#define VQ_TESTS_GUI_PAGE_HOST_H

#include <wx/frame.h>

#include <functional>
#include <vector>

#include "cloud/cloud_account.h"
#include "device/mi_client.h"

class wxStaticBitmap;
class wxStatusBar;

namespace vq_test {

// What the main window owns and hands its pages.
struct PageHostContext {
  velkorcon::MIClient* hsm = nullptr;        // address "lastip", serial, directory flag
  velkorcon::CloudAccount* cloud = nullptr;  // logged out unless a page logs in
  wxStatusBar* statusBar = nullptr;          // field 0 is the pages' status text
  wxStaticBitmap* statusIcon = nullptr;      // the header's HSM status icon
  wxStaticBitmap* telemetryIcon = nullptr;   // the header's telemetry icon
  wxStaticBitmap* cloudIcon = nullptr;       // the header's cloud icon
  wxWindow* header = nullptr;                // laid out again after a status change
};

// One entry: a page is built into the frame's content area once; a dialog
// runs modally at start and again from the frame's "Open" button, and its
// modal result is shown as the label "Result: <code>".
struct HostEntry {
  const char* name;
  std::function<wxWindow*(wxWindow* parent, PageHostContext& context)> page;
  std::function<int(wxWindow* parent, PageHostContext& context)> dialog;
};

const std::vector<HostEntry>& HostEntries();

}  // namespace vq_test

#endif  // VQ_TESTS_GUI_PAGE_HOST_H
