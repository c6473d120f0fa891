import { ChevronDown } from 'lucide-react';
import { useMemo } from 'react';

import type { ServerSummary } from '../types';

export interface ServerSelectProps {
  // The accessible name of the select.
  label: string;
  servers: ServerSummary[];
  value: string;
  onChange: (id: string) => void;
}

// A drop-down of the servers sorted by name, with a chevron over its right end.
export function ServerSelect({ label, servers, value, onChange }: ServerSelectProps) {
  const options = useMemo(() => [...servers].sort((a, b) => a.displayName.localeCompare(b.displayName)), [servers]);
  return (
    <div className="kv-server-select">
      <select aria-label={label} className="kv-input kv-input-rounded" value={value} onChange={(e) => onChange(e.target.value)}>
        {/* Nothing chosen shows as such, not as the first server. */}
        {!options.some((s) => s.id === value) && (
          <option value={value} disabled>
            {options.length === 0 ? 'No servers' : 'Select server'}
          </option>
        )}
        {options.map((s) => (
          <option key={s.id} value={s.id}>
            {s.displayName}
          </option>
        ))}
      </select>
      <ChevronDown size={13} className="kv-server-select-chevron" />
    </div>
  );
}
