// SPDX-License-Identifier: Apache-2.0
#include "dialogs/hsm_work_runner.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/eventfilter.h>
#include <wx/evtloop.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "hsm/hsm_work.h"
#include "hsm/user_interaction.h"
#include "widgets/window_close.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// The work waits (bounded) for something only the window thread's events can
// give: a timer's tick. A runner that held the window thread would let it
// time out.
TEST(HsmWorkRunner, WindowEventsFlowWhileTheWorkWaits) {
  wxFrame frame(nullptr, wxID_ANY, "runner");
  auto* panel = new wxPanel(&frame);
  auto* button = new wxButton(panel, wxID_ANY, "Apply");
  frame.Show();
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++ticks;
    ticked.notify_all();
  });
  timer.Start(10);
  bool saw_ticks = false;
  bool controls_off = false;
  const std::thread::id window_thread = std::this_thread::get_id();
  std::thread::id work_thread;
  RunKeepingWindowLive([&] {
    work_thread = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex);
    // Past the moment the runner shows the page disabled.
    saw_ticks = ticked.wait_for(lock, std::chrono::seconds(20), [&] { return ticks >= 40; });
    lock.unlock();
    controls_off = !panel->IsEnabled();
  });
  timer.Stop();
  EXPECT_TRUE(saw_ticks);
  EXPECT_NE(work_thread, window_thread);
  EXPECT_TRUE(controls_off);
  // Everything as it was once the work is over; the window itself never off.
  EXPECT_TRUE(panel->IsEnabled());
  EXPECT_TRUE(button->IsEnabled());
  EXPECT_TRUE(frame.IsEnabled());
}

// The work runs inside a handler that is not over while the window waits:
// what was deferred to "after this handler" (a call of the window thread, a
// loader's end) waits for the work's end, in its order; a call another
// thread waits for (the work's question) runs meanwhile.
TEST(HsmWorkRunner, DeferredCallsWaitForTheWorkButAwaitedOnesRun) {
  wxFrame frame(nullptr, wxID_ANY, "runner");
  frame.Show();
  std::atomic<bool> working{false};
  std::vector<std::string> ran;
  std::vector<std::string> ran_while_working;
  auto note = [&](const std::string& what) {
    ran.push_back(what);
    if (working.load()) ran_while_working.push_back(what);
  };
  frame.CallAfter([&] { note("frame's call"); });
  wxTheApp->CallAfter([&] { note("application's call"); });
  frame.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { note("loader's end"); });
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++ticks;
    ticked.notify_all();
  });
  timer.Start(10);
  bool awaited_ran = false;
  bool saw_ticks = false;
  RunKeepingWindowLive([&] {
    working.store(true);
    std::thread loader([&] {
      auto* done = new wxThreadEvent(wxEVT_THREAD, wxID_ANY);
      done->SetEventObject(&frame);
      wxQueueEvent(&frame, done);
    });
    loader.join();
    std::promise<void> answered;
    CallAwaitedOnWindowThread([&] {
      note("work's question");
      answered.set_value();
    });
    awaited_ran = answered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Events kept flowing long enough for every deferred call to have run
    // had it not been held.
    std::unique_lock<std::mutex> lock(mutex);
    const int now = ticks;
    saw_ticks = ticked.wait_for(lock, std::chrono::seconds(20), [&] { return ticks >= now + 10; });
    working.store(false);
  });
  timer.Stop();
  EXPECT_TRUE(awaited_ran);
  EXPECT_TRUE(saw_ticks);
  EXPECT_EQ(ran_while_working, std::vector<std::string>{"work's question"});
  wxTheApp->ProcessPendingEvents();
  // Each handler's calls in their order (the toolkit serves the handlers
  // one after the other).
  auto at = [&](const std::string& what) { return std::find(ran.begin(), ran.end(), what) - ran.begin(); };
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(at("work's question"), 0);
  EXPECT_LT(at("frame's call"), at("loader's end"));
  EXPECT_LT(at("application's call"), 4);
}

