import type { LucideIcon } from 'lucide-react';

import { useCssVars } from '../theme/useCssVars';

interface StatPillProps {
  icon: LucideIcon;
  label: string;
  value: number;
  color: string;
}

export function StatPill({ icon: Icon, label, value, color }: StatPillProps) {
  const iconRef = useCssVars<HTMLSpanElement>({ '--icon-color': color });
  return (
    <div className="dash-pill kelvo-card" data-testid={`pill-${label}`}>
      <span ref={iconRef} className="dash-pill-icon">
        <Icon size={13} />
      </span>
      <span className="dash-pill-label">{label}</span>
      <span className="dash-pill-value">{value}</span>
    </div>
  );
}
