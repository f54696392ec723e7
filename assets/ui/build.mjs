// Builds the pages into one folder and writes the resource list that
// glib-compile-resources embeds, and beside it the notices of every npm
// package the bundle took code or fonts from (pages-notices.txt):
//   node build.mjs OUT_DIR XML_FILE
import { build } from "vite";
import { readFileSync, readdirSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] ?? join(here, "dist"));
const xmlFile = resolve(process.argv[3] ?? join(dirname(outDir), "ui.gresource.xml"));

const noticesFile = join(dirname(xmlFile), "pages-notices.txt");

// The folder of the npm package a bundled module comes from, or null for the
// pages' own modules. Vite's own helpers come as virtual modules.
function packageFolder(id) {
  if (id.startsWith("\0vite/")) return join(here, "node_modules", "vite");
  const at = id.lastIndexOf("/node_modules/");
  if (at < 0) return null;
  const rest = id.slice(at + "/node_modules/".length).split("/");
  const name = rest[0].startsWith("@") ? rest.slice(0, 2).join("/") : rest[0];
  return id.slice(0, at) + "/node_modules/" + name;
}

// Fails the build when a package whose code or fonts the pages carry has no
// licence text to ship with them.
function notices() {
  return {
    name: "wrenfold-notices",
    generateBundle() {
      const folders = new Set();
      for (const id of this.getModuleIds()) {
        const folder = packageFolder(id);
        if (folder && this.getModuleInfo(id)?.isIncluded !== false) folders.add(folder);
      }
      const entries = [...folders].map((folder) => {
        const meta = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
        const licence = readdirSync(folder).find((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f));
        if (!licence) this.error(`the pages carry ${meta.name}, which has no licence file to ship with them`);
        return { meta, text: readFileSync(join(folder, licence), "utf8").trim() };
      });
      entries.sort((a, b) => a.meta.name.localeCompare(b.meta.name));
      const head =
        "The program's pages carry code or fonts of these npm packages, compiled into the program.\n" +
        entries.map(({ meta }) => `  ${meta.name} ${meta.version} (${meta.license})`).join("\n");
      const bodies = entries.map(({ meta, text }) => `==== ${meta.name} ${meta.version} (${meta.license}) ====\n\n${text}`);
      mkdirSync(dirname(noticesFile), { recursive: true });
      writeFileSync(noticesFile, [head, ...bodies].join("\n\n") + "\n");
    },
  };
}

await build({
  configFile: join(here, "vite.config.ts"),
  logLevel: "warn",
  build: { outDir, emptyOutDir: true },
  plugins: [notices()],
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
