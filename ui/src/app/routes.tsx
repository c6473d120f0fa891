import type { ReactNode } from 'react';
import { Navigate, Route, Routes } from 'react-router';

import { RemoteConsolePage } from '../pages/RemoteConsolePage';
import { DashboardPage } from '../pages/DashboardPage';
import { HomePage } from '../pages/HomePage';
import { LoginPage } from '../pages/LoginPage';
import { ModManagerPage } from '../pages/ModManagerPage';
import { ServerPage } from '../pages/ServerPage';
import { SettingsPage } from '../pages/SettingsPage';
import { useAuthStore } from '../stores/authStore';
import { isAdmin } from '../stores/roles';

// Admin screens; everyone else lands on "/" without a history entry for the refused path.
function AdminOnly({ children }: { children: ReactNode }) {
  const user = useAuthStore((s) => s.user);
  return isAdmin(user) ? children : <Navigate to="/" replace />;
}

const admin = (page: ReactNode) => <AdminOnly>{page}</AdminOnly>;

export function SignedInRoutes() {
  return (
    <Routes>
      <Route path="/" element={<HomePage />} />
      <Route path="/servers/:id" element={<ServerPage />} />
      <Route path="/dashboard" element={admin(<DashboardPage />)} />
      <Route path="/mods" element={admin(<ModManagerPage />)} />
      <Route path="/servers/:id/mods" element={admin(<ModManagerPage />)} />
      <Route path="/console" element={admin(<RemoteConsolePage />)} />
      <Route path="/servers/:id/console" element={admin(<RemoteConsolePage />)} />
      <Route path="/settings" element={<SettingsPage />} />
      <Route path="/login" element={<Navigate to="/" replace />} />
      <Route path="*" element={null} />
    </Routes>
  );
}

export function SignedOutRoutes() {
  return (
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route path="*" element={<Navigate to="/login" replace />} />
    </Routes>
  );
}
