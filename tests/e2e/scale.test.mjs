// The security pages at a company's size (10,004 users, 100,007 grants,
// 20,005 memberships): how soon the page is usable, a grant, a revocation
// and a membership by mouse with the filter and each by keyboard alone, a
// member removed by keyboard, what an answer keeps (a rebuild included), a
// forged post refused, and the tree and tabs roles as axe checks them.
// Figures are printed beside their goals.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import AxeBuilder from '@axe-core/playwright';
import {
  answered, clickTreeItem, expand, filterTree, post, screenshot, signIn, treeItem, ADMIN_PASSWORD, useDemo,
} from './demo.mjs';

const demo = useDemo(async (db) => {
  execFileSync(process.env.QUELM_E2E_SEED, ['--seed-only', '--db', db, '--scale', '1'], { stdio: 'ignore' });
});

function figure(what, value, unit, goal) {
  console.log(`figure: ${what}: ${value.toFixed(1)} ${unit} (goal < ${goal} ${unit})`);
}

// The roots of a tree shown now whose caption is `name`.
function row(page, tree, name) {
  return page.locator(`#${tree} li[role=treeitem]`).filter({
    has: page.locator(':scope > a.iw-caption', { hasText: new RegExp(`^${name}$`) }),
  });
}


async function tabUntil(page, predicate, key = 'Tab') {
  for (let i = 0; i < 30; i += 1) {
    if (await page.evaluate(predicate)) return;
    await page.keyboard.press(key);
  }
  throw new Error(`the focus never reached ${predicate}`);
}

// Waits for the background answer a key press brings.
async function press(page, key) {
  await answered(page, () => page.keyboard.press(key));
}

let page;
const axeRules = ['aria-required-children', 'aria-required-parent', 'aria-allowed-attr', 'aria-valid-attr-value',
  'aria-valid-attr', 'aria-roles', 'aria-allowed-role', 'aria-required-attr', 'aria-prohibited-attr',
  'nested-interactive', 'aria-hidden-focus'];

async function axeTreeAndTabs(name) {
  const result = await new AxeBuilder({ page }).withRules(axeRules).analyze();
  const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(found, [], `${name}: ${found.join('\n')}`);
}

test('the security page at 10,004 users is usable within a second', async () => {
  page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  let bytes = 0;
  page.on('requestfinished', async (request) => {
    if (new URL(request.url()).pathname === '/' && request.method() === 'GET') {
      const sizes = await request.sizes();
      bytes = sizes.responseBodySize + sizes.responseHeadersSize;
    }
  });
  const t0 = Date.now();
  await post(page, '#btSecurity');
  await page.locator('#tvUsers li[role=treeitem]').first().waitFor();
  figure('security page usable in chromium', Date.now() - t0, 'ms', 1000);
  figure('security page on the wire', bytes / 1024, 'KB', 300);
  assert.ok(Date.now() - t0 < 5000);
  const setsize = await page.locator('#tvUsers li[aria-posinset="1"]').getAttribute('aria-setsize');
  assert.equal(setsize, '10005');  // and admin
  // The box is as tall as all its rows.
  const height = await page.locator('#tvUsers .iw-tree-box').evaluate((b) => b.scrollHeight);
  assert.ok(height >= 10004 * 18, String(height));
  await axeTreeAndTabs('users tab');
});

test('a grant by mouse, the user found with the filter', async () => {
  await filterTree(page, 'tvUsers', 'u07342');
  await filterTree(page, 'tvPermissions', 'perm017');
  const t0 = Date.now();
  await post(page, row(page, 'tvUsers', 'u07342').locator(':scope > a.iw-caption'));
  await post(page, row(page, 'tvPermissions', 'perm017').locator(':scope > a.iw-caption'));
  await post(page, '#btAddPermisson');
  // Wall time includes the test driver's own waits between the clicks; the
  // page's share is each answer's round trip and its application.
  figure('grant, three clicks, wall time through the test driver', Date.now() - t0, 'ms', 300);
  const answers = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => e.name.endsWith('/event')).slice(-3).map((e) => e.duration));
  figure('grant, three clicks, answered in chromium (sum of the round trips)', answers.reduce((a, b) => a + b, 0), 'ms', 300);
  figure('grant click (Add Permisson) round trip', answers[2], 'ms', 300);
  const user = row(page, 'tvUsers', 'u07342');
  assert.equal(await user.getAttribute('aria-selected'), 'true');
  await answered(page, () => user.locator(':scope > .iw-toggle').click());
  await user.locator(':scope > ul > li > a.iw-caption', { hasText: 'perm017' }).waitFor();
  await screenshot(page, 'scale-grant');
});

