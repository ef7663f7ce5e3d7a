// Every page of the demo read as a screen reader and axe read it, captions
// that fit, Enter and Escape on each form, the status line after commands
// and a refused record corrected on the still-open form.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import AxeBuilder from '@axe-core/playwright';
import {
  ADMIN_PASSWORD, answered, clickTreeItem, expand, grantToUser, openSecurityPage, post, postConfirmed,
  signIn, treeItem, useDemo,
} from './demo.mjs';

const demo = useDemo();

// Serious and critical findings fail the page; the active tab's white on
// #7798C4 is kept as the layouts give it, below 4.5:1, so its contrast
// alone is excepted. Moderate findings are counted in the output.
async function axe(page, name) {
  const result = await new AxeBuilder({ page }).analyze();
  const grave = [];
  let moderate = 0;
  for (const v of result.violations) {
    if (v.impact === 'moderate') moderate += v.nodes.length;
    if (v.impact !== 'serious' && v.impact !== 'critical') continue;
    const nodes = v.nodes.filter((n) => !(v.id === 'color-contrast' && n.html.includes('iw-tab-active')));
    for (const n of nodes) grave.push(`${v.id} (${v.impact}): ${n.target.join(' ')}`);
  }
  console.log(`axe ${name}: ${moderate} moderate`);
  assert.deepEqual(grave, [], `axe on ${name}`);
}

// Captions whose text leaves its element's box (or a box that clips it), or
// runs under another control.
function clippedCaptions() {
  const captions = document.querySelectorAll(
    '#iw-page .iw-label, #iw-page .iw-button, #iw-page .iw-check label, #iw-page .iw-radio-item');
  const controls = [...document.querySelectorAll('#iw-page .iw-edit, #iw-page .iw-button, #iw-page .iw-tree, ' +
    '#iw-page .iw-check, #iw-page .iw-radio, #iw-page .iw-label')];
  const inside = (t, b) => t.left >= b.left - 1 && t.right <= b.right + 1 && t.top >= b.top - 1 && t.bottom <= b.bottom + 1;
  const meets = (t, b) => t.left < b.right - 1 && t.right > b.left + 1 && t.top < b.bottom - 1 && t.bottom > b.top + 1;
  const bad = [];
  for (const el of captions) {
    if (!el.textContent.trim() || !el.checkVisibility()) continue;
    const range = document.createRange();
    range.selectNodeContents(el);
    const text = range.getBoundingClientRect();
    const own = el.closest('.iw-check, .iw-radio') ?? el;
    const name = `${own.id || el.id}: "${el.textContent.trim()}"`;
    // A caption too long for its width wraps: it may grow below its box,
    // never out of its sides, and only where no other control is.
    const box = own.getBoundingClientRect();
    if (text.left < box.left - 1 || text.right > box.right + 1 || text.top < box.top - 1) bad.push(`${name} leaves its box`);
    for (let p = own.parentElement; p && p.id !== 'iw-page'; p = p.parentElement)
      if (getComputedStyle(p).overflow !== 'visible' && !inside(text, p.getBoundingClientRect()))
        bad.push(`${name} is cut by ${p.id}`);
    for (const c of controls)
      if (c !== own && !c.contains(own) && !own.contains(c) && c.checkVisibility() && meets(text, c.getBoundingClientRect()))
        bad.push(`${name} runs under ${c.id}`);
  }
  return bad;
}

async function check(page, name) {
  await axe(page, name);
  assert.deepEqual(await page.evaluate(clippedCaptions), [], `captions of ${name}`);
}

async function focused(page) {
  return page.evaluate(() => document.activeElement?.id ?? '');
}

// Asserts the status region's text; a new page puts its text in a moment
// after loading, so that it is read out.
async function saysStatus(page, text, message) {
  const read = () => document.querySelector('[role=status]')?.textContent.trim();
  await page.waitForFunction((t) => document.querySelector('[role=status]')?.textContent.trim() === t, text,
    { timeout: 2000 }).catch(() => {});
  assert.equal(await page.evaluate(read), text, message);
}

async function tab(page, index) {
  await post(page, `#tabPermissions [data-iw-tab="${index}"]`);
}

