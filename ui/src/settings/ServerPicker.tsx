import { ChevronDown } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import type { ServerSummary } from '../types';

export interface ServerPickerProps {
  servers: ServerSummary[];
  value: string;
  onChange: (id: string) => void;
}

// A drop-down chooser over the servers in the order given; a press outside closes it.
export function ServerPicker({ servers, value, onChange }: ServerPickerProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const chosen = servers.find((s) => s.id === value);
  const label = chosen ? chosen.displayName : servers.length === 0 ? 'No servers' : 'Select server';
  const menuShown = open && servers.length > 0;
  return (
    <div ref={root} className="settings-picker">
      <button
        type="button"
        className="kv-picker-btn"
        aria-haspopup="listbox"
        aria-expanded={menuShown}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="truncate">{label}</span>
        <ChevronDown size={13} />
      </button>
      {menuShown && (
        <div className="kv-picker-menu" role="listbox">
          {servers.map((s) => (
            <button
              key={s.id}
              type="button"
              role="option"
              aria-selected={s.id === value}
              className={`kv-picker-item${s.id === value ? ' selected' : ''}`}
              onClick={() => {
                onChange(s.id);
                setOpen(false);
              }}
            >
              {s.displayName}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