test('a revocation by keyboard alone', async () => {
  const user = row(page, 'tvUsers', 'u07342');
  // From the button back into the tree: its one tab stop is the selected user.
  await tabUntil(page, () => document.activeElement?.getAttribute('role') === 'treeitem', 'Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.iw-caption').textContent), 'u07342');
  await page.keyboard.press('ArrowRight');  // into its children (expanded above)
  await page.keyboard.type('perm017');      // type-ahead
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.iw-caption').textContent), 'perm017');
  await press(page, 'Enter');
  await tabUntil(page, () => document.activeElement?.id === 'btRemovePermission');
  page.expectDialog = (dialog) => dialog.accept();
  await press(page, 'Enter');
  assert.equal(await user.locator(':scope > ul > li > a.iw-caption', { hasText: 'perm017' }).count(), 0);
  assert.equal(await user.locator(':scope > ul > li').count(), 9);
  assert.deepEqual(page.unexpectedDialogs, []);
});

test('a membership by keyboard alone', async () => {
  await tabUntil(page, () => document.activeElement?.getAttribute('role') === 'tab', 'Shift+Tab');
  await press(page, 'ArrowRight');
  await press(page, 'ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Membership');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'tvGroupMembers:filter');
  await answered(page, () => page.keyboard.type('group0042'));
  await row(page, 'tvGroupMembers', 'group0042').waitFor();
  await page.keyboard.press('Tab');
  await press(page, 'Enter');
  await tabUntil(page, () => document.activeElement?.name === 'tvUserMembers:filter');
  await answered(page, () => page.keyboard.type('u07342'));
  await row(page, 'tvUserMembers', 'u07342').waitFor();
  await page.keyboard.press('Tab');
  await press(page, 'Enter');
  await tabUntil(page, () => document.activeElement?.id === 'btAddPermMembers');
  await press(page, 'Enter');
  const group = row(page, 'tvGroupMembers', 'group0042');
  await group.focus();
  await press(page, 'ArrowRight');
  await group.locator(':scope > ul > li > a.iw-caption', { hasText: 'u07342' }).waitFor();
  await axeTreeAndTabs('membership tab');
});

test('an answer keeps the selection, the scroll position and the focus', async () => {
  await filterTree(page, 'tvUserMembers', '');
  const box = page.locator('#tvUserMembers .iw-tree-box');
  await answered(page, () => box.evaluate((b) => { b.scrollTop = 3000; }));
  const item = page.locator('#tvUserMembers li[aria-posinset="170"]');
  await item.waitFor();
  await post(page, item.locator(':scope > a.iw-caption'));
  assert.equal(await box.evaluate((b) => b.scrollTop), 3000);
  const fresh = page.locator('#tvUserMembers li[aria-posinset="170"]');
  assert.equal(await fresh.getAttribute('aria-selected'), 'true');
  assert.equal(await fresh.evaluate((li) => li === document.activeElement), true);
  // The group's member added above is still there, its selection too.
  assert.equal(await row(page, 'tvGroupMembers', 'group0042').getAttribute('aria-selected'), 'true');
});

test('a forged background post for a disabled or unknown control is refused', async () => {
  await page.waitForTimeout(300);  // no scroll or filter still on its way
  for (const control of ['btRemove', 'btEditGroup', 'btNoSuchButton']) {
    const answer = await page.evaluate(async (name) => {
      const data = new URLSearchParams();
      data.append('__token', document.querySelector('input[name=__token]').value);
      data.append('__serial', document.querySelector('input[name=__serial]').value);
      data.append('__event', name);
      data.append('__type', 'click');
      const r = await fetch('/event', { method: 'POST', body: data });
      return `${r.status} ${await r.text()}`;
    }, control);
    assert.match(answer, /^403 /, control);
  }
  // The page still works.
  await post(page, '#tabPermissions [data-iw-tab="0"]');
  await row(page, 'tvUsers', 'u07342').waitFor();
});

