"""pytest configuration shared by the simulator's tests and the end-to-end tests."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
