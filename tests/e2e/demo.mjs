// Helpers of the browser tests: a demo server of its own for each test file
// (free port, temporary database, known admin password), a headless
// chromium, and the few page actions every test needs.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import AxeBuilder from '@axe-core/playwright';
import { chromium } from 'playwright-core';

export const ADMIN_PASSWORD = 'e2e-Admin-pass-7';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the browser tests through tests/e2e/run.sh)`);
  return value;
}

// Starts quelm-demo and resolves once it prints its "Listening on" line.
// `prepare`, when given, makes the database first (called with its path);
// `db` is its --db setting instead, when given; `args` are further settings.
// Admin signs in with the password alone unless `requireTwoFactor` keeps the
// demo's own setting (SecurityAdmin holders set up and use a second factor).
// `kill()` ends it at once (SIGKILL), as a crash would.
export async function startDemo(prepare, { db, args = [], requireTwoFactor = false } = {}) {
  const binary = required('QUELM_E2E_DEMO');
  const dir = mkdtempSync(path.join(tmpdir(), 'quelm-e2e-'));
  if (prepare) await prepare(path.join(dir, 'demo.db'));
  const twoFactor = requireTwoFactor ? [] : ['--require-two-factor', ''];
  const child = spawn(binary, ['--port', '0', '--db', db ?? path.join(dir, 'demo.db'), ...twoFactor, ...args], {
    env: { ...process.env, QUELM_DEMO_ADMIN_PASSWORD: ADMIN_PASSWORD },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // Should the test process end without stop(), the server goes with it.
  const reap = () => child.kill('SIGKILL');
  process.once('exit', reap);
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { log += chunk; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the demo did not start:\n${log}`)), 30000);
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = /^Listening on (http:\/\/\S+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the demo exited (${code}) before listening:\n${log}`));
    });
  });
  return {
    url,
    log: () => log,
    async kill() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await once(child, 'exit');
      }
    },
    async stop() {
      process.removeListener('exit', reap);
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: required('CHROMIUM_PATH'),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// The demo and the browser of one test file: started before its tests,
// ended after them. `page()` opens a new session on the demo, `log()` is
// what the demo has logged so far; `browser()` and `url()` are theirs.
// `options` are startDemo's.
export function useDemo(prepare, options) {
  let demo;
  let browser;
  before(async () => {
    demo = await startDemo(prepare, options);
    browser = await launchBrowser();
  });
  after(async () => {
    try {
      await browser?.close();
    } finally {
      await demo?.stop();
    }
  });
  return {
    // `options`: the browser context's further settings (timezoneId, say).
    page: (options) => openPage(browser, demo, options),
    log: () => demo.log(),
    // For a test that opens its pages itself.
    browser: () => browser,
    url: () => demo.url,
  };
}

// A new browser context and page on the demo; each context is its own
// session. Any dialog the page opens that a test did not expect is recorded
// and dismissed.
export async function openPage(browser, demo, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, ...options });
  const page = await context.newPage();
  page.unexpectedDialogs = [];
  page.expectDialog = null;
  page.on('dialog', async (dialog) => {
    const handler = page.expectDialog;
    page.expectDialog = null;
    if (handler) {
      await handler(dialog);
    } else {
      page.unexpectedDialogs.push(`${dialog.type()}: ${dialog.message()}`);
      await dialog.dismiss();
    }
  });
  await page.goto(demo.url);
  return page;
}

// What axe finds grave on the page as it stands: serious and critical
// findings, each as "name: rule (impact): element". The active tab's white
// on #7798C4 is kept as the layouts give it, below 4.5:1, so its contrast
// alone is excepted. Moderate findings are counted in the output.
export async function axe(page, name) {
  const result = await new AxeBuilder({ page }).analyze();
  const grave = [];
  const moderate = [];
  for (const v of result.violations) {
    if (v.impact === 'moderate') moderate.push(...v.nodes.map(() => v.id));
    if (v.impact !== 'serious' && v.impact !== 'critical') continue;
    const nodes = v.nodes.filter((n) => !(v.id === 'color-contrast' && n.html.includes('iw-tab-active')));
    for (const n of nodes) grave.push(`${name}: ${v.id} (${v.impact}): ${n.target.join(' ')}`);
  }
  console.log(`axe ${name}: ${moderate.length} moderate${moderate.length ? ` (${moderate.join(', ')})` : ''}`);
  return grave;
}

export async function screenshot(page, name) {
  const dir = required('QUELM_E2E_SCREENSHOTS');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

// What tells one answer from the next: the page's serial (new with every
// answer, background or whole page) and the count of background answers.
function answerMark() {
  const serial = document.querySelector('input[name=__serial]');
  return `${document.body?.getAttribute('data-iw-answered')}|${serial ? serial.value : ''}|${document.title}`;
}

// Waits until the page has answered the post that `act` makes (in the
// background or as a new page) and is unlocked again.
export async function answered(page, act) {
  const before = await page.evaluate(answerMark);
  await act();
  await page.waitForFunction((mark) => {
    const serial = document.querySelector('input[name=__serial]');
    const now = `${document.body?.getAttribute('data-iw-answered')}|${serial ? serial.value : ''}|${document.title}`;
    return document.readyState === 'complete' && document.body && !document.body.classList.contains('iw-busy') &&
      !document.body.classList.contains('iw-loading') && now !== mark;
  }, before);
}

// Clicks a control that posts the page and waits for the answer.
export async function post(page, locator) {
  const target = typeof locator === 'string' ? page.locator(locator) : locator;
  await answered(page, () => target.click());
}

// Clicks a button that asks first; `accept` answers the question. Returns
// the question. Only an accepted question posts the page.
export async function postConfirmed(page, selector, accept) {
  let question = null;
  page.expectDialog = async (dialog) => {
    question = dialog.message();
    if (accept) await dialog.accept();
    else await dialog.dismiss();
  };
  if (accept) {
    await post(page, selector);
  } else {
    await page.click(selector);
    // Give a (wrong) submission the chance to start before looking.
    await page.waitForTimeout(300);
  }
  return question;
}

export async function signIn(page, user, password) {
  await page.fill('#edLoginUser', user);
  await page.fill('#edLoginPassword', password);
  await post(page, '#btLogin');
}

// Signs in as admin and opens the security page.
export async function adminToSecurityPage(page) {
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await post(page, '#btSecurity');
}

// A new session, signed in as admin, on the security page.
export async function openSecurityPage(demo) {
  const page = await demo.page();
  await adminToSecurityPage(page);
  return page;
}

export async function signOut(page) {
  await post(page, '#btLogout');
}

// The item of a tree whose name is `name` (at any depth), as a locator of
// its <li>; `parent` limits the search to the children of another item.
export function treeItem(page, tree, name, parent) {
  const scope = parent ?? page.locator(`#${tree}`);
  return scope.locator('li.iw-item').filter({
    has: page.locator(':scope > a.iw-caption', { hasText: new RegExp(`^${escapeRegExp(name)}$`) }),
  });
}

