// One server's page; not built yet.
export function ServerPage() {
  return null;
}