// While the HSM is silent the window thread sleeps: it wakes for what the
// toolkit brings (here one timer of the window's), for the moment the page
// is shown disabled and for the work's end, not many times a second to look
// whether the work is over. Each wake ends in one idle pass of the
// application, which is what is counted.
class IdlePasses final : public wxEventFilter {
 public:
  IdlePasses() { wxEvtHandler::AddFilter(this); }
  ~IdlePasses() override { wxEvtHandler::RemoveFilter(this); }
  int FilterEvent(wxEvent& event) override {
    if (event.GetEventType() == wxEVT_IDLE && event.GetEventObject() == wxTheApp) ++count;
    return Event_Skip;
  }
  std::atomic<int> count{0};
};

// The idle passes a plain loop of the window thread makes in `ms` with
// nothing to do: what the display itself wakes it for (an accessibility bus
// with listeners calls the program now and then), which a work's wait gets
// as well and which is no looking of the runner's.
int IdlePassesOfAPlainWait(int ms) {
  IdlePasses idle;
  wxGUIEventLoop loop;
  wxTimer end;
  end.Bind(wxEVT_TIMER, [&loop](wxTimerEvent&) { loop.ScheduleExit(0); });
  end.StartOnce(ms);
  loop.Run();
  return idle.count.load();
}

TEST(HsmWorkRunner, TheWindowThreadSleepsWhileTheWorkWaits) {
  wxFrame frame(nullptr, wxID_ANY, "runner");
  new wxButton(new wxPanel(&frame), wxID_ANY, "Apply");
  frame.Show();
  wxTheApp->ProcessPendingEvents();
  std::mutex mutex;
  std::condition_variable rang;
  bool over = false;
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    std::lock_guard<std::mutex> lock(mutex);
    over = true;
    rang.notify_all();
  });
  // A wait of the length of a slow request, past the moment the page is
  // shown disabled. Counted from half a second in, once what showing the
  // page disabled stirs up (its accessibility events) is over.
  constexpr int kCountedMs = 1000;
  timer.StartOnce(500 + kCountedMs);
  bool saw_end = false;
  IdlePasses idle;
  int at_start = 0;
  int during = 0;
  RunKeepingWindowLive([&] {
    std::unique_lock<std::mutex> lock(mutex);
    rang.wait_for(lock, std::chrono::milliseconds(500), [&] { return over; });
    at_start = idle.count.load();
    saw_end = rang.wait_for(lock, std::chrono::seconds(20), [&] { return over; });
    during = idle.count.load() - at_start;
  });
  EXPECT_TRUE(saw_end);
  // Looking every 20 ms makes some 50 passes in that second; the display's
  // own wake-ups come in a plain wait as well.
  const int plain = std::max(IdlePassesOfAPlainWait(kCountedMs), IdlePassesOfAPlainWait(kCountedMs));
  EXPECT_LE(during, plain + 15) << "idle passes while the work waited: " << during << ", in a plain wait: " << plain;
}

// The work puts the application's idle mode back as it found it: a page
// re-pages from its idle handler after a maximize or restore, and would
// never again once a work left idle to the windows that ask for it.
TEST(HsmWorkRunner, TheWindowsGetTheirIdleAgainAfterAWork) {
  wxFrame frame(nullptr, wxID_ANY, "runner");
  auto* page = new wxPanel(&frame);
  frame.Show();
  wxTheApp->ProcessPendingEvents();
  const wxIdleMode before = wxIdleEvent::GetMode();
  int idles = 0;
  page->Bind(wxEVT_IDLE, [&idles](wxIdleEvent& event) {
    ++idles;
    event.Skip();
  });
  for (int work = 0; work < 2; ++work) {
    RunKeepingWindowLive([] {});
    EXPECT_EQ(wxIdleEvent::GetMode(), before);
    idles = 0;
    // A maximize asks for a new layout: the page's idle handler runs.
    frame.SetSize(wxSize(640 + 40 * work, 480));
    wxWakeUpIdle();
    EXPECT_TRUE(vq_test::RunEventsUntil([&idles] { return idles > 0; })) << "after work " << work;
  }
}

// The work ends while a loop above the runner's runs (the exit question the
// person has not answered yet): the runner returns once that loop is over.
TEST(HsmWorkRunner, AWorkThatEndsUnderAnotherLoopEndsWhenThatLoopDoes) {
  wxFrame frame(nullptr, wxID_ANY, "runner");
  frame.Show();
  std::promise<void> question_up;
  std::atomic<bool> question_over{false};
  wxTimer answer;
  wxGUIEventLoop* question = nullptr;
  answer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (question != nullptr) question->ScheduleExit(0);
  });
  RunKeepingWindowLive([&] {
    CallAwaitedOnWindowThread([&] {
      wxGUIEventLoop loop;
      question = &loop;
      question_up.set_value();
      answer.StartOnce(300);
      loop.Run();
      question = nullptr;
      question_over.store(true);
    });
    ASSERT_EQ(question_up.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  });
  EXPECT_TRUE(question_over.load());
}

