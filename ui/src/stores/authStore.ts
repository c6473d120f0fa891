import { create } from 'zustand';

import { invoke } from '../shell';
import type { SessionUser } from '../types';
import { errorText, withoutErrorPrefix } from './errorText';

export interface AuthStoreState {
  user: SessionUser | null;
  checking: boolean;
  error: string | null;
}

export interface AuthStore extends AuthStoreState {
  init(): Promise<void>;
  login(username: string, password: string): Promise<SessionUser>;
  logout(): Promise<void>;
}

export const initialAuthState: AuthStoreState = { user: null, checking: true, error: null };

export const useAuthStore = create<AuthStore>()((set) => ({
  ...initialAuthState,

  // Any failure of the session check leaves nobody signed in.
  async init() {
    let user: SessionUser | null = null;
    try {
      user = (await invoke<SessionUser | null>('get_current_user')) ?? null;
    } catch {
      user = null;
    }
    set({ user, checking: false });
  },

  async login(username, password) {
    set({ error: null });
    try {
      const user = await invoke<SessionUser>('login', { payload: { username, password, totpCode: null } });
      set({ user });
      return user;
    } catch (e) {
      const text = withoutErrorPrefix(errorText(e));
      set({ error: text });
      throw new Error(text);
    }
  },

  // The page signs out whatever the command answers; a failure still reaches the caller.
  async logout() {
    try {
      await invoke('logout');
    } finally {
      set({ user: null });
    }
  },
}));
