// Sample sites and fakes of the tests listen on 127.0.0.1 at a port the system chooses.
'use strict';

// Resolves once `server` listens, with `extra` plus its address and a close that also ends kept-alive
// connections (a browser keeps them open, and close would wait for them).
function listenOnLoopback(server, extra) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      resolve(Object.assign(extra || {}, {
        port,
        url: 'http://127.0.0.1:' + port,
        close: () => new Promise((done) => { server.closeAllConnections(); server.close(() => done()); }),
      }));
    });
  });
}

module.exports = { listenOnLoopback };
