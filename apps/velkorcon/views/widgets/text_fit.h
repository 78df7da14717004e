// SPDX-License-Identifier: Apache-2.0
// text_fit.h - texts that show whole in their controls: a list column as wide
// as its header's title asks, and the report of every shown control's width
// against the width its text needs, which the GUI tests read to find a cut
// translation.
#ifndef VELKORCON_TEXT_FIT_H
#define VELKORCON_TEXT_FIT_H

#include <string>

class wxDataViewColumn;
class wxDataViewCtrl;
class wxWindow;

namespace velkorcon {

// The width the column's header needs to show its title whole: the title
// in bold, with the header's padding and the sort arrow's place.
int ColumnTitleWidth(wxDataViewColumn* column);
// Widens every column of `list` narrower than its title needs.
void FitColumnsToTitles(wxDataViewCtrl* list);

// One line per shown control that carries a text of the program's own:
// kind, needed width, width and the text (its accessible name), separated
// by tabs; line breaks in the text written as "\n".
std::string FitReport();
// With the environment variable VELKORCON_FIT_REPORT naming a file, the
// report is written there (whole, replacing the old one) whenever it changed
// and the program is idle. A test hook: without the variable nothing runs.
void InstallFitReport();

}  // namespace velkorcon

#endif  // VELKORCON_TEXT_FIT_H
