#!/usr/bin/env bash
# Builds the database server's message fuzzer with clang (libFuzzer + ASan + UBSan) and runs it
# for a bounded time. Usage: scripts/fuzz-dbserver.sh [seconds=60] [extra libFuzzer args...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
out="$root/build-fuzz"
mkdir -p "$out/corpus" "$out/artifacts"

src="$root/dbserver/server"
# shellcheck disable=SC2046
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" -I"$root/dbserver/engine" $(pkg-config --cflags libbson-1.0) \
  "$src/fuzz_message.cpp" "$src/wire.cpp" "$src/session.cpp" "$src/scram.cpp" "$src/log.cpp" \
  "$root/dbserver/engine/commands.cpp" "$root/dbserver/engine/bsonutil.cpp" \
  $(pkg-config --libs libbson-1.0) -lcrypto -lpthread -o "$out/fuzz_message"

# Seeds: a few real messages of each kind the drivers send, and hostile ones; written on every
# run so that an older corpus gets the newer seeds too.
/usr/bin/python3 - "$out/corpus" <<'PY'
import os, struct, sys
import bson

def frame(op, body, rid=1):
    return struct.pack("<iiii", 16 + len(body), rid, 0, op) + body

def msg(doc, flags=0, seqs=()):
    body = struct.pack("<I", flags) + b"\0" + bson.BSON.encode(doc)
    for ident, docs in seqs:
        payload = ident.encode() + b"\0" + b"".join(bson.BSON.encode(d) for d in docs)
        body += b"\1" + struct.pack("<i", 4 + len(payload)) + payload
    return frame(2013, body)

def query(ns, doc):
    return frame(2004, struct.pack("<i", 0) + ns.encode() + b"\0" + struct.pack("<ii", 0, -1)
                 + bson.BSON.encode(doc))

def deep(levels):
    # {"a": {"a": ... {}}} built from the inside out; too deep for a recursive encoder.
    doc = struct.pack("<i", 5) + b"\0"
    for _ in range(levels):
        doc = struct.pack("<i", 4 + 3 + len(doc) + 1) + b"\3a\0" + doc + b"\0"
    return doc

def msg_raw(inner):
    # {find: "t", filter: inner, $db: "zsxq"} with `inner` as raw bytes
    body = (b"\2find\0" + struct.pack("<i", 2) + b"t\0" + b"\3filter\0" + inner
            + b"\2$db\0" + struct.pack("<i", 5) + b"zsxq\0")
    doc = struct.pack("<i", 4 + len(body) + 1) + body + b"\0"
    return frame(2013, struct.pack("<I", 0) + b"\0" + doc)

seeds = {
    "ismaster": query("admin.$cmd", {"isMaster": 1, "helloOk": True, "client": {},
                                     "saslSupportedMechs": "zsxq.zsxq"}),
    "hello": msg({"hello": 1, "$db": "admin"}),
    "ping_more": msg({"ping": 1, "$db": "admin"}, flags=2),
    "insert": msg({"insert": "talk", "ordered": False, "$db": "zsxq"},
                  seqs=[("documents", [{"topic_id": 1}, {"topic_id": 2}])]),
    "sasl": msg({"saslStart": 1, "mechanism": "SCRAM-SHA-256",
                 "payload": bson.Binary(b"n,,n=zsxq,r=abcdefgh"),
                 "options": {"skipEmptyExchange": True}, "$db": "zsxq"})
            + msg({"saslContinue": 1, "conversationId": 1,
                   "payload": bson.Binary(b"c=biws,r=abcdefghXYZ,p=AAAA"), "$db": "zsxq"}),
    "create": msg({"createUser": "u", "pwd": "p", "roles": [{"role": "readWrite", "db": "zsxq"}],
                   "$db": "zsxq"}),
    "deep_20000": msg_raw(deep(20000)),
    "deep_limit": msg_raw(deep(118)),
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
PY

cd "$out"
exec ./fuzz_message -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" "$@" "$out/corpus"
