// The problem report's checks, request and reply reference.
import { withoutErrorPrefix } from '../stores/errorText';

export const SEVERITIES = [
  { value: 'low', label: 'Low: minor inconvenience' },
  { value: 'medium', label: 'Medium: feature degraded' },
  { value: 'high', label: 'High: feature broken' },
  { value: 'critical', label: 'Critical: app unusable' },
] as const;

export type Severity = (typeof SEVERITIES)[number]['value'];

export const SUBJECT_MAX = 200;
export const DESCRIPTION_MAX = 5000;
export const DESCRIPTION_MIN = 20;
export const DEFAULT_PAGE = '/settings';
export const UNKNOWN_VERSION = '0.0.0';

export interface ReportForm {
  subject: string;
  description: string;
  severity: Severity;
}

// The page's own refusal of a form, or null when it may be sent.
export function formProblem({ subject, description }: ReportForm): string | null {
  if (subject.trim() === '') return 'Subject is required.';
  if (description.trim().length < DESCRIPTION_MIN) return 'Please describe the issue in at least 20 characters.';
  return null;
}

export function reportPayload(form: ReportForm, pageUrl: string | undefined, version: string | null) {
  return {
    title: form.subject.trim(),
    description: form.description.trim(),
    severity: form.severity,
    pageUrl: pageUrl ?? DEFAULT_PAGE,
    appVersion: version ?? UNKNOWN_VERSION,
  };
}

const present = (v: unknown) => v !== undefined && v !== null;

// The panel's reference for the report: its id, else its reference, else "received".
export function replyReference(reply: unknown): string {
  const r = reply && typeof reply === 'object' ? (reply as Record<string, unknown>) : {};
  if (present(r.id)) return String(r.id);
  if (present(r.reference)) return String(r.reference);
  return 'received';
}

export function failureText(reason: unknown): string {
  const text = reason instanceof Error ? reason.message : present(reason) && reason !== '' ? String(reason) : 'unknown error';
  return withoutErrorPrefix(text);
}
