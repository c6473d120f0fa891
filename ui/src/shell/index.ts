// The page's side of the shell: commands, events and the shell operations the window may use.

import { detectTransport, type Transport } from './transport';

export type UnlistenFn = () => void;
export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}
export type Handler<T> = (event: ShellEvent<T>) => void;

let transport: Transport | null = null;
const listeners = new Map<number, { event: string; handler: Handler<unknown> }>();
let nextListenerId = 1;
let subscribed = false;

function current(): Transport {
  if (!transport) transport = detectTransport();
  return transport;
}

// Tests swap the transport; the listeners start afresh with it.
export function setTransport(next: Transport | null): void {
  transport = next;
  listeners.clear();
  resyncs.clear();
  subscribed = false;
}

const resyncs = new Set<() => void>();

function resync(): void {
  for (const r of [...resyncs]) r();
}

// Runs `handler` whenever the event stream comes back after a cut, so that what the page shows is read
// afresh; the returned function stops it.
export function onResync(handler: () => void): UnlistenFn {
  resyncs.add(handler);
  return () => {
    resyncs.delete(handler);
  };
}

function deliver(event: string, payload: unknown): void {
  for (const [id, entry] of [...listeners]) {
    if (entry.event === event && listeners.has(id)) entry.handler({ event, id, payload });
  }
}

// Calls an application command; rejects with the command's error text.
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return current().command(cmd, args) as Promise<T>;
}

// Calls a shell or plugin operation; the shell refuses operations outside the window's grant.
export function operation<T = unknown>(op: string, args?: Record<string, unknown>): Promise<T> {
  return current().operation(op, args) as Promise<T>;
}

// Listens for a named event; the returned function stops listening and may be called any number of times.
export async function listen<T = unknown>(event: string, handler: Handler<T>): Promise<UnlistenFn> {
  const t = current();
  if (!subscribed) {
    subscribed = true;
    t.subscribe(deliver, resync);
  }
  const id = nextListenerId++;
  listeners.set(id, { event, handler: handler as Handler<unknown> });
  try {
    await t.operation('event.listen', { event, id });
  } catch (e) {
    listeners.delete(id);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    listeners.delete(id);
    t.operation('event.unlisten', { event, id }).catch(() => {});
  };
}

export const CLOSE_REQUESTED = 'quilm://close-requested';

export class CloseRequestedEvent {
  private prevented = false;
  preventDefault(): void {
    this.prevented = true;
  }
  isPreventDefault(): boolean {
    return this.prevented;
  }
}

export const appWindow = {
  label: 'main',
  minimize: () => operation<null>('window.minimize'),
  toggleMaximize: () => operation<null>('window.toggle_maximize'),
  isMaximized: () => operation<boolean>('window.is_maximized'),
  close: () => operation<null>('window.close'),
  destroy: () => operation<null>('window.destroy'),
  startDragging: () => operation<null>('window.start_dragging'),
  setFocus: () => operation<null>('window.set_focus'),
  // The handler may cancel the close with preventDefault(); otherwise the window is destroyed.
  onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn> {
    return listen(CLOSE_REQUESTED, async () => {
      const event = new CloseRequestedEvent();
      await handler(event);
      if (!event.isPreventDefault()) await appWindow.destroy();
    });
  },
};

export function getCurrentWindow() {
  return appWindow;
}

// Opener: the shell opens only "mailto:", "tel:", "http:" and "https:" URLs.
export const openUrl = (url: string) => operation<null>('opener.open_url', { url });
export const revealItemInDir = (path: string) => operation<null>('opener.reveal_item_in_dir', { path });

// Desktop notifications.
export type Permission = 'granted' | 'denied' | 'default';
export const isPermissionGranted = () => operation<boolean>('notification.is_permission_granted');
export const requestPermission = () => operation<Permission>('notification.request_permission');
export function sendNotification(options: string | { title: string; body?: string; icon?: string }): void {
  const value = typeof options === 'string' ? { title: options } : options;
  operation('notification.notify', { options: value }).catch(() => {});
}

// Process: restart only; the page cannot end the application this way.
export const relaunch = () => operation<null>('process.restart');

// Application information.
export const getName = () => operation<string>('app.name');
export const getVersion = () => operation<string>('app.version');
export const getIdentifier = () => operation<string>('app.identifier');
export const getShellVersion = () => operation<string>('app.tauri_version');

// Drag regions: pressing an element marked data-quilm-drag-region (or inside one) moves the window, a
// double-click toggles maximize. "false" marks an island that never drags; controls never drag.
export const DRAG_ATTRIBUTE = 'data-quilm-drag-region';
const CONTROLS = 'button, a, input, select, textarea, [role="button"], [contenteditable="true"]';

export function dragActionFor(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest(CONTROLS)) return false;
  const region = target.closest(`[${DRAG_ATTRIBUTE}]`);
  return region !== null && region.getAttribute(DRAG_ATTRIBUTE) !== 'false';
}

export function installDragRegions(doc: Document = document): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || !dragActionFor(e.target)) return;
    e.preventDefault();
    const op = e.detail === 2 ? 'window.internal_toggle_maximize' : 'window.start_dragging';
    operation(op).catch(() => {});
  };
  doc.addEventListener('mousedown', onMouseDown);
  return () => doc.removeEventListener('mousedown', onMouseDown);
}
