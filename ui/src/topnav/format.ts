// Texts of the title bar and its menu.

// Whole seconds, minutes or hours since `timestamp` (milliseconds), each rounded down.
export function ageText(timestamp: number, now: number = Date.now()): string {
  const seconds = Math.max(0, Math.floor((now - timestamp) / 1000));
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  return `${Math.floor(seconds / 3600)}h ago`;
}

export interface HostFigures {
  cpu: string;
  cpuHigh: boolean;
  ram: string;
}

export function hostFigures(cpuPercent: number, ramUsedMb: number, ramTotalMb: number): HostFigures {
  return {
    cpu: `${Math.round(cpuPercent)}%`,
    cpuHigh: cpuPercent > 80,
    ram: `${Math.round(ramUsedMb / 1024)}/${Math.round(ramTotalMb / 1024)}GB`,
  };
}

// The first two characters of a server's name for its strip button.
export function serverInitials(displayName: string | null | undefined): string {
  const initials = Array.from(displayName ?? '').slice(0, 2).join('').toUpperCase();
  return initials || '??';
}
