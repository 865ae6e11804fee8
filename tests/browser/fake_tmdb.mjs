// fake_tmdb.mjs: a loopback stand-in of The Movie Database for the browser tests and the
// Lighthouse audit.
import http from 'node:http';

// A movie search that finds nothing: scanned files stay in the library, titled by their names.
export function startEmptySearch() {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end('{"page":1,"results":[],"total_pages":1,"total_results":0}');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
    }));
  });
}
