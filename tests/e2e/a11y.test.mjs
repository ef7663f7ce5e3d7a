// Every page of the demo, in each state it can show, read as axe reads it
// and with every caption whole on its line; Enter and Escape on each form,
// the status line after commands and a refused record corrected on the
// still-open form.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  ADMIN_PASSWORD, addUser, answered, axe, clickTreeItem, expand, filterTree, grantToUser, openSecurityPage, post,
  postConfirmed, signIn, signOut, treeItem, useDemo,
} from './demo.mjs';
import { stepNow, totp } from './totp.mjs';

const demo = useDemo();
const throttledDemo = useDemo();
const twoFactorDemo = useDemo(undefined, { requireTwoFactor: true });

// Captions that are cut, wrapped out of their box or run under another
// control. A caption's text must lie within its control's box (and within
// every box that clips it), take no more lines than the box's height holds,
// not overflow its box sideways, and meet no other control.
function clippedCaptions() {
  const captions = document.querySelectorAll('#iw-page .iw-label, #iw-page .iw-button, #iw-page .iw-tab, ' +
    '#iw-page .iw-check label, #iw-page .iw-radio-item');
  const controls = [...document.querySelectorAll('#iw-page .iw-edit, #iw-page .iw-button, #iw-page .iw-tree, ' +
    '#iw-page .iw-check, #iw-page .iw-radio, #iw-page .iw-label, #iw-page .iw-control')];
  const inside = (t, b) => t.left >= b.left - 1 && t.right <= b.right + 1 && t.top >= b.top - 1 && t.bottom <= b.bottom + 1;
  const meets = (t, b) => t.left < b.right - 1 && t.right > b.left + 1 && t.top < b.bottom - 1 && t.bottom > b.top + 1;
  const bad = [];
  for (const el of captions) {
    if (!el.textContent.trim() || !el.checkVisibility()) continue;
    const range = document.createRange();
    range.selectNodeContents(el);
    const text = range.getBoundingClientRect();
    const own = el.closest('.iw-check') ?? el;
    const name = `${own.id || el.id}: "${el.textContent.trim()}"`;
    const box = own.getBoundingClientRect();
    if (!inside(text, box)) bad.push(`${name} leaves its box`);
    if (el.scrollWidth > el.clientWidth + 1) bad.push(`${name} is wider than its box`);
    // One line box per distinct top among the text's fragments.
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    const lines = [...tops].sort((a, b) => a - b).filter((t, i, all) => i === 0 || t - all[i - 1] > 2).length;
    const style = getComputedStyle(el);
    const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.15;
    // A button's or tab's caption is one line; a label may be given the
    // height of several.
    const room = el.matches('.iw-button, .iw-tab') ? 1
      : Math.max(1, Math.floor((el.clientHeight || box.height) / lineHeight + 0.2));
    if (lines > room) bad.push(`${name} takes ${lines} lines where its box holds ${room}`);
    for (let p = own.parentElement; p && p.id !== 'iw-page'; p = p.parentElement)
      if (getComputedStyle(p).overflow !== 'visible' && !inside(text, p.getBoundingClientRect()))
        bad.push(`${name} is cut by ${p.id || p.className}`);
    for (const c of controls)
      if (c !== own && !c.contains(own) && !own.contains(c) && c.checkVisibility() && meets(text, c.getBoundingClientRect()))
        bad.push(`${name} runs under ${c.id}`);
  }
  return bad;
}

// Messages in more than one place, or more than one at once: a page shows
// its status line or its alert (never both) directly under its header band,
// besides which only a form's own red label of its Part may speak.
function scatteredMessages() {
  const bad = [];
  if (!document.getElementById('iw-page')) return bad;  // an error or refusal page: no form
  const shown = ['#iw-alert', '#iw-status', '#lbWarning', '#lbLoginMessage']
    .map((s) => document.querySelector(s))
    .filter((el) => el && el.checkVisibility() && el.textContent.trim());
  if (shown.length > 1) bad.push(`${shown.length} messages at once: ${shown.map((el) => el.id).join(', ')}`);
  const box = document.getElementById('iw-messages');
  const band = document.querySelector('#iw-page h1.iw-heading')?.closest('.iw-region');
  if (!box) {
    bad.push('no place for messages');
  } else if (band) {
    const b = band.getBoundingClientRect();
    const m = box.getBoundingClientRect();
    const border = parseFloat(getComputedStyle(band).borderBottomWidth) || 0;
    if (Math.abs(m.top - (b.bottom - border)) > 1 || Math.abs(m.left - b.left) > 1 || Math.abs(m.width - b.width) > 1)
      bad.push(`the messages are not directly under the header band (${m.left},${m.top} ${m.width} wide)`);
  }
  return bad;
}

