// SPDX-License-Identifier: Apache-2.0
// wait_for_mi.h - the progress dialog shown while a device restarts
// (reboot, database reset, mode change, new network settings). It only
// waits: the caller reconnects and refreshes its record afterwards. The
// main window under it stays closable; its controls are off for the wait.
#ifndef VELKORCON_WAIT_FOR_MI_H
#define VELKORCON_WAIT_FOR_MI_H

#include <wx/progdlg.h>
#include <wx/weakref.h>

#include "device/mi_client.h"
#include "device/mi_wait_loop.h"

namespace velkorcon {

class waitforMI : public wxGenericProgressDialog {
 public:
  // kind: 0 database reset, 1 mode change, 2 reboot, 3 network settings;
  // any other kind shows no message.
  waitforMI(wxWindow* parent, const MIClient& record, const wxString& title, int kind);
  ~waitforMI() override;

  // Returns when the device answers MI_HELLO again, after Ctrl+F4 (and,
  // for network settings, Cancel or the close box), or once `bound_ms`
  // (above 0) passed; then GetReturnCode() is wxID_CANCEL (5101) when the
  // person gave up.
  MiWaitEnd WaitForHsm(int64_t bound_ms = 0);
  void OnAbort(wxCommandEvent& event);

  const wxString& message() const { return message_; }
  bool aborted() const { return abort_; }

 private:
  bool abort_;
  MIClient record_;  // a copy: only its address is used, its connection never closed
  wxString message_;
  wxWindowRef top_;  // the main window under the wait: closable, its controls off
};

}  // namespace velkorcon

#endif
