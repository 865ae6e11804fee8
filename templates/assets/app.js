// app.js: the behaviour every page shares, on top of htmx. No markup carries code of its own
// (the page policy refuses inline scripts and event attributes), so everything is wired here
// and in the other asset scripts by listening on the document.
// - Notices: varnetto.notify(text, kind). Success notices fade after 5 s; errors and warnings
//   stay until closed. An htmx element with data-done="<text>" gets that notice when its
//   request works.
// - htmx swaps no 4xx/5xx answer by itself. A failed login is said in French in the form; a 401
//   anywhere else means the session has ended, so the browser goes to the login page, which
//   brings the person back here. Other failures show as an error notice, in French, saying what
//   to do, with the link that does it when there is one (knownErrors).
// - After a login the person lands on the page the login was asked for ("?next=", only a path of
//   this site), else where the server sends them.
// - A Scan button (hx-get "/api/scan/{id}") gets a JSON summary back, shown as a notice.
// - "/dashboard#settings" and the like open that section's page. (Dates come written for people
//   by the server: nothing here rewrites them, so no refresh ever shows the stored text.)
// - Behaviours asked for with data attributes: data-reset-on-success on a form empties it after
//   a successful request; data-refresh-jobs on a button refreshes the jobs table when its
//   answer is in ("again": a second later too); a jobs table marked data-poll-downloading
//   refreshes itself every 2 s while one of its rows is downloading. An answer aimed at the jobs
//   table always lands in the table on the page, and the table's notice outlives the refreshes
//   of its first 5 s.
(function () {
  'use strict';

  var successLifeMs = 5000;
  var fadeMs = 400;

  // The page of each dashboard section: the "#section" links of earlier versions keep working.
  var sections = {
    library: '/library',
    settings: '/settings',
    accounts: '/roroderevoer/settings',
    debrid: '/roroderevoer/settings',
    linkcollectors: '/roroderevoer/linkcollectors',
    downloads: '/downloads'
  };

  // The page keeps as much room below its end as the notices take (app.css), so that nothing
  // stays hidden behind them.
  function keepRoomFor(area) {
    if (!window.ResizeObserver || area.dataset.roomKept) return;
    area.dataset.roomKept = 'yes';
    new ResizeObserver(function () {
      var room = area.offsetHeight > 0 ? area.offsetHeight + 16 : 0;
      document.documentElement.style.setProperty('--varnetto-notices-room', room + 'px');
    }).observe(area);
  }

  function notificationArea() {
    var area = document.getElementById('notifications');
    if (!area) {
      area = document.createElement('div');
      area.id = 'notifications';
      area.className = 'varnetto-notifications';
      area.setAttribute('aria-live', 'polite');
      document.body.appendChild(area);
    }
    keepRoomFor(area);
    return area;
  }

  // A person who asked for less motion sees the notice go at once rather than fade.
  var lessMotion = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)');

  function fadeAway(note) {
    if (lessMotion && lessMotion.matches) return note.remove();
    note.classList.add('is-fading');
    setTimeout(function () { note.remove(); }, fadeMs);
  }

  // Gives a closing button its name and lets a success notice fade after a while.
  function closeButton(note) {
    var close = document.createElement('button');
    close.className = 'delete';
    close.type = 'button';
    close.setAttribute('aria-label', 'Fermer');
    close.addEventListener('click', function () { note.remove(); });
    return close;
  }

  // A member's pages say so (head.pages.tmpl): links to the admins' pages are not offered.
  function isMember() {
    return document.body && document.body.getAttribute('data-viewer') === 'member';
  }

  // `action`, when given, is the link that does what the notice asks for: {href, label}; one
  // marked adminOnly is left out of a member's notices.
  function notify(text, kind, action) {
    kind = kind || 'is-info';
    var note = document.createElement('div');
    note.className = 'notification ' + kind;
    note.setAttribute('role', kind === 'is-danger' ? 'alert' : 'status');
    note.dataset.kind = kind.replace('is-', '');
    var message = document.createElement('span');
    message.textContent = text;
    note.appendChild(closeButton(note));
    note.appendChild(message);
    if (action && action.adminOnly && isMember()) action = null;
    if (action && sameSitePath(action.href)) {
      var link = document.createElement('a');
      link.href = action.href;
      link.className = 'varnetto-notice-action';
      link.textContent = action.label;
      note.appendChild(document.createTextNode(' '));
      note.appendChild(link);
    }
    notificationArea().appendChild(note);
    if (kind === 'is-success') setTimeout(function () { fadeAway(note); }, successLifeMs);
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

  // The answers a person can meet, said in French with what to do about them. The server's own
  // texts stay as its callers know them; only what the page shows changes.
  var accountsLink = { href: '/roroderevoer/settings', label: 'Lier un compte Debrid-Link', adminOnly: true };
  var foldersLink = { href: '/settings', label: 'Voir les dossiers d’enregistrement', adminOnly: true };
  var knownErrors = [
    // The server's own French refusals say what to do already: shown as they are.
    { test: /^((?:Accès refusé|Refusé) : |Saisissez l’adresse|Saisissez un mot de passe|Choisissez le rôle|Ce mot de passe ne peut|Ce compte n’existe plus)[^\n]*/,
      text: function (m) { return m[0]; } },
    { test: /^Aucun compte actif/, action: accountsLink,
      text: 'Aucun compte Debrid-Link n’est actif : liez un compte pour lancer les téléchargements.' },
    { test: /^Job not found/,
      text: 'Ce téléchargement n’existe plus : il a sans doute été supprimé dans un autre onglet. Actualisez la liste.' },
    { test: /^Path not found/, action: foldersLink,
      text: 'Ce dossier d’enregistrement n’existe plus : il a sans doute été supprimé entre-temps.' },
    { test: /^Chemin vide/, text: 'Saisissez le chemin du dossier sur le serveur, par exemple upload/Film.' },
    { test: /^(Invalid JSON format|Invalid request body|Form invalide|ID invalide|ID manquant)/,
      text: 'La demande était incomplète ou mal formée. Rechargez la page, puis réessayez.' },
    { test: /^Failed to /,
      text: 'Le serveur n’a pas pu enregistrer ce changement : la base de données est peut-être indisponible. Réessayez dans un instant.' },
    { test: /^Requête intersite refusée/,
      text: 'Demande refusée : elle venait d’un autre site. Refaites-la depuis cette page.' },
    { test: /^Erreur OAuth: ?(.*)/, action: accountsLink,
      text: function (m) {
        return 'Debrid-Link a refusé la demande de liaison' + (m[1] ? ' (' + m[1] + ')' : '') +
            '. Vérifiez que le serveur est configuré avec l’identifiant client Debrid-Link, puis réessayez.';
      } },
    { test: /^Trop de tentatives/, text: 'Trop d’essais manqués : attendez quelques minutes avant de réessayer.' }
  ];

  // {text, action} for an error answer; null when nothing is known of it.
  function explainError(xhr) {
    var raw = errorText(xhr);
    for (var i = 0; i < knownErrors.length; i++) {
      var m = knownErrors[i].test.exec(raw);
      if (!m) continue;
      var text = knownErrors[i].text;
      return { text: typeof text === 'function' ? text(m) : text, action: knownErrors[i].action };
    }
    if (xhr.status === 413) return { text: 'Ce que vous envoyez est trop volumineux pour le serveur.' };
    if (xhr.status === 429) return { text: 'Trop de demandes à la fois : réessayez dans quelques secondes.' };
    if (xhr.status >= 500) {
      return { text: 'Le serveur a rencontré une erreur (' + xhr.status + ')' + (raw ? ' : ' + raw : '') +
          '. Réessayez dans un instant ; si cela recommence, consultez le journal du serveur.' };
    }
    return null;
  }

  // What went wrong in a scan, said so that the person knows where to look.
  function explainScanError(error, name) {
    var where = name ? '« ' + name + ' »' : 'ce dossier';
    if (/no such file or directory/i.test(error)) {
      return 'Le dossier ' + where + ' est introuvable sur le disque du serveur : vérifiez son chemin.';
    }
    if (/permission denied/i.test(error)) {
      return 'Le serveur n’a pas le droit de lire le dossier ' + where + ' : vérifiez ses permissions.';
    }
    if (/not a directory/i.test(error)) return 'Le chemin de ' + where + ' ne mène pas à un dossier.';
    return 'L’analyse s’est arrêtée avant la fin : ' + error;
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
    if (summary.error) text += ' ' + explainScanError(summary.error, name);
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
    notify(formatScanSummary(summary, name), troubled ? 'is-warning' : 'is-success',
        summary.error ? foldersLink : null);
  }

  // A path of this site: one "/" first ("//host" and "/\host" name another site), no control
  // characters, and the browser agrees it stays on this origin.
  function sameSitePath(text) {
    if (typeof text !== 'string' || text.charAt(0) !== '/') return false;
    if (text.charAt(1) === '/' || text.charAt(1) === '\\') return false;
    if (/[\u0000-\u001f\u007f]/.test(text)) return false;
    try {
      return new URL(text, location.origin).origin === location.origin;
    } catch (ignored) {
      return false;
    }
  }

  function loginAddress() {
    var here = location.pathname + location.search + location.hash;
    return sameSitePath(here) && location.pathname !== '/login'
      ? '/login?next=' + encodeURIComponent(here) : '/login';
  }

  // Where a person goes after logging in: the page they had asked for, when it is one of ours.
  function afterLogin() {
    var next = new URLSearchParams(location.search).get('next');
    return sameSitePath(next) ? next : null;
  }

  function loginForm(elt) {
    return elt && elt.closest ? elt.closest('[data-login-form]') : null;
  }

  // The login form's answers, for the person at the keyboard.
  function loginErrorText(xhr) {
    if (xhr.status === 401) return 'E-mail ou mot de passe incorrect. Vérifiez-les, puis réessayez.';
    if (xhr.status === 429) {
      var wait = parseInt(xhr.getResponseHeader('Retry-After') || '', 10);
      var minutes = wait > 0 ? Math.ceil(wait / 60) : 0;
      return 'Trop d’essais manqués pour ce compte. Réessayez ' +
          (minutes > 0 ? 'dans ' + minutes + ' minute' + (minutes > 1 ? 's' : '') : 'plus tard') + '.';
    }
    if (xhr.status === 400) return 'Saisissez votre e-mail et votre mot de passe.';
    if (xhr.status >= 500) return 'Le serveur n’a pas pu vous connecter (erreur ' + xhr.status + '). Réessayez dans un instant.';
    return errorText(xhr) || 'Connexion impossible (erreur ' + xhr.status + ').';
  }

  function showLoginError(form, text) {
    var box = form.querySelector('#login-error');
    if (!box) return;
    box.textContent = text;
    box.classList.remove('is-hidden');
  }

  // htmx keeps a page for Back while a swap is under way, so the copy it brings back can hold the
  // swap's passing classes, which nothing would then take off: the restored page is settled.
  var passingClasses = ['htmx-swapping', 'htmx-settling', 'htmx-added'];
  document.addEventListener('htmx:historyRestore', function () {
    document.querySelectorAll('.htmx-swapping, .htmx-settling, .htmx-added').forEach(function (el) {
      el.classList.remove.apply(el.classList, passingClasses);
    });
  });

  document.addEventListener('htmx:beforeRequest', function (ev) {
    var form = loginForm(ev.detail.elt);
    if (!form) return;
    var box = form.querySelector('#login-error');
    if (box) {
      box.textContent = '';
      box.classList.add('is-hidden');
    }
  });

  // A successful login answers with the page to go to; the page asked for before wins.
  document.addEventListener('htmx:beforeOnLoad', function (ev) {
    if (!loginForm(ev.detail.elt) || ev.detail.xhr.status !== 200) return;
    var next = afterLogin();
    if (!next || !ev.detail.xhr.getResponseHeader('HX-Redirect')) return;
    ev.preventDefault();
    location.assign(next);
  });

  document.addEventListener('htmx:responseError', function (ev) {
    var xhr = ev.detail.xhr;
    var elt = ev.detail.elt;
    var form = loginForm(elt);
    if (form) {
      showLoginError(form, loginErrorText(xhr));
      return;
    }
    if (xhr.status === 401) {
      location.assign(loginAddress());
      return;
    }
    if (elt && elt.hasAttribute && elt.hasAttribute('data-quiet-errors')) return;
    var known = explainError(xhr);
    if (known) return notify(known.text, 'is-danger', known.action);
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
    var elt = ev.detail.elt;
    if (ev.detail.successful && isScan(elt)) showScanResult(elt, ev.detail.xhr);
  });

  // Before the swap, while the element is still in the page (its answer may replace it).
  document.addEventListener('htmx:beforeOnLoad', function (ev) {
    var elt = ev.detail.elt;
    var status = ev.detail.xhr.status;
    if (status < 200 || status > 299 || !elt || !elt.getAttribute) return;
    var done = elt.getAttribute('data-done');
    if (done) notify(done, 'is-success');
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
    // A paused copy keeps its copy state but has nothing to show until it is resumed.
    if (!table.querySelector('tr[data-status="downloading"], tr[data-copy="waiting"]:not([data-status="paused"]), tr[data-copy="copying"]:not([data-status="paused"])')) return;
    setTimeout(function () {
      if (table.isConnected) htmx.trigger(table, 'jobs-changed');
    }, jobsPollMs);
  }

  // The table is swapped whole by its own refreshes and by the requests aimed at it (the add
  // form, the filter, the bulk actions), whose answers cross. htmx swaps an answer into the
  // element the request was aimed at, and drops it when that element has left the page: a
  // refresh answered in between would then swallow what the person did (rows still listed, no
  // notice). So the answer of a request aimed at the table goes into the table on the page.
  // A refresh's own answer keeps being dropped in that case: a newer table is already there.
  function isJobsTable(elt) {
    return !!elt && elt.id === 'downloads-table';
  }

  // The notice of a change (a bulk action's answer) lives at least noticeLifeMs: a refresh
  // answered sooner, which brings none (or the filter's), keeps it above its own table. A
  // listing's notice (the filter's) is not kept: each listing brings its own. Keyed by the
  // refresh's request.
  var noticeLifeMs = successLifeMs;
  var keptNotices = new WeakMap();

  // Before htmx reads where its answer goes (its own beforeSwap is sent to that element, which
  // may have left the page).
  document.addEventListener('htmx:beforeOnLoad', function (ev) {
    var target = ev.detail.target;
    if (!isJobsTable(target)) return;
    if (ev.detail.elt === target) {
      var notice = target.querySelector('.job-notice');
      var shownAt = notice ? Number(notice.dataset.shownAt) : NaN;
      if (Date.now() - shownAt < noticeLifeMs) keptNotices.set(ev.detail.xhr, notice);
      return;
    }
    if (!target.isConnected) {
      var current = document.getElementById('downloads-table');
      if (current) ev.detail.target = current;
    }
  });

  document.addEventListener('htmx:afterSwap', function (ev) {
    var table = ev.target;
    if (!isJobsTable(table)) return;
    var own = table.querySelector('.job-notice');
    var changed = ev.detail.requestConfig && ev.detail.requestConfig.verb !== 'get';
    if (own && changed) own.dataset.shownAt = String(Date.now());
    var kept = keptNotices.get(ev.detail.xhr);
    if (kept && !(own && own.textContent === kept.textContent)) {
      table.insertBefore(kept, own || table.firstChild);
    }
  });

  document.addEventListener('htmx:load', function (ev) {
    var elt = ev.detail.elt;
    if (!elt || !elt.querySelectorAll) return;
    if (elt.matches('[data-poll-downloading]')) pollWhileDownloading(elt);
    elt.querySelectorAll('[data-poll-downloading]').forEach(pollWhileDownloading);
  });

  // The navigation entry of the page shown: the layout names it, else the address does.
  function currentSection() {
    var marked = document.querySelector('[data-section]');
    if (marked) return marked.getAttribute('data-section');
    var path = location.pathname;
    var entries = document.querySelectorAll('[data-nav]');
    for (var i = 0; i < entries.length; i++) {
      if (entries[i].getAttribute('href') === path) return entries[i].getAttribute('data-nav');
    }
    return '';
  }

  function markCurrentNav() {
    var current = currentSection();
    document.querySelectorAll('[data-nav]').forEach(function (item) {
      var here = item.getAttribute('data-nav') === current;
      item.classList.toggle('is-active', here);
      if (here) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    });
  }

  // "/dashboard#settings" opens the settings page; the history entry is replaced, so going
  // back leaves the section as it would leave any page.
  function openSectionFromHash() {
    if (location.pathname !== '/dashboard') return;
    var page = sections[location.hash.slice(1)];
    if (page) location.replace(page);
  }

  function toggleMenu(burger) {
    var menu = document.getElementById(burger.getAttribute('aria-controls'));
    var open = burger.getAttribute('aria-expanded') !== 'true';
    burger.classList.toggle('is-active', open);
    burger.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (menu) menu.classList.toggle('is-active', open);
  }

  document.addEventListener('click', function (ev) {
    var burger = ev.target.closest && ev.target.closest('[data-menu-toggle]');
    if (burger) toggleMenu(burger);
  });

  window.addEventListener('hashchange', openSectionFromHash);
  document.addEventListener('DOMContentLoaded', function () {
    openSectionFromHash();
    markCurrentNav();
  });

  window.varnetto = {
    notify: notify,
    errorText: errorText,
    formatScanSummary: formatScanSummary,
    sameSitePath: sameSitePath
  };

  // The scans panel of the library is a disclosure that polls itself: a request from inside it
  // says whether it is open, so that the panel it gets back stays as the person left it.
  document.addEventListener('htmx:configRequest', function (ev) {
    var elt = ev.detail.elt;
    var panel = elt && elt.closest ? elt.closest('#scan-panel') : null;
    if (panel && panel.open) ev.detail.parameters.open = '1';
  });
})();
