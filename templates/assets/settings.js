// settings.js: the in-place editing of save-path rows on the settings page.
// A row (div#path-<id>) starts with its inputs disabled and its Annuler and Valider buttons
// hidden (class is-hidden). Edit (data-edit-path) opens it, Annuler (data-cancel-path) closes it
// and restores what the server sent, and Valider (data-check-paths) sends the row only while
// checkGlobalState() says every open row holds a path that "/validate-path" has accepted; the
// delete notice's button (data-hide) hides it. The fragments carry no inline handlers, since
// the pages allow no inline script: the document listeners below dispatch those clicks. The path is checked as it is typed; the result is kept per
// row together with the text it was given for, so a stale answer never lets a new text through.
// This file may be loaded again each time the settings fragment is swapped in: it only
// (re)assigns functions on window and installs its document listeners once.
(function () {
  'use strict';

  var checks = window.varnettoPathChecks || (window.varnettoPathChecks = {});
  var typingDelayMs = 250;

  function row(id) { return document.getElementById('path-' + id); }
  function button(kind, id) { return document.getElementById('btn-path-' + kind + '-' + id); }
  function pathInput(id) {
    var r = row(id);
    return r ? r.querySelector('input[name="path"]') : null;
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
      help.setAttribute('aria-live', 'polite');
      r.appendChild(help);
    }
    help.textContent = text;
    help.dataset.state = kind;
    help.classList.toggle('is-danger', kind === 'invalid');
    help.classList.toggle('is-success', kind === 'valid');
  }

  function validatePath(id) {
    var input = pathInput(id);
    if (!input) return;
    var value = input.value;
    var check = { value: value, valid: null, error: '' };
    checks[id] = check;
    say(id, 'Vérification du chemin…', 'pending');
    fetch('/validate-path', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: value }),
      credentials: 'same-origin'
    }).then(function (res) {
      return res.json();
    }).then(function (answer) {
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

  // Trigger filter of the Valider buttons: synchronous, so it judges the last check's answer.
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

  if (window.varnettoSettingsListeners) return;
  window.varnettoSettingsListeners = true;

  // The row forms exist only to group the inputs for htmx: never let the browser submit them
  // (Edit is a submit button in some rows, and Enter in an input submits too).
  document.addEventListener('submit', function (ev) {
    if (ev.target.querySelector && ev.target.querySelector('.path-update')) ev.preventDefault();
  });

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

  var timers = {};
  document.addEventListener('input', function (ev) {
    var input = ev.target;
    if (!input.matches || !input.matches('.path-update input[name="path"]')) return;
    var id = input.closest('.path-update').id.slice('path-'.length);
    delete checks[id];
    say(id, 'Vérification du chemin…', 'pending');
    clearTimeout(timers[id]);
    timers[id] = setTimeout(function () { validatePath(id); }, typingDelayMs);
  });
})();