test('every page and message: no serious axe finding, captions whole and clear of their neighbours', async () => {
  const page = await demo.page();
  await page.setViewportSize({ width: 1280, height: 800 });
  await check(page, 'sign-in');
  assert.equal(await focused(page), 'edLoginUser');
  await page.fill('#edLoginUser', 'admin');
  await page.fill('#edLoginPassword', 'wrong');
  await post(page, '#btLogin');
  await check(page, 'sign-in refused');
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await check(page, 'main form');

  await post(page, '#btChangePassword');
  await check(page, 'change password');
  await page.fill('#edNewPassword', 'one-1-one');
  await page.fill('#edConfirmPassword', 'two-2-two');
  await post(page, '#btOK');
  await check(page, 'change password mismatch');
  await post(page, '#btCancel');

  await post(page, '#btSecurity');
  await check(page, 'security users');
  await grantToUser(page, 'ben', 'ViewReports');
  await check(page, 'security users with status');
  await post(page, '#btAddUser');
  await check(page, 'add user');
  await page.fill('#edUserName', 'ben');
  await page.fill('#edPassword', 'pw-1-pw-pass');
  await page.fill('#edVerify', 'pw-2-pw-pass');
  await post(page, '#cbOK');
  await check(page, 'add user mismatch');
  await page.fill('#edPassword', 'pw-1-pw-pass');
  await page.fill('#edVerify', 'pw-1-pw-pass');
  await post(page, '#cbOK');
  assert.match(await page.locator('[role=alert]').textContent(), /already exists/);
  await check(page, 'add user refused');
  await post(page, '#btCancel');
  await clickTreeItem(page, 'tvUsers', 'ben');
  await post(page, '#btEditUser');
  await check(page, 'edit user');
  await post(page, '#btCancel');

  await tab(page, 1);
  await check(page, 'security groups');
  await post(page, '#btAddGroup');
  await check(page, 'add group');
  await post(page, '#btCancel');
  await clickTreeItem(page, 'tvGroups', 'HR');
  await post(page, '#btEditGroup');
  await check(page, 'edit group');
  await post(page, '#btCancel');
  await tab(page, 2);
  await check(page, 'security membership');
  await post(page, '#btCloseMembers');

  await post(page, '#btFormPolicy');
  await check(page, 'designer');
  await page.locator('#edAddPolicy').pressSequentially('ViewReports');
  await page.waitForSelector('#btAddPolicy:not([disabled])');
  await post(page, '#btAddPolicy');
  await page.locator('#edAddPolicy').pressSequentially('ViewReports');
  await page.waitForSelector('#btAddPolicy:not([disabled])');
  await post(page, '#btAddPolicy');
  await check(page, 'designer duplicate');
  assert.deepEqual(page.unexpectedDialogs, []);
  await page.context().close();
});

test('Enter presses OK (Add Policy in the designer), Escape Cancel, focus starts in the first edit', async () => {
  const page = await openSecurityPage(demo);
  await post(page, '#btAddUser');
  assert.equal(await focused(page), 'edUserName');
  await page.fill('#edUserName', 'keyed');
  await page.fill('#edPassword', 'key-1-pass');
  await page.fill('#edVerify', 'key-1-pass');
  await answered(page, () => page.press('#edVerify', 'Enter'));
  assert.equal(await page.title(), 'Security Settings');
  await saysStatus(page, 'Added user keyed.');
  assert.equal(await treeItem(page, 'tvUsers', 'keyed').count(), 1);

  await post(page, '#btAddUser');
  await page.fill('#edUserName', 'escaped');
  await answered(page, () => page.press('#edUserName', 'Escape'));
  assert.equal(await page.title(), 'Security Settings');
  assert.equal(await treeItem(page, 'tvUsers', 'escaped').count(), 0);

  await tab(page, 1);
  await clickTreeItem(page, 'tvGroups', 'HR');
  await post(page, '#btEditGroup');
  assert.equal(await focused(page), 'edGroupName');
  await page.fill('#edGroupDescription', 'People and pay');
  await answered(page, () => page.press('#edGroupDescription', 'Enter'));
  await saysStatus(page, 'Saved group HR.');
  await post(page, '#btEditGroup');
  await answered(page, () => page.press('#edGroupName', 'Escape'));
  assert.equal(await page.title(), 'Security Settings');
  await post(page, '#btCloseGroup');

  await post(page, '#btFormPolicy');
  await page.locator('#edAddPolicy').pressSequentially('ApproveLeave');
  await page.waitForSelector('#btAddPolicy:not([disabled])');
  await answered(page, () => page.press('#edAddPolicy', 'Enter'));
  assert.equal(await treeItem(page, 'tvPolicies', 'ApproveLeave').count(), 1);
  await saysStatus(page, 'Added policy ApproveLeave.');
  await answered(page, () => page.keyboard.press('Escape'));
  assert.notEqual(await page.title(), 'Form Policy');

  await post(page, '#btChangePassword');
  assert.equal(await focused(page), 'edCurrentPassword');
  await page.fill('#edCurrentPassword', ADMIN_PASSWORD);
  await page.fill('#edNewPassword', 'e2e-Keyed-pass-8');
  await page.fill('#edConfirmPassword', 'e2e-Keyed-pass-8');
  await answered(page, () => page.press('#edConfirmPassword', 'Enter'));
  await saysStatus(page, 'Your password has been changed.');
  await post(page, '#btChangePassword');
  await answered(page, () => page.press('#edCurrentPassword', 'Escape'));
  assert.notEqual(await page.title(), 'Change Password');
  // Put back for the other tests.
  await post(page, '#btChangePassword');
  await page.fill('#edCurrentPassword', 'e2e-Keyed-pass-8');
  await page.fill('#edNewPassword', ADMIN_PASSWORD);
  await page.fill('#edConfirmPassword', ADMIN_PASSWORD);
  await post(page, '#btOK');
  await page.context().close();
});

