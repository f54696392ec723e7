// An independent reader and writer of the game's "servers.dat" (uncompressed,
// big-endian NBT) for the tests.
//   node servers_dat.js read FILE   prints the file's tags as typed JSON
//   node servers_dat.js write FILE  writes a list of two servers
//   node servers_dat.js many FILE   writes six servers (two co-op relays) and a root tag besides "servers"
//   node servers_dat.js gzip FILE   writes the two servers gzip-compressed, as the game never does
'use strict'
const fs = require('fs')
const nbt = require('prismarine-nbt')

const [mode, file] = process.argv.slice(2)
const two = () => nbt.comp({
  servers: nbt.list(nbt.comp([
    { name: nbt.string('Сервер'), ip: nbt.string('mc.example:25565'), icon: nbt.string('iVBORw0KGgo='), acceptTextures: nbt.byte(1) },
    { name: nbt.string('Local'), ip: nbt.string('127.0.0.1'), hidden: nbt.byte(1) }
  ]))
})
if (mode === 'read') {
  const parsed = nbt.parseUncompressed(fs.readFileSync(file), 'big')
  process.stdout.write(JSON.stringify(parsed))
} else if (mode === 'write') {
  fs.writeFileSync(file, nbt.writeUncompressed(two(), 'big'))
} else if (mode === 'gzip') {
  fs.writeFileSync(file, require('zlib').gzipSync(nbt.writeUncompressed(two(), 'big')))
} else if (mode === 'many') {
  const root = nbt.comp({
    servers: nbt.list(nbt.comp([
      { name: nbt.string('Old lobby'), ip: nbt.string('aaa.relay.example'), hidden: nbt.byte(0) },
      { name: nbt.string('Server'), ip: nbt.string('mc.example:25565'), acceptTextures: nbt.byte(1) },
      { name: nbt.string('Home'), ip: nbt.string('127.0.0.1'), hidden: nbt.byte(1), icon: nbt.string('ICON3') },
      { name: nbt.string('Older lobby'), ip: nbt.string('bbb.relay.example') },
      { name: nbt.string('Lookalike'), ip: nbt.string('myrelay.example') },
      { name: nbt.string('Odd'), ip: nbt.int(7) }
    ])),
    lastServer: nbt.string('mc.example')
  })
  fs.writeFileSync(file, nbt.writeUncompressed(root, 'big'))
} else {
  process.stderr.write('usage: servers_dat.js read|write|many|gzip FILE\n')
  process.exit(2)
}
