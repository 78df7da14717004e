// SPDX-License-Identifier: Apache-2.0
#include "dialogs/hsm_work_runner.h"

#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/eventfilter.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/thread.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "hsm/hsm_work.h"
#include "widgets/window_close.h"

namespace velkorcon {
namespace {

constexpr int kWatchIntervalMs = 20;
constexpr int kBackgroundGraceMs = 2000;

// A call another thread waits for (the work's question, message or error
// box, a loader's message): the one kind of deferred call that runs while
// the window waits for a work. Held, it could wait for ever: for a work
// that waits for its answer, or for a window that waits for that thread.
class AwaitedCall final : public wxAsyncMethodCallEvent {
 public:
  explicit AwaitedCall(std::function<void()> call) : wxAsyncMethodCallEvent(wxTheApp), call_(std::move(call)) {}
  wxEvent* Clone() const override { return new AwaitedCall(*this); }
  void Execute() override { call_(); }

 private:
  std::function<void()> call_;
};

bool IsInput(wxEventType type) {
  return type == wxEVT_LEFT_DOWN || type == wxEVT_LEFT_UP || type == wxEVT_LEFT_DCLICK || type == wxEVT_RIGHT_DOWN ||
         type == wxEVT_RIGHT_UP || type == wxEVT_RIGHT_DCLICK || type == wxEVT_MIDDLE_DOWN ||
         type == wxEVT_MIDDLE_UP || type == wxEVT_MIDDLE_DCLICK || type == wxEVT_MOUSEWHEEL ||
         type == wxEVT_KEY_DOWN || type == wxEVT_KEY_UP || type == wxEVT_CHAR || type == wxEVT_CHAR_HOOK ||
         type == wxEVT_BUTTON || type == wxEVT_MENU || type == wxEVT_TOGGLEBUTTON || type == wxEVT_CHECKBOX ||
         type == wxEVT_RADIOBUTTON || type == wxEVT_CHOICE || type == wxEVT_COMBOBOX || type == wxEVT_TEXT_ENTER ||
         type == wxEVT_CONTEXT_MENU;
}

using HeldEvents = std::vector<std::pair<wxWeakRef<wxEvtHandler>, std::unique_ptr<wxEvent>>>;

// Queues the held events again, in their order, to the handlers still there.
void QueueAgain(HeldEvents& held) {
  for (auto& [handler, event] : held) {
    if (handler) handler->QueueEvent(event.release());
  }
  held.clear();
}

// The events a work held, waiting for the end of the handler that ran the
// work. The work's end is not that handler's end: the handler goes on with
// the work's result (an OK's "New user" box, its dialog's EndModal), and a
// box's loop hands queued events out. A dialog's close box let go there
// would end the dialog as cancelled under its OK, which ends it again.
//
// So they are queued again at an idle pass (no handler runs then, but for a
// yield) of the loop that was running when the work began, or of a loop
// below it once that loop is gone, while no modal box opened since is up
// (a message box runs no loop of the toolkit's own). Loops are told apart
// by their pointers, never read, and by the GTK main loop's depth: a loop
// deeper than the work's is the handler's own. Each work keeps its own
// list; nothing stays installed once it is handed out.
class HeldUntilHandlerEnds final : public wxEventFilter, public wxModalDialogHook {
 public:
  static void Start(HeldEvents held, const wxEventLoopBase* loop, unsigned level) {
    auto* waiting = new HeldUntilHandlerEnds(std::move(held), loop, level);
    wxEvtHandler::AddFilter(waiting);
    waiting->Register();
    // The handler may return into an idle loop: make sure it looks once.
    wxWakeUpIdle();
  }

