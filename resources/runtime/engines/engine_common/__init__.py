"""What the three import engines share: the command line and its run
configuration, the event lines, the run folder, endpoint scope and HTTP,
tesseract, and text helpers. Standard library only at import time; the
engines import the Debian packages they need themselves."""
