import { Download, ExternalLink, Folder, LoaderCircle, Play, RotateCcw, Square, TriangleAlert, X, Zap } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';

import { StateDot } from '../components/StateDot';
import { serverConsolePath } from '../paths';
import { invoke } from '../shell';
import { errorText } from '../stores/errorText';
import { useServerStore, type ServerJob } from '../stores/serverStore';
import type { ServerStatus, ServerSummary } from '../types';
import { EngineIcon } from './EngineIcon';
import {
  installRepair,
  jobText,
  operatorButton,
  operatorReadyLine,
  playerButton,
  playerReadyLine,
  playersText,
  pathSavedText,
  progressText,
  remoteStopText,
  stateLabel,
  visibleTags,
  type ButtonIcon,
  type MainButton,
} from './heroRules';
import { communityUrl, openQuietly } from './links';
import type { ConnectFlow } from './useConnect';

export interface HeroProps {
  server: ServerSummary;
  status: ServerStatus | undefined;
  routeId: string;
  operator: boolean;
  flow: ConnectFlow;
}

function ButtonGlyph({ icon, engine }: { icon: ButtonIcon; engine: string }) {
  switch (icon) {
    case 'restart':
      return <RotateCcw size={18} aria-hidden />;
    case 'stop':
      return <Square size={16} aria-hidden />;
    case 'spinner':
      return <LoaderCircle size={18} className="animate-spin" aria-hidden />;
    case 'play':
      return <Play size={18} aria-hidden />;
    default:
      return <EngineIcon engine={engine} size={18} />;
  }
}

function mainButtonClass(button: MainButton, dimmed: boolean): string {
  let name = 'server-hero-launch-btn';
  if (button.variant === 'crashed') name += ' launch-btn-crashed';
  if (button.variant === 'stop') name += ' launch-btn-stop';
  if (dimmed) name += ' launch-btn-dimmed';
  return name;
}

function MainAction({ server, operator, flow }: Pick<HeroProps, 'server' | 'operator' | 'flow'>) {
  const { launchServer, stopServer, restartServer } = useServerStore.getState();
  const button = operator ? operatorButton(server) : playerButton(server, flow.connecting);
  const onClick = () => {
    if (!operator) return void flow.connect();
    if (button.action === 'launch') void launchServer(server.id);
    else if (button.action === 'stop') void stopServer(server.id);
    else if (button.action === 'restart') void restartServer(server.id);
  };
  return (
    <button
      type="button"
      className={mainButtonClass(button, !operator && server.state !== 'online')}
      disabled={button.disabled}
      title={operator ? undefined : `Connect to ${server.displayName}`}
      onClick={onClick}
    >
      <ButtonGlyph icon={button.icon} engine={server.engine} />
      {button.label}
    </button>
  );
}

function ProgressPill({ flow }: { flow: ConnectFlow }) {
  const text = progressText(flow.connecting, flow.progress);
  if (text === null) return null;
  const launching = text === 'Launching...';
  return (
    <div className="server-hero-progress" role="status" aria-live="polite">
      {launching ? (
        <LoaderCircle size={13} className="animate-spin" aria-hidden />
      ) : (
        <Download size={13} className="animate-pulse" aria-hidden />
      )}
      {text}
    </div>
  );
}

function OwnLauncherRow({ server }: { server: ServerSummary }) {
  const mrpack = server.modpack?.mrpackUrl;
  const curseforge = server.modpack?.curseforgeUrl;
  if (!mrpack && !curseforge) return null;
  return (
    <div className="server-hero-own-launcher">
      <span>Own launcher:</span>
      {mrpack && (
        <button type="button" className="server-own-launcher-btn" onClick={() => openQuietly(mrpack)}>
          Modrinth pack
        </button>
      )}
      {curseforge && (
        <button type="button" className="server-own-launcher-btn" onClick={() => openQuietly(curseforge)}>
          CurseForge pack
        </button>
      )}
    </div>
  );
}

interface ErrorToastProps {
  text: string;
  // the back end's own words, under the text
  detail?: string | null;
  onDismiss: () => void;
}

function ErrorToast({ text, detail, onDismiss }: ErrorToastProps) {
  return (
    <div className="server-launch-error-toast" role="alert" aria-live="assertive">
      <TriangleAlert size={14} aria-hidden />
      <span className="server-launch-error-text">
        {text}
        {detail && <span className="server-launch-error-detail">{detail}</span>}
      </span>
      <button type="button" className="server-launch-error-dismiss" aria-label="Dismiss error" onClick={onDismiss}>
        <X size={13} aria-hidden />
        Dismiss
      </button>
    </div>
  );
}

// What the last Set Path did; shown under the row, which is gone once the game is found.
export interface PathOutcome {
  ok: boolean;
  text: string;
}