test('each command says what it did in a polite status region, and the next action clears it', async () => {
  const page = await openSecurityPage(demo);
  assert.equal(await page.locator('[role=status]').count(), 1);
  await clickTreeItem(page, 'tvUsers', 'carla');
  await post(page, treeItem(page, 'tvPermissions', 'EditSalary').first().locator(':scope > a.iw-caption'));
  await post(page, '#btAddPermisson');
  await saysStatus(page, 'Granted EditSalary to carla.');
  await expand(treeItem(page, 'tvUsers', 'carla'));
  await clickTreeItem(page, 'tvUsers', 'EditSalary', treeItem(page, 'tvUsers', 'carla'));
  await saysStatus(page, '', 'a click on a tree item removes it');
  await postConfirmed(page, '#btRemovePermission', true);
  await saysStatus(page, 'Revoked EditSalary from carla.');

  await tab(page, 1);
  const grantToGroup = async (group) => {
    await clickTreeItem(page, 'tvGroups', group);
    await post(page, treeItem(page, 'tvPermGroups', 'EditSalary').first().locator(':scope > a.iw-caption'));
    await post(page, '#btAddPermGroup');
  };
  await grantToGroup('Staff');
  await saysStatus(page, 'Granted EditSalary to Staff.');
  await grantToGroup('HR');
  await saysStatus(page, '', 'a grant HR already has changes nothing and says nothing');

  await tab(page, 2);
  await clickTreeItem(page, 'tvGroupMembers', 'HR');
  await clickTreeItem(page, 'tvUserMembers', 'ben');
  await post(page, '#btAddPermMembers');
  await saysStatus(page, 'Added ben to HR.');
  const hr = treeItem(page, 'tvGroupMembers', 'HR');
  await expand(hr);
  await clickTreeItem(page, 'tvGroupMembers', 'ben', hr);
  await postConfirmed(page, '#btRemovePermMembers', true).catch(() => post(page, '#btRemovePermMembers'));
  await saysStatus(page, 'Removed ben from HR.');
  await page.context().close();
});

test('a duplicate user name is shown above the still-open form, and corrected there', async () => {
  const page = await openSecurityPage(demo);
  await post(page, '#btAddUser');
  await page.fill('#edUserName', 'ben');
  await page.fill('#edFullName', 'Benjamin Second');
  await page.fill('#edPassword', 'dup-1-pass');
  await page.fill('#edVerify', 'dup-1-pass');
  await post(page, '#cbOK');
  assert.equal(await page.title(), 'Edit User');
  assert.match(await page.locator('[role=alert]').textContent(), /already exists/);
  assert.equal(await page.inputValue('#edUserName'), 'ben');
  assert.equal(await page.inputValue('#edFullName'), 'Benjamin Second');
  await page.fill('#edUserName', 'benjamin');
  await page.fill('#edPassword', 'dup-1-pass');
  await page.fill('#edVerify', 'dup-1-pass');
  await post(page, '#cbOK');
  assert.equal(await page.title(), 'Security Settings');
  await saysStatus(page, 'Added user benjamin.');
  assert.equal(await treeItem(page, 'tvUsers', 'benjamin').count(), 1);
  assert.equal(await page.locator('[role=alert]').count(), 0);
  await page.context().close();
});
