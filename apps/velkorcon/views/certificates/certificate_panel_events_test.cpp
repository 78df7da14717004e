// SPDX-License-Identifier: Apache-2.0
// Certificates in HSM while a page move waits on the HSM: a generated
// sequence of window events (maximize, restore, resize, focus, keys, clicks,
// page moves, idle, a timer of the window's, close boxes answered with
// Cancel) crosses the held request. Each run must end with one operation
// per click (no second session while the request is held), the page as the
// HSM holds it, and no assertion. The seed is fixed and printed on a failure.
#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stores/cert_store.h"
#include "certificates/certificate_panel.h"
#include "console_sim_test.h"
#include "dialogs/hsm_work_runner.h"
#include "hsm/hsm_work.h"
#include "scripted_interaction.h"
#include "stores/csp_config.h"
#include "test_cert_builder.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

constexpr int kCertificates = 25;

// No window manager runs on the test's display: the frame says itself
// maximized when the test maximizes it.
class ManagedFrame final : public wxFrame {
 public:
  ManagedFrame() : wxFrame(nullptr, wxID_ANY, "certificates", wxDefaultPosition, wxSize(1200, 520)) {}
  bool IsMaximized() const override { return maximized; }
  bool maximized = false;
};

std::vector<std::string> g_page_asserts;
void NotePageAssert(const wxString&, int, const wxString&, const wxString& cond, const wxString& msg) {
  g_page_asserts.push_back(std::string(cond.utf8_str()) + " " + std::string(msg.utf8_str()));
}

class CertificatePageEvents : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    ConsoleSimTest::SetUp();
    Save("XDG_DATA_HOME", root_ + "/data");
    StoreLogin();
    ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
    for (int i = 0; i < kCertificates; ++i) {
      vq_test::CertSpec spec;
      spec.subject = {{"CN", "holder " + std::to_string(i)}};
      spec.serial = {static_cast<uint8_t>(i + 1)};
      const std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
      ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", Name(i)}, {"alg", 13},
                           {"attrs", 0}, {"data_hex", vq::platform::HexLower(der.data(), der.size())}})
                      .value("ok", false));
    }
    InstallHsmWorkRunner();
    g_page_asserts.clear();
    before_ = wxSetAssertHandler(NotePageAssert);
  }
  void TearDown() override {
    wxSetAssertHandler(before_);
    SetHsmWorkRunner(nullptr);
    if (frame_ != nullptr) frame_->Destroy();
    vq_test::Settle(50);
    ConsoleSimTest::TearDown();
  }
  static std::string Name(int i) {
    char name[16];
    std::snprintf(name, sizeof(name), "c%02d_cert", i);
    return name;
  }
  CertificatePanel* Open() {
    frame_ = new ManagedFrame();
    frame_->Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& event) {
      // The exit question answered with Cancel.
      if (event.CanVeto()) event.Veto();
    });
    page_ = new CertificatePanel(frame_, record_, cloud_);
    frame_->Show();
    vq_test::Settle(50);
    page_->StartLoading();
    EXPECT_TRUE(vq_test::RunEventsUntil([&] { return !page_->IsLoading(); }, 20000));
    return page_;
  }
  // What differs between the page and the HSM's certificates as the label
  // places them ("a-b of 25", names in the HSM's order); empty when none.
  std::string PageAsHeld() const {
    const std::string label(page_->GetPageLabel()->GetLabel().utf8_str());
    std::smatch m;
    if (!std::regex_search(label, m, std::regex("^([0-9]+)-([0-9]+) of 25\\*?$"))) return "label " + label;
    const int first = std::stoi(m[1]), last = std::stoi(m[2]);
    if (first < 1 || last < first || last > kCertificates) return "label " + label;
    std::vector<std::string> want, shown;
    for (int i = first - 1; i < last; ++i) want.push_back(Name(i));
    for (const CertificateRow& row : page_->GetRows()) shown.push_back(row.cells[kColObject]);
    if (shown != want) {
      std::string words = "label " + label + ", rows";
      for (const std::string& name : shown) words += " " + name;
      return words;
    }
    if (static_cast<size_t>(page_->GetList()->GetItemCount()) != shown.size()) return "list rows differ from the page's";
    return "";
  }

  // One generated event of the window's; what was sent goes to `log`.
  void SendEvent(std::mt19937& rng, wxTimer* timer, std::string* log) {
    const int kind = static_cast<int>(rng() % 10);
    wxWindow* list = page_->GetList();
    switch (kind) {
      case 0:
        *log += " maximize";
        frame_->maximized = true;
        frame_->SetSize(wxSize(1500, 860));
        break;
      case 1:
        *log += " restore";
        frame_->maximized = false;
        frame_->SetSize(wxSize(1200, 520));
        break;
      case 2: {
        const wxSize size(900 + static_cast<int>(rng() % 500), 420 + static_cast<int>(rng() % 400));
        *log += " resize";
        frame_->SetSize(size);
        break;
      }
      case 3:
        *log += " focus";
        list->SetFocus();
        break;
      case 4: {
        *log += " key";
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.m_keyCode = WXK_DOWN;
        key.SetEventObject(list);
        list->GetEventHandler()->ProcessEvent(key);
        break;
      }
      case 5:
      case 6: {
        wxWindow* button = kind == 5 ? static_cast<wxWindow*>(page_->GetNextButton())
                                     : static_cast<wxWindow*>(page_->GetPreviousButton());
        *log += kind == 5 ? " next" : " previous";
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
        break;
      }
      case 7:
        *log += " idle";
        wxWakeUpIdle();
        break;
      case 8:
        *log += " timer";
        timer->StartOnce(1);
        break;
      default:
        *log += " close";
        frame_->Close();
        for (wxWindow* top : wxTopLevelWindows)
          if (top != frame_ && top->IsShown()) top->Close();
        break;
    }
  }

  // Clicks Next while the HSM holds the page's first request; meanwhile a
  // thread sends `count` generated events through the window thread, then
  // lets the request go. What went wrong, or "".
  std::string NextCrossed(std::mt19937& rng, int count, wxTimer* timer, std::string* log) {
    // A name of its own: a release lets every later hold of its name go.
    const std::string hold = "held-" + std::to_string(++holds_);
    EXPECT_TRUE(Control({{"cmd", "script"}, {"actions", {{{"kind", "pass"}, {"hold", hold}}}}}).value("ok", false));
    std::string fault;
    // The click's one session is the only one made until its end.
    const int connections = Control({{"cmd", "records"}})["connections"].get<int>() + 1;
    std::thread driver([&] {
      if (!Control({{"cmd", "held"}, {"name", hold}, {"timeout_ms", 20000}}).value("held", false)) {
        fault = "no request held";
        return;
      }
      // The Loading box leaves the window enabled: a disabled window's
      // close box is ignored.
      auto enabled = std::make_shared<std::promise<bool>>();
      CallAwaitedOnWindowThread([this, enabled] { enabled->set_value(frame_->IsEnabled()); });
      auto seen = enabled->get_future();
      if (seen.wait_for(std::chrono::seconds(20)) != std::future_status::ready || !seen.get()) {
        fault = "the window was disabled while the page moved";
      }
      for (int i = 0; i < count && fault.empty(); ++i) {
        auto sent = std::make_shared<std::promise<void>>();
        CallAwaitedOnWindowThread([this, &rng, timer, log, sent] {
          SendEvent(rng, timer, log);
          sent->set_value();
        });
        // What the event queued comes before the next one.
        auto settled = std::make_shared<std::promise<void>>();
        CallAwaitedOnWindowThread([settled] { settled->set_value(); });
        if (sent->get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready ||
            settled->get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
          fault = "the window thread took no event while the request was held";
          break;
        }
      }
      const nlohmann::json records = Control({{"cmd", "records"}});
      if (!fault.empty() || records["connections"].get<int>() != connections) {
        if (fault.empty()) fault = "a second session while the request was held:";
        for (const auto& r : records["records"]) {
          fault += " [";
          for (const auto& q : r["requests"]) fault += " " + std::to_string(q["code"].get<int>());
          fault += "]";
        }
      }
      Control({{"cmd", "release"}, {"name", hold}});
    });
    wxCommandEvent click(wxEVT_BUTTON, page_->GetNextButton()->GetId());
    click.SetEventObject(page_->GetNextButton());
    page_->GetNextButton()->GetEventHandler()->ProcessEvent(click);
    driver.join();
    return fault;
  }

  int holds_ = 0;
  ManagedFrame* frame_ = nullptr;
  CertificatePanel* page_ = nullptr;
  MIClient record_;
  CloudAccount cloud_;
  wxAssertHandler_t before_ = nullptr;
};

