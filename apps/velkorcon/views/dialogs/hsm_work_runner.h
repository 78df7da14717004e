// SPDX-License-Identifier: Apache-2.0
// hsm_work_runner.h - the window side of RunHsmWork (hsm/hsm_work.h): the
// work runs on a worker thread while the window thread runs the toolkit's
// events, so a silent HSM leaves the window painted, answering and closable.
#ifndef VELKORCON_HSM_WORK_RUNNER_H
#define VELKORCON_HSM_WORK_RUNNER_H

#include <functional>

namespace velkorcon {

// What the windows that were there when the work began do meanwhile: their
// input (clicks, keys, buttons, menus) is dropped at once, and after a short
// while their controls are also shown disabled; the busy cursor is on from
// the start. Windows the work opens (its questions and messages) take input
// as usual. Closing a window is never dropped. Calls deferred to the window
// thread meanwhile (CallAfter, a thread's event that names its handler) run
// once the work is over, but for the calls another thread waits for
// (CallAwaitedOnWindowThread).
void RunKeepingWindowLive(const std::function<void()>& work);

// Queues `call` to the window thread for another thread that waits for it
// to be over (a question, a message): unlike other deferred calls, it runs
// also while the window waits for a work.
void CallAwaitedOnWindowThread(std::function<void()> call);

// Installs RunKeepingWindowLive as the runner of every HSM call.
void InstallHsmWorkRunner();

}  // namespace velkorcon

#endif
