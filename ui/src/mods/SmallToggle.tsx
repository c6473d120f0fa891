interface SmallToggleProps {
  value: boolean;
  disabled?: boolean;
  onChange: (value: boolean) => void;
  label?: string;
}

export function SmallToggle({ value, disabled = false, onChange, label }: SmallToggleProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={value}
      aria-label={label}
      className={`kv-toggle-sm${value ? ' on' : ''}`}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onChange(!value);
      }}
    >
      <span className="kv-toggle-knob-sm" />
    </button>
  );
}
