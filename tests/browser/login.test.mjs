// The login page as a person uses it: an account made with `varnetto create-user` logs in and
// lands on the dashboard; a wrong password is told so in French; without the session
// cookie a protected page leads to the login form, and a page whose session ends goes back to
// the login, which then returns to that page.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { serverWithAccount } from './server.mjs';

const account = { email: 'ada@example.com', password: 'correct horse battery', username: 'ada', name: 'Ada' };

describe('login page', () => {
  const app = serverWithAccount(account);

  async function openLogin() {
    const context = await app.browser.newContext({ baseURL: app.server.url });
    const page = await context.newPage();
    const response = await page.goto('/login');
    assert.equal(response.status(), 200);
    return { context, page };
  }

  async function submit(page, email, password) {
    await page.fill('input[name="email"]', email);
    await page.fill('input[name="password"]', password);
    await page.click('button[type="submit"]');
  }

  it('logs an account in and lands on the dashboard', async () => {
    const { context, page } = await openLogin();
    try {
      await submit(page, account.email, account.password);
      await page.waitForURL('**/dashboard');
      assert.equal(await page.locator('h1.title').first().textContent(), 'Tableau de bord');
      // The default save paths are listed, each with its Analyser button.
      const rows = page.locator('#save-path-list tbody tr button', { hasText: 'Analyser' });
      assert.ok(await rows.count() >= 1, 'the dashboard lists the save paths');
      const cookies = await context.cookies();
      const token = cookies.find((c) => c.name === 'token');
      assert.ok(token, 'the session cookie is set');
      assert.equal(token.httpOnly, true);
    } finally {
      await context.close();
    }
  });

  it('says in French that the password is wrong and stays on the page', async () => {
    const { context, page } = await openLogin();
    try {
      await submit(page, account.email, 'wrong password');
      const error = page.locator('#login-error');
      await error.waitFor({ state: 'visible' });
      assert.equal((await error.textContent()).trim(),
        'E-mail ou mot de passe incorrect. Vérifiez-les, puis réessayez.');
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal((await context.cookies()).some((c) => c.name === 'token'), false);

      // A second, correct attempt clears the message and gets in.
      await submit(page, account.email, account.password);
      await page.waitForURL('**/dashboard');
    } finally {
      await context.close();
    }
  });

  it('leads from a protected page to the login form without the session cookie', async () => {
    const context = await app.browser.newContext({ baseURL: app.server.url });
    try {
      const page = await context.newPage();
      await page.goto('/dashboard');
      assert.equal(new URL(page.url()).pathname, '/login');
      await page.locator('#login-form').waitFor({ state: 'visible' });
      assert.doesNotMatch(await page.content(), /save-path-list/);
    } finally {
      await context.close();
    }
  });

  it('sends a page whose session has ended back to the login page', async () => {
    const { context, page } = await openLogin();
    try {
      await submit(page, account.email, account.password);
      await page.waitForURL('**/dashboard');
      // The jobs table loads itself once; the session ends after that.
      await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === '/api/download/all'),
        page.goto('/downloads'),
      ]);
      await context.clearCookies();
      await page.fill('#download-link', 'https://host.example/a.mkv');
      await page.click('#add-download button[type="submit"]');  // an htmx request, now answered 401
      await page.waitForURL((u) => u.pathname === '/login');
      assert.equal(new URL(page.url()).searchParams.get('next'), '/downloads');
      await page.locator('#login-form').waitFor({ state: 'visible' });
      await submit(page, account.email, account.password);
      await page.waitForURL('**/downloads');
    } finally {
      await context.close();
    }
  });
});
