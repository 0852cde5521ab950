#!/usr/bin/python3
"""round_trip.py - messages for the round trip through the system, and the
comparison of what arrived with what was submitted.

  round_trip.py generate SEED FIRST COUNT DIR
      writes messages FIRST .. FIRST+COUNT-1 of SEED as DIR/mSEED-N.eml and
      prints {"mSEED-N": "deliver" or "refuse", ...}: "refuse" for a message
      the system cannot send at all (a header line longer than it sends,
      without white space to fold at). A seed and an index always give the
      same message.
  round_trip.py cases DIR
      writes the fixed cases (messages that once went wrong) as
      DIR/NAME.eml and prints their manifest as generate does.
  round_trip.py compare DIR
      for each DIR/NAME.eml with a DIR/NAME.got (the bytes a server received),
      compares the two as decoded trees; prints one line per difference and
      exits 1 when there is any.

The messages: header fields in any order and case, encoded words, 8-bit
text, pre-folded and very long fields; body lines of 0 to 20,000 characters
weighted at 997-1001 and 2047-2049; ASCII, UTF-8, Latin-1 and control bytes
(NUL and bare CR among them); lines that begin with ".", ".." or "From ";
missing final line ends; LF, CR LF and mixed line ends; single parts with
and without each MIME field, in quoted-printable or base64 already, with a
commented Content-Transfer-Encoding; multipart/mixed and /alternative nested
three deep with preambles, epilogues, quoted, folded and RFC 2231 boundaries;
message/rfc822 attachments.

The comparison (Python's email package): header fields other than the trace
and MIME ones, unfolded, in order; the tree of content types; every leaf's
payload decoded; preambles and epilogues. The submitted message is first
given what SMTP does to any message: a final line end where it has none,
and CR LF for each LF that has no CR before it.
"""
import base64
import binascii
import email
import email.policy
import json
import os
import random
import re
import sys

WORDS = ("alpha beta gamma delta mail queue line part body header fold "
         "Gr\u00fc\u00dfe caf\u00e9 na\u00efve \u00e5ngstr\u00f6m").split()


def line_length(rng):
    """A line's length, weighted at the bounds that matter."""
    r = rng.random()
    if r < 0.55:
        return rng.randint(0, 80)
    if r < 0.65:
        return rng.randint(997, 1001)
    if r < 0.70:
        return rng.randint(2047, 2049)
    if r < 0.82:
        return rng.randint(81, 996)
    if r < 0.95:
        return rng.randint(1002, 5000)
    return rng.randint(5001, 20000)


def text_bytes(rng, n, alphabet):
    """n bytes (about) of one kind of text, no LF in it."""
    if alphabet == "ascii":
        pool = [chr(c) for c in range(32, 127)]
        return "".join(rng.choice(pool) for _ in range(n)).encode()
    if alphabet == "utf8":
        out = []
        size = 0
        while size < n:
            w = rng.choice(WORDS) + " "
            out.append(w)
            size += len(w.encode())
        return "".join(out).encode()[:n].decode("utf-8", "ignore").encode()
    if alphabet == "latin1":
        return bytes(rng.choice(list(range(32, 127)) + list(range(160, 256))) for _ in range(n))
    # control bytes among text: NUL, bare CR, ESC, DEL, tabs
    pool = list(range(32, 127)) * 4 + [0, 13, 1, 7, 9, 27, 127, 200]
    return bytes(rng.choice(pool) for _ in range(n))


def body_lines(rng, alphabet, count):
    lines = []
    for _ in range(count):
        n = line_length(rng)
        line = text_bytes(rng, n, alphabet)
        r = rng.random()
        if r < 0.06:
            line = b"." + line
        elif r < 0.09:
            line = b".." + line
        elif r < 0.12:
            line = b"From " + line
        elif r < 0.14:
            line = b"."
        lines.append(line)
    return lines