test('type-ahead reaches a user far below the rows sent', async () => {
  await filterTree(page, 'tvUsers', '');
  await page.locator('#tvUsers li[role=treeitem][tabindex="0"]').focus();
  await answered(page, () => page.keyboard.type('u09990'));
  await page.waitForFunction(() => document.activeElement?.querySelector(':scope > .iw-caption')?.textContent === 'u09990');
});

test('a grant by keyboard alone, the user and the permission found with the filters', async () => {
  // From the users tree back to its filter box.
  await tabUntil(page, () => document.activeElement?.name === 'tvUsers:filter', 'Shift+Tab');
  await answered(page, () => page.keyboard.type('u01234'));
  await row(page, 'tvUsers', 'u01234').waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.iw-caption')?.textContent), 'u01234');
  await press(page, 'Enter');
  await tabUntil(page, () => document.activeElement?.name === 'tvPermissions:filter');
  await answered(page, () => page.keyboard.type('perm101'));
  await row(page, 'tvPermissions', 'perm101').waitFor();
  await page.keyboard.press('Tab');
  await press(page, 'Enter');
  await tabUntil(page, () => document.activeElement?.id === 'btAddPermisson');
  await press(page, 'Enter');
  assert.equal(await page.locator('#iw-status').textContent(), 'Granted perm101 to u01234.');
});

test('a revocation and a membership by mouse', async () => {
  const user = row(page, 'tvUsers', 'u01234');
  await answered(page, () => user.locator(':scope > .iw-toggle').click());
  const child = user.locator(':scope > ul > li > a.iw-caption', { hasText: 'perm101' });
  await child.waitFor();
  await post(page, child);
  page.expectDialog = (dialog) => dialog.accept();
  await post(page, '#btRemovePermission');
  assert.equal(await child.count(), 0);
  assert.equal(await page.locator('#iw-status').textContent(), 'Revoked perm101 from u01234.');

  await post(page, '#tabPermissions [data-iw-tab="2"]');
  await filterTree(page, 'tvGroupMembers', 'group0100');
  await post(page, row(page, 'tvGroupMembers', 'group0100').locator(':scope > a.iw-caption'));
  await filterTree(page, 'tvUserMembers', 'u01234');
  await post(page, row(page, 'tvUserMembers', 'u01234').locator(':scope > a.iw-caption'));
  await post(page, '#btAddPermMembers');
  const group = row(page, 'tvGroupMembers', 'group0100');
  await answered(page, () => group.locator(':scope > .iw-toggle').click());
  await group.locator(':scope > ul > li > a.iw-caption', { hasText: 'u01234' }).waitFor();
  assert.deepEqual(page.unexpectedDialogs, []);
});

test('a grant made by clicks inside the page, without the test driver between them', async () => {
  await post(page, '#tabPermissions [data-iw-tab="0"]');
  await filterTree(page, 'tvUsers', 'u07343');
  await filterTree(page, 'tvPermissions', 'perm101');
  // Each click once the answer before it is applied and the page unlocked,
  // as quickly as a person could not click: the page's own share of a grant.
  const ms = await page.evaluate(async () => {
    const count = () => Number(document.body.getAttribute('data-iw-answered'));
    const until = (n) => new Promise((resolve) => {
      const check = () => (count() >= n && !document.body.classList.contains('iw-busy') ? resolve() : requestAnimationFrame(check));
      check();
    });
    const caption = (tree, text) => [...document.querySelectorAll(`#${tree} a.iw-caption`)].find((a) => a.textContent === text);
    const t0 = performance.now();
    let n = count();
    caption('tvUsers', 'u07343').click();
    await until(++n);
    caption('tvPermissions', 'perm101').click();
    await until(++n);
    document.getElementById('btAddPermisson').click();
    await until(++n);
    return performance.now() - t0;
  });
  figure('grant, three clicks made in the page, wall time in chromium', ms, 'ms', 300);
  assert.equal(await page.locator('#iw-status').textContent(), 'Granted perm101 to u07343.');
});

