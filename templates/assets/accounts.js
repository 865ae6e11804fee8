// accounts: follows a Debrid-Link link from the settings fragment. While the device code is
// shown, the page asks "/roroderevoer/poll-status" every 2 s; once an active account exists it
// reloads the account table, and when the table has gained a row the link is done.
window.varnettoAccounts = window.varnettoAccounts || {
  rows() {
    return document.querySelectorAll('#accounts-table [data-account-id]').length
  },
  // Called when the device code appears: the table as it was before this link.
  remember(box) {
    box.dataset.accountsBefore = String(this.rows())
  },
  progress(el, event) {
    let answer
    try {
      answer = JSON.parse(event.detail.xhr.responseText)
    } catch (_) {
      return
    }
    if (!answer || answer.success !== true) return
    htmx.ajax('GET', '/roroderevoer/table-refresh', { target: '#accounts-table', swap: 'innerHTML' })
      .then(() => {
        const box = el.closest('#oauth-device-code')
        const before = Number((box && box.dataset.accountsBefore) || 0)
        if (this.rows() <= before || !el.isConnected) return
        const done = document.createElement('p')
        done.id = 'link-done'
        done.textContent = 'Compte lié.'
        el.replaceWith(done) // an element that left the page stops its "every 2s" polling
      })
  },
}

// The device-code fragment carries no inline handlers (the pages allow no inline script): these
// listeners stand in for them, installed once however often this file is loaded.
if (!window.varnettoAccountsListeners) {
  window.varnettoAccountsListeners = true
  document.addEventListener('htmx:load', (ev) => {
    const elt = ev.detail.elt
    if (!elt || !elt.querySelector) return
    const box = elt.id === 'oauth-device-code' ? elt : elt.querySelector('#oauth-device-code')
    if (box) window.varnettoAccounts.remember(box)
  })
  document.addEventListener('htmx:afterRequest', (ev) => {
    const elt = ev.detail.elt
    if (elt && elt.id === 'link-progress') window.varnettoAccounts.progress(elt, ev)
  })
}
