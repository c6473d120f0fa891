// Records the back end sends to the page.

export type ServerState = 'online' | 'offline' | 'starting' | 'stopping' | 'crashed' | 'unknown';

export interface ModpackRef {
  manifestUrl: string;
  mrpackUrl: string | null;
  curseforgeUrl: string | null;
}

// One row of list_servers.
export interface ServerSummary {
  id: string;
  displayName: string;
  game: string;
  engine: string;
  accentColor: string;
  tags: string[];
  state: ServerState;
  installDetected: boolean;
  updateAvailable: boolean;
  banner: string | null;
  bgVideo: string | null;
  updateType: string;
  connectUrl: string | null;
  modpack: ModpackRef | null;
}

// The payload of "server-status" and the result of get_server_status.
export interface ServerStatus {
  id: string;
  state: ServerState;
  playerCount: number;
  maxPlayers: number;
  uptimeSecs: number | null;
  cpuPercent: number | null;
  ramMb: number | null;
  version: string | null;
  lastChecked: number;
  accentColor: string | null;
  updateAvailable?: boolean;
}

// The payload of "system-metrics" and the result of get_metrics.
export interface SystemMetrics {
  cpuPercent: number;
  ramUsedMb: number;
  ramTotalMb: number;
  diskUsedGb: number;
  diskTotalGb: number;
  timestamp: number;
}

// The signed-in user as get_current_user and login return it.
export interface SessionUser {
  id: string;
  username: string;
  role: string;
  avatarUrl: string | null;
  rank: number | null;
  vip: boolean;
  donatorTier: string | null;
  permissions: string[];
  serverRoles: Record<string, string>;
}
