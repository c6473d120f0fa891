// The settings screen; not built yet.
export function SettingsPage() {
  return null;
}
