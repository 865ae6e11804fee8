// Linking a Debrid-Link account as a person does it: on the settings page, the Debrid-Link user
// name and password are sent (the password leaves its field), the page shows the user code, the
// verification link and the time left, the user confirms the code on the service's page (here
// a small stand-in for the service's site, run in this test), and the page then lists the new
// account without a reload. The account is removed again from the same table. A refusal at
// the service is shown with its reason and a way to start again.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';

import { checkPage, loggedInPage } from './checks.mjs';
import { eventually, launchBrowser, startServer } from './server.mjs';

const account = { email: 'lin@example.com', password: 'correct horse battery', username: 'lin' };
const debrid = { username: 'lin-debrid', password: 'pa$$ word&1' };
const userCode = 'WDJB-MJHT';

// The service's site as far as the device authorisation goes: a device code, a token endpoint
// that stays "authorization_pending" until the code is confirmed on "/device".
function startFakeSite() {
  const site = { confirmed: false, refuse: false, requests: [], url: '' };
  const json = (res, status, value) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      site.requests.push({ method: req.method, url: req.url, body });
      if (req.method === 'POST' && req.url === '/api/oauth/device/code') {
        return json(res, 200, {
          device_code: 'device-code-1', user_code: userCode,
          verification_url: `${site.url}/device`, expires_in: 600, interval: 1,
        });
      }
      if (req.method === 'POST' && req.url === '/api/oauth/token') {
        if (site.refuse) return json(res, 400, { error: 'access_denied' });
        if (!site.confirmed) return json(res, 400, { error: 'authorization_pending' });
        return json(res, 200, { access_token: 'browser-access', refresh_token: 'browser-refresh', expires_in: 3600 });
      }
      if (req.method === 'GET' && req.url === '/device') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end(`<!DOCTYPE html><h1>Appareil</h1><form method="post" action="/device">
          <input name="code" id="code"><button type="submit" id="confirm">Autoriser</button></form>`);
      }
      if (req.method === 'POST' && req.url === '/device') {
        site.confirmed = new URLSearchParams(body).get('code') === userCode;
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end(`<!DOCTYPE html><p id="result">${site.confirmed ? 'ok' : 'refused'}</p>`);
      }
      return json(res, 404, { error: 'notFound' });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      site.url = `http://127.0.0.1:${server.address().port}`;
      site.close = () => new Promise((done) => { server.closeAllConnections(); server.close(done); });
      resolve(site);
    });
  });
}

