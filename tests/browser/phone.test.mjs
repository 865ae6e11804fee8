// The film pages on a phone, with a title as long as a real release's: the title wraps in the
// breadcrumb and the heading instead of pushing the page sideways, in a window of the phone's
// width and in a phone's own layout (isMobile: the page laid out at the width its viewport asks).
// And the address of the scans panel, opened as a page, leads to the library it belongs to.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { checkPage, loggedInPage, phone } from './checks.mjs';
import { startEmptySearch } from './fake_tmdb.mjs';
import { launchBrowser, startServer } from './server.mjs';

const account = { email: 'phone@example.com', password: 'a small screen' };
const release = 'La.Tres.Longue.Histoire.Du.Film.Dont.Le.Nom.Ne.Tient.Pas.Sur.Une.Ligne.2003.1080p.mkv';

// How far the page reaches past the window, in CSS pixels (0: no sideways scroll).
function overflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}

describe('film pages on a phone', () => {
  let search;
  let server;
  let browser;
  let context;
  let page;
  let film;

  before(async () => {
    search = await startEmptySearch();
    server = await startServer({ env: { VARNETTO_TMDB_URL: search.url } });
    server.createUser(account);
    browser = await launchBrowser();
    ({ context, page } = await loggedInPage(browser, server, account));
    // The first save path of a new database.
    const folder = path.join(server.dir, 'upload', 'Film');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, release), 'film');
    const scan = await context.request.get('/api/scan/1');
    assert.equal(scan.status(), 200, await scan.text());
    film = (await (await context.request.get('/films')).text()).match(/href="(\/films\/\d+)"/)[1];
  });

  after(async () => {
    if (context) await context.close();
    if (browser) await browser.close();
    if (server) await server.stop();
    if (search) await search.close();
  });

  it('wraps a long title instead of scrolling sideways', async () => {
    const onPhone = await browser.newContext({
      baseURL: server.url, storageState: await context.storageState(), viewport: phone,
      isMobile: true, hasTouch: true,
    });
    try {
      const mobile = await onPhone.newPage();
      for (const address of [film, `${film}/play`]) {
        await page.goto(address);
        assert.match(await page.locator('.breadcrumb').innerText(), /La Tres Longue Histoire/, address);
        await checkPage(page, address);
        await mobile.goto(address);
        assert.equal(await overflow(mobile), 0, `${address} in a phone's layout`);
      }
    } finally {
      await onPhone.close();
    }
  });

  it('sends the scans panel, opened as a page, to the library', async () => {
    const answer = await page.goto('/films/scans');
    assert.equal(answer.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/films');
    assert.equal((await page.locator('main h1').first().textContent()).trim(), 'Bibliothèque');
    // htmx still gets the panel alone.
    const panel = await context.request.get('/films/scans', { headers: { 'HX-Request': 'true', Accept: 'text/html' } });
    const html = await panel.text();
    assert.match(html, /id="scan-panel"/);
    assert.doesNotMatch(html, /<html/i);
  });
});
