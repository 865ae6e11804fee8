// Downloads in the v2 dialect (the default) as a person goes through them: an account linked
// without a password, shown with its name and premium state at the service; two links pasted
// together and started at once; both copied into the chosen folder with their progress, measured
// speed and time left on the page while it refreshes itself; then both films in the library.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { checkPage, loggedInPage, phone } from './checks.mjs';
import { startFakeDebridLink } from './fake_debridlink.mjs';
import { startEmptySearch } from './fake_tmdb.mjs';
import { eventually, launchBrowser, startServer } from './server.mjs';

const account = { email: 'copy@example.com', password: 'copies pass', username: 'cp', name: 'CP' };
const links = ['https://host.example/a/Alpha.Centauri.2001.mkv', 'https://host.example/b/Beta.Pictoris.2002.mkv'];
const size = 6 * 1024 * 1024;

describe('downloads copied into the library', () => {
  let fake;
  let search;
  let server;
  let browser;
  let context;
  let page;

  before(async () => {
    fake = await startFakeDebridLink({ dialect: 'v2' });
    fake.state.linkStatus = 'downloaded';
    fake.state.fileSize = size;
    fake.state.rate = 1024 * 1024;  // a few seconds a file: the page shows the copy going on
    search = await startEmptySearch();
    server = await startServer({
      env: {
        VARNETTO_DEBRIDLINK_SITE_URL: fake.state.base,
        VARNETTO_DEBRIDLINK_API_URL: `${fake.state.base}/api/v2/`,
        VARNETTO_TMDB_URL: search.url,
      },
    });
    server.createUser(account);
    browser = await launchBrowser();
    ({ context, page } = await loggedInPage(browser, server, account));
  });

  after(async () => {
    if (context) await context.close();
    if (browser) await browser.close();
    if (server) await server.stop();
    if (search) await search.close();
    if (fake) await fake.close();
  });

  it('links an account without a password and shows it as the service knows it', async () => {
    await page.goto('/settings');
    const settings = page.locator('#roroderevoer-settings');
    await settings.locator('tr.no-accounts').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#debrid-password').count(), 0, 'no password is asked for');
    await page.click('#btn-debrid-link');
    await page.locator('#user-code').waitFor({ state: 'visible' });
    const code = fake.state.requests.find((r) => r.path === '/api/oauth/device/code');
    const form = new URLSearchParams(code.body);
    assert.equal(form.get('password'), null);
    assert.equal(form.get('grant_type'), null);
    assert.ok(await eventually(async () => {
      await page.goto('/settings');
      return (await page.locator('.account-service-name').count()) === 1;
    }, 15000), 'the account is listed');
    assert.equal((await page.locator('.account-service-name').textContent()).trim(), 'compte-debrid');
    assert.equal((await page.locator('.account-username').textContent()).trim(), 'compte-debrid');
    assert.equal((await page.locator('.account-premium').textContent()).trim(), 'Premium');
    await page.locator('.account-premium-until').waitFor();
    await checkPage(page, 'settings, v2 account');
  });

  it('copies two links added together and finds both films in the library', async () => {
    await page.goto('/downloads');
    assert.equal(await page.isChecked('#download-start'), true, 'starting at once is the default');
    await page.fill('#download-link', links.join('\n'));
    await page.click('#add-download button[type="submit"]');
    const rowOf = (url) => page.locator('#downloads-table tr.job-row', { hasText: url });
    for (const url of links) await rowOf(url).waitFor();
    assert.equal(fake.state.requests.filter((r) => r.path === '/api/v2/downloader/add').length, 2);

    // While copying: bytes that grow with each refresh, a measured speed and the time left.
    const first = rowOf(links[0]);
    assert.ok(await eventually(async () => (await first.getAttribute('data-copy')) === 'copying', 15000),
      'the copy starts');
    assert.ok(await eventually(async () => /\/s$/.test((await first.locator('.job-speed').innerText()).trim()), 10000),
      'a measured speed is shown');
    const bytesAt = async () => (await first.locator('.job-copy-bytes').textContent()).trim();
    const before = await bytesAt();
    assert.ok(await eventually(async () => (await bytesAt()) !== before, 10000), 'the progress moves on');
    await first.locator('.job-time-left').waitFor();
    assert.match(await first.locator('.job-copy-text').textContent(), /Copie en cours/);
    await checkPage(page, 'downloads, copying');
    if (process.env.VARNETTO_SHOTS) {
      await page.screenshot({ path: `${process.env.VARNETTO_SHOTS}/copying-1280.png`, fullPage: true });
    }
    await page.setViewportSize(phone);
    await checkPage(page, 'downloads, copying, phone');
    if (process.env.VARNETTO_SHOTS) {
      await page.screenshot({ path: `${process.env.VARNETTO_SHOTS}/copying-390.png`, fullPage: true });
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    for (const url of links) {
      assert.ok(await eventually(async () => (await rowOf(url).getAttribute('data-copy')) === 'done', 30000),
        `${url} copied`);
      await rowOf(url).locator('a.job-film').waitFor();
      assert.equal((await rowOf(url).locator('.job-speed').innerText()).trim(), '', 'no speed once copied');
    }
    await checkPage(page, 'downloads, copied');
    for (const url of links) {
      const file = path.join(server.dir, 'upload', 'Film', url.split('/').pop());
      assert.equal(fs.statSync(file).size, size, `${file} is whole`);
    }
    assert.equal(fake.state.links.length, 2, 'the links stay in the list at the service');

    await rowOf(links[1]).locator('a.job-film').click();
    await page.waitForURL('**/films/*');
    assert.match(await page.locator('h1').first().textContent(), /Beta Pictoris/);
    await page.goto('/films');
    for (const title of ['Alpha Centauri', 'Beta Pictoris']) {
      await page.locator('main', { hasText: title }).first().waitFor();
    }
    await checkPage(page, 'films, both copied');
  });

  it('pauses a copy where it is, resumes it with a Range, and says when a file is not a film', async () => {
    await page.goto('/downloads');
    const paused = 'https://host.example/c/Gamma.Draconis.2003.mkv';
    fake.state.rate = 256 * 1024;
    await page.fill('#download-link', paused);
    await page.click('#add-download button[type="submit"]');
    const row = page.locator('#downloads-table tr.job-row', { hasText: paused });
    assert.ok(await eventually(async () => (await row.getAttribute('data-copy')) === 'copying', 15000),
      'the copy starts');
    await row.locator('.job-pause').click();
    assert.ok(await eventually(async () => (await row.getAttribute('data-status')) === 'paused', 10000),
      'the job is paused');
    await row.locator('.job-copy-label-paused').waitFor({ state: 'visible' });
    await row.locator('.job-resume').waitFor({ state: 'visible' });
    const part = path.join(server.dir, 'upload', 'Film', 'Gamma.Draconis.2003.mkv.part');
    const held = fs.statSync(part).size;
    assert.ok(held > 0 && held < size, `the part stays (${held} bytes)`);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(fs.statSync(part).size, held, 'nothing more comes while paused');
    await checkPage(page, 'downloads, copy paused');

    fake.state.rate = 0;
    await row.locator('.job-resume').click();
    assert.ok(await eventually(async () => (await row.getAttribute('data-copy')) === 'done', 30000),
      'the resumed copy ends');
    const file = path.join(server.dir, 'upload', 'Film', 'Gamma.Draconis.2003.mkv');
    assert.equal(fs.statSync(file).size, size, 'the file is whole');
    const asked = fake.state.requests.filter((r) => r.path.startsWith('/dl/') && r.range !== '');
    assert.ok(asked.some((r) => r.range === `bytes=${held}-`), `resumed from the part's end: ${JSON.stringify(asked)}`);

    const notFilm = 'https://host.example/d/notes.txt';
    await page.fill('#download-link', notFilm);
    await page.click('#add-download button[type="submit"]');
    const other = page.locator('#downloads-table tr.job-row', { hasText: notFilm });
    assert.ok(await eventually(async () => (await other.getAttribute('data-copy')) === 'copied', 30000),
      'copied, not in the library');
    assert.match(await other.locator('.job-copy-error').textContent(), /pas ajouté à la bibliothèque : /);
    await other.locator('.job-label-copy-copied').waitFor({ state: 'visible' });
    assert.equal(await other.locator('a.job-film').count(), 0, 'no film to see');
    await checkPage(page, 'downloads, copied but not a film');
    await page.setViewportSize(phone);
    await checkPage(page, 'downloads, paused and copied, phone');
    if (process.env.VARNETTO_SHOTS) {
      await page.screenshot({ path: `${process.env.VARNETTO_SHOTS}/copy-states-390.png`, fullPage: true });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