// A page's own events that would start HSM work or change its lists (idle,
// a timer it owns, a dialog's own close box) wait for the work's end; input
// shows refused from the first moment (the controls disabled), not after a
// while in which a click would be dropped on a page that looks ready.
TEST(HsmWorkRunner, AWindowsOwnEventsWaitForTheWork) {
  wxFrame frame(nullptr, wxID_ANY, "runner");
  auto* panel = new wxPanel(&frame);
  auto* button = new wxButton(panel, wxID_ANY, "Next");
  frame.Show();
  auto* dialog = new wxDialog(&frame, wxID_ANY, "Add new user");
  dialog->Show();
  wxTheApp->ProcessPendingEvents();
  std::atomic<bool> working{false};
  std::vector<std::string> ran, ran_while_working;
  auto note = [&](const std::string& what) {
    ran.push_back(what);
    if (working.load()) ran_while_working.push_back(what);
  };
  panel->Bind(wxEVT_IDLE, [&](wxIdleEvent& event) {
    event.Skip();
    if (working.load()) note("page's idle");
  });
  int ticks = 0;
  wxTimer pageTimer(&frame, wxID_ANY);
  frame.Bind(
      wxEVT_TIMER,
      [&](wxTimerEvent&) {
        ++ticks;
        note("page's timer");
      },
      pageTimer.GetId());
  dialog->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& event) {
    note("dialog's close");
    event.Skip();
  });
  // A free timer (no window's): the work's own clock, which flows.
  std::mutex mutex;
  std::condition_variable ticked;
  int clock = 0;
  wxTimer free;
  free.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++clock;
    ticked.notify_all();
  });
  pageTimer.Start(10);
  free.Start(10);
  std::promise<bool> offAtOnce;
  bool saw_clock = false;
  RunKeepingWindowLive([&] {
    working.store(true);
    CallAwaitedOnWindowThread([&] {
      offAtOnce.set_value(!button->IsEnabled());
      // The person's close box, and a size that asks for a new layout.
      dialog->Close();
      frame.SetSize(wxSize(700, 500));
      wxWakeUpIdle();
    });
    std::unique_lock<std::mutex> lock(mutex);
    saw_clock = ticked.wait_for(lock, std::chrono::seconds(20), [&] { return clock >= 30; });
    working.store(false);
  });
  pageTimer.Stop();
  free.Stop();
  EXPECT_TRUE(saw_clock);
  EXPECT_TRUE(offAtOnce.get_future().get());
  EXPECT_TRUE(ran_while_working.empty()) << ran_while_working.front();
  EXPECT_TRUE(vq_test::RunEventsUntil([&] { return !dialog->IsShown(); }));
  // Each once the work was over; a repeating timer's ticks made one.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "dialog's close"), 1);
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(button->IsEnabled());
  dialog->Destroy();
}

// A dialog closed by its own close box while its OK waits on the HSM: the
// close waits, the OK's outcome stands, and the dialog ends once. The OK
// tells its outcome in a box of its own (a loop above the dialog's) before it
// ends the dialog: the close comes after the OK's handler, not inside it.
class OkDialog final : public wxDialog {
 public:
  explicit OkDialog(bool tells) : wxDialog(nullptr, wxID_ANY, "Add new user") {
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->Bind(wxEVT_BUTTON, [this, tells](wxCommandEvent&) {
      RunKeepingWindowLive([this] {
        std::promise<void> closed;
        CallAwaitedOnWindowThread([this, &closed] {
          Close();
          closed.set_value();
        });
        closed.get_future().wait_for(std::chrono::seconds(20));
      });
      if (tells) TellOutcome();
      EndModal(wxID_OK);
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
      ++closes;
      event.Skip();
    });
    Bind(wxEVT_SHOW, [ok](wxShowEvent& event) {
      event.Skip();
      if (event.IsShown()) ok->CallAfter([ok] {
          wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
          click.SetEventObject(ok);
          ok->ProcessWindowEvent(click);
        });
    });
  }

  int closes = 0;

