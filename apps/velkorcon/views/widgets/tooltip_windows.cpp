// SPDX-License-Identifier: Apache-2.0
#include "widgets/tooltip_windows.h"

#include <gtk/gtk.h>

#include "widgets/window_close.h"

namespace velkorcon {
namespace {

constexpr char kSeen[] = "velkorcon-tooltip-window";

// The toolkit's own short-lived windows: a control's tip, a menu, a list
// dropped from a control.
bool IsPopupWindow(GtkWindow* window) {
  switch (gtk_window_get_type_hint(window)) {
    case GDK_WINDOW_TYPE_HINT_TOOLTIP:
    case GDK_WINDOW_TYPE_HINT_POPUP_MENU:
    case GDK_WINDOW_TYPE_HINT_DROPDOWN_MENU:
    case GDK_WINDOW_TYPE_HINT_COMBO:
      return true;
    default:
      return false;
  }
}

// The menu shell a menu hangs from at the top (the menu bar, or a context
// menu itself): cancelling it closes the whole chain of open menus.
GtkMenuShell* RootMenuShell(GtkWidget* shell) {
  while (GTK_IS_MENU(shell)) {
    GtkWidget* item = gtk_menu_get_attach_widget(GTK_MENU(shell));
    GtkWidget* parent = item != nullptr ? gtk_widget_get_parent(item) : nullptr;
    if (parent == nullptr || !GTK_IS_MENU_SHELL(parent)) break;
    shell = parent;
  }
  return GTK_IS_MENU_SHELL(shell) ? GTK_MENU_SHELL(shell) : nullptr;
}

// An open menu holds the toolkit's grab, and the toolkit drops a close
// addressed to any other window while a grab is held elsewhere: the menu is
// closed first, as a click outside it would, so the close passed on reaches
// its window. A modal box's grab is left alone: the box keeps the close, as
// it keeps every other input, until it is answered.
void CloseOpenMenu(GtkWindow* window) {
  GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(window));
  if (grab == nullptr) grab = gtk_grab_get_current();
  if (grab == nullptr) return;
  if (GTK_IS_WINDOW(grab) && gtk_bin_get_child(GTK_BIN(grab)) != nullptr) grab = gtk_bin_get_child(GTK_BIN(grab));
  if (!GTK_IS_MENU_SHELL(grab)) return;
  if (GtkMenuShell* root = RootMenuShell(grab)) gtk_menu_shell_cancel(root);
}

// The window a short-lived window shows for.
GtkWindow* OwnerOf(GtkWindow* popup) {
  GtkWindow* owner = gtk_window_get_transient_for(popup);
  if (owner != nullptr) return owner;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(popup));
  GtkWidget* attach = child != nullptr && GTK_IS_MENU(child) ? gtk_menu_get_attach_widget(GTK_MENU(child)) : nullptr;
  GtkWidget* top = attach != nullptr ? gtk_widget_get_toplevel(attach) : nullptr;
  return top != nullptr && GTK_IS_WINDOW(top) && GTK_WINDOW(top) != popup ? GTK_WINDOW(top) : nullptr;
}

// The toolkit destroys a window whose close nobody takes: for its tooltip
// window that is for good (the control never shows its tip again), for a
// menu's window the menu is gone under the program that still uses it, and
// the person who asked the console to close got nothing. The short-lived
// window shows over one window of ours: an open menu is closed, and that
// window is asked as a close the window manager sends it is asked, so a
// modal box shown over it answers the close as it answers that one.
gboolean OnPopupClose(GtkWidget* widget, GdkEvent*, gpointer) {
  GtkWindow* owner = OwnerOf(GTK_WINDOW(widget));
  CloseOpenMenu(GTK_WINDOW(widget));
  if (owner != nullptr && gtk_widget_get_visible(GTK_WIDGET(owner))) AskWindowToClose(owner);
  return TRUE;
}

gboolean OnRealize(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
  auto* object = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (object == nullptr || !GTK_IS_WINDOW(object)) return TRUE;
  auto* window = GTK_WINDOW(object);
  if (!IsPopupWindow(window)) return TRUE;
  if (g_object_get_data(object, kSeen) != nullptr) return TRUE;
  g_object_set_data(object, kSeen, GINT_TO_POINTER(1));
  // Without a title of its own the window carries the program's name, which
  // the main window's title starts with.
  gtk_window_set_title(window, "");
  g_signal_connect(object, "delete-event", G_CALLBACK(OnPopupClose), nullptr);
  return TRUE;  // stays installed for the windows made later
}

}  // namespace

void InstallTooltipWindows() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // The type must exist before its signal can be looked up.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WINDOW));
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, OnRealize, nullptr, nullptr);
}

}  // namespace velkorcon
