import { create } from 'zustand';

export const NOTIFICATION_CAP = 50;

export type NotificationType = 'crash' | 'update';

export interface NotificationInput {
  type: NotificationType;
  serverId: string;
  serverName: string;
  timestamp: number; // milliseconds since the epoch
}

export interface NotificationItem extends NotificationInput {
  id: string;
  read: boolean;
}

export interface NotificationStoreState {
  items: NotificationItem[];
}

export interface NotificationStore extends NotificationStoreState {
  push(item: NotificationInput): void;
  markAllRead(): void;
  clear(): void;
}

export const initialNotificationState: NotificationStoreState = { items: [] };

export const useNotificationStore = create<NotificationStore>()((set) => ({
  ...initialNotificationState,
  push: (item) =>
    set((s) => ({
      items: [{ ...item, id: `${Date.now()}-${Math.random()}`, read: false }, ...s.items].slice(0, NOTIFICATION_CAP),
    })),
  markAllRead: () => set((s) => ({ items: s.items.map((i) => (i.read ? i : { ...i, read: true })) })),
  clear: () => set({ items: [] }),
}));
