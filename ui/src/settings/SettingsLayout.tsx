import { Check, Eye, EyeOff, Save } from 'lucide-react';
import { useId, useState, type ComponentProps, type ReactNode } from 'react';

// A card with an icon and a title above a faint rule.
export function SettingsSection({ title, icon, children }: { title: string; icon: ReactNode; children: ReactNode }) {
  const titleId = useId();
  return (
    <section className="kv-surface-card settings-section" aria-labelledby={titleId}>
      <h2 id={titleId} className="settings-section-title">
        <span className="settings-section-icon">{icon}</span>
        {title}
      </h2>
      {children}
    </section>
  );
}

// A label and description on the left, the control on the right.
export function SettingRow({ label, description, children }: { label: string; description: ReactNode; children: ReactNode }) {
  return (
    <div className="kv-row-divider settings-row">
      <div className="min-w-0">
        <div className="settings-row-label">{label}</div>
        <div className="settings-row-description">{description}</div>
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

export function SettingToggle({ value, onChange, label }: { value: boolean; onChange: (value: boolean) => void; label?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={value}
      aria-label={label}
      className={`kv-toggle${value ? ' on' : ''}`}
      onClick={() => onChange(!value)}
    >
      <span className="kv-toggle-knob" />
    </button>
  );
}

export function SettingsNote({ children }: { children: ReactNode }) {
  return <p className="settings-note">{children}</p>;
}

// A password field with an eye button inside its right end.
export function SecretInput(props: Omit<ComponentProps<'input'>, 'type'>) {
  const [shown, setShown] = useState(false);
  return (
    <div className="settings-secret">
      <input {...props} type={shown ? 'text' : 'password'} className="kv-input kv-input-rounded settings-input" />
      <button
        type="button"
        className="settings-eye"
        aria-label={shown ? 'Hide password' : 'Show password'}
        onClick={() => setShown((s) => !s)}
      >
        {shown ? <EyeOff size={14} /> : <Eye size={14} />}
      </button>
    </div>
  );
}

// "Saved!" with a check while `saved`, else the idle label with a save icon.
export function SaveLabel({ saved, idle }: { saved: boolean; idle: string }) {
  return saved ? (
    <>
      <Check size={13} /> Saved!
    </>
  ) : (
    <>
      <Save size={13} /> {idle}
    </>
  );
}