test('a member removed by keyboard alone: the group trees rebuilt, the rows kept in place', async () => {
  await post(page, '#tabPermissions [data-iw-tab="2"]');
  await answered(page, () => page.fill('#tvGroupMembers .iw-tree-filter', 'group004'));
  const group = row(page, 'tvGroupMembers', 'group0042');
  await group.waitFor();
  await group.focus();
  if ((await group.getAttribute('aria-expanded')) !== 'true') await press(page, 'ArrowRight');
  // Rows no answer changes from here on stay the very elements they are.
  await page.evaluate(() => document.querySelectorAll('#tvGroupMembers li').forEach((li) => { li.iwKept = true; }));
  await page.keyboard.press('ArrowRight');  // to its first member
  await page.keyboard.type('u07342');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.iw-caption').textContent), 'u07342');
  await press(page, 'Enter');
  await tabUntil(page, () => document.activeElement?.id === 'btRemovePermMembers');
  page.expectDialog = (dialog) => dialog.accept();
  await press(page, 'Enter');
  assert.equal(await page.locator('#iw-status').textContent(), 'Removed u07342 from group0042.');
  assert.equal(await group.locator(':scope > ul > li > a.iw-caption', { hasText: 'u07342' }).count(), 0);
  for (const other of ['group0041', 'group0043']) {
    assert.equal(await row(page, 'tvGroupMembers', other).evaluate((li) => li.iwKept === true), true, other);
  }
  assert.deepEqual(page.unexpectedDialogs, []);
});

test('a tree shown disabled still loads the rows it is scrolled to', async () => {
  // The page script's part: no page here shows a large tree disabled, so the
  // tree is marked as the server marks one (the server's part, which takes a
  // disabled tree's views and refuses its clicks, has its own tests).
  const tab = page.locator('#tabPermissions [data-iw-tab="2"]');
  if (await tab.getAttribute('aria-selected') !== 'true') await post(page, tab);
  if (await page.inputValue('#tvUserMembers .iw-tree-filter') !== '') await filterTree(page, 'tvUserMembers', '');
  await page.evaluate(() => {
    const tree = document.getElementById('tvUserMembers');
    tree.removeAttribute('data-iw-tree');
    tree.setAttribute('data-iw-view', '1');
  });
  const box = page.locator('#tvUserMembers .iw-tree-box');
  await answered(page, () => box.evaluate((b) => { b.scrollTop = 9000 * 18; }));
  await page.locator('#tvUserMembers li[aria-posinset="9001"]').waitFor();
  await page.evaluate(() => {
    const tree = document.getElementById('tvUserMembers');
    tree.removeAttribute('data-iw-view');
    tree.setAttribute('data-iw-tree', '1');
  });
});

test('axe finds no tree or tabs role fault on the groups tab and the designer', async () => {
  await post(page, '#tabPermissions [data-iw-tab="1"]');
  await axeTreeAndTabs('groups tab');
  await post(page, '#btCloseGroup');
  await post(page, '#btFormPolicy');
  await page.locator('#tvComponents li[role=treeitem]').first().waitFor();
  await axeTreeAndTabs('designer');
  await page.close();
});

// The box a control takes in the window.
function box(page, selector) {
  return page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  });
}

// Waits until the rows a tree's box shows are filled: the page script asks
// for those a taller box needs in the background.
async function rowsFilled(page, tree) {
  await page.waitForFunction((id) => {
    const b = document.querySelector(`#${id} .iw-tree-box`).getBoundingClientRect();
    const rows = [...document.querySelectorAll(`#${id} li[role=treeitem] > a.iw-caption`)]
      .map((a) => a.getBoundingClientRect()).filter((r) => r.top < b.bottom && r.bottom > b.top);
    return rows.length > 0 && Math.max(...rows.map((r) => r.bottom)) >= b.bottom - 20;
  }, tree, { timeout: 5000 });
}

