// lighthouse.mjs: Lighthouse's performance, accessibility, best-practices and SEO scores of every page
// a person opens, for a person to run by hand (the test run does not depend on it):
//
//     node tests/browser/lighthouse.mjs            # builds nothing; uses build/debug's binary
//     VARNETTO_BIN=build/release/src/main/varnetto node tests/browser/lighthouse.mjs
//
// It installs lighthouse 12.2.3 once into build/lighthouse (npm, kept out of web/ so that the
// tests never need it), starts the server as the browser tests do (a fresh directory, its own
// database, a test account) with stand-ins for Debrid-Link and the movie search, and gives it
// what a person's pages show: a linked account, a scanned film, a finished download (whose
// stream page is audited too). It audits each page with the session cookie, in Lighthouse's
// mobile and desktop settings, with Debian's chromium; it prints one line per page with the
// scores and the paint timings, the audits that cost points under the minimum, and exits 1 when
// a score is under 98.
//
// LIGHTHOUSE_FORMS=mobile audits one form only; LIGHTHOUSE_PAGES=/login,/films those pages only;
// LIGHTHOUSE_AUDITS=all lists, on every page, the audits that cost points and what they name.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { startFakeDebridLink } from './fake_debridlink.mjs';
import { startEmptySearch } from './fake_tmdb.mjs';
import { chromiumPath, eventually, repoRoot, startServer } from './server.mjs';

const version = '12.2.3';
const minimum = 98;
const categories = ['performance', 'accessibility', 'best-practices', 'seo'];
const timings = [
  ['first-contentful-paint', 'FCP', (v) => `${(v / 1000).toFixed(1)} s`],
  ['largest-contentful-paint', 'LCP', (v) => `${(v / 1000).toFixed(1)} s`],
  ['total-blocking-time', 'TBT', (v) => `${Math.round(v)} ms`],
  ['cumulative-layout-shift', 'CLS', (v) => v.toFixed(3)],
];
const everyAudit = process.env.LIGHTHOUSE_AUDITS === 'all';
const account = { email: 'lighthouse@example.com', password: 'a page for everyone' };
const link = 'https://host.example/films/big-buck-bunny.mkv';

function installLighthouse() {
  const dir = path.join(repoRoot, 'build', 'lighthouse');
  const installed = path.join(dir, 'node_modules', 'lighthouse', 'package.json');
  if (fs.existsSync(installed) && JSON.parse(fs.readFileSync(installed, 'utf8')).version === version) {
    return dir;
  }
  fs.mkdirSync(dir, { recursive: true });
  if (!fs.existsSync(path.join(dir, 'package.json'))) {
    fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"varnetto-lighthouse","private":true}\n');
  }
  const run = spawnSync('npm', ['i', '-E', `lighthouse@${version}`, '--no-audit', '--no-fund'],
    { cwd: dir, stdio: 'inherit' });
  if (run.status !== 0) throw new Error(`npm could not install lighthouse@${version}`);
  return dir;
}

