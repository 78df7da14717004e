# SPDX-License-Identifier: Apache-2.0
"""Client instructions of one operation, counted by callgrind (valgrind) in a
benchmark program, as the difference of a run of N operations and a run of
2N: what the run does once (starting the simulator, opening the session, the
warm-up, the TLS handshake) is in both runs and drops out, so the figure is
the operation's own and a small regression of it moves the figure by as
much. Instruction counts are exact under callgrind, so a target can sit a
few percent above its figure on any machine and under any load.

Run as a program, it prints the figures the targets of
tests/e2e/test_instruction_targets.py are checked against:

    tests/isolated /usr/bin/python3 tests/support/instruction_count.py BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def _annotate(path, inclusive=True):
    args = ["callgrind_annotate", "--threshold=100"]
    if inclusive:
        args.append("--inclusive=yes")
    result = subprocess.run(args + [path], capture_output=True, text=True, check=True)
    return result.stdout


def callgrind(program, args, patterns, env=None, toggle=None, timeout=1500):
    """Runs program under callgrind. With `toggle`, only the calls of that
    function (a callgrind --toggle-collect pattern) are counted and the
    result is {"total": n}; otherwise the inclusive instructions of the
    first function matching each regular expression of `patterns` (a dict
    name -> pattern)."""
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        raise AssertionError("valgrind is not installed (scripts/install-deps installs it)")
    work = tempfile.mkdtemp(prefix="instr.")
    try:
        out = os.path.join(work, "cg")
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        if toggle:
            command.append(f"--toggle-collect={toggle}")
        # The library's own settings come only from `env`: a setting the
        # caller's environment carries (a test's own known-HSMs file, a log
        # level) would change what is counted.
        # (The simulator's own, HSM_SIM_*, stay.)
        run_env = {k: v for k, v in os.environ.items()
                   if k.startswith("HSM_SIM_") or not k.startswith(("HSM_", "MIRVAX_"))}
        run_env.update(env or {})
        result = subprocess.run(command + [program] + [str(a) for a in args], capture_output=True, text=True,
                                env=run_env, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(f"{program} {args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr[-4000:]}")
        if toggle:
            text = _annotate(out, inclusive=False)
            match = re.search(r"^\s*([\d,]+)\s.*PROGRAM TOTALS", text, re.M)
            if not match:
                raise AssertionError(f"no totals in the profile of {program}:\n{text[:2000]}")
            return {"total": int(match.group(1).replace(",", ""))}
        text = _annotate(out)
        figures = {}
        for name, pattern in patterns.items():
            found = None
            for line in text.splitlines():
                if re.search(pattern, line):
                    found = int(line.split()[0].replace(",", ""))
                    break
            if found is None:
                raise AssertionError(f"no function /{pattern}/ in the profile of {program} {args}")
            figures[name] = found
        return figures
    finally:
        shutil.rmtree(work, ignore_errors=True)


def per_operation(run, n):
    """run(count) -> {name: instructions}; returns {name: (run(2n) - run(n)) / n}."""
    once = run(n)
    twice = run(2 * n)
    return {name: (twice[name] - once[name]) / n for name in once}


def _lambda_of(measure):
    return rf"[: ]\(anonymous namespace\)::{measure}\(.*lambda\(\)#1\}}>::_M_invoke\("


TIME_OUTS = {"HSM_SEND_TIMEOUT": "5000", "HSM_RECV_TIMEOUT": "5000"}


def transport(build_dir, cases, n=200, env=None):
    """Per-call instructions of transport_bench's exchange lambdas: library
    and plain (clear or TLS), and DGetRandom(32)."""
    program = os.path.join(build_dir, "bench", "transport_bench")
    patterns = {"library": _lambda_of("MeasureLibrary"), "plain": _lambda_of("MeasurePlain")}
    if "random-clear" in cases:
        patterns["random"] = _lambda_of("MeasureRandom")
    run_env = {"TRANSPORT_BENCH_CASES": " ".join(cases)}
    run_env.update(env or {})
    return per_operation(lambda count: callgrind(program, [count], patterns, env=run_env), n)


def spb(build_dir, n=4):
    """Per-message instructions of one 64 KiB SPB protection and opening on a
    clear session, and of the plain client moving the same messages."""
    program = os.path.join(build_dir, "bench", "spb_bench")
    patterns = {"encode": r"::LibraryEncode<false>\(", "decode": r"::LibraryDecode<false>\(",
                "plain_encode": r"::PlainRun<0>\(", "plain_decode": r"::PlainRun<2>\("}
    return per_operation(lambda count: callgrind(program, [count], patterns), n)


def signing(build_dir, n=4):
    """Per-signature instructions of cost_bench's signing paths."""
    program = os.path.join(build_dir, "bench", "cost_bench")
    patterns = {"DPowerSignHash_P-256": r"[: ]\(anonymous namespace\)::PowerSigns\(",
                "session_per_RSA-2048_signature": r"[: ]\(anonymous namespace\)::SessionPerRsaSignature\(",
                "provider_SignHash_RSA-2048": r"[: ]\(anonymous namespace\)::ProviderSigns\("}
    return per_operation(lambda count: callgrind(program, [count], patterns), n)


