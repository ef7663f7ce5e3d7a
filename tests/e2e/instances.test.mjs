// Two demo instances on two loopback ports sharing one PostgreSQL database,
// as several machines behind a proxy would: what one writes, the other shows
// at its next render. Run directly and once more through nginx with sticky
// sessions, which passes each client's address on and sends the clients of
// an instance that dies to the other. Needs the server of $QUELM_TEST_PG (tests/e2e/run.sh passes on
// what scripts/test.sh started); skipped without one unless
// $QUELM_REQUIRE_PG=1.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import {
  ADMIN_PASSWORD, addUser, adminToSecurityPage, clickTreeItem, expand, grantToUser, launchBrowser, openPage, post, signIn,
  signOut, startDemo, treeItem,
} from './demo.mjs';

const server = process.env.QUELM_TEST_PG;
const required = process.env.QUELM_REQUIRE_PG === '1';
if (!server && required) throw new Error('QUELM_REQUIRE_PG=1 but QUELM_TEST_PG names no server');
const skip = server ? false : 'no PostgreSQL server configured (QUELM_TEST_PG)';

function psql(sql) {
  return execFileSync('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-d', server, '-c', sql],
    { stdio: 'pipe', encoding: 'utf8' });
}

// The instances trust the proxy in front of them (nginx, on loopback).
const trustNginx = ['--trusted-proxy', '127.0.0.1'];

// One request of a plain HTTP client from the loopback address `from`, with
// the cookies it holds (and keeps what the answer sets).
function request(url, { method = 'GET', from, cookies, body }) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const headers = { Host: u.host };
    const cookie = Object.entries(cookies).map(([k, v]) => `${k}=${v}`).join('; ');
    if (cookie) headers.Cookie = cookie;
    if (body !== undefined) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: u.hostname, port: u.port, path: '/', method, headers, localAddress: from, agent: false },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { text += c; });
        res.on('end', () => {
          for (const c of res.headers['set-cookie'] ?? []) {
            const pair = c.split(';')[0];
            cookies[pair.slice(0, pair.indexOf('='))] = pair.slice(pair.indexOf('=') + 1);
          }
          resolve({ status: res.statusCode, text });
        });
      });
    req.on('error', reject);
    req.end(body);
  });
}

// Signs in through the sign-in page as a client at `from` would, with the
// cookies it holds (a new session each time; the others it keeps).
async function signInFrom(url, from, user, password, cookies = {}) {
  delete cookies.IWSESSION;
  const page = await request(url, { from, cookies });
  const hidden = (name) => new RegExp(`name="${name}" value="([^"]*)"`).exec(page.text)?.[1] ?? '';
  const body = new URLSearchParams({
    __token: hidden('__token'), __serial: hidden('__serial'), __event: 'btLogin', __type: 'click', __param: '',
    edLoginUser: user, edLoginPassword: password,
  }).toString();
  return request(url, { method: 'POST', from, cookies, body });
}

// A fresh schema of the test server, named in the connection string, with
// the password written into it when the test knows it (so that the tests
// can look for it where it must not be).
const password = process.env.QUELM_TEST_PG_PASSWORD;
function freshDatabase() {
  const schema = `e2e_${process.pid}_${Date.now()}`;
  psql(`CREATE SCHEMA ${schema}`);
  const withPassword = password ? ` password=${password}` : '';
  return { schema, setting: `${server}${withPassword} options='-csearch_path=${schema}'` };
}

async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  s.close();
  await once(s, 'close');
  return port;
}

