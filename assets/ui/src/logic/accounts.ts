// Moving an account in the list.

// The two list positions that moving the account at `index` one step
// (`step` -1 up, +1 down) exchanges; null at either end of the list.
export function swapWith(index: number, step: -1 | 1, length: number): [number, number] | null {
  const other = index + step;
  if (index < 0 || index >= length || other < 0 || other >= length) return null;
  return [index, other];
}
