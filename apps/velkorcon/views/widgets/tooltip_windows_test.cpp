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
  // A menu's window and a list dropped from a control are as nameless: a
  // search by the title met an open menu's window before the main window.
  Popup menu;
  Make(&menu, GDK_WINDOW_TYPE_HINT_POPUP_MENU, *frame);
  ASSERT_NE(gtk_window_get_title(GTK_WINDOW(menu.widget)), nullptr) << "the menu keeps the program's name";
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(menu.widget)), "");
  Popup list;
  Make(&list, GDK_WINDOW_TYPE_HINT_COMBO, *frame);
  ASSERT_NE(gtk_window_get_title(GTK_WINDOW(list.widget)), nullptr) << "the list keeps the program's name";
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(list.widget)), "");
  // Any other window of the toolkit's keeps what it was given.
  Popup other;
  Make(&other, GDK_WINDOW_TYPE_HINT_UTILITY, *frame);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(other.widget)), nullptr);

  gtk_widget_show(tip.widget);
  for (int round = 1; round <= 3; ++round) {
    DeliverClose(tip.widget);
    EXPECT_EQ(closes, round) << "the close addressed to the tip did not reach the window it shows over";
    EXPECT_FALSE(tip.destroyed) << "the tip's window was destroyed: its control shows no tip again";
    if (tip.destroyed) break;
  }
  // A close addressed to a menu's window: the toolkit destroyed it, and the
  // program's menu with it, and the close was lost.
  gtk_widget_show(menu.widget);
  DeliverClose(menu.widget);
  EXPECT_EQ(closes, 4) << "the close addressed to the menu did not reach the window it shows over";
  EXPECT_FALSE(menu.destroyed) << "the menu's window was destroyed";
  // A close of the frame itself is untouched.
  DeliverClose(GTK_WIDGET(frame->GetHandle()));
  EXPECT_EQ(closes, 5);

  for (Popup* popup : {&tip, &menu, &list, &other}) {
    if (!popup->destroyed) gtk_widget_destroy(popup->widget);
    g_object_unref(popup->widget);
  }
  frame->Destroy();
  RunPending();
}

}  // namespace
}  // namespace velkorcon
