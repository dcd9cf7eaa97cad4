#!/usr/bin/python3
"""Writes the voice engine's test fixtures into the folder given as the only argument.

Tiny ONNX models in the layouts the speech library reads (recognisers that always hear
"Hello world." and "Hello world. How are you?", a voice that sings a sine per phoneme, a speaker embedder), speech made with
espeak-ng and sox, and a small SentencePiece model. Everything is deterministic.
"""
import base64
import json
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def save(graph, path, metadata):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="velok-fixtures")
    model.ir_version = 7
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_v"))


# ---- recogniser -------------------------------------------------------------------------------

TEXT = [b"Hello", b" world", b"."]
TWO_SENTENCES = [b"Hello", b" world", b".", b" How", b" are", b" you", b"?"]
LANGS = ["en", "de", "ru", "fr"]


def whisper(folder, name="tiny", text=TEXT):
    ids = {}
    for i, piece in enumerate(text):
        ids[piece] = i
    eot = len(text)
    sot = eot + 1
    lang_ids = [sot + 1 + i for i in range(len(LANGS))]
    translate = lang_ids[-1] + 1
    transcribe = translate + 1
    no_speech = transcribe + 1
    no_timestamps = no_speech + 1
    vocab = no_timestamps + 2  # one timestamp token after no_timestamps

    symbols = {i: p for p, i in ids.items()}
    symbols[eot] = b"<|endoftext|>"
    symbols[sot] = b"<|startoftranscript|>"
    for code, i in zip(LANGS, lang_ids):
        symbols[i] = ("<|%s|>" % code).encode()
    symbols[translate] = b"<|translate|>"
    symbols[transcribe] = b"<|transcribe|>"
    symbols[no_speech] = b"<|nospeech|>"
    symbols[no_timestamps] = b"<|notimestamps|>"
    symbols[no_timestamps + 1] = b"<|0.00|>"
    with open(os.path.join(folder, name + "-tokens.txt"), "w") as f:
        for i in sorted(symbols):
            f.write("%s %d\n" % (base64.b64encode(symbols[i]).decode(), i))

    # Encoder: any mel in, a constant-shaped cross attention cache out.
    mel = helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 80, "T"])
    k = helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, [1, 1, 1, 4])
    v = helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, [1, 1, 1, 4])
    nodes = [
        helper.make_node("ReduceMean", ["mel"], ["m"], axes=[1, 2], keepdims=1),
        helper.make_node("Unsqueeze", ["m", "ax0"], ["m4"]),
        const("ax0", np.array([0], dtype=np.int64)),
        const("shape", np.array([1, 1, 1, 4], dtype=np.int64)),
        helper.make_node("Expand", ["m4", "shape"], ["n_layer_cross_k"]),
        helper.make_node("Identity", ["n_layer_cross_k"], ["n_layer_cross_v"]),
    ]
    nodes = [nodes[2], nodes[3], nodes[0], nodes[1], nodes[4], nodes[5]]
    graph = helper.make_graph(nodes, "encoder", [mel], [k, v])
    meta = dict(n_mels=80, n_text_layer=1, n_text_ctx=64, n_text_state=4, n_vocab=vocab,
                sot=sot, eot=eot, blank_id=eot, translate=translate, transcribe=transcribe,
                is_multilingual=1, no_timestamps=no_timestamps, no_speech=no_speech,
                sot_sequence="%d,%d,%d" % (sot, lang_ids[0], transcribe),
                all_language_tokens=",".join(str(i) for i in lang_ids),
                all_language_codes=",".join(LANGS), model_type="whisper-tiny")
    save(graph, os.path.join(folder, name + "-encoder.onnx"), meta)

    # Decoder: the logits of a fixed script by position; position 0 names the language, the
    # text starts after the four start tokens.
    length = 64
    table = np.full((length, vocab), -10.0, dtype=np.float32)
    script = [lang_ids[0], 0, 0] + [ids[p] for p in text]
    for pos in range(length):
        token = script[pos] if pos < len(script) else eot
        table[pos, token] = 10.0
    inputs = [
        helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"]),
        helper.make_tensor_value_info("in_n_layer_self_k_cache", TensorProto.FLOAT, [1, 1, 64, 4]),
        helper.make_tensor_value_info("in_n_layer_self_v_cache", TensorProto.FLOAT, [1, 1, 64, 4]),
        helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, [1, 1, 1, 4]),
        helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, [1, 1, 1, 4]),
        helper.make_tensor_value_info("offset", TensorProto.INT64, [1]),
    ]
    outputs = [
        helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "n", vocab]),
        helper.make_tensor_value_info("out_n_layer_self_k_cache", TensorProto.FLOAT, [1, 1, 64, 4]),
        helper.make_tensor_value_info("out_n_layer_self_v_cache", TensorProto.FLOAT, [1, 1, 64, 4]),
    ]
    nodes = [
        const("table", table),
        const("one", np.array(1, dtype=np.int64)),
        const("zero", np.array(0, dtype=np.int64)),
        const("last", np.array([length - 1], dtype=np.int64)),
        const("ax0", np.array([0], dtype=np.int64)),
        helper.make_node("Shape", ["tokens"], ["tshape"]),
        helper.make_node("Gather", ["tshape", "one"], ["n"]),
        helper.make_node("Range", ["zero", "n", "one"], ["steps"]),
        helper.make_node("Add", ["steps", "offset"], ["pos"]),
        helper.make_node("Min", ["pos", "last"], ["clipped"]),
        helper.make_node("Gather", ["table", "clipped"], ["rows"]),
        helper.make_node("Unsqueeze", ["rows", "ax0"], ["logits"]),
        helper.make_node("Identity", ["in_n_layer_self_k_cache"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"]),
    ]
    graph = helper.make_graph(nodes, "decoder", inputs, outputs)
    save(graph, os.path.join(folder, name + "-decoder.onnx"), {"model_type": "whisper-tiny"})


# ---- voice ----------------------------------------------------------------------------------

PHONEMES = (
    "abcdefghijklmnopqrstuvwxyz"
    "æçðøħŋœǀǁǂǃɐɑɒɓɔɕɖɗɘəɚɛɜɝɞɟɠɡɢɣɤɥɦɧɨɪɫɬɭɮɯɰɱɲɳɴɵɶɸɹɺɻɽɾʀʁʂʃʄʈʉʊʋʌʍʎʏʐʑʒʔʕʘʙʛʜʝʟʡʢʤʧ"
    "ʰʲʷˈˌːˑ̩̃θχᵻⱱ.,;:!?-'"
)


def voice(folder, name, speakers, work=0):
    """A piper-style voice: 256 samples of a tone a phoneme. With `work`, each block of 256
    samples also goes `work` times through a product with the identity, so that speaking takes
    time in proportion to its length, as a real voice's does."""
    os.makedirs(os.path.join(folder, name), exist_ok=True)
    with open(os.path.join(folder, name, "tokens.txt"), "w") as f:
        f.write("_ 0\n^ 1\n$ 2\n")
        for i, ch in enumerate(PHONEMES):
            f.write("%s %d\n" % (ch, i + 4))
    inputs = [
        helper.make_tensor_value_info("input", TensorProto.INT64, [1, "n"]),
        helper.make_tensor_value_info("input_lengths", TensorProto.INT64, [1]),
        helper.make_tensor_value_info("scales", TensorProto.FLOAT, [3]),
    ]
    if speakers > 1:
        inputs.append(helper.make_tensor_value_info("sid", TensorProto.INT64, [1]))
    output = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, "N"])
    nodes = [
        const("one", np.array(1, dtype=np.int64)),
        const("k256", np.array(256.0, dtype=np.float32)),
        const("f0", np.array(0.0, dtype=np.float32)),
        const("f1", np.array(1.0, dtype=np.float32)),
        const("amp", np.array(0.3, dtype=np.float32)),
        const("out_shape", np.array([1, 1, -1], dtype=np.int64)),
        helper.make_node("Shape", ["input"], ["ishape"]),
        helper.make_node("Gather", ["ishape", "one"], ["n"]),
        helper.make_node("Cast", ["n"], ["nf"], to=TensorProto.FLOAT),
        helper.make_node("Gather", ["scales", "one"], ["length_scale"]),
        helper.make_node("Mul", ["nf", "k256"], ["n256"]),
        helper.make_node("Mul", ["n256", "length_scale"], ["count"]),
        helper.make_node("Floor", ["count"], ["limit"]),
        helper.make_node("Range", ["f0", "limit", "f1"], ["t"]),
    ]
    if speakers > 1:
        nodes += [
            const("k50", np.array([50.0], dtype=np.float32)),
            const("k300", np.array([300.0], dtype=np.float32)),
            helper.make_node("Cast", ["sid"], ["sidf"], to=TensorProto.FLOAT),
            helper.make_node("Mul", ["sidf", "k50"], ["lift"]),
            helper.make_node("Add", ["lift", "k300"], ["freq"]),
        ]
    else:
        nodes.append(const("freq", np.array([300.0], dtype=np.float32)))
    nodes += [
        const("w", np.array(2 * np.pi / 22050, dtype=np.float32)),
        helper.make_node("Mul", ["freq", "w"], ["step"]),
        helper.make_node("Mul", ["t", "step"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        helper.make_node("Mul", ["wave", "amp"], ["scaled"]),
    ]
    if work:
        # Whole blocks: the sample count is 256 a phoneme at the speed of 1.
        # The identity is made while the voice runs, so that no product can be worked out
        # when the model is loaded.
        nodes += [
            const("blocks", np.array([-1, 256], dtype=np.int64)),
            const("eye", np.eye(256, dtype=np.float32)),
            helper.make_node("Div", ["nf", "nf"], ["unit"]),
            helper.make_node("Mul", ["eye", "unit"], ["identity"]),
            helper.make_node("Reshape", ["scaled", "blocks"], ["worked0"]),
        ]
        for i in range(work):
            nodes.append(helper.make_node("MatMul", ["worked%d" % i, "identity"], ["worked%d" % (i + 1)]))
        nodes.append(helper.make_node("Reshape", ["worked%d" % work, "out_shape"], ["output"]))
    else:
        nodes.append(helper.make_node("Reshape", ["scaled", "out_shape"], ["output"]))
    graph = helper.make_graph(nodes, "voice", inputs, [output])
    meta = dict(sample_rate=22050, n_speakers=speakers, language="English", voice="en-us",
                comment="piper", add_blank=0)
    save(graph, os.path.join(folder, name, "model.onnx"), meta)


# ---- speaker embedder -----------------------------------------------------------------------

def log_mel_mean(samples):
    """The mean log-mel spectrum of 16 kHz samples, near enough to the library's features."""
    frame, hop, bins, fft = 400, 160, 80, 512
    window = np.power(0.5 - 0.5 * np.cos(2 * np.pi * np.arange(frame) / (frame - 1)), 0.85)
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    edges = np.linspace(mel(20.0), mel(8000.0), bins + 2)
    freqs = mel(np.arange(fft // 2 + 1) * 16000.0 / fft)
    bank = np.zeros((bins, fft // 2 + 1))
    for b in range(bins):
        left, centre, right = edges[b], edges[b + 1], edges[b + 2]
        up = (freqs - left) / (centre - left)
        down = (right - freqs) / (right - centre)
        bank[b] = np.maximum(0.0, np.minimum(up, down))
    rows = []
    for start in range(0, len(samples) - frame, hop):
        x = samples[start:start + frame].astype(np.float64)
        x = x - x.mean()
        x = np.append(x[0] - 0.97 * x[0], x[1:] - 0.97 * x[:-1]) * window
        power = np.abs(np.fft.rfft(x, fft)) ** 2
        rows.append(np.log(np.maximum(bank @ power, 1.1920929e-07)))
    return np.mean(rows, axis=0)


def embedder(folder, voices):
    # The mean log-mel spectrum less that of an average of the two test voices, through a
    # fixed projection: it keeps those two voices apart, and is nothing like a trained model.
    reference = np.mean([log_mel_mean(v) for v in voices], axis=0)
    reference = (reference - reference.mean()).astype(np.float32)
    rng = np.random.RandomState(7)
    weights = rng.standard_normal((80, 192)).astype(np.float32)
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", 80])
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 192])
    nodes = [
        const("w", weights),
        const("reference", reference.reshape(1, 80)),
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("ReduceMean", ["mean"], ["level"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["mean", "level"], ["profile"]),
        helper.make_node("Sub", ["profile", "reference"], ["shape"]),
        helper.make_node("MatMul", ["shape", "w"], ["embedding"]),
    ]
    graph = helper.make_graph(nodes, "embedder", [x], [y])
    meta = dict(output_dim=192, sample_rate=16000, normalize_samples=1, language="English",
                framework="3d-speaker")
    save(graph, os.path.join(folder, "speaker.onnx"), meta)


# ---- speech -----------------------------------------------------------------------------------

SENTENCES = [
    ("en", "The weather is fine today and we go outside."),
    ("en", "Tomorrow it will rain again in the city."),
    ("ru", "Привет, как у тебя дела сегодня?"),
]


def speak(folder, name, voice_name, text):
    wav = os.path.join(folder, name + ".wav")
    raw = os.path.join(folder, name + ".f32")
    subprocess.run(["espeak-ng", "-v", voice_name, "-w", wav, text], check=True)
    subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                    "-t", "raw", raw], check=True)
    os.remove(wav)
    with open(raw, "rb") as f:
        data = f.read()
    os.remove(raw)
    return data


def speech(folder):
    silence = lambda seconds: b"\0" * (16000 * 4 * seconds)
    parts = [silence(1)]
    spans = []
    for i, (lang, text) in enumerate(SENTENCES):
        start = sum(len(p) for p in parts) / 64000.0
        spoken = speak(folder, "s%d" % i, lang, text)
        spans.append({"start": start, "length": len(spoken) / 64000.0})
        parts.append(spoken)
        parts.append(silence(2 if i < len(SENTENCES) - 1 else 1))
    with open(os.path.join(folder, "three-sentences.f32"), "wb") as f:
        f.write(b"".join(parts))
    # Where espeak's output lies, silence at its ends included.
    with open(os.path.join(folder, "three-sentences.json"), "w") as f:
        json.dump(spans, f)
    # One voice low, one high, for telling speakers apart.
    voices = []
    for name, voice_name in (("male", "en"), ("female", "en+f3")):
        data = speak(folder, name, voice_name, "This is a test of the voices we can hear.")
        with open(os.path.join(folder, name + ".f32"), "wb") as f:
            f.write(data)
        voices.append(np.frombuffer(data, dtype="<f4"))
    return voices


# Two people, for telling speakers apart: a short phrase in a low voice, then a long one in a
# high voice, each after a pause, so that a phrase's length says whose it is.
TWO_VOICES = [("en", "Good morning to you all."),
              ("en+f3", "This is a test of the voices that we can hear in the room today.")]


def two_voices(folder):
    pause = b"\0" * (4 * 19200)  # 1.2 s
    parts = []
    for voice_name, text in TWO_VOICES:
        parts += [pause, speak(folder, "two", voice_name, text)]
    parts.append(pause)
    with open(os.path.join(folder, "two-voices.f32"), "wb") as f:
        f.write(b"".join(parts))


# ---- tokenizer ------------------------------------------------------------------------------

CORPUS = [
    "Hello world. How are you today?",
    "The weather is fine and we go outside.",
    "Привет, мир. Как у тебя дела?",
    "Сегодня хорошая погода, и мы идём гулять.",
    "Guten Tag, wie geht es dir heute?",
    "Das Wetter ist schön und wir gehen hinaus.",
    "Bonjour le monde. Comment allez-vous?",
    "Hola mundo. ¿Cómo estás hoy?",
    "Version 3.14 is out, and it works well.",
    "One sentence, then another one follows.",
]


def tokenizer(folder):
    corpus = os.path.join(folder, "corpus.txt")
    with open(corpus, "w") as f:
        for _ in range(3):
            f.write("\n".join(CORPUS) + "\n")
    subprocess.run(["spm_train", "--input=" + corpus, "--model_prefix=" + os.path.join(folder, "tiny"),
                    "--vocab_size=200", "--model_type=bpe", "--character_coverage=1.0",
                    "--normalization_rule_name=identity", "--minloglevel=2"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(corpus)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    whisper(folder)
    whisper(folder, "two", TWO_SENTENCES)
    voice(folder, "voice-one", 1)
    voice(folder, "voice-four", 4)
    voice(folder, "voice-slow", 1, work=800)
    embedder(folder, speech(folder))
    two_voices(folder)
    tokenizer(folder)
    with open(os.path.join(folder, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
