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

// A file the user must fetch by hand; every part is text, empty when unknown.
export interface ManualDownload {
  name: string;
  fileName: string;
  page: string;
  folder: string;
}

// The client mod-pack report inside a connect result.
export interface ModpackOutcome {
  pack: string;
  version: string;
  installed: number;
  skipped: number;
  fromBundle: number;
  manual: ManualDownload[];
  failed: string[];
}

// The result of connect_to_server.
export interface ConnectResult {
  uri: string | null;
  modpack: ModpackOutcome | null;
}

// The result of import_manual_downloads.
export interface ManualImportResult {
  imported: number;
  missing: ManualDownload[];
}

// The payload of "server-job-output": a line the program of a running install or update printed.
export interface ServerJobOutput {
  serverId: string;
  line: string;
}

// The payload of "quilm:mod-install-progress".
export interface ModInstallProgress {
  serverId: string;
  current: number;
  total: number;
  modId: string;
  modName: string;
  state: string;
  message?: string | null;
}
