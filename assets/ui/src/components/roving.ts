// Arrow keys, Home and End among a row or column of items: the index `key`
// moves to from `at` among `count` (wrapping), or -1 for any other key.
export function rovedIndex(key: string, at: number, count: number, back: string, forward: string): number {
  if (key === forward) return (at + 1) % count;
  if (key === back) return (at - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return -1;
}
