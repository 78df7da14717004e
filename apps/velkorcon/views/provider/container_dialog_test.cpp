// SPDX-License-Identifier: Apache-2.0
// The container dialog against the simulated HSM: its load, its status bar,
// and what each edit of a row writes and shows.
#include "provider/container_dialog.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/grid.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <chrono>
#include <memory>
#include <thread>

#include "console_sim_test.h"
#include "stores/csp_config.h"
#include "scripted_interaction.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// Each test gets a login, a configured provider and three keys on the simulated HSM. It then opens
// a real ContainerDlg, whose worker reads those keys, drives the grid through Edit or button
// events, and compares the cells with what Entries reads back from the provider's file.
class ContainerDialogSim : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    ConsoleSimTest::SetUp();
    StoreLogin();
    ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
    // Two RSA keys and one elliptic-curve key, so the choices cover both kinds. Tests name them in
    // entries written as signature key, semicolon, exchange key.
    for (const char* name : {"rsa_a", "rsa_b", "ec_c"})
      ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", name},
                           {"alg", std::string(name) == "ec_c" ? ALG_ECC_SECP256R1 : ALG_RSA_1024}, {"attrs", 0}})
                      .value("ok", false));
  }
  // The dialog goes first: its destructor waits for a worker that may still be reading from the
  // simulated HSM, so the HSM must outlast it.
  void TearDown() override {
    dialog_.reset();
    vq_test::Settle(50);
    ConsoleSimTest::TearDown();
  }
  // Opens the dialog as the page does (without the modal loop) and waits
  // for its load.
  ContainerDlg& Open(bool wait = true) {
    // The constructor already starts the worker, but its completion is a queued event, so the rows
    // added by FillGrid are in place when OnKeysLoaded gives them editors and keys.
    dialog_ = std::make_unique<ContainerDlg>(nullptr, false, wxEmptyString);
    dialog_->FillGrid();
    dialog_->Show();
    // Close is enabled when a load ends, whether it succeeded or failed, so it serves as the end
    // mark for both. With `wait` false the caller gets the dialog before that event is handled.
    if (wait) {
      EXPECT_TRUE(vq_test::RunEventsUntil([&] { return dialog_->GetCloseButton()->IsEnabled(); }, 10000));
    }
    return *dialog_;
  }
  wxGrid& Grid() { return *dialog_->GetGrid(); }
  // Edits one cell as a person does: the editor opens, takes the text and
  // closes, and the change goes through the dialog's handler.
  void Edit(int row, int col, const wxString& text) {
    Grid().SetGridCursor(row, col);
    Grid().EnableCellEditControl();
    ASSERT_TRUE(Grid().IsCellEditControlShown());
    // GetCellEditor hands over a counted reference, which the DecRef below gives back. The control
    // is a combo box in the key columns and a text field in the name column, so just one of the
    // two casts succeeds.
    wxGridCellEditor* editor = Grid().GetCellEditor(row, col);
    wxControl* control = editor->GetControl();
    auto* combo = dynamic_cast<wxComboBox*>(control);
    auto* field = dynamic_cast<wxTextCtrl*>(control);
    if (combo != nullptr) combo->SetValue(text);
    if (field != nullptr) field->SetValue(text);
    editor->DecRef();
    // Closing the editor raises the changing event when the text differs. OnCellChanging defers
    // renewing the editors and key cells with CallAfter, so the events must run before a cell is
    // read.
    Grid().DisableCellEditControl();
    vq_test::Settle(50);
  }
  wxString Cell(int row, int col) { return Grid().GetCellValue(row, col); }
  // Flattens the file's entries to one string, each followed by a blank: "one=rsa_a;rsa_a
  // two=rsa_b;ec_c ". No containers gives an empty string.
  static std::string Entries() {
    std::string out;
    for (const CspContainer& c : ListCspContainers(false))
      out += c.name + "=" + c.signature_key + ";" + c.exchange_key + " ";
    return out;
  }
  std::unique_ptr<ContainerDlg> dialog_;
};

