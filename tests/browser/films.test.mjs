// The film library as a person uses it: from an empty library, a folder is scanned from the
// library page, the progress shows while it runs, the film appears with its poster, is found by
// the live search, opened, and played (the video element gets its file by byte ranges).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { checkPage, loggedInPage } from './checks.mjs';
import { makeFilm } from './media.mjs';
import { eventually, launchBrowser, startServer } from './server.mjs';

const account = { email: 'cine@example.com', password: 'popcorn forever', username: 'cine' };

// A 2×3 grey PNG: a poster the browser can decode.
const posterPNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEklEQVR4nGN48OABAwMDEwMDAwAVDAH/5yN4MAAAAABJRU5ErkJggg==',
  'base64');

// The movie search and the image service, as far as this walk goes. The search answers slowly
// so that the scan's progress can be seen.
function startFakeTMDB() {
  const tmdb = { searches: [], url: '' };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://fake');
    if (url.pathname === '/3/search/movie') {
      tmdb.searches.push({ query: url.searchParams.get('query'), year: url.searchParams.get('year') });
      const results = url.searchParams.get('query') === 'Amélie' ? [{
        id: 194, title: 'Le Fabuleux Destin d’Amélie Poulain', original_title: 'Amélie',
        overview: 'Amélie, une serveuse de Montmartre, décide de faire le bien autour d’elle.',
        vote_average: 7.9, release_date: '2001-04-25', poster_path: '/amelie.png',
      }] : [];
      setTimeout(() => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ page: 1, results, total_pages: 1, total_results: results.length }));
      }, 700);
      return;
    }
    if (url.pathname === '/t/p/w342/amelie.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(posterPNG);
      return;
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"success":false}');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      tmdb.url = `http://127.0.0.1:${server.address().port}`;
      tmdb.close = () => new Promise((done) => { server.closeAllConnections(); server.close(done); });
      resolve(tmdb);
    });
  });
}

describe('film library', () => {
  let tmdb;
  let server;
  let browser;
  let context;
  let page;
  const fileAnswers = [];  // statuses of the answers to the video element's requests

  before(async () => {
    tmdb = await startFakeTMDB();
    server = await startServer({
      env: { VARNETTO_TMDB_URL: tmdb.url, VARNETTO_TMDB_IMAGE_URL: `${tmdb.url}/t/p` },
    });
    server.createUser(account);
    browser = await launchBrowser();
    ({ context, page } = await loggedInPage(browser, server, account));
    page.on('response', (response) => {
      if (/\/films\/\d+\/file$/.test(new URL(response.url()).pathname)) {
        fileAnswers.push(response.status());
      }
    });
  });

  after(async () => {
    if (context) await context.close();
    if (browser) await browser.close();
    if (server) await server.stop();
    if (tmdb) await tmdb.close();
  });

  it('explains an empty library, scans a folder and shows its progress', async () => {
    await page.click('nav a[data-nav="films"]');
    await page.waitForURL('**/films');
    await page.getByText('Votre bibliothèque est vide').waitFor();
    await checkPage(page, 'empty library');

    const film = path.join(server.dir, 'upload', 'Film');
    makeFilm('h264-aac-mp4', path.join(film, 'Amélie (2001).mp4'));
    fs.writeFileSync(path.join(film, 'Zzz.Inconnu.1080p.WEBDL.mkv'), 'x');
    const row = page.locator('.scan-row', { hasText: 'upload/Film' });
    await row.getByRole('button', { name: /Analyser/ }).click();
    await row.locator('.scan-state', { hasText: 'Analyse en cours' }).waitFor();
    await checkPage(page, 'scan running');
    await row.locator('.scan-summary').waitFor({ timeout: 20000 });
    assert.match(await row.locator('.scan-summary').innerText(),
      /2 fichiers vus : 1 importé, 0 déjà présent, 1 non identifié, 0 en échec/);
    // The year went with the search, and release tags stayed out of it. (The searches go out
    // side by side, so their order is not the walk's.)
    const searches = [...tmdb.searches].sort((a, b) => a.query.localeCompare(b.query));
    assert.deepEqual(searches, [
      { query: 'Amélie', year: '2001' },
      { query: 'Zzz Inconnu', year: null },
    ]);
  });

  it('shows the film with its poster and finds it by a live search', async () => {
    const card = page.locator('.film-card', { hasText: 'Le Fabuleux Destin' });
    await card.waitFor();  // the grid refreshed itself once the scan was over
    const poster = card.locator('img.film-poster');
    // The poster comes after the rows, from the server's own queue: until it is kept the card
    // shows the placeholder, and the page shows the poster from its next load on.
    const loaded = () => poster.evaluate((img) => new Promise((done) => {
      if (img.complete) return done(img.naturalWidth);
      img.addEventListener('load', () => done(img.naturalWidth), { once: true });
      img.addEventListener('error', () => done(0), { once: true });
    }));
    for (let tries = 0; tries < 50 && (await loaded()) !== 2; tries++) {
      await new Promise((done) => setTimeout(done, 100));
      await page.reload();
      await card.waitFor();
    }
    assert.equal(await poster.evaluate((img) => img.naturalWidth), 2);
    await checkPage(page, 'library with films');

    await page.fill('#film-q', 'amél');
    await page.waitForURL(/q=am%C3%A9l/);
    await eventually(async () => (await page.locator('.film-card').count()) === 1);
    assert.match(await page.locator('.film-card').innerText(), /Fabuleux Destin/);
    assert.match(await page.locator('.film-count').innerText(), /1 film/);
    await page.selectOption('#film-filter', '1');
    await page.getByText('Aucun film ne correspond').waitFor();
    await page.selectOption('#film-filter', '');
    await page.locator('.film-card', { hasText: 'Le Fabuleux Destin' }).waitFor();
  });

  it('opens the film and plays it through byte ranges', async () => {
    await page.locator('.film-card', { hasText: 'Le Fabuleux Destin' }).click();
    await page.locator('h1', { hasText: 'Le Fabuleux Destin' }).waitFor();
    assert.match(await page.locator('.film-facts').first().innerText(), /2001/);
    assert.match(await page.locator('.film-facts').first().innerText(), /Amélie \(2001\)\.mp4/);
    await checkPage(page, 'film details');
    // The confirmations open in place, and read as well as the rest.
    await page.getByText('Retirer de la bibliothèque').click();
    await page.getByRole('button', { name: 'Confirmer le retrait' }).waitFor();
    await page.getByText('Identifier à nouveau').click();
    await page.fill('#match-title', 'Amélie');
    await page.getByRole('button', { name: 'Rechercher' }).click();
    await page.locator('.film-match', { hasText: 'Fabuleux Destin' }).waitFor();
    await checkPage(page, 'film details with its actions open');

    await page.getByRole('link', { name: 'Lire' }).click();
    await page.locator('video#film-video').waitFor();
    await page.evaluate(() => document.getElementById('film-video').play().catch(() => {}));
    await eventually(() => fileAnswers.includes(206));
    assert.ok(fileAnswers.includes(206), `answers to the video element: ${fileAnswers}`);
    assert.ok(await page.getByRole('link', { name: 'Télécharger le fichier' }).isVisible());
    await checkPage(page, 'player');
  });
});
