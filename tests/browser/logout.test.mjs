// The logout button as a person meets it: it ends the session and shows the login page, also
// on a page whose session has already ended (logged out in another tab), where the guard's
// refusal must not be all the person sees.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { serverWithAccount } from './server.mjs';

const account = { email: 'lou@example.com', password: 'logout pass', username: 'lou' };

describe('logout', () => {
  const app = serverWithAccount(account);

  it('leads to the login page, also from a tab whose session has ended', async () => {
    const context = await app.browser.newContext({ baseURL: app.server.url });
    try {
      const page = await context.newPage();
      await page.goto('/login');
      await page.fill('input[name="email"]', account.email);
      await page.fill('input[name="password"]', account.password);
      await page.click('button[type="submit"]');
      await page.waitForURL('**/dashboard');
      const other = await context.newPage();
      await other.goto('/dashboard');
      for (const tab of [other, page]) {  // the second tab's session is the one just ended
        await tab.click('#logout');
        await tab.waitForURL((u) => u.pathname === '/login');
        await tab.locator('#login-form').waitFor({ state: 'visible' });
      }
      assert.equal((await page.request.get('/api/user/all/')).status(), 401);
    } finally {
      await context.close();
    }
  });

  it('shows no signed-in page again when Back is pressed after the logout', async () => {
    const context = await app.browser.newContext({ baseURL: app.server.url });
    try {
      const page = await context.newPage();
      await page.goto('/login');
      await page.fill('input[name="email"]', account.email);
      await page.fill('input[name="password"]', account.password);
      await page.click('button[type="submit"]');
      await page.waitForURL('**/dashboard');
      await page.goto('/films');
      await page.click('#logout');
      await page.waitForURL((u) => u.pathname === '/login');
      await page.goBack();
      await page.waitForURL((u) => u.pathname === '/login');
      await page.locator('#login-form').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#logout').count(), 0);
    } finally {
      await context.close();
    }
  });
});
