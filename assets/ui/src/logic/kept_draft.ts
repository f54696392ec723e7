// Unsaved edits kept in the window's session storage as they are made: when
// a page that stopped answering is reloaded (the window offers it), its new
// document finds them there. Session storage outlives the page's web process
// and ends with the window.
const PREFIX = "wrenfold.draft.";

export function keepDraft(name: string, draft: unknown): void {
  try {
    sessionStorage.setItem(PREFIX + name, JSON.stringify(draft));
  } catch {
    // Refused or full: the edits stay in the page alone, as before.
  }
}

export function dropDraft(name: string): void {
  try {
    sessionStorage.removeItem(PREFIX + name);
  } catch {
    // Nothing kept.
  }
}

export function keptDraft<T>(name: string, valid: (v: unknown) => v is T): T | null {
  try {
    const text = sessionStorage.getItem(PREFIX + name);
    if (text === null) return null;
    const v: unknown = JSON.parse(text);
    return valid(v) ? v : null;
  } catch {
    return null;
  }
}
