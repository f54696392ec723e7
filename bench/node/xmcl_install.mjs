// The peer of the vanilla install benchmark: @xmcl/installer installing the
// version at a URL into a folder, its assets from a mirror, with the given
// parallelism, one request per file as the launcher and curl make (its
// split into ranges of big files miscounted the bytes of some libraries
// here); prints nothing and exits 0 once the install resolved.
//   node xmcl_install.mjs <version-url> <assets-origin> <folder> <parallel>
import { DefaultRangePolicy } from '@xmcl/file-transfer'
import { install } from '@xmcl/installer'

const [url, assets, folder, parallel] = process.argv.slice(2)
const n = Number(parallel) || 8
await install({ id: 'bench', url }, folder, {
  assetsHost: assets,
  assetsDownloadConcurrency: n,
  librariesDownloadConcurrency: n,
  rangePolicy: new DefaultRangePolicy(Number.MAX_SAFE_INTEGER, 1),
  // Only the mirror: no fallback to Maven Central.
  mavenHost: [],
  throwErrorImmediately: true,
})
