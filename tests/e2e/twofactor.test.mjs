// Two-step sign-in in a real browser, on a demo that asks it of SecurityAdmin
// holders: admin is taken to the set-up right after the password, signs in
// from then on with the app's code (computed here from the key the page
// showed) or a recovery code, each accepted once; and nothing typed or shown
// reaches the demo's log or the audit trail.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  ADMIN_PASSWORD, clickTreeItem, post, postConfirmed, screenshot, signIn, signOut, useDemo,
} from './demo.mjs';
import { stepNow, totp } from './totp.mjs';

const demo = useDemo(undefined, { requireTwoFactor: true });

const SIGN_IN = 'Quelm IW Security Demo - Sign In';
const EMPLOYEE = 'Quelm IW Security Demo - Employee Record';

// Everything secret the run saw, for the final check.
const secrets = [];
let key = '';
let recoveryCodes = [];

async function enterCode(page, code) {
  await page.fill('#edCode', code);
  await post(page, '#btVerify');
}

test('a SecurityAdmin holder without a factor is taken to its set-up, which takes only a right code', async () => {
  const page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  assert.equal(await page.title(), 'Two-Step Sign-In');
  assert.equal(await page.locator('#btSecurity').count(), 0, 'nothing else opens');
  assert.equal(await page.locator('#imQrCode svg path').count(), 1, 'the QR code, inline');
  key = (await page.textContent('#lbKey')).replace(/\s/g, '');
  assert.match(key, /^[A-Z2-7]{32}$/);
  secrets.push(key);

  // A wrong code stores nothing; a reload comes back to the set-up.
  const right = totp(key);
  await page.fill('#edCode', right === '000000' ? '111111' : '000000');
  await post(page, '#btEnrol');
  assert.match(await page.textContent('#lbMessage'), /does not match/);
  await page.goto(demo.url());
  assert.equal(await page.title(), 'Two-Step Sign-In');
  assert.equal(await page.locator('#btSecurity').count(), 0, 'a reload opens nothing either');

  // The right code turns the factor on.
  const code = totp(key);
  secrets.push(code);
  await page.fill('#edCode', code);
  await post(page, '#btEnrol');
  recoveryCodes = (await page.textContent('#lbCodes')).match(/[a-z0-9]{5}-[a-z0-9]{5}/g) ?? [];
  assert.equal(recoveryCodes.length, 10);
  secrets.push(...recoveryCodes);
  assert.equal(await page.locator('#lbKey').count() + await page.locator('#imQrCode svg').count(), 0,
    'the key is not shown again');
  await screenshot(page, 'twofactor-recovery-codes');
  await post(page, '#btDone');
  assert.equal(await page.title(), EMPLOYEE);
  assert.equal(await page.textContent('#lbWelcome'), 'Signed in as admin');
  await page.context().close();
});

test('the app\'s code signs in after the password, once', async () => {
  // One step ahead, within the drift allowed: later than the enrolment's.
  const code = totp(key, stepNow() + 1);
  secrets.push(code);
  const page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  assert.equal(await page.title(), 'Two-Step Sign-In');
  assert.ok(await page.isVisible('#edCode'));
  assert.equal(await page.getAttribute('#edCode', 'autocomplete'), 'one-time-code');
  await enterCode(page, code);
  assert.equal(await page.title(), EMPLOYEE);
  await signOut(page);

  // The same code again, from a second session: refused, and said so.
  const again = await demo.page();
  await signIn(again, 'admin', ADMIN_PASSWORD);
  await enterCode(again, code);
  assert.equal(await again.textContent('#lbMessage'), 'The code is not correct.');
  await post(again, '#btCancel');
  assert.equal(await again.title(), SIGN_IN);
  await again.context().close();
  await page.context().close();
});

test('a recovery code signs in once', async () => {
  const page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await enterCode(page, recoveryCodes[0].toUpperCase());
  assert.equal(await page.title(), EMPLOYEE);
  await signOut(page);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await enterCode(page, recoveryCodes[0]);
  assert.equal(await page.textContent('#lbMessage'), 'The code is not correct.');
  await page.context().close();
});

test('the set-up is offered on the change-password page', async () => {
  const page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await enterCode(page, recoveryCodes[2]);
  await post(page, '#btChangePassword');
  await post(page, '#btTwoFactor');
  assert.equal(await page.title(), 'Two-Step Sign-In');
  secrets.push((await page.textContent('#lbKey')).replace(/\s/g, ''));
  await post(page, '#btCancel');
  assert.equal(await page.title(), 'Change Password');
  await page.context().close();
});

test('an administrator removes a user\'s second factors, after asking', async () => {
  const page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await enterCode(page, recoveryCodes[1]);
  await post(page, '#btSecurity');
  await clickTreeItem(page, 'tvUsers', 'admin');
  // Dismissed, the question removes nothing; accepted, everything.
  assert.match(await postConfirmed(page, '#btRemoveFactors', false), /^Remove the selected user's second factors\?/);
  await postConfirmed(page, '#btRemoveFactors', true);
  await post(page, '#btClose');
  await signOut(page);
  await page.context().close();

  // Nothing is left: admin, a SecurityAdmin holder, is taken to the set-up.
  const next = await demo.page();
  await signIn(next, 'admin', ADMIN_PASSWORD);
  assert.equal(await next.title(), 'Two-Step Sign-In');
  assert.ok(await next.isVisible('#lbKey'));
  key = (await next.textContent('#lbKey')).replace(/\s/g, '');
  secrets.push(key);
  const code = totp(key);
  secrets.push(code);
  await next.fill('#edCode', code);
  await post(next, '#btEnrol');
  recoveryCodes = (await next.textContent('#lbCodes')).match(/[a-z0-9]{5}-[a-z0-9]{5}/g) ?? [];
  secrets.push(...recoveryCodes);
  await post(next, '#btDone');
  assert.equal(await next.title(), EMPLOYEE);
  await next.context().close();
});

test('no key, code or recovery code in the log or the audit trail', async () => {
  const page = await demo.page();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await enterCode(page, recoveryCodes[0]);
  await post(page, '#btAuditLog');
  const text = await page.textContent('#tblEntries');
  for (const action of ['SecondFactorEnrolled', 'SecondFactorUsed', 'SecondFactorFailed', 'SecondFactorRemoved'])
    assert.ok(text.includes(action), action);
  const log = demo.log();
  assert.ok(/the sign-in waits for the second factor/.test(log));
  for (const s of secrets) {
    assert.ok(!text.includes(s), `not in the trail: ${s}`);
    assert.ok(!log.includes(s), `not in the log: ${s}`);
  }
  await page.context().close();
});
