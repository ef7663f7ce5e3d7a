// The audit log page: what the administrator did and every sign-in show
// there, newest first, and each filter narrows the entries in the browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import AxeBuilder from '@axe-core/playwright';
import {
  addUser, clickTreeItem, grantToUser, openSecurityPage, post, screenshot, signIn, signOut, useDemo,
} from './demo.mjs';

const demo = useDemo();

// The table and region rules: the entries read cell by cell with their
// column, and the scrolling box is reachable by keyboard.
const axeRules = ['td-headers-attr', 'th-has-data-cells', 'table-duplicate-name', 'scrollable-region-focusable',
  'aria-allowed-attr', 'aria-allowed-role', 'aria-valid-attr-value', 'aria-roles'];

async function axeTable(page, name) {
  const result = await new AxeBuilder({ page }).withRules(axeRules).analyze();
  const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(found, [], `${name}: ${found.join('\n')}`);
}

// The rows of the entries table, each as {user, action, subject, details}.
async function entries(page) {
  return page.locator('#tblEntries tbody tr').evaluateAll((rows) => rows
    .map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent))
    .filter((cells) => cells.length === 7)
    .map(([, , user, , action, subject, details]) => ({ user, action, subject, details })));
}

async function filter(page, boxes) {
  await post(page, '#btClearFilter');
  for (const [box, text] of Object.entries(boxes)) await page.fill(`#${box}`, text);
  await post(page, '#btFilter');
  return entries(page);
}

test('the audit log shows the changes and sign-ins, and its filters narrow them', async () => {
  // Somebody guesses at admin's account from another session.
  const guess = await demo.page();
  await signIn(guess, 'mallory', 'not-a-password');
  await guess.context().close();

  const page = await openSecurityPage(demo);
  await addUser(page, 'ines', 'Ines Ortiz', 'ines-pass-1');
  await grantToUser(page, 'ines', 'ViewReports');
  await post(page, '#btClose');
  await post(page, '#btAuditLog');
  assert.equal(await page.title(), 'Audit Log');

  const all = await entries(page);
  assert.deepEqual(all[0], { user: 'admin', action: 'PermissionGrantedToUser', subject: 'ines',
    details: 'permission ViewReports' });
  assert.ok(all.some((e) => e.action === 'SignIn' && e.user === 'admin'));
  assert.ok(all.some((e) => e.action === 'SignInFailed' && e.subject === 'mallory' && e.user === ''));
  for (const e of all) assert.ok(!/pass-1|not-a-password|argon2/.test(JSON.stringify(e)), JSON.stringify(e));
  assert.ok(!/pass-1|not-a-password|argon2/.test(demo.log()), 'nor in the log');
  await screenshot(page, 'audit-log');
  await axeTable(page, 'audit log');

  const actions = await filter(page, { edAction: 'SignIn' });
  assert.ok(actions.length > 0);
  assert.ok(actions.every((e) => e.action === 'SignIn'));

  const bySubject = await filter(page, { edSubject: 'mallory' });
  assert.deepEqual(bySubject.map((e) => e.action), ['SignInFailed']);

  const byUser = await filter(page, { edUser: 'admin', edAction: 'PermissionGrantedToUser' });
  assert.deepEqual(byUser.map((e) => e.subject), ['ines']);

  const text = await filter(page, { edText: 'viewreports' });
  assert.ok(text.length > 0 && text.every((e) => /viewreports/i.test(JSON.stringify(e))));

  const future = await filter(page, { edFrom: '2999-01-01' });
  assert.deepEqual(future, []);
  assert.equal(await page.textContent('#lbPage'), 'No entries');
  const past = await filter(page, { edTo: '2000-01-01T00:00' });
  assert.deepEqual(past, []);
  const now = await filter(page, { edFrom: '2000-01-01', edTo: '2999-01-01' });
  assert.equal(now.length, all.length);

  await page.fill('#edFrom', 'yesterday');
  await post(page, '#btFilter');
  assert.match(await page.textContent('#iw-alert'), /^Enter times/);
  assert.equal((await entries(page)).length, all.length, 'the page stays as it was');

  await post(page, '#btClearFilter');
  assert.equal(await page.inputValue('#edFrom'), '');
  assert.equal((await entries(page)).length, all.length);
  assert.deepEqual(page.unexpectedDialogs, []);
  await post(page, '#btClose');
  await signOut(page);

  // A user without SecurityAdmin is not offered the page.
  await signIn(page, 'ines', 'ines-pass-1');
  assert.equal(await page.locator('#btAuditLog').isVisible(), false);
  await page.context().close();
});

test('the security page opens the selected user\'s effective permissions with their sources', async () => {
  const page = await openSecurityPage(demo);
  assert.equal(await page.locator('#btEffectivePermissions').isVisible(), false);
  await clickTreeItem(page, 'tvUsers', 'anna');
  assert.equal(await page.textContent('#btEffectivePermissions'), 'Effective permissions of anna');
  await post(page, '#btEffectivePermissions');
  assert.equal(await page.title(), 'Effective permissions of anna');
  const rows = await page.locator('#tblPermissions tbody tr').evaluateAll((trs) => trs
    .map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent)));
  assert.ok(rows.length > 0);
  for (const [permission, direct, groups] of rows) {
    assert.ok(permission.length > 0);
    assert.ok(direct === 'yes' || groups.length > 0, `${permission} comes from somewhere`);
  }
  await screenshot(page, 'effective-permissions');
  await axeTable(page, 'effective permissions');
  await post(page, '#btClose');
  assert.equal(await page.title(), 'Security Settings');
  assert.deepEqual(page.unexpectedDialogs, []);
  await page.context().close();
});
