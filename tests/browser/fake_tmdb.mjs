// fake_tmdb.mjs: a loopback stand-in of The Movie Database for the browser tests and the
// Lighthouse audit.
import http from 'node:http';

// A movie search that finds nothing: scanned files stay in the library, titled by their names.
export function startEmptySearch() {
  return startSearch({});
}

// A movie search that finds the films of `known` (search title -> TMDB result) and nothing for
// any other title; no film has details.
export function startSearch(known) {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://fake');
    const found = url.pathname === '/3/search/movie' ? known[url.searchParams.get('query')] : undefined;
    const results = found ? [found] : [];
    response.writeHead(url.pathname.startsWith('/3/movie/') ? 404 : 200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({ page: 1, results, total_pages: 1, total_results: results.length }));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
    }));
  });
}
