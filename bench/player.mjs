// player.mjs: the player's figures, one run, this machine. On 1080p films made by ffmpeg
// at the start (a noisy test pattern, so that encoders work as on a real picture; one minute
// each), against a Release varnetto on loopback and Debian's chromium:
// - time to first frame of a remuxed H.264 + AC3 film and of a transcoded HEVC film: from the
//   start of the page's navigation to the first frame the video element presents;
// - a seek to the middle of each (a segment not made yet): from setting the time to the first
//   frame presented there;
// - ffmpeg under our server against the same ffmpeg command run alone: the HEVC film's whole
//   stream fetched segment after segment as fast as it is made, against that ffmpeg command
//   (read from the server's child while it runs) run alone with its own output folder;
// - four viewers of the transcoded film at once, each fetching its segments as fast as they
//   are made: each one's speed in film seconds per second;
// - the server's resident memory before, during and after the four viewers.
// Not a test: it prints figures and fails on none.
//   node bench/player.mjs   (VARNETTO_BIN: the server, by default the Release build)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser, repoRoot, startServer } from '../tests/browser/server.mjs';
import { startEmptySearch } from '../tests/browser/fake_tmdb.mjs';

process.env.VARNETTO_BIN ||= path.join(repoRoot, 'build', 'release', 'src', 'main', 'varnetto');
const seconds = Number(process.env.BENCH_FILM_SECONDS || 60);
const account = { email: 'bench@example.com', password: 'bench-password', username: 'bench' };

