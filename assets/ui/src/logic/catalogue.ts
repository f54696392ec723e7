// Why the game versions are not listed yet: still loading, or not loaded
// after a failure (its answer, whose cause is behind "Details"). Either way
// the launcher keeps trying by itself and announces the list.
import { rawText } from "../i18n/errors";

export type CatalogueWait = { state: "loading" } | { state: "failed"; error: unknown };

// The answers that mean the list is on its way, not that it failed.
const STILL_LOADING = /^(versions\.loading|launcher\.starting)$/;

// Where a failed request for the game versions leaves the page.
export function catalogueWaitOf(e: unknown): CatalogueWait {
  return STILL_LOADING.test(rawText(e)) ? { state: "loading" } : { state: "failed", error: e };
}