TEST_F(ContainerDialogSim, LoadsTheAsymmetricKeysAndTheStatusBarGoes) {
  SetCspContainer("c1", "rsa_a;rsa_b", false);
  ContainerDlg& dialog = Open(false);
  // Holds even if the worker has already finished, because enabling the button takes an event and
  // none has been run since Open.
  EXPECT_FALSE(dialog.GetCloseButton()->IsEnabled()) << "Close waits for the load";
  ASSERT_TRUE(vq_test::RunEventsUntil([&] { return dialog.GetCloseButton()->IsEnabled(); }, 10000));
  EXPECT_EQ(dialog.GetStatusBar()->GetStatusText(0), "Finished loading keys");
  wxArrayString keys = dialog.GetKeyChoices();
  // Sorted first, so the check does not depend on the order in which the HSM lists its keys.
  keys.Sort();
  EXPECT_EQ(wxJoin(keys, ','), "ec_c,rsa_a,rsa_b");
  EXPECT_TRUE(Grid().IsEditable());
  EXPECT_TRUE(dialog.GetAddButton()->IsEnabled());
  ASSERT_EQ(Grid().GetNumberRows(), 1);
  EXPECT_EQ(Cell(0, 0), "c1");
  // FillGrid sets the name only; the key cells come from FillKeyColumns once the load has ended.
  EXPECT_EQ(Cell(0, 1), "rsa_a");
  EXPECT_EQ(Cell(0, 2), "rsa_b");
  EXPECT_TRUE(dialog.GetStatusBar()->IsShown());
  // The bar hides 5000 ms after the load ends, so 7000 ms leaves two seconds to spare.
  EXPECT_TRUE(vq_test::RunEventsUntil([&] { return !dialog.GetStatusBar()->IsShown(); }, 7000));
}

TEST_F(ContainerDialogSim, TheStatusLineSitsAtTheFootWithTheGaugeInItsSecondField) {
  ContainerDlg& dialog = Open(false);
  // The second size differs from the one the dialog is built with, so the bar must move and
  // PlaceGauge must run again from its size event.
  for (const wxSize size : {wxSize(800, 500), wxSize(900, 700)}) {
    dialog.SetSize(size);
    dialog.Layout();
    vq_test::Settle(100);
    wxStatusBar* bar = dialog.GetStatusBar();
    // GetBottom and GetRight name the last pixel inside the rectangle, hence the + 1 when
    // comparing with the client size: a bar at top 440 and 20 high has bottom 459 and ends at 460.
    const wxRect line = bar->GetRect();
    const wxSize client = dialog.GetClientSize();
    // Across the whole foot: the size grip sits in the dialog's corner.
    EXPECT_EQ(line.GetBottom() + 1, client.y) << size.y;
    EXPECT_EQ(line.GetLeft(), 0);
    EXPECT_EQ(line.GetRight() + 1, client.x);
    EXPECT_GT(line.GetTop(), dialog.GetCloseButton()->GetRect().GetBottom());
    wxRect field;
    ASSERT_TRUE(bar->GetFieldRect(1, field));
    wxGauge* gauge = nullptr;
    for (wxWindow* child : bar->GetChildren())
      if (auto* found = dynamic_cast<wxGauge*>(child)) gauge = found;
    ASSERT_NE(gauge, nullptr);
    EXPECT_EQ(gauge->GetRect(), field);
  }
  ASSERT_TRUE(vq_test::RunEventsUntil([&] { return dialog.GetCloseButton()->IsEnabled(); }, 10000));
}

TEST_F(ContainerDialogSim, EmptySectionDeleteAsksForASelection) {
  vq_test::ScriptedInteraction ui;
  Open();
  EXPECT_EQ(Grid().GetNumberRows(), 0);
  // The event is processed directly, so OnDelete has returned before the next line. With no rows,
  // the cursor's row fails its range check and the message is shown instead of a deletion.
  wxCommandEvent click(wxEVT_BUTTON, dialog_->GetDeleteButton()->GetId());
  dialog_->GetDeleteButton()->GetEventHandler()->ProcessEvent(click);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "ERROR: Please select a container.");
}

TEST_F(ContainerDialogSim, AddWritesOnlyOnceACellChanges) {
  vq_test::ScriptedInteraction ui;
  Open();
  wxCommandEvent click(wxEVT_BUTTON, dialog_->GetAddButton()->GetId());
  dialog_->GetAddButton()->GetEventHandler()->ProcessEvent(click);
  vq_test::Settle(50);
  ASSERT_EQ(Grid().GetNumberRows(), 1);
  const wxString uuid = Cell(0, 0);
  EXPECT_EQ(uuid.length(), 36u);
  EXPECT_TRUE(Grid().IsCellEditControlShown()) << "the name's editor opens";
  EXPECT_FALSE(dialog_->GetDeleteButton()->IsEnabled()) << "no Delete while an editor is open";
  Grid().DisableCellEditControl();
  vq_test::Settle(50);
  EXPECT_TRUE(dialog_->GetDeleteButton()->IsEnabled());
  // The grid raises no changing event for unchanged text, so OnCellChanging, which does the
  // writing, is not reached.
  EXPECT_EQ(Entries(), "") << "closing the editor unchanged writes nothing";
  // A signature key on the row with an empty encryption cell: both.
  Edit(0, 1, "rsa_a");
  EXPECT_EQ(Entries(), std::string(uuid.utf8_str()) + "=rsa_a;rsa_a ");
  EXPECT_EQ(Cell(0, 1), "rsa_a");
  EXPECT_EQ(Cell(0, 2), "rsa_a");
}

