// Renders the frame in a memory router, with a probe that shows the current path and how it was reached.
import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter, useLocation, useNavigationType } from 'react-router';

import { AppRoot } from '../app/AppRoot';

function LocationProbe() {
  const location = useLocation();
  const type = useNavigationType();
  return <output data-testid="location" data-nav={type}>{location.pathname}</output>;
}

export function renderAt(path: string, element: ReactNode = <AppRoot />) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      {element}
      <LocationProbe />
    </MemoryRouter>,
  );
}

export function location(): { path: string; nav: string } {
  const probe = document.querySelector('[data-testid="location"]')!;
  return { path: probe.textContent ?? '', nav: probe.getAttribute('data-nav') ?? '' };
}
