// An independent reader and writer of the game's "servers.dat" (uncompressed,
// big-endian NBT) for the tests.
//   node servers_dat.js read FILE   prints the file's tags as typed JSON
//   node servers_dat.js write FILE  writes a list of two servers
'use strict'
const fs = require('fs')
const nbt = require('prismarine-nbt')

const [mode, file] = process.argv.slice(2)
if (mode === 'read') {
  const parsed = nbt.parseUncompressed(fs.readFileSync(file), 'big')
  process.stdout.write(JSON.stringify(parsed))
} else if (mode === 'write') {
  const root = nbt.comp({
    servers: nbt.list(nbt.comp([
      { name: nbt.string('Сервер'), ip: nbt.string('mc.example:25565'), icon: nbt.string('iVBORw0KGgo='), acceptTextures: nbt.byte(1) },
      { name: nbt.string('Local'), ip: nbt.string('127.0.0.1'), hidden: nbt.byte(1) }
    ]))
  })
  fs.writeFileSync(file, nbt.writeUncompressed(root, 'big'))
} else {
  process.stderr.write('usage: servers_dat.js read|write FILE\n')
  process.exit(2)
}
