import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { DashboardPage } from '../pages/DashboardPage';
import { setTransport } from '../shell';
import { useMetricsStore } from '../stores/metricsStore';
import { useServerStore } from '../stores/serverStore';
import { freshPage, metrics, server, settle, status } from '../testing/fixtures';
import { location, renderAt } from '../testing/renderApp';

afterEach(() => setTransport(null));

const pill = (label: string) => within(screen.getByTestId(`pill-${label}`));
const pillValue = (label: string) => screen.getByTestId(`pill-${label}`).querySelector('.dash-pill-value')?.textContent;
const iconColor = (label: string) =>
  (screen.getByTestId(`pill-${label}`).querySelector('.dash-pill-icon') as HTMLElement).style.getPropertyValue('--icon-color');
const rowNames = () => screen.getAllByRole('row').slice(1).map((r) => r.querySelector('.dash-name')?.textContent);

describe('dashboard', () => {
  it('an empty list: zero counters, the waiting line and a bare header row', () => {
    freshPage();
    renderAt('/dashboard', <DashboardPage />);
    expect(screen.getByText('0 servers · live status')).toBeTruthy();
    expect(['Servers', 'Online', 'Players', 'Crashed', 'Updates'].map(pillValue)).toEqual(['0', '0', '0', '0', '0']);
    expect([iconColor('Crashed'), iconColor('Updates')]).toEqual(['rgb(var(--kv-muted))', 'rgb(var(--kv-muted))']);
    expect(screen.getByText('Waiting for system metrics…')).toBeTruthy();
    const rows = screen.getAllByRole('row');
    expect(rows.length).toBe(1);
    expect(within(rows[0]).getAllByRole('columnheader').map((h) => h.textContent)).toEqual([
      'Server', 'Game', 'Players', 'Version', 'Uptime', 'CPU / RAM', '',
    ]);
  });

  it('counts, colours and orders the servers by state', () => {
    freshPage();
    useServerStore.setState({
      servers: [
        server('up1', { state: 'online', displayName: 'Up One', updateAvailable: true }),
        server('down', { state: 'offline', displayName: 'Down' }),
        server('up2', { state: 'online', displayName: 'Up Two', accentColor: '' }),
        server('boom', { state: 'crashed', displayName: 'Boom' }),
      ],
      statuses: { up1: status('up1', { playerCount: 4, maxPlayers: 10 }), down: status('down', { state: 'offline', playerCount: 1 }) },
    });
    renderAt('/dashboard', <DashboardPage />);
    expect(screen.getByText('4 servers · live status')).toBeTruthy();
    expect(['Servers', 'Online', 'Players', 'Crashed', 'Updates'].map(pillValue)).toEqual(['4', '2', '5', '1', '1']);
    expect([iconColor('Crashed'), iconColor('Updates')]).toEqual(['#ef4444', '#f59e0b']);
    expect(rowNames()).toEqual(['Boom', 'Up One', 'Up Two', 'Down']);
    const [boom, up1, up2, down] = screen.getAllByRole('row').slice(1);
    expect(boom.querySelector('.dash-name')?.className).toContain('dash-hot');
    expect(down.querySelector('.dash-name')?.className).toContain('text-fade-50');
    expect(within(up1).getByText('UPD')).toBeTruthy();
    expect(within(up1).getByText('4/10')).toBeTruthy();
    expect((up2.querySelector('.dash-row-swatch') as HTMLElement).style.getPropertyValue('--swatch-color')).toBe('#7c3aed');
    expect(pill('Players').getByText('Players')).toBeTruthy();
  });

  it('a row opens its server page with the id encoded', () => {
    freshPage();
    useServerStore.setState({ servers: [server('a/b c', { displayName: 'Odd' })] });
    renderAt('/dashboard', <DashboardPage />);
    fireEvent.click(screen.getByText('Odd'));
    expect(location()).toEqual({ path: '/servers/a%2Fb%20c', nav: 'PUSH' });
  });

  it('Refresh spins and is disabled while the list loads', async () => {
    let answer: (v: unknown) => void = () => {};
    const fake = freshPage({ list_servers: () => new Promise((r) => (answer = r)) });
    renderAt('/dashboard', <DashboardPage />);
    const refresh = screen.getByRole('button', { name: 'Refresh' }) as HTMLButtonElement;
    fireEvent.click(refresh);
    expect([refresh.disabled, refresh.querySelector('svg')?.getAttribute('class')]).toEqual([true, expect.stringContaining('animate-spin')]);
    answer([server('x')]);
    await settle();
    expect([refresh.disabled, refresh.querySelector('svg')?.getAttribute('class')]).toEqual([false, expect.not.stringContaining('animate-spin')]);
    expect(fake.names('cmd')).toEqual(['list_servers']);
    expect(screen.getByText('1 servers · live status')).toBeTruthy();
  });

  it('metric cards: displays, a hot CPU in red, a sparkline only from two samples', () => {
    freshPage();
    useMetricsStore.getState().setSystemMetrics(metrics({ cpuPercent: 80, ramUsedMb: 8192, ramTotalMb: 16384, diskUsedGb: 100, diskTotalGb: 0 }));
    const { rerender } = renderAt('/dashboard', <DashboardPage />);
    const card = (label: string) => screen.getByTestId(`metric-${label}`);
    expect(screen.queryByText('Waiting for system metrics…')).toBeNull();
    expect(['CPU', 'RAM', 'Disk'].map((l) => card(l).querySelector('.dash-metric-value')?.textContent)).toEqual([
      '80%', '8.0 / 16.0 GB', '100 / 0 GB',
    ]);
    expect(card('CPU').querySelector('.dash-sparkline')).toBeNull();
    expect(card('CPU').querySelector('.dash-hot')).toBeNull();
    const diskFill = card('Disk').querySelector('.dash-bar-fill') as HTMLElement;
    expect([diskFill.style.getPropertyValue('--bar-pct'), diskFill.style.getPropertyValue('--bar-fill')]).toEqual(['0%', '#8b5cf6']);

    useMetricsStore.getState().setSystemMetrics(metrics({ cpuPercent: 80.4, ramUsedMb: 8192, ramTotalMb: 16384, diskUsedGb: 100, diskTotalGb: 0 }));
    rerender(<DashboardPage />);
    const cpu = card('CPU');
    expect(cpu.querySelector('.dash-metric-value')?.className).toContain('dash-hot');
    expect(cpu.querySelector('.dash-metric-value')?.textContent).toBe('80%');
    expect((cpu.querySelector('.dash-bar-fill') as HTMLElement).style.getPropertyValue('--bar-fill')).toBe('#ef4444');
    const svg = cpu.querySelector('.dash-sparkline svg')!;
    expect([svg.getAttribute('viewBox'), svg.getAttribute('preserveAspectRatio')]).toEqual(['0 0 1 1', 'none']);
    const [area, line] = Array.from(svg.querySelectorAll('path'));
    expect([line.getAttribute('stroke'), area.getAttribute('fill'), line.getAttribute('vector-effect')]).toEqual([
      '#ef4444', 'url(#spark-grad-ef4444)', 'non-scaling-stroke',
    ]);
    expect(card('Disk').querySelector('.dash-sparkline path')?.getAttribute('d')).not.toContain('NaN');
  });

  it('the read-out shows the nearest sample with one decimal and goes on leaving', () => {
    freshPage();
    for (const cpuPercent of [10, 20.25, 30]) useMetricsStore.getState().setSystemMetrics(metrics({ cpuPercent }));
    renderAt('/dashboard', <DashboardPage />);
    const svg = screen.getByTestId('metric-CPU').querySelector('.dash-sparkline svg')!;
    vi.spyOn(svg, 'getBoundingClientRect').mockReturnValue({ left: 100, width: 200 } as DOMRect);
    fireEvent.mouseMove(svg, { clientX: 205 });
    const tip = screen.getByRole('tooltip');
    expect([tip.textContent, tip.style.getPropertyValue('--tip-x')]).toEqual(['20.3', '105px']);
    fireEvent.mouseLeave(svg);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});
