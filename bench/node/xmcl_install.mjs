// The peer of the vanilla install benchmark: @xmcl/installer installing the
// version at a URL into a folder, its assets from a mirror, with the given
// parallelism; prints nothing and exits 0 once the install resolved.
//   node xmcl_install.mjs <version-url> <assets-origin> <folder> <parallel>
import { install } from '@xmcl/installer'

const [url, assets, folder, parallel] = process.argv.slice(2)
const n = Number(parallel) || 8
await install({ id: 'bench', url }, folder, {
  assetsHost: assets,
  assetsDownloadConcurrency: n,
  librariesDownloadConcurrency: n,
  throwErrorImmediately: true,
})