  int FilterEvent(wxEvent& event) override {
    if (handed_out_ || !HandlerOver()) return Event_Skip;
    if (event.GetEventType() != wxEVT_IDLE) {
      // An event at the work's depth: the handler may still run it (a hide,
      // a focus change of its EndModal); the next idle pass is after it.
      wxWakeUpIdle();
      return Event_Skip;
    }
    handed_out_ = true;
    Unregister();
    // The person's input first: it was read before anything the work held
    // was let go, and the handler is over, so it finds the page whole.
    HeldInput::HandlerEnded();
    QueueAgain(held_);
    // Not removed while the toolkit walks its filters.
    wxTheApp->CallAfter([this] {
      wxEvtHandler::RemoveFilter(this);
      delete this;
    });
    return Event_Skip;
  }

  int Enter(wxDialog* dialog) override {
    boxes_.push_back(dialog);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override {
    const auto found = std::find(boxes_.begin(), boxes_.end(), dialog);
    if (found == boxes_.end()) return;
    boxes_.erase(found);
    wxWakeUpIdle();
  }

 private:
  HeldUntilHandlerEnds(HeldEvents held, const wxEventLoopBase* loop, unsigned level)
      : held_(std::move(held)), loop_(loop), level_(level) {}

  bool HandlerOver() const {
    if (!boxes_.empty()) return false;
    const wxEventLoopBase* active = wxEventLoopBase::GetActive();
    if (active != nullptr && active->IsYielding()) return false;
    return active == loop_ || gtk_main_level() < level_;
  }

  HeldEvents held_;
  const wxEventLoopBase* loop_;  // compared only: it may be gone
  unsigned level_;
  std::vector<const wxDialog*> boxes_;
  bool handed_out_ = false;
};

// The windows on screen when the work began ("still windows"). While the
// work is under way no handler of theirs starts HSM work or changes what the
// work reads or writes (a page's lists, its pager, its selected row):
//
// - input (clicks, keys, buttons, menus) is not taken, and their controls
//   are shown disabled from the work's start, so a click is never dropped
//   while the page looks ready;
// - their idle events are not sent: the toolkit sends idle again once the
//   work is over, and what a resize or a restore left to do then runs;
// - their timers' ticks wait for the work's end (one per timer);
// - the calls deferred meanwhile (a handler's "once this event is over", a
//   queued failure box, a loader's end) wait as well;
// - a dialog's own close box waits for the work (its OK may be the work);
//   the main window's close asks, as always.
//
// What waits is queued again to its handler, in its order, once the work
// and the handler that ran it are over (HeldUntilHandlerEnds): the work runs
// inside a handler, which is not over while the window waits for it, nor
// while it shows the work's result. Paint, size, focus and the accessibility
// tree flow on.
class StillWindows final : public wxEventFilter {
 public:
  StillWindows() : idle_mode_(wxIdleEvent::GetMode()) {
    for (wxWindow* top : wxTopLevelWindows) tops_.emplace_back(top);
    wxEvtHandler::AddFilter(this);
    // The toolkit hands one idle event from window to window, and a handler
    // that takes it hides it from a filter: the windows get none at all
    // (their internal idle work, the menus' and the layout's, goes on).
    wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
  }
  ~StillWindows() override {
    wxIdleEvent::SetMode(idle_mode_);
    wxEvtHandler::RemoveFilter(this);
    for (auto& [window, menus] : disabled_) {
      if (window) window->Enable();
    }
    for (auto& [bar, index] : menus_) {
      if (bar) bar->EnableTop(index, true);
    }
    // Disabling the control that had the keyboard gave it away.
    if (focus_ && focus_->IsEnabled() && focus_->IsShownOnScreen() && wxWindow::FindFocus() != focus_.get()) {
      focus_->SetFocus();
    }
  }
  StillWindows(const StillWindows&) = delete;
  StillWindows& operator=(const StillWindows&) = delete;

  // Hands the held events over once the work is over: they come once the
  // handler that ran the work is over as well (HeldUntilHandlerEnds), and
  // so does the person's input held at the display (HeldInput), for which
  // HeldInput::WaitForHandler was called once.
  void Release(const wxEventLoopBase* loop, unsigned level) {
    held_timers_.clear();
    if (loop == nullptr) {
      // No loop ran the work's handler (start-up code, a test's body):
      // nothing can hand them out before the caller's own events.
      HeldInput::HandlerEnded();
      QueueAgain(held_);
      return;
    }
    HeldUntilHandlerEnds::Start(std::move(held_), loop, level);
    held_.clear();
  }

