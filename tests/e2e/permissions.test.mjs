// Granting and revoking a user's permission on the security page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  clickTreeItem, expand, grantToUser, openSecurityPage, postConfirmed, screenshot, treeItem, useDemo,
} from './demo.mjs';

const demo = useDemo();

async function securityPage() {
  const page = await openSecurityPage(demo);
  assert.equal(await page.title(), 'Security Settings');
  return page;
}

async function permissionsOf(page, user) {
  const item = treeItem(page, 'tvUsers', user);
  await expand(item);
  return item.locator(':scope > ul > li > a.iw-caption').allTextContents();
}

test('a permission granted on the Users page shows under the user', async () => {
  const page = await securityPage();
  assert.deepEqual(await permissionsOf(page, 'ben'), []);
  await grantToUser(page, 'ben', 'ViewReports');
  assert.deepEqual(await permissionsOf(page, 'ben'), ['ViewReports']);
  assert.ok(await treeItem(page, 'tvUsers', 'ViewReports', treeItem(page, 'tvUsers', 'ben')).isVisible());
  await screenshot(page, 'permission-granted');
  // Another session sees it too.
  const other = await securityPage();
  assert.deepEqual(await permissionsOf(other, 'ben'), ['ViewReports']);
  await other.context().close();
  await page.context().close();
});

test('revoking asks first: declined nothing changes, accepted the permission is gone', async () => {
  const page = await securityPage();
  await grantToUser(page, 'carla', 'ApproveLeave');
  assert.deepEqual(await permissionsOf(page, 'carla'), ['ApproveLeave']);
  await expand(treeItem(page, 'tvUsers', 'carla'));
  await clickTreeItem(page, 'tvUsers', 'ApproveLeave', treeItem(page, 'tvUsers', 'carla'));
  assert.ok(await page.isEnabled('#btRemovePermission'));

  const question = await postConfirmed(page, '#btRemovePermission', false);
  assert.equal(question, 'Are you sure you want to remove the selected Permission?');
  assert.deepEqual(await permissionsOf(page, 'carla'), ['ApproveLeave']);
  const fresh = await securityPage();
  assert.deepEqual(await permissionsOf(fresh, 'carla'), ['ApproveLeave'], 'nothing was sent');
  await fresh.context().close();

  await postConfirmed(page, '#btRemovePermission', true);
  assert.deepEqual(await permissionsOf(page, 'carla'), []);
  await screenshot(page, 'permission-revoked');
  const later = await securityPage();
  assert.deepEqual(await permissionsOf(later, 'carla'), []);
  await later.context().close();
  assert.deepEqual(page.unexpectedDialogs, []);
  await page.context().close();
});
