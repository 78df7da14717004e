# SPDX-License-Identifier: Apache-2.0
"""Fault injection and scripted replies, steered by the tests through the control socket."""
