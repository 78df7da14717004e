// SPDX-License-Identifier: Apache-2.0
#include "device/wait_for_mi.h"

#include <chrono>
#include <future>
#include <vector>

#include <wx/accel.h>
#include <wx/dialog.h>
#include <wx/time.h>
#include <wx/utils.h>

#include "device/mi_wait_loop.h"

namespace velkorcon {
namespace {

wxString KindMessage(int kind) {
  switch (kind) {
    case 0:
      return _("Waiting for HSM to reset it's database...");
    case 1:
      return _("Waiting for HSM to change it's mode...");
    case 2:
      return _("Waiting for HSM to reboot...");
    case 3:
      return _("Waiting for HSM to apply all network settings...");
    default:
      return wxString();
  }
}

class DialogSteps final : public MiWaitSteps {
 public:
  DialogSteps(waitforMI* dialog, const std::string& address, const wxString& message)
      : dialog_(dialog), address_(address), message_(message) {}
  int64_t NowMs() override { return wxGetLocalTimeMillis().GetValue(); }
  bool Pulse() override { return dialog_->Pulse(message_); }
  void SleepMs(int ms) override { wxMilliSleep(static_cast<unsigned long>(ms)); }
  // The probe waits on the device on a thread of its own (where a device
  // exchange runs in place), while this dialog keeps pulsing: its Cancel
  // and Ctrl+F4 are taken during a probe, where the window-wide wait would
  // drop them; the wait ends once that probe is over (its read bound).
  bool Probe() override {
    std::future<bool> probe = std::async(std::launch::async, [address = address_] { return MiProbeHost(address); });
    while (probe.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready) Pulse();
    return probe.get();
  }
  bool Aborted() override { return dialog_->aborted(); }

 private:
  waitforMI* dialog_;
  std::string address_;
  wxString message_;
};

}  // namespace

waitforMI::waitforMI(wxWindow* parent, const MIClient& record, const wxString& title, int kind)
    // The first text sizes the dialog for the later message.
    // The wait for new network settings may never end (a device that did
    // not take its new address): a Cancel, and its close box ends it too.
    : wxGenericProgressDialog(title, wxString(' ', 100) + "\n\n\n\n", 100, parent,
                              wxPD_AUTO_HIDE | wxPD_ELAPSED_TIME | wxPD_SMOOTH | (kind == 3 ? wxPD_CAN_ABORT : 0)),
      abort_(false),
      top_(parent != nullptr ? wxGetTopLevelParent(parent) : nullptr) {
  // Not a box that holds every window: the main window under it stays
  // closable for the whole wait (its controls are off while WaitForHsm
  // runs). A dialog under it (the firmware update, the first-boot wizard)
  // stays held: its close belongs to the operation that waits here.
  if (top_ && dynamic_cast<wxDialog*>(top_.get()) == nullptr) {
    top_->Enable();
  } else {
    top_ = nullptr;
  }
  record_.CopyFrom(record);
  message_ = KindMessage(kind);
  wxAcceleratorEntry entry(wxACCEL_CTRL, WXK_F4, wxID_CANCEL);
  SetAcceleratorTable(wxAcceleratorTable(1, &entry));
  Bind(wxEVT_MENU, &waitforMI::OnAbort, this, wxID_CANCEL);
}

// The copy shares the caller's connection: it is left open for the caller.
waitforMI::~waitforMI() = default;

void waitforMI::OnAbort(wxCommandEvent&) {
  abort_ = true;
  SetReturnCode(wxID_CANCEL);
  Hide();
}

MiWaitEnd waitforMI::WaitForHsm(int64_t bound_ms) {
  // No click of the window starts other work while the device restarts.
  std::vector<wxWindowRef> disabled;
  if (top_) {
    for (wxWindow* child : top_->GetChildren()) {
      if (child->IsTopLevel() || !child->IsThisEnabled()) continue;
      child->Disable();
      disabled.emplace_back(child);
    }
  }
  DialogSteps steps(this, record_.address, message_);
  const MiWaitEnd end = RunMiWaitLoop(steps, bound_ms);
  if (end == MiWaitEnd::kAborted && !abort_) {
    // Its Cancel or its close box, as Ctrl+F4.
    abort_ = true;
    SetReturnCode(wxID_CANCEL);
  }
  Update(100, message_);
  for (wxWindowRef& child : disabled) {
    if (child) child->Enable();
  }
  return end;
}

}  // namespace velkorcon
