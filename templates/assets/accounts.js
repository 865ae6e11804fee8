// accounts.js: linking a Debrid-Link account from the accounts fragment.
// The password leaves its field as soon as the form is sent. While the device code is shown
// (#oauth-device-code), the page asks "/roroderevoer/link-attempt?code=<user code>" every 2 s
// how this attempt stands: "pending" with the seconds left (counted down here every second),
// "linked" (the account table is reloaded and the page says so), or "failed" / "expired" with
// the reason, shown with a button that starts again.
(function () {
  'use strict';

  var askEveryMs = 2000;
  var attempt = null;  // the attempt followed now: {box, code, timers, deadline}

  function $(id) { return document.getElementById(id); }

  function notify(text, kind) {
    if (window.varnetto) window.varnetto.notify(text, kind);
  }

  function stop() {
    if (!attempt) return;
    clearInterval(attempt.asking);
    clearInterval(attempt.ticking);
    attempt = null;
  }

  function remaining(seconds) {
    var s = Math.max(0, Math.round(seconds));
    var m = Math.floor(s / 60);
    var rest = s % 60;
    return m + ' min ' + (rest < 10 ? '0' : '') + rest + ' s';
  }

  function showExpiry() {
    var el = $('link-expiry');
    if (!attempt || !el || attempt.deadline === null) return;
    var left = (attempt.deadline - Date.now()) / 1000;
    el.classList.remove('is-hidden');
    el.textContent = left > 0 ? 'Le code expire dans ' + remaining(left) + '.' : 'Le code a expiré.';
  }

  function restartButton() {
    var again = document.createElement('button');
    again.type = 'button';
    again.className = 'button is-primary';
    again.id = 'btn-link-again';
    again.textContent = 'Recommencer la liaison';
    return again;
  }

  function showFailure(box, reason) {
    stop();
    box.classList.remove('is-info');
    box.classList.add('is-danger');
    box.setAttribute('role', 'alert');
    var progress = $('link-progress');
    if (progress) {
      progress.id = 'link-failed';
      progress.textContent = reason;
    }
    var expiry = $('link-expiry');
    if (expiry) expiry.remove();
    box.appendChild(restartButton());
  }

  function showLinked(box) {
    stop();
    htmx.ajax('GET', '/roroderevoer/table-refresh', { target: '#accounts-table', swap: 'innerHTML' })
      .then(function () {
        var progress = $('link-progress');
        if (progress) {
          progress.id = 'link-done';
          progress.textContent = 'Compte lié.';
        }
        var expiry = $('link-expiry');
        if (expiry) expiry.remove();
        box.classList.remove('is-info');
        box.classList.add('is-success');
        notify('Compte Debrid-Link lié.', 'is-success');
      });
  }

  function ask() {
    if (!attempt) return;
    var followed = attempt;
    fetch('/roroderevoer/link-attempt?code=' + encodeURIComponent(followed.code), {
      credentials: 'same-origin',
      headers: { Accept: 'application/json' }
    }).then(function (res) {
      if (res.status === 401) {
        location.assign('/login');
        return null;
      }
      return res.json().then(function (answer) { return { status: res.status, answer: answer }; });
    }).then(function (got) {
      if (!got || attempt !== followed || !followed.box.isConnected) return;
      var a = got.answer || {};
      if (got.status === 404) {
        return showFailure(followed.box, 'Cette demande de liaison n’est plus suivie par le serveur.');
      }
      if (a.state === 'linked') return showLinked(followed.box);
      if (a.state === 'failed' || a.state === 'expired') return showFailure(followed.box, a.reason);
      if (typeof a.expiresIn === 'number' && a.expiresIn > 0) {
        followed.deadline = Date.now() + a.expiresIn * 1000;
        showExpiry();
      }
    }, function () { /* the next round asks again */ });
  }

  function follow(box) {
    stop();
    attempt = { box: box, code: box.getAttribute('data-user-code'), deadline: null };
    attempt.asking = setInterval(ask, askEveryMs);
    attempt.ticking = setInterval(showExpiry, 1000);
    ask();
  }

  document.addEventListener('htmx:load', function (ev) {
    var root = ev.detail.elt;
    var box = root.id === 'oauth-device-code' ? root
      : (root.querySelector && root.querySelector('#oauth-device-code'));
    if (box) follow(box);
  });

  // The password is not kept in the page once it has gone to the server.
  document.addEventListener('htmx:beforeSend', function (ev) {
    var form = ev.detail.elt;
    if (!form || form.id !== 'debrid-link-form') return;
    var password = form.querySelector('input[name="password"]');
    if (password) password.value = '';
  });

  document.addEventListener('click', function (ev) {
    if (!ev.target.closest || !ev.target.closest('#btn-link-again')) return;
    stop();
    var area = $('device-code');
    if (area) area.textContent = '';
    var username = $('debrid-username');
    if (username) username.focus();
  });
})();
