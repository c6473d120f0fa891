// What the server page's hero shows for a server, its state and the viewer.
import type { ServerState, ServerStatus, ServerSummary } from '../types';

export const DEFAULT_ACCENT = '#7c3aed';

export { STATE_LABELS, stateLabel } from '../components/serverStateWords';

export const isBusy = (state: ServerState) => state === 'starting' || state === 'stopping';

// The display name in lower case, each run of white space one "-".
export const serverSlug = (displayName: string) => displayName.toLowerCase().replace(/\s+/g, '-');

// Up to five tags, without blank ones and without "unknown" in any letter case.
export function visibleTags(tags: string[] | null | undefined): string[] {
  return (tags ?? []).filter((t) => typeof t === 'string' && t.trim() !== '' && t.toLowerCase() !== 'unknown').slice(0, 5);
}

// "· 3/20 players" after the state label; null unless online with a known count.
export function playersText(state: ServerState, status: ServerStatus | undefined): string | null {
  if (state !== 'online' || typeof status?.playerCount !== 'number') return null;
  const max = status.maxPlayers ? `/${status.maxPlayers}` : '';
  return `${status.playerCount}${max} players`;
}

export type OperatorAction = 'restart' | 'stop' | 'launch' | null;
export type ButtonIcon = 'restart' | 'stop' | 'spinner' | 'play' | 'engine';

export interface MainButton {
  label: string;
  icon: ButtonIcon;
  disabled: boolean;
  action: OperatorAction;
  variant: 'crashed' | 'stop' | null;
}

export function operatorButton(server: Pick<ServerSummary, 'state' | 'installDetected'>): MainButton {
  switch (server.state) {
    case 'crashed':
      return { label: 'RESTART', icon: 'restart', disabled: false, action: 'restart', variant: 'crashed' };
    case 'online':
      return { label: 'STOP SERVER', icon: 'stop', disabled: false, action: 'stop', variant: 'stop' };
    case 'starting':
      return { label: 'LAUNCHING…', icon: 'spinner', disabled: true, action: null, variant: null };
    case 'stopping':
      return { label: 'STOPPING…', icon: 'spinner', disabled: true, action: null, variant: null };
    default:
      return { label: 'LAUNCH', icon: 'play', disabled: !server.installDetected, action: 'launch', variant: null };
  }
}

export function playerButton(server: Pick<ServerSummary, 'state' | 'displayName'>, connecting: boolean): MainButton {
  const online = server.state === 'online';
  const disabled = !online || connecting;
  if (connecting) return { label: 'LAUNCHING…', icon: 'spinner', disabled, action: null, variant: null };
  const label = online ? `CONNECT TO ${server.displayName.toUpperCase()}` : 'OFFLINE';
  return { label, icon: 'engine', disabled, action: null, variant: null };
}

export interface Progress {
  current: number;
  total: number;
}

export function operatorReadyLine(server: Pick<ServerSummary, 'state' | 'installDetected'>, version: string | null | undefined): string {
  if (!server.installDetected) return 'Game not detected. Set your install path below.';
  if (isBusy(server.state)) return 'Please wait…';
  if (server.state === 'online') return version ? `Server is live · v${version}` : 'Server is live';
  return 'Ready to launch';
}

export function playerReadyLine(
  server: Pick<ServerSummary, 'state' | 'game'>,
  connecting: boolean,
  progress: Progress | null,
  playerCount: number | null | undefined,
): string {
  if (connecting && progress && progress.total > 0) return `Installing mods (${progress.current}/${progress.total})...`;
  if (connecting) return `Launching ${server.game}...`;
  if (server.state === 'online') {
    return playerCount ? `Server is live, click Connect to join · ${playerCount} playing` : 'Server is live, click Connect to join';
  }
  return 'Server is currently offline';
}

// The pill's text while connecting; null hides it.
export function progressText(connecting: boolean, progress: Progress | null): string | null {
  if (!connecting || !progress || !(progress.total > 0)) return null;
  if (progress.current >= progress.total) return 'Launching...';
  return `Installing ${progress.current} of ${progress.total} mods...`;
}

// The update types the page can install from, and the button that does it.
const INSTALL_LABELS: Record<string, string> = { Steamcmd: 'SteamCMD Install', FivemArtifact: 'Download Artifact' };
const installLabel = (updateType: string): string | null => (Object.hasOwn(INSTALL_LABELS, updateType) ? INSTALL_LABELS[updateType] : null);

export interface InstallRepair {
  label: string;
  tooltip: string;
  disabled: boolean;
}

export function installRepair(server: Pick<ServerSummary, 'state' | 'updateType'>): InstallRepair {
  const typeLabel = installLabel(server.updateType);
  const qualifies = typeLabel !== null;
  const label = server.state === 'starting' ? 'Installing…' : (typeLabel ?? 'Install / Repair');
  return {
    label,
    tooltip: qualifies ? 'Download or repair server files' : 'Auto-install not available for this server type',
    disabled: isBusy(server.state) || !qualifies,
  };
}

// Accepts a progress event for the page's server; one without a server id is taken too.
export function acceptsProgress(payload: unknown, routeId: string | undefined): payload is Progress {
  if (!payload || typeof payload !== 'object') return false;
  const serverId = (payload as { serverId?: unknown }).serverId;
  return serverId === undefined || serverId === null || !routeId || serverId === routeId;
}

// What Set Path did: the path saved, and where no game was found there, what can put one there.
export function pathSavedText(path: string, server: Pick<ServerSummary, 'installDetected' | 'updateType'> | undefined): string {
  const saved = `Install path saved: ${path}`;
  if (!server || server.installDetected) return saved;
  const installer = installLabel(server.updateType);
  return installer ? `${saved}. No game is there yet; ${installer} can fill it.` : `${saved}. No game is there yet.`;
}

// Under the run controls of a server launched over SSH, in the words of its refused stop.
export const remoteStopText = (id: string, host: string) =>
  `'${id}' runs on ${host}: the launcher starts remote servers but cannot stop them`;

// Minutes and seconds, hours in front from the first hour.
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function jobText(job: { kind: 'install' | 'update'; startedAt: number }, now: number): string {
  return `${job.kind === 'install' ? 'Install' : 'Update'} running for ${elapsedText(now - job.startedAt)}`;
}
