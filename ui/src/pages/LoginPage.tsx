import { LogIn } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';

import { PrivacyDialog } from '../components/PrivacyDialog';
import { useAuthStore } from '../stores/authStore';

// The sign-in screen: one account and a password, checked by the panel or the local credential.
export function LoginPage() {
  const login = useAuthStore((s) => s.login);
  const error = useAuthStore((s) => s.error);
  const navigate = useNavigate();
  const [account, setAccount] = useState('');
  const [password, setPassword] = useState('');
  const [running, setRunning] = useState(false);
  // A second Enter can arrive before the disabled fields are rendered.
  const runningNow = useRef(false);
  const [logoFailed, setLogoFailed] = useState(false);
  const [privacyOpen, setPrivacyOpen] = useState(false);
  const blank = account.trim() === '';

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (blank || runningNow.current) return;
    runningNow.current = true;
    setRunning(true);
    try {
      await login(account, password);
      navigate('/', { replace: true });
    } catch {
      // the store holds the error, shown below the fields
    } finally {
      runningNow.current = false;
      setRunning(false);
    }
  }

  return (
    <div className="relative flex min-h-full items-center justify-center bg-kv-bg py-6">
      <div className="login-ambient-glow" />
      <div className="relative flex w-[340px] flex-col gap-5">
        {!logoFailed && (
          <img
            src="/images/quilm-logo.png"
            alt="QUILM Server Launcher"
            className="login-logo"
            draggable={false}
            onError={() => setLogoFailed(true)}
          />
        )}
        <form className="kelvo-card flex flex-col gap-4 p-6" onSubmit={submit}>
          <h1 className="m-0 text-[14px] font-semibold">Sign in</h1>
          <div className="flex flex-col gap-3">
            <input
              className="kv-input kv-input-rounded text-[14px]"
              placeholder="Email"
              aria-label="Email"
              autoComplete="username"
              autoFocus
              disabled={running}
              value={account}
              onChange={(e) => setAccount(e.target.value)}
            />
            <input
              className="kv-input kv-input-rounded text-[14px]"
              type="password"
              placeholder="Password"
              aria-label="Password"
              autoComplete="current-password"
              disabled={running}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </div>
          {error && <div className="kv-error text-[12px]">{error}</div>}
          <button type="submit" className="kelvo-btn-primary h-[38px] w-full" disabled={running || blank}>
            {running ? (
              <>
                <span className="inline-block animate-spin" aria-hidden>
                  ⟳
                </span>
                Signing in...
              </>
            ) : (
              <>
                <LogIn size={15} aria-hidden />
                Sign In
              </>
            )}
          </button>
        </form>
        <p className="m-0 text-center text-[11px] text-kv-muted opacity-40">A Cindermoorex Experience · QUILM</p>
        <button type="button" className="login-privacy-link" onClick={() => setPrivacyOpen(true)}>
          Privacy
        </button>
      </div>
      <PrivacyDialog open={privacyOpen} onClose={() => setPrivacyOpen(false)} />
    </div>
  );
}
