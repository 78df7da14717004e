// SPDX-License-Identifier: Apache-2.0
// hsm_work_runner.h - the window side of RunHsmWork (hsm/hsm_work.h): the
// work runs on a worker thread while the window thread runs the toolkit's
// events, so a silent HSM leaves the window painted, answering and closable.
#ifndef VELKORCON_HSM_WORK_RUNNER_H
#define VELKORCON_HSM_WORK_RUNNER_H

#include <functional>

namespace velkorcon {

// While the work is under way, no handler of the windows that were there
// when it began starts HSM work or changes what the work reads or writes:
// their input (clicks, keys, buttons, menus) is not taken and their controls
// are shown disabled from the start, with the busy cursor; their idle
// events, their timers' ticks, the calls deferred to the window thread
// (CallAfter, a thread's event that names its handler) and a dialog's own
// close box wait, and come in their order once the work and the handler
// that ran it (with the boxes it shows after the work) are over, but for
// the calls another thread waits for (CallAwaitedOnWindowThread). Paint,
// size and focus flow on; the main window's close asks as always. Windows
// the work opens (its questions and messages) take input as usual, and may
// start work of their own. Work asked for by a handler of a still window
// while a work is under way is said on stderr ("nested HSM work from a still
// window") and starts only once the works under way are over.
void RunKeepingWindowLive(const std::function<void()>& work);

// The same for a work no person started (BackgroundHsmWork: a timer's
// keep-alive), which must never take the person's input: the controls are
// not shown disabled and the cursor stays, and the keys and clicks read
// meanwhile for the windows that were there are held at the display
// (HeldInput) and handed to the toolkit in their order once the handler
// that ran the work is over (as the events above), before anything newer:
// never between two works of one handler (a page's re-paging). Everything else waits as above. Once a short grace
// passes with no input held (a silent device, a person who stopped typing)
// the windows show still as in any work and take no more input; what was
// held before is still handed over.
void RunInBackgroundKeepingInput(const std::function<void()>& work);

// Queues `call` to the window thread for another thread that waits for it
// to be over (a question, a message): unlike other deferred calls, it runs
// also while the window waits for a work.
void CallAwaitedOnWindowThread(std::function<void()> call);

// Installs RunKeepingWindowLive as the runner of every HSM call, and
// RunInBackgroundKeepingInput as the one of background works.
void InstallHsmWorkRunner();

}  // namespace velkorcon

#endif