function make(file, video, audio) {
  const run = spawnSync('ffmpeg', ['-v', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=24,noise=alls=12:allf=t',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(seconds),
    ...video, '-g', '96', ...audio, file], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
}

// The same picture with AAC sound in an MP4, as a browser plays it from the file.
function remuxToMP4(from, file) {
  const run = spawnSync('ffmpeg', ['-v', 'error', '-y', '-i', from, '-c:v', 'copy', '-c:a', 'aac',
    '-ac', '2', '-movflags', '+faststart', file], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
}

function rssMB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function login(server) {
  const res = await fetch(`${server.url}/api/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: account.email, password: account.password }),
  });
  return /token=[^;]+/.exec(res.headers.get('set-cookie'))[0];
}

async function openStream(server, cookie, id, form) {
  const res = await fetch(`${server.url}/films/${id}/playback`, {
    method: 'POST', headers: { Cookie: cookie, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: form,
  });
  const answer = await res.json();
  if (!res.ok) throw new Error(JSON.stringify(answer));
  return answer;
}

// Fetches every segment in order as fast as the server makes them; film seconds per second.
async function watchAll(server, cookie, url) {
  const playlist = await (await fetch(server.url + url, { headers: { Cookie: cookie } })).text();
  const lengths = [...playlist.matchAll(/#EXTINF:([\d.]+),/g)].map((m) => Number(m[1]));
  const base = server.url + url.slice(0, url.lastIndexOf('/'));
  const start = performance.now();
  for (let n = 0; n < lengths.length; n += 1) {
    const res = await fetch(`${base}/seg-${n}.ts`, { headers: { Cookie: cookie } });
    if (!res.ok) throw new Error(`segment ${n}: ${res.status}`);
    await res.arrayBuffer();
  }
  const wall = (performance.now() - start) / 1000;
  return { speed: lengths.reduce((a, b) => a + b, 0) / wall, wall };
}

// The command line of the server's ffmpeg child, read while it runs.
function ffmpegOf(serverPid) {
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent !== serverPid || !stat.includes('(ffmpeg)')) continue;
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter((a) => a !== '');
    } catch { /* gone meanwhile */ }
  }
  return null;
}

function runAlone(args) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'varnetto-ffmpeg-alone-'));
  const last = args.length - 1;
  const alone = [...args.slice(0, last), path.join(out, path.basename(args[last]))];
  const start = performance.now();
  const run = spawnSync(alone[0], alone.slice(1), { encoding: 'utf8' });
  const wall = (performance.now() - start) / 1000;
  fs.rmSync(out, { recursive: true, force: true });
  if (run.status !== 0) throw new Error(run.stderr);
  return wall;
}

// Where the time to the first frame goes: when each step of the page's start ended, in
// seconds from the start of the navigation.
function stepsOf(entries) {
  const end = (pattern) => {
    const e = entries.find((x) => pattern.test(x.name));
    return e ? e.responseEnd / 1000 : NaN;
  };
  return { page: end(/\/play$/), script: end(/player\.js$/), playback: end(/\/playback$/),
    playlist: end(/index\.m3u8$/), segment: end(/seg-\d+\.ts$/) };
}

let viewerCount = 0;

// Navigation to the first frame presented, then a seek to `seekTo` to its first frame. Each run
// is a person of their own, who has never opened the film (nothing to resume).
async function firstFrameAndSeek(browser, server, id, seekTo) {
  viewerCount += 1;
  const viewer = { email: `viewer${viewerCount}@example.com`, password: account.password, username: `viewer${viewerCount}` };
  server.createUser(viewer);
  const context = await browser.newContext({ baseURL: server.url, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto('/login');
  await page.fill('input[name="email"]', viewer.email);
  await page.fill('input[name="password"]', viewer.password);
  await Promise.all([page.waitForURL('**/dashboard'), page.click('button[type="submit"]')]);
  // The person presses play as soon as the page is there: the video starts by itself.
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const video = document.getElementById('film-video');
      if (!video) return;
      video.muted = true;
      video.autoplay = true;
      video.requestVideoFrameCallback(() => { window.firstFrameAt = performance.now(); });
    });
  });
  await page.goto(`/films/${id}/play`);
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  try {
    await page.waitForFunction(() => window.firstFrameAt !== undefined, null, { timeout: 60000 });
  } catch (e) {
    const state = await page.evaluate(() => {
      const v = document.getElementById('film-video');
      return { status: document.getElementById('film-status').textContent, mode: document.getElementById('film-player').dataset.mode,
        ready: v.readyState, paused: v.paused, error: v.error && v.error.message, t: v.currentTime,
        buffered: v.buffered.length ? [v.buffered.start(0), v.buffered.end(0)] : [] };
    });
    throw new Error(`no first frame: ${JSON.stringify(state)} ${logs.join(' | ')}`);
  }
  const first = await page.evaluate(() => window.firstFrameAt);
  const mode = await page.evaluate(() => document.getElementById('film-player').dataset.mode);
  const steps = stepsOf(await page.evaluate(() => performance.getEntriesByType('navigation')
    .concat(performance.getEntriesByType('resource')).map((e) => ({ name: e.name, responseEnd: e.responseEnd }))));
  const seek = await page.evaluate((at) => new Promise((resolve) => {
    const video = document.getElementById('film-video');
    const began = performance.now();
    video.addEventListener('seeked', function once() {
      video.removeEventListener('seeked', once);
      video.requestVideoFrameCallback(() => resolve(performance.now() - began));
    });
    video.currentTime = at;
  }), seekTo);
  await context.close();
  return { first: first / 1000, seek: seek / 1000, mode, steps };
}

const tmdb = await startEmptySearch();
const server = await startServer({ env: { VARNETTO_TMDB_URL: tmdb.url, VARNETTO_TRANSCODES: '16' } });
let browser;
try {
  server.createUser(account);
  const folder = path.join(server.dir, 'upload', 'Film');
  const made = performance.now();
  make(path.join(folder, 'Remux.mkv'), ['-c:v', 'libx264', '-preset', 'veryfast', '-b:v', '10M', '-maxrate', '12M', '-bufsize', '20M', '-pix_fmt', 'yuv420p'], ['-c:a', 'ac3', '-ac', '6', '-b:a', '448k']);
  make(path.join(folder, 'Transcode.mkv'), ['-c:v', 'libx265', '-preset', 'ultrafast', '-b:v', '6M', '-x265-params', 'log-level=error', '-pix_fmt', 'yuv420p'], ['-c:a', 'aac']);
  remuxToMP4(path.join(folder, 'Remux.mkv'), path.join(folder, 'Direct.mp4'));
  console.log(`films made (${seconds} s each, 1920×1080) in ${((performance.now() - made) / 1000).toFixed(0)} s`);
  const cookie = await login(server);
  await fetch(`${server.url}/api/scan/1`, { headers: { Cookie: cookie } });
  const ids = {};
  for (const title of ['Direct', 'Remux', 'Transcode']) {
    const html = await (await fetch(`${server.url}/films?q=${title}`, { headers: { Cookie: cookie } })).text();
    ids[title] = Number(/href="\/films\/(\d+)"/.exec(html)[1]);
    // The probe and the keyframes are read at import: the bench waits for that, as a person
    // opening the film later would.
    await openStream(server, cookie, ids[title], title === 'Direct' ? 'file=1' : 'file=0&h264=1&aac=1');
  }

  browser = await launchBrowser();
  // Turn about, so that the load of a shared machine weighs on the anchor as on the streams.
  // BENCH_ONLY=remux or transcode: that film and the anchor alone.
  const films = [['Direct', 'H.264 + AAC MP4 played as a file (anchor)'],
    ['Remux', 'remuxed H.264 + AC3'], ['Transcode', 'transcoded HEVC']]
    .filter(([title]) => !process.env.BENCH_ONLY || title === 'Direct' || title.toLowerCase() === process.env.BENCH_ONLY);
  const runs = Object.fromEntries(films.map(([title]) => [title, []]));
  for (let i = 0; i < 3; i += 1) {
    for (const [title] of films) runs[title].push(await firstFrameAndSeek(browser, server, ids[title], seconds / 2 + i * 5));
  }
  const anchor = runs.Direct;
  for (const [title, note] of films) {
    const r = runs[title];
    const first = median(r.map((x) => x.first));
    const seek = median(r.map((x) => x.seek));
    const against = title === 'Direct' ? '' : ` (${(first / median(anchor.map((x) => x.first))).toFixed(2)}× the anchor's)`;
    const seekAgainst = title === 'Direct' ? '' : ` (${(seek / median(anchor.map((x) => x.seek))).toFixed(2)}× the anchor's)`;
    console.log(`${note} (${r[0].mode}): first frame ${first.toFixed(2)} s${against} ` +
      `[${r.map((x) => x.first.toFixed(2)).join(', ')}], seek ${seek.toFixed(2)} s${seekAgainst} ` +
      `[${r.map((x) => x.seek.toFixed(2)).join(', ')}]`);
    const steps = r.map((x) => x.steps);
    console.log(`  steps ended at (median s): ${Object.keys(steps[0]).filter((k) => Number.isFinite(steps[0][k])).map((k) => `${k} ${median(steps.map((x) => x[k])).toFixed(2)}`).join(', ')}`);
  }
  await browser.close();
  browser = null;
  // The pages' streams end a minute after their last segment: the rest of the bench runs with
  // no other ffmpeg at work.
  await new Promise((r) => setTimeout(r, 65000));

  // ffmpeg under the server, then the same command alone, turn about.
  const ratios = [];
  for (let round = 0; round < 3; round += 1) {
    const stream = await openStream(server, cookie, ids.Transcode, 'file=0&h264=0&aac=1');
    let args = null;
    const watching = watchAll(server, cookie, stream.url);
    while (!args) {
      args = ffmpegOf(server.child.pid);
      if (!args) await new Promise((r) => setTimeout(r, 20));
    }
    const under = await watching;
    const alone = runAlone(args);
    ratios.push((seconds / under.wall) / (seconds / alone));
    console.log(`round ${round + 1}: under the server ${under.wall.toFixed(2)} s (${under.speed.toFixed(2)}× real time), alone ${alone.toFixed(2)} s`);
  }
  console.log(`ffmpeg under the server: ${median(ratios).toFixed(2)}× the speed of the same command alone (${ratios.map((r) => r.toFixed(2)).join(', ')})`);

  // Four viewers at once, each with a login session of its own.
  const before = rssMB(server.child.pid);
  const cookies = [];
  for (let i = 0; i < 4; i += 1) cookies.push(await login(server));
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rssMB(server.child.pid)); }, 200);
  const viewers = await Promise.all(cookies.map(async (c) => {
    const stream = await openStream(server, c, ids.Transcode, 'file=0&h264=0&aac=1');
    return watchAll(server, c, stream.url);
  }));
  clearInterval(sampler);
  const afterMB = rssMB(server.child.pid);
  console.log(`four viewers of the transcoded film at once: ${viewers.map((v) => `${v.speed.toFixed(2)}×`).join(', ')} real time`);
  console.log(`server RSS: ${before.toFixed(1)} MB before, ${peak.toFixed(1)} MB at most during, ${afterMB.toFixed(1)} MB after`);
} finally {
  if (browser) await browser.close();
  await server.stop();
  await tmdb.close();
}
