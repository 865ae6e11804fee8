// checks.mjs: what every page state must pass, for every browser test to call where a person
// would look at the page. checkPage(page, label) runs, at the desktop size (1280×800) and at
// the phone size (390×844, and 360 px wide for the scroll check):
// - axe (@axe-core/playwright): no violation of impact "critical" or "serious", in the light
//   and in the dark colour scheme (its colour-contrast rule asks 4.5:1 of every text);
// - no horizontal scroll of the page (a wide table scrolls in its own box or becomes cards);
// - on the phone, every control a finger uses (buttons, fields, menu entries) is at least
//   44 px high and wide.
// It also fails on any error the page logged (a refused script or style shows up there),
// except the lines that the browser and htmx log for an error answer the page shows.
// The page is left at the size it had. watchPage(page) must be called once, before the first
// navigation, for the console check.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

import { repoRoot } from './server.mjs';

const requireFromWeb = createRequire(path.join(repoRoot, 'web', 'package.json'));
const { AxeBuilder } = requireFromWeb('@axe-core/playwright');

export const desktop = { width: 1280, height: 800 };
export const phone = { width: 390, height: 844 };
const narrowest = { width: 360, height: 800 };
const touchMin = 44;
const blocking = new Set(['critical', 'serious']);

// What each watched page logged as an error, in order.
const problems = new WeakMap();

export function watchPage(page) {
  const seen = [];
  problems.set(page, seen);
  page.on('console', (msg) => {
    if (msg.type() === 'error') seen.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => seen.push(`page error: ${err.message}`));
  return seen;
}

function describeViolations(violations) {
  return violations.map((v) => {
    const nodes = v.nodes.slice(0, 5).map((n) => `    ${n.target.join(' ')}: ${n.failureSummary.split('\n').join(' ')}`);
    return `  ${v.impact} ${v.id} (${v.help})\n${nodes.join('\n')}`;
  }).join('\n');
}

// `skip`: axe rules that this page cannot pass for a reason its test gives.
async function checkAxe(page, label, skip) {
  let builder = new AxeBuilder({ page });
  if (skip.length > 0) builder = builder.disableRules(skip);
  const result = await builder.analyze();
  const bad = result.violations.filter((v) => blocking.has(v.impact));
  assert.equal(bad.length, 0, `${label}: axe found\n${describeViolations(bad)}`);
}

async function checkNoHorizontalScroll(page, label) {
  const widths = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    view: document.documentElement.clientWidth,
    widest: [...document.querySelectorAll('body *')]
      .filter((el) => el.getBoundingClientRect().right > document.documentElement.clientWidth + 1)
      .slice(0, 3)
      .map((el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}.${[...el.classList].join('.')}`),
  }));
  assert.ok(widths.page <= widths.view,
    `${label}: the page is ${widths.page} px wide in a ${widths.view} px window (${widths.widest.join(', ')})`);
}

async function checkTouchTargets(page, label) {
  const small = await page.evaluate((min) => {
    const controls = document.querySelectorAll(
      'button, a.button, input:not([type="hidden"]), select, textarea, .navbar-item, a.varnetto-tile');
    const found = [];
    for (const el of controls) {
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      if (box.width === 0 || box.height === 0 || style.visibility === 'hidden') continue;
      // A checkbox or radio button takes its label's size; none is used yet.
      if (box.height + 0.5 < min || box.width + 0.5 < min) {
        found.push(`${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}" ${Math.round(box.width)}×${Math.round(box.height)}`);
      }
    }
    return found;
  }, touchMin);
  assert.deepEqual(small, [], `${label}: controls smaller than ${touchMin} px on the phone`);
}

// An error answer the page shows to the person (a refused password, a failed request) is also
// logged by the browser and by htmx; those lines are no fault of the page.
const answeredError = [
  /^console: Failed to load resource: the server responded with a status of [45]\d\d/,
  /^console: Response Status Error Code [45]\d\d from /,
];

function checkNoErrors(page, label) {
  const seen = problems.get(page);
  if (!seen) return;
  const logged = seen.splice(0).filter((line) => !answeredError.some((known) => known.test(line)));
  assert.deepEqual(logged, [], `${label}: the page logged errors`);
}

// Lets every htmx request in flight, every swap and every fading notice settle, so the check
// sees the page as a person would once it stops moving.
async function settle(page) {
  await page.waitForLoadState('load');
  await page.waitForFunction(
    () => !document.querySelector('.htmx-request, .htmx-settling, .htmx-swapping, .is-fading'));
  // Colours ease from one scheme to the other (Bulma's transitions): a check in between would
  // read a mix of both.
  await page.waitForFunction(
    () => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
}

// The colour scheme the page was opened in: what checkPage gives back after looking at both.
async function colourScheme(page) {
  return page.evaluate(() => (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'));
}

export async function checkPage(page, label, { skipAxeRules = [] } = {}) {
  const before = page.viewportSize();
  const scheme = await colourScheme(page);
  try {
    for (const [name, size] of [['desktop', desktop], ['phone', phone]]) {
      await page.setViewportSize(size);
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        await settle(page);
        const at = `${label} (${name} ${size.width}×${size.height}, ${colorScheme})`;
        await checkAxe(page, at, skipAxeRules);
      }
      const at = `${label} (${name} ${size.width}×${size.height})`;
      await checkNoHorizontalScroll(page, at);
      if (name === 'phone') await checkTouchTargets(page, at);
    }
    await page.setViewportSize(narrowest);
    await settle(page);
    await checkNoHorizontalScroll(page, `${label} (360 px)`);
  } finally {
    await page.emulateMedia({ colorScheme: scheme });
    if (before) await page.setViewportSize(before);
  }
  checkNoErrors(page, label);
}

// Logs in from the login form the page shows now.
export async function submitLogin(page, account) {
  await page.fill('input[name="email"]', account.email);
  await page.fill('input[name="password"]', account.password);
  await page.click('button[type="submit"]');
}

// A new context and page, logged in as `account`, on the dashboard. It asks for reduced motion,
// so that a success notice goes at once instead of fading while a check looks at it.
export async function loggedInPage(browser, server, account, options = {}) {
  const context = await browser.newContext({
    baseURL: server.url, locale: 'fr-FR', timezoneId: 'Europe/Paris', viewport: desktop,
    reducedMotion: 'reduce', ...options,
  });
  const page = await context.newPage();
  watchPage(page);
  await page.goto('/login');
  await submitLogin(page, account);
  await page.waitForURL('**/dashboard');
  return { context, page };
}
