// Builds the pages into one folder and writes the resource list that
// glib-compile-resources embeds: node build.mjs OUT_DIR XML_FILE
import { build } from "vite";
import { readdirSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] ?? join(here, "dist"));
const xmlFile = resolve(process.argv[3] ?? join(dirname(outDir), "ui.gresource.xml"));

await build({
  configFile: join(here, "vite.config.ts"),
  logLevel: "warn",
  build: { outDir, emptyOutDir: true },
});

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const escape = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const files = walk(outDir).map((f) => relative(outDir, f).split("\\").join("/")).sort();
// The bridge stays a plain script of its own: the shell injects it into
// every page before any module runs.
const lines = [...files, "bridge.js"].map((f) => `    <file>${escape(f)}</file>`);
mkdirSync(dirname(xmlFile), { recursive: true });
writeFileSync(
  xmlFile,
  `<?xml version="1.0" encoding="UTF-8"?>\n<gresources>\n  <gresource prefix="/com/ketlo/wrenfold/assets">\n${lines.join("\n")}\n  </gresource>\n</gresources>\n`,
);
