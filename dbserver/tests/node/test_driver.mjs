// The npm MongoDB driver against the bundled database server.
// Usage: node test_driver.mjs MONGOD QB_PROVISION  (starts its own server on 127.0.0.1)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { MongoClient, MongoBulkWriteError, MongoServerError } from 'mongodb';

const [mongod, provision] = process.argv.slice(2);
let dir, password, port, proc;
const clients = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const p = srv.address().port;
      srv.close(() => resolve(p));
    });
  });
}

async function waitPort(p, child) {
  const end = Date.now() + 10000;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(p, '127.0.0.1');
      s.on('connect', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('server did not start');
}

async function start() {
  proc = spawn(mongod, ['--dbpath', dir, '--logpath', path.join(dir, 'server.log'), '--bind_ip',
    '127.0.0.1', '--port', String(port), '--auth', '--logappend'], { stdio: 'inherit' });
  await waitPort(port, proc);
}

function stop() {
  return new Promise((resolve) => {
    proc.once('exit', (code) => resolve(code));
    proc.kill('SIGTERM');
  });
}

function client(opts = {}) {
  const user = opts.user === undefined ? 'zsxq' : opts.user;
  const auth = user === null ? '' : `${user}:${opts.password ?? password}@`;
  const query = user === null ? '' : '?authSource=zsxq';
  const extra = opts.mechanism ? { authMechanism: opts.mechanism } : {};
  const c = new MongoClient(`mongodb://${auth}127.0.0.1:${port}/zsxq${query}`,
    { serverSelectionTimeoutMS: 5000, connectTimeoutMS: 5000, directConnection: true, ...extra });
  clients.push(c);
  return c;
}

const topic = (id, group, time, text) => ({
  topic_id: id, group: { group_id: group }, create_time: new Date(time),
  talk: { text, owner: { user_id: id % 3 } }, columns: [{ name: `C${id % 2}` }],
});

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dbs-node-'));
  execFileSync(provision, ['--mongod', mongod, '--dbpath', dir], { stdio: 'ignore' });
  password = fs.readFileSync(path.join(dir, 'zsxq.credential'), 'utf8').trim();
  port = await freePort();
  await start();
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  if (proc.exitCode === null) await stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('authentication', async () => {
  for (const mechanism of ['SCRAM-SHA-1', 'SCRAM-SHA-256']) {
    const ok = await client({ mechanism }).db('zsxq').command({ ping: 1 });
    assert.equal(ok.ok, 1);
    await assert.rejects(client({ mechanism, password: 'wrong-password' }).db('zsxq').command({ ping: 1 }),
      (e) => e.code === 18 || /Authentication failed/.test(e.message));
    // An unknown user is refused the same way.
    await assert.rejects(client({ mechanism, user: 'nobody' }).db('zsxq').command({ ping: 1 }),
      (e) => e.code === 18 || /Authentication failed/.test(e.message));
  }
  await assert.rejects(client({ user: 'nobody' }).db('zsxq').command({ ping: 1 }),
    (e) => e.code === 18 || /Authentication failed/.test(e.message));
  const anon = client({ user: null });
  await assert.rejects(anon.db('zsxq').collection('talk').insertOne({ a: 1 }),
    (e) => e instanceof MongoServerError && e.code === 13);
  await assert.rejects(anon.db('zsxq').collection('talk').findOne({}), (e) => e.code === 13);
});

test('data commands', async () => {
  const coll = client().db('zsxq').collection('nodetalk');
  await coll.createIndex({ topic_id: 1 }, { unique: true });
  await coll.createIndex({ 'group.group_id': 1 });
  await coll.createIndex({ create_time: 1 });
  await coll.createIndex({ topic_id: 1 }, { unique: true });

  const docs = [];
  for (let i = 1; i <= 30; i++) docs.push(topic(i, i % 2 ? 1 : 2, 1000 * i, i % 5 ? 'hello' : 'Keyword here'));
  docs.push(topic(3, 1, 1, 'dup'), topic(7, 1, 1, 'dup'));
  await assert.rejects(coll.insertMany(docs, { ordered: false }), (e) => {
    assert.ok(e instanceof MongoBulkWriteError);
    assert.equal(e.result.insertedCount, 30);
    assert.deepEqual(e.writeErrors.map((w) => w.code), [11000, 11000]);
    return true;
  });
  assert.equal(await coll.countDocuments({}), 30);
  await assert.rejects(coll.insertOne(topic(1, 1, 1, 'again')), (e) => e.code === 11000);

  const page = await coll.find({ 'group.group_id': 1 }, { projection: { topic_id: 1, _id: 0 } })
    .sort({ create_time: -1 }).skip(4).limit(4).toArray();
  assert.deepEqual(page, [{ topic_id: 21 }, { topic_id: 19 }, { topic_id: 17 }, { topic_id: 15 }]);

  const cases = [
    [{ 'talk.text': { $regex: 'keyword', $options: 'i' } }, 6],
    [{ 'talk.text': /keyword/i }, 6],
    [{ 'talk.text': { $regex: 'keyword' } }, 0],
    [{ $or: [{ topic_id: 1 }, { topic_id: 2 }] }, 2],
    [{ topic_id: { $in: [1, 2, 99] } }, 2],
    [{ topic_id: { $gte: 10, $lte: 12 } }, 3],
    [{ 'talk.owner.user_id': 0 }, 10],
    [{ 'columns.name': 'C1' }, 15],
    [{ missing: { $exists: false } }, 30],
    [{ talk: { $exists: true }, 'group.group_id': 2 }, 15],
    [{ create_time: { $gte: new Date(5000), $lte: new Date(7000) } }, 3],
  ];
  for (const [filter, n] of cases) assert.equal(await coll.countDocuments(filter), n, JSON.stringify(filter));

  const agg = await coll.aggregate([
    { $match: { 'group.group_id': 1 } }, { $unwind: '$columns' },
    { $group: { _id: null, names: { $addToSet: '$columns.name' } } },
    { $project: { _id: 0, names: 1 } }]).toArray();
  assert.deepEqual(agg, [{ names: ['C1'] }]);
  assert.deepEqual(await coll.distinct('columns.name'), ['C0', 'C1']);

  let res = await coll.replaceOne({ topic_id: 500 }, topic(500, 3, 5, 'new'), { upsert: true });
  assert.ok(res.upsertedId);
  res = await coll.replaceOne({ topic_id: 500 }, topic(500, 3, 5, 'changed'), { upsert: true });
  assert.equal(res.matchedCount, 1);
  await coll.updateOne({ topic_id: 500 }, { $set: { 'talk.text': 'set' } });
  assert.equal((await coll.findOne({ topic_id: 500 })).talk.text, 'set');
  assert.equal((await coll.deleteOne({ topic_id: 500 })).deletedCount, 1);
  assert.equal(await coll.countDocuments({}), 30);
  assert.equal((await coll.find({}, { batchSize: 7 }).toArray()).length, 30);
});

test('restart keeps data and the client reconnects', async () => {
  const coll = client().db('zsxq').collection('restart');
  await coll.insertMany(Array.from({ length: 10 }, (_, n) => ({ n })));
  assert.equal(await stop(), 0);
  await start();
  let count = -1;
  for (let i = 0; i < 3 && count < 0; i++) {
    try { count = await coll.countDocuments({}); } catch (e) { /* the old socket is gone */ }
  }
  assert.equal(count, 10);
});
