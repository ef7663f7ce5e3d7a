// The security page as a company's administrator works it, at 10,004 users
// (user i is "u%05d", full name "User i", disabled when i % 97 is 13): a
// user found by full name, a disabled account's marking, one user's groups,
// who holds a permission, 30 users added to a group in one step, several
// selected by keyboard, and a grant by keyboard in at most 8 keys; axe finds
// nothing serious or critical in any of these states.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import {
  ADMIN_PASSWORD, answered, axe, filterTree, post, screenshot, signIn, treeItem, useDemo,
} from './demo.mjs';

const demo = useDemo(async (db) => {
  execFileSync(process.env.QUELM_E2E_SEED, ['--seed-only', '--db', db, '--scale', '1'], { stdio: 'ignore' });
});

function figure(what, value, unit, goal) {
  console.log(`figure: ${what}: ${value} ${unit} (goal <= ${goal} ${unit})`);
}

async function tab(page, index) {
  const strip = page.locator(`#tabPermissions [data-iw-tab="${index}"]`);
  if ((await strip.getAttribute('aria-selected')) !== 'true') await post(page, strip);
}

async function click(page, tree, name, modifiers) {
  await answered(page, () => treeItem(page, tree, name).locator(':scope > a.iw-caption').click({ modifiers }));
}

// The names of the rows of a tree that say they are selected.
function selected(page, tree) {
  return page.locator(`#${tree} li[aria-selected=true] > a.iw-caption`).allTextContents();
}

async function noGraveFindings(page, name) {
  assert.deepEqual(await axe(page, name), []);
}

let page;

test('a grant by keyboard in at most 8 keys, from the page opened on its first control', async () => {
  page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await post(page, '#btSecurity');
  await page.locator('#tvUsers li[role=treeitem]').first().waitFor();
  // The page opens on its first control: the Users tab.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Users');
  // Keys pressed, beside the names typed into the filters.
  let keys = 0;
  const key = async (k) => {
    keys += 1;
    await page.keyboard.press(k);
  };
  const typed = async (text) => answered(page, () => page.keyboard.type(text));
  await key('Tab');  // the users filter
  await typed('u07342');
  await treeItem(page, 'tvUsers', 'u07342').waitFor();
  await key('Tab');  // the first user found
  await answered(page, () => key('Enter'));
  await key('Tab');  // the permissions filter
  await typed('perm101');
  await treeItem(page, 'tvPermissions', 'perm101').waitFor();
  await key('Tab');
  await answered(page, () => key('Enter'));
  await key('Tab');  // Add Permisson, now that a user and a permission are chosen
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btAddPermisson');
  await answered(page, () => key('Enter'));
  assert.equal(await page.locator('#iw-status').textContent(), 'Granted perm101 to u07342.');
  figure('a grant by keyboard, keys pressed besides the names typed', keys, 'keys', 8);
  assert.ok(keys <= 8);
  await noGraveFindings(page, 'users tab, granted by keyboard');
});

test('a user found by full name shows it beside the login', async () => {
  await filterTree(page, 'tvUsers', 'user 7342', 'u07342');
  const user = treeItem(page, 'tvUsers', 'u07342');
  assert.equal(await user.locator(':scope > .iw-detail').textContent(), 'User 7342');
  assert.equal(await page.locator('#tvUsers li[role=treeitem][aria-level="1"]').count(), 1);
  // Found by its login, the row shows nothing more.
  await filterTree(page, 'tvUsers', 'U07342', 'u07342');
  assert.equal(await user.locator(':scope > .iw-detail').count(), 0);
  // A group by its description.
  await tab(page, 1);
  await filterTree(page, 'tvGroups', 'group 42', 'group0042');
  assert.equal(await treeItem(page, 'tvGroups', 'group0042').locator(':scope > .iw-detail').textContent(), 'Group 42');
  await screenshot(page, 'company-found-by-description');
  await noGraveFindings(page, 'groups tab, found by description');
  await tab(page, 0);
});

test('a disabled account is grey and says so to a screen reader', async () => {
  await filterTree(page, 'tvUsers', 'u0001', 'u00013');
  const disabled = treeItem(page, 'tvUsers', 'u00013');
  assert.match(await disabled.getAttribute('class'), /\biw-dimmed\b/);
  assert.equal(await disabled.locator(':scope > a.iw-caption').evaluate((a) => getComputedStyle(a).color),
    'rgb(107, 107, 107)');
  await page.getByRole('treeitem', { name: /^u00013 \(disabled\)/ }).waitFor();
  const enabled = treeItem(page, 'tvUsers', 'u00014');
  assert.doesNotMatch(await enabled.getAttribute('class'), /\biw-dimmed\b/);
  assert.equal(await page.getByRole('treeitem', { name: /^u00014 \(disabled\)/ }).count(), 0);
  await noGraveFindings(page, 'users tab, a disabled account');
});

