// The form policy designer: a policy saved there governs the employee
// record at the next render, for every user who lacks its permission.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addUser, answered, clickTreeItem, expand, grantToUser, openSecurityPage, post, postConfirmed, screenshot, signIn,
  signOut, treeItem, useDemo,
} from './demo.mjs';

const demo = useDemo();

test('an enable/disable policy disables its component for users without the permission', async () => {
  // gita holds nothing; hans is granted ApproveLeave on the Users page.
  const page = await openSecurityPage(demo);
  await addUser(page, 'gita', 'Gita Rao', 'gita-pass-1');
  await addUser(page, 'hans', 'Hans Ulm', 'hans-pass-1');
  await grantToUser(page, 'hans', 'ApproveLeave');
  await post(page, '#btClose');
  assert.ok(await page.isEnabled('#btApproveLeave'), 'not governed yet');

  await post(page, '#btFormPolicy');
  assert.equal(await page.title(), 'Form Policy');
  // The name box enables Add Policy as it is typed (asynchronous key-up).
  assert.ok(await page.isDisabled('#btAddPolicy'));
  await page.locator('#edAddPolicy').pressSequentially('ApproveLeave');
  await page.waitForSelector('#btAddPolicy:not([disabled])');
  await post(page, '#btAddPolicy');
  assert.equal(await treeItem(page, 'tvPolicies', 'ApproveLeave').count(), 1);
  // The kind is chosen for the policy clicked in the tree.
  await clickTreeItem(page, 'tvPolicies', 'ApproveLeave');
  await post(page, page.locator('#rgPolicyType label', { hasText: 'Set policy type as enable/disable' }));
  assert.ok(await page.locator('#rgPolicyType input[value="0"]').isChecked());

  const buttons = treeItem(page, 'tvComponents', 'TIWButton');
  await expand(buttons);
  await clickTreeItem(page, 'tvComponents', 'btApproveLeave', buttons);
  await post(page, '#btAddComp');
  const policy = treeItem(page, 'tvPolicies', 'ApproveLeave');
  await expand(policy);
  assert.equal(await treeItem(page, 'tvPolicies', 'btApproveLeave', policy).count(), 1);
  await screenshot(page, 'policy-designer');
  await post(page, '#btOK');

  assert.equal(await page.title(), 'Quelm IW Security Demo - Employee Record');
  assert.ok(await page.isDisabled('#btApproveLeave'), 'admin does not hold ApproveLeave');
  await signOut(page);

  await signIn(page, 'gita', 'gita-pass-1');
  assert.ok(await page.isDisabled('#btApproveLeave'), 'gita does not hold ApproveLeave');
  assert.ok(await page.isEnabled('#btSaveEmployee'), 'only the governed component');
  await screenshot(page, 'policy-without-permission');
  await signOut(page);

  await signIn(page, 'hans', 'hans-pass-1');
  assert.ok(await page.isEnabled('#btApproveLeave'), 'hans holds ApproveLeave');
  await screenshot(page, 'policy-with-permission');
  assert.deepEqual(page.unexpectedDialogs, []);
  await page.context().close();
});

test('a deleted policy leaves an admin-only button hidden from a user who is no longer an administrator', async () => {
  // ida is made an administrator; a show/hide policy hides the audit log
  // button from everybody without SeeAuditLog, which nobody holds.
  const admin = await openSecurityPage(demo);
  await addUser(admin, 'ida', 'Ida Lund', 'ida-pass-1');
  await grantToUser(admin, 'ida', 'SecurityAdmin');
  await post(admin, '#btClose');
  await post(admin, '#btFormPolicy');
  await admin.locator('#edAddPolicy').pressSequentially('SeeAuditLog');
  await admin.waitForSelector('#btAddPolicy:not([disabled])');
  await post(admin, '#btAddPolicy');
  await clickTreeItem(admin, 'tvPolicies', 'SeeAuditLog');
  await post(admin, admin.locator('#rgPolicyType label', { hasText: 'Set policy type as show/hide' }));
  const buttons = treeItem(admin, 'tvComponents', 'TIWButton');
  await expand(buttons);
  await clickTreeItem(admin, 'tvComponents', 'btAuditLog', buttons);
  await post(admin, '#btAddComp');
  await post(admin, '#btOK');

  const ida = await demo.page();
  await signIn(ida, 'ida', 'ida-pass-1');
  assert.ok(await ida.isVisible('#btSecurity'), 'ida is an administrator');
  assert.ok(!(await ida.isVisible('#btAuditLog')), 'hidden by the policy');

  // Another administrator takes SecurityAdmin from ida, then deletes the policy.
  await post(admin, '#btSecurity');
  const idaItem = treeItem(admin, 'tvUsers', 'ida');
  await expand(idaItem);
  await clickTreeItem(admin, 'tvUsers', 'SecurityAdmin', idaItem);
  await postConfirmed(admin, '#btRemovePermission', true);
  await post(admin, '#btClose');
  await answered(ida, () => ida.reload());
  assert.ok(!(await ida.isVisible('#btSecurity')));
  assert.ok(!(await ida.isVisible('#btAuditLog')));

  await post(admin, '#btFormPolicy');
  await clickTreeItem(admin, 'tvPolicies', 'SeeAuditLog');
  await postConfirmed(admin, '#btDelPolicy', true);
  await post(admin, '#btOK');
  for (let i = 0; i < 2; i += 1) {
    await answered(ida, () => ida.reload());
    assert.ok(!(await ida.isVisible('#btAuditLog')), 'ida is no administrator: the page keeps it hidden');
    assert.ok(!(await ida.isVisible('#btSecurity')));
  }
  assert.deepEqual(ida.unexpectedDialogs, []);
  assert.deepEqual(admin.unexpectedDialogs, []);
  await ida.context().close();
  await admin.context().close();
});
