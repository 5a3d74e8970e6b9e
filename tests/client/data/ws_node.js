// A strict RFC 7692 WebSocket echo server on node-ws: permessage-deflate for every message
// (threshold 0), a malformed offer answered 400. Listens on 127.0.0.1 on a port the kernel
// chose, prints "PORT=<n>", echoes each message as it came, prints "closed <code>".
const WebSocket = require('ws');

const server = new WebSocket.Server({
    host: '127.0.0.1',
    port: 0,
    perMessageDeflate: { threshold: 0 },
    maxPayload: 128 * 1024 * 1024,
});
server.on('listening', () => console.log('PORT=' + server.address().port));
server.on('connection', (socket) => {
    socket.on('message', (data, binary) => socket.send(data, { binary }));
    socket.on('close', (code) => console.log('closed ' + code));
});