// nginx in the foreground with the example configuration of the README,
// pointed at the two instances.
async function startNginx(a, b) {
  const dir = mkdtempSync(path.join(tmpdir(), 'quelm-nginx-'));
  const port = await freePort();
  const here = path.dirname(fileURLToPath(import.meta.url));
  const example = readFileSync(path.join(here, '../../demo/nginx.conf'), 'utf8')
    .replaceAll('127.0.0.1:8081', a.host)
    .replaceAll('127.0.0.1:8082', b.host)
    .replaceAll('listen 127.0.0.1:8080', `listen 127.0.0.1:${port}`);
  const conf = `daemon off;\nmaster_process off;\nerror_log ${dir}/error.log;\npid ${dir}/nginx.pid;\n` +
    `events {}\nhttp {\naccess_log off;\nclient_body_temp_path ${dir};\nproxy_temp_path ${dir};\n${example}\n}\n`;
  writeFileSync(path.join(dir, 'nginx.conf'), conf);
  const child = spawn('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf')], { stdio: 'ignore' });
  for (let i = 0; i < 100; ++i) {
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (up) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url: `http://127.0.0.1:${port}/`,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function permissionsOf(page, user) {
  const item = treeItem(page, 'tvUsers', user);
  await expand(item);
  return item.locator(':scope > ul > li > a.iw-caption').allTextContents();
}

// The checks, given a session opener for each instance.
// `component` is a control of the employee record no earlier policy governs.
function sharedDatabaseTests(open, label, component) {
  test(`${label}: a user and a grant added in one instance show in the other`, async () => {
    const a = await open.a();
    await adminToSecurityPage(a);
    const b = await open.b();
    await adminToSecurityPage(b);
    assert.equal(await treeItem(b, 'tvUsers', `ivo${label}`).count(), 0);

    await addUser(a, `ivo${label}`, 'Ivo Kern', 'ivo-pass-1');
    await grantToUser(a, `ivo${label}`, 'ViewReports');
    // The other instance's page, rebuilt on its next render.
    await post(b, '#btClose');
    await post(b, '#btSecurity');
    assert.equal(await treeItem(b, 'tvUsers', `ivo${label}`).count(), 1);
    assert.deepEqual(await permissionsOf(b, `ivo${label}`), ['ViewReports']);
    // And the new user signs in there.
    await post(b, '#btClose');
    await signOut(b);
    await signIn(b, `ivo${label}`, 'ivo-pass-1');
    assert.equal(await b.textContent('#lbWelcome'), `Signed in as ivo${label}`);
    await a.context().close();
    await b.context().close();
  });

  test(`${label}: a policy saved in one instance is enforced by the other`, async () => {
    const a = await open.a();
    await adminToSecurityPage(a);
    await addUser(a, `jon${label}`, 'Jon Berg', 'jon-pass-1');
    await post(a, '#btClose');
    const b = await open.b();
    await signIn(b, `jon${label}`, 'jon-pass-1');
    assert.ok(await b.isEnabled(`#${component}`), 'not governed yet');

    await post(a, '#btFormPolicy');
    await a.locator('#edAddPolicy').pressSequentially(`Save${label}`);
    await a.waitForSelector('#btAddPolicy:not([disabled])');
    await post(a, '#btAddPolicy');
    await clickTreeItem(a, 'tvPolicies', `Save${label}`);
    await post(a, a.locator('#rgPolicyType label', { hasText: 'Set policy type as enable/disable' }));
    const buttons = treeItem(a, 'tvComponents', 'TIWButton');
    await expand(buttons);
    await clickTreeItem(a, 'tvComponents', component, buttons);
    await post(a, '#btAddComp');
    await post(a, '#btOK');

    // The other instance's next render of the record applies it.
    await signOut(b);
    await signIn(b, `jon${label}`, 'jon-pass-1');
    assert.ok(await b.isDisabled(`#${component}`), 'jon lacks the policy\'s permission');
    await a.context().close();
    await b.context().close();
  });
}

describe('two instances on one PostgreSQL database', { skip }, () => {
  let db;
  let one;
  let two;
  let browser;
  // One server key for both, so that each trusts the device cookies of the
  // other.
  let keys;
  before(async () => {
    db = freshDatabase();
    keys = mkdtempSync(path.join(tmpdir(), 'quelm-keys-'));
    const args = [...trustNginx, '--server-key-file', path.join(keys, 'server.key')];
    one = await startDemo(null, { db: db.setting, args });
    two = await startDemo(null, { db: db.setting, args });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await one?.stop();
    await two?.stop();
    if (db) psql(`DROP SCHEMA ${db.schema} CASCADE`);
    if (keys) rmSync(keys, { recursive: true, force: true });
  });

  sharedDatabaseTests({ a: () => openPage(browser, one), b: () => openPage(browser, two) }, 'Direct', 'btSaveEmployee');

  test('the connection password shows in no log line and no page', { skip: password ? false : 'password unknown' }, async () => {
    const page = await openPage(browser, one);
    const pages = [await page.content()];
    await adminToSecurityPage(page);
    pages.push(await page.content());
    await post(page, '#btClose');
    pages.push(await page.content());
    for (const text of [...pages, one.log(), two.log()]) assert.ok(!text.includes(password));
    assert.match(one.log(), /serving postgresql: host=127\.0\.0\.1/);
    await page.context().close();
  });

  describe('behind nginx with sticky sessions', () => {
    let proxy;
    before(async () => {
      const host = (demo) => new URL(demo.url).host;
      proxy = await startNginx({ host: host(one) }, { host: host(two) });
    });
    after(async () => { await proxy?.stop(); });

    // A new session through the proxy, pinned to whichever instance served
    // it first; `avoid` asks for the other instance than that one.
    async function viaProxy(avoid) {
      for (let i = 0; i < 8; ++i) {
        const page = await openPage(browser, { url: proxy.url });
        const cookies = await page.context().cookies();
        const backend = cookies.find((c) => c.name === 'quelm_backend')?.value;
        assert.ok(backend, 'the proxy names the instance in a cookie');
        page.backend = backend;
        if (backend !== avoid) return page;
        await page.context().close();
      }
      throw new Error('the proxy sent every new session to one instance');
    }
    let first;
    const open = {
      a: async () => { const p = await viaProxy(); first = p.backend; return p; },
      b: async () => viaProxy(first),
    };
    sharedDatabaseTests(open, 'Proxied', 'btApproveLeave');

    test('a session stays on the instance that made it', async () => {
      const page = await viaProxy();
      const backend = page.backend;
      await adminToSecurityPage(page);
      for (let i = 0; i < 3; ++i) {
        await post(page, '#btClose');
        await post(page, '#btSecurity');
        assert.equal(await page.title(), 'Security Settings', 'still signed in: same instance');
      }
      const cookies = await page.context().cookies();
      assert.equal(cookies.find((c) => c.name === 'quelm_backend')?.value, backend);
      await page.context().close();
    });

    // The guesser's address and the account are locked for browsers without
    // the account's device cookie; every other client, and the owner's
    // browser on either instance, sign in.
    test('five wrong guesses from one client leave the other clients and the account\'s owner free', async () => {
      const setup = await viaProxy();
      await adminToSecurityPage(setup);
      await addUser(setup, 'lea', 'Lea Roth', 'lea-pass-1');
      await setup.context().close();
      const signedIn = (reply) => reply.status === 200 && reply.text.includes('btLogout');
      const refused = (reply) => reply.status === 200 && reply.text.includes('Too many failed sign-ins.');
      const owner = {};
      assert.ok(signedIn(await signInFrom(proxy.url, '127.0.0.20', 'lea', 'lea-pass-1', owner)));
      assert.ok(owner.quelm_device, 'the browser keeps a device cookie');

      for (let i = 0; i < 5; ++i) {
        const reply = await signInFrom(proxy.url, '127.0.0.21', 'lea', `wrong-${i}`);
        assert.ok(reply.text.includes('Unknown user name or wrong password.'), `guess ${i + 1}`);
      }
      assert.ok(refused(await signInFrom(proxy.url, '127.0.0.21', 'admin', ADMIN_PASSWORD)), 'the guesser');
      assert.ok(refused(await signInFrom(proxy.url, '127.0.0.22', 'lea', 'lea-pass-1')), 'lea without the cookie');
      for (const from of ['127.0.0.23', '127.0.0.24'])
        assert.ok(signedIn(await signInFrom(proxy.url, from, 'admin', ADMIN_PASSWORD)), `another client at ${from}`);
      for (const demo of [one, two]) {
        owner.quelm_backend = new URL(demo.url).host;
        const reply = await signInFrom(proxy.url, '127.0.0.20', 'lea', 'lea-pass-1', owner);
        assert.ok(signedIn(reply), `the owner on ${demo.url}`);
      }
    });

    test('each client\'s own address reaches the audit trail', async () => {
      for (const from of ['127.0.0.2', '127.0.0.3']) {
        const reply = await signInFrom(proxy.url, from, 'admin', ADMIN_PASSWORD);
        assert.equal(reply.status, 200);
        assert.ok(reply.text.includes('btLogout'), `signed in from ${from}`);
      }
      const addresses = psql(`SELECT DISTINCT "Address" FROM ${db.schema}."AuditLog"`).trim().split('\n');
      assert.ok(addresses.includes('127.0.0.2'), addresses.join(', '));
      assert.ok(addresses.includes('127.0.0.3'), addresses.join(', '));
    });
  });

  // Last: the failures also count against the browser's address, which then
  // throttles every sign-in from it. Without the shared counts neither
  // instance would have seen five.
  test('the sixth wrong password is refused whichever instance gets it', async () => {
    const setup = await openPage(browser, one);
    await adminToSecurityPage(setup);
    await addUser(setup, 'kai', 'Kai Lee', 'kai-pass-1');
    await setup.context().close();
    for (let i = 0; i < 5; ++i) {
      const page = await openPage(browser, i % 2 === 0 ? one : two);
      await signIn(page, 'kai', `wrong-${i}`);
      assert.equal(await page.textContent('#lbLoginMessage'), 'Unknown user name or wrong password.', `failure ${i + 1}`);
      await page.context().close();
    }
    for (const demo of [one, two]) {
      const page = await openPage(browser, demo);
      await signIn(page, 'kai', 'kai-pass-1');
      assert.match(await page.textContent('#lbLoginMessage'), /^Too many failed sign-ins\./);
      await page.context().close();
    }
  });
});

// Last, with instances of its own: one of them dies.
describe('an instance behind nginx that dies', { skip }, () => {
  let db;
  let one;
  let two;
  let proxy;
  let browser;
  before(async () => {
    db = freshDatabase();
    one = await startDemo(null, { db: db.setting, args: trustNginx });
    two = await startDemo(null, { db: db.setting, args: trustNginx });
    proxy = await startNginx({ host: new URL(one.url).host }, { host: new URL(two.url).host });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await proxy?.stop();
    await one?.stop();
    await two?.stop();
    if (db) psql(`DROP SCHEMA ${db.schema} CASCADE`);
  });

  test('its users\' next click shows the other instance\'s sign-in page', async () => {
    const page = await openPage(browser, { url: proxy.url });
    await signIn(page, 'admin', ADMIN_PASSWORD);
    assert.equal(await page.textContent('#lbWelcome'), 'Signed in as admin');
    const backend = (await page.context().cookies()).find((c) => c.name === 'quelm_backend')?.value;
    const dying = new URL(one.url).host === backend ? one : two;
    await dying.kill();
    await page.click('#btSecurity');
    await page.waitForFunction(
      () => document.getElementById('lbLoginMessage')?.textContent === 'Your session has ended. Please sign in again.',
      null, { timeout: 2000 });
    const now = (await page.context().cookies()).find((c) => c.name === 'quelm_backend')?.value;
    assert.notEqual(now, backend, 'the cookie names the instance that answered');
    await signIn(page, 'admin', ADMIN_PASSWORD);
    assert.equal(await page.textContent('#lbWelcome'), 'Signed in as admin');
    await page.context().close();
  });
});
