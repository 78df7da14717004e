// SPDX-License-Identifier: Apache-2.0
#include "widgets/tooltip_windows.h"

#include <gtk/gtk.h>

#include "widgets/window_close.h"

namespace velkorcon {
namespace {

constexpr char kSeen[] = "velkorcon-tooltip-window";
constexpr char kOwner[] = "velkorcon-popup-owner";

// The toolkit's own short-lived windows: a control's tip, a menu, a list
// dropped from a control. A context menu's window is made before it is
// told it is a menu's (when it first pops up): it holds the menu.
bool IsPopupWindow(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child != nullptr && GTK_IS_MENU(child)) return true;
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
  if (top != nullptr && GTK_IS_WINDOW(top) && GTK_WINDOW(top) != popup) return GTK_WINDOW(top);
  // A context menu hangs from no window: it shows over the window that had
  // the focus when it opened, seen then.
  gpointer seen = g_object_get_data(G_OBJECT(popup), kOwner);
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next)
    if (at->data == seen) found = GTK_WINDOW(at->data);
  g_list_free(windows);
  return found;
}

// The window of ours that has the focus: the one a menu opening from no
// window shows over.
GtkWindow* ActiveWindow() {
  GtkWindow* active = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr && active == nullptr; at = at->next) {
    auto* window = GTK_WINDOW(at->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        gtk_window_is_active(window))
      active = window;
  }
  g_list_free(windows);
  return active;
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

GtkWindow* PopupWindowOf(const GValue* values, guint count) {
  if (count < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return nullptr;
  auto* object = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (object == nullptr || !GTK_IS_WINDOW(object)) return nullptr;
  return IsPopupWindow(GTK_WINDOW(object)) ? GTK_WINDOW(object) : nullptr;
}

void Adopt(GtkWindow* window) {
  auto* object = G_OBJECT(window);
  if (g_object_get_data(object, kSeen) != nullptr) return;
  g_object_set_data(object, kSeen, GINT_TO_POINTER(1));
  // Without a title of its own the window carries the program's name, which
  // the main window's title starts with.
  gtk_window_set_title(window, "");
  g_signal_connect(object, "delete-event", G_CALLBACK(OnPopupClose), nullptr);
}

gboolean OnRealize(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (GtkWindow* window = PopupWindowOf(values, count)) Adopt(window);
  return TRUE;  // stays installed for the windows made later
}

// A menu that hangs from no menu bar takes its grab through a window of its
// own, made each time it pops up and shown while it is open: a bare display
// window that carries the program's name as well, and whose close the
// display passes to the menu.
gboolean OnMap(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  GtkWindow* window = PopupWindowOf(values, count);
  if (window == nullptr) return TRUE;
  Adopt(window);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child != nullptr && GTK_IS_MENU(child)) {
    g_object_set_data(G_OBJECT(window), kOwner, ActiveWindow());
    auto* grab = static_cast<GdkWindow*>(g_object_get_data(G_OBJECT(child), "gtk-menu-transfer-window"));
    if (grab != nullptr && GDK_IS_WINDOW(grab)) gdk_window_set_title(grab, "");
  }
  return TRUE;
}

}  // namespace

void InstallTooltipWindows() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // The type must exist before its signal can be looked up.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WINDOW));
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, OnRealize, nullptr, nullptr);
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, OnMap, nullptr, nullptr);
}

}  // namespace velkorcon
