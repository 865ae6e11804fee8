// app.js: the behaviour every full page shares, on top of htmx.
// - htmx swaps no 4xx/5xx answer by itself. A 401 on the login form shows the server's text
//   ("Invalid credentials") in the form; a 401 anywhere else means the session has ended, so the
//   browser goes to "/login". Other failures show their message as a notification.
// - A Scan button (hx-get "/api/scan/{id}") gets a JSON summary back; it is shown as a notification.
// - "/dashboard#settings" and the like load that fragment into #main, so the links that htmx
//   pushes into the history survive a reload.
// - The pages hold no inline script (their Content-Security-Policy forbids it): the behaviours
//   that elements ask for with data attributes live here. data-reset-on-success on a form
//   empties it after a successful request; data-refresh-jobs on a button refreshes the jobs
//   table when its answer is in ("again": a second later too); a jobs table marked
//   data-poll-downloading refreshes itself every 2 s while one of its rows is downloading.
(function () {
  'use strict';

  // The fragment that each dashboard hash stands for.
  var fragments = {
    library: '/library',
    settings: '/settings',
    debrid: '/roroderevoer/settings',
    linkcollectors: '/roroderevoer/linkcollectors'
  };

  function notify(text, kind) {
    var area = document.getElementById('notifications');
    if (!area) {
      area = document.createElement('div');
      area.id = 'notifications';
      area.className = 'varnetto-notifications';
      document.body.appendChild(area);
    }
    var note = document.createElement('div');
    note.className = 'notification ' + (kind || 'is-info');
    note.setAttribute('role', kind === 'is-danger' ? 'alert' : 'status');
    var close = document.createElement('button');
    close.className = 'delete';
    close.type = 'button';
    close.setAttribute('aria-label', 'Fermer');
    close.addEventListener('click', function () { note.remove(); });
    var message = document.createElement('span');
    message.textContent = text;
    note.appendChild(close);
    note.appendChild(message);
    area.appendChild(note);
    return note;
  }

  // The readable message of an error answer: the "error" member of a JSON body, else the text.
  function errorText(xhr) {
    var text = (xhr && xhr.responseText ? xhr.responseText : '').trim();
    try {
      var parsed = JSON.parse(text);
      if (parsed && typeof parsed.error === 'string') return parsed.error;
    } catch (ignored) { /* plain text */ }
    return text;
  }

  function count(summary, key) {
    var n = summary[key];
    return typeof n === 'number' ? n : 0;
  }

  function scanTitle(name) {
    return 'Analyse' + (name ? ' de « ' + name + ' »' : '');
  }

  // {"scanned","imported","skipped","unmatched","failed","error"} -> one sentence.
  function formatScanSummary(summary, name) {
    var text = scanTitle(name) + ' terminée : ' + count(summary, 'scanned') + ' fichier(s) vu(s), ' +
        count(summary, 'imported') + ' importé(s), ' + count(summary, 'skipped') + ' ignoré(s), ' +
        count(summary, 'unmatched') + ' non identifié(s), ' + count(summary, 'failed') + ' en échec.';
    if (summary.error) text += ' L’analyse s’est arrêtée avant la fin : ' + summary.error;
    return text;
  }

  function isScan(elt) {
    var url = elt && elt.getAttribute && elt.getAttribute('hx-get');
    return typeof url === 'string' && url.indexOf('/api/scan/') === 0;
  }

  function showScanResult(elt, xhr) {
    var name = elt.getAttribute('data-scan-name') || elt.getAttribute('data-scan-path') || '';
    var summary = null;
    try {
      summary = JSON.parse(xhr.responseText);
    } catch (ignored) { /* an empty or non-JSON body */ }
    if (!summary || typeof summary !== 'object') {
      notify(scanTitle(name) + ' terminée.', 'is-success');
      return;
    }
    var troubled = summary.error || count(summary, 'failed') > 0;
    notify(formatScanSummary(summary, name), troubled ? 'is-warning' : 'is-success');
  }

  function loginForm(elt) {
    return elt && elt.closest ? elt.closest('[data-login-form]') : null;
  }

  function showLoginError(form, text) {
    var box = form.querySelector('#login-error');
    if (!box) return;
    box.textContent = text;
    box.classList.remove('is-hidden');
  }

  document.addEventListener('htmx:beforeRequest', function (ev) {
    var form = loginForm(ev.detail.elt);
    if (!form) return;
    var box = form.querySelector('#login-error');
    if (box) {
      box.textContent = '';
      box.classList.add('is-hidden');
    }
  });

  document.addEventListener('htmx:responseError', function (ev) {
    var xhr = ev.detail.xhr;
    var elt = ev.detail.elt;
    var form = loginForm(elt);
    if (form) {
      showLoginError(form, errorText(xhr) || (xhr.status === 401 ? 'Invalid credentials' : 'Erreur ' + xhr.status));
      return;
    }
    if (xhr.status === 401) {
      window.location.href = '/login';
      return;
    }
    var prefix = isScan(elt) ? 'Échec de l’analyse' : 'Échec de la requête';
    notify(prefix + ' (' + xhr.status + ') : ' + (errorText(xhr) || xhr.statusText), 'is-danger');
  });

  document.addEventListener('htmx:sendError', function (ev) {
    var form = loginForm(ev.detail.elt);
    var text = 'Le serveur est injoignable.';
    if (form) showLoginError(form, text);
    else notify(text, 'is-danger');
  });

  document.addEventListener('htmx:afterRequest', function (ev) {
    if (ev.detail.successful && isScan(ev.detail.elt)) showScanResult(ev.detail.elt, ev.detail.xhr);
  });

  var jobsRefreshAgainMs = 1000;
  var jobsPollMs = 2000;

  function refreshJobs() {
    var table = document.getElementById('downloads-table');
    if (table && window.htmx) htmx.trigger(table, 'jobs-changed');
  }

  document.addEventListener('htmx:afterRequest', function (ev) {
    var elt = ev.detail.elt;
    if (!elt || !elt.hasAttribute) return;
    if (ev.detail.successful && elt.hasAttribute('data-reset-on-success') && elt.reset) elt.reset();
    if (!elt.hasAttribute('data-refresh-jobs')) return;
    refreshJobs();
    if (elt.getAttribute('data-refresh-jobs') === 'again') setTimeout(refreshJobs, jobsRefreshAgainMs);
  });

  // Each refresh swaps the table whole, so every new table decides on its own next refresh; a
  // table that has left the page by then asks for nothing.
  function pollWhileDownloading(table) {
    if (!table.querySelector('tr[data-status="downloading"]')) return;
    setTimeout(function () {
      if (table.isConnected) htmx.trigger(table, 'jobs-changed');
    }, jobsPollMs);
  }

  document.addEventListener('htmx:load', function (ev) {
    var elt = ev.detail.elt;
    if (!elt || !elt.querySelectorAll) return;
    if (elt.matches('[data-poll-downloading]')) pollWhileDownloading(elt);
    elt.querySelectorAll('[data-poll-downloading]').forEach(pollWhileDownloading);
  });

  function markCurrentNav() {
    var current = location.pathname === '/dashboard' && location.hash
        ? location.hash.slice(1) : location.pathname.replace(/^\//, '');
    document.querySelectorAll('[data-nav]').forEach(function (item) {
      item.classList.toggle('is-active', item.getAttribute('data-nav') === current);
    });
  }

  function loadFragmentFromHash() {
    if (location.pathname !== '/dashboard' || !window.htmx) return;
    var route = fragments[location.hash.slice(1)];
    if (route && document.getElementById('main')) {
      htmx.ajax('GET', route, { target: '#main', swap: 'innerHTML' });
    }
  }

  document.addEventListener('htmx:pushedIntoHistory', markCurrentNav);
  window.addEventListener('popstate', markCurrentNav);
  document.addEventListener('DOMContentLoaded', function () {
    markCurrentNav();
    loadFragmentFromHash();
  });

  document.addEventListener('click', function (ev) {
    var burger = ev.target.closest && ev.target.closest('.navbar-burger[data-target]');
    if (burger) toggleMenu(burger);
  });

  function toggleMenu(burger) {
    var menu = document.getElementById(burger.getAttribute('data-target'));
    var open = !burger.classList.contains('is-active');
    burger.classList.toggle('is-active', open);
    burger.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (menu) menu.classList.toggle('is-active', open);
  }

  window.varnetto = {
    notify: notify,
    errorText: errorText,
    formatScanSummary: formatScanSummary,
    toggleMenu: toggleMenu
  };
})();
