// wx_screen.h - what the widget tests read back from the display: a window
// shown and painted, the pixels it put on the X server, and the events of
// the window thread run until a condition holds.
#ifndef VQ_TEST_WX_SCREEN_H
#define VQ_TEST_WX_SCREEN_H

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/colour.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

// Colours print as RGB in test failures.
inline void PrintTo(const wxColour& colour, std::ostream* os) {
  *os << "RGB(" << int(colour.Red()) << ", " << int(colour.Green()) << ", " << int(colour.Blue()) << ")";
}

namespace vq_test {

// Runs pending events (paints, timers) until `done` holds or 3 s pass.
inline bool RunEventsUntil(const std::function<bool()>& done, int timeout_ms = 3000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    wxTheApp->ProcessPendingEvents();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Lets the display catch up: every pending event and repaint is handled.
inline void Settle(int ms = 150) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  RunEventsUntil([&] { return std::chrono::steady_clock::now() > until; }, ms + 100);
}

// The colour the X server holds at (x, y) of the window's own area.
inline wxColour ScreenPixel(wxWindow* window, int x, int y) {
  window->Refresh();
  window->Update();
  Settle(50);
  GtkWidget* widget = static_cast<GtkWidget*>(window->GetHandle());
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr) return wxColour();
  // A widget without a window of its own draws into its parent's.
  GtkAllocation box;
  gtk_widget_get_allocation(widget, &box);
  const bool own = gtk_widget_get_has_window(widget);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, (own ? 0 : box.x) + x, (own ? 0 : box.y) + y, 1, 1);
  if (pixbuf == nullptr) return wxColour();
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
  wxColour colour(p[0], p[1], p[2]);
  g_object_unref(pixbuf);
  return colour;
}

}  // namespace vq_test

#endif  // VQ_TEST_WX_SCREEN_H
