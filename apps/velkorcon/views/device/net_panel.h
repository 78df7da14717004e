// SPDX-License-Identifier: Apache-2.0
// net_panel.h - the "Network Settings" page of device management: the
// addresses, mask, gateway and name servers the device reports. Only the
// portable model may change them here: Static or DHCP, then Apply sends the
// new settings, waits for the device on its new address and logs in again.
#ifndef VELKORCON_NET_PANEL_H
#define VELKORCON_NET_PANEL_H

#include <wx/panel.h>

#include <array>
#include <functional>
#include <vector>

#include "window/device_page_parts.h"
#include "device/remote_commands.h"

class wxRadioButton;

namespace velkorcon {

class wxCustomButton;
class wxCustomTextCtrl;

enum NetPanelIds {
  kIdNetAddress = 10000,
  kIdNetSecondAddress = 10001,
  kIdNetMask = 10002,
  kIdNetGateway = 10003,
  kIdNetDns = 10004,
  kIdNetSecondDns = 10005,
  kIdNetStatic = 10059,
  kIdNetDhcp = 10058,
};

class NetPanel : public wxPanel {
 public:
  NetPanel(wxWindow* parent, const DevicePageParts& parts);
  ~NetPanel() override;

  void Build();
  void LoadSettings();
  void LoadNic();
  void LoadDns();
  void ApplySettings(wxCommandEvent& event);
  void OnModeChanged(wxCommandEvent& event);

  // For the tests: the field by its id, the radios and the Apply button
  // (null on models other than the portable one).
  wxCustomTextCtrl* Field(int id) const;
  wxRadioButton* StaticRadio() const { return staticRadio; }
  wxRadioButton* DhcpRadio() const { return dhcpRadio; }
  wxCustomButton* ApplyButton() const { return applyButton; }
  // The DHCP apply's pause and discovery; tests give their own.
  void SetDhcpFollow(std::function<void(int)> sleep_ms, std::function<std::vector<SLP_SRVR_INFO>()> discover);

 private:
  bool BuildCommands(std::string* nic, std::string* dns);
  NetFields ReadFields() const;
  void WriteFields(const NetFields& fields);
  void DisableTextFields();
  void EnableTextFields();
  bool IsDhcp() const;

  DevicePageParts parts;
  MIClient& miClient;
  std::array<wxCustomTextCtrl*, 6> fields{};
  wxRadioButton* staticRadio = nullptr;
  wxRadioButton* dhcpRadio = nullptr;
  wxCustomButton* applyButton = nullptr;
  std::function<void(int)> sleepMs;
  std::function<std::vector<SLP_SRVR_INFO>()> discover;
};

}  // namespace velkorcon

#endif  // VELKORCON_NET_PANEL_H
