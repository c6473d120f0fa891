// The recall history of sent commands: newest first, repeats kept, at most MAX_HISTORY entries. The index
// is -1 while not browsing.

export const MAX_HISTORY = 100;

export interface Recall {
  index: number;
  text: string;
}

export function remember(history: string[], command: string): string[] {
  return [command, ...history].slice(0, MAX_HISTORY);
}

// ArrowUp: one entry older, stopping at the oldest.
export function older(history: string[], index: number): Recall {
  const next = Math.min(index + 1, history.length - 1);
  return { index: next, text: history[next] ?? '' };
}

// ArrowDown: one entry newer; past the newest the input empties.
export function newer(history: string[], index: number): Recall {
  const next = index - 1;
  if (next < 0) return { index: -1, text: '' };
  return { index: next, text: history[next] ?? '' };
}
