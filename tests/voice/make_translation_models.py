#!/usr/bin/python3
"""Writes tiny translation models in CTranslate2's format, one folder per model family.

    make_translation_models.py OUTPUT_FOLDER [--width W --layers L --ffn F --families A,B]

Each of OUTPUT_FOLDER/m2m100, /nllb and /madlad (or the families named) holds "model.bin", "config.json",
"shared_vocabulary.json" and a SentencePiece model "sentencepiece.model" whose vocabulary has
that family's language tokens. The models are pre-norm Transformers with int8 weights: small
ones for the tests (2 + 2 layers, width 32); a benchmark asks for the size of a real model. Encoder and attention weights are random; the decoder is set up so
that its output depends only on the token before, which gives translations the tests can name:

    after the target token "de": "Gut" (likelier) or "Tag"; after "Gut": "Morgen", then the end;
                                 after "Tag": the end.
        Greedy search gives "Gut Morgen"; a beam of two or more finds "Tag", the more likely
        whole sentence.
    after the target token "fr": "encore"; after "encore" again "encore", a little likelier
        than "Tag": without a repetition penalty it repeats up to the length limit; with a
        penalty of 1.2 or more the repeat falls behind "Tag", which ends the sentence
        ("encore Tag").
    after the target token "ru": "Привет", then the end.

MADLAD models take the target token in the source and begin their output with it.
Everything is deterministic.
"""
import argparse
import json
import os
import struct
import subprocess
import sys

import numpy as np

LANGUAGES = ["en", "de", "fr", "ru"]
NLLB = {"en": "eng_Latn", "de": "deu_Latn", "fr": "fra_Latn", "ru": "rus_Cyrl"}
WORDS = ["\u2581Gut", "\u2581Morgen", "\u2581Tag", "\u2581encore", "\u2581Привет"]

D_MODEL = 32
HEADS = 4
FFN = 64
LAYERS = 2

CORPUS = [
    "Hello world. How are you today?",
    "The weather is fine and we go outside.",
    "Guten Tag, wie geht es dir heute?",
    "Das Wetter ist schön und wir gehen hinaus.",
    "Bonjour le monde. Comment allez-vous?",
    "Привет, мир. Как у тебя дела?",
    "Version 3.14 is out, and it works well.",
    "One sentence, then another one follows.",
]


def language_token(family, code):
    if family == "nllb":
        return NLLB[code]
    if family == "madlad":
        return "<2%s>" % code
    return "__%s__" % code


