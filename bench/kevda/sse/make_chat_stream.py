#!/usr/bin/env python3
"""Writes a seeded chat-answer event stream for the stream benchmarks.

The shape of a recorded answer: a comment on connect, a named speech-type
event, a meta record, thinking text, search steps, then mostly text pieces of
a few tokens each, with the other entity types mixed in now and then, a
keep-alive comment every 500 events, a closing meta record and the end marker.

  make_chat_stream.py OUT [--events N] [--seed S]
"""

import argparse
import json
import random

TOKENS = ["The", " answer", " is", " simple", ":", " w\u00e4hle", " die",
          " Gr\u00f6\u00dfe", " \u4f60\u597d", "\u4e16\u754c", "\u3002",
          " \U0001F642", " \u0441\u043f\u0430\u0441\u0438\u0431\u043e",
          " caf\u00e9", ",", " and", " then", "\n\n", " **bold**", " `code`",
          " \"quoted\"", " back\\slash"]

MSG_ID = "7f3c2a9e-5b1d-4e8a-9c0f-1a2b3c4d5e6f"


def text(rng):
    return "".join(rng.choice(TOKENS) for _ in range(rng.randint(1, 6)))


def meta(rng, i):
    return {"type": "meta", "messageId": MSG_ID, "index": i, "replyId": MSG_ID,
            "replyIndex": i - 1, "traceId": "trace-%08x" % rng.getrandbits(32),
            "guideId": 0, "ic": rng.randint(0, 9), "unSupportRepeat": False,
            "pluginID": "", "stopReason": "", "moderationLevel": 0,
            "requireLogin": False, "loginTips": "", "endConv": False,
            "buttonAttr": {"show": True, "text": "OK"},
            "humanButtonAttr": {"show": False}, "revokeQAPair": False,
            "tipsType": 0, "securityTips": "", "modelErrorCode": 0,
            "modelErrorMsg": ""}


def other(rng, i):
    kind = rng.choice(["think", "step", "security", "continue_step",
                       "deleteMsg", "deepSearch", "searchGuid", "image",
                       "replace", "tips"])
    if kind == "think":
        return {"type": "think", "content": text(rng), "status": 1}
    if kind in ("step", "security"):
        return {"type": kind, "msg": text(rng)}
    if kind == "continue_step":
        return {"type": kind, "msg": text(rng), "iconType": 2}
    if kind == "deleteMsg":
        return {"type": kind, "msg": "", "deleteIndexList": [i - 2, i - 1]}
    if kind == "deepSearch":
        return {"type": kind, "contents": [
            {"componentId": "c%d" % n, "msg": text(rng),
             "toolCallName": "search", "state": n} for n in range(3)]}
    if kind == "searchGuid":
        return {"type": kind, "docs": [{"docId": "doc-%d" % n}
                                       for n in range(4)]}
    if kind == "image":
        return {"type": kind, "url": "https://img.example.test/%d.png" % i,
                "fileName": "%d.png" % i, "size": 48213, "width": 640,
                "height": 480, "mediaId": "m-%d" % i, "chatRecordId": MSG_ID,
                "docType": "png", "extra": ""}
    if kind == "replace":
        return {"type": kind, "replace": {"id": "r-%d" % i, "display": text(rng),
                                          "status": 1}}
    return {"type": "tips", "msg": text(rng)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--events", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--shape", choices=["answer", "short"],
                        default="answer")
    args = parser.parse_args()
    if args.shape == "short":
        with open(args.out, "w", encoding="utf-8") as f:
            for i in range(args.events - 1):
                f.write('data: {"type":"text","msg":"token %d","index":%d}\n\n'
                        % (i, i))
            f.write("data: [DONE]\n\n")
        return
    rng = random.Random(args.seed)
    out = [": connected\n\n", "event: speech_type\ndata: text\n\n"]

    def data(obj):
        out.append("data: " + json.dumps(obj, ensure_ascii=False,
                                         separators=(",", ":")) + "\n\n")

    data(meta(rng, 1))
    for i in range(2, args.events - 2):
        if i % 500 == 0:
            out.append(": keep-alive\n\n")
        if i % 40 == 0:
            data(other(rng, i))
        else:
            data({"type": "text", "msg": text(rng), "index": i})
    data(meta(rng, args.events))
    out.append("data: [DONE]\n\n")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("".join(out))


if __name__ == "__main__":
    main()