// What is wrong with the page as it stands: axe's grave findings, the
// captions that do not fit and messages out of their place.
async function check(page, name) {
  const captions = (await page.evaluate(clippedCaptions)).map((c) => `${name}: ${c}`);
  const messages = (await page.evaluate(scatteredMessages)).map((c) => `${name}: ${c}`);
  return [...await axe(page, name), ...captions, ...messages];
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

const STATUS = '[role=status]';
const ALERT = '[role=alert]';

async function fillIn(page, boxes) {
  for (const [box, text] of Object.entries(boxes)) await page.fill(`#${box}`, text);
}

async function changePassword(page, current, password, confirmation = password) {
  await fillIn(page, { edCurrentPassword: current, edNewPassword: password, edConfirmPassword: confirmation });
  await post(page, '#btOK');
}

// Fills in an edit form's boxes and presses its OK.
async function submitForm(page, boxes) {
  await fillIn(page, boxes);
  await post(page, '#cbOK');
}

async function addPolicy(page, name) {
  await page.fill('#edAddPolicy', '');
  await page.locator('#edAddPolicy').pressSequentially(name);
  await page.waitForSelector('#btAddPolicy:not([disabled])');
  await post(page, '#btAddPolicy');
}

async function clickChild(page, tree, parent, name) {
  const item = treeItem(page, tree, parent);
  await expand(item);
  await clickTreeItem(page, tree, name, item);
}

// Each state of each page of the demo, every message it can show among
// them: its name, how it is reached from the row before, and the message
// (where, and what) that shows it is there.
const states = [
  { name: 'sign-in', reach: async (page) => assert.equal(await focused(page), 'edLoginUser') },
  { name: 'sign-in refused', shows: ['#lbLoginMessage', /^Unknown user name or wrong password\.$/],
    reach: async (page) => {
      await fillIn(page, { edLoginUser: 'admin', edLoginPassword: 'wrong' });
      await post(page, '#btLogin');
    } },
  { name: 'main form', reach: (page) => signIn(page, 'admin', ADMIN_PASSWORD) },
  { name: 'change password', reach: (page) => post(page, '#btChangePassword') },
  { name: 'change password, confirmation differs', shows: [ALERT, /do not match/],
    reach: (page) => changePassword(page, ADMIN_PASSWORD, 'one-1-one-1', 'two-2-two-2') },
  { name: 'change password, current password wrong', shows: [ALERT, /not correct/],
    reach: (page) => changePassword(page, 'not-the-password', 'e2e-Other-pass-9') },
  { name: 'change password, new password too short', shows: [ALERT, /at least 8 characters/],
    reach: (page) => changePassword(page, ADMIN_PASSWORD, 'short') },
  { name: 'main form, password changed', shows: [STATUS, /^Your password has been changed\.$/],
    reach: (page) => changePassword(page, ADMIN_PASSWORD, 'e2e-Other-pass-9') },
  { name: 'main form, password changed back', shows: [STATUS, /^Your password has been changed\.$/],
    reach: async (page) => {
      await post(page, '#btChangePassword');
      await changePassword(page, 'e2e-Other-pass-9', ADMIN_PASSWORD);
    } },

  { name: 'security users', reach: (page) => post(page, '#btSecurity') },
  { name: 'security users, granted', shows: [STATUS, /^Granted EditSalary to admin\.$/],
    reach: (page) => grantToUser(page, 'admin', 'EditSalary') },
  { name: 'security users, revoked', shows: [STATUS, /^Revoked ViewReports from anna\.$/],
    reach: async (page) => {
      await clickChild(page, 'tvUsers', 'anna', 'ViewReports');
      await postConfirmed(page, '#btRemovePermission', true);
    } },
  { name: 'security users, the last administrator kept', shows: [ALERT, /nobody holding SecurityAdmin/],
    reach: async (page) => {
      await clickChild(page, 'tvUsers', 'admin', 'SecurityAdmin');
      await postConfirmed(page, '#btRemovePermission', true);
    } },
  { name: 'security users, removing oneself refused', shows: [ALERT, /cannot remove the account you are signed in/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvUsers', 'admin');
      await postConfirmed(page, '#btRemove', true);
    } },
  { name: 'add user', reach: (page) => post(page, '#btAddUser') },
  { name: 'add user, passwords differ', shows: ['#lbPasswordMismatch', /do not match/],
    reach: (page) => submitForm(page, { edUserName: 'ben', edPassword: 'pw-1-pw-pass', edVerify: 'pw-2-pw-pass' }) },
  { name: 'add user, name taken', shows: [ALERT, /already exists/],
    reach: (page) => submitForm(page, { edPassword: 'pw-1-pw-pass', edVerify: 'pw-1-pw-pass' }) },
  { name: 'add user, password too short', shows: [ALERT, /at least 8 characters/],
    reach: (page) => submitForm(page, { edUserName: 'dora', edPassword: 'short', edVerify: 'short' }) },
  { name: 'add user, no name', shows: [ALERT, /user name must not be empty/],
    reach: (page) => submitForm(page, { edUserName: '', edPassword: '', edVerify: '' }) },
  { name: 'security users, user added', shows: [STATUS, /^Added user dora\.$/],
    reach: (page) => submitForm(page, { edUserName: 'dora', edFullName: 'Dora Dunn', edPassword: 'dora-pass-1',
      edVerify: 'dora-pass-1' }) },
  { name: 'edit user', reach: async (page) => {
    await clickTreeItem(page, 'tvUsers', 'dora');
    await post(page, '#btEditUser');
  } },
  { name: 'edit user, name taken', shows: [ALERT, /already exists/],
    reach: (page) => submitForm(page, { edUserName: 'ben' }) },
  { name: 'security users, user saved', shows: [STATUS, /^Saved user dora\.$/],
    reach: (page) => submitForm(page, { edUserName: 'dora' }) },
  { name: 'security users, found by full name', shows: ['#tvUsers .iw-detail', /^Dora Dunn$/],
    reach: (page) => filterTree(page, 'tvUsers', 'dunn', 'dora') },
  { name: 'security users, an account disabled', shows: ['#tvUsers .iw-note', /^\(disabled\)$/],
    reach: async (page) => {
      await filterTree(page, 'tvUsers', '', 'admin');
      await clickTreeItem(page, 'tvUsers', 'dora');
      await post(page, '#btEditUser');
      await page.locator('#cbEnabled input').uncheck();
      await post(page, '#cbOK');
    } },
  { name: 'security users, several selected', shows: ['#tvUsers [aria-multiselectable=true]', /anna/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvUsers', 'anna');
      await answered(page, () => treeItem(page, 'tvUsers', 'dora').locator(':scope > a.iw-caption')
        .click({ modifiers: ['Control'] }));
      assert.equal(await page.locator('#tvUsers li[aria-selected=true]').count(), 2);
    } },
  { name: 'edit user, disabling oneself refused', shows: [ALERT, /cannot disable the account you are signed in/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvUsers', 'admin');
      await post(page, '#btEditUser');
      await page.locator('#cbEnabled input').uncheck();
      await post(page, '#cbOK');
    } },
  { name: 'security users, user removed', shows: [STATUS, /^Removed user emil\.$/],
    reach: async (page) => {
      await post(page, '#btCancel');
      await addUser(page, 'emil', 'Emil Eck', 'emil-pass-1');
      await clickTreeItem(page, 'tvUsers', 'emil');
      await postConfirmed(page, '#btRemove', true);
    } },
  { name: 'effective permissions', reach: async (page) => {
    await clickTreeItem(page, 'tvUsers', 'anna');
    await post(page, '#btEffectivePermissions');
  } },

  { name: 'effective permissions, none held', shows: ['#tblPermissions', /No permissions\./],
    reach: async (page) => {
      await post(page, '#btClose');
      await clickTreeItem(page, 'tvUsers', 'dora');
      await post(page, '#btEffectivePermissions');
    } },
  { name: 'who holds a permission', shows: ['#tblHolders', /admin/],
    reach: async (page) => {
      await post(page, '#btClose');
      await clickTreeItem(page, 'tvPermissions', 'SecurityAdmin');
      await post(page, '#btPermissionHolders');
    } },
  { name: 'security groups', reach: async (page) => {
    await post(page, '#btClose');
    await tab(page, 1);
  } },
  { name: 'add group', reach: (page) => post(page, '#btAddGroup') },
  { name: 'add group, name taken', shows: [ALERT, /already exists/],
    reach: (page) => submitForm(page, { edGroupName: 'HR' }) },
  { name: 'add group, no name', shows: [ALERT, /group name must not be empty/],
    reach: (page) => submitForm(page, { edGroupName: '' }) },
  { name: 'security groups, group added', shows: [STATUS, /^Added group Temps\.$/],
    reach: (page) => submitForm(page, { edGroupName: 'Temps', edGroupDescription: 'Short-term staff' }) },
  { name: 'edit group', reach: async (page) => {
    await clickTreeItem(page, 'tvGroups', 'Temps');
    await post(page, '#btEditGroup');
  } },
  { name: 'edit group, name taken', shows: [ALERT, /already exists/],
    reach: (page) => submitForm(page, { edGroupName: 'HR' }) },
  { name: 'security groups, group saved', shows: [STATUS, /^Saved group Temps\.$/],
    reach: (page) => submitForm(page, { edGroupName: 'Temps' }) },
  { name: 'security groups, granted', shows: [STATUS, /^Granted EditSalary to Temps\.$/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvGroups', 'Temps');
      await clickTreeItem(page, 'tvPermGroups', 'EditSalary');
      await post(page, '#btAddPermGroup');
    } },
  { name: 'security groups, revoked', shows: [STATUS, /^Revoked EditSalary from Temps\.$/],
    reach: async (page) => {
      await clickChild(page, 'tvGroups', 'Temps', 'EditSalary');
      await postConfirmed(page, '#btRemovePermGroup', true);
    } },
  { name: 'security groups, group removed', shows: [STATUS, /^Removed group Temps\.$/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvGroups', 'Temps');
      await postConfirmed(page, '#btRemoveGroup', true);
    } },

  { name: 'security membership', reach: (page) => tab(page, 2) },
  { name: 'security membership, groups of a user', shows: ['#btGroupsOfUser', /^All groups$/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvUserMembers', 'carla');
      await post(page, '#btGroupsOfUser');
    } },
  { name: 'security membership, all groups again', shows: ['#btGroupsOfUser', /^Groups of this user$/],
    reach: (page) => post(page, '#btGroupsOfUser') },
  { name: 'security membership, member added', shows: [STATUS, /^Added dora to HR\.$/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvGroupMembers', 'HR');
      await clickTreeItem(page, 'tvUserMembers', 'dora');
      await post(page, '#btAddPermMembers');
    } },
  { name: 'security membership, member removed', shows: [STATUS, /^Removed dora from HR\.$/],
    reach: async (page) => {
      await clickChild(page, 'tvGroupMembers', 'HR', 'dora');
      await postConfirmed(page, '#btRemovePermMembers', true);
    } },

  { name: 'security membership, user removed', shows: [STATUS, /^Removed user dora\.$/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvUserMembers', 'dora');
      await postConfirmed(page, '#btRemoveMembers', true);
    } },
  { name: 'main form, salary refused', shows: [ALERT, /^The salary must be a whole number\.$/],
    reach: async (page) => {
      await post(page, '#btCloseMembers');
      await page.fill('#edSalary', 'lots');
      await post(page, '#btSaveEmployee');
    } },
  { name: 'main form, record saved', shows: [STATUS, /^Employee record saved\.$/],
    reach: async (page) => {
      await page.fill('#edSalary', '5000');
      await post(page, '#btSaveEmployee');
    } },
  { name: 'main form, leave approved', shows: [STATUS, /^Leave approved\.$/],
    reach: (page) => post(page, '#btApproveLeave') },
  { name: 'designer', reach: (page) => post(page, '#btFormPolicy') },
  { name: 'designer, policy added', shows: [STATUS, /^Added policy ApproveLeave\.$/],
    reach: (page) => addPolicy(page, 'ApproveLeave') },
  { name: 'designer, name taken', shows: ['#lbWarning', /./], reach: (page) => addPolicy(page, 'approveleave') },
  { name: 'designer, type changed', shows: [STATUS, /^Changed the type of ApproveLeave\.$/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvPolicies', 'ApproveLeave');
      await post(page, page.locator('#rgPolicyType label', { hasText: 'enable/disable' }));
    } },
  { name: 'designer, component added', shows: [STATUS, /^Added btApproveLeave to ApproveLeave\.$/],
    reach: async (page) => {
      await clickChild(page, 'tvComponents', 'TIWButton', 'btApproveLeave');
      await post(page, '#btAddComp');
    } },
  { name: 'designer, a kind that cannot act on a component', shows: ['#lbWarning', /has no read-only state/],
    reach: (page) => post(page, page.locator('#rgPolicyType label', { hasText: 'readonly' })) },
  { name: 'designer, component removed', shows: [STATUS, /^Removed btApproveLeave\.$/],
    reach: async (page) => {
      await post(page, page.locator('#rgPolicyType label', { hasText: 'enable/disable' }));
      await clickChild(page, 'tvPolicies', 'ApproveLeave', 'btApproveLeave');
      await postConfirmed(page, '#btDelComp', true);
    } },
  { name: 'designer, policy deleted', shows: [STATUS, /^Deleted policy Temporary\.$/],
    reach: async (page) => {
      await addPolicy(page, 'Temporary');
      await clickTreeItem(page, 'tvPolicies', 'Temporary');
      await postConfirmed(page, '#btDelPolicy', true);
    } },
  { name: 'main form, policies saved and a button governed', shows: [STATUS, /^The form policies have been saved\.$/],
    reach: async (page) => {
      await clickTreeItem(page, 'tvPolicies', 'ApproveLeave');
      await clickChild(page, 'tvComponents', 'TIWButton', 'btApproveLeave');
      await post(page, '#btAddComp');
      await post(page, '#btOK');
      assert.ok(await page.isDisabled('#btApproveLeave'));
    } },

  { name: 'audit log', reach: (page) => post(page, '#btAuditLog') },
  { name: 'audit log, a download given', shows: [STATUS, /^The download holds \d+ entries\.$/],
    reach: async (page) => {
      await Promise.all([page.waitForEvent('download'), post(page, '#btDownload')]);
    } },
  { name: 'audit log, no entries', shows: ['#lbPage', /^No entries$/],
    reach: async (page) => {
      await page.fill('#edFrom', '2999-01-01T00:00');
      await post(page, '#btFilter');
    } },
  { name: 'sign-in, signed out', reach: async (page) => {
    await post(page, '#btClose');
    await signOut(page);
  } },
  { name: 'main form, the sign-in ended elsewhere', shows: ['#lbWelcome', /^Your sign-in has ended/],
    reach: async (page) => {
      const admin = await openSecurityPage(demo);
      await addUser(admin, 'gus', 'Gus Gray', 'gus-pass-1');
      await signIn(page, 'gus', 'gus-pass-1');
      await clickTreeItem(admin, 'tvUsers', 'gus');
      await postConfirmed(admin, '#btRemove', true);
      await admin.context().close();
      await post(page, '#btSaveEmployee');
    } },
  { name: 'a post refused', shows: ['#iw-error-message', /no valid session token/],
    reach: async (page) => {
      await Promise.all([page.waitForNavigation(), page.evaluate(() => {
        document.querySelector('input[name=__token]').value = 'forged';
        document.getElementById('iw-form').submit();
      })]);
    } },
];

// The throttle's messages; on a demo of their own, as they refuse every
// sign-in from this address for a while.
const throttledStates = [
  { name: 'change password, too many wrong passwords', shows: [ALERT, /^Too many failed/],
    reach: async (page) => {
      await signIn(page, 'admin', ADMIN_PASSWORD);
      await post(page, '#btChangePassword');
      for (let i = 0; i < 8 && !/^Too many/.test(await page.textContent('#iw-alert')); ++i)
        await changePassword(page, 'not-the-password', 'e2e-Other-pass-9');
    } },
  { name: 'sign-in, too many failures', shows: ['#lbLoginMessage', /^Too many failed sign-ins/],
    reach: async (page) => {
      await post(page, '#btCancel');
      await signOut(page);
      for (let i = 0; i < 8 && !/^Too many/.test(await page.textContent('#lbLoginMessage')); ++i) {
        await fillIn(page, { edLoginUser: 'mallory', edLoginPassword: 'not-a-password' });
        await post(page, '#btLogin');
      }
    } },
];

// Waits for a state's message (a status line is put in a moment after the
// page loads), then asserts it.
async function shows(page, name, [selector, pattern]) {
  await page.waitForFunction(([s, p]) => new RegExp(p).test(document.querySelector(s)?.textContent.trim() ?? ''),
    [selector, pattern.source], { timeout: 3000 }).catch(() => {});
  const text = ((await page.locator(selector).count()) ? await page.locator(selector).first().textContent() : '').trim();
  assert.match(text, pattern, `${name} shows its message`);
}

async function visit(page, rows) {
  await page.setViewportSize({ width: 1280, height: 800 });
  const found = [];
  for (const { name, reach, shows: message } of rows) {
    await reach(page);
    if (message) await shows(page, name, message);
    found.push(...await check(page, name));
  }
  assert.deepEqual(found, []);
  assert.deepEqual(page.unexpectedDialogs, []);
}

test('every state of every page, its messages shown: no serious axe finding, every caption whole on its line',
  async () => {
    const page = await demo.page();
    await visit(page, states);
    await page.context().close();
  });

test('the throttle\'s messages: no serious axe finding, every caption whole on its line', async () => {
  const page = await throttledDemo.page();
  await visit(page, throttledStates);
  await page.context().close();
});

// The two-step pages, on a demo that asks admin for a second factor.
let twoFactorKey = '';
const twoFactorStates = [
  { name: 'two-step set-up', reach: async (page) => {
    await signIn(page, 'admin', ADMIN_PASSWORD);
    twoFactorKey = (await page.textContent('#lbKey')).replace(/\s/g, '');
  } },
  { name: 'two-step set-up, wrong code', shows: ['#lbMessage', /does not match/],
    reach: async (page) => {
      await fillIn(page, { edCode: totp(twoFactorKey) === '000000' ? '111111' : '000000' });
      await post(page, '#btEnrol');
    } },
  { name: 'recovery codes', shows: ['#lbCodes', /^[a-z0-9]{5}-/],
    reach: async (page) => {
      await fillIn(page, { edCode: totp(twoFactorKey) });
      await post(page, '#btEnrol');
    } },
  { name: 'two-step sign-in', reach: async (page) => {
    await post(page, '#btDone');
    await signOut(page);
    await signIn(page, 'admin', ADMIN_PASSWORD);
  } },
  { name: 'two-step sign-in, wrong code', shows: ['#lbMessage', /^The code is not correct\.$/],
    reach: async (page) => {
      await fillIn(page, { edCode: totp(twoFactorKey, stepNow() - 5) });
      await post(page, '#btVerify');
    } },
];

test('the two-step pages: no serious axe finding, every caption whole on its line', async () => {
  const page = await twoFactorDemo.page();
  await visit(page, twoFactorStates);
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
  await page.locator('#edAddPolicy').pressSequentially('ApproveTravel');
  await page.waitForSelector('#btAddPolicy:not([disabled])');
  await answered(page, () => page.press('#edAddPolicy', 'Enter'));
  assert.equal(await treeItem(page, 'tvPolicies', 'ApproveTravel').count(), 1);
  await saysStatus(page, 'Added policy ApproveTravel.');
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

  // The audit log's filter boxes: Enter filters.
  await post(page, '#btAuditLog');
  assert.equal(await focused(page), 'edFrom');
  await page.fill('#edText', 'PasswordChanged');
  await answered(page, () => page.press('#edText', 'Enter'));
  const actions = await page.locator('#tblEntries tbody tr td:nth-child(5)').allTextContents();
  assert.ok(actions.length >= 2 && actions.every((a) => a === 'PasswordChanged'), actions.join());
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
