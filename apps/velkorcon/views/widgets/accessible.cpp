// SPDX-License-Identifier: Apache-2.0
#include "widgets/accessible.h"

#include <gtk/gtk.h>
#include <wx/window.h>

namespace velkorcon {

// Reaches through a wxWidgets window to its GTK widget and the widget's ATK object, and sets the
// role and name there. The native widget must already exist, because a null at any step ends the
// call with nothing changed.
void SetAccessible(wxWindow* window, AccessibleRole role, const wxString& name) {
  if (window == nullptr) return;
  GtkWidget* widget = static_cast<GtkWidget*>(window->GetHandle());
  if (widget == nullptr) return;
  AtkObject* object = gtk_widget_get_accessible(widget);
  if (object == nullptr) return;
  AtkRole atk = ATK_ROLE_PUSH_BUTTON;
  switch (role) {
    case AccessibleRole::kPushButton: atk = ATK_ROLE_PUSH_BUTTON; break;
    case AccessibleRole::kEntry: atk = ATK_ROLE_ENTRY; break;
    case AccessibleRole::kPasswordEntry: atk = ATK_ROLE_PASSWORD_TEXT; break;
  }
  atk_object_set_role(object, atk);
  atk_object_set_name(object, name.utf8_str());
}

}  // namespace velkorcon
