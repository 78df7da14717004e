// SPDX-License-Identifier: Apache-2.0
// A window's close sent as the window manager sends it (a WM_DELETE_WINDOW
// client message through the X server), while another window of the program
// holds the toolkit's grab as a modal dialog or box does.
#include "widgets/window_close.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/utils.h>

#include <chrono>
#include <functional>

namespace velkorcon {
namespace {

void RunPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (wxTheApp != nullptr) wxTheApp->ProcessPendingEvents();
}

// Turns the loop until `done` or a bound a busy machine meets.
bool RunUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    if (wxTheApp != nullptr) wxTheApp->ProcessPendingEvents();
  }
  return done();
}

// The message a window manager sends for a close box, through the server.
void SendManagersClose(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(gdk_x11_get_xatom_by_name_for_display(display, "WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
  XFlush(x);
}

struct Closes {
  int count = 0;
  void Count(wxFrame* frame) {
    frame->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
      ++count;
      if (event.CanVeto()) event.Veto();
    });
  }
};

struct Windows {
  wxFrame* main = new wxFrame(nullptr, wxID_ANY, "VELKORcon - closes");
  wxFrame* box = new wxFrame(nullptr, wxID_ANY, "a modal box");
  Windows() {
    main->Show();
    box->Show();
    RunPending();
  }
  ~Windows() {
    main->Destroy();
    box->Destroy();
    RunPending();
  }
};

TEST(WindowClose, TheManagersCloseReachesTheWindowUnderAnotherWindowsGrab) {
  Windows windows;
  Closes closes;
  closes.Count(windows.main);
  KeepClosesOf(windows.main);

  // No grab: one close per message, never two.
  SendManagersClose(GTK_WIDGET(windows.main->GetHandle()));
  EXPECT_TRUE(RunUntil([&] { return closes.count == 1; })) << closes.count;
  RunPending();
  EXPECT_EQ(closes.count, 1);

  // A modal window holds the grab: the toolkit would drop the close.
  gtk_grab_add(GTK_WIDGET(windows.box->GetHandle()));
  for (int round = 2; round <= 3; ++round) {
    // A yield of the toolkit's own puts its event function back at its end.
    if (round == 3) wxTheApp->Yield(true);
    SendManagersClose(GTK_WIDGET(windows.main->GetHandle()));
    EXPECT_TRUE(RunUntil([&] { return closes.count == round; })) << "the close under the grab was dropped";
  }
  // A close addressed to the window through the program (a tooltip's) as well.
  AskWindowToClose(GTK_WINDOW(windows.main->GetHandle()));
  EXPECT_TRUE(RunUntil([&] { return closes.count == 4; })) << "the close passed on under the grab was dropped";
  // The manager's close addressed to a tooltip shown over the window.
  GtkWidget* tip = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_type_hint(GTK_WINDOW(tip), GDK_WINDOW_TYPE_HINT_TOOLTIP);
  gtk_window_set_transient_for(GTK_WINDOW(tip), GTK_WINDOW(windows.main->GetHandle()));
  gtk_widget_show(tip);
  RunPending();
  SendManagersClose(tip);
  EXPECT_TRUE(RunUntil([&] { return closes.count == 5; })) << "the close of the tip under the grab was dropped";
  gtk_widget_destroy(tip);
  gtk_grab_remove(GTK_WIDGET(windows.box->GetHandle()));
  RunPending();
  EXPECT_EQ(closes.count, 5);
}

TEST(WindowClose, AWindowNotKeptIsLeftToTheToolkit) {
  Windows windows;
  Closes closes;
  closes.Count(windows.box);
  KeepClosesOf(windows.main);
  SendManagersClose(GTK_WIDGET(windows.box->GetHandle()));
  EXPECT_TRUE(RunUntil([&] { return closes.count == 1; }));
}

}  // namespace
}  // namespace velkorcon