// The folder of a server whose files were not found; a refused save keeps the text.
function InstallPathRow({ routeId, onSaved }: { routeId: string; onSaved: (outcome: PathOutcome) => void }) {
  const [path, setPath] = useState('');
  const [saving, setSaving] = useState(false);
  const trimmed = path.trim();
  const save = async () => {
    if (!routeId || !trimmed) return;
    setSaving(true);
    try {
      await invoke('update_server_install_path', { id: routeId, path: trimmed });
      await useServerStore.getState().fetchServers();
      setPath('');
      const saved = useServerStore.getState().servers.find((s) => s.id === routeId);
      onSaved({ ok: true, text: pathSavedText(trimmed, saved) });
    } catch (e) {
      onSaved({ ok: false, text: errorText(e) });
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="server-install-path-row">
      <Folder size={15} aria-hidden />
      <input
        className="kv-input kv-install-path-input"
        placeholder="/srv/quilm/my-server"
        aria-label="Install path"
        value={path}
        onChange={(e) => setPath(e.target.value)}
      />
      <button type="button" className="server-action-btn" disabled={!trimmed || saving} onClick={() => void save()}>
        {saving && <LoaderCircle size={13} className="animate-spin" aria-hidden />}
        Set Path
      </button>
    </div>
  );
}

// How long the install or update has run, ticking every second, and the last line its program printed.
function JobLine({ job }: { job: ServerJob }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <>
      <p className="server-hero-job" role="status">
        <LoaderCircle size={12} className="animate-spin" aria-hidden />
        {jobText(job, now)}
      </p>
      {job.lastLine && (
        <p className="server-hero-job-output" title={job.lastLine}>
          {job.lastLine}
        </p>
      )}
    </>
  );
}

// A remote-ssh server's definition says where it runs; the launcher cannot stop it there.
function useRemoteHost(serverId: string, operator: boolean): string | null {
  const [host, setHost] = useState<string | null>(null);
  useEffect(() => {
    if (!operator) return;
    let current = true;
    invoke<{ launch?: { type?: string }; remote?: { host?: string } } | null>('get_server', { id: serverId }).then(
      (config) => {
        if (current && config?.launch?.type === 'remote-ssh') setHost(config.remote?.host ?? '');
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [serverId, operator]);
  return host;
}

function ActionsRow({ server, routeId, operator }: Pick<HeroProps, 'server' | 'routeId' | 'operator'>) {
  const navigate = useNavigate();
  const install = installRepair(server);
  return (
    <div className="server-hero-actions-row">
      {operator && (
        <button
          type="button"
          className="server-action-btn"
          disabled={install.disabled}
          title={install.tooltip}
          onClick={() => void useServerStore.getState().installRepairServer(server.id)}
        >
          <Download size={14} aria-hidden />
          {install.label}
        </button>
      )}
      <button type="button" className="server-action-btn" onClick={() => openQuietly(communityUrl(server.displayName))}>
        <ExternalLink size={14} aria-hidden />
        Community Page
      </button>
      {operator && (
        <button type="button" className="server-action-btn" onClick={() => navigate(serverConsolePath(routeId))}>
          <Zap size={14} aria-hidden />
          Console
        </button>
      )}
    </div>
  );
}

function UpdateBanner({ server }: { server: ServerSummary }) {
  return (
    <div className="kv-banner-warn server-update-banner">
      <Download size={14} className="server-update-icon" aria-hidden />
      <span>Update available</span>
      <button
        type="button"
        className="kv-btn kv-btn-ghost server-update-apply"
        onClick={() => void useServerStore.getState().applyUpdate(server.id)}
      >
        Apply
      </button>
    </div>
  );
}

// The centre column: status row, name, game, tags, main button and everything under it, in that order.
export function ServerHero({ server, status, routeId, operator, flow }: HeroProps) {
  const players = playersText(server.state, status);
  const ready = operator
    ? operatorReadyLine(server, status?.version)
    : playerReadyLine(server, flow.connecting, flow.progress, status?.playerCount);
  const tags = visibleTags(server.tags);
  const actionError = useServerStore((s) => s.actionErrors[server.id]);
  const job = useServerStore((s) => s.jobs[server.id]);
  const remoteHost = useRemoteHost(server.id, operator);
  const [pathOutcome, setPathOutcome] = useState<PathOutcome | null>(null);
  return (
    <div className="server-hero-content animate-fade-up">
      <div className="server-hero-status">
        <StateDot state={server.state} />
        <span>{stateLabel(server.state)}</span>
        {players !== null && (
          <>
            <span className="server-hero-status-sep">·</span>
            <span>{players}</span>
          </>
        )}
      </div>
      <h1 className="server-hero-name">{server.displayName}</h1>
      <p className="server-hero-game">{server.game}</p>
      {tags.length > 0 && (
        <div className="server-hero-tags">
          {tags.map((tag, i) => (
            <span key={`${i}:${tag}`} className="server-hero-tag">
              {tag}
            </span>
          ))}
        </div>
      )}
      <MainAction server={server} operator={operator} flow={flow} />
      {operator && remoteHost !== null && <p className="server-hero-remote-note">{remoteStopText(server.id, remoteHost)}</p>}
      {!operator && <ProgressPill flow={flow} />}
      <p className="server-hero-ready-text">{ready}</p>
      {operator && job && <JobLine job={job} />}
      <OwnLauncherRow server={server} />
      {!operator && flow.error && <ErrorToast text={flow.error.text} detail={flow.error.cause} onDismiss={flow.dismissError} />}
      {operator && actionError && (
        <ErrorToast text={actionError} onDismiss={() => useServerStore.getState().dismissActionError(server.id)} />
      )}
      {operator && !server.installDetected && <InstallPathRow routeId={routeId} onSaved={setPathOutcome} />}
      {operator && pathOutcome && (
        <p className={`server-path-outcome ${pathOutcome.ok ? 'kv-banner-success' : 'kv-banner-error'}`} role="status">
          {pathOutcome.text}
        </p>
      )}
      <ActionsRow server={server} routeId={routeId} operator={operator} />
      {operator && server.updateAvailable && server.installDetected && <UpdateBanner server={server} />}
    </div>
  );
}
