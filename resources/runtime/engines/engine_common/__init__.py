"""What the three import engines share: the command line and its run
configuration, the event lines, the run folder, endpoint scope and HTTP,
tesseract, and text helpers. Standard library only at import time; the
engines import the Debian packages they need themselves."""

import os as _os
import sys as _sys

# The engines ship beside the case-processing tool's `core` package (in the
# vault, and under resources/runtime in the source tree); every module of
# this package may read through it.
_RUNTIME_ROOT = _os.path.dirname(_os.path.dirname(_os.path.dirname(_os.path.abspath(__file__))))
if _RUNTIME_ROOT not in _sys.path:
    _sys.path.append(_RUNTIME_ROOT)
