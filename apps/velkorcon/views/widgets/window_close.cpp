// SPDX-License-Identifier: Apache-2.0
#include "widgets/window_close.h"

#include <wx/evtloop.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <vector>

namespace velkorcon {
namespace {

struct KeptWindow {
  wxWeakRef<wxTopLevelWindow> window;
  GtkWidget* widget;
};

std::vector<KeptWindow*>& Kept() {
  static std::vector<KeptWindow*> kept;
  return kept;
}

KeptWindow* KeptFor(GtkWidget* widget) {
  for (KeptWindow* kept : Kept())
    if (kept->widget == widget && kept->window) return kept;
  return nullptr;
}

// The window a close read from the display is for: a kept window, or the
// kept window a tooltip shows over (a close addressed to the tip is that
// window's, and the toolkit would drop it under a grab as well).
KeptWindow* CloseIsFor(const GdkEvent* event) {
  if (event->type != GDK_DELETE || event->any.window == nullptr) return nullptr;
  gpointer data = nullptr;
  gdk_window_get_user_data(event->any.window, &data);
  if (data == nullptr || !GTK_IS_WINDOW(data)) return nullptr;
  auto* window = GTK_WINDOW(data);
  if (KeptWindow* kept = KeptFor(GTK_WIDGET(window))) return kept;
  if (gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_TOOLTIP) return nullptr;
  GtkWindow* owner = gtk_window_get_transient_for(window);
  return owner != nullptr && gtk_widget_get_visible(GTK_WIDGET(owner)) ? KeptFor(GTK_WIDGET(owner)) : nullptr;
}

// A close read for a bare display window of a widget inside a short-lived
// window (an open menu's grab window): the toolkit passes it to no one, as
// that widget is no window; it is the close of the short-lived window.
GtkWindow* PopupHoldingCloseOf(const GdkEvent* event) {
  if (event->type != GDK_DELETE || event->any.window == nullptr) return nullptr;
  gpointer data = nullptr;
  gdk_window_get_user_data(event->any.window, &data);
  if (data == nullptr || !GTK_IS_WIDGET(data) || GTK_IS_WINDOW(data)) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(data));
  if (top == nullptr || !GTK_IS_WINDOW(top)) return nullptr;
  return gtk_window_get_window_type(GTK_WINDOW(top)) == GTK_WINDOW_POPUP ? GTK_WINDOW(top) : nullptr;
}

// As the frame's own handler does on a close, without its drop: it takes a
// close only while no modal dialog runs and the frame is enabled, and the
// toolkit before it delivers none while another window holds the grab.
void AskToClose(KeptWindow* kept) {
  wxWeakRef<wxTopLevelWindow> window = kept->window;
  if (window) window->Close(false);
}

// Every event read from the display comes here first: the manager's close of
// a kept window is taken here, every time, so that it has one road whether or
// not a modal window holds the grab.
void OnDisplayEvent(GdkEvent* event, gpointer) {
  if (KeptWindow* kept = CloseIsFor(event)) {
    AskToClose(kept);
    return;
  }
  if (GtkWindow* popup = PopupHoldingCloseOf(event)) {
    gboolean taken = FALSE;
    g_signal_emit_by_name(popup, "delete-event", event, &taken);
    return;
  }
  gtk_main_do_event(event);
}

// The toolkit's yields put the toolkit's own event function back when they
// end (and use one of theirs while they run, which is left alone): it is
// put back before each turn of whichever loop runs, as sources are prepared
// before any event is dispatched. The highest priority is prepared first,
// whatever else is ready.
gboolean Prepare(GSource*, gint* timeout) {
  *timeout = -1;
  const wxEventLoopBase* active = wxEventLoopBase::GetActive();
  if (!Kept().empty() && (active == nullptr || !active->IsYielding())) {
    gdk_event_handler_set(OnDisplayEvent, nullptr, nullptr);
  }
  return FALSE;
}
gboolean Check(GSource*) { return FALSE; }
gboolean Dispatch(GSource*, GSourceFunc, gpointer) { return TRUE; }

GSourceFuncs kKeeper = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};

void StartKeeping() {
  static bool started = false;
  if (started) return;
  started = true;
  GSource* source = g_source_new(&kKeeper, sizeof(GSource));
  g_source_set_priority(source, G_PRIORITY_HIGH - 100);
  g_source_set_name(source, "velkorcon window closes");
  g_source_attach(source, nullptr);
  g_source_unref(source);
  gdk_event_handler_set(OnDisplayEvent, nullptr, nullptr);
}

}  // namespace

void KeepClosesOf(wxTopLevelWindow* window) {
  if (window == nullptr || window->GetHandle() == nullptr) return;
  StartKeeping();
  auto* kept = new KeptWindow{window, window->GetHandle()};
  Kept().push_back(kept);
  window->Bind(wxEVT_DESTROY, [window, kept](wxWindowDestroyEvent& event) {
    event.Skip();
    if (event.GetEventObject() != window) return;
    std::erase(Kept(), kept);
    delete kept;
  });
}

void AskWindowToClose(GtkWindow* owner) {
  if (KeptWindow* kept = KeptFor(GTK_WIDGET(owner))) {
    AskToClose(kept);
    return;
  }
  gtk_window_close(owner);
}

}  // namespace velkorcon