class Ends:
    """The line ends of one message: LF, CR LF or mixed."""

    def __init__(self, rng):
        self.rng = rng
        self.kind = rng.choice(["lf", "crlf", "mixed"])

    def __call__(self):
        if self.kind == "lf":
            return b"\n"
        if self.kind == "crlf":
            return b"\r\n"
        return self.rng.choice([b"\n", b"\r\n"])


def join_lines(lines, eol):
    return b"".join(line + eol() for line in lines)


def random_case(rng, name):
    r = rng.random()
    if r < 0.6:
        return name
    if r < 0.8:
        return name.lower()
    return name.upper()


def header_value(rng):
    """A value for an ordinary field: words, an encoded word, 8-bit text,
    a pre-folded value or a very long one (white space to fold at)."""
    r = rng.random()
    if r < 0.35:
        return " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8))).encode()
    if r < 0.5:
        word = " ".join(rng.choice(WORDS) for _ in range(3))
        return b"=?UTF-8?B?" + base64.b64encode(word.encode()) + b"?= tail"
    if r < 0.6:
        return text_bytes(rng, rng.randint(5, 60), "latin1").strip() or b"x"
    if r < 0.75:
        parts = [" ".join(rng.choice(WORDS) for _ in range(3)).encode() for _ in range(3)]
        return b"\n\t".join(parts)  # pre-folded; the line ends are the message's
    # very long, foldable: words of up to 200 characters
    size = line_length(rng) + 1000
    words = []
    total = 0
    while total < size:
        w = text_bytes(rng, rng.randint(1, 200), "ascii").replace(b" ", b"-") or b"w"
        words.append(w)
        total += len(w) + 1
    return b" ".join(words)


def ordinary_headers(rng, index, eol):
    fields = [
        ("Subject", ("round trip %d " % index).encode() + header_value(rng)),
        ("From", b"Sender <sender@client.test>"),
        ("To", b"rcpt@pyplain.test"),
        ("Message-ID", ("<rt.%d.%d@client.test>" % (index, rng.randint(0, 1 << 30))).encode()),
    ]
    if rng.random() < 0.7:
        fields.append(("Date", b"Mon, 1 Jan 2024 10:00:00 +0000"))
    for k in range(rng.randint(0, 4)):
        fields.append(("X-Field-%d" % k, header_value(rng)))
    rng.shuffle(fields)
    out = b""
    for name, value in fields:
        value = value.replace(b"\n\t", eol() + b"\t")
        out += random_case(rng, name).encode() + b": " + value + eol()
    return out


def boundary_param(rng, boundary, eol):
    """The boundary parameter of a Content-Type, in one of its forms."""
    r = rng.random()
    if r < 0.4:
        return b'; boundary="' + boundary + b'"'
    if r < 0.6:
        return b";" + eol() + b' boundary="' + boundary + b'"'  # folded before it
    if r < 0.8 and b" " not in boundary and b"=" not in boundary:
        return b"; BOUNDARY=" + boundary
    half = len(boundary) // 2
    return b'; boundary*0="' + boundary[:half] + b'";' + eol() + b' boundary*1="' + \
        boundary[half:] + b'"'


def leaf(rng, eol):
    """A leaf entity: its MIME header fields and body (no header end)."""
    alphabet = rng.choice(["ascii", "ascii", "utf8", "latin1", "control"])
    lines = body_lines(rng, alphabet, rng.randint(0, 12))
    fields = []
    if rng.random() < 0.75:
        ctype = rng.choice([b"text/plain", b"Text/Plain", b"text/html", b"application/octet-stream"])
        if rng.random() < 0.5:
            ctype += b'; charset="' + rng.choice([b"utf-8", b"iso-8859-1", b"us-ascii"]) + b'"'
        fields.append(b"Content-Type: " + ctype)
    encoding = rng.choice(["none", "7bit", "8bit", "binary", "7bit (c)", "8BIT",
                           "quoted-printable", "base64"])
    if encoding == "quoted-printable":  # each line as binary: CR and control bytes escaped
        encoded = []
        for line in lines:
            encoded.extend(binascii.b2a_qp(line, istext=False).split(b"\n"))
        lines = encoded
    elif encoding == "base64":
        data = b"\n".join(lines)
        encoded = base64.b64encode(data)
        lines = [encoded[i:i + 76] for i in range(0, len(encoded), 76)]
    if encoding != "none":
        name = random_case(rng, "Content-Transfer-Encoding").encode()
        fields.append(name + b": " + encoding.encode())
    rng.shuffle(fields)
    body = join_lines(lines, eol)
    return fields, body


