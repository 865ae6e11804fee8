// Two people on one server. The admin manages the accounts from the users page: creates a
// member, is refused (and told why) when the last admin would become a member, changes a role
// and deletes an account. The member is offered only what members may do: the navigation, the
// dashboard, the library and a film's page hold no admins' link or button, the member scans and
// watches, and an admins' address gives the refusal page inside the layout.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { checkPage, loggedInPage } from './checks.mjs';
import { startEmptySearch } from './fake_tmdb.mjs';
import { makeFilm } from './media.mjs';
import { eventually, launchBrowser, startServer } from './server.mjs';

const admin = { email: 'ada@example.com', password: 'admin pass', username: 'ada', name: 'Ada' };
const member = { email: 'mo@example.com', password: 'member pass', username: 'mo', role: 'member' };
const adminLinks = 'a[href="/settings"], a[href="/roroderevoer/settings"], a[href="/users"], ' +
  'a[href="/films/review"], a[href="/films/ignored"], a[href="/dashboard#settings"]';

describe('roles', () => {
  let tmdb;
  let server;
  let browser;

  before(async () => {
    tmdb = await startEmptySearch();
    server = await startServer({ env: { VARNETTO_TMDB_URL: tmdb.url } });
    server.createUser(admin);
    server.createUser(member);
    const folder = path.join(server.dir, 'upload', 'Film');
    fs.mkdirSync(folder, { recursive: true });
    makeFilm('h264-aac-mp4', path.join(folder, 'Les Rôles (2020).mp4'), { seconds: 2 });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (tmdb) await tmdb.close();
  });

  describe('the admin', () => {
    let context;
    let page;
    before(async () => { ({ context, page } = await loggedInPage(browser, server, admin)); });
    after(async () => { if (context) await context.close(); });

    const row = (email) => page.locator('#users tbody tr', { hasText: email });
    const notice = (text) => page.locator('#notifications .notification', { hasText: text }).last();

    it('opens the users page from the navigation and sees every account', async () => {
      await page.click('nav a[data-nav="users"]');
      await page.waitForURL('**/users');
      await row(member.email).waitFor();
      assert.match(await row(admin.email).innerText(), /vous/);
      assert.match(await row(admin.email).innerText(), /Seul administrateur/);
      assert.equal(await row(member.email).locator('select').inputValue(), 'member');
      await checkPage(page, 'users');
    });

    it('creates a member account that can log in', async () => {
      const form = page.locator('#user-create-form');
      await form.locator('input[name="username"]').fill('zoe');
      await form.locator('input[name="name"]').fill('Zoé');
      await form.locator('input[name="email"]').fill('zoe@example.com');
      await form.locator('input[name="password"]').fill('zoe pass');
      await form.locator('button[type="submit"]').click();
      await notice('Compte créé.').waitFor();
      await row('zoe@example.com').waitFor();
      assert.equal(await row('zoe@example.com').locator('select').inputValue(), 'member');
      // Apart from the page: a login in its context would replace the admin's cookie.
      const logged = await fetch(`${server.url}/api/login`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: 'zoe@example.com', password: 'zoe pass' }),
      });
      assert.equal(logged.status, 200);
    });

    it('is told why the last admin cannot become a member, and nothing changes', async () => {
      await row(admin.email).locator('select').selectOption('member');
      await row(admin.email).getByRole('button', { name: /Changer/ }).click();
      const refusal = notice('dernier administrateur');
      await refusal.waitFor();
      assert.match(await refusal.innerText(),
        /Refusé : c’est le dernier administrateur\. Donnez d’abord le rôle administrateur à un autre compte\./);
      assert.equal(await refusal.getAttribute('role'), 'alert');
      await checkPage(page, 'users, last admin refused');
      await refusal.locator('button.delete').click();
      await page.reload();
      assert.equal(await row(admin.email).locator('select').inputValue(), 'admin');
    });

    it('gives a member the admin role, then deletes that account after the question', async () => {
      await row('zoe@example.com').locator('select').selectOption('admin');
      await row('zoe@example.com').getByRole('button', { name: /Changer/ }).click();
      await notice('Rôle de zoe@example.com enregistré.').waitFor();
      assert.equal(await row(admin.email).getByText('Seul administrateur').count(), 0);
      page.once('dialog', (dialog) => dialog.dismiss());
      await row('zoe@example.com').getByRole('button', { name: /Supprimer/ }).click();
      await page.waitForTimeout(300);
      assert.equal(await row('zoe@example.com').count(), 1, 'a dismissed question deletes nothing');
      page.once('dialog', (dialog) => dialog.accept());
      await row('zoe@example.com').getByRole('button', { name: /Supprimer/ }).click();
      await notice('Compte zoe@example.com supprimé.').waitFor();
      await row('zoe@example.com').waitFor({ state: 'detached' });
      await checkPage(page, 'users, account deleted');
    });
  });

  describe('the member', () => {
    let context;
    let page;
    before(async () => { ({ context, page } = await loggedInPage(browser, server, member)); });
    after(async () => { if (context) await context.close(); });

    async function offersNothingOfAnAdmin(label) {
      assert.deepEqual(await page.locator(adminLinks).evaluateAll((links) => links.map((a) => a.href)), [],
        `${label}: links to admins' pages`);
      for (const text of ['Créer le dossier', 'Identifier à nouveau', 'Retirer de la bibliothèque', 'Ignorer ce fichier']) {
        assert.equal(await page.getByText(text).count(), 0, `${label}: "${text}"`);
      }
    }

    it('finds no admins’ entry on the dashboard and scans the save path', async () => {
      await offersNothingOfAnAdmin('dashboard');
      const names = await page.locator('nav .navbar-start a').allInnerTexts();
      assert.deepEqual(names.map((n) => n.trim()), ['Tableau de bord', 'Téléchargements', 'Bibliothèque']);
      await checkPage(page, 'dashboard (member)');
      await page.locator('#save-path-list tr', { hasText: 'upload/Film' }).getByRole('button', { name: 'Analyser' }).click();
      await page.locator('#notifications .notification', { hasText: /Analyse/ }).first().waitFor({ timeout: 30000 });
    });

    it('watches from the library, whose pages offer no library edit', async () => {
      await page.goto('/films');
      assert.ok(await eventually(async () => {
        await page.reload();
        return (await page.locator('a.film-card, .film-card a').count()) > 0;
      }, 30000), 'the scanned film shows in the library');
      await offersNothingOfAnAdmin('films');
      await checkPage(page, 'films (member)');
      await page.locator('a.film-card, .film-card a').first().click();
      await page.waitForURL(/\/films\/\d+$/);
      await page.getByRole('link', { name: 'Lire' }).waitFor();
      await offersNothingOfAnAdmin('film');
      await checkPage(page, 'film (member)');
      await page.goto('/downloads');
      await offersNothingOfAnAdmin('downloads');
      await checkPage(page, 'downloads (member)');
    });

    it('gets the refusal page, in French and with the way back, on an admins’ address', async () => {
      for (const address of ['/users', '/settings', '/roroderevoer/settings', '/films/review']) {
        const response = await page.goto(address);
        assert.equal(response.status(), 403, address);
        await page.getByRole('heading', { name: 'Accès refusé' }).waitFor();
        assert.match(await page.locator('main').innerText(), /cette page est réservée aux administrateurs/);
        await offersNothingOfAnAdmin(address);
      }
      await checkPage(page, 'refusal (member)');
      await page.getByRole('link', { name: 'Aller au tableau de bord' }).click();
      await page.waitForURL('**/dashboard');
    });
  });
});
