// Two administrators at once, and an administrator who cannot lock everybody
// out.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  clickTreeItem, expand, openSecurityPage, post, postConfirmed, screenshot, treeItem, useDemo,
} from './demo.mjs';

const demo = useDemo();

test("the signed-in admin's own removal is refused and the account stays", async () => {
  const page = await openSecurityPage(demo);
  await clickTreeItem(page, 'tvUsers', 'admin');
  const question = await postConfirmed(page, '#btRemove', true);
  assert.equal(question, 'Are you sure you want to remove the selected User?');
  // Said above the page, which stays open; admin is still there and still
  // administers.
  assert.equal(await page.textContent('[role=alert]'), 'You cannot remove the account you are signed in with.');
  await screenshot(page, 'own-removal-refused');
  assert.equal(await page.title(), 'Security Settings');
  assert.ok(await treeItem(page, 'tvUsers', 'admin').isVisible());
  const other = await openSecurityPage(demo);
  assert.equal(await other.title(), 'Security Settings');
  assert.ok(await treeItem(other, 'tvUsers', 'admin').isVisible());
  await other.context().close();
  await page.context().close();
});

test('a grant for a user removed in another session stores nothing', async () => {
  const first = await openSecurityPage(demo);
  const second = await openSecurityPage(demo);
  await clickTreeItem(first, 'tvUsers', 'ben');
  await clickTreeItem(second, 'tvUsers', 'ben');
  await postConfirmed(second, '#btRemove', true);
  assert.equal(await treeItem(second, 'tvUsers', 'ben').count(), 0);
  // The first page still shows ben; the grant finds nobody and adds nothing.
  await clickTreeItem(first, 'tvPermissions', 'ViewReports');
  await post(first, '#btAddPermisson');
  const ben = treeItem(first, 'tvUsers', 'ben');
  await expand(ben);
  assert.deepEqual(await ben.locator(':scope > ul > li > a.iw-caption').allTextContents(), []);
  const third = await openSecurityPage(demo);
  assert.equal(await treeItem(third, 'tvUsers', 'ben').count(), 0);
  for (const page of [first, second, third]) await page.context().close();
});
