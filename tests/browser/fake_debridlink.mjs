// fake_debridlink.mjs: a loopback stand-in of the Debrid-Link service for the browser tests and
// the Lighthouse audit.
import http from 'node:http';

// The stand-in service: a device flow that grants tokens at the first poll, and a downloader
// whose links all report `state.linkStatus`.
export function startFakeDebridLink() {
  const state = { base: '', linkStatus: 'downloading', links: [], requests: [], refuseAdds: false };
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
      state.requests.push({ method: req.method, path: url.pathname, body });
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
        return json(res, 200, { id, originalLink: parse(body).url, status: 'downloading' });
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
