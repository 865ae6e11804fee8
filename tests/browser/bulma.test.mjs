// The cut of Bulma that scripts/setup builds (web/bulma.scss: only the modules the pages use)
// must look exactly like the whole of Bulma: every page, at desktop and phone sizes, is shot once
// with the served stylesheet and once with Bulma's complete one put in its place, and the two
// pictures must be the same. A page that starts using a module the cut left out fails here.
// The film pages need a film (its play page is left out: its video element draws a spinner of
// its own from moment to moment): one file is scanned against a stand-in of the movie search that
// finds nothing, which leaves it in the library unmatched.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, repoRoot, startServer } from './server.mjs';

const account = { email: 'bea@example.com', password: 'a long passphrase', username: 'bea' };
const wholeBulma = path.join(repoRoot, 'web/node_modules/bulma/css/bulma.min.css');
const pages = ['/login', '/dashboard', '/downloads', '/settings', '/library',
  '/roroderevoer/settings', '/roroderevoer/linkcollectors', '/roroderevoer/downloads',
  '/films', '/films/1'];
const viewports = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

describe('Bulma cut', () => {
  let server;
  let browser;
  let cookie;

  let search;

  before(async () => {
    search = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end('{"results":[]}');
    });
    await new Promise((resolve) => search.listen(0, '127.0.0.1', resolve));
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
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (search) search.close();
  });

  async function shoot(viewport, target, whole) {
    const context = await browser.newContext({ baseURL: server.url, viewport });
    await context.addCookies([{ name: 'token', value: cookie, url: server.url }]);
    if (whole) {
      await context.route('**/templates/assets/vendor/bulma.min.css',
        (route) => route.fulfill({ path: wholeBulma, contentType: 'text/css' }));
    }
    const page = await context.newPage();
    await page.goto(target);
    await page.waitForLoadState('networkidle');
    const picture = await page.screenshot({ fullPage: true, animations: 'disabled', caret: 'hide' });
    await context.close();
    return picture;
  }

  for (const viewport of viewports) {
    for (const target of pages) {
      it(`${target} at ${viewport.width}×${viewport.height} looks as with the whole of Bulma`, async () => {
        const cut = await shoot(viewport, target, false);
        const whole = await shoot(viewport, target, true);
        if (!cut.equals(whole)) {
          const dir = path.join(repoRoot, 'web/test-results');
          fs.mkdirSync(dir, { recursive: true });
          const base = `bulma${target.replaceAll('/', '_')}-${viewport.width}`;
          fs.writeFileSync(path.join(dir, `${base}-cut.png`), cut);
          fs.writeFileSync(path.join(dir, `${base}-whole.png`), whole);
        }
        assert.ok(cut.equals(whole), `the cut changes how ${target} looks (pictures in web/test-results)`);
      });
    }
  }
});
