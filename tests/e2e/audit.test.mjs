// The audit log page: what the administrator did and every sign-in show
// there, newest first, and each filter narrows the entries in the browser.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import AxeBuilder from '@axe-core/playwright';
import {
  addUser, ADMIN_PASSWORD, clickTreeItem, grantToUser, openSecurityPage, post, screenshot, signIn, signOut, useDemo,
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

// Fills the filter boxes (from and to in the browser's time zone, as its
// pickers take them) and chooses the action, then filters.
async function filter(page, boxes) {
  await post(page, '#btClearFilter');
  for (const [box, text] of Object.entries(boxes)) {
    if (box === 'cmbAction') await page.selectOption('#cmbAction', { label: text });
    else await page.fill(`#${box}`, text);
  }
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

  const actions = await filter(page, { cmbAction: 'SignIn' });
  assert.ok(actions.length > 0);
  assert.ok(actions.every((e) => e.action === 'SignIn'));

  const bySubject = await filter(page, { edSubject: 'mallory' });
  assert.deepEqual(bySubject.map((e) => e.action), ['SignInFailed']);

  const byUser = await filter(page, { edUser: 'admin', cmbAction: 'PermissionGrantedToUser' });
  assert.deepEqual(byUser.map((e) => e.subject), ['ines']);

  const text = await filter(page, { edText: 'viewreports' });
  assert.ok(text.length > 0 && text.every((e) => /viewreports/i.test(JSON.stringify(e))));

  const future = await filter(page, { edFrom: '2999-01-01T00:00' });
  assert.deepEqual(future, []);
  assert.equal(await page.textContent('#lbPage'), 'No entries');
  const past = await filter(page, { edTo: '2000-01-01T00:00' });
  assert.deepEqual(past, []);
  const now = await filter(page, { edFrom: '2000-01-01T00:00', edTo: '2999-01-01T00:00' });
  assert.equal(now.length, all.length);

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

// A moment as the browser in Kolkata (UTC+05:30, no summer time) shows it.
function kolkata(utc, sep = ' ') {
  const d = new Date(new Date(utc).getTime() + 330 * 60000);
  return d.toISOString().slice(0, 19).replace('T', sep);
}

// The file a click on Download gives, as text, and its suggested name.
async function download(page) {
  const [file] = await Promise.all([page.waitForEvent('download'), post(page, '#btDownload')]);
  return { name: file.suggestedFilename(), text: await readFile(await file.path(), 'utf8') };
}

// The cells of a CSV line written by the audit writer (quoted cells with
// doubled quotes, no line breaks in these entries).
function csvCells(line) {
  const cells = [''];
  let quoted = false;
  for (let i = 0; i < line.length; i += 1) {
    const c = line[i];
    if (quoted && c === '"' && line[i + 1] === '"') {
      cells[cells.length - 1] += '"';
      i += 1;
    } else if (c === '"') {
      quoted = !quoted;
    } else if (c === ',' && !quoted) {
      cells.push('');
    } else {
      cells[cells.length - 1] += c;
    }
  }
  return cells;
}

test('times show in the browser\'s zone with UTC on hover, its pickers filter in it, Download gives the entries', async () => {
  const page = await demo.page({ timezoneId: 'Asia/Kolkata' });
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await post(page, '#btAuditLog');
  const time = page.locator('#tblEntries tbody tr').first().locator('time');
  const utc = await time.getAttribute('datetime');
  assert.equal(await time.textContent(), kolkata(utc));
  assert.equal(await time.getAttribute('title'), utc.replace('T', ' ').replace('Z', ' UTC'));
  // On one line: one box for the text.
  assert.equal(await time.evaluate((t) => t.getClientRects().length), 1);

  // The action filter offers the actions there are, none chosen.
  const options = await page.locator('#cmbAction option').allTextContents();
  assert.equal(options[0], 'Any action');
  for (const action of ['SignIn', 'SignInFailed', 'PermissionGrantedToUser', 'MemberAdded']) {
    assert.ok(options.includes(action), action);
  }

  // The minute of the newest entry, picked in Kolkata's time: that entry.
  const minute = kolkata(utc, 'T').slice(0, 16);
  const next = kolkata(new Date(new Date(utc).getTime() + 60000).toISOString(), 'T').slice(0, 16);
  await page.fill('#edFrom', minute);
  await page.fill('#edTo', next);
  await post(page, '#btFilter');
  const shown = await page.locator('#tblEntries tbody time').evaluateAll((ts) => ts.map((t) => t.dateTime));
  assert.ok(shown.length >= 1 && shown.includes(utc), JSON.stringify(shown));
  assert.ok(shown.every((t) => t.slice(0, 16) === utc.slice(0, 16)), JSON.stringify(shown));
  // The boxes show what was picked, in the same zone, after the answer.
  assert.equal((await page.inputValue('#edFrom')).slice(0, 16), minute);

  // Download: every entry of the filter, oldest first, as CSV or JSON lines.
  await filter(page, { cmbAction: 'SignIn' });
  const signIns = (await entries(page)).reverse();
  assert.ok(signIns.length >= 1);
  const csv = await download(page);
  assert.equal(csv.name, 'audit-log.csv');
  const lines = csv.text.split('\r\n');
  assert.equal(lines.pop(), '');
  assert.deepEqual(csvCells(lines.shift()), ['seq', 'time', 'user', 'address', 'action', 'subject', 'details']);
  assert.deepEqual(lines.map(csvCells).map(([, , user, , action, subject, details]) => ({
    user, action, subject, details,
  })), signIns);
  await page.selectOption('#cmbFormat', { label: 'JSON lines' });
  const jsonl = await download(page);
  assert.equal(jsonl.name, 'audit-log.jsonl');
  const objects = jsonl.text.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(objects.map(({ user, action, subject, details }) => ({ user, action, subject, details })),
    signIns);
  assert.deepEqual(objects.map((o) => o.seq), [...objects.map((o) => o.seq)].sort((a, b) => a - b));
  assert.match(await page.textContent('#iw-status'), /^The download holds \d+ entr/);
  assert.equal(await page.title(), 'Audit Log', 'the page stays');
  assert.deepEqual(page.unexpectedDialogs, []);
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
