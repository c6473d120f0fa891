import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  error: Error | null;
}

// Replaces the whole UI when rendering fails; nothing restarts it.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('The interface failed to render:', error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="kv-render-error" role="alert">
        <h1>The interface failed to render</h1>
        <pre>
          {error.message}
          {'\n\n'}
          {error.stack ?? ''}
        </pre>
      </div>
    );
  }
}
