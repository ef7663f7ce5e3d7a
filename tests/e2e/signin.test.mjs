// Signing in to the demo in a real browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ADMIN_PASSWORD, screenshot, signIn, useDemo } from './demo.mjs';

const demo = useDemo();

test('a wrong password is refused with one plain message', async () => {
  const page = await demo.page();
  await signIn(page, 'admin', 'not-the-password');
  assert.equal(await page.textContent('#lbLoginMessage'), 'Unknown user name or wrong password.');
  assert.equal(await page.inputValue('#edLoginPassword'), '', 'the password box comes back empty');
  await signIn(page, 'nobody', ADMIN_PASSWORD);
  assert.equal(await page.textContent('#lbLoginMessage'), 'Unknown user name or wrong password.');
  await screenshot(page, 'signin-refused');
  await page.context().close();
});

test('admin signs in and is offered the administration pages', async () => {
  const page = await demo.page();
  assert.equal(await page.title(), 'Quelm IW Security Demo - Sign In');
  const sessionCookie = async () => (await page.context().cookies()).find((c) => c.name === 'IWSESSION')?.value;
  const first = await sessionCookie();
  assert.ok(first);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  const second = await sessionCookie();
  assert.ok(second && second !== first, 'a new session id after the sign-in');
  assert.equal(await page.title(), 'Quelm IW Security Demo - Employee Record');
  assert.equal(await page.textContent('#lbWelcome'), 'Signed in as admin');
  for (const id of ['#btSecurity', '#btFormPolicy', '#btChangePassword', '#btLogout'])
    assert.ok(await page.isVisible(id), id);
  // The seeded policy: without EditSalary the salary is read-only.
  assert.equal(await page.getAttribute('#edSalary', 'readonly'), '');
  await screenshot(page, 'signin-admin');
  assert.ok(/user 'admin' signed in/.test(demo.log()));
  assert.ok(!demo.log().includes(ADMIN_PASSWORD), 'no password in the log');
  await page.context().close();
});
