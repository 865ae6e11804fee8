// settings.js: the save paths of the settings page.
// Rows (div#path-<id>, markup fixed by the save-path API) start closed: inputs disabled, Annuler
// and Valider hidden (class is-hidden). Edit (data-edit-path) opens a row, Annuler
// (data-cancel-path) closes it and restores what the server sent, and Valider
// (data-check-paths) sends the row only while checkGlobalState() says every open row holds a
// path that "/validate-path" has accepted; the delete notice's button (data-hide) hides it.
// The path is checked as it is typed; the result is kept per row with the text it was given
// for, so a stale answer never lets a new text through. The markup carries no code (the page
// policy allows none): the document listeners below dispatch the clicks, and each row gets
// names for its fields as it arrives.
// Adding a path whose folder does not exist works (the API accepts any path) and the page
// warns, offering to create the folder ("/api/pathDownload/folder/{id}").
(function () {
  'use strict';

  var checks = window.varnettoPathChecks || (window.varnettoPathChecks = {});
  var typingDelayMs = 250;

  function row(id) { return document.getElementById('path-' + id); }
  function button(kind, id) { return document.getElementById('btn-path-' + kind + '-' + id); }
  function rowID(el) {
    var r = el.closest && el.closest('.path-update');
    return r ? r.id.slice('path-'.length) : null;
  }
  function pathInput(id) {
    var r = row(id);
    return r ? r.querySelector('input[name="path"]') : null;
  }
  function notify(text, kind) {
    if (window.varnetto) window.varnetto.notify(text, kind);
  }
  function show(el, visible) { if (el) el.classList.toggle('is-hidden', !visible); }

  // The line under a row that says what the check found.
  function say(id, text, kind) {
    var r = row(id);
    if (!r) return;
    var help = r.querySelector('.path-help');
    if (!help) {
      help = document.createElement('p');
      help.className = 'help path-help';
      help.id = 'path-help-' + id;
      help.setAttribute('aria-live', 'polite');
      r.appendChild(help);
    }
    help.textContent = text;
    help.dataset.state = kind;
    help.classList.toggle('is-danger', kind === 'invalid');
    help.classList.toggle('is-success', kind === 'valid');
  }

  function askServer(path) {
    return fetch('/validate-path', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: path }),
      credentials: 'same-origin'
    }).then(function (res) { return res.json(); });
  }

  function validatePath(id) {
    var input = pathInput(id);
    if (!input) return;
    var check = { value: input.value, valid: null, error: '' };
    checks[id] = check;
    say(id, 'Vérification du chemin…', 'pending');
    askServer(check.value).then(function (answer) {
      check.valid = answer.status === 'valid';
      check.error = answer.error || '';
    }, function () {
      check.valid = false;
      check.error = 'vérification impossible';
    }).then(function () {
      if (checks[id] !== check) return;  // a newer text is being checked
      if (check.valid) say(id, 'Chemin valide', 'valid');
      else say(id, 'Chemin invalide : ' + check.error, 'invalid');
    });
  }

  function setEditing(id, editing) {
    var r = row(id);
    if (!r) return;
    r.querySelectorAll('input.fff').forEach(function (input) {
      input.disabled = !editing;
      if (!editing) input.value = input.defaultValue;
    });
    show(button('edit', id), !editing);
    show(button('annuler', id), editing);
    show(button('valider', id), editing);
    if (!editing) {
      delete checks[id];
      var help = r.querySelector('.path-help');
      if (help) help.remove();
      var edit = button('edit', id);
      if (edit) edit.focus();
    }
  }

  // The ids of the rows that are open for editing.
  function openRows() {
    var ids = [];
    document.querySelectorAll('.path-update').forEach(function (r) {
      var input = r.querySelector('input.fff');
      if (input && !input.disabled) ids.push(r.id.slice('path-'.length));
    });
    return ids;
  }

  window.enableAllInputPath = function (id) {
    setEditing(id, true);
    validatePath(id);
    var input = pathInput(id);
    if (input) input.focus();
  };

  window.disableAllInputPath = function (id) { setEditing(id, false); };

  // Whether the Valider clicks may send: synchronous, so it judges the last check's answer.
  window.checkGlobalState = function () {
    var ok = true;
    openRows().forEach(function (id) {
      var input = pathInput(id);
      var check = checks[id];
      if (!check || check.value !== input.value) {
        validatePath(id);
        ok = false;
      } else if (check.valid === null) {
        ok = false;
      } else if (!check.valid) {
        say(id, 'Chemin invalide : ' + check.error + ' (non envoyé)', 'invalid');
        ok = false;
      }
    });
    return ok;
  };

  // Several notices may share the id: hide the one whose button was clicked.
  function hideFrom(button, id) {
    show(button.closest('[id="' + id + '"]') || document.getElementById(id), false);
  }
  window.hide = function (id) { show(document.getElementById(id), false); };

  // A row or notice as it arrives: its inputs get names a screen reader can say, the closing
  // button of a notice a label.
  // The elements of `root` that match, `root` itself included.
  function within(root, selector) {
    var found = Array.prototype.slice.call(root.querySelectorAll(selector));
    if (root.matches && root.matches(selector)) found.unshift(root);
    return found;
  }

  function prepare(root) {
    if (!root.querySelectorAll) return;
    within(root, '.path-update').forEach(function (r) {
      var id = r.id.slice('path-'.length);
      var path = r.querySelector('input[name="path"]');
      var name = r.querySelector('input[name="pathName"]');
      if (path) path.setAttribute('aria-label', 'Chemin du dossier (chemin ' + id + ')');
      if (name) name.setAttribute('aria-label', 'Nom affiché (chemin ' + id + ')');
    });
    within(root, '#notificationPath').forEach(function (note) {
      note.setAttribute('role', 'status');
      var close = note.querySelector('button.delete');
      if (close) close.setAttribute('aria-label', 'Fermer');
      setTimeout(function () { show(note, false); }, 5000);  // a success notice fades
    });
  }

  if (window.varnettoSettingsListeners) return;
  window.varnettoSettingsListeners = true;

  document.addEventListener('htmx:beforeProcessNode', function (ev) { prepare(ev.target); });
  document.addEventListener('DOMContentLoaded', function () { prepare(document); });

  document.addEventListener('click', function (ev) {
    var el = ev.target.closest && ev.target.closest('[data-edit-path], [data-cancel-path], [data-hide]');
    if (!el) return;
    if (el.hasAttribute('data-edit-path')) window.enableAllInputPath(el.getAttribute('data-edit-path'));
    else if (el.hasAttribute('data-cancel-path')) window.disableAllInputPath(el.getAttribute('data-cancel-path'));
    else hideFrom(el, el.getAttribute('data-hide'));
  });

  // Valider sends nothing until every open row holds a path the server has accepted.
  document.addEventListener('htmx:beforeRequest', function (ev) {
    var elt = ev.detail.elt;
    if (elt && elt.hasAttribute && elt.hasAttribute('data-check-paths') && !window.checkGlobalState()) {
      ev.preventDefault();
    }
  });

  // The row forms exist only to group the inputs for htmx: never let the browser submit them
  // (Edit is a submit button in some rows, and Enter in an input submits too).
  document.addEventListener('submit', function (ev) {
    if (ev.target.querySelector && ev.target.querySelector('.path-update')) ev.preventDefault();
  });

  var timers = {};
  document.addEventListener('input', function (ev) {
    var input = ev.target;
    if (!input.matches || !input.matches('.path-update input[name="path"]')) return;
    var id = rowID(input);
    delete checks[id];
    say(id, 'Vérification du chemin…', 'pending');
    clearTimeout(timers[id]);
    timers[id] = setTimeout(function () { validatePath(id); }, typingDelayMs);
  });

  // Adding: the form is cleared, the new row is announced, and a folder that does not exist
  // yet is offered to be created.
  var warning = {
    box: function () { return document.getElementById('path-create-warning'); },
    show: function (id, path) {
      var box = this.box();
      if (!box) return;
      box.dataset.pathId = id;
      box.dataset.path = path;
      document.getElementById('path-create-warning-text').textContent =
        'Le dossier « ' + path + ' » n’existe pas encore sur le serveur. Le chemin est enregistré ; ' +
        'les téléchargements et les analyses en auront besoin.';
      box.classList.remove('is-hidden');
    },
    hide: function () {
      var box = this.box();
      if (box) box.classList.add('is-hidden');
    }
  };

  // The id of the row that was just added with `path`: the highest one holding it.
  function addedRowID(path) {
    var found = null;
    document.querySelectorAll('#save-paths .path-update').forEach(function (r) {
      var input = r.querySelector('input[name="path"]');
      var id = Number(r.id.slice('path-'.length));
      if (input && input.value === path && (found === null || id > found)) found = id;
    });
    return found;
  }

  function afterAdd(form) {
    var path = form.querySelector('input[name="path"]').value;
    var name = form.querySelector('input[name="pathName"]').value;
    form.reset();
    notify('Chemin « ' + (name || path) + ' » ajouté.', 'is-success');
    warning.hide();
    askServer(path).then(function (answer) {
      if (answer.status === 'valid' || answer.error !== 'path does not exist') return;
      var id = addedRowID(path);
      if (id !== null) warning.show(id, path);
    }, function () { /* no check, no warning */ });
  }

  // Why the folder could not be made: the answer's "reason" (its "error" says again that the
  // folder could not be made, which the notice already says), else its message.
  function folderFailure(text) {
    try {
      var parsed = JSON.parse(text);
      if (parsed && typeof parsed.reason === 'string') return parsed.reason;
    } catch (ignored) { /* plain text */ }
    return window.varnetto.errorText({ responseText: text });
  }

  function createFolder() {
    var box = warning.box();
    var id = box.dataset.pathId;
    var path = box.dataset.path;
    var mkdir = document.getElementById('btn-path-mkdir');
    mkdir.disabled = true;
    fetch('/api/pathDownload/folder/' + encodeURIComponent(id), {
      method: 'POST',
      credentials: 'same-origin'
    }).then(function (res) {
      return res.text().then(function (text) { return { ok: res.ok, status: res.status, text: text }; });
    }).then(function (answer) {
      if (answer.status === 401) return location.assign('/login');
      if (!answer.ok) {
        notify('Le dossier « ' + path + ' » n’a pas pu être créé : ' + folderFailure(answer.text),
            'is-danger');
        return;
      }
      warning.hide();
      notify('Dossier « ' + path + ' » créé.', 'is-success');
    }, function () {
      notify('Le serveur est injoignable.', 'is-danger');
    }).then(function () { mkdir.disabled = false; });
  }

  document.addEventListener('click', function (ev) {
    if (!ev.target.closest) return;
    if (ev.target.closest('#btn-path-mkdir')) return createFolder();
    if (ev.target.closest('#btn-path-warning-close')) warning.hide();
  });

  document.addEventListener('htmx:afterRequest', function (ev) {
    var elt = ev.detail.elt;
    if (ev.detail.successful && elt && elt.id === 'path-create-form') afterAdd(elt);
  });

  // The update's answer replaces the row, Valider included: say it while the button is there.
  document.addEventListener('htmx:beforeOnLoad', function (ev) {
    var elt = ev.detail.elt;
    if (ev.detail.xhr.status !== 200 || !elt || !elt.id) return;
    if (elt.id.indexOf('btn-path-valider-') === 0) notify('Chemin enregistré.', 'is-success');
  });

  // Deleting a save path asks whether its films leave the library too, in a dialog of our own
  // in place of the browser's "Are you sure?": the answer goes with the request as
  // "films=remove" (films removed) or nothing (films kept).
  var deletePrefix = '/api/pathDownload/delete/';
  function askAboutFilms(done) {
    var dialog = document.createElement('dialog');
    dialog.className = 'box path-delete-dialog';
    dialog.setAttribute('aria-labelledby', 'path-delete-title');
    var title = document.createElement('h2');
    title.id = 'path-delete-title';
    title.className = 'subtitle';
    title.textContent = 'Supprimer ce dossier de téléchargement ?';
    var text = document.createElement('p');
    text.className = 'block';
    text.textContent = 'Ses fichiers restent sur le disque. Les films de ce dossier doivent-ils ' +
        'aussi quitter la bibliothèque ?';
    var buttons = document.createElement('div');
    buttons.className = 'buttons';
    function choice(label, kind, answer) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'button ' + kind;
      b.textContent = label;
      b.addEventListener('click', function () { dialog.close(); dialog.remove(); done(answer); });
      buttons.appendChild(b);
    }
    choice('Supprimer et retirer ses films', 'is-danger', 'remove');
    choice('Supprimer, garder ses films', 'is-warning', 'keep');
    choice('Annuler', '', null);
    dialog.addEventListener('cancel', function () { dialog.remove(); done(null); });
    dialog.appendChild(title);
    dialog.appendChild(text);
    dialog.appendChild(buttons);
    document.body.appendChild(dialog);
    dialog.showModal();
  }

  document.addEventListener('htmx:confirm', function (ev) {
    var elt = ev.detail.elt;
    var target = elt && elt.getAttribute && elt.getAttribute('hx-delete');
    if (!target || target.indexOf(deletePrefix) !== 0) return;
    ev.preventDefault();
    askAboutFilms(function (answer) {
      if (answer === null) return;
      elt.dataset.films = answer;
      ev.detail.issueRequest(true);
    });
  });

  document.addEventListener('htmx:configRequest', function (ev) {
    var elt = ev.detail.elt;
    if (elt && elt.dataset && elt.dataset.films === 'remove' &&
        ev.detail.path.indexOf(deletePrefix) === 0) {
      ev.detail.parameters.films = 'remove';
    }
  });
})();
