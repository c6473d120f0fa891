// The remote console; not built yet.
export function ConsolePage() {
  return null;
}