  int FilterEvent(wxEvent& event) override {
    const int decided = Decide(event);
    if (decided == Event_Skip) NoteDispatched(event);
    return decided;
  }

  // Whether the event the toolkit dispatched last, whose handler may be the
  // one asking for HSM work now, is one of a still window's (its idle, size,
  // paint or timer) rather than of a window the work opened or of no window.
  bool DispatchingStill() const { return dispatching_still_; }
  // Said only when the rule is broken: nothing is formatted per event.
  std::string DispatchingWhat() const {
    const wxWindow* window = dispatching_window_.get();
    if (window == nullptr) return "an event of a window now gone";
    const wxWindow* top = wxGetTopLevelParent(const_cast<wxWindow*>(window));
    return "event " + std::to_string(dispatching_type_) + " of " +
           wxString(window->GetClassInfo()->GetClassName()).ToStdString() + " in \"" +
           (top != nullptr ? top->GetLabel().utf8_string() : std::string()) + "\"";
  }

  // Shows the still windows' controls (and menus) disabled; the windows
  // themselves stay enabled, so they can still be closed.
  void ShowDisabled() {
    focus_ = wxWindow::FindFocus();
    for (const auto& still : tops_) {
      if (!still) continue;
      wxMenuBar* bar = nullptr;
      if (auto* frame = dynamic_cast<wxFrame*>(still.get())) bar = frame->GetMenuBar();
      for (wxWindow* child : still->GetChildren()) {
        if (child->IsTopLevel() || child == bar || !child->IsThisEnabled()) continue;
        child->Disable();
        disabled_.emplace_back(wxWeakRef<wxWindow>(child), 0);
      }
      if (bar == nullptr) continue;
      for (size_t i = 0; i < bar->GetMenuCount(); ++i) {
        if (!bar->IsEnabledTop(i)) continue;
        bar->EnableTop(i, false);
        menus_.emplace_back(wxWeakRef<wxMenuBar>(bar), i);
      }
    }
  }

 private:
  // The language's dynamic_cast throughout: the toolkit's cast macro first
  // converts statically to the class asked for, which is undefined for an
  // object of another class (a timer owned by the application).
  int Decide(wxEvent& event) {
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_ASYNC_METHOD_CALL || type == wxEVT_THREAD) {
      if (dynamic_cast<AwaitedCall*>(&event) != nullptr) return Event_Skip;
      // A deferred call names its handler; a thread's event names it where
      // its sender set it.
      return Hold(dynamic_cast<wxEvtHandler*>(event.GetEventObject()), event);
    }
    if (type == wxEVT_TIMER) return HoldTick(static_cast<wxTimerEvent&>(event));
    if (type == wxEVT_CLOSE_WINDOW) {
      auto* dialog = dynamic_cast<wxDialog*>(event.GetEventObject());
      auto& close = static_cast<wxCloseEvent&>(event);
      if (dialog == nullptr || !close.CanVeto() || !IsStill(dialog)) return Event_Skip;
      return Hold(dialog, event);
    }
    if (!IsInput(type)) return Event_Skip;
    auto* window = dynamic_cast<wxWindow*>(event.GetEventObject());
    if (window == nullptr) {
      // A menu's command names no window: a menu of a still window.
      return event.GetEventType() == wxEVT_MENU ? Event_Processed : Event_Skip;
    }
    return IsStill(window) ? Event_Processed : Event_Skip;
  }

  // The handler the toolkit runs for an event let through is the event's
  // window's (a timer's is its owner's). Its events come one after the other
  // on this thread, so the last one let through names the handler that is
  // running when a handler asks for HSM work.
  void NoteDispatched(wxEvent& event) {
    wxObject* object = event.GetEventObject();
    if (event.GetEventType() == wxEVT_TIMER) object = static_cast<wxTimerEvent&>(event).GetTimer().GetOwner();
    auto* window = dynamic_cast<wxWindow*>(object);
    dispatching_still_ = window != nullptr && IsStill(window);
    if (!dispatching_still_) return;
    dispatching_type_ = static_cast<int>(event.GetEventType());
    dispatching_window_ = window;
  }

