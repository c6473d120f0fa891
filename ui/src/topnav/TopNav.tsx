import { Bell, LayoutDashboard, LayoutGrid, LogOut, Minus, Package, Settings, Square, X } from 'lucide-react';
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';

import { currentServerId, serverModsPath } from '../paths';
import { appWindow } from '../shell';
import { useAuthStore } from '../stores/authStore';
import { useMetricsStore } from '../stores/metricsStore';
import { useNotificationStore } from '../stores/notificationStore';
import { isAdmin } from '../stores/roles';
import { useServerStore } from '../stores/serverStore';
import { useCssVars } from '../theme/useCssVars';
import { hostFigures } from './format';
import { NotificationsMenu } from './NotificationsMenu';
import { ServerButton } from './ServerButton';
import { UserChip } from './UserChip';

const ignore = () => {};
// The free space's own minimum width (topnav.css).
const FREE_MIN_WIDTH = 16;

interface BarButtonProps {
  name: string;
  onClick: () => void;
  className?: string;
  children: ReactNode;
}

function BarButton({ name, onClick, className = 'kv-winbtn', children }: BarButtonProps) {
  return (
    <button type="button" className={className} title={name} aria-label={name} onClick={onClick}>
      {children}
    </button>
  );
}

function HostMetrics() {
  const system = useMetricsStore((s) => s.system);
  if (!system) return null;
  const figures = hostFigures(system.cpuPercent, system.ramUsedMb, system.ramTotalMb);
  return (
    <div className="topnav-metrics" data-testid="host-metrics">
      <span>
        CPU <span className={figures.cpuHigh ? 'topnav-metric-high' : 'topnav-metric'}>{figures.cpu}</span>
      </span>
      <span>
        RAM <span className="topnav-metric">{figures.ram}</span>
      </span>
    </div>
  );
}

// The server strip: sideways wheel scrolling, no window dragging, clicks kept from the bar behind it.
function ServerStrip({ pathname }: { pathname: string }) {
  const servers = useServerStore((s) => s.servers);
  const navigate = useNavigate();
  const strip = useRef<HTMLDivElement>(null);
  const current = currentServerId(pathname);
  const sorted = useMemo(
    () => [...servers].sort((a, b) => (a.displayName ?? '').localeCompare(b.displayName ?? '')),
    [servers],
  );

  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY === 0) return;
      e.preventDefault();
      el.scrollLeft += e.deltaY;
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, []);

  // The strip ends on a whole button: its room (its own width and the free space beside it) is cut
  // back to the last button that fits, and what is left scrolls.
  const [fitWidth, setFitWidth] = useState<string | null>(null);
  const widthRef = useCssVars<HTMLDivElement>({ '--strip-width': fitWidth });
  useLayoutEffect(() => {
    const el = strip.current;
    const free = el?.nextElementSibling as HTMLElement | null;
    if (!el || !free || typeof ResizeObserver === 'undefined') return;
    const fit = () => {
      const room = el.getBoundingClientRect().width + free.getBoundingClientRect().width - FREE_MIN_WIDTH;
      const ends = Array.from(el.children as HTMLCollectionOf<HTMLElement>, (c) => c.offsetLeft + c.offsetWidth);
      if (ends.length === 0 || ends[ends.length - 1] <= room) return setFitWidth(null);
      const last = ends.filter((end) => end <= room).pop() ?? ends[0];
      setFitWidth(`${last}px`);
    };
    fit();
    // The bar for the window's width, the free space for parts that come and go beside the strip.
    const observer = new ResizeObserver(fit);
    observer.observe(el.parentElement ?? el);
    observer.observe(free);
    return () => observer.disconnect();
  }, [sorted]);

  return (
    <div
      ref={(el) => {
        strip.current = el;
        widthRef(el);
      }}
      className="topnav-servers"
      data-quilm-drag-region="false"
      onMouseDown={(e) => e.stopPropagation()}
    >
      <BarButton name="All Servers" className={`topnav-all-btn${pathname === '/' ? ' active' : ''}`} onClick={() => navigate('/')}>
        <LayoutGrid size={15} />
      </BarButton>
      <span className="topnav-strip-sep" />
      {sorted.map((server) => (
        <ServerButton key={server.id} server={server} active={server.id === current} />
      ))}
    </div>
  );
}

function NotificationsButton() {
  const items = useNotificationStore((s) => s.items);
  const markAllRead = useNotificationStore((s) => s.markAllRead);
  const [open, setOpen] = useState(false);
  const bell = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const unread = items.some((i) => !i.read);

  // While open, a press outside the bell and the menu closes it.
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (bell.current?.contains(target) || menu.current?.contains(target)) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);

  return (
    <div ref={bell} className="topnav-bell">
      <BarButton
        name="Notifications"
        onClick={() => {
          if (!open) markAllRead();
          setOpen(!open);
        }}
      >
        <Bell size={15} />
        {unread && <span className="kv-unread-dot" data-testid="unread-dot" />}
      </BarButton>
      {open && <NotificationsMenu ref={menu} onClose={() => setOpen(false)} />}
    </div>
  );
}

function Logo({ onClick }: { onClick: () => void }) {
  const [failed, setFailed] = useState(false);
  return (
    <button type="button" className="topnav-logo" aria-label="Go to home" title="Go to home" onClick={onClick}>
      {!failed && <img src="/images/quilm-logo.png" alt="QUILM" width={30} height={30} onError={() => setFailed(true)} />}
      <span className="topnav-brand">
        <span className="topnav-brand-name">QUILM</span>
        <span className="topnav-brand-sub">Server Launcher</span>
      </span>
    </button>
  );
}

// The bar across the top of the signed-in frame, in place of a system title bar.
export function TopNav() {
  const user = useAuthStore((s) => s.user);
  const logout = useAuthStore((s) => s.logout);
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const admin = isAdmin(user);
  const current = currentServerId(pathname);

  return (
    <header className="kv-topnav" data-quilm-drag-region>
      <Logo onClick={() => navigate('/')} />

      <ServerStrip pathname={pathname} />
      <div className="topnav-free" />
      <HostMetrics />

      {user && <UserChip user={user} />}
      <span className="topnav-sep" />
      {admin && (
        <>
          <BarButton
            name="Dashboard"
            className={`kv-winbtn${pathname === '/dashboard' ? ' active' : ''}`}
            onClick={() => navigate('/dashboard')}
          >
            <LayoutDashboard size={15} />
          </BarButton>
          <BarButton
            name="Mod Manager"
            className={`kv-winbtn${pathname.endsWith('/mods') ? ' active' : ''}`}
            onClick={() => navigate(current ? serverModsPath(current) : '/mods')}
          >
            <Package size={15} />
          </BarButton>
        </>
      )}
      <BarButton name="Settings" onClick={() => navigate('/settings')}>
        <Settings size={15} />
      </BarButton>
      <NotificationsButton />
      <BarButton name="Sign out" onClick={() => logout().catch(ignore)}>
        <LogOut size={15} />
      </BarButton>

      <span className="topnav-sep" />
      <BarButton name="Minimize" onClick={() => appWindow.minimize().catch(ignore)}>
        <Minus size={14} />
      </BarButton>
      <BarButton name="Maximize" onClick={() => appWindow.toggleMaximize().catch(ignore)}>
        <Square size={12} />
      </BarButton>
      <BarButton name="Close" className="kv-winbtn close" onClick={() => appWindow.destroy().catch(ignore)}>
        <X size={14} />
      </BarButton>
    </header>
  );
}
