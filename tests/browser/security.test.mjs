// Sessions and the pages' security policy, as a person meets them: logging out from the
// navigation ends the session, so the old cookie opens nothing any more; no page, fragment or
// htmx behaviour needs anything the Content-Security-Policy refuses (an inline script, handler
// or style, eval), and the navigation's menu still opens on a phone.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { serverWithAccount } from './server.mjs';

const account = { email: 'sec@example.com', password: 'sessions pass', username: 'sec', name: 'Sec' };
const viewports = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

describe('security policy', () => {
  const app = serverWithAccount(account);

  // A page whose refusals by the policy are collected: Chromium reports each on the console.
  async function openWatched(viewport) {
    const context = await app.browser.newContext({ baseURL: app.server.url, viewport });
    const page = await context.newPage();
    const refusals = [];
    page.on('console', (msg) => {
      if (/Content Security Policy|unsafe-eval|evalDisallowed/i.test(msg.text())) refusals.push(msg.text());
    });
    page.on('pageerror', (err) => refusals.push(String(err)));
    return { context, page, refusals };
  }

  async function logIn(page) {
    await page.goto('/login');
    await page.fill('input[name="email"]', account.email);
    await page.fill('input[name="password"]', account.password);
    await page.click('button[type="submit"]');
    await page.waitForURL('**/dashboard');
  }

  for (const viewport of viewports) {
    it(`walks every page without a policy refusal at ${viewport.width}×${viewport.height}`, async () => {
      const { context, page, refusals } = await openWatched(viewport);
      try {
        await logIn(page);
        const fragments = {
          library: ['/library', '#library-page'],
          debrid: ['/roroderevoer/settings', '#roroderevoer-settings'],
          linkcollectors: ['/roroderevoer/linkcollectors', '#linkcollectors-page'],
          settings: ['/settings', '#settings-page'],
        };
        for (const [hash, [address, shown]] of Object.entries(fragments)) {
          // The dashboard's "#section" opens that section's page, which is then reloaded.
          await page.goto(`/dashboard#${hash}`);
          await page.waitForURL((u) => u.pathname === address);
          await page.reload();
          await page.locator(`#main ${shown}`).waitFor();
        }
        // The save-path rows: Edit opens a row and Annuler closes it, both through settings.js.
        const row = page.locator('.path-update').first();
        await row.waitFor();
        const annuler = row.locator('button', { hasText: 'Annuler' });
        assert.equal(await annuler.isVisible(), false);
        await row.locator('button', { hasText: 'Edit' }).click();
        await annuler.waitFor({ state: 'visible' });
        await annuler.click();
        await annuler.waitFor({ state: 'hidden' });

        await page.goto('/downloads');
        await page.locator('#job-list').waitFor();
        assert.deepEqual(refusals, []);
      } finally {
        await context.close();
      }
    });
  }

  for (const viewport of viewports) {
    it(`logs out from the navigation at ${viewport.width}×${viewport.height}, and the old cookie is refused`, async () => {
      const { context, page, refusals } = await openWatched(viewport);
      let stale;
      try {
        await logIn(page);
        const token = (await context.cookies()).find((c) => c.name === 'token');
        assert.ok(token, 'logged in');
        const logout = page.locator('nav #logout');
        if (!(await logout.isVisible())) await page.click('.navbar-burger');  // a phone's menu
        await logout.click();
        await page.waitForURL('**/login');
        await page.locator('#login-form').waitFor({ state: 'visible' });
        assert.equal((await context.cookies()).some((c) => c.name === 'token'), false);
        assert.deepEqual(refusals, []);

        // A browser that kept the cookie is turned away, refused or sent to the login page: its
        // session is over.
        stale = await app.browser.newContext({ baseURL: app.server.url, viewport });
        await stale.addCookies([{ name: 'token', value: token.value, url: app.server.url }]);
        const stalePage = await stale.newPage();
        const response = await stalePage.goto('/dashboard');
        const refused = response.status() === 401 || new URL(stalePage.url()).pathname === '/login';
        assert.ok(refused, `the old cookie got ${response.status()} at ${stalePage.url()}`);
        assert.equal(await stalePage.locator('h1', { hasText: 'Tableau de bord' }).count(), 0);
      } finally {
        if (stale) await stale.close();
        await context.close();
      }
    });
  }

  it('opens the navigation menu with the burger on a phone', async () => {
    const { context, page, refusals } = await openWatched({ width: 390, height: 844 });
    try {
      await logIn(page);
      const menu = page.locator('#main-navbar');
      assert.equal(await menu.isVisible(), false);
      await page.click('.navbar-burger');
      await menu.waitFor({ state: 'visible' });
      assert.equal(await page.getAttribute('.navbar-burger', 'aria-expanded'), 'true');
      assert.deepEqual(refusals, []);
    } finally {
      await context.close();
    }
  });
});