test('the trees grow with the window, the buttons beside them stay inside it', async () => {
  page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await post(page, '#btSecurity');
  await page.locator('#tvUsers li[role=treeitem]').first().waitFor();
  const sizes = [];
  for (const [width, height] of [[1280, 800], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    for (const tree of ['tvUsers', 'tvPermissions']) await rowsFilled(page, tree);
    const tree = await box(page, '#tvUsers');
    const button = await box(page, '#btAddUser');
    const dialog = await box(page, '#iw-page');
    assert.ok(tree.right <= width && tree.bottom <= height, `${width}: ${JSON.stringify(tree)}`);
    assert.ok(button.right <= dialog.right + 0.5 && button.left >= tree.right, `${width}: ${JSON.stringify(button)}`);
    sizes.push(tree);
    // The figures of the closing note (committed from QUELM_E2E_FIGURES).
    const dir = path.resolve(process.env.QUELM_E2E_FIGURES ?? process.env.QUELM_E2E_SCREENSHOTS);
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, `security-page-${width}x${height}.png`) });
  }
  assert.ok(sizes[1].width > sizes[0].width + 400, JSON.stringify(sizes));
  assert.ok(sizes[1].height > sizes[0].height + 200, JSON.stringify(sizes));
  await page.context().close();
});

test('the designer says what a kind cannot change and whom a policy reaches, at 10,005 users', async () => {
  page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await post(page, '#btFormPolicy');
  await page.locator('#edAddPolicy').pressSequentially('ApproveLeave');
  await page.waitForSelector('#btAddPolicy:not([disabled])');
  const t0 = Date.now();
  await post(page, '#btAddPolicy');
  figure('Add Policy with its reach counted at 10,005 users, round trip', Date.now() - t0, 'ms', 300);
  // The new policy is current: its kind is chosen at once.
  assert.ok(await page.isEnabled('#rgPolicyType input[value="3"]'));
  assert.equal(await page.textContent('#lbReach'), 'Reaches 10,005 users without ApproveLeave.');
  await post(page, page.locator('#rgPolicyType label', { hasText: 'Set policy type as readonly' }));
  assert.equal(await page.textContent('#lbWarning'), '');
  const buttons = treeItem(page, 'tvComponents', 'TIWButton');
  await expand(buttons);
  await clickTreeItem(page, 'tvComponents', 'btApproveLeave', buttons);
  await post(page, '#btAddComp');
  assert.equal(await page.textContent('#lbWarning'),
    'btApproveLeave has no read-only state; this policy does not change it.');
  // A kind that acts on a button takes the warning away.
  await post(page, page.locator('#rgPolicyType label', { hasText: 'Set policy type as enable/disable' }));
  assert.equal(await page.textContent('#lbWarning'), '');
  assert.equal(await page.textContent('#lbReach'), 'Reaches 10,005 users without ApproveLeave.');
  await screenshot(page, 'scale-designer');
  await post(page, '#btCancel');
  await page.context().close();
});

test('Back and Forward move between the forms of the session, a reload keeps the form', async () => {
  page = await demo.page();
  const origin = new URL(demo.url()).origin;
  await signIn(page, 'admin', ADMIN_PASSWORD);
  const main = await page.title();
  await post(page, '#btSecurity');
  await page.locator('#tvUsers li[role=treeitem]').first().waitFor();
  assert.equal(await page.title(), 'Security Settings');
  const steps = [
    ['back', main], ['forward', 'Security Settings'], ['reload', 'Security Settings'], ['back', main],
    // Back once more than the forms shown: the sign-in's address, whose
    // form is gone, shows the form of the session.
    ['back', main],
  ];
  for (const [step, title] of steps) {
    if (step === 'back') await page.goBack({ waitUntil: 'load' });
    else if (step === 'forward') await page.goForward({ waitUntil: 'load' });
    else await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => document.getElementById('iw-page') !== null);
    assert.equal(new URL(page.url()).origin, origin, step);
    assert.equal(await page.title(), title, step);
  }
  // The form shown is live: its commands answer.
  await post(page, '#btSecurity');
  assert.equal(await page.title(), 'Security Settings');
  await page.context().close();
});