test("one user's groups marked, and the groups tree narrowed to them", async () => {
  await tab(page, 2);
  assert.ok(await page.isDisabled('#btGroupsOfUser'));
  await filterTree(page, 'tvUserMembers', 'u07342');
  await click(page, 'tvUserMembers', 'u07342');
  // u07342 is in group0321 and group0654 (the seed's rule).
  assert.ok(await page.isEnabled('#btGroupsOfUser'));
  await post(page, '#btGroupsOfUser');
  assert.equal(await page.textContent('#btGroupsOfUser'), 'All groups');
  const roots = page.locator('#tvGroupMembers li[role=treeitem][aria-level="1"]');
  assert.deepEqual(await roots.locator(':scope > a.iw-caption').allTextContents(), ['group0321', 'group0654']);
  for (const group of ['group0321', 'group0654']) {
    assert.match(await treeItem(page, 'tvGroupMembers', group).getAttribute('class'), /\biw-marked\b/);
    await page.getByRole('treeitem', { name: new RegExp(`^${group} \\(member\\)`) }).waitFor();
  }
  await screenshot(page, 'company-groups-of-a-user');
  await noGraveFindings(page, 'membership tab, groups of a user');
  await post(page, '#btGroupsOfUser');
  assert.equal(await roots.first().getAttribute('aria-setsize'), '1003');
});

test('30 users added to a group in one step', async () => {
  await filterTree(page, 'tvGroupMembers', 'group0500');
  await click(page, 'tvGroupMembers', 'group0500');
  await filterTree(page, 'tvUserMembers', 'u001', 'u00100');
  await click(page, 'tvUserMembers', 'u00100');
  await click(page, 'tvUserMembers', 'u00129', ['Shift']);
  // The rows the box holds say so (a large tree sends the rows around what
  // its box shows); the count is the server's, below.
  const chosen = await selected(page, 'tvUserMembers');
  assert.ok(chosen.length >= 20 && chosen.every((u) => u >= 'u00100' && u <= 'u00129'), chosen.join());
  assert.equal(await treeItem(page, 'tvUserMembers', 'u00130').getAttribute('aria-selected'), 'false');
  assert.ok(await page.isDisabled('#btRemoveMembers'), 'one account is deleted at a time, never 30');
  await noGraveFindings(page, 'membership tab, 30 users selected');
  const posts = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/event') posts.push(r); });
  await post(page, '#btAddPermMembers');
  assert.equal(posts.length, 1);
  assert.equal(await page.locator('#iw-status').textContent(), 'Added 30 users to group0500.');
  const group = treeItem(page, 'tvGroupMembers', 'group0500');
  await answered(page, () => group.locator(':scope > .iw-toggle').click());
  await group.locator(':scope > ul > li > a.iw-caption', { hasText: 'u00129' }).waitFor();
  assert.equal(await group.locator(':scope > ul > li').count(), 30 + 20);  // and its 20 members of the seed
  await screenshot(page, 'company-30-added');
});

test('several users selected by keyboard: Shift+arrows and Space', async () => {
  await filterTree(page, 'tvUserMembers', 'u0020', 'u00200');
  await click(page, 'tvUserMembers', 'u00200');
  await treeItem(page, 'tvUserMembers', 'u00200').focus();
  for (let i = 0; i < 4; i += 1) await answered(page, () => page.keyboard.press('Shift+ArrowDown'));
  assert.deepEqual(await selected(page, 'tvUserMembers'), ['u00200', 'u00201', 'u00202', 'u00203', 'u00204']);
  await page.keyboard.press('ArrowUp');  // the focus alone moves
  await answered(page, () => page.keyboard.press(' '));  // u00203 taken out
  assert.deepEqual(await selected(page, 'tvUserMembers'), ['u00200', 'u00201', 'u00202', 'u00204']);
  assert.equal(await page.locator('#tvUserMembers [role=tree]').getAttribute('aria-multiselectable'), 'true');
  assert.equal(await treeItem(page, 'tvUserMembers', 'u00203').getAttribute('aria-selected'), 'false');
});

test('who holds a permission, a page of holders at a time', async () => {
  await tab(page, 0);
  await filterTree(page, 'tvPermissions', 'perm011');
  await click(page, 'tvPermissions', 'perm011');
  assert.equal(await page.textContent('#btPermissionHolders'), 'Who holds perm011');
  const t0 = Date.now();
  await post(page, '#btPermissionHolders');
  console.log(`figure: who holds perm011 (every group holds it), opened in ${Date.now() - t0} ms`);
  assert.equal(await page.textContent('#lbTitle'), 'Who holds perm011');
  // Every group holds perm011, so each user holds it through both its groups.
  assert.equal(await page.textContent('#lbPage'), 'Users 1-50 of 10004');
  const first = page.locator('#tblHolders tbody tr').first().locator('td');
  assert.deepEqual(await first.allTextContents(), ['u00000', 'no', 'group0000, group0333']);
  assert.equal(await page.locator('#tblHolders tbody tr').count(), 50);
  await post(page, '#btNext');
  assert.equal(await page.textContent('#lbPage'), 'Users 51-100 of 10004');
  await noGraveFindings(page, 'who holds');
  await screenshot(page, 'company-who-holds');
  await post(page, '#btClose');
  assert.equal(await page.title(), 'Security Settings');
  await page.context().close();
});
