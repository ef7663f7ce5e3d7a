// A page whose style sheet, answer or script cannot be had says so and tries
// again, rather than staying locked without a word. The browser's requests
// are failed on purpose (playwright's routes), the demo itself is sound.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ADMIN_PASSWORD, signIn, useDemo } from './demo.mjs';

const demo = useDemo();

// A page of a new session whose requests for `url` fail the first `times`
// times (503), then go through.
async function pageFailing(url, times, { abort = false } = {}) {
  const context = await demo.browser().newContext({ viewport: { width: 1000, height: 700 } });
  let failed = 0;
  await context.route(url, (route) => {
    if (failed >= times) return route.continue();
    failed += 1;
    return abort ? route.abort('connectionrefused') : route.fulfill({ status: 503, contentType: 'text/plain', body: '' });
  });
  const page = await context.newPage();
  await page.goto(demo.url());
  return page;
}

const notice = (page) => page.textContent('#iw-notice');

test('a style sheet that did not load is asked for again while the page says so', async () => {
  const page = await pageFailing('**/files/iw.*css*', 2);
  await page.waitForFunction(() => /style sheet did not load/.test(document.getElementById('iw-notice').textContent));
  // Found on the third try (after one, then two seconds): the notice goes.
  await page.waitForFunction(() => document.getElementById('iw-notice').textContent === '', null, { timeout: 10000 });
  assert.ok(await page.evaluate(() => [...document.styleSheets].some((s) => s.href && /\/files\/iw\.[0-9a-f]+\.css/.test(s.href))));
  await signIn(page, 'admin', ADMIN_PASSWORD);
  assert.equal(await page.title(), 'Quelm IW Security Demo - Employee Record');
  await page.context().close();
});

test('an answer that does not come keeps the page locked, says so, and loads it anew once the server answers', async () => {
  const page = await pageFailing('**/event', 1, { abort: true });
  await page.fill('#edLoginUser', 'admin');
  await page.fill('#edLoginPassword', ADMIN_PASSWORD);
  const reloaded = page.waitForNavigation();
  await page.click('#btLogin');
  await page.waitForFunction(() => /cannot be reached/.test(document.getElementById('iw-notice')?.textContent ?? ''));
  assert.ok(await page.evaluate(() => document.body.classList.contains('iw-busy')), 'locked meanwhile');
  await reloaded;
  await page.waitForFunction(() => !document.body.classList.contains('iw-loading'));
  assert.equal(await notice(page), '');
  assert.equal(await page.title(), 'Quelm IW Security Demo - Sign In', 'the click never reached the server');
  await signIn(page, 'admin', ADMIN_PASSWORD);
  assert.equal(await page.title(), 'Quelm IW Security Demo - Employee Record');
  await page.context().close();
});

test('a page whose script did not come says so and offers to load it again', async () => {
  const page = await pageFailing('**/files/iw.*js', 1);
  const stalled = page.locator('.iw-stalled');
  assert.equal(await stalled.isVisible(), false, 'not at once: the script may be on its way');
  await stalled.waitFor({ state: 'visible', timeout: 15000 });
  assert.match(await stalled.textContent(), /^This page did not load completely\./);
  await Promise.all([page.waitForNavigation(), stalled.locator('a').click()]);
  await page.waitForFunction(() => !document.body.classList.contains('iw-loading'));
  assert.equal(await stalled.isVisible(), false);
  await page.context().close();
});