async function sessionCookie(server) {
  const answer = await fetch(`${server.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(account),
  });
  const cookie = (answer.headers.get('set-cookie') || '').split(';')[0];
  if (answer.status !== 200 || !cookie.startsWith('token=')) {
    throw new Error(`login failed: ${answer.status} ${await answer.text()}`);
  }
  return cookie;
}

// Links a Debrid-Link account, scans two films and finishes one download; gives the pages to audit.
async function fillPages(server, fake, cookie) {
  const ask = async (address, options = {}) => {
    const answer = await fetch(`${server.url}${address}`,
      { ...options, headers: { Cookie: cookie, ...(options.headers || {}) } });
    if (answer.status >= 300) throw new Error(`${address}: ${answer.status} ${await answer.text()}`);
    return answer.text();
  };
  const form = (fields) => ({
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
  await ask('/roroderevoer/settings', form({ username: 'someone', password: 'service pass' }));
  const linked = await eventually(async () =>
    JSON.parse(await ask('/roroderevoer/poll-status')).success === true, 15000);
  if (!linked) throw new Error('the Debrid-Link account was not linked');

  // The first save path, which a new database holds.
  fs.mkdirSync(path.join(server.dir, 'upload', 'Film'), { recursive: true });
  for (const name of ['Le.Film.2001.mkv', 'Un.Autre.Film.1999.mkv']) {
    fs.writeFileSync(path.join(server.dir, 'upload', 'Film', name), 'film');
  }
  await ask('/api/scan/1');
  const film = (await ask('/films')).match(/href="\/films\/(\d+)"/)[1];

  await ask('/api/download/add', form({ link, path_id: '1' }));
  const id = (await ask('/api/download/all')).match(/data-job-id="(\d+)"/)[1];
  await ask(`/api/download/start/${id}`, { method: 'POST' });
  fake.state.linkStatus = 'downloaded';
  const done = await eventually(async () =>
    (await ask('/api/download/all')).includes('data-status="downloaded"'), 20000);
  if (!done) throw new Error('the download did not finish');

  // Every page of the route table a person can open; "/films/scans" sends a person to "/films".
  return ['/login', '/dashboard', '/dashboard/activity', '/downloads', '/roroderevoer/downloads', `/stream/${id}`,
    '/films', '/films?q=film', `/films/${film}`, `/films/${film}/match?title=Le%20Film`,
    `/films/${film}/play`, '/library', '/menuLibary', '/settings', '/roroderevoer/settings',
    '/roroderevoer/table-refresh', '/roroderevoer/linkcollectors', '/users', '/films/review',
    '/films/ignored'];
}

// A timing as the table shows it, or a dash where Lighthouse could not measure it.
function shown(audit, show) {
  return audit.numericValue === undefined ? '–' : show(audit.numericValue);
}

// The resources or elements an audit names, one per line.
function itemsOf(audit) {
  const items = (audit.details && audit.details.items) || [];
  return items.slice(0, 8).map((item) => {
    const what = item.url || (item.node && item.node.snippet) || '';
    const saving = item.wastedBytes ? ` ${Math.round(item.wastedBytes / 1024)} KiB` : '';
    return what ? `\n        ${String(what).slice(0, 110)}${saving}` : '';
  }).join('');
}

function auditsUnderMinimum(lhr, category) {
  return lhr.categories[category].auditRefs
    .map((ref) => lhr.audits[ref.id])
    .filter((a) => (a.score !== null && a.score < 1 && a.scoreDisplayMode !== 'informative' &&
      a.scoreDisplayMode !== 'notApplicable'))
    .map((a) => `${a.id} (${a.displayValue || a.title})` + (everyAudit ? itemsOf(a) : ''));
}

async function main() {
  const dir = installLighthouse();
  const requireHere = createRequire(path.join(dir, 'package.json'));
  const lighthouse = (await import(pathToFileURL(requireHere.resolve('lighthouse')).href)).default;
  const chromeLauncher = await import(pathToFileURL(requireHere.resolve('chrome-launcher')).href);
  const desktopConfig = (await import(pathToFileURL(
    path.join(dir, 'node_modules', 'lighthouse', 'core', 'config', 'desktop-config.js')).href)).default;
  const forms = [['mobile', undefined], ['desktop', desktopConfig]]
    .filter(([form]) => !process.env.LIGHTHOUSE_FORMS || process.env.LIGHTHOUSE_FORMS.includes(form));

  const fake = await startFakeDebridLink();
  const search = await startEmptySearch();
  const server = await startServer({
    env: {
      VARNETTO_DEBRIDLINK_SITE_URL: fake.state.base,
      VARNETTO_DEBRIDLINK_API_URL: `${fake.state.base}/api/v2/`,
      VARNETTO_TMDB_URL: search.url,
      VARNETTO_DEBRIDLINK_DIALECT: 'described',
    },
  });
  const chrome = await chromeLauncher.launch({
    chromePath: chromiumPath(),
    chromeFlags: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  let failed = false;
  try {
    server.createUser(account);
    const cookie = await sessionCookie(server);
    const pages = await fillPages(server, fake, cookie);
    console.log(`lighthouse ${version}, chromium headless; minimum ${minimum}`);
    console.log(`${'page'.padEnd(30)}${'form'.padEnd(8)}perf  a11y  b-p   seo   ` +
      timings.map(([, name]) => name.padEnd(8)).join(''));
    const only = (process.env.LIGHTHOUSE_PAGES || '').split(',').filter(Boolean);
    for (const address of pages.filter((a) => only.length === 0 || only.includes(a))) {
      for (const [form, config] of forms) {
        const flags = {
          port: chrome.port,
          onlyCategories: categories,
          output: 'json',
          logLevel: 'error',
          extraHeaders: address === '/login' ? {} : { Cookie: cookie },
        };
        const { lhr } = await lighthouse(`${server.url}${address}`, flags, config);
        if (lhr.runtimeError) console.log(`    ${lhr.runtimeError.message}`);
        const scores = categories.map((c) => Math.round(lhr.categories[c].score * 100));
        const low = scores.some((s) => s < minimum);
        failed = failed || low;
        console.log(`${address.padEnd(30)}${form.padEnd(8)}` +
          scores.map((s) => String(s).padEnd(6)).join('') +
          timings.map(([id, , show]) => shown(lhr.audits[id], show).padEnd(8)).join('') +
          (low ? '< minimum' : ''));
        for (const c of categories) {
          const under = Math.round(lhr.categories[c].score * 100) < minimum;
          if (!everyAudit && !under) continue;
          for (const audit of auditsUnderMinimum(lhr, c)) console.log(`    ${c}: ${audit}`);
        }
        const shifts = lhr.audits['layout-shifts'];
        if (everyAudit && shifts && shifts.details && shifts.details.items.length > 0) {
          console.log(`    layout shifts:${itemsOf(shifts)}`);
        }
      }
    }
  } finally {
    await chrome.kill();
    await server.stop();
    await search.close();
    await fake.close();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