  bool IsStill(wxWindow* window) const {
    wxWindow* top = window != nullptr ? wxGetTopLevelParent(window) : nullptr;
    if (top == nullptr) return false;
    for (const auto& still : tops_)
      if (still.get() == top) return true;
    return false;
  }

  int Hold(wxEvtHandler* handler, const wxEvent& event) {
    if (handler == nullptr) return Event_Skip;
    held_.emplace_back(wxWeakRef<wxEvtHandler>(handler), std::unique_ptr<wxEvent>(event.Clone()));
    return Event_Processed;
  }

  // A tick of a timer that a still window owns waits; the ticks a repeating
  // timer gives meanwhile make one.
  int HoldTick(wxTimerEvent& event) {
    wxTimer& timer = event.GetTimer();
    auto* owner = dynamic_cast<wxWindow*>(timer.GetOwner());
    if (owner == nullptr || !IsStill(owner)) return Event_Skip;
    for (const wxTimer* held : held_timers_)
      if (held == &timer) return Event_Processed;
    held_timers_.push_back(&timer);
    return Hold(owner, event);
  }

  std::vector<wxWeakRef<wxWindow>> tops_;
  std::vector<std::pair<wxWeakRef<wxWindow>, int>> disabled_;
  std::vector<std::pair<wxWeakRef<wxMenuBar>, size_t>> menus_;
  HeldEvents held_;
  std::vector<const wxTimer*> held_timers_;
  wxWeakRef<wxWindow> focus_;
  wxIdleMode idle_mode_;
  bool dispatching_still_ = false;
  int dispatching_type_ = 0;
  wxWeakRef<wxWindow> dispatching_window_;
};

// What the worker and the window thread share about the work's end. The
// worker tells its end with an awaited call, so the window thread sleeps
// while the HSM is silent instead of looking at a flag many times a second.
class WorkWatch;
struct WorkEnd {
  std::atomic<bool> done{false};
  WorkWatch* watch = nullptr;  // window thread only; null once the runner left
  std::mutex mutex;
  std::condition_variable over;

  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done.store(true);
    }
    over.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    over.wait(lock, [this] { return done.load(); });
  }
};

// The works the window thread waits for, the newest last (window thread
// only). A work runs inside another's wait only when a window the outer work
// opened asks for it (a question's answer that needs the HSM).
struct ActiveWork {
  StillWindows* still;
  std::shared_ptr<WorkEnd> end;
};
std::vector<ActiveWork>& ActiveWorks() {
  static std::vector<ActiveWork> works;
  return works;
}
struct ActiveWhile {
  ActiveWhile(StillWindows* still, std::shared_ptr<WorkEnd> end) { ActiveWorks().push_back({still, std::move(end)}); }
  ~ActiveWhile() { ActiveWorks().pop_back(); }
  ActiveWhile(const ActiveWhile&) = delete;
  ActiveWhile& operator=(const ActiveWhile&) = delete;
};

// A handler of a still window asking for HSM work while a work is under way
// is the fault the guard exists against (a page re-read under the operation
// that writes into it): an event kind that was let through reached a handler
// that should only have noted it. Said on stderr, where the console's tests
// look for it, and the work waits until those under way are over, so the
// HSM never serves two operations of one window at once.
std::vector<std::shared_ptr<WorkEnd>> WorksToWaitFor() {
  std::vector<std::shared_ptr<WorkEnd>> before;
  const auto& works = ActiveWorks();
  if (works.empty() || !works.back().still->DispatchingStill()) return before;
  std::fprintf(stderr, "velkorcon: nested HSM work from a still window (%s); it waits for the work under way\n",
               works.back().still->DispatchingWhat().c_str());
  std::fflush(stderr);
  for (const auto& work : works) before.push_back(work.end);
  return before;
}

