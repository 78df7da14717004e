#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs a program as a job of a terminal, the way an interactive shell does:
in a process group of its own, with this process as its parent in the same
session (so a stop signal really stops it). Unlike a shell it leaves the
terminal's mode alone when the job stops, so what the job leaves behind is
what a test sees.

    job_control.py [--background] PROGRAM ARGS...

The job owns the terminal from its start (a foreground job), or with
--background it starts as after `PROGRAM &`: the terminal stays with this
process, in the mode a shell's line editor keeps while it waits for the next
command (no echo, no line editing, carriage return kept as it is). SIGUSR1
is then `fg`: the mode from before the editor's goes back, as a shell puts it
back before it runs a command, the job gets the terminal and is continued.

Prints "job <pid>" first (with --background then "shell mode <the mode fg
puts back, as Python's termios gives it> end"), "job stopped" each time the job stops, "job in the
foreground" after an `fg`, and ends with the job's exit status (128 + the
signal when a signal ended it)."""
import os
import signal
import sys
import termios


def line_editor_mode(mode):
    """What a shell's line editor sets while it reads a command."""
    edited = list(mode)
    edited[0] &= ~(termios.ICRNL | termios.INLCR)
    edited[3] &= ~(termios.ICANON | termios.ECHO)
    edited[6] = list(mode[6])
    edited[6][termios.VMIN] = 1
    edited[6][termios.VTIME] = 0
    return edited


def main():
    args = sys.argv[1:]
    background = args[:1] == ["--background"]
    if background:
        args = args[1:]
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    shell_mode = termios.tcgetattr(0)
    if background:
        # Before the job starts: the mode it finds is the line editor's.
        termios.tcsetattr(0, termios.TCSADRAIN, line_editor_mode(shell_mode))
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        if not background:
            os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(args[0], args)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass

    def fg(*_):
        termios.tcsetattr(0, termios.TCSADRAIN, shell_mode)
        os.tcsetpgrp(0, pid)
        os.killpg(pid, signal.SIGCONT)
        print("job in the foreground", flush=True)

    if background:
        signal.signal(signal.SIGUSR1, fg)
    print(f"job {pid}", flush=True)
    if background:
        print(f"shell mode {shell_mode!r} end", flush=True)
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
