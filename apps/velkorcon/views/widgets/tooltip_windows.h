// SPDX-License-Identifier: Apache-2.0
// tooltip_windows.h - the toolkit's tooltip windows, and its other
// short-lived windows (an open menu, a list dropped from a control), as the
// desktop sees them: nameless, and a close addressed to one is the close of
// the window it shows over.
#ifndef VELKORCON_TOOLTIP_WINDOWS_H
#define VELKORCON_TOOLTIP_WINDOWS_H

namespace velkorcon {

// Once, before the first window shows. Every tooltip, menu and dropped
// list window the toolkit makes from then on (a context menu's own window and
// the bare window it takes its grab through too) has an empty title instead of
// the program's name (the name the toolkit gives a window that has none,
// which a search for the console's window by its title then finds first,
// over the main window), and a close addressed to it is passed to the window it belongs to, where it
// asks as that window's own close does (an open menu is closed first); the
// short-lived window itself stays, so its control shows its tip again and
// the menu opens again.
void InstallTooltipWindows();

}  // namespace velkorcon

#endif  // VELKORCON_TOOLTIP_WINDOWS_H
