// The settings page as a person uses it: the save paths are listed, one is added (a folder
// that does not exist yet is offered to be created, in one click), edited in place (a path
// that the server says is not valid is never sent; a valid one is), an edit is cancelled, and
// a path is deleted after the confirmation, its notice dismissed. Each action that works says
// so; the row id is never shown as a field.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { checkPage, loggedInPage } from './checks.mjs';
import { eventually, launchBrowser, startServer } from './server.mjs';

const account = { email: 'sam@example.com', password: 'settings pass', username: 'sam', name: 'Sam' };

describe('settings page', () => {
  let server;
  let browser;
  let context;
  let page;
  const puts = [];  // bodies of the update requests the page sent, in order

  before(async () => {
    server = await startServer();
    server.createUser(account);
    fs.mkdirSync(path.join(server.dir, 'media', 'films'), { recursive: true });
    fs.mkdirSync(path.join(server.dir, 'media', 'séries'), { recursive: true });
    browser = await launchBrowser();
    ({ context, page } = await loggedInPage(browser, server, account));
    page.on('request', (request) => {
      if (request.method() === 'PUT') puts.push({ url: request.url(), body: request.postData() });
    });
    await page.click('nav a[data-nav="settings"]');
    await page.waitForURL('**/settings');
    await page.locator('#settings-page').waitFor();
  });

  after(async () => {
    if (context) await context.close();
    if (browser) await browser.close();
    if (server) await server.stop();
  });

  const rows = () => page.locator('#save-paths .path-update');
  const notice = (text) => page.locator('#notifications .notification', { hasText: text }).last().waitFor();
  const rowOf = (id) => page.locator(`#path-${id}`);

  // The save paths the server holds, read through the list route with the page's session.
  async function storedPaths() {
    const response = await context.request.get('/api/pathDownload/all/');
    assert.equal(response.status(), 200);
    const html = await response.text();
    return [...html.matchAll(/name="path" value="([^"]*)"/g)].map((m) => m[1]);
  }

  async function lastRowID() {
    const id = await rows().last().getAttribute('id');
    return id.slice('path-'.length);
  }

  it('lists the save paths and the Debrid-Link accounts section', async () => {
    assert.ok(await eventually(async () => (await rows().count()) === 3));
    assert.equal(await rows().first().locator('input[name="path"]').inputValue(), 'upload/Film');
    for (const input of await rows().locator('input').all()) {
      assert.equal(await input.isDisabled(), true);
    }
    assert.equal(await rows().locator('input[name="id"]').first().isVisible(), false, 'the id is no field');
    await page.locator('#debrid-accounts #roroderevoer-settings').waitFor();
    await checkPage(page, 'settings');
  });

  it('adds a path whose folder does not exist yet, and creates the folder in one click', async () => {
    const form = page.locator('#path-create-form');
    await form.locator('input[name="path"]').fill('media/à venir');
    await form.locator('input[name="pathName"]').fill('À venir');
    await form.locator('button[type="submit"]').click();
    await notice('Chemin « À venir » ajouté.');
    const warning = page.locator('#path-create-warning');
    await warning.waitFor({ state: 'visible' });
    assert.match(await warning.textContent(), /Le dossier « media\/à venir » n’existe pas encore/);
    assert.ok((await storedPaths()).includes('media/à venir'), 'the path is stored all the same');
    await checkPage(page, 'settings, missing folder warning');
    assert.equal(fs.existsSync(path.join(server.dir, 'media', 'à venir')), false);

    await page.click('#btn-path-mkdir');
    await notice('Dossier « media/à venir » créé.');
    await warning.waitFor({ state: 'hidden' });
    assert.equal(fs.statSync(path.join(server.dir, 'media', 'à venir')).isDirectory(), true);

    // A file put where the folder should go after the warning: the notice names the folder once
    // and says why.
    await form.locator('input[name="path"]').fill('media/bloc/dessous');
    await form.locator('input[name="pathName"]').fill('Sous un fichier');
    await form.locator('button[type="submit"]').click();
    await notice('Chemin « Sous un fichier » ajouté.');
    await warning.waitFor({ state: 'visible' });
    fs.writeFileSync(path.join(server.dir, 'media', 'bloc'), 'un fichier');
    await page.click('#btn-path-mkdir');
    const failed = page.locator('#notifications .notification.is-danger');
    await failed.waitFor();
    assert.equal((await failed.innerText()).trim(), 'Le dossier « media/bloc/dessous » n’a pas pu être '
      + 'créé : une partie du chemin est un fichier, pas un dossier');
    await checkPage(page, 'settings, folder not made');
    await failed.locator('button.delete').click();
    await page.locator('#btn-path-warning-close').click();

    // A folder that exists raises no warning.
    await form.locator('input[name="path"]').fill('media/films');
    await form.locator('input[name="pathName"]').fill('Films existants');
    await form.locator('button[type="submit"]').click();
    await notice('Chemin « Films existants » ajouté.');
    const id = await lastRowID();
    await rowOf(id).locator('button', { hasText: 'Delete' }).click();
    await page.getByRole('button', { name: 'Supprimer, garder ses films' }).click();
    await page.locator('#notificationPath').last().waitFor({ state: 'visible' });
    assert.equal(await warning.isVisible(), false);
  });

  it('adds a save path whose folder exists', async () => {
    const form = page.locator('#path-create-form');
    await form.locator('input[name="path"]').fill('media/films');
    await form.locator('input[name="pathName"]').fill('Films');
    const before = await rows().count();
    await form.locator('button[type="submit"]').click();
    await notice('Chemin « Films » ajouté.');
    assert.equal(await rows().count(), before + 1);
    const last = rows().last();
    assert.equal(await last.locator('input[name="path"]').inputValue(), 'media/films');
    assert.equal(await last.locator('input[name="pathName"]').inputValue(), 'Films');
    assert.equal(await form.locator('input[name="path"]').inputValue(), '', 'the form is cleared');
    assert.ok((await storedPaths()).includes('media/films'));
  });

  it('edits a row in place, refusing a path the server does not accept', async () => {
    const id = await lastRowID();
    const row = rowOf(id);
    const pathInput = row.locator('input[name="path"]');
    await page.click(`#btn-path-edit-${id}`);
    assert.equal(await pathInput.isDisabled(), false);
    assert.equal(await row.locator('input[name="id"]').isDisabled(), true);
    await page.locator(`#btn-path-valider-${id}`).waitFor({ state: 'visible' });
    await page.locator(`#btn-path-annuler-${id}`).waitFor({ state: 'visible' });

    await pathInput.fill('media/nowhere');
    await row.locator('.path-help[data-state="invalid"]').waitFor();
    await page.click(`#btn-path-valider-${id}`);
    await row.locator('.path-help', { hasText: 'non envoyé' }).waitFor();
    assert.equal(await pathInput.isDisabled(), false, 'the row stays open');
    await checkPage(page, 'settings, row open with a refused path');

    await pathInput.fill('media/séries');
    await row.locator('input[name="pathName"]').fill('Séries');
    await row.locator('.path-help[data-state="valid"]').waitFor();
    await page.click(`#btn-path-valider-${id}`);
    // The answer replaces the row: closed again, showing what was stored.
    await eventually(async () => (await rowOf(id).locator('input[name="path"]').isDisabled()));
    assert.equal(await rowOf(id).locator('input[name="path"]').inputValue(), 'media/séries');
    await page.locator(`#btn-path-valider-${id}`).waitFor({ state: 'hidden' });
    assert.ok((await storedPaths()).includes('media/séries'));
    assert.ok(!(await storedPaths()).includes('media/nowhere'));
    await notice('Chemin enregistré.');

    // Only the accepted path was ever sent, as JSON, without the id input.
    assert.equal(puts.length, 1);
    assert.ok(puts[0].url.endsWith(`/api/pathDownload/update/${id}`));
    assert.deepEqual(JSON.parse(puts[0].body), { path: 'media/séries', pathName: 'Séries' });
  });

  it('cancels an edit and restores the row', async () => {
    const id = await lastRowID();
    const pathInput = rowOf(id).locator('input[name="path"]');
    await page.click(`#btn-path-edit-${id}`);
    await pathInput.fill('something else');
    await page.click(`#btn-path-annuler-${id}`);
    assert.equal(await pathInput.isDisabled(), true);
    assert.equal(await pathInput.inputValue(), 'media/séries');
    await page.locator(`#btn-path-valider-${id}`).waitFor({ state: 'hidden' });
    assert.equal(puts.length, 1, 'nothing was sent');
  });

  it('deletes a row only after the confirmation, and hides the notice', async () => {
    const id = await lastRowID();
    const before = await storedPaths();

    // The question asks whether the folder's films leave the library too.
    await rowOf(id).locator('button', { hasText: 'Delete' }).click();
    const question = page.getByRole('dialog', { name: 'Supprimer ce dossier de téléchargement ?' });
    await question.waitFor();
    await checkPage(page, 'settings, deleting a path');
    await question.getByRole('button', { name: 'Annuler' }).click();
    await question.waitFor({ state: 'detached' });
    await rowOf(id).waitFor();
    assert.deepEqual(await storedPaths(), before, 'a dismissed confirmation deletes nothing');

    await rowOf(id).locator('button', { hasText: 'Delete' }).click();
    await question.getByRole('button', { name: 'Supprimer et retirer ses films' }).click();
    const notice = page.locator('#notificationPath').last();
    await notice.waitFor({ state: 'visible' });
    assert.match(await notice.textContent(), /Delete ok/);
    assert.equal(await rowOf(id).count(), 0);
    assert.ok(!(await storedPaths()).includes('media/séries'));
    // Closed by hand before it fades by itself (5 s), which the checks below outlast.
    await notice.locator('button.delete').click();
    await notice.waitFor({ state: 'hidden' });
    await checkPage(page, 'settings, path deleted');
  });
});
