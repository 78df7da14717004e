// SPDX-License-Identifier: Apache-2.0
#include "widgets/tooltip_windows.h"

#include <gtk/gtk.h>

#include "widgets/window_close.h"

namespace velkorcon {
namespace {

constexpr char kSeen[] = "velkorcon-tooltip-window";

// The toolkit destroys a window whose close nobody takes: for its tooltip
// window that is for good (the control never shows its tip again), and the
// person who asked the console to close got nothing. The tip shows over one
// window of ours (its transient parent): that window is asked, through the
// same path as a close the window manager sends it, so a modal box or a
// grab elsewhere holds it as it holds that one.
gboolean OnTooltipClose(GtkWidget* widget, GdkEvent*, gpointer) {
  GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(widget));
  if (owner != nullptr && gtk_widget_get_visible(GTK_WIDGET(owner))) AskWindowToClose(owner);
  return TRUE;
}

gboolean OnRealize(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
  auto* object = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (object == nullptr || !GTK_IS_WINDOW(object)) return TRUE;
  auto* window = GTK_WINDOW(object);
  if (gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_TOOLTIP) return TRUE;
  if (g_object_get_data(object, kSeen) != nullptr) return TRUE;
  g_object_set_data(object, kSeen, GINT_TO_POINTER(1));
  // Without a title of its own the window carries the program's name, which
  // the main window's title starts with.
  gtk_window_set_title(window, "");
  g_signal_connect(object, "delete-event", G_CALLBACK(OnTooltipClose), nullptr);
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
