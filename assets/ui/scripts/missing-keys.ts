// Lists, per table, the keys it lacks against the Russian table and the
// texts whose places or plural forms do not match; exits 1 when any.
// Run: npm run i18n:missing (in assets/ui).
import { tableReports } from "../src/i18n/check";

let bad = 0;
for (const r of tableReports()) {
  const count = r.missing.length + r.problems.length;
  bad += count;
  console.log(`${r.lang}: ${r.missing.length} missing, ${r.problems.length} to fix`);
  for (const k of r.missing) console.log(`  missing ${k}`);
  for (const [k, p] of r.problems) console.log(`  ${k}: ${p}`);
}
process.exit(bad ? 1 : 0);
