"""Debian's pymongo against the bundled database server.

Usage: /usr/bin/python3 test_pymongo.py MONGOD QB_PROVISION
Starts its own server on a free 127.0.0.1 port with a temporary dbpath.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import pymongo
from pymongo.errors import BulkWriteError, DuplicateKeyError, OperationFailure

MONGOD = PROVISION = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("server exited with %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("server did not start")


def topic(topic_id, group, create_time, text):
    return {
        "topic_id": topic_id,
        "group": {"group_id": group},
        "create_time": create_time,
        "talk": {"text": text, "owner": {"user_id": topic_id % 3}},
        "columns": [{"name": "C%d" % (topic_id % 2)}],
    }


class PymongoAgainstServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dbs-pymongo-")
        subprocess.run([PROVISION, "--mongod", MONGOD, "--dbpath", cls.dir], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(cls.dir, "zsxq.credential")) as f:
            cls.password = f.read().strip()
        cls.port = free_port()
        cls.start()

    @classmethod
    def start(cls):
        cls.proc = subprocess.Popen(
            [MONGOD, "--dbpath", cls.dir, "--logpath", os.path.join(cls.dir, "server.log"),
             "--bind_ip", "127.0.0.1", "--port", str(cls.port), "--auth", "--logappend"])
        wait_port(cls.port, cls.proc)

    @classmethod
    def stop(cls):
        cls.proc.send_signal(signal.SIGTERM)
        return cls.proc.wait(10)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def client(self, password=None, user="zsxq", **kw):
        if user is None:
            uri = "mongodb://127.0.0.1:%d/zsxq" % self.port
        else:
            uri = "mongodb://%s:%s@127.0.0.1:%d/zsxq?authSource=zsxq" % (
                user, password or self.password, self.port)
        c = pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000, connectTimeoutMS=5000, **kw)
        self.addCleanup(c.close)
        return c

    def test_authentication(self):
        for mech in ("SCRAM-SHA-1", "SCRAM-SHA-256"):
            c = self.client(authMechanism=mech)
            self.assertEqual(c.zsxq.command("ping")["ok"], 1.0)
            with self.assertRaises(OperationFailure) as cm:
                self.client("wrong-password", authMechanism=mech).zsxq.command("ping")
            self.assertEqual(cm.exception.code, 18)
            # An unknown user is refused the same way, with negotiation left to the driver too.
            for kw in ({"authMechanism": mech}, {}):
                with self.assertRaises(OperationFailure) as cm:
                    self.client(user="nobody", **kw).zsxq.command("ping")
                self.assertEqual(cm.exception.code, 18)
        anon = self.client(user=None)
        with self.assertRaises(OperationFailure) as cm:
            anon.zsxq.talk.insert_one({"a": 1})
        self.assertEqual(cm.exception.code, 13)
        with self.assertRaises(OperationFailure) as cm:
            anon.zsxq.talk.find_one()
        self.assertEqual(cm.exception.code, 13)

    def test_data_commands(self):
        coll = self.client().zsxq.pytalk
        coll.create_index("topic_id", unique=True)
        coll.create_index("group.group_id")
        coll.create_index("create_time")
        coll.create_index("topic_id", unique=True)  # the same again changes nothing

        docs = [topic(i, 1 if i % 2 else 2, 1000 * i, "Keyword here" if i % 5 == 0 else "hello")
                for i in range(1, 31)]
        docs += [topic(3, 1, 1, "dup"), topic(7, 1, 1, "dup")]
        with self.assertRaises(BulkWriteError) as cm:
            coll.insert_many(docs, ordered=False)
        details = cm.exception.details
        self.assertEqual(details["nInserted"], 30)
        self.assertEqual([e["code"] for e in details["writeErrors"]], [11000, 11000])
        self.assertEqual(coll.count_documents({}), 30)
        with self.assertRaises(DuplicateKeyError):
            coll.insert_one(topic(1, 1, 1, "again"))

        page = list(coll.find({"group.group_id": 1}, {"topic_id": 1, "_id": 0})
                    .sort("create_time", pymongo.DESCENDING).skip(4).limit(4))
        self.assertEqual(page, [{"topic_id": 21}, {"topic_id": 19}, {"topic_id": 17},
                                {"topic_id": 15}])
        cases = [
            ({"talk.text": {"$regex": "keyword", "$options": "i"}}, 6),
            ({"talk.text": re.compile("keyword", re.I)}, 6),
            ({"talk.text": {"$regex": "keyword"}}, 0),
            ({"$or": [{"topic_id": 1}, {"topic_id": 2}]}, 2),
            ({"topic_id": {"$in": [1, 2, 99]}}, 2),
            ({"topic_id": {"$gte": 10, "$lte": 12}}, 3),
            ({"topic_id": {"$gte": 10.5, "$lte": 12}}, 2),
            ({"talk.owner.user_id": 0}, 10),
            ({"columns.name": "C1"}, 15),
            ({"missing": {"$exists": False}}, 30),
            ({"talk": {"$exists": True}, "group.group_id": 2}, 15),
        ]
        for flt, n in cases:
            self.assertEqual(coll.count_documents(flt), n, flt)
        self.assertEqual(coll.count_documents({"group.group_id": 1}, skip=10, limit=3), 3)

        agg = list(coll.aggregate([
            {"$match": {"group.group_id": 1}}, {"$unwind": "$columns"},
            {"$group": {"_id": None, "names": {"$addToSet": "$columns.name"}}},
            {"$project": {"_id": 0, "names": 1}}]))
        self.assertEqual(agg, [{"names": ["C1"]}])
        self.assertEqual(coll.distinct("columns.name"), ["C0", "C1"])
        self.assertEqual(coll.distinct("group.group_id", {"topic_id": {"$lte": 2}}), [1, 2])

        res = coll.replace_one({"topic_id": 500}, topic(500, 3, 5, "new"), upsert=True)
        self.assertIsNotNone(res.upserted_id)
        res = coll.replace_one({"topic_id": 500}, topic(500, 3, 5, "changed"), upsert=True)
        self.assertEqual((res.matched_count, res.modified_count, res.upserted_id), (1, 1, None))
        coll.update_one({"topic_id": 500}, {"$set": {"talk.text": "set"}})
        self.assertEqual(coll.find_one({"topic_id": 500}, {"_id": 0})["talk"]["text"], "set")
        self.assertEqual(coll.delete_one({"topic_id": 500}).deleted_count, 1)
        self.assertEqual(coll.count_documents({}), 30)

        # A cursor over more than one batch.
        self.assertEqual(len(list(coll.find({}, batch_size=7))), 30)

    def test_restart_keeps_data_and_client_reconnects(self):
        c = self.client()
        coll = c.zsxq.restart
        coll.insert_many([{"n": i} for i in range(10)])
        self.assertEqual(self.stop(), 0)
        self.start()
        for _ in range(3):
            try:
                self.assertEqual(coll.count_documents({}), 10)
                break
            except pymongo.errors.AutoReconnect:
                pass
        else:
            self.fail("no reconnect")


if __name__ == "__main__":
    MONGOD, PROVISION = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
