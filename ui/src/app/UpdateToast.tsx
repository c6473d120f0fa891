// The self-update offer: one check per mount, then download, install and restart from a card at the
// bottom right.
import { AlertTriangle, Download, RefreshCw, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { relaunch } from '../shell';
import { check, type Update } from '../shell/updater';
import { useCssVars } from '../theme/useCssVars';

type Phase = 'available' | 'working' | 'error';

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function updatePercent(downloaded: number, total: number): number | null {
  if (total <= 0) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

export function UpdateToast() {
  const [update, setUpdate] = useState<Update | null>(null);
  const [phase, setPhase] = useState<Phase>('available');
  const [dismissed, setDismissed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState(0);
  const [finished, setFinished] = useState(false);
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    check()
      .then((offer) => setUpdate(offer))
      .catch(() => {});
  }, []);

  const percent = updatePercent(downloaded, total);
  const bar = useCssVars<HTMLDivElement>({ '--upd-pct': percent === null ? '0%' : `${percent}%` });

  if (!update || dismissed) return null;

  const working = phase === 'working';
  const install = async () => {
    setError(null);
    setFinished(false);
    setDownloaded(0);
    setTotal(0);
    setPhase('working');
    try {
      await update.downloadAndInstall((event) => {
        if (event.event === 'Started') {
          setTotal(event.data.contentLength ?? 0);
          setDownloaded(0);
        } else if (event.event === 'Progress') {
          setDownloaded((d) => d + event.data.chunkLength);
        } else {
          setFinished(true);
        }
      });
      await relaunch();
    } catch (e) {
      setError(messageOf(e));
      setPhase('error');
      setFinished(false);
    }
  };

  const subtitle = finished
    ? 'Installing the new version…'
    : working
      ? 'Downloading the update…'
      : `You are on v${update.currentVersion}. Install to get the latest QUILM.`;
  const label = finished
    ? 'Installing…'
    : working
      ? percent !== null
        ? `Downloading… ${percent}%`
        : 'Downloading…'
      : phase === 'error'
        ? 'Retry install'
        : 'Install & Restart';
  const sliding = finished || percent === null;

  return (
    <div className="upd-toast animate-fade-up" role="alertdialog" aria-label="QUILM update available">
      <div className="upd-head">
        <div className="upd-icon">
          {working ? <RefreshCw size={14} className="animate-spin" /> : <Download size={14} />}
        </div>
        <div className="upd-text">
          <div className="upd-title">Update available: v{update.version}</div>
          <div className="upd-sub">{subtitle}</div>
        </div>
        {!working && (
          <button type="button" className="upd-close" aria-label="Dismiss update notice" title="Later" onClick={() => setDismissed(true)}>
            <X size={14} />
          </button>
        )}
      </div>
      {working && (
        <div className="upd-track" ref={bar}>
          {sliding ? <div className="upd-slide" /> : <div className="upd-fill" />}
        </div>
      )}
      {phase === 'error' && error && (
        <div className="kv-banner-error upd-error" role="alert">
          <AlertTriangle size={13} />
          <span>{error}</span>
        </div>
      )}
      <div className="upd-actions">
        {!working && (
          <button type="button" className="kv-btn kv-btn-ghost" onClick={() => setDismissed(true)}>
            Later
          </button>
        )}
        <button type="button" className="kv-btn kv-btn-primary" disabled={working} onClick={() => void install()}>
          {working ? <RefreshCw size={13} className="animate-spin" /> : <Download size={13} />}
          {label}
        </button>
      </div>
    </div>
  );
}
