import { useEffect, useRef, useState } from 'react';

import { getVersion, invoke } from '../shell';
import { CONTACT_ADDRESS } from '../site';
import {
  DEFAULT_PAGE,
  DESCRIPTION_MAX,
  failureText,
  formProblem,
  replyReference,
  reportPayload,
  SEVERITIES,
  SUBJECT_MAX,
  type Severity,
} from './bugReport';
import { Dialog } from './Dialog';

export interface BugReportDialogProps {
  open: boolean;
  onClose: () => void;
  pageUrl?: string;
}

const AUTO_CLOSE_MS = 1600;

// The problem-report form: subject, description and severity, sent to the panel with the page and version.
export function BugReportDialog({ open, onClose, pageUrl }: BugReportDialogProps) {
  const [subject, setSubject] = useState('');
  const [description, setDescription] = useState('');
  const [severity, setSeverity] = useState<Severity>('medium');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reply, setReply] = useState<unknown>(undefined);
  const [version, setVersion] = useState<string | null>(null);
  const subjectRef = useRef<HTMLInputElement>(null);
  const autoClose = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const sendingNow = useRef(false);

  useEffect(() => {
    getVersion().then(
      (v) => setVersion(v),
      () => setVersion(null),
    );
    return () => clearTimeout(autoClose.current);
  }, []);

  // Focus moves into the subject on opening and back to where it was on closing.
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const move = setTimeout(() => subjectRef.current?.focus(), 0);
    return () => {
      clearTimeout(move);
      before?.focus();
    };
  }, [open]);

  const close = () => {
    if (sendingNow.current) return;
    clearTimeout(autoClose.current);
    setSubject('');
    setDescription('');
    setSeverity('medium');
    setError(null);
    setReply(undefined);
    onClose();
  };
  const latestClose = useRef(close);
  latestClose.current = close;

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      latestClose.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);

  const send = async () => {
    if (sendingNow.current) return;
    setError(null);
    const form = { subject, description, severity };
    const problem = formProblem(form);
    if (problem) {
      setError(problem);
      return;
    }
    sendingNow.current = true;
    setSending(true);
    try {
      const answer = await invoke('submit_bug_report', { payload: reportPayload(form, pageUrl, version) });
      setReply(answer ?? {});
      autoClose.current = setTimeout(() => latestClose.current(), AUTO_CLOSE_MS);
    } catch (e) {
      setError(failureText(e));
    } finally {
      sendingNow.current = false;
      setSending(false);
    }
  };

  if (!open) return null;
  const sent = reply !== undefined;
  return (
    <Dialog
      title="Report a problem"
      onClose={close}
      closeDisabled={sending}
      width={520}
      actions={
        !sent && (
          <>
            <button type="button" className="kv-btn kv-btn-ghost" disabled={sending} onClick={close}>
              Cancel
            </button>
            <button type="button" className="kv-btn kv-btn-primary" disabled={sending} onClick={() => void send()}>
              {sending ? 'Sending...' : 'Send report'}
            </button>
          </>
        )
      }
    >
      {sent ? (
        <div className="kv-banner-success bug-report-notice" role="status">
          Report submitted. Thanks. Reference: {replyReference(reply)}.
        </div>
      ) : (
        <div className="bug-report-form">
          <label className="bug-report-field">
            <span className="bug-report-label">Subject</span>
            <input
              ref={subjectRef}
              className="kv-input kv-input-rounded"
              placeholder="Short summary of what went wrong"
              maxLength={SUBJECT_MAX}
              value={subject}
              disabled={sending}
              onChange={(e) => setSubject(e.target.value)}
            />
          </label>
          <label className="bug-report-field">
            <span className="bug-report-label">What happened</span>
            <textarea
              className="kv-input kv-input-rounded bug-report-description"
              rows={6}
              placeholder="Steps to reproduce, what you expected, what you saw instead..."
              maxLength={DESCRIPTION_MAX}
              value={description}
              disabled={sending}
              onChange={(e) => setDescription(e.target.value)}
            />
          </label>
          <label className="bug-report-field">
            <span className="bug-report-label">Severity</span>
            <select
              className="kv-input kv-input-rounded"
              value={severity}
              disabled={sending}
              onChange={(e) => setSeverity(e.target.value as Severity)}
            >
              {SEVERITIES.map((s) => (
                <option key={s.value} value={s.value}>
                  {s.label}
                </option>
              ))}
            </select>
          </label>
          <dl className="bug-report-summary">
            <div>
              <dt className="bug-report-label">Page</dt>
              <dd>{pageUrl ?? DEFAULT_PAGE}</dd>
            </div>
            <div>
              <dt className="bug-report-label">App</dt>
              <dd>QUILM {version ? `v${version}` : ''}</dd>
            </div>
          </dl>
          <p className="bug-report-notice-text">
            Orvantel receives what you write here together with your account, the page, the app version and your
            operating system, and uses it to fix the fault you are reporting. Do not paste passwords or other secrets.
            To see, correct or erase what was sent, write to {CONTACT_ADDRESS}.
          </p>
          {error && (
            <div role="alert" className="kv-banner-error bug-report-error">
              {error}
            </div>
          )}
        </div>
      )}
    </Dialog>
  );
}
