// The mod manager; not built yet.
export function ModManagerPage() {
  return null;
}
