// The self-update offer; not built yet.
export function UpdateToast() {
  return null;
}
