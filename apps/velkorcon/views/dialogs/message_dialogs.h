// SPDX-License-Identifier: Apache-2.0
// message_dialogs.h - the console's two small themed dialogs: a message with
// a picture, and the "Connect HSM" chooser that names the HSM the console is
// about to connect to.
#ifndef VELKORCON_MESSAGE_DIALOGS_H
#define VELKORCON_MESSAGE_DIALOGS_H

#include <wx/bitmap.h>
#include <wx/dialog.h>

class wxStaticText;

namespace velkorcon {

struct MIClient;

// The network chooser of HSM selection: the HSMs found on the network, those
// connected to before and "Enter your HSM IP" (which asks for an address,
// offering the stored one). Fills the record's address, and for a listed HSM
// its serial and model. false when the person cancels either dialog.
bool ChooseHsmAddress(wxWindow* parent, MIClient* record);

// The chooser's answers: connect, another HSM, cancel (or the close box).
inline constexpr int kChooserConnect = wxID_OK;        // 5100
inline constexpr int kChooserCancel = wxID_CANCEL;     // 5101
inline constexpr int kChooserAnother = wxID_YES;       // 5103

class CustomMsgDlg : public wxDialog {
 public:
  CustomMsgDlg(wxWindow* parent, const wxBitmap& bitmap, const wxString& title, const wxString& message);
};

class CustomMessageDialog : public wxDialog {
 public:
  CustomMessageDialog(wxWindow* parent, const wxString& hsm, const wxString& serial, const wxString& alias);
  int ShowModal() override;

  wxStaticText* GetHsmLine() const { return hsmLine; }
  wxStaticText* GetSerialLine() const { return serialLine; }

 private:
  wxString hsmText;
  wxString serialText;
  wxString aliasText;
  wxStaticText* hsmLine = nullptr;
  wxStaticText* serialLine = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_MESSAGE_DIALOGS_H