 private:
  // The "New user" box: a loop of its own, ended once the events queued
  // before it ran and the application went idle a few times (or once the
  // dialog was ended under it).
  void TellOutcome() {
    wxGUIEventLoop box;
    int idles = 0;
    auto count = [&](wxIdleEvent& event) {
      event.Skip();
      if (wxEventLoopBase::GetActive() == &box && (++idles == 3 || !IsModal())) box.ScheduleExit(0);
      event.RequestMore();
    };
    wxTheApp->Bind(wxEVT_IDLE, count);
    box.Run();
    wxTheApp->Unbind(wxEVT_IDLE, count);
  }
};

std::vector<std::string> g_asserts;
void NoteAssert(const wxString&, int, const wxString&, const wxString& cond, const wxString& msg) {
  g_asserts.push_back(std::string(cond.utf8_str()) + " " + std::string(msg.utf8_str()));
}

TEST(HsmWorkRunner, ADialogsCloseBoxWaitsForItsOk) {
  for (const bool tells : {false, true}) {
    SCOPED_TRACE(tells ? "the OK tells its outcome in a box" : "the OK ends the dialog at once");
    g_asserts.clear();
    wxAssertHandler_t before = wxSetAssertHandler(NoteAssert);
    auto* dialog = new OkDialog(tells);
    // A bound of its own: a close that ended the dialog inside its OK's wait
    // (or inside the OK's box) leaves the dialog's loop running with nothing
    // left to end it, and the test must fail then, not hang. A free timer,
    // which no work holds; it ends the innermost loop each time it rings,
    // until ShowModal is back.
    bool timedOut = false;
    wxTimer bound;
    bound.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      timedOut = true;
      if (wxEventLoopBase* active = wxEventLoopBase::GetActive()) active->ScheduleExit(wxID_ABORT);
    });
    bound.Start(20000);
    const int answer = dialog->ShowModal();
    bound.Stop();
    // The close that waited comes now, to the dialog the OK ended.
    EXPECT_TRUE(vq_test::RunEventsUntil([dialog] {
      wxTheApp->ProcessIdle();
      return dialog->closes == 1;
    }));
    wxSetAssertHandler(before);
    EXPECT_FALSE(timedOut) << "the dialog's loop was still running after 20 s";
    EXPECT_EQ(answer, wxID_OK);
    EXPECT_TRUE(g_asserts.empty()) << g_asserts.front();
    dialog->Destroy();
  }
}

// A dialog whose OK runs a work, shows its result in a box and then ends
// the dialog; its close box, a tick of its own timer and a call deferred to
// it come during the work. They wait for the OK's handler to be over, not
// only for the work: the box's loop would hand them out under the OK.
enum class ResultBox { kMessage, kDialog };

class OkThenResultBox final : public wxDialog {
 public:
  explicit OkThenResultBox(ResultBox kind) : wxDialog(nullptr, wxID_ANY, "Add new user"), kind_(kind), tick_(this) {
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); });
    Bind(wxEVT_SHOW, [ok](wxShowEvent& event) {
      event.Skip();
      if (event.IsShown()) ok->CallAfter([ok] {
          wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
          click.SetEventObject(ok);
          ok->ProcessWindowEvent(click);
        });
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
      Note("close");
      event.Skip();
    });
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Note("tick"); }, tick_.GetId());
    // The work's own clock: no window's, so it flows.
    clock_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ticks_;
      ticked_.notify_all();
    });
    // The person answers the box once its loop has handed out what it had.
    answer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      if (box_ == nullptr) return;
      wxWakeUpIdle();
      if (box_idles_ < 3) return;
      if (kind_ == ResultBox::kDialog) {
        if (box_->IsModal()) box_->EndModal(wxID_OK);
      } else if (auto* widget = static_cast<GtkWidget*>(box_->GetHandle()); widget && gtk_widget_get_visible(widget)) {
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
      }
    });
  }

  void CountIdle() {
    if (box_ != nullptr) ++box_idles_;
  }

  std::vector<std::string> ran, ran_in_box;

 private:
  void Note(const std::string& what) {
    ran.push_back(what);
    if (box_ != nullptr) ran_in_box.push_back(what);
  }

  void OnOk() {
    clock_.Start(10);
    RunKeepingWindowLive([this] {
      std::promise<void> asked;
      CallAwaitedOnWindowThread([this, &asked] {
        Close();
        tick_.StartOnce(1);
        CallAfter([this] { Note("deferred call"); });
        asked.set_value();
      });
      asked.get_future().wait_for(std::chrono::seconds(20));
      // Long enough for each of them to have come, had it not been held.
      std::unique_lock<std::mutex> lock(mutex_);
      const int now = ticks_;
      ticked_.wait_for(lock, std::chrono::seconds(20), [&] { return ticks_ >= now + 20; });
    });
    clock_.Stop();
    answer_.Start(10);
    if (kind_ == ResultBox::kDialog) {
      wxDialog box(this, wxID_ANY, "New user");
      box_ = &box;
      box.ShowModal();
    } else {
      wxMessageDialog box(this, "User created.", "New user");
      box_ = &box;
      box.ShowModal();
    }
    box_ = nullptr;
    answer_.Stop();
    EndModal(wxID_OK);
  }

  ResultBox kind_;
  wxTimer tick_;
  wxTimer clock_;
  wxTimer answer_;
  wxDialog* box_ = nullptr;
  int box_idles_ = 0;
  std::mutex mutex_;
  std::condition_variable ticked_;
  int ticks_ = 0;
};

