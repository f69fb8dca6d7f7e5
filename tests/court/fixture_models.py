#!/usr/bin/python3
"""Small ONNX models in the product pack's formats, for tests that run the
speech library's recogniser and speaker-embedding paths for real where the
product models cannot be had.

    fixture_models.py speaker <model.onnx>
        A speaker-embedding model in the CAM++ layout: the embedding is the
        segment's mean log-mel spectrum with its own mean taken off, which
        the library computes from the audio. Crude, but it tells a low male
        voice from a high female one (cosine ~0.5 apart, ~0.95 within).
    fixture_models.py sense_voice <folder> <text>
        A SenseVoice-layout recogniser and its token table: whatever the
        audio, the language, emotion, event and normalisation tokens, then
        every frame the one token spelling <text> (one character), which
        the greedy decoder collapses into <text>.
"""

import os
import sys

import numpy as np
import onnx
import onnx.numpy_helper
from onnx import TensorProto as T
from onnx import helper as h


def _meta(model, values):
    for key, value in values.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)


def _save(graph, metadata, path):
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 8
    _meta(model, metadata)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def speaker_model(path, dim=80):
    nodes = [h.make_node("ReduceMean", ["x"], ["m"], axes=[1], keepdims=0),
             h.make_node("ReduceMean", ["m"], ["mm"], axes=[1], keepdims=1),
             h.make_node("Sub", ["m", "mm"], ["embedding"])]
    graph = h.make_graph(nodes, "speaker", [h.make_tensor_value_info("x", T.FLOAT, [1, None, dim])],
                         [h.make_tensor_value_info("embedding", T.FLOAT, [1, dim])])
    _save(graph, {"framework": "3d-speaker", "sample_rate": 16000, "output_dim": dim,
                  "normalize_samples": 1, "language": "Chinese"}, path)


# The token table: the decoder's blank, SenseVoice's tags, and the text.
TOKENS = ["<blk>", "<s>", "</s>", "<|zh|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>"]


def sense_voice_model(folder, text):
    os.makedirs(folder, exist_ok=True)
    vocab = TOKENS + [text]
    v = len(vocab)
    prefix = np.full((1, 4, v), -10.0, np.float32)
    for frame, token in enumerate((3, 4, 5, 6)):
        prefix[0, frame, token] = 10.0
    row = np.full((1, 1, v), -10.0, np.float32)
    row[0, 0, v - 1] = 10.0
    nodes = [
        h.make_node("Shape", ["x"], ["x_shape"]),
        h.make_node("Gather", ["x_shape", "one"], ["frames"], axis=0),
        h.make_node("Unsqueeze", ["frames", "axis0"], ["frames1"]),
        h.make_node("Concat", ["one1", "frames1", "vocab"], ["body_shape"], axis=0),
        h.make_node("Expand", ["row", "body_shape"], ["body"]),
        h.make_node("Concat", ["prefix", "body"], ["logits"], axis=1),
    ]
    inits = [h.make_tensor("one", T.INT64, [], [1]), h.make_tensor("one1", T.INT64, [1], [1]),
             h.make_tensor("vocab", T.INT64, [1], [v]), h.make_tensor("axis0", T.INT64, [1], [0]),
             onnx.numpy_helper.from_array(prefix, "prefix"), onnx.numpy_helper.from_array(row, "row")]
    inputs = [h.make_tensor_value_info("x", T.FLOAT, [1, None, 560]),
              h.make_tensor_value_info("x_length", T.INT32, [1]),
              h.make_tensor_value_info("language", T.INT32, [1]),
              h.make_tensor_value_info("text_norm", T.INT32, [1])]
    graph = h.make_graph(nodes, "sense_voice", inputs, [h.make_tensor_value_info("logits", T.FLOAT, [1, None, v])],
                         inits)
    _save(graph, {"vocab_size": v, "lfr_window_size": 7, "lfr_window_shift": 6, "normalize_samples": 0,
                  "with_itn": 14, "without_itn": 15, "lang_auto": 0, "lang_zh": 3, "lang_en": 4, "lang_ja": 11,
                  "lang_ko": 12, "lang_yue": 7, "neg_mean": ",".join(["0"] * 560),
                  "inv_stddev": ",".join(["1"] * 560)},
          os.path.join(folder, "model.int8.onnx"))
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        for n, token in enumerate(vocab):
            f.write("%s %d\n" % (token, n))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "speaker":
        speaker_model(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "sense_voice":
        sense_voice_model(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
