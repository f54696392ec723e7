// An independent Yamux peer for the host tunnel's tests, on
// @chainsafe/libp2p-yamux (7.0.4 or 8.0.1, chosen by --yamux).
//
//   node relay.mjs ws --session S --token T [--yamux 7|8] [--refuse MESSAGE]
//       The relay: a WebSocket server (ws://127.0.0.1:P/tunnel/S) that checks
//       the auth message, answers "auth_ok" or a refusal, then runs Yamux in
//       the server role over the binary messages, and a TCP "player port":
//       every connection there becomes a stream with the length-prefixed
//       preamble, piped both ways. Prints {"ws_port":P,"player_port":Q} once
//       listening. Standard input takes "players N", "session_closed" and
//       "close" lines: the first two as control frames to the connected host.
//       Faults: --refuse '' (a refusal without "message"), --ping-first (a
//       ping before the auth reply), --close-on-auth, --no-reply (never
//       answers the auth), --silent (after "auth_ok" nothing at all, not
//       even pongs).
//   node relay.mjs tcp-listen [--yamux 7|8] [--streams N] [--bytes B]
//       Listens on TCP as the Yamux server (the dialer is the client), prints
//       {"port":P}, opens N streams with a preamble and B bytes each and
//       checks that they come back byte-exact; prints "echo ok" or exits 1.
//   node relay.mjs tcp-dial PORT [--yamux 7|8] [--streams N] [--bytes B]
//       Dials PORT as the Yamux client, opens N streams, sends B bytes on each,
//       half-closes and checks the echo; prints "echo ok" or exits 1.

import net from 'node:net'
import readline from 'node:readline'
import { WebSocketServer } from 'ws'
import { pushable } from 'it-pushable'
import { pipe } from 'it-pipe'
import { duplex as socketDuplex } from 'stream-to-it'
import { defaultLogger } from '@libp2p/logger'

// 8.0.1 uses Promise.withResolvers, which Node 20 lacks.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
// ...and the global CustomEvent, which Node 18 (Debian 12's) lacks.
if (typeof globalThis.CustomEvent !== 'function') {
  globalThis.CustomEvent = class CustomEvent extends Event {
    constructor (type, options = {}) {
      super(type, options)
      this.detail = options.detail ?? null
    }
  }
}

