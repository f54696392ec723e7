export type Level = "error" | "warn" | "info" | "debug";

export function levelOf(line: string): Level {
  if (/\b(ERROR|FATAL|SEVERE)\b|Exception\b|^\s+at /.test(line)) return "error";
  if (/\bWARN(ING)?\b/.test(line)) return "warn";
  if (/\b(DEBUG|TRACE)\b/.test(line)) return "debug";
  return "info";
}

// The newest `limit` lines after `added`.
export function appendLines(current: string[], added: string[], limit: number): string[] {
  const all = current.concat(added);
  return all.length > limit ? all.slice(all.length - Math.max(1, limit)) : all;
}
