// The audit log page: what the administrator did and every sign-in show
// there, newest first, and each filter narrows the entries in the browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addUser, grantToUser, openSecurityPage, post, screenshot, signIn, signOut, useDemo,
} from './demo.mjs';

const demo = useDemo();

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
  await screenshot(page, 'audit-log');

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
  assert.match(await page.textContent('#lbMessage'), /^Enter times in UTC/);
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