def train_tokenizer(folder, family):
    corpus = os.path.join(folder, "corpus.txt")
    with open(corpus, "w") as f:
        for _ in range(3):
            f.write("\n".join(CORPUS) + "\n")
    symbols = [language_token(family, c) for c in LANGUAGES] + WORDS
    subprocess.run(["spm_train", "--input=" + corpus,
                    "--model_prefix=" + os.path.join(folder, "sentencepiece"),
                    "--vocab_size=150", "--hard_vocab_limit=false", "--model_type=bpe",
                    "--character_coverage=1.0", "--normalization_rule_name=identity",
                    "--pad_id=3", "--user_defined_symbols=" + ",".join(symbols),
                    "--minloglevel=2"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(corpus)
    os.remove(os.path.join(folder, "sentencepiece.vocab"))
    # The vocabulary in id order, as the SentencePiece model holds it.
    pieces = subprocess.run(["spm_export_vocab", "--model=" + os.path.join(folder, "sentencepiece.model")],
                            check=True, capture_output=True, text=True).stdout
    return [line.split("\t")[0] for line in pieces.splitlines()]


# ---- model.bin --------------------------------------------------------------------------------

DTYPES = {np.dtype("float32"): 0, np.dtype("int8"): 1, np.dtype("int16"): 2, np.dtype("int32"): 3}


def write_string(out, text):
    data = text.encode("utf-8")
    out.write(struct.pack("<H", len(data) + 1))
    out.write(data + b"\0")


def write_model(path, variables, version=6, revision=7):
    with open(path, "wb") as out:
        out.write(struct.pack("<I", version))
        write_string(out, "TransformerSpec")
        out.write(struct.pack("<I", revision))
        out.write(struct.pack("<I", len(variables)))
        for name in sorted(variables):
            value = np.array(variables[name], order="C")
            write_string(out, name)
            out.write(struct.pack("<B", value.ndim))
            for dim in value.shape:
                out.write(struct.pack("<I", dim))
            out.write(struct.pack("<B", DTYPES[value.dtype]))
            data = value.astype(value.dtype.newbyteorder("<")).tobytes()
            out.write(struct.pack("<I", len(data)))
            out.write(data)
        out.write(struct.pack("<I", 0))  # no aliases


def quantized(variables, name, weight):
    # int8 with one scale per row, as the converter stores an int8 model.
    weight = weight.astype(np.float32)
    amax = np.abs(weight).max(axis=1)
    amax[amax == 0] = 127.0
    scale = (127.0 / amax).astype(np.float32)
    variables[name + "/weight"] = np.rint(weight * scale[:, None]).astype(np.int8)
    variables[name + "/weight_scale"] = scale


def linear(variables, rng, name, rows, columns, sigma):
    quantized(variables, name, rng.normal(0.0, sigma, (rows, columns)))
    variables[name + "/bias"] = rng.normal(0.0, sigma, rows).astype(np.float32)


def layer_norm(variables, name):
    variables[name + "/gamma"] = np.ones(D_MODEL, dtype=np.float32)
    variables[name + "/beta"] = np.zeros(D_MODEL, dtype=np.float32)


def scalar(kind, value):
    return np.array(value, dtype=kind)


# A pre-norm Transformer with ReLU and sinusoidal positions (booleans are int8 scalars).
ENCODER_SCALARS = {
    "activation": scalar(np.int8, 0),
    "embeddings_merge": scalar(np.int8, 0),
    "multi_query_attention": scalar(np.int8, 0),
    "pre_norm": scalar(np.int8, 1),
    "scale_embeddings": scalar(np.int8, 1),
}
DECODER_SCALARS = {
    "activation": scalar(np.int8, 0),
    "alibi": scalar(np.int8, 0),
    "alibi_use_positive_positions": scalar(np.int8, 0),
    "alignment_heads": scalar(np.int16, 1),
    "alignment_layer": scalar(np.int16, -1),
    "pre_norm": scalar(np.int8, 1),
    "scale_alibi": scalar(np.int8, 0),
    "scale_embeddings": scalar(np.int8, 1),
    "start_from_zero_embedding": scalar(np.int8, 0),
}


def decoder_table(family, vocabulary):
    """The decoder's next-token logits for each token before, as a few rows of cases."""
    index = {piece: i for i, piece in enumerate(vocabulary)}
    eos = index["</s>"]
    rows = {}  # token before -> {next token: logit}; every other next token has logit 0

    def row(before, logits):
        rows[index[before]] = {index[k] if k != "</s>" else eos: v for k, v in logits.items()}

    row("</s>", {"</s>": 10.0})
    row("<pad>", {language_token(family, "de"): 10.0})
    row(language_token(family, "de"), {"\u2581Gut": 5.0, "\u2581Tag": 4.5})
    row("\u2581Gut", {"\u2581Morgen": 3.0})
    row("\u2581Morgen", {"</s>": 10.0})
    row("\u2581Tag", {"</s>": 10.0})
    row(language_token(family, "fr"), {"\u2581encore": 10.0})
    row("\u2581encore", {"\u2581encore": 10.0, "\u2581Tag": 9.0})
    row(language_token(family, "ru"), {"\u2581Привет": 10.0})
    row("\u2581Привет", {"</s>": 10.0})
    # Any other token ends the sentence.
    default = {eos: 10.0}
    return rows, default


def decoder_weights(family, vocabulary, rng, variables):
    """Embeddings and projection that make the decoder a table of the token before.

    Each token of the table gets a dimension of its own, every other token one shared
    dimension, with a magnitude that drowns the position encodings and the (small, random)
    sublayers. The final layer norm turns that into a fixed vector per row, and the projection
    maps each such vector to its row of logits.
    """
    rows, default = decoder_table(family, vocabulary)
    size = len(vocabulary)
    slots = {token: i + 1 for i, token in enumerate(sorted(rows))}
    assert len(slots) + 1 <= D_MODEL
    embeddings = np.zeros((size, D_MODEL), dtype=np.float32)
    for token in range(size):
        embeddings[token, slots.get(token, 0)] = 1000.0
    # The final layer norm of a lone spike: the same vector for every magnitude.
    def normed(slot):
        x = np.zeros(D_MODEL)
        x[slot] = 1.0
        return (x - x.mean()) / x.std()
    basis = np.stack([normed(s) for s in range(len(slots) + 1)], axis=1)  # D_MODEL x slots
    logits = np.zeros((size, len(slots) + 1))  # next token x slot
    for token, slot in [(None, 0)] + sorted(slots.items()):
        table = default if token is None else rows[token]
        for nxt, value in table.items():
            logits[nxt, slot] = value
    projection = logits @ np.linalg.pinv(basis)
    quantized(variables, "decoder/embeddings", embeddings)
    quantized(variables, "decoder/projection", projection)
    variables["decoder/projection/bias"] = np.zeros(size, dtype=np.float32)


def stack(v, rng, side, scalars, sigma):
    """The scalars, final layer norm and layers of the encoder or the decoder."""
    for name, value in scalars.items():
        v[side + "/" + name] = value
    v[side + "/num_heads"] = scalar(np.int16, HEADS)
    layer_norm(v, side + "/layer_norm")
    for i in range(LAYERS):
        p = "%s/layer_%d/" % (side, i)
        layer_norm(v, p + "self_attention/layer_norm")
        linear(v, rng, p + "self_attention/linear_0", 3 * D_MODEL, D_MODEL, sigma)
        linear(v, rng, p + "self_attention/linear_1", D_MODEL, D_MODEL, sigma)
        if side == "decoder":
            layer_norm(v, p + "attention/layer_norm")
            linear(v, rng, p + "attention/linear_0", D_MODEL, D_MODEL, sigma)
            linear(v, rng, p + "attention/linear_1", 2 * D_MODEL, D_MODEL, sigma)
            linear(v, rng, p + "attention/linear_2", D_MODEL, D_MODEL, sigma)
        layer_norm(v, p + "ffn/layer_norm")
        linear(v, rng, p + "ffn/linear_0", FFN, D_MODEL, sigma)
        linear(v, rng, p + "ffn/linear_1", D_MODEL, FFN, sigma)


def model(folder, family, vocabulary):
    rng = np.random.RandomState(11)
    size = len(vocabulary)
    v = {}
    stack(v, rng, "encoder", ENCODER_SCALARS, 0.2)
    quantized(v, "encoder/embeddings_0", rng.normal(0.0, 1.0, (size, D_MODEL)))
    # Small random sublayers in the decoder: they run, but the token before decides.
    stack(v, rng, "decoder", DECODER_SCALARS, 0.02)
    decoder_weights(family, vocabulary, rng, v)
    write_model(os.path.join(folder, "model.bin"), v)

    config = {
        "add_source_bos": False,
        "add_source_eos": False,
        "bos_token": "<s>",
        "decoder_start_token": "<pad>" if family == "madlad" else "</s>",
        "eos_token": "</s>",
        "layer_norm_epsilon": None,
        "multi_query_attention": False,
        "unk_token": "<unk>",
    }
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2, sort_keys=True)
        f.write("\n")
    with open(os.path.join(folder, "shared_vocabulary.json"), "w") as f:
        json.dump(vocabulary, f, ensure_ascii=False, indent=2)


def main():
    global D_MODEL, HEADS, FFN, LAYERS
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--width", type=int, default=D_MODEL)
    parser.add_argument("--heads", type=int, default=HEADS)
    parser.add_argument("--ffn", type=int, default=FFN)
    parser.add_argument("--layers", type=int, default=LAYERS)
    parser.add_argument("--families", default="m2m100,nllb,madlad")
    args = parser.parse_args()
    D_MODEL, HEADS, FFN, LAYERS = args.width, args.heads, args.ffn, args.layers
    for family in args.families.split(","):
        folder = os.path.join(args.out, family)
        os.makedirs(folder, exist_ok=True)
        vocabulary = train_tokenizer(folder, family)
        model(folder, family, vocabulary)
    with open(os.path.join(args.out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
