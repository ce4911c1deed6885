#!/usr/bin/python3
# Writes small tokenizer.json files in the layouts of the CLIP (byte-level BPE with word-end
# suffix) and T5 (Unigram, metaspace) tokenizers, trained on a little text, so the library can
# be checked against the reference on those paths too. Deterministic: same output every run.
import collections, json, math, os, re

here = os.path.dirname(os.path.abspath(__file__))
text = open(os.path.join(here, "corpus.json"), encoding="utf-8").read().lower()
text += " the a photo of cat dog running in the park painting portrait hello world quick brown fox"

def bytes_to_unicode():
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}

B2U = bytes_to_unicode()

def clip_like():
    words = re.findall(r"[a-z]+|[0-9]|[^\sa-z0-9]+", text)
    counts = collections.Counter("".join(B2U[b] for b in w.encode()) for w in words)
    vocab = {}
    for b in range(256):
        vocab[B2U[b]] = len(vocab)
    for b in range(256):
        vocab[B2U[b] + "</w>"] = len(vocab)
    seqs = {w: [c for c in w[:-1]] + [w[-1] + "</w>"] for w in counts}
    merges = []
    for _ in range(300):
        pairs = collections.Counter()
        for w, s in seqs.items():
            for a, b in zip(s, s[1:]):
                pairs[(a, b)] += counts[w]
        if not pairs:
            break
        (a, b), n = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        if n < 2:
            break
        merges.append([a, b])
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
        for w, s in seqs.items():
            out, i = [], 0
            while i < len(s):
                if i + 1 < len(s) and s[i] == a and s[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(s[i])
                    i += 1
            seqs[w] = out
    sot, eot = len(vocab), len(vocab) + 1
    vocab["<|startoftext|>"] = sot
    vocab["<|endoftext|>"] = eot
    pattern = r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+"
    tok = lambda c, i: {"content": c, "id": i, "lstrip": False, "normalized": True, "rstrip": False,
                        "single_word": False, "special": True}
    return {
        "added_tokens": [tok("<|startoftext|>", sot), tok("<|endoftext|>", eot)],
        "decoder": {"add_prefix_space": True, "trim_offsets": True, "type": "ByteLevel", "use_regex": True},
        "model": {"byte_fallback": False, "continuing_subword_prefix": "", "dropout": None,
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "ignore_merges": False,
                  "merges": merges, "type": "BPE", "unk_token": "<|endoftext|>", "vocab": vocab},
        "normalizer": {"normalizers": [{"type": "NFC"},
                                       {"content": " ", "pattern": {"Regex": r"\s+"}, "type": "Replace"},
                                       {"type": "Lowercase"}], "type": "Sequence"},
        "padding": None,
        "post_processor": {"add_prefix_space": False, "cls": ["<|startoftext|>", sot],
                           "sep": ["<|endoftext|>", eot], "trim_offsets": False, "type": "RobertaProcessing"},
        "pre_tokenizer": {"pretokenizers": [
            {"behavior": "Removed", "invert": True, "pattern": {"Regex": pattern}, "type": "Split"},
            {"add_prefix_space": False, "trim_offsets": True, "type": "ByteLevel", "use_regex": False}],
            "type": "Sequence"},
        "truncation": None,
        "version": "1.0",
    }

def unigram_like(byte_fallback):
    words = re.findall(r"\S+", text)
    counts = collections.Counter()
    for w in words:
        w = "\u2581" + w
        for i in range(len(w)):
            for j in range(i + 1, min(len(w), i + 8) + 1):
                counts[w[i:j]] += 1
    pieces = [p for p, n in counts.most_common() if n >= 3 or len(p) == 1][:1500]
    total = sum(counts[p] for p in pieces)
    vocab = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    if byte_fallback:
        vocab += [["<0x%02X>" % b, 0.0] for b in range(256)]
    seen = {v[0] for v in vocab}
    for p in sorted(pieces, key=lambda p: (-counts[p], p)):
        if p in seen:
            continue
        seen.add(p)
        vocab.append([p, round(math.log(counts[p] / total) - 0.5 * len(p), 6)])
    special = lambda c, i: {"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
                            "normalized": False, "special": True}
    meta = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first" if byte_fallback else "always",
            "split": not byte_fallback}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [special("<pad>", 0), special("</s>", 1), special("<unk>", 2)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFKC"}, {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}, meta]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
        "decoder": {"type": "Sequence", "decoders": [dict(meta), {"type": "ByteFallback"}, {"type": "Fuse"}]}
                   if byte_fallback else dict(meta),
        "model": {"type": "Unigram", "unk_id": 2, "vocab": vocab, "byte_fallback": byte_fallback},
    }

for name, tok in [("clip_like.json", clip_like()), ("unigram_like.json", unigram_like(False)),
                  ("unigram_bytes.json", unigram_like(True))]:
    with open(os.path.join(here, name), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False, indent=1, sort_keys=False)
        f.write("\n")
