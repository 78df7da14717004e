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


def by_object(path):
    """Instructions of a callgrind profile by the object (executable or
    shared library) whose code ran them, from the profile's own cost lines:
    each function's self cost goes to the object of its `ob=` line; the
    inclusive cost a `calls=` line is followed by is the callee's, counted
    where the callee's own lines are."""
    names = {}
    totals = {}
    current = None
    skip = False

    def name(spec):
        match = re.match(r"\((\d+)\)(?: (.*))?$", spec.strip())
        if not match:
            return spec.strip()
        if match.group(2) is not None:
            names[match.group(1)] = match.group(2)
        return names.get(match.group(1), "???")

    with open(path, errors="replace") as profile:
        for line in profile:
            first = line[:1]
            if first.isdigit() or first in "+-*":
                if skip:
                    skip = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    totals[current] = totals.get(current, 0) + int(parts[1])
            elif line.startswith("ob="):
                current = name(line[3:])
            elif line.startswith("cob="):
                name(line[4:])
            elif line.startswith("calls="):
                skip = True
    return totals


def callgrind_objects(program, args, toggle, env=None, timeout=1500):
    """Runs program under callgrind counting only the calls of `toggle` (a
    --toggle-collect pattern); returns ({object path: instructions}, the
    program's standard output)."""
    if shutil.which("valgrind") is None:
        raise AssertionError("valgrind is not installed (scripts/install-deps installs it)")
    work = tempfile.mkdtemp(prefix="instr.")
    try:
        out = os.path.join(work, "cg")
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--toggle-collect={toggle}"]
        run_env = {k: v for k, v in os.environ.items()
                   if k.startswith("HSM_SIM_") or not k.startswith(("HSM_", "MIRVAX_"))}
        run_env.update(env or {})
        result = subprocess.run(command + [program] + [str(a) for a in args], capture_output=True, text=True,
                                env=run_env, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(f"{program} {args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr[-4000:]}")
        return by_object(out), result.stdout
    finally:
        shutil.rmtree(work, ignore_errors=True)


def own_share(build_dir, totals):
    """The part of {object: instructions} run by the objects this tree built
    (the library, the modules and providers, a benchmark linked with the
    library's static form): what the system's and OpenSSL's libraries do for
    them is left out, so a figure mostly OpenSSL's still moves by what our
    own code adds."""
    root = os.path.realpath(build_dir) + os.sep
    # An object callgrind cannot name ("???": code valgrind made itself) is
    # no path: taken as one, it would be a file of the current folder, ours
    # whenever the run starts in the build folder, as CTest starts it.
    return sum(count for path, count in totals.items()
               if path and os.path.isabs(path) and os.path.realpath(path).startswith(root))


def own_per_operation(build_dir, program, args_of, toggle, n, env=None):
    """Per-operation instructions of this tree's own objects (own_share)
    inside the calls of `toggle`: a run of n operations less a run of 2n."""
    counts = {}
    for count in (n, 2 * n):
        totals, _ = callgrind_objects(program, args_of(count), toggle, env=env)
        counts[count] = own_share(build_dir, totals)
    return (counts[2 * n] - counts[n]) / n


def tls_round_trip_own(build_dir, n=100):
    """Our own instructions of one TLS round trip of the library (the
    exchange transport_bench times), OpenSSL's and the system's left out."""
    program = os.path.join(build_dir, "bench", "transport_bench")
    return own_per_operation(build_dir, program, lambda count: [count], "*MeasureLibrary*_M_invoke*", n,
                             env={"TRANSPORT_BENCH_CASES": "library-tls"})


def signing_own(build_dir, n=4):
    """Our own instructions of a session per RSA-2048 signature and of the
    provider's SignHash (cost_bench), OpenSSL's and the system's left out."""
    program = os.path.join(build_dir, "bench", "cost_bench")
    return {name: own_per_operation(build_dir, program, lambda count: [count], f"*{function}(*", n)
            for name, function in (("session_per_RSA-2048_signature", "SessionPerRsaSignature"),
                                   ("provider_SignHash_RSA-2048", "ProviderSigns"))}


# The module's own operations: p11_ops_bench's case -> the function that
# runs its operations.
P11_OPERATIONS = {"open-close": "OpsOpenClose", "find-1": "OpsFind", "find-100": "OpsFind",
                  "find-own-100": "OpsFind", "attributes": "OpsAttributes", "create-destroy": "OpsCreateDestroy",
                  "login": "OpsLogin", "first-open": "OpsThreadOpenClose", "later-open": "OpsThreadOpenClose"}


def p11_operation(build_dir, case, n=10, module=None):
    """Per-operation instructions of one of the module's own operations
    (p11_ops_bench, a clear connection): the whole ("total") and the share
    of this tree's objects ("own"), and the HSM requests it makes, from the
    simulator's records ("requests"). module: another build's module file,
    counted by this build's bench (before and after a change, in one run)."""
    program = os.path.join(build_dir, "bench", "p11_ops_bench")
    # CASE-folder and CASE-record: the case with a private runtime folder,
    # and with the user's shared refusal record in it.
    toggle = f"*{P11_OPERATIONS[re.sub(r'-(folder|record)$', '', case)]}(*"
    env = dict(os.environ, VQ_BENCH_P11_MODULE=module) if module else None
    figures = {}
    requests = set()
    for count in (n, 2 * n):
        totals, stdout = callgrind_objects(program, [case, count], toggle, env=env)
        match = re.search(rf"^requests {re.escape(case)} ([\d.]+)$", stdout, re.M)
        if not match:
            raise AssertionError(f"no request count in:\n{stdout}")
        requests.add(float(match.group(1)))
        figures[count] = (sum(totals.values()), own_share(build_dir, totals))
    return {"total": (figures[2 * n][0] - figures[n][0]) / n, "own": (figures[2 * n][1] - figures[n][1]) / n,
            "requests": requests.pop() if len(requests) == 1 else sorted(requests)}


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


# The writer's figure grows with the length of the target's path (it is
# copied and joined), so it is counted in a folder of a fixed length in a
# fixed place, whatever TMPDIR or pytest's own folder are.
WRITER_PARENT = "/tmp"
WRITER_FOLDER_LENGTH = len("/tmp/vq-writer-XXXXXXXX/folder")


def writer_fixed(build_dir, n=20):
    """writer() in a new folder whose path is WRITER_FOLDER_LENGTH long."""
    parent = tempfile.mkdtemp(prefix="vq-writer-", dir=WRITER_PARENT)
    try:
        folder = os.path.join(parent, "folder")
        if len(folder) != WRITER_FOLDER_LENGTH:
            raise AssertionError(f"the writer's folder {folder} is not {WRITER_FOLDER_LENGTH} long")
        return writer(build_dir, folder, n)
    finally:
        shutil.rmtree(parent, ignore_errors=True)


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
    print(f"writer: {writer_fixed(build_dir):.0f} per write")
    print(f"known HSMs: {known_hsms_read(build_dir):.1f} per line")
    print(f"cached open: {cached_open(build_dir):.0f} per open and close")
    print(f"TLS round trip, own share: {tls_round_trip_own(build_dir):.0f}")
    print("signing, own share:", {k: round(v) for k, v in signing_own(build_dir).items()})
    for case in P11_OPERATIONS:
        figures = p11_operation(build_dir, case)
        print(f"PKCS#11 {case}: total {figures['total']:.0f} own {figures['own']:.0f}"
              f" requests {figures['requests']}")


if __name__ == "__main__":
    main(sys.argv[1])
