// SPDX-License-Identifier: Apache-2.0
#include "widgets/window_close.h"

#include <wx/evtloop.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <algorithm>
#include <deque>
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

// The input held for works no person started (HeldInput), window thread only.
struct InputHold {
  int holds = 0;          // HeldInput objects alive
  int waits = 0;          // works over whose handler still runs (WaitForHandler)
  // Of those, the ones whose handler was already running when what is held
  // now began to be held (a handler that ran a work and then opened a dialog,
  // in whose loop the hold began): the held input never waits for them, or
  // it would wait for the dialog it is meant for.
  int outer_waits = 0;
  bool taking = false;    // whether input is held now
  std::vector<const GtkWidget*> windows;  // the toplevels there when it began; compared only
  std::deque<GdkEvent*> held;             // copies, oldest first
};
InputHold& Hold() {
  static InputHold hold;
  return hold;
}

bool IsInput(GdkEventType type) {
  switch (type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
      return true;
    default:
      return false;
  }
}

// Whether `event` is input for a window that was there when the hold began.
// Between works, while the handler that ran them still runs, input read (a
// loop of a box it opens) queues behind what was held: nothing overtakes it.
bool HeldBack(const GdkEvent* event) {
  const InputHold& hold = Hold();
  const bool queueing = hold.taking || (hold.holds == 0 && hold.waits > hold.outer_waits && !hold.held.empty());
  if (!queueing || !IsInput(event->type) || event->any.window == nullptr) return false;
  gpointer data = nullptr;
  gdk_window_get_user_data(event->any.window, &data);
  if (data == nullptr || !GTK_IS_WIDGET(data)) return false;
  const GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(data));
  return std::find(hold.windows.begin(), hold.windows.end(), top) != hold.windows.end();
}

// Hands the held input over, oldest first, once no hold is left and no
// handler that ran a work still runs (a click handed over between two reads
// of a re-paging would find the page half made). Each is taken off the list
// before it is handed over: a handler that runs a loop of its own (a box a
// key opened) hands the rest over there, still before the events read after
// them.
void HandOverHeld() {
  InputHold& hold = Hold();
  while (hold.holds == 0 && hold.waits <= hold.outer_waits && !hold.held.empty()) {
    GdkEvent* event = hold.held.front();
    hold.held.pop_front();
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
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
  if (HeldBack(event)) {
    Hold().held.push_back(gdk_event_copy(event));
    return;
  }
  HandOverHeld();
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
  if ((!Kept().empty() || Hold().holds > 0 || Hold().waits > 0) && (active == nullptr || !active->IsYielding())) {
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

HeldInput::HeldInput(bool take) {
  StartKeeping();
  InputHold& hold = Hold();
  if (hold.holds++ > 0) return;
  // What is held already keeps the handlers it waits for.
  if (hold.held.empty()) hold.outer_waits = hold.waits;
  hold.taking = take;
  hold.windows.clear();
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) hold.windows.push_back(GTK_WIDGET(item->data));
  g_list_free(windows);
}

HeldInput::~HeldInput() {
  InputHold& hold = Hold();
  if (--hold.holds > 0) return;
  hold.taking = false;
  if (hold.waits > hold.outer_waits) return;
  hold.windows.clear();
  HandOverHeld();
}

void HeldInput::WaitForHandler() { ++Hold().waits; }

void HeldInput::HandlerEnded() {
  InputHold& hold = Hold();
  if (hold.waits > 0) --hold.waits;
  hold.outer_waits = std::min(hold.outer_waits, hold.waits);
  if (hold.holds > 0 || hold.waits > hold.outer_waits) return;
  hold.taking = false;
  hold.windows.clear();
  HandOverHeld();
}

void HeldInput::StopTaking() { Hold().taking = false; }

size_t HeldInput::Count() { return Hold().held.size(); }

void AskWindowToClose(GtkWindow* owner) {
  if (KeptWindow* kept = KeptFor(GTK_WIDGET(owner))) {
    AskToClose(kept);
    return;
  }
  gtk_window_close(owner);
}

}  // namespace velkorcon
