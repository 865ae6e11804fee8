// A real-looking download folder (junk, extras, samples, subtitles, versions, parts, episodes)
// scanned from the library page, at the desktop's size and the phone's: the grid shows exactly
// its films, each once, above the fold, and a film's page its details and its versions.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { checkPage, desktop, loggedInPage, phone } from './checks.mjs';
import { eventually, launchBrowser, startServer } from './server.mjs';

const account = { email: 'cine@example.com', password: 'popcorn forever', username: 'cine' };

const posterPNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEklEQVR4nGN48OABAwMDEwMDAwAVDAH/5yN4MAAAAABJRU5ErkJggg==',
  'base64');

// What the search finds, by the title the scan sends.
const films = {
  Inception: {
    id: 27205, title: 'Inception', original_title: 'Inception', release_date: '2010-07-15',
    vote_average: 8.4, overview: 'Dom Cobb vole des secrets dans les rêves.', poster_path: '/inception.png',
    details: {
      genres: [{ id: 28, name: 'Action' }, { id: 878, name: 'Science-Fiction' }], runtime: 148,
      backdrop_path: '/inception-back.png',
      credits: {
        cast: [{ name: 'Leonardo DiCaprio', character: 'Cobb' }, { name: 'Marion Cotillard', character: 'Mal' }],
        crew: [{ name: 'Emma Thomas', job: 'Producer' }, { name: 'Christopher Nolan', job: 'Director' }],
      },
    },
  },
  'Le Parrain': {
    id: 238, title: 'Le Parrain', original_title: 'The Godfather', release_date: '1972-03-14',
    vote_average: 8.7, overview: 'La famille Corleone.', poster_path: '/parrain.png',
    details: {
      genres: [{ id: 18, name: 'Drame' }], runtime: 175, backdrop_path: null,
      credits: { cast: [{ name: 'Marlon Brando', character: 'Don Vito Corleone' }],
        crew: [{ name: 'Francis Ford Coppola', job: 'Director' }] },
    },
  },
  Amélie: {
    id: 194, title: 'Le Fabuleux Destin d’Amélie Poulain', original_title: 'Amélie',
    release_date: '2001-04-25', vote_average: 7.9, overview: 'Montmartre.', poster_path: '/amelie.png',
    details: { genres: [{ id: 35, name: 'Comédie' }], runtime: 122, backdrop_path: null,
      credits: { cast: [{ name: 'Audrey Tautou', character: 'Amélie' }],
        crew: [{ name: 'Jean-Pierre Jeunet', job: 'Director' }] } },
  },
};

function startFakeTMDB() {
  const tmdb = { searches: [], url: '' };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://fake');
    const json = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === '/3/search/movie') {
      const query = url.searchParams.get('query');
      tmdb.searches.push(query);
      const found = films[query];
      const results = found ? [{ ...found, details: undefined }] : [];
      return json(200, { page: 1, results, total_pages: 1, total_results: results.length });
    }
    const movie = /^\/3\/movie\/(\d+)$/.exec(url.pathname);
    if (movie) {
      const found = Object.values(films).find((f) => String(f.id) === movie[1]);
      return found ? json(200, { id: found.id, ...found.details }) : json(404, { success: false });
    }
    if (/^\/t\/p\/w\d+\/[a-z-]+\.png$/.test(url.pathname)) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(posterPNG);
    }
    json(404, { success: false });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      tmdb.url = `http://127.0.0.1:${server.address().port}`;
      tmdb.close = () => new Promise((done) => { server.closeAllConnections(); server.close(done); });
      resolve(tmdb);
    });
  });
}