TEST_F(CertificatePageEvents, GeneratedEventsCrossAHeldPageMove) {
  vq_test::ScriptedInteraction ui;
  record_.firmware = "5.1";
  const unsigned seeds[] = {123, 7, 2026};
  for (unsigned seed : seeds) {
    // A fresh page each time: the pages read stay in memory.
    if (frame_ != nullptr) frame_->Destroy();
    vq_test::Settle(50);
    Open();
    ASSERT_EQ(PageAsHeld(), "") << "seed " << seed;
    // A timer of the window's whose tick rebuilds the page's rows.
    wxTimer timer(frame_, wxID_ANY);
    frame_->Bind(wxEVT_TIMER, [&](wxTimerEvent&) { page_->RefreshRows(); }, timer.GetId());
    std::mt19937 rng(seed);
    std::string log;
    for (int round = 0; round < 2 && page_->GetNextButton()->IsEnabled(); ++round) {
      log += " | round " + std::to_string(round) + ":";
      const std::string fault = NextCrossed(rng, 12, &timer, &log);
      ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page_->IsLoading(); }, 20000));
      vq_test::Settle(100);
      EXPECT_EQ(fault, "") << "seed " << seed << " round " << round << ":" << log;
      EXPECT_EQ(PageAsHeld(), "") << "seed " << seed << " round " << round << ":" << log;
      EXPECT_TRUE(g_page_asserts.empty()) << "seed " << seed << ":" << log << ": " << g_page_asserts.front();
      if (!fault.empty() || !g_page_asserts.empty()) return;
    }
    timer.Stop();
  }
}

}  // namespace
}  // namespace velkorcon
