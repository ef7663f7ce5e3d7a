// Signing in to the demo in a real browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ADMIN_PASSWORD, answered, post, screenshot, signIn, useDemo } from './demo.mjs';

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

test('Enter in the password box signs in', async () => {
  const page = await demo.page();
  await page.fill('#edLoginUser', 'admin');
  await page.fill('#edLoginPassword', ADMIN_PASSWORD);
  await answered(page, () => page.press('#edLoginPassword', 'Enter'));
  assert.equal(await page.title(), 'Quelm IW Security Demo - Employee Record');
  await page.context().close();
});

// Enter in a password box posts in the background and leaves the focus
// where it was: a refusal empties that box all the same.
test('a refusal empties every password box, the focused one too', async () => {
  const page = await demo.page();
  const focused = () => page.evaluate(() => document.activeElement?.id);
  assert.equal(await page.getAttribute('#edLoginUser', 'autocomplete'), 'username');
  assert.equal(await page.getAttribute('#edLoginPassword', 'autocomplete'), 'current-password');
  await page.fill('#edLoginUser', 'admin');
  await page.fill('#edLoginPassword', 'not-the-password');
  await answered(page, () => page.press('#edLoginPassword', 'Enter'));
  assert.equal(await page.textContent('#lbLoginMessage'), 'Unknown user name or wrong password.');
  assert.equal(await focused(), 'edLoginPassword');
  assert.equal(await page.inputValue('#edLoginPassword'), '');

  await signIn(page, 'admin', ADMIN_PASSWORD);
  await post(page, '#btChangePassword');
  const boxes = { edCurrentPassword: 'current-password', edNewPassword: 'new-password', edConfirmPassword: 'new-password' };
  for (const [id, autocomplete] of Object.entries(boxes)) {
    assert.equal(await page.getAttribute(`#${id}`, 'autocomplete'), autocomplete, id);
    await page.fill(`#${id}`, id === 'edCurrentPassword' ? 'not-the-password' : 'e2e-Never-set-9');
  }
  await answered(page, () => page.press('#edConfirmPassword', 'Enter'));
  assert.equal(await page.textContent('#iw-alert'), 'The current password is not correct.');
  assert.equal(await focused(), 'edConfirmPassword');
  for (const id of Object.keys(boxes)) assert.equal(await page.inputValue(`#${id}`), '', id);
  await page.context().close();
});

// Last in this file: the failures throttle every sign-in from this address.
test('the throttling message is shown whole', async () => {
  const page = await demo.page();
  let message = '';
  for (let i = 0; i < 10 && !message.startsWith('Too many'); i++) {
    await signIn(page, 'ben', `wrong-${i}`);
    message = await page.textContent('#lbLoginMessage');
  }
  assert.match(message, /^Too many failed sign-ins\. Please try again in \d+ seconds?\.$/);
  // Labels do not wrap; the text must fit in the label and the label in the
  // box around it, or the end of the message is cut off.
  const fit = await page.$eval('#lbLoginMessage', (label) => {
    const box = label.parentElement.getBoundingClientRect();
    const text = label.getBoundingClientRect();
    return { overflow: label.scrollWidth - label.clientWidth, right: text.left + label.scrollWidth - box.right };
  });
  assert.ok(fit.overflow <= 0, `the message is ${fit.overflow}px wider than its label`);
  assert.ok(fit.right <= 0, `the message runs ${fit.right}px past its box`);
  await screenshot(page, 'signin-throttled');
  await page.context().close();
});
