#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs a program as a foreground job of a terminal, the way an interactive
shell does: in a process group of its own that owns the terminal, with this
process as its parent in the same session (so a stop signal really stops
it). Unlike a shell it leaves the terminal's mode alone when the job stops,
so what the job leaves behind is what a test sees.

    job_control.py PROGRAM ARGS...

Prints "job <pid>" first, "job stopped" each time the job stops, and ends
with the job's exit status (128 + the signal when a signal ended it)."""
import os
import signal
import sys


def main():
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(sys.argv[1], sys.argv[1:])
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass
    print(f"job {pid}", flush=True)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            print("job stopped", flush=True)
            continue
        if os.WIFSIGNALED(status):
            return 128 + os.WTERMSIG(status)
        return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