// A new row named what the provider's file cannot hold, or a name in use:
// a box says why, nothing is written, and the row keeps its first name.
TEST_F(ContainerDialogSim, ANewRowNamedWhatTheFileCannotHoldIsRefusedWithWhy) {
  // Serves twice: as the name in use for the last case, and as the file content that must survive
  // each refusal unchanged.
  SetCspContainer("dup", "rsa_a;rsa_a", false);
  const struct {
    const char* typed;
    const char* why;
  } rows[] = {
      {"#x", "begins with '#'"},         {"[x", "begins with '#'"},
      {" lead", "begins or ends with a blank"}, {"trail ", "begins or ends with a blank"},
      {"dup", "Containers must have different names"},
  };
  vq_test::ScriptedInteraction ui;
  Open();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    // Refused rows stay in the grid and messages pile up across the loop, so each pass counts from
    // here. "dup" is row 0, and the first added row is 1.
    const size_t said = ui.messages.size();
    wxCommandEvent click(wxEVT_BUTTON, dialog_->GetAddButton()->GetId());
    dialog_->GetAddButton()->GetEventHandler()->ProcessEvent(click);
    vq_test::Settle(50);
    const int added = Grid().GetNumberRows() - 1;
    const wxString first = Cell(added, 0);
    // OnAdd leaves the name's editor open. Closing it unchanged writes nothing and lets Edit start
    // from a closed editor.
    Grid().DisableCellEditControl();
    vq_test::Settle(50);
    Edit(added, 0, wxString::FromUTF8(row.typed));
    ASSERT_EQ(ui.messages.size(), said + 1) << "one box";
    EXPECT_NE(ui.messages.back().Line().find(row.why), std::string::npos) << ui.messages.back().Line();
    EXPECT_EQ(Cell(added, 0), first);
    EXPECT_EQ(Entries(), "dup=rsa_a;rsa_a ");
  }
}

TEST_F(ContainerDialogSim, RenamesAndTakenNames) {
  SetCspContainer("one", "rsa_a;rsa_a", false);
  SetCspContainer("two", "rsa_b;ec_c", false);
  vq_test::ScriptedInteraction ui;
  Open();
  // Each row asks for the other's name. Both are refused, so neither the cells nor the entries
  // swap.
  Edit(0, 0, "two");
  Edit(1, 0, "one");
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].Line(), "Message: Containers must have different names");
  EXPECT_EQ(Cell(0, 0), "one");
  EXPECT_EQ(Cell(1, 0), "two");
  EXPECT_EQ(Entries(), "one=rsa_a;rsa_a two=rsa_b;ec_c ");
  Edit(0, 0, "uno");
  // The renamed entry is now listed after "two" in the file, while the grid keeps it in row 0.
  EXPECT_EQ(Entries(), "two=rsa_b;ec_c uno=rsa_a;rsa_a ");
  EXPECT_EQ(Cell(0, 0), "uno");
  EXPECT_EQ(Cell(0, 1), "rsa_a");
  // Clearing the name writes nothing.
  Edit(1, 0, "");
  EXPECT_EQ(Entries(), "two=rsa_b;ec_c uno=rsa_a;rsa_a ");
  // A name the provider's file cannot hold is refused with why; the row
  // and its entry stay. One it can hold, a group's brackets inside, moves.
  Edit(0, 0, "#retired uno");
  // Two boxes from the taken names plus this one make three, which also shows that clearing the
  // name raised none.
  ASSERT_EQ(ui.messages.size(), 3u);
  EXPECT_NE(ui.messages[2].Line().find("The container cannot be named \"#retired uno\": its name begins with '#'"),
            std::string::npos)
      << ui.messages[2].Line();
  EXPECT_EQ(Cell(0, 0), "uno");
  EXPECT_EQ(Entries(), "two=rsa_b;ec_c uno=rsa_a;rsa_a ");
  Edit(0, 0, "uno [2024]");
  EXPECT_EQ(Cell(0, 0), "uno [2024]");
  EXPECT_EQ(Entries(), "two=rsa_b;ec_c uno [2024]=rsa_a;rsa_a ");
  EXPECT_EQ(ui.messages.size(), 3u);
}

