'use strict';
// The dev service's push server, as the official pusher-js client sees it.
//
// Usage: node conformance.test.js <path to quarlo-devservice>
// Starts the service on free ports with a private data dir and a seed of two users, signs in
// through /oauth/token, and drives pusher-js against the push server: private-channel
// authorisation through /pusher/auth, box_updated after an admin state change, a forged
// signature refused, reconnection after the admin drops connections, ping/pong, and the close
// code of a graceful shutdown.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const Pusher = require('pusher-js');

const KEY = '278d425bdf160c739803';
const CLIENT_ID = 'test-client';
const CLIENT_SECRET = 'test-client-secret';
const SCOPE = 'public boxes public_keys user push web';
const WAIT_MS = 10000;

const seed = {
  oauth_clients: [{ id: CLIENT_ID, secret: CLIENT_SECRET }],
  push: { key: KEY, secret: '7ad3773142a6692b25b8' },
  users: [
    {
      id: 12, username: 'alice', password: 'alice-pw', email: 'alice@quarlo.test',
      full_name: 'Alice', boxes: [{ id: 7, name: 'web', state: 'stopped' }],
    },
    {
      id: 13, username: 'bob', password: 'bob-pw', email: 'bob@quarlo.test',
      full_name: 'Bob', boxes: [{ id: 8, name: 'api', state: 'stopped' }],
    },
  ],
};

const binary = process.argv[2] || process.env.QUARLO_DEVSERVICE;
let service; // { child, http, wsHost, wsPort, admin, exited }
let dataDir;
const pushers = [];

// Resolves with the first call of bind(callback) whose arguments pass `accept`, or rejects
// after WAIT_MS with `what` in the message.
function waitFor(what, bind, accept = () => true) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS);
    bind((...args) => {
      if (accept(...args)) {
        clearTimeout(timer);
        resolve(args[0]);
      }
    });
  });
}

function startService() {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-pusherjs-'));
  fs.chmodSync(dataDir, 0o755); // the boxes' login user must be able to enter it
  const seedPath = path.join(dataDir, 'seed.json');
  fs.writeFileSync(seedPath, JSON.stringify(seed));
  const child = spawn(binary, [
    '--listen', '127.0.0.1', '--http-port', '0', '--push-port', '0',
    '--data-dir', path.join(dataDir, 'state'), '--seed', seedPath,
    '--box-start-delay-ms', '0', '--quiet',
  ], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('quarlo-devservice did not get ready')), WAIT_MS);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    exited.then(({ code }) => { clearTimeout(timer); reject(new Error(`quarlo-devservice exited (${code})`)); });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^quarlo-devservice ready http=(\S+):(\d+) push=(\S+):(\d+) admin-token=(\S+) boxes=\S+$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve({
        child, exited, http: `http://${m[1]}:${m[2]}`, wsHost: m[3], wsPort: Number(m[4]), admin: m[5],
      });
    });
  });
}

