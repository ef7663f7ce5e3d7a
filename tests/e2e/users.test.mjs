// Adding a user with a password, signing in as that user, and changing the
// password on the change-password page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addUser, adminToSecurityPage, post, screenshot, signIn, signOut, treeItem, useDemo,
} from './demo.mjs';

const demo = useDemo();

// Signs in as admin, adds the user on the security page and comes back to
// the employee record.
async function adminAddsUser(page, name, fullName, password) {
  await adminToSecurityPage(page);
  await addUser(page, name, fullName, password);
  assert.equal(await page.title(), 'Security Settings', 'back on the security page');
  assert.equal(await treeItem(page, 'tvUsers', name).count(), 1);
  await post(page, '#btClose');
  assert.equal(await page.title(), 'Quelm IW Security Demo - Employee Record');
}

test('a user added with a password can sign in after admin signs out', async () => {
  const page = await demo.page();
  await adminAddsUser(page, 'erik', 'Erik Lund', 'erik-pass-1');
  await screenshot(page, 'user-added-main');
  await signOut(page);
  assert.equal(await page.title(), 'Quelm IW Security Demo - Sign In');
  await signIn(page, 'erik', 'erik-pass-1');
  assert.equal(await page.textContent('#lbWelcome'), 'Signed in as erik');
  assert.ok(!(await page.isVisible('#btSecurity')), 'no security settings for erik');
  assert.ok(!(await page.isVisible('#btFormPolicy')), 'no form policy designer for erik');
  assert.ok(await page.isVisible('#btChangePassword'));
  await screenshot(page, 'user-signed-in');
  assert.ok(/security: user 'erik' added by 'admin'/.test(demo.log()), demo.log());
  await page.context().close();
});

test('a user changes the password and signs in with the new one', async () => {
  const page = await demo.page();
  await adminAddsUser(page, 'frida', 'Frida Moe', 'frida-old-1');
  await signOut(page);
  await signIn(page, 'frida', 'frida-old-1');

  await post(page, '#btChangePassword');
  assert.equal(await page.title(), 'Change Password');
  for (const id of ['#edCurrentPassword', '#edNewPassword', '#edConfirmPassword'])
    assert.equal(await page.inputValue(id), '', `${id} starts empty`);
  await page.fill('#edCurrentPassword', 'frida-old-1');
  await page.fill('#edNewPassword', 'frida-new-2');
  await page.fill('#edConfirmPassword', 'frida-new-2');
  await screenshot(page, 'change-password');
  await post(page, '#btOK');
  assert.equal(await page.title(), 'Quelm IW Security Demo - Employee Record');

  await signOut(page);
  await signIn(page, 'frida', 'frida-old-1');
  assert.equal(await page.textContent('#lbLoginMessage'), 'Unknown user name or wrong password.');
  await signIn(page, 'frida', 'frida-new-2');
  assert.equal(await page.textContent('#lbWelcome'), 'Signed in as frida');
  await page.context().close();
});
