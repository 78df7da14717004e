// SPDX-License-Identifier: Apache-2.0
// window_close.h - a window's close that is never dropped. The toolkit drops
// the close the window manager sends a window while a modal dialog or box of
// the program is up (only the window holding the grab gets its close, and the
// frame's own handler ignores a close while any modal dialog runs): the
// person asked the program to end and got no word, then or later.
#ifndef VELKORCON_WINDOW_CLOSE_H
#define VELKORCON_WINDOW_CLOSE_H

#include <gtk/gtk.h>

class wxTopLevelWindow;

namespace velkorcon {

// From now on every close the window manager sends `window` (its title
// bar's close box, a taskbar's close, Alt+F4) reaches the window's close
// handler as Close(false), at the next turn of whichever loop runs: the
// window's own, a modal dialog's or box's, or the one that waits for HSM
// work. Its handler then asks over whatever is up. Ends with the window.
void KeepClosesOf(wxTopLevelWindow* window);

// Asks `owner` to close as the window manager would: through the kept path
// for a window given to KeepClosesOf, else through the toolkit's own.
void AskWindowToClose(GtkWindow* owner);

}  // namespace velkorcon

#endif  // VELKORCON_WINDOW_CLOSE_H
