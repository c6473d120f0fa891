import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import './index.css';
import { installDragRegions } from './shell';

function Root() {
  return <div className="h-full w-full bg-kv-bg" />;
}

installDragRegions();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
