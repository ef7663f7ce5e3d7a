// Where the keyboard focus goes after a command done by keyboard: the button
// used is often disabled by the command itself (nothing is selected any
// more), and the focus then goes to the tree the command acted on, never to
// the page body.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addUser, answered, clickTreeItem, expand, grantToUser, openSecurityPage, post, treeItem, useDemo,
} from './demo.mjs';

const demo = useDemo();

// The tree holding the focused element, or the element's id, or "body".
function focusedPlace(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'body';
    return a.closest('.iw-tree')?.id ?? a.id;
  });
}

// Focuses the button and presses Enter, accepting the question it asks.
async function pressButton(page, selector) {
  await page.focus(selector);
  page.expectDialog = (dialog) => dialog.accept();
  await answered(page, () => page.keyboard.press('Enter'));
  assert.equal(page.expectDialog, null, `${selector} asked first`);
}

// Shows a page of the security page's tabs (a click on the page shown posts
// nothing).
async function tab(page, index) {
  const strip = page.locator(`#tabPermissions [data-iw-tab="${index}"]`);
  if (!((await strip.getAttribute('class')) ?? '').includes('iw-tab-active')) await post(page, strip);
}

test('after a removal by keyboard the focus is on the tree it acted on', async () => {
  const page = await openSecurityPage(demo);
  await addUser(page, 'kim', 'Kim Lee', 'kim-pass-12');
  await addUser(page, 'lou', 'Lou Ray', 'lou-pass-12');
  await grantToUser(page, 'kim', 'ViewReports');
  // Each command with the item it is done on: [tree, name] or [tree, name,
  // the root it is under].
  const cases = [
    { name: 'a user\'s permission revoked', tab: 0, button: '#btRemovePermission', tree: 'tvUsers',
      item: ['tvUsers', 'ViewReports', 'kim'] },
    { name: 'a user removed', tab: 0, button: '#btRemove', tree: 'tvUsers', item: ['tvUsers', 'kim'] },
    { name: 'a group\'s permission revoked', tab: 1, button: '#btRemovePermGroup', tree: 'tvGroups',
      item: ['tvGroups', 'EditEmployees', 'HR'] },
    { name: 'a group removed', tab: 1, button: '#btRemoveGroup', tree: 'tvGroups', item: ['tvGroups', 'Managers'] },
    { name: 'a member taken out of a group', tab: 2, button: '#btRemovePermMembers', tree: 'tvGroupMembers',
      item: ['tvGroupMembers', 'carla', 'HR'] },
    // The trees are rebuilt but the page's selection index stays, and so
    // does the button: it keeps the focus.
    { name: 'a user removed on the Membership page', tab: 2, button: '#btRemoveMembers', stays: true,
      item: ['tvUserMembers', 'lou'] },
  ];
  for (const c of cases) {
    await tab(page, c.tab);
    const [tree, name, rootName] = c.item;
    const root = rootName ? treeItem(page, tree, rootName) : undefined;
    if (root) await expand(root);
    await clickTreeItem(page, tree, name, root);
    assert.ok(await page.isEnabled(c.button), `${c.name}: offered`);
    await pressButton(page, c.button);
    if (c.stays) {
      assert.ok(await page.isEnabled(c.button), c.name);
      assert.equal(await focusedPlace(page), c.button.slice(1), c.name);
      continue;
    }
    assert.ok(await page.isDisabled(c.button), `${c.name}: nothing is selected any more`);
    assert.equal(await focusedPlace(page), c.tree, c.name);
    // The focus is on an item of the tree, which the keys move on from.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'treeitem', c.name);
  }
  assert.equal(await treeItem(page, 'tvUserMembers', 'lou').count(), 0);
  assert.deepEqual(page.unexpectedDialogs, []);
  await page.context().close();
});

test('after Delete Policy by keyboard the focus is on the policies tree', async () => {
  const page = await openSecurityPage(demo);
  await post(page, '#btClose');
  await post(page, '#btFormPolicy');
  await page.locator('#edAddPolicy').pressSequentially('Passing');
  await page.waitForSelector('#btAddPolicy:not([disabled])');
  await post(page, '#btAddPolicy');
  await clickTreeItem(page, 'tvPolicies', 'Passing');
  await pressButton(page, '#btDelPolicy');
  assert.equal(await treeItem(page, 'tvPolicies', 'Passing').count(), 0);
  assert.ok(await page.isDisabled('#btDelPolicy'));
  assert.equal(await focusedPlace(page), 'tvPolicies');
  assert.deepEqual(page.unexpectedDialogs, []);
  await page.context().close();
});
