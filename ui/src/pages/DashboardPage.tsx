import { Activity, Cpu, Download, HardDrive, MemoryStick, RefreshCw, Server, TriangleAlert, Users } from 'lucide-react';

import { counters, cpuDisplay, diskDisplay, ramDisplay, series } from '../dashboard/figures';
import { MetricCard } from '../dashboard/MetricCard';
import { ServerTable } from '../dashboard/ServerTable';
import { StatPill } from '../dashboard/StatPill';
import { useMetricsStore } from '../stores/metricsStore';
import { useServerStore } from '../stores/serverStore';

const MUTED = 'rgb(var(--kv-muted))';

// The operators' overview: counters, the local machine and every server, all from the stores.
export function DashboardPage() {
  const servers = useServerStore((s) => s.servers);
  const statuses = useServerStore((s) => s.statuses);
  const loading = useServerStore((s) => s.loading);
  const fetchServers = useServerStore((s) => s.fetchServers);
  const system = useMetricsStore((s) => s.system);
  const history = useMetricsStore((s) => s.history);
  const count = counters(servers, statuses);
  const spark = series(history);

  return (
    <div className="dash-page">
      <header className="kv-page-header dash-header">
        <div>
          <h1 className="dash-title">Dashboard</h1>
          <p className="dash-subtitle">{servers.length} servers · live status</p>
        </div>
        <button type="button" className="kv-btn kv-btn-ghost" disabled={loading} onClick={() => void fetchServers()}>
          <RefreshCw size={13} className={loading ? 'animate-spin' : undefined} />
          Refresh
        </button>
      </header>

      <div className="dash-body">
        <div className="dash-pills">
          <StatPill icon={Server} label="Servers" value={count.servers} color="#7c3aed" />
          <StatPill icon={Activity} label="Online" value={count.online} color="#22c55e" />
          <StatPill icon={Users} label="Players" value={count.players} color="#3b82f6" />
          <StatPill icon={TriangleAlert} label="Crashed" value={count.crashed} color={count.crashed > 0 ? '#ef4444' : MUTED} />
          <StatPill icon={Download} label="Updates" value={count.updates} color={count.updates > 0 ? '#f59e0b' : MUTED} />
        </div>

        {system ? (
          <section>
            <h2 className="section-label dash-section">Local Machine</h2>
            <div className="dash-metrics">
              <MetricCard icon={Cpu} label="CPU" value={system.cpuPercent} max={100} display={cpuDisplay(system)} color="#7c3aed" sparkData={spark.cpu} />
              <MetricCard icon={MemoryStick} label="RAM" value={system.ramUsedMb} max={system.ramTotalMb} display={ramDisplay(system)} color="#06b6d4" sparkData={spark.ram} />
              <MetricCard icon={HardDrive} label="Disk" value={system.diskUsedGb} max={system.diskTotalGb} display={diskDisplay(system)} color="#8b5cf6" sparkData={spark.disk} />
            </div>
          </section>
        ) : (
          <p className="kv-surface-card dash-waiting">Waiting for system metrics…</p>
        )}

        <section>
          <h2 className="section-label dash-section">All Servers</h2>
          <ServerTable servers={servers} statuses={statuses} />
        </section>
      </div>
    </div>
  );
}
