// The installations as the player sees them: favourites first, and within
// each group the saved order, which the move commands still work on.

interface Markable {
  id: string;
  favourite?: boolean;
}

// An installation with its place in the saved order.
export interface Placed<T> {
  item: T;
  index: number;
}

export function favouritesFirst<T extends Markable>(list: readonly T[]): Placed<T>[] {
  const placed = list.map((item, index) => ({ item, index }));
  return [...placed.filter((p) => p.item.favourite), ...placed.filter((p) => !p.item.favourite)];
}

// The saved index that a move of the installation at saved `index` one
// place up (-1) or down (+1) swaps with: the nearest one of its own group,
// as a move never crosses from the favourites to the others. None at the
// end of its group.
export function swapPartner<T extends Markable>(list: readonly T[], index: number, step: -1 | 1): number | null {
  const own = !!list[index]?.favourite;
  for (let i = index + step; i >= 0 && i < list.length; i += step) if (!!list[i].favourite === own) return i;
  return null;
}

// The list with the installation `id` marked or not; the others untouched.
export function withFavourite<T extends Markable>(list: readonly T[], id: string, favourite: boolean): T[] {
  return list.map((i) => (i.id === id ? { ...i, favourite } : i));
}
