// A library of 154 films, as a person goes through it: the search is the first stop after the
// navigation, the grid loads more cards as it scrolls, and Back from a film brings every card
// back where it was, on the desktop and on the phone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { desktop, loggedInPage, phone } from './checks.mjs';
import { startEmptySearch } from './fake_tmdb.mjs';
import { eventually, launchBrowser, startServer } from './server.mjs';

const account = { email: 'grille@example.com', password: 'grid pass', username: 'grille' };
const filmCount = 154;

describe('the films grid', () => {
  let tmdb;
  let server;
  let browser;
  let context;
  let page;

  before(async () => {
    tmdb = await startEmptySearch();
    server = await startServer({ env: { VARNETTO_TMDB_URL: tmdb.url } });
    server.createUser(account);
    const folder = path.join(server.dir, 'upload', 'Film');
    fs.mkdirSync(folder, { recursive: true });
    for (let i = 0; i < filmCount; ++i) {
      fs.writeFileSync(path.join(folder, `Film numero ${String(i).padStart(3, '0')} (${1950 + (i % 70)}).mkv`), 'x'.repeat(100 + i));
    }
    browser = await launchBrowser();
    ({ context, page } = await loggedInPage(browser, server, account));
    const started = await context.request.post('/films/scans', { headers: { 'HX-Request': 'true' } });
    assert.equal(started.status(), 200);
    assert.ok(await eventually(async () => {
      const res = await context.request.get('/films');
      return (await res.text()).includes(`${filmCount} films`);
    }, 60000), 'the scan imported every film');
  });

  after(async () => {
    if (context) await context.close();
    if (browser) await browser.close();
    if (server) await server.stop();
    if (tmdb) await tmdb.close();
  });

  const cards = () => page.locator('#film-results a.film-card');

  for (const [label, size] of [['desktop', desktop], ['phone', phone]]) {
    it(`puts the search first after the navigation (${label})`, async () => {
      await page.setViewportSize(size);
      await page.goto('/films');
      const stops = [];
      for (let i = 0; i < 30; ++i) {
        await page.keyboard.press('Tab');
        const stop = await page.evaluate(() => {
          const e = document.activeElement;
          return { id: e.id, inNav: !!e.closest('nav'), skip: e.classList.contains('varnetto-skip') };
        });
        stops.push(stop);
        if (!stop.inNav && !stop.skip) break;
      }
      assert.equal(stops.at(-1).id, 'film-q', `the first stop past the navigation: ${JSON.stringify(stops)}`);
    });

    it(`brings every card back where it was after Back from a film (${label})`, async () => {
      await page.setViewportSize(size);
      await page.goto('/films');
      // Scrolled to the end, the grid loads the next pages by itself.
      assert.ok(await eventually(async () => {
        const more = page.locator('#film-more a');
        if (await more.count()) await more.scrollIntoViewIfNeeded().catch(() => {});
        return (await cards().count()) === filmCount;
      }, 30000), `every card loaded (${await cards().count()}, ${page.url()})`);
      assert.match(page.url(), /\/films\?page=3$/, 'the address says how far the grid goes');
      const chosen = cards().nth(140);
      await chosen.scrollIntoViewIfNeeded();
      await page.evaluate(() => window.scrollBy(0, -100));
      const before = await page.evaluate(() => window.scrollY);
      const href = await chosen.getAttribute('href');
      await chosen.click();
      await page.waitForURL(`**${href}`);
      await page.goBack();
      await page.waitForLoadState('load');
      assert.equal(await cards().count(), filmCount, 'every card is back');
      assert.ok(await eventually(async () => Math.abs(await page.evaluate(() => window.scrollY) - before) <= 2, 5000),
        `back at ${before} px, not ${await page.evaluate(() => window.scrollY)}`);
      assert.ok(await page.locator(`a.film-card[href="${href}"]`).isVisible());
      const box = await page.locator(`a.film-card[href="${href}"]`).boundingBox();
      assert.ok(box.y >= 0 && box.y < size.height, `the film left is in view (${box.y})`);
    });
  }
});
