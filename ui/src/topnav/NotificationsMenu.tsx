import { Download, Trash2, TriangleAlert } from 'lucide-react';
import type { Ref } from 'react';
import { useNavigate } from 'react-router';

import { serverPath } from '../paths';
import { useNotificationStore } from '../stores/notificationStore';
import { ageText } from './format';

interface NotificationsMenuProps {
  onClose: () => void;
  ref?: Ref<HTMLDivElement>;
}

export function NotificationsMenu({ onClose, ref }: NotificationsMenuProps) {
  const items = useNotificationStore((s) => s.items);
  const clear = useNotificationStore((s) => s.clear);
  const navigate = useNavigate();
  const now = Date.now();
  return (
    <div ref={ref} className="kv-notif-menu" role="menu" aria-label="Notifications">
      <div className="kv-notif-header">
        <span>Notifications</span>
        {items.length > 0 && (
          <button type="button" className="kv-notif-clear" title="Clear all" aria-label="Clear all notifications" onClick={clear}>
            <Trash2 size={13} />
          </button>
        )}
      </div>
      {items.length === 0 ? (
        <div className="kv-notif-empty">No notifications</div>
      ) : (
        <div className="kv-notif-list">
          {items.map((item) => {
            const crash = item.type === 'crash';
            return (
              <button
                key={item.id}
                type="button"
                role="menuitem"
                className={`kv-notif-row ${crash ? 'notif-crash' : 'notif-update'}`}
                onClick={() => {
                  onClose();
                  navigate(serverPath(item.serverId));
                }}
              >
                <span className="kv-notif-icon">{crash ? <TriangleAlert size={13} /> : <Download size={13} />}</span>
                <span className="kv-notif-text">
                  <span className="kv-notif-title">{crash ? 'Server Crashed' : 'Update Available'}</span>
                  <span className="kv-notif-server">{item.serverName}</span>
                </span>
                <span className="kv-notif-age">{ageText(item.timestamp, now)}</span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
