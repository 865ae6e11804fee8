// The player as a person uses it, on films made by ffmpeg at test time, one of each common kind
// of release: each plays in Chromium with a picture (frames decoded at their size) and sound
// (audio bytes decoded), whether the browser takes the file itself or a stream made for it; a
// seek to the middle plays on; a subtitle beside the film shows its cue; a film left in the
// middle offers to resume there, starts there, and shows on the dashboard. A film in two
// versions plays the larger picture by default and each version from the film's page; the
// player fits the window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { checkPage, desktop, loggedInPage, phone } from './checks.mjs';
import { startSearch } from './fake_tmdb.mjs';
import { extensionOf, kinds, makeFilm } from './media.mjs';
import { eventually, launchBrowser, startServer } from './server.mjs';

const account = { email: 'salle@example.com', password: 'grand écran', username: 'salle' };
const other = { email: 'voisin@example.com', password: 'petit écran', username: 'voisin' };

// One title per kind: the library's title cleaning drops codec names from file names.
const titles = {
  'h264-aac-mp4': 'Alpha', 'h264-aac-mkv': 'Bravo', 'h264-ac3': 'Charlie', 'h264-eac3': 'Delta',
  'h264-dts': 'Echo', 'hevc-aac': 'Foxtrot', 'xvid-mp3': 'Golf',
};

// What Chromium is to get of each: the file itself, or a stream with the video copied or made
// H.264 and the sound copied or made AAC.
const expectedModes = {
  'h264-aac-mp4': 'file', 'h264-aac-mkv': 'file', 'h264-ac3': 'hls-copy-aac', 'h264-eac3': 'hls-copy-aac',
  'h264-dts': 'hls-copy-aac', 'hevc-aac': 'hls-h264-copy', 'xvid-mp3': 'hls-h264-copy',
};

const srt = '1\r\n00:00:01,000 --> 00:00:05,000\r\nBonjour à tous\r\n\r\n';

async function filmID(page, title) {
  await page.goto(`/films?q=${encodeURIComponent(title)}`);
  const href = await page.locator('.film-card').first().getAttribute('href');
  return Number(href.split('/').pop());
}

// Plays from `from` until the clock has moved on by a second, then tells what was decoded.
async function playFor(page, from = 0) {
  return page.evaluate(async (start) => {
    const video = document.getElementById('film-video');
    const until = Date.now() + 45000;
    while (!video.currentSrc && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    if (start > 0) video.currentTime = start;
    await video.play();
    const began = video.currentTime;
    while (video.currentTime < began + 1 && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 50));
    }
    return {
      at: video.currentTime,
      began,
      width: video.videoWidth,
      frames: video.getVideoPlaybackQuality().totalVideoFrames,
      audioBytes: video.webkitAudioDecodedByteCount,
      mode: document.getElementById('film-player').dataset.mode,
      error: video.error ? video.error.message : '',
      status: document.getElementById('film-status').textContent,
    };
  }, from);
}

