// SPDX-License-Identifier: Apache-2.0
// busy_cursor.h - the hourglass over long HSM calls. Logic cannot draw a
// cursor; the views install an indicator that does (on the window thread
// only), and a BusyCursor object shows it for its lifetime.
#ifndef VELKORCON_BUSY_CURSOR_H
#define VELKORCON_BUSY_CURSOR_H

namespace velkorcon {

// Called with true when a busy stretch begins and false when it ends.
// nullptr (the default) shows nothing.
using BusyIndicator = void (*)(bool busy);
void SetBusyIndicator(BusyIndicator indicator);

class BusyCursor {
 public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;

 private:
  BusyIndicator indicator_;
};

}  // namespace velkorcon

#endif  // VELKORCON_BUSY_CURSOR_H
