// A user name that is markup is shown as text everywhere and runs nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addUser, expand, grantToUser, openSecurityPage, post, screenshot, signIn, signOut, treeItem, useDemo,
} from './demo.mjs';

const NAME = '<img src=x onerror=alert(1)>';

const demo = useDemo();

async function noInjectedImage(page) {
  assert.equal(await page.locator('img[src="x"]').count(), 0, 'no element was made from the name');
}

test('a user named like an image tag shows literally and raises no dialog', async () => {
  const page = await openSecurityPage(demo);
  await addUser(page, NAME, NAME, 'markup-pass-1');
  const item = treeItem(page, 'tvUsers', NAME);
  assert.equal(await item.count(), 1);
  assert.equal(await item.locator(':scope > a.iw-caption').textContent(), NAME);
  // Selected (wrapped in the highlight markup) it is still only text.
  await grantToUser(page, NAME, 'ViewReports');
  await expand(treeItem(page, 'tvUsers', NAME));
  assert.equal(await treeItem(page, 'tvUsers', 'ViewReports', treeItem(page, 'tvUsers', NAME)).count(), 1);
  // The membership tab lists every user as well.
  await page.click('#tabPermissions [data-iw-tab="2"]');
  const member = treeItem(page, 'tvUserMembers', NAME);
  assert.ok(await member.isVisible());
  assert.equal(await member.locator(':scope > a.iw-caption').textContent(), NAME);
  await noInjectedImage(page);
  await screenshot(page, 'markup-security-page');

  await post(page, '#btCloseMembers');
  await signOut(page);
  await signIn(page, NAME, 'markup-pass-1');
  assert.equal(await page.textContent('#lbWelcome'), `Signed in as ${NAME}`);
  await noInjectedImage(page);
  await screenshot(page, 'markup-signed-in');
  assert.deepEqual(page.unexpectedDialogs, []);
  await page.context().close();
});