describe('Debrid-Link account settings', () => {
  let site;
  let server;
  let browser;

  before(async () => {
    site = await startFakeSite();
    server = await startServer({
      env: {
        VARNETTO_DEBRIDLINK_SITE_URL: site.url,
        VARNETTO_DEBRIDLINK_API_URL: `${site.url}/api/v2/`,
        VARNETTO_DEBRIDLINK_CLIENT_ID: 'browser-client-id',
        VARNETTO_DEBRIDLINK_DIALECT: 'described',
      },
    });
    server.createUser(account);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (site) await site.close();
  });

  const logIn = () => loggedInPage(browser, server, account);

  it('links an account through the device code and removes it again', async () => {
    const { context, page } = await logIn();
    try {
      await page.click('nav a[data-nav="settings"]');
      await page.waitForURL('**/settings');
      const settings = page.locator('#roroderevoer-settings');
      await settings.locator('tr.no-accounts').waitFor({ state: 'visible' });
      await checkPage(page, 'settings, no account');

      await page.fill('#debrid-username', debrid.username);
      await page.fill('#debrid-password', debrid.password);
      await page.click('#btn-debrid-link');
      const code = page.locator('#user-code');
      await code.waitFor({ state: 'visible' });
      assert.equal((await code.textContent()).trim(), userCode);
      assert.equal(await page.inputValue('#debrid-password'), '', 'the password is not kept');
      // The code's time left counts down from the service's 600 s.
      const expiry = page.locator('#link-expiry');
      await expiry.waitFor({ state: 'visible' });
      assert.match(await expiry.textContent(), /^Le code expire dans (10 min 00|9 min \d\d) s\.$/);
      const first = await expiry.textContent();
      assert.ok(await eventually(async () => (await expiry.textContent()) !== first, 3000), 'it counts down');
      await checkPage(page, 'settings, code shown');
      const link = page.locator('#verification-url');
      assert.equal(await link.getAttribute('href'), `${site.url}/device`);

      const form = new URLSearchParams(site.requests.find((r) => r.url === '/api/oauth/device/code').body);
      assert.equal(form.get('username'), debrid.username);
      assert.equal(form.get('password'), debrid.password);
      assert.equal(form.get('client_id'), 'browser-client-id');

      // The user follows the link, which opens the service's page in a new tab, and confirms.
      const [servicePage] = await Promise.all([context.waitForEvent('page'), link.click()]);
      await servicePage.waitForLoadState();
      await servicePage.fill('#code', userCode);
      await servicePage.click('#confirm');
      await servicePage.locator('#result').waitFor();
      assert.equal(await servicePage.locator('#result').textContent(), 'ok');
      await servicePage.close();

      // The settings page notices the new account by itself and shows it in its table.
      await page.locator('#link-done').waitFor({ state: 'visible', timeout: 20000 });
      await page.locator('#notifications .notification', { hasText: 'Compte Debrid-Link lié.' }).waitFor();
      const row = settings.locator('tr[data-account-id]');
      assert.equal(await row.count(), 1);
      assert.equal((await row.locator('.account-username').textContent()).trim(), debrid.username);
      assert.equal((await row.locator('.account-host').textContent()).trim(), '127.0.0.1');
      assert.equal((await row.locator('.account-active').textContent()).trim(), 'oui');
      // "Lié le" is written for people by the server, in its time zone: "20 déc. 2026, 09:03",
      // and so is every table that a refresh brings (a browser without scripts sees the same).
      const frenchDate = /^\d{1,2} [a-zéû]+\.? \d{4}, \d{2}:\d{2}$/;
      assert.match((await row.locator('.account-linked-at').textContent()).trim(), frenchDate);
      const refreshed = await page.request.get('/roroderevoer/table-refresh', { headers: { 'HX-Request': 'true' } });
      const cell = /class="account-linked-at"[^>]*><time datetime="([^"]+)">([^<]*)<\/time>/.exec(await refreshed.text());
      assert.ok(cell, 'the refreshed table has the cell');
      assert.match(cell[1], /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/);
      assert.match(cell[2], frenchDate);
      await checkPage(page, 'settings, account linked');
      const html = await page.content();
      assert.doesNotMatch(html, /browser-access|browser-refresh/);
      assert.ok(!server.stderr().includes(debrid.password), 'the password is never logged');
      assert.ok(await eventually(() => server.stderr().includes('[OAuth2] Compte sauvegardé')));

      // Removing it asks first, then the table is empty again.
      page.once('dialog', (dialog) => dialog.accept());
      await row.locator('button', { hasText: 'Supprimer' }).click();
      await page.locator('#roroderevoer-settings tr.no-accounts').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#roroderevoer-settings tr[data-account-id]').count(), 0);
      await page.locator('#notifications .notification', { hasText: `Compte ${debrid.username} supprimé.` }).waitFor();
    } finally {
      await context.close();
    }
  });

  it('shows a refused linking with its reason and starts again', async () => {
    const { context, page } = await logIn();
    site.refuse = true;
    try {
      await page.goto('/roroderevoer/settings');
      await page.fill('#debrid-username', debrid.username);
      await page.fill('#debrid-password', debrid.password);
      await page.click('#btn-debrid-link');
      await page.locator('#user-code').waitFor({ state: 'visible' });
      const failed = page.locator('#link-failed');
      await failed.waitFor({ state: 'visible', timeout: 20000 });
      assert.equal((await failed.textContent()).trim(), 'La liaison a été refusée sur Debrid-Link.');
      assert.equal(await page.locator('#link-progress').count(), 0, 'no longer "waiting"');
      await checkPage(page, 'accounts, linking refused');
      assert.ok(await eventually(() => server.stderr().includes('[OAuth2] Polling échoué:')));

      await page.click('#btn-link-again');
      assert.equal(await page.locator('#oauth-device-code').count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'debrid-username');
      // The described answer of poll-status stays what it was: no active account.
      const status = await context.request.get('/roroderevoer/poll-status');
      assert.equal(await status.text(), '{"success":false}\n');
    } finally {
      site.refuse = false;
      await context.close();
    }
  });
});
