// A plain Node.js file server, the slower of the benchmarks' loopback CDNs:
// serves the files under <root> (the benchmark's own, read whole) on
// 127.0.0.1:<port> with keep-alive; ready once the port accepts. Paths with
// ".." are refused.
//   node static_server.mjs <root> <port>
import { createServer } from 'node:http'
import { open } from 'node:fs/promises'
import { join, normalize } from 'node:path'

const [root, port] = process.argv.slice(2)
const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname))
  if (path.includes('..')) {
    res.writeHead(400).end()
    return
  }
  let file
  let body
  try {
    file = await open(join(root, path))
    body = await file.readFile()
  } catch {
    res.writeHead(404).end()
    return
  } finally {
    await file?.close()
  }
  res.writeHead(200, { 'content-length': body.length, 'content-type': 'application/octet-stream' })
  res.end(body)
})
server.keepAliveTimeout = 60_000
server.listen(Number(port), '127.0.0.1')