class IdleInBox final : public wxEventFilter {
 public:
  explicit IdleInBox(OkThenResultBox* dialog) : dialog_(dialog) { wxEvtHandler::AddFilter(this); }
  ~IdleInBox() override { wxEvtHandler::RemoveFilter(this); }
  int FilterEvent(wxEvent& event) override {
    if (event.GetEventType() == wxEVT_IDLE && event.GetEventObject() == static_cast<wxObject*>(wxTheApp)) {
      dialog_->CountIdle();
    }
    return Event_Skip;
  }

 private:
  OkThenResultBox* dialog_;
};

class HsmWorkRunnerResultBox : public testing::TestWithParam<ResultBox> {};

TEST_P(HsmWorkRunnerResultBox, HeldEventsWaitForTheHandlerThatRanTheWork) {
  g_asserts.clear();
  wxAssertHandler_t before = wxSetAssertHandler(NoteAssert);
  auto* dialog = new OkThenResultBox(GetParam());
  IdleInBox idles(dialog);
  // A bound of its own, as above: a free timer that ends the innermost loop.
  bool timedOut = false;
  wxTimer bound;
  bound.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    timedOut = true;
    if (wxEventLoopBase* active = wxEventLoopBase::GetActive()) active->ScheduleExit(wxID_ABORT);
  });
  bound.Start(20000);
  const int answer = dialog->ShowModal();
  bound.Stop();
  // Once the OK's handler is over they come, each once: the close finds the
  // dialog its OK ended and only hides it.
  const bool came = vq_test::RunEventsUntil([&] { return dialog->ran.size() >= 3; });
  wxSetAssertHandler(before);
  EXPECT_FALSE(timedOut) << "the dialog's loop was still running after 20 s";
  EXPECT_EQ(answer, wxID_OK);
  EXPECT_TRUE(g_asserts.empty()) << g_asserts.front();
  EXPECT_TRUE(dialog->ran_in_box.empty()) << dialog->ran_in_box.front() << " came inside the OK's box";
  EXPECT_TRUE(came);
  std::vector<std::string> ran = dialog->ran;
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"close", "deferred call", "tick"}));
  EXPECT_FALSE(dialog->IsShown());
  dialog->Destroy();
}

INSTANTIATE_TEST_SUITE_P(Boxes, HsmWorkRunnerResultBox, testing::Values(ResultBox::kMessage, ResultBox::kDialog),
                         [](const testing::TestParamInfo<ResultBox>& info) {
                           return info.param == ResultBox::kMessage ? "MessageBox" : "DialogBox";
                         });

// A handler of a still window that starts HSM work while a work is under
// way (a page's idle re-paging, a size handler re-reading the HSM) is the
// fault the guard exists against: the runner says so on stderr, where the
// console's walks look for it, and the second work waits until the first is
// over, so the HSM never serves two operations of one window at once. The
// same from a window the work opened (its question) is no fault and runs at
// once.
struct NestedCase {
  const char* name;
  bool from_opened_window;
  bool idle;  // an idle event reaches the window (as if idle were not held), else a size event
};

