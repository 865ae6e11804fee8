// The pages under their Content-Security-Policy, as a person walks them: no page, fragment or
// htmx behaviour needs anything the policy refuses (an inline script, handler or style, eval),
// and the navigation's menu still opens on a phone.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, startServer } from './server.mjs';

const account = { email: 'sec@example.com', password: 'sessions pass', username: 'sec', name: 'Sec' };
const viewports = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

describe('security policy', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer();
    server.createUser(account);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });

  // A page whose refusals by the policy are collected: Chromium reports each on the console.
  async function openWatched(viewport) {
    const context = await browser.newContext({ baseURL: server.url, viewport });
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
          library: '#library-page',
          debrid: '#roroderevoer-settings',
          linkcollectors: '#linkcollectors-page',
          settings: '#settings-page',
        };
        for (const [hash, shown] of Object.entries(fragments)) {
          // A reload: a change of the hash alone would not load the page again.
          await page.goto(`/dashboard#${hash}`);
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
