// SPDX-License-Identifier: Apache-2.0
// first_boot_wiz.h - the first-boot wizard of the portable model and its
// pages. Which pages a device gets, the password and shadow rules and each
// page's work on the device are the logic's (first_boot.h); the pages here
// hold the controls and steer the wizard's Next and Back buttons.
#ifndef VELKORCON_FIRST_BOOT_WIZ_H
#define VELKORCON_FIRST_BOOT_WIZ_H

#include <wx/stattext.h>
#include <wx/wizard.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_account.h"
#include "device/first_boot.h"
#include "device/mi_client.h"
#include "vq_secure.h"

class wxCheckBox;
class wxTextCtrl;

namespace velkorcon {

class wxCustomButton;
class wxCustomTextCtrl;

class FirstBootWiz : public wxWizard {
 public:
  // Builds the chain for the record's mode; the custodian chain already
  // fetches both shadows from the device.
  FirstBootWiz(wxWindow* parent, MIClient* record, CloudAccount* cloud);
  ~FirstBootWiz() override;

  wxWizardPage* GetFirstPage() const { return firstPage; }
  wxWindow* GetNextButton() const { return nextButton; }
  wxWindow* GetBackButton() const { return backButton; }
  std::vector<vq::SecureString>& Shadows() { return shadows; }

  // RunWizard from the first page; false at once without one.
  bool Run();
  void OnCancel(wxWizardEvent& event);

 private:
  wxWizardPage* firstPage = nullptr;
  wxWindow* nextButton = nullptr;
  wxWindow* backButton = nullptr;
  std::vector<vq::SecureString> shadows;
};

// "HSM Tessel IP Address: <address>\nSerial Number: <serial>\n", centred.
void AddDeviceHeader(wxWindow* page, wxSizer* sizer, const wxString& address, const wxString& serial);

class RMPage1 : public wxWizardPageSimple {
 public:
  RMPage1(wxWizard* wizard, MIClient* record);
  ~RMPage1() override;
  void OnBeforePageChanged(wxWizardEvent& event);
};

class RMPage2 : public wxWizardPageSimple {
 public:
  RMPage2(wxWizard* wizard, MIClient* record, wxWindow* next, wxWindow* back);
  ~RMPage2() override;
  void OnPasswordText(wxCommandEvent& event);
  void OnBeforePageChanged(wxWizardEvent& event);

  wxCustomTextCtrl* firstField = nullptr;
  wxCustomTextCtrl* secondField = nullptr;
  wxCheckBox* reportBox = nullptr;
  wxStaticText* explanation = nullptr;

 private:
  MIClient* record;
  wxWindow* next;
  wxWindow* back;
  InitPasswordTaken taken;  // what the device took at an earlier Next
};

class FirmUpdatePage : public wxWizardPageSimple {
 public:
  FirmUpdatePage(wxWizard* wizard, MIClient* record, wxWindow* next, wxWindow* back);
  ~FirmUpdatePage() override;
  void OnStartUpdate(wxCommandEvent& event);
  void OnPageShown(wxWizardEvent& event);

  wxCustomButton* startButton = nullptr;

 private:
  MIClient* record;
  wxWindow* next;
  wxWindow* back;
};

class ChangeUserPage : public wxWizardPageSimple {
 public:
  ChangeUserPage(wxWizard* wizard, wxWindow* back, const std::string& serial, const std::string& address);
  ~ChangeUserPage() override;
  void OnChangePassword(wxCommandEvent& event);
  void OnBeforePageChanged(wxWizardEvent& event);
  void OnPageShown(wxWizardEvent& event);

  wxCustomTextCtrl* newField = nullptr;
  wxCustomTextCtrl* confirmField = nullptr;
  wxCustomButton* changeButton = nullptr;

 private:
  wxWindow* back;
  std::string serial;
  std::string address;  // the device being set up
};

class CloudPage : public wxWizardPageSimple {
 public:
  CloudPage(wxWizard* wizard, CloudAccount* cloud);
  ~CloudPage() override;
  void OnLogin(wxCommandEvent& event);
  CloudAccount* Account() const { return account; }

  wxCustomTextCtrl* emailField = nullptr;
  wxCustomTextCtrl* passwordField = nullptr;
  wxCustomButton* loginButton = nullptr;

 private:
  std::unique_ptr<CloudAccount> own;  // when the wizard got no record
  CloudAccount* account;
};

class WarningPage : public wxWizardPageSimple {
 public:
  WarningPage(wxWizard* wizard, int kind, int custodian, const wxString& address, const wxString& serial);
  ~WarningPage() override;
  const wxString& Text() const { return text; }

 private:
  wxString text;
};

class CustodianPage : public wxWizardPageSimple {
 public:
  CustodianPage(wxWizard* wizard, int step, MIClient* record, std::vector<vq::SecureString>* shadows);
  ~CustodianPage() override;
  void OnPageChanging(wxWizardEvent& event);
  void OnCopyShadow(wxCommandEvent& event);

  wxTextCtrl* shadowField = nullptr;  // steps 1 and 3
  wxCustomButton* copyButton = nullptr;
  wxTextCtrl* firstEntry = nullptr;   // steps 2 and 4
  wxTextCtrl* secondEntry = nullptr;

 private:
  int step;
  MIClient* record;
  std::vector<vq::SecureString>* shadows;
  std::string address;
};

}  // namespace velkorcon

#endif  // VELKORCON_FIRST_BOOT_WIZ_H
