export { useAuthStore } from './authStore';
export { useMetricsStore } from './metricsStore';
export { useNotificationStore } from './notificationStore';
export { isAdmin, isOwner } from './roles';
export { useServerStore } from './serverStore';
