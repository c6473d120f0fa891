// The mod manager's state and its five command flows for one selected server. An answer is applied only
// while its server is still the selected one, and the list shown is always the selected server's: rows of
// another server would pair this server's id with that server's mod ids on the next toggle or download.
import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke } from '../shell';
import { errorText } from '../stores/errorText';
import {
  checkedEveryMod,
  checkFailureText,
  installSummary,
  keepMarks,
  NO_DOWNLOADABLE_MODS,
  type InstallResult,
  type ModItem,
  type UpdateCheck,
} from './modList';

export interface ModManager {
  serverId: string;
  mods: ModItem[];
  loading: boolean;
  checking: boolean;
  installing: boolean;
  toggling: string | null;
  downloading: string | null;
  error: string | null;
  // what the last install did, when nothing failed
  notice: string | null;
  checked: boolean;
  // the last check looked up every enabled Modrinth mod
  checkedAll: boolean;
  select(serverId: string): void;
  toggle(mod: ModItem, enabled: boolean): Promise<void>;
  checkUpdates(): Promise<void>;
  download(mod: ModItem): Promise<void>;
  install(): Promise<void>;
}

// A list answer; null (a command with nothing to say) counts as empty.
const listOf = <T,>(answer: T[] | null): T[] => answer ?? [];

export function useModManager(initialServerId: string): ModManager {
  const [serverId, setServerId] = useState(initialServerId);
  const [list, setList] = useState<{ serverId: string; mods: ModItem[] }>({ serverId: '', mods: [] });
  const [loading, setLoading] = useState(false);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [toggling, setToggling] = useState<string | null>(null);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [checked, setChecked] = useState(false);
  const [checkedAll, setCheckedAll] = useState(false);
  // The list as rendered last, for flows that compare an answer with it.
  const shown = useRef<ModItem[]>([]);

  const selected = useRef(initialServerId);
  const loadNumber = useRef(0);
  const isSelected = (id: string) => selected.current === id;
  // Changes the list only when it is that server's.
  const changeList = (id: string, change: (mods: ModItem[]) => ModItem[]) =>
    setList((l) => (l.serverId === id ? { serverId: id, mods: change(l.mods) } : l));

  const select = useCallback((id: string) => {
    selected.current = id;
    setServerId(id);
  }, []);

  // Load on every change of the selection, the first one included; only the newest load ends loading.
  useEffect(() => {
    if (!serverId) return;
    const load = ++loadNumber.current;
    const newest = () => load === loadNumber.current;
    setLoading(true);
    setError(null);
    setNotice(null);
    setChecked(false);
    setCheckedAll(false);
    invoke<ModItem[] | null>('list_mods', { serverId }).then(
      (mods) => {
        if (!newest()) return;
        setList({ serverId, mods: listOf(mods) });
        setLoading(false);
      },
      (e) => {
        if (!newest()) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
  }, [serverId]);

  const toggle = async (mod: ModItem, enabled: boolean) => {
    const id = serverId;
    setToggling(mod.id);
    try {
      await invoke('toggle_mod', { serverId: id, modId: mod.id, enabled });
      if (isSelected(id)) changeList(id, (mods) => mods.map((m) => (m.id === mod.id ? { ...m, enabled } : m)));
    } catch (e) {
      if (isSelected(id)) setError(errorText(e));
    } finally {
      setToggling(null);
    }
  };

  const checkUpdates = async () => {
    const id = serverId;
    setChecking(true);
    setError(null);
    setNotice(null);
    try {
      const check = await invoke<UpdateCheck>('check_mod_updates', { serverId: id });
      if (!isSelected(id)) return;
      changeList(id, (mods) => mods.map((m) => ({ ...m, update_available: check.updates.includes(m.id) })));
      setChecked(true);
      setCheckedAll(checkedEveryMod(check, shown.current));
      if (check.failed.length > 0) setError(checkFailureText(check.failed, shown.current));
    } catch (e) {
      if (isSelected(id)) setError(errorText(e));
    } finally {
      setChecking(false);
    }
  };

  const download = async (mod: ModItem) => {
    const id = serverId;
    setDownloading(mod.id);
    setError(null);
    setNotice(null);
    try {
      await invoke('download_mod', { serverId: id, modId: mod.id });
      const mods = listOf(await invoke<ModItem[] | null>('list_mods', { serverId: id }));
      if (isSelected(id)) setList({ serverId: id, mods: keepMarks(mods, shown.current, [mod.id]) });
    } catch (e) {
      if (isSelected(id)) setError(errorText(e));
    } finally {
      setDownloading(null);
    }
  };

  const install = async () => {
    const id = serverId;
    setInstalling(true);
    setError(null);
    setNotice(null);
    try {
      const result = await invoke<InstallResult>('install_server_mods', { serverId: id });
      if (!isSelected(id)) return;
      if (result.installed.length === 0 && result.failed.length === 0) {
        setError(NO_DOWNLOADABLE_MODS);
        return;
      }
      const before = shown.current;
      const summary = installSummary(result, before);
      if (result.failed.length > 0) setError(summary);
      else setNotice(summary);
      const mods = listOf(await invoke<ModItem[] | null>('list_mods', { serverId: id }));
      const installed = result.installed.map((i) => i.id);
      if (isSelected(id)) setList({ serverId: id, mods: keepMarks(mods, before, installed) });
    } catch (e) {
      if (isSelected(id)) setError(errorText(e));
    } finally {
      setInstalling(false);
    }
  };

  // A failed load after a server change shows no rows rather than the last server's.
  const mods = list.serverId === serverId ? list.mods : [];
  shown.current = mods;
  return {
    serverId,
    mods,
    loading,
    checking,
    installing,
    toggling,
    downloading,
    error,
    notice,
    checked,
    checkedAll,
    select,
    toggle,
    checkUpdates,
    download,
    install,
  };
}