// The folder as a person's download folder looks after a while.
function fillFolder(root) {
  const files = {
    '.DS_Store': 'x', 'Thumbs.db': 'x', 'README.txt': 'lisez-moi', 'desktop.ini': 'x',
    'Inception.2010.1080p.BluRay.x264/Inception.2010.1080p.BluRay.x264.mkv': 'a'.repeat(3000),
    'Inception.2010.1080p.BluRay.x264/Inception.2010.1080p.BluRay.x264.fr.srt': '1',
    'Inception.2010.1080p.BluRay.x264/Inception.2010.1080p.BluRay.x264.eng.srt': '1',
    'Inception.2010.1080p.BluRay.x264/movie.nfo': 'x',
    'Inception.2010.1080p.BluRay.x264/cover.jpg': 'x',
    'Inception.2010.1080p.BluRay.x264/Sample/inception-sample.mkv': 'x',
    'Inception.2010.1080p.BluRay.x264/Extras/Making of.mkv': 'x',
    'Inception.2010.2160p.UHD.mkv': 'b'.repeat(5000),
    'Inception.2010.trailer.mp4': 'x',
    'Le Parrain (1972)/Le Parrain (1972) CD1.avi': 'c'.repeat(700),
    'Le Parrain (1972)/Le Parrain (1972) CD2.avi': 'd'.repeat(800),
    'Amélie (2001).mp4': 'e'.repeat(900),
    'Amélie (2001).mp4.part': 'x',
    'Amélie.torrent': 'x',
    'Dark/Saison 1/Dark.S01E01.1080p.mkv': 'x',
    'Dark/Saison 1/Dark.S01E02.1080p.mkv': 'x',
    'Friends 1x02.avi': 'x',
    '@eaDir/Inception.2010.2160p.UHD.mkv/SYNOFILE_THUMB_XL.jpg': 'x',
    '.Trash-1000/files/Vieux.Film.mkv': 'x',
    'Zzz Inconnu 1080p.mkv': 'f'.repeat(100),
  };
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(root, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
}

const expectedTitles = ['Le Fabuleux Destin d’Amélie Poulain', 'Inception', 'Le Parrain', 'Zzz Inconnu'];

for (const [label, size] of [['desktop', desktop], ['phone', phone]]) {
  describe(`a real-looking folder on the ${label}`, () => {
    let tmdb;
    let server;
    let browser;
    let context;
    let page;

    before(async () => {
      tmdb = await startFakeTMDB();
      server = await startServer({
        env: { VARNETTO_TMDB_URL: tmdb.url, VARNETTO_TMDB_IMAGE_URL: `${tmdb.url}/t/p` },
      });
      server.createUser(account);
      browser = await launchBrowser();
      ({ context, page } = await loggedInPage(browser, server, account, { viewport: size }));
      fillFolder(path.join(server.dir, 'upload', 'Film'));
    });

    after(async () => {
      if (context) await context.close();
      if (browser) await browser.close();
      if (server) await server.stop();
      if (tmdb) await tmdb.close();
    });

    it('scans it and shows exactly its films, each once, first on the page', async () => {
      await page.goto('/films');
      await page.getByRole('button', { name: 'Tout analyser' }).click();
      await page.locator('.scan-summary').first().waitFor({ timeout: 30000 });
      const summary = await page.locator('.scan-row', { hasText: 'upload/Film' }).locator('.scan-summary').innerText();
      assert.match(summary, /9 fichiers vus : 5 importés, 3 déjà présents, 1 non identifié/);
      assert.match(summary, /3 épisodes de série écartés/);
      assert.match(summary, /2 sous-titres rattachés/);
      await eventually(async () => (await page.locator('.film-card').count()) === 4, 20000);
      await page.goto('/films?sort=title');
      const titles = await page.locator('.film-card-title').allInnerTexts();
      assert.deepEqual([...titles].sort(), [...expectedTitles].sort());
      // Sorted without their articles: Amélie (fabuleux), Inception, Parrain, Zzz.
      assert.deepEqual(titles, expectedTitles);
      // The grid comes first: the first poster shows without scrolling.
      const box = await page.locator('.film-card img').first().boundingBox();
      assert.ok(box.y + 40 < size.height, `the first poster starts at ${box.y}`);
      await checkPage(page, `library of a real folder (${label})`);
      // The scans as a line that opens their panel.
      await page.locator('.film-scans-line').click();
      await page.getByRole('button', { name: 'Tout analyser' }).waitFor();
      await checkPage(page, `scans panel open (${label})`);
    });

    it('finds films by a word with a typo, by cast and year, and keeps it in the address', async () => {
      await page.goto('/films');
      await page.fill('#film-q', 'incepton');
      await page.waitForURL(/q=incepton/);
      await eventually(async () => (await page.locator('.film-card').count()) === 1);
      await page.fill('#film-q', 'brando 1972');
      await eventually(async () => (await page.locator('.film-card-title').allInnerTexts()).join() === 'Le Parrain');
      await page.fill('#film-q', '');
      await page.selectOption('#film-genre', 'Action');
      await page.waitForURL(/genre=Action/);
      await eventually(async () => (await page.locator('.film-card-title').allInnerTexts()).join() === 'Inception');
      await page.selectOption('#film-resolution', '4k');
      await page.waitForURL(/resolution=4k/);
      await page.goBack();
      await page.waitForURL((url) => !url.search.includes('resolution=4k'));
      await eventually(async () => (await page.locator('#film-resolution').inputValue()) === '');
      await checkPage(page, `library filtered (${label})`);
    });

    it('shows a film with its details and versions, the largest playable first', async () => {
      await page.goto('/films?q=inception');
      await page.locator('.film-card', { hasText: 'Inception' }).click();
      await page.locator('h1', { hasText: 'Inception' }).waitFor();
      const text = await page.locator('.film-details').innerText();
      for (const detail of ['2 h 28 min', 'Action, Science-Fiction', 'Christopher Nolan', 'Leonardo DiCaprio', 'Cobb']) {
        assert.ok(text.includes(detail), `${detail} in ${text}`);
      }
      const versions = await page.locator('.film-version').allInnerTexts();
      assert.equal(versions.length, 2);
      assert.match(versions[0], /4K.*Lue par défaut/s);
      assert.match(versions[1], /1080p/);
      assert.match(versions[1], /Sous-titres : anglais, français|Sous-titres : français, anglais/);
      await page.locator('.film-backdrop img').waitFor();
      assert.ok(await page.locator('.film-backdrop img').evaluate((img) => img.complete && img.naturalWidth === 2));
      await checkPage(page, `film with versions (${label})`);
    });

    it('lists the films to review with the candidates’ posters', async () => {
      await page.goto('/films/review');
      await page.locator('.film-review').first().waitFor();
      await checkPage(page, `review queue (${label})`);
    });
    it('ignores a file for good until it is let back in', async () => {
      await page.goto('/films?q=zzz');
      await page.locator('.film-card', { hasText: 'Zzz Inconnu' }).click();
      await page.getByText('Retirer de la bibliothèque').click();
      await page.getByRole('button', { name: 'Ignorer ce fichier' }).click();
      await page.waitForURL(/notice=ignored/);
      await page.goto('/films/ignored');
      await page.locator('.film-ignored .film-file', { hasText: 'Zzz Inconnu 1080p.mkv' }).waitFor();
      await checkPage(page, `ignored files (${label})`);
      await page.goto('/films');
      await page.locator('.film-scans-line').click();
      await page.getByRole('button', { name: 'Tout analyser' }).click();
      await page.locator('.scan-summary').first().waitFor({ timeout: 30000 });
      await page.goto('/films');
      assert.equal(await page.locator('.film-card', { hasText: 'Zzz' }).count(), 0);
      await page.goto('/films/ignored');
      await page.getByRole('button', { name: /Réautoriser/ }).click();
      await page.getByText('n’est plus ignoré').waitFor();
    });

  });
}
