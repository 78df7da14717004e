// SPDX-License-Identifier: Apache-2.0
// accessible.h - what screen readers (and the GUI tests) learn of the
// console's own controls: a control that paints itself gets the role and the
// name a native one would have.
#ifndef VELKORCON_ACCESSIBLE_H
#define VELKORCON_ACCESSIBLE_H

#include <wx/string.h>

class wxWindow;

namespace velkorcon {

enum class AccessibleRole { kPushButton, kEntry, kPasswordEntry };

// Sets the role and name of the window's own widget (after it is created).
void SetAccessible(wxWindow* window, AccessibleRole role, const wxString& name);

}  // namespace velkorcon

#endif  // VELKORCON_ACCESSIBLE_H
