import type { LucideIcon } from 'lucide-react';

import { useCssVars } from '../theme/useCssVars';
import { HOT_COLOR, isHot, usagePercent } from './figures';
import { Sparkline } from './Sparkline';

interface UsageBarProps {
  value: number;
  max?: number;
  color?: string;
  height?: number;
}

export function UsageBar({ value, max = 100, color = '#7c3aed', height = 4 }: UsageBarProps) {
  const percent = usagePercent(value, max);
  const track = useCssVars<HTMLDivElement>({ '--bar-h': `${height}px` });
  const fill = useCssVars<HTMLDivElement>({ '--bar-pct': `${percent}%`, '--bar-fill': isHot(percent) ? HOT_COLOR : color });
  return (
    <div ref={track} className="dash-bar-track" role="meter" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
      <div ref={fill} className="dash-bar-fill" />
    </div>
  );
}

interface MetricCardProps {
  icon: LucideIcon;
  label: string;
  value: number;
  max: number;
  display: string;
  color: string;
  sparkData: number[];
}

export function MetricCard({ icon: Icon, label, value, max, display, color, sparkData }: MetricCardProps) {
  const hot = isHot(usagePercent(value, max));
  const iconRef = useCssVars<HTMLSpanElement>({ '--icon-color': color });
  return (
    <div className="dash-metric kelvo-card" data-testid={`metric-${label}`}>
      <div className="dash-metric-head">
        <span className="dash-metric-label">
          <span ref={iconRef} className="dash-pill-icon">
            <Icon size={13} />
          </span>
          {label}
        </span>
        <span className={`dash-metric-value${hot ? ' dash-hot' : ''}`}>{display}</span>
      </div>
      <UsageBar value={value} max={max} color={color} height={4} />
      {sparkData.length >= 2 && <Sparkline data={sparkData} color={hot ? HOT_COLOR : color} />}
    </div>
  );
}