describe('film player', () => {
  let tmdb;
  let server;
  let browser;
  let context;
  let page;
  const ids = {};

  before(async () => {
    // Only Kilo is known: its two files are two versions of one film.
    tmdb = await startSearch({ Kilo: { id: 4242, title: 'Kilo', original_title: 'Kilo', release_date: '2011-05-04' } });
    server = await startServer({ env: { VARNETTO_TMDB_URL: tmdb.url } });
    server.createUser(account);
    server.createUser(other);
    const folder = path.join(server.dir, 'upload', 'Film');
    for (const kind of Object.keys(kinds)) {
      const seconds = kind === 'h264-aac-mkv' ? 40 : 8;
      makeFilm(kind, path.join(folder, `${titles[kind]}.${extensionOf(kind)}`), { seconds });
    }
    fs.writeFileSync(path.join(folder, 'Alpha.fr.srt'), srt);
    // Two audio tracks (French AC3, English AAC) and English subtitles inside the film.
    const inner = path.join(server.dir, 'inner.srt');
    fs.writeFileSync(inner, srt.replace('Bonjour à tous', 'Hello everyone'));
    makeFilm('h264-ac3', path.join(folder, 'Hotel.mkv'), {
      inputs: ['-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=48000', '-i', inner],
      extra: ['-map', '0:v', '-map', '1:a', '-map', '2:a', '-map', '3:s', '-c:a:1', 'aac',
        '-c:s', 'srt', '-metadata:s:a:0', 'language=fre', '-metadata:s:a:1', 'language=eng',
        '-metadata:s:s:0', 'language=eng'],
    });
    // The larger picture in the smaller file: only the probe tells which is the larger version.
    const kilo = path.join(folder, 'Kilo');
    fs.mkdirSync(kilo);
    makeFilm('h264-aac-mkv', path.join(kilo, 'Kilo.mkv'), { seconds: 12 });
    makeFilm('h264-aac-mkv', path.join(kilo, 'Kilo.x264.mkv'), { seconds: 3, size: '640x360' });
    assert.ok(fs.statSync(path.join(kilo, 'Kilo.mkv')).size > fs.statSync(path.join(kilo, 'Kilo.x264.mkv')).size);
    browser = await launchBrowser();
    ({ context, page } = await loggedInPage(browser, server, account));
    const scan = await context.request.get('/api/scan/1');
    assert.equal(scan.status(), 200);
    for (const [kind, title] of Object.entries(titles)) ids[kind] = await filmID(page, title);
    ids.hotel = await filmID(page, 'Hotel');
    ids.kilo = await filmID(page, 'Kilo');
  });

  after(async () => {
    if (context) await context.close();
    if (browser) await browser.close();
    if (server) await server.stop();
    if (tmdb) await tmdb.close();
  });

  for (const kind of Object.keys(kinds)) {
    it(`plays ${kind} with picture and sound, and from its middle`, async () => {
      await page.goto(`/films/${ids[kind]}/play`);
      const first = await playFor(page);
      assert.equal(first.error, '', `${kind}: ${first.status}`);
      assert.equal(first.mode, expectedModes[kind]);
      assert.ok(first.at >= first.began + 1, `${kind} did not play on: ${JSON.stringify(first)}`);
      assert.equal(first.width, 320, JSON.stringify(first));
      assert.ok(first.frames > 0, JSON.stringify(first));
      assert.ok(first.audioBytes > 0, `${kind} played silently: ${JSON.stringify(first)}`);
      const middle = await playFor(page, 4);
      assert.ok(middle.began >= 3.5 && middle.at >= middle.began + 1, JSON.stringify(middle));
      assert.ok(middle.audioBytes > first.audioBytes, JSON.stringify(middle));
    });
  }

  it('says what the file holds on the film page', async () => {
    await page.goto(`/films/${ids['h264-ac3']}`);
    const facts = await page.locator('.film-media').innerText();
    assert.match(facts, /Matroska/);
    assert.match(facts, /H\.264 320×240/);
    assert.match(facts, /AC3 \(Dolby Digital\) stéréo/);
    await checkPage(page, 'film page with its tracks');
  });

  it('shows the subtitles beside the film, with their language', async () => {
    await page.goto(`/films/${ids['h264-aac-mp4']}/play`);
    const track = page.locator('#film-video track');
    assert.equal(await track.getAttribute('srclang'), 'fr');
    assert.equal(await track.getAttribute('label'), 'Français');
    const cue = await page.evaluate(async () => {
      const video = document.getElementById('film-video');
      const text = video.textTracks[0];
      text.mode = 'showing';
      const until = Date.now() + 20000;
      while (!video.currentSrc && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
      video.currentTime = 2;
      await video.play();
      while ((!text.activeCues || text.activeCues.length === 0) && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 50));
      }
      return text.activeCues && text.activeCues.length > 0 ? text.activeCues[0].text : '';
    });
    assert.equal(cue, 'Bonjour à tous');
    await checkPage(page, 'player with subtitles');
  });

  it('plays the audio track chosen and the subtitles inside the film', async () => {
    await page.goto(`/films/${ids.hotel}/play`);
    const choice = page.getByLabel('Piste audio');
    assert.deepEqual(await choice.locator('option').allInnerTexts(),
      ['Français · AC3 (Dolby Digital) stéréo', 'Anglais · AAC stéréo']);
    const french = await playFor(page);
    assert.equal(french.mode, 'hls-copy-aac');
    assert.ok(french.audioBytes > 0, JSON.stringify(french));
    await choice.selectOption('1');
    await eventually(() => page.evaluate(() =>
      document.getElementById('film-player').dataset.mode === 'hls-copy-copy'));
    const english = await playFor(page, 3);
    assert.ok(english.at >= english.began + 1 && english.audioBytes > 0, JSON.stringify(english));

    const track = page.locator('#film-video track');
    assert.equal(await track.getAttribute('label'), 'Anglais');
    const cue = await page.evaluate(async () => {
      const video = document.getElementById('film-video');
      const text = video.textTracks[0];
      text.mode = 'showing';
      video.currentTime = 1.5;
      const until = Date.now() + 20000;
      while ((!text.activeCues || text.activeCues.length === 0) && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 50));
      }
      return text.activeCues && text.activeCues.length > 0 ? text.activeCues[0].text : '';
    });
    assert.equal(cue, 'Hello everyone');
    await checkPage(page, 'player with two audio tracks');
  });

  it('fits the picture and its controls in the window', async () => {
    for (const size of [desktop, phone]) {
      await page.setViewportSize(size);
      await page.goto(`/films/${ids.hotel}/play`);
      await page.locator('#film-player[data-mode]').waitFor();
      const box = await page.evaluate(() => {
        const video = document.getElementById('film-video').getBoundingClientRect();
        return { bottom: video.bottom, height: video.height, window: innerHeight };
      });
      assert.ok(box.bottom <= box.window && box.height > 150, `${size.width}: ${JSON.stringify(box)}`);
    }
    await page.setViewportSize(desktop);
  });

  it('plays the larger picture of a film in two versions, and each version from its page', async () => {
    // The versions' order comes from the probe, which reads new files in the background.
    let first = '';
    await eventually(async () => {
      await page.goto(`/films/${ids.kilo}`);
      first = await page.locator('.film-version').first().innerText();
      return /Kilo\.x264\.mkv/.test(first) && /Lue par défaut/.test(first);
    }, 40000);
    assert.match(first, /Kilo\.x264\.mkv.*|Lue par défaut/s);
    assert.match(first, /Kilo\.x264\.mkv/);
    await checkPage(page, 'film page with two versions to play');
    await page.goto(`/films/${ids.kilo}/play`);
    const larger = await playFor(page);
    assert.equal(larger.width, 640, JSON.stringify(larger));

    await page.goto(`/films/${ids.kilo}`);
    await page.locator('.film-version', { hasText: 'Kilo.mkv' })
      .getByRole('link', { name: /^Lire cette version/ }).click();
    await page.waitForURL(/\/play\?version=\d+$/);
    assert.match(await page.locator('.film-version-name').innerText(), /Kilo\.mkv/);
    const smaller = await playFor(page, 6);
    assert.equal(smaller.width, 320, JSON.stringify(smaller));
    assert.ok(smaller.began >= 5.5 && smaller.at >= smaller.began + 1, JSON.stringify(smaller));
    assert.ok(smaller.audioBytes > 0, JSON.stringify(smaller));

    // Another film's file, or none at all, is no version of this film.
    for (const version of [String(ids.hotel), '0x1', '-1']) {
      const res = await context.request.get(`/films/${ids.kilo}/play?version=${version}`);
      assert.equal(res.status(), 404, version);
      const file = await context.request.get(`/films/${ids.kilo}/file?version=${version}`);
      assert.equal(file.status(), 404, version);
    }
  });

  it('resumes a film where the person stopped, for that person only', async () => {
    const id = ids['h264-aac-mkv'];
    await page.goto(`/films/${id}/play`);
    await playFor(page, 21);
    await page.evaluate(() => document.getElementById('film-video').pause());
    await eventually(async () => {
      const res = await context.request.get('/films/continue');
      return /Bravo/.test(await res.text());
    });
    await page.goto(`/films/${id}/play`);
    const offer = page.getByRole('button', { name: /^Reprendre à 0:2\d$/ });
    await offer.waitFor();
    await checkPage(page, 'player offering to resume');
    await offer.click();
    const at = await page.evaluate(async () => {
      const video = document.getElementById('film-video');
      const until = Date.now() + 30000;
      while ((video.paused || video.currentTime < 1) && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 50));
      }
      return video.currentTime;
    });
    assert.ok(at >= 20 && at < 30, `resumed at ${at}`);

    await page.goto('/dashboard');
    await page.locator('#continue-watching', { hasText: 'Continuer à regarder' }).waitFor();
    assert.match(await page.locator('#continue-watching').innerText(), /Bravo/);
    await checkPage(page, 'dashboard with a film to continue');
    await page.setViewportSize(phone);
    await page.setViewportSize({ width: 1280, height: 800 });

    // Another person has their own places: nothing to resume, nothing to continue.
    const second = await loggedInPage(browser, server, other);
    await second.page.goto(`/films/${id}/play`);
    assert.equal(await second.page.locator('#film-resume').count(), 0);
    const theirs = await second.context.request.get('/films/continue');
    assert.doesNotMatch(await theirs.text(), /Bravo/);
    await second.page.goto('/dashboard');
    const none = second.page.locator('#continue-watching', { hasText: 'Aucun film en cours' });
    await none.getByRole('link', { name: 'bibliothèque' }).waitFor();
    await checkPage(second.page, 'dashboard with no film to continue');
    await second.context.close();
  });

  it('marks a film watched past nine tenths as seen and leaves it off the dashboard', async () => {
    const id = ids['h264-aac-mkv'];
    const saved = await context.request.post(`/films/${id}/position`, {
      form: { position: '38', duration: '40' },
    });
    assert.equal(saved.status(), 204);
    await page.goto(`/films/${id}/play`);
    await page.locator('h1 .tag', { hasText: 'Vu' }).waitFor();
    assert.equal(await page.locator('#film-resume').count(), 0);
    const list = await context.request.get('/films/continue');
    assert.doesNotMatch(await list.text(), /Bravo/);
  });
});