const args = process.argv.slice(2)
const mode = args[0]
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`)
  return i >= 0 ? args[i + 1] : fallback
}
const version = opt('yamux', '7')

function fail (message) {
  console.error(`relay: ${message}`)
  process.exit(1)
}

const bytesOf = (chunk) => chunk.subarray ? chunk.subarray() : chunk

// A muxer over a message channel: `send` carries each frame write out,
// `incoming` receives the bytes that arrive. Returns { newStream, close }.
async function makeMuxer ({ client, send, onStream, onEnd }) {
  if (version === '7') {
    const { yamux } = await import('libp2p-yamux-7')
    const muxer = yamux()({ logger: defaultLogger() }).createStreamMuxer({
      direction: client ? 'outbound' : 'inbound',
      onIncomingStream: (stream) => onStream && onStream(stream)
    })
    const incoming = pushable()
    pipe(incoming, muxer.sink).catch(() => {}).finally(() => onEnd && onEnd())
    ;(async () => {
      try {
        for await (const chunk of muxer.source) send(Buffer.from(bytesOf(chunk)))
      } catch {}
    })()
    return {
      push: (data) => incoming.push(new Uint8Array(data)),
      end: () => incoming.end(),
      newStream: () => muxer.newStream(),
      close: () => muxer.close()
    }
  }
  return await makeMuxer8({ client, send, onStream, onEnd })
}

// 8.x takes a message-stream connection; ours forwards to `send`.
async function makeMuxer8 ({ client, send, onStream, onEnd }) {
  const { yamux } = await import('libp2p-yamux-8')
  // 8.x brings its own @libp2p/utils 7, nested under it.
  const nested = new URL('./node_modules/libp2p-yamux-8/node_modules/', import.meta.url)
  const { AbstractMultiaddrConnection } = await import(new URL('@libp2p/utils/dist/src/index.js', nested))
  const { multiaddr } = await import(new URL('@multiformats/multiaddr/dist/src/index.js', nested))
  class Conn extends AbstractMultiaddrConnection {
    constructor () {
      super({ direction: client ? 'outbound' : 'inbound', remoteAddr: multiaddr('/ip4/127.0.0.1/tcp/1'), log: defaultLogger().forComponent('relay') })
    }
    sendData (data) {
      send(Buffer.from(bytesOf(data)))
      return { sentBytes: data.byteLength, canSendMore: true }
    }
    sendReset () {}
    async sendClose () {}
    sendPause () {}
    sendResume () {}
  }
  const conn = new Conn()
  const muxer = yamux()().createStreamMuxer(conn)
  muxer.addEventListener('stream', (evt) => onStream && onStream(evt.detail))
  conn.addEventListener('close', () => onEnd && onEnd())
  return {
    push: (data) => conn.onData(new Uint8Array(data)),
    end: () => conn.onRemoteCloseWrite ? conn.onRemoteCloseWrite() : conn.abort(new Error('closed')),
    newStream: () => muxer.createStream(),
    close: () => muxer.close()
  }
}

// Reads a stream whole: for 7.x an async iterable, for 8.x too.
async function collect (stream) {
  const parts = []
  for await (const chunk of stream.source ?? stream) parts.push(Buffer.from(bytesOf(chunk)))
  return Buffer.concat(parts)
}

async function writeAll (stream, bytes, end = true) {
  if (stream.sink) {
    // 7.x: the sink takes the whole source, ending the stream after it
    const chunks = []
    for (let off = 0; off < bytes.length; off += 16384) chunks.push(bytes.subarray(off, off + 16384))
    await stream.sink(chunks)
    return
  }
  for (let off = 0; off < bytes.length; off += 16384) {
    if (!stream.send(bytes.subarray(off, off + 16384))) await stream.onDrain?.()
  }
  if (end) await stream.close()
}

function preamble (json) {
  const body = Buffer.from(JSON.stringify(json))
  const head = Buffer.alloc(4)
  head.writeUInt32BE(body.length)
  return Buffer.concat([head, body])
}

function pattern (size, seed) {
  const b = Buffer.alloc(size)
  for (let i = 0; i < size; i++) b[i] = (i * 31 + seed * 7) & 0xff
  return b
}

// A stream to a TCP socket, both ways, half-closing each direction.
function joinToSocket (stream, socket) {
  if (stream.sink) {
    const tcp = socketDuplex(socket)
    pipe(stream, async function * (source) { for await (const c of source) yield bytesOf(c) }, tcp, stream).catch(() => socket.destroy())
    return
  }
  stream.addEventListener('message', (evt) => socket.write(Buffer.from(bytesOf(evt.data))))
  stream.addEventListener('remoteCloseWrite', () => socket.end())
  stream.addEventListener('close', () => socket.destroy())
  socket.on('data', (d) => { if (!stream.send(d)) socket.pause(); })
  stream.addEventListener('drain', () => socket.resume())
  socket.on('end', () => stream.close().catch(() => {}))
  socket.on('error', () => stream.abort(new Error('socket error')))
}

async function echoCheck (muxer, streams, bytes) {
  const jobs = []
  for (let i = 0; i < streams; i++) {
    jobs.push((async () => {
      const stream = await muxer.newStream()
      const data = pattern(bytes, i)
      const reading = collect(stream)
      await writeAll(stream, mode === 'tcp-listen' ? Buffer.concat([preamble({ peer_ip: '198.51.100.7' }), data]) : data)
      const back = await reading
      if (!back.equals(data)) throw new Error(`stream ${i}: ${back.length} bytes came back, not the ${data.length} sent`)
    })())
  }
  await Promise.all(jobs)
}

function socketMuxer (socket, client, onStream) {
  return makeMuxer({
    client,
    send: (data) => socket.write(data),
    onStream
  }).then((muxer) => {
    socket.on('data', (d) => muxer.push(d))
    socket.on('end', () => muxer.end())
    socket.on('error', () => muxer.end())
    return muxer
  })
}

if (mode === 'tcp-listen' || mode === 'tcp-dial') {
  const streams = Number(opt('streams', '4'))
  const bytes = Number(opt('bytes', String(3 * 1000 * 1000)))
  const run = async (socket, client) => {
    socket.setNoDelay(true)
    const muxer = await socketMuxer(socket, client)
    try {
      await echoCheck(muxer, streams, bytes)
      console.log('echo ok')
      process.exit(0)
    } catch (e) {
      fail(e.message)
    }
  }
  if (mode === 'tcp-listen') {
    const server = net.createServer((socket) => { server.close(); run(socket, false) })
    server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })))
  } else {
    const socket = net.connect(Number(args[1]), '127.0.0.1', () => run(socket, true))
    socket.on('error', (e) => fail(e.message))
  }
} else if (mode === 'ws') {
  const session = opt('session')
  const token = opt('token')
  const refuse = opt('refuse')
  const has = (flag) => args.includes(`--${flag}`)
  const silent = has('silent')
  let host = null // { ws, muxer }
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: `/tunnel/${session}`, autoPong: !silent })
  wss.on('connection', (ws) => {
    let authed = false
    const pending = []
    ws.on('message', async (data, isBinary) => {
      if (!authed) {
        if (isBinary) return ws.close(1002)
        let auth
        try { auth = JSON.parse(data.toString()) } catch { return ws.close(1002) }
        console.log(JSON.stringify({ event: 'auth', ok: auth.session_id === session && auth.host_token === token }))
        if (has('close-on-auth')) return ws.terminate()
        if (has('no-reply')) return
        if (has('ping-first')) ws.ping()
        if (refuse !== undefined) {
          ws.send(JSON.stringify(refuse ? { type: 'error', message: refuse } : { type: 'error' }))
          return ws.close()
        }
        if (auth.type !== 'auth' || auth.session_id !== session || auth.host_token !== token) {
          ws.send(JSON.stringify({ type: 'error', message: 'bad auth' }))
          return ws.close()
        }
        authed = true
        if (silent) return ws.send(JSON.stringify({ type: 'auth_ok' }))
        // The session is ready before the host hears "auth_ok", so players
        // and commands that follow it find it.
        // What the muxer sends before "auth_ok" (an opening ping) waits for it.
        let replied = false
        const early = []
        const sendBinary = (d) => ws.readyState === 1 && ws.send(d, { binary: true })
        const muxer = await makeMuxer({ client: false, send: (d) => replied ? sendBinary(d) : early.push(d) })
        host = { ws, muxer }
        for (const d of pending.splice(0)) muxer.push(d)
        ws.send(JSON.stringify({ type: 'auth_ok' }))
        replied = true
        for (const d of early.splice(0)) sendBinary(d)
        console.log(JSON.stringify({ event: 'host_connected' }))
        return
      }
      if (!isBinary) return
      if (host && host.ws === ws) host.muxer.push(data)
      else pending.push(data)
    })
    ws.on('close', () => {
      if (host && host.ws === ws) {
        host.muxer.end()
        host = null
      }
    })
  })
  const players = net.createServer(async (socket) => {
    if (!host) return socket.destroy()
    const stream = await host.muxer.newStream()
    const head = preamble({ peer_ip: socket.remoteAddress })
    if (stream.sink) {
      const tcp = socketDuplex(socket)
      pipe(async function * () { yield head; for await (const c of tcp.source) yield c }, stream.sink).catch(() => socket.destroy())
      // 7.x yields Uint8ArrayList chunks, which a socket cannot write.
      pipe(stream.source, async function * (source) { for await (const c of source) yield bytesOf(c) }, tcp.sink).catch(() => socket.destroy())
    } else {
      stream.send(head)
      joinToSocket(stream, socket)
    }
  })
  wss.on('listening', () => {
    players.listen(0, '127.0.0.1', () => {
      console.log(JSON.stringify({ ws_port: wss.address().port, player_port: players.address().port }))
    })
  })
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const [cmd, arg] = line.trim().split(/\s+/)
    if (!host) return
    if (cmd === 'players') host.ws.send(JSON.stringify({ type: 'players', count: Number(arg) }))
    else if (cmd === 'session_closed') host.ws.send(JSON.stringify({ type: 'session_closed' }))
    else if (cmd === 'close') host.ws.close()
  })
  process.stdin.on('end', () => process.exit(0))
} else {
  fail(`unknown mode ${mode}`)
}
