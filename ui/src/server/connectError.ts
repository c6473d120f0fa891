// The one line shown after a failed connect. Back-end commands reject with plain texts; only an exception
// raised inside the page is shown with its own message.

const has = (text: string, ...parts: string[]) => parts.some((p) => text.includes(p));

// The failure's own text: an exception's message, anything else as text.
export function connectFailureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return failure == null ? '' : String(failure);
}

export function friendlyConnectError(failure: unknown, engine: string, game: string): string {
  const isException = failure instanceof Error;
  const raw = connectFailureText(failure);
  const t = raw.toLowerCase();
  if (t.includes('steam') && t.includes('not running')) return 'Steam not running. Start Steam and try again.';
  if (has(t, 'not installed', 'install path', 'not detected')) return `${game} not installed on this machine.`;
  if ((t.includes('fivem') || engine.toLowerCase().includes('fivem')) && has(t, 'launch', 'spawn', 'exit'))
    return 'Failed to launch FiveM client. Check your FiveM install.';
  if (t.includes('mod') && has(t, 'download', 'install')) return 'Mod install failed. Check your network and free disk space.';
  if (has(t, 'denied', 'permission')) return 'Permission denied. Check that your user can write to the game folder.';
  if (has(t, 'offline', 'unreachable')) return 'Server is unreachable. It may be offline right now.';
  if (isException && raw) return raw;
  return 'Failed to connect. Please try again.';
}