// Ends the loop once the work is over and this loop is the one running (a
// dialog the work opened runs its own loop above it until it closes: only
// then does it look again, every kWatchIntervalMs).
class WorkWatch final : public wxTimer {
 public:
  WorkWatch(wxGUIEventLoop* loop, const WorkEnd* end) : loop_(loop), end_(end) {}
  void Notify() override { TryEnd(); }
  void TryEnd() {
    if (!end_->done.load()) return;
    if (wxEventLoopBase::GetActive() == loop_ && loop_->IsRunning()) {
      loop_->ScheduleExit(0);
      return;
    }
    if (!IsRunning()) Start(kWatchIntervalMs, wxTIMER_ONE_SHOT);
  }

 private:
  wxGUIEventLoop* loop_;
  const WorkEnd* end_;
};

// A background work's grace: past it, the windows show still as in any
// work (a silent device holds the work for its read bound), and input is
// dropped from then on; what was held before is still handed over. A
// person typing meanwhile is not cut off in the middle of a word: the grace
// ends only after a whole period in which nothing was held.
class GraceEnd final : public wxTimer {
 public:
  explicit GraceEnd(std::function<void()> end) : end_(std::move(end)), seen_(HeldInput::Count()) {}
  void Notify() override {
    const size_t held = HeldInput::Count();
    if (held != seen_) {
      seen_ = held;
      StartOnce(kBackgroundGraceMs);
      return;
    }
    end_();
  }

 private:
  std::function<void()> end_;
  size_t seen_;
};

void RunWork(const std::function<void()>& work, bool background) {
  if (wxTheApp == nullptr || !wxThread::IsMain()) {
    work();
    return;
  }
  auto end = std::make_shared<WorkEnd>();
  std::exception_ptr failure;
  std::thread worker([&failure, &work, end, before = WorksToWaitFor()] {
    for (const auto& outer : before) outer->Wait();
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    end->Finish();
    CallAwaitedOnWindowThread([end] {
      if (end->watch != nullptr) end->watch->TryEnd();
    });
  });
  // The loop that runs the handler of this work, and its depth.
  const wxEventLoopBase* const outer = wxEventLoopBase::GetActive();
  const unsigned level = gtk_main_level();
  {
    // A work a person started takes no input (the still windows drop it);
    // one no person started holds it. Either way what is held waits for the
    // end of the handler that ran the work (still.Release below).
    std::optional<HeldInput> input;
    input.emplace(background);
    StillWindows still;
    ActiveWhile active(&still, end);
    std::optional<wxBusyCursor> busy;
    auto show_still = [&still, &busy] {
      still.ShowDisabled();
      busy.emplace();
    };
    GraceEnd grace([&input, &show_still] {
      input->StopTaking();
      show_still();
    });
    if (background) {
      grace.StartOnce(kBackgroundGraceMs);
    } else {
      show_still();
    }
    wxGUIEventLoop loop;
    WorkWatch watch(&loop, end.get());
    end->watch = &watch;
    // The work may be over before the loop runs: its end was then queued.
    loop.Run();
    end->watch = nullptr;
    watch.Stop();
    grace.Stop();
    busy.reset();
    HeldInput::WaitForHandler();
    still.Release(outer, level);
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void RunKeepingWindowLive(const std::function<void()>& work) { RunWork(work, false); }

void RunInBackgroundKeepingInput(const std::function<void()>& work) { RunWork(work, true); }

void CallAwaitedOnWindowThread(std::function<void()> call) {
  if (wxTheApp == nullptr) {
    call();
    return;
  }
  wxTheApp->QueueEvent(new AwaitedCall(std::move(call)));
}

void InstallHsmWorkRunner() {
  SetHsmWorkRunner([](const std::function<void()>& work) { RunKeepingWindowLive(work); });
  SetBackgroundHsmWorkRunner([](const std::function<void()>& work) { RunInBackgroundKeepingInput(work); });
}

}  // namespace velkorcon
