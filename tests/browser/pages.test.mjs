// The pages as a person finds them: a logged-out person who opens a bookmarked page is sent to
// the login form and, once logged in, lands on that page (never on another site's); fragment
// addresses opened in the browser come inside the layout with their navigation entry marked,
// while htmx still gets the bare fragment; the old "/dashboard#section" links open their
// section; the phone menu opens and closes. Every page state passes the checks of checks.mjs.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { checkPage, desktop, loggedInPage, phone, submitLogin, watchPage } from './checks.mjs';
import { serverWithAccount } from './server.mjs';

const account = { email: 'page@example.com', password: 'pages are for people', username: 'page' };

describe('pages', () => {
  const app = serverWithAccount(account);

  async function freshPage() {
    const context = await app.browser.newContext({ baseURL: app.server.url, viewport: desktop, reducedMotion: 'reduce' });
    const page = await context.newPage();
    watchPage(page);
    return { context, page };
  }

  it('sends a logged-out navigation to the login form and back to the page asked for', async () => {
    const cases = [
      { asked: '/downloads', lands: '/downloads' },
      { asked: '/settings?tab=1', lands: '/settings?tab=1' },
      { asked: '/roroderevoer/settings', lands: '/roroderevoer/settings' },
    ];
    for (const c of cases) {
      const { context, page } = await freshPage();
      try {
        const response = await page.goto(c.asked);
        assert.equal(response.status(), 200, c.asked);
        const url = new URL(page.url());
        assert.equal(url.pathname, '/login', c.asked);
        assert.equal(url.searchParams.get('next'), c.asked);
        assert.equal(response.request().redirectedFrom().url(), `${app.server.url}${c.asked}`);
        await submitLogin(page, account);
        await page.waitForURL((u) => u.pathname + u.search === c.lands);
        await page.locator('nav[aria-label="Navigation principale"]').waitFor();
      } finally {
        await context.close();
      }
    }
  });

  it('never sends a person to another site after the login', async () => {
    for (const next of ['//evil.example/x', '/\\evil.example', 'https://evil.example/', 'javascript:alert(1)']) {
      const { context, page } = await freshPage();
      try {
        await page.goto(`/login?next=${encodeURIComponent(next)}`);
        await submitLogin(page, account);
        await page.waitForURL('**/dashboard');
        assert.equal(new URL(page.url()).host, new URL(app.server.url).host, next);
      } finally {
        await context.close();
      }
    }
  });

  it('keeps the plain 401 for scripts and htmx', async () => {
    const { context } = await freshPage();
    try {
      for (const headers of [{ Accept: 'application/json' }, { Accept: 'text/html', 'HX-Request': 'true' }, {}]) {
        const response = await context.request.get('/dashboard', { headers, maxRedirects: 0 });
        assert.equal(response.status(), 401, JSON.stringify(headers));
        assert.equal(await response.text(), 'Token manquant ou invalide\n');
      }
      const post = await context.request.post('/api/download/add',
        { form: { link: 'x', path_id: '1' }, headers: { Accept: 'text/html' }, maxRedirects: 0 });
      assert.equal(post.status(), 401);
    } finally {
      await context.close();
    }
  });

  it('shows the login page, also with a refused password', async () => {
    const { context, page } = await freshPage();
    try {
      await page.goto('/login');
      await checkPage(page, 'login');
      await submitLogin(page, { email: account.email, password: 'not the password' });
      await page.locator('#login-error').waitFor({ state: 'visible' });
      await checkPage(page, 'login refused');
    } finally {
      await context.close();
    }
  });

  it('opens fragment addresses inside the layout, on their navigation entry', async () => {
    const { context, page } = await loggedInPage(app.browser, app.server, account);
    const cases = [
      { address: '/settings', nav: 'settings', heading: 'Paramètres', title: 'Paramètres · varnetto' },
      { address: '/library', nav: 'films', heading: 'Bibliothèque', title: 'Bibliothèque · varnetto' },
      { address: '/menuLibary', nav: 'films', heading: 'Bibliothèque', title: 'Bibliothèque · varnetto' },
      { address: '/roroderevoer/settings', nav: 'accounts', heading: 'Comptes Debrid-Link', title: 'Comptes Debrid-Link · varnetto' },
      { address: '/roroderevoer/table-refresh', nav: 'accounts', heading: 'Comptes Debrid-Link', title: 'Comptes Debrid-Link · varnetto' },
      // It does nothing yet of its own, so no entry of the navigation leads there.
      { address: '/roroderevoer/linkcollectors', nav: null, heading: 'Collecteurs de liens', title: 'Collecteurs de liens · varnetto' },
      { address: '/roroderevoer/downloads', nav: 'downloads', heading: 'Téléchargements', title: 'Téléchargements · varnetto' },
      { address: '/dashboard', nav: 'dashboard', heading: 'Tableau de bord', title: 'Tableau de bord · varnetto' },
      { address: '/downloads', nav: 'downloads', heading: 'Téléchargements', title: 'Téléchargements · varnetto' },
    ];
    try {
      for (const c of cases) {
        const response = await page.goto(c.address);
        assert.equal(response.status(), 200, c.address);
        assert.equal(await page.title(), c.title, c.address);
        assert.equal((await page.locator('main h1').first().textContent()).trim(), c.heading, c.address);
        assert.equal(await page.locator('main').count(), 1, `${c.address}: one main`);
        const current = page.locator('nav [aria-current="page"]');
        assert.equal(await current.count(), c.nav ? 1 : 0, c.address);
        if (c.nav) assert.equal(await current.getAttribute('data-nav'), c.nav, c.address);
        await checkPage(page, c.address);

        // htmx asks for the same address and gets the fragment alone.
        const fragment = await context.request.get(c.address, { headers: { 'HX-Request': 'true', Accept: 'text/html' } });
        const html = await fragment.text();
        const isFullPage = c.address === '/dashboard' || c.address === '/downloads';
        assert.equal(/<html/i.test(html), isFullPage, `${c.address}: fragment for htmx`);
      }
    } finally {
      await context.close();
    }
  });

  it('shows a page with the way back for an unknown address', async () => {
    const { context, page } = await loggedInPage(app.browser, app.server, account);
    try {
      const response = await page.goto('/films-that-never-were');
      assert.equal(response.status(), 404);
      assert.equal(await page.title(), 'Page introuvable · varnetto');
      assert.match(await page.locator('main').textContent(), /\/films-that-never-were/);
      await checkPage(page, 'not found');
      await page.click('main a[href="/dashboard"]');
      await page.waitForURL('**/dashboard');
    } finally {
      await context.close();
    }
  });

  it('says what to do when a download cannot start, with a notice that never stands in the way', async () => {
    const { context, page } = await loggedInPage(app.browser, app.server, account, { viewport: phone });
    try {
      await page.goto('/downloads');
      for (const name of ['un', 'deux', 'trois']) {
        await page.fill('#download-link', `https://host.example/${name}.mkv`);
        await page.click('#add-download button[type="submit"]');
        await page.locator('#downloads-table tr.job-row', { hasText: `${name}.mkv` }).waitFor();
      }
      // No Debrid-Link account is linked on this server.
      await page.locator('#downloads-table tr.job-row .job-start').first().click();
      const notice = page.locator('#notifications .notification.is-danger');
      await notice.waitFor();
      assert.equal((await notice.locator('span').textContent()).trim(),
        'Aucun compte Debrid-Link n’est actif : liez un compte pour lancer les téléchargements.');
      assert.equal(await notice.locator('a').getAttribute('href'), '/roroderevoer/settings');
      await checkPage(page, 'downloads, refused start');
      // Every control stays within reach: under a notice, a click goes through to it.
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      for (const control of await page.locator('main button:visible').all()) {
        await control.click({ trial: true, timeout: 2000 });
      }
      await notice.locator('a').click();
      await page.waitForURL('**/roroderevoer/settings');
    } finally {
      await context.close();
    }
  });

  it('opens the "#section" links of the dashboard, typed or followed', async () => {
    const { context, page } = await loggedInPage(app.browser, app.server, account);
    try {
      await page.goto('/dashboard#settings');
      await page.waitForURL('**/settings');
      await page.locator('#settings-page').waitFor();
      await page.goto('/dashboard');
      await page.evaluate(() => { location.hash = 'library'; });  // typed in the address bar
      await page.waitForURL('**/library');
      await page.locator('#library-page').waitFor();
      await page.goBack();
      assert.equal(new URL(page.url()).pathname, '/dashboard');
      await page.locator('#save-path-list').waitFor();
    } finally {
      await context.close();
    }
  });

  it('opens and closes the navigation menu on a phone', async () => {
    const { context, page } = await loggedInPage(app.browser, app.server, account, { viewport: phone });
    try {
      const burger = page.locator('.navbar-burger');
      assert.equal(await page.locator('nav a[data-nav="settings"]').isVisible(), false);
      await burger.click();
      assert.equal(await burger.getAttribute('aria-expanded'), 'true');
      await page.locator('nav a[data-nav="settings"]').waitFor({ state: 'visible' });
      await checkPage(page, 'dashboard, menu open');
      await page.click('nav a[data-nav="settings"]');
      await page.waitForURL('**/settings');
      await page.locator('#settings-page').waitFor();
    } finally {
      await context.close();
    }
  });

  it('serves a favicon', async () => {
    const { context } = await freshPage();
    try {
      const response = await context.request.get('/favicon.ico');
      assert.equal(response.status(), 200);
      assert.match(response.headers()['content-type'], /^image\/svg\+xml/);
    } finally {
      await context.close();
    }
  });
});
