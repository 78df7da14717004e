#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs a program against a freshly started simulated HSM.

    run_example.py PROGRAM [ARGS...]

Starts the simulator on 127.0.0.1 (a free port, TLS with a throw-away test
PKI), adds a user made up for this run, runs PROGRAM with HSM_TEST_ADDR,
HSM_TEST_PORT, HSM_TEST_USER, HSM_TEST_PASSWORD and the certificate
paths (HSM_TEST_CA_CERT, HSM_TEST_SERVER_CERT, HSM_TEST_CLIENT_CERT,
HSM_TEST_CLIENT_KEY) in its environment, and HSM_TLS_TRUST set to the
run's CA (unless already set), prints its output, stops the
simulator and exits with the program's exit status.
"""
import os
import secrets
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hsm_sim.certs import make_test_pki  # noqa: E402
from hsm_sim.launcher import SimError, SimProcess  # noqa: E402


def _show_log(path, lines=40):
    try:
        with open(path, errors="replace") as f:
            tail = f.readlines()[-lines:]
    except OSError:
        return
    print("run_example: last lines of the simulator's log:", file=sys.stderr)
    sys.stderr.writelines(tail)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program = os.path.abspath(argv[1])
    with tempfile.TemporaryDirectory(prefix="hsm-example-") as tmp:
        pki = make_test_pki(os.path.join(tmp, "pki"))
        sim = SimProcess("127.0.0.1", 0, pki, log_path=os.path.join(tmp, "hsm_sim.log"))
        try:
            sim.start()
        except SimError as exc:
            print(f"run_example: {exc}", file=sys.stderr)
            return 1
        try:
            # A user made up for this run only: the example logs in with it.
            user, password = "operator", secrets.token_hex(8)
            sim.control({"cmd": "auth", "op": "add_user", "name": user, "password": password})
            env = dict(os.environ,
                       HSM_TEST_USER=user, HSM_TEST_PASSWORD=password,
                       HSM_TEST_ADDR=sim.addr, HSM_TEST_PORT=str(sim.port),
                       HSM_TEST_CA_CERT=pki["ca_cert"], HSM_TEST_SERVER_CERT=pki["server_cert"],
                       HSM_TEST_CLIENT_CERT=pki["client_cert"], HSM_TEST_CLIENT_KEY=pki["client_key"])
            # The run's own CA vouches for the simulator, so the user's file
            # of known HSMs never records a throw-away certificate.
            env.setdefault("HSM_TLS_TRUST", "ca:" + pki["ca_cert"])
            print(f"run_example: simulated HSM at {sim.addr}:{sim.port}", flush=True)
            result = subprocess.run([program, *argv[2:]], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            sys.stdout.write(result.stdout.decode(errors="replace"))
            sys.stdout.flush()
            if result.returncode != 0:
                _show_log(sim.log_path)
            return result.returncode
        except OSError as exc:
            print(f"run_example: cannot run {program}: {exc}", file=sys.stderr)
            return 127
        finally:
            sim.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
