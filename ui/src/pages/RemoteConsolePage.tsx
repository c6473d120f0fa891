import { RefreshCw, ScrollText, Send, SquareTerminal, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useParams } from 'react-router';

import { ServerSelect } from '../components/ServerSelect';
import { useFirstServerChoice } from '../components/useFirstServerChoice';
import { newer, older, remember } from '../console/commandHistory';
import { LogLine } from '../console/LogLine';
import { useServerLogs } from '../console/useServerLogs';
import { invoke } from '../shell';
import { errorText } from '../stores/errorText';
import { useServerStore } from '../stores/serverStore';

type Tab = 'rcon' | 'logs';

const NO_SERVER = 'No server selected';
const NO_SERVER_TO_SEND = 'No server selected: choose one above to send commands to.';

interface TranscriptEntry {
  cmd: string;
  response: string;
  error?: boolean;
}

function useScrolledIntoView(change: unknown) {
  const marker = useRef<HTMLDivElement>(null);
  useEffect(() => {
    marker.current?.scrollIntoView?.({ behavior: 'smooth' });
  }, [change]);
  return marker;
}

function Transcript({ entries }: { entries: TranscriptEntry[] }) {
  const end = useScrolledIntoView(entries);
  return (
    <div className="console-scroll" data-testid="rcon-transcript">
      {entries.length === 0 && (
        <div className="console-placeholder">
          <SquareTerminal size={13} />
          Enter a command to execute via RCON. Use ↑↓ to navigate history.
        </div>
      )}
      {entries.map((entry, i) => (
        <div key={i} className="console-entry">
          <div className="console-cmd">
            <span className="console-prompt">❯ </span>
            {entry.cmd}
          </div>
          <div className={`console-response${entry.error ? ' error' : ''}`}>{entry.response}</div>
        </div>
      ))}
      <div ref={end} />
    </div>
  );
}

function LogView({ lines, loading }: ReturnType<typeof useServerLogs>) {
  const end = useScrolledIntoView(lines);
  return (
    <div className="console-scroll" data-testid="log-view">
      {loading ? (
        <div className="console-placeholder console-placeholder-loading">
          <RefreshCw size={13} className="animate-spin" />
          Loading logs…
        </div>
      ) : lines.length === 0 ? (
        <div className="console-placeholder">
          <ScrollText size={13} />
          No logs recorded for this server yet.
        </div>
      ) : (
        lines.map((line, i) => <LogLine key={i} line={line} />)
      )}
      <div ref={end} />
    </div>
  );
}

// Commands to a server's console and its output lines, for one chosen server.
export function RemoteConsolePage() {
  const { id: routeId } = useParams();
  const servers = useServerStore((s) => s.servers);
  const [serverId, setServerId] = useState(() => routeId ?? servers[0]?.id ?? '');
  const [refusal, setRefusal] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>('rcon');
  const [input, setInput] = useState('');
  const [transcript, setTranscript] = useState<TranscriptEntry[]>([]);
  const [history, setHistory] = useState<string[]>([]);
  const [historyIndex, setHistoryIndex] = useState(-1);
  const [sending, setSending] = useState(false);
  const sendingNow = useRef(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const logs = useServerLogs(serverId, tab === 'logs');

  useFirstServerChoice(serverId, servers, setServerId);
  useEffect(() => setRefusal(null), [serverId]);
  const current = servers.find((s) => s.id === serverId);

  useEffect(() => {
    if (tab === 'rcon' && !sending) inputRef.current?.focus();
  }, [tab, sending]);

  const send = async () => {
    const command = input.trim();
    if (!command || sendingNow.current) return;
    if (!serverId) {
      setRefusal(NO_SERVER_TO_SEND);
      return;
    }
    setRefusal(null);
    sendingNow.current = true;
    setInput('');
    setHistoryIndex(-1);
    setHistory((h) => remember(h, command));
    setSending(true);
    let entry: TranscriptEntry;
    try {
      const reply = await invoke<string | null>('send_rcon_command', { serverId, command });
      entry = { cmd: command, response: reply ? String(reply) : '(no output)' };
    } catch (e) {
      entry = { cmd: command, response: errorText(e), error: true };
    }
    setTranscript((t) => [...t, entry]);
    sendingNow.current = false;
    setSending(false);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void send();
      return;
    }
    if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
    e.preventDefault();
    const recall = e.key === 'ArrowUp' ? older(history, historyIndex) : newer(history, historyIndex);
    setHistoryIndex(recall.index);
    setInput(recall.text);
  };

  const tabButton = (value: Tab, label: string, icon: ReactNode) => (
    <button
      type="button"
      className={`rcon-tab${tab === value ? ' active' : ''}`}
      aria-pressed={tab === value}
      onClick={() => setTab(value)}
    >
      {icon} {label}
    </button>
  );

  return (
    <div className="console-page">
      <header className="kv-page-header console-header">
        <div className="min-w-0">
          <h1 className="console-title">Remote Console</h1>
          {current ? (
            <p className="console-subtitle">
              {current.displayName} · {current.game}
            </p>
          ) : (
            !serverId && <p className="console-subtitle">{NO_SERVER}</p>
          )}
        </div>
        <div className="console-actions">
          <ServerSelect label="Select server" servers={servers} value={serverId} onChange={setServerId} />
          <div className="console-tabs">
            {tabButton('rcon', 'RCON', <SquareTerminal size={13} />)}
            <span className="console-tab-divider" />
            {tabButton('logs', 'Logs', <ScrollText size={13} />)}
          </div>
          {tab === 'rcon' ? (
            <button type="button" className="kv-btn kv-btn-ghost" title="Clear" onClick={() => setTranscript([])}>
              <Trash2 size={13} /> Clear
            </button>
          ) : (
            <button type="button" className="kv-btn kv-btn-ghost" disabled={logs.loading} onClick={logs.reload}>
              <RefreshCw size={13} className={logs.loading ? 'animate-spin' : undefined} />
              Reload
            </button>
          )}
        </div>
      </header>

      {tab === 'rcon' ? (
        <>
          <Transcript entries={transcript} />
          {refusal && (
            <p className="kv-banner-error console-refusal" role="alert">
              {refusal}
            </p>
          )}
          <div className="console-input-bar">
            <input
              ref={inputRef}
              className="kv-input kv-input-rounded console-input"
              aria-label="Enter RCON command"
              placeholder={sending ? 'Sending…' : 'Enter RCON command… (↑↓ for history)'}
              value={input}
              disabled={sending}
              autoFocus
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={onKeyDown}
            />
            <button
              type="button"
              className="kv-btn kv-btn-primary"
              disabled={sending || !input.trim()}
              onClick={() => void send()}
            >
              <Send size={13} />
              Send
            </button>
          </div>
        </>
      ) : (
        <LogView {...logs} />
      )}
    </div>
  );
}