def entity(rng, eol, depth):
    """An entity: (MIME fields, body)."""
    r = rng.random()
    if depth < 3 and r < 0.3:
        subtype = rng.choice([b"mixed", b"alternative"])
        boundary = b"b" + str(rng.randint(0, 1 << 40)).encode() + rng.choice([b"", b" x", b"=_y", b"'z"])
        fields = [b"Content-Type: multipart/" + subtype + boundary_param(rng, boundary, eol)]
        body = b""
        if rng.random() < 0.5:
            body += b"This is a preamble." + eol()
        for _ in range(rng.randint(1, 3)):
            pf, pb = entity(rng, eol, depth + 1)
            body += b"--" + boundary + (b"  " if rng.random() < 0.1 else b"") + eol()
            body += b"".join(f + eol() for f in pf) + eol() + pb
            if not pb.endswith(b"\n"):
                body += eol()
        body += b"--" + boundary + b"--" + eol()
        if rng.random() < 0.5:
            body += b"An epilogue." + eol()
        return fields, body
    if depth < 3 and r < 0.38:
        inner_fields, inner_body = entity(rng, eol, depth + 1)
        inner = b"Subject: attached " + str(depth).encode() + eol()
        inner += b"".join(f + eol() for f in inner_fields) + eol() + inner_body
        return [b"Content-Type: message/rfc822"], inner
    return leaf(rng, eol)


def refused_message(rng, index, eol):
    token = text_bytes(rng, rng.randint(2100, 4000), "ascii").replace(b" ", b"-")
    return b"Subject: refused " + str(index).encode() + eol() + b"X-Token: " + token + eol() + \
        eol() + b"body" + eol()


def message(rng, index):
    eol = Ends(rng)
    if rng.random() < 0.02:
        return refused_message(rng, index, eol), "refuse"
    head = ordinary_headers(rng, index, eol)
    fields, body = entity(rng, eol, 0)
    if fields and rng.random() < 0.8:
        fields.insert(0, random_case(rng, "MIME-Version").encode() + b": 1.0")
    data = head + b"".join(f + eol() for f in fields) + eol() + body
    if rng.random() < 0.15:  # no final line end
        data = data.rstrip(b"\r\n")
    return data, "deliver"


def generate(seed, first, count, folder):
    manifest = {}
    for i in range(first, first + count):
        rng = random.Random("%d/%d" % (seed, i))
        data, expect = message(rng, i)
        name = "m%d-%d" % (seed, i)
        with open(os.path.join(folder, name + ".eml"), "wb") as f:
            f.write(data)
        manifest[name] = expect
    json.dump(manifest, sys.stdout)


# Messages that once went wrong, each the smallest that showed it.
CASES = {
    # a commented Content-Transfer-Encoding was not taken for 7bit: the long
    # line went out as it was (1,500) or the message bounced (3,000)
    "commented-7bit-1500": b"Subject: t\nContent-Type: text/plain\n"
                           b"Content-Transfer-Encoding: 7bit (c)\n\n" + b"a" * 1500 + b"\n",
    "commented-7bit-3000": b"Subject: t\nContent-Type: text/plain\n"
                           b"Content-Transfer-Encoding: 7bit (c)\n\n" + b"a" * 3000 + b"\n",
    # a part without Content-Type re-encoded claimed us-ascii for 8-bit bytes
    "part-without-type": b"Subject: t\nMIME-Version: 1.0\n"
                         b"Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" +
                         b"\xe9" * 1000 + b"\n--b--\n",
    # a NUL cut the rest of its line on the wire, a bare CR was a receiver's to change
    "nul-and-bare-cr": b"Subject: t\n\nab\0cd\nef\rgh\r\r\n",
}


