#!/usr/bin/python3
"""The media engine: audio and video (mp3, wav, m4a, aac, flac, ogg, opus,
amr, wma, mp4, mov, mkv, avi, webm, m4v) into a run folder of timed text.

    media_runner.py --input SRC --output RUN --config-stdin --event-stream [--resume]

The run configuration comes on standard input (its `asr` endpoint is the
one used); event lines go to standard output; RUN_FOLDER.md beside the
engines describes what RUN holds. The work itself is media_pipeline.py;
this file is only the frame, so that even a failing import exits 3 with its
traceback instead of Python's 1."""

import importlib
import os
import sys

ENGINE = "media-transcription"


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        sys.path[:0] = [here, os.path.normpath(os.path.join(here, os.pardir, os.pardir))]
        from engine_common.engine import run_engine
    except BaseException:  # noqa: BLE001 - a broken installation exits 3, never 1
        import traceback

        traceback.print_exc()
        return 3
    # The work is imported inside the frame, after a stale blocks.jsonl is
    # gone, so a broken module is a crash line and exit 3 like any other.
    return run_engine(ENGINE, argv, lambda ctx: importlib.import_module("media_pipeline").work(ctx))


if __name__ == "__main__":
    sys.exit(main())
