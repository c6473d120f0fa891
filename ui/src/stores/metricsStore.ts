import { create } from 'zustand';

import type { SystemMetrics } from '../types';

// Ten minutes of samples at one every 10 seconds.
export const METRICS_HISTORY_CAP = 60;

export interface MetricsStoreState {
  system: SystemMetrics | null;
  history: SystemMetrics[];
}

export interface MetricsStore extends MetricsStoreState {
  setSystemMetrics(sample: SystemMetrics): void;
}

export const initialMetricsState: MetricsStoreState = { system: null, history: [] };

export const useMetricsStore = create<MetricsStore>()((set) => ({
  ...initialMetricsState,
  setSystemMetrics: (sample) =>
    set((s) => ({ system: sample, history: [...s.history.slice(-(METRICS_HISTORY_CAP - 1)), sample] })),
}));