def engine(build_dir, n=10):
    """Per-signature instructions of RSA-2048 and P-256 signatures through
    the OpenSSL engine (engine_bench: its simulator takes port 4433, so this
    runs in a network namespace of its own, as tests/isolated gives)."""
    program = os.path.join(build_dir, "bench", "engine_bench")
    patterns = {"RSA-2048": r"[: ]\(anonymous namespace\)::EngineSignsRsa\(",
                "P-256": r"[: ]\(anonymous namespace\)::EngineSignsEcdsa\("}
    return per_operation(lambda count: callgrind(program, [count], patterns), n)


def writer(build_dir, folder, n=20):
    """Instructions of one shared-writer write (a process of one thread, an
    empty folder), inside the writer's entry point."""
    program = os.path.join(build_dir, "bench", "writer_bench")
    subprocess.run([program, folder, "0", "0"], check=True, capture_output=True)
    return per_operation(lambda count: callgrind(program, [folder, 0, count, 1], {},
                                                 toggle="vq::platform::WriteFileAtomically*"), n)["total"]


def known_hsms_read(build_dir, lines=2000):
    """Instructions per line of the known-HSMs check (made on every full TLS
    handshake; it reads the whole file): store_scale_bench's checks of files
    of `lines` and 2 x `lines` entries (100 checks and a warm-up each),
    whose difference is the read of `lines` more lines."""
    program = os.path.join(build_dir, "bench", "store_scale_bench")
    pattern = {"check": r"[: ]\(anonymous namespace\)::KnownHsmsCheck\("}
    once = callgrind(program, [lines], pattern)["check"]
    twice = callgrind(program, [2 * lines], pattern)["check"]
    return (twice - once) / 101 / lines


def cached_open(build_dir, n=20):
    """Instructions of one open and close of a session the cache answers."""
    program = os.path.join(build_dir, "bench", "session_cache_bench")
    pattern = {"pair": r"[: ]\(anonymous namespace\)::OpenClosePairs\("}
    return per_operation(lambda count: callgrind(program, ["--hits", count], pattern), n)["pair"]


def main(build_dir):
    clear = transport(build_dir, ["library-clear", "plain-clear", "random-clear"])
    print(f"round trip, clear: own {clear['library'] - clear['plain']:.0f} DGetRandom(32) {clear['random']:.0f}")
    timed = transport(build_dir, ["library-clear", "plain-clear", "random-clear"], env=TIME_OUTS)
    print(f"round trip, clear, time-outs: own {timed['library'] - timed['plain']:.0f}"
          f" DGetRandom(32) {timed['random']:.0f}")
    tls = transport(build_dir, ["library-tls", "plain-tls"], n=100)
    print(f"round trip, TLS: library {tls['library']:.0f} plain {tls['plain']:.0f}"
          f" ratio {tls['library'] / tls['plain']:.4f}")
    print("SPB, clear:", {k: round(v) for k, v in spb(build_dir).items()})
    print("signing:", {k: round(v) for k, v in signing(build_dir).items()})
    print("engine:", {k: round(v) for k, v in engine(build_dir).items()})
    with tempfile.TemporaryDirectory() as folder:
        print(f"writer: {writer(build_dir, folder):.0f} per write")
    print(f"known HSMs: {known_hsms_read(build_dir):.1f} per line")
    print(f"cached open: {cached_open(build_dir):.0f} per open and close")


if __name__ == "__main__":
    main(sys.argv[1])
