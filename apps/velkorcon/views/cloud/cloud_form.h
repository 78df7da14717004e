// SPDX-License-Identifier: Apache-2.0
// The head and the read-only rows the cloud pages share.
#ifndef VELKORCON_VIEWS_CLOUD_CLOUD_FORM_H
#define VELKORCON_VIEWS_CLOUD_CLOUD_FORM_H

#include <wx/gbsizer.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "widgets/theme.h"

namespace velkorcon {

// The cloud picture between its margins, at the top of the page.
inline void AddCloudPageHead(wxWindow* page, wxSizer* sizer, const char* picture) {
  sizer->Add(0, 60, 0, 0, 0);
  sizer->Add(ThemedPicture(page, picture), 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  sizer->Add(0, 30, 0, 0, 0);
}

// One "label: value" row of the form, the value read-only.
inline wxTextCtrl* AddReadOnlyRow(wxWindow* page, wxGridBagSizer* form, int row, const wxString& text,
                                  wxStaticText** label = nullptr) {
  const int cell = wxALL | wxALIGN_CENTER_VERTICAL;
  auto* name = new wxStaticText(page, wxID_ANY, text);
  auto* value = new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(180, -1),
                               wxTE_READONLY | wxBORDER_NONE);
  form->Add(name, wxGBPosition(row, 0), wxGBSpan(1, 1), cell, 5);
  form->Add(value, wxGBPosition(row, 1), wxGBSpan(1, 1), cell, 5);
  if (label != nullptr) *label = name;
  return value;
}

}  // namespace velkorcon

#endif  // VELKORCON_VIEWS_CLOUD_CLOUD_FORM_H
