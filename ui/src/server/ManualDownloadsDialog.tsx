import { ExternalLink, RefreshCw } from 'lucide-react';
import { useState } from 'react';

import { Dialog } from '../components/Dialog';
import { invoke } from '../shell';
import { errorText } from '../stores/errorText';
import type { ManualDownload, ManualImportResult } from '../types';

export interface ManualDownloadsDialogProps {
  serverId: string;
  items: ManualDownload[];
  failed: string[];
  onClose: () => void;
  onDone: () => void;
}

// Files whose authors allow downloads only from their own page: the user fetches them into Downloads and
// QUILM takes them from there.
export function ManualDownloadsDialog({ serverId, items, failed, onClose, onDone }: ManualDownloadsDialogProps) {
  const [missing, setMissing] = useState(items);
  const [checking, setChecking] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const openPage = (entry: ManualDownload) =>
    invoke('open_download_page', { url: entry.page }).catch((e) => setMessage(errorText(e)));

  const check = async () => {
    setMessage(null);
    setChecking(true);
    try {
      const result = await invoke<ManualImportResult>('import_manual_downloads', { serverId });
      const left = Array.isArray(result?.missing) ? result.missing : [];
      setMissing(left);
      if (left.length === 0 && failed.length === 0) {
        onDone();
        return;
      }
      const imported = result?.imported ?? 0;
      setMessage(imported > 0 ? `${imported} file(s) added.` : 'Nothing new found in Downloads yet.');
    } catch (e) {
      setMessage(errorText(e));
    } finally {
      setChecking(false);
    }
  };

  return (
    <Dialog
      title="Download these yourself"
      onClose={onClose}
      width={620}
      actions={
        <>
          <button type="button" className="kv-btn kv-btn-ghost" onClick={onClose}>
            Later
          </button>
          <button
            type="button"
            className="kv-btn kv-btn-primary"
            disabled={checking || missing.length === 0}
            onClick={() => void check()}
          >
            <RefreshCw size={14} className={checking ? 'animate-spin' : undefined} aria-hidden />
            Check Downloads
          </button>
        </>
      }
    >
      <div className="manual-downloads">
        <p className="manual-downloads-intro">
          The authors of these mods only allow downloads from their own page. Open each page, download the file into
          your Downloads folder, then press Check Downloads.
        </p>
        {missing.length > 0 && (
          <ul className="manual-downloads-list" aria-label="Files to download">
            {missing.map((entry, i) => (
              <li key={`${i}:${entry.fileName}`} className="manual-download-row">
                <div className="manual-download-text">
                  <span className="manual-download-name">{entry.name}</span>
                  <span className="manual-download-file">{entry.fileName}</span>
                </div>
                <button type="button" className="kv-btn kv-btn-ghost manual-download-open" onClick={() => void openPage(entry)}>
                  <ExternalLink size={13} aria-hidden />
                  Open page
                </button>
              </li>
            ))}
          </ul>
        )}
        {failed.length > 0 && (
          <p role="alert" className="kv-banner-error manual-downloads-failed">
            Could not download: {failed.join(', ')}. Check your connection and press Connect again.
          </p>
        )}
        {message && (
          <p className="manual-downloads-message" role="status">
            {message}
          </p>
        )}
      </div>
    </Dialog>
  );
}
