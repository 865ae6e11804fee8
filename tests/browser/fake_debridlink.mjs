// fake_debridlink.mjs: a loopback stand-in of the Debrid-Link service for the browser tests and
// the Lighthouse audit.
import http from 'node:http';

// The byte at `offset` of every file the stand-in serves.
export const fileByte = (offset) => (offset * 7 + 3) % 251;

// Serves `size` bytes of fileByte from the Range's start, `rate` bytes a second (0: at once).
function serveFile(req, res, size, rate) {
  const range = /^bytes=(\d+)-$/.exec(req.headers.range || '');
  const from = range ? Number(range[1]) : 0;
  if (from >= size) {
    res.writeHead(416, { 'Content-Range': `bytes */${size}` });
    return res.end();
  }
  const headers = { 'Content-Type': 'application/octet-stream', 'Content-Length': String(size - from) };
  if (from > 0) headers['Content-Range'] = `bytes ${from}-${size - 1}/${size}`;
  res.writeHead(from > 0 ? 206 : 200, headers);
  const piece = 64 * 1024;
  let at = from;
  const next = () => {
    if (at >= size || res.destroyed) return res.end();
    const n = Math.min(piece, size - at);
    const chunk = Buffer.alloc(n);
    for (let i = 0; i < n; i += 1) chunk[i] = fileByte(at + i);
    at += n;
    res.write(chunk);
    setTimeout(next, rate > 0 ? (n * 1000) / rate : 0);
  };
  next();
}

// The stand-in service: a device flow that grants tokens at the first poll, and a downloader
// whose links all report `state.linkStatus`. In the v2 dialect ({ dialect: 'v2' }) the answers
// are the public API's envelopes, a downloaded link has a downloadUrl served here (its file
// `state.fileSize` bytes at `state.rate` bytes a second, named after the link's last segment),
// and account/infos describes a premium account.
export function startFakeDebridLink({ dialect = 'described' } = {}) {
  const state = {
    base: '', linkStatus: 'downloading', links: [], requests: [], refuseAdds: false,
    fileSize: 1024 * 1024, rate: 0, urls: {},
  };
  const v2 = dialect === 'v2';
  const wrapped = (res, value, extra = {}) => json(res, 200, { success: true, value, ...extra });
  const v2Link = (id) => ({
    id, name: state.urls[id].split('/').pop(), url: state.urls[id], size: state.fileSize,
    downloadUrl: state.linkStatus === 'downloaded' ? `${state.base}/dl/${id}` : '',
    expired: false, created: 1749738381,
  });
  const json = (res, status, value) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  const parse = (body) => {
    try {
      return JSON.parse(body);
    } catch {
      return {};
    }
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const url = new URL(req.url, state.base);
      state.requests.push({ method: req.method, path: url.pathname, body, range: req.headers.range || '' });
      const route = `${req.method} ${url.pathname}`;
      if (route === 'POST /api/oauth/device/code') {
        return json(res, 200, {
          device_code: 'device-1', user_code: 'ABCD-EFGH', verification_url: `${state.base}/device`,
          expires_in: 900, interval: 1,
        });
      }
      if (route === 'POST /api/oauth/token') {
        return json(res, 200, { access_token: 'access-1', refresh_token: 'refresh-1', expires_in: 3600 });
      }
      if (route === 'POST /api/v2/downloader/add') {
        // Refused the way the public API refuses: an envelope with the service's code.
        if (state.refuseAdds) return json(res, 401, { success: false, error: 'badToken' });
        const id = `link-${state.links.length + 1}`;
        state.links.push(id);
        state.urls[id] = parse(body).url || '';
        if (v2) return wrapped(res, v2Link(id));
        return json(res, 200, { id, originalLink: parse(body).url, status: 'downloading' });
      }
      if (v2 && route === 'GET /api/v2/downloader/list') {
        return wrapped(res, state.links.map(v2Link), { pagination: { page: 0, pages: 1, next: -1, previous: -1 } });
      }
      if (v2 && req.method === 'DELETE' && /^\/api\/v2\/downloader\/.+\/remove$/.test(url.pathname)) {
        const ids = url.pathname.split('/')[4].split(',');
        state.links = state.links.filter((id) => !ids.includes(id));
        return wrapped(res, ids);
      }
      if (v2 && route === 'GET /api/v2/account/infos') {
        return wrapped(res, { username: 'compte-debrid', accountType: 1, premiumLeft: 30 * 24 * 3600 });
      }
      if (v2 && req.method === 'GET' && url.pathname.startsWith('/dl/')) {
        return serveFile(req, res, state.fileSize, state.rate);
      }
      if (route === 'GET /api/v2/downloader/links') {
        return json(res, 200, state.links.map((id) => ({ id, status: state.linkStatus })));
      }
      if (route === 'DELETE /api/v2/downloader/links') {
        const ids = parse(body).ids || [];
        state.links = state.links.filter((id) => !ids.includes(id));
        return json(res, 200, {});
      }
      if (route === 'POST /api/v2/stream/transcode') {
        return json(res, 200, { transcodeId: `stream-of-${parse(body).fileId}` });
      }
      if (req.method === 'GET' && url.pathname.startsWith('/api/v2/files/')) {
        const parent = decodeURIComponent(url.pathname.slice('/api/v2/files/'.length));
        return json(res, 200, [{ id: `file-${parent}`, name: 'big-buck-bunny.mkv', size: 1024 }]);
      }
      if (url.pathname.startsWith('/stream/')) {
        res.writeHead(204);
        return res.end();
      }
      return json(res, 404, { error: 'notFound' });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      state.base = `http://127.0.0.1:${server.address().port}`;
      resolve({ state, close: () => new Promise((done) => server.close(done)) });
    });
  });
}