class NestedWork : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedWork, FromAStillWindowIsSaidAndWaitsForTheWorkUnderWay) {
  const NestedCase& c = GetParam();
  wxFrame frame(nullptr, wxID_ANY, "runner");
  auto* page = new wxPanel(&frame);
  frame.Show();
  wxTheApp->ProcessPendingEvents();
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool inner_ran = false;
  int clock = 0;
  std::atomic<bool> outer_over{false};
  bool inner_saw_outer_over = false;
  auto start_inner = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      asked = true;
    }
    changed.notify_all();
    RunKeepingWindowLive([&] {
      std::lock_guard<std::mutex> lock(mutex);
      inner_saw_outer_over = outer_over.load();
      inner_ran = true;
      changed.notify_all();
    });
  };
  wxDialog* question = nullptr;
  auto handler_of = [&](wxWindow* window) {
    if (c.idle) {
      window->Bind(wxEVT_IDLE, [&, window](wxIdleEvent& event) {
        event.Skip();
        if (!asked) start_inner();
      });
    } else {
      window->Bind(wxEVT_SIZE, [&](wxSizeEvent& event) {
        event.Skip();
        if (!asked) start_inner();
      });
    }
  };
  auto send = [&](wxWindow* window) {
    if (c.idle) {
      wxIdleEvent idle;
      idle.SetEventObject(window);
      window->ProcessWindowEvent(idle);
    } else {
      wxSizeEvent size(wxSize(300, 200), window->GetId());
      size.SetEventObject(window);
      window->ProcessWindowEvent(size);
    }
  };
  if (!c.from_opened_window) handler_of(page);
  wxTimer free;
  free.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++clock;
    changed.notify_all();
  });
  free.Start(10);
  testing::internal::CaptureStderr();
  bool outer_saw_inner = false;
  RunKeepingWindowLive([&] {
    CallAwaitedOnWindowThread([&] {
      wxWindow* target = page;
      if (c.from_opened_window) {
        question = new wxDialog(&frame, wxID_ANY, "Question");
        question->Show();
        target = question;
        handler_of(question);
      }
      send(target);
    });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return asked; });
    // Long enough for the second work to have run, had it not waited; a
    // second work from an opened window runs at once.
    const int now = clock;
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return inner_ran || clock >= now + 20; });
    outer_saw_inner = inner_ran;
    outer_over.store(true);
  });
  free.Stop();
  const std::string said = testing::internal::GetCapturedStderr();
  if (question != nullptr) question->Destroy();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(inner_ran);
  const bool fault = !c.from_opened_window;
  EXPECT_EQ(said.find("nested HSM work from a still window") != std::string::npos, fault) << said;
  EXPECT_EQ(inner_saw_outer_over, fault);
  EXPECT_EQ(outer_saw_inner, !fault);
  EXPECT_TRUE(page->IsEnabled());
}

INSTANTIATE_TEST_SUITE_P(HsmWorkRunner, NestedWork,
                         ::testing::Values(NestedCase{"page_size", false, false}, NestedCase{"page_idle", false, true},
                                           NestedCase{"question_size", true, false},
                                           NestedCase{"question_idle", true, true}),
                         [](const ::testing::TestParamInfo<NestedCase>& info) { return info.param.name; });

// Runs `call` on the window thread from the work and waits for it.
template <typename Fn>
auto OnWindowThread(Fn call) -> decltype(call()) {
  std::promise<decltype(call())> done;
  CallAwaitedOnWindowThread([&] {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      done.set_value();
    } else {
      done.set_value(call());
    }
  });
  return done.get_future().get();
}