TEST_F(ContainerDialogSim, EveryRowKeepsShowingItsOwnKeys) {
  SetCspContainer("a", "rsa_a;rsa_a", false);
  SetCspContainer("b", "rsa_b;rsa_b", false);
  SetCspContainer("c", "ec_c;ec_c", false);
  vq_test::ScriptedInteraction ui;
  Open();
  Edit(0, 1, "ec_c");  // a: ec_c;rsa_a
  Edit(1, 2, "rsa_a");  // b: rsa_b;rsa_a
  // OnDelete removes the row under the grid cursor, here "a". Afterwards "b" is row 0 and "c" is
  // row 1, which is why the next edit of "c" uses row 1.
  Grid().SetGridCursor(0, 0);
  wxCommandEvent click(wxEVT_BUTTON, dialog_->GetDeleteButton()->GetId());
  dialog_->GetDeleteButton()->GetEventHandler()->ProcessEvent(click);
  vq_test::Settle(50);
  Edit(1, 1, "rsa_b");  // c: rsa_b;ec_c
  // Only the signature half of "c" changes, since its encryption cell was already filled; "b"
  // keeps the keys from its earlier edit.
  EXPECT_EQ(Entries(), "b=rsa_b;rsa_a c=rsa_b;ec_c ");
  ASSERT_EQ(Grid().GetNumberRows(), 2);
  EXPECT_EQ(Cell(0, 0), "b");
  EXPECT_EQ(Cell(0, 1), "rsa_b");
  EXPECT_EQ(Cell(0, 2), "rsa_a");
  EXPECT_EQ(Cell(1, 0), "c");
  EXPECT_EQ(Cell(1, 1), "rsa_b");
  EXPECT_EQ(Cell(1, 2), "ec_c");
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ContainerDialogSim, UnreachableHsmLeavesTheDialogReadOnly) {
  SetCspContainer("a", "rsa_a;rsa_a", false);
  vq_test::ScriptedInteraction ui;
  // Set before Open because the constructor starts the load at once. Listening is restored ahead
  // of the checks, so an ASSERT that ends the test early cannot skip it.
  ASSERT_TRUE(Control({{"cmd", "listen"}, {"enabled", false}}).value("ok", false));
  Open();
  Control({{"cmd", "listen"}, {"enabled", true}});
  EXPECT_FALSE(Grid().IsEditable());
  EXPECT_FALSE(dialog_->GetAddButton()->IsEnabled());
  EXPECT_FALSE(dialog_->GetDeleteButton()->IsEnabled());
  EXPECT_TRUE(dialog_->GetCloseButton()->IsEnabled());
  // The key list is static and may still hold an earlier dialog's keys; RefreshKeyChoices must
  // offer none of them after a failed load.
  EXPECT_TRUE(dialog_->GetKeyChoices().empty());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "ERROR: Could not connect to HSM.");
}

TEST_F(ContainerDialogSim, ClosingDuringTheLoadWaitsAndNothingIsPosted) {
  vq_test::ScriptedInteraction ui;
  // The listing's answer is held back until the close has begun, so the
  // close certainly comes while the worker loads.
  ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", {{{"kind", "pass"}, {"hold", "listing"}, {"for_code", 16}}}}})
                  .value("ok", false));
  ContainerDlg& dialog = Open(false);
  // Returns once the simulator is holding the answer, so the worker is known to be in the middle
  // of its read when Close is called.
  ASSERT_TRUE(Control({{"cmd", "held"}, {"name", "listing"}, {"timeout_ms", 10000}}).value("held", false));
  // Close blocks this thread until the worker ends, so another thread has to release the answer.
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Control({{"cmd", "release"}, {"name", "listing"}});
  });
  const auto started = std::chrono::steady_clock::now();
  dialog.Close();
  const auto waited = std::chrono::steady_clock::now() - started;
  releaser.join();
  // The answer is released after 600 ms, but the clock starts slightly later than that thread, so
  // the limit is set lower, at 500.
  EXPECT_GT(waited, std::chrono::milliseconds(500)) << "it waited";
  EXPECT_FALSE(dialog.IsShown());
  vq_test::Settle(300);
  // OnClose set stopRequested before waiting, so Entry returns without queueing its completion
  // event. The text, the Close button and the messages therefore stay as they were during loading,
  // even after 300 ms of events.
  EXPECT_NE(dialog.GetStatusBar()->GetStatusText(0), "Finished loading keys");
  EXPECT_FALSE(dialog.GetCloseButton()->IsEnabled()) << "the completion was never handled";
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
}  // namespace velkorcon