export function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Types `text` into a tree's filter box and waits for the rows it narrows
// the tree to (for the row `text` names, when there is one).
export async function filterTree(page, tree, text, expect = text) {
  await answered(page, () => page.fill(`#${tree} .iw-tree-filter`, text));
  if (expect) await treeItem(page, tree, expect).first().waitFor();
}

export async function clickTreeItem(page, tree, name, parent) {
  await post(page, treeItem(page, tree, name, parent).locator(':scope > a.iw-caption'));
}

export async function expand(item) {
  const cls = (await item.getAttribute('class')) ?? '';
  if (cls.includes('iw-collapsed')) await item.locator(':scope > .iw-toggle').click();
}

// Adds a user on the security page's Users tab through its edit form.
export async function addUser(page, name, fullName, password) {
  await post(page, '#btAddUser');
  await page.fill('#edUserName', name);
  await page.fill('#edFullName', fullName);
  await page.fill('#edPassword', password);
  await page.fill('#edVerify', password);
  await post(page, '#cbOK');
}

// Grants `permission` to `user` on the Users tab of the security page.
export async function grantToUser(page, user, permission) {
  await clickTreeItem(page, 'tvUsers', user);
  await clickTreeItem(page, 'tvPermissions', permission);
  await post(page, '#btAddPermisson');
}