// Waits (bounded) on the work's thread until the window thread has held
// at least `count` of the person's display events.
bool HeldAtLeast(size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (OnWindowThread([] { return HeldInput::Count(); }) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A work no person started (a keep-alive) while a person types into a
// field: the field stays as it was (on, no busy cursor) and, once the work
// is over, holds every character typed meanwhile in its order. Typed past
// the grace of a silent device, keys are dropped as in any work, while
// the field shows disabled; the ones typed before are still there.
TEST(HsmWorkRunner, ABackgroundWorkKeepsEveryKeyTypedMeanwhile) {
  wxFrame frame(nullptr, wxID_ANY, "runner");
  auto* panel = new wxPanel(&frame);
  auto* field = new wxTextCtrl(panel, wxID_ANY, "", wxPoint(10, 10), wxSize(240, -1));
  frame.Show();
  ASSERT_TRUE(vq_test::RunEventsUntil([&] { return field->IsShownOnScreen(); }));
  field->SetFocus();
  vq_test::Settle(200);
  const std::string typed = "127.0.3.25";
  SetHsmWorkRunner([](const std::function<void()>& work) { RunKeepingWindowLive(work); });
  SetBackgroundHsmWorkRunner([](const std::function<void()>& work) { RunInBackgroundKeepingInput(work); });
  bool field_on = false, busy = true, held = false, still_after_grace = false;
  std::string during;
  {
    BackgroundHsmWork background;
    RunHsmWork([&] {
      OnWindowThread([&] {
        field_on = field->IsEnabled();
        busy = wxIsBusy();
        wxUIActionSimulator().Text(typed.c_str());
      });
      // A press and a release a character.
      held = HeldAtLeast(2 * typed.size());
      during = OnWindowThread([&] { return field->GetValue().utf8_string(); });
      // Past the grace the windows show still: a key then is no field's.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!still_after_grace && std::chrono::steady_clock::now() < until) {
        still_after_grace = OnWindowThread([&] { return !field->IsEnabled() && wxIsBusy(); });
        if (!still_after_grace) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      OnWindowThread([] { wxUIActionSimulator().Text("9"); });
      // The dropped key's events are read before the work ends.
      OnWindowThread([] { vq_test::Settle(200); });
    });
  }
  EXPECT_TRUE(field_on);
  EXPECT_FALSE(busy);
  EXPECT_TRUE(held) << HeldInput::Count();
  EXPECT_EQ(during, "");
  EXPECT_TRUE(still_after_grace);
  EXPECT_TRUE(vq_test::RunEventsUntil([&] { return field->GetValue().utf8_string() == typed; }))
      << field->GetValue().utf8_string();
  vq_test::Settle(200);
  EXPECT_EQ(field->GetValue().utf8_string(), typed);
  EXPECT_TRUE(field->IsEnabled());
  EXPECT_EQ(HeldInput::Count(), 0u);
  SetBackgroundHsmWorkRunner(nullptr);
  SetHsmWorkRunner(nullptr);
}

// A handler no person started that reads in several works (a page's
// re-paging after a resize): the keys typed during its first work reach
// the field once the handler is over, never between its works, where a
// handler they start would find the page half made.
class WorksInOneHandler final : public wxDialog {
 public:
  explicit WorksInOneHandler(std::string typed)
      : wxDialog(nullptr, wxID_ANY, "works"), typed_(std::move(typed)) {
    field = new wxTextCtrl(this, wxID_ANY, "", wxPoint(10, 10), wxSize(240, -1));
    start_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Run(); });
    // Ends the dialog once: a tick after its loop is over (the dialog's
    // deferred destruction comes at an idle pass, after ticks on a busy
    // machine) would end a dialog no longer shown modal.
    look_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      if (field->GetValue().utf8_string() != typed_ || !IsModal()) return;
      look_.Stop();
      EndModal(wxID_OK);
    });
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
      event.Skip();
      if (event.IsShown()) start_.StartOnce(300);
    });
  }

  wxTextCtrl* field;
  std::string between;
  std::string after_works;
  bool held = false;

 private:
  void Run() {
    field->SetFocus();
    vq_test::Settle(100);
    {
      BackgroundHsmWork background;
      RunHsmWork([this] {
        OnWindowThread([this] { wxUIActionSimulator().Text(typed_.c_str()); });
        held = HeldAtLeast(2 * typed_.size());
      });
    }
    between = field->GetValue().utf8_string();
    {
      BackgroundHsmWork background;
      RunHsmWork([] {});
    }
    after_works = field->GetValue().utf8_string();
    look_.Start(20);
  }

  std::string typed_;
  wxTimer start_;
  wxTimer look_;
};

