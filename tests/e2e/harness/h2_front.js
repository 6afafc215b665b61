// TLS front for FakeHttpsServer(http2=True): offers ALPN h2 (HTTP/1.1 still allowed) and
// forwards every request to the harness's plain HTTP/1.1 fake, so an HTTP/2 client meets
// the same scripted answers. A fault on the inner connection (a reset, a short body)
// becomes a reset of the stream (h2) or of the connection (HTTP/1.1); an answer carrying
// "x-harness-h2-cut: session" has its whole HTTP/2 connection dropped instead, so the stream
// ends with neither its end flag nor a reset.
// Usage: node h2_front.js CERT KEY BACKEND_PORT   (prints "PORT <n>" once listening)
'use strict';
const fs = require('fs');
const http = require('http');
const http2 = require('http2');

const [certPath, keyPath, backendPort] = process.argv.slice(2);
const hopByHop = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding',
  'upgrade', 'http2-settings', 'te', 'host']);

function fail(req, res) {
  if (req.httpVersion === '2.0' && res.harnessCut) {
    if (res.stream.session && !res.stream.session.destroyed) res.stream.session.destroy();
  } else if (req.httpVersion === '2.0') {
    if (!res.stream.destroyed) res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  } else {
    req.socket.destroy();
  }
}

const server = http2.createSecureServer({
  cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath), allowHTTP1: true,
}, (req, res) => {
  const headers = {};
  for (const [name, value] of Object.entries(req.headers)) {
    if (!name.startsWith(':') && !hopByHop.has(name)) headers[name] = value;
  }
  headers.host = req.headers[':authority'] || req.headers.host || '';
  headers['x-harness-protocol'] = req.httpVersion === '2.0' ? 'h2' : 'http/1.1';
  headers['x-harness-sni'] = req.socket.servername || '';
  const inner = http.request({
    host: '127.0.0.1', port: Number(backendPort), method: req.method, path: req.url, headers,
    agent: false,
  }, (answer) => {
    const out = {};
    for (const [name, value] of Object.entries(answer.headers)) {
      if (!hopByHop.has(name) && name !== 'x-harness-h2-cut') out[name] = value;
    }
    res.harnessCut = answer.headers['x-harness-h2-cut'] === 'session';
    res.writeHead(answer.statusCode, out);
    answer.on('aborted', () => fail(req, res));
    answer.on('error', () => fail(req, res));
    answer.pipe(res);
  });
  inner.on('error', () => fail(req, res));
  req.pipe(inner);
});
server.on('sessionError', () => {});
server.on('stream', (stream) => stream.on('error', () => {}));
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
