// downloads.js: the jobs table of the downloads page. The table (#downloads-table) reloads
// itself on the event "jobs-changed": after each button's answer (and once more a second after
// a start, when the service has had time to answer), and every 2 s while a job downloads. The
// add form is cleared once its link is added. The notices come from the buttons' data-done.
(function () {
  'use strict';

  var refreshEveryMs = 2000;
  var settleAfterStartMs = 1000;

  function refresh() {
    var table = document.getElementById('downloads-table');
    if (table && window.htmx) htmx.trigger(table, 'jobs-changed');
  }

  function isJobButton(elt) {
    return elt && elt.closest && elt.closest('.job-row') && elt.matches('button');
  }

  document.addEventListener('htmx:afterRequest', function (ev) {
    var elt = ev.detail.elt;
    if (elt && elt.id === 'add-download' && ev.detail.successful) {
      elt.reset();
      window.varnetto.notify('Lien ajouté.', 'is-success');
      return;
    }
    if (!isJobButton(elt)) return;
    refresh();
    if (elt.classList.contains('job-start')) setTimeout(refresh, settleAfterStartMs);
  });

  setInterval(function () {
    if (document.querySelector('#downloads-table tr[data-status="downloading"]')) refresh();
  }, refreshEveryMs);
})();