def cases(folder):
    for name, data in CASES.items():
        with open(os.path.join(folder, name + ".eml"), "wb") as f:
            f.write(data)
    json.dump({name: "deliver" for name in CASES}, sys.stdout)


# ---- the comparison ----

SKIPPED = {"received", "date", "comment", "mime-version", "content-transfer-encoding"}


def unfold(value):
    return value.replace("\r\n", "").replace("\n", "")


def tree(msg):
    """A message or part as a comparable structure."""
    fields = [(k.lower(), unfold(v)) for k, v in msg.raw_items() if k.lower() not in SKIPPED]
    # a Content-Type put in where there was none says what the default said
    if msg.get("content-type") is None or msg.get_content_type() == "text/plain":
        fields = [f for f in fields if f[0] != "content-type"]
    node = {"type": msg.get_content_type(), "fields": fields}
    if msg.is_multipart():
        node["preamble"] = (msg.preamble or "").encode("utf-8", "surrogateescape")
        node["epilogue"] = (msg.epilogue or "").encode("utf-8", "surrogateescape")
        node["parts"] = [tree(p) for p in msg.get_payload()]
    else:
        payload = msg.get_payload(decode=True)
        node["payload"] = payload or b""
    return node


def differences(a, b, where="message"):
    out = []
    if a["type"] != b["type"]:
        out.append("%s: type %s arrived as %s" % (where, a["type"], b["type"]))
        return out
    if a["fields"] != b["fields"]:
        out.append("%s: fields %r arrived as %r" % (where, a["fields"][:6], b["fields"][:6]))
    for key in ("preamble", "epilogue", "payload"):
        if a.get(key) != b.get(key):
            x, y = a.get(key) or b"", b.get(key) or b""
            at = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
            out.append("%s: %s of %d bytes arrived as %d bytes, first difference at %d: %r / %r" %
                       (where, key, len(x), len(y), at, x[at:at + 20], y[at:at + 20]))
    pa, pb = a.get("parts", []), b.get("parts", [])
    if len(pa) != len(pb):
        out.append("%s: %d parts arrived as %d" % (where, len(pa), len(pb)))
    for i, (x, y) in enumerate(zip(pa, pb)):
        out.extend(differences(x, y, "%s/%d" % (where, i)))
    return out


def as_sent(data):
    """The message as SMTP carries it: every line ended by CR LF."""
    if not data.endswith(b"\n"):
        data += b"\n"
    return re.sub(rb"(?<!\r)\n", b"\r\n", data)


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.compat32)


def compare(folder):
    failures = 0
    checked = 0
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".got"):
            continue
        stem = name[:-4]
        with open(os.path.join(folder, stem + ".eml"), "rb") as f:
            sent = f.read()
        with open(os.path.join(folder, name), "rb") as f:
            got = f.read()
        sent = as_sent(sent)
        checked += 1
        problems = differences(tree(parse(sent)), tree(parse(got)))
        longest = max((len(l.rstrip(b"\r")) for l in got.split(b"\n")), default=0)
        if longest > 998:
            problems.append("a line of %d characters arrived" % longest)
        for p in problems:
            print("%s: %s" % (stem, p))
        failures += 1 if problems else 0
    print("compared %d, %d differ" % (checked, failures))
    return 1 if failures else 0


def main(argv):
    if len(argv) == 6 and argv[1] == "generate":
        generate(int(argv[2]), int(argv[3]), int(argv[4]), argv[5])
        return 0
    if len(argv) == 3 and argv[1] == "cases":
        cases(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "compare":
        return compare(argv[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