TEST(HsmWorkRunner, InputHeldInABackgroundWorkWaitsForTheHandlerThatRanIt) {
  SetHsmWorkRunner([](const std::function<void()>& work) { RunKeepingWindowLive(work); });
  SetBackgroundHsmWorkRunner([](const std::function<void()>& work) { RunInBackgroundKeepingInput(work); });
  auto* dialog = new WorksInOneHandler("abc");
  bool timed_out = false;
  wxTimer bound;
  bound.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    timed_out = true;
    if (wxEventLoopBase* active = wxEventLoopBase::GetActive()) active->ScheduleExit(wxID_ABORT);
  });
  bound.Start(30000);
  g_asserts.clear();
  wxAssertHandler_t before = wxSetAssertHandler(NoteAssert);
  dialog->ShowModal();
  bound.Stop();
  // The dialog's timers tick on until it is destroyed: none of them may end
  // it again (a box of the toolkit would then wait for a person).
  vq_test::Settle(200);
  wxSetAssertHandler(before);
  EXPECT_TRUE(g_asserts.empty()) << g_asserts.front();
  EXPECT_FALSE(timed_out) << dialog->field->GetValue().utf8_string();
  EXPECT_TRUE(dialog->held);
  EXPECT_EQ(dialog->between, "");
  EXPECT_EQ(dialog->after_works, "");
  EXPECT_EQ(dialog->field->GetValue().utf8_string(), "abc");
  EXPECT_EQ(HeldInput::Count(), 0u);
  dialog->Destroy();
  SetBackgroundHsmWorkRunner(nullptr);
  SetHsmWorkRunner(nullptr);
}

// A person who goes on typing through a long background work is not cut
// off in the middle of a word: the grace ends only after a whole period in
// which nothing was held. The keys come one at a time, each well inside the
// grace after the one before, until the work has lasted past two graces.
TEST(HsmWorkRunner, ABackgroundWorkKeepsKeysTypedAcrossItsGrace) {
  wxFrame frame(nullptr, wxID_ANY, "runner");
  auto* panel = new wxPanel(&frame);
  auto* field = new wxTextCtrl(panel, wxID_ANY, "", wxPoint(10, 10), wxSize(240, -1));
  frame.Show();
  ASSERT_TRUE(vq_test::RunEventsUntil([&] { return field->IsShownOnScreen(); }));
  field->SetFocus();
  vq_test::Settle(200);
  SetHsmWorkRunner([](const std::function<void()>& work) { RunKeepingWindowLive(work); });
  SetBackgroundHsmWorkRunner([](const std::function<void()>& work) { RunInBackgroundKeepingInput(work); });
  std::string typed;
  bool every_key_held = true;
  {
    BackgroundHsmWork background;
    RunHsmWork([&] {
      const auto start = std::chrono::steady_clock::now();
      // Past twice the grace (2 s): a grace that does not wait for a pause
      // in typing has ended by then.
      for (char key = 'a'; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(4500); ++key) {
        const size_t before = OnWindowThread([] { return HeldInput::Count(); });
        const std::string one(1, key);
        OnWindowThread([&] { wxUIActionSimulator().Text(one.c_str()); });
        typed += one;
        // Its press and release held before the next key: a pace well
        // inside the grace, whatever the machine's load.
        if (!HeldAtLeast(before + 2)) {
          every_key_held = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  }
  EXPECT_TRUE(every_key_held) << "held " << HeldInput::Count() << " of " << typed.size() << " keys typed";
  EXPECT_TRUE(vq_test::RunEventsUntil([&] { return field->GetValue().utf8_string() == typed; }))
      << field->GetValue().utf8_string() << " / " << typed;
  EXPECT_EQ(HeldInput::Count(), 0u);
  SetBackgroundHsmWorkRunner(nullptr);
  SetHsmWorkRunner(nullptr);
}

TEST(HsmWorkRunner, ResultsAndFailuresComeBack) {
  SetHsmWorkRunner([](const std::function<void()>& work) { RunKeepingWindowLive(work); });
  EXPECT_EQ(RunHsmCall([] { return 41 + 1; }), 42);
  EXPECT_FALSE(HsmWorkPending());
  bool pending_inside = false;
  RunHsmWork([&] { pending_inside = HsmWorkPending(); });
  EXPECT_TRUE(pending_inside);
  EXPECT_THROW(RunHsmWork([] { throw std::runtime_error("lost"); }), std::runtime_error);
  EXPECT_FALSE(HsmWorkPending());
  // Work started from a worker runs where it is: no second loop.
  std::thread::id outer, inner;
  RunHsmWork([&] {
    outer = std::this_thread::get_id();
    RunHsmWork([&] { inner = std::this_thread::get_id(); });
  });
  EXPECT_EQ(outer, inner);
  SetHsmWorkRunner(nullptr);
}

}  // namespace
}  // namespace velkorcon
