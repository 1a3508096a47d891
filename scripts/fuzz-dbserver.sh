#!/usr/bin/env bash
# Builds one of the database server's fuzzers with clang (libFuzzer + ASan + UBSan) and runs it
# for a bounded time. Usage: scripts/fuzz-dbserver.sh [message|commands] [seconds=60] [extra
# libFuzzer args...]
#   message   bytes off the socket: framing, BSON checks, dispatch and SCRAM (a stand-in storage)
#   commands  fuzzed find/aggregate/update/... through the real engine on a throw-away database
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target=message
if [[ "${1:-}" == message || "${1:-}" == commands ]]; then
  target="$1"
  shift
fi
seconds="${1:-60}"
shift || true
out="$root/build-fuzz"

# A clang build of its own (libFuzzer, ASan, UBSan); only the fuzzer asked for is built.
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQB_BUILD_FUZZ=ON -DQB_SANITIZE=ON -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" --target "dbs_fuzz_$target"

if [[ "$target" == commands ]]; then
  mkdir -p "$out/corpus-commands" "$out/artifacts-commands"

  # Seeds: one selector byte (the command) and the BSON document of its arguments, per command.
  /usr/bin/python3 - "$out/corpus-commands" <<'PY'
import os, sys
import bson

NAMES = ["find", "aggregate", "update", "count", "distinct", "delete", "insert",
         "createIndexes", "getMore", "killCursors"]

def cmd(name, args):
    return bytes([NAMES.index(name)]) + bson.BSON.encode(args)

seeds = {
    "find": cmd("find", {"filter": {"k": {"$gte": 1}, "s": {"$regex": "^a", "$options": "i"}},
                         "sort": {"k": -1}, "projection": {"a": 1}, "skip": 1, "limit": 2}),
    "find_or": cmd("find", {"filter": {"$or": [{"a.x": "y"}, {"g": {"$in": ["grp", 1]}}],
                                       "a": {"$elemMatch": {"$gte": 1}}}, "batchSize": 1})
               + cmd("getMore", {"id": 0, "collection": "c", "batchSize": 1}),
    "aggregate": cmd("aggregate", {"pipeline": [{"$match": {"g": "grp"}}, {"$unwind": "$a"},
                                                {"$group": {"_id": "$g", "n": {"$sum": 1},
                                                            "v": {"$addToSet": "$a"}}},
                                                {"$project": {"n": 1}}, {"$sort": {"n": 1}},
                                                {"$skip": 0}, {"$limit": 5}],
                                   "cursor": {"batchSize": 1}}),
    "count_docs": cmd("aggregate", {"pipeline": [{"$match": {}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}],
                                    "cursor": {}}),
    "update": cmd("update", {"updates": [{"q": {"k": 1}, "u": {"$set": {"d.e.f": 2, "z": [1]}},
                                          "multi": True},
                                         {"q": {"_id": 9}, "u": {"k": 9}, "upsert": True}],
                             "ordered": False}),
    "index_then_find": cmd("createIndexes", {"indexes": [{"key": {"k": 1}, "name": "k_1", "unique": True}]})
                       + cmd("find", {"filter": {"k": {"$lte": 3}}, "sort": {"k": 1}}),
    "count_distinct": cmd("count", {"query": {"s": {"$exists": True}}})
                      + cmd("distinct", {"key": "a", "query": {}}),
    "delete_insert": cmd("delete", {"deletes": [{"q": {"g": "grp"}, "limit": 0}]})
                     + cmd("insert", {"documents": [{"k": [1, 2], "s": "x"}]}),
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
PY

  cd "$out"
  exec ./dbserver/dbs_fuzz_commands -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts-commands/" "$@" "$out/corpus-commands"
fi

mkdir -p "$out/corpus" "$out/artifacts"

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
exec ./dbserver/dbs_fuzz_message -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" "$@" "$out/corpus"
