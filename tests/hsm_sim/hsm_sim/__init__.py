# SPDX-License-Identifier: Apache-2.0
"""Simulated HSM: a loopback test peer for the client library.

It speaks the device's opening handshake, optional TLS and framed
request/reply protocol, dispatches requests to handler modules and lets
tests inject faults and scripted replies through a control socket.
"""
