// SPDX-License-Identifier: Apache-2.0
// The toolkit's tooltip windows: their name and a close addressed to one, fed
// through the toolkit's own event path as the window manager's close message
// arrives.
#include "widgets/tooltip_windows.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/frame.h>

namespace velkorcon {
namespace {

void RunPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// What GDK makes of a WM_DELETE_WINDOW message for `window`.
void DeliverClose(GtkWidget* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
  RunPending();
}

struct Popup {
  GtkWidget* widget = nullptr;
  bool destroyed = false;
};

void OnDestroyed(GtkWidget*, gpointer data) { static_cast<Popup*>(data)->destroyed = true; }

void Make(Popup* popup, GdkWindowTypeHint hint, wxFrame& owner) {
  popup->widget = gtk_window_new(GTK_WINDOW_POPUP);
  g_object_ref_sink(popup->widget);
  g_signal_connect(popup->widget, "destroy", G_CALLBACK(OnDestroyed), popup);
  gtk_window_set_type_hint(GTK_WINDOW(popup->widget), hint);
  gtk_window_set_transient_for(GTK_WINDOW(popup->widget), GTK_WINDOW(owner.GetHandle()));
  gtk_widget_realize(popup->widget);
}

TEST(TooltipWindows, NamelessAndTheirCloseGoesToTheWindowTheyShowOver) {
  InstallTooltipWindows();
  auto* frame = new wxFrame(nullptr, wxID_ANY, "VELKORcon - tips");
  int closes = 0;
  frame->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& event) {
    ++closes;
    if (event.CanVeto()) event.Veto();
  });
  frame->Show();
  RunPending();

  Popup tip;
  Make(&tip, GDK_WINDOW_TYPE_HINT_TOOLTIP, *frame);
  ASSERT_NE(gtk_window_get_title(GTK_WINDOW(tip.widget)), nullptr) << "the tip keeps the program's name";
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(tip.widget)), "");
  // Any other window of the toolkit's keeps what it was given.
  Popup menu;
  Make(&menu, GDK_WINDOW_TYPE_HINT_POPUP_MENU, *frame);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(menu.widget)), nullptr);

  gtk_widget_show(tip.widget);
  for (int round = 1; round <= 3; ++round) {
    DeliverClose(tip.widget);
    EXPECT_EQ(closes, round) << "the close addressed to the tip did not reach the window it shows over";
    EXPECT_FALSE(tip.destroyed) << "the tip's window was destroyed: its control shows no tip again";
    if (tip.destroyed) break;
  }
  // A close of the frame itself is untouched.
  DeliverClose(GTK_WIDGET(frame->GetHandle()));
  EXPECT_EQ(closes, 4);

  for (Popup* popup : {&tip, &menu}) {
    if (!popup->destroyed) gtk_widget_destroy(popup->widget);
    g_object_unref(popup->widget);
  }
  frame->Destroy();
  RunPending();
}

}  // namespace
}  // namespace velkorcon