async function form(method, url, fields, headers = {}) {
  const response = await fetch(url, {
    method,
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers },
    body: new URLSearchParams(fields).toString(),
    signal: AbortSignal.timeout(WAIT_MS),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

async function signIn(username, password) {
  const basic = Buffer.from(`${CLIENT_ID}:${CLIENT_SECRET}`).toString('base64');
  const { status, body } = await form('POST', `${service.http}/oauth/token`,
    { grant_type: 'password', username, password, scope: SCOPE },
    { Authorization: `Basic ${basic}` });
  assert.equal(status, 200, `sign-in of ${username}`);
  return body.access_token;
}

async function setBoxState(id, state) {
  const { status } = await form('PUT', `${service.http}/admin/boxes/${id}/state`, { state },
    { Authorization: `Bearer ${service.admin}` });
  assert.ok(status >= 200 && status < 300, `admin state change answered ${status}`);
}

function connect(options) {
  const pusher = new Pusher(KEY, {
    cluster: 'dev', // required by pusher-js; wsHost overrides it
    wsHost: service.wsHost,
    wsPort: service.wsPort,
    forceTLS: false,
    enabledTransports: ['ws'],
    disableStats: true,
    ...options,
  });
  pushers.push(pusher);
  return pusher;
}

function connectAs(token, options = {}) {
  return connect({
    channelAuthorization: {
      endpoint: `${service.http}/pusher/auth`,
      transport: 'ajax',
      headers: { Authorization: `Bearer ${token}` },
    },
    ...options,
  });
}

function subscribed(channel) {
  return waitFor(`subscription to ${channel.name}`,
    (cb) => channel.bind('pusher:subscription_succeeded', cb));
}

test.before(async () => {
  assert.ok(binary, 'pass the path of quarlo-devservice');
  service = await startService();
});

test.afterEach(() => {
  while (pushers.length) pushers.pop().disconnect();
});

test.after(async () => {
  while (pushers.length) pushers.pop().disconnect();
  if (service && service.child.exitCode === null) service.child.kill('SIGKILL');
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

test('private channel: authorised through /pusher/auth, receives box_updated', async () => {
  const pusher = connectAs(await signIn('alice', 'alice-pw'));
  const channel = pusher.subscribe('private-user-12');
  await subscribed(channel);
  assert.equal(pusher.connection.state, 'connected');
  assert.match(pusher.connection.socket_id, /^\d+\.\d+$/);

  const update = waitFor('box_updated', (cb) => channel.bind('box_updated', cb),
    (data) => data.box && data.box.state === 'suspended');
  await setBoxState(7, 'suspended');
  const data = await update;
  assert.equal(data.box.id, 7);
  assert.equal(data.box.name, 'web');
  assert.ok('host' in data.box && 'port' in data.box);
});

test('a forged signature is refused with 4009 and the connection stays up', async () => {
  const pusher = connect({
    channelAuthorization: {
      customHandler: (params, callback) => callback(null, { auth: `${KEY}:${'0'.repeat(64)}` }),
    },
  });
  let succeeded = false;
  const channel = pusher.subscribe('private-user-12');
  channel.bind('pusher:subscription_succeeded', () => { succeeded = true; });
  const error = await waitFor('pusher:error 4009', (cb) => pusher.connection.bind('error', cb),
    (e) => e && e.data && e.data.code === 4009);
  assert.equal(error.type, 'PusherError');
  assert.equal(succeeded, false);
  assert.equal(pusher.connection.state, 'connected');

  // The channel's events reach a signed subscriber but not the refused one. Frames on one socket
  // keep their order, so a leaked event would be in before the later subscription's answer.
  let leaked = false;
  channel.bind('box_updated', () => { leaked = true; });
  const owner = connectAs(await signIn('alice', 'alice-pw'));
  const ownerChannel = owner.subscribe('private-user-12');
  await subscribed(ownerChannel);
  const update = waitFor('box_updated', (cb) => ownerChannel.bind('box_updated', cb),
    (data) => data.box && data.box.state === 'forged-test');
  await setBoxState(7, 'forged-test');
  await update;
  await subscribed(pusher.subscribe('box-news'));
  assert.equal(leaked, false);
});

test("another user's channel is refused by /pusher/auth", async () => {
  const pusher = connectAs(await signIn('bob', 'bob-pw'));
  const channel = pusher.subscribe('private-user-12');
  const error = await waitFor('subscription error',
    (cb) => channel.bind('pusher:subscription_error', cb));
  assert.equal(error.status, 403);
});

test('after the admin drops every connection the client reconnects and subscribes again', async () => {
  const pusher = connectAs(await signIn('alice', 'alice-pw'));
  const channel = pusher.subscribe('private-user-12');
  await subscribed(channel);
  const firstSocket = pusher.connection.socket_id;

  const closeCode = waitFor('close 4200', (cb) => pusher.connection.bind('error', cb),
    (e) => e && e.data && e.data.code === 4200);
  const resubscribed = subscribed(channel);
  const { status } = await form('POST', `${service.http}/admin/push/drop`, {},
    { Authorization: `Bearer ${service.admin}` });
  assert.ok(status >= 200 && status < 300, `admin drop answered ${status}`);
  await closeCode;
  await resubscribed;
  assert.equal(pusher.connection.state, 'connected');
  assert.notEqual(pusher.connection.socket_id, firstSocket);

  const update = waitFor('box_updated', (cb) => channel.bind('box_updated', cb),
    (data) => data.box && data.box.state === 'terminated');
  await setBoxState(7, 'terminated');
  assert.equal((await update).box.id, 7);
});

test('the server answers the client\'s pings', async () => {
  const pusher = connect({ activityTimeout: 200, pongTimeout: WAIT_MS });
  await waitFor('connected', (cb) => pusher.connection.bind('connected', cb));
  await waitFor('pusher:pong', (cb) => pusher.bind('pusher:pong', cb));
  assert.equal(pusher.connection.state, 'connected');
});

test('a graceful shutdown closes with 4200, so clients retry', async () => {
  const pusher = connect({});
  await waitFor('connected', (cb) => pusher.connection.bind('connected', cb));
  const closeCode = waitFor('close 4200', (cb) => pusher.connection.bind('error', cb),
    (e) => e && e.data && e.data.code);
  const retrying = waitFor('connecting again', (cb) => pusher.connection.bind('state_change', cb),
    (s) => s.previous === 'connected');
  service.child.kill('SIGTERM');
  assert.equal((await closeCode).data.code, 4200);
  assert.equal((await retrying).current, 'connecting');
  const exit = await Promise.race([
    service.exited,
    new Promise((resolve) => setTimeout(() => resolve({ code: 'still running' }), WAIT_MS).unref()),
  ]);
  assert.equal(exit.code, 0);
});
