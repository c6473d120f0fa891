// The operators' dashboard; not built yet.
export function DashboardPage() {
  return null;
}
