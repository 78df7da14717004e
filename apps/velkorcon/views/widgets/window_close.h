// SPDX-License-Identifier: Apache-2.0
// window_close.h - a window's close that is never dropped. The toolkit drops
// the close the window manager sends a window while a modal dialog or box of
// the program is up (only the window holding the grab gets its close, and the
// frame's own handler ignores a close while any modal dialog runs): the
// person asked the program to end and got no word, then or later.
#ifndef VELKORCON_WINDOW_CLOSE_H
#define VELKORCON_WINDOW_CLOSE_H

#include <gtk/gtk.h>

#include <cstddef>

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

// The person's input held for a work no person started (a timer's
// keep-alive): while one is alive, the keys, clicks and scrolls read from
// the display for the program's windows there when it began are kept as
// copies, in their order, instead of reaching the toolkit; windows opened
// meanwhile (the work's own boxes) take theirs as usual, and closes go as
// always. Once the last hold is over, and the handler that ran the work
// has returned (WaitForHandler), they are handed to the toolkit in that
// order, before any event read after them: a field typed into
// meanwhile ends with every character. (Held later at the toolkit's level,
// a key no longer reaches a native field's text.)
class HeldInput {
 public:
  // `take` false: nothing is taken (a work a person started, whose windows
  // drop input), but what an earlier hold took still waits for it. A hold
  // inside another keeps the outer one's way.
  explicit HeldInput(bool take = true);
  ~HeldInput();
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  // From now on input is no longer taken (the windows show still, as in
  // any work, and drop it); what was held is still handed over at the end.
  void StopTaking();
  // Each call keeps what is held, once the holds are over, until a matching
  // HandlerEnded: a work's end is not the end of the handler that ran it
  // (a re-paging reads the HSM in several works, one handler), and input
  // handed over between its works would run on a page half made. Input
  // read meanwhile for the held windows queues behind it.
  static void WaitForHandler();
  static void HandlerEnded();
  // How many events are held now (the tests' look at the hold).
  static size_t Count();
};

}  // namespace velkorcon

#endif  // VELKORCON_WINDOW_CLOSE_H
