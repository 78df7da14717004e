// SPDX-License-Identifier: Apache-2.0
#include "widgets/text_fit.h"

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dataview.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "files/atomic_file.h"
#include "widgets/console_widgets.h"
#include "widgets/custom_button.h"

namespace velkorcon {
namespace {

// A header's padding and sort arrow beside its title.
constexpr int kHeaderPadding = 18;

// Reads the name through GTK's accessibility object, since a picture button has no label to ask
// for. A missing widget, object or name gives an empty string, and AddLine then writes no line for
// the control.
std::string AccessibleName(wxWindow* window) {
  auto* widget = static_cast<GtkWidget*>(window->GetHandle());
  if (widget == nullptr) return std::string();
  AtkObject* object = gtk_widget_get_accessible(widget);
  const char* name = object != nullptr ? atk_object_get_name(object) : nullptr;
  return name != nullptr ? name : std::string();
}

std::string Utf8(const wxString& text) { return std::string(text.utf8_string()); }

// Keeps a record on one line and its tabs meaningful: a tab inside the text would look like a
// field separator, so it becomes a space, and a line break becomes a backslash and an "n".
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += ' ';
    else
      out += c;
  }
  return out;
}

void AddLine(std::ostringstream& out, const char* kind, int needed, int width, const std::string& text) {
  if (text.empty()) return;
  out << kind << '\t' << needed << '\t' << width << '\t' << OneLine(text) << '\n';
}

// Depth-first over the window tree. A hidden window ends the walk for its whole subtree, so
// controls on a page that is not showing are left out.
void Walk(wxWindow* window, std::ostringstream& out) {
  if (!window->IsShown()) return;
  const int width = window->GetSize().GetWidth();
  // The order of the casts matters: wxBitmapButton derives from wxButton, so it must be tested
  // before the plain button branch, which would measure it by its label.
  if (auto* button = dynamic_cast<wxCustomButton*>(window); button != nullptr) {
    AddLine(out, "button", button->LabelWidth(), width, Utf8(button->GetCaption()));
  } else if (auto* picture = dynamic_cast<wxBitmapButton*>(window); picture != nullptr) {
    // A side-menu entry (a picture of the menu's width): its text is drawn
    // into the picture. Other picture buttons carry no text.
    if (picture->GetBitmapLabel().GetWidth() >= kMenuButtonWidth) {
      const std::string name = AccessibleName(window);
      AddLine(out, "picture button", MenuLabelWidth(wxString::FromUTF8(name)), width, name);
    }
  } else if (dynamic_cast<wxButton*>(window) != nullptr || dynamic_cast<wxCheckBox*>(window) != nullptr ||
             dynamic_cast<wxRadioButton*>(window) != nullptr) {
    // Drops the mnemonic marker, so "&Save" is reported as "Save".
    const wxString text = wxControl::RemoveMnemonics(window->GetLabel());
    AddLine(out, "button", window->GetBestSize().GetWidth(), width, Utf8(text));
  } else if (auto* label = dynamic_cast<wxStaticText*>(window); label != nullptr) {
    // HasFlag is true when any of the three bits is set. Such a label shortens its text on
    // purpose, so being narrower than the text is no finding.
    if (!label->HasFlag(wxST_ELLIPSIZE_START | wxST_ELLIPSIZE_MIDDLE | wxST_ELLIPSIZE_END)) {
      AddLine(out, "label", label->GetBestSize().GetWidth(), width, Utf8(label->GetLabelText()));
    }
  } else if (auto* list = dynamic_cast<wxDataViewCtrl*>(window); list != nullptr) {
    for (unsigned i = 0; i < list->GetColumnCount(); ++i) {
      wxDataViewColumn* column = list->GetColumn(i);
      if (column == nullptr || column->IsHidden()) continue;
      AddLine(out, "column", ColumnTitleWidth(column), column->GetWidth(), Utf8(column->GetTitle()));
    }
  }
  for (wxWindow* child : window->GetChildren()) {
    // Dialogs and frames are in wxTopLevelWindows too, and FitReport starts a walk from there;
    // following them here would report them twice.
    if (!child->IsTopLevel()) Walk(child, out);
  }
}

class FitReporter {
 public:
  explicit FitReporter(std::string path) : path_(std::move(path)) {}

  // Every pass of the idle loop: each change on screen comes with events,
  // and the loop is idle again after them.
  void OnIdle(wxIdleEvent& event) {
    // Lets the other idle handlers run as well.
    event.Skip();
    const std::string report = FitReport();
    if (report != last_) {
      // The report is remembered only after a successful write, so a failed one is tried again on
      // the next idle pass.
      if (vq::platform::WriteFileAtomically(path_, report, 0600)) last_ = report;
    }
  }

 private:
  std::string path_;
  // No report can equal this: a report is empty or starts with "window". The first pass therefore
  // writes the file even when nothing is shown.
  std::string last_ = "\x01";
};

}  // namespace

int ColumnTitleWidth(wxDataViewColumn* column) {
  wxDataViewCtrl* owner = column != nullptr ? column->GetOwner() : nullptr;
  if (owner == nullptr) return 0;
  // The toolkit's theme draws header titles in bold, with its padding and
  // the sort arrow's place around them.
  const wxFont bold = owner->GetFont().Bold();
  int width = 0;
  // Measured with the bold font passed in, not the control's own. A title 60 pixels wide in bold
  // gives 60 + 18 = 78.
  owner->GetTextExtent(column->GetTitle(), &width, nullptr, nullptr, nullptr, &bold);
  return width + kHeaderPadding;
}

void FitColumnsToTitles(wxDataViewCtrl* list) {
  if (list == nullptr) return;
  for (unsigned i = 0; i < list->GetColumnCount(); ++i) {
    wxDataViewColumn* column = list->GetColumn(i);
    const int needed = ColumnTitleWidth(column);
    // Only ever widens: with 78 needed, a column of 50 grows to 78 and one of 120 stays.
    if (column != nullptr && column->GetWidth() < needed) column->SetWidth(needed);
  }
}

std::string FitReport() {
  std::ostringstream out;
  for (wxWindow* window : wxTopLevelWindows) {
    if (window->IsShownOnScreen()) {
      // A window's title is not measured, hence the two zeros. The line is written even for an
      // empty title, so the lines after it still have their heading.
      out << "window\t0\t0\t" << OneLine(std::string(window->GetLabel().utf8_string())) << '\n';
      Walk(window, out);
    }
  }
  return out.str();
}

void InstallFitReport() {
  const char* path = std::getenv("VELKORCON_FIT_REPORT");
  if (path == nullptr || *path == '\0' || wxTheApp == nullptr) return;
  // Static because Bind keeps a bare pointer to it: the reporter must outlive this call for as
  // long as idle events arrive.
  static FitReporter reporter{std::string(path)};
  wxTheApp->Bind(wxEVT_IDLE, &FitReporter::OnIdle, &reporter);
}

}  // namespace velkorcon
