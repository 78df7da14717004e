"""Fault injection and scripted replies, steered by the tests through the control socket."""
