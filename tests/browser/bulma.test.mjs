// The cut of Bulma that scripts/setup builds (web/cut-bulma.mjs: only the rules the pages can
// use) must look exactly like the whole of Bulma: every page and every state a person brings it
// to (notices of each kind, a refused login, the phone's open menu, a save path being edited and
// the warning about a missing folder, a film's opened actions and its TMDB matches, a job in the
// downloads table) is shot once with the served stylesheet and once with Bulma's complete one
// put in its place, at desktop and phone sizes, in the light and the dark colour scheme (Bulma
// follows prefers-color-scheme), and the two pictures must be the same. A page that starts using
// a rule the cut left out fails here. The film's play page is shot with its video painted over:
// the element draws a spinner of its own from moment to moment, and the home's free space
// figures too, which the other tests' files change from one shot to the next.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, repoRoot, startServer } from './server.mjs';

const account = { email: 'bea@example.com', password: 'a long passphrase', username: 'bea' };
const wholeBulma = path.join(repoRoot, 'web/node_modules/bulma/css/bulma.min.css');
const viewports = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
const schemes = ['light', 'dark'];

const notices = async (page) => {
  await page.evaluate(() => {
    for (const kind of ['is-info', 'is-success', 'is-warning', 'is-danger']) {
      window.varnetto.notify(`Un avis ${kind}`, kind);
    }
  });
};
const openMenu = async (page) => {
  const burger = page.locator('[data-menu-toggle]');
  if (await burger.isVisible()) await burger.click();
};
const refusedLogin = async (page, { viewport, scheme }) => {
  // An address of its own for each pair of shots: the login's throttle would change the message.
  // The fields are filled and the form sent without moving the focus: a field that loses it
  // fades its border back, which two pictures would catch at different moments.
  await page.evaluate((email) => {
    document.querySelector('input[name="email"]').value = email;
    document.querySelector('input[name="password"]').value = 'not the password';
    document.getElementById('login-form').requestSubmit();
  }, `nobody-${viewport.width}-${scheme}@example.com`);
  await page.locator('#login-error').waitFor({ state: 'visible' });
};
const editedPath = async (page) => {
  await page.locator('[data-edit-path]').first().click();
  await page.evaluate(() => {
    document.getElementById('path-create-warning-text').textContent = 'Le dossier n’existe pas.';
    document.getElementById('path-create-warning').classList.remove('is-hidden');
  });
  await page.fill('#path-create-path', 'upload/Nouveau');
};
const openedDetails = async (page) => {
  await page.evaluate(() => {
    for (const details of document.querySelectorAll('details')) details.open = true;
  });
};

// [address, state shown, what brings the page to it]
const shots = [
  ['/login', 'empty'],
  ['/login', 'refused', refusedLogin],
  ['/dashboard', 'empty'],
  ['/dashboard', 'notices', notices],
  ['/dashboard', 'menu open', openMenu],
  ['/downloads', 'a job added'],
  ['/roroderevoer/downloads', 'a job added'],
  ['/settings', 'empty'],
  ['/settings', 'a path edited, a folder missing', editedPath],
  ['/library', 'empty'],
  ['/roroderevoer/settings', 'no account'],
  ['/roroderevoer/linkcollectors', 'empty'],
  ['/films', 'one film'],
  ['/films/1', 'unmatched'],
  ['/films/1', 'actions open', openedDetails],
  ['/films/1/match?title=Am%C3%A9lie', 'matches shown', openedDetails],
  ['/films/1/play', 'video'],
];

// A movie search that knows one film, "Amélie", and nothing else.
function startSearch() {
  const server = http.createServer((request, response) => {
    const query = new URL(request.url, 'http://search').searchParams.get('query');
    const results = query === 'Amélie' ? [{
      id: 194, title: 'Le Fabuleux Destin d’Amélie Poulain', original_title: 'Amélie',
      overview: 'Amélie, une serveuse de Montmartre, décide de faire le bien autour d’elle.',
      vote_average: 7.9, release_date: '2001-04-25',
    }] : [];
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({ page: 1, results, total_pages: 1, total_results: results.length }));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('Bulma cut', () => {
  let server;
  let browser;
  let cookie;
  let search;

  before(async () => {
    search = await startSearch();
    server = await startServer({ env: { VARNETTO_TMDB_URL: `http://127.0.0.1:${search.address().port}` } });
    server.createUser(account);
    fs.mkdirSync(path.join(server.dir, 'upload', 'Film'), { recursive: true });
    fs.writeFileSync(path.join(server.dir, 'upload', 'Film', 'Le.Film.2001.mkv'), 'film');
    browser = await launchBrowser();
    const response = await fetch(`${server.url}/api/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: account.email, password: account.password }),
    });
    assert.equal(response.status, 200);
    cookie = response.headers.get('set-cookie').match(/token=([^;]*)/)[1];
    const scan = await fetch(`${server.url}/api/scan/1`, { headers: { Cookie: `token=${cookie}` } });
    assert.equal(scan.status, 200);
    assert.equal((await scan.json()).unmatched, 1);
    const add = await fetch(`${server.url}/api/download/add`, {
      method: 'POST',
      headers: { Cookie: `token=${cookie}`, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'link=https%3A%2F%2Fhost.example%2Ffilms%2Fle-film.mkv&path_id=1',
    });
    assert.equal(add.status, 200);
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (search) search.close();
  });

  async function shoot({ viewport, scheme, target, prepare }, whole) {
    const context = await browser.newContext({
      baseURL: server.url, viewport, colorScheme: scheme, reducedMotion: 'reduce',
    });
    await context.addCookies([{ name: 'token', value: cookie, url: server.url }]);
    if (whole) {
      await context.route('**/templates/assets/vendor/bulma.min.css',
        (route) => route.fulfill({ path: wholeBulma, contentType: 'text/css' }));
    }
    const page = await context.newPage();
    await page.goto(target);
    await page.waitForLoadState('networkidle');
    if (prepare) {
      await prepare(page, { viewport, scheme });
      await page.waitForLoadState('networkidle');
    }
    // Fields fade their borders in and out with the focus: let such transitions end, or the two
    // pictures catch them at different moments.
    await page.evaluate(() => Promise.all(document.getAnimations()
      .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
      .map((a) => a.finished.catch(() => {}))));
    const picture = await page.screenshot({
      fullPage: true, animations: 'disabled', caret: 'hide', mask: [page.locator('video'), page.locator('.home-disk')],
    });
    await context.close();
    return picture;
  }

  for (const viewport of viewports) {
    for (const scheme of schemes) {
      for (const [target, state, prepare] of shots) {
        const name = `${target} (${state}) at ${viewport.width}×${viewport.height}, ${scheme}`;
        it(`${name} looks as with the whole of Bulma`, async () => {
          const shot = { viewport, scheme, target, prepare };
          const cut = await shoot(shot, false);
          const whole = await shoot(shot, true);
          if (!cut.equals(whole)) {
            const dir = path.join(repoRoot, 'web/test-results');
            fs.mkdirSync(dir, { recursive: true });
            const base = `bulma${target.replace(/[^\w]+/g, '_')}-${state.replace(/\W+/g, '_')}` +
              `-${viewport.width}-${scheme}`;
            fs.writeFileSync(path.join(dir, `${base}-cut.png`), cut);
            fs.writeFileSync(path.join(dir, `${base}-whole.png`), whole);
          }
          assert.ok(cut.equals(whole), `the cut changes how ${name} looks (pictures in web/test-results)`);
        });
      }
    }
  }
});
