import { invoke } from '../shell';
import type { NotificationPrefs } from './statusNotifier';

// A setting is on when unset (null) or "true".
const settingOn = (value: unknown) => value === null || value === undefined || value === 'true';

// Read once per run; a failed read (nobody signed in yet) leaves both kinds on.
export async function readNotificationPrefs(): Promise<NotificationPrefs> {
  try {
    const [crash, update] = await Promise.all([
      invoke<string | null>('get_setting', { key: 'crash_notifications' }),
      invoke<string | null>('get_setting', { key: 'update_notifications' }),
    ]);
    return { crash: settingOn(crash), update: settingOn(update) };
  } catch {
    return { crash: true, update: true };
  }
}
