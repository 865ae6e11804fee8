// lighthouse.mjs: Lighthouse's accessibility and best-practices scores of every page, for a
// person to run by hand (the test run does not depend on it):
//
//     node tests/browser/lighthouse.mjs            # builds nothing; uses build/debug's binary
//     VARNETTO_BIN=build/release/src/main/varnetto node tests/browser/lighthouse.mjs
//
// It installs lighthouse 12.2.3 once into build/lighthouse (npm, kept out of web/ so that the
// tests never need it), starts the server as the browser tests do (a fresh directory, its own
// database, a test account), logs in, and audits each page with the session cookie, in
// Lighthouse's mobile and desktop settings, with Debian's chromium. It prints one line per page
// and exits 1 when a score is under 95.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { chromiumPath, repoRoot, startServer } from './server.mjs';

const version = '12.2.3';
const minimum = 95;
const categories = ['accessibility', 'best-practices'];
const pages = ['/login', '/dashboard', '/downloads', '/settings', '/library',
  '/roroderevoer/settings', '/roroderevoer/linkcollectors'];
const account = { email: 'lighthouse@example.com', password: 'a page for everyone' };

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

async function main() {
  const dir = installLighthouse();
  const requireHere = createRequire(path.join(dir, 'package.json'));
  const lighthouse = (await import(pathToFileURL(requireHere.resolve('lighthouse')).href)).default;
  const chromeLauncher = await import(pathToFileURL(requireHere.resolve('chrome-launcher')).href);
  const desktopConfig = (await import(pathToFileURL(
    path.join(dir, 'node_modules', 'lighthouse', 'core', 'config', 'desktop-config.js')).href)).default;

  const server = await startServer();
  const chrome = await chromeLauncher.launch({
    chromePath: chromiumPath(),
    chromeFlags: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  let failed = false;
  try {
    server.createUser(account);
    const cookie = await sessionCookie(server);
    console.log(`lighthouse ${version}, chromium ${chrome.port ? 'headless' : ''}; minimum ${minimum}`);
    console.log('page                              form     accessibility  best-practices');
    for (const address of pages) {
      for (const [form, config] of [['mobile', undefined], ['desktop', desktopConfig]]) {
        const flags = {
          port: chrome.port,
          onlyCategories: categories,
          output: 'json',
          logLevel: 'error',
          extraHeaders: address === '/login' ? {} : { Cookie: cookie },
        };
        const result = await lighthouse(`${server.url}${address}`, flags, config);
        const scores = categories.map((c) => Math.round(result.lhr.categories[c].score * 100));
        const low = scores.some((s) => s < minimum);
        failed = failed || low;
        console.log(`${address.padEnd(34)}${form.padEnd(9)}${String(scores[0]).padStart(13)}` +
          `${String(scores[1]).padStart(16)}${low ? '  < minimum' : ''}`);
        if (low) {
          for (const c of categories) {
            const audits = result.lhr.categories[c].auditRefs
              .map((ref) => result.lhr.audits[ref.id])
              .filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode !== 'informative');
            for (const a of audits) console.log(`    ${c}: ${a.id} (${a.title})`);
          }
        }
      }
    }
  } finally {
    await chrome.kill();
    await server.stop();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
