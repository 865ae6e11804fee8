// The downloads page as a person uses it: with a Debrid-Link account linked, a link is added to
// a save path, started, paused and resumed with the buttons that fit its state, followed by the
// self-refreshing table until the service reports it downloaded, and its stream page is opened
// from the Play link. A small stand-in for Debrid-Link (fake_debridlink.mjs) plays both the site
// and the API on one loopback port; the test decides when the link is done. A job is titled by
// its link's last path segment with the link beneath, its status shown in French (the stored
// value stays in data-status), no speed that nothing measured; every action that works says so.
// This file speaks the described dialect (no copy into the save path: see copy.test.mjs).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { checkPage, loggedInPage, phone } from './checks.mjs';
import { startFakeDebridLink } from './fake_debridlink.mjs';
import { eventually, launchBrowser, startServer } from './server.mjs';

const account = { email: 'dl@example.com', password: 'downloads pass', username: 'dl', name: 'DL' };
const link = 'https://host.example/films/big-buck-bunny.mkv';

describe('downloads page', () => {
  let fake;
  let server;
  let browser;
  let context;
  let page;

  before(async () => {
    fake = await startFakeDebridLink();
    server = await startServer({
      env: {
        VARNETTO_DEBRIDLINK_SITE_URL: fake.state.base,
        VARNETTO_DEBRIDLINK_API_URL: `${fake.state.base}/api/v2/`,
        VARNETTO_DEBRIDLINK_DIALECT: 'described',
      },
    });
    server.createUser(account);
    browser = await launchBrowser();
    ({ context, page } = await loggedInPage(browser, server, account));

    // Link a Debrid-Link account with the page's session; the linking task stores it once the
    // stand-in grants the tokens.
    const linking = await context.request.post('/roroderevoer/settings',
      { form: { username: 'someone', password: 'service pass' } });
    assert.equal(linking.status(), 200);
    const linked = await eventually(async () => {
      const status = await context.request.get('/roroderevoer/poll-status');
      return (await status.json()).success === true;
    }, 15000);
    assert.ok(linked, 'the account is linked');
  });

  after(async () => {
    if (context) await context.close();
    if (browser) await browser.close();
    if (server) await server.stop();
    if (fake) await fake.close();
  });

  const rowOf = (url) => page.locator('#downloads-table tr.job-row', { hasText: url });
  const row = () => rowOf(link);
  const statusOf = async () => row().getAttribute('data-status');
  const visible = (name) => row().locator(`.job-${name}`).isVisible();
  const label = async () => (await row().locator('.job-status').innerText()).trim();
  // Adds `url` without "Démarrer aussitôt": these jobs are started by their own button.
  const addUnstarted = async (url) => {
    await page.fill('#download-link', url);
    await page.uncheck('#download-start');
    await page.click('#add-download button[type="submit"]');
  };
  const notice = (text) => page.locator('#notifications .notification', { hasText: text }).last().waitFor();

  it('adds a link, starts it and opens its stream page', async () => {
    await page.goto('/downloads');
    assert.equal(await page.locator('h1.title').first().textContent(), 'Téléchargements');
    const options = page.locator('#download-path option');
    assert.ok(await options.count() >= 1, 'the save paths are offered');
    await checkPage(page, 'downloads, no job');

    await page.selectOption('#download-path', { index: 0 });
    await addUnstarted(link);
    await row().waitFor();
    assert.equal(await statusOf(), 'added');
    assert.equal(await label(), 'Ajouté');
    assert.equal((await row().locator('.job-file').textContent()).trim(), 'big-buck-bunny.mkv');
    assert.equal((await row().locator('.job-link').textContent()).trim(), link);
    assert.equal(await page.inputValue('#download-link'), '', 'the form is cleared');
    assert.equal(await page.isChecked('#download-start'), true, 'starting at once is checked again');
    await notice('Lien ajouté.');
    await checkPage(page, 'downloads, job added');
    assert.equal(await visible('start'), true);
    assert.equal(await visible('pause'), false);
    assert.equal(await visible('resume'), false);
    assert.equal(await visible('delete'), true);
    assert.equal(fake.state.requests.some((r) => r.path === '/api/v2/downloader/add'), false,
      'nothing is sent before the start');

    await row().locator('.job-start').click();
    assert.ok(await eventually(async () => (await statusOf()) === 'downloading'), 'downloading');
    const added = fake.state.requests.filter((r) => r.path === '/api/v2/downloader/add');
    assert.deepEqual(added.map((r) => JSON.parse(r.body)), [{ url: link }]);
    await notice('Téléchargement démarré.');
    assert.equal((await row().locator('.job-speed').innerText()).trim(), '',
      'no speed that nothing measured');
    assert.equal(await label(), 'En cours');
    assert.equal(await visible('start'), false);
    assert.equal(await visible('pause'), true);
    await checkPage(page, 'downloads, job downloading');

    await row().locator('.job-pause').click();
    assert.ok(await eventually(async () => (await statusOf()) === 'paused'), 'paused');
    await notice('Téléchargement mis en pause.');
    assert.equal(await label(), 'En pause');
    assert.equal(await visible('resume'), true);
    assert.equal(await visible('pause'), false);
    assert.equal((await row().locator('.job-speed').innerText()).trim(), '', 'no speed while paused');
    await checkPage(page, 'downloads, job paused');
    await row().locator('.job-resume').click();
    assert.ok(await eventually(async () => (await statusOf()) === 'downloading'), 'resumed');
    await notice('Téléchargement repris.');

    // The service finishes the link; the table, refreshing itself, shows the job done.
    fake.state.linkStatus = 'downloaded';
    assert.ok(await eventually(async () => (await statusOf()) === 'downloaded', 15000), 'downloaded');
    const play = row().locator('a.job-play');
    await play.waitFor();
    assert.equal(await label(), 'Terminé');
    assert.equal(await visible('pause'), false);
    assert.equal(await visible('start'), false);
    assert.equal((await row().locator('.job-speed').innerText()).trim(), '', 'no speed once done');
    await checkPage(page, 'downloads, job downloaded');
    await page.selectOption('#job-filter', 'downloaded');
    await page.locator('#downloads-table .job-notice', { hasText: 'Terminés' }).waitFor();
    await checkPage(page, 'downloads, filtered');
    await page.selectOption('#job-filter', '');
    await page.locator('#downloads-table .job-notice').waitFor({ state: 'detached' });
    const id = await row().getAttribute('data-job-id');
    assert.equal(await play.getAttribute('href'), `/stream/${id}`);

    const [streamPage] = await Promise.all([context.waitForEvent('page'), play.click()]);
    await streamPage.waitForLoadState('domcontentloaded');
    assert.equal(new URL(streamPage.url()).pathname, `/stream/${id}`);
    // The page names the file it plays and leads back to the downloads.
    assert.equal(await streamPage.title(), 'file_from_https://host.example/films/big-buck-bunny.mkv · Streaming');
    assert.equal(await streamPage.locator('h1').textContent(), 'file_from_https://host.example/films/big-buck-bunny.mkv');
    assert.equal(await streamPage.locator('a[href="/downloads"]').count(), 1);
    const source = streamPage.locator('video source');
    assert.equal(await source.getAttribute('src'), `${fake.state.base}/stream/stream-of-file-link-1`);
    assert.equal(await source.getAttribute('type'), 'video/mp4');
    await checkPage(streamPage, 'stream page');
    await streamPage.close();

    // A phone lays a page out at the width its viewport asks, 980 px when it asks none: the
    // video must fill the phone's own width, its controls at their size.
    const onPhone = await browser.newContext({
      baseURL: server.url, storageState: await context.storageState(), viewport: phone,
      isMobile: true, hasTouch: true,
    });
    try {
      const mobile = await onPhone.newPage();
      await mobile.goto(`/stream/${id}`);
      const widths = await mobile.evaluate(() => ({
        layout: document.documentElement.clientWidth,
        video: document.querySelector('video').getBoundingClientRect().width,
        fits: document.querySelector('video').getBoundingClientRect().bottom <= innerHeight,
      }));
      assert.deepEqual(widths, { layout: phone.width, video: phone.width, fits: true });
    } finally {
      await onPhone.close();
    }
  });

  it('shows a job the service refused, with its message', async () => {
    const bad = 'https://host.example/films/refused%20film.mkv';
    const badRow = page.locator('#downloads-table tr.job-row', { hasText: bad });
    await page.goto('/downloads');
    await addUnstarted(bad);
    await badRow.waitFor();
    assert.equal((await badRow.locator('.job-file').textContent()).trim(), 'refused film.mkv');
    fake.state.refuseAdds = true;
    try {
      await badRow.locator('.job-start').click();
      assert.ok(await eventually(async () => (await badRow.getAttribute('data-status')) === 'error'), 'error');
    } finally {
      fake.state.refuseAdds = false;
    }
    assert.equal((await badRow.locator('.job-status').innerText()).trim(), 'Erreur');
    await badRow.locator('.job-error').waitFor({ state: 'visible' });
    await checkPage(page, 'downloads, job refused');
    page.once('dialog', (dialog) => dialog.accept());
    await badRow.locator('.job-delete').click();
    assert.ok(await eventually(async () => (await badRow.count()) === 0), 'the refused job is gone');
  });

  it('deletes a job after the confirmation', async () => {
    await page.goto('/downloads');
    await row().waitFor();
    page.once('dialog', (dialog) => dialog.accept());
    await row().locator('.job-delete').click();
    assert.ok(await eventually(async () => (await row().count()) === 0), 'the row is gone');
    await notice('Téléchargement supprimé.');
    const listing = await (await context.request.get('/api/download/all')).text();
    assert.equal(listing.includes(link), false);
  });

  it('filters by status, starts the failed jobs again and deletes the finished ones', async () => {
    const failing = 'https://host.example/films/refused.mkv';
    const finished = 'https://host.example/films/finished.mkv';
    await page.goto('/downloads');
    for (const url of [finished, failing]) {
      await addUnstarted(url);
      await rowOf(url).waitFor();
    }
    fake.state.linkStatus = 'downloaded';
    await rowOf(finished).locator('.job-start').click();
    assert.ok(await eventually(async () =>
      (await rowOf(finished).getAttribute('data-status')) === 'downloaded', 15000), 'finished');
    fake.state.refuseAdds = true;
    await rowOf(failing).locator('.job-start').click();
    assert.ok(await eventually(async () =>
      (await rowOf(failing).getAttribute('data-status')) === 'error'), 'refused');
    // The person reads the service's code as a French message, not the answer's raw text.
    await rowOf(failing).locator('.job-error', { hasText: 'Jeton Debrid-Link refusé' }).waitFor();

    await page.selectOption('#job-filter', 'error');
    await page.locator('.job-notice', { hasText: 'Filtre « En erreur » : 1 téléchargement.' }).waitFor();
    assert.equal(await page.locator('#downloads-table tr.job-row').count(), 1);
    assert.equal(await rowOf(failing).count(), 1);
    await page.selectOption('#job-filter', '');
    await rowOf(finished).waitFor();

    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      const right = await page.evaluate(() => Math.max(...[...document.querySelectorAll('#job-bulk, #job-bulk *')]
        .map((e) => e.getBoundingClientRect().right)));
      assert.ok(right <= size.width, `the bulk actions fit in ${size.width}px (reach ${right})`);
      if (process.env.VARNETTO_SHOTS) {
        await page.screenshot({ path: `${process.env.VARNETTO_SHOTS}/downloads-${size.width}.png`, fullPage: true });
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    fake.state.refuseAdds = false;
    let asked = '';
    page.once('dialog', (dialog) => { asked = dialog.message(); dialog.accept(); });
    await page.click('#restart-failed');
    await page.locator('.job-notice', { hasText: '1 téléchargement en erreur relancé.' }).waitFor();
    assert.equal(asked, 'Relancer tous les téléchargements en erreur ?');
    assert.ok(await eventually(async () =>
      (await rowOf(failing).getAttribute('data-status')) === 'downloaded', 15000), 'started again');
    assert.equal(await rowOf(failing).locator('.job-error').count(), 0, 'the old message is gone');

    page.once('dialog', (dialog) => dialog.dismiss());
    await page.click('#delete-finished');
    assert.equal(await rowOf(finished).count(), 1, 'nothing is deleted without the confirmation');
    page.once('dialog', (dialog) => { asked = dialog.message(); dialog.accept(); });
    await page.click('#delete-finished');
    await page.locator('.job-notice', { hasText: 'téléchargements terminés supprimés.' }).waitFor();
    assert.equal(asked, 'Supprimer tous les téléchargements terminés ?');
    assert.equal(await rowOf(finished).count(), 0);
    assert.equal(await rowOf(failing).count(), 0);
  });

  // The table refreshes itself (every 2 s while a job downloads, and after each row button)
  // while a person uses the bulk actions, so answers cross. Here the crossing is set by hand on a
  // page of its own whose clock stands still: a refresh asked for before the delete is held,
  // then answered between the delete's start and its answer; the notice's life is the test's.
  it('keeps what a bulk action answered when a refresh of the table crosses it', async () => {
    const crossed = ['https://host.example/films/crossed-one.mkv', 'https://host.example/films/crossed-two.mkv'];
    await page.goto('/downloads');
    fake.state.linkStatus = 'downloaded';
    for (const url of crossed) {
      await addUnstarted(url);
      await rowOf(url).locator('.job-start').click();
      assert.ok(await eventually(async () =>
        (await rowOf(url).getAttribute('data-status')) === 'downloaded', 15000), url);
    }

    const own = await context.newPage();
    try {
      await own.clock.install();
      await own.goto('/downloads');
      const jobRow = (url) => own.locator('#downloads-table tr.job-row', { hasText: url });
      for (const url of crossed) await jobRow(url).waitFor();
      await own.clock.pauseAt(Date.now() + 60000);
      // htmx readies a swapped table on a timer: a short run of the clock lets it.
      const settle = () => own.clock.runFor(100);
      await settle();

      // The next request to `pattern` waits unanswered until the test calls release(); later
      // ones go through.
      const hold = async (pattern) => {
        let arrive;
        let release;
        const arrived = new Promise((resolve) => { arrive = resolve; });
        const released = new Promise((resolve) => { release = resolve; });
        let taken = false;
        await own.route(pattern, async (route) => {
          if (!taken) {
            taken = true;
            arrive();
            await released;
          }
          await route.continue();
        });
        return { arrived, release };
      };
      const refresh = await hold('**/api/download/all**');
      await own.evaluate(() => htmx.trigger('#downloads-table', 'jobs-changed'));
      await refresh.arrived;
      const deletion = await hold('**/api/download/delete-finished');
      own.once('dialog', (dialog) => dialog.accept());
      await own.click('#delete-finished');
      await deletion.arrived;
      const aimedAt = await own.evaluateHandle(() => document.getElementById('downloads-table'));
      refresh.release();
      await own.waitForFunction((table) => !table.isConnected, aimedAt);
      await settle();
      deletion.release();
      const notice = own.locator('#downloads-table .job-notice', { hasText: '2 téléchargements terminés supprimés.' });
      await notice.waitFor();
      await settle();
      for (const url of crossed) assert.equal(await jobRow(url).count(), 0, `${url} is no longer listed`);

      // A refresh soon after keeps the notice above its own table; once the notice has lived its
      // few seconds, the next refresh leaves it out.
      const refreshed = async () => {
        const before = await own.evaluateHandle(() => document.getElementById('downloads-table'));
        await own.evaluate(() => htmx.trigger('#downloads-table', 'jobs-changed'));
        await own.waitForFunction((table) => !table.isConnected, before);
        await settle();
      };
      await refreshed();
      assert.equal(await notice.count(), 1, 'the notice outlives a refresh that comes at once');
      await own.clock.fastForward(6000);
      await refreshed();
      assert.equal(await own.locator('#downloads-table .job-notice').count(), 0, 'an old notice goes');
    } finally {
      await own.close();
    }
  });
});
